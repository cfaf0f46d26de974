"""A scene load of many small textures, on a quiet machine, beside processes
that keep every core busy, and on one OpenMP thread.

    QEL_HOST_CUDA_LIBRARY=$PWD/build-release/host_cuda/libcuda.so.1 \\
    PYTHONPATH=build-release/python \\
    .deps/venv/bin/python benchmarks/texture_load_benchmark.py [boxes] [runs]

The scene holds `boxes` boxes (400 by default), each with its own 64 x 64 PNG
albedo texture, which the load decodes, gives a mip chain and uploads. Each
load runs in a fresh process (nothing cached, the OpenMP runtime starts anew)
and times load_scene_from_file alone: wall time, and the CPU time of every
thread of the process (the software device's included). "busy" starts one
spinning process per core first, as a training job beside the renderer would
keep them; the spinners end with the measurement, and on their own after a
bounded time should this script die. "one thread" sets OMP_NUM_THREADS=1.
The figures are the median of `runs` loads (5 by default); a load that takes
longer than 300 s is stopped and counted as 300 s.
"""

import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SIDE = 64
# A load is given up after this many seconds; a spinner stops by itself after
# SPIN_LIMIT, so none outlives the benchmark.
LOAD_LIMIT = 300
SPIN_LIMIT = 600


def png_bytes(seed):
    """A 64 x 64 RGBA PNG whose texels differ from texture to texture."""
    rows = bytearray()
    for y in range(SIDE):
        rows.append(0)  # no row filter
        for x in range(SIDE):
            rows += bytes(((x * 4 + seed * 7) & 255, (y * 4 + seed * 13) & 255, (x ^ y ^ seed) & 255, 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b"")


def write_scene(directory, boxes):
    os.makedirs(os.path.join(directory, "textures"), exist_ok=True)
    instances = []
    columns = 20
    for i in range(boxes):
        name = "textures/box_%04d.png" % i
        with open(os.path.join(directory, name), "wb") as f:
            f.write(png_bytes(i))
        position = [(i % columns) * 1.5, 0, -(i // columns) * 1.5]
        instances.append({"uuid": i + 1, "instance_type": "primitive", "primitive_type": "box", "position": position,
                          "material_override": {"albedo_texture": name}})
    scene = {"version": 1, "instance_array": instances,
             "camera_array": [{"uuid": 100000, "position": [14, 10, 12], "resolution": [64, 64]}]}
    path = os.path.join(directory, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return path


def child(path):
    """One load in this process; prints its wall and CPU seconds as JSON."""
    import ctypes
    cuda = ctypes.CDLL(os.environ.get("QEL_HOST_CUDA_LIBRARY", "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
    import qel_py_renderer as qr
    # The renderer works in the caller's CUDA context.
    cuda.cuInit(0)
    device, context = ctypes.c_int(0), ctypes.c_void_p()
    cuda.cuDeviceGet(ctypes.byref(device), 0)
    cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), device)
    cuda.cuCtxPushCurrent_v2(context)
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = 64
    params.renderMode = qr.ERenderMode.Forward
    renderer.startup(params)
    cpu, wall = time.process_time(), time.perf_counter()
    loaded = renderer.load_scene_from_file(path)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    renderer.unload_scene()
    renderer.shutdown()
    if not loaded:
        raise SystemExit("the scene did not load")
    print(json.dumps({"wall": wall, "cpu": cpu}))


def measure(path, extra_env):
    """One load in a fresh process; a load that outlasts LOAD_LIMIT counts as
    taking that long (its CPU time unknown)."""
    env = dict(os.environ, **extra_env)
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path], env=env, check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=LOAD_LIMIT).stdout
    except subprocess.TimeoutExpired:
        return {"wall": float(LOAD_LIMIT), "cpu": float("nan")}
    return json.loads(out.strip().splitlines()[-1])


def spinners():
    code = "import time\nend = time.monotonic() + %d\nwhile time.monotonic() < end:\n    pass\n" % SPIN_LIMIT
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(os.cpu_count() or 1)]


def stop(processes):
    for p in processes:
        p.terminate()
    for p in processes:
        p.wait()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    boxes = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory(prefix="qel_texture_load_") as directory:
        path = write_scene(directory, boxes)
        results = {"quiet": [], "busy": [], "one thread": []}
        for _ in range(runs):
            results["quiet"].append(measure(path, {}))
            results["one thread"].append(measure(path, {"OMP_NUM_THREADS": "1"}))
            busy = spinners()
            try:
                time.sleep(0.5)  # let every spinner take its core
                results["busy"].append(measure(path, {}))
            finally:
                stop(busy)
    print("%d boxes, each with its own %d x %d PNG; median of %d loads" % (boxes, SIDE, SIDE, runs))
    median = {}
    for name, samples in results.items():
        wall = statistics.median(s["wall"] for s in samples)
        known = [s["cpu"] for s in samples if s["cpu"] == s["cpu"]]
        cpu = statistics.median(known) if known else float("nan")
        median[name] = (wall, cpu)
        print("%-10s  wall %8.1f ms  CPU %8.1f ms   (wall %s)" % (
            name, wall * 1e3, cpu * 1e3, " ".join("%.0f" % (s["wall"] * 1e3) for s in samples)))
    print("busy / quiet:       wall %.2f  CPU %.2f" % (median["busy"][0] / median["quiet"][0],
                                                     median["busy"][1] / median["quiet"][1]))
    print("quiet / one thread: wall %.2f" % (median["quiet"][0] / median["one thread"][0]))


if __name__ == "__main__":
    main()
