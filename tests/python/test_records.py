"""Decoded records beside what `ostrel cat --format ndjson` prints, and the
pixels of images, from the drive and made by hand."""
from __future__ import annotations

import dataclasses
import struct

import numpy as np
import pytest

import ostrel
from conftest import cat_ndjson, write_log

TYPES = ["pose", "gps_to_local", "image", "laser", "velodyne"]


def as_message(record) -> dict:
    """A record's fields as cat's ndjson `message` holds them: 64-bit
    numbers as text, arrays in full, bytes as hex."""
    out = {}
    for field in dataclasses.fields(record):
        value = getattr(record, field.name)
        if field.name == "timestamp":
            value = str(value)
        elif isinstance(value, np.ndarray):
            value = value.tolist()
        elif isinstance(value, bytes):
            value = value.hex()
        out[field.name] = value
    return out


@pytest.fixture(scope="module")
def first_of_each(drive):
    """The first event of each message type in the drive."""
    with ostrel.open(drive[0]) as log:
        found = {}
        for event in log.events(end="+0.05s"):
            found.setdefault(event.type, event)
    assert sorted(found) == sorted(TYPES)
    return found


def image_payload(fingerprint: bytes, timestamp: int, width: int, height: int, stride: int, fourcc: str, data: bytes):
    """An image record as the log holds it: the fingerprint, then the fields
    big-endian in declaration order, then the pixel bytes."""
    code = int.from_bytes(fourcc.encode("latin-1"), "little", signed=True)
    return fingerprint + struct.pack(">qhhhii", timestamp, width, height, stride, code, len(data)) + data


@pytest.fixture(scope="module")
def fingerprint(first_of_each):
    return first_of_each["image"].data[:8]


# Decoding


def test_records_hold_the_fields_cat_prints(drive):
    log_path = drive[0]
    expected = cat_ndjson(log_path, "-x", "VELODYNE", "--end", "+0.3s") + cat_ndjson(log_path, "-c", "VELODYNE", "--limit", "5")
    with ostrel.open(log_path) as log:
        events = list(log.events(exclude="VELODYNE", end="+0.3s")) + list(log.events(channels="VELODYNE"))[:5]
    assert len(events) == len(expected)
    seen = set()
    for event, printed in zip(events, expected):
        assert (event.number, event.type) == (int(printed["event"]), printed["type"])
        record = event.decode()
        message = printed["message"]
        ours = as_message(record)
        assert {key: message[key] for key in ours} == ours
        if event.type == "image":
            assert (message["fourcc"], message["data_size"]) == (record.fourcc, len(record.data))
        if event.type == "velodyne":
            assert message["data_length"] == len(record.data) == 1206
        assert ostrel.decode(event.data) is not None
        seen.add(event.type)
    assert seen == set(TYPES)


@pytest.mark.parametrize(
    "payload", [b"", b"\x00" * 7, b"\x00" * 8, b"\x01\x02\x03\x04\x05\x06\x07\x08 and more"], ids=["empty", "7", "8", "more"]
)
def test_a_payload_of_no_known_type_decodes_as_none(payload):
    assert ostrel.decode(payload) is None


@pytest.mark.parametrize("kind", TYPES)
@pytest.mark.parametrize("cut", [1, 20], ids=["last byte", "20 bytes"])
def test_a_damaged_payload_raises_the_error_cat_shows(first_of_each, tmp_path, kind, cut):
    damaged = first_of_each[kind].data[:-cut]
    path = write_log(tmp_path / "damaged.log", [(0, 1, "X", damaged)])
    (printed,) = cat_ndjson(path)
    assert printed["type"] == kind and "message" not in printed
    with ostrel.open(path) as log:
        (event,) = log.events()
    assert event.type == kind
    for decode in (event.decode, lambda: ostrel.decode(damaged)):
        with pytest.raises(ostrel.Error) as caught:
            decode()
        assert str(caught.value) == "the payload " + printed["error"]
        assert printed["error"] == f"does not decode as {kind}"


def test_pose_matrix_places_body_points_in_the_local_frame(first_of_each):
    pose = first_of_each["pose"].decode()
    matrix = pose.matrix()
    w, x, y, z = pose.orientation
    rotation = np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
        ]
    )
    np.testing.assert_allclose(matrix[:3, :3], rotation, atol=1e-12)
    np.testing.assert_array_equal(matrix[:3, 3], pose.position)
    np.testing.assert_array_equal(matrix[3], [0, 0, 0, 1])
    # The drive starts heading north (+y) at (25, 0).
    np.testing.assert_allclose(matrix @ [1, 0, 0, 1], [25, 1, 0, 1], atol=1e-12)


