"""SceneAsset, animations and the scene file functions."""

import json
import os
import unittest

import qel_py_sdk as sdk
import scene_fixtures
from sdk_support import TempDir, documents_with_odd_values, engine_log

UNSET = 2**64 - 1
EMPTY_REPR = ("SceneAsset(version=4294967295, rootFolder=, instanceArray.size=0, lightArray.size=0, "
              "cameraArray.size=0, envMapArray.size=0, animationArray.size=0)")
DIRECTORY = object()  # stands for a path that names a directory
ARRAYS = {
    "instance": sdk.InstanceAsset,
    "light": sdk.LightAsset,
    "camera": sdk.CameraAsset,
    "env_map": sdk.EnvironmentMapAsset,
    "light_field": sdk.LightFieldAsset,
}


def setUpModule():
    sdk.startup()


def tearDownModule():
    sdk.shutdown()


class SceneArrays(unittest.TestCase):
    def test_new_scene(self):
        scene = sdk.SceneAsset()
        self.assertEqual(repr(scene), EMPTY_REPR)
        self.assertEqual((scene.version, scene.rootFolder), (4294967295, ""))
        scene.light_field_resize(3)
        self.assertEqual(repr(scene), EMPTY_REPR)
        self.assertEqual(scene.light_field_size(), 3)
        scene.version = 7
        scene.rootFolder = "data"
        scene.camera_resize(2)
        self.assertEqual(repr(scene), "SceneAsset(version=7, rootFolder=data, instanceArray.size=0, lightArray.size=0, "
                                      "cameraArray.size=2, envMapArray.size=0, animationArray.size=0)")
        with self.assertRaises(TypeError):
            scene.version = -1

    def test_accessors(self):
        for name, cls in ARRAYS.items():
            with self.subTest(name):
                scene = sdk.SceneAsset()
                get, put = getattr(scene, "get_" + name), getattr(scene, "set_" + name)
                resize, size = getattr(scene, name + "_resize"), getattr(scene, name + "_size")
                for call in (lambda: get(0), lambda: put(0, cls())):
                    with self.assertRaises(IndexError) as error:
                        call()
                    self.assertEqual(str(error.exception), "Index out of range")
                resize(2)
                self.assertEqual(size(), 2)
                self.assertEqual(get(1).uuid, UNSET)  # new elements hold the class defaults
                for bad in (-1, 2**32, 1.0, None):
                    with self.assertRaises(TypeError):
                        get(bad)
                    with self.assertRaises(TypeError):
                        resize(bad)
                with self.assertRaises(TypeError):
                    put(0, sdk.MaterialAsset())
                with self.assertRaises(IndexError):
                    get(index=2)
                element = get(1)
                element.uuid = 77
                self.assertEqual(get(1).uuid, UNSET)  # a copy
                put(index=1, value=element)
                element.uuid = 78
                self.assertEqual(get(1).uuid, 77)
                resize(0)
                self.assertEqual(size(), 0)
                resize(4)
                self.assertEqual([get(n).uuid for n in range(4)], [UNSET] * 4)

    def test_storage_that_cannot_be_had(self):
        scene = sdk.SceneAsset()
        scene.light_resize(3)
        scene.animation_resize(1)
        animation = scene.get_animation(0)
        for resize in (scene.instance_resize, scene.light_resize, scene.light_field_resize,
                       animation.frame_resize):
            with self.subTest(resize.__name__), self.assertRaises(MemoryError):
                resize(4294967295)
        self.assertEqual((scene.light_size(), scene.instance_size(), animation.frame_size()), (3, 0, 0))
        self.assertEqual(scene.get_light(2).uuid, UNSET)

    def test_elements_outlive_their_scene(self):
        scene = sdk.SceneAsset()
        scene.camera_resize(1)
        camera = scene.get_camera(0)
        camera.nearPlane = 2.0
        self.assertAlmostEqual(scene.get_camera(0).nearPlane, 0.1, places=6)
        scene.set_camera(0, camera)
        self.assertEqual(scene.get_camera(0).nearPlane, 2.0)
        scene.camera_resize(1000)
        del scene
        self.assertEqual(camera.nearPlane, 2.0)

    def test_docstrings(self):
        self.assertEqual(sdk.SceneAsset.get_light.__doc__.splitlines()[-1],
                         "Return the light at the given index. A LightAsset is a directional, point, spot or area "
                         "light source.")
        self.assertIn("Resize the env_map array to the given length.", sdk.SceneAsset.env_map_resize.__doc__)
        self.assertIn("Return the number of light_field entries.", sdk.SceneAsset.light_field_size.__doc__)


