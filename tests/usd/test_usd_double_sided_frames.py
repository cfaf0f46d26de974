"""Frames of stages/double_sided.usda, drawn by the renderer from a scene file:
Forward against the reference path tracer's coverage, from both sides of
each quad.

- The two quads whose Mesh says doubleSided, wound opposite ways, show from
  either side in Forward, where the reference path tracer shows them.
- The quad that shares their material but is single-sided keeps its one side:
  Forward culls it from behind (the reference path tracer, which culls no
  face, still shows it)."""

import json
import os
import shutil
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, render_cameras, write_constant_hdr, write_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (the renderer takes its vector types)
import qel_py_renderer as r  # noqa: E402

STAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stages", "double_sided.usda")
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_usd_frames"))
SIZE = 64
# The import maps file axes (x, y, z) to (-z, y, x): the quads stand in the
# engine's z = 0 plane, their file z centres at engine x, the wound side facing +z.
QUADS = {"Front": -8.0, "Single": 0.0, "Back": 8.0}
DISTANCE = 2.5
# A half turn about y: the camera looks along +z, at the quads' other side.
BEHIND = [0.0, 1.0, 0.0, 0.0]


def render(directory, mode, spp):
    """{(quad, side): (SIZE, SIZE, 3) uint8 frame} for side "front" and "back"."""
    views = [(quad, side) for quad in QUADS for side in ("front", "back")]
    cameras = []
    for i, (quad, side) in enumerate(views):
        z = DISTANCE if side == "front" else -DISTANCE
        cameras.append({"uuid": 10 + i, "position": [QUADS[quad], 0, z],
                        "rotation": [0, 0, 0, 1] if side == "front" else BEHIND,
                        "resolution": [SIZE, SIZE], "spp": spp})
    scene = {"version": 1,
             "instance_array": [{"uuid": 1, "name": "quads", "position": [0, 0, 0], "rotation": [0, 0, 0, 1],
                                 "scale": [1, 1, 1], "instance_type": "mesh", "uri": "models/double_sided.usda"}],
             "camera_array": cameras,
             "environment_map_array": [{"uuid": 4, "texture": "grey.hdr", "layout": "long_lat"}]}
    path = os.path.join(directory, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return render_cameras(path, views, SIZE, mode)


def coverage(frame):
    """Pixels of the red quad against the grey sky."""
    f = frame.astype(np.int32)
    return (f[:, :, 0] - f[:, :, 1] > 40) & (f[:, :, 0] - f[:, :, 2] > 40)


class DoubleSidedFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qel_usd_double_sided_")
        os.makedirs(os.path.join(cls.dir, "models"))
        shutil.copy(STAGE, os.path.join(cls.dir, "models"))
        write_constant_hdr(os.path.join(cls.dir, "grey.hdr"), 0.5)
        os.makedirs(PNG_DIR, exist_ok=True)
        cls.forward = render(cls.dir, r.ERenderMode.Forward, 1)
        cls.traced = render(cls.dir, r.ERenderMode.RefPathTracer, 16)
        for (quad, side), frame in cls.forward.items():
            write_png(os.path.join(PNG_DIR, f"usd_double_sided_{quad}_{side}_forward.png"), frame)
            write_png(os.path.join(PNG_DIR, f"usd_double_sided_{quad}_{side}_traced.png"), cls.traced[(quad, side)])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_double_sided_quads_show_from_both_sides_as_traced(self):
        for quad in ("Front", "Back"):
            for side in ("front", "back"):
                with self.subTest(quad=quad, side=side):
                    traced = coverage(self.traced[(quad, side)])
                    drawn = coverage(self.forward[(quad, side)])
                    # The quad fills the middle of the frame; the two differ by edge pixels only.
                    self.assertGreater(traced.sum(), SIZE * SIZE // 8)
                    self.assertLessEqual(np.logical_xor(traced, drawn).sum(), 2 * SIZE, f"{quad} {side}")

    def test_the_single_sided_quad_of_the_same_material_keeps_one_side(self):
        front = coverage(self.forward[("Single", "front")])
        traced = coverage(self.traced[("Single", "front")])
        self.assertLessEqual(np.logical_xor(traced, front).sum(), 2 * SIZE)
        self.assertGreater(coverage(self.traced[("Single", "back")]).sum(), SIZE * SIZE // 8)
        self.assertEqual(coverage(self.forward[("Single", "back")]).sum(), 0)


if __name__ == "__main__":
    unittest.main()
