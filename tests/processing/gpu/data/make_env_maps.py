"""Writes the environment-map fixtures of the IBL tests (run with .deps/venv/bin/python).

One analytic sky (a blue gradient, a grey ground and a small sun) stored as:
  sky_longlat.hdr     128 x 64 long-lat, Radiance RGBE with run-length-encoded
                      scanlines, written by OpenCV (opencv-python-headless)
  sky_longlat.exr     the same as OpenEXR half RGBA, written by the OpenEXR package
  sky_column.hdr      32 x 192 face column (+X, -X, +Y, -Y, +Z, -Z), RLE Radiance by OpenCV
Long-lat rows run from straight up (top) to straight down, u = (atan2(z, x) + pi) / 2 pi.
"""
import os

import cv2
import numpy as np
import OpenEXR

HERE = os.path.dirname(os.path.abspath(__file__))
SUN = np.array([0.3, 0.8, 0.52])
SUN /= np.linalg.norm(SUN)


def sky(d):
    y = d[..., 1]
    up = np.clip(y, 0.0, None)[..., None]
    color = (0.4 + 0.6 * up) * np.array([0.5, 0.7, 1.0])
    color = np.where((y < 0.0)[..., None], np.array([0.2, 0.2, 0.2]), color)
    cos_sun = np.clip(d @ SUN, -1.0, 1.0)
    color = color + 40.0 * np.exp(-(np.arccos(cos_sun) ** 2) / 0.004)[..., None]
    return color.astype(np.float32)


def longlat(width, height):
    u = (np.arange(width) + 0.5) / width
    v = (np.arange(height) + 0.5) / height
    phi = 2.0 * np.pi * u[None, :] - np.pi
    theta = np.pi * v[:, None]
    d = np.stack([np.sin(theta) * np.cos(phi), np.cos(theta) * np.ones_like(phi), np.sin(theta) * np.sin(phi)], -1)
    return sky(d)


def column(size):
    s = 2.0 * (np.arange(size) + 0.5) / size - 1.0
    S, T = np.meshgrid(s, s)
    one = np.ones_like(S)
    faces = [(one, -T, -S), (-one, -T, S), (S, one, T), (S, -one, -T), (S, -T, one), (-S, -T, -one)]
    out = []
    for x, y, z in faces:
        d = np.stack([x, y, z], -1)
        out.append(sky(d / np.linalg.norm(d, axis=-1, keepdims=True)))
    return np.concatenate(out, 0)


def write_hdr(image, name):
    # OpenCV takes BGR and writes every scanline run-length encoded.
    assert cv2.imwrite(os.path.join(HERE, name), np.ascontiguousarray(image[..., ::-1]))


def write_exr(image, name):
    rgba = np.concatenate([image, np.ones(image.shape[:2] + (1,), np.float32)], -1).astype(np.float16)
    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}
    channels = {"RGBA": rgba}
    with OpenEXR.File(header, channels) as f:
        f.write(os.path.join(HERE, name))


if __name__ == "__main__":
    write_hdr(longlat(128, 64), "sky_longlat.hdr")
    write_exr(longlat(128, 64), "sky_longlat.exr")
    write_hdr(column(32), "sky_column.hdr")
