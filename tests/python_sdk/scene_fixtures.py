"""A whole scene authored through the SDK, and the JSON the writer must make of it."""

import qel_py_sdk as sdk

P = sdk.EMaterialProperty
# Rotations that stay bit-exact when the reader normalises them.
ROTATIONS = [(0, 0, 0, 1), (0, 1, 0, 0), (0.5, 0.5, 0.5, 0.5), (0.5, -0.5, 0.5, -0.5)]


def q(values):
    return sdk.quaternion(*values)


def full_override():
    m = sdk.MaterialAsset()
    m.opacity = sdk.EMaterialOpacity.Transparent
    m.clipping = sdk.EMaterialClipping.On
    m.sidedness = sdk.EMaterialSidedness.Double
    m.normalMode = sdk.ENormalMode.Mirror
    m.features = sdk.EMaterialFeatures.Anisotropy
    m.albedoColor = sdk.float4(0.25, 0.5, 0.75, 0.5)
    m.emission = sdk.float3(1, 0.5, 0)
    m.perceptualRoughness = 0.3
    m.metalness = 0.9
    m.cutOff = 0.25
    m.anisotropy = -0.5
    m.uvScale = sdk.float2(2, 4)
    m.albedoTexture = "textures/albedo.png"
    m.normalTexture = "textures/normal.png"
    m.armTexture = "textures/arm.png"
    m.emissionTexture = "textures/emission.png"
    m.sampler = "aniso16_mirror"
    for flag in sdk.EMaterialProperty:
        m.set_properties(flag)
    return m


