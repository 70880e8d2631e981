"""ostrel.dask on a cluster of two worker processes: logs split into windows,
their sweeps read window by window and put together again, the parallel
summary, and the errors callers see."""
from __future__ import annotations

import datetime
import hashlib
import json
import shutil
import struct
import sys

import cloudpickle
import distributed
import numpy as np
import pytest

import ostrel
import ostrel.dask
from conftest import SYNC_WORD, run_tool, write_log

CHANNEL_COLUMNS = ["type", "events", "bytes", "share", "first", "last", "mean_hz", "median_hz", "max_gap_s"]
LOG_COLUMNS = ["size_bytes", "start", "end", "duration_s", "skipped_bytes", "damaged_headers",
               "event_number_gaps", "backwards_times", "truncated_tail"]


@pytest.fixture(scope="module")
def client():
    # The workers cannot import this file: its functions travel by value.
    module = sys.modules[__name__]
    cloudpickle.register_pickle_by_value(module)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        yield client
    cloudpickle.unregister_pickle_by_value(module)


@pytest.fixture(scope="module")
def other_drive(tmp_path_factory):
    """A second drive round another scene."""
    directory = tmp_path_factory.mktemp("other")
    log = directory / "other.log"
    run_tool("synth", "-o", log, "--config-out", directory / "other.cfg", "--seconds", "2", "--seed", "2")
    return log


@pytest.fixture(scope="module")
def damaged(drive, tmp_path_factory):
    """The drive with a stretch in its middle overwritten: garbage across
    several events, and a header with an impossible length among it."""
    data = bytearray(drive[0].read_bytes())
    middle = len(data) // 2
    garbage = b"\xab" * 1500 + struct.pack(">IqqII", SYNC_WORD, 7, 0, 0xFFFFFFF0, 5) + b"\xcd" * 1500
    data[middle:middle + len(garbage)] = garbage
    path = tmp_path_factory.mktemp("damaged") / "damaged.log"
    path.write_bytes(bytes(data))
    return path


@pytest.fixture(scope="module")
def truncated(drive, tmp_path_factory):
    """The drive cut off inside its last event."""
    path = tmp_path_factory.mktemp("truncated") / "truncated.log"
    path.write_bytes(drive[0].read_bytes()[:-700])
    return path


@pytest.fixture(scope="module")
def disordered(tmp_path_factory):
    """A small log of payloads of no known type, with an event-number gap
    and a time earlier than the one before."""
    events = [(1, 1000, "A", b"a" * 10), (2, 2000, "A", b"b" * 10), (5, 1500, "B", b"c" * 30),
              (6, 4000, "A", b"d" * 10)]
    return write_log(tmp_path_factory.mktemp("disordered") / "disordered.log", events)


@pytest.fixture(scope="module")
def calibration(tmp_path_factory):
    """The default table with every laser's range offset moved, in the text
    form of the library's calibration dump."""
    rows = ostrel.Calibration.default().lasers
    lines = ["struct velodyne_laser_calib moved[] = {"]
    for laser, row in enumerate(rows):
        values = [row["azimuth_offset"], row["elevation"], row["lateral_offset"], row["range_offset"] + 0.3,
                  row["range_gain"]]
        lines.append("{ " + ", ".join(repr(float(v)) for v in values) + " }, // laser " + str(laser))
    lines.append("};")
    path = tmp_path_factory.mktemp("calibration") / "moved.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


def fingerprint(sweep):
    """What must survive the trip: time, points and their exact bytes (a
    digest, as hash() of bytes differs between processes)."""
    points = sweep.points
    return (sweep.time, sweep.seconds, str(points.dtype), len(points), hashlib.sha256(points.tobytes()).hexdigest())


def whole_log(log, config, **options):
    with ostrel.open(log) as opened:
        return [fingerprint(sweep) for sweep in opened.sweeps(config, **options)]


def per_window(bag):
    """Each bag partition's sweeps as (path, fingerprint), reduced on the workers."""
    return bag.map_partitions(lambda sweeps: [[(sweep.path, fingerprint(sweep)) for sweep in sweeps]]).compute()


def in_window(time, window):
    return (window.start is None or window.start <= time) and (window.end is None or time < window.end)


# partitions ---------------------------------------------------------------


@pytest.mark.parametrize("every, step", [("0.5s", 500_000), ("0.3s", 300_000), ("0.03s", 30_000),
                                         ("1999766us", 1_999_766), ("1999767us", 1_999_767), ("1h", 3_600_000_000)])
