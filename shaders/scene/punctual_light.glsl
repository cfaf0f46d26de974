// What a light record (shared/gpu_light.h) sends towards a point: the unit
// direction to it, the distance to it (1e30 for directional lights) and the
// radiance arriving. Point, spot and area records light as points at their
// position (an area record has no extent); directional records carry their
// radiance as is.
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

// False when the light sends nothing towards `point`.
bool light_incoming(GpuLight light, vec3 point, out vec3 L, out float distance, out vec3 incoming) {
    uint type = light.flags & kGpuLightTypeMask;
    incoming = QEL_UNPACK_VEC3(light.radiance);
    distance = 1e30;
    if (type == kLightDirectional) {
        L = QEL_UNPACK_VEC3(light.direction);
        if (dot(L, L) == 0.0) return false;
        L = normalize(L);
    } else {
        vec3 toLight = QEL_UNPACK_VEC3(light.position) - point;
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

#endif
