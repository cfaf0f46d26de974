/*
 * Converts a light asset into its GPU record. Radiance is colour times intensity, and shadow and
 * type go into flag bits. Each type writes only its own geometric fields, so fields used only by
 * other types keep whatever the record already held.
 */
#include "render/scene/gpu_light.h"

#include <cmath>

#include "core/log.h"
#include "core/math/vector_math.h"

namespace qel {

void to_gpu_light(const LightAsset& light, GpuLight& r) {
    r.radiance = float3(light.color.x * light.intensity, light.color.y * light.intensity,
                        light.color.z * light.intensity);
    gpu_light::set_shadow(r, light.shadow);
    switch (light.type) {
        case ELightType::Directional:
            gpu_light::set_type(r, ELightType::Directional);
            // A directional light stores the negated unit direction, whereas the spot case below
            // stores its direction without negation.
            r.direction = -normalize_float3(light.data.directional.direction);
            break;
        case ELightType::Point:
            gpu_light::set_type(r, ELightType::Point);
            r.position = light.data.point.position;
            r.range = light.data.point.range;
            break;
        case ELightType::Spot:
            gpu_light::set_type(r, ELightType::Spot);
            r.direction = normalize_float3(light.data.spot.direction);
            r.position = light.data.spot.position;
            r.range = light.data.spot.range;
            // The asset's angles are in degrees and the record holds radians, so 30 becomes about
            // 0.5236.
            r.innerAngle = degrees_to_radians(light.data.spot.innerAngle);
            r.outerAngle = degrees_to_radians(light.data.spot.outerAngle);
            break;
        case ELightType::Area:
            gpu_light::set_type(r, ELightType::Area);
            r.position = light.data.area.position;
            QEL_ASSERT_MSG("Rendering Scene: Light type not supported.");
            break;
        default:
            break;  // a light whose type was never set keeps its type bits
    }
}

namespace gpu_light {

ELightType get_type(const GpuLight& r) { return static_cast<ELightType>(r.flags & kGpuLightTypeMask); }
void set_type(GpuLight& r, ELightType type) {
    // Other flag bits survive, and a type value wider than kGpuLightTypeMask keeps only its masked
    // bits.
    r.flags = (r.flags & ~kGpuLightTypeMask) | (static_cast<uint32_t>(type) & kGpuLightTypeMask);
}
bool get_shadow(const GpuLight& r) { return (r.flags & kGpuLightShadowBit) != 0; }
void set_shadow(GpuLight& r, bool shadow) { r.flags = (r.flags & ~kGpuLightShadowBit) | (shadow ? kGpuLightShadowBit : 0u); }

}  // namespace gpu_light
}  // namespace qel
