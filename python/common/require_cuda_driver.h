#pragma once
// The CUDA driver is bound before a module's engine starts: without it the
// start-up raises a Python exception naming the library, and nothing of the
// engine is made, instead of the process ending inside the engine.
#include <string>

#include <nanobind/nanobind.h>

#include "gpu/cuda/cuda_driver.h"

namespace qel::py {

// Raises RuntimeError when the driver library or one of its entry points is missing.
inline void require_cuda_driver(const char* object) {
    if (CudaDriverLoader::load()) return;
    const std::string message = std::string("startup: The CUDA driver library ") + CudaDriverLoader::kLibraryName +
                                " could not be loaded; the " + object + " is not started.";
    throw nanobind::builtin_exception(nanobind::exception_type::runtime_error, message.c_str());
}

}  // namespace qel::py
