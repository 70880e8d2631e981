"""Logs from Python beside the tool: opening, the summary, damage, event
selection, odd channel names, poses, and reading from several iterators and
threads at once."""
from __future__ import annotations

import datetime as dt
import itertools
import json
import shutil
import threading

import numpy as np
import pytest

import ostrel
from conftest import cat_ndjson, record_offsets, run_tool, tool_error, write_log


@pytest.fixture(scope="module")
def logs(drive, tmp_path_factory):
    """The drive and two damaged copies: one with the header of an event in
    the middle overwritten, one cut off inside its last event."""
    log, _ = drive
    data = log.read_bytes()
    offsets = record_offsets(log)
    middle = len(offsets) // 2
    directory = tmp_path_factory.mktemp("damaged")
    overwritten = bytearray(data)
    overwritten[offsets[middle] : offsets[middle] + 40] = b"\xab" * 40
    (directory / "overwritten.log").write_bytes(overwritten)
    (directory / "truncated.log").write_bytes(data[: offsets[-1] + 100])
    return {
        "drive": log,
        "overwritten": directory / "overwritten.log",
        "truncated": directory / "truncated.log",
        "lost": middle,
        "lost_bytes": offsets[middle + 1] - offsets[middle],
        "events": len(offsets),
    }


def numbers_and_times(objects):
    return [(int(o["event"]), int(o["time"])) for o in objects]


# Opening


@pytest.mark.parametrize("kind", ["missing", "directory", "empty", "garbage", "cut inside the first event"])
def test_unusable_files_raise_the_tools_message(drive, tmp_path, kind):
    path = tmp_path / "x.log"
    if kind == "directory":
        path.mkdir()
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "garbage":
        path.write_bytes(b"not a log at all, just some words" * 3)
    elif kind == "cut inside the first event":
        path.write_bytes(drive[0].read_bytes()[:30])
    with pytest.raises(ostrel.Error) as caught:
        ostrel.open(path)
    assert not isinstance(caught.value, ostrel.UsageError)
    assert str(caught.value) == tool_error("info", path)


def test_an_unknown_time_unit_is_a_usage_error(drive):
    with pytest.raises(ostrel.UsageError, match=r"^time_unit: 'fortnights' is not one of ns, us, ms, s$"):
        ostrel.open(drive[0], time_unit="fortnights")


def test_a_closed_log_refuses_new_work_while_its_iterators_go_on(drive):
    path = str(drive[0])
    with ostrel.open(path) as log:
        poses = log.events(channels="^POSE$")
        first = next(poses)
    assert first.number == 0
    assert len(list(poses)) == 199
    assert repr(log) == f"<ostrel.Log {path!r} closed>"
    for call in (lambda: log.start, lambda: log.end, log.info, log.events, log.poses, lambda: log.sweeps(drive[1])):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == f"the log {path} is closed"


# The summary


@pytest.mark.parametrize(
    "which, unit",
    [("drive", "us"), ("drive", "ns"), ("drive", "ms"), ("overwritten", "us"), ("truncated", "us")],
)
@pytest.mark.parametrize("fast", [False, True], ids=["full", "fast"])
def test_info_is_what_the_tool_prints(logs, which, unit, fast):
    path = str(logs[which])
    expected = json.loads(run_tool("info", "--json", "--time-unit", unit, *(["--fast"] if fast else []), path).stdout)
    with ostrel.open(path, time_unit=unit) as log:
        assert log.info(fast=fast) == expected
        assert (log.start, log.end, log.time_unit) == (int(expected["start"]), int(expected["end"]), unit)


def test_damage_is_counted(logs):
    with ostrel.open(logs["overwritten"]) as log:
        overwritten = log.info()
    assert overwritten["events"] == logs["events"] - 1
    assert overwritten["skipped_bytes"] == logs["lost_bytes"]
    assert overwritten["event_number_gaps"] == 1
    assert not overwritten["truncated_tail"]
    with ostrel.open(logs["truncated"]) as log:
        truncated = log.info()
        fast = log.info(fast=True)
        end = log.end
    assert truncated["truncated_tail"]
    assert truncated["events"] == logs["events"] - 1
    # The end is the last intact event, in both modes.
    assert fast["end"] == truncated["end"] == str(end)


