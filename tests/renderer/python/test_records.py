"""The module's records, enumerations and attributes as Python sees them,
before the engine is started."""

import enum
import unittest

import qel_py_renderer as r


class ModuleAttributes(unittest.TestCase):
    def test_attributes(self):
        self.assertEqual(r.__version__, "0.1.6")
        self.assertTrue(r.__doc__.startswith("Qel GPU renderer bindings: bridges a Vulkan scene to CUDA tensors"))
        self.assertEqual(r.kMainCameraIndex, 4294967295)
        self.assertIs(type(r.kMainCameraIndex), int)

    def test_class_and_method_docstrings(self):
        self.assertEqual(r.QelRenderer.__doc__, "GPU rendering bridge. Owns a Vulkan rendering server and exposes "
                                                "CUDA-interop frame buffers to Python.")
        for name, start in [("startup", "Initialize the renderer"), ("shutdown", "Release all renderer"),
                            ("load_scene_from_file", "Load a scene file"), ("update_scene", "Apply pending"),
                            ("unload_scene", "Unload the currently"), ("allocate_scene_buffers", "Allocate the GPU"),
                            ("update_scene_buffers", "Update the GPU scene"), ("update", "Advance per-frame"),
                            ("render_frame", "Render the scene"), ("trace_ray", "Trace a ray"),
                            ("pick_pixel", "Pick the scene object"), ("set_env_map", "Select the active")]:
            self.assertIn(start, getattr(r.QelRenderer, name).__doc__, name)
        self.assertTrue(hasattr(r.QelRenderer, "set_deform_entity_active_triangles"))


class Enumerations(unittest.TestCase):
    RENDER_MODES = [("Forward", 0, "Rasterized forward renderer."),
                    ("FastPathTracer", 1, "Real-time biased path tracer."),
                    ("RefPathTracer", 2, "Offline reference path tracer."),
                    ("Debug", 3, "Debug visualization mode (see EDebugView)."),
                    ("Count", 4, "Sentinel value; not a valid render mode.")]
    DEBUG_VIEWS = ["Meshlet", "Triangle", "UVChecker", "Albedo", "Alpha", "Cutoff", "GeoNormalWS", "InvGeoNormalWS",
                   "GeoTangentWS", "NormalWS", "NormalTS", "AO", "Roughness", "Metalness", "VertexColor", "Count"]

    def test_render_modes(self):
        self.assertTrue(issubclass(r.ERenderMode, enum.Enum))
        self.assertFalse(issubclass(r.ERenderMode, int))
        self.assertEqual(r.ERenderMode.__doc__, "Renderer execution mode.")
        self.assertEqual([(m.name, m.value) for m in r.ERenderMode], [(n, v) for n, v, _ in self.RENDER_MODES])
        for name, _, doc in self.RENDER_MODES:
            self.assertEqual(r.ERenderMode[name].__doc__, doc)
        self.assertNotEqual(r.ERenderMode.Debug, 3)
        self.assertEqual(r.ERenderMode.Debug.value, 3)

    def test_debug_views(self):
        self.assertTrue(issubclass(r.EDebugView, enum.Enum))
        self.assertEqual(r.EDebugView.__doc__, "Channel visualized when ERenderMode.Debug is active.")
        self.assertEqual([(m.name, m.value) for m in r.EDebugView], [(n, i) for i, n in enumerate(self.DEBUG_VIEWS)])
        self.assertEqual(r.EDebugView.AO.__doc__, "Ambient occlusion channel of the ARM texture.")
        self.assertEqual(r.EDebugView.Count.__doc__, "Sentinel value; not a valid debug view.")


class Records(unittest.TestCase):
    def test_startup_params_defaults_and_conversions(self):
        p = r.BridgeStartupParams()
        self.assertEqual((p.cudaDevice, p.maxViewportWidth, p.maxViewportHeight), (0, 1024, 1024))
        self.assertIs(p.renderMode, r.ERenderMode.FastPathTracer)
        self.assertIs(p.debugView, r.EDebugView.Meshlet)
        self.assertIs(p.openWindow, False)
        p.renderMode = 2
        self.assertIs(p.renderMode, r.ERenderMode.RefPathTracer)
        p.debugView = r.EDebugView.NormalTS
        self.assertIs(p.debugView, r.EDebugView.NormalTS)
        p.cudaDevice = 1
        self.assertEqual(p.cudaDevice, 1)
        p.openWindow = True
        self.assertIs(p.openWindow, True)
        refused = [("renderMode", 7), ("renderMode", "Forward"), ("debugView", 16), ("debugView", r.ERenderMode.Debug),
                   ("cudaDevice", 2**32), ("cudaDevice", -1), ("cudaDevice", 1.0), ("openWindow", 1),
                   ("openWindow", None), ("maxViewportWidth", -5), ("maxViewportHeight", 2**32)]
        for name, value in refused:
            with self.subTest(name=name, value=value), self.assertRaises(TypeError):
                setattr(p, name, value)
        self.assertEqual(p.cudaDevice, 1)

    def test_update_data_defaults_and_fields(self):
        d = r.BridgeUpdateData()
        names = ["camPosPtr", "camRotPtr", "numCameras", "numRigidGeom", "rigidGeomPosPtr", "rigidGeomRotPtr",
                 "deformVertexPosPtr", "deformVertexUVsPtr", "deformTriangleIndicesPtr", "numDeformVertices",
                 "numDeformTriangles", "numDeformObjects"]
        for name in names:
            self.assertEqual(getattr(d, name), 0, name)
        d.camPosPtr = 2**64 - 1
        self.assertEqual(d.camPosPtr, 2**64 - 1)
        with self.assertRaises(TypeError):
            d.camPosPtr = 2**64
        with self.assertRaises(TypeError):
            d.numCameras = 2**32
        self.assertEqual(r.BridgeUpdateData.camRotPtr.__doc__,
                         "CUDA device pointer to camera rotation array (quaternion per camera).")

    def test_scene_reference_defaults(self):
        ref = r.SceneReference()
        self.assertEqual(ref.targetUUID, 18446744073709551615)
        self.assertEqual(ref.nodeName, "")
        ref.nodeName = ""
        self.assertEqual(ref.nodeName, "")
        with self.assertRaises(TypeError):
            ref.nodeName = None
        with self.assertRaises(TypeError):
            ref.targetUUID = -1


if __name__ == "__main__":
    unittest.main()
