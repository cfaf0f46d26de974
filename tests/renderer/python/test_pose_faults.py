"""A rigid body or a camera whose pose stops being finite, as a simulation
step that blows up writes it into the caller's CUDA buffer: a floor, a crate
and a ball driven as a rigid body, seen by two cameras, in every lit mode. The
ball is left out of that step's frame, rays and picks, with one warning while
it lasts; the floor and the crate stay; the next finite pose brings the ball
back. A camera without a finite pose renders no frame and picks nothing, with
one warning while it lasts; the other camera renders as before; the next
finite pose renders it again."""

import json
import math
import os
import shutil
import tempfile
import unittest

import numpy as np

from renderer_support import cuda, engine_log, write_constant_hdr
from renderer_support import write_png as write_frame_png

cuda()  # the host driver is in place before the module binds it
import qel_py_sdk as sdk  # noqa: E402
import qel_py_renderer as r  # noqa: E402

PNG_DIR = os.environ.get("QEL_TEST_PNG_DIR", os.path.join(tempfile.gettempdir(), "qel_renderer_frames"))
BALL_UUID = 2
BALL = (0.8, 0.0, 0.0)   # radius 1: its top at y = 1
AWAY = (1000.0, 0.0, 0.0)  # far out of view, its shadow too
CRATE_TOP = 0.0          # a unit box centred at y = -0.5
FLOOR = -1.0
WARNING = ("Interop Transform: Rigid body 0 (scene ref 'ball', UUID: 2) has a pose that is not finite; it is left "
           "out of the scene until a finite pose arrives.")
CAMERAS = ((0.0, 0.5, 4.0), (0.6, 0.8, 4.5))
CAMERA_WARNING = ("Interop Transform: Camera 0 has a pose that is not finite; its frames are not rendered until a "
                  "finite pose arrives.")
MODES = (r.ERenderMode.Forward, r.ERenderMode.FastPathTracer, r.ERenderMode.RefPathTracer)