@pytest.mark.parametrize("which", ["overwritten", "truncated"])
def test_events_go_on_past_damage(logs, which):
    path = logs[which]
    with ostrel.open(path) as log:
        events = list(log.events())
    expected = cat_ndjson(path)
    assert [(e.number, e.time) for e in events] == numbers_and_times(expected)
    assert [(e.channel, e.type) for e in events] == [(o["channel"], o["type"]) for o in expected]
    numbers = [e.number for e in events]
    if which == "overwritten":
        assert logs["lost"] not in numbers and logs["lost"] + 1 in numbers
    else:
        assert numbers == list(range(logs["events"] - 1))


# Choosing events

UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "kwargs, args",
    [
        ({}, []),
        (dict(start=1700000000500000, end=1700000000600000), ["--start", "1700000000500000", "--end", "1700000000600000"]),
        (dict(start="+0.5s", end="end-0.5s"), ["--start", "+0.5s", "--end", "end-0.5s"]),
        (dict(start="start+1.5s", end="end-100ms"), ["--start", "start+1.5s", "--end", "end-100ms"]),
        (dict(start="2023-11-14T22:13:21.5Z"), ["--start", "2023-11-14T22:13:21.5Z"]),
        # Without a zone the text is UTC.
        (dict(end="2023-11-14T22:13:20.25"), ["--end", "2023-11-14T22:13:20.25Z"]),
        (dict(start=dt.datetime(2023, 11, 14, 22, 13, 21, 500000)), ["--start", "2023-11-14T22:13:21.5Z"]),
        (dict(start=dt.datetime(2023, 11, 14, 22, 13, 21, tzinfo=UTC)), ["--start", "2023-11-14T22:13:21Z"]),
        (
            dict(end=dt.datetime(2023, 11, 14, 23, 13, 20, 750000, tzinfo=dt.timezone(dt.timedelta(hours=1)))),
            ["--end", "2023-11-14T22:13:20.75Z"],
        ),
        (dict(start="end-0s"), ["--start", "end-0s"]),
        (dict(start=1700000001999766, end=1700000000000000), ["--start", "1700000001999766", "--end", "1700000000000000"]),
        (dict(channels="^POSE$", start="+1s"), ["-c", "^POSE$", "--start", "+1s"]),
        (dict(channels="OS"), ["-c", "OS"]),
        (dict(channels=["POSE", "LASER"], exclude="GPS"), ["-c", "POSE", "-c", "LASER", "-x", "GPS"]),
        (dict(exclude=["VELO", "CAM"], end="+0.5s"), ["-x", "VELO", "-x", "CAM", "--end", "+0.5s"]),
        (dict(channels=b"^CAMERA$"), ["-c", "^CAMERA$"]),
    ],
)
def test_events_are_the_ones_cat_prints(drive, kwargs, args):
    log_path = drive[0]
    with ostrel.open(log_path) as log:
        events = [(e.number, e.time, e.channel, e.type) for e in log.events(**kwargs)]
    expected = cat_ndjson(log_path, *args)
    assert events == [(int(o["event"]), int(o["time"]), o["channel"], o["type"]) for o in expected]


def test_windows_are_in_the_logs_time_unit(drive):
    with ostrel.open(drive[0], time_unit="ms") as log:
        events = [(e.number, e.time) for e in log.events(start="+500s", end="+1000s")]
    assert events == numbers_and_times(cat_ndjson(drive[0], "--time-unit", "ms", "--start", "+500s", "--end", "+1000s"))
    assert events and len(events) < 7449


