"""The scene of the camera batch benchmark, written for qel and built for
SAPIEN: the glTF model with PBR textures of forward_frame_benchmark.py, a sun,
an ambient term and cameras on an arc in front of the model. The host CUDA
driver is loaded here, before the renderer binds "libcuda.so.1".
"""

import ctypes
import math
import os
import shutil
import struct

HOST_CUDA = os.environ.get("QEL_HOST_CUDA_LIBRARY", "")
cuda = ctypes.CDLL(HOST_CUDA if HOST_CUDA else "libcuda.so.1", mode=ctypes.RTLD_GLOBAL)

import qel_py_sdk as sdk  # noqa: E402

MODEL_DIR = "/usr/share/assimp/models/glTF2/ClearCoat-glTF"
MODEL_FILE = "ClearCoatTest.gltf"
# The model lies in the z = 0 plane of its file facing +z: x in [-7.4, 3.1], y in [-6.3, 6.9].
TARGET = (-2.13, 0.3, 0.5)
DISTANCE = 16.0
FOV_Y = math.pi / 3  # what a camera without a profile sees (24 mm sensor, 20.78 mm lens)
SUN_DIRECTION = (-0.3, -0.4, -1.0)
SUN_INTENSITY = 3.0
AMBIENT = 0.3
# The mesh import maps file axes (x, y, z) to (-z, y, x); the instance turns the model back.
MODEL_ROTATION = (0.0, math.sqrt(0.5), 0.0, math.sqrt(0.5))
# Values of the camera record's anti-aliasing mode.
AA_SMAA, AA_MSAA_4X, AA_NONE = "smaa", "msaa_4x", "none"


def check(result, what):
    if result != 0:
        raise RuntimeError(f"{what} failed with CUDA error {result}")


def cuda_context():
    """The caller's context, current on this thread, as a CUDA program keeps it."""
    check(cuda.cuInit(0), "cuInit")
    device, context = ctypes.c_int(0), ctypes.c_void_p()
    check(cuda.cuDeviceGet(ctypes.byref(device), 0), "cuDeviceGet")
    check(cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), device), "cuDevicePrimaryCtxRetain")
    check(cuda.cuCtxPushCurrent_v2(context), "cuCtxPushCurrent")


class CudaBuffer:
    def __init__(self, size):
        pointer = ctypes.c_uint64()
        check(cuda.cuMemAlloc_v2(ctypes.byref(pointer), ctypes.c_size_t(size)), "cuMemAlloc")
        self.pointer, self.size = pointer.value, size

    def write_floats(self, values):
        data = struct.pack(f"<{len(values)}f", *values)
        check(cuda.cuMemcpyHtoD_v2(ctypes.c_uint64(self.pointer), data, ctypes.c_size_t(len(data))), "cuMemcpyHtoD")

    def copy_from(self, other):
        check(cuda.cuMemcpyDtoD_v2(ctypes.c_uint64(self.pointer), ctypes.c_uint64(other.pointer),
                                   ctypes.c_size_t(min(self.size, other.size))), "cuMemcpyDtoD")

    def free(self):
        check(cuda.cuMemFree_v2(ctypes.c_uint64(self.pointer)), "cuMemFree")


def ring_pose(index, count):
    """Camera `index` of `count` on an arc in front of the model, looking at it:
    position and rotation (x, y, z, w) about y; the camera looks down its -z."""
    angle = 0.0 if count == 1 else (index / (count - 1) - 0.5) * math.radians(70)
    position = (TARGET[0] + DISTANCE * math.sin(angle), TARGET[1], TARGET[2] + DISTANCE * math.cos(angle))
    return position, (0.0, math.sin(angle / 2), 0.0, math.cos(angle / 2))


def write_constant_sky(path, radiance, size=8):
    """A constant environment of `radiance` as a flat Radiance HDR file."""
    mantissa, exponent = math.frexp(radiance)
    texel = bytes((int(mantissa * 256),) * 3 + (exponent + 128,))
    with open(path, "wb") as f:
        f.write(f"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {size} +X {2 * size}\n".encode())
        f.write(texel * (2 * size * size))


def write_qel_scene(directory, cameras, width, height, anti_aliasing):
    """Writes directory/scene.json with the model copied under the scene's root
    (asset paths stay inside it), `cameras` ring cameras of width x height."""
    shutil.copytree(MODEL_DIR, os.path.join(directory, "model"), dirs_exist_ok=True)
    write_constant_sky(os.path.join(directory, "sky.hdr"), AMBIENT)
    sdk.startup()
    scene = sdk.SceneAsset()
    scene.rootFolder = "./"
    scene.instance_resize(1)
    model = sdk.InstanceAsset()
    model.uuid = 1001
    model.name = "model"
    model.mesh_uri = "model/" + MODEL_FILE
    model.rotation = sdk.quaternion(*MODEL_ROTATION)
    scene.set_instance(0, model)
    scene.camera_resize(cameras)
    for index in range(cameras):
        position, rotation = ring_pose(index, cameras)
        camera = sdk.CameraAsset()
        camera.uuid = 2001 + index
        camera.position = sdk.float3(*position)
        camera.rotation = sdk.quaternion(*rotation)
        camera.resolution = sdk.uint2(width, height)
        camera.farPlane = 100
        camera.antiAliasing = sdk.EAntiAliasing.SMAA
        scene.set_camera(index, camera)
    scene.light_resize(1)
    sun = sdk.LightAsset()
    sun.uuid = 3001
    sun.type = sdk.ELightType.Directional
    sun.directional_direction = sdk.float3(*SUN_DIRECTION)
    sun.intensity = SUN_INTENSITY
    scene.set_light(0, sun)
    scene.env_map_resize(1)
    sky = sdk.EnvironmentMapAsset()
    sky.uuid = 4001
    sky.texture = "sky.hdr"
    scene.set_env_map(0, sky)
    path = os.path.join(directory, "scene.json")
    sdk.export_scene_file(path, scene)
    del scene
    sdk.shutdown()
    if anti_aliasing != AA_SMAA:
        # The module's enumeration names only the screen-space modes; the file holds all of them.
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace('"anti_aliasing": "smaa"', f'"anti_aliasing": "{anti_aliasing}"'))
    return path


def sapien_scene(cameras, width, height):
    """The same model, sun, ambient term and cameras in a SAPIEN scene."""
    import numpy as np
    import sapien
    scene = sapien.Scene()
    scene.set_ambient_light([AMBIENT] * 3)
    scene.add_directional_light(list(SUN_DIRECTION), [SUN_INTENSITY] * 3, shadow=True)
    builder = scene.create_actor_builder()
    builder.add_visual_from_file(os.path.join(MODEL_DIR, MODEL_FILE))
    builder.build_kinematic(name="model")
    views = []
    for index in range(cameras):
        position, (x, y, z, w) = ring_pose(index, cameras)
        camera = scene.add_camera(f"camera{index}", width, height, FOV_Y, 0.1, 100)
        # SAPIEN's cameras look down their +x with +z up: turn -z-forward/+y-up into that, then about y.
        to_sapien = sapien.Pose(q=[0.5, -0.5, 0.5, 0.5])  # (w, x, y, z)
        camera.entity.set_pose(sapien.Pose(p=list(position), q=[w, x, y, z]) * to_sapien)
        views.append(camera)
    return scene, views, np

