#pragma once
// The renderer's render modes and debug views; `Count` closes each and is no
// valid value.
#include <cstdint>

namespace qel {

enum class ERenderMode : uint32_t { Forward = 0, FastPathTracer = 1, RefPathTracer = 2, Debug = 3, Count = 4 };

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
