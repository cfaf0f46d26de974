// Mesh import from a composed stage. Vertices are keyed by (mesh number,
// point, normal, uv) so corners share a vertex only within one prim and only
// when all three indices agree.
#include "importers/usd/usd_mesh_import.h"

#include <cmath>
#include <cstring>
#include <map>

#include "core/hash_map.h"
#include "core/log.h"
#include "core/math/axis.h"
#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_shade.h"
#include "processing/mesh_normals.h"

namespace qel {

// Including meshNumber keeps vertices from being shared between two prims, even when their indices
// match. kNone in normal or uv marks an attribute the prim lacks.
struct UsdVertexKey {
    uint32_t meshNumber;
    uint32_t point;
    uint32_t normal;
    uint32_t uv;
};

template <>
struct HashMapKey<UsdVertexKey> {
    // Packs normal/uv and meshNumber/point into two 64-bit words, mixes them with a multiply, and
    // folds the high bits into the 32-bit result.
    static uint32_t hash(const UsdVertexKey& k) {
        uint64_t h = (((uint64_t(k.normal) << 32) | k.uv) ^ ((uint64_t(k.meshNumber) << 32) | k.point)) *
                     0x9E3779B97F4A7C15ull;
        return uint32_t(h ^ (h >> 29));
    }
    static bool equal(const UsdVertexKey& a, const UsdVertexKey& b) {
        return a.meshNumber == b.meshNumber && a.point == b.point && a.normal == b.normal && a.uv == b.uv;
    }
    static void store(UsdVertexKey& to, const UsdVertexKey& key) { to = key; }
};

namespace {

constexpr const char* kTag = "USD Importer";
// Marks a key with no normal index or no uv index.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One prim's geometry as read. Points, counts and indices are raw values. Normals and uvs are
// flattened numbers with their interpolation. normalMatrix is row-major and multiplies row
// vectors, like `world`.
struct MeshData {
    usd::Value points, counts, indices;
    std::vector<double> normals;
    std::string normalsInterpolation;
    std::vector<double> uvs;
    std::string uvInterpolation;
    usd::Matrix4d world;
    double normalMatrix[9];
    bool flipWinding = false;
    bool doubleSided = false;
};

// Shared by every prim of one import. Materials, slot counts and the vertex map accumulate across
// prims. indices holds three entries per triangle, and triangleSlots one slot per triangle, both
// in creation order until they are grouped into submeshes at the end.
struct Context {
    Context(const usd::Stage& s, MeshAsset& m, const UsdMaterialRequests& r)
        : stage(s), mesh(m), requests(r), xforms(s), vertexMap(m.allocator), indices(m.allocator),
          triangleSlots(m.allocator) {}
    const usd::Stage& stage;
    MeshAsset& mesh;
    const UsdMaterialRequests& requests;
    std::string layerName;
    bool convertAxis = false;
    float metersPerUnit = 1;
    bool missingNormals = false;
    std::map<std::string, uint32_t> materialSlots;
    // Both default slots are -1 until first needed.
    int32_t defaultSlot = -1;
    int32_t doubleSidedDefaultSlot = -1;
    // Parallel to mesh.materials: every material push is paired with a push here, so a slot number
    // indexes both.
    std::vector<uint32_t> slotTriangleCounts;
    usd::XformCache xforms;
    HashMap<UsdVertexKey, uint32_t> vertexMap;
    Vector<uint32_t> indices;
    Vector<uint32_t> triangleSlots;
    // Set when a list of the mesh could not grow: the import stops there.
    bool outOfMemory = false;
};

// On running out of memory: slot 0, with c.outOfMemory set.
uint32_t default_slot(Context& c) {
    // Created lazily, so a mesh whose faces all have bound materials gets no default material. A
    // missing default_material service stores a 0 reference.
    if (c.defaultSlot >= 0) return uint32_t(c.defaultSlot);
    const uint32_t slot = c.mesh.materials.size();
    if (!c.mesh.materials.push_back(c.requests.default_material ? c.requests.default_material(c.requests.user)
                                                                : 0)) {
        c.outOfMemory = true;
        return 0;
    }
    c.slotTriangleCounts.push_back(0);
    c.defaultSlot = int32_t(slot);
    return slot;
}

// The double-sided form of a material (or of the default one) for the faces
// of a double-sided Mesh: a material asset of its own, so the single-sided
// form keeps its name and its faces.
uint32_t material_slot(Context& c, const std::string& material, bool doubleSided) {
    // Single-sided faces with no binding use the default slot. An empty binding on a double-sided
    // Mesh is cached on its own.
    if (material.empty() && !doubleSided) return default_slot(c);
    if (material.empty() && c.doubleSidedDefaultSlot >= 0) return uint32_t(c.doubleSidedDefaultSlot);
    // The "#doubleSided" suffix keeps both forms of one material in separate slots.
    const std::string key = doubleSided ? material + "#doubleSided" : material;
    auto it = c.materialSlots.find(key);
    if (it != c.materialSlots.end()) return it->second;
    // For example, layer "scene.usda", material "/Looks/Red" and doubleSided give
    // "scene.usda#/Looks/Red#doubleSided".
    std::string name = c.layerName + "#" + (material.empty() ? std::string("default") : material);
    if (doubleSided) name += "#doubleSided";
    AssetRef ref = c.requests.request_material ? c.requests.request_material(c.requests.user, c.stage, name.c_str(),
                                                                             material.c_str(), doubleSided)
                                               : 0;
    uint32_t slot;
    if (ref != 0) {
        slot = c.mesh.materials.size();
        if (!c.mesh.materials.push_back(ref)) {
            c.outOfMemory = true;
            return 0;
        }
        c.slotTriangleCounts.push_back(0);
    } else {
        slot = default_slot(c);
        if (c.outOfMemory) return 0;
    }
    if (material.empty())
        c.doubleSidedDefaultSlot = int32_t(slot);
    else
        c.materialSlots[key] = slot;
    return slot;
}

// What a typed read of an array of 3 floats accepts: any role, no other width.
bool is_float3_array(const std::string& typeName) {
    // Double-precision and other widths are rejected, so callers treat them as having no value.
    for (const char* name : {"float3[]", "point3f[]", "normal3f[]", "vector3f[]", "color3f[]", "texCoord3f[]"})
        if (typeName == name) return true;
    return false;
}

bool read_mesh(Context& c, const std::string& prim, MeshData& d) {
    usd::Attribute points = c.stage.attribute(prim, "points");
    usd::Attribute counts = c.stage.attribute(prim, "faceVertexCounts");
    usd::Attribute indices = c.stage.attribute(prim, "faceVertexIndices");
    // Values of another type read as none: double points, 64-bit or unsigned indices, single values.
    if (is_float3_array(points.valueTypeName)) d.points = points.value;
    if (counts.valueTypeName == "int[]") d.counts = counts.value;
    if (indices.valueTypeName == "int[]") d.indices = indices.value;
    // Points with a width other than 3, or any empty list, skip the whole prim.
    if (d.points.components != 3 || d.points.numbers.empty() || d.counts.numbers.empty() ||
        d.indices.numbers.empty()) {
        QEL_LOG_WARNING(kTag, "Mesh %s has no geometry, skipping it.", prim.c_str());
        return false;
    }
    const usd::Attribute doubleSided = c.stage.attribute(prim, "doubleSided");
    // Only an authored single bool that is true counts; every other form reads as single-sided.
    d.doubleSided = doubleSided.valueTypeName == "bool" && doubleSided.value.type == usd::ValueType::Bool &&
                    !doubleSided.value.isArray && doubleSided.value.numbers.size() == 1 &&
                    doubleSided.value.numbers[0] != 0;
    // With the schema fallback of catmullClark, normals are read only for meshes that explicitly
    // set "none". Other meshes end up with no normals and trigger regeneration for the whole
    // import.
    if (usd::token_attribute(c.stage, prim, "subdivisionScheme", "catmullClark") == "none") {
        usd::Attribute normals = c.stage.attribute(prim, "normals");
        // The normals attribute takes precedence and defaults to vertex interpolation.
        // primvars:normals is the fallback, read with its indices already applied.
        if (is_float3_array(normals.valueTypeName) && normals.value.components == 3 && !normals.value.numbers.empty()) {
            d.normals = normals.value.numbers;
            d.normalsInterpolation = c.stage.property_token(prim, "normals", "interpolation");
            if (d.normalsInterpolation.empty()) d.normalsInterpolation = "vertex";
        } else {
            usd::Primvar primvar;
            if (usd::read_primvar(c.stage, prim, "normals", primvar) && is_float3_array(primvar.typeName) &&
                primvar.values.components == 3) {
                d.normals = primvar.values.numbers;
                d.normalsInterpolation = primvar.interpolation;
            }
        }
    }
    usd::Primvar uv;
    std::string uvName = usd::find_uv_primvar(c.stage, prim);
    bool found = !uvName.empty() && usd::read_primvar(c.stage, prim, uvName, uv);
    // Only single-precision pairs are texture coordinates here; other value types give none.
    bool floatPairs = uv.typeName == "texCoord2f[]" || uv.typeName == "float2[]";
    // Any other uv type, or a failed read, leaves the prim without uvs.
    if (found && floatPairs && uv.values.components == 2 && uv.values.type == usd::ValueType::Double) {
        d.uvs = uv.values.numbers;
        d.uvInterpolation = uv.interpolation;
    }
    d.world = c.xforms.local_to_world(prim);
    const double* m = d.world.data();
    // The determinant of the upper 3x3 gives the transform's handedness.
    double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                 m[2] * (m[4] * m[9] - m[5] * m[8]);
    bool leftHanded = usd::token_attribute(c.stage, prim, "orientation", "rightHanded") == "leftHanded";
    // A mirroring transform and a leftHanded orientation each reverse the winding, so they cancel.
    // For example, det -1 on a rightHanded mesh flips the winding, while det -1 on a leftHanded
    // mesh does not.
    d.flipWinding = (det < 0) != leftHanded;
    // Normals go through the inverse transpose of the upper 3x3 part.
    double r[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    if (std::fabs(det) > 1e-12) {
        // This is the inverse of r (adjugate over det). It is stored transposed, giving the
        // inverse transpose for row vectors. A singular matrix keeps r unchanged instead of
        // dividing by a near-zero determinant.
        double inv[9] = {(r[4] * r[8] - r[5] * r[7]) / det, (r[2] * r[7] - r[1] * r[8]) / det,
                         (r[1] * r[5] - r[2] * r[4]) / det, (r[5] * r[6] - r[3] * r[8]) / det,
                         (r[0] * r[8] - r[2] * r[6]) / det, (r[2] * r[3] - r[0] * r[5]) / det,
                         (r[3] * r[7] - r[4] * r[6]) / det, (r[1] * r[6] - r[0] * r[7]) / det,
                         (r[0] * r[4] - r[1] * r[3]) / det};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) d.normalMatrix[i * 3 + j] = inv[j * 3 + i];
    } else {
        std::memcpy(d.normalMatrix, r, sizeof(r));
    }
    return true;
}

float3 map_axes(const Context& c, float3 v) {
    // The same mapping is applied to positions and normals, so the two stay consistent.
    return c.convertAxis ? float3_z_up_to_y_up_a(v) : float3_swizzle_nzyx(v);
}

// On running out of memory: 0, with c.outOfMemory set.
uint32_t emit_vertex(Context& c, const MeshData& d, const UsdVertexKey& key) {
    // Each distinct key produces one vertex. The new vertex takes the next index, and the map
    // entry is created before the vertex is built.
    uint32_t slot = c.vertexMap.find_index(key);
    if (slot != HashMap<UsdVertexKey, uint32_t>::kNotFound) return c.vertexMap[key];
    uint32_t index = c.mesh.vertices.size();
    uint32_t* mapped = c.vertexMap.find_or_insert(key);
    if (!mapped) {
        c.outOfMemory = true;
        return 0;
    }
    *mapped = index;
    MeshVertex v{};
    const double* p = &d.points.numbers[size_t(key.point) * 3];
    const double* m = d.world.data();
    double out[4];
    // The point is treated as homogeneous (x, y, z, 1) times `world`. The result is divided by w
    // unless w is zero, then scaled to meters. For example, with metersPerUnit 0.01, a coordinate
    // of 100 becomes 1.
    for (int j = 0; j < 4; ++j) out[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + m[12 + j];
    double s = out[3] == 0 ? 1 : 1 / out[3];
    float mpu = c.metersPerUnit;
    v.position = map_axes(c, float3(float(out[0] * s * mpu), float(out[1] * s * mpu), float(out[2] * s * mpu)));
    // A normal index past the end of the data leaves the normal zero; a normal that transforms to
    // zero length also stays zero.
    if (key.normal != kNone && size_t(key.normal) * 3 + 2 < d.normals.size()) {
        const double* n = &d.normals[size_t(key.normal) * 3];
        double t[3];
        for (int j = 0; j < 3; ++j)
            t[j] = n[0] * d.normalMatrix[j] + n[1] * d.normalMatrix[3 + j] + n[2] * d.normalMatrix[6 + j];
        float3 f{float(t[0]), float(t[1]), float(t[2])};
        float len = std::sqrt(f.x * f.x + f.y * f.y + f.z * f.z);
        f = len > 0 ? float3(f.x / len, f.y / len, f.z / len) : float3(0, 0, 0);
        v.normal = map_axes(c, f);
    }
    if (key.uv != kNone && size_t(key.uv) * 2 + 1 < d.uvs.size())
        v.uv = float2(float(d.uvs[size_t(key.uv) * 2]), float(1 - d.uvs[size_t(key.uv) * 2 + 1]));
    if (!c.mesh.vertices.push_back(v)) {
        c.outOfMemory = true;
        return 0;
    }
    return index;
}

void build_faces(Context& c, const MeshData& d, uint32_t meshNumber, const std::vector<uint32_t>& faceSlots) {
    const std::vector<double>& counts = d.counts.numbers;
    const std::vector<double>& corners = d.indices.numbers;
    size_t pointCount = d.points.numbers.size() / 3;
    // A negative or out-of-range point index becomes point 0, so the face stays in bounds.
    auto point_of = [&](size_t corner) {
        double i = corners[corner];
        return i >= 0 && i < double(pointCount) ? uint32_t(i) : uint32_t(0);
    };
    size_t pos = 0;
    std::vector<double> facePoints;
    std::vector<uint32_t> triples;
    for (size_t face = 0; face < counts.size(); ++face) {
        // Negative counts become 0. Faces with fewer than 3 corners emit no triangle but still
        // consume their corners.
        uint32_t n = counts[face] > 0 ? uint32_t(std::min(counts[face], 4294967295.0)) : 0;
        // When the corners run out, the rest of this prim is dropped; triangles already emitted
        // stay.
        if (pos + n > corners.size()) {
            QEL_LOG_WARNING(kTag, "Mesh %u has inconsistent face topology, truncating it.", meshNumber);
            return;
        }
        facePoints.clear();
        for (uint32_t k = 0; k < n; ++k) {
            const double* p = &d.points.numbers[size_t(point_of(pos + k)) * 3];
            facePoints.insert(facePoints.end(), p, p + 3);
        }
        triples.clear();
        // Triangulation works on the untransformed points. The triples it returns are corner
        // numbers within the face.
        triangulate_usd_face(facePoints.data(), n, triples);
        for (size_t t = 0; t + 2 < triples.size(); t += 3) {
            uint32_t order[3] = {triples[t], triples[t + 1], triples[t + 2]};
            if (d.flipWinding) std::swap(order[1], order[2]);
            for (uint32_t corner : order) {
                UsdVertexKey key{meshNumber, point_of(pos + corner), kNone, kNone};
                // Normal and uv indices come from the corner's interpolation: its point, its
                // running corner index pos + corner, or its face.
                if (!d.normals.empty())
                    key.normal = map_primvar_interpolation(d.normalsInterpolation, key.point, uint32_t(pos + corner),
                                                           uint32_t(face));
                if (!d.uvs.empty())
                    key.uv = map_primvar_interpolation(d.uvInterpolation, key.point, uint32_t(pos + corner),
                                                       uint32_t(face));
                const uint32_t vertex = emit_vertex(c, d, key);
                if (c.outOfMemory || !c.indices.push_back(vertex)) {
                    c.outOfMemory = true;
                    return;
                }
            }
            if (!c.triangleSlots.push_back(faceSlots[face])) {
                c.outOfMemory = true;
                return;
            }
            // The per-slot counts later size the submeshes.
            c.slotTriangleCounts[faceSlots[face]] += 1;
        }
        pos += n;
    }
}

void import_prim(Context& c, const std::string& prim, uint32_t meshNumber) {
    MeshData d;
    if (!read_mesh(c, prim, d)) return;
    if (d.normals.empty()) c.missingNormals = true;
    size_t faces = d.counts.numbers.size();
    // -1 marks a face that no GeomSubset has claimed. Subsets with no indices, or with no bound
    // material, are skipped.
    std::vector<int64_t> slots(faces, -1);
    for (const usd::GeomSubset& subset : usd::geom_subsets(c.stage, prim, "face", "materialBind")) {
        if (subset.indices.empty()) continue;
        std::string material = usd::compute_bound_material(c.stage, subset.path);
        if (material.empty()) continue;
        uint32_t slot = material_slot(c, material, d.doubleSided);
        if (c.outOfMemory) return;
        // Indices outside the face range are ignored. A face listed by several subsets takes the
        // slot of the last one.
        for (int64_t i : subset.indices)
            if (i >= 0 && uint64_t(i) < faces) slots[size_t(i)] = slot;
    }
    // -2 means the prim's own binding has not been looked up yet. It is looked up only if some
    // face is left unclaimed, so a prim fully covered by subsets never requests its own material.
    int64_t own = -2;
    std::vector<uint32_t> faceSlots(faces);
    for (size_t i = 0; i < faces; ++i) {
        if (slots[i] < 0) {
            if (own == -2) own = material_slot(c, usd::compute_bound_material(c.stage, prim), d.doubleSided);
            if (c.outOfMemory) return;
            slots[i] = own;
        }
        faceSlots[i] = uint32_t(slots[i]);
    }
    build_faces(c, d, meshNumber, faceSlots);
}

}  // namespace

uint32_t map_primvar_interpolation(const std::string& interpolation, uint32_t point, uint32_t faceVertex,
                                   uint32_t face) {
    // For example, for corner 7 overall, on face 2, at point 4: faceVarying gives 7, uniform gives
    // 2, constant gives 0, and vertex, varying or anything else gives 4.
    if (interpolation == "faceVarying") return faceVertex;
    if (interpolation == "uniform") return face;
    if (interpolation == "constant") return 0;
    return point;
}

void triangulate_usd_face(const double* points, uint32_t n, std::vector<uint32_t>& out) {
    auto fan = [&]() {
        for (uint32_t b = 1; b + 1 < n; ++b) out.insert(out.end(), {0u, b, b + 1});
    };
    // n = 3 gives the single triangle {0, 1, 2}; n below 3 gives nothing.
    if (n <= 3) return fan();
    // The sum of edge cross products gives the face normal even for a concave or slightly
    // non-planar face.
    double nx = 0, ny = 0, nz = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const double* c = points + size_t(k) * 3;
        const double* d = points + size_t((k + 1) % n) * 3;
        nx += c[1] * d[2] - c[2] * d[1];
        ny += c[2] * d[0] - c[0] * d[2];
        nz += c[0] * d[1] - c[1] * d[0];
    }
    int ua, va;  // kept coordinates
    // Drops the normal's dominant axis and keeps the other two in cyclic order, so the projected
    // winding has the same sign as that normal component.
    if (std::fabs(nx) > std::fabs(ny) && std::fabs(nx) > std::fabs(nz))
        ua = 1, va = 2;
    else if (std::fabs(ny) > std::fabs(nz))
        ua = 2, va = 0;
    else
        ua = 0, va = 1;
    auto U = [&](uint32_t k) { return points[size_t(k) * 3 + size_t(ua)]; };
    auto V = [&](uint32_t k) { return points[size_t(k) * 3 + size_t(va)]; };
    // Twice the signed projected area. Zero means the face is degenerate in projection, and a fan
    // is used.
    double area = 0;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t d = (k + 1) % n;
        area += U(k) * V(d) - U(d) * V(k);
    }
    if (area == 0) return fan();
    // Multiplying by o makes E positive for a left turn in the face's own winding. eps scales with
    // the area, so the tests are independent of units.
    double o = area > 0 ? 1 : -1;
    double eps = std::fabs(area) * 1e-9;
    auto E = [&](uint32_t a, uint32_t b, uint32_t q) {
        return ((V(q) - V(a)) * (U(b) - U(a)) - (V(b) - V(a)) * (U(q) - U(a))) * o;
    };
    bool convex = true;
    // If every corner turns the same way (within eps), the face is convex and a fan is enough. For
    // example, the unit square gives {0,1,2} and {0,2,3}.
    for (uint32_t k = 0; k < n && convex; ++k) convex = E((k + n - 1) % n, k, (k + 1) % n) >= -eps;
    if (convex) return fan();
    size_t start = out.size();
    std::vector<uint32_t> list(n);
    for (uint32_t k = 0; k < n; ++k) list[k] = k;
    while (list.size() > 3) {
        bool clipped = false;
        for (size_t i = 0; i < list.size(); ++i) {
            uint32_t p = list[(i + list.size() - 1) % list.size()], c = list[i], s = list[(i + 1) % list.size()];
            // An ear must be a strictly convex corner with no other remaining corner inside or on
            // its triangle.
            if (E(p, c, s) <= eps) continue;
            bool inside = false;
            for (uint32_t q : list) {
                if (q == p || q == c || q == s) continue;
                if (E(p, c, q) >= -eps && E(c, s, q) >= -eps && E(s, p, q) >= -eps) {
                    inside = true;
                    break;
                }
            }
            if (inside) continue;
            out.insert(out.end(), {p, c, s});
            list.erase(list.begin() + ptrdiff_t(i));
            clipped = true;
            break;
        }
        // If no ear can be found, the triangles clipped so far are discarded and the face falls
        // back to a fan.
        if (!clipped) {
            out.resize(start);
            return fan();
        }
    }
    out.insert(out.end(), {list[0], list[1], list[2]});
}

