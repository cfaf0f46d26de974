/*
 * Finds OpenImageDenoise at run time and fills an Api table with its entry points. load first
 * clears any earlier table, then picks a path: the argument, else the environment variable, else a
 * build-time default directory and then the bare library name. A directory is resolved to the
 * library file inside it. If any symbol is missing, the library is unloaded and the table reset,
 * so an Api is either complete or empty.
 */
#include "render/passes/oidn_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "core/os.h"

namespace qel::oidn {

namespace {

bool is_directory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A directory names the library inside it.
void* open_path(const char* path) {
    if (!is_directory(path)) return load_library(path);
    char file[4096];
    const int n = std::snprintf(file, sizeof(file), "%s/%s", path, kLibraryName);
    // snprintf returns the length it needed; a result that reaches the buffer size means the path
    // was cut, so nothing is loaded rather than a truncated name.
    if (n <= 0 || size_t(n) >= sizeof(file)) return nullptr;
    return load_library(file);
}

template <typename F>
bool bind(void* library, F& fn, const char* symbol) {
    fn = reinterpret_cast<F>(find_library_symbol(library, symbol));
    return fn != nullptr;
}

}  // namespace

bool load(Api& api, const char* path) {
    unload(api);
    // An empty string counts as no path and falls through to the environment variable, the same as
    // null.
    const char* given = path && path[0] ? path : std::getenv(kPathVariable);
    void* library = nullptr;
    // A path chosen here is final: the default directory and the loader's search are tried only
    // when neither the argument nor the variable named one.
    if (given && given[0]) {
        library = open_path(given);
    } else {
#ifdef QEL_OIDN_DEFAULT_DIR
        library = open_path(QEL_OIDN_DEFAULT_DIR);
#endif
        if (!library) library = load_library(kLibraryName);
    }
    if (!library) return false;
    bool ok = bind(library, api.newDevice, "oidnNewDevice");
    // bind runs before the &&, so every symbol is still looked up after a failure; ok only records
    // whether all of them succeeded.
    ok = bind(library, api.commitDevice, "oidnCommitDevice") && ok;
    ok = bind(library, api.releaseDevice, "oidnReleaseDevice") && ok;
    ok = bind(library, api.getDeviceError, "oidnGetDeviceError") && ok;
    ok = bind(library, api.newSharedBuffer, "oidnNewSharedBuffer") && ok;
    ok = bind(library, api.newSharedBufferFromFD, "oidnNewSharedBufferFromFD") && ok;
    ok = bind(library, api.releaseBuffer, "oidnReleaseBuffer") && ok;
    ok = bind(library, api.newFilter, "oidnNewFilter") && ok;
    ok = bind(library, api.setFilterImage, "oidnSetFilterImage") && ok;
    ok = bind(library, api.setFilterInt, "oidnSetFilterInt") && ok;
    ok = bind(library, api.setFilterBool, "oidnSetFilterBool") && ok;
    ok = bind(library, api.commitFilter, "oidnCommitFilter") && ok;
    ok = bind(library, api.executeFilter, "oidnExecuteFilter") && ok;
    ok = bind(library, api.releaseFilter, "oidnReleaseFilter") && ok;
    if (!ok) {
        unload_library(library);
        api = Api{};
        return false;
    }
    api.library = library;
    return true;
}

void unload(Api& api) {
    if (api.library) unload_library(api.library);
    api = Api{};
}

}  // namespace qel::oidn
