"""URDF robots against an independent reader (yourdfpy): for every link that
draws something, at zero configuration, the engine's instance must put the
link's visual where yourdfpy puts it, in the engine's axes, and give it the
colour yourdfpy gives it (inline, or from the robot-level material it names);
and a loaded mesh must be mapped into those axes the same way as the link that
carries it. Each robot is loaded as a sub-scene of a scene file, once with
"convert_axis" and once without.

The engine's axes are Y-up. The file's Z-up axes map to them by one of two
proper rotations: (x, y, z) -> (y, z, x) with conversion, (x, y, z) -> (-z, y, x)
without. The engine's primitives are the box of edge 1, the sphere of radius 1
and the cylinder of radius 1 and height 2 along its own Y axis."""
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np
import trimesh
import yourdfpy

SITE = os.path.dirname(os.path.dirname(os.path.abspath(yourdfpy.__file__)))
PYBULLET_DATA = os.path.join(SITE, "pybullet_data")
ROBOT_DATA = os.path.join(SITE, "cmeel.prefix", "share", "example-robot-data")

AXES = {
    True: np.array([[0, 1, 0], [0, 0, 1], [1, 0, 0]], float),
    False: np.array([[0, 0, -1], [0, 1, 0], [1, 0, 0]], float),
}

# (name, folder linked into the scene's folder, URDF below that folder)
ROBOTS = [
    ("kuka_iiwa", PYBULLET_DATA, "kuka_iiwa/model.urdf"),
    ("r2d2", PYBULLET_DATA, "r2d2.urdf"),
    ("panda", ROBOT_DATA, "robots/panda_description/urdf/panda.urdf"),
    ("ur5", ROBOT_DATA, "robots/ur_description/urdf/ur5_robot.urdf"),
    ("solo12", ROBOT_DATA, "robots/solo_description/robots/solo12.urdf"),
    ("talos", ROBOT_DATA, "robots/talos_data/robots/talos_reduced.urdf"),
    ("double_pendulum", ROBOT_DATA, "robots/double_pendulum_description/urdf/double_pendulum.urdf"),
]
# Robots whose visual meshes the engine reads (STL, OBJ): their mesh bounds are compared too.
READABLE_MESHES = {"kuka_iiwa", "r2d2", "solo12", "double_pendulum"}


def quaternion_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def instance_matrix(instance):
    """The instance's placement as a 4x4 matrix on column vectors: T R S."""
    a = np.eye(4)
    a[:3, :3] = quaternion_matrix(instance["rotation"]) @ np.diag(instance["scale"])
    a[:3, 3] = instance["position"]
    return a


def block(m):
    out = np.eye(4)
    out[:3, :3] = m
    return out


