"""16 cameras of 128 x 128 per frame through qel_py_renderer in Forward mode,
beside SAPIEN's rasterising camera rendering the same scene with 16 cameras
of 128 x 128 on the same lavapipe device.

    QEL_HOST_CUDA_LIBRARY=$PWD/build-release/host_cuda/libcuda.so.1 \\
    LD_LIBRARY_PATH=build-release/host_cuda \\
    PYTHONPATH=build-release/python:build-release/tests/renderer/probe \\
    .deps/venv/bin/python benchmarks/camera_batch_benchmark.py [frames]

Every frame moves the 16 cameras: qel reads their poses from the caller's
CUDA buffers (update_scene_buffers), SAPIEN gets them set on its cameras.
A qel frame is update_scene_buffers, update and render_frame of every camera
(each a tensor of its own); a SAPIEN frame is update_render and, per camera,
take_picture and get_picture("Color") (a NumPy array). The hand-off is qel's
time outside rendering: update_scene_buffers and update as timed, plus per
camera the bridge's copy of the frame into its CUDA output and the tensor
export, timed on a buffer of the frame's size through the export probe
module that the renderer tests build (tests/renderer/probe).

qel runs three times: with SMAA and PyTorch's default intra-op threads, with
SMAA and one thread, and without anti-aliasing, as SAPIEN's camera renders by
default (the same work). The tensor's clone of a frame is large enough for
PyTorch to split it over its OpenMP threads, which then spin waiting for more
work on the cores that lavapipe's rasteriser threads need.
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_peers_scene as rs  # noqa: E402  (loads the CUDA driver first)
import qel_py_renderer as qr  # noqa: E402

CAMERAS, SIZE = 16, 128


def sway(frame, index):
    """Camera poses drift a little every frame so nothing can be cached."""
    position, rotation = rs.ring_pose(index, CAMERAS)
    return (position[0], position[1] + 0.01 * (frame % 7), position[2]), rotation


def qel_frames(frames, directory, anti_aliasing):
    path = rs.write_qel_scene(directory, CAMERAS, SIZE, SIZE, anti_aliasing)
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = SIZE
    params.renderMode = qr.ERenderMode.Forward
    renderer.startup(params)
    buffers = []
    try:
        if not renderer.load_scene_from_file(path):
            raise RuntimeError("qel: the scene did not load")
        renderer.set_env_map(0)
        desc = qr.BridgeUpdateDesc()
        desc.numCameras = CAMERAS
        renderer.allocate_scene_buffers(desc)
        del desc
        positions, rotations = rs.CudaBuffer(12 * CAMERAS), rs.CudaBuffer(16 * CAMERAS)
        buffers = [positions, rotations]
        data = qr.BridgeUpdateData()
        data.numCameras = CAMERAS
        data.camPosPtr, data.camRotPtr = positions.pointer, rotations.pointer
        updates, renders, totals = [], [], []
        for frame in range(frames + 3):
            poses = [sway(frame, i) for i in range(CAMERAS)]
            positions.write_floats([v for p, _ in poses for v in p])
            rotations.write_floats([v for _, q in poses for v in q])
            start = time.perf_counter()
            if not renderer.update_scene_buffers(data) or not renderer.update():
                raise RuntimeError("qel: the update was refused")
            updated = time.perf_counter()
            images = [renderer.render_frame(i) for i in range(CAMERAS)]
            end = time.perf_counter()
            if any(image is None for image in images):
                raise RuntimeError("qel: a camera was not rendered")
            if frame >= 3:
                updates.append(updated - start)
                renders.append(end - updated)
                totals.append(end - start)
        renderer.unload_scene()
        return statistics.median(updates), statistics.median(renders), statistics.median(totals)
    finally:
        for b in buffers:
            b.free()
        renderer.shutdown()


def export_cost(repeats=200):
    """The bridge's copy of one frame into its CUDA output and the tensor
    export of that output, on buffers of one camera's frame size."""
    try:
        import qel_frame_export_probe as probe
    except ImportError:
        return None
    size = 3 * SIZE * SIZE
    colour, output = rs.CudaBuffer(size), rs.CudaBuffer(size)
    try:
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            output.copy_from(colour)
            probe.export(output.pointer, SIZE, SIZE)
            times.append(time.perf_counter() - start)
        return statistics.median(times)
    finally:
        colour.free()
        output.free()


def sapien_frames(frames):
    import sapien
    scene, cameras, _ = rs.sapien_scene(CAMERAS, SIZE, SIZE)
    to_sapien = sapien.Pose(q=[0.5, -0.5, 0.5, 0.5])
    totals = []
    for frame in range(frames + 3):
        for i, camera in enumerate(cameras):
            position, (x, y, z, w) = sway(frame, i)
            camera.entity.set_pose(sapien.Pose(p=list(position), q=[w, x, y, z]) * to_sapien)
        start = time.perf_counter()
        scene.update_render()
        images = []
        for camera in cameras:
            camera.take_picture()
            images.append(camera.get_picture("Color"))
        if frame >= 3:
            totals.append(time.perf_counter() - start)
    return statistics.median(totals)


def main(argv):
    frames = int(argv[1]) if len(argv) > 1 else 10
    rs.cuda_context()
    import torch
    runs = []
    default_threads = torch.get_num_threads()
    for anti_aliasing, threads in ((rs.AA_SMAA, default_threads), (rs.AA_SMAA, 1), (rs.AA_NONE, default_threads)):
        torch.set_num_threads(threads)
        with tempfile.TemporaryDirectory(prefix="qel_bench_") as directory:
            update, render, total = qel_frames(frames, directory, anti_aliasing)
        runs.append((anti_aliasing, threads, update, render, total, export_cost()))
    sapien_total = sapien_frames(frames)
    print(f"{CAMERAS} cameras of {SIZE}x{SIZE} per frame, {rs.MODEL_DIR}/{rs.MODEL_FILE}, median of {frames} frames")
    for anti_aliasing, threads, update, render, total, export in runs:
        name = "SMAA" if anti_aliasing == rs.AA_SMAA else "no AA"
        print(f"  qel Forward ({name}), {threads} torch thread(s) {1 / total:7.2f} frames/s  "
              f"({total * 1000:.1f} ms per frame)")
        print(f"    update_scene_buffers + update   {update * 1000:8.3f} ms per frame")
        print(f"    16 x render_frame               {render * 1000:8.1f} ms per frame")
        if export is not None:
            handoff = update + CAMERAS * export
            print(f"    frame copy + tensor export      {export * 1000:8.3f} ms per camera")
            print(f"    hand-off (outside rendering)    {handoff * 1000:8.3f} ms per frame "
                  f"({100 * handoff / total:.1f}% of the frame)")
    print(f"  SAPIEN 3 rasteriser (lavapipe){1 / sapien_total:7.2f} frames/s  ({sapien_total * 1000:.1f} ms per frame)")
    for anti_aliasing, threads, _, _, total, _ in runs:
        name = "SMAA" if anti_aliasing == rs.AA_SMAA else "no AA"
        print(f"  qel ({name}, {threads} torch thread(s)) / SAPIEN frames per second: {sapien_total / total:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
