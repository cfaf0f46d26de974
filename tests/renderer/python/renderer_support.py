"""Helpers shared by the qel_py_renderer tests: our host-memory CUDA driver,
the engine's log lines, fresh interpreters and the image files they write."""

import math
import os
import struct
import subprocess
import sys
import textwrap
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from engine_process import HOST_CUDA, Cuda, cuda, engine_log  # noqa: E402,F401


def has_line(lines, text):
    return any(line.endswith(text) for line in lines)


def run_python(code, **environment):
    """Runs `code` in a fresh interpreter, with `environment` added to ours;
    returns (exit status, stdout, stderr)."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=dict(os.environ, **environment), timeout=300)
    return result.returncode, result.stdout, result.stderr


# The start of a script for run_python: a 64 x 64 Forward renderer, then the
# address space capped at what the process holds plus {margin} MiB, as jobs
# under a memory cap run. The rest of the script loads under the cap.
CAPPED_RENDERER = """
import os, resource
from renderer_support import cuda
cuda()
import torch  # frames are handed out through it; its libraries are mapped before the cap
import qel_py_renderer as r
renderer = r.QelRenderer()
params = r.BridgeStartupParams()
params.maxViewportWidth = params.maxViewportHeight = 64
params.renderMode = r.ERenderMode.Forward
renderer.startup(params)
held = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (held + {margin} * 2**20, resource.RLIM_INFINITY))
"""


def write_png(path, frame):
    """frame: an (H, W, 3) uint8 array, written as an 8-bit RGB PNG for a look."""
    height, width, _ = frame.shape
    rows = b"".join(b"\x00" + frame[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write_constant_hdr(path, value, width=64, height=32):
    """A grey Radiance HDR long-lat sky of one radiance."""
    mantissa, exponent = math.frexp(value)
    byte = int(mantissa * 256.0)
    with open(path, "wb") as f:
        f.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {height} +X {width}\n".encode())
        f.write(bytes((byte, byte, byte, exponent + 128)) * (width * height))


def render_cameras(path, names, size, mode, sky=True, debug_view=None):
    """Starts a renderer of `size` x `size` in `mode`, loads the scene file at
    `path` and renders its cameras in order, one for each of `names`; returns
    {name: (H, W, 3) uint8 frame}. `sky` selects environment map 0."""
    import qel_py_renderer as r

    renderer = r.QelRenderer()
    params = r.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = size
    params.renderMode = mode
    if debug_view is not None:
        params.debugView = debug_view
    renderer.startup(params)
    try:
        if not renderer.load_scene_from_file(path):
            raise RuntimeError("the scene did not load")
        if sky:
            renderer.set_env_map(0)
        if not renderer.allocate_scene_buffers(r.BridgeUpdateDesc()):
            raise RuntimeError("no scene buffers")
        frames = {}
        for camera, name in enumerate(names):
            renderer.update()
            image = renderer.render_frame(camera)
            if image is None:
                raise RuntimeError(f"no frame of {name}")
            frames[name] = image.numpy()[:, :, :3].copy()
        return frames
    finally:
        renderer.shutdown()