def engine_dump(scene):
    result = subprocess.run([os.environ["QEL_URDF_POSE_DUMP"], scene], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise AssertionError(f"dump failed ({result.returncode}):\n{result.stderr[-4000:]}")
    return json.loads(result.stdout)["instances"]


def reference_color(visual, materials):
    """The rgba yourdfpy colours a visual with (as its apply_visual_color does):
    the material's own colour, else that of the robot-level material it names;
    None when neither gives one."""
    material = visual.material
    if material is None:
        return None
    if material.color is not None:
        return material.color.rgba
    named = materials.get(material.name)
    return named.color.rgba if named is not None and named.color is not None else None


def reference_visuals(path):
    """Link name -> (world transform of the first visual, its geometry, its
    colour), at zero configuration."""
    robot = yourdfpy.URDF.load(path, build_scene_graph=True, load_meshes=False,
                               build_collision_scene_graph=False, load_collision_meshes=False)
    robot.update_cfg(np.zeros(len(robot.actuated_joint_names)))
    materials = {m.name: m for m in robot.robot.materials}
    out = {}
    for link in robot.robot.links:
        if not link.visuals or link.visuals[0].geometry is None:
            continue
        visual = link.visuals[0]
        origin = visual.origin if visual.origin is not None else np.eye(4)
        world = robot.get_transform(frame_to=link.name, frame_from=robot.base_link) @ origin
        out[link.name] = (world, visual.geometry, reference_color(visual, materials))
    return out


def file_bounds(path):
    mesh = trimesh.load(path, force="mesh", process=False)
    used = mesh.vertices[np.unique(mesh.faces)] if len(mesh.faces) else mesh.vertices
    return used.min(axis=0), used.max(axis=0)


class UrdfPosesMatchReference(unittest.TestCase):
    def compare(self, name, root, relative, convert):
        with tempfile.TemporaryDirectory(prefix="qel_urdf_poses_") as folder:
            # The robot's folder stands inside the scene's folder, so that the
            # scene's asset root holds the robot and its package.
            os.symlink(root, os.path.join(folder, os.path.basename(root)))
            scene = os.path.join(folder, "scene.json")
            with open(scene, "w") as f:
                json.dump({"version": 1, "asset_root_path": "", "instance_array": [
                    {"instance_type": "subscene", "uri": os.path.join(os.path.basename(root), relative),
                     "convert_axis": convert}]}, f)
            self.compare_instances(name, engine_dump(scene), os.path.join(root, relative), AXES[convert])

    def compare_instances(self, name, instances, path, m):
        mh = block(m)
        reference = reference_visuals(path)

        drawn = {n for n, (_, g, _) in reference.items()
                 if any(getattr(g, k) is not None for k in ("box", "sphere", "cylinder"))
                 or (g.mesh is not None and g.mesh.filename)}
        self.assertEqual({i["name"] for i in instances}, drawn)
        self.assertGreater(len(instances), 1)
        meshes_compared = 0
        for instance in instances:
            with self.subTest(link=instance["name"]):
                world, geometry, color = reference[instance["name"]]
                engine = instance_matrix(instance)
                center = m @ world[:3, 3]
                if instance["kind"] == "mesh":
                    scale = geometry.mesh.scale if geometry.mesh.scale is not None else 1.0
                    scale = np.broadcast_to(np.asarray(scale, float), (3,))
                    expected = mh @ world @ block(np.diag(scale)) @ mh.T
                    np.testing.assert_allclose(engine, expected, atol=1e-4)
                    if instance.get("bounds") is not None:
                        lo, hi = file_bounds(instance["mesh"])
                        corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1])
                                            for z in (lo[2], hi[2])]) @ m.T
                        tolerance = 1e-4 * max(1.0, float(np.abs(corners).max()))
                        np.testing.assert_allclose(instance["bounds"][0], corners.min(axis=0), atol=tolerance)
                        np.testing.assert_allclose(instance["bounds"][1], corners.max(axis=0), atol=tolerance)
                        meshes_compared += 1
                elif instance["kind"] == "box":
                    expected = mh @ world @ block(np.diag(geometry.box.size)) @ mh.T
                    np.testing.assert_allclose(engine, expected, atol=1e-4)
                elif instance["kind"] == "sphere":
                    np.testing.assert_allclose(engine[:3, 3], center, atol=1e-4)
                    np.testing.assert_allclose(instance["scale"], [geometry.sphere.radius] * 3, atol=1e-6)
                elif instance["kind"] == "cylinder":
                    # Where the cylinder stands: centre, axis (up to its sign) and radius.
                    np.testing.assert_allclose(engine[:3, 3], center, atol=1e-4)
                    axis = engine[:3, :3] @ [0, 1, 0]
                    expected_axis = m @ world[:3, :3] @ [0, 0, geometry.cylinder.length / 2]
                    if np.dot(axis, expected_axis) < 0:
                        axis = -axis
                    np.testing.assert_allclose(axis, expected_axis, atol=1e-4)
                    for radial in (engine[:3, :3] @ [1, 0, 0], engine[:3, :3] @ [0, 0, 1]):
                        self.assertAlmostEqual(np.linalg.norm(radial), geometry.cylinder.radius, places=5)
                        self.assertAlmostEqual(float(np.dot(radial, expected_axis)), 0.0, places=5)
                else:
                    self.fail(f"unexpected instance kind {instance['kind']}")
                if color is None:
                    self.assertIsNone(instance["albedo"])
                else:
                    # A colour without alpha is opaque in the engine.
                    expected_albedo = list(color) + [1.0] * (4 - len(color))
                    self.assertIsNotNone(instance["albedo"])
                    np.testing.assert_allclose(instance["albedo"], expected_albedo, atol=1e-6)
        if name in READABLE_MESHES:
            self.assertGreater(meshes_compared, 0, "no mesh of the robot loaded")

    def test_robots(self):
        for name, root, relative in ROBOTS:
            self.assertTrue(os.path.exists(os.path.join(root, relative)),
                            f"{name}: tools/setup.sh installs the reference tools")
            for convert in (False, True):
                with self.subTest(robot=name, convert_axis=convert):
                    self.compare(name, root, relative, convert)

    def test_robot_level_materials(self):
        """Visuals that only name a material take it from the robot; inline
        colours win over the name; an unknown name colours nothing."""
        urdf = """<?xml version="1.0"?>
<robot name="painted">
  <material name="Orange"><color rgba="1.0 0.423529411765 0.0392156862745 1.0"/></material>
  <link name="base"><visual><geometry><box size="1 1 0.2"/></geometry><material name="Orange"/></visual></link>
  <link name="arm"><visual><origin xyz="0 0 0.5"/><geometry><box size="0.2 0.2 1"/></geometry>
    <material name="Blue"><color rgba="0 1 0 0.5"/></material></visual></link>
  <link name="elbow"><visual><geometry><sphere radius="0.15"/></geometry><material name="Blue"/></visual></link>
  <link name="tip"><visual><geometry><box size="0.1 0.1 0.1"/></geometry><material name="Nowhere"/></visual></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="arm"/><origin xyz="0 0 0.1"/></joint>
  <joint name="j2" type="revolute"><parent link="arm"/><child link="elbow"/><origin xyz="0 0 1"/></joint>
  <joint name="j3" type="fixed"><parent link="elbow"/><child link="tip"/><origin xyz="0 0 0.2"/></joint>
  <material name="Blue"><color rgba="0.5 0.7 1.0 1.0"/></material>
</robot>
"""
        with tempfile.TemporaryDirectory(prefix="qel_urdf_materials_") as root:
            with open(os.path.join(root, "painted.urdf"), "w") as f:
                f.write(urdf)
            self.compare("painted", root, "painted.urdf", False)


if __name__ == "__main__":
    unittest.main()
