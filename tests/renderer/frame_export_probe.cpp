// Exposes the renderer module's frame export on its own, so that the tests
// can hand it CUDA memory they filled themselves.
#include <nanobind/nanobind.h>

#include "python/renderer/frame_export.h"

namespace nb = nanobind;

NB_MODULE(qel_frame_export_probe, m) {
    m.def("export", [](uint64_t pointer, uint32_t width, uint32_t height) {
        return qel::export_frame(pointer, qel::uint2{width, height}, nullptr, 0);
    });
}
