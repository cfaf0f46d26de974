"""Splats and voxel light fields in whole frames, against references computed
here with numpy.

Every frame is rendered by a small program (QEL_SPLAT_FRAME) through the
rendering server with the validation layer on; the splats it loaded are
decoded by QEL_SPLAT_DUMP, whose decoding the splat oracles compare with
independent readers. The splat reference follows the published gaussian
splatting rasteriser: each gaussian becomes a screen ellipse (the covariance
through the perspective's Jacobian, taken no further out than 1.3 half-widths,
widened by 0.3 pixel^2), splats in front of the near plane are sorted by
distance and blended front to back per pixel, each pixel's alpha cut below
1/255 and clamped at 0.99; the light field's is the analytic path length
through a uniform cube. The colour that harmonics give (0.5 + their sum) is a
display value, so both references decode it from sRGB to linear light. Frames
are graded by the camera's exposure with the tone mapper off, so the test
undoes the sRGB encoding and the exposure. Frames are written as PNG to
QEL_TEST_IMAGE_DIR or the system's temporary directory.
"""

import json
import math
import os
import struct
import subprocess
import sys
import shutil
import tempfile
import unittest

import numpy as np
from gsply import GSData
from gsply.spz import write_spz
from PIL import Image
from plyfile import PlyData, PlyElement

FRAME = os.environ.get("QEL_SPLAT_FRAME", "")
DUMP = os.environ.get("QEL_SPLAT_DUMP", "")
# The version-2 SPZ writer of the splat oracles (gsply writes versions 3 and 4).
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "splats"))
import test_splat_oracles as oracles  # noqa: E402

SIZE = 64
MIN_ALPHA = 1.0 / 255.0
MAX_ALPHA = 0.99
MARGIN = 1.3
SH_C = (0.28209481, 0.48860252, 1.0925485, 0.31539157, 0.54627424,
        0.59004360, 2.8906114, 0.45704579, 0.37317634, 1.4453057)


def srgb_to_linear(c):
    c = np.asarray(c, dtype=np.float64)
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(c):
    c = np.asarray(c, dtype=np.float64)
    return np.where(c <= 0.0031308, 12.92 * c, 1.055 * np.maximum(c, 0) ** (1 / 2.4) - 0.055)


def half(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float64)


def sh_basis(d):
    x, y, z = d[:, 0], d[:, 1], d[:, 2]
    c = SH_C
    return np.stack([
        np.full_like(x, c[0]), -c[1] * y, c[1] * z, -c[1] * x,
        c[2] * x * y, -c[2] * y * z, c[3] * (2 * z * z - x * x - y * y), -c[2] * x * z, c[4] * (x * x - y * y),
        -c[5] * y * (3 * x * x - y * y), c[6] * x * y * z, -c[7] * y * (4 * z * z - x * x - y * y),
        c[8] * z * (2 * z * z - 3 * x * x - 3 * y * y), -c[7] * x * (4 * z * z - x * x - y * y),
        c[9] * z * (x * x - y * y), -c[5] * x * (x * x - 3 * y * y)], axis=1)


def quaternion_matrix(q):
    """Column-vector rotation matrices of unit quaternions (x, y, z, w)."""
    q = np.asarray(q, dtype=np.float64).reshape(-1, 4)
    q = q / np.linalg.norm(q, axis=1, keepdims=True)
    x, y, z, w = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], axis=1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], axis=1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], axis=1)], axis=1)


class Camera:
    def __init__(self, record):
        self.position = np.array(record["position"], dtype=np.float64)
        self.to_world = quaternion_matrix(record["rotation"])[0]  # camera axes in world space
        self.focal = 1.0 / math.tan(record["fov_y"] * 0.5)  # square views: both axes
        self.near = record["near"]
        self.exposure = record["exposure"]
        self.tone_mapper = record["tone_mapper"]

    def view(self, world):
        return (world - self.position) @ self.to_world  # to_world^T (p - c), row by row

    def rays(self, size):
        """Unit world directions through the pixel centres, rows top first."""
        c = (np.arange(size) + 0.5) / size * 2 - 1
        x, y = np.meshgrid(c, -c)
        d = np.stack([x / self.focal, y / self.focal, -np.ones_like(x)], axis=-1) @ self.to_world.T
        return d / np.linalg.norm(d, axis=-1, keepdims=True)


