"""The asset classes: binding conventions, defaults, guarded accessors, unions,
enumerations and views, class by class."""

import enum
import math
import pathlib
import unittest

import qel_py_sdk as sdk
from sdk_support import engine_log, f32

UNSET = 2**64 - 1


def setUpModule():
    sdk.startup()


def tearDownModule():
    sdk.shutdown()


def instance_of(kind):
    instance = sdk.InstanceAsset()
    instance.type = kind
    return instance


def light_of(kind):
    light = sdk.LightAsset()
    light.type = kind
    return light


def box_map():
    env = sdk.EnvironmentMapAsset()
    env.parallax = sdk.EEnvMapParallax.Box
    return env


def vec(value):
    return tuple(value)


# (class, string property) for every text field of the asset classes.
STRING_PROPERTIES = [
    (sdk.MaterialAsset, "albedoTexture"),
    (sdk.MaterialAsset, "normalTexture"),
    (sdk.MaterialAsset, "armTexture"),
    (sdk.MaterialAsset, "emissionTexture"),
    (sdk.MaterialAsset, "sampler"),
    (sdk.InstanceAsset, "name"),
    (sdk.InstanceAsset, "mesh_uri"),
    (sdk.InstanceAsset, "subscene_uri"),
    (sdk.LightFieldAsset, "uri"),
    (sdk.ColorManagementData, "lutURI"),
    (sdk.CameraAsset, "cameraProfileURI"),
    (sdk.EnvironmentMapAsset, "texture"),
]


class StringProperties(unittest.TestCase):
    def test_store_and_read(self):
        for cls, name in STRING_PROPERTIES:
            with self.subTest(cls=cls.__name__, property=name):
                obj = cls()
                self.assertEqual(getattr(obj, name), "")
                setattr(obj, name, "textures/wood é.png")
                self.assertEqual(getattr(obj, name), "textures/wood é.png")
                setattr(obj, name, "before\0after")
                self.assertEqual(getattr(obj, name), "before")
                setattr(obj, name, "")
                self.assertEqual(getattr(obj, name), "")

    def test_refused_values_keep_the_old_text(self):
        class Text(str):
            pass

        for cls, name in STRING_PROPERTIES:
            obj = cls()
            setattr(obj, name, Text("kept"))
            for bad in (None, b"bytes", pathlib.Path("a/b.png"), 3, "\ud800"):
                with self.subTest(cls=cls.__name__, property=name, value=bad):
                    with self.assertRaises(TypeError):
                        setattr(obj, name, bad)
                    self.assertEqual(getattr(obj, name), "kept")


class FieldKinds(unittest.TestCase):
    def test_float_fields_round_to_single_precision(self):
        material = sdk.MaterialAsset()
        for given, stored in [(0.1, 0.10000000149011612), (1e40, math.inf), (2, 2.0), (True, 1.0)]:
            with self.subTest(given=given):
                material.metalness = given
                self.assertEqual(material.metalness, stored)
        with self.assertRaises(TypeError):
            material.metalness = None

    def test_bool_fields_take_only_true_and_false(self):
        cases = [(sdk.InstanceAsset, "enabled"), (sdk.LightAsset, "shadow"), (sdk.CameraAsset, "denoise")]
        for cls, name in cases:
            obj = cls()
            for bad in (1, 0, "yes", None):
                with self.subTest(cls=cls.__name__, value=bad), self.assertRaises(TypeError):
                    setattr(obj, name, bad)
            setattr(obj, name, False)
            self.assertIs(getattr(obj, name), False)
            setattr(obj, name, True)
            self.assertIs(getattr(obj, name), True)

    def test_id_and_count_ranges(self):
        cases = [
            (sdk.InstanceAsset, "uuid", 2**64 - 1, [-1, 2**64, 1.0]),
            (sdk.CameraAsset, "uuid", 2**64 - 1, [-1, 2**64]),
            (sdk.CameraAsset, "spp", 2**32 - 1, [-1, 2**32, 4.0]),
            (sdk.SensorData, "sensorResolutionY", 2**32 - 1, [-1, 2**32, 1440.0]),
        ]
        for cls, name, largest, refused in cases:
            obj = cls()
            setattr(obj, name, largest)
            self.assertEqual(getattr(obj, name), largest)
            for bad in refused:
                with self.subTest(cls=cls.__name__, property=name, value=bad):
                    with self.assertRaises(TypeError):
                        setattr(obj, name, bad)
                    self.assertEqual(getattr(obj, name), largest)


