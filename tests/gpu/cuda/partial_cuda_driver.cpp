// A broken CUDA driver for the loader's tests: it has the driver's name but
// only its first entry point.
#include "gpu/cuda/cuda_driver_api.h"

extern "C" __attribute__((visibility("default"))) qel::cuda::CUresult cuInit(unsigned int) {
    return qel::cuda::CUDA_SUCCESS;
}
