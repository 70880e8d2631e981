"""Many logs, and logs too long for one machine, on a Dask cluster.

A log is split into time windows (`partitions`); each task opens the log
itself and reads only its window, found by the library's bisection seek, so
one long log spreads over many workers and nothing but the file's path
travels to them. The logs must be readable at the same path on every worker
(a shared file system on a real cluster).

    import ostrel.dask
    bag = ostrel.dask.sweeps(["a.log", "b.log"], "vehicle.cfg", every="30s")
    points = bag.map(lambda sweep: len(sweep.points)).sum().compute()

The work runs on whatever Dask scheduler is current: a
`distributed.Client` made beforehand, or Dask's default otherwise.
"""
from __future__ import annotations

import dataclasses
import datetime
import operator
import os
from typing import Iterable, Iterator, Optional, Union

import dask
import dask.bag
import numpy as np
import pandas as pd

from . import _ostrel

PathLike = Union[str, "os.PathLike[str]"]

__all__ = ["Partition", "Sweep", "partitions", "sweeps", "summary"]


@dataclasses.dataclass(frozen=True)
class Partition:
    """A window of one log: the sweeps that start in [start, end), in the log's
    ticks; None is open-ended."""

    path: str
    start: Optional[int]
    end: Optional[int]
    time_unit: str = "us"


@dataclasses.dataclass(frozen=True, eq=False)
class Sweep:
    """A sweep as tasks hand it on: picklable, with the log it came from."""

    path: str
    time: int  #: of the packet it starts in, in the log's ticks
    seconds: float  #: the same from the log's start
    points: np.ndarray  #: structured, ostrel.POINT_DTYPE


def _paths(paths: Union[PathLike, Iterable[PathLike]]) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(path) for path in paths]


def _path_of(value, what: str) -> Optional[str]:
    """Tasks receive paths, which pickle, never the C++ objects."""
    if value is None:
        return None
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    name = getattr(value, "name", None)
    if isinstance(name, str) and os.path.isfile(name):
        return name
    raise TypeError(f"{what}: give a path, which every worker can open")


def _ticks(every, time_unit: str) -> int:
    if isinstance(every, datetime.timedelta):
        every = f"{every // datetime.timedelta(microseconds=1)}us"
    if isinstance(every, bool):
        raise TypeError("every: a duration such as '60s', a timedelta or ticks, not a bool")
    if isinstance(every, str):
        ticks = _ostrel.duration(every, time_unit)
    else:
        try:
            ticks = operator.index(every)
        except TypeError:
            raise TypeError("every: a duration such as '60s', a timedelta or ticks") from None
    if ticks <= 0:
        raise ValueError(f"every: {every!r} is not a positive length of time")
    return ticks


def partitions(paths: Union[PathLike, Iterable[PathLike]], every="60s", time_unit: str = "us") -> list[Partition]:
    """Each log split into consecutive windows of `every` (a duration such as
    "60s", a timedelta, or ticks) from its first event: every sweep of a log
    starts in exactly one of its windows."""
    step = _ticks(every, time_unit)
    out = []
    for path in _paths(paths):
        with _ostrel.Log(path, time_unit) as log:
            first, last = log.start, log.end
        edges = list(range(first + step, last + 1, step))
        for start, end in zip([None] + edges, edges + [None]):
            out.append(Partition(path, start, end, time_unit))
    return out


def _read_partition(partition: Partition, config: str, options: dict) -> Iterator[Sweep]:
    log = _ostrel.Log(partition.path, partition.time_unit)
    for sweep in log.sweeps(config, start=partition.start, end=partition.end, whole=True, **options):
        yield Sweep(partition.path, sweep.time, sweep.seconds, sweep.points)


def sweeps(
    paths: Union[PathLike, Iterable[PathLike]],
    config: PathLike,
    every="60s",
    *,
    frame: str = "local",
    pose: str = "interpolate",
    calibration: Optional[PathLike] = None,
    sensor: str = "velodyne",
    lidar_channel: str = "",
    pose_channel: str = "",
    min_range: float = 0.5,
    threads: int = 1,
    time_unit: str = "us",
) -> dask.bag.Bag:
    """A dask bag of every sweep of the logs, one bag partition per window of
    `every`, each sweep whole and in its log's order within a partition.
    The options are those of Log.sweeps; `threads` is per task (the workers
    already run tasks side by side). Sweeps are large: reduce them in the
    bag (map, fold, reduction) rather than computing the bag itself.

    A partition's sweeps are read as they are iterated, once, so that a
    window never has to fit in memory: compute one result of the bag at a
    time, or combine several into one reduction. Dask hands one partition to
    every result computed together (``dask.compute(b.sum(), b.count())``),
    and the first would take all its sweeps."""
    options = dict(
        frame=frame,
        pose=pose,
        calibration=_path_of(calibration, "calibration"),
        sensor=sensor,
        lidar_channel=lidar_channel,
        pose_channel=pose_channel,
        min_range=min_range,
        threads=threads,
    )
    config_path = _path_of(config, "config")
    windows = partitions(paths, every, time_unit)
    bag = dask.bag.from_sequence(windows, npartitions=max(1, len(windows)))
    return bag.map_partitions(
        lambda parts: (sweep for part in parts for sweep in _read_partition(part, config_path, options))
    )


_LOG_COLUMNS = [
    "size_bytes",
    "start",
    "end",
    "duration_s",
    "skipped_bytes",
    "damaged_headers",
    "event_number_gaps",
    "backwards_times",
    "truncated_tail",
]
_CHANNEL_COLUMNS = ["type", "events", "bytes", "share", "first", "last", "mean_hz", "median_hz", "max_gap_s"]


def _summary_rows(path: str, time_unit: str) -> list[dict]:
    with _ostrel.Log(path, time_unit) as log:
        info = log.info()
    whole = {column: info[column] for column in _LOG_COLUMNS}
    for column in ("start", "end"):
        whole[column] = int(whole[column])
    rows = []
    for channel in info["channels"]:
        row = {"path": path, "channel": channel["name"]}
        row.update({column: channel[column] for column in _CHANNEL_COLUMNS})
        row["first"], row["last"] = int(row["first"]), int(row["last"])
        row.update({f"log_{column}": value for column, value in whole.items()})
        rows.append(row)
    return rows


def summary(paths: Union[PathLike, Iterable[PathLike]], time_unit: str = "us") -> pd.DataFrame:
    """One row per log and channel, the logs read in parallel: the channel's
    type, events, bytes, share, first and last times, mean and median rates
    and longest gap (as `ostrel info` reports them), then the log's own size,
    times and damage counts in columns named log_*."""
    tasks = [dask.delayed(_summary_rows)(path, time_unit) for path in _paths(paths)]
    rows = [row for rows in dask.compute(*tasks) for row in rows]
    columns = ["path", "channel", *_CHANNEL_COLUMNS, *(f"log_{c}" for c in _LOG_COLUMNS)]
    return pd.DataFrame(rows, columns=columns)