class Enumerations(unittest.TestCase):
    def test_kinds_order_and_docs(self):
        self.assertTrue(issubclass(sdk.EMaterialProperty, enum.IntFlag))
        for cls in (sdk.EMaterialFeatures, sdk.EInstanceType, sdk.EPrimitiveType, sdk.EToneMapper, sdk.EAntiAliasing,
                    sdk.ELightType, sdk.ELightUnit, sdk.EAreaShape, sdk.EEnvMapLayout, sdk.EEnvMapParallax,
                    sdk.EAnimationType, sdk.ELightFieldType):
            with self.subTest(cls.__name__):
                self.assertTrue(issubclass(cls, enum.Enum))
                self.assertFalse(issubclass(cls, int))
        self.assertEqual([m.name for m in sdk.ELightFieldType], ["SparseGrid", "GaussianField"])
        self.assertIs(sdk.ELightFieldType(0), sdk.ELightFieldType.GaussianField)
        self.assertEqual([m.value for m in sdk.EMaterialProperty][:3], [0, 1, 2])
        self.assertEqual(len(sdk.EMaterialProperty), 18)
        self.assertEqual(sdk.EMaterialProperty.Sampler, 65536)
        self.assertEqual(sdk.ENormalMode.Mirror.__doc__, "Mirror the normal across the geometric normal on back faces.")
        self.assertEqual(sdk.EToneMapper.__doc__, "Tone mapping operator applied to the final image.")

    def test_exported_members(self):
        self.assertIs(sdk.Off, sdk.EAntiAliasing.Off)  # the last export of "Off" wins
        self.assertIs(sdk.EToneMapper.Off.value, 0)
        self.assertIs(sdk.Anisotropy, sdk.EMaterialFeatures.Anisotropy)
        exported = {"Mesh": sdk.EInstanceType.Mesh, "Transparent": sdk.EMaterialOpacity.Transparent,
                    "Sampler": sdk.EMaterialProperty.Sampler, "Mirror": sdk.ENormalMode.Mirror,
                    "LUT": sdk.EToneMapper.LUT, "SMAA": sdk.EAntiAliasing.SMAA}
        for name, member in exported.items():
            with self.subTest(name):
                self.assertIs(getattr(sdk, name), member)
        for name in ("SparseGrid", "GaussianField", "Plane", "Box", "Directional", "Lux", "Rectangle", "LongLat",
                     "Transform"):
            with self.subTest(name):
                self.assertFalse(hasattr(sdk, name))

    def test_acceptance(self):
        # (object, property, int accepted, member stored, int refused)
        cases = [
            (sdk.MaterialAsset(), "opacity", 1, sdk.EMaterialOpacity.Transparent, 2),
            (sdk.MaterialAsset(), "normalMode", 2, sdk.ENormalMode.Off, 3),
            (sdk.InstanceAsset(), "type", 3, sdk.EInstanceType.SubScene, 4),
            (sdk.LightFieldAsset(), "type", 1, sdk.ELightFieldType.SparseGrid, 2),
            (sdk.ColorManagementData(), "toneMapper", 2, sdk.EToneMapper.Neutral, 5),
            (sdk.CameraAsset(), "antiAliasing", 1, sdk.EAntiAliasing.FXAA, 3),
            (sdk.LightAsset(), "unit", 4, sdk.ELightUnit.EV100, 5),
            (sdk.LightAsset(), "type", 0, sdk.ELightType.Directional, 4),
            (sdk.EnvironmentMapAsset(), "parallax", 1, sdk.EEnvMapParallax.Box, 2),
            (sdk.EnvironmentMapAsset(), "layout", 4, sdk.EEnvMapLayout.VerticalCross, 5),
        ]
        for obj, name, good, member, bad in cases:
            with self.subTest(cls=type(obj).__name__, property=name):
                setattr(obj, name, good)
                self.assertIs(getattr(obj, name), member)
                for refused in (bad, -1, float(good), "x", sdk.EEnvMapLayout.Row if name != "layout" else None):
                    with self.assertRaises(TypeError):
                        setattr(obj, name, refused)
                self.assertIs(getattr(obj, name), member)


