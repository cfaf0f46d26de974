"""One 512 x 512 frame of a textured PBR glTF model: qel's Forward mode through
qel_py_renderer beside SAPIEN's rasterising camera (same lavapipe device) and
pyrender on Mesa's EGL, on the same model, camera, sun and ambient term.

    QEL_HOST_CUDA_LIBRARY=$PWD/build-release/host_cuda/libcuda.so.1 \\
    LD_LIBRARY_PATH=build-release/host_cuda PYTHONPATH=build-release/python \\
    .deps/venv/bin/python benchmarks/forward_frame_benchmark.py [frames] [png directory]

A frame is what a caller waits for before holding the image in its own memory:
qel's update and render_frame (a CPU tensor); SAPIEN's update_render,
take_picture and get_picture("Color"); pyrender's render. qel runs twice, with
4x multisampling and with SMAA (the camera record holds one of them).
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_peers_scene as rs  # noqa: E402  (loads the CUDA driver first)
import qel_py_renderer as qr  # noqa: E402

SIZE = 512


def timed(frames, render):
    for _ in range(3):
        image = render()
    times = []
    for _ in range(frames):
        start = time.perf_counter()
        image = render()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000, image


def qel_frame(frames, anti_aliasing, directory):
    path = rs.write_qel_scene(directory, 1, SIZE, SIZE, anti_aliasing)
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = params.maxViewportHeight = SIZE
    params.renderMode = qr.ERenderMode.Forward
    renderer.startup(params)
    try:
        if not renderer.load_scene_from_file(path):
            raise RuntimeError("qel: the scene did not load")
        renderer.set_env_map(0)
        desc = qr.BridgeUpdateDesc()
        renderer.allocate_scene_buffers(desc)
        del desc

        def render():
            renderer.update()
            image = renderer.render_frame(0)
            if image is None:
                raise RuntimeError("qel: no frame")
            return image.numpy()
        result = timed(frames, render)
        renderer.unload_scene()
        return result
    finally:
        renderer.shutdown()


def sapien_frame(frames):
    scene, (camera,), _ = rs.sapien_scene(1, SIZE, SIZE)

    def render():
        scene.update_render()
        camera.take_picture()
        return camera.get_picture("Color")
    ms, image = timed(frames, render)
    return ms, (image[..., :3].clip(0, 1) * 255).astype("uint8")


def pyrender_frame(frames):
    scene, renderer, _ = rs.pyrender_scene(SIZE, SIZE)
    try:
        return timed(frames, lambda: renderer.render(scene)[0])
    finally:
        renderer.delete()


def write_png(path, image):
    import cv2
    cv2.imwrite(path, image[..., ::-1])


def main(argv):
    frames = int(argv[1]) if len(argv) > 1 else 20
    png_dir = argv[2] if len(argv) > 2 else None
    rs.cuda_context()
    results = {}
    with tempfile.TemporaryDirectory(prefix="qel_bench_") as directory:
        for aa in (rs.AA_MSAA_4X, rs.AA_SMAA):
            results[f"qel Forward, {aa}"] = qel_frame(frames, aa, directory)
    results["SAPIEN 3 rasteriser (lavapipe)"] = sapien_frame(frames)
    results["pyrender (Mesa EGL, llvmpipe)"] = pyrender_frame(frames)
    print(f"{SIZE}x{SIZE}, {rs.MODEL_DIR}/{rs.MODEL_FILE}, median of {frames} frames")
    peers = [k for k in results if not k.startswith("qel")]
    for name, (ms, image) in results.items():
        line = f"  {name:34s} {ms:8.1f} ms"
        if name.startswith("qel"):
            line += "".join(f"   {results[p][0] / ms:5.2f}x faster than {p.split(' ')[0]}" for p in peers)
        print(line)
        if png_dir:
            os.makedirs(png_dir, exist_ok=True)
            write_png(os.path.join(png_dir, name.split(",")[0].split(" ")[0].lower() +
                                   ("_" + name.split(", ")[1] if "," in name else "") + ".png"), image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