@pytest.mark.parametrize(
    "kwargs, args",
    [
        (dict(channels="("), ["-c", "("]),
        (dict(exclude=["POSE", "[z"]), ["-x", "POSE", "-x", "[z"]),
        (dict(start="yesterday"), ["--start", "yesterday"]),
        (dict(end="+5 parsecs"), ["--end", "+5 parsecs"]),
        (dict(start="2023-13-45T00:00:00Z"), ["--start", "2023-13-45T00:00:00Z"]),
    ],
)
def test_malformed_selections_raise_the_tools_message(drive, kwargs, args):
    # The package names its argument where the tool names its option.
    expected = tool_error("cat", drive[0], *args).replace("--start: ", "start: ").replace("--end: ", "end: ")
    with ostrel.open(drive[0]) as log:
        with pytest.raises(ostrel.UsageError) as caught:
            next(log.events(**kwargs))
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == expected


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(start=True), "start: a time is an int, a str or a datetime, not a bool"),
        (dict(end=1.5), "end: a time is an int, a str or a datetime"),
        (dict(start=dt.date(2023, 11, 14)), "start: a time is an int, a str or a datetime"),
        (dict(channels=["POSE", 3]), "channels: a regular expression (str) or a list of them"),
        (dict(exclude=[None]), "exclude: a regular expression (str) or a list of them"),
    ],
)
def test_arguments_of_other_types_are_type_errors(drive, kwargs, message):
    with ostrel.open(drive[0]) as log:
        with pytest.raises(TypeError) as caught:
            log.events(**kwargs)
    assert str(caught.value) == message


def test_a_numpy_time_selects_as_its_int_does(drive):
    # Times taken from log.poses() are numpy integers.
    with ostrel.open(drive[0]) as log:
        time = log.poses()["time"][100]
        expected = [e.number for e in log.events(start=int(time))]
        assert [e.number for e in log.events(start=time)] == expected
        assert [e.number for e in log.events(start=np.int64(time))] == expected


def test_a_time_beyond_64_bits_is_refused_as_a_value(drive):
    with ostrel.open(drive[0]) as log:
        with pytest.raises((OverflowError, ValueError)):
            next(log.events(start=2**64))


# Channel names that are not UTF-8


@pytest.fixture
def odd_channels(tmp_path):
    return write_log(
        tmp_path / "odd.log",
        [
            (0, 100, b"bad\xff\xfename", b"one"),
            (1, 200, b"POSE", b"two"),
            (2, 300, "caf\u00e9", b"three"),
            (3, 400, b"bad\xff\xfename", b"four"),
            (4, 500, b"esc\x1bape", b"five"),
        ],
    )


def test_channel_names_round_trip_to_their_bytes(odd_channels):
    with ostrel.open(odd_channels) as log:
        events = list(log.events())
        assert log.info() == json.loads(run_tool("info", "--json", odd_channels).stdout)
    expected = cat_ndjson(odd_channels)
    names = [bytes.fromhex(o["channel_hex"]) if "channel_hex" in o else o["channel"].encode() for o in expected]
    assert [e.channel.encode("utf-8", "surrogateescape") for e in events] == names
    assert names[0] == b"bad\xff\xfename" and names[2] == "café".encode()
    assert [e.data for e in events] == [bytes.fromhex(o["payload"]) for o in expected]
    assert {e.type for e in events} == {"unknown"}
    assert [e.decode() for e in events] == [None] * 5


@pytest.mark.parametrize(
    "kwargs, args",
    [
        (dict(channels="\\xff"), ["-c", "\\xff"]),
        (dict(channels=b"bad\xff"), ["-c", "bad\\xff"]),
        (dict(channels="bad.*name"), ["-c", "bad.*name"]),
        (dict(channels="é"), ["-c", "é"]),
        (dict(exclude=b"\xfe"), ["-x", "\\xfe"]),
        (dict(channels=["^POSE$", "\\x1b"]), ["-c", "^POSE$", "-c", "\\x1b"]),
    ],
)
def test_odd_channel_names_are_chosen_as_the_tool_chooses(odd_channels, kwargs, args):
    with ostrel.open(odd_channels) as log:
        numbers = [e.number for e in log.events(**kwargs)]
    assert numbers == [int(o["event"]) for o in cat_ndjson(odd_channels, *args)]
    assert numbers