class Views(unittest.TestCase):
    def test_views_write_through_and_keep_the_owner_alive(self):
        instance = sdk.InstanceAsset()
        position = instance.position
        position.x = 4.0
        self.assertEqual(instance.position.x, 4.0)
        override = instance.matOverride
        override.albedoColor.y = 0.5  # a view of a view reaches the instance's own bytes
        self.assertEqual(instance.matOverride.albedoColor.y, 0.5)
        del instance
        override.albedoColor.z = 0.25  # and keeps the instance alive
        self.assertEqual(vec(override.albedoColor), (1, 0.5, 0.25, 1))
        self.assertEqual(position.x, 4.0)

    def test_nested_values_are_assigned_by_copy(self):
        cases = [
            (sdk.InstanceAsset(), "position", sdk.float3(1, 2, 3), (1, 2, 3)),
            (sdk.InstanceAsset(), "rotation", sdk.quaternion(0, 1, 0, 0), (0, 1, 0, 0)),
            (sdk.LightAsset(), "color", sdk.float3(0.5, 0.25, 1), (0.5, 0.25, 1)),
            (sdk.EnvironmentMapAsset(), "tint", sdk.float3(2, 2, 2), (2, 2, 2)),
            (sdk.LightFieldAsset(), "tint", sdk.float3(0, 1, 0), (0, 1, 0)),
            (sdk.CameraAsset(), "resolution", sdk.uint2(640, 480), (640, 480)),
            (sdk.MaterialAsset(), "uvScale", sdk.float2(2, 3), (2, 3)),
        ]
        for obj, name, value, expected in cases:
            with self.subTest(cls=type(obj).__name__, property=name):
                view = getattr(obj, name)
                setattr(obj, name, value)
                value.x = 99
                self.assertEqual(vec(getattr(obj, name)), expected)
                self.assertEqual(vec(view), expected)
                view.x = 7
                self.assertEqual(getattr(obj, name).x, 7)
                for bad in (tuple(expected), None, sdk.float4()):
                    with self.assertRaises(TypeError):
                        setattr(obj, name, bad)


class Material(unittest.TestCase):
    def test_defaults(self):
        m = sdk.MaterialAsset()
        expected = {
            "opacity": sdk.EMaterialOpacity.Opaque, "clipping": sdk.EMaterialClipping.Off,
            "sidedness": sdk.EMaterialSidedness.Single, "normalMode": sdk.ENormalMode.Flip,
            "features": sdk.EMaterialFeatures.Standard, "perceptualRoughness": 1.0, "metalness": 0.0,
            "cutOff": 0.5, "anisotropy": 0.0, "sampler": "", "albedoTexture": "",
        }
        for name, value in expected.items():
            with self.subTest(name):
                self.assertEqual(getattr(m, name), value)
        self.assertEqual(vec(m.albedoColor), (1, 1, 1, 1))
        self.assertEqual(vec(m.emission), (0, 0, 0))
        self.assertEqual(vec(m.uvScale), (1, 1))
        for flag in sdk.EMaterialProperty:
            self.assertFalse(m.has_properties(flag))

    def test_mask(self):
        P = sdk.EMaterialProperty
        m = sdk.MaterialAsset()
        m.set_properties(P.Opacity | P.Clipping)
        self.assertTrue(m.has_properties(P.Clipping))
        self.assertTrue(m.has_properties(P.Clipping | P.Sampler))  # any bit, not all
        self.assertFalse(m.has_properties(P.Sampler))
        self.assertFalse(m.has_properties(P.Off))
        m.clear_properties(P.Sampler)
        self.assertTrue(m.has_properties(P.Opacity))
        m.clear_properties(flag=P.Opacity)
        self.assertFalse(m.has_properties(flag=P.Opacity))
        self.assertTrue(m.has_properties(P.Clipping))
        with self.assertRaises(TypeError):
            m.set_properties(3)  # no single member has the value 3
        m.set_properties(256)
        self.assertTrue(m.has_properties(P.Metalness))
        for bad in (-1, None, 1.0, sdk.EMaterialOpacity.Transparent):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                m.set_properties(bad)

    def test_fields_and_mask_are_independent(self):
        m = sdk.MaterialAsset()
        m.metalness = 2.0
        self.assertEqual(m.metalness, 2.0)
        self.assertFalse(m.has_properties(sdk.EMaterialProperty.Metalness))
        m.set_properties(sdk.EMaterialProperty.Metalness)
        self.assertEqual(m.metalness, 2.0)