def write_scene(directory):
    write_constant_hdr(os.path.join(directory, "sky.hdr"), 0.5)
    scene = {
        "version": 1,
        "instance_array": [
            {"uuid": 1, "name": "floor", "instance_type": "primitive", "primitive_type": "plane",
             "position": [0, FLOOR, 0], "rotation": [0, 0, 0, 1], "scale": [10, 1, 10]},
            {"uuid": BALL_UUID, "name": "ball", "instance_type": "primitive", "primitive_type": "sphere",
             "position": list(BALL), "rotation": [0, 0, 0, 1], "scale": [1, 1, 1],
             "material_override": {"albedo_color": [0.9, 0.05, 0.05], "opacity": 1}},
            {"uuid": 3, "name": "crate", "instance_type": "primitive", "primitive_type": "box",
             "position": [-1, -0.5, 0], "rotation": [0, 0, 0, 1], "scale": [1, 1, 1]}],
        "camera_array": [{"uuid": 10 + i, "position": list(position), "rotation": [0, 0, 0, 1],
                          "resolution": [64, 64]} for i, position in enumerate(CAMERAS)],
        "light_array": [{"uuid": 4, "type": "directional", "direction": [-0.3, -1, -0.4], "intensity": 3.0,
                         "unit": "lux", "color": [1, 1, 1]}],
        "environment_map_array": [{"uuid": 5, "texture": "sky.hdr", "layout": "long_lat"}],
    }
    path = os.path.join(directory, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return path


def red_pixels(frame):
    f = frame.astype(np.int32)
    return int(np.count_nonzero((f[:, :, 0] > 100) & (f[:, :, 0] > 2 * np.maximum(f[:, :, 1], f[:, :, 2]))))


def ball_desc():
    """Shared buffers for one rigid body, the ball."""
    desc = r.BridgeUpdateDesc()
    desc.numRigidGeom = 1
    desc.reference_resize(1)
    ball = r.SceneReference()
    ball.targetUUID = BALL_UUID
    ball.nodeName = "ball"
    desc.set_reference(0, ball)
    return desc


def mean(frame):
    return float(frame.astype(np.float64).mean())


class DrivenScene(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qel_pose_faults_")
        self.allocations = []

    def tearDown(self):
        for pointer in self.allocations:
            cuda().free(pointer)
        shutil.rmtree(self.dir, ignore_errors=True)

    def device_floats(self, values):
        data = np.asarray(values, np.float32)
        pointer = cuda().alloc(data.nbytes)
        self.allocations.append(pointer)
        cuda().upload(pointer, data)
        return pointer

    def each_mode(self, run_mode):
        path = write_scene(self.dir)
        os.makedirs(PNG_DIR, exist_ok=True)
        for mode in MODES:
            with self.subTest(mode=mode.name):
                q = r.QelRenderer()
                p = r.BridgeStartupParams()
                p.maxViewportWidth = p.maxViewportHeight = 64
                p.renderMode = mode
                q.startup(p)
                try:
                    self.assertTrue(q.load_scene_from_file(path))
                    q.set_env_map(0)
                    run_mode(q, mode)
                finally:
                    q.shutdown()


class NonFinitePoses(DrivenScene):
    def test_a_body_without_a_finite_pose_is_left_out_until_its_pose_is_finite(self):
        self.each_mode(self.run_mode)

    def run_mode(self, q, mode):
        self.assertTrue(q.allocate_scene_buffers(ball_desc()))

        def step(position, rotation=(0, 0, 0, 1)):
            data = r.BridgeUpdateData()
            data.numRigidGeom = 1
            data.rigidGeomPosPtr = self.device_floats(position)
            data.rigidGeomRotPtr = self.device_floats(rotation)
            with engine_log() as lines:
                self.assertTrue(q.update_scene_buffers(data))
                self.assertTrue(q.update())
                image = q.render_frame(0)
            self.assertIsNotNone(image, lines)
            return image.numpy()[:, :, :3].copy(), lines

        def down(x, z):
            position, reference = sdk.float3(0, 0, 0), r.SceneReference()
            hit = q.trace_ray(sdk.float3(x, 5, z), sdk.float3(0, -1, 0), sdk.float2(0, 100), position, reference)
            return hit, position.y, reference.targetUUID

        def pick(x, y):
            position, reference = sdk.float3(0, 0, 0), r.SceneReference()
            hit = q.pick_pixel(0, sdk.uint2(x, y), position, reference)
            return hit, position.y, reference.targetUUID

        name = mode.name
        good, lines = step(BALL)
        self.assertFalse(any(WARNING in line for line in lines), lines)
        away, _ = step(AWAY)
        write_frame_png(os.path.join(PNG_DIR, f"pose_faults_{name}_good.png"), good)
        write_frame_png(os.path.join(PNG_DIR, f"pose_faults_{name}_away.png"), away)
        self.assertGreater(red_pixels(good), 50)
        self.assertEqual(red_pixels(away), 0)

        # NaN positions, then infinite ones and a NaN rotation: each is left out.
        for index, (position, rotation) in enumerate([((math.nan, 0, 0), (0, 0, 0, 1)),
                                                      ((math.inf, 0, 0), (0, 0, 0, 1)),
                                                      (BALL, (math.nan, 0, 0, 1))]):
            frame, lines = step(position, rotation)
            write_frame_png(os.path.join(PNG_DIR, f"pose_faults_{name}_left_out_{index}.png"), frame)
            warnings = sum(WARNING in line for line in lines)
            # Once while it lasts.
            self.assertEqual(warnings, 1 if index == 0 else 0, lines)
            self.assertEqual(red_pixels(frame), 0, index)
            # The rest of the scene as with the ball far away: the floor,
            # the crate and their shadows. Path tracers' noise moves pixels
            # by tens of levels but means by a fraction of one; losing the
            # floor moved the bottom rows' by about 50.
            self.assertLess(abs(mean(frame) - mean(away)), 1.0, index)
            self.assertLess(abs(mean(frame[40:]) - mean(away[40:])), 5.0, index)
            hit, y, uuid = down(BALL[0], BALL[2])
            self.assertTrue(hit, index)
            self.assertAlmostEqual(y, FLOOR, places=3)
            self.assertNotEqual(uuid, BALL_UUID)
            hit, y, _ = down(-1.0, 0.0)
            self.assertTrue(hit, index)
            self.assertAlmostEqual(y, CRATE_TOP, places=3)
            hit, y, _ = pick(32, 62)
            self.assertTrue(hit, index)
            self.assertAlmostEqual(y, FLOOR, places=3)

        # The next finite pose brings it back, in frame, rays and picks.
        back, lines = step(BALL)
        write_frame_png(os.path.join(PNG_DIR, f"pose_faults_{name}_back.png"), back)
        self.assertFalse(any(WARNING in line for line in lines), lines)
        self.assertLess(abs(red_pixels(back) - red_pixels(good)), 5)
        self.assertLess(abs(mean(back) - mean(good)), 1.0)
        self.assertLess(abs(mean(back[40:]) - mean(good[40:])), 5.0)
        hit, y, uuid = down(BALL[0], BALL[2])
        self.assertTrue(hit)
        self.assertAlmostEqual(y, BALL[1] + 1.0, places=2)
        self.assertEqual(uuid, BALL_UUID)
        # Left out again later: warned again.
        _, lines = step((math.nan, 0, 0))
        self.assertEqual(sum(WARNING in line for line in lines), 1, lines)


class NonFiniteCameraPoses(DrivenScene):
    def test_a_camera_without_a_finite_pose_renders_nothing_until_its_pose_is_finite(self):
        self.each_mode(self.run_mode)

    def run_mode(self, q, mode):
        desc = r.BridgeUpdateDesc()
        desc.numCameras = 2
        self.assertTrue(q.allocate_scene_buffers(desc))

        def step(position, rotation=(0, 0, 0, 1)):
            """Camera 0 at the pose given, camera 1 where the scene put it:
            (camera 0's frame or None, camera 1's frame, log lines)."""
            data = r.BridgeUpdateData()
            data.numCameras = 2
            data.camPosPtr = self.device_floats([position, CAMERAS[1]])
            data.camRotPtr = self.device_floats([rotation, (0, 0, 0, 1)])
            with engine_log() as lines:
                self.assertTrue(q.update_scene_buffers(data))
                self.assertTrue(q.update())
                first = q.render_frame(0)
                first = None if first is None else first.numpy()[:, :, :3].copy()  # the next frame overwrites it
                second = q.render_frame(1)
            self.assertIsNotNone(second, lines)
            return first, second.numpy()[:, :, :3].copy(), lines

        def picks(camera):
            position, reference = sdk.float3(0, 0, 0), r.SceneReference()
            return q.pick_pixel(camera, sdk.uint2(32, 62), position, reference)

        name = mode.name
        good, other, lines = step(CAMERAS[0])
        self.assertIsNotNone(good, lines)
        self.assertFalse(any(CAMERA_WARNING in line for line in lines), lines)
        self.assertGreater(red_pixels(good), 50)
        self.assertTrue(picks(0))
        # NaN and infinite positions, then a NaN rotation: camera 0 has no frame.
        for index, (position, rotation) in enumerate([((math.nan, 0.5, 4), (0, 0, 0, 1)),
                                                      ((0, math.inf, 4), (0, 0, 0, 1)),
                                                      (CAMERAS[0], (math.nan, 0, 0, 1))]):
            first, second, lines = step(position, rotation)
            write_frame_png(os.path.join(PNG_DIR, f"camera_pose_faults_{name}_other_{index}.png"), second)
            self.assertIsNone(first, index)
            # Once while it lasts.
            self.assertEqual(sum(CAMERA_WARNING in line for line in lines), 1 if index == 0 else 0, lines)
            self.assertFalse(picks(0), index)
            # The other camera as before (the path tracers' noise moves means by a fraction of a level).
            self.assertLess(abs(mean(second) - mean(other)), 1.0, index)
            self.assertTrue(picks(1), index)

        # The next finite pose renders it again.
        back, _, lines = step(CAMERAS[0])
        self.assertIsNotNone(back, lines)
        self.assertFalse(any(CAMERA_WARNING in line for line in lines), lines)
        self.assertLess(abs(mean(back) - mean(good)), 1.0)
        self.assertTrue(picks(0))
        # Without a finite pose again later: warned again.
        first, _, lines = step((math.nan, 0.5, 4))
        self.assertIsNone(first)
        self.assertEqual(sum(CAMERA_WARNING in line for line in lines), 1, lines)


if __name__ == "__main__":
    unittest.main()
