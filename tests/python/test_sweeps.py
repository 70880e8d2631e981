"""Sweeps from Python beside the point files of `ostrel points`: the same
bytes for every frame, pose, window and thread count; whole sweeps over a
log split into windows; and the errors the tool reports."""
from __future__ import annotations

import gc
import re

import numpy as np
import pytest

import ostrel
from conftest import ply_body, run_tool, tool_error, write_log

SUMMARY = re.compile(r"^points: (\d+) points from (\d+) of (\d+) packets in (\d+) sweeps", re.M)


def tool_points(tmp_path, log, config, *args):
    """The PLY body and the summary counts of `ostrel points`."""
    out = tmp_path / "cloud.ply"
    done = run_tool("points", log, "--config", config, "-o", out, *args)
    points, placed, packets, sweeps = map(int, SUMMARY.search(done.stdout).groups())
    return ply_body(out), dict(points=points, placed_packets=placed, packets=packets, sweeps=sweeps)


@pytest.fixture(scope="module")
def full(drive):
    """Every sweep of the drive, as one reading of the whole log has them."""
    with ostrel.open(drive[0]) as log:
        return list(log.sweeps(drive[1]))


@pytest.mark.parametrize(
    "kwargs, args",
    [
        ({}, []),
        (dict(frame="body"), ["--frame", "body"]),
        (dict(frame="sensor"), ["--frame", "sensor"]),
        (dict(pose="latest"), ["--pose", "latest"]),
        (dict(start="+0.55s", end="end-0.72s"), ["--start", "+0.55s", "--end", "end-0.72s"]),
        (
            dict(start=1700000001234567, end="+1.5s", frame="body"),
            ["--start", "1700000001234567", "--end", "+1.5s", "--frame", "body"],
        ),
        (dict(start="+1s", end="+1.3s", min_range=10), ["--start", "+1s", "--end", "+1.3s", "--min-range", "10"]),
        (dict(threads=1), ["-j", "1"]),
        (dict(threads=4, pose="latest", end="+1s"), ["-j", "4", "--pose", "latest", "--end", "+1s"]),
    ],
)
def test_sweeps_are_the_points_the_tool_writes(drive, tmp_path, kwargs, args):
    log_path, config = drive
    body, summary = tool_points(tmp_path, log_path, config, *args)
    with ostrel.open(log_path) as log:
        sweeps = log.sweeps(config, **kwargs)
        taken = list(sweeps)
        counts = sweeps.counts
    assert b"".join(s.points.tobytes() for s in taken) == body
    assert {key: counts[key] for key in summary} == summary
    assert counts["sweeps"] == len(taken) > 0
    assert all(s.points.dtype == ostrel.POINT_DTYPE and len(s) == len(s.points) for s in taken)


def test_thread_counts_give_the_same_sweeps(drive):
    with ostrel.open(drive[0]) as log:
        readings = [[s.points.tobytes() for s in log.sweeps(drive[1], end="+1s", threads=n)] for n in (1, 2, 4)]
    assert readings[0] == readings[1] == readings[2]


def test_configuration_and_calibration_objects_read_as_their_files(drive, tmp_path):
    lasers = ostrel.Calibration.default().lasers
    lasers["range_offset"] += 0.5
    table = tmp_path / "table.txt"
    rows = ["   { " + ", ".join(f"{v:.7f}" for v in row) + f" }}, // laser {i}\n" for i, row in enumerate(lasers.tolist())]
    table.write_text("struct velodyne_laser_calib shifted[] = {\n" + "".join(rows) + "};\n")
    window = ["--start", "+0.3s", "--end", "+0.5s"]
    body, _ = tool_points(tmp_path, drive[0], drive[1], "--calibration", table, *window)
    assert body != tool_points(tmp_path, drive[0], drive[1], *window)[0]
    with ostrel.open(drive[0]) as log:
        for config in (drive[1], str(drive[1]), ostrel.Config(str(drive[1]))):
            for calibration in (table, str(table), ostrel.Calibration.load(str(table))):
                sweeps = log.sweeps(config, calibration=calibration, start="+0.3s", end="+0.5s")
                assert b"".join(s.points.tobytes() for s in sweeps) == body


