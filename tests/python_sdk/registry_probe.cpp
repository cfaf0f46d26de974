// A second extension module that uses the SDK's vector types without
// registering them, as the renderer module does: it only works once
// qel_py_sdk has put float2, float3 and uint2 in nanobind's shared registry.
#include <nanobind/nanobind.h>

#include "core/math/types.h"

namespace nb = nanobind;

NB_MODULE(qel_registry_probe, m) {
    m.def("dot", [](const qel::float3& a, const qel::float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; });
    m.def("area", [](const qel::uint2& size) { return static_cast<uint64_t>(size.x) * size.y; });
    m.def("scale", [](const qel::float2& v, float s) { return qel::float2(v.x * s, v.y * s); });
    // Writes into the caller's object, as a hit position is handed back.
    m.def("write_hit", [](qel::float3& out) {
        out = qel::float3(1.0f, 2.0f, 3.0f);
        return true;
    });
}
