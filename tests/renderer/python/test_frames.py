"""Frames of a small authored scene as a caller drives it: cameras that fill
the largest viewport, camera sizes the renderer cannot make, a maximum viewport
the device cannot hold, the poses before the first update and after a copy
that fails, screen-space filters of cameras smaller than the viewport, and a
window the user closes."""

import json

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, engine_log, has_line, render_cameras, run_python, write_constant_hdr
from renderer_support import write_png as write_frame_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk as sdk  # noqa: E402
import qel_py_renderer as r  # noqa: E402

BALL_UUID = 7001
PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))


def write_png(name, frame):
    os.makedirs(PNG_DIR, exist_ok=True)
    write_frame_png(os.path.join(PNG_DIR, name), frame)


def author_scene(path, resolutions):
    """A red ball in front of a grey floor, one camera per resolution, all
    looking at the ball from (0, 0, 4)."""
    sdk.startup()
    try:
        scene = sdk.SceneAsset()
        scene.rootFolder = "./"
        scene.instance_resize(2)
        for index, (uuid, kind, position, scale, albedo) in enumerate([
                (7000, sdk.EPrimitiveType.Plane, (0, -1, 0), (10, 1, 10), (0.5, 0.5, 0.5, 1)),
                (BALL_UUID, sdk.EPrimitiveType.Sphere, (0, 0, 0), (1, 1, 1), (0.9, 0.05, 0.05, 1))]):
            m = sdk.MaterialAsset()
            m.set_properties(sdk.EMaterialProperty.AlbedoColor)
            m.albedoColor = sdk.float4(*albedo)
            instance = sdk.InstanceAsset()
            instance.uuid = uuid
            instance.name = "ball" if uuid == BALL_UUID else "floor"
            instance.type = sdk.EInstanceType.Primitive
            instance.primitive_type = kind
            instance.position = sdk.float3(*position)
            instance.scale = sdk.float3(*scale)
            instance.matOverride = m
            scene.set_instance(index, instance)
        scene.camera_resize(len(resolutions))
        for index, (width, height) in enumerate(resolutions):
            camera = sdk.CameraAsset()
            camera.uuid = 8000 + index
            camera.position = sdk.float3(0, 0, 4)
            camera.resolution = sdk.uint2(width, height)
            scene.set_camera(index, camera)
        scene.light_resize(1)
        sun = sdk.LightAsset()
        sun.uuid = 9000
        sun.type = sdk.ELightType.Directional
        sun.directional_direction = sdk.float3(-0.3, -1, -0.4)
        sun.intensity = 3
        scene.set_light(0, sun)
        sdk.export_scene_file(path, scene)
        del scene
    finally:
        sdk.shutdown()


class SceneTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qel_frames_")
        self.renderer = None
        self.allocations = []

    def tearDown(self):
        for pointer in self.allocations:
            cuda().free(pointer)
        if self.renderer is not None:
            with engine_log() as lines:
                self.renderer.shutdown()
            self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."), lines)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, resolutions, viewport, rigid=0, cameras=0):
        path = os.path.join(self.dir, "scene.json")
        author_scene(path, resolutions)
        self.renderer = r.QelRenderer()
        p = r.BridgeStartupParams()
        p.maxViewportWidth, p.maxViewportHeight = viewport
        p.renderMode = r.ERenderMode.Forward
        self.renderer.startup(p)
        self.assertTrue(self.renderer.load_scene_from_file(path))
        self.allocate(rigid, cameras)
        return self.renderer

    def allocate(self, rigid, cameras):
        """Shared buffers for `cameras` cameras and, with `rigid`, the ball."""
        desc = r.BridgeUpdateDesc()
        desc.numRigidGeom = rigid
        desc.numCameras = cameras
        desc.reference_resize(rigid)
        if rigid:
            ball = r.SceneReference()
            ball.targetUUID = BALL_UUID
            ball.nodeName = "ball"
            desc.set_reference(0, ball)
        self.assertTrue(self.renderer.allocate_scene_buffers(desc))
        desc.reference_resize(0)

    def frame(self, camera=0):
        self.assertTrue(self.renderer.update())
        image = self.renderer.render_frame(camera)
        self.assertIsNotNone(image)
        return image.numpy()

    def device_floats(self, values):
        data = np.asarray(values, np.float32)
        pointer = cuda().alloc(max(data.nbytes, 4))
        self.allocations.append(pointer)
        cuda().upload(pointer, data)
        return pointer


def is_red(pixel):
    return int(pixel[0]) > 100 and int(pixel[0]) > 3 * max(int(pixel[1]), int(pixel[2]))


