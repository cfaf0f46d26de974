"""Authors a small scene with qel_py_sdk and writes it as scene and camera-profile files.

    python3 examples/author_scene.py [output directory]

Without a directory the files go to a new temporary one. The module must be
importable: put the build's python directory on PYTHONPATH.
"""

import math
import os
import sys
import tempfile

import qel_py_sdk as sdk


def make_profile():
    profile = sdk.CameraProfileAsset()
    profile.set_fov_y(math.radians(45))
    profile.lens.aperture.apertureFStops = 2.8
    profile.sensor.exposure.iso = 400
    profile.colorManagement.toneMapper = sdk.EToneMapper.ACES_1_3
    return profile


def author_scene(profile_name):
    scene = sdk.SceneAsset()
    scene.rootFolder = "./"

    scene.instance_resize(3)
    floor = sdk.InstanceAsset()
    floor.uuid = sdk.generate_uuid()
    floor.name = "floor"
    floor.type = sdk.EInstanceType.Primitive
    floor.primitive_type = sdk.EPrimitiveType.Plane
    floor.scale = sdk.float3(10, 1, 10)
    scene.set_instance(0, floor)

    ball = sdk.InstanceAsset()
    ball.uuid = sdk.generate_uuid()
    ball.name = "ball"
    ball.type = sdk.EInstanceType.Primitive
    ball.primitive_type = sdk.EPrimitiveType.Sphere
    ball.position = sdk.float3(0, 1, 0)
    red = sdk.MaterialAsset()
    red.albedoColor = sdk.float4(0.8, 0.1, 0.1, 1)
    red.metalness = 0.2
    red.set_properties(sdk.EMaterialProperty.AlbedoColor | sdk.EMaterialProperty.Metalness)
    ball.matOverride = red
    scene.set_instance(1, ball)

    chair = sdk.InstanceAsset()
    chair.uuid = sdk.generate_uuid()
    chair.name = "chair"
    chair.mesh_uri = "models/chair.glb"
    chair.position = sdk.float3(2, 0, -1)
    chair.rotation = sdk.quaternion(0, math.sin(math.pi / 8), 0, math.cos(math.pi / 8))
    scene.set_instance(2, chair)

    scene.camera_resize(1)
    camera = sdk.CameraAsset()
    camera.uuid = sdk.generate_uuid()
    camera.position = sdk.float3(0, 1.5, 6)
    camera.resolution = sdk.uint2(1280, 720)
    camera.spp = 4
    camera.denoise = True  # the path tracers' few samples come out smooth
    camera.antiAliasing = sdk.EAntiAliasing.FXAA
    camera.cameraProfileURI = profile_name
    scene.set_camera(0, camera)

    scene.light_resize(2)
    sun = sdk.LightAsset()
    sun.uuid = sdk.generate_uuid()
    sun.type = sdk.ELightType.Directional
    sun.directional_direction = sdk.float3(-0.3, -1, -0.2)
    sun.intensity = 3
    scene.set_light(0, sun)
    lamp = sdk.LightAsset()
    lamp.uuid = sdk.generate_uuid()
    lamp.type = sdk.ELightType.Point
    lamp.point_position = sdk.float3(1, 2.5, 1)
    lamp.point_range = 8
    lamp.unit = sdk.ELightUnit.Lumen
    lamp.intensity = 800
    lamp.color = sdk.float3(1, 0.85, 0.7)
    scene.set_light(1, lamp)

    scene.env_map_resize(1)
    sky = sdk.EnvironmentMapAsset()
    sky.uuid = sdk.generate_uuid()
    sky.texture = "hdri/sky.hdr"
    sky.multiplier = 0.5
    scene.set_env_map(0, sky)
    return scene


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else tempfile.mkdtemp(prefix="qel_scene_")
    os.makedirs(out_dir, exist_ok=True)
    sdk.startup()
    try:
        profile_name = "camera_profile.json"
        sdk.export_camera_profile_file(os.path.join(out_dir, profile_name), make_profile())
        scene = author_scene(profile_name)
        scene_path = os.path.join(out_dir, "scene.json")
        sdk.export_scene_file(scene_path, scene)

        check = sdk.SceneAsset()
        if not sdk.import_scene_file(scene_path, check):
            print(f"could not read back {scene_path}", file=sys.stderr)
            return 1
        print(f"wrote {scene_path}: {check!r}")
        del scene, check
    finally:
        sdk.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
