"""A URDF robot rendered from its own file: the KUKA iiwa that pybullet ships
(in the reference tools' environment) defines its colours once under <robot>
and lets every link name one. In the albedo view each pixel of the robot must
hold the colour of the link it shows, link by link up the arm; in a lit
Forward frame each link's pixels keep that colour's hue."""

import glob
import json
import os
import shutil
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, write_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (the renderer takes its vector types)
import qel_py_renderer as r  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ROBOTS = glob.glob(os.path.join(SOURCE, ".deps", "venv", "lib", "python3*", "site-packages", "pybullet_data",
                                "kuka_iiwa"))
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))
WIDTH, HEIGHT = 192, 256

# The robot-level materials of kuka_iiwa/model.urdf (linear rgb), and the one
# each link names, from the base (link 0) to the flange (link 7).
COLORS = {"Grey": (0.2, 0.2, 0.2), "Orange": (1.0, 0.423529411765, 0.0392156862745), "Blue": (0.5, 0.7, 1.0)}
LINKS = ["Grey", "Blue", "Blue", "Orange", "Blue", "Blue", "Orange", "Grey"]


def srgb_bytes(linear):
    c = np.asarray(linear, float)
    encoded = np.where(c <= 0.0031308, 12.92 * c, 1.055 * np.power(c, 1 / 2.4) - 0.055)
    return np.round(encoded * 255.0)


def srgb_to_linear(encoded):
    c = np.asarray(encoded, float)
    return np.where(c <= 0.04045, c / 12.92, np.power((c + 0.055) / 1.055, 2.4))


def render(directory, mode):
    """The robot standing in front of the camera, zero pose, one frame."""
    renderer = r.QelRenderer()
    params = r.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = WIDTH, HEIGHT
    params.renderMode = mode
    params.debugView = r.EDebugView.Albedo
    renderer.startup(params)
    try:
        if not renderer.load_scene_from_file(os.path.join(directory, "scene.json")):
            raise RuntimeError("the scene did not load")
        desc = r.BridgeUpdateDesc()
        if not renderer.allocate_scene_buffers(desc):
            raise RuntimeError("no scene buffers")
        del desc
        renderer.update()
        image = renderer.render_frame(0)
        if image is None:
            raise RuntimeError("no frame")
        return image.numpy()[:, :, :3].copy()
    finally:
        renderer.shutdown()


def runs(labels, shortest):
    """The labels in order with repeats folded, leaving out runs shorter than `shortest`."""
    out = []
    start = 0
    for i in range(1, len(labels) + 1):
        if i == len(labels) or labels[i] != labels[start]:
            if i - start >= shortest and (not out or out[-1] != labels[start]):
                out.append(labels[start])
            start = i
    return out


class UrdfFramesTest(unittest.TestCase):
    def test_links_show_the_robot_level_colours_they_name(self):
        self.assertTrue(ROBOTS, "tools/setup.sh installs pybullet into .deps/venv")
        directory = tempfile.mkdtemp(prefix="qel_urdf_frames_")
        try:
            shutil.copytree(ROBOTS[0], os.path.join(directory, "kuka_iiwa"))
            # Converted to Y-up, the arm (about 1.3 m tall) stands from y = -0.6.
            scene = {"version": 1,
                     "instance_array": [{"uuid": 1, "instance_type": "subscene", "uri": "kuka_iiwa/model.urdf",
                                         "position": [0, -0.6, 0], "convert_axis": True}],
                     "camera_array": [{"uuid": 10, "position": [0, 0.05, 1.5], "rotation": [0, 0, 0, 1],
                                       "resolution": [WIDTH, HEIGHT]}],
                     "light_array": [{"uuid": 3, "type": "directional", "direction": [-0.3, -0.5, -1.0],
                                      "intensity": 3.0, "color": [1, 1, 1]}]}
            with open(os.path.join(directory, "scene.json"), "w") as f:
                json.dump(scene, f)
            albedo = render(directory, r.ERenderMode.Debug)
            lit = render(directory, r.ERenderMode.Forward)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(PNG_DIR, exist_ok=True)
        write_png(os.path.join(PNG_DIR, "urdf_iiwa_albedo.png"), albedo)
        write_png(os.path.join(PNG_DIR, "urdf_iiwa_forward.png"), lit)

        # Every robot pixel of the albedo view is one of the three colours.
        robot = albedo.astype(int).sum(axis=2) > 0
        names = list(COLORS)
        distance = np.stack([np.abs(albedo.astype(float) - srgb_bytes(COLORS[n])).max(axis=2) for n in names])
        label = np.argmin(distance, axis=0)
        self.assertGreater(robot.sum(), 0.05 * robot.size, "the robot is in view")
        self.assertLessEqual(distance.min(axis=0)[robot].max(), 1.0, "a robot pixel of no link's colour")
        # Up the arm, row by row, the colour most pixels show follows the links.
        rows = [names[np.bincount(label[y][robot[y]], minlength=3).argmax()]
                for y in range(HEIGHT - 1, -1, -1) if robot[y].sum() > 0]
        self.assertEqual(runs(rows, 3), runs(LINKS, 1))

        # Lit by a white sun, each colour keeps its hue: the mean of its pixels
        # (away from the silhouette), in linear light and scaled to its
        # brightest channel, is the albedo scaled alike. Measured: within 0.015.
        inner = robot.copy()
        for dy, dx in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            inner &= np.roll(robot, (dy, dx), axis=(0, 1))
        for index, name in enumerate(names):
            with self.subTest(color=name):
                mask = inner & (label == index)
                self.assertGreater(mask.sum(), 100)
                mean = srgb_to_linear(lit[mask].astype(float).mean(axis=0) / 255.0)
                expected = np.asarray(COLORS[name])
                np.testing.assert_allclose(mean / mean.max(), expected / expected.max(), atol=0.05)
