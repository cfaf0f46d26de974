"""Samples per second of path tracers on one 512 x 512 view, side by side in one
run on the same machine: qel's RefPathTracer mode through qel_py_renderer on
our host CUDA driver and lavapipe, SAPIEN 3's ray-tracing camera on the same
Vulkan device, and Mitsuba 3's path tracer in its LLVM variant (llvm_ad_rgb)
on the CPU. Same model (the Forward frame benchmark's ClearCoatTest.gltf from
Debian's assimp-testmodels), camera, constant sky and one directional light,
the same samples per pixel and path depth, no denoiser. A frame includes
handing the image to the caller; samples per second are pixels x spp over the
median frame time.

Mitsuba cannot read glTF: the test turns the model's meshes (as trimesh loads
them) into PLY files with one grey Lambert material, so its figure is of the
geometry with simpler materials.

    QEL_HOST_CUDA_LIBRARY=<build>/host_cuda/libcuda.so.1 PYTHONPATH=<build>/python \\
    DRJIT_LIBLLVM_PATH=/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1 \\
        .deps/venv/bin/python benchmarks/ref_path_tracer_benchmark.py [spp] [frames]
"""

import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_frame_benchmark import (EYE, FOV_Y, MODEL, SHOW, SIZE, SKY, SUN, qel_session, sapien_view,  # noqa: E402
                                     timed, write_png)

DEPTH = 8  # bounces after the camera ray
SUN_IRRADIANCE = 3.0  # the Forward benchmark's light


def qel_frame_s(spp, frames, directory):
    with qel_session(directory, {"spp": spp, "denoise": False}, "RefPathTracer", "path_tracer") as renderer:

        def frame():
            renderer.update()
            image = renderer.render_frame(0)
            if image is None:
                raise RuntimeError("no frame")
            return image

        seconds = timed(frame, frames) / 1000.0
        if SHOW:
            write_png(os.path.join(SHOW, "qel_ref_path_tracer.png"), frame().numpy()[:, :, :3])
        return seconds


def sapien_frame_s(spp, frames):
    import sapien

    sapien.render.set_camera_shader_dir("rt")
    sapien.render.set_ray_tracing_samples_per_pixel(spp)
    sapien.render.set_ray_tracing_path_depth(DEPTH + 1)
    sapien.render.set_ray_tracing_denoiser("none")
    frame = sapien_view()
    return timed(frame, frames) / 1000.0


def mitsuba_frame_s(spp, frames, directory):
    import mitsuba as mi
    import trimesh

    mi.set_variant("llvm_ad_rgb")
    shapes = {}
    loaded = trimesh.load(MODEL, force="scene")
    for i, geometry in enumerate(loaded.dump()):
        ply = os.path.join(directory, f"mesh{i}.ply")
        geometry.export(ply)
        shapes[f"mesh{i}"] = {"type": "ply", "filename": ply,
                              "bsdf": {"type": "diffuse", "reflectance": {"type": "rgb", "value": [0.8] * 3}}}
    target = [EYE[0], EYE[1], EYE[2] - 1.0]
    norm = math.sqrt(sum(c * c for c in SUN))
    scene = mi.load_dict({
        "type": "scene",
        "integrator": {"type": "path", "max_depth": DEPTH + 2},
        "sensor": {"type": "perspective", "fov": math.degrees(FOV_Y), "fov_axis": "y",
                   "to_world": mi.ScalarTransform4f().look_at(origin=list(EYE), target=target, up=[0, 1, 0]),
                   "film": {"type": "hdrfilm", "width": SIZE, "height": SIZE, "rfilter": {"type": "box"}},
                   "sampler": {"type": "independent", "sample_count": spp}},
        "sky": {"type": "constant", "radiance": {"type": "rgb", "value": [SKY] * 3}},
        "sun": {"type": "directional", "direction": [c / norm for c in SUN],
                "irradiance": {"type": "rgb", "value": [SUN_IRRADIANCE] * 3}},
        **shapes,
    })

    def frame():
        image = mi.render(scene, spp=spp)
        return image.numpy()  # waits for the kernels and hands the image over

    return timed(frame, frames) / 1000.0


def main(argv):
    spp = int(argv[1]) if len(argv) > 1 else 16
    frames = int(argv[2]) if len(argv) > 2 else 5
    samples = SIZE * SIZE * spp
    results = {}
    with tempfile.TemporaryDirectory(prefix="qel_pt_bench_") as directory:
        results["qel RefPathTracer (lavapipe)"] = samples / qel_frame_s(spp, frames, directory)
        results["SAPIEN 3 ray-tracing camera (lavapipe)"] = samples / sapien_frame_s(spp, frames)
        results["Mitsuba 3 llvm_ad_rgb (CPU)"] = samples / mitsuba_frame_s(spp, frames, directory)
    print(f"{os.path.basename(MODEL)}, {SIZE}x{SIZE}, {spp} spp, path depth {DEPTH}, median of {frames} frames")
    for name, rate in results.items():
        print(f"  {name:40s} {rate / 1e6:8.3f} M samples/s")
    ours = results["qel RefPathTracer (lavapipe)"]
    for peer in ("SAPIEN 3 ray-tracing camera (lavapipe)", "Mitsuba 3 llvm_ad_rgb (CPU)"):
        print(f"  qel / {peer}: {ours / results[peer]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