class Instance(unittest.TestCase):
    DEFAULT_REPR = ("InstanceAsset = {uuid=18446744073709551615, position=float3(0, 0, 0), "
                    "rotation=quaternion(0, 0, 0, 1), scale=float3(1, 1, 1), type=mesh, data=MeshData(uri=Invalid), "
                    "matOverride=MaterialAsset(...), enabled=True, smooth=False, convertAxis=False}")

    def test_defaults_and_repr(self):
        i = sdk.InstanceAsset()
        self.assertEqual(repr(i), self.DEFAULT_REPR)
        self.assertEqual((i.uuid, i.name, i.type, i.enabled, i.smooth, i.convertAxis),
                         (UNSET, "", sdk.EInstanceType.Mesh, True, False, False))
        self.assertEqual((vec(i.position), vec(i.rotation), vec(i.scale)), ((0, 0, 0), (0, 0, 0, 1), (1, 1, 1)))
        self.assertEqual(i.matOverride.sampler, "")

    def test_repr_by_type(self):
        cases = []
        p = instance_of(sdk.EInstanceType.Primitive)
        p.primitive_type = sdk.EPrimitiveType.Capsule
        p.position = sdk.float3(0.5, 1e-7, 1e6)
        p.smooth = True
        cases.append((p, "position=float3(0.5, 1e-07, 1e+06)"))
        cases.append((p, "type=primitive, data=PrimitiveData(type=capsule), matOverride"))
        cases.append((p, "smooth=True, convertAxis=False}"))
        d = instance_of(sdk.EInstanceType.DynamicMesh)
        d.dynamicMesh_numVertices = 4294967295
        d.dynamicMesh_numTriangles = 12
        d.dynamicMesh_dynamicConnectivity = True
        cases.append((d, "type=dynamic_mesh, data=DynamicMeshData(numVertices=4294967295, numTriangles=12), "))
        s = instance_of(sdk.EInstanceType.SubScene)
        cases.append((s, "type=subscene, data=SubSceneData(uri=Invalid), "))
        s2 = instance_of(sdk.EInstanceType.SubScene)
        s2.subscene_uri = "scenes/room.json"
        cases.append((s2, "data=SubSceneData(uri=StringCache(scenes/room.json)), "))
        m = sdk.InstanceAsset()
        m.mesh_uri = "chair.glb"
        m.name = "not shown"
        cases.append((m, "type=mesh, data=MeshData(uri=StringCache(chair.glb)), "))
        for instance, piece in cases:
            with self.subTest(piece):
                self.assertIn(piece, repr(instance))
        self.assertNotIn("not shown", repr(m))

    def test_guards(self):
        guarded = {
            "primitive_type": ("InstanceAsset is not of type EInstanceType::Primitive", sdk.EPrimitiveType.Sphere),
            "dynamicMesh_numVertices": ("InstanceAsset is not of type EInstanceType::DynamicMesh", 4),
            "dynamicMesh_numTriangles": ("InstanceAsset is not of type EInstanceType::DynamicMesh", 4),
            "dynamicMesh_dynamicConnectivity": ("InstanceAsset is not of type EInstanceType::DynamicMesh", True),
        }
        for name, (message, value) in guarded.items():
            with self.subTest(name):
                i = sdk.InstanceAsset()
                i.mesh_uri = "kept.obj"
                with self.assertRaises(RuntimeError) as read:
                    getattr(i, name)
                self.assertEqual(str(read.exception), message)
                with self.assertRaises(RuntimeError) as write:
                    setattr(i, name, value)
                self.assertEqual(str(write.exception), message)
                with self.assertRaises(TypeError):  # the value converts before the guard
                    setattr(i, name, "sphere")
                self.assertEqual(i.mesh_uri, "kept.obj")
        i = sdk.InstanceAsset()
        self.assertEqual((i.mesh_uri, i.subscene_uri), ("", ""))

    def test_union_aliasing(self):
        i = instance_of(sdk.EInstanceType.DynamicMesh)
        self.assertEqual((i.dynamicMesh_numVertices, i.dynamicMesh_numTriangles), (0, 0))
        self.assertIs(i.dynamicMesh_dynamicConnectivity, False)
        i.dynamicMesh_numVertices = 4
        i.type = sdk.EInstanceType.Primitive
        self.assertIs(i.primitive_type, sdk.EPrimitiveType.Box)
        i.type = sdk.EInstanceType.DynamicMesh
        i.dynamicMesh_numVertices = 7
        i.type = sdk.EInstanceType.Primitive
        with engine_log() as log:
            with self.assertRaises(ValueError):
                i.primitive_type
            self.assertIn("data=PrimitiveData(type=unknown)", repr(i))
        self.assertIn("primitive_type_to_string: Unkown primitive type 7", "\n".join(log))

        m = sdk.InstanceAsset()
        m.mesh_uri = "a.obj"
        self.assertEqual(m.subscene_uri, "a.obj")
        m.subscene_uri = "b.json"
        self.assertEqual(m.mesh_uri, "b.json")
        d = instance_of(sdk.EInstanceType.DynamicMesh)
        d.dynamicMesh_numVertices = 3
        d.dynamicMesh_numTriangles = 1
        d.mesh_uri = "c.obj"
        self.assertNotEqual((d.dynamicMesh_numVertices, d.dynamicMesh_numTriangles), (3, 1))
        d.mesh_uri = ""
        self.assertEqual((d.dynamicMesh_numVertices, d.dynamicMesh_numTriangles), (0, 0))

    def test_count_limits_and_ids(self):
        d = instance_of(sdk.EInstanceType.DynamicMesh)
        d.dynamicMesh_numVertices = 4294967295
        for bad in (4294967296, -1):
            with self.assertRaises(TypeError):
                d.dynamicMesh_numVertices = bad
        self.assertEqual(d.dynamicMesh_numVertices, 4294967295)

    def test_material_override(self):
        i = sdk.InstanceAsset()
        i.matOverride.metalness = 0.25
        self.assertEqual(i.matOverride.metalness, 0.25)
        m = sdk.MaterialAsset()
        m.sampler = "aniso16_mirror"
        m.set_properties(sdk.EMaterialProperty.Sampler)
        i.matOverride = m
        m.sampler = "changed"
        self.assertEqual(i.matOverride.sampler, "aniso16_mirror")
        self.assertTrue(i.matOverride.has_properties(sdk.EMaterialProperty.Sampler))
        self.assertEqual(i.matOverride.metalness, 0.0)


