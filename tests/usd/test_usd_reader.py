"""The USD reader against the reference reader (usd-core): every hand-written
stage, the same stage written as a crate file, flattened into one crate file
and packaged as .usdz, must read the same as the reference reads it."""
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from pxr import Sdf, Usd, UsdGeom, UsdShade, UsdUtils, Vt

DUMP = os.environ.get("QEL_USD_DUMP", "")
STAGES = os.environ.get("QEL_USD_STAGES", os.path.join(os.path.dirname(__file__), "stages"))
ROOTS = ["basic_y.usda", "zup_cm.usda", "composed.usda", "omni.usda", "arcs.usda", "bindings.usda", "cycles.usda",
         "xformable.usda", "point_types.usda", "relocates.usda", "double_sided.usda"]
PREVIEW_INPUTS = ["diffuseColor", "emissiveColor", "roughness", "metallic", "occlusion", "normal", "opacity",
                  "opacityThreshold"]
OMNI_INPUTS = ["diffuse_color_constant", "diffuse_texture", "reflection_roughness_constant", "metallic_constant",
               "enable_ORM_texture", "ORM_texture", "reflection_roughness_texture_influence",
               "reflectionroughness_texture", "metallic_texture_influence", "metallic_texture", "ao_texture",
               "normalmap_texture", "enable_emission", "emissive_color", "emissive_color_texture",
               "emissive_intensity", "enable_opacity", "opacity_constant", "opacity_threshold", "texture_scale"]