def test_windows_cover_each_log_from_its_first_event(drive, other_drive, disordered, every, step):
    logs = [drive[0], other_drive, disordered]
    windows = ostrel.dask.partitions(logs, every)
    # The logs' windows one log after another, in the order given.
    assert windows == [w for log in logs for w in windows if w.path == str(log)]
    for log in logs:
        with ostrel.open(log) as opened:
            first, last = opened.start, opened.end
        mine = [w for w in windows if w.path == str(log)]
        assert all(w.time_unit == "us" for w in mine)
        assert mine[0].start is None and mine[-1].end is None
        # Consecutive and of the same length: no gap, no overlap.
        assert all(a.end == b.start for a, b in zip(mine, mine[1:]))
        assert [w.end for w in mine[:-1]] == [first + step * k for k in range(1, len(mine))]
        # The last window is the one the last event falls in, not one beyond it.
        assert len(mine) == (last - first) // step + 1


@pytest.mark.parametrize("every", ["0.5s", "500ms", datetime.timedelta(milliseconds=500), 500_000])
def test_every_as_duration_timedelta_or_ticks(drive, every):
    log = drive[0]
    with ostrel.open(log) as opened:
        first = opened.start
    edges = [first + 500_000 * k for k in (1, 2, 3)]
    expected = [ostrel.dask.Partition(str(log), start, end, "us")
                for start, end in zip([None] + edges, edges + [None])]
    assert ostrel.dask.partitions(log, every) == expected


def test_every_in_the_log_time_unit(drive):
    # Read as nanoseconds, the drive lasts 2 ms.
    windows = ostrel.dask.partitions(drive[0], "1ms", time_unit="ns")
    assert [(w.end, w.time_unit) for w in windows] == [(1_700_000_001_000_000, "ns"), (None, "ns")]


def test_every_as_a_short_timedelta(disordered):
    assert ostrel.dask.partitions(disordered, datetime.timedelta(microseconds=50)) == \
        ostrel.dask.partitions(disordered, 50)


@pytest.mark.parametrize("every, error, message", [
    ("abc", ostrel.UsageError, "not a duration"), ("0.5", ostrel.UsageError, "not a duration"),
    ("5", ostrel.UsageError, "not a duration"), ("", ostrel.UsageError, "not a duration"),
    ("-1s", ValueError, ""), ("0s", ValueError, "every"), (0, ValueError, "every"), (-500_000, ValueError, "every"),
    (datetime.timedelta(0), ValueError, "every"), (datetime.timedelta(seconds=-1), ValueError, ""),
])
def test_a_bad_every_is_refused(drive, every, error, message):
    with pytest.raises(error, match=message):
        ostrel.dask.partitions(drive[0], every)
    with pytest.raises(error, match=message):
        ostrel.dask.sweeps(drive[0], drive[1], every=every)


# sweeps -------------------------------------------------------------------


@pytest.mark.parametrize("log_name, every", [
    ("drive", "0.5s"),       # four windows
    ("drive", "0.25s"),      # edges inside sweeps
    ("drive", "0.03s"),      # windows far shorter than a sweep, most of them empty
    ("drive", "sweep"),      # the first edge exactly where a sweep starts
    ("damaged", "0.25s"),    # an edge near the damage
], ids=["4-windows", "edges-inside-sweeps", "short-windows", "edge-at-sweep-start", "damaged"])
def test_split_sweeps_equal_the_whole_log(client, request, drive, log_name, every):
    log = drive[0] if log_name == "drive" else request.getfixturevalue(log_name)
    config = drive[1]
    expected = whole_log(log, config)
    assert len(expected) >= 10
    if every == "sweep":
        every = expected[4][0] - expected[0][0]
    windows = ostrel.dask.partitions(log, every)
    starts = {time for time, *_ in expected}
    if every == "0.25s":
        assert not starts & {w.start for w in windows}
    bag = ostrel.dask.sweeps(log, config, every=every)
    assert bag.npartitions == len(windows)

    got = per_window(bag)
    assert len(got) == len(windows)
    for window, sweeps in zip(windows, got):
        assert all(path == str(log) and in_window(seen[0], window) for path, seen in sweeps)
    assert [seen for sweeps in got for _, seen in sweeps] == expected


def test_sweeps_go_on_after_damage(client, drive, damaged):
    got = ostrel.dask.sweeps(damaged, drive[1], every="0.5s").map(lambda sweep: sweep.seconds).compute()
    # The damage is a few kilobytes at the middle of a 2-second drive.
    assert max(got) > 1.5