def project(splats, cam, size):
    """Screen ellipses of the visible splats, nearest first."""
    v = cam.view(splats["position"].astype(np.float64))
    d = -v[:, 2]
    # Where a splat reaches the view is the blend's business: its centre may lie outside.
    visible = (d > cam.near) & (splats["opacity"] >= MIN_ALPHA)
    m = quaternion_matrix(splats["rotation"]) * splats["scale"].astype(np.float64)[:, None, :]
    sigma = np.einsum("ji,njk,nlk,ml->nim", cam.to_world, m, m, cam.to_world)  # in view space
    f = cam.focal * 0.5 * size
    limit = MARGIN / cam.focal
    tx = np.clip(v[:, 0] / d, -limit, limit)
    ty = np.clip(v[:, 1] / d, -limit, limit)
    zero = np.zeros_like(d)
    jx = np.stack([f / d, zero, f * tx / d], axis=1)
    jy = np.stack([zero, -f / d, -f * ty / d], axis=1)
    a = np.einsum("ni,nij,nj->n", jx, sigma, jx) + 0.3
    b = np.einsum("ni,nij,nj->n", jx, sigma, jy)
    c = np.einsum("ni,nij,nj->n", jy, sigma, jy) + 0.3
    det = a * c - b * b
    centre = np.stack([(cam.focal * v[:, 0] / d * 0.5 + 0.5) * size,
                       (0.5 - cam.focal * v[:, 1] / d * 0.5) * size], axis=1)
    direction = splats["position"] - cam.position
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    colour = srgb_to_linear(np.maximum(0.5 + np.einsum("nk,nkc->nc", sh_basis(direction), splats["sh"]), 0.0))
    keep = np.nonzero(visible & (det > 0))[0]
    keep = keep[np.argsort(d[keep], kind="stable")]
    return {"centre": centre[keep], "conic": np.stack([c / det, -b / det, a / det], axis=1)[keep],
            "colour": half(colour[keep]), "opacity": half(splats["opacity"][keep]), "depth": d[keep]}


def blend(p, size, nearer_than=np.inf):
    """Front-to-back blending of the projected splats: premultiplied colour and alpha."""
    px = np.arange(size) + 0.5
    x, y = np.meshgrid(px, px)
    colour = np.zeros((size, size, 3))
    transmittance = np.ones((size, size))
    for i in np.nonzero(p["depth"] < nearer_than)[0]:
        dx, dy = x - p["centre"][i, 0], y - p["centre"][i, 1]
        k = p["conic"][i]
        power = -0.5 * (k[0] * dx * dx + k[2] * dy * dy) - k[1] * dx * dy
        alpha = np.minimum(MAX_ALPHA, p["opacity"][i] * np.exp(power))
        alpha = np.where((power <= 0) & (alpha >= MIN_ALPHA), alpha, 0.0)
        colour += (transmittance * alpha)[..., None] * p["colour"][i]
        transmittance *= 1 - alpha
    return colour, 1 - transmittance


def inner(mask):
    """Pixels whose 3 x 3 neighbourhood lies wholly inside the mask."""
    m = np.pad(mask, 1, constant_values=False)
    out = np.ones_like(mask)
    for dy in (0, 1, 2):
        for dx in (0, 1, 2):
            out &= m[dy:dy + mask.shape[0], dx:dx + mask.shape[1]]
    return out