def test_the_iterator_keeps_its_configuration_and_calibration(drive):
    with ostrel.open(drive[0]) as log:
        expected = [s.points.tobytes() for s in log.sweeps(drive[1], end="+0.3s")]
        sweeps = log.sweeps(ostrel.Config(str(drive[1])), calibration=ostrel.Calibration.default(), end="+0.3s")
        gc.collect()
        assert [s.points.tobytes() for s in sweeps] == expected


def test_each_sweep_is_its_per_sweep_file(drive, tmp_path):
    directory = tmp_path / "sweeps"
    run_tool("points", drive[0], "--config", drive[1], "-o", tmp_path / "all.ply", "--per-sweep", directory,
             "--start", "+0.25s", "--end", "+0.75s")
    files = sorted(directory.iterdir())
    with ostrel.open(drive[0]) as log:
        sweeps = list(log.sweeps(drive[1], start="+0.25s", end="+0.75s"))
        start = log.start
    assert [f.name for f in files] == [f"sweep_{s.index:06d}_{s.seconds:.6f}s.ply" for s in sweeps]
    assert len(sweeps) == 6
    for sweep, file in zip(sweeps, files):
        assert sweep.points.tobytes() == ply_body(file)
        assert sweep.seconds == pytest.approx((sweep.time - start) / 1e6, abs=1e-9)
    # Cut by the window at both ends.
    assert sweeps[0].seconds == pytest.approx(0.25, abs=1e-3)


def test_sweeps_are_turns_starting_at_lidar_packets(full, drive):
    with ostrel.open(drive[0]) as log:
        packet_times = {e.time for e in log.events(channels="VELODYNE")}
        start = log.start
    assert [s.index for s in full] == list(range(20))
    assert all(s.time in packet_times for s in full)
    # Ten turns a second.
    np.testing.assert_allclose(np.diff([s.time for s in full]), 100_000, atol=400)
    for sweep in full:
        assert sweep.seconds == (sweep.time - start) / 1e6
        assert sweep.points["time"][0] == sweep.seconds
        assert (np.diff(sweep.points["time"]) >= 0).all()


# Whole sweeps of windows