def test_laser_angles_span_the_scan(first_of_each):
    laser = first_of_each["laser"].decode()
    angles = laser.angles()
    assert len(angles) == len(laser.ranges) == len(laser.intensities) == 181
    np.testing.assert_allclose(angles[[0, 90, 180]], [-np.pi / 2, 0, np.pi / 2], atol=1e-5)


# Pixels


def test_grey_pixels_are_the_image_rows(first_of_each):
    image = first_of_each["image"].decode()
    assert (image.fourcc, image.width, image.height, image.stride) == ("GREY", 320, 240, 320)
    pixels = image.array()
    assert pixels.shape == (240, 320) and pixels.dtype == np.uint8
    np.testing.assert_array_equal(pixels, np.frombuffer(image.data, np.uint8).reshape(240, 320))
    assert not pixels.flags.writeable


def test_hand_made_images_encode_as_the_drive_does(first_of_each, fingerprint):
    # The encoder below is checked against a real record first.
    image = first_of_each["image"].decode()
    made = image_payload(fingerprint, image.timestamp, image.width, image.height, image.stride, "GREY", image.data)
    assert made == first_of_each["image"].data


def padded_rows(height: int, stride: int, row: int, seed: int) -> tuple[bytes, np.ndarray]:
    """Random pixel bytes with rows `stride` apart, and the rows' first
    `row` bytes."""
    data = np.random.default_rng(seed).integers(0, 256, size=stride * height, dtype=np.uint8)
    return data.tobytes(), data.reshape(height, stride)[:, :row]


@pytest.mark.parametrize("fourcc, depth", [("RGB3", 3), ("BGR3", 3), ("Y800", 1), ("GREY", 1)])
@pytest.mark.parametrize("stride_pad", [0, 5])
def test_pixels_of_each_format(fingerprint, fourcc, depth, stride_pad):
    width, height = 7, 4
    stride = width * depth + stride_pad
    data, rows = padded_rows(height, stride, width * depth, seed=stride)
    record = ostrel.decode(image_payload(fingerprint, 1234, width, height, stride, fourcc, data))
    assert (record.fourcc, record.width, record.height, record.stride, record.data) == (fourcc, width, height, stride, data)
    pixels = record.array()
    if depth == 1:
        expected = rows
    else:
        expected = rows.reshape(height, width, 3)
        if fourcc == "BGR3":
            expected = expected[..., ::-1]
    assert pixels.shape == expected.shape
    np.testing.assert_array_equal(pixels, expected)
    assert not pixels.flags.writeable


def test_the_last_row_needs_no_padding(fingerprint):
    width, height, stride = 5, 3, 20
    data = bytes(range(stride * (height - 1) + width * 3))
    pixels = ostrel.decode(image_payload(fingerprint, 9, width, height, stride, "RGB3", data)).array()
    assert pixels.shape == (3, 5, 3)
    assert pixels[2, 4].tolist() == list(data[-3:])


@pytest.mark.parametrize(
    "fourcc, width, height, stride, size, message",
    [
        ("RGB3", 4, 3, 11, 36, "the image at 77 has sizes that do not fit its data"),
        ("RGB3", 4, 3, 12, 35, "the image at 77 has sizes that do not fit its data"),
        ("BGR3", 4, 3, 14, 14 * 2 + 11, "the image at 77 has sizes that do not fit its data"),
        ("GREY", 0, 3, 4, 12, "the image at 77 has sizes that do not fit its data"),
        ("GREY", 4, 0, 4, 12, "the image at 77 has sizes that do not fit its data"),
        ("GREY", 4, 3, -4, 12, "the image at 77 has sizes that do not fit its data"),
        ("Y800", -4, 3, 4, 12, "the image at 77 has sizes that do not fit its data"),
        ("YUYV", 4, 3, 8, 24, "pixel format YUYV is not one of GREY, Y800, RGB3, BGR3"),
        ("\x01RGB", 4, 3, 12, 36, "pixel format ?RGB is not one of GREY, Y800, RGB3, BGR3"),
    ],
)
def test_images_that_do_not_fit_are_refused(fingerprint, fourcc, width, height, stride, size, message):
    record = ostrel.decode(image_payload(fingerprint, 77, width, height, stride, fourcc, bytes(size)))
    with pytest.raises(ostrel.Error) as caught:
        record.array()
    assert str(caught.value) == message
