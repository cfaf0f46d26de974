"""A 700 x 700 grid of 980,000 triangles as OBJ, glTF, binary STL and USDA, and
a PLY of 245,700 gaussian splats, each loaded by a process whose address space
is capped just before the load, as jobs with a memory cap run. Wherever the
memory runs out, the process lives, the heap stays sound, the failure is said,
and once the cap is lifted the same scene file loads again in the same renderer."""

import concurrent.futures
import os
import shutil
import struct
import tempfile
import unittest

import numpy as np

from renderer_support import CAPPED_RENDERER, run_python

SIDE = 700  # quads per side: 980,000 triangles
SPLATS = 245_700


def grid():
    """Points (n, 3) float32 and triangles (m, 3) uint32 of a flat grid in z = 0."""
    axis = np.linspace(-1.0, 1.0, SIDE + 1, dtype=np.float32)
    x, y = np.meshgrid(axis, axis)
    points = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, np.float32)], axis=1)
    row = np.arange(SIDE, dtype=np.uint32)
    corner = (row[None, :] + (SIDE + 1) * row[:, None]).ravel()
    a, b, c, d = corner, corner + 1, corner + SIDE + 2, corner + SIDE + 1
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return points, triangles


def write_obj(path, points, triangles):
    with open(path, "w") as f:
        f.write("".join(f"v {p[0]:.5f} {p[1]:.5f} 0\n" for p in points))
        f.write("".join(f"f {t[0] + 1} {t[1] + 1} {t[2] + 1}\n" for t in triangles))


def write_gltf(path, points, triangles):
    positions, indices = points.tobytes(), triangles.astype(np.uint32).tobytes()
    with open(path[:-5] + ".bin", "wb") as f:
        f.write(positions + indices)
    low, high = points.min(0).tolist(), points.max(0).tolist()
    with open(path, "w") as f:
        f.write('{"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "scene": 0, "nodes": [{"mesh": 0}], '
                '"meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}], '
                f'"buffers": [{{"uri": "{os.path.basename(path)[:-5]}.bin", '
                f'"byteLength": {len(positions) + len(indices)}}}], '
                f'"bufferViews": [{{"buffer": 0, "byteLength": {len(positions)}}}, '
                f'{{"buffer": 0, "byteOffset": {len(positions)}, "byteLength": {len(indices)}}}], '
                f'"accessors": [{{"bufferView": 0, "componentType": 5126, "count": {len(points)}, '
                f'"type": "VEC3", "min": {low}, "max": {high}}}, '
                f'{{"bufferView": 1, "componentType": 5125, "count": {triangles.size}, "type": "SCALAR"}}]}}')


def write_stl(path, points, triangles):
    facets = np.zeros(len(triangles), np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)),
                                                 ("attribute", "<u2")]))
    facets["normal"] = (0, 0, 1)
    facets["corners"] = points[triangles]
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", len(triangles)) + facets.tobytes())


def write_usda(path, points, triangles):
    with open(path, "w") as f:
        f.write('#usda 1.0\n(\n    defaultPrim = "Grid"\n    metersPerUnit = 1\n    upAxis = "Y"\n)\n\n'
                'def Mesh "Grid"\n{\n')
        f.write("    int[] faceVertexCounts = [" + ", ".join(["3"] * len(triangles)) + "]\n")
        f.write("    int[] faceVertexIndices = [" + ", ".join(map(str, triangles.ravel().tolist())) + "]\n")
        f.write("    point3f[] points = [" + ", ".join(f"({p[0]:.5f}, {p[1]:.5f}, 0)" for p in points) + "]\n}\n")


def write_splat_ply(path, count):
    names = ["x", "y", "z", "nx", "ny", "nz"] + [f"f_dc_{i}" for i in range(3)] + \
            [f"f_rest_{i}" for i in range(45)] + ["opacity"] + [f"scale_{i}" for i in range(3)] + \
            [f"rot_{i}" for i in range(4)]
    values = np.zeros((count, len(names)), np.float32)
    values[:, 0:3] = np.random.default_rng(7).uniform(-1, 1, (count, 3))
    values[:, names.index("opacity")] = 2.0
    values[:, names.index("scale_0"):names.index("scale_0") + 3] = -5.0
    values[:, names.index("rot_0")] = 1.0
    header = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % count
    header += "".join(f"property float {n}\n" for n in names) + "end_header\n"
    with open(path, "wb") as f:
        f.write(header.encode() + values.tobytes())


LOAD = CAPPED_RENDERER + """
print("capped", renderer.load_scene_from_file("{scene}"), flush=True)
renderer.unload_scene()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("again", renderer.load_scene_from_file("{scene}"), flush=True)
renderer.allocate_scene_buffers(r.BridgeUpdateDesc())
renderer.update()
frame = renderer.render_frame(0)
print("frame", None if frame is None else tuple(frame.shape), flush=True)
renderer.shutdown()
"""


class MemoryCapGeometryLoads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qel_memory_cap_geometry_")
        points, triangles = grid()
        for name, write in (("grid.obj", write_obj), ("grid.gltf", write_gltf), ("grid.stl", write_stl),
                            ("grid.usda", write_usda)):
            write(os.path.join(cls.dir, name), points, triangles)
        write_splat_ply(os.path.join(cls.dir, "splats.ply"), SPLATS)
        camera = '"camera_array": [{"uuid": 3, "position": [0, 0, 4], "resolution": [64, 64]}]'
        for name in ("grid.obj", "grid.gltf", "grid.stl", "grid.usda"):
            with open(os.path.join(cls.dir, name + ".json"), "w") as f:
                f.write('{"version": 1, "instance_array": [{"uuid": 1, "instance_type": "mesh", '
                        f'"uri": "{name}"}}], ' + camera + '}')
        with open(os.path.join(cls.dir, "splats.ply.json"), "w") as f:
            f.write('{"version": 1, "light_field_array": [{"uuid": 1, "type": "gaussian_field", '
                    '"uri": "splats.ply"}], ' + camera + '}')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_load_that_runs_out_of_memory_is_refused_and_the_file_loads_again_once_it_fits(self):
        # Caps at which these loads crashed, aborted on a corrupt heap, or
        # raised into Python and then failed for good.
        cases = (("grid.gltf", 80), ("grid.gltf", 160), ("grid.stl", 200), ("grid.stl", 450),
                 ("splats.ply", 80), ("grid.usda", 80), ("grid.usda", 300), ("grid.obj", 120))
        # One process each, a few at a time: each holds its own capped address space.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda case: run_python(LOAD.format(
                margin=case[1], scene=os.path.join(self.dir, case[0] + ".json"))), cases))
        for (name, margin), (status, out, err) in zip(cases, runs):
            with self.subTest(file=name, margin=margin):
                self.assertEqual(status, 0, out[-3000:] + err[-3000:])
                lines = out.splitlines()
                self.assertFalse([line for line in lines if "Assertion failed" in line], out[-3000:])
                self.assertFalse([line for line in lines if "Memory leak" in line or "Auto-destroying" in line],
                                 out[-3000:])
                self.assertIn("again True", lines, out[-3000:])
                self.assertIn("frame (64, 64, 3)", lines, out[-3000:])
                self.assertTrue("capped True" in lines or "capped False" in lines, out[-3000:] + err[-3000:])
                if "capped False" in lines:
                    self.assertTrue([line for line in lines if "[ERROR]" in line], out[-3000:])

if __name__ == "__main__":
    unittest.main()
