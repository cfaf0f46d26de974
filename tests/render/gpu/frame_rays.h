#pragma once
// What a frame test computes on its own: the shapes of its scene known
// analytically, the camera's rays from its record, and which shape a pixel
// surely shows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/math/vector_math.h"

namespace qel::test {

// The shapes the test knows analytically.
enum Shape : int { kNone = -1, kGround = 0, kBox = 1, kSphere = 2 };

struct Ray {
    float3 origin, direction;
};

struct Hit {
    int shape = kNone;
    float t = INFINITY;
    float3 point, normal;
};

struct Analytic {
    float groundHalf = 4.0f;  // the ground: a square in y = 0
    bool hasGround = true;
    float3 boxCentre{0, 0, 0};
    float boxHalf = 0.0f;  // 0: no box
    float3 sphereCentre{0, 0, 0};
    float sphereRadius = 0.0f;  // 0: no sphere

    Hit cast(const Ray& r) const {
        Hit best;
        if (hasGround && r.direction.y != 0.0f) {
            const float t = -r.origin.y / r.direction.y;
            const float3 p = r.origin + r.direction * t;
            if (t > 0 && std::fabs(p.x) <= groundHalf && std::fabs(p.z) <= groundHalf && t < best.t)
                best = {kGround, t, p, float3(0, 1, 0)};
        }
        if (boxHalf > 0) {
            float tNear = -INFINITY, tFar = INFINITY;
            int axis = 0;
            const float o[3] = {r.origin.x - boxCentre.x, r.origin.y - boxCentre.y, r.origin.z - boxCentre.z};
            const float d[3] = {r.direction.x, r.direction.y, r.direction.z};
            bool miss = false;
            for (int i = 0; i < 3; ++i) {
                if (d[i] == 0.0f) {
                    if (std::fabs(o[i]) > boxHalf) miss = true;
                    continue;
                }
                float a = (-boxHalf - o[i]) / d[i], b = (boxHalf - o[i]) / d[i];
                if (a > b) std::swap(a, b);
                if (a > tNear) {
                    tNear = a;
                    axis = i;
                }
                tFar = std::min(tFar, b);
            }
            if (!miss && tNear <= tFar && tNear > 0 && tNear < best.t) {
                float n[3] = {0, 0, 0};
                n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
                best = {kBox, tNear, r.origin + r.direction * tNear, float3(n[0], n[1], n[2])};
            }
        }
        if (sphereRadius > 0) {
            const float3 oc = r.origin - sphereCentre;
            const float b = dot_float3(oc, r.direction), c = dot_float3(oc, oc) - sphereRadius * sphereRadius;
            const float disc = b * b - c;
            if (disc >= 0) {
                const float t = -b - std::sqrt(disc);
                if (t > 0 && t < best.t) {
                    const float3 p = r.origin + r.direction * t;
                    best = {kSphere, t, p, normalize_float3(p - sphereCentre)};
                }
            }
        }
        return best;
    }
};

// The camera's rays from its own pose: its axes are the quaternion-rotated
// X, Y and Z, it looks down -Z, image row 0 is at the top.
struct PinholeCamera {
    float3 position, right, up, back;
    float tanHalf = 0, aspect = 1;
    uint32_t width = 0, height = 0;

    Ray ray(float px, float py) const {
        const float x = (px / float(width) * 2.0f - 1.0f) * tanHalf * aspect;
        const float y = (1.0f - py / float(height) * 2.0f) * tanHalf;
        return {position, normalize_float3(right * x + up * y - back)};
    }
};

// Every offset ray of a pixel (its centre and +-margin pixels) hits the same shape.
inline int sure_shape(const Analytic& scene, const PinholeCamera& camera, uint32_t x, uint32_t y, float margin, Hit* centre) {
    const Hit c = scene.cast(camera.ray(x + 0.5f, y + 0.5f));
    if (centre) *centre = c;
    for (float dx : {-margin, margin})
        for (float dy : {-margin, margin})
            if (scene.cast(camera.ray(x + 0.5f + dx, y + 0.5f + dy)).shape != c.shape) return -2;
    return c.shape;
}

// What `classify` says of the point that every offset ray of a pixel (its
// centre and +-1.5 pixels both ways) meets in `seen`, when it says the same
// of all of them; -1 otherwise.
template <class Classify>
int sure_class(const Analytic& seen, const PinholeCamera& camera, uint32_t x, uint32_t y, Classify classify) {
    int sure = -2;
    for (float dx : {0.0f, -1.5f, 1.5f})
        for (float dy : {0.0f, -1.5f, 1.5f}) {
            const int c = classify(seen.cast(camera.ray(x + 0.5f + dx, y + 0.5f + dy)));
            if (sure != -2 && c != sure) return -1;
            sure = c;
        }
    return sure;
}

// For a ground pixel: 1 when the box or the sphere surely hides the light
// there, 0 when surely nothing does, -1 at the shadow's edge.
inline int sure_shadow(const Analytic& a, const PinholeCamera& camera, uint32_t x, uint32_t y, float3 toLight) {
    return sure_class(a, camera, x, y, [&](const Hit& g) {
        const Hit h = a.cast({g.point + float3(0, 1e-3f, 0), toLight});
        return h.shape == kBox || h.shape == kSphere ? 1 : 0;
    });
}

}  // namespace qel::test
