"""Renders a scene authored with qel_py_sdk through qel_py_renderer on the CUDA
driver, moving a rigid body and a camera through CUDA buffers between frames.

    python3 examples/render_demo.py [output directory]

Writes every camera's frames as PNG files in each of the four render modes
(Forward, FastPathTracer, RefPathTracer and Debug). The cameras ask for the
denoiser, so the path tracers' frames are denoised ("..._denoised.png"); the
path tracers render once more with the cameras' denoise flag off
("..._raw.png") for comparison, and the demo tells whether the denoiser ran
(the renderer finds OpenImageDenoise through QEL_OIDN_LIBRARY, else the one
that tools/setup.sh installs into .deps/venv). It casts a ray and picks a
pixel, encodes a short clip of the first camera with qel_py_video_encoder into
"demo.h264", and prints what it did. The modules must be importable (the
build's python directory on PYTHONPATH). Without a GPU the CUDA driver is our
host-memory driver: set QEL_HOST_CUDA_LIBRARY to its file
(<build>/host_cuda/libcuda.so.1), which is loaded before the renderer binds
"libcuda.so.1".
"""

import ctypes
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HOST_CUDA = os.environ.get("QEL_HOST_CUDA_LIBRARY", "")
cuda = ctypes.CDLL(HOST_CUDA if HOST_CUDA else "libcuda.so.1", mode=ctypes.RTLD_GLOBAL)

import qel_py_sdk as sdk  # noqa: E402  (float2, float3 and uint2 come from it)
import qel_py_renderer as qr  # noqa: E402
import qel_py_video_encoder as ve  # noqa: E402

WIDTH, HEIGHT = 320, 240
BALL_UUID = 1002


def check(result, what):
    if result != 0:
        raise RuntimeError(f"{what} failed with CUDA error {result}")


class CudaBuffer:
    """Device memory the caller owns and fills, as a simulation would."""

    def __init__(self, size):
        pointer = ctypes.c_uint64()
        check(cuda.cuMemAlloc_v2(ctypes.byref(pointer), ctypes.c_size_t(size)), "cuMemAlloc")
        self.pointer = pointer.value

    def write_floats(self, values):
        self.write_bytes(struct.pack(f"<{len(values)}f", *values))

    def write_bytes(self, data):
        check(cuda.cuMemcpyHtoD_v2(ctypes.c_uint64(self.pointer), data, ctypes.c_size_t(len(data))), "cuMemcpyHtoD")

    def free(self):
        check(cuda.cuMemFree_v2(ctypes.c_uint64(self.pointer)), "cuMemFree")


