"""Cameras graded through lookup tables named by their camera profiles, as a
caller loads them from a scene file: a binary ".smcube" table gives the very
frame of the ".cube" table it was converted from, filtered or not, and a
profile whose table is missing or refused renders as if it named none."""

import os
import shutil
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, engine_log, has_line, write_constant_hdr
from renderer_support import write_png as write_frame_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (registers the value types first)
import qel_py_renderer as r  # noqa: E402

LUTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "processing", "data",
                                     "luts"))
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))

# Camera name -> the profile's "lut_uri" (None: the key is left out); the
# tables lie beside the profiles, inside the scene's folder.
PROFILES = [
    ("cube", "Cold_Ice.cube"),
    ("smcube", "Cold_Ice_float3.smcube"),
    ("smcube_nofilter", "Cold_Ice_float3_nofilter.smcube"),
    ("no_table", None),
    ("missing", "missing.cube"),
    ("half_float", "Cold_Ice_half3.smcube"),
    ("damaged", "damaged.smcube"),
]
WIDTH, HEIGHT = 96, 64


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_scene(folder):
    """Coloured balls and boxes under a sun and a grey sky, one camera per
    profile, every camera at the same pose."""
    write_constant_hdr(os.path.join(folder, "sky.hdr"), 0.6)
    for name in ("Cold_Ice.cube", "Cold_Ice_float3.smcube", "Cold_Ice_float3_nofilter.smcube", "Cold_Ice_half3.smcube"):
        shutil.copy(os.path.join(LUTS, name), folder)
    with open(os.path.join(folder, "damaged.smcube"), "wb") as f:
        f.write(b"SML1ALut" + (2**64 - 1).to_bytes(8, "little"))
    cameras = []
    for index, (name, lut) in enumerate(PROFILES):
        colour = '"tone_mapper": "lut"' + ('' if lut is None else ', "lut_uri": "%s"' % lut)
        write(os.path.join(folder, name + ".json"), '{"version": 1, "color_management": {%s}}' % colour)
        cameras.append('{"uuid": %d, "position": [0, 0.5, 6], "resolution": [%d, %d], "camera_profile": "%s.json"}'
                       % (100 + index, WIDTH, HEIGHT, name))
    shapes = []
    colours = [(0.9, 0.1, 0.1), (0.1, 0.8, 0.2), (0.15, 0.3, 0.95), (0.95, 0.9, 0.2), (0.9, 0.9, 0.9)]
    for index, colour in enumerate(colours):
        kind = "sphere" if index % 2 == 0 else "box"
        shapes.append('{"uuid": %d, "instance_type": "primitive", "primitive_type": "%s", "position": [%g, 0, 0], '
                      '"material_override": {"albedo_color": [%g, %g, %g], "emission": [%g, %g, %g]}}'
                      % (index + 1, kind, (index - 2) * 1.3, *colour, *(c * 0.5 * (index % 3) for c in colour)))
    write(os.path.join(folder, "scene.json"), '{"version": 1, "instance_array": [%s], '
          '"light_array": [{"uuid": 50, "type": "directional", "direction": [-0.3, -1, -0.5], "intensity": 4}], '
          '"environment_map_array": [{"uuid": 60, "texture": "sky.hdr", "layout": "long_lat"}], '
          '"camera_array": [%s]}' % (", ".join(shapes), ", ".join(cameras)))
    return os.path.join(folder, "scene.json")


class LookupTableFrames(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qel_lut_frames_")
        self.renderer = r.QelRenderer()
        p = r.BridgeStartupParams()
        p.maxViewportWidth, p.maxViewportHeight = WIDTH, HEIGHT
        p.renderMode = r.ERenderMode.Forward
        with engine_log():
            self.renderer.startup(p)

    def tearDown(self):
        with engine_log() as lines:
            self.renderer.shutdown()
        self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."), lines)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_binary_tables_grade_as_their_sources_and_failed_tables_as_none(self):
        path = write_scene(self.dir)
        with engine_log() as load_lines:
            self.assertTrue(self.renderer.load_scene_from_file(path))
        self.assertTrue(self.renderer.allocate_scene_buffers(r.BridgeUpdateDesc()))
        frames = {}
        with engine_log() as frame_lines:
            for index, (name, _) in enumerate(PROFILES):
                self.assertTrue(self.renderer.update())
                image = self.renderer.render_frame(index)
                self.assertIsNotNone(image, name)
                frames[name] = image.numpy().copy()
        os.makedirs(PNG_DIR, exist_ok=True)
        for name, frame in frames.items():
            write_frame_png(os.path.join(PNG_DIR, "lut_%s.png" % name), frame)

        # The tables differ from no table and the frames are neither flat nor clipped.
        cube = frames["cube"].astype(np.int32)
        plain = frames["no_table"].astype(np.int32)
        self.assertGreater(np.abs(cube - plain).mean(), 5.0)
        for frame in (cube, plain):
            self.assertGreater(frame.std(), 20.0)
            self.assertLess((frame == 255).all(axis=2).mean(), 0.2)
        for name in ("smcube", "smcube_nofilter"):
            np.testing.assert_array_equal(frames[name], frames["cube"], err_msg=name)
        for name in ("missing", "half_float", "damaged"):
            np.testing.assert_array_equal(frames[name], frames["no_table"], err_msg=name)

        # Each failure is told once, while the scene loads; the frames say nothing.
        for name, reason in (("missing.cube", "Failed to load LUT from file: "),
                             ("Cold_Ice_half3.smcube", "Only Float32 LUTs are supported: "),
                             ("damaged.smcube", "Failed to load LUT from file: ")):
            told = [line for line in load_lines if reason in line and line.endswith(name)]
            self.assertEqual(len(told), 1, load_lines)
        self.assertTrue(any(line.endswith("damaged.smcube: chunk at byte 4: chunk claims 18446744073709551615 bytes, 0 remain")
                            for line in load_lines), load_lines)
        self.assertEqual([line for line in frame_lines if ".cube" in line or ".smcube" in line], [])


if __name__ == "__main__":
    unittest.main()
