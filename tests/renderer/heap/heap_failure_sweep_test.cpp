// Fails heap requests one at a time across what the renderer does with small
// model files, the engine's own in one run of each walk and the host memory
// that the driver asks for through its callbacks in another: loading each kind of file through a scene, the
// bridge's start-up and a scene's first frame. Whichever request fails, the
// step works, or is refused (or drops the file's asset) with an error logged;
// no assertion fires; what the step held goes back to the heap; and the next
// unarmed step works and renders as before. Built with AddressSanitizer, any
// misuse of the heap that a failure leads to ends the run with its report.
//
// Everything runs on the test's thread (the pool is capped at one), so that
// the seam counts every request of a step and each run is the same.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/heap_faults.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "gpu/cuda/cuda_driver.h"
#include "gpu/cuda/cuda_interop.h"
#include "grid_files.h"
#include "python/renderer/gpu_bridge.h"
#include "render/rendering_server.h"
#include "render/scene/scene_instance.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace qel::test {
namespace {

constexpr uint32_t kWidth = 48, kHeight = 32;
using Frame = std::vector<uint8_t>;

// What a sanitizer's report cannot say: which request of which walk had
// failed. Written when the process dies (a sanitizer's callback, an abort or a
// stop from outside), with async-signal-safe calls only.
volatile sig_atomic_t gNoted = 0;
char gDeathNote[160] = "";
size_t gDeathNoteLength = 0;
void say_where_it_died() {
    if (!gNoted) return;
    gNoted = 0;  // once, whichever path comes first
    if (write(STDERR_FILENO, gDeathNote, gDeathNoteLength) < 0) return;
}
// The handler was reset on entry: raising again ends the process as the signal would have.
void on_signal(int signal) {
    say_where_it_died();
    raise(signal);
}

// The first request a walk tries: QEL_HEAP_SWEEP_FROM resumes after a crash
// when the walk is run by hand; unset, every walk starts at 1.
uint64_t first_request() {
    const char* from = std::getenv("QEL_HEAP_SWEEP_FROM");
    const unsigned long long n = from ? std::strtoull(from, nullptr, 10) : 0;
    return n > 0 ? n : 1;
}

// A server's first frame makes some 800 driver requests, and each failed one
// costs a server: the driver's walk of it fails a fixed, evenly spaced subset,
// kServerFrameSamples of each half (the engine's own are all walked). The
// first frame of a loaded scene is walked whole in both.
constexpr uint64_t kServerFrameSamples = 30;

// What a loaded scene holds, to tell a whole load from one that dropped an asset.
struct Shape {
    uint32_t meshInstances = 0, lightFields = 0, vertices = 0, instances = 0, splats = 0;
    bool operator==(const Shape&) const = default;
    std::string text() const {
        return std::to_string(meshInstances) + " mesh instances, " + std::to_string(lightFields) + " light fields, " +
               std::to_string(vertices) + " vertices, " + std::to_string(instances) + " instances, " +
               std::to_string(splats) + " splats";
    }
};

class HeapFailureSweep : public ::testing::TestWithParam<heap_faults::EScope> {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(dlopen(QEL_HOST_CUDA_LIBRARY, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
        // OpenImageDenoise's thread library opens another with RTLD_DEEPBIND,
        // which the sanitizer runtime refuses; no scene here asks for denoising.
        setenv("QEL_OIDN_LIBRARY", "/dev/null", 1);
#if defined(__SANITIZE_ADDRESS__)
        // GCC links the undefined-behaviour sanitizer as a runtime of its own, with its own callback.
        __sanitizer_set_death_callback(say_where_it_died);
        if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD))
            if (void* set = dlsym(ubsan, "__sanitizer_set_death_callback"))
                reinterpret_cast<void (*)(void (*)())>(set)(say_where_it_died);
#endif
        // An abort, or a stop from outside (a time limit); without the
        // sanitizers, whose own handler reports a crash, a crash too.
        struct sigaction action = {};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGABRT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
#endif
    }
    void SetUp() override {
        set_parallel_thread_limit(1);
        mEngine = std::make_unique<EngineScope>(&mLog, EngineScope::Strings::WithCache);
        ASSERT_TRUE(backend::init_cuda());
        mCuda = backend::retain_cuda_device(0u);
        ASSERT_NE(mCuda, nullptr);
        ASSERT_TRUE(mDir.made());
        ASSERT_EQ(std::system(("mkdir -p '" + mDir.file("assets") + "'").c_str()), 0);
    }
    void TearDown() override {
        heap_faults::reset();
        walk_done();
        if (mBridge.started()) {
            if (mBridge.server()->scene()) mBridge.unload_scene();
            mBridge.shutdown();
        }
        if (mCuda) backend::release_cuda_device(mCuda);
        mEngine.reset();  // fails the test when engine memory leaked
        set_parallel_thread_limit(0);
    }

