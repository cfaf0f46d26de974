"""Helpers shared by the qel_py_video_encoder tests: our host-memory CUDA
driver, a moving test pattern, and decoding with ffmpeg/ffprobe."""

import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from engine_process import HOST_CUDA, Cuda, cuda, engine_log  # noqa: E402,F401


def moving_pattern(width, height, index):
    """An (H, W, 3) uint8 sRGB frame: soft colour gradients with a disc and a
    bar that move a few pixels a frame, the kind of content a renderer gives."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    t = float(index)
    r = 0.5 + 0.4 * np.sin((x + 3 * t) / width * 2 * np.pi)
    g = 0.5 + 0.4 * np.cos((y - 2 * t) / height * 2 * np.pi)
    b = 0.5 + 0.3 * np.sin((x + y + 5 * t) / (width + height) * 4 * np.pi)
    cx = width * (0.3 + 0.4 * ((t * 4) % width) / width)
    cy = height * 0.5
    disc = np.clip((0.12 * height - np.hypot(x - cx, y - cy)) / 3.0, 0.0, 1.0)
    bar = np.clip((0.04 * width - np.abs(x - (t * 6) % width)) / 3.0, 0.0, 1.0)
    r = r * (1 - disc) + 0.95 * disc
    g = g * (1 - disc) + 0.85 * disc
    b = b * (1 - bar) + 0.1 * bar
    frame = np.stack([r, g, b], axis=-1)
    return np.clip(frame * 255.0 + 0.5, 0, 255).astype(np.uint8)


def decode(path, width, height):
    """The frames of an H.264 file as an (N, H, W, 3) uint8 array (ffmpeg)."""
    result = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError("ffmpeg could not decode the stream: " + result.stderr.decode(errors="replace"))
    frames = np.frombuffer(result.stdout, dtype=np.uint8)
    return frames.reshape(-1, height, width, 3)


def probe_frames(path):
    """(pict_type, key_frame, packet size) of each frame, as ffprobe reads them."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "h264", "-show_frames", "-show_entries",
         "frame=key_frame,pict_type,pkt_size", "-of", "json", path],
        capture_output=True, timeout=600, text=True)
    if result.returncode != 0:
        raise AssertionError("ffprobe could not read the stream: " + result.stderr)
    return [(f.get("pict_type"), int(f.get("key_frame", 0)), int(f.get("pkt_size", 0)))
            for f in json.loads(result.stdout)["frames"]]


def probe_stream(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "h264", "-show_streams", "-of", "json", path],
        capture_output=True, timeout=120, text=True)
    if result.returncode != 0:
        raise AssertionError("ffprobe could not read the stream: " + result.stderr)
    return json.loads(result.stdout)["streams"][0]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10.0 * np.log10(255.0 ** 2 / mse)