def test_sweeps_run_on_both_workers(client, drive):
    with distributed.get_task_stream(client) as stream:
        count = ostrel.dask.sweeps(drive[0], drive[1], every="0.1s").map(lambda sweep: len(sweep.points)).sum()
        assert count.compute() == sum(n for *_, n, _ in whole_log(*drive))
    assert {task["worker"] for task in stream.data} == set(client.scheduler_info()["workers"])


@pytest.mark.parametrize("config_as", ["str", "path", "Config"])
def test_two_logs_at_once_tagged_with_their_paths(client, drive, other_drive, config_as):
    log, config = drive
    given = {"str": str(config), "path": config, "Config": ostrel.Config(str(config))}[config_as]
    got = ostrel.dask.sweeps([log, other_drive], given, every="0.5s") \
        .map(lambda sweep: (sweep.path, fingerprint(sweep))).compute()
    expected = [(str(path), seen) for path in (log, other_drive) for seen in whole_log(path, config)]
    assert got == expected


@pytest.mark.parametrize("options", [
    {"frame": "body"},
    {"frame": "sensor"},
    {"calibration": "moved"},
    {"calibration": "moved", "frame": "sensor", "min_range": 3.0},
    {"pose": "latest"},
], ids=lambda options: ",".join(f"{k}={v}" for k, v in options.items()))
def test_options_pass_through(client, drive, calibration, options):
    log, config = drive
    options = {k: calibration if v == "moved" else v for k, v in options.items()}
    expected = whole_log(log, config, **options)
    # The option must change the sweeps, or passing it on proves nothing.
    assert expected != whole_log(log, config)
    got = ostrel.dask.sweeps(log, config, every="0.5s", **options).map(fingerprint).compute()
    assert got == expected


# summary ------------------------------------------------------------------


def expected_rows(log):
    """The rows `ostrel info --json` gives for the log."""
    info = json.loads(run_tool("info", "--json", log).stdout)
    whole = {f"log_{c}": int(info[c]) if c in ("start", "end") else info[c] for c in LOG_COLUMNS}
    rows = []
    for channel in info["channels"]:
        row = {"path": str(log), "channel": channel["name"]}
        row.update({c: int(channel[c]) if c in ("first", "last") else channel[c] for c in CHANNEL_COLUMNS})
        row.update(whole)
        rows.append(row)
    return rows


@pytest.mark.parametrize("log_name, damage", [
    ("drive", set()),
    ("damaged", {"log_skipped_bytes", "log_damaged_headers", "log_event_number_gaps"}),
    ("truncated", {"log_truncated_tail"}),
    ("disordered", {"log_event_number_gaps", "log_backwards_times"}),
])
def test_summary_equals_info_of_the_log(client, request, drive, log_name, damage):
    log = drive[0] if log_name == "drive" else request.getfixturevalue(log_name)
    table = ostrel.dask.summary(log)
    assert list(table.columns) == ["path", "channel", *CHANNEL_COLUMNS, *(f"log_{c}" for c in LOG_COLUMNS)]
    rows = table.to_dict("records")
    assert rows == expected_rows(log)
    damage_columns = {f"log_{c}" for c in LOG_COLUMNS[4:]}
    assert {c for c in damage_columns if rows[0][c]} == damage


def test_summary_of_many_logs(client, drive, other_drive, damaged, truncated, disordered):
    logs = [drive[0], damaged, other_drive, disordered, truncated]
    table = ostrel.dask.summary(logs)
    assert table.to_dict("records") == [row for log in logs for row in expected_rows(log)]
    assert table["events"].dtype == np.int64 and table["log_truncated_tail"].dtype == bool


# errors -------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda logs, config: ostrel.dask.partitions(logs),
    lambda logs, config: ostrel.dask.sweeps(logs, config),
    lambda logs, config: ostrel.dask.summary(logs),
], ids=["partitions", "sweeps", "summary"])
def test_a_missing_log_raises(client, drive, tmp_path, call):
    missing = tmp_path / "missing.log"
    with pytest.raises(ostrel.Error, match="missing.log"):
        call([drive[0], missing], drive[1])


def test_a_missing_config_raises_on_compute(client, drive, tmp_path):
    bag = ostrel.dask.sweeps(drive[0], tmp_path / "missing.cfg", every="1s")
    with pytest.raises(ostrel.Error, match="missing.cfg"):
        bag.count().compute()


@pytest.mark.parametrize("what", ["config", "calibration"])
def test_objects_without_a_file_are_refused(drive, what):
    log, config = drive
    if what == "config":
        arguments = dict(config=ostrel.Config.parse(config.read_text()))
    else:
        arguments = dict(config=config, calibration=ostrel.Calibration.default())
    with pytest.raises(TypeError, match=what):
        ostrel.dask.sweeps(log, **arguments)