    bool start() {
        BridgeStartupParams p;
        p.cudaDevice = reinterpret_cast<uint64_t>(mCuda);
        p.maxViewportWidth = 64;
        p.maxViewportHeight = 64;
        p.renderMode = ERenderMode::Forward;
        return mBridge.startup(p, QEL_ASSETS_DIR);
    }
    bool load(const std::string& scene) { return mBridge.load_scene_from_file(scene.c_str()); }
    void unload() {
        if (mBridge.server()->scene()) mBridge.unload_scene();
    }
    Shape shape() {
        Shape s;
        if (const SceneInstance* scene = mBridge.server()->scene()) {
            s.meshInstances = scene->meshInstances.size();
            s.lightFields = scene->lightFields.size();
        }
        RenderingScene& gpu = mBridge.server()->renderer().gpu_scene();
        s.vertices = gpu.vertex_count();
        s.instances = gpu.instance_count();
        s.splats = gpu.splats().splat_count();
        return s;
    }
    // Hands the frame buffer over (the scene drives nothing) and renders
    // camera 0; empty when refused.
    bool bind_frame_buffer() {
        BridgeUpdateDesc nothingDriven(memory_globals::system_allocator());
        return mBridge.allocate_scene_buffers(nothingDriven);
    }
    Frame render() {
        mBridge.update();
        const uint64_t output = mBridge.render_frame(0);
        if (!output) return {};
        Frame frame(3 * kWidth * kHeight, 0xAB);
        CudaDriverLoader::cuCtxPushCurrent(mCuda->context);
        EXPECT_EQ(CudaDriverLoader::cuMemcpyDtoH(frame.data(), output, frame.size()), 0);
        cuda::CUcontext popped = nullptr;
        CudaDriverLoader::cuCtxPopCurrent(&popped);
        return frame;
    }
    Frame bind_and_render() { return bind_frame_buffer() ? render() : Frame(); }
    static bool shows_something(const Frame& f) {
        return !f.empty() && std::count(f.begin(), f.end(), f[0]) != static_cast<ptrdiff_t>(f.size());
    }

