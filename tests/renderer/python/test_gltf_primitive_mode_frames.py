"""The glTF asset generator's primitive-mode squares (Debian's
assimp-testmodels), drawn Forward from one scene file: each file's square,
turned back to face the camera in front of it.

Strips and fans cover the same pixels as the squares stored as triangle lists;
points and lines are left out, so their cameras see the background alone, and
the load says so once per file."""

import json
import os
import shutil
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, engine_log, render_cameras, write_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (the renderer takes its vector types)
import qel_py_renderer as r  # noqa: E402

MODELS = "/usr/share/assimp/models/glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode"
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))
SIZE = 64
# File number: the mode it stores.
MODES = {0: "points", 1: "lines", 2: "line loop", 3: "line strip", 4: "triangle strip", 5: "triangle fan",
         6: "triangles", 7: "points", 8: "lines", 9: "line loop", 10: "line strip", 11: "triangle strip",
         12: "triangle fan", 13: "triangles", 14: "triangles", 15: "triangles"}
MODE_NUMBER = {"points": 0, "lines": 1, "line loop": 2, "line strip": 3}


@unittest.skipUnless(os.path.isdir(MODELS), "assimp-testmodels is not installed")
class GltfPrimitiveModeFrames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qel_gltf_modes_")
        models = os.path.join(cls.dir, "models")
        shutil.copytree(MODELS, models)
        instances, cameras = [], []
        cls.names = [f"Mesh_PrimitiveMode_{n:02d}.gltf" for n in MODES]
        for i, name in enumerate(cls.names):
            x = 4.0 * i
            # A quarter turn about +y undoes the import's (-z, y, x) mapping:
            # the square faces +z again.
            instances.append({"uuid": 100 + i, "name": name, "position": [x, 0, 0],
                              "rotation": [0, 0.7071068, 0, 0.7071068], "instance_type": "mesh",
                              "uri": "models/" + name})
            cameras.append({"uuid": 200 + i, "position": [x, 0, 2], "rotation": [0, 0, 0, 1],
                            "resolution": [SIZE, SIZE]})
        scene = {"version": 1, "instance_array": instances, "camera_array": cameras,
                 "light_array": [{"uuid": 1, "type": "directional", "direction": [0.2, -0.3, -1]}]}
        path = os.path.join(cls.dir, "modes.json")
        with open(path, "w") as f:
            json.dump(scene, f)
        with engine_log() as cls.log:
            cls.frames = render_cameras(path, cls.names, SIZE, r.ERenderMode.Forward, sky=False)
        os.makedirs(PNG_DIR, exist_ok=True)
        for name, frame in cls.frames.items():
            write_png(os.path.join(PNG_DIR, "primitive_mode_" + name.replace(".gltf", ".png")), frame)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def square(self, name):
        """The pixels that differ from the frame's corner (the background)."""
        frame = self.frames[name].astype(np.int32)
        return np.abs(frame - frame[0, 0]).sum(axis=2) > 6

    def test_strips_and_fans_cover_the_square_the_triangle_lists_do(self):
        reference = self.square("Mesh_PrimitiveMode_06.gltf")
        # The square at 2 units fills about a third of the view's side.
        self.assertGreater(reference.sum(), 300)
        for number, mode in MODES.items():
            name = self.names[number]
            if mode not in ("triangle strip", "triangle fan", "triangles"):
                continue
            with self.subTest(name=name, mode=mode):
                covered = self.square(name)
                # Edge pixels may shade a little differently; the area may not.
                self.assertLessEqual(np.logical_xor(covered, reference).sum(), reference.sum() // 50)

    def test_points_and_lines_are_left_out_with_one_line_per_file(self):
        for number, mode in MODES.items():
            name = self.names[number]
            if mode not in MODE_NUMBER:
                continue
            with self.subTest(name=name, mode=mode):
                self.assertEqual(self.square(name).sum(), 0)
                told = [line for line in self.log if name in line and "left out" in line]
                self.assertEqual(len(told), 1, told)
                self.assertIn(f"1 in mode {MODE_NUMBER[mode]} ({mode})", told[0])


if __name__ == "__main__":
    unittest.main()
