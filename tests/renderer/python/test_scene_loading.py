"""Scene files the renderer must refuse whole, as a Python caller meets them:
sub-scene cycles and dynamic meshes too large for 32-bit indices make
load_scene_from_file return False with the cause in the log, and the next
good scene loads."""

import os
import tempfile
import unittest

from renderer_support import cuda, engine_log, has_line

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk  # noqa: E402,F401  (registers the value types first)
import qel_py_renderer as r  # noqa: E402


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class RefusedScenes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.q = r.QelRenderer()
        p = r.BridgeStartupParams()
        p.maxViewportWidth = 32
        p.maxViewportHeight = 32
        p.renderMode = r.ERenderMode.Forward
        p.cudaDevice = 0
        with engine_log():
            self.q.startup(p)

    def tearDown(self):
        with engine_log() as lines:
            self.q.shutdown()
        self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."), lines)
        self.dir.cleanup()

    def test_sub_scene_cycles_fail_the_load_and_name_the_chain(self):
        d = self.dir.name
        box = '{"instance_type": "primitive", "primitive_type": "box"}'
        self_path = write(d, "self.json", '{"version": 1, "instance_array": [%s, '
                          '{"instance_type": "subscene", "uri": "self.json"}]}' % box)
        a = write(d, "a.json", '{"version": 1, "instance_array": [{"instance_type": "subscene", "uri": "b.json"}]}')
        b = write(d, "b.json", '{"version": 1, "instance_array": [%s, '
                  '{"instance_type": "subscene", "uri": "a.json"}]}' % box)
        for path, chain in ((self_path, [self_path, self_path]), (a, [a, b, a])):
            with engine_log() as lines:
                self.assertFalse(self.q.load_scene_from_file(path), path)
            self.assertTrue(has_line(lines, "Sub-scene cycle refused: " + " -> ".join(chain)), lines)
        good = write(d, "good.json", '{"version": 1, "instance_array": [%s]}' % box)
        with engine_log():
            self.assertTrue(self.q.load_scene_from_file(good))
            self.assertTrue(self.q.unload_scene())

    def test_a_dynamic_mesh_past_32_bit_indices_fails_the_load(self):
        path = write(self.dir.name, "huge.json", '{"version": 1, "instance_array": [{"instance_type": '
                     '"dynamic_mesh", "num_vertices": 4294967200, "num_triangles": 1}]}')
        with engine_log() as lines:
            self.assertFalse(self.q.load_scene_from_file(path))
        self.assertTrue(has_line(lines, "A dynamic mesh of 4294967200 vertices and 1 triangles does not fit; refused."),
                        lines)


if __name__ == "__main__":
    unittest.main()
