"""Lidar calibrations and packets from Python: the default table, tables
read from the dump text, and one packet's returns beside the points a
sensor-frame sweep places for it."""
from __future__ import annotations

import re

import numpy as np
import pytest

import ostrel
from conftest import tool_error

FIELDS = ["azimuth_offset", "elevation", "lateral_offset", "range_offset", "range_gain"]
FORMATS = ["{:11.7f}", "{:11.7f}", "{:8.4f}", "{:8.4f}", "{:10.6f}"]


def dump_text(lasers: np.ndarray, name: str = "velodyne_NAME_ME_HERE") -> str:
    """A table as the library's calibration dump prints it."""
    rows = [
        "   { " + ", ".join(f.format(laser[field]) for f, field in zip(FORMATS, FIELDS)) + f" }}, // laser {i:2d}"
        for i, laser in enumerate(lasers)
    ]
    return f"struct velodyne_laser_calib {name}[] = {{\n" + "\n".join(rows) + "\n};\n\n"


def as_printed(lasers: np.ndarray) -> np.ndarray:
    """The values a dump of the table holds, rounded as it prints them."""
    out = lasers.copy()
    for f, field in zip(FORMATS, FIELDS):
        out[field] = [float(f.format(v)) for v in lasers[field]]
    return out


@pytest.fixture(scope="module")
def packets(drive):
    """Lidar events of the drive from the middle of a sweep, and the drive's
    first time."""
    with ostrel.open(drive[0]) as log:
        return list(log.events(channels="VELODYNE", start="+1.05s"))[:3], log.start


# Calibrations


def test_the_default_table():
    calibration = ostrel.Calibration.default()
    lasers = calibration.lasers
    assert lasers.shape == (64,) and list(lasers.dtype.names) == FIELDS
    order = calibration.logical_to_physical
    assert sorted(order) == list(range(64))
    # Logical indices rise with elevation.
    assert (np.diff(lasers["elevation"][order]) >= 0).all()
    assert np.ptp(lasers["elevation"]) > np.radians(20)


def test_a_dump_reads_back_as_printed(tmp_path):
    lasers = ostrel.Calibration.default().lasers
    lasers["range_offset"] += np.linspace(0, 0.63, 64)
    lasers["elevation"] = lasers["elevation"][::-1]
    path = tmp_path / "table.txt"
    path.write_text(dump_text(lasers, "mine"))
    loaded = ostrel.Calibration.load(str(path))
    expected = as_printed(lasers)
    for field in FIELDS:
        np.testing.assert_array_equal(loaded.lasers[field], expected[field])
    # Elevations reversed: so is the order by elevation.
    default_order = ostrel.Calibration.default().logical_to_physical
    np.testing.assert_array_equal(loaded.logical_to_physical, 63 - default_order)


def test_a_loaded_table_changes_the_returns(tmp_path, packets):
    base_rows = ostrel.Calibration.default().lasers
    shifted_rows = base_rows.copy()
    shifted_rows["range_offset"] += 0.25
    (tmp_path / "base.txt").write_text(dump_text(base_rows))
    (tmp_path / "shifted.txt").write_text(dump_text(shifted_rows))
    base = ostrel.Calibration.load(str(tmp_path / "base.txt"))
    shifted = ostrel.Calibration.load(str(tmp_path / "shifted.txt"))
    data = packets[0][0].decode().data
    near, far = ostrel.decode_packet(data, base), ostrel.decode_packet(data, shifted)
    echo = near["raw_range"] > 0
    assert echo.sum() > 300
    np.testing.assert_array_equal(near["raw_range"], far["raw_range"])
    gain = 1 + base.lasers["range_gain"][near["physical"]]
    np.testing.assert_allclose((far["range"] - near["range"])[echo], (0.25 * gain)[echo], atol=1e-9)
    assert np.abs(far["xyz"] - near["xyz"])[echo].max() > 0.2


@pytest.mark.parametrize(
    "change",
    ["63 rows", "4 values", "a word", "mislabelled", "no header", "trailing text"],
)
def test_malformed_dumps_raise_the_tools_message(drive, tmp_path, change):
    lines = dump_text(ostrel.Calibration.default().lasers).splitlines()
    if change == "63 rows":
        del lines[40]
    elif change == "4 values":
        lines[5] = re.sub(r",\s*[-0-9.]+\s*\}", " }", lines[5])
    elif change == "a word":
        lines[10] = re.sub(r"\{\s*[-0-9.]+", "{ nine", lines[10])
    elif change == "mislabelled":
        lines[3] = lines[3].replace("laser  2", "laser 12")
    elif change == "no header":
        lines[0] = "struct something_else[] = {"
    elif change == "trailing text":
        lines[7] = lines[7] + " and so on"
    path = tmp_path / "bad.txt"
    path.write_text("\n".join(lines) + "\n")
    expected = tool_error("points", drive[0], "--config", drive[1], "--calibration", path, "-o", tmp_path / "x.ply")
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Calibration.load(str(path))
    assert str(caught.value) == expected
    assert str(caught.value).startswith(f"{path}:")