std::unique_ptr<usd::Stage> open_usd_stage(const char* path) {
    std::string error;
    // A null path returns null without opening anything. A stage without a root layer is also
    // treated as a failure and logged.
    std::unique_ptr<usd::Stage> stage = path ? usd::Stage::open(path, error) : nullptr;
    if (stage && !stage->root_layer()) stage.reset();
    if (!stage) {
        QEL_LOG_WARNING("ASSETDB", "Failed to open USD stage: %s", path ? path : "(null)");
        if (!error.empty()) QEL_LOG_WARNING("ASSETDB", "%s", error.c_str());
    }
    return stage;
}

EAssetResult import_usd_stage_mesh(const usd::Stage& stage, const char* directory, bool forceAxisConversion,
                                   const UsdMaterialRequests& materials, MeshAsset& mesh) {
    if (!stage.root_layer()) {
        QEL_LOG_ERROR("ASSETDB", "USD stage in %s has no root layer.", directory ? directory : "");
        return EAssetResult::InvalidData;
    }
    // Every failure path frees all four lists, so the caller never receives a partial mesh.
    const auto empty_mesh = [&mesh]() {
        mesh.vertices.deallocate();
        mesh.indices.deallocate();
        mesh.subMeshes.deallocate();
        mesh.materials.deallocate();
    };
    Context c(stage, mesh, materials);
    c.layerName = stage.root_display_name();
    // A Z up axis, or a forced conversion, selects the z-up to y-up mapping.
    c.convertAxis = forceAxisConversion || stage.up_axis() == "Z";
    c.metersPerUnit = float(stage.meters_per_unit());
    uint32_t meshNumber = 0;
    // Only visible Mesh prims with a purpose other than guide or proxy are imported. meshNumber
    // advances for each prim attempted, even one skipped by read_mesh.
    for (const std::string& prim : stage.traverse()) {
        if (stage.type_name(prim) != "Mesh") continue;
        if (usd::compute_visibility(stage, prim) == "invisible") continue;
        std::string purpose = usd::compute_purpose(stage, prim);
        if (purpose == "guide" || purpose == "proxy") continue;
        import_prim(c, prim, meshNumber++);
        if (c.outOfMemory) break;
    }
    const auto out_of_memory = [&]() {
        QEL_LOG_ERROR(kTag, "Out of memory while importing the USD stage %s: no room for its mesh.",
                      c.layerName.c_str());
        empty_mesh();
        return EAssetResult::OutOfMemory;
    };
    if (c.outOfMemory) return out_of_memory();
    if (mesh.vertices.size() == 0) {
        QEL_LOG_INFO(kTag, "Stage in %s contains no renderable mesh.", directory ? directory : "");
        empty_mesh();
        return EAssetResult::InvalidData;
    }
    // One submesh per material slot, with contiguous triangle ranges in slot order. For example,
    // counts [3, 0, 5] give [0,3), [3,3) and [3,8); a slot can be empty.
    if (!mesh.subMeshes.resize(uint32_t(c.slotTriangleCounts.size()))) return out_of_memory();
    uint32_t first = 0;
    for (size_t k = 0; k < c.slotTriangleCounts.size(); ++k) {
        SubMesh& sub = mesh.subMeshes[uint32_t(k)];
        sub.firstTriangle = first;
        sub.triangleCount = c.slotTriangleCounts[k];
        sub.endTriangle = first + sub.triangleCount;
        first = sub.endTriangle;
    }
    // Reorders the collected triangles by slot so each submesh's range holds exactly its own
    // triangles.
    if (!group_triangles_by_submesh(mesh, c.indices, c.triangleSlots)) return out_of_memory();
    // A single prim without normals causes every vertex of the whole import to be regenerated.
    if (c.missingNormals) {
        QEL_LOG_INFO(kTag, "Some meshes had no usable normals, generating fallback normals.");
        // Every normal is recomputed, authored ones included, so the mesh shades evenly.
        for (uint32_t i = 0; i < mesh.vertices.size(); ++i) mesh.vertices[i].normal = float3(0, 0, 0);
        if (!compute_vertex_normals(mesh)) return out_of_memory();
    }
    return EAssetResult::Success;
}

}  // namespace qel
