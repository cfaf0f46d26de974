"""Frame time of one 512 x 512 view of a glTF model with PBR textures, side by
side in one run on the same machine: qel's Forward mode (4x MSAA, then the
same with SMAA) through qel_py_renderer on our host CUDA driver, the
rasterising camera of the `sapien` package on the same Vulkan device, and
pyrender on Mesa's EGL. Same model, camera (60 degree vertical field of view),
directional light with shadows and a constant grey sky / ambient term. Each
frame includes the read-back of the image to the caller.

    QEL_HOST_CUDA_LIBRARY=<build>/host_cuda/libcuda.so.1 PYTHONPATH=<build>/python \\
        .deps/venv/bin/python benchmarks/forward_frame_benchmark.py [frames]
"""

import contextlib
import ctypes
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time

MODEL = "/usr/share/assimp/models/glTF2/ClearCoat-glTF/ClearCoatTest.gltf"  # Debian's assimp-testmodels
SIZE = 512
FOV_Y = math.radians(60.0)
CENTRE = (-2.13, 0.30, 0.5)
EYE = (CENTRE[0], CENTRE[1], 13.5)  # looking down -z, +y up
SUN = (-0.3, -0.5, -1.0)  # direction the light travels
SKY = 0.3
# The mesh import maps file axes (x, y, z) to (-z, y, x); the instance turns
# the model back so that all three renderers see it the same way.
UNDO_IMPORT_AXES = [0.0, math.sqrt(0.5), 0.0, math.sqrt(0.5)]
INSTANCE_TYPE = os.environ.get("QEL_BENCH_INSTANCE", "mesh")


SHOW = os.environ.get("QEL_BENCH_PNG_DIR", "")  # writes each renderer's last frame there