def png(path, rgb):
    """A 1x1 PNG, enough for packaging to carry a texture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"\x00" + bytes(rgb)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def flat(value):
    if value is None:
        return []
    out = []
    for item in value:
        if hasattr(item, "__len__") and not isinstance(item, str):
            if isinstance(item, (Gf_Quat_types())):
                out += [item.GetReal()] + list(item.GetImaginary())
            else:
                out += [float(x) for x in item]
        else:
            out.append(item if isinstance(item, str) else float(item))
    return out


def Gf_Quat_types():
    from pxr import Gf
    return (Gf.Quatf, Gf.Quatd, Gf.Quath)


def scalar_json(value):
    if isinstance(value, str):
        return [value]
    if isinstance(value, bool):
        return [1.0 if value else 0.0]
    if isinstance(value, (int, float)):
        return [float(value)]
    return flat([value]) if not hasattr(value, "__len__") or len(value) == 0 or not hasattr(value[0], "__len__") \
        else flat(value)


def value_json(value):
    if value is None:
        return []
    if isinstance(value, Sdf.AssetPath):
        return [value.path]
    if isinstance(value, (str, bool, int, float)):
        return scalar_json(value)
    try:
        items = list(value)
    except TypeError:
        return [float(value)]
    if items and hasattr(items[0], "__len__") and not isinstance(items[0], str):
        return flat(items)
    return [x if isinstance(x, str) else float(x) for x in items]


def asset_json(value):
    if value is None:
        return None
    return {"authored": value.path, "resolved": value.resolvedPath or ""}


def reference_dump(path):
    stage = Usd.Stage.Open(path, Usd.Stage.LoadAll)
    out = {"layer": stage.GetRootLayer().GetDisplayName(), "upAxis": str(UsdGeom.GetStageUpAxis(stage)),
           "metersPerUnit": [UsdGeom.GetStageMetersPerUnit(stage)]}
    prims = [p for p in Usd.PrimRange(stage.GetPseudoRoot(), Usd.TraverseInstanceProxies(Usd.PrimDefaultPredicate))
             if p != stage.GetPseudoRoot()]
    out["prims"] = [str(p.GetPath()) for p in prims]
    out["stacks"] = {str(p.GetPath()): [os.path.basename(prim_spec.layer.identifier) + "@" + str(prim_spec.path)
                                        for prim_spec in p.GetPrimStack()] for p in prims}
    xforms = UsdGeom.XformCache()
    materials = set()
    meshes = {}
    for prim in prims:
        if not prim.IsA(UsdGeom.Mesh):
            continue
        mesh = UsdGeom.Mesh(prim)
        pvs = UsdGeom.PrimvarsAPI(prim)
        m = {"points": value_json(mesh.GetPointsAttr().Get()),
             "counts": value_json(mesh.GetFaceVertexCountsAttr().Get()),
             "indices": value_json(mesh.GetFaceVertexIndicesAttr().Get()),
             "normals": value_json(mesh.GetNormalsAttr().Get()),
             "normalsInterpolation": str(mesh.GetNormalsInterpolation())}
        npv = pvs.GetPrimvar("normals")
        m["primvarNormals"] = value_json(npv.ComputeFlattened()) if npv and npv.HasValue() else []
        st = pvs.GetPrimvar("st")
        if not (st and st.HasValue()):
            st = None
            for pv in pvs.GetPrimvarsWithValues():
                if pv.GetTypeName().role == Sdf.ValueRoleNames.TextureCoordinate:
                    st = pv
                    break
        m["uvName"] = st.GetPrimvarName() if st else ""
        m["uvs"] = value_json(st.ComputeFlattened()) if st else []
        m["uvInterpolation"] = str(st.GetInterpolation()) if st else ""
        m["primvars"] = sorted(pv.GetPrimvarName() for pv in pvs.GetPrimvarsWithValues())
        m["primvarValues"] = {pv.GetPrimvarName(): {"interpolation": str(pv.GetInterpolation()),
                                                    "values": value_json(pv.ComputeFlattened())}
                              for pv in pvs.GetPrimvarsWithValues()}
        m["subdivisionScheme"] = str(mesh.GetSubdivisionSchemeAttr().Get())
        m["orientation"] = str(mesh.GetOrientationAttr().Get())
        m["visibility"] = str(mesh.ComputeVisibility(Usd.TimeCode.Default()))
        m["purpose"] = str(mesh.ComputePurpose())
        world = xforms.GetLocalToWorldTransform(prim)
        m["world"] = [world[r][c] for r in range(4) for c in range(4)]
        bound = UsdShade.MaterialBindingAPI(prim).ComputeBoundMaterial()[0]
        m["material"] = str(bound.GetPath()) if bound else ""
        if bound:
            materials.add(str(bound.GetPath()))
        subsets = []
        for subset in UsdGeom.Subset.GetGeomSubsets(mesh, "face", "materialBind"):
            b = UsdShade.MaterialBindingAPI(subset.GetPrim()).ComputeBoundMaterial()[0]
            if b:
                materials.add(str(b.GetPath()))
            subsets.append({"path": str(subset.GetPath()), "indices": value_json(subset.GetIndicesAttr().Get()),
                            "material": str(b.GetPath()) if b else ""})
        m["subsets"] = subsets
        meshes[str(prim.GetPath())] = m
    out["meshes"] = meshes
    mats = {}
    for path in sorted(materials):
        material = UsdShade.Material(stage.GetPrimAtPath(path))
        surface = material.ComputeSurfaceSource()[0]
        mdl = material.ComputeSurfaceSource("mdl")[0]
        entry = {"surface": str(surface.GetPath()) if surface else "",
                 "id": (surface.GetShaderId() or "") if surface else "",
                 "mdl": str(mdl.GetPath()) if mdl else "",
                 "subIdentifier": (mdl.GetSourceAssetSubIdentifier("mdl") or "") if mdl else ""}
        inputs = {}
        if surface and surface.GetShaderId() == "UsdPreviewSurface":
            for name in PREVIEW_INPUTS:
                inp = surface.GetInput(name)
                if not inp:
                    continue
                attrs = inp.GetValueProducingAttributes(False)
                if not attrs:
                    continue
                attr = attrs[0]
                if UsdShade.Utils.GetType(attr.GetName()) == UsdShade.AttributeType.Output:
                    source = UsdShade.Shader(attr.GetPrim())
                    files = source.GetInput("file").GetValueProducingAttributes(False) if source.GetInput("file") else []
                    file_json = None
                    if files and UsdShade.Utils.GetType(files[0].GetName()) != UsdShade.AttributeType.Output:
                        file_json = asset_json(files[0].Get())
                    inputs[name] = {"source": str(attr.GetPrim().GetPath()), "sourceId": source.GetShaderId() or "",
                                    "file": file_json}
                else:
                    inputs[name] = {"value": value_json(attr.Get())}
        if mdl:
            for name in OMNI_INPUTS:
                inp = mdl.GetInput(name)
                if not inp:
                    continue
                value = inp.GetAttr().Get()
                if value is None:
                    continue
                if isinstance(value, Sdf.AssetPath):
                    inputs[name] = {"file": asset_json(value)}
                else:
                    inputs[name] = {"value": value_json(value)}
        entry["inputs"] = inputs
        mats[path] = entry
    out["materials"] = mats
    return out


def assert_close(test, ours, theirs, where):
    if isinstance(theirs, dict):
        test.assertIsInstance(ours, dict, where)
        test.assertEqual(sorted(ours.keys()), sorted(theirs.keys()), where)
        for key in theirs:
            assert_close(test, ours[key], theirs[key], where + "/" + key)
    elif isinstance(theirs, list):
        test.assertIsInstance(ours, list, where)
        test.assertEqual(len(ours), len(theirs), where)
        for i, (a, b) in enumerate(zip(ours, theirs)):
            assert_close(test, a, b, "%s[%d]" % (where, i))
    elif isinstance(theirs, float) or isinstance(ours, float):
        test.assertTrue(math.isclose(float(ours), float(theirs), rel_tol=1e-5, abs_tol=1e-5),
                        "%s: %r != %r" % (where, ours, theirs))
    else:
        test.assertEqual(ours, theirs, where)


def write_grid_stage(path, n=24):
    """A crate file written through the reference's stage API, with arrays long
    enough that its writer compresses them: integer tables, floats that are
    whole numbers and floats from a few values."""
    stage = Usd.Stage.CreateNew(path)
    mesh = UsdGeom.Mesh.Define(stage, "/Grid")
    mesh.CreatePointsAttr([(x * 0.37, y * 1.5, (x * y) % 7) for y in range(n + 1) for x in range(n + 1)])
    mesh.CreateFaceVertexCountsAttr([4] * (n * n))
    mesh.CreateFaceVertexIndicesAttr([i for y in range(n) for x in range(n) for i in
                                      (y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1,
                                       (y + 1) * (n + 1) + x)])
    pvs = UsdGeom.PrimvarsAPI(mesh)
    st = pvs.CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray, UsdGeom.Tokens.faceVarying)
    st.Set([(0, 0), (1, 0), (1, 1), (0, 1)])
    st.SetIndices(list(range(4)) * (n * n))
    pvs.CreatePrimvar("whole", Sdf.ValueTypeNames.FloatArray, UsdGeom.Tokens.vertex).Set(
        [float(i - 100) for i in range((n + 1) ** 2)])
    pvs.CreatePrimvar("few", Sdf.ValueTypeNames.DoubleArray, UsdGeom.Tokens.vertex).Set(
        [[0.25, 0.5, 0.125][i % 3] for i in range((n + 1) ** 2)])
    pvs.CreatePrimvar("ids", Sdf.ValueTypeNames.Int64Array, UsdGeom.Tokens.uniform).Set(
        [i * 1000003 for i in range(n * n)])
    stage.GetRootLayer().Save()


@unittest.skipUnless(DUMP, "QEL_USD_DUMP names the reader's dump program")
class ReaderMatchesReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qel_usd_")
        cls.dir = os.path.join(cls.tmp, "stages")
        shutil.copytree(STAGES, cls.dir)
        os.makedirs(os.path.join(cls.dir, "textures"), exist_ok=True)
        for name, rgb in [("albedo", (200, 100, 50)), ("orm", (255, 128, 0)), ("skin", (10, 20, 30))]:
            png(os.path.join(cls.dir, "textures", name + ".png"), rgb)
        with open(os.path.join(cls.dir, "OmniPBR.mdl"), "w") as f:
            f.write("mdl 1.4;\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ours(self, path):
        run = subprocess.run([DUMP, path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return json.loads(run.stdout)

    def check(self, path):
        theirs = reference_dump(path)
        ours = self.ours(path)
        assert_close(self, ours, theirs, os.path.basename(path))
        return ours

    def test_text_layers(self):
        for root in ROOTS:
            with self.subTest(root=root):
                self.check(os.path.join(self.dir, root))

    def test_crate_layers(self):
        for root in ROOTS:
            with self.subTest(root=root):
                target = os.path.join(self.dir, root.replace(".usda", "_crate.usdc"))
                self.assertTrue(Sdf.Layer.FindOrOpen(os.path.join(self.dir, root)).Export(target))
                self.check(target)

    def test_flattened_crate(self):
        for root in ROOTS:
            with self.subTest(root=root):
                target = os.path.join(self.dir, root.replace(".usda", "_flat.usdc"))
                Usd.Stage.Open(os.path.join(self.dir, root)).Export(target)
                self.check(target)

    def test_large_arrays_in_crate(self):
        n = 24
        write_grid_stage(os.path.join(self.dir, "grid.usdc"), n)
        ours = self.check(os.path.join(self.dir, "grid.usdc"))
        self.assertEqual(len(ours["meshes"]["/Grid"]["indices"]), 4 * n * n)

    def test_meshes_import_like_the_reference(self):
        for root in ROOTS:
            with self.subTest(root=root):
                path = os.path.join(self.dir, root)
                run = subprocess.run([DUMP, "--mesh", path], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                assert_close(self, json.loads(run.stdout), reference_mesh_summary(path), root)

    def test_stage_in_a_subfolder_reads_its_siblings(self):
        """Each layer resolves what it names against its own folder: a stage in
        scenes/ reaches shared/ through "../" inside the asset root."""
        root = os.path.join(self.tmp, "library")
        for folder in ("scenes", "shared/textures"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        png(os.path.join(root, "shared", "textures", "paint.png"), (1, 2, 3))
        files = {
            "scenes/stage.usda": """#usda 1.0
