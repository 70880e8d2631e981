"""Replay recorded drive logs from Python: events, decoded records, poses and
lidar sweeps as numpy arrays, at the speed of the C++ library underneath.

    import ostrel
    with ostrel.open("drive.log") as log:
        for sweep in log.sweeps("vehicle.cfg"):
            xyz = ostrel.xyz(sweep.points)
"""
from __future__ import annotations

import numpy as np

from . import _ostrel
from ._ostrel import (
    POINT_DTYPE,
    Calibration,
    Camera,
    Config,
    Error,
    Event,
    EventIterator,
    Log,
    Sweep,
    SweepIterator,
    UsageError,
    decode,
    decode_packet,
    duration,
    format_time,
)
from ._records import GpsToLocal, Image, Laser, Pose, Velodyne

__all__ = [
    "POINT_DTYPE",
    "Calibration",
    "Camera",
    "Config",
    "Error",
    "Event",
    "EventIterator",
    "GpsToLocal",
    "Image",
    "Laser",
    "Log",
    "Pose",
    "Sweep",
    "SweepIterator",
    "UsageError",
    "Velodyne",
    "decode",
    "decode_packet",
    "duration",
    "format_time",
    "open",
    "xyz",
]


def open(path: str, time_unit: str = "us") -> Log:  # noqa: A001 - the package's entry point
    """Opens a log; use it as a context manager to close it. Raises ostrel.Error,
    with the tool's message, for a missing or unreadable file, a directory, an
    empty file or one without any intact event. `time_unit` is the unit of the
    log's integer times (ns, us, ms or s)."""
    return Log(str(path), time_unit)


def xyz(points: np.ndarray) -> np.ndarray:
    """The x, y, z fields of a sweep's points as an N x 3 float32 array."""
    return np.stack([points["x"], points["y"], points["z"]], axis=1)
