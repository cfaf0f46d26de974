"""Our splat readers against independent ones, on files that third-party
writers produce.

PLY files are written and read back by plyfile; what plyfile reads is taken
through the importer's rules (axis map, normalised rotation, exponential scale,
logistic opacity, half-precision harmonics) and compared with what our loader
decoded. SPZ files are written by gsply (versions 3 and 4) and by a small
version-2 writer here, and gsply's decoding of each is compared with ours.
Run with the reference-tools python; QEL_SPLAT_DUMP names the program that
prints what our loader decoded.
"""

import gzip
import json
import os
import struct
import subprocess
import tempfile
import unittest
import warnings

import numpy as np
from plyfile import PlyData, PlyElement
from gsply import GSData
from gsply.spz import read_spz, write_spz

# plyfile reads an empty ascii list with numpy, which warns about it.
warnings.filterwarnings("ignore", message="loadtxt: input contained no data")

DUMP = os.environ.get("QEL_SPLAT_DUMP", "")
REST_COUNTS = (0, 9, 24, 45)
# Harmonics are halves: one unit in the last place apart is one rounding apart
# (the engine's conversion rounds ties up, numpy's to even), and the engine
# flushes halves below 2^-14 to zero.
HALF_ULP = 2.0 ** -10
HALF_FLUSH = 2.0 ** -14


def decode(path):
    out = subprocess.run([DUMP, path], check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    splats = doc["splats"]
    field = {
        "status": doc["status"],
        "count": len(splats),
        "position": np.array([s["position"] for s in splats], dtype=np.float32).reshape(-1, 3),
        "rotation": np.array([s["rotation"] for s in splats], dtype=np.float32).reshape(-1, 4),
        "scale": np.array([s["scale"] for s in splats], dtype=np.float32).reshape(-1, 3),
        "opacity": np.array([s["opacity"] for s in splats], dtype=np.float32),
        "sh": np.array([s["sh"] for s in splats], dtype=np.float32).reshape(-1, 16, 3),
    }
    return field


def half(values):
    return np.asarray(values, dtype=np.float32).astype(np.float16).astype(np.float32)


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-np.asarray(x, dtype=np.float64)))).astype(np.float32)


def same_rotation(a, b):
    """Rows of unit quaternions equal up to sign (q and -q are one rotation)."""
    dots = np.abs(np.sum(a.astype(np.float64) * b.astype(np.float64), axis=1))
    return np.all(dots > 1.0 - 1e-5), dots


class Fixture(unittest.TestCase):
    def setUp(self):
        if not DUMP or not os.path.exists(DUMP):
            self.fail("QEL_SPLAT_DUMP does not name the decoding program")
        self.dir = tempfile.TemporaryDirectory(prefix="qel_splat_oracles_")
        self.rng = np.random.default_rng(20261213)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)


