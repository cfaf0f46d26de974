// Decoding real textures from memory: the JPEG and PNG files of Debian's
// assimp-testmodels (/usr/share/assimp/models, installed by tools/setup.sh),
// each set through the engine's decoder (libjpeg-turbo, libspng; RGBA8 out),
// through stb_image with its own JPEG and PNG decoders (what the engine used
// before; RGBA8 out) and, in the same run, through Pillow in the reference
// tools' python (as stored, and converted to RGBA). The closing ratios are of
// CPU time, which a shared, loaded machine disturbs far less than wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "processing/image_decoder.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace {

// Root scanned recursively by load_textures; every .jpg, .jpeg or .png file below it, in any
// letter case, joins a set.
constexpr const char* kTextures = "/usr/share/assimp/models";

// One texture read whole into memory, so the timed loops measure decoding and never file reading;
// type picks the engine's decoder.
struct File {
    std::string path;
    qel::EAssetFileType type;
    std::vector<uint8_t> bytes;
};

// Filled once by load_textures before any benchmark is registered; a key exists only if at least
// one file of that kind was found.
std::map<std::string, std::vector<File>> gSets;  // "jpeg", "png"
// Written by BM_Pillow directly and by RatioReporter for the other two decoders, then read by
// main; a missing key reads as 0 through operator[].
std::map<std::string, double> gSeconds;          // "<decoder>/<set>" -> seconds per pass

// Brings up the engine's memory globals for one call of BM_Qel and shuts them down when that call
// ends.
struct Engine {
    Engine() {
        qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
        qel::memory_globals::register_thread();
    }
    ~Engine() {
        qel::memory_globals::unregister_thread();
        qel::memory_globals::shutdown();
    }
};