class LightField(unittest.TestCase):
    def test_defaults_and_views(self):
        f = sdk.LightFieldAsset()
        self.assertEqual((f.type, f.uri, f.uuid), (sdk.ELightFieldType.GaussianField, "", UNSET))
        self.assertEqual((vec(f.tint), vec(f.scale), vec(f.rotation)), ((1, 1, 1), (1, 1, 1), (0, 0, 0, 1)))
        f.tint.x = 0.5
        self.assertEqual(f.tint.x, 0.5)
        self.assertEqual(repr(f)[:len("<qel_py_sdk.LightFieldAsset")], "<qel_py_sdk.LightFieldAsset")


class Light(unittest.TestCase):
    GUARDED = {
        "directional_direction": (sdk.ELightType.Directional, sdk.float3(1, 0, 0)),
        "spot_position": (sdk.ELightType.Spot, sdk.float3(1, 2, 3)),
        "spot_range": (sdk.ELightType.Spot, 5.0),
        "spot_direction": (sdk.ELightType.Spot, sdk.float3(0, -1, 0)),
        "spot_outerAngle": (sdk.ELightType.Spot, 45.0),
        "spot_innerAngle": (sdk.ELightType.Spot, 30.0),
        "point_position": (sdk.ELightType.Point, sdk.float3(1, 2, 3)),
        "point_range": (sdk.ELightType.Point, 10.0),
        "area_position": (sdk.ELightType.Area, sdk.float3(1, 2, 3)),
        "area_rotation": (sdk.ELightType.Area, sdk.quaternion(0, 1, 0, 0)),
        "area_range": (sdk.ELightType.Area, 2.0),
        "area_shape": (sdk.ELightType.Area, sdk.EAreaShape.Disc),
    }

    def test_defaults(self):
        light = sdk.LightAsset()
        self.assertEqual((light.uuid, light.intensity, light.unit, light.shadow),
                         (UNSET, 1.0, sdk.ELightUnit.Lux, True))
        self.assertEqual(vec(light.color), (1, 1, 1))
        with self.assertRaises(ValueError):
            light.type  # no kind yet

    def test_guards_refuse_every_other_kind(self):
        for name, (kind, value) in self.GUARDED.items():
            for other in [None] + [k for k in sdk.ELightType if k is not kind]:
                with self.subTest(property=name, type=other):
                    light = sdk.LightAsset() if other is None else light_of(other)
                    message = f"LightAsset is not of type ELightType::{kind.name}"
                    with self.assertRaises(RuntimeError) as read:
                        getattr(light, name)
                    self.assertEqual(str(read.exception), message)
                    with self.assertRaises(RuntimeError):
                        setattr(light, name, value)
            with self.subTest(property=name, type=kind):
                light = light_of(kind)
                setattr(light, name, value)
                got = getattr(light, name)
                self.assertEqual(vec(got) if hasattr(value, "x") else got,
                                 vec(value) if hasattr(value, "x") else value)
                with self.assertRaises(TypeError):
                    setattr(light, name, "wrong")

    def test_kind_blocks_overlay(self):
        light = light_of(sdk.ELightType.Directional)
        self.assertEqual(vec(light.directional_direction), (0, 1, 0))
        light = light_of(sdk.ELightType.Point)
        self.assertEqual((vec(light.point_position), light.point_range), ((0, 1, 0), 0.0))
        light.point_position = sdk.float3(1, 2, 3)
        light.point_range = 5
        light.type = sdk.ELightType.Spot
        self.assertEqual((vec(light.spot_position), light.spot_range), ((1, 2, 3), 5.0))
        light.type = sdk.ELightType.Directional
        self.assertEqual(vec(light.directional_direction), (1, 2, 3))

        spot = light_of(sdk.ELightType.Spot)
        spot.spot_direction = sdk.float3(0.25, 0.5, 0.75)
        spot.spot_outerAngle = 40
        spot.type = sdk.ELightType.Area
        self.assertEqual(vec(spot.area_rotation), (0.25, 0.5, 0.75, 40.0))
        self.assertIs(spot.area_shape, sdk.EAreaShape.Rectangle)
        spot.type = sdk.ELightType.Spot
        spot.spot_innerAngle = 20
        spot.type = sdk.ELightType.Area
        with self.assertRaises(ValueError):
            spot.area_shape

    def test_refused_write_leaves_the_light(self):
        light = light_of(sdk.ELightType.Point)
        light.point_range = 3
        with self.assertRaises(RuntimeError) as error:
            light.spot_range = 9
        self.assertEqual(str(error.exception), "LightAsset is not of type ELightType::Spot")
        self.assertEqual(light.point_range, 3.0)

    def test_guarded_values_are_copies(self):
        light = light_of(sdk.ELightType.Point)
        position = light.point_position
        position.x = 42
        self.assertEqual(light.point_position.x, 0.0)
        light.color.x = 0.5
        self.assertEqual(light.color.x, 0.5)