class PlyAgainstPlyfile(Fixture):
    def vertices(self, count, rest, normals, types):
        names = ["x", "y", "z"] + (["nx", "ny", "nz"] if normals else [])
        names += ["f_dc_0", "f_dc_1", "f_dc_2"] + [f"f_rest_{j}" for j in range(rest)]
        names += ["opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"]
        dtype = [(n, types.get(n, "f4")) for n in names]
        data = np.zeros(count, dtype=dtype)
        for n, t in dtype:
            if np.dtype(t).kind == "f":
                data[n] = self.rng.uniform(-2.0, 2.0, count)
            else:
                data[n] = self.rng.integers(-3, 4, count) if np.dtype(t).kind == "i" else self.rng.integers(0, 5, count)
        data["rot_0"] += 3  # never a zero quaternion
        return data

    def write(self, name, vertex, text, byte_order, extras):
        before = PlyElement.describe(
            np.array([(np.array([1, 2, 3], dtype=np.int32), 0.5), (np.array([], dtype=np.int32), 1.5)],
                     dtype=[("refs", "O"), ("focal", "f8")]),
            "camera", len_types={"refs": "u1"}, val_types={"refs": "i4"})
        after = PlyElement.describe(
            np.array([(np.array([0, 1, 2], dtype=np.int32),), (np.array([2, 1, 0, 3], dtype=np.int32),)],
                     dtype=[("vertex_indices", "O")]),
            "face", len_types={"vertex_indices": "u1"}, val_types={"vertex_indices": "i4"})
        elements = [before, PlyElement.describe(vertex, "vertex"), after] if extras else [PlyElement.describe(vertex, "vertex")]
        PlyData(elements, text=text, byte_order=byte_order, comments=["written by plyfile"]).write(self.path(name))
        return self.path(name)

    def expected(self, path):
        v = PlyData.read(path)["vertex"].data
        f = lambda n: np.asarray(v[n], dtype=np.float32)  # noqa: E731
        n = 0
        while f"f_rest_{n}" in v.dtype.names:
            n += 1
        per = {0: 0, 9: 3, 24: 8, 45: 15}[n]
        q = np.stack([f("rot_1"), f("rot_2"), f("rot_3"), f("rot_0")], axis=1)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        sh = np.zeros((len(v), 16, 3), dtype=np.float32)
        sh[:, 0] = half(np.stack([f("f_dc_0"), f("f_dc_1"), f("f_dc_2")], axis=1))
        for k in range(per):
            for c in range(3):
                sh[:, k + 1, c] = half(f(f"f_rest_{c * per + k}"))
        return {
            "count": len(v),
            "position": np.stack([f("y"), f("z"), f("x")], axis=1),
            "rotation": np.stack([q[:, 1], q[:, 2], q[:, 0], q[:, 3]], axis=1),
            "scale": np.exp(np.stack([f("scale_1"), f("scale_2"), f("scale_0")], axis=1)),
            "opacity": sigmoid(f("opacity")),
            "sh": sh,
        }

    def check(self, path):
        want = self.expected(path)
        got = decode(path)
        self.assertEqual(got["status"], "Ready")
        self.assertEqual(got["count"], want["count"])
        np.testing.assert_array_equal(got["position"], want["position"])
        np.testing.assert_allclose(got["rotation"], want["rotation"], atol=2e-7)
        np.testing.assert_allclose(got["scale"], want["scale"], rtol=2e-6)
        np.testing.assert_allclose(got["opacity"], want["opacity"], rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(got["sh"], want["sh"], rtol=HALF_ULP, atol=HALF_FLUSH)

    def test_every_degree_layout_and_byte_order(self):
        for rest in REST_COUNTS:
            for normals in (False, True):
                for text, order in ((True, "="), (False, "<"), (False, ">")):
                    with self.subTest(rest=rest, normals=normals, text=text, order=order):
                        vertex = self.vertices(6, rest, normals, {})
                        name = f"s{rest}_{int(normals)}_{int(text)}{'le' if order == '<' else 'be'}.ply"
                        self.check(self.write(name, vertex, text, order, extras=rest in (9, 45)))

    def test_properties_of_other_types(self):
        types = {"x": "f8", "y": "f8", "z": "f8", "f_dc_0": "i2", "f_dc_1": "u1", "opacity": "i1",
                 "rot_0": "i4", "rot_1": "u2", "rot_2": "i2", "rot_3": "u4", "scale_0": "f8"}
        for text, order in ((True, "="), (False, "<"), (False, ">")):
            with self.subTest(text=text, order=order):
                vertex = self.vertices(5, 9, True, types)
                self.check(self.write(f"types_{int(text)}{order == '<'}.ply", vertex, text, order, extras=True))


class SpzAgainstGsply(Fixture):
    def gaussians(self, count, degree):
        sh_count = {0: 0, 1: 3, 2: 8, 3: 15}[degree]
        quats = self.rng.normal(size=(count, 4)).astype(np.float32)
        quats /= np.linalg.norm(quats, axis=1, keepdims=True)
        return GSData(
            means=self.rng.uniform(-30, 30, (count, 3)).astype(np.float32),
            scales=self.rng.uniform(-6, 1, (count, 3)).astype(np.float32),
            quats=quats,
            opacities=self.rng.uniform(-4, 4, count).astype(np.float32),
            sh0=self.rng.uniform(-1.5, 1.5, (count, 3)).astype(np.float32),
            shN=self.rng.uniform(-0.9, 0.9, (count, sh_count, 3)).astype(np.float32),
        )

    def write_version_2(self, path, data, degree, bits=12):
        """The version-2 layout: gzip of the header and the planar arrays."""
        n = len(data.means)
        fixed = np.clip(np.round(data.means * (1 << bits)), -(1 << 23), (1 << 23) - 1).astype(np.int64) & 0xFFFFFF
        positions = np.stack([fixed & 0xFF, (fixed >> 8) & 0xFF, (fixed >> 16) & 0xFF], axis=-1).astype(np.uint8)
        alphas = np.clip(np.round(sigmoid(data.opacities) * 255), 0, 255).astype(np.uint8)
        colors = np.clip(np.round(data.sh0 * 0.15 * 255 + 127.5), 0, 255).astype(np.uint8)
        scales = np.clip(np.round((data.scales + 10) * 16), 0, 255).astype(np.uint8)
        q = data.quats.copy()  # w, x, y, z
        q[q[:, 0] < 0] *= -1  # the stored components are the ones with w >= 0
        rotations = np.clip(np.round((q[:, 1:] + 1) * 127.5), 0, 255).astype(np.uint8)
        sh = np.clip(np.round(data.shN.reshape(n, -1) * 128 + 128), 0, 255).astype(np.uint8)
        payload = struct.pack("<IIIBBBB", 0x5053474E, 2, n, degree, bits, 0, 0)
        payload += positions.tobytes() + alphas.tobytes() + colors.tobytes() + scales.tobytes()
        payload += rotations.tobytes() + sh.tobytes()
        with open(path, "wb") as f:
            f.write(gzip.compress(payload))

    def check(self, path):
        want = read_spz(path)
        got = decode(path)
        self.assertEqual(got["status"], "Ready")
        self.assertEqual(got["count"], len(want.means))
        np.testing.assert_allclose(got["position"], want.means, rtol=0, atol=1e-6)
        np.testing.assert_allclose(got["scale"], np.exp(want.scales), rtol=1e-5)
        np.testing.assert_allclose(got["opacity"], sigmoid(want.opacities), rtol=0, atol=1e-6)
        w = want.quats / np.linalg.norm(want.quats, axis=1, keepdims=True)
        ok, dots = same_rotation(got["rotation"], np.concatenate([w[:, 1:], w[:, :1]], axis=1))
        self.assertTrue(ok, f"rotations differ: {dots}")
        np.testing.assert_allclose(got["sh"][:, 0], half(want.sh0), rtol=HALF_ULP, atol=HALF_FLUSH)
        k = want.shN.shape[1] if want.shN is not None and want.shN.size else 0
        if k:
            np.testing.assert_allclose(got["sh"][:, 1:k + 1], half(want.shN), rtol=HALF_ULP, atol=HALF_FLUSH)
        np.testing.assert_array_equal(got["sh"][:, k + 1:], 0)

    def test_versions_and_degrees(self):
        for degree in range(4):
            data = self.gaussians(9, degree)
            for version in (2, 3, 4):
                with self.subTest(version=version, degree=degree):
                    path = self.path(f"v{version}_d{degree}.spz")
                    if version == 2:
                        self.write_version_2(path, data, degree)
                    else:
                        write_spz(path, data, version=version)
                    with open(path, "rb") as f:
                        head = f.read(2)
                    self.assertEqual(head == b"\x1f\x8b", version < 4)
                    self.check(path)

    def test_no_points(self):
        path = self.path("empty.spz")
        write_spz(path, self.gaussians(0, 1), version=4)
        got = decode(path)
        self.assertEqual((got["status"], got["count"]), ("Ready", 0))


if __name__ == "__main__":
    unittest.main()