def build_scene():
    scene = sdk.SceneAsset()
    scene.rootFolder = "assets/"

    instances = []
    primitive = sdk.InstanceAsset()
    primitive.type = sdk.EInstanceType.Primitive
    primitive.primitive_type = sdk.EPrimitiveType.Capsule
    primitive.matOverride = full_override()
    instances.append(primitive)
    dynamic = sdk.InstanceAsset()
    dynamic.type = sdk.EInstanceType.DynamicMesh
    dynamic.dynamicMesh_numVertices = 1024
    dynamic.dynamicMesh_numTriangles = 2000
    dynamic.dynamicMesh_dynamicConnectivity = True
    dynamic.smooth = True
    some = sdk.MaterialAsset()
    some.metalness = 0.5
    some.normalMode = sdk.ENormalMode.Off
    some.set_properties(P.Metalness | P.NormalMode)
    dynamic.matOverride = some
    instances.append(dynamic)
    mesh = sdk.InstanceAsset()
    mesh.mesh_uri = "models/chair.glb"
    mesh.convertAxis = True
    instances.append(mesh)
    subscene = sdk.InstanceAsset()
    subscene.type = sdk.EInstanceType.SubScene
    subscene.subscene_uri = "scenes/room.json"
    instances.append(subscene)
    for n, instance in enumerate(instances):
        instance.uuid = 1000 + n
        instance.name = f"instance {n}"
        instance.position = sdk.float3(n, -n, 0.125 * n)
        instance.rotation = q(ROTATIONS[n % len(ROTATIONS)])
        instance.scale = sdk.float3(1, 2, 0.5)
    scene.instance_resize(len(instances))
    for n, instance in enumerate(instances):
        scene.set_instance(n, instance)

    cameras = []
    for n, profile in enumerate(["profiles/wide.json", ""]):
        camera = sdk.CameraAsset()
        camera.uuid = 2000 + n
        camera.position = sdk.float3(0, 1.5, -4 - n)
        camera.rotation = q(ROTATIONS[n + 1])
        camera.resolution = sdk.uint2(1280, 720 + n)
        camera.nearPlane = 0.05
        camera.farPlane = 500
        camera.spp = 16
        camera.denoise = n == 0
        camera.antiAliasing = sdk.EAntiAliasing.SMAA if n == 0 else sdk.EAntiAliasing.FXAA
        camera.cameraProfileURI = profile
        cameras.append(camera)
    scene.camera_resize(len(cameras))
    for n, camera in enumerate(cameras):
        scene.set_camera(n, camera)

    lights = []
    sun = sdk.LightAsset()
    sun.type = sdk.ELightType.Directional
    sun.directional_direction = sdk.float3(0, -1, 0)
    sun.unit = sdk.ELightUnit.Lux
    lights.append(sun)
    bulb = sdk.LightAsset()
    bulb.type = sdk.ELightType.Point
    bulb.point_position = sdk.float3(1, 2, 3)
    bulb.point_range = 10
    bulb.unit = sdk.ELightUnit.Lumen
    bulb.shadow = False
    lights.append(bulb)
    spot = sdk.LightAsset()
    spot.type = sdk.ELightType.Spot
    spot.spot_position = sdk.float3(-1, 3, 0)
    spot.spot_direction = sdk.float3(0, -1, 0)
    spot.spot_range = 8
    spot.spot_outerAngle = 40
    spot.spot_innerAngle = 25
    spot.unit = sdk.ELightUnit.Candela
    lights.append(spot)
    panel = sdk.LightAsset()
    panel.type = sdk.ELightType.Area
    panel.area_position = sdk.float3(0, 4, 0)
    panel.area_rotation = q(ROTATIONS[2])
    panel.area_range = 6
    panel.unit = sdk.ELightUnit.Nit
    lights.append(panel)
    for n, light in enumerate(lights):
        light.uuid = 3000 + n
        light.color = sdk.float3(1, 0.75, 0.5)
        light.intensity = 100 * (n + 1)
    scene.light_resize(len(lights))
    for n, light in enumerate(lights):
        scene.set_light(n, light)

    sky = sdk.EnvironmentMapAsset()
    sky.uuid = 4000
    sky.texture = "hdri/sky.hdr"
    sky.rotation = 90
    sky.multiplier = 2
    sky.tint = sdk.float3(1, 0.9, 0.8)
    sky.layout = sdk.EEnvMapLayout.HorizontalCross
    probe = sdk.EnvironmentMapAsset()
    probe.uuid = 4001
    probe.texture = "hdri/room.exr"
    probe.parallax = sdk.EEnvMapParallax.Box
    probe.parallax_box_extent = sdk.float3(4, 3, 5)
    probe.parallax_box_capture_origin = sdk.float3(0, 1, 0)
    probe.parallax_box_world_position = sdk.float3(2, 1.5, 2.5)
    scene.env_map_resize(2)
    scene.set_env_map(0, sky)
    scene.set_env_map(1, probe)

    scene.animation_resize(1)
    animation = scene.get_animation(0)
    animation.uuid = 5000
    animation.targetUUID = 1002
    animation.type = sdk.EAnimationType.Transform
    animation.frame_resize(3)
    for n in range(3):
        frame = animation.get_frame(n)
        frame.timeStamp = 0.5 * n
        frame.transform_position = sdk.float3(n, 0, -n)
        frame.transform_rotation = q(ROTATIONS[n])
        animation.set_frame(n, frame)
    scene.set_animation(0, animation)

    scene.light_field_resize(2)
    for n, kind in enumerate([sdk.ELightFieldType.GaussianField, sdk.ELightFieldType.SparseGrid]):
        field = sdk.LightFieldAsset()
        field.uuid = 6000 + n
        field.type = kind
        field.uri = f"fields/field{n}.bin"
        field.position = sdk.float3(n, 0, 0)
        field.rotation = q(ROTATIONS[3 - n])
        field.scale = sdk.float3(2, 2, 2)
        field.tint = sdk.float3(0.5, 1, 1)
        scene.set_light_field(n, field)
    return scene


# ---- the file form, built independently from what the objects hold ----------

def vec(value):
    return list(value)


