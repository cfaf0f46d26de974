// Loads one splat file as a gaussian-field asset and prints what was decoded as
// JSON, for tests that compare it with other readers:
// {"status": "...", "result": "...", "splats": [{"position": [x, y, z],
//  "rotation": [x, y, z, w], "scale": [...], "opacity": o, "sh": [[r, g, b] x 16]}]}
#include <cstdarg>
#include <cstdio>

#include "asset_db/asset_db.h"
#include "core/log.h"
#include "core/math/half.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/gaussian_field_loader.h"
#include "processing/gaussian_splat.h"

namespace {

// Log lines go to stderr so that stdout holds the JSON alone.
class StderrLogger : public qel::Logger {
public:
    // Messages are dropped before formatting unless their level bit is in the mask. A null tag
    // prints as an empty one.
    void log(uint8_t level, const char* tag, const char* format, ...) override __attribute__((format(printf, 4, 5))) {
        if ((level & get_level_mask()) == 0) return;
        std::fprintf(stderr, "[%s][%s] ", qel::log_level_name(level), tag ? tag : "");
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fprintf(stderr, "\n");
    }
};

void print_floats(const float* v, int n) {
    std::printf("[");
    // Nine significant digits are enough for a float to read back as the same value, so the
    // comparing tests can check values exactly.
    for (int i = 0; i < n; ++i) std::printf(i ? ", %.9g" : "%.9g", static_cast<double>(v[i]));
    std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qel;
    // Exit codes are 2 for bad usage, 3 when tracked allocations are left at the end, and 0
    // otherwise. A refused file still exits 0 and shows up only in status and result.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.ply|FILE.spz\n", argv[0]);
        return 2;
    }
    StderrLogger logger;
    log_globals::override_logger(&logger);
    // The tracking allocator lets no_leaks report leftovers. The singletons are created after it
    // and destroyed in reverse order before unregister_thread and shutdown.
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::system_allocator());
    Singleton<AssetDB>::create(memory_globals::system_allocator());
    AssetDB& db = *Singleton<AssetDB>::get();
    register_gaussian_field_loader(db);

    const AssetRef ref = db.acquire(argv[1], EAssetType::GaussianField, -1, AssetParams{}, 0, true);
    const AssetRecord* record = db.find_record(ref);
    // Status and result are printed whatever they are. Splats follow only when the status counts
    // as loaded, otherwise the array stays empty.
    std::printf("{\"status\": \"%s\", \"result\": \"%s\", \"splats\": [", asset_status_name(record->status),
                asset_result_name(record->result));
    if (is_asset_loaded(record->status)) {
        const GaussianField* field = static_cast<const GaussianField*>(record->params.data);
        for (uint32_t i = 0; i < field->splats.size(); ++i) {
            const GaussianSplat& s = field->splats[i];
            const float position[3] = {s.position.x, s.position.y, s.position.z};
            const float rotation[4] = {s.rotation.x, s.rotation.y, s.rotation.z, s.rotation.w};
            const float scale[3] = {s.scale.x, s.scale.y, s.scale.z};
            // The separator goes before every splat but the first, which keeps valid JSON with one
            // splat per line.
            std::printf(i ? ",\n{\"position\": " : "\n{\"position\": ");
            print_floats(position, 3);
            std::printf(", \"rotation\": ");
            print_floats(rotation, 4);
            std::printf(", \"scale\": ");
            print_floats(scale, 3);
            std::printf(", \"opacity\": %.9g, \"sh\": [", static_cast<double>(s.opacity));
            for (uint32_t k = 0; k < kMaxShCoefficients; ++k) {
                // Harmonics are stored as halves and widened here. Every splat prints all
                // kMaxShCoefficients triples whatever the file's degree.
                const float c[3] = {half_to_float(s.sh[k].x), half_to_float(s.sh[k].y), half_to_float(s.sh[k].z)};
                if (k) std::printf(", ");
                print_floats(c, 3);
            }
            std::printf("]}");
        }
    }
    std::printf("]}\n");
    // The asset is released before the singletons are destroyed and before no_leaks counts what
    // remains.
    db.release(ref, true);
    Singleton<AssetDB>::destroy();
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    const bool clean = memory_globals::no_leaks();
    memory_globals::shutdown();
    log_globals::reset_logger();
    return clean ? 0 : 3;
}
