"""The vehicle configuration from Python: typed queries, sensor placement,
and the cameras built from it."""
from __future__ import annotations

import numpy as np
import pytest

import ostrel
from conftest import tool_error

TEXT = """
# values of every type, and a section
count = 42;
hex = 0x10;
octal = 010;
ratio = 1.5e3;
sloppy = 12abc;
name = "front left";
flags = [yes, No, TRUE, 0, 1, false];
sizes = [1, 2, 3];
mixed = [1, x, 3];
empty = [];
camera {
    width = 640;
    name = "inner";
    lens { kind = fisheye; }
}
"""


@pytest.fixture(scope="module")
def config():
    return ostrel.Config.parse(TEXT, "types.cfg")


@pytest.fixture(scope="module")
def vehicle(drive):
    return ostrel.Config(str(drive[1]))


@pytest.fixture(scope="module")
def poses(drive):
    with ostrel.open(drive[0]) as log:
        return log.poses(), [e.decode() for e in log.events(channels="^POSE$")]


# Queries


@pytest.mark.parametrize(
    "getter, key, value",
    [
        ("get_int", "count", 42),
        ("get_int", "hex", 16),
        ("get_int", "octal", 8),
        ("get_int", "sizes", 1),
        ("get_float", "ratio", 1500.0),
        ("get_float", "count", 42.0),
        ("get_str", "name", "front left"),
        ("get_str", "count", "42"),
        ("get_bool", "flags", True),
        ("get_int", "camera.width", 640),
        ("get_str", "camera.name", "inner"),
        # The last component is looked for in the enclosing sections too.
        ("get_int", "camera.count", 42),
        ("get_int", "camera.lens.width", 640),
    ],
)
def test_typed_values(config, getter, key, value):
    got = getattr(config, getter)(key)
    assert got == value and type(got) is type(value)
    assert getattr(config, getter)(key, default=value) == value


@pytest.mark.parametrize(
    "getter, key, value",
    [
        ("get_ints", "sizes", [1, 2, 3]),
        ("get_ints", "count", [42]),
        ("get_ints", "empty", []),
        ("get_floats", "sizes", [1.0, 2.0, 3.0]),
        ("get_strs", "mixed", ["1", "x", "3"]),
        ("get_strs", "empty", []),
    ],
)
def test_arrays(config, getter, key, value):
    got = getattr(config, getter)(key)
    assert list(got) == value
    if getter != "get_strs":
        assert got.dtype == (np.int32 if getter == "get_ints" else np.float64)


def test_booleans_in_every_spelling(config):
    spellings = ["yes", "No", "TRUE", "0", "1", "false", "y", "N"]
    values = ostrel.Config.parse("".join(f"b{i} = {t};\n" for i, t in enumerate(spellings)))
    assert [values.get_bool(f"b{i}") for i in range(8)] == [True, False, True, False, True, False, True, False]


@pytest.mark.parametrize("getter", ["get_int", "get_float", "get_str", "get_bool", "get_ints", "get_floats", "get_strs"])
@pytest.mark.parametrize("key", ["nothing", "camera.nothing", "nowhere.count"])
def test_missing_keys_are_key_errors(config, getter, key):
    with pytest.raises(KeyError) as caught:
        getattr(config, getter)(key)
    assert caught.value.args == (key,)


@pytest.mark.parametrize(
    "getter, key", [("get_int", "sloppy"), ("get_float", "sloppy"), ("get_bool", "sloppy"), ("get_str", "camera")]
)
def test_defaults_stand_only_for_missing_keys(config, getter, key):
    fallback = object()
    assert getattr(config, getter)("nothing", default=fallback) is fallback
    # A value that is there but does not convert is still an error.
    with pytest.raises(ValueError):
        getattr(config, getter)(key, default=fallback)


@pytest.mark.parametrize(
    "getter, key, message",
    [
        ("get_int", "sloppy", "sloppy ('12abc') is not an integer"),
        ("get_float", "sloppy", "sloppy ('12abc') is not a number"),
        ("get_bool", "sloppy", "sloppy ('12abc') is not a boolean"),
        ("get_int", "name", "name ('front left') is not an integer"),
        ("get_int", "camera", "camera is a section or holds no value, not an integer"),
        ("get_str", "camera.lens", "camera.lens is a section or holds no value, not a text"),
        ("get_int", "empty", "empty is a section or holds no value, not an integer"),
        ("get_floats", "camera", "camera is a section or holds no value, not numbers"),
        ("get_strs", "camera", "camera is a section or holds no value, not texts"),
    ],
)
def test_values_of_another_type_are_value_errors(config, getter, key, message):
    with pytest.raises(ValueError) as caught:
        getattr(config, getter)(key)
    assert str(caught.value) == message


def test_an_array_value_error_quotes_the_value_that_failed(config):
    # "1" converts; the message must point at "x".
    with pytest.raises(ValueError) as caught:
        config.get_ints("mixed")
    assert str(caught.value) == "mixed ('x') is not an integer"