def override_json(m):
    out = {}
    if m.has_properties(P.Opacity):
        out["opacity_type"] = m.opacity.name.lower()
    if m.has_properties(P.Clipping):
        out["cutoff"] = m.clipping is sdk.EMaterialClipping.On
    if m.has_properties(P.Sidedness):
        out["double_sided"] = m.sidedness is sdk.EMaterialSidedness.Double
    if m.has_properties(P.NormalMode):
        out["normal_mode"] = {"Flip": "flip", "Mirror": "mirror", "Off": "none"}[m.normalMode.name]
    if m.has_properties(P.AlbedoColor):
        out["albedo_color"] = vec(m.albedoColor)[:3]
        out["opacity"] = m.albedoColor.w
    if m.has_properties(P.Emission):
        out["emission"] = vec(m.emission)
    for bit, key, name in [(P.PerceptualRoughness, "perceptual_roughness", "perceptualRoughness"),
                           (P.Metalness, "metalness", "metalness"), (P.CutOffValue, "cutoff_value", "cutOff"),
                           (P.Anisotropy, "anisotropy", "anisotropy")]:
        if m.has_properties(bit):
            out[key] = getattr(m, name)
    if m.has_properties(P.UVScale):
        out["uv_scale"] = vec(m.uvScale)
    for bit, key, name in [(P.AlbedoTexture, "albedo_texture", "albedoTexture"),
                           (P.NormalTexture, "normal_texture", "normalTexture"),
                           (P.ArmTexture, "arm_texture", "armTexture"),
                           (P.EmissionTexture, "emission_texture", "emissionTexture"),
                           (P.Sampler, "sampler", "sampler")]:
        if m.has_properties(bit):
            out[key] = getattr(m, name)
    return out


def instance_json(i):
    out = {"uuid": i.uuid, "name": i.name, "position": vec(i.position), "rotation": vec(i.rotation),
           "scale": vec(i.scale), "smooth": i.smooth, "convert_axis": i.convertAxis}
    T = sdk.EInstanceType
    out["instance_type"] = {T.Primitive: "primitive", T.DynamicMesh: "dynamic_mesh", T.Mesh: "mesh",
                            T.SubScene: "subscene"}[i.type]
    if i.type is T.Primitive:
        out["primitive_type"] = i.primitive_type.name.lower()
    elif i.type is T.DynamicMesh:
        out["num_vertices"] = i.dynamicMesh_numVertices
        out["num_triangles"] = i.dynamicMesh_numTriangles
        if i.dynamicMesh_dynamicConnectivity:
            out["dynamic_connectivity"] = True
    else:
        out["uri"] = i.mesh_uri
    out["material_override"] = override_json(i.matOverride)
    return out


def camera_json(c):
    out = {"uuid": c.uuid, "position": vec(c.position), "rotation": vec(c.rotation),
           "resolution": vec(c.resolution), "near_plane": c.nearPlane, "far_plane": c.farPlane, "spp": c.spp,
           "denoise": c.denoise, "anti_aliasing": {"Off": "none", "FXAA": "fxaa", "SMAA": "smaa"}[c.antiAliasing.name]}
    if c.cameraProfileURI:
        out["camera_profile"] = c.cameraProfileURI
    return out


def light_json(light):
    out = {"uuid": light.uuid, "color": vec(light.color), "intensity": light.intensity, "shadow": light.shadow,
           "unit": light.unit.name.lower()}
    L = sdk.ELightType
    if light.type is L.Directional:
        out.update(type="directional", direction=vec(light.directional_direction))
    elif light.type is L.Point:
        out.update(type="point", position=vec(light.point_position), range=light.point_range)
    elif light.type is L.Spot:
        out.update(type="spot", position=vec(light.spot_position), direction=vec(light.spot_direction),
                   range=light.spot_range, inner_cone_angle=light.spot_innerAngle,
                   outer_cone_angle=light.spot_outerAngle)
    else:
        out.update(type="area", position=vec(light.area_position), rotation=vec(light.area_rotation),
                   range=light.area_range)
    return out


def env_map_json(e):
    out = {"uuid": e.uuid, "rotation": e.rotation, "multiplier": e.multiplier, "tint": vec(e.tint)}
    if e.parallax is sdk.EEnvMapParallax.Box:
        out.update(parallax="box", parallax_box_extent=vec(e.parallax_box_extent),
                   parallax_box_capture_position=vec(e.parallax_box_capture_origin),
                   parallax_box_world_position=vec(e.parallax_box_world_position))
    else:
        out["parallax"] = "none"
    out["texture"] = e.texture
    out["layout"] = {"LongLat": "long_lat", "Column": "column", "Row": "row", "HorizontalCross": "horizontal_cross",
                     "VerticalCross": "vertical_cross"}[e.layout.name]
    return out


