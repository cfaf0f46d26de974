"""Forward frames of a real model against frames of the same views that the
earlier Forward pass rendered, which lit every rasterised fragment where the
pass now rasterises visibility and lights each pixel in a compute program.
ClearCoatTest.gltf (Debian's assimp-testmodels: base-colour, normal and
roughness maps, 37,116 triangles) under a shadowing directional light and a
grey sky, at 1x and 4x multisampling. Texture footprints now come from the
surface's own uv gradients instead of 2 x 2 pixel differences, which moves a
few pixels by a few levels; with multisampling, a pixel shades each surface it
shows once, where each triangle was shaded, which moves silhouette pixels.

The references were written by running this file with `--write-reference`
against the build of the earlier pass, there with emissive textures (the
model's labels) read as sRGB, as glTF stores them."""

import json
import math
import os
import shutil
import sys
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, render_cameras, write_constant_hdr, write_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (the renderer takes its vector types)
import qel_py_renderer as r  # noqa: E402

MODEL = "/usr/share/assimp/models/glTF2/ClearCoat-glTF/ClearCoatTest.gltf"
REFERENCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))
SIZE = 256
MODES = ("none", "msaa_4x")


def render_frames(directory):
    """{mode: (SIZE, SIZE, 3) uint8 frame}, one camera per anti-aliasing mode."""
    model_dir = os.path.join(directory, "model")
    shutil.copytree(os.path.dirname(MODEL), model_dir)
    write_constant_hdr(os.path.join(directory, "grey.hdr"), 0.3)
    # The mesh import maps file axes (x, y, z) to (-z, y, x); the instance turns it back.
    scene = {
        "version": 1,
        "instance_array": [{"uuid": 1, "name": "model", "position": [0, 0, 0],
                            "rotation": [0.0, math.sqrt(0.5), 0.0, math.sqrt(0.5)], "scale": [1, 1, 1],
                            "instance_type": "mesh", "uri": "model/" + os.path.basename(MODEL)}],
        "camera_array": [{"uuid": 10 + i, "position": [-2.13, 0.3, 13.5], "rotation": [0, 0, 0, 1],
                          "resolution": [SIZE, SIZE], "anti_aliasing": mode} for i, mode in enumerate(MODES)],
        "light_array": [{"uuid": 3, "type": "directional", "direction": [-0.3, -0.5, -1.0], "intensity": 3.0,
                         "shadow": True, "unit": "lux", "color": [1, 1, 1]}],
        "environment_map_array": [{"uuid": 4, "texture": "grey.hdr", "layout": "long_lat"}],
    }
    path = os.path.join(directory, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return render_cameras(path, MODES, SIZE, r.ERenderMode.Forward)


class ForwardModelFramesTest(unittest.TestCase):
    def test_frames_of_a_textured_model_match_the_fragment_lit_ones(self):
        self.assertTrue(os.path.exists(MODEL), "assimp-testmodels is part of the set-up")
        directory = tempfile.mkdtemp(prefix="qel_forward_model_")
        try:
            frames = render_frames(directory)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(PNG_DIR, exist_ok=True)
        for mode, frame in frames.items():
            reference = np.load(os.path.join(REFERENCE_DIR, f"clearcoat_forward_{mode}.npy"))
            self.assertEqual(frame.shape, reference.shape)
            difference = np.abs(frame.astype(np.int32) - reference.astype(np.int32)).max(axis=2)
            write_png(os.path.join(PNG_DIR, f"clearcoat_forward_{mode}.png"), frame)
            write_png(os.path.join(PNG_DIR, f"clearcoat_forward_{mode}_reference.png"), reference)
            write_png(os.path.join(PNG_DIR, f"clearcoat_forward_{mode}_difference.png"),
                      np.repeat(np.minimum(difference * 8, 255).astype(np.uint8)[:, :, None], 3, axis=2))
            signed = (frame.astype(np.int32) - reference.astype(np.int32)).mean()
            # A shifted or missing shadow, a lost texture or a wrong light
            # moves thousands of pixels by tens of levels, all one way.
            with self.subTest(mode=mode):
                if mode == "none":
                    # Measured: mean 0.02 levels, 99.9th percentile 2, largest 6.
                    self.assertLess(difference.mean(), 0.25, mode)
                    self.assertLessEqual(np.percentile(difference, 99.9), 4, mode)
                    self.assertLessEqual(difference.max(), 24, mode)
                else:
                    # Each surface a pixel shows is now shaded once, where each
                    # triangle was: silhouette pixels of curved, glossy surfaces
                    # move. Measured: mean 0.32, 1.4% of pixels past 4 levels,
                    # 0.6% past 16, 15 pixels past 48, no bias.
                    self.assertLess(difference.mean(), 0.6, mode)
                    self.assertLess(np.count_nonzero(difference > 16), 0.015 * difference.size, mode)
                    self.assertLess(np.count_nonzero(difference > 48), 0.001 * difference.size, mode)
                self.assertLess(abs(signed), 0.25, mode)

if __name__ == "__main__":
    if "--write-reference" in sys.argv:
        os.makedirs(REFERENCE_DIR, exist_ok=True)
        directory = tempfile.mkdtemp(prefix="qel_forward_model_")
        try:
            for mode, frame in render_frames(directory).items():
                np.save(os.path.join(REFERENCE_DIR, f"clearcoat_forward_{mode}.npy"), frame)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    else:
        unittest.main()
