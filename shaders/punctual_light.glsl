// What a punctual light record (shared/gpu_light.h) sends towards a point.
#ifndef QEL_PUNCTUAL_LIGHT_GLSL
#define QEL_PUNCTUAL_LIGHT_GLSL
#include "shared/gpu_light.h"

const uint kLightDirectional = 0u;
const uint kLightSpot = 2u;

// Smooth cut-off at the light's range (none for a range of 0).
float range_window(float distance, float range) {
    if (range <= 0.0) return 1.0;
    float x = distance / range;
    float w = clamp(1.0 - x * x * x * x, 0.0, 1.0);
    return w * w;
}

// The direction towards the light, its distance (1e30 for a directional
// light) and the irradiance it brings to a surface facing it; false when it
// brings none. Point, spot and area lights (an area record has no extent: it
// lights as a point at its position) fall off with the square of the
// distance and the range window, spots with their cone.
bool light_incidence(GpuLight light, vec3 position, out vec3 L, out float distance, out vec3 incoming) {
    uint type = light.flags & kGpuLightTypeMask;
    incoming = QEL_UNPACK_VEC3(light.radiance);
    distance = 1e30;
    if (type == kLightDirectional) {
        L = QEL_UNPACK_VEC3(light.direction);
        if (dot(L, L) == 0.0) return false;
        L = normalize(L);
    } else {
        vec3 toLight = QEL_UNPACK_VEC3(light.position) - position;
        distance = length(toLight);
        if (distance <= 0.0) return false;
        L = toLight / distance;
        incoming *= range_window(distance, light.range) / (distance * distance);
        if (type == kLightSpot) {
            float cosAngle = dot(-L, QEL_UNPACK_VEC3(light.direction));
            incoming *= smoothstep(cos(light.outerAngle), cos(light.innerAngle), cosAngle);
        }
    }
    return max(incoming.r, max(incoming.g, incoming.b)) > 0.0;
}

vec3 fresnel_schlick(vec3 f0, float vh) { return f0 + (1.0 - f0) * pow(1.0 - vh, 5.0); }

#endif