def animation_json(a):
    out = {"uuid": a.uuid, "target_uuid": a.targetUUID, "type": "transform"}
    frames = [a.get_frame(n) for n in range(a.frame_size())]
    out["frame_array"] = [{"time_stamp": f.timeStamp, "position": vec(f.transform_position),
                           "rotation": vec(f.transform_rotation)} for f in frames]
    return out


def light_field_json(f):
    return {"uuid": f.uuid, "type": {"GaussianField": "gaussian_field", "SparseGrid": "sparse_grid"}[f.type.name],
            "uri": f.uri, "position": vec(f.position), "rotation": vec(f.rotation), "scale": vec(f.scale),
            "tint": vec(f.tint)}


def scene_json(scene):
    def items(get, size):
        return [get(n) for n in range(size())]

    return {
        "version": 1,
        "asset_root_path": scene.rootFolder,
        "instance_array": [instance_json(i) for i in items(scene.get_instance, scene.instance_size)],
        "camera_array": [camera_json(c) for c in items(scene.get_camera, scene.camera_size)],
        "light_array": [light_json(x) for x in items(scene.get_light, scene.light_size)],
        "environment_map_array": [env_map_json(e) for e in items(scene.get_env_map, scene.env_map_size)],
        "animation_array": [animation_json(a) for a in items(scene.get_animation, scene.animation_size)],
        "light_field_array": [light_field_json(f) for f in items(scene.get_light_field, scene.light_field_size)],
    }


# ---- every readable field of an element, for comparing two scenes -----------

def fields(obj, names):
    out = {}
    for name in names:
        try:
            value = getattr(obj, name)
        except (RuntimeError, ValueError) as error:
            value = type(error).__name__
        out[name] = tuple(value) if hasattr(value, "__len__") and not isinstance(value, str) else value
    return out


MATERIAL_FIELDS = ["opacity", "clipping", "sidedness", "normalMode", "features", "albedoColor", "emission",
                   "perceptualRoughness", "metalness", "cutOff", "anisotropy", "uvScale", "albedoTexture",
                   "armTexture", "normalTexture", "emissionTexture", "sampler"]
ELEMENT_FIELDS = {
    "instance": ["uuid", "name", "position", "rotation", "scale", "type", "primitive_type", "mesh_uri",
                 "subscene_uri", "dynamicMesh_numVertices", "dynamicMesh_numTriangles",
                 "dynamicMesh_dynamicConnectivity", "enabled", "smooth", "convertAxis"],
    "camera": ["uuid", "position", "rotation", "resolution", "nearPlane", "farPlane", "spp", "denoise",
               "antiAliasing", "cameraProfileURI"],
    "light": ["uuid", "type", "color", "intensity", "unit", "shadow", "directional_direction", "spot_position",
              "spot_range", "spot_direction", "spot_outerAngle", "spot_innerAngle", "point_position", "point_range",
              "area_position", "area_rotation", "area_range", "area_shape"],
    "env_map": ["uuid", "layout", "multiplier", "tint", "rotation", "parallax", "parallax_box_extent",
                "parallax_box_capture_origin", "parallax_box_world_position", "texture"],
    "light_field": ["uuid", "type", "position", "rotation", "scale", "tint", "uri"],
}


def describe(scene):
    out = {"version": scene.version, "rootFolder": scene.rootFolder}
    for kind, names in ELEMENT_FIELDS.items():
        elements = [getattr(scene, "get_" + kind)(n) for n in range(getattr(scene, kind + "_size")())]
        out[kind] = [fields(e, names) for e in elements]
        if kind == "instance":
            for described, e in zip(out[kind], elements):
                described["matOverride"] = fields(e.matOverride, MATERIAL_FIELDS)
                described["mask"] = [f.name for f in sdk.EMaterialProperty if e.matOverride.has_properties(f)]
    animations = []
    for n in range(scene.animation_size()):
        a = scene.get_animation(n)
        frames = [a.get_frame(k) for k in range(a.frame_size())]
        animations.append(fields(a, ["uuid", "targetUUID", "type"]) | {
            "frames": [(f.timeStamp, tuple(f.transform_position), tuple(f.transform_rotation)) for f in frames]})
    out["animation"] = animations
    return out
