"""Scene files far beyond the thread's scratch memory, through the file functions."""

import filecmp
import json
import os
import subprocess
import sys
import textwrap
import unittest

import qel_py_sdk as sdk
from sdk_support import TempDir

COUNT = 1_000_000
STEP = 99_991  # instances given their own values, spread over the array

# Imports the file in a fresh interpreter, so that the peak memory measured
# around the import is the import's own, and writes the result back out.
IMPORT = textwrap.dedent("""
    import json, resource, sys
    import qel_py_sdk as sdk
    sdk.startup()
    scene = sdk.SceneAsset()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    ok = sdk.import_scene_file(sys.argv[1], scene)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    sdk.export_scene_file(sys.argv[2], scene)
    print("result", json.dumps({"ok": ok, "count": scene.instance_size(), "peak_kib": after - before}))
    del scene
    sdk.shutdown()
""")


def setUpModule():
    sdk.startup()


def tearDownModule():
    sdk.shutdown()


class MillionInstanceScene(TempDir):
    def test_exports_imports_and_round_trips_within_three_times_its_size(self):
        scene = sdk.SceneAsset()
        scene.rootFolder = "robots/"
        scene.instance_resize(COUNT)
        for n in range(0, COUNT, STEP):
            instance = sdk.InstanceAsset()
            instance.uuid = n
            instance.name = f"part {n}"
            instance.position = sdk.float3(n * 0.001, -1.5, 1e-3)
            instance.rotation = sdk.quaternion(0, 0.6, 0, 0.8)
            instance.mesh_uri = f"models/part_{n}.glb"
            scene.set_instance(n, instance)
        if True:
            first = self.path("first.json")
            second = self.path("second.json")
            self.assertIsNone(sdk.export_scene_file(first, scene))
            size = os.path.getsize(first)
            self.assertGreater(size, 64 << 20)

            env = dict(os.environ)
            result = subprocess.run([sys.executable, "-c", IMPORT, first, second], env=env, check=True,
                                    capture_output=True, text=True)
            lines = [line for line in result.stdout.splitlines() if line.startswith("result ")]
            self.assertEqual(len(lines), 1, result.stdout + result.stderr)
            report = json.loads(lines[0][len("result "):])
            self.assertTrue(report["ok"])
            self.assertEqual(report["count"], COUNT)
            # What was read writes the very same file again.
            self.assertTrue(filecmp.cmp(first, second, shallow=False))
            self.assertLess(report["peak_kib"] * 1024, 3 * size,
                            f"the import of a {size}-byte file took {report['peak_kib']} KiB at its peak")

            # The values themselves, read back in this process too.
            fresh = sdk.SceneAsset()
            self.assertTrue(sdk.import_scene_file(first, fresh))
            self.assertEqual(fresh.instance_size(), COUNT)
            for n in range(0, COUNT, STEP):
                got = fresh.get_instance(n)
                self.assertEqual((got.uuid, got.name, got.mesh_uri), (n, f"part {n}", f"models/part_{n}.glb"))
                self.assertEqual(list(got.position), list(sdk.float3(n * 0.001, -1.5, 1e-3)))
                self.assertEqual(list(got.rotation), list(sdk.quaternion(0, 0.6, 0, 0.8)))
            untouched = fresh.get_instance(1)
            self.assertEqual(list(untouched.scale), [1.0, 1.0, 1.0])


if __name__ == "__main__":
    unittest.main()
