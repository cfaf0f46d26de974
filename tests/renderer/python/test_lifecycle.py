"""The renderer's life from Python: start-up and shutdown of the module's
engine, what each method answers before start-up, the refusals of caller data
that does not match the allocation, and the mends around them (a second
start-up, other threads, descriptions alive at shutdown, a renderer freed
while started)."""

import threading
import unittest

from renderer_support import cuda, engine_log, has_line, run_python

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk as sdk  # noqa: E402  (float2, float3 and uint2 come from it)
import qel_py_renderer as r  # noqa: E402


def params():
    p = r.BridgeStartupParams()
    p.maxViewportWidth = 128
    p.maxViewportHeight = 128
    p.renderMode = r.ERenderMode.Forward
    return p


class NotStarted(unittest.TestCase):
    def test_every_method_reports_that_the_bridge_is_not_started(self):
        q = r.QelRenderer()
        desc_lines = []
        with engine_log() as lines:
            calls = [
                ("shutdown", lambda: q.shutdown(), None),
                ("load_scene_from_file", lambda: q.load_scene_from_file("scene.json"), False),
                ("update_scene", lambda: q.update_scene(), False),
                ("unload_scene", lambda: q.unload_scene(), False),
                ("update_scene_buffers", lambda: q.update_scene_buffers(r.BridgeUpdateData()), False),
                ("set_deform_entity_active_triangles", lambda: q.set_deform_entity_active_triangles(0, 1), False),
                ("update", lambda: q.update(), False),
                ("render_frame", lambda: q.render_frame(0), None),
                ("trace_ray", lambda: q.trace_ray(sdk.float3(0, 0, 0), sdk.float3(0, 0, -1), sdk.float2(0, 1),
                                                  sdk.float3(0, 0, 0), r.SceneReference()), False),
                ("pick_pixel", lambda: q.pick_pixel(0, sdk.uint2(1, 1), sdk.float3(0, 0, 0), r.SceneReference()),
                 False),
                ("set_env_map", lambda: q.set_env_map(0), False),
            ]
            results = [(name, call(), want) for name, call, want in calls]
            desc = r.BridgeUpdateDesc()  # no process allocator before start-up
            desc.reference_resize(2)
            ref = r.SceneReference()
            ref.nodeName = "wheel"  # no string cache before start-up
        for name, got, want in results:
            self.assertIs(got, want, name)
            self.assertTrue(has_line(lines, f"{name}: Bridge not started."), name)
        self.assertTrue(has_line(lines, "Memory Globals: Memory globals not initialized."))
        self.assertEqual(desc.reference_size(), 0)
        self.assertTrue(has_line(lines, "Singleton not initialized."))
        self.assertEqual(ref.nodeName, "")


