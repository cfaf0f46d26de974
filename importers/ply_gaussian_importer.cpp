/*
 * Fills a GaussianField from a PLY file whose "vertex" element holds one splat per row. The header
 * is parsed first, then the fourteen fixed property names and as many "f_rest_N" coefficients as
 * form full bands are found. PlyRowReader is then started on those property indices and hands back
 * each row as floats in the same order. Each row is converted to the engine's axes. Log-scale
 * becomes scale, opacity goes through a sigmoid and colour coefficients are stored as halves.
 * Every failure path clears the splat array and logs before returning.
 */
#include "importers/ply_gaussian_importer.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "core/math/axis.h"
#include "core/math/half.h"
#include "core/math/quaternion.h"
#include "core/math/scalar.h"

namespace qel {

namespace {

constexpr const char* kTag = "PLY Importer";
constexpr const char* kVertex = "vertex";
// The order of this list is also the order of the first fourteen floats in each row read below.
constexpr uint32_t kFixedCount = 14;  // x y z, rot_0..3, scale_0..2, f_dc_0..2, opacity
// The most higher coefficients kept across the three channels; this also sizes the wanted and row
// arrays.
constexpr uint32_t kMaxRest = 45;     // 15 higher coefficients per channel
const char* const kFixedNames[kFixedCount] = {"x",       "y",       "z",       "rot_0",  "rot_1",
                                              "rot_2",   "rot_3",   "scale_0", "scale_1", "scale_2",
                                              "f_dc_0",  "f_dc_1",  "f_dc_2",  "opacity"};

// Builds the name "f_rest_<index>" and gives its property index, or a negative value when there is
// none.
int32_t find_rest(const PlyFile& file, uint32_t element, uint32_t index) {
    char name[32];
    std::snprintf(name, sizeof(name), "f_rest_%u", index);
    return find_ply_property(file, element, name);
}

// A negative index (a missing property) counts as not scalar, so a single check covers both cases.
bool is_scalar_property(const PlyFile& file, uint32_t element, int32_t property) {
    return property >= 0 &&
           !file.properties[file.elements[element].firstProperty + static_cast<uint32_t>(property)].is_list();
}

// Higher coefficients per channel that the file's rest properties give: the
// largest full band count (3, 8 or 15) that fits in one channel's share.
uint32_t rest_per_channel(uint32_t stride) {
    // Example: a stride of 9 gives 8, so only the first 8 of each channel's 9 coefficients are
    // read.
    if (stride >= 15) return 15;
    if (stride >= 8) return 8;
    if (stride >= 3) return 3;
    return 0;
}

EAssetResult out_of_memory(GaussianField* field, const char* path, const char* what) {
    field->splats.clear();
    QEL_LOG_ERROR(kTag, "Out of memory while reading %s: no room for %s.", path, what);
    return EAssetResult::OutOfMemory;
}

EAssetResult fail(GaussianField* field, const char* path, const char* reason) {
    // kPlyOutOfMemory is compared by pointer: the header parser hands back that exact constant.
    if (reason == kPlyOutOfMemory) return out_of_memory(field, path, "its header's elements and properties");
    field->splats.clear();
    QEL_LOG_WARNING(kTag, "The ply importer didn't found all the expected data.");
    if (reason) QEL_LOG_WARNING(kTag, "PLY data refused: %s", reason);
    return EAssetResult::InvalidData;
}

}  // namespace

uint32_t count_ply_sh_rest(const PlyFile& file) {
    const int32_t vertex = find_ply_element(file, kVertex);
    if (vertex < 0) return 0;
    const uint32_t element = static_cast<uint32_t>(vertex);
    // Counted past 45 too: the channel stride of a file with more bands is a
    // third of all of them, not of the 45 that are used.
    uint32_t n = 0;
    while (n < file.elements[element].propertyCount && is_scalar_property(file, element, find_rest(file, element, n))) ++n;
    return n;
}

bool ply_has_property(const PlyFile& file, const char* elementName, const char* propertyName) {
    const int32_t element = find_ply_element(file, elementName);
    return element >= 0 && find_ply_property(file, static_cast<uint32_t>(element), propertyName) >= 0;
}

EAssetResult parse_ply_gaussian_field(const uint8_t* data, uint32_t length, GaussianField* field, const char* path) {
    if (!field) return EAssetResult::InvalidData;
    if (!path) path = "";
    Allocator* allocator = field->allocator;
    PlyFile file(allocator);
    const char* reason = nullptr;
    if (!parse_ply_header(data, length, file, &reason)) return fail(field, path, reason);
    const int32_t vertex = find_ply_element(file, kVertex);
    if (vertex < 0) return fail(field, path, "no vertex element");
    const uint32_t element = static_cast<uint32_t>(vertex);

    // Holds property indices in the order the row floats should come back: the fixed fields first,
    // then red, green and blue coefficients.
    int32_t wanted[kFixedCount + kMaxRest];
    for (uint32_t i = 0; i < kFixedCount; ++i) {
        wanted[i] = find_ply_property(file, element, kFixedNames[i]);
        if (!is_scalar_property(file, element, wanted[i])) {
            return fail(field, path, "a splat property is missing");
        }
    }
    // All red coefficients come first, then green, then blue: a channel's share
    // is a third of the rest properties, whatever degree is used of them.
    const uint32_t stride = count_ply_sh_rest(file) / 3;
    const uint32_t perChannel = rest_per_channel(stride);
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t k = 0; k < perChannel; ++k) {
            // Channel c's coefficient k is f_rest_(c * stride + k), so coefficients past
            // perChannel in each channel are skipped.
            wanted[kFixedCount + c * perChannel + k] = find_rest(file, element, c * stride + k);
        }
    }
    const uint32_t wantedCount = kFixedCount + 3 * perChannel;

    PlyRowReader rows(allocator);
    // begin also skips the rows of any earlier elements and refuses a row count the remaining data
    // cannot hold.
    if (!rows.begin(file, element, wanted, wantedCount, &reason)) {
        if (reason == kPlyOutOfMemory) return out_of_memory(field, path, "the vertex properties' slots");
        return fail(field, path, reason);
    }
    const uint64_t count = file.elements[element].count;
    // The splat array is sized with a 32-bit count, so larger counts are refused before resizing.
    if (count > 0xFFFFFFFFull) return fail(field, path, "too many vertices");
    if (!field->splats.resize(static_cast<uint32_t>(count))) {
        char what[96];
        std::snprintf(what, sizeof(what), "%llu splats (%llu bytes)", static_cast<unsigned long long>(count),
                      static_cast<unsigned long long>(count * sizeof(GaussianSplat)));
        return out_of_memory(field, path, what);
    }

    float v[kFixedCount + kMaxRest];
    for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
        if (!rows.next(v, &reason)) return fail(field, path, reason);
        GaussianSplat& splat = field->splats[i];
        // Positions are converted from Z-up to Y-up axes.
        splat.position = float3_z_up_to_y_up_a(float3(v[0], v[1], v[2]));
        // rot_0 is the scalar part.
        const quaternion q = quaternion_z_up_to_y_up_a(quaternion_normalize(quaternion(v[4], v[5], v[6], v[3])));
        splat.rotation = float4(q.x, q.y, q.z, q.w);
        // The file stores log-scales, so exponentiating gives the axis lengths, e.g. a stored 0
        // becomes 1.
        splat.scale = float3_z_up_to_y_up_a(
            float3(std::fabs(expf(v[7])), std::fabs(expf(v[8])), std::fabs(expf(v[9]))));
        // sh[0] is the constant term from f_dc_0..2. The higher terms follow from index 1, one
        // half3 per coefficient across the three channels.
        splat.sh[0] = half3{float_to_half(v[10]), float_to_half(v[11]), float_to_half(v[12])};
        for (uint32_t k = 0; k < perChannel; ++k) {
            const float* rest = v + kFixedCount;
            splat.sh[k + 1] = half3{float_to_half(rest[k]), float_to_half(rest[perChannel + k]),
                                    float_to_half(rest[2 * perChannel + k])};
        }
        // Coefficients beyond what the file gives are zeroed so no stale values remain from an
        // earlier use of the array.
        for (uint32_t k = perChannel + 1; k < kMaxShCoefficients; ++k) splat.sh[k] = half3{};
        // Stored opacity is pre-logistic: a stored 0 gives 0.5.
        splat.opacity = sigmoid(v[13]);
        splat.padding = 0;
    }
    return EAssetResult::Success;
}

}  // namespace qel
