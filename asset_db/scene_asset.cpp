/*
 * Maps enumeration values to their file texts. Each function indexes a static table ordered like
 * its enumeration's values, and the shared text_of checks the range.
 */
#include "asset_db/scene_asset.h"

#include "core/log.h"

namespace qel {

namespace {

// N is deduced from the table. A value below N returns its text, and anything else is reported
// with its number and gives "unknown". For example, MSAA_8x (5) in a table of 6 gives "msaa_8x",
// while 6 gives "unknown".
template <uint32_t N>
const char* text_of(uint32_t value, const char* const (&texts)[N], const char* message) {
    if (value < N) return texts[value];
    QEL_ASSERT_MSG(message, static_cast<int>(value));
    return "unknown";
}

}  // namespace

const char* instance_type_to_string(EInstanceType type) {
    // Each position must equal its enumerator's value, so a new enumerator needs its text added at
    // the same position, or it reads "unknown".
    static const char* const kTexts[] = {"primitive", "dynamic_mesh", "mesh", "subscene"};
    return text_of(static_cast<uint32_t>(type), kTexts, "instance_type_to_string: Unkown instance type %d");
}

const char* primitive_type_to_string(EPrimitiveType type) {
    static const char* const kTexts[] = {"plane", "sphere", "cylinder", "capsule", "box"};
    return text_of(static_cast<uint32_t>(type), kTexts, "primitive_type_to_string: Unkown primitive type %d");
}

const char* opacity_type_to_string(EMaterialOpacity opacity) {
    static const char* const kTexts[] = {"opaque", "transparent"};
    return text_of(static_cast<uint32_t>(opacity), kTexts, "opacity_type_to_string: Unkown opacity type %d");
}

const char* normal_mode_to_string(ENormalMode mode) {
    // ENormalMode::Off (2) is written as "none".
    static const char* const kTexts[] = {"flip", "mirror", "none"};
    return text_of(static_cast<uint32_t>(mode), kTexts, "normal_mode_to_string: Unkown normal mode %d");
}

const char* anti_aliasing_type_to_string(EAntiAliasing mode) {
    // EAntiAliasing::Off (0) is written as "none".
    static const char* const kTexts[] = {"none", "fxaa", "smaa", "msaa_2x", "msaa_4x", "msaa_8x"};
    return text_of(static_cast<uint32_t>(mode), kTexts,
                   "anti_aliasing_type_to_string: Unkown anti aliasing type %d");
}

const char* light_units_type_to_string(ELightUnit unit) {
    static const char* const kTexts[] = {"lux", "lumen", "candela", "nit", "ev100"};
    return text_of(static_cast<uint32_t>(unit), kTexts, "light_units_type_to_string: Unkown light units type %d");
}

const char* light_field_type_to_string(ELightFieldType type) {
    static const char* const kTexts[] = {"gaussian_field", "sparse_grid"};
    return text_of(static_cast<uint32_t>(type), kTexts, "light_field_type_to_string: Unkown light field type %d");
}

}  // namespace qel