class Started(unittest.TestCase):
    def setUp(self):
        self.q = r.QelRenderer()
        self.p = params()
        self.p.cudaDevice = 0
        with engine_log() as self.startup_lines:
            self.q.startup(self.p)

    def tearDown(self):
        with engine_log() as lines:
            self.q.shutdown()
        self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."), lines)

    def test_startup_keeps_the_callers_params_and_refuses_a_second_start(self):
        self.assertEqual(self.p.cudaDevice, 0)
        self.assertFalse(any("ERROR" in line for line in self.startup_lines), self.startup_lines)
        other = r.QelRenderer()
        for renderer in (self.q, other):
            with engine_log() as lines:
                renderer.startup(params())
            self.assertTrue(has_line(lines, "startup: The renderer module is already started; call shutdown first."))
        # The other renderer started nothing, so its shutdown takes nothing down.
        with engine_log() as lines:
            other.shutdown()
            del other
        self.assertTrue(has_line(lines, "shutdown: Bridge not started."))
        self.assertTrue(self.q.update())

    def test_without_a_scene_nothing_is_rendered_and_the_main_camera_gives_none(self):
        desc = r.BridgeUpdateDesc()
        with engine_log() as lines:
            self.assertTrue(self.q.allocate_scene_buffers(desc))
            self.assertTrue(self.q.update())
            self.assertIsNone(self.q.render_frame(r.kMainCameraIndex))
            self.assertIsNone(self.q.render_frame(0))
            self.assertFalse(self.q.load_scene_from_file("/nonexistent/scene.json"))
            self.assertFalse(self.q.unload_scene())
            self.assertFalse(self.q.set_env_map(0))
            self.assertFalse(self.q.pick_pixel(0, sdk.uint2(1, 1), sdk.float3(0, 0, 0), r.SceneReference()))
        self.assertTrue(has_line(lines, "GPUBridge: allocate_scene_buffers without a loaded scene binds nothing."))
        self.assertTrue(has_line(lines, "GPUBridge: render_frame: Invalid camera index 0, only 0 cameras in the scene."))
        self.assertTrue(has_line(lines, "Scene file does not exist: /nonexistent/scene.json"))
        with self.assertRaises(TypeError):
            self.q.load_scene_from_file(b"scene.json")

    def test_caller_data_that_does_not_match_the_allocation_is_refused(self):
        desc = r.BridgeUpdateDesc()
        desc.numRigidGeom = 1
        desc.numCameras = 1
        desc.reference_resize(1)
        self.assertTrue(self.q.allocate_scene_buffers(desc))
        # Before any data arrived the stored pointers are null: nothing is copied
        # from them, and the caller hears that nothing arrived.
        with engine_log() as lines:
            self.assertFalse(self.q.update_scene())
        self.assertTrue(has_line(lines, "GPUBridge: Invalid rigid geometry pointers."), lines)
        self.assertTrue(has_line(lines, "GPUBridge: Invalid camera pointers."), lines)
        self.assertFalse(any("cuMemcpy" in line for line in lines), lines)
        device = cuda().alloc(64)
        try:
            def data(**changes):
                d = r.BridgeUpdateData()
                d.numRigidGeom = 1
                d.rigidGeomPosPtr = d.rigidGeomRotPtr = device
                d.numCameras = 1
                d.camPosPtr = d.camRotPtr = device
                for name, value in changes.items():
                    setattr(d, name, value)
                return d

            cases = [
                ({"numCameras": 2}, "GPUBridge: Scene structure has changed, re-allocation required."),
                ({"numDeformVertices": 3}, "GPUBridge: Scene structure has changed, re-allocation required."),
                ({"numDeformTriangles": 1},
                 "GPUBridge: Deformable triangles or objects exceed the allocation, re-allocation required."),
                ({"rigidGeomRotPtr": 0}, "GPU Bridge: Inconsistency detected in rigid geometries."),
                ({"numDeformObjects": 1}, "GPUBridge: Deformable triangles or objects exceed the allocation, "
                                          "re-allocation required."),
                ({"camRotPtr": 0}, "GPU Bridge: Inconsistency detected in cameras."),
            ]
            for changes, message in cases:
                with self.subTest(changes=changes), engine_log() as lines:
                    self.assertFalse(self.q.update_scene_buffers(data(**changes)))
                self.assertTrue(has_line(lines, message), lines)
            self.assertTrue(self.q.update_scene_buffers(data()))
            self.assertTrue(self.q.update_scene())
        finally:
            cuda().free(device)
        desc.reference_resize(0)

    def test_deformable_triangle_limits_take_positional_arguments_only(self):
        with self.assertRaises(TypeError):
            self.q.set_deform_entity_active_triangles(deformIdx=0, count=1)
        with engine_log() as lines:
            self.assertFalse(self.q.set_deform_entity_active_triangles(0, 1))
        self.assertTrue(has_line(lines, "set_deform_entity_active_triangles: deformIdx 0 out of range "
                                        "(numDeformGeom = 0)."))

    def test_reference_lists_and_node_names(self):
        desc = r.BridgeUpdateDesc()
        self.assertEqual(desc.reference_size(), 0)
        desc.reference_resize(3)
        self.assertEqual(desc.reference_size(), 3)
        for i in range(3):
            self.assertEqual(desc.get_reference(i).targetUUID, 18446744073709551615)
            self.assertEqual(desc.get_reference(i).nodeName, "")
        ref = r.SceneReference()
        ref.targetUUID = 42
        ref.nodeName = "wheel"
        desc.set_reference(1, ref)
        got = desc.get_reference(1)
        self.assertEqual((got.targetUUID, got.nodeName), (42, "wheel"))
        got.targetUUID = 7  # a copy: the list keeps its entry
        self.assertEqual(desc.get_reference(1).targetUUID, 42)
        for call in (lambda: desc.get_reference(3), lambda: desc.set_reference(3, ref)):
            with self.assertRaises(IndexError) as raised:
                call()
            self.assertEqual(str(raised.exception), "Index out of range")
        with self.assertRaises(TypeError):
            desc.get_reference(-1)
        desc.numCameras = 4
        self.assertEqual(desc.numCameras, 4)
        desc.reference_resize(0)

    def test_a_description_alive_at_shutdown_is_emptied_before_the_allocator_goes(self):
        desc = r.BridgeUpdateDesc()
        desc.reference_resize(5)
        with engine_log() as lines:
            self.q.shutdown()
        self.assertTrue(has_line(lines, "shutdown: A BridgeUpdateDesc still held references; its list was emptied."))
        self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."))
        self.assertEqual(desc.reference_size(), 0)
        del desc  # frees nothing through the allocator that is gone
        self.q.startup(params())  # for tearDown

    def test_calls_from_another_thread_are_refused(self):
        results = []
        with engine_log() as lines:
            worker = threading.Thread(target=lambda: results.append((self.q.update(), self.q.render_frame(0))))
            worker.start()
            worker.join()
        self.assertEqual(results, [(False, None)])
        self.assertTrue(has_line(lines, "update: Called from a thread other than the one that started the renderer."))
        self.assertTrue(self.q.update())


