"""Module definition, start-up and shutdown, and what objects may do around them.

The engine state is process-wide, so every case that starts or stops the module
runs in a fresh interpreter.
"""

import os
import shutil
import sys
import tempfile
import unittest

import qel_py_sdk as sdk
from sdk_support import run_python

LEAK = "[ERROR][QEL][ASSERT_FAILURE] Qel Python SDK: Memory leak detected."


class ModuleDefinition(unittest.TestCase):
    def test_attributes_and_docstrings(self):
        self.assertEqual(sdk.__version__, "0.1.6")
        self.assertEqual(sdk.__doc__, "Qel SDK Python bindings for authoring and serializing scene assets.")
        docs = {
            sdk.startup: "Initialize the Qel SDK's global memory and string-cache subsystems. "
            "Must be called once before any other SDK call.",
            sdk.shutdown: "Shutdown the Qel SDK",
            sdk.generate_uuid: "Return a fresh 64-bit UUID from the SDK's global generator.",
        }
        for function, doc in docs.items():
            with self.subTest(function=function.__name__):
                self.assertIn(doc, function.__doc__)

    def test_uuids_need_no_startup_and_never_repeat(self):
        ids = [sdk.generate_uuid() for _ in range(5000)]
        self.assertEqual(len(set(ids)), len(ids))
        for value in ids:
            self.assertIsInstance(value, int)
            self.assertTrue(0 <= value < 2**63)

    def test_installed_copy_imports_from_another_directory(self):
        with tempfile.TemporaryDirectory() as prefix:
            shutil.copy(sdk.__file__, prefix)
            status, out, err = run_python(
                f"""
                import sys
                sys.path.insert(0, {prefix!r})
                import qel_py_sdk
                assert qel_py_sdk.__file__.startswith({prefix!r}), qel_py_sdk.__file__
                qel_py_sdk.startup()
                s = qel_py_sdk.SceneAsset()
                s.rootFolder = "assets"
                print(repr(s))
                del s
                qel_py_sdk.shutdown()
                """,
                cwd=prefix,
            )
            self.assertEqual(status, 0, err)
            self.assertIn("rootFolder=assets", out)