def split(log, parts, edges=None):
    if edges is None:
        span = log.end - log.start
        edges = [log.start + span * i // parts for i in range(1, parts)]
    return list(zip([None, *edges], [*edges, None]))


def whole_readings(log, config, windows, **kwargs):
    return [list(log.sweeps(config, start=a, end=b, whole=True, **kwargs)) for a, b in windows]


def assert_same_sweeps(got, expected):
    assert [s.time for s in got] == [s.time for s in expected]
    assert [s.seconds for s in got] == [s.seconds for s in expected]
    for a, b in zip(got, expected):
        assert a.points.tobytes() == b.points.tobytes(), a.time


@pytest.mark.parametrize("parts", [2, 4, 7])
def test_windows_of_whole_sweeps_give_every_sweep_once(drive, full, parts):
    with ostrel.open(drive[0]) as log:
        readings = whole_readings(log, drive[1], split(log, parts))
    assert_same_sweeps([s for reading in readings for s in reading], full)


@pytest.mark.parametrize("offset", [-1, 0, 1])
def test_window_edges_at_the_start_of_a_sweep(drive, full, offset):
    # A sweep belongs to the window it starts in: [start, end).
    edges = [full[k].time + offset for k in (3, 4, 11)]
    with ostrel.open(drive[0]) as log:
        readings = whole_readings(log, drive[1], split(log, 0, edges), threads=2)
    assert_same_sweeps([s for reading in readings for s in reading], full)
    assert [s.time for s in readings[1]] == [full[3 if offset <= 0 else 4].time]


def test_whole_sweeps_after_a_long_silence_of_the_lidar(drive, tmp_path):
    # No packet for more than a second before some windows: the reading
    # must go back further to tell whether its first sweep is whole.
    with ostrel.open(drive[0]) as log:
        start = log.start
        events = [
            (e.number, e.time, e.channel, e.data)
            for e in log.events()
            if not (e.channel == "VELODYNE" and start + 250_000 <= e.time < start + 1_620_000)
        ]
    path = write_log(tmp_path / "silent.log", events)
    with ostrel.open(path) as log:
        expected = list(log.sweeps(drive[1]))
        assert len(expected) == 6
        for parts in (3, 5):
            readings = whole_readings(log, drive[1], split(log, parts))
            assert_same_sweeps([s for reading in readings for s in reading], expected)


def test_whole_sweeps_are_numbered_consistently(drive, full):
    # Either as in the whole log or counted from the window's first sweep;
    # never a count that depends on how far back the reading began.
    with ostrel.open(drive[0]) as log:
        for a, b in split(log, 4):
            sweeps = list(log.sweeps(drive[1], start=a, end=b, whole=True))
            indices = [s.index for s in sweeps]
            in_log = [next(f.index for f in full if f.time == s.time) for s in sweeps]
            assert indices in (in_log, list(range(len(sweeps)))), (a, b)


def test_a_window_without_sweep_starts_has_no_whole_sweeps(drive, full):
    with ostrel.open(drive[0]) as log:
        assert list(log.sweeps(drive[1], start=full[5].time + 1, end=full[6].time, whole=True)) == []


# Errors


def test_a_missing_configuration_raises_the_tools_message(drive, tmp_path):
    path = tmp_path / "none.cfg"
    expected = tool_error("points", drive[0], "--config", path, "-o", tmp_path / "x.ply")
    with ostrel.open(drive[0]) as log:
        with pytest.raises(ostrel.Error) as caught:
            list(log.sweeps(path))
    assert str(caught.value) == expected == f"cannot open the configuration {path}: No such file or directory"


@pytest.mark.parametrize("config_text", [None, "calibration { relative_to = body; }\n"], ids=["other sensor", "empty"])
def test_a_configuration_without_the_sensor_raises_the_tools_message(drive, tmp_path, config_text):
    config, sensor = drive[1], "lidar2"
    if config_text is not None:
        config, sensor = tmp_path / "empty.cfg", "velodyne"
        config.write_text(config_text)
    expected = tool_error("points", drive[0], "--config", config, "--sensor", sensor, "-o", tmp_path / "x.ply")
    assert expected == f"the configuration has no usable calibration.{sensor} (a position and an orientation)"
    with ostrel.open(drive[0]) as log:
        for given in (config, ostrel.Config(str(config))):
            with pytest.raises(ostrel.Error) as caught:
                list(log.sweeps(given, sensor=sensor))
            assert str(caught.value) == expected


@pytest.mark.parametrize("missing", ["VELODYNE", "POSE"])
def test_a_log_without_what_the_frame_needs_raises_the_tools_message(drive, tmp_path, missing):
    with ostrel.open(drive[0]) as log:
        kept = [(e.number, e.time, e.channel, e.data) for e in log.events(exclude=missing, end="+0.2s")]
    path = write_log(tmp_path / "partial.log", kept)
    expected = tool_error("points", path, "--config", drive[1], "-o", tmp_path / "x.ply")
    assert expected == (
        f"no lidar packets in {path}" if missing == "VELODYNE"
        else f"no poses in {path}, so no packet can be placed in the local frame"
    )
    with ostrel.open(path) as log:
        sweeps = log.sweeps(drive[1])
        with pytest.raises(ostrel.Error) as caught:
            list(sweeps)
        assert str(caught.value) == expected
        if missing == "POSE":
            # The body frame needs no pose.
            assert sum(len(s) for s in log.sweeps(drive[1], frame="body")) > 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(frame="world"), "frame: 'world' is not one of local, body, sensor"),
        (dict(frame="Local"), "frame: 'Local' is not one of local, body, sensor"),
        (dict(pose="nearest"), "pose: 'nearest' is not one of interpolate, latest"),
        (dict(threads=0), "threads: from 1 to 1024"),
        (dict(threads=1025), "threads: from 1 to 1024"),
        (dict(min_range=-0.1), "min_range: must be 0 or more metres"),
        (dict(min_range=float("nan")), "min_range: must be 0 or more metres"),
        (dict(start="soon"), "start: 'soon' is not a time (raw integer, ISO-8601, +10s, start+1m, end-5s)"),
        (dict(end="+1 fortnight"), "end: '+1 fortnight' is not a time (raw integer, ISO-8601, +10s, start+1m, end-5s)"),
    ],
)
def test_malformed_options_are_usage_errors(drive, kwargs, message):
    with ostrel.open(drive[0]) as log:
        with pytest.raises(ostrel.UsageError) as caught:
            next(log.sweeps(drive[1], **kwargs))
    assert str(caught.value) == message
