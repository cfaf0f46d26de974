"""A scene whose OBJ materials name a 12000 x 12000 EXR (under a megabyte on
disk, gigabytes decoded) and two small PNGs, loaded by a process whose address
space is capped just before the load, as jobs with a memory cap run. Wherever
the memory runs out (the decode, the texture's device memory, its staging),
the process lives, the failure is said, and the same renderer loads and renders
a small scene afterwards."""

import os
import shutil
import struct
import tempfile
import unittest
import zlib

import numpy as np

from renderer_support import CAPPED_RENDERER, run_python, write_png

SIDE = 12000


def write_constant_exr(path, side, rgb):
    """A ZIP-compressed half-float B, G, R image of one colour: every block of
    16 rows compresses to the same few bytes."""
    def attribute(name, kind, data):
        return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(data)) + data

    channels = b"".join(c.encode() + b"\0" + struct.pack("<iB3xii", 1, 0, 1, 1) for c in "BGR") + b"\0"
    window = struct.pack("<iiii", 0, 0, side - 1, side - 1)
    header = b"\x76\x2f\x31\x01" + struct.pack("<i", 2)
    header += attribute("channels", "chlist", channels) + attribute("compression", "compression", b"\x03")
    header += attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window)
    header += attribute("lineOrder", "lineOrder", b"\x00")
    header += attribute("pixelAspectRatio", "float", struct.pack("<f", 1))
    header += attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
    header += attribute("screenWindowWidth", "float", struct.pack("<f", 1)) + b"\0"
    rows = 16
    block = b"".join(np.full(side, value, np.float16).tobytes() for value in reversed(rgb)) * rows
    raw = np.frombuffer(block, np.uint8)
    # ZIP blocks store the bytes split into even and odd halves, as differences.
    split = np.concatenate([raw[0::2], raw[1::2]]).astype(np.int32)
    split[1:] = (split[1:] - split[:-1] + 128 + 256) & 0xFF
    data = zlib.compress(split.astype(np.uint8).tobytes(), 9)
    blocks = side // rows
    first = len(header) + 8 * blocks
    with open(path, "wb") as f:
        f.write(header)
        f.write(b"".join(struct.pack("<Q", first + i * (8 + len(data))) for i in range(blocks)))
        for i in range(blocks):
            f.write(struct.pack("<ii", i * rows, len(data)) + data)


LOAD = CAPPED_RENDERER + """
print("big", renderer.load_scene_from_file("{directory}/big.json"), flush=True)
renderer.unload_scene()
print("small", renderer.load_scene_from_file("{directory}/small.json"), flush=True)
renderer.allocate_scene_buffers(r.BridgeUpdateDesc())
renderer.update()
frame = renderer.render_frame(0)
print("frame", None if frame is None else tuple(frame.shape), flush=True)
renderer.shutdown()
"""


class MemoryCapLoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qel_memory_cap_")
        assets = os.path.join(cls.dir, "assets")
        os.makedirs(assets)
        write_constant_exr(os.path.join(assets, "big.exr"), SIDE, (0.2, 0.4, 0.8))
        write_png(os.path.join(assets, "red.png"), np.full((8, 8, 3), (255, 0, 0), np.uint8))
        write_png(os.path.join(assets, "green.png"), np.full((8, 8, 3), (0, 255, 0), np.uint8))
        with open(os.path.join(assets, "card.obj"), "w") as f:
            f.write("mtllib card.mtl\nv -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                    "vn 0 0 1\nusemtl big\nf 1/1/1 2/2/1 3/3/1\nusemtl red\nf 1/1/1 3/3/1 4/4/1\n"
                    "usemtl green\nf 1/1/1 2/2/1 4/4/1\n")
        with open(os.path.join(assets, "card.mtl"), "w") as f:
            f.write("newmtl big\nmap_Kd big.exr\nnewmtl red\nmap_Kd red.png\nnewmtl green\nmap_Kd green.png\n")
        camera = '"camera_array": [{"uuid": 3, "position": [0, 0, 4], "resolution": [64, 64]}]'
        with open(os.path.join(cls.dir, "big.json"), "w") as f:
            f.write('{"version": 1, "asset_root_path": "assets", "instance_array": [{"uuid": 1, '
                    '"instance_type": "mesh", "uri": "card.obj"}], ' + camera + '}')
        with open(os.path.join(cls.dir, "small.json"), "w") as f:
            f.write('{"version": 1, "instance_array": [{"uuid": 1, "instance_type": "primitive", '
                    '"primitive_type": "sphere"}], ' + camera + '}')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_texture_that_does_not_fit_is_refused_and_a_small_scene_loads_after_it(self):
        # 550 MB runs out in the decode; 2450 MB decodes the image and runs out
        # in its device memory or its staging.
        for margin in (550, 2450):
            with self.subTest(margin=margin):
                status, out, err = run_python(LOAD.format(margin=margin, directory=self.dir))
                self.assertEqual(status, 0, out[-3000:] + err[-3000:])
                lines = out.splitlines()
                self.assertIn("small True", lines)
                self.assertIn("frame (64, 64, 3)", lines)
                if "big True" in lines:
                    # The texture was dropped with its reason.
                    self.assertTrue(any("big.exr" in line and "out of memory" in line for line in lines),
                                    out[-3000:])
                else:
                    self.assertIn("big False", lines)
                    self.assertTrue(any("big.exr" in line or "staging buffer" in line for line in lines
                                        if "[ERROR]" in line), out[-3000:])


if __name__ == "__main__":
    unittest.main()
