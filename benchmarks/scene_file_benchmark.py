"""Scene-file export and import through qel_py_sdk beside Python's json and orjson.

Every side handles the same scene in the same run: qel writes and reads its
scene file from a SceneAsset; json and orjson dump and load an equivalent dict
(the same keys and values) to and from a file. Files go to a directory in
memory (/dev/shm when there is one) so that the disk does not decide the race.

    PYTHONPATH=build/python .deps/venv/bin/python benchmarks/scene_file_benchmark.py [counts...]
"""

import gc
import json
import os
import random
import sys
import tempfile
import time

import orjson
import qel_py_sdk as sdk

PRIMITIVES = [sdk.EPrimitiveType.Plane, sdk.EPrimitiveType.Sphere, sdk.EPrimitiveType.Cylinder,
              sdk.EPrimitiveType.Capsule, sdk.EPrimitiveType.Box]


def build(count, seed=1):
    """A scene of `count` instances as robot-learning pipelines make them, and its dict."""
    rng = random.Random(seed)
    scene = sdk.SceneAsset()
    scene.rootFolder = "assets/"
    scene.instance_resize(count)
    instances = []
    for n in range(count):
        i = sdk.InstanceAsset()
        i.uuid = 1_000_000 + n
        i.name = f"object_{n}"
        i.position = sdk.float3(rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(0, 5))
        i.rotation = sdk.quaternion(0.0, rng.uniform(-1, 1), 0.0, 1.0)
        i.scale = sdk.float3(1.0, 1.0, rng.uniform(0.5, 2.0))
        if n % 3 == 0:
            i.type = sdk.EInstanceType.Mesh
            i.mesh_uri = f"models/part_{n % 97}.glb"
        else:
            i.type = sdk.EInstanceType.Primitive
            i.primitive_type = PRIMITIVES[n % 5]
        scene.set_instance(n, i)
        instances.append(scene.get_instance(n))  # values as stored (32-bit floats, normalised rotation)
    document = {
        "version": 1,
        "asset_root_path": "assets/",
        "instance_array": [instance_dict(i) for i in instances],
        "camera_array": [],
        "light_array": [],
        "environment_map_array": [],
        "animation_array": [],
        "light_field_array": [],
    }
    return scene, document


def instance_dict(i):
    out = {"uuid": i.uuid, "name": i.name, "position": list(i.position), "rotation": list(i.rotation),
           "scale": list(i.scale), "smooth": i.smooth, "convert_axis": i.convertAxis}
    if i.type is sdk.EInstanceType.Mesh:
        out["instance_type"] = "mesh"
        out["uri"] = i.mesh_uri
    else:
        out["instance_type"] = "primitive"
        out["primitive_type"] = i.primitive_type.name.lower()
    out["material_override"] = {}
    return out


def best(function, repeats):
    """The shortest of `repeats` runs, in seconds (garbage collection off while timing)."""
    times = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
        gc.enable()
    return min(times)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())  # as the scene writer does before it renames


def run(count, directory, repeats):
    scene, document = build(count)
    ours = os.path.join(directory, "qel.json")
    peer = os.path.join(directory, "peer.json")

    def qel_export():
        sdk.export_scene_file(ours, scene)

    def json_export():
        write_bytes(peer, json.dumps(document, indent=4).encode())

    def orjson_export():
        write_bytes(peer, orjson.dumps(document, option=orjson.OPT_INDENT_2))

    qel_export()
    size = os.path.getsize(ours)
    # The peers read the very file the scene writer made.
    with open(ours, "rb") as f:
        assert json.load(f) == json.loads(json.dumps(document)), "the dict is not equivalent to the scene"

    def qel_import():
        fresh = sdk.SceneAsset()
        assert sdk.import_scene_file(ours, fresh)

    def json_import():
        with open(ours, "rb") as f:
            json.loads(f.read())

    def orjson_import():
        with open(ours, "rb") as f:
            orjson.loads(f.read())

    export = {name: best(f, repeats) for name, f in
              [("qel", qel_export), ("json", json_export), ("orjson", orjson_export)]}
    load = {name: best(f, repeats) for name, f in
            [("qel", qel_import), ("json", json_import), ("orjson", orjson_import)]}
    print(f"{count} instances, scene file {size / 1e6:.1f} MB")
    for what, times in (("export", export), ("import", load)):
        print(f"  {what}: qel {times['qel'] * 1e3:8.2f} ms   json {times['json'] * 1e3:8.2f} ms   "
              f"orjson {times['orjson'] * 1e3:8.2f} ms   "
              f"qel is {times['json'] / times['qel']:.2f}x json, {times['orjson'] / times['qel']:.2f}x orjson")


def main():
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    sdk.startup()
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="qel_scene_bench_", dir=base) as directory:
        for count in counts:
            run(count, directory, repeats=7 if count <= 10_000 else 3)
    sdk.shutdown()


if __name__ == "__main__":
    main()
