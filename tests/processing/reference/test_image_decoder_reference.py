"""JPEG and PNG files decoded by the engine (through qel_image_dump) against
Pillow and OpenCV: PNG exactly, JPEG within a small tolerance. Made files cover
the PNG colour types, bit depths and interlacing and the usual JPEG layouts;
the real textures are those of Debian's assimp-testmodels."""
import glob
import os
import struct
import subprocess
import tempfile
import unittest
import zlib

import cv2
import numpy as np
from PIL import Image

DUMP = os.environ["QEL_IMAGE_DUMP"]
TEXTURES = "/usr/share/assimp/models"
RGBA8 = 13


def decode(path, kind):
    """(RGBA8 texels, None) or (None, failure reason)."""
    with tempfile.TemporaryDirectory(prefix="qel_image_dump_") as scratch:
        out = os.path.join(scratch, "texture.bin")
        run = subprocess.run([DUMP, kind, path, out], capture_output=True, text=True)
        if run.returncode != 0:
            return None, run.stderr.strip()
        with open(out, "rb") as f:
            raw = f.read()
    width, height, fmt = struct.unpack("<3I", raw[:12])
    assert fmt == RGBA8, fmt
    return np.frombuffer(raw[12:], np.uint8).reshape(height, width, 4), None


def pillow_rgba(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA"))


def opencv_rgba(path):
    """Any PNG as RGBA8, 16-bit samples keeping their high byte."""
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image.dtype == np.uint16:
        image = (image >> 8).astype(np.uint8)
    if image.ndim == 2:
        image = image[:, :, None]
    channels = image.shape[2]
    if channels == 1:
        rgb, alpha = np.repeat(image, 3, axis=2), np.full(image.shape[:2] + (1,), 255, np.uint8)
    elif channels == 3:
        rgb, alpha = image[:, :, ::-1], np.full(image.shape[:2] + (1,), 255, np.uint8)
    else:
        rgb, alpha = image[:, :, 2::-1], image[:, :, 3:]
    return np.concatenate([rgb, alpha], axis=2)


def picture(height, width, channels, dtype=np.uint8):
    """Smooth gradients with fine detail, the same on every run."""
    y, x = np.mgrid[0:height, 0:width]
    top = np.iinfo(dtype).max
    planes = [(x * 7 + y * 3) % 256 / 255.0, (np.sin(x / 5.0) * np.cos(y / 7.0) + 1) / 2,
              ((x ^ y) & 63) / 63.0, (x + y) / float(width + height)]
    return np.stack([(p * top).astype(dtype) for p in planes[:channels]], axis=2)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def interlaced_png(rgba):
    """An 8-bit RGBA PNG in Adam7 order (no writer at hand makes one)."""
    height, width, _ = rgba.shape
    raw = b""
    for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)):
        sub = rgba[y0::dy, x0::dx]
        if sub.size:
            raw += b"".join(b"\0" + row.tobytes() for row in sub)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 1)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw)) +
            png_chunk(b"IEND", b""))


class PngMatchesExactly(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="qel_png_reference_")
        self.addCleanup(self.scratch.cleanup)

    def path(self, name):
        return os.path.join(self.scratch.name, name)

    def check(self, path, reference):
        ours, reason = decode(path, "png")
        self.assertIsNone(reason)
        np.testing.assert_array_equal(ours, reference)

    def test_colour_types_and_depths(self):
        rgba = picture(23, 37, 4)
        made = {
            "rgb8.png": Image.fromarray(rgba[:, :, :3], "RGB"),
            "rgba8.png": Image.fromarray(rgba, "RGBA"),
            "grey8.png": Image.fromarray(rgba[:, :, 0], "L"),
            "grey_alpha8.png": Image.fromarray(rgba[:, :, :2], "LA"),
            "one_bit.png": Image.fromarray(rgba[:, :, 2] > 100),
        }
        palette = Image.fromarray(rgba[:, :, :3], "RGB").quantize(37)
        palette.info["transparency"] = bytes(range(0, 256, 7))[:37]
        made["palette_transparency.png"] = palette
        for name, image in made.items():
            with self.subTest(name):
                image.save(self.path(name))
                self.check(self.path(name), pillow_rgba(self.path(name)))

    def test_sixteen_bit_samples_keep_their_high_byte(self):
        for channels in (1, 3, 4):
            with self.subTest(channels=channels):
                path = self.path("sixteen_%d.png" % channels)
                image = picture(19, 29, channels, np.uint16)
                self.assertTrue(cv2.imwrite(path, image[:, :, 0] if channels == 1 else image))
                self.check(path, opencv_rgba(path))

    def test_interlaced(self):
        rgba = picture(21, 35, 4)
        path = self.path("interlaced.png")
        with open(path, "wb") as f:
            f.write(interlaced_png(rgba))
        self.check(path, rgba)
        self.check(path, pillow_rgba(path))

    def test_real_textures(self):
        files = sorted(glob.glob(TEXTURES + "/**/*.png", recursive=True))
        self.assertGreater(len(files), 10, "assimp-testmodels (tools/setup.sh) is not installed")
        for path in files:
            with self.subTest(os.path.relpath(path, TEXTURES)):
                self.check(path, opencv_rgba(path))


class JpegMatchesClosely(unittest.TestCase):
    def check(self, path, kind="jpg"):
        ours, reason = decode(path, kind)
        self.assertIsNone(reason)
        reference = pillow_rgba(path)
        self.assertEqual(ours.shape, reference.shape)
        difference = np.abs(ours.astype(int) - reference.astype(int))
        self.assertLessEqual(difference.max(), 2)
        self.assertLess(difference.mean(), 0.05)
        self.assertTrue((ours[:, :, 3] == 255).all())

    def test_layouts(self):
        rgb = picture(45, 61, 3)
        with tempfile.TemporaryDirectory(prefix="qel_jpeg_reference_") as scratch:
            cases = {"444.jpg": dict(subsampling=0), "422.jpg": dict(subsampling=1),
                     "420.jpg": dict(subsampling=2), "progressive.jpg": dict(progressive=True),
                     "restarts.jpg": dict(restart_marker_blocks=3)}
            for name, options in cases.items():
                with self.subTest(name):
                    path = os.path.join(scratch, name)
                    Image.fromarray(rgb, "RGB").save(path, quality=90, **options)
                    self.check(path)
            with self.subTest("grey"):
                path = os.path.join(scratch, "grey.jpg")
                Image.fromarray(rgb[:, :, 1], "L").save(path, quality=90)
                self.check(path)
            with self.subTest("named .png"):
                self.check(os.path.join(scratch, "420.jpg"), "png")

    def test_real_textures(self):
        files = sorted(glob.glob(TEXTURES + "/**/*.jpg", recursive=True) +
                       glob.glob(TEXTURES + "/**/*.JPG", recursive=True))
        self.assertGreater(len(files), 10, "assimp-testmodels (tools/setup.sh) is not installed")
        for path in files:
            with self.subTest(os.path.relpath(path, TEXTURES)):
                self.check(path)


if __name__ == "__main__":
    unittest.main()
