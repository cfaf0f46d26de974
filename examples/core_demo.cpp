// Starts the engine core as a module does, uses its services once each and
// shuts it down again with the leak check. Exit status 0 when all went well.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/math/math.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/uid.h"
#include "core/vector.h"

namespace {

constexpr const char* kTag = "CoreDemo";

// Logs the failed check by its description and hands `ok` back unchanged, so callers can fold
// results with &= and every later check still runs after one fails.
bool check(bool ok, const char* what) {
    if (!ok) QEL_LOG_ERROR(kTag, "Check failed: %s", what);
    return ok;
}

// Sets count to 4 by hand, one per intern call. The two paths differ only in letter case and are
// interned with true as the last argument; the checks expect them equal under a case-insensitive
// compare and different under a case-sensitive one.
bool intern_strings(uint32_t& count) {
    using namespace qel;
    const StringId mesh = intern_string("mesh");
    const StringId albedo = intern_string("Textures/Albedo.png", 0, 0, true);
    const StringId albedo_lower = intern_string("textures/albedo.png", 0, 0, true);
    StringCache* cache = Singleton<StringCache>::get();
    // The check below expects "%s_%d" with "mesh" and 7 to be stored as "mesh_7".
    const StringId formatted = cache->intern_formatted_v("%s_%d", "mesh", 7);
    count = 4;
    bool ok = check(mesh == fnv1a_64("mesh", 0, false), "id of an interned text");
    ok &= check(std::strcmp(lookup_string(mesh), "mesh") == 0, "lookup of an interned text");
    ok &= check(cache->equals(albedo, albedo_lower, true), "case-insensitive ids compare equal");
    ok &= check(!cache->equals(albedo, albedo_lower, false), "case-sensitive ids differ");
    ok &= check(std::strcmp(lookup_string(formatted), "mesh_7") == 0, "formatted intern");
    QEL_LOG_INFO(kTag, "Interned \"%s\" as 0x%016llx", lookup_string(albedo),
                 static_cast<unsigned long long>(albedo));
    return ok;
}

bool file_round_trip(uint64_t& bytes_read) {
    using namespace qel;
    const char* tmp = getenv("TMPDIR");
    char dir[4096];
    // The template sits under TMPDIR, or /tmp when that is unset or empty; mkdtemp replaces the
    // XXXXXX with unique characters and creates the directory, and its failure ends the step
    // before any file is written.
    std::snprintf(dir, sizeof(dir), "%s/qel_core_demo_XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!check(mkdtemp(dir) != nullptr, "temporary directory")) return false;
    char path[4200];
    std::snprintf(path, sizeof(path), "%s/hello.txt", dir);

    Allocator* allocator = memory_globals::system_allocator();
    bool ok = true;
    {
        Vector<uint8_t> out(allocator);
        const char text[] = "Hello from the engine core.\n";
        // sizeof(text) - 1 leaves out the terminating zero, so 28 bytes are written.
        ok &= check(append_bytes(out, sizeof(text) - 1, text), "fill a buffer");
        ok &= check(write_vector_to_file(path, out) == EFileResult::Success, "write a file");

        FileBlock block;
        ok &= check(read_file(path, block, allocator) == EFileResult::Success, "read the file back");
        bytes_read = block.size;
        ok &= check(block.size == out.mSize && std::memcmp(block.data, out.mData, out.mSize) == 0,
                    "bytes read back equal the bytes written");
        // The caller frees the block that read_file filled, on the allocator it passed in.
        allocator->deallocate(block.data);

        Vector<String> listed(allocator);
        // The directory was just created, so exactly one .txt file is expected.
        ok &= check(list_files_with_extension(dir, listed, ".txt") && listed.mSize == 1, "list the directory");
    }
    ::unlink(path);
    ::rmdir(dir);
    return ok;
}

// next_id keeps the time from going back and raises the sequence within one microsecond, so each
// id is expected to exceed the one before.
bool generate_ids(uint64_t ids[3]) {
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        qel::generate_uuid(ids[i]);
        if (i > 0) ok &= check(ids[i] > ids[i - 1], "ids increase");
    }
    return ok;
}

// Composes translation (1, 2, 3), a rotation of 0.8 about the normalised (1, 1, 0) axis and a
// uniform scale of 2; the check compares the rotation within 1e-5 and the x scale against 2.
bool transform_round_trip() {
    using namespace qel;
    const quaternion q = quaternion_from_axis_angle(normalize_float3(float3(1, 1, 0)), 0.8f);
    float3 t, s;
    quaternion r;
    const bool ok = float4x4_decompose(float4x4_from_trs(float3(1, 2, 3), q, float3(2, 2, 2)), t, r, s);
    return check(ok && quaternion_approx_equal(r, q, 1e-5f) && std::fabs(s.x - 2.0f) < 1e-5f,
                 "transform decomposes into what composed it");
}

}  // namespace

int main() {
    using namespace qel;
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::system_allocator());
    log_globals::set_level_mask(LOG_INFO | LOG_WARNING | LOG_ERROR);
    QEL_LOG_INFO(kTag, "Engine core started.");

    uint32_t strings = 0;
    uint64_t bytes_read = 0;
    uint64_t ids[3] = {};
    bool ok = intern_strings(strings);
    ok &= file_round_trip(bytes_read);
    ok &= generate_ids(ids);
    ok &= transform_round_trip();
    // Read while the string cache still exists, so the figure includes its memory.
    const uint64_t live_bytes = memory_globals::allocated_bytes();

    std::printf("core demo summary\n");
    std::printf("  strings interned : %u\n", strings);
    std::printf("  file bytes       : %llu written and read back\n", static_cast<unsigned long long>(bytes_read));
    for (const uint64_t id : ids) std::printf("  unique id        : 0x%016llx\n", static_cast<unsigned long long>(id));
    std::printf("  live memory      : %llu bytes (scratch allocators and string cache)\n",
                static_cast<unsigned long long>(live_bytes));

    // Reverse order of start-up, ending with the leak check.
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    // Runs after the cache is destroyed and the thread unregistered but before shutdown, so
    // whatever teardown frees counts as returned.
    if (!memory_globals::no_leaks()) {
        QEL_LOG_ERROR(kTag, "Core demo: Memory leak detected.");
        ok = false;
    }
    memory_globals::shutdown();
    std::printf("  result           : %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