class Animations(unittest.TestCase):
    def test_added_animation(self):
        scene = sdk.SceneAsset()
        scene.animation_resize(1)
        a = scene.get_animation(0)
        self.assertEqual((a.uuid, a.targetUUID, a.frame_size()), (UNSET, UNSET, 0))
        with self.assertRaises(ValueError):
            a.type
        for bad in (1, -1, "transform"):
            with self.assertRaises(TypeError):
                a.type = bad
        a.type = 0
        self.assertIs(a.type, sdk.EAnimationType.Transform)

    def test_frames(self):
        scene = sdk.SceneAsset()
        scene.animation_resize(1)
        a = scene.get_animation(0)
        a.frame_resize(2)
        for n in range(2):
            f = a.get_frame(n)
            self.assertEqual((f.timeStamp, tuple(f.transform_position), tuple(f.transform_rotation)),
                             (0.0, (0, 0, 0), (0, 0, 0, 1)))
        for call in (lambda: a.get_frame(2), lambda: a.set_frame(2, a.get_frame(0))):
            with self.assertRaises(IndexError) as error:
                call()
            self.assertEqual(str(error.exception), "Index out of range")
        with self.assertRaises(TypeError):
            a.get_frame(-1)
        frame = a.get_frame(1)
        frame.timeStamp = 1.5
        frame.transform_position.x = 9  # a copy: the frame keeps its position
        self.assertEqual(frame.transform_position.x, 0.0)
        frame.transform_position = scene_fixtures.sdk.float3(1, 2, 3)
        self.assertEqual(a.get_frame(1).timeStamp, 0.0)
        a.set_frame(index=1, value=frame)
        self.assertEqual((a.get_frame(1).timeStamp, tuple(a.get_frame(1).transform_position)), (1.5, (1, 2, 3)))
        self.assertEqual(scene.get_animation(0).frame_size(), 0)  # the scene changes only on set_animation
        scene.set_animation(0, a)
        self.assertEqual(scene.get_animation(0).get_frame(1).timeStamp, 1.5)

    def test_replacing_and_resizing(self):
        scene = sdk.SceneAsset()
        scene.animation_resize(2)
        long = scene.get_animation(0)
        long.frame_resize(5)
        scene.set_animation(0, long)
        short = scene.get_animation(1)
        short.frame_resize(3)
        short.uuid = 12
        scene.set_animation(0, short)
        self.assertEqual((scene.get_animation(0).frame_size(), scene.get_animation(0).uuid), (3, 12))
        scene.set_animation(1, long)
        scene.animation_resize(1)
        scene.animation_resize(2)
        self.assertEqual((scene.get_animation(1).frame_size(), scene.get_animation(1).uuid), (0, UNSET))

    def test_no_constructors_and_no_frame_array(self):
        for cls in (sdk.AnimationAsset, sdk.FrameAsset, sdk.TransformFrameData):
            with self.subTest(cls.__name__), self.assertRaises(TypeError):
                cls()
        scene = sdk.SceneAsset()
        scene.animation_resize(1)
        a = scene.get_animation(0)
        with self.assertRaises(TypeError):
            a.frameArray
        with self.assertRaises(TypeError):
            a.frameArray = []