class EnvironmentMap(unittest.TestCase):
    BOX = ["parallax_box_extent", "parallax_box_capture_origin", "parallax_box_world_position"]

    def test_defaults_and_guards(self):
        env = sdk.EnvironmentMapAsset()
        self.assertEqual((env.uuid, env.rotation, env.multiplier, env.layout, env.parallax, env.texture),
                         (UNSET, 0.0, 1.0, sdk.EEnvMapLayout.LongLat, sdk.EEnvMapParallax.Off, ""))
        self.assertEqual(vec(env.tint), (1, 1, 1))
        for name in self.BOX:
            with self.subTest(name):
                with self.assertRaises(RuntimeError) as read:
                    getattr(env, name)
                self.assertEqual(str(read.exception), "EnvironmentMapAsset is not of type EEnvMapParallax::Box")
                with self.assertRaises(RuntimeError):
                    setattr(env, name, sdk.float3(1, 1, 1))
                with self.assertRaises(TypeError):
                    setattr(env, name, (1, 1, 1))

    def test_box_values_survive_parallax_off(self):
        env = box_map()
        for name in self.BOX:
            self.assertEqual(vec(getattr(env, name)), (0, 0, 0))
        env.parallax_box_world_position = sdk.float3(1, 2, 3)
        env.parallax = sdk.EEnvMapParallax.Off
        env.parallax = sdk.EEnvMapParallax.Box
        self.assertEqual(vec(env.parallax_box_world_position), (1, 2, 3))
        extent = env.parallax_box_extent
        extent.x = 5
        self.assertEqual(env.parallax_box_extent.x, 0.0)
        env.tint.y = 0.25
        self.assertEqual(env.tint.y, 0.25)


