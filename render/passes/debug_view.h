#pragma once
// The debug views of the Debug render mode; `Count` closes them and is no valid view.
#include <cstdint>

namespace qel {

enum class EDebugView : uint32_t {
    Meshlet = 0,
    Triangle = 1,
    UVChecker = 2,
    Albedo = 3,
    Alpha = 4,
    Cutoff = 5,
    GeoNormalWS = 6,
    InvGeoNormalWS = 7,
    GeoTangentWS = 8,
    NormalWS = 9,
    NormalTS = 10,
    AO = 11,
    Roughness = 12,
    Metalness = 13,
    VertexColor = 14,
    Count = 15,
};

}  // namespace qel