class Processes(unittest.TestCase):
    def test_a_renderer_freed_without_shutdown_takes_its_engine_down(self):
        status, out, err = run_python("""
            from renderer_support import cuda
            cuda()
            import qel_py_renderer as r
            p = r.BridgeStartupParams()
            p.maxViewportWidth = p.maxViewportHeight = 64
            q = r.QelRenderer()
            q.startup(p)
            del q
            q = r.QelRenderer()
            q.startup(p)
            print("started again", q.update())
            q.shutdown()
        """)
        self.assertEqual(status, 0, err)
        self.assertIn("started again True", out)
        self.assertNotIn("already started", out)
        self.assertNotIn("Memory leak detected", out)

    def test_startup_without_the_cuda_driver_raises_and_the_interpreter_goes_on(self):
        status, out, err = run_python("""
            import os
            import qel_py_renderer as r
            q = r.QelRenderer()
            try:
                q.startup(r.BridgeStartupParams())
            except RuntimeError as error:
                print("raised:", error)
            finally:
                print("finally ran")
            print("update", q.update())
        """, LD_LIBRARY_PATH="/nonexistent")  # no libcuda.so.1 to be found, and none preloaded
        self.assertEqual(status, 0, err)
        self.assertIn("raised: startup: The CUDA driver library libcuda.so.1 could not be loaded; the renderer is not "
                      "started.", out)
        self.assertIn("finally ran", out)
        self.assertIn("update False", out)

    def test_vector_arguments_need_the_sdk_module(self):
        status, out, err = run_python("""
            from renderer_support import cuda
            cuda()
            import qel_py_renderer as r
            q = r.QelRenderer()
            try:
                q.pick_pixel(0, (1, 1), (0, 0, 0), r.SceneReference())
            except TypeError:
                print("refused before the sdk")
            import qel_py_sdk as sdk
            print("accepted", q.pick_pixel(0, sdk.uint2(1, 1), sdk.float3(0, 0, 0), r.SceneReference()))
        """)
        self.assertEqual(status, 0, err)
        self.assertIn("refused before the sdk", out)
        self.assertIn("accepted False", out)


if __name__ == "__main__":
    unittest.main()
