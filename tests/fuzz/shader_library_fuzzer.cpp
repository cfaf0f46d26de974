// Shader library file: any bytes as the library file of a directory, loaded the
// way the renderer loads it; a library that loads is looked up entry by entry,
// and its programs' SPIR-V declarations are read as the start-up check reads
// them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/memory_globals.h"
#include "fuzz/fuzz_engine.h"
#include "gpu/compute_work_groups.h"
#include "gpu/shader_library.h"

namespace {

// A plain buffer, so the exit handler never reads a destroyed string.
char gDirectory[64] = "/tmp/qel_shader_library_fuzz_XXXXXX";

const char* library_directory() {
    static const bool made = [] {
        if (!mkdtemp(gDirectory)) std::abort();
        // The directory goes when the run ends (libFuzzer leaves through exit).
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(gDirectory, ec);
        });
        return true;
    }();
    (void)made;
    return gDirectory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qel::fuzz::start_engine_once();
    const char* directory = library_directory();
    const std::string path = std::string(directory) + qel::ShaderLibrary::kFileName;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    qel::ShaderLibrary library(qel::memory_globals::system_allocator());
    library.set_directory(directory);
    if (library.load()) {
        for (uint32_t i = 0; i < qel::ShaderLibrary::kProgramCount; ++i) library.get_shader(i);
        qel::compute_work_group_need(library);
    }
    return 0;
}