class FullViewport(SceneTest):
    def test_cameras_with_an_odd_pixel_count_come_back(self):
        for width, height in ((5, 5), (101, 101), (150, 99), (227, 227)):
            with self.subTest(size=f"{width}x{height}"):
                self.start([(width, height)], (width, height))
                image = self.frame()
                self.assertEqual(image.shape, (height, width, 3))
                write_png(f"full_viewport_{width}x{height}.png", image)
                self.assertTrue(is_red(image[height // 2, width // 2]), image[height // 2, width // 2])
                self.assertFalse(is_red(image[0, 0]), image[0, 0])
                self.renderer.shutdown()
                self.renderer = None


class Refusals(SceneTest):
    def test_sizes_that_vanish_or_wrap_are_refused_with_the_size_asked(self):
        sizes = [(0, 0), (0, 16), (16, 0), (65600, 16), (70000, 16)]
        q = self.start(sizes + [(16, 16)], (128, 128))
        for index, (width, height) in enumerate(sizes):
            with self.subTest(size=f"{width}x{height}"), engine_log() as lines:
                self.assertIsNone(q.render_frame(index))
            self.assertTrue(has_line(lines, f"render_frame: Camera resolution ({width} x {height}) cannot be "
                                            "rendered: width and height must be 1 to 65535."), lines)
            self.assertFalse(any("Validation" in line for line in lines), lines)
        self.assertEqual(self.frame(len(sizes)).shape, (16, 16, 3))

    def test_a_maximum_viewport_the_device_cannot_hold_fails_start_up(self):
        q = r.QelRenderer()
        p = r.BridgeStartupParams()
        p.maxViewportWidth, p.maxViewportHeight = 17000, 8
        with engine_log() as lines:
            q.startup(p)
            self.assertFalse(q.update())
            q.shutdown()
        self.assertTrue(has_line(lines, "init: Failed to create the 17000 x 8 colour target."), lines)
        self.assertTrue(has_line(lines, "startup: Failed to startup rendering server."), lines)
        self.assertTrue(has_line(lines, "update: Bridge not started."), lines)
        self.assertFalse(has_line(lines, "QelRendererImplPy: Memory leak detected."), lines)


class Poses(SceneTest):
    def test_new_buffers_hold_the_scene_poses_and_a_failed_copy_keeps_the_last_ones(self):
        q = self.start([(64, 64)], (64, 64), rigid=1, cameras=1)
        # Before any update the ball and the camera stay where the scene put them.
        first = self.frame()
        write_png("poses_before_update.png", first)
        self.assertTrue(is_red(first[32, 32]), first[32, 32])

        data = r.BridgeUpdateData()
        data.numRigidGeom = data.numCameras = 1
        data.rigidGeomPosPtr = self.device_floats([0, 0, 0])
        data.rigidGeomRotPtr = self.device_floats([0, 0, 0, 1])
        data.camPosPtr = self.device_floats([0, 0, 4])
        data.camRotPtr = self.device_floats([0, 0, 0, 1])
        self.assertTrue(q.update_scene_buffers(data))
        np.testing.assert_array_equal(self.frame(), first)

        # The ball moves out of view: the next frame shows the floor alone.
        data.rigidGeomPosPtr = self.device_floats([30, 0, 0])
        self.assertTrue(q.update_scene_buffers(data))
        moved = self.frame()
        self.assertFalse(is_red(moved[32, 32]), moved[32, 32])

        # A new allocation for the same scene starts from the poses that arrived last.
        self.allocate(1, 1)
        np.testing.assert_array_equal(self.frame(), moved)
        self.assertTrue(q.update_scene_buffers(data))

        too_small = self.device_floats([0, 0])
        for name, pointer in (("a caller buffer too small", too_small), ("a bad pointer", 12345)):
            with self.subTest(name):
                bad = r.BridgeUpdateData()
                bad.numRigidGeom = bad.numCameras = 1
                bad.rigidGeomPosPtr = self.device_floats([0, 0, 0])
                bad.rigidGeomRotPtr = self.device_floats([0, 0, 0, 1])
                bad.camPosPtr = pointer
                bad.camRotPtr = self.device_floats([0, 0, 0, 1])
                with engine_log() as lines:
                    self.assertFalse(q.update_scene_buffers(bad))
                self.assertTrue(has_line(lines, "update_scene: The caller's state could not be copied whole; the "
                                                "scene keeps its last poses."), lines)
                # Neither the ball's new pose nor a camera at a wrong place arrived.
                np.testing.assert_array_equal(self.frame(), moved)


class FiltersInsideTheCamera(unittest.TestCase):
    def test_filtered_pixels_stay_within_their_neighbourhood(self):
        # Cameras smaller than the 64 x 64 viewport: past their rectangle the
        # targets hold whatever an earlier view left (NaN included). A
        # filter only mixes a pixel with its neighbours, so each filtered
        # pixel lies within the range of its 3 x 3 neighbourhood in the
        # camera's unfiltered frame (both see the same samples).
        sizes = [(32, 32), (64, 1), (48, 48)]
        filters = ["none", "smaa", "fxaa"]
        directory = tempfile.mkdtemp(prefix="qel_filters_")
        try:
            write_constant_hdr(os.path.join(directory, "sky.hdr"), 0.5)
            cameras, names = [], []
            for width, height in sizes:
                for mode in filters:
                    cameras.append({"uuid": 10 + len(cameras), "position": [0, 0.3, 3], "rotation": [0, 0, 0, 1],
                                    "resolution": [width, height], "anti_aliasing": mode})
                    names.append((width, height, mode))
            scene = {
                "version": 1,
                "instance_array": [
                    {"uuid": 1, "name": "floor", "instance_type": "primitive", "primitive_type": "plane",
                     "position": [0, -1, 0], "rotation": [0, 0, 0, 1], "scale": [10, 1, 10]},
                    {"uuid": 2, "name": "ball", "instance_type": "primitive", "primitive_type": "sphere",
                     "position": [0, 0, 0], "rotation": [0, 0, 0, 1], "scale": [1, 1, 1]}],
                "camera_array": cameras,
                "light_array": [{"uuid": 3, "type": "directional", "direction": [-0.3, -1, -0.4], "intensity": 3.0,
                                 "unit": "lux", "color": [1, 1, 1]}],
                "environment_map_array": [{"uuid": 4, "texture": "sky.hdr", "layout": "long_lat"}],
            }
            path = os.path.join(directory, "scene.json")
            with open(path, "w") as f:
                json.dump(scene, f)
            for render_mode in (r.ERenderMode.Forward, r.ERenderMode.FastPathTracer, r.ERenderMode.RefPathTracer):
                frames = render_cameras(path, names, 64, render_mode)
                for width, height in sizes:
                    plain = frames[(width, height, "none")].astype(np.int32)
                    padded = np.pad(plain, ((1, 1), (1, 1), (0, 0)), mode="edge")
                    windows = np.stack([padded[dy:dy + height, dx:dx + width] for dy in range(3) for dx in range(3)])
                    low, high = windows.min(axis=0), windows.max(axis=0)
                    write_png(f"filters_{render_mode.name}_{width}x{height}_none.png", frames[(width, height, "none")])
                    for mode in filters[1:]:
                        with self.subTest(render_mode=render_mode.name, size=f"{width}x{height}", filter=mode):
                            filtered = frames[(width, height, mode)]
                            self.assertEqual(filtered.shape, (height, width, 3))
                            # One level for the rounding of the filtered mix.
                            outside = np.argwhere(np.any((filtered < low - 1) | (filtered > high + 1), axis=2))
                            write_png(f"filters_{render_mode.name}_{width}x{height}_{mode}.png", filtered)
                            self.assertEqual(len(outside), 0, [(int(x), int(y), filtered[y, x].tolist(),
                                                                plain[y, x].tolist()) for y, x in outside[:4]])
        finally:
            shutil.rmtree(directory, ignore_errors=True)


class ClosedWindow(unittest.TestCase):
    def test_update_reports_a_window_the_user_closed(self):
        if not shutil.which("Xvfb"):
            self.skipTest("no Xvfb")
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "320x240x24", "-nolisten", "tcp"],
                                  pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        try:
            with os.fdopen(read) as f:
                display = ":" + f.readline().strip()
            status, out, err = run_python("""
                import ctypes
                from renderer_support import cuda
                cuda()
                import qel_py_renderer as r
                from window_close import request_close

                q = r.QelRenderer()
                p = r.BridgeStartupParams()
                p.maxViewportWidth, p.maxViewportHeight = 64, 48
                p.renderMode = r.ERenderMode.Forward
                p.openWindow = True
                q.startup(p)
                print("open", q.update(), q.update())
                request_close()  # as the window manager does when the user closes the window
                results = [q.update() for _ in range(200)]
                first = results.index(False) if False in results else -1
                print("closed", first >= 0, all(not x for x in results[first:]), q.update())
                q.shutdown()
            """, DISPLAY=display)
        finally:
            server.terminate()
            server.wait()
        self.assertEqual(status, 0, err)
        self.assertIn("open True True", out)
        self.assertIn("closed True True False", out)


if __name__ == "__main__":
    unittest.main()
