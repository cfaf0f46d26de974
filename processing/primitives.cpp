/*
 * Builds five procedural meshes directly into a MeshAsset's vertex and index lists. Each generator
 * first sizes the vertex list, writes every vertex through set_vertex, and then pushes or writes
 * triangles of three indices. Any failed growth goes to give_up, which empties all four lists;
 * success ends in finish_mesh, which adds the single sub-mesh and the default material. The
 * capsule alone sizes its index list up front, writes indices by position, and fills its vertices
 * on parallel_for workers.
 */
#include "processing/primitives.h"

#include <cmath>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/scalar.h"
#include "core/math/vector_math.h"
#include "core/parallel_for.h"

namespace qel {

namespace {

const float4 kWhite(1.0f, 1.0f, 1.0f, 1.0f);

void set_vertex(MeshVertex& v, float3 position, float3 normal, float2 uv, float3 tangent) {
    v.set_position(position);
    v.set_normal(normal);
    v.set_uv(uv);
    v.set_tangent(tangent);
    v.set_color(kWhite);
}

// Empties the mesh and says so: what a generator returns when it could not grow.
bool give_up(MeshAsset& mesh) {
    // The indices may end mid-triangle when push_triangle failed after one or two pushes; clearing
    // every list removes that partial triangle too.
    mesh.vertices.clear();
    mesh.indices.clear();
    mesh.subMeshes.clear();
    mesh.materials.clear();
    return false;
}

// One sub-mesh over every triangle, with the "default" material. The lists grow
// before the material is acquired, so that a failure holds no reference.
bool finish_mesh(MeshAsset& mesh) {
    // t counts whole triangles: a box's 36 indices give 12.
    const uint32_t t = mesh.indices.size() / 3;
    if (!mesh.subMeshes.resize(1) || !mesh.materials.resize(1)) return give_up(mesh);
    // The sub-mesh starts at 0 and takes t in both remaining fields, so the box gets SubMesh{0,
    // 12, 12}.
    mesh.subMeshes[0] = SubMesh{0, t, t};
    AssetRef material = 0;
    AssetDB* db = Singleton<AssetDB>::get();
    if (db) material = db->acquire("default", EAssetType::Material, -1, AssetParams{}, 0, true);
    // A material that is not Ready only reaches the assert; past it, the reference is stored and
    // true is returned all the same.
    if (!db || db->find_record(material)->status != EAssetStatus::Ready)
        QEL_ASSERT_MSG("Failed to create default material");
    mesh.materials[0] = material;
    return true;
}

// The && chain stops at the first failed push, so on false one or two indices of the triangle may
// already be in the list.
[[nodiscard]] bool push_triangle(MeshAsset& mesh, uint32_t a, uint32_t b, uint32_t c) {
    return mesh.indices.push_back(a) && mesh.indices.push_back(b) && mesh.indices.push_back(c);
}

}  // namespace

// Six faces with four vertices of their own each, 24 in all, so every face keeps a flat normal and
// its own 0..1 uv square; a null target counts as success.
bool generate_box_mesh(MeshAsset* target, float size) {
    if (!target) return true;
    MeshAsset& mesh = *target;
    const float h = size / 2.0f;
    struct Face {
        float3 normal;
        float3 corners[4];
    };
    const Face faces[6] = {
        {float3(0, 0, 1), {float3(-h, -h, h), float3(h, -h, h), float3(h, h, h), float3(-h, h, h)}},
        {float3(0, 0, -1), {float3(h, -h, -h), float3(-h, -h, -h), float3(-h, h, -h), float3(h, h, -h)}},
        {float3(-1, 0, 0), {float3(-h, -h, -h), float3(-h, -h, h), float3(-h, h, h), float3(-h, h, -h)}},
        {float3(1, 0, 0), {float3(h, -h, h), float3(h, -h, -h), float3(h, h, -h), float3(h, h, h)}},
        {float3(0, -1, 0), {float3(-h, -h, -h), float3(h, -h, -h), float3(h, -h, h), float3(-h, -h, h)}},
        {float3(0, 1, 0), {float3(-h, h, h), float3(h, h, h), float3(h, h, -h), float3(-h, h, -h)}},
    };
    // uv c goes with corner c of every face, so corner 0 takes (0, 1) and corner 2 takes (1, 0).
    const float2 uvs[4] = {float2(0, 1), float2(1, 1), float2(1, 0), float2(0, 0)};
    if (!mesh.vertices.resize(24)) return give_up(mesh);
    for (uint32_t f = 0; f < 6; ++f) {
        for (uint32_t c = 0; c < 4; ++c)
            set_vertex(mesh.vertices[4 * f + c], faces[f].corners[c], faces[f].normal, uvs[c], float3(1, 0, 0));
        // Face f owns vertices 4f..4f+3 and splits along corners b and b+2; face 1 gives triangles
        // (4, 5, 6) and (6, 7, 4).
        const uint32_t b = 4 * f;
        if (!push_triangle(mesh, b, b + 1, b + 2) || !push_triangle(mesh, b + 2, b + 3, b)) return give_up(mesh);
    }
    return finish_mesh(mesh);
}

// A single quad in the XZ plane at y = 0, with width along X, depth along Z and normal +Y.
bool generate_plane_mesh(MeshAsset* target, float width, float depth) {
    if (!target) return true;
    MeshAsset& mesh = *target;
    const float a = width / 2.0f, c = depth / 2.0f;
    const float3 positions[4] = {float3(-a, 0, -c), float3(a, 0, -c), float3(a, 0, c), float3(-a, 0, c)};
    const float2 uvs[4] = {float2(0, 1), float2(0, 0), float2(1, 0), float2(1, 1)};
    if (!mesh.vertices.resize(4)) return give_up(mesh);
    for (uint32_t i = 0; i < 4; ++i) set_vertex(mesh.vertices[i], positions[i], float3(0, 1, 0), uvs[i], float3(1, 0, 0));
    if (!push_triangle(mesh, 0, 2, 1) || !push_triangle(mesh, 0, 3, 2)) return give_up(mesh);
    return finish_mesh(mesh);
}

// Rows j run from phi = 0 at +Y to phi = pi at -Y, each with n + 1 vertices, so the seam at theta
// = 2pi gets its own copy with u = 1.
bool generate_sphere_mesh(MeshAsset* target, float radius, uint32_t segments) {
    if (!target) return true;
    MeshAsset& mesh = *target;
    const uint32_t n = segments < 2 ? 2 : segments;  // fewer would divide by zero
    // With m = n / 2 rows, the loader's 128 segments give 64 rows, 129 * 65 = 8385 vertices and 6
    // * 128 * 64 = 49152 indices.
    const uint32_t m = n / 2;
    const float invM = 1.0f / static_cast<float>(m), invN = 1.0f / static_cast<float>(n);
    if (!mesh.vertices.resize((n + 1) * (m + 1))) return give_up(mesh);
    for (uint32_t j = 0; j <= m; ++j) {
        const float phi = static_cast<float>(j) * kPi * invM;
        for (uint32_t k = 0; k <= n; ++k) {
            const float theta = static_cast<float>(k) * kTwoPi * invN;
            const float3 p(radius * sinf(phi) * cosf(theta), radius * cosf(phi), radius * sinf(phi) * sinf(theta));
            set_vertex(mesh.vertices[j * (n + 1) + k], p, normalize_float3(p),
                       float2(static_cast<float>(k) * invN, static_cast<float>(j) * invM), float3(1, 0, 0));
        }
    }
    // The index list is reserved at its exact final count, 6nm, before any triangle is pushed.
    if (!mesh.indices.reserve(6 * n * m)) return give_up(mesh);
    for (uint32_t l = 0; l < m; ++l) {
        for (uint32_t k = 0; k < n; ++k) {
            // A and C are column k in rows l and l + 1; the quad between them becomes (A, A+1, C)
            // and (A+1, C+1, C).
            const uint32_t A = l * (n + 1) + k, C = (l + 1) * (n + 1) + k;
            if (!push_triangle(mesh, A, A + 1, C) || !push_triangle(mesh, A + 1, C + 1, C)) return give_up(mesh);
        }
    }
    return finish_mesh(mesh);
}

// Side quads get their own four vertices per segment, and the two caps are fans; segments below 1
// become 1.
bool generate_cylinder_mesh(MeshAsset* target, float radius, float height, int32_t segments) {
    if (!target) return true;
    MeshAsset& mesh = *target;
    const uint32_t n = segments < 1 ? 1u : static_cast<uint32_t>(segments);
    const float h = height / 2.0f;
    const float invN = 1.0f / static_cast<float>(n);
    auto angle = [&](uint32_t k) { return static_cast<float>(k) * kTwoPi * invN; };
    if (!mesh.vertices.resize(6 * n + 4)) return give_up(mesh);

    for (uint32_t j = 0; j < n; ++j) {
        const float t0 = angle(j), t1 = angle(j + 1);
        // u runs from 1 down to 0 around the side as the angle grows.
        const float u0 = 1.0f - static_cast<float>(j) / static_cast<float>(n);
        const float u1 = 1.0f - static_cast<float>(j + 1) / static_cast<float>(n);
        const float3 n0(cosf(t0), 0, sinf(t0)), n1(cosf(t1), 0, sinf(t1));
        // The tangent is the side normal turned a quarter turn about Y, so the two stay
        // perpendicular.
        const float3 tan0(sinf(t0), 0, -cosf(t0)), tan1(sinf(t1), 0, -cosf(t1));
        set_vertex(mesh.vertices[4 * j], float3(radius * cosf(t0), -h, radius * sinf(t0)), n0, float2(u0, 1), tan0);
        set_vertex(mesh.vertices[4 * j + 1], float3(radius * cosf(t1), -h, radius * sinf(t1)), n1, float2(u1, 1), tan1);
        set_vertex(mesh.vertices[4 * j + 2], float3(radius * cosf(t0), h, radius * sinf(t0)), n0, float2(u0, 0), tan0);
        set_vertex(mesh.vertices[4 * j + 3], float3(radius * cosf(t1), h, radius * sinf(t1)), n1, float2(u1, 0), tan1);
    }
    for (uint32_t cap = 0; cap < 2; ++cap) {
        const float y = cap == 0 ? -h : h;
        // Layout: side vertices 4j..4j+3, bottom centre at 4n with ring 4n+1..5n+1, top centre at
        // 5n+2 with ring 5n+3..6n+3, making 6n + 4 in all; the loader's 64 segments give 388.
        const uint32_t centre = cap == 0 ? 4 * n : 5 * n + 2;
        const float3 normal(0, cap == 0 ? -1.0f : 1.0f, 0);
        set_vertex(mesh.vertices[centre], float3(0, y, 0), normal, float2(0.5f, 0.5f), float3(1, 0, 0));
        // Each ring has n + 1 vertices, the last repeating angle 2pi; cap uv maps the unit circle
        // onto the 0..1 square around (0.5, 0.5).
        for (uint32_t k = 0; k <= n; ++k) {
            const float t = angle(k);
            set_vertex(mesh.vertices[centre + 1 + k], float3(radius * cosf(t), y, radius * sinf(t)), normal,
                       float2((cosf(t) + 1.0f) * 0.5f, (sinf(t) + 1.0f) * 0.5f), float3(1, 0, 0));
        }
    }

    // The count is 12n indices: two side triangles and one triangle on each cap per segment.
    if (!mesh.indices.reserve(12 * n)) return give_up(mesh);
    for (uint32_t j = 0; j < n; ++j) {
        if (!push_triangle(mesh, 4 * j, 4 * j + 2, 4 * j + 1) || !push_triangle(mesh, 4 * j + 1, 4 * j + 2, 4 * j + 3))
            return give_up(mesh);
    }
    for (uint32_t k = 0; k < n; ++k)
        if (!push_triangle(mesh, 4 * n, 4 * n + 1 + k, 4 * n + 2 + k)) return give_up(mesh);
    // The top fan takes its ring in the opposite order from the bottom, which flips the winding to
    // match the opposite normal.
    for (uint32_t k = 0; k < n; ++k)
        if (!push_triangle(mesh, 5 * n + 2, 5 * n + 4 + k, 5 * n + 3 + k)) return give_up(mesh);
    return finish_mesh(mesh);
}

// Two hemispheres of m + 1 rings each are joined by a body band, the bottom half at base 0 and the
// top at T0 = (m + 1)(n + 1). Segments below 4 become 4 and m = n / 4; the loader's 64 give m =
// 16, 34 * 65 = 2210 vertices and 6 * 64 * 33 = 12672 indices.
bool generate_capsule_mesh(MeshAsset* target, float radius, float height, uint32_t segments) {
    if (!target) return true;
    MeshAsset& mesh = *target;
    const uint32_t n = segments < 4 ? 4u : segments;  // fewer would divide by zero
    const uint32_t m = n / 4;
    const float h = height / 2.0f;
    const float invM = 1.0f / static_cast<float>(m), invN = 1.0f / static_cast<float>(n);
    const uint32_t T0 = (m + 1) * (n + 1);
    // The indices are resized rather than reserved because they are written by position below
    // instead of pushed.
    if (!mesh.vertices.resize((2 * m + 2) * (n + 1)) || !mesh.indices.resize(6 * n * (2 * m + 1))) return give_up(mesh);
    MeshVertex* vertices = mesh.vertices.data();
    uint32_t* indices = mesh.indices.data();

    // The rings of both halves in one go (half h's ring i is ring h * (m + 1) + i),
    // each writing only its own vertices; a ring takes a few trigonometric
    // functions per vertex, so only a capsule of hundreds of segments is worth
    // other threads. The indices are a few stores each and stay serial.
    const uint64_t ringsPerChunk = 4096 / (n + 1) > 0 ? 4096 / (n + 1) : 1;
    // A chunk holds about 4096 vertices: n = 64 gives 63 rings per chunk, more than the 34 rings
    // in all, so the whole capsule is one chunk.
    parallel_for(uint64_t(2) * (m + 1), ringsPerChunk, [&](uint64_t first, uint64_t last) {
        for (uint64_t ring = first; ring < last; ++ring) {
            const uint32_t half = static_cast<uint32_t>(ring / (m + 1));
            const uint32_t i = static_cast<uint32_t>(ring % (m + 1));
            const float sign = half == 0 ? -1.0f : 1.0f;
            const uint32_t base = half == 0 ? 0u : T0;
            // c runs from 0 to 0.5 over the rings, so phi goes from 0 at the body's edge to pi/2
            // at the pole.
            const float c = static_cast<float>(i) * invM * 0.5f;
            const float phi = c * kPi;
            const float3 centre(0, sign * h, 0);
            for (uint32_t k = 0; k <= n; ++k) {
                const float theta = static_cast<float>(k) * kTwoPi * invN;
                // Ring 0 sits at y = sign * h, the end of the body, and ring m at the pole, y =
                // sign * (h + radius).
                const float3 p(radius * cosf(phi) * cosf(theta), sign * h + sign * radius * sinf(phi),
                               radius * cosf(phi) * sinf(theta));
                // The bottom half takes v from 0.75 to 1 and the top half from 0.25 to 0, leaving
                // 0.25..0.75 for the body band.
                const float v = half == 0 ? 0.75f + c * 0.5f : 0.25f - c * 0.5f;
                // Normals point away from the hemisphere's own centre rather than the origin, so
                // ring 0's normals are horizontal like the body's.
                set_vertex(vertices[base + i * (n + 1) + k], p, normalize_float3(p - centre),
                           float2(static_cast<float>(k) * invN, v), float3(sinf(theta), 0, -cosf(theta)));
            }
        }
    });

    // These are the bottom hemisphere's quads between rings i and i + 1, each taking six indices
    // starting at 6(in + k).
    for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t A = i * (n + 1) + k, C = (i + 1) * (n + 1) + k;
            uint32_t* out = indices + 6 * (i * n + k);
            out[0] = A, out[1] = A + 1, out[2] = C;
            out[3] = A + 1, out[4] = C + 1, out[5] = C;
        }
    }
    const uint32_t body = 6 * m * n;
    // The band joins ring 0 of the bottom half (vertex k) to ring 0 of the top half (T0 + k).
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t* out = indices + body + 6 * k;
        out[0] = k, out[1] = T0 + k, out[2] = k + 1;
        out[3] = k + 1, out[4] = T0 + k, out[5] = T0 + k + 1;
    }
    const uint32_t top = body + 6 * n;
    // Top quads take their rings in the opposite order from the bottom, with D on ring i + 1 and E
    // on ring i, mirroring the winding for the flipped half.
    for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t D = T0 + (i + 1) * (n + 1) + k, E = T0 + i * (n + 1) + k;
            uint32_t* out = indices + top + 6 * (i * n + k);
            out[0] = D, out[1] = D + 1, out[2] = E;
            out[3] = D + 1, out[4] = E + 1, out[5] = E;
        }
    }
    return finish_mesh(mesh);
}

}  // namespace qel