    // An error of the step that is not an assertion.
    bool error_logged() const {
        for (const LoggedLine& line : mLog.lines)
            if (line.level == LOG_ERROR && line.text.find("Assertion failed") == std::string::npos) return true;
        return false;
    }
    // The unfailed runs log no error at all, assertions included.
    bool quiet() const {
        for (const LoggedLine& line : mLog.lines)
            if (line.level == LOG_ERROR) return false;
        return true;
    }
    void check_no_assertion(std::string& trouble) const {
        for (const LoggedLine& line : mLog.lines)
            if (line.text.find("Assertion failed") != std::string::npos) trouble += "logged \"" + line.text + "\"; ";
    }
    // The step's first error lines, for the message of a failed check.
    std::string errors() const {
        std::string out;
        uint32_t shown = 0;
        for (const LoggedLine& line : mLog.lines)
            if (line.level == LOG_ERROR && shown++ < 3) out += "\n  logged: " + line.text;
        return out;
    }
    void check_refusal_logged(const char* what, std::string& trouble) const {
        if (!error_logged()) trouble += std::string(what) + " without an error logged; ";
    }
    // What the engine holds between servers: its bytes, and the texts interned
    // so far (the string cache keeps each text for the module's life, so a
    // failure path that names something new holds its text by design; a real
    // leak still fails the leak check at the end).
    struct Held {
        uint64_t bytes = 0;
        uint32_t texts = 0;
    };
    static Held held_now() {
        const StringCache* cache = Singleton<StringCache>::get();
        return {memory_globals::allocated_bytes(), cache ? cache->mTexts.size() : 0u};
    }
    // Once its server is gone, the engine holds what it held before the server
    // came: `held` moves on, so that each leak is told once, where it happened.
    static void check_held(Held& held, std::string& trouble) {
        const Held now = held_now();
        if (now.bytes != held.bytes && now.texts == held.texts)
            trouble += std::to_string(static_cast<int64_t>(now.bytes - held.bytes)) +
                       " bytes held more after the server; ";
        held = now;
    }
    void arm(const char* walk, uint64_t nth, uint64_t of) {
        const int n = std::snprintf(gDeathNote, sizeof(gDeathNote),
                                    "Died in the %s walk, at or after %s request %llu of %llu failing.\n", walk,
                                    scope_name(),
                                    static_cast<unsigned long long>(nth), static_cast<unsigned long long>(of));
        gDeathNoteLength = n > 0 ? std::min(size_t(n), sizeof(gDeathNote) - 1) : 0;
        mArmed = nth;
        gNoted = 1;
        mLog.clear();
        mStepErrors.clear();
        heap_faults::fail_heap_allocation(nth, GetParam());
    }
    // A step that made fewer requests than the armed one ran otherwise than
    // the counted run: something an earlier failure left behind changed it.
    void disarm(std::string& trouble) {
        heap_faults::reset();
        const uint64_t made = heap_faults::heap_allocation_count();
        if (made < mArmed) trouble += "the step made only " + std::to_string(made) + " requests; ";
    }
    // Keeps the armed step's error lines for the message, and clears the log for the next step.
    void step_done() {
        if (mStepErrors.empty()) mStepErrors = errors();
        mLog.clear();
    }
    // The step of a walk that fails `samples` evenly spaced requests (the
    // engine's walk of it every request unless `engineSampled`).
    // QEL_HEAP_SWEEP_STEP (by hand) sets the step of every sampled walk.
    uint64_t walk_step(uint64_t requests, uint64_t samples, bool engineSampled) const {
        const char* given = std::getenv("QEL_HEAP_SWEEP_STEP");
        if (given && std::strtoull(given, nullptr, 10) > 0) return std::strtoull(given, nullptr, 10);
        if (GetParam() != heap_faults::EScope::Driver && !engineSampled) return 1;
        return std::max<uint64_t>(1, (requests + samples - 1) / samples);
    }
    const char* scope_name() const { return GetParam() == heap_faults::EScope::Driver ? "driver" : "engine heap"; }
    // Deaths from here on belong to no failed request.
    static void walk_done() { gNoted = 0; }

    // A server that has loaded and rendered `scene` once: what the scene
    // holds whole, its frame, and what the engine holds after a whole
    // server's life with the scene.
    struct Warm {
        Shape whole;
        Frame reference;
        Held held;
    };
    void start_warm(const std::string& scene, Warm& warm) {
        warm.reference = unfailed_run(scene);
        ASSERT_TRUE(shows_something(warm.reference)) << "the unfailed frame is empty or of one colour";
        warm.held = held_now();
        ASSERT_TRUE(start());
        ASSERT_TRUE(load(scene));
        warm.whole = shape();
        ASSERT_EQ(bind_and_render(), warm.reference);
        ASSERT_EQ(render(), warm.reference) << "a second frame differs from the first";
        unload();
    }
    // What the driver takes varies from run to run (its queue runs on a
    // thread of its own): what a server held is compared once it is gone.
    void end_warm(const Warm& warm) {
        ASSERT_TRUE(mBridge.shutdown());
        std::string trouble;
        Held held = warm.held;
        check_held(held, trouble);
        EXPECT_EQ(trouble, "") << "after the walk's server";
    }

