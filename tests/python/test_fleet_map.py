"""examples/fleet_map.py run on a directory of two small drives: its summary
against ostrel.dask.summary, its maps against a voxelisation of every point
of each drive done here another way."""
from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ostrel
import ostrel.dask
from conftest import run_tool

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "fleet_map.py"
VERTEX = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("count", "<u4")])


def run_example(*args, check=True):
    done = subprocess.run([sys.executable, EXAMPLE, *map(str, args)], capture_output=True, text=True, timeout=300)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def make_drives(directory, configs_beside=True):
    directory.mkdir()
    for name, seed, speed in (("north", 1, 8), ("south", 3, 12)):
        config = directory / f"{name}.cfg" if configs_beside else directory.parent / "vehicle.cfg"
        run_tool("synth", "-o", directory / f"{name}.log", "--config-out", config, "--seconds", "2",
                 "--seed", seed, "--speed", speed)
    return directory.resolve()


@pytest.fixture(scope="module", params=["beside", "given"])
def fleet(request, tmp_path_factory):
    """The example's run: with each log's configuration beside it and the
    default voxels, or with one --config and other voxels."""
    base = tmp_path_factory.mktemp("fleet")
    if request.param == "beside":
        logs, voxel, options = make_drives(base / "logs"), 0.5, []
    else:
        logs, voxel = make_drives(base / "logs", configs_beside=False), 0.8
        options = ["--config", base / "vehicle.cfg", "--voxel", voxel]
    out = base / "maps" / "new"
    done = run_example(logs, "--out", out, "--workers", 2, "--every", "0.5s", *options)
    configs = {log: log.with_suffix(".cfg") if request.param == "beside" else base / "vehicle.cfg"
               for log in sorted(logs.glob("*.log"))}
    return configs, voxel, out, done.stdout


def read_ply(path):
    data = path.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = [line for line in data[:end].decode().splitlines() if not line.startswith("comment ")]
    assert header[:2] == ["ply", "format binary_little_endian 1.0"]
    count = int(re.fullmatch(r"element vertex (\d+)", header[2]).group(1))
    assert header[3:] == ["property float x", "property float y", "property float z", "property uint count",
                          "end_header"]
    assert len(data) - end == count * VERTEX.itemsize
    return np.frombuffer(data, VERTEX, offset=end)


def voxelise(points, voxel):
    """Means and counts per voxel, by pandas' grouping, in the order of the
    voxels' integer coordinates."""
    keys = np.floor(points / voxel).astype(np.int64)
    table = pd.DataFrame({"i": keys[:, 0], "j": keys[:, 1], "k": keys[:, 2],
                          "x": points[:, 0], "y": points[:, 1], "z": points[:, 2]})
    grouped = table.groupby(["i", "j", "k"], sort=True)
    return grouped[["x", "y", "z"]].mean().to_numpy(), grouped.size().to_numpy()


def test_outputs_are_whole_files_only(fleet):
    configs, _, out, _ = fleet
    assert sorted(p.name for p in out.iterdir()) == sorted(["summary.csv", *(f"{log.stem}.ply" for log in configs)])


def test_summary_csv_equals_the_package_summary(fleet):
    configs, _, out, _ = fleet
    written = pd.read_csv(out / "summary.csv", float_precision="round_trip")
    expected = ostrel.dask.summary([str(log) for log in configs])
    pd.testing.assert_frame_equal(written, expected, check_exact=True)


def test_each_map_is_the_mean_of_its_voxels(fleet):
    configs, voxel, out, stdout = fleet
    reported = dict((name, (int(points), int(voxels))) for name, points, voxels in
                    re.findall(r"^(\S+\.log): (\d+) points in, (\d+) voxels out", stdout, re.MULTILINE))
    assert sorted(reported) == sorted(log.name for log in configs)
    for log, config in configs.items():
        with ostrel.open(log) as opened:
            points = np.concatenate([ostrel.xyz(sweep.points) for sweep in opened.sweeps(config)]).astype(np.float64)
        means, counts = voxelise(points, voxel)
        vertices = read_ply(out / f"{log.stem}.ply")
        assert reported[log.name] == (len(points), len(vertices))
        assert len(vertices) == len(counts) > 1000
        np.testing.assert_array_equal(vertices["count"], counts)
        got = np.stack([vertices["x"], vertices["y"], vertices["z"]], axis=1)
        # Only the rounding to float32 between them.
        np.testing.assert_allclose(got, means, rtol=2.0**-23, atol=0)


def test_help_explains():
    done = run_example("--help")
    for option in ("--out", "--config", "--voxel", "--workers", "--scheduler", "summary.csv", ".ply"):
        assert option in done.stdout


@pytest.mark.parametrize("case, message", [
    pytest.param("no-logs", "no \\*.log files", id="no-logs"),
    pytest.param("no-config", "no configuration", id="no-config"),
    pytest.param("bad-every", "--every", id="bad-every"),
])
def test_refuses_before_starting_a_cluster(tmp_path, case, message):
    logs = tmp_path / "logs"
    logs.mkdir()
    options = []
    if case != "no-logs":
        run_tool("synth", "-o", logs / "only.log", "--seconds", "0.2")
    if case == "no-config":
        (logs / "only.cfg").unlink()
    if case == "bad-every":
        options = ["--every", "0s"]
    done = run_example(logs, "--out", tmp_path / "out", *options, check=False)
    assert done.returncode == 2
    assert re.search(message, done.stderr)
    assert not (tmp_path / "out").exists()
