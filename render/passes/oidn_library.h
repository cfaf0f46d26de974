#pragma once
// OpenImageDenoise, loaded at run time by name with our own declarations of
// the calls the denoiser makes. Where it is looked for: the path given (a
// library file, or the directory holding "libOpenImageDenoise.so.2"), else
// the path in the environment variable "QEL_OIDN_LIBRARY", else the library
// beside the pyoidn package that the set-up installs, else the loader's own
// search path. A path that is given and does not load is final: nothing else
// is tried.
#include <cstddef>
#include <cstdint>

namespace qel {

namespace oidn {

using Device = void*;
using Buffer = void*;
using Filter = void*;

// Values of the library's enumerations the denoiser uses.
inline constexpr int kDeviceCpu = 1;
inline constexpr int kDeviceCuda = 3;
inline constexpr int kDeviceHip = 4;
inline constexpr int kFormatHalf3 = 0x103;
inline constexpr int kExternalMemoryOpaqueFd = 0x1;
inline constexpr int kErrorNone = 0;

inline constexpr const char* kLibraryName = "libOpenImageDenoise.so.2";
inline constexpr const char* kPathVariable = "QEL_OIDN_LIBRARY";

struct Api {
    void* library = nullptr;
    Device (*newDevice)(int type) = nullptr;
    void (*commitDevice)(Device device) = nullptr;
    void (*releaseDevice)(Device device) = nullptr;
    int (*getDeviceError)(Device device, const char** message) = nullptr;
    Buffer (*newSharedBuffer)(Device device, void* pointer, size_t bytes) = nullptr;
    Buffer (*newSharedBufferFromFD)(Device device, int type, int fd, size_t bytes) = nullptr;
    void (*releaseBuffer)(Buffer buffer) = nullptr;
    Filter (*newFilter)(Device device, const char* type) = nullptr;
    void (*setFilterImage)(Filter filter, const char* name, Buffer buffer, int format, size_t width, size_t height,
                           size_t byteOffset, size_t pixelByteStride, size_t rowByteStride) = nullptr;
    void (*setFilterInt)(Filter filter, const char* name, int value) = nullptr;
    void (*setFilterBool)(Filter filter, const char* name, bool value) = nullptr;
    void (*commitFilter)(Filter filter) = nullptr;
    void (*executeFilter)(Filter filter) = nullptr;
    void (*releaseFilter)(Filter filter) = nullptr;

    bool loaded() const { return library != nullptr; }
};

// Loads the library and every call; false, with the api left empty, when the
// library or one of the calls is missing. `path` may be null.
bool load(Api& api, const char* path);
void unload(Api& api);

}  // namespace oidn

}  // namespace qel