def write_png(path, rgb):
    """rgb: an (H, W, 3) uint8 array."""
    import struct
    import zlib

    height, width, _ = rgb.shape
    raw = rgb.tobytes()
    rows = b"".join(b"\x00" + raw[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def timed(frame, count):
    for _ in range(3):
        frame()
    times = []
    for _ in range(count):
        start = time.perf_counter()
        frame()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0


def write_constant_hdr(path, value, width=64, height=32):
    mantissa, exponent = math.frexp(value)
    byte = int(mantissa * 256.0)
    with open(path, "wb") as f:
        f.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {height} +X {width}\n".encode())
        f.write(bytes((byte, byte, byte, exponent + 128)) * (width * height))


@contextlib.contextmanager
def qel_session(directory, camera, render_mode, name):
    """A started qel_py_renderer with the benchmark's scene loaded; `camera`
    adds fields to the camera entry. Yields the renderer."""
    cuda = ctypes.CDLL(os.environ.get("QEL_HOST_CUDA_LIBRARY", "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
    import qel_py_sdk  # noqa: F401  (the renderer takes its vector types)
    import qel_py_renderer as qr

    cuda.cuInit(0)
    device, context = ctypes.c_int(0), ctypes.c_void_p()
    cuda.cuDeviceGet(ctypes.byref(device), 0)
    cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), device)
    cuda.cuCtxPushCurrent_v2(context)

    # Scene files may only name assets below their own directory.
    model_dir = os.path.join(directory, os.path.basename(os.path.dirname(MODEL)))
    if not os.path.isdir(model_dir):
        shutil.copytree(os.path.dirname(MODEL), model_dir)
    uri = os.path.join(os.path.basename(model_dir), os.path.basename(MODEL))
    sky = os.path.join(directory, "grey.hdr")
    write_constant_hdr(sky, SKY)
    scene = {
        "version": 1,
        "instance_array": [{"uuid": 1, "name": "model", "position": [0, 0, 0], "rotation": UNDO_IMPORT_AXES,
                            "scale": [1, 1, 1], "instance_type": INSTANCE_TYPE, "uri": uri}],
        "camera_array": [{"uuid": 2, "position": list(EYE), "rotation": [0, 0, 0, 1], "resolution": [SIZE, SIZE],
                          **camera}],
        "light_array": [{"uuid": 3, "type": "directional", "direction": list(SUN), "intensity": 3.0,
                         "shadow": True, "unit": "lux", "color": [1, 1, 1]}],
        "environment_map_array": [{"uuid": 4, "texture": os.path.basename(sky), "layout": "long_lat"}],
    }
    path = os.path.join(directory, f"scene_{name}.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = SIZE
    params.renderMode = getattr(qr.ERenderMode, render_mode)
    renderer.startup(params)
    try:
        if not renderer.load_scene_from_file(path):
            raise RuntimeError("the scene did not load")
        renderer.set_env_map(0)
        desc = qr.BridgeUpdateDesc()
        renderer.allocate_scene_buffers(desc)
        del desc
        yield renderer
    finally:
        renderer.shutdown()


def qel_frame_ms(count, anti_aliasing, directory):
    with qel_session(directory, {"anti_aliasing": anti_aliasing}, "Forward", anti_aliasing) as renderer:

        def frame():
            renderer.update()
            image = renderer.render_frame(0)
            if image is None:
                raise RuntimeError("no frame")
            return image

        ms = timed(frame, count)
        if SHOW:
            write_png(os.path.join(SHOW, f"qel_{anti_aliasing}.png"), frame().numpy()[:, :, :3])
        return ms


def look_down_minus_z_wxyz():
    # The camera entity looks along its +x with +z up: x -> -z, y -> -x, z -> +y.
    m = [[0.0, -1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0]]
    w = math.sqrt(max(0.0, 1.0 + m[0][0] + m[1][1] + m[2][2])) / 2.0
    x = math.copysign(math.sqrt(max(0.0, 1.0 + m[0][0] - m[1][1] - m[2][2])) / 2.0, m[2][1] - m[1][2])
    y = math.copysign(math.sqrt(max(0.0, 1.0 - m[0][0] + m[1][1] - m[2][2])) / 2.0, m[0][2] - m[2][0])
    z = math.copysign(math.sqrt(max(0.0, 1.0 - m[0][0] - m[1][1] + m[2][2])) / 2.0, m[1][0] - m[0][1])
    return [w, x, y, z]


def sapien_view(msaa=1):
    """The benchmark's scene and camera in SAPIEN 3 (with whatever camera
    shader is set); returns a function that renders and reads back a frame."""
    import sapien

    # Set before the camera exists: its targets take the count it is made with.
    sapien.render.set_msaa(msaa)
    scene = sapien.Scene()
    scene.set_ambient_light([SKY, SKY, SKY])
    scene.add_directional_light(list(SUN), [3.0, 3.0, 3.0], shadow=True)
    builder = scene.create_actor_builder()
    builder.add_visual_from_file(MODEL)
    builder.build_kinematic(name="model")
    camera = scene.add_camera("camera", SIZE, SIZE, FOV_Y, 0.1, 100.0)
    camera.entity.set_pose(sapien.Pose(list(EYE), look_down_minus_z_wxyz()))

    def frame():
        scene.update_render()
        camera.take_picture()
        return camera.get_picture("Color")

    return frame


def sapien_frame_ms(count, msaa):
    frame = sapien_view(msaa)
    ms = timed(frame, count)
    if SHOW:
        import numpy as np
        rgba = np.clip(frame() * 255.0, 0, 255).astype(np.uint8)
        write_png(os.path.join(SHOW, "sapien.png"), np.ascontiguousarray(rgba[:, :, :3]))
    return ms


def pyrender_frame_ms(count):
    os.environ["PYOPENGL_PLATFORM"] = "egl"
    import numpy as np
    import pyrender
    import trimesh

    scene = pyrender.Scene.from_trimesh_scene(trimesh.load(MODEL), ambient_light=[SKY, SKY, SKY])
    pose = np.eye(4)
    pose[:3, 3] = EYE
    scene.add(pyrender.PerspectiveCamera(yfov=FOV_Y, aspectRatio=1.0, znear=0.1, zfar=100.0), pose=pose)
    sun = np.eye(4)
    d = np.array(SUN) / np.linalg.norm(SUN)
    z = -d  # the light shines down its -z
    x = np.cross([0.0, 1.0, 0.0], z)
    x /= np.linalg.norm(x)
    sun[:3, :3] = np.stack([x, np.cross(z, x), z], axis=1)
    scene.add(pyrender.DirectionalLight(intensity=3.0), pose=sun)
    renderer = pyrender.OffscreenRenderer(SIZE, SIZE)
    flags = pyrender.RenderFlags.SHADOWS_DIRECTIONAL

    def frame():
        return renderer.render(scene, flags=flags)

    try:
        ms = timed(frame, count)
        if SHOW:
            write_png(os.path.join(SHOW, "pyrender.png"), np.ascontiguousarray(frame()[0][:, :, :3]))
        return ms
    finally:
        renderer.delete()


def main(argv):
    count = int(argv[1]) if len(argv) > 1 else 20
    results = {}
    with tempfile.TemporaryDirectory(prefix="qel_forward_bench_") as directory:
        results["qel Forward, 4x MSAA"] = qel_frame_ms(count, "msaa_4x", directory)
        results["qel Forward, SMAA"] = qel_frame_ms(count, "smaa", directory)
    results["sapien rasterising camera, 4x MSAA"] = sapien_frame_ms(count, 4)
    results["sapien rasterising camera (default, no MSAA)"] = sapien_frame_ms(count, 1)
    results["pyrender (EGL)"] = pyrender_frame_ms(count)
    print(f"{os.path.basename(MODEL)}, {SIZE}x{SIZE}, median of {count} frames")
    for name, ms in results.items():
        print(f"  {name:46s} {ms:8.1f} ms")
    ours = results["qel Forward, 4x MSAA"]
    for peer in ("sapien rasterising camera, 4x MSAA", "sapien rasterising camera (default, no MSAA)",
                 "pyrender (EGL)"):
        print(f"  {peer} / qel 4x MSAA: {results[peer] / ours:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