class Camera(unittest.TestCase):
    def test_defaults_and_repr(self):
        camera = sdk.CameraAsset()
        self.assertEqual(repr(camera),
                         "CameraAsset(uuid=18446744073709551615, position=(0, 0, 0), rotation=(0, 0, 0, 1), "
                         "resolution=(256, 256), nearPlane=0.1, farPlane=100, spp=1, denoise=False, "
                         "antiAliasing=none, cameraProfile=)")
        self.assertEqual(camera.nearPlane, 0.10000000149011612)
        camera.cameraProfileURI = "profiles/wide.json"
        self.assertTrue(repr(camera).endswith("cameraProfile=profiles/wide.json)"))
        camera.cameraProfileURI = ""
        self.assertTrue(repr(camera).endswith("cameraProfile=)"))
        camera.farPlane = 1e-5
        camera.antiAliasing = sdk.EAntiAliasing.SMAA
        self.assertIn("farPlane=1e-05, spp=1, denoise=False, antiAliasing=smaa", repr(camera))

    def test_resolution_view(self):
        camera = sdk.CameraAsset()
        camera.resolution.x = 1920
        self.assertEqual(vec(camera.resolution), (1920, 256))
        camera.resolution = sdk.uint2(640, 480)
        self.assertEqual(vec(camera.resolution), (640, 480))


class CameraProfile(unittest.TestCase):
    def test_defaults(self):
        p = sdk.CameraProfileAsset()
        self.assertEqual(repr(p), "CameraProfileAsset(focalLength=20.7846, sensorHeight=24, toneMapper=none)")
        self.assertAlmostEqual(p.lens.optical.focalLength, 20.784610748291016, places=5)
        self.assertEqual(p.fov_y(), f32(math.pi / 3))
        self.assertEqual(vec(sdk.LensVignetteData().tint), (1, 1, 1))
        self.assertEqual(sdk.SensorData().exposure.shutterSpeed, 0.0416666679084301)
        expected = {
            (p.lens.distortion, "k1"): 0.0, (p.lens.aperture, "apertureFStops"): 4.0,
            (p.sensor, "sensorHeight"): 24.0, (p.sensor, "sensorResolutionY"): 1440,
            (p.sensor.exposure, "iso"): 32000.0, (p.sensor.exposure, "minISO"): 50.0,
            (p.sensor.exposure, "maxISO"): 51200.0, (p.sensor.noise, "baseISO"): 100.0,
            (p.colorManagement, "toneMapper"): sdk.EToneMapper.Off, (p.colorManagement, "lutURI"): "",
        }
        for (record, name), value in expected.items():
            with self.subTest(name):
                self.assertEqual(getattr(record, name), value)

    def test_field_of_view(self):
        p = sdk.CameraProfileAsset()
        p.set_fov_y(math.pi / 2)
        self.assertAlmostEqual(p.lens.optical.focalLength, 12.0, places=5)
        p.set_fov_y(math.radians(60))
        self.assertAlmostEqual(p.lens.optical.focalLength, 20.784611, places=5)
        self.assertEqual(p.sensor.sensorHeight, 24.0)
        p.lens.optical.focalLength = 0
        self.assertEqual(p.fov_y(), f32(math.pi))
        p.set_fov_y(0)
        self.assertEqual(p.lens.optical.focalLength, math.inf)
        self.assertIn("focalLength=inf", repr(p))

    def test_nested_records_are_views(self):
        p = sdk.CameraProfileAsset()
        p.lens.optical.focalLength = 35
        self.assertEqual(p.lens.optical.focalLength, 35.0)
        p.lens.vignette.tint.x = 0.5
        self.assertEqual(p.lens.vignette.tint.x, 0.5)
        p.lens = sdk.LensData()
        self.assertEqual((p.lens.optical.focalLength, vec(p.lens.vignette.tint)),
                         (sdk.LensOpticalData().focalLength, (1, 1, 1)))
        p.colorManagement.toneMapper = 2
        self.assertIs(p.colorManagement.toneMapper, sdk.EToneMapper.Neutral)
        p.colorManagement.toneMapper = sdk.LUT
        self.assertTrue(repr(p).endswith("toneMapper=lut)"))
        with self.assertRaises(TypeError):
            p.lens = sdk.SensorData()


if __name__ == "__main__":
    unittest.main()