class Frames(unittest.TestCase):
    def setUp(self):
        self.assertTrue(FRAME and DUMP, "QEL_SPLAT_FRAME and QEL_SPLAT_DUMP name the programs")
        self.dir = tempfile.mkdtemp(prefix="qel_splat_frames_")
        self.rng = np.random.default_rng(7)
        self.images = os.environ.get("QEL_TEST_IMAGE_DIR", self.dir)
        os.makedirs(self.images, exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def render(self, name, aa=0, splats=None, grid=None, wall=None, place=None, tint=None, exposure=None,
               levels=False):
        """The frame in linear units before the exposure (or its 8-bit
        levels), and its camera. `place` is the grid's (position, rotation
        x y z w, scale), `tint` its tint; `exposure` gives the camera that
        exposure."""
        out = self.path(name + ".rgba")
        args = [FRAME, f"out={out}", f"size={SIZE}", f"aa={aa}"]
        if exposure:
            args.append(f"exposure={exposure}")
        if splats:
            args.append(f"splats={splats}")
        if grid:
            args.append(f"grid={grid}")
        if place:
            args.append("place=" + ",".join("%.9g" % v for v in np.concatenate([np.ravel(x) for x in place])))
        if tint is not None:
            args.append("tint=" + ",".join("%.9g" % v for v in tint))
        if wall:
            args.append("wall=%g,%g,%g" % wall)
        run = subprocess.run(args, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-2000:])
        with open(out + ".json") as f:
            record = json.load(f)
        self.assertEqual(record["validation"], 0, run.stdout[-2000:])
        rgba = np.fromfile(out, dtype=np.uint8).reshape(SIZE, SIZE, 4)
        Image.fromarray(rgba[..., :3]).save(os.path.join(self.images, f"qel_splat_{name}.png"))
        cam = Camera(record)
        self.assertEqual(cam.tone_mapper, 0)
        if exposure:
            self.assertAlmostEqual(cam.exposure, exposure, places=6)
        if levels:
            return rgba[..., :3].astype(np.float64), cam
        return srgb_to_linear(rgba[..., :3] / 255.0) / cam.exposure, cam

    def assert_close(self, got, want, name):
        # The colour target keeps 6 mantissa bits in red and green and 5 in
        # blue (up to 3.2 % when the device truncates); the output is 8-bit
        # sRGB, truncated (up to 0.01 here after the exposure's division).
        error = np.abs(got - want) - 0.035 * np.abs(want)
        worst = np.unravel_index(np.argmax(error), error.shape)
        self.assertLessEqual(error.max(), 0.015, f"{name}: worst at {worst}: {got[worst]} vs {want[worst]}")
        self.assertLessEqual(np.abs(got - want).mean(), 0.004, name)

    # Splat files -------------------------------------------------------------

    def cloud(self, count):
        """Positions in +-[0.2, 1] on every axis, whatever axis map the reader
        applies: none lies within 0.2 of the plane z = 0."""
        p = self.rng.uniform(0.2, 1.0, (count, 3)) * self.rng.choice([-1.0, 1.0], (count, 3))
        q = self.rng.normal(size=(count, 4))
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        return {"position": p, "log_scale": np.log(self.rng.uniform(0.03, 0.12, (count, 3))), "rotation": q,
                "logit": self.rng.uniform(-1.0, 3.0, count), "dc": self.rng.uniform(-1.2, 1.2, (count, 3)),
                "rest": self.rng.uniform(-0.3, 0.3, (count, 15, 3))}

    def write_ply(self, name, g, rest, normals):
        n = len(g["position"])
        names = ["x", "y", "z"] + (["nx", "ny", "nz"] if normals else [])
        names += ["f_dc_0", "f_dc_1", "f_dc_2"] + [f"f_rest_{j}" for j in range(rest)]
        names += ["opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"]
        v = np.zeros(n, dtype=[(k, "f4") for k in names])
        for i, axis in enumerate("xyz"):
            v[axis] = g["position"][:, i]
            v[f"scale_{i}"] = g["log_scale"][:, i]
        for i in range(3):
            v[f"f_dc_{i}"] = g["dc"][:, i]
        per = rest // 3
        for c in range(3):
            for k in range(per):
                v[f"f_rest_{c * per + k}"] = g["rest"][:, k, c]  # channel-major, as trainers write it
        v["opacity"] = g["logit"]
        for i in range(4):  # w first
            v[f"rot_{i}"] = g["rotation"][:, (3 + i) % 4]
        PlyData([PlyElement.describe(v, "vertex")]).write(self.path(name))
        return self.path(name)

    def write_spz(self, name, g, version, degree):
        k = {0: 0, 3: 15}[degree]
        data = GSData(means=g["position"].astype(np.float32), scales=g["log_scale"].astype(np.float32),
                      quats=np.roll(g["rotation"], 1, axis=1).astype(np.float32),  # w, x, y, z
                      opacities=g["logit"].astype(np.float32), sh0=g["dc"].astype(np.float32),
                      shN=g["rest"][:, :k].astype(np.float32))
        if version == 2:
            oracles.SpzAgainstGsply.write_version_2(None, self.path(name), data, degree)
        else:
            write_spz(self.path(name), data, version=version)
        return self.path(name)

    def reference(self, path, cam, nearer_than=np.inf):
        splats = oracles.decode(path)
        self.assertEqual(splats["status"], "Ready")
        return blend(project(splats, cam, SIZE), SIZE, nearer_than)

    def test_few_hundred_gaussians_match_the_reference(self):
        path = self.write_ply("cloud.ply", self.cloud(300), rest=45, normals=False)
        got, cam = self.render("cloud", splats=path)
        colour, _ = self.reference(path, cam)
        self.assertGreater(colour.max(), 0.3)  # the cloud fills the view
        self.assert_close(got, colour, "cloud")

    def test_single_gaussian_footprint_is_the_projected_ellipse(self):
        # A white gaussian at the origin, elongated across the view and turned
        # about the view axis (the reader takes the file's x as depth).
        g = {"position": np.zeros((1, 3)), "log_scale": np.log([[0.1, 0.45, 0.12]]),
             "rotation": np.array([[math.sin(0.35), 0.0, 0.0, math.cos(0.35)]]), "logit": np.array([4.0]),
             "dc": np.full((1, 3), 0.5 / SH_C[0]), "rest": np.zeros((1, 15, 3))}
        path = self.write_ply("one.ply", g, rest=0, normals=False)
        got, cam = self.render("one", splats=path)
        s = oracles.decode(path)
        alpha = got.mean(axis=2)
        opacity = float(s["opacity"][0])
        # The analytic ellipse where the weight falls to half: x^T Sigma^-1 x = 2 ln 2
        # with Sigma = J W R S S R^T W^T J^T at the centre.
        v = cam.view(s["position"][0])
        d = -v[2]
        f = cam.focal * 0.5 * SIZE
        j = np.array([[f / d, 0, f * v[0] / d / d], [0, -f / d, -f * v[1] / d / d]])
        m = quaternion_matrix(s["rotation"][0])[0] * s["scale"][0]
        sigma = j @ cam.to_world.T @ m @ m.T @ cam.to_world @ j.T + 0.3 * np.eye(2)
        centre = np.array([f * v[0] / d + SIZE / 2, SIZE / 2 - f * v[1] / d])
        px = np.arange(SIZE) + 0.5
        x, y = np.meshgrid(px, px)
        dxy = np.stack([x - centre[0], y - centre[1]], axis=-1)
        q = np.einsum("...i,ij,...j->...", dxy, np.linalg.inv(sigma), dxy)
        analytic = q <= 2 * math.log(2)
        rendered = alpha >= 0.5 * opacity
        self.assertGreater(analytic.sum(), 40)
        # Every pixel on which the two disagree lies within one pixel of the
        # analytic edge; the weighted centre is the projected centre.
        edge = ~inner(analytic) & ~inner(~analytic)
        self.assertFalse(np.any((rendered != analytic) & ~edge), "the footprint strays from the ellipse")
        centroid = np.array([(alpha * x).sum(), (alpha * y).sum()]) / alpha.sum()
        np.testing.assert_allclose(centroid, centre, atol=0.25)

    def test_splat_files_over_a_mesh_at_one_and_four_samples(self):
        g = self.cloud(200)
        files = {
            "ply_degree0": self.write_ply("d0.ply", g, rest=0, normals=False),
            "ply_full": self.write_ply("full.ply", g, rest=45, normals=True),
            "spz_v2": self.write_spz("v2.spz", g, 2, 3),
            "spz_v3": self.write_spz("v3.spz", g, 3, 3),
            "spz_v4": self.write_spz("v4.spz", g, 4, 0),
        }
        # A lit wall in the plane z = 0 over the left half of the view: splats
        # behind it are hidden, those in front are laid over it.
        wall = (-3.0, 0.0, 0.0)
        for aa in (0, 4):
            mesh, _ = self.render(f"wall_{aa}x", aa=aa, wall=wall)
            covered = mesh.sum(axis=2) > 0.05
            self.assertTrue(0.3 < covered.mean() < 0.7)
            wall_inside, open_inside = inner(covered), inner(~covered)
            for name, path in files.items():
                with self.subTest(file=name, aa=aa):
                    got, cam = self.render(f"{name}_{aa}x", aa=aa, splats=path, wall=wall)
                    everything, _ = self.reference(path, cam)
                    front, front_alpha = self.reference(path, cam, nearer_than=cam.position[2])
                    want = np.where(covered[..., None], front + (1 - front_alpha[..., None]) * mesh, everything)
                    mask = (wall_inside | open_inside)[..., None]
                    self.assert_close(np.where(mask, got, 0), np.where(mask, want, 0), f"{name} {aa}x")
                    # Behind the wall splats change nothing where no nearer splat reaches.
                    hidden = wall_inside & (front_alpha < MIN_ALPHA) & (everything.sum(axis=2) > 0.05)
                    self.assertGreater(hidden.sum(), 0)
                    np.testing.assert_allclose(got[hidden], mesh[hidden], atol=0.01)

    def test_trained_colours_come_out_as_trained_at_exposure_one(self):
        # A trained colour is a display value: through a camera of exposure 1
        # with the tone mapper off, an opaque splat of colour c shows 255 c.
        # No splat covers more than 0.99, so each colour is two coincident
        # splats (0.9999 together), in the middle of each quadrant of the view.
        colours = np.array([[0.05, 0.5, 1.0], [0.1, 0.7, 0.3], [0.9, 0.2, 0.0], [1.0, 0.3, 0.05]])
        offset = 0.5 * math.tan(math.radians(30.0)) * 4.0  # a quarter of the view at depth 4
        quadrants = np.array([[-1, 1], [1, 1], [-1, -1], [1, -1]], dtype=np.float64)
        centres = np.repeat(np.column_stack([quadrants * offset, np.zeros(4)]), 2, axis=0)
        centres[1::2, 2] -= 0.01
        g = {"position": centres[:, [2, 0, 1]],  # the reader maps the file's (x, y, z) to (z, x, y)
             "log_scale": np.log(np.full((8, 3), 0.55)), "rotation": np.tile([0.0, 0.0, 0.0, 1.0], (8, 1)),
             "logit": np.full(8, 12.0), "dc": np.repeat((colours - 0.5) / SH_C[0], 2, axis=0),
             "rest": np.zeros((8, 15, 3))}
        got, cam = self.render("trained_colours", splats=self.write_ply("colours.ply", g, rest=0, normals=False),
                               exposure=1.0, levels=True)
        # The four pixels around each centre; the colour target keeps 6
        # mantissa bits in red and green and 5 in blue, and the output rounds.
        linear = srgb_to_linear(colours) * (1 - 0.01 ** 2)
        step = 255 * (linear_to_srgb(linear * (1 + 2.0 ** -np.array([6, 6, 5]))) - linear_to_srgb(linear))
        for i, (qx, qy) in enumerate(quadrants):
            x, y = SIZE // 2 + int(qx) * SIZE // 4, SIZE // 2 - int(qy) * SIZE // 4
            with self.subTest(colour=colours[i]):
                for pixel in got[y - 1:y + 1, x - 1:x + 1].reshape(-1, 3):
                    self.assertTrue(np.all(np.abs(pixel - 255 * colours[i]) <= step[i] + 1),
                                    f"{pixel} for {255 * colours[i]}")

    def test_splats_centred_outside_the_view_draw_what_reaches_in(self):
        # Gaussians of sigma 0.5 at depth 3 (0.29 of the view's half-width
        # there), centred outside the view: right, above, beyond the
        # lower-left corner, and one whose whole ellipse misses it.
        half_width = math.tan(math.radians(30.0)) * 3.0
        outside = np.array([[1.45, 0.0], [0.0, 1.6], [-1.35, -1.35], [3.5, 0.0]]) * half_width
        g = {"position": np.column_stack([outside, np.ones(4)])[:, [2, 0, 1]],
             "log_scale": np.log(np.full((4, 3), 0.5)), "rotation": np.tile([0.0, 0.0, 0.0, 1.0], (4, 1)),
             "logit": np.full(4, 4.0), "dc": np.full((4, 3), 0.5 / SH_C[0]), "rest": np.zeros((4, 15, 3))}
        path = self.write_ply("outside.ply", g, rest=0, normals=False)
        got, cam = self.render("outside", splats=path)
        want, alpha = self.reference(path, cam)
        lit = alpha >= MIN_ALPHA
        for name, region in (("right", lit[:, -8:]), ("above", lit[:8]), ("corner", lit[-8:, :8])):
            self.assertGreater(region.sum(), 40, name)
        self.assertGreater((got.sum(axis=2) > 0.05).sum(), 300)
        self.assert_close(got, want, "splats centred outside the view")

    # Light fields ------------------------------------------------------------

    def write_grid(self, name, density, colour, edge):
        """One root cell of uniform density: a cube of the given edge at the origin."""
        dc = (np.asarray(colour) - 0.5) / SH_C[0]
        data = struct.pack("<I3fIf", 0, 0.0, 0.0, 0.0, 5, edge)
        data += struct.pack("<IQ", 1, 0) + struct.pack("<IB", 1, 0)
        data += struct.pack("<I8f", 8, *([density] * 8)) + struct.pack("<I3f", 1, *dc)
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def write_cells(self, name, cells, corner_value, colour, center, root):
        """A grid of the given cells (rows of level, x, y, z), one colour for
        all; corner_value maps lattice points (2^16 steps per root edge, rows
        of x, y, z) to their values."""
        cells = np.asarray(cells, dtype=np.int64)
        level = cells[:, 0]
        codes = np.zeros(len(cells), dtype=np.uint64)
        for lv in range(1, 17):
            bit = np.maximum(level - lv, 0)
            octant = ((cells[:, 1] >> bit & 1) << 2) | ((cells[:, 2] >> bit & 1) << 1) | (cells[:, 3] >> bit & 1)
            codes |= np.where(lv <= level, octant << (48 - 3 * lv), 0).astype(np.uint64)
        offsets = np.array([[j >> 2 & 1, j >> 1 & 1, j & 1] for j in range(8)])
        corners = ((cells[:, None, 1:] + offsets[None]) << (16 - level)[:, None, None]).reshape(-1, 3)
        distinct = np.unique(corners, axis=0)  # ascending x, then y, then z
        dc = (np.asarray(colour, dtype=np.float64) - 0.5) / SH_C[0]
        data = struct.pack("<I3fIf", 0, *center, 5, root)
        data += struct.pack("<I", len(cells)) + codes.astype("<u8").tobytes()
        data += struct.pack("<I", len(cells)) + level.astype(np.uint8).tobytes()
        values = np.asarray(corner_value(distinct), dtype="<f4")
        data += struct.pack("<I", len(values)) + values.tobytes()
        data += struct.pack("<I", len(cells)) + np.tile(dc, (len(cells), 1)).astype("<f4").tobytes()
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def box_span(self, cam, origin, to_box, lo, hi):
        """Entry and exit (world distances, from 0 on) of each pixel's ray
        through a box given in a frame of its own: `to_box` maps world
        offsets from `origin` into it, where the box spans lo .. hi."""
        d = cam.rays(SIZE) @ to_box.T
        o = (cam.position - origin) @ to_box.T
        with np.errstate(divide="ignore", invalid="ignore"):
            a = (np.asarray(lo) - o) / d
            b = (np.asarray(hi) - o) / d
        enter = np.maximum(np.minimum(a, b).max(axis=-1), 0)
        leave = np.maximum(a, b).min(axis=-1)
        return enter, np.maximum(leave, enter)

    def cube_path_length(self, cam, edge, stop=np.inf):
        """World length of each pixel's ray inside the cube, up to the plane z = stop."""
        d = cam.rays(SIZE)
        o = cam.position
        with np.errstate(divide="ignore"):
            a = (-edge / 2 - o) / d
            b = (edge / 2 - o) / d
        enter = np.minimum(a, b).max(axis=-1)
        leave = np.maximum(a, b).min(axis=-1)
        limit = np.full(d.shape[:2], np.inf)
        if stop < o[2]:
            limit = np.where(d[..., 2] < 0, (stop - o[2]) / np.minimum(d[..., 2], -1e-30), np.inf)
        return np.clip(np.minimum(leave, limit) - np.maximum(enter, 0), 0, None)

    def test_light_field_renders_and_composites(self):
        density, display, edge = 1.5, np.array([0.8, 0.4, 0.2]), 1.2
        grid = self.write_grid("cube.bin", density, display, edge)
        colour = srgb_to_linear(display)  # the grid holds display values, as a trained splat does
        got, cam = self.render("cube", grid=grid)
        alpha = 1 - np.exp(-density * self.cube_path_length(cam, edge))
        self.assertGreater(alpha.max(), 0.8)
        self.assert_close(got, alpha[..., None] * colour, "light field")
        # A tint scales the display colour, as it scales a splat's harmonics.
        tint = np.array([0.5, 1.0, 0.25])
        got, _ = self.render("cube_tinted", grid=grid, tint=tint)
        self.assert_close(got, alpha[..., None] * srgb_to_linear(display * tint), "tinted light field")
        # Through a wall in the cube's middle the trace stops at the wall; the
        # rest of the view keeps the whole cube.
        for aa in (0, 4):
            mesh, _ = self.render(f"cube_wall_mesh_{aa}x", aa=aa, wall=(-3.0, 0.0, 0.0))
            got, _ = self.render(f"cube_wall_{aa}x", aa=aa, grid=grid, wall=(-3.0, 0.0, 0.0))
            covered = mesh.sum(axis=2) > 0.05
            front = 1 - np.exp(-density * self.cube_path_length(cam, edge, stop=0.01))
            want = np.where(covered[..., None], front[..., None] * colour + (1 - front[..., None]) * mesh,
                            alpha[..., None] * colour)
            mask = (inner(covered) | inner(~covered))[..., None]
            self.assert_close(np.where(mask, got, 0), np.where(mask, want, 0), f"light field behind a wall {aa}x")

    def test_light_field_keeps_its_grid_coordinates(self):
        # One level-1 cell in the upper x, lower y, upper z octant of a root
        # cube centred at (0.5, 0, 0): in the grid's own coordinates the cell
        # spans (0.5, -0.5, 0) .. (1, 0, 0.5). Placed, a grid point p lands at
        # position + R (scale * p), as a splat's position does.
        density, colour = 6.0, np.array([0.3, 0.8, 0.5])
        center, root = np.array([0.5, 0.0, 0.0]), 1.0
        grid = self.write_cells("placed.bin", [[1, 1, 0, 1]], lambda p: np.full(len(p), density), colour,
                                center, root)
        colour = srgb_to_linear(colour)
        position, scale = np.array([-1.3, 0.4, -0.2]), np.array([2.0, 1.5, 1.6])
        half_angle = math.radians(35.0) / 2
        axis = np.array([0.3, 1.0, 0.2]) / np.linalg.norm([0.3, 1.0, 0.2])
        rotation = np.append(axis * math.sin(half_angle), math.cos(half_angle))
        got, cam = self.render("placed", grid=grid, place=(position, rotation, scale))
        # World offsets from `position`, where the grid's origin lands, go
        # back into grid coordinates through R^T and 1 / scale.
        r = quaternion_matrix(rotation)[0]
        lo, hi = np.array([0.5, -0.5, 0.0]), np.array([1.0, 0.0, 0.5])
        to_box = np.diag(1 / scale) @ r.T
        enter, leave = self.box_span(cam, position, to_box, lo, hi)
        alpha = 1 - np.exp(-density * (leave - enter))
        covered = alpha > 0.05
        self.assertGreater(covered.sum(), 30)
        self.assertLess(covered.mean(), 0.5)
        self.assertGreater(alpha.max(), 0.9)
        self.assert_close(got, alpha[..., None] * colour, "placed light field")

    def test_rays_cross_every_cell_of_a_deep_column(self):
        for level in (10, 16):
            with self.subTest(level=level):
                self.check_column(level)

    def check_column(self, level):
        # A column of cells of the given level along z, one cell across,
        # viewed down its axis: the rays cross nine tenths of its cells, of
        # zero density, before the dense ones at the far end. The scale
        # widens the column to a few pixels.
        cells_per_edge = 1 << level
        dense = cells_per_edge // 10
        root = 2.0
        cell = root / cells_per_edge
        k = np.arange(cells_per_edge)
        middle = cells_per_edge // 2
        column = np.stack([np.full_like(k, level), np.full_like(k, middle), np.full_like(k, middle), k], axis=1)
        density, colour = 15.0, np.array([0.9, 0.6, 0.2])
        step = 1 << (16 - level)
        grid = self.write_cells(f"column{level}.bin", column,
                                lambda p: np.where(p[:, 2] <= dense * step, density, 0.0), colour, (0.0, 0.0, 0.0),
                                root)
        width = 0.8
        scale = np.array([width / cell, width / cell, 1.0])
        position = np.array([-width / 2, -width / 2, 0.0])
        got, cam = self.render(f"column{level}", grid=grid, place=(position, np.array([0, 0, 0, 1.0]), scale))
        # The column spans z -1 .. 1; the density is a function of z alone:
        # full below the dense cells' top, falling linearly to 0 across the
        # next cell, zero above.
        bottom = -root / 2
        top_dense = bottom + dense * cell

        def integral(z):  # of the density from the bottom up to z
            ramp = np.clip(z - top_dense, 0, cell)
            return density * (np.clip(z, bottom, top_dense) - bottom + ramp - ramp * ramp / (2 * cell))

        lo, hi = np.array([-width / 2, -width / 2, -root / 2]), np.array([width / 2, width / 2, root / 2])
        enter, leave = self.box_span(cam, np.zeros(3), np.eye(3), lo, hi)
        d = cam.rays(SIZE)
        z_in = cam.position[2] + enter * d[..., 2]
        z_out = cam.position[2] + leave * d[..., 2]
        optical = (integral(z_in) - integral(z_out)) / np.abs(d[..., 2])
        alpha = 1 - np.exp(-optical)
        # At level 16 the column is a few hundred float steps of the field's
        # coordinates across: where a ray leaves through its side, the depth
        # it leaves at carries that rounding, so the pixels on the
        # footprint's edge are left out.
        covered = alpha > 0.05
        mask = inner(covered) | inner(~covered)
        self.assertGreater((mask & (alpha > 0.9)).sum(), 20)
        mask = mask[..., None]
        self.assert_close(np.where(mask, got, 0), np.where(mask, alpha[..., None] * srgb_to_linear(colour), 0),
                          f"column of level {level}")

    def test_splats_win_over_a_light_field(self):
        path = self.write_ply("both.ply", self.cloud(50), rest=0, normals=False)
        grid = self.write_grid("both.bin", 2.0, [0.2, 0.9, 0.2], 1.5)
        splats_only, _ = self.render("splats_only", splats=path)
        both, _ = self.render("both", splats=path, grid=grid)
        np.testing.assert_array_equal(both, splats_only)


if __name__ == "__main__":
    unittest.main()