(
    subLayers = [@../shared/lights.usda@]
    metersPerUnit = 1
)
def Xform "Car" (references = @../shared/body.usda@</Body>)
{
}
""",
            "shared/lights.usda": """#usda 1.0
def Xform "Rig"
{
    double3 xformOp:translate = (0, 3, 0)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
""",
            "shared/body.usda": """#usda 1.0
def Xform "Body" (references = @./wheel.usda@</Wheel>)
{
    def Mesh "Shell" (prepend apiSchemas = ["MaterialBindingAPI"])
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (2, 0, 0), (0, 2, 0)]
        rel material:binding = </Body/Paint>
    }
    def Material "Paint"
    {
        token outputs:surface.connect = </Body/Paint/S.outputs:surface>
        def Shader "S"
        {
            uniform token info:id = "UsdPreviewSurface"
            color3f inputs:diffuseColor.connect = </Body/Paint/T.outputs:rgb>
            token outputs:surface
        }
        def Shader "T"
        {
            uniform token info:id = "UsdUVTexture"
            asset inputs:file = @textures/paint.png@
            float3 outputs:rgb
        }
    }
}
""",
            "shared/wheel.usda": """#usda 1.0
def Xform "Wheel"
{
    def Mesh "Tyre"
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 0, 1)]
    }
}
""",
        }
        for name, text in files.items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        stage = os.path.join(root, "scenes", "stage.usda")
        run = subprocess.run([DUMP, "--root", root, stage], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        ours = json.loads(run.stdout)
        assert_close(self, ours, reference_dump(stage), "stage.usda")
        self.assertIn("/Car/Tyre", ours["prims"])
        self.assertTrue(ours["materials"]["/Car/Paint"]["inputs"]["diffuseColor"]["file"]["resolved"])
        run = subprocess.run([DUMP, "--root", root, "--mesh", stage], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        assert_close(self, json.loads(run.stdout), reference_mesh_summary(stage), "stage.usda")

    def test_packages(self):
        for root in ROOTS:
            with self.subTest(root=root):
                target = os.path.join(self.dir, root.replace(".usda", ".usdz"))
                self.assertTrue(UsdUtils.CreateNewUsdzPackage(Sdf.AssetPath(os.path.join(self.dir, root)), target))
                self.check(target)


def reference_layer_dump(path):
    layer = Sdf.Layer.FindOrOpen(path)
    specifiers = {Sdf.SpecifierDef: 0, Sdf.SpecifierOver: 1, Sdf.SpecifierClass: 2}
    descs = {}

    def visit(p):
        if p.IsPrimPath():
            prim = layer.GetPrimAtPath(p)
            descs[str(p)] = {"kind": "prim", "specifier": specifiers[prim.specifier], "typeName": prim.typeName}
        elif p.IsPrimPropertyPath():
            attr = layer.GetAttributeAtPath(p)
            if attr:
                entry = {"kind": "attribute", "typeName": str(attr.typeName)}
                if attr.HasDefaultValue() and attr.default is not None:
                    entry["default"] = value_json(attr.default)
                descs[str(p)] = entry
            elif layer.GetRelationshipAtPath(p):
                descs[str(p)] = {"kind": "relationship"}
    layer.Traverse(Sdf.Path.absoluteRootPath, visit)
    return {"descs": descs}


def schema_layers():
    """Text layers written by the schema generator, shipped in a package of the
    reference tools (newton-usd-schemas, Apache-2.0)."""
    try:
        import newton_usd_schemas
    except ImportError:
        return []
    folder = os.path.dirname(newton_usd_schemas.__file__)
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
            if name.endswith(".usda")]


@unittest.skipUnless(DUMP, "QEL_USD_DUMP names the reader's dump program")
class ToolWrittenLayers(unittest.TestCase):
    def test_schema_layers_read_like_the_reference(self):
        layers = schema_layers()
        self.assertTrue(layers, "newton-usd-schemas is one of the reference tools")
        tmp = tempfile.mkdtemp(prefix="qel_usd_real_")
        try:
            for path in layers:
                crate = os.path.join(tmp, os.path.basename(path).replace(".usda", ".usdc"))
                self.assertTrue(Sdf.Layer.FindOrOpen(path).Export(crate))
                for form in (path, crate):
                    with self.subTest(layer=form):
                        run = subprocess.run([DUMP, "--layer", form], capture_output=True, text=True)
                        self.assertEqual(run.returncode, 0, run.stderr)
                        ours = json.loads(run.stdout)
                        theirs = reference_layer_dump(form)
                        self.assertGreater(len(theirs["descs"]), 50)
                        assert_close(self, ours, theirs, os.path.basename(form))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def reference_mesh_summary(path, forced=False):
    """What the mesh import must make of a stage, read by the reference: vertex
    and index counts, bounds in engine axes and the material of each sub-mesh
    with its triangle count, in the order the import meets them."""
    stage = Usd.Stage.Open(path, Usd.Stage.LoadAll)
    layer = stage.GetRootLayer().GetDisplayName()
    convert = forced or UsdGeom.GetStageUpAxis(stage) == UsdGeom.Tokens.z
    mpu = UsdGeom.GetStageMetersPerUnit(stage)
    xforms = UsdGeom.XformCache()
    slots, slot_of, default = [], {}, [None]
    keys, lo, hi = {}, [math.inf] * 3, [-math.inf] * 3
    triangles = 0

    def slot(material, double_sided):
        """A double-sided mesh's faces take the material's double-sided form,
        the default material's included."""
        if not material and not double_sided:
            if default[0] is None:
                default[0] = len(slots)
                slots.append(["default", 0])
            return default[0]
        key = str(material.GetPath()) if material else "default"
        if double_sided:
            key += "#doubleSided"
        if key not in slot_of:
            slot_of[key] = len(slots)
            slots.append([layer + "#" + key, 0])
        return slot_of[key]

    number = -1
    for prim in Usd.PrimRange(stage.GetPseudoRoot(), Usd.TraverseInstanceProxies(Usd.PrimDefaultPredicate)):
        if not prim.IsA(UsdGeom.Mesh):
            continue
        mesh = UsdGeom.Mesh(prim)
        if mesh.ComputeVisibility(Usd.TimeCode.Default()) == UsdGeom.Tokens.invisible or \
                mesh.ComputePurpose() in (UsdGeom.Tokens.guide, UsdGeom.Tokens.proxy):
            continue
        number += 1
        # The import reads them as the C++ API's typed reads do: a value of
        # another type (double points, 64-bit indices, a single value) reads as none.
        points = typed(mesh.GetPointsAttr().Get(), Vt.Vec3fArray)
        counts = typed(mesh.GetFaceVertexCountsAttr().Get(), Vt.IntArray)
        indices = typed(mesh.GetFaceVertexIndicesAttr().Get(), Vt.IntArray)
        if not len(points) or not len(counts) or not len(indices):
            continue
        normals, n_interp = [], ""
        if mesh.GetSubdivisionSchemeAttr().Get() == UsdGeom.Tokens.none:
            normals = typed(mesh.GetNormalsAttr().Get(), Vt.Vec3fArray)
            n_interp = str(mesh.GetNormalsInterpolation())
            if not len(normals):
                pv = UsdGeom.PrimvarsAPI(prim).GetPrimvar("normals")
                normals = typed(pv.ComputeFlattened() if pv and UsdGeom.Primvar.IsPrimvar(pv.GetAttr()) else None,
                                Vt.Vec3fArray)
                n_interp = str(pv.GetInterpolation()) if len(normals) else ""
        pvs = UsdGeom.PrimvarsAPI(prim)
        st = pvs.GetPrimvar("st")
        if not (st and st.HasValue()):
            st = next((pv for pv in pvs.GetPrimvarsWithValues()
                       if pv.GetTypeName().role == Sdf.ValueRoleNames.TextureCoordinate), None)
        uvs = st.ComputeFlattened() if st else None
        uvs = uvs if uvs is not None and len(uvs) and len(uvs[0]) == 2 else []
        uv_interp = str(st.GetInterpolation()) if len(uvs) else ""
        world = xforms.GetLocalToWorldTransform(prim)
        double_sided = mesh.GetDoubleSidedAttr().Get() is True

        faces = [-1] * len(counts)
        for subset in UsdGeom.Subset.GetGeomSubsets(mesh, "face", "materialBind"):
            listed = subset.GetIndicesAttr().Get() or []
            material = UsdShade.MaterialBindingAPI(subset.GetPrim()).ComputeBoundMaterial()[0]
            if not len(listed) or not material:
                continue
            s = slot(material, double_sided)
            for i in listed:
                if 0 <= i < len(faces):
                    faces[i] = s
        own = None
        for i in range(len(faces)):
            if faces[i] == -1:
                if own is None:
                    own = slot(UsdShade.MaterialBindingAPI(prim).ComputeBoundMaterial()[0], double_sided)
                faces[i] = own

        def index(interp, point, corner, face, count):
            if not count:
                return 0xFFFFFFFF
            return {"faceVarying": corner, "uniform": face, "constant": 0}.get(interp, point)

        pos = 0
        for i, n in enumerate(counts):
            n = max(n, 0)
            if pos + n > len(indices):
                break
            if n >= 3:
                triangles += n - 2
                slots[faces[i]][1] += n - 2
                for c in range(pos, pos + n):
                    p = indices[c] if 0 <= indices[c] < len(points) else 0
                    key = (number, p, index(n_interp, p, c, i, len(normals)), index(uv_interp, p, c, i, len(uvs)))
                    if key in keys:
                        continue
                    keys[key] = True
                    x, y, z, w = [sum(float(points[p][r] if r < 3 else 1.0) * world[r][col] for r in range(4))
                                  for col in range(4)]
                    s = 1.0 if w == 0 else 1.0 / w
                    x, y, z = x * s * mpu, y * s * mpu, z * s * mpu
                    mapped = (y, z, x) if convert else (-z, y, x)
                    for a in range(3):
                        lo[a] = min(lo[a], mapped[a])
                        hi[a] = max(hi[a], mapped[a])
            pos += n
    return {"vertices": len(keys), "indices": 3 * triangles, "min": lo, "max": hi,
            "subMeshes": [{"material": name, "triangles": count} for name, count in slots]}