    // Fails each heap request of loading `scene` in turn, on a warm server:
    // the armed load ends whole, refused or without the file's asset, an
    // error logged for either of the last two, and what it loaded renders (as
    // the unfailed run did, unless it logged an error).
    void sweep_load(const char* walk, const std::string& scene) {
        Warm warm;
        ASSERT_NO_FATAL_FAILURE(start_warm(scene, warm));
        heap_faults::fail_heap_allocation(0, GetParam());
        ASSERT_TRUE(load(scene));
        const uint64_t requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        ASSERT_EQ(shape(), warm.whole);
        unload();
        ASSERT_TRUE(quiet()) << "the unfailed run logged an error" << errors();
        // Not vacuous: the load goes through the importer, the asset database and the GPU scene.
        EXPECT_GT(requests, 20u);
        for (uint64_t nth = first_request(); nth <= requests; ++nth) {
            std::string trouble;
            arm(walk, nth, requests);
            const bool loaded = load(scene);
            disarm(trouble);
            if (loaded) {
                const Shape got = shape();
                if (got != warm.whole) check_refusal_logged(("a load of " + got.text()).c_str(), trouble);
                const Frame frame = bind_and_render();
                if (frame != warm.reference && !error_logged())
                    trouble += "a load that logged no error renders otherwise; ";
                if (frame.empty()) check_refusal_logged("a frame of the load refused", trouble);
                unload();
            } else {
                check_refusal_logged("a refused load", trouble);
                if (mBridge.server()->scene()) trouble += "a refused load kept a scene; ";
            }
            check_no_assertion(trouble);
            check_next_load(scene, warm, trouble);
            EXPECT_EQ(trouble, "") << walk << ": " << scope_name() << " request " << nth << " of " << requests << " failed"
                                   << mStepErrors;
        }
        walk_done();
        end_warm(warm);
    }
    // The unarmed load after a failure is whole and renders as the unfailed run did.
    void check_next_load(const std::string& scene, const Warm& warm, std::string& trouble) {
        step_done();
        if (!load(scene)) {
            trouble += "the next load failed; ";
            return;
        }
        if (shape() != warm.whole) trouble += "the next load holds " + shape().text() + "; ";
        if (bind_and_render() != warm.reference) trouble += "the next load's frame differs; ";
        unload();
        check_no_assertion(trouble);
    }
    // The frame with its nth request failing is refused with an error or
    // comes back as the unfailed one; the next frame comes back as it.
    void check_first_frame(const char* walk, uint64_t nth, uint64_t requests, const Frame& reference,
                           std::string& trouble) {
        arm(walk, nth, requests);
        const Frame frame = render();
        disarm(trouble);
        if (frame.empty())
            check_refusal_logged("a refused frame", trouble);
        else if (frame != reference)
            trouble += "the frame differs; ";
        check_no_assertion(trouble);
        step_done();
        if (render() != reference) trouble += "the next frame differs; ";
        check_no_assertion(trouble);
    }

    // Fails the requests of a fresh server's first frame of the mixed scene
    // in turn, the first half of them or the rest: the frame is refused with
    // an error or comes back whole, the next frame comes back whole, and once
    // the server is gone the engine holds what it held before.
    void sweep_first_frames_of_servers(bool lateHalf) {
        const std::string scene = mixed_scene();
        const Frame reference = unfailed_run(scene);
        ASSERT_TRUE(shows_something(reference));
        Held held = held_now();
        ASSERT_TRUE(start());
        ASSERT_TRUE(load(scene));
        ASSERT_TRUE(bind_frame_buffer());
        heap_faults::fail_heap_allocation(0, GetParam());
        ASSERT_EQ(render(), reference);
        const uint64_t requests = heap_faults::heap_allocation_count();
        heap_faults::reset();
        ASSERT_EQ(render(), reference) << "a second frame differs from the first";
        unload();
        ASSERT_TRUE(mBridge.shutdown());
        ASSERT_TRUE(quiet()) << "the unfailed run logged an error" << errors();
        EXPECT_GT(requests, 20u);
        const uint64_t first = lateHalf ? requests / 2 + 1 : 1, last = lateHalf ? requests : requests / 2;
        const uint64_t step = walk_step(last - first + 1, kServerFrameSamples, false);
        for (uint64_t nth = std::max(first, first_request()); nth <= last; nth += step) {
            std::string trouble;
            ASSERT_TRUE(start());
            ASSERT_TRUE(load(scene));
            ASSERT_TRUE(bind_frame_buffer());
            check_first_frame("first frame of a server", nth, requests, reference, trouble);
            unload();
            mBridge.shutdown();
            check_held(held, trouble);
            EXPECT_EQ(trouble, "") << "first frame of a server: " << scope_name() << " request " << nth << " of " << requests << " failed"
                                   << mStepErrors;
        }
        walk_done();
    }