def test_keys_and_sections(config):
    assert config.subkeys() == config.subkeys("") == [
        "count", "hex", "octal", "ratio", "sloppy", "name", "flags", "sizes", "mixed", "empty", "camera"
    ]
    assert config.subkeys("camera") == ["width", "name", "lens"]
    assert config.subkeys("count") == []
    with pytest.raises(KeyError):
        config.subkeys("nothing")
    for key in ("count", "camera", "camera.lens.kind", "camera.count"):
        assert config.has(key) and key in config
    for key in ("nothing", "camera.lens.nothing", "nowhere.count"):
        assert not config.has(key) and key not in config
    assert config.name == "types.cfg"


def test_the_vehicle_configuration(vehicle, drive):
    assert vehicle.name == str(drive[1])
    assert vehicle.get_str("calibration.velodyne.relative_to") == "roof"
    # The laser's entry has no relative_to of its own: it takes the section's.
    assert vehicle.get_str("calibration.laser.relative_to") == "body"
    np.testing.assert_array_equal(vehicle.get_floats("calibration.velodyne.position"), [0.2, 0, 0.3])
    assert vehicle.get_strs("cameras.camera.pixel_format") == ["GREY"]
    assert vehicle.subkeys("calibration") == ["relative_to", "roof", "velodyne", "camera", "laser"]


@pytest.mark.parametrize("kind", ["missing", "unparsable"])
def test_unusable_files_raise_the_tools_message(drive, tmp_path, kind):
    path = tmp_path / "vehicle.cfg"
    if kind == "unparsable":
        path.write_text("calibration {\n  a = [1, 2;\n")
    expected = tool_error("points", drive[0], "--config", path, "-o", tmp_path / "x.ply")
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Config(str(path))
    assert str(caught.value) == expected


def test_a_configuration_path_may_be_a_path_object(drive):
    # As ostrel.open and log.sweeps take them.
    assert ostrel.Config(drive[1]).subkeys() == ostrel.Config(str(drive[1])).subkeys()


def test_unparsable_text_raises_an_error_naming_it():
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Config.parse("a = [1, 2;\n", "mine.cfg")
    assert str(caught.value) == "cannot parse the configuration mine.cfg"


# Sensor placement


def test_sensor_transforms_follow_position_and_rpy(vehicle):
    roof = vehicle.sensor_transform("roof")
    np.testing.assert_allclose(roof, [[1, 0, 0, 0.8], [0, 1, 0, 0], [0, 0, 1, 1.6], [0, 0, 0, 1]], atol=1e-12)
    camera = vehicle.sensor_transform("camera")
    np.testing.assert_allclose(camera[:3, 3], [0.7, 0, -0.2])
    # rpy (-90, 0, -90) degrees: the camera looks forward, x right and y down.
    np.testing.assert_allclose(camera[:3, :3] @ np.eye(3), [[0, 0, 1], [-1, 0, 0], [0, -1, 0]], atol=1e-12)


def test_sensor_to_local_composes_the_entries_with_the_pose(vehicle, poses):
    rows, records = poses
    body_T_velodyne = vehicle.sensor_transform("roof") @ vehicle.sensor_transform("velodyne")
    np.testing.assert_allclose(vehicle.sensor_to_local("velodyne"), body_T_velodyne, atol=1e-12)
    np.testing.assert_allclose(vehicle.sensor_to_local("laser"), vehicle.sensor_transform("laser"), atol=1e-12)
    for i in (0, 57, 199):
        expected = records[i].matrix() @ body_T_velodyne
        np.testing.assert_allclose(vehicle.sensor_to_local("velodyne", records[i]), expected, atol=1e-9)
        np.testing.assert_allclose(vehicle.sensor_to_local("velodyne", rows[i]), expected, atol=1e-9)
        np.testing.assert_allclose(
            vehicle.sensor_to_local("laser", rows[i]), records[i].matrix() @ vehicle.sensor_transform("laser"), atol=1e-9
        )


@pytest.mark.parametrize(
    "text, name, message",
    [
        (
            "calibration { s { position = [1, 2, 3]; rpy = [0, 0, 0]; } }",
            "s",
            "the configuration has no calibration.s.relative_to",
        ),
        (
            "calibration { s { position = [1, 2, 3]; rpy = [0, 0, 0]; relative_to = mast; } }",
            "s",
            "calibration.s.relative_to names 'mast', which has no usable calibration entry",
        ),
        (
            "calibration { relative_to = body; s { position = [1, 2]; rpy = [0, 0, 0]; } }",
            "s",
            "the configuration has no usable calibration.s (a position and an orientation)",
        ),
        (
            "calibration { relative_to = body; }",
            "nothing",
            "the configuration has no usable calibration.nothing (a position and an orientation)",
        ),
    ],
)
def test_sensors_that_cannot_be_placed_are_key_errors(text, name, message):
    config = ostrel.Config.parse(text)
    with pytest.raises(KeyError) as caught:
        config.sensor_to_local(name)
    assert caught.value.args == (message,)