def typed(value, kind):
    return value if isinstance(value, kind) else []


def write_forms(folder, roots):
    """Writes NAME.usdc (the layer as a crate file) and NAME.usdz (the stage
    packaged with what it names) beside each NAME.usda root, and grid.usdc."""
    for root in roots:
        source = os.path.join(folder, root)
        base = os.path.splitext(source)[0]
        if not Sdf.Layer.FindOrOpen(source).Export(base + ".usdc"):
            raise SystemExit("cannot write " + base + ".usdc")
        if not UsdUtils.CreateNewUsdzPackage(Sdf.AssetPath(source), base + ".usdz"):
            raise SystemExit("cannot write " + base + ".usdz")
    write_grid_stage(os.path.join(folder, "grid.usdc"))


def compare_mesh(stage, ours_path, forced=False):
    """Exit status 0 when the import's summary (JSON at ours_path) matches the
    reference's reading of the stage; the differences are printed otherwise."""
    with open(ours_path) as f:
        ours = json.load(f)
    theirs = reference_mesh_summary(stage, forced)
    case = unittest.TestCase()
    try:
        assert_close(case, ours, theirs, os.path.basename(stage))
    except AssertionError as error:
        print("ours:", json.dumps(ours))
        print("reference:", json.dumps(theirs))
        print(error)
        return 1
    return 0


if __name__ == "__main__":
    import sys
    if len(sys.argv) > 1 and sys.argv[1] == "--write-forms":
        write_forms(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "--compare-mesh":
        sys.exit(compare_mesh(sys.argv[2], sys.argv[3], len(sys.argv) == 5 and sys.argv[4] == "forced"))
    else:
        unittest.main()
