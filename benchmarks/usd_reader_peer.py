"""The USD reader against the reference reader (usd-core) on one generated
crate stage: both open it and read every mesh's points, topology, normals,
texture coordinates, world transform and bound material.

    .deps/venv/bin/python benchmarks/usd_reader_peer.py build-release/benchmarks/usd_reader_benchmark
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from pxr import Sdf, Usd, UsdGeom, UsdShade


def make_stage(path, meshes=200, n=40):
    stage = Usd.Stage.CreateNew(path)
    UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z)
    material = UsdShade.Material.Define(stage, "/Looks/M")
    counts = [4] * (n * n)
    indices = [i for y in range(n) for x in range(n) for i in
               (y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1, (y + 1) * (n + 1) + x)]
    st = [(x / n, y / n) for y in range(n + 1) for x in range(n + 1)]
    for i in range(meshes):
        if i % 10 == 0:
            UsdGeom.Xform.Define(stage, "/World/G%d" % (i // 10)).AddTranslateOp().Set((i, 0, 0))
        mesh = UsdGeom.Mesh.Define(stage, "/World/G%d/M%d" % (i // 10, i))
        mesh.AddRotateXYZOp().Set((0, 0, i))
        # Distinct values per mesh: a crate file stores repeated arrays once.
        mesh.CreatePointsAttr([(x, y, (x * y + i) % 7 * 0.5) for y in range(n + 1) for x in range(n + 1)])
        mesh.CreateFaceVertexCountsAttr(counts)
        mesh.CreateFaceVertexIndicesAttr(indices)
        mesh.CreateNormalsAttr([(0, (i % 3) * 0.1, 1)] * len(st))
        UsdGeom.PrimvarsAPI(mesh).CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray,
                                                UsdGeom.Tokens.vertex).Set(st)
        UsdShade.MaterialBindingAPI.Apply(mesh.GetPrim()).Bind(material)
    stage.GetRootLayer().Save()


def reference_read(path):
    stage = Usd.Stage.Open(path)
    xforms = UsdGeom.XformCache()
    values = 0
    for prim in stage.Traverse():
        if not prim.IsA(UsdGeom.Mesh):
            continue
        mesh = UsdGeom.Mesh(prim)
        values += len(mesh.GetPointsAttr().Get()) * 3
        values += len(mesh.GetFaceVertexCountsAttr().Get())
        values += len(mesh.GetFaceVertexIndicesAttr().Get())
        values += len(mesh.GetNormalsAttr().Get()) * 3
        values += len(UsdGeom.PrimvarsAPI(prim).GetPrimvar("st").ComputeFlattened()) * 2
        xforms.GetLocalToWorldTransform(prim)
        UsdShade.MaterialBindingAPI(prim).ComputeBoundMaterial()
    return values


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.usdc")
        make_stage(path)
        runs = []
        for _ in range(5):
            start = time.perf_counter()
            values = reference_read(path)
            runs.append(time.perf_counter() - start)
        peer_ms = min(runs) * 1000
        out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=5"],
                             env=dict(os.environ, QEL_USD_BENCH_STAGE=path), capture_output=True, text=True,
                             check=True)
        times = [b["real_time"] for b in json.loads(out.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        ours_ms = min(times)
        print("stage: %d meshes, %d values read per pass" % (200, values))
        print("reference reader: %.1f ms   qel reader: %.1f ms   ratio (reference / qel): %.2f"
              % (peer_ms, ours_ms, peer_ms / ours_ms))


if __name__ == "__main__":
    main()