def test_a_calibration_path_may_be_a_path_object(tmp_path):
    # As log.sweeps(calibration=...) takes them.
    path = tmp_path / "table.txt"
    path.write_text(dump_text(ostrel.Calibration.default().lasers))
    assert ostrel.Calibration.load(path).lasers.tobytes() == ostrel.Calibration.load(str(path)).lasers.tobytes()


def test_a_missing_calibration_raises_the_tools_message(drive, tmp_path):
    path = tmp_path / "none.txt"
    expected = tool_error("points", drive[0], "--config", drive[1], "--calibration", path, "-o", tmp_path / "x.ply")
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Calibration.load(str(path))
    assert str(caught.value) == expected


def test_the_makers_xml_maps_onto_the_rows(tmp_path):
    items = [(3, -5.5, -7.25, 120.5, 2.6), (40, 1.0, 2.0, -3.0, -2.6)]
    path = tmp_path / "db.xml"
    path.write_text(
        '<?xml version="1.0"?>\n<DB>\n  <points_>\n'
        + "".join(
            f"    <item><px><id_>{i}</id_><rotCorrection_>{rot}</rotCorrection_><vertCorrection_>{vert}</vertCorrection_>"
            f"<distCorrection_>{dist}</distCorrection_><distCorrectionX_>118</distCorrectionX_>"
            f"<horizOffsetCorrection_>{horiz}</horizOffsetCorrection_></px></item>\n"
            for i, rot, vert, dist, horiz in items
        )
        + "  </points_>\n</DB>\n"
    )
    loaded = ostrel.Calibration.load(str(path)).lasers
    default = ostrel.Calibration.default().lasers
    for i, rot, vert, dist, horiz in items:
        np.testing.assert_allclose(
            [loaded[i][field] for field in FIELDS], [np.radians(rot), np.radians(vert), -horiz / 100, dist / 100, 0], atol=1e-12
        )
    # Lasers the file leaves out keep the default rows.
    others = [i for i in range(64) if i not in (3, 40)]
    assert loaded[others].tobytes() == default[others].tobytes()


# Packets


def test_a_packets_returns_are_the_points_a_sensor_frame_sweep_places(drive, packets):
    events, start = packets
    with ostrel.open(drive[0]) as log:
        for event in events:
            returns = event.decode().returns()
            sweeps = log.sweeps(drive[1], frame="sensor", min_range=0, start=event.time, end=event.time + 1, threads=1)
            points = np.concatenate([sweep.points for sweep in sweeps])
            echo = returns[returns["raw_range"] != 0]
            assert len(returns) == 384 and len(points) == len(echo) > 300
            np.testing.assert_array_equal(ostrel.xyz(points), echo["xyz"].astype(np.float32))
            np.testing.assert_array_equal(points["intensity"], echo["intensity"].astype(np.float32))
            np.testing.assert_array_equal(points["ring"], echo["logical"])
            np.testing.assert_array_equal(points["laser"], echo["physical"])
            assert (points["time"] == (event.time - start) / 1e6).all()


def test_the_default_table_is_the_one_used_without_a_calibration(packets):
    data = packets[0][0].decode().data
    plain = ostrel.decode_packet(data)
    assert plain.tobytes() == ostrel.decode_packet(data, ostrel.Calibration.default()).tobytes()
    assert plain.tobytes() == packets[0][0].decode().returns(ostrel.Calibration.default()).tobytes()


def test_returns_are_consistent(packets):
    returns = ostrel.decode_packet(packets[0][0].decode().data)
    echo = returns[returns["raw_range"] > 0]
    np.testing.assert_allclose(np.linalg.norm(echo["xyz"], axis=1), echo["range"], rtol=0.02, atol=0.05)
    assert ((returns["intensity"] >= 0) & (returns["intensity"] <= 1)).all()
    assert ((returns["azimuth"] >= 0) & (returns["azimuth"] <= 2 * np.pi)).all()
    order = ostrel.Calibration.default().logical_to_physical
    np.testing.assert_array_equal(order[returns["logical"]], returns["physical"])


@pytest.mark.parametrize("length", [0, 1, 1205, 1207, 2412])
def test_packets_of_another_length_are_value_errors(packets, length):
    data = (packets[0][0].decode().data * 2)[:length]
    with pytest.raises(ValueError) as caught:
        ostrel.decode_packet(data)
    assert str(caught.value) == f"a lidar packet has 1206 bytes, not {length}"


@pytest.mark.parametrize("block", [0, 5, 11])
def test_a_packet_with_an_unknown_block_is_a_value_error(packets, block):
    data = bytearray(packets[0][0].decode().data)
    data[100 * block : 100 * block + 2] = b"\xab\xab"
    with pytest.raises(ValueError) as caught:
        ostrel.decode_packet(bytes(data))
    assert str(caught.value) == f"block {block} of the packet is neither an upper nor a lower block"