def test_a_channel_name_given_back_chooses_its_channel(odd_channels):
    with ostrel.open(odd_channels) as log:
        name = next(log.events()).channel
        assert [e.number for e in log.events(channels=name)] == [0, 3]
        assert [e.number for e in log.events(exclude=[name])] == [1, 2, 4]


# Poses


def test_poses_are_the_decoded_pose_events(drive):
    with ostrel.open(drive[0]) as log:
        poses = log.poses()
        events = [e for e in log.events() if e.type == "pose"]
    assert len(poses) == len(events) == 200
    for row, event in zip(poses, events):
        pose = event.decode()
        assert row["time"] == event.time
        assert row["timestamp"] == pose.timestamp
        for field in ("position", "velocity", "orientation", "angular_rate", "acceleration"):
            np.testing.assert_array_equal(row[field], getattr(pose, field))


def test_poses_of_a_window(drive):
    with ostrel.open(drive[0]) as log:
        times = log.poses(start="+0.5s", end="end-1s")["time"]
        expected = [e.time for e in log.events(channels="^POSE$", start="+0.5s", end="end-1s")]
    assert times.tolist() == expected and len(expected) == 50


def test_poses_come_from_the_first_pose_channel_unless_chosen(drive, tmp_path):
    with ostrel.open(drive[0]) as log:
        payloads = [e.data for e in log.events(channels="^POSE$", end="+0.05s")]
    path = write_log(
        tmp_path / "two.log",
        [
            (0, 10, "NOISE", b"not a pose"),
            (1, 20, "B_POSE", payloads[0]),
            (2, 30, "A_POSE", payloads[1]),
            (3, 40, "B_POSE", payloads[2]),
            (4, 50, "A_POSE", payloads[3]),
            (5, 60, "A_POSE", payloads[4]),
        ],
    )
    with ostrel.open(path) as log:
        assert log.poses()["time"].tolist() == [20, 40]
        assert log.poses(channel="^A_")["time"].tolist() == [30, 50, 60]
        assert log.poses(channel="NOISE")["time"].tolist() == []


# Several readers at once


def test_iterators_of_one_log_run_side_by_side(drive):
    selections = [dict(channels="^POSE$"), dict(channels="VELODYNE", start="+1s"), dict(exclude="VELODYNE")]
    with ostrel.open(drive[0]) as log:
        alone = [[(e.number, e.data) for e in log.events(**s)] for s in selections]
        together = [[] for _ in selections]
        iterators = [log.events(**s) for s in selections]
        for events in itertools.zip_longest(*iterators):
            for taken, event in zip(together, events):
                if event is not None:
                    taken.append((event.number, event.data))
    assert together == alone


def test_threads_read_as_one_thread_does(drive, tmp_path):
    copy = tmp_path / "copy.log"
    shutil.copy(drive[0], copy)

    def read(events):
        return [(e.number, e.time, e.channel, e.data) for e in events]

    with ostrel.open(drive[0]) as log:
        alone = read(log.events())
        results = {}
        # Two threads on iterators of one log, two on logs of their own.
        sources = {
            "shared 1": lambda: log.events(),
            "shared 2": lambda: log.events(),
            "own 1": lambda: ostrel.open(copy).events(),
            "own 2": lambda: ostrel.open(drive[0]).events(),
        }
        iterators = {name: make() for name, make in sources.items()}

        def work(name):
            results[name] = read(iterators[name])

        threads = [threading.Thread(target=work, args=(name,)) for name in iterators]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert results.keys() == sources.keys()
    for name, result in results.items():
        assert result == alone, name
