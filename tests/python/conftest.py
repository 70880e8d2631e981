"""Fixtures of the Python package's tests: the built tool, synthetic drives
it writes, and a small writer of logs event by event for the cases a drive
does not show (damage, odd channels, small events)."""
from __future__ import annotations

import json
import os
import pathlib
import struct
import subprocess

import pytest

SYNC_WORD = 0xEDA1DA01


def tool() -> str:
    """The built ostrel tool, named by the test's environment."""
    return os.environ["OSTREL_TOOL"]


def run_tool(*args: str) -> subprocess.CompletedProcess:
    """Runs the tool; fails the test when it fails."""
    done = subprocess.run([tool(), *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def event_record(number: int, time: int, channel: bytes, payload: bytes) -> bytes:
    """One event as the log holds it: sync word, number, time, lengths (all
    big-endian), channel, payload."""
    return struct.pack(">IqqII", SYNC_WORD, number, time, len(channel), len(payload)) + channel + payload


def write_log(path: pathlib.Path, events) -> pathlib.Path:
    """Writes (number, time, channel, payload) tuples as a log; bytes items
    are written as they are, for damage between events."""
    with open(path, "wb") as out:
        for event in events:
            if isinstance(event, (bytes, bytearray)):
                out.write(event)
            else:
                number, time, channel, payload = event
                if isinstance(channel, str):
                    channel = channel.encode()
                out.write(event_record(number, time, channel, payload))
    return path


@pytest.fixture(scope="session")
def drive(tmp_path_factory) -> tuple[pathlib.Path, pathlib.Path]:
    """A 2-second synthetic drive and its configuration, shared by the tests
    that only read it."""
    directory = tmp_path_factory.mktemp("drive")
    log = directory / "drive.log"
    config = directory / "drive.cfg"
    run_tool("synth", "-o", log, "--config-out", config, "--seconds", "2")
    return log, config


def tool_error(*args: str) -> str:
    """Runs the tool expecting it to fail; its message without the
    'ostrel COMMAND: ' prefix (the last line: a parser may print first)."""
    done = subprocess.run([tool(), *map(str, args)], capture_output=True, text=True)
    assert done.returncode != 0, done.stdout
    line = done.stderr.strip().splitlines()[-1]
    prefix = f"ostrel {args[0]}: "
    assert line.startswith(prefix), done.stderr
    return line[len(prefix):]


def cat_ndjson(log, *args: str) -> list[dict]:
    """The objects `ostrel cat --format ndjson` prints for the log."""
    return [json.loads(line) for line in run_tool("cat", "--format", "ndjson", log, *args).stdout.splitlines()]


def ply_body(path: pathlib.Path) -> bytes:
    """The point records of a binary PLY file, after its header."""
    data = path.read_bytes()
    marker = b"end_header\n"
    return data[data.index(marker) + len(marker):]


def record_offsets(path: pathlib.Path) -> list[int]:
    """The byte offset of each event of an intact log, from its headers."""
    data = path.read_bytes()
    offsets, at = [], 0
    while at < len(data):
        offsets.append(at)
        _, _, _, channel_length, payload_length = struct.unpack_from(">IqqII", data, at)
        at += struct.calcsize(">IqqII") + channel_length + payload_length
    return offsets