def write_png(path, frame):
    """frame: a (H, W, 3) uint8 tensor."""
    height, width, _ = frame.shape
    raw = frame.contiguous().numpy().tobytes()
    rows = b"".join(b"\x00" + raw[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def write_sky_hdr(path, width=256, height=128):
    """A small sky as a Radiance HDR file (flat RGBE): blue above, a bright
    horizon, dim brown ground below."""
    def rgbe(r, g, b):
        m = max(r, g, b)
        if m < 1e-32:
            return b"\0\0\0\0"
        mantissa, exponent = math.frexp(m)
        scale = mantissa * 256.0 / m
        return bytes((int(r * scale), int(g * scale), int(b * scale), exponent + 128))

    rows = []
    for j in range(height):
        up = math.cos((j + 0.5) / height * math.pi)  # +1 at the top row
        t = max(up, 0.0) ** 0.5
        sky = (0.9 * (1 - t) + 0.25 * t, 0.9 * (1 - t) + 0.45 * t, 0.95 * (1 - t) + 0.9 * t)
        # The ground fades in below the horizon: no hard edge for the filtered sky to step over.
        g = min(max(-up / 0.15, 0.0), 1.0)
        colour = tuple(a * (1 - g) + b * g for a, b in zip(sky, (0.35, 0.3, 0.25)))
        rows.append(rgbe(*colour) * width)
    with open(path, "wb") as f:
        f.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {height} +X {width}\n".encode())
        f.write(b"".join(rows))


def material(albedo, roughness, metalness):
    m = sdk.MaterialAsset()
    for flag in (sdk.EMaterialProperty.AlbedoColor, sdk.EMaterialProperty.PerceptualRoughness,
                 sdk.EMaterialProperty.Metalness):
        m.set_properties(flag)
    m.albedoColor = sdk.float4(*albedo, 1.0)
    m.perceptualRoughness = roughness
    m.metalness = metalness
    return m


def quaternion_y(angle):
    return (0.0, math.sin(angle / 2), 0.0, math.cos(angle / 2))


def author_scene(path, denoise):
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.rootFolder = "./"
    scene.instance_resize(3)
    for index, (uuid, name, kind, position, scale, surface) in enumerate([
            (1001, "floor", sdk.EPrimitiveType.Plane, sdk.float3(0, -1, 0), sdk.float3(10, 1, 10),
             material((0.7, 0.7, 0.68), 0.8, 0.0)),
            (BALL_UUID, "ball", sdk.EPrimitiveType.Sphere, sdk.float3(1.5, 0, 0), sdk.float3(1, 1, 1),
             material((0.85, 0.2, 0.1), 0.35, 0.0)),
            (1003, "crate", sdk.EPrimitiveType.Box, sdk.float3(-1.5, 0, 0), sdk.float3(1, 1, 1),
             material((0.95, 0.75, 0.3), 0.3, 1.0))]):
        instance = sdk.InstanceAsset()
        instance.matOverride = surface
        instance.uuid = uuid
        instance.name = name
        instance.type = sdk.EInstanceType.Primitive
        instance.primitive_type = kind
        instance.position = position
        instance.scale = scale
        scene.set_instance(index, instance)
    scene.camera_resize(2)
    for index, position in enumerate([sdk.float3(0, 1, 7), sdk.float3(6, 2, 6)]):
        camera = sdk.CameraAsset()
        camera.uuid = 2001 + index
        camera.position = position
        camera.rotation = sdk.quaternion(*quaternion_y(0 if index == 0 else math.pi / 4))
        camera.resolution = sdk.uint2(WIDTH, HEIGHT)
        # The two screen-space filters, one per camera.
        camera.antiAliasing = sdk.EAntiAliasing.SMAA if index == 0 else sdk.EAntiAliasing.FXAA
        camera.denoise = denoise
        scene.set_camera(index, camera)
    scene.light_resize(1)
    sun = sdk.LightAsset()
    sun.uuid = 3001
    sun.type = sdk.ELightType.Directional
    sun.directional_direction = sdk.float3(-0.3, -1, -0.4)
    sun.intensity = 3
    scene.set_light(0, sun)
    sky_path = os.path.join(os.path.dirname(os.path.abspath(path)), "sky.hdr")
    write_sky_hdr(sky_path)
    scene.env_map_resize(1)
    sky = sdk.EnvironmentMapAsset()
    sky.uuid = 4001
    sky.texture = sky_path
    scene.set_env_map(0, sky)
    sdk.export_scene_file(path, scene)
    del scene
    sdk.shutdown()


def run_mode(mode, scene_path, out_dir, variant=""):
    """Renders every camera's frames in one mode; returns (path, frame) pairs.
    A variant ("denoised", "raw") ends the file names and labels the lines."""
    label = f"{mode.name} ({variant})" if variant else mode.name
    suffix = f"_{variant}" if variant else ""
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth = WIDTH
    params.maxViewportHeight = HEIGHT
    params.renderMode = mode
    renderer.startup(params)
    written = []
    buffers = []
    try:
        if not renderer.load_scene_from_file(scene_path):
            print(f"{label}: the scene did not load")
            return written
        desc = qr.BridgeUpdateDesc()
        desc.numRigidGeom = 1
        desc.numCameras = 2
        desc.reference_resize(1)
        ball = qr.SceneReference()
        ball.targetUUID = BALL_UUID
        ball.nodeName = "ball"
        desc.set_reference(0, ball)
        renderer.set_env_map(0)
        renderer.allocate_scene_buffers(desc)
        del desc  # its list goes back to the engine before shutdown

        positions, rotations = CudaBuffer(12), CudaBuffer(16)
        camera_positions, camera_rotations = CudaBuffer(24), CudaBuffer(32)
        buffers = [positions, rotations, camera_positions, camera_rotations]
        data = qr.BridgeUpdateData()
        data.numRigidGeom = 1
        data.rigidGeomPosPtr, data.rigidGeomRotPtr = positions.pointer, rotations.pointer
        data.numCameras = 2
        data.camPosPtr, data.camRotPtr = camera_positions.pointer, camera_rotations.pointer
        for frame in range(3):
            # The ball rises and the first camera swings around the scene.
            positions.write_floats([1.5, 0.6 * frame, 0])
            rotations.write_floats([0, 0, 0, 1])
            angle = 0.25 * frame
            camera_positions.write_floats([7 * math.sin(angle), 1, 7 * math.cos(angle), 6, 2, 6])
            camera_rotations.write_floats(list(quaternion_y(angle)) + list(quaternion_y(math.pi / 4)))
            renderer.update_scene_buffers(data)
            renderer.update()
            print(f"{label}: frame {frame}: ball moved to (1.5, {0.6 * frame:.1f}, 0), camera 0 to "
                  f"({7 * math.sin(angle):.2f}, 1, {7 * math.cos(angle):.2f}) through CUDA buffers")
            for camera in range(2):
                image = renderer.render_frame(camera)
                if image is None:
                    print(f"{label}: camera {camera} was not rendered")
                    return written
                path = os.path.join(out_dir, f"{mode.name.lower()}_camera{camera}_frame{frame}{suffix}.png")
                write_png(path, image)
                written.append((path, image))

        hit_position, hit_ref = sdk.float3(0, 0, 0), qr.SceneReference()
        hit = renderer.trace_ray(sdk.float3(1.5, 1.2, 10), sdk.float3(0, 0, -1), sdk.float2(0, 100), hit_position,
                                 hit_ref)
        print(f"{label}: ray down -z at x=1.5, y=1.2 hit={hit} at {hit_position} "
              f"node '{hit_ref.nodeName}' (uuid {hit_ref.targetUUID})")
        # The first pixel of a coarse scan of camera 0 that shows the ball.
        found = None
        for y in range(HEIGHT // 16, HEIGHT, HEIGHT // 8):
            for x in range(WIDTH // 16, WIDTH, WIDTH // 8):
                if renderer.pick_pixel(0, sdk.uint2(x, y), hit_position, hit_ref) and hit_ref.nodeName == "ball":
                    found = (x, y)
                    break
            if found:
                break
        print(f"{label}: picking camera 0: the ball is under pixel {found} at {hit_position}"
              if found else f"{label}: picking camera 0: the ball is under none of the scanned pixels")
        missed = renderer.pick_pixel(0, sdk.uint2(0, 0), hit_position, hit_ref)
        print(f"{label}: pixel (0, 0) of camera 0 (sky) picked={missed}")
        renderer.unload_scene()
    finally:
        for b in buffers:
            b.free()
        renderer.shutdown()
    return written


def encode_clip(scene_path, out_dir, frames=60):
    """Renders the first camera swinging around the scene and encodes the frames
    to H.264 on the GPU, as a pipeline that records its runs would."""
    renderer = qr.QelRenderer()
    params = qr.BridgeStartupParams()
    params.maxViewportWidth, params.maxViewportHeight = WIDTH, HEIGHT
    params.renderMode = qr.ERenderMode.Forward
    renderer.startup(params)
    encoder = ve.GPUVideoEncoder()
    settings = ve.VideoEncoderStartupParams()
    settings.frameWidth, settings.frameHeight = WIDTH, HEIGHT
    settings.frameRate = 30
    settings.bitrate = 4_000_000
    encoder.startup(settings)
    path = os.path.join(out_dir, "demo.h264")
    buffers, total = [], 0
    try:
        if not renderer.load_scene_from_file(scene_path):
            print("video: the scene did not load")
            return None
        desc = qr.BridgeUpdateDesc()
        desc.numCameras = 1
        renderer.allocate_scene_buffers(desc)
        del desc
        camera_positions, camera_rotations = CudaBuffer(12), CudaBuffer(16)
        frame_buffer = CudaBuffer(WIDTH * HEIGHT * 3)  # the encoder reads frames from CUDA memory
        buffers = [camera_positions, camera_rotations, frame_buffer]
        data = qr.BridgeUpdateData()
        data.numCameras = 1
        data.camPosPtr, data.camRotPtr = camera_positions.pointer, camera_rotations.pointer
        output = ctypes.create_string_buffer(max(encoder.max_buffer_size(), 1))
        with open(path, "wb") as stream:
            for frame in range(frames):
                angle = 2 * math.pi * frame / frames
                camera_positions.write_floats([7 * math.sin(angle), 1.5, 7 * math.cos(angle)])
                camera_rotations.write_floats(list(quaternion_y(angle)))
                renderer.update_scene_buffers(data)
                renderer.update()
                image = renderer.render_frame(0)
                if image is None:
                    print("video: the frame was not rendered")
                    return None
                if image.device.type == "cuda":
                    pointer = image.data_ptr()
                else:  # frames of the host-memory driver come back as CPU tensors
                    frame_buffer.write_bytes(image.contiguous().numpy().tobytes())
                    pointer = frame_buffer.pointer
                n = encoder.encode_frame_srgb_to_cpu(pointer, ctypes.addressof(output))
                stream.write(output.raw[:n])
                total += n
        renderer.unload_scene()
    finally:
        for b in buffers:
            b.free()
        encoder.shutdown()
        renderer.shutdown()
    print(f"video: encoded {frames} frames of camera 0 ({total} bytes of H.264) to {path}")
    if shutil.which("ffprobe"):
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path],
                               capture_output=True, text=True)
        print(f"video: ffprobe reads codec, width, height, frames = {probe.stdout.strip()}")
    return path


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else tempfile.mkdtemp(prefix="qel_demo_")
    os.makedirs(out_dir, exist_ok=True)
    check(cuda.cuInit(0), "cuInit")
    # The caller's own context, current on this thread, as a CUDA program keeps it.
    device, context = ctypes.c_int(0), ctypes.c_void_p()
    check(cuda.cuDeviceGet(ctypes.byref(device), 0), "cuDeviceGet")
    check(cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), device), "cuDevicePrimaryCtxRetain")
    check(cuda.cuCtxPushCurrent_v2(context), "cuCtxPushCurrent")
    scene_path = os.path.join(out_dir, "scene.json")
    raw_scene_path = os.path.join(out_dir, "scene_raw.json")
    author_scene(scene_path, denoise=True)
    author_scene(raw_scene_path, denoise=False)
    print(f"authored {scene_path} (cameras denoised) and {raw_scene_path} (the same, not denoised)")
    written = []
    missing = []
    pairs = []  # (denoised, raw) frames of the path tracers
    for mode in (qr.ERenderMode.Forward, qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer,
                 qr.ERenderMode.Debug):
        if mode in (qr.ERenderMode.FastPathTracer, qr.ERenderMode.RefPathTracer):
            denoised = run_mode(mode, scene_path, out_dir, "denoised")
            raw = run_mode(mode, raw_scene_path, out_dir, "raw")
            pairs += [(d[1], r[1]) for d, r in zip(denoised, raw)]
            runs = [denoised, raw]
        else:
            runs = [run_mode(mode, scene_path, out_dir)]
        if not all(runs):
            missing.append(mode.name)
        written += [frame for run in runs for frame in run]
    for path, _ in written:
        print(f"  {path}")
    print(f"wrote {len(written)} PNG files to {out_dir}")
    if missing:
        print(f"no frames in {', '.join(missing)}")
    # Python is not told whether the denoiser loaded; the frames tell. The same
    # scene renders the same pixels, so a denoised frame equal to its raw one
    # means the denoiser did not run.
    if pairs and all(d.equal(r) for d, r in pairs):
        print("denoiser: OpenImageDenoise could not be loaded, so the *_denoised.png frames are not denoised (they "
              "equal the *_raw.png ones); set QEL_OIDN_LIBRARY to libOpenImageDenoise.so.2 or its directory")
    elif pairs:
        print("denoiser: OpenImageDenoise found; the path tracers' *_denoised.png frames are denoised, "
              "their *_raw.png frames are not")
    clip = encode_clip(scene_path, out_dir)
    return 0 if written and not missing and clip else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
