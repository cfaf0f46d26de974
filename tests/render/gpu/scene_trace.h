/*
 * Provides a brute-force reference for ray queries and a fixture that compares the device's
 * answers against it. A Hit names the entity index, the triangle index within that entity's
 * meshlets, and the ray parameter t; the all-ones indices and t = -1 mean a miss. trace_on_device
 * sends rays as consecutive origin and direction float4 pairs to the ray-query program and decodes
 * one uint4 per ray. expect_device_hits_match traces each pair again with cpu_trace and requires
 * the same entity and triangle, and a close t only when the CPU found a hit.
 */
#pragma once
// The closest triangle along a ray through a built GPU scene, found by brute
// force over the scene's CPU copy (entity transforms, meshlet words, vertices):
// what a ray query against the scene's top level must report.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/math/matrix.h"
#include "core/math/vector_math.h"
#include "render/scene/rendering_scene.h"
#include "render_program_test.h"

namespace qel::test {

struct Hit {
    uint32_t instance = 0xFFFFFFFFu;
    uint32_t primitive = 0xFFFFFFFFu;
    float t = -1.0f;
};

// Closest triangle along the ray, by brute force over the scene's CPU copy.
inline Hit cpu_trace(const RenderingScene& scene, float3 origin, float3 direction) {
    Hit best;
    // Starting this large means any first hit with t > 0 wins. The strict t >= bestT test keeps
    // the earlier entity and triangle on ties.
    float bestT = 1e30f;
    const auto& vertices = scene.vertices();
    const auto& words = scene.meshlet_words();
    for (uint32_t j = 0; j < scene.entity_count(); ++j) {
        const GpuEntity& e = scene.entities()[j];
        // Entities with a meshlet count of zero or all ones have no triangles to test.
        if (e.meshletCount == 0 || e.meshletCount == 0xFFFFFFFFu) continue;
        // Treats the entity's meshlets as consecutive, starting at its first instance's meshlet.
        const uint32_t firstWord = scene.instances()[e.firstInstance].meshletIndex * kMeshletWordCount;
        // The ray is moved into object space with w = 1 for the origin and w = 0 for the
        // direction, so translation only moves the origin. An affine map keeps the parameter
        // unchanged, so t found here is also t along the world ray.
        const float4 o4 = mul_float4_float4x4(float4(origin, 1), e.worldInverse);
        const float4 d4 = mul_float4_float4x4(float4(direction, 0), e.worldInverse);
        const float3 o(o4.x, o4.y, o4.z), d(d4.x, d4.y, d4.z);
        for (uint32_t tri = 0; tri < e.meshletCount * kMeshletTriangleCount; ++tri) {
            // Three index words per triangle, each indexing scene.vertices().
            const uint32_t* idx = &words[firstWord + 3 * tri];
            // Triangles with a repeated index are degenerate, such as the unused slots of a
            // meshlet, and are skipped.
            if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) continue;
            const float3 a = vertices[idx[0]].position, b = vertices[idx[1]].position, c = vertices[idx[2]].position;
            // Möller–Trumbore intersection: u and v are barycentric weights, and t is the distance
            // along d.
            const float3 e1 = b - a, e2 = c - a, p = cross_float3(d, e2);
            const float det = dot_float3(e1, p);
            // A determinant near zero means the ray runs parallel to the triangle's plane.
            if (std::fabs(det) < 1e-12f) continue;
            const float3 s = o - a;
            const float u = dot_float3(s, p) / det;
            const float3 q = cross_float3(s, e1);
            const float v = dot_float3(d, q) / det;
            const float t = dot_float3(e2, q) / det;
            // The sign of det is not checked, so both faces of a triangle count as hits.
            if (u < 0 || v < 0 || u + v > 1 || t <= 0 || t >= bestT) continue;
            bestT = t;
            best = Hit{j, tri, t};
        }
    }
    return best;
}

// Traces rays (origin, direction pairs) from the tests' ray-query program.
class SceneTraceTest : public RenderProgramTest {
protected:
    std::vector<Hit> trace_on_device(TLAS* tlas, const std::vector<float4>& rays) {
        ComputeShader* program = shader(kSceneRayQuery);
        GraphicsBuffer* rayBuffer = upload(rays.data(), rays.size() * sizeof(float4));
        // Holds one uint4 (16 bytes) of output per ray, with rays.size() / 2 rays.
        GraphicsBuffer* out = buffer(rays.size() / 2 * 16);
        backend::cmdb_set_compute_shader_rtas(mCmd, program, "_RTAS", tlas);
        backend::cmdb_set_compute_shader_buffer(mCmd, program, "_RayBuffer", rayBuffer);
        backend::cmdb_set_compute_shader_buffer(mCmd, program, "_RayHitBufferRW", out);
        backend::cmdb_dispatch(mCmd, program, static_cast<uint32_t>(rays.size() / 2), 1, 1, true);
        const std::vector<uint4> raw = read<uint4>(out, static_cast<uint32_t>(rays.size() / 2));
        std::vector<Hit> hits;
        for (const uint4& h : raw) {
            float t;
            // The z word carries the bits of t; w is not read.
            std::memcpy(&t, &h.z, 4);
            // An all-ones instance marks a miss, so t becomes -1 to match cpu_trace's default.
            hits.push_back(Hit{h.x, h.y, h.x == 0xFFFFFFFFu ? -1.0f : t});
        }
        return hits;
    }

    // Every ray hits on the device what the CPU finds; returns the device's hits.
    std::vector<Hit> expect_device_hits_match(const RenderingScene& scene, const std::vector<float4>& rays) {
        const std::vector<Hit> gpu = trace_on_device(scene.get_tlas(), rays);
        for (uint32_t r = 0; r < gpu.size(); ++r) {
            const float3 o(rays[2 * r].x, rays[2 * r].y, rays[2 * r].z);
            const float3 d(rays[2 * r + 1].x, rays[2 * r + 1].y, rays[2 * r + 1].z);
            const Hit cpu = cpu_trace(scene, o, d);
            EXPECT_EQ(gpu[r].instance, cpu.instance) << "ray " << r;
            EXPECT_EQ(gpu[r].primitive, cpu.primitive) << "ray " << r;
            if (cpu.instance != 0xFFFFFFFFu) {
                // The tolerance grows with distance, for example 1.5e-4 at t = 5.
                EXPECT_NEAR(gpu[r].t, cpu.t, 1e-4f + 1e-5f * cpu.t) << "ray " << r;
            }
        }
        return gpu;
    }
};

}  // namespace qel::test