    std::string assets(const std::string& name) const { return mDir.file("assets/" + name); }
    // The OBJ grid and the splat field in one scene: both kinds of drawing.
    std::string mixed_scene() {
        grid_files::write_obj(assets("grid.obj"));
        grid_files::write_splat_ply(assets("field.ply"));
        return grid_files::write_scene(mDir.path, "mixed", grid_files::mesh_instance("grid.obj", -1.05f),
                                       grid_files::splat_field("field.ply", 1.05f));
    }
    // A server's whole life once, unfailed: what the process keeps from its
    // first server (interned names) is not any later step's. The frame of its scene.
    Frame unfailed_run(const std::string& scene) {
        if (!start()) return {};
        Frame frame;
        if (load(scene)) {
            frame = bind_and_render();
            unload();
        }
        mBridge.shutdown();
        return frame;
    }

    std::unique_ptr<EngineScope> mEngine;
    RecordingLogger mLog{LOG_WARNING | LOG_ERROR};
    CudaDevice* mCuda = nullptr;
    GPUBridge mBridge;
    TempDir mDir{"qel_heap_sweep"};
    uint64_t mArmed = 0;
    std::string mStepErrors;
};

TEST_P(HeapFailureSweep, ObjLoadEndsSoundlyWhicheverHeapRequestFails) {
    grid_files::write_obj(assets("grid.obj"));
    sweep_load("OBJ load", grid_files::write_scene(mDir.path, "obj", grid_files::mesh_instance("grid.obj"), ""));
}

TEST_P(HeapFailureSweep, GltfLoadEndsSoundlyWhicheverHeapRequestFails) {
    grid_files::write_gltf(mDir.file("assets"), "grid");
    sweep_load("glTF load", grid_files::write_scene(mDir.path, "gltf", grid_files::mesh_instance("grid.gltf"), ""));
}

TEST_P(HeapFailureSweep, StlLoadEndsSoundlyWhicheverHeapRequestFails) {
    grid_files::write_binary_stl(assets("grid.stl"));
    sweep_load("STL load", grid_files::write_scene(mDir.path, "stl", grid_files::mesh_instance("grid.stl"), ""));
}

TEST_P(HeapFailureSweep, UsdaLoadEndsSoundlyWhicheverHeapRequestFails) {
    grid_files::write_usda(assets("grid.usda"));
    sweep_load("USDA load", grid_files::write_scene(mDir.path, "usda", grid_files::mesh_instance("grid.usda"), ""));
}

TEST_P(HeapFailureSweep, SplatLoadEndsSoundlyWhicheverHeapRequestFails) {
    grid_files::write_splat_ply(assets("field.ply"));
    sweep_load("splat load", grid_files::write_scene(mDir.path, "splats", "", grid_files::splat_field("field.ply")));
}

// Start-up makes some 2400 engine heap requests and 1000 of the driver's, and
// a start takes about three seconds on the software device under the
// sanitizers: failing each in turn would take hours. The walk fails a fixed subset spread evenly over them,
// every step-th from the first, kStartupSamples in all (two to four minutes),
// the same in every run. A start that goes through renders the scene as the
// unfailed server did, unless it logged an error. QEL_HEAP_SWEEP_STEP=1 walks
// every request, by hand.
constexpr uint64_t kStartupSamples = 40;

