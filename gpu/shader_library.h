#pragma once
// The compiled GPU programs of the module, read from "<directory>/qel_sl.slbin"
// and handed out by program number. A process singleton.
#include <cstdint>

#include "core/hash_map.h"
#include "core/singleton.h"
#include "core/string.h"
#include "core/vector.h"
#include "gpu/shader_code.h"

namespace qel {

// Input of the variant key: only the source path, the entry point, the defines
// and the flags take part in it.
struct ShaderVariantDesc {
    explicit ShaderVariantDesc(Allocator* allocator)
        : sourcePath(allocator), entryPoint(allocator), includes(allocator), defines(allocator) {}

    uint64_t value = 0;
    uint32_t stage = 0;
    uint32_t model = 0;
    String sourcePath;
    String entryPoint;
    Vector<String> includes;
    Vector<String> defines;
    uint8_t flags = 0;
};

class ShaderLibrary {
public:
    static constexpr uint32_t kProgramCount = 113;
    static constexpr const char* kFileName = "/qel_sl.slbin";
    // The whole file is parsed inside a scratch block of this size, so a
    // library is at most one byte smaller (the shader packer's limit too).
    static constexpr uint32_t kScratchBytes = 0x400000;

    explicit ShaderLibrary(Allocator* allocator);
    virtual ~ShaderLibrary();
    ShaderLibrary(const ShaderLibrary&) = delete;
    ShaderLibrary& operator=(const ShaderLibrary&) = delete;

    bool startup();
    void shutdown();

    // A directory that finds no room is logged, and load() then refuses.
    void set_directory(const char* directory);
    // Reads the library file. A missing, truncated or oversized file leaves the
    // library as it was and returns false.
    bool load();
    // The program at `index`, or null (after an assertion) when there is none.
    const ShaderCode* get_shader(uint32_t index) const;
    bool export_library() const;
    uint64_t compute_variant_key(const ShaderVariantDesc& desc) const;

    Allocator* mAllocator;
    String mDirectory;
    bool mDirectoryLost = false;
    Vector<uint64_t> mShaderIds;
    HashMap<uint64_t, ShaderCode> mShaders;

private:
    bool parse(const uint8_t* data, uint64_t size);
};

template <>
struct SingletonHooks<ShaderLibrary> {
    static bool on_create(ShaderLibrary& library) { return library.startup(); }
    static void on_destroy(ShaderLibrary& library) { library.shutdown(); }
};

// The engine's two-value hash (also used by the rendering scene).
uint64_t hash_combine(uint64_t a, uint64_t b);

}  // namespace qel
