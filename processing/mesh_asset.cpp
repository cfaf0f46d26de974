/*
 * Packs a float RGBA colour into a vertex's 32-bit colour, red in the lowest byte.
 */
#include "processing/mesh_asset.h"

namespace qel {

void MeshVertex::set_color(float4 v) {
    color = float_to_wrapped_byte(v.x * 255.0f) | (float_to_wrapped_byte(v.y * 255.0f) << 8) |
            (float_to_wrapped_byte(v.z * 255.0f) << 16) | (float_to_wrapped_byte(v.w * 255.0f) << 24);
}

}  // namespace qel