def test_sensor_transform_of_a_missing_entry(vehicle):
    with pytest.raises(KeyError) as caught:
        vehicle.sensor_transform("sonar")
    assert caught.value.args == ("the configuration has no usable calibration.sonar (a position and an orientation)",)


def test_a_pose_needs_a_position_and_a_quaternion(vehicle):
    with pytest.raises(ValueError):
        vehicle.sensor_to_local("velodyne", {"position": [1, 2], "orientation": [1, 0, 0, 0]})


# Cameras


def test_a_camera_is_placed_by_its_entry(vehicle, poses):
    camera = ostrel.Camera.from_config(vehicle, "camera")
    assert (camera.name, camera.width, camera.height, camera.channel) == ("camera", 320, 240, "CAMERA")
    np.testing.assert_allclose(camera.position, vehicle.sensor_to_local("camera")[:3, 3], atol=1e-12)
    row = poses[0][120]
    moved = ostrel.Camera.from_config(vehicle, "camera", row)
    np.testing.assert_allclose(moved.position, vehicle.sensor_to_local("camera", row)[:3, 3], atol=1e-9)


@pytest.mark.parametrize("placed", ["body", "pose"])
def test_points_in_front_project_into_the_image_and_back_along_their_rays(vehicle, poses, placed):
    pose = poses[0][120] if placed == "pose" else None
    camera = ostrel.Camera.from_config(vehicle, "camera", pose)
    local_T_camera = vehicle.sensor_to_local("camera", pose)
    rng = np.random.default_rng(3)
    in_camera = np.c_[rng.uniform(-2, 2, 40), rng.uniform(-1, 1, 40), rng.uniform(4, 30, 40), np.ones(40)]
    points = (local_T_camera @ in_camera.T).T[:, :3]
    pixels, depth = camera.project(points)
    assert pixels.shape == (40, 2) and depth.shape == (40,)
    assert ((pixels >= 0) & (pixels < [320, 240])).all()
    np.testing.assert_allclose(depth, in_camera[:, 2], rtol=1e-9)
    rays = camera.rays(pixels)
    towards = points - camera.position
    cosine = np.einsum("ij,ij->i", rays, towards) / np.linalg.norm(rays, axis=1) / np.linalg.norm(towards, axis=1)
    np.testing.assert_allclose(cosine, 1, atol=1e-9)
    # Undistorted pixels are the projection matrix's.
    flat, _ = camera.project(points, distort=False)
    homogeneous = (camera.projection @ np.c_[points, np.ones(40)].T).T
    np.testing.assert_allclose(flat, homogeneous[:, :2] / homogeneous[:, 2:], atol=1e-6)
    assert np.abs(flat - pixels).max() > 0.5


def test_points_behind_and_at_the_camera(vehicle):
    camera = ostrel.Camera.from_config(vehicle, "camera")
    _, depth = camera.project(np.array([[-10.0, 0, 1.4]]))
    np.testing.assert_allclose(depth, [-11.5])
    pixels, depth = camera.project(camera.position)
    assert np.isnan(pixels).all() and np.isnan(depth).all()


@pytest.mark.parametrize(
    "call, shape", [("project", (4, 2)), ("project", (2,)), ("project", (2, 3, 1)), ("rays", (4, 3)), ("rays", (3,))]
)
def test_arrays_of_the_wrong_shape_are_value_errors(vehicle, call, shape):
    camera = ostrel.Camera.from_config(vehicle, "camera")
    columns = 3 if call == "project" else 2
    with pytest.raises(ValueError) as caught:
        getattr(camera, call)(np.zeros(shape))
    assert str(caught.value) == f"{'points' if call == 'project' else 'pixels'} must be an N x {columns} array"


def test_a_missing_camera_raises_the_tools_message(vehicle, drive, tmp_path):
    expected = tool_error("overlay", drive[0], "--config", drive[1], "--camera", "rear", "-o", tmp_path / "x.png")
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Camera.from_config(vehicle, "rear")
    assert str(caught.value) == expected == "the configuration has no usable cameras.rear.width (1 numbers)"


@pytest.mark.parametrize(
    "section, message",
    [
        (
            "width = 10; height = 10; principal_point = [5, 5];",
            "the configuration has no usable cameras.c.focal_length (2 numbers)",
        ),
        (
            "width = 0; height = 10; focal_length = [1, 1]; principal_point = [5, 5];",
            "cameras.c.width and height must be positive image sizes",
        ),
        (
            "width = 10; height = 10; focal_length = [1, 1]; principal_point = [5, 5];",
            "the configuration has no usable calibration.c (a position and an orientation)",
        ),
    ],
)
def test_unusable_camera_sections_name_the_key(section, message):
    config = ostrel.Config.parse(f"cameras {{ c {{ {section} }} }}\n")
    with pytest.raises(ostrel.Error) as caught:
        ostrel.Camera.from_config(config, "c")
    assert str(caught.value) == message
