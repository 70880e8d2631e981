"""The records that Event.decode() returns, one class per message type."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from . import _ostrel


@dataclass(frozen=True, eq=False, slots=True)
class Pose:
    """Where the vehicle's body is in the local frame, and how it moves."""

    timestamp: int
    position: np.ndarray  #: x, y, z in metres, float64
    velocity: np.ndarray  #: float64 (3,)
    orientation: np.ndarray  #: quaternion w, x, y, z, float64
    angular_rate: np.ndarray  #: float64 (3,)
    acceleration: np.ndarray  #: float64 (3,)

    def matrix(self) -> np.ndarray:
        """The 4x4 float64 local_T_body: body-frame points into the local frame."""
        return _ostrel.pose_matrix(self.orientation, self.position)


@dataclass(frozen=True, eq=False, slots=True)
class GpsToLocal:
    """How GPS fixes map into the local frame."""

    timestamp: int
    local_position: np.ndarray  #: float64 (3,)
    gps_fix: np.ndarray  #: float64 (4,)
    gps_covariance: np.ndarray  #: float32 (4, 4)


@dataclass(frozen=True, eq=False, slots=True)
class Image:
    """A camera image: its sizes, FourCC pixel format and raw pixel bytes."""

    timestamp: int
    width: int
    height: int
    stride: int  #: bytes from one row to the next
    pixel_format: int  #: FourCC code
    data: bytes

    @property
    def fourcc(self) -> str:
        """The pixel format's four characters, such as 'GREY' or 'RGB3'."""
        return bytes((self.pixel_format >> (8 * i)) & 0xFF for i in range(4)).decode("latin-1")

    def array(self) -> np.ndarray:
        """The pixels as a read-only uint8 array without a copy: H x W for GREY and
        Y800, H x W x 3 in red, green, blue order for RGB3 and BGR3. Raises
        ostrel.Error for another format or sizes that do not fit the data."""
        return _ostrel.pixels(self)


@dataclass(frozen=True, eq=False, slots=True)
class Laser:
    """A planar laser scan."""

    timestamp: int
    ranges: np.ndarray  #: float32, metres
    intensities: np.ndarray  #: float32
    first_angle: float  #: radians
    angle_step: float  #: radians

    def angles(self) -> np.ndarray:
        """The angle of each range, in radians."""
        return self.first_angle + self.angle_step * np.arange(len(self.ranges), dtype=np.float64)


@dataclass(frozen=True, eq=False, slots=True)
class Velodyne:
    """One raw packet of the 64-laser lidar."""

    timestamp: int
    data: bytes

    def returns(self, calibration: _ostrel.Calibration | None = None) -> np.ndarray:
        """The packet's returns; see ostrel.decode_packet."""
        return _ostrel.decode_packet(self.data, calibration)