void BM_Qel(benchmark::State& state, const std::string& set) {
    Engine engine;
    qel::Allocator* allocator = qel::memory_globals::system_allocator();
    uint64_t texels = 0;
    // One iteration decodes every file of the set once, so the per-iteration time RatioReporter
    // keeps is the cost of one pass.
    for (auto _ : state) {
        for (const File& file : gSets[set]) {
            qel::TextureAsset texture(allocator);
            if (qel::decode_image_from_memory(file.type, file.bytes.data(), uint32_t(file.bytes.size()), false,
                                              &texture, allocator) != qel::EAssetResult::Success) {
                // The first file that fails ends the run with its path, and the return also skips
                // the rate counter.
                state.SkipWithError(("could not decode " + file.path).c_str());
                return;
            }
            texels += uint64_t(texture.width) * texture.height;
        }
    }
    // Texels sum over all iterations and kIsRate divides them by the elapsed time, e.g. 20 passes
    // of 3 Mtexel each in 1.5 s report 40 Mtexels/s.
    state.counters["Mtexels/s"] = benchmark::Counter(double(texels) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Stb(benchmark::State& state, const std::string& set) {
    uint64_t texels = 0;
    for (auto _ : state) {
        for (const File& file : gSets[set]) {
            int w = 0, h = 0, channels = 0;
            // Asking for 4 components makes stb_image return RGBA8 as the engine does; channels
            // receives the count stored in the file and is not used.
            stbi_uc* pixels = stbi_load_from_memory(file.bytes.data(), int(file.bytes.size()), &w, &h, &channels, 4);
            if (!pixels) {
                state.SkipWithError(("stb_image could not decode " + file.path).c_str());
                return;
            }
            // Reading a pixel through DoNotOptimize keeps the decode from being dropped as unused
            // before the buffer is freed.
            benchmark::DoNotOptimize(pixels[0]);
            stbi_image_free(pixels);
            texels += uint64_t(w) * uint64_t(h);
        }
    }
    state.counters["Mtexels/s"] = benchmark::Counter(double(texels) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Pillow(benchmark::State& state, const std::string& set) {
    // One python run times the whole set itself and prints two durations, as stored and converted
    // to RGBA; each file goes in as a single-quoted argument.
    std::string command = std::string(QEL_REFERENCE_PYTHON) + " " + QEL_SOURCE_DIR +
                          "/benchmarks/image_decode/pillow_decode.py 20";
    for (const File& file : gSets[set]) command += " '" + file.path + "'";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double stored = 0.0, rgba = 0.0;
        if (!pipe || std::fscanf(pipe, "%lf %lf", &stored, &rgba) != 2) {
            if (pipe) pclose(pipe);
            state.SkipWithError("Pillow (tools/setup.sh installs it into .deps/venv) did not run");
            return;
        }
        pclose(pipe);
        // With UseManualTime and one iteration, the reported time is the script's own figure, not
        // the process start-up around it.
        state.SetIterationTime(stored);
        gSeconds["pillow/" + set] = stored;
        gSeconds["pillow_rgba/" + set] = rgba;
    }
}

// Keeps each benchmark's mean CPU time for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            // Pillow figures are stored by BM_Pillow itself, and a run with no iterations has no
            // time worth keeping.
            if (run.iterations == 0 || name.rfind("BM_Pillow", 0) == 0) continue;
            const std::string decoder = name.rfind("BM_Qel", 0) == 0 ? "qel" : "stb";
            const size_t from = name.find('/') + 1;
            // The set lies between the first and second slash: for 'BM_Stb/png/...', from is 7,
            // the next slash is at 10 and set is 'png'; with no second slash, substr runs to the
            // end.
            const std::string set = name.substr(from, name.find('/', from) - from);
            gSeconds[decoder + "/" + set] = run.GetAdjustedCPUTime() / 1e3;  // reported in milliseconds
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

bool load_textures() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kTextures, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string extension = entry.path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        const bool jpeg = extension == ".jpg" || extension == ".jpeg";
        if (!jpeg && extension != ".png") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        File file{entry.path().string(), jpeg ? qel::EAssetFileType::Jpg : qel::EAssetFileType::Png,
                  std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
        gSets[jpeg ? "jpeg" : "png"].push_back(std::move(file));
    }
    for (auto& [set, files] : gSets) {
        // Sorting by path fixes the decode order, which directory iteration leaves unspecified.
        std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
        uint64_t bytes = 0;
        for (const File& file : files) bytes += file.bytes.size();
        std::printf("%s set: %zu files, %.1f MB, from %s\n", set.c_str(), files.size(), double(bytes) / 1e6,
                    kTextures);
    }
    // Fails when iteration reported an error or either set is empty, since a set's key appears
    // only on its first push_back.
    return !ec && gSets.count("jpeg") && gSets.count("png");
}

}  // namespace

int main(int argc, char** argv) {
    if (!load_textures()) {
        std::fprintf(stderr, "no JPEG and PNG files under %s (assimp-testmodels, tools/setup.sh)\n", kTextures);
        return 1;
    }
    for (const char* set : {"jpeg", "png"}) {
        benchmark::RegisterBenchmark((std::string("BM_Qel/") + set).c_str(), BM_Qel, std::string(set))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((std::string("BM_Stb/") + set).c_str(), BM_Stb, std::string(set))
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark((std::string("BM_Pillow/") + set).c_str(), BM_Pillow, std::string(set))
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* set : {"jpeg", "png"}) {
        const double qel = gSeconds[std::string("qel/") + set];
        // A set whose qel run was skipped or filtered out prints nothing, which also avoids
        // dividing by zero; other missing figures show as ratio 0.
        if (qel <= 0.0) continue;
        std::printf("%s set, one pass, CPU time: qel %.1f ms; stb_image / qel = %.2f; Pillow / qel = %.2f (as "
                    "stored), %.2f (to RGBA)\n",
                    set, qel * 1e3, gSeconds[std::string("stb/") + set] / qel,
                    gSeconds[std::string("pillow/") + set] / qel, gSeconds[std::string("pillow_rgba/") + set] / qel);
    }
    return 0;
}