class SceneFiles(TempDir):
    def test_whole_scene_round_trip(self):
        scene = scene_fixtures.build_scene()
        path = self.path("scene.json")
        self.assertIsNone(sdk.export_scene_file(path, scene))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        written = json.loads(text)
        self.assertIn('\n    "asset_root_path"', text)  # pretty, four spaces
        expected = scene_fixtures.scene_json(scene)
        self.assertEqual(list(written), list(expected))
        for key, value in expected.items():
            if isinstance(value, list):
                self.assertEqual(len(written[key]), len(value), key)
                for n, (got, want) in enumerate(zip(written[key], value)):
                    with self.subTest(array=key, element=n):
                        self.assertEqual(got, want)
            else:
                self.assertEqual(written[key], value, key)

        fresh = sdk.SceneAsset()
        self.assertTrue(sdk.import_scene_file(path, fresh))
        before, after = scene_fixtures.describe(scene), scene_fixtures.describe(fresh)
        # The writer always writes version 1.
        self.assertEqual(after.pop("version"), 1)
        before.pop("version")
        for key in before:
            with self.subTest(key):
                self.assertEqual(after[key], before[key])

    def test_fields_the_file_does_not_keep(self):
        scene = sdk.SceneAsset()
        scene.instance_resize(1)
        instance = scene.get_instance(0)
        instance.enabled = False
        override = sdk.MaterialAsset()
        override.metalness = 0.5  # no bit: not an override
        override.features = sdk.EMaterialFeatures.Anisotropy
        override.set_properties(sdk.EMaterialProperty.Features)  # only written through "anisotropy"
        instance.matOverride = override
        scene.set_instance(0, instance)
        scene.light_resize(2)
        area = sdk.LightAsset()
        area.type = sdk.ELightType.Area
        area.area_shape = sdk.EAreaShape.Disc
        scene.set_light(0, area)  # light 1 has no kind
        scene.animation_resize(1)
        animation = scene.get_animation(0)
        animation.frame_resize(2)
        scene.set_animation(0, animation)
        path = self.path("lossy.json")
        sdk.export_scene_file(path, scene)
        with open(path, encoding="utf-8") as f:
            written = json.load(f)
        self.assertNotIn("type", written["light_array"][1])
        self.assertNotIn("type", written["animation_array"][0])
        self.assertEqual(written["instance_array"][0]["material_override"], {})

        back = sdk.SceneAsset()
        self.assertTrue(sdk.import_scene_file(path, back))
        self.assertEqual(back.light_size(), 1)
        self.assertIs(back.get_light(0).area_shape, sdk.EAreaShape.Rectangle)
        i = back.get_instance(0)
        self.assertIs(i.enabled, True)
        self.assertEqual(i.matOverride.metalness, 0.0)
        self.assertFalse(i.matOverride.has_properties(sdk.EMaterialProperty.Features))
        a = back.get_animation(0)
        self.assertEqual(a.frame_size(), 2)
        with self.assertRaises(ValueError):
            a.type

    def test_import_appends_and_overwrites(self):
        path = self.write("two.json", json.dumps({
            "instance_array": [{"instance_type": "mesh", "uri": "a.obj"}],
            "camera_array": [{"spp": 4}],
            "animation_array": [{"uuid": 1}],
            "light_field_array": [{"uuid": 2, "uri": "f.ply"}],
        }))
        scene = sdk.SceneAsset()
        scene.instance_resize(2)
        scene.animation_resize(3)
        scene.light_field_resize(2)
        self.assertTrue(sdk.import_scene_file(path, scene))
        self.assertEqual((scene.instance_size(), scene.camera_size(), scene.animation_size(),
                          scene.light_field_size()), (3, 1, 1, 1))
        self.assertEqual(scene.get_instance(2).mesh_uri, "a.obj")
        self.assertEqual((scene.get_animation(0).uuid, scene.get_light_field(0).uri), (1, "f.ply"))

    def test_multisampling_without_a_member(self):
        path = self.write("msaa.json", json.dumps({"camera_array": [{"anti_aliasing": "msaa_4x"}]}))
        scene = sdk.SceneAsset()
        self.assertTrue(sdk.import_scene_file(path, scene))
        camera = scene.get_camera(0)
        self.assertIn("antiAliasing=msaa_4x", repr(camera))
        with self.assertRaises(ValueError) as error:
            camera.antiAliasing
        self.assertIn("EAntiAliasing", str(error.exception))
        scene.set_camera(0, camera)
        sdk.export_scene_file(self.path("again.json"), scene)
        with open(self.path("again.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["camera_array"][0]["anti_aliasing"], "msaa_4x")

    def test_unreadable_and_malformed_files(self):
        documents = {
            "missing": (None, False, "The document is empty."),
            "a directory": (DIRECTORY, False, "The document is empty."),
            "empty": ("", False, "The document is empty."),
            "not json": ("{", False, "Error while parsing the json data"),
            "array root": ("[]", False, "not an object"),
            "number root": ("1", False, "not an object"),
            "string root": ('"scene"', False, "not an object"),
            "null root": ("null", False, "not an object"),
            "unsupported version": ('{"version": 2}', False, None),
            "version of the wrong type": ('{"version": "1"}', False, None),
            "empty object": ("{}", True, None),
            "arrays that are not arrays": (
                '{"instance_array": 5, "camera_array": "x", "light_array": {}, "environment_map_array": 1,'
                ' "animation_array": true, "light_field_array": "y"}', True, "camera_entities field was not an array."),
        }
        for name, (text, result, logged) in documents.items():
            with self.subTest(name):
                if text is None:
                    path = self.path("missing.json")
                elif text is DIRECTORY:
                    path = self.dir
                else:
                    path = self.write(name + ".json", text)
                scene = sdk.SceneAsset()
                scene.rootFolder = "kept"
                scene.camera_resize(1)
                with engine_log() as log:
                    self.assertIs(sdk.import_scene_file(path, scene), result)
                if logged:
                    self.assertIn(logged, "\n".join(log))
                self.assertEqual(repr(scene), "SceneAsset(version=4294967295, rootFolder=kept, instanceArray.size=0, "
                                              "lightArray.size=0, cameraArray.size=1, envMapArray.size=0, "
                                              "animationArray.size=0)")

    def test_values_of_unexpected_types_are_skipped(self):
        path = self.write("odd.json", json.dumps({
            "asset_root_path": 3,
            "instance_array": [1, None, {"instance_type": 7}, {"instance_type": "mesh", "uri": 3},
                               {"instance_type": "primitive", "primitive_type": "sphere", "uuid": -4,
                                "position": "here", "rotation": [1, 2], "material_override": [1]}],
            "camera_array": [{"uuid": 1.5, "resolution": [1.5, 2], "anti_aliasing": 2, "camera_profile": {}}],
            "light_array": [{"type": 1}, {"type": "point", "range": "far", "color": "red"}, {"type": "laser"}],
            "environment_map_array": [{"parallax": 1, "layout": [], "texture": None}],
            "animation_array": [5, {"type": 3, "frame_array": [1, {"time_stamp": "x"}]}],
            "light_field_array": [[], {"type": "cloud", "uri": 1}],
        }))
        scene = sdk.SceneAsset()
        with engine_log():
            self.assertTrue(sdk.import_scene_file(path, scene))
        self.assertEqual((scene.rootFolder, scene.instance_size(), scene.camera_size(), scene.light_size(),
                          scene.env_map_size(), scene.animation_size(), scene.light_field_size()),
                         ("", 1, 1, 2, 1, 2, 2))
        sphere = scene.get_instance(0)
        self.assertEqual((sphere.primitive_type, sphere.uuid, tuple(sphere.position)),
                         (sdk.EPrimitiveType.Sphere, UNSET, (0, 0, 0)))
        self.assertEqual(tuple(scene.get_camera(0).resolution), (256, 256))
        self.assertEqual(scene.get_light(0).point_range, 0.0)
        self.assertEqual(scene.get_animation(1).frame_size(), 2)

    def test_every_key_of_an_unexpected_type(self):
        # Only a wrong "version" fails the read; every other value is skipped
        # or taken by the reader's own rules, and nothing aborts.
        path = self.path("scene.json")
        sdk.export_scene_file(path, scene_fixtures.build_scene())
        with open(path, encoding="utf-8") as f:
            written = json.load(f)
        with engine_log():
            for key_path, document in documents_with_odd_values(written):
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(document, f)
                scene = sdk.SceneAsset()
                expected = key_path != ("version",) or document["version"] is None
                self.assertIs(sdk.import_scene_file(path, scene), expected, key_path)
                repr(scene)

    def test_texts_that_are_not_utf8(self):
        path = self.path("latin1.json")
        with open(path, "wb") as f:
            f.write(b'{"asset_root_path": "r\xe9", "instance_array": '
                    b'[{"instance_type": "mesh", "uri": "caf\xe9.obj", "name": "n\xff"}]}')
        scene = sdk.SceneAsset()
        self.assertTrue(sdk.import_scene_file(path, scene))
        instance = scene.get_instance(0)
        self.assertEqual((scene.rootFolder, instance.mesh_uri, instance.name), ("r\ufffd", "caf\ufffd.obj", "n\ufffd"))
        self.assertIn("rootFolder=r\ufffd", repr(scene))
        self.assertIn("uri=StringCache(caf\ufffd.obj)", repr(instance))

    def test_export_failures_raise_and_leave_nothing(self):
        scene = scene_fixtures.build_scene()
        existing = self.write("existing.json", "old")
        os.mkdir(self.path("a directory"))
        cases = {
            "missing directory": (self.path("no/such/dir/scene.json"), FileNotFoundError),
            "target is a directory": (self.path("a directory"), OSError),
            "empty path": ("", OSError),
        }
        for name, (path, error) in cases.items():
            with self.subTest(name):
                with engine_log(), self.assertRaises(error) as raised:
                    sdk.export_scene_file(path, scene)
                self.assertEqual(raised.exception.filename, path)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a directory", "existing.json"])
        self.assertTrue(os.path.isdir(self.path("a directory")))

        broken = sdk.SceneAsset()
        broken.camera_resize(1)
        camera = broken.get_camera(0)
        camera.farPlane = float("inf")
        broken.set_camera(0, camera)
        with engine_log() as log, self.assertRaises(ValueError) as refused:
            sdk.export_scene_file(existing, broken)
        self.assertIn("far_plane", "\n".join(log))
        # The message names the real cause.
        self.assertIn('member "far_plane" holds a NaN or infinite number', str(refused.exception))
        with open(existing) as f:
            self.assertEqual(f.read(), "old")
        sdk.export_scene_file(existing, scene)
        with open(existing, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["asset_root_path"], "assets/")
        self.assertEqual(sorted(os.listdir(self.dir)), ["a directory", "existing.json"])

    def test_argument_types(self):
        scene = sdk.SceneAsset()
        import pathlib
        for path in (b"scene.json", pathlib.Path("scene.json"), None, "\ud800.json"):
            for function in (sdk.import_scene_file, sdk.export_scene_file):
                with self.subTest(function=function.__name__, path=path), self.assertRaises(TypeError):
                    function(path, scene)
        for function in (sdk.import_scene_file, sdk.export_scene_file):
            with self.assertRaises(TypeError):
                function(self.path("x.json"), sdk.CameraProfileAsset())
            with self.assertRaises(ValueError):
                function(self.path("x\0.json"), scene)
        self.assertFalse(os.listdir(self.dir))
        sdk.export_scene_file(scene=scene, path=self.path("k.json"))
        self.assertTrue(sdk.import_scene_file(path=self.path("k.json"), scene=scene))


if __name__ == "__main__":
    unittest.main()