TEST_P(HeapFailureSweep, StartupEndsSoundlyWhicheverHeapRequestFails) {
    const std::string scene = mixed_scene();
    const Frame reference = unfailed_run(scene);
    ASSERT_TRUE(shows_something(reference)) << "the unfailed frame is empty or of one colour";
    heap_faults::fail_heap_allocation(0, GetParam());
    ASSERT_TRUE(start());
    const uint64_t requests = heap_faults::heap_allocation_count();
    heap_faults::reset();
    ASSERT_TRUE(mBridge.shutdown());
    Held held = held_now();
    ASSERT_TRUE(quiet()) << "the unfailed run logged an error" << errors();
    EXPECT_GT(requests, 500u);
    const uint64_t step = walk_step(requests, kStartupSamples, true);
    for (uint64_t nth = first_request(); nth <= requests; nth += step) {
        std::string trouble;
        arm("start-up", nth, requests);
        const bool started = start();
        disarm(trouble);
        check_no_assertion(trouble);
        if (started) {
            if (!load(scene)) {
                check_refusal_logged("a started server's refused load", trouble);
            } else {
                if (bind_and_render() != reference && !error_logged())
                    trouble += "a started server's frame differs with no error logged; ";
                unload();
            }
            check_no_assertion(trouble);
            mBridge.shutdown();
        } else {
            check_refusal_logged("a refused start", trouble);
            if (mBridge.started()) trouble += "a refused start left the bridge started; ";
        }
        step_done();
        check_held(held, trouble);
        EXPECT_EQ(trouble, "") << "start-up: " << scope_name() << " request " << nth << " of " << requests << " failed" << mStepErrors;
    }
    walk_done();
    mLog.clear();
    EXPECT_EQ(unfailed_run(scene), reference) << "the start after the walk renders otherwise";
}

// The first frame of a fresh server does once what later frames reuse: its
// requests fail in turn, with a server each, in two halves that run side by side.
TEST_P(HeapFailureSweep, FirstFrameOfAServerEndsSoundlyWhicheverHeapRequestFails) {
    sweep_first_frames_of_servers(false);
}

TEST_P(HeapFailureSweep, LateFirstFrameOfAServerEndsSoundlyWhicheverHeapRequestFails) {
    sweep_first_frames_of_servers(true);
}

// The first frame of a scene on a server that has rendered it before: each
// of its requests fails in turn, the scene loaded anew each time.
TEST_P(HeapFailureSweep, FirstFrameOfALoadEndsSoundlyWhicheverHeapRequestFails) {
    const std::string scene = mixed_scene();
    Warm warm;
    ASSERT_NO_FATAL_FAILURE(start_warm(scene, warm));
    ASSERT_TRUE(load(scene));
    ASSERT_TRUE(bind_frame_buffer());
    heap_faults::fail_heap_allocation(0, GetParam());
    ASSERT_EQ(render(), warm.reference);
    const uint64_t requests = heap_faults::heap_allocation_count();
    heap_faults::reset();
    unload();
    ASSERT_TRUE(quiet()) << "the unfailed run logged an error" << errors();
    EXPECT_GT(requests, 5u);
    for (uint64_t nth = first_request(); nth <= requests; ++nth) {
        std::string trouble;
        ASSERT_TRUE(load(scene));
        ASSERT_TRUE(bind_frame_buffer());
        check_first_frame("first frame of a load", nth, requests, warm.reference, trouble);
        unload();
        check_next_load(scene, warm, trouble);
        EXPECT_EQ(trouble, "") << "first frame of a load: " << scope_name() << " request " << nth << " of " << requests << " failed"
                               << mStepErrors;
    }
    walk_done();
    end_warm(warm);
}

INSTANTIATE_TEST_SUITE_P(Requests, HeapFailureSweep,
                         ::testing::Values(heap_faults::EScope::Engine, heap_faults::EScope::Driver),
                         [](const ::testing::TestParamInfo<heap_faults::EScope>& info) {
                             return info.param == heap_faults::EScope::Driver ? "Driver" : "Engine";
                         });

}  // namespace
}  // namespace qel::test