class Lifecycle(unittest.TestCase):
    def check(self, code, expected_lines):
        status, out, err = run_python(code)
        self.assertEqual(status, 0, err + out)
        self.assertEqual(out.splitlines(), expected_lines)

    def test_logged_lines(self):
        cases = {
            "clean start and stop": ("sdk.startup(); sdk.shutdown()", []),
            "second startup keeps the state": (
                "sdk.startup(); sdk.startup(); sdk.shutdown()",
                [
                    "[ERROR][QEL][ASSERT_FAILURE] Memory Globals: Memory globals already initialized.",
                    "[ERROR][QEL][ASSERT_FAILURE] Memory Globals: Thread already registered.",
                    "[ERROR][QEL][ASSERT_FAILURE] Singleton already initialized.",
                ],
            ),
            "shutdown when not started": (
                "sdk.shutdown()",
                ["[ERROR][QEL][ASSERT_FAILURE] Singleton not initialized."],
            ),
            "a live scene is a leak": (
                "sdk.startup(); s = sdk.SceneAsset(); s.instance_resize(4); sdk.shutdown()",
                [LEAK],
            ),
            "an empty scene holds nothing": ("sdk.startup(); s = sdk.SceneAsset(); sdk.shutdown()", []),
            "a scene freed before shutdown": (
                "sdk.startup(); s = sdk.SceneAsset(); s.camera_resize(3); del s; sdk.shutdown()",
                [],
            ),
        }
        for name, (body, lines) in cases.items():
            with self.subTest(name):
                self.check("import qel_py_sdk as sdk\n" + body, lines)

    def test_objects_outliving_shutdown_never_touch_freed_state(self):
        # The scene and the animation copy keep working on memory of their own
        # after shutdown, across a new start, and free it when they die.
        self.check(
            """
            import gc
            import qel_py_sdk as sdk
            sdk.startup()
            scene = sdk.SceneAsset()
            scene.rootFolder = "root"
            scene.animation_resize(2)
            animation = scene.get_animation(1)
            animation.frame_resize(3)
            instance = sdk.InstanceAsset()
            instance.name = "kept"
            scene.instance_resize(2)
            scene.set_instance(1, instance)
            sdk.shutdown()
            scene.instance_resize(500)
            scene.light_resize(10)
            animation.frame_resize(1000)
            frame = animation.get_frame(999)
            frame.timeStamp = 2.5
            animation.set_frame(999, frame)
            scene.set_animation(1, animation)
            print(scene.get_animation(1).frame_size(), scene.get_animation(1).get_frame(999).timeStamp)
            sdk.startup()
            print(repr(scene.rootFolder), repr(scene.get_instance(1).name))
            scene.rootFolder = "root"
            print(repr(scene.rootFolder))
            scene.animation_resize(5)
            del scene, animation, instance
            gc.collect()
            sdk.shutdown()
            print("done")
            """,
            [LEAK, "1000 2.5", "'' ''", "'root'", "done"],
        )

    def test_objects_dying_at_interpreter_exit_after_shutdown(self):
        self.check(
            """
            import qel_py_sdk as sdk
            sdk.startup()
            keep = [sdk.SceneAsset() for _ in range(3)]
            for s in keep:
                s.animation_resize(3)
            kept_animation = keep[0].get_animation(2)
            sdk.shutdown()
            """,
            [LEAK],
        )

    def test_engine_objects_need_startup(self):
        self.check(
            """
            import qel_py_sdk as sdk
            for stage in ("before", "after"):
                try:
                    sdk.SceneAsset()
                except RuntimeError as e:
                    print(stage, "RuntimeError", "startup()" in str(e))
                if stage == "before":
                    sdk.startup(); sdk.shutdown()
            """,
            ["before RuntimeError True", "after RuntimeError True"],
        )

    def test_strings_without_a_started_module(self):
        self.check(
            """
            import qel_py_sdk as sdk
            camera = sdk.CameraAsset()
            camera.cameraProfileURI = ""          # no text needs no cache
            print(repr(camera.cameraProfileURI))
            try:
                camera.cameraProfileURI = "a.json"
            except RuntimeError as e:
                print("set refused")
            print(repr(camera.cameraProfileURI))
            sdk.startup()
            camera.cameraProfileURI = "a.json"
            sdk.shutdown()
            try:
                camera.cameraProfileURI
            except RuntimeError:
                print("read refused")
            print(repr(camera).endswith("cameraProfile=)"))
            sdk.startup()
            print(repr(camera.cameraProfileURI))   # a new cache does not know the text yet
            other = sdk.MaterialAsset()
            other.sampler = "a.json"               # interned anywhere, the id reads again
            print(repr(camera.cameraProfileURI))
            sdk.shutdown()
            """,
            ["''", "set refused", "''", "read refused", "True", "''", "'a.json'"],
        )

    def test_other_threads_get_a_clear_error(self):
        self.check(
            """
            import os, shutil, tempfile, threading
            import qel_py_sdk as sdk
            sdk.startup()
            scene = sdk.SceneAsset()
            material = sdk.MaterialAsset()
            material.albedoTexture = "albedo.png"
            folder = tempfile.mkdtemp(prefix="qel_threads_")
            path = os.path.join(folder, "scene.json")
            sdk.export_scene_file(path, scene)
            results = []
            def work():
                attempts = {
                    "intern": lambda: setattr(material, "sampler", "linear_wrap"),
                    "import": lambda: sdk.import_scene_file(path, scene),
                    "export": lambda: sdk.export_scene_file(path, scene),
                    "shutdown": sdk.shutdown,
                }
                for name, attempt in attempts.items():
                    try:
                        attempt()
                        results.append(name + " ran")
                    except RuntimeError as e:
                        results.append(name + " refused")
                results.append("read " + material.albedoTexture)
                scene.instance_resize(2)
                results.append("resize ran")
            thread = threading.Thread(target=work)
            thread.start(); thread.join()
            print("\\n".join(results))
            material.sampler = "linear_wrap"
            print(material.sampler)
            del scene
            sdk.shutdown()
            shutil.rmtree(folder)
            """,
            ["intern refused", "import refused", "export refused", "shutdown refused", "read albedo.png",
             "resize ran", "linear_wrap"],
        )


if __name__ == "__main__":
    unittest.main()
