/*
 * Tests the asset database singleton against test asset kinds whose hooks and steps are plain
 * functions sharing one global Kit. Through that Kit, a test can make any named step fail or
 * throw, or make it acquire further assets. The fixture points gKit at its own Kit, creates the
 * singleton and registers the texture, scene and mesh kinds before each test, and destroys the
 * singleton afterwards. Steps record each run in the Kit's trace and allocate marked data from the
 * database's allocator. Tests then check statuses, reference counts, children, step names, flags,
 * log lines and the trace. Scene and texture steps acquire assets while loading, which exercises
 * how the database ties children to the load in progress.
 */
#include "asset_db/asset_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_test_env.h"
#include "core/heap_faults.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/parallel_for.h"
#include "core/singleton.h"

namespace {

using asset_test::AssetTest;
using qel::AssetDB;
using qel::AssetParams;
using qel::AssetRecord;
using qel::AssetRef;
using qel::EAssetResult;
using qel::EAssetStatus;
using qel::EAssetType;

// What the test kinds do and what they saw; reset by every test.
struct Kit {
    // Entries such as "texture.read:a.png", "unload:a.png" or "release:m.obj", in the order they
    // ran; tests compare whole vectors or count entries with traced().
    std::vector<std::string> trace;
    std::string failStep;  // "kind.step" that fails
    // Returned by the step named in failStep.
    EAssetResult failResult = EAssetResult::InvalidData;
    bool failKeepsData = false;  // the failing step leaves what the kind made on the record
    std::string throwStep;       // "kind.step" that throws
    // Read only when throwStep matches the running step.
    int throwWhat = 0;           // 0: std::bad_alloc, 1: std::runtime_error("no pixels"), 2: an int
    // What each scene's "children" step acquires: textures, or scenes for ".json".
    std::map<std::string, std::vector<std::string>> sceneChildren;
    std::vector<std::string> textureChildren;  // mesh uris every texture's "decode" step acquires
    // Captured by texture_read from its arguments, so a test can check which flags the database
    // hands to a step.
    uint32_t kindFlags = 0;
    uint32_t globalFlags = 0;
    // Returned by mesh_release, so a test can make the release hook fail.
    EAssetResult releaseResult = EAssetResult::Success;
    // Returned by mesh_complete, so a test can make completion fail.
    EAssetResult completeResult = EAssetResult::Success;
};
// Global because hooks and steps are bare function pointers with no context argument; set in SetUp
// and cleared in TearDown only after the singleton is destroyed, because the shutdown still runs
// unload hooks that trace through it.
Kit* gKit = nullptr;

// Valid only between Singleton create and destroy, which the fixture brackets around each test.
AssetDB& db() { return *qel::Singleton<AssetDB>::get(); }

// Gives the record's data back to the database allocator and zeroes pointer and size. run_step
// allocates only when data is null, and tests check for null data after failures.
void free_data(AssetRecord* record) {
    db().allocator()->deallocate(record->params.data);
    record->params.data = nullptr;
    record->params.size = 0;
}

// Runs one named step of a test kind: records it, throws or fails when told to
// (a failing step frees what the kind made, as loaders do, unless told to keep
// it), otherwise makes `bytes` bytes of data.
EAssetResult run_step(const char* kindName, const char* step, const char* uri, AssetRecord* record,
                      uint32_t bytes) {
    // For example "scene" and "parse" give "scene.parse", the form failStep and throwStep are
    // compared with.
    const std::string name = std::string(kindName) + "." + step;
    // Traced before any throw or failure, so a failing step still counts in the trace;
    // AFailingStepStopsTheLaterOnes expects the failing step among stepsRun.
    gKit->trace.push_back(name + ":" + uri);
    // A throw wins over a failure when both name the same step.
    if (gKit->throwStep == name) {
        if (gKit->throwWhat == 0) throw std::bad_alloc();
        if (gKit->throwWhat == 1) throw std::runtime_error("no pixels");
        // Not derived from std::exception; the test expects the database to log it as an unknown
        // exception.
        throw 7;
    }
    if (gKit->failStep == name) {
        // With failKeepsData set, bytes made by an earlier step stay on the failed record, and
        // AStepThatThrowsOrFails expects the database to hand them to the unload hook.
        if (!gKit->failKeepsData) free_data(record);
        return gKit->failResult;
    }
    // Only the first step of a load that asks for bytes allocates: texture.read makes 4 and
    // texture.decode passes 0, so a texture ends with size 4 and the report shows it.
    if (bytes && !record->params.data) {
        record->params.data = db().allocator()->allocate(bytes, 8);
        std::memset(record->params.data, 0x5A, bytes);
        record->params.size = bytes;
    }
    return EAssetResult::Success;
}

// Shared unload hook of every test kind: traces the unload and frees whatever data the record
// holds.
EAssetResult unload_hook(const char* uri, AssetRecord* record) {
    gKit->trace.push_back(std::string("unload:") + uri);
    free_data(record);
    return EAssetResult::Success;
}

// Any uri containing "invalid" fails validation with UriNotFound. FailedValidationFailsAtAcquire
// expects this to fail the asset at acquire without running a step.
EAssetResult texture_validate(const char* uri, AssetRecord*) {
    return (uri && std::strstr(uri, "invalid")) ? EAssetResult::UriNotFound : EAssetResult::Success;
}
// Keeps the flags it was given in the Kit. LoadRunsTheStepsInOrder shows that these are the kind's
// and global flags, not the record's.
EAssetResult texture_read(const char* uri, AssetRecord* record, uint32_t kindFlags, uint32_t globalFlags) {
    gKit->kindFlags = kindFlags;
    gKit->globalFlags = globalFlags;
    return run_step("texture", "read", uri, record, 4);
}
// Acquires the mesh uris only after its own step succeeded, with loadNow set, while the texture is
// still loading, so each mesh becomes a child of the texture rather than of an enclosing scene.
EAssetResult texture_decode(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    const EAssetResult r = run_step("texture", "decode", uri, record, 0);
    if (r != EAssetResult::Success) return r;
    for (const std::string& child : gKit->textureChildren) {
        db().acquire(child.c_str(), EAssetType::Mesh, -1, AssetParams{}, 0, true);
    }
    return r;
}

// Installed as the scene entry's read hook; ReadHookRunsBeforeTheSteps expects it to be traced
// before parse.
EAssetResult scene_read_hook(const char* uri, AssetRecord* record) {
    return run_step("scene", "read_hook", uri, record, 0);
}
// Makes the 8 bytes the report shows as a scene's size.
EAssetResult scene_parse(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    return run_step("scene", "parse", uri, record, 8);
}
// Acquires while the scene is loading, so every listed asset becomes its child; a failure here
// acquires nothing.
EAssetResult scene_children(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    const EAssetResult r = run_step("scene", "children", uri, record, 0);
    if (r != EAssetResult::Success) return r;
    for (const std::string& child : gKit->sceneChildren[uri]) {
        // A uri longer than five characters ending in ".json" is a scene: "b.json" (6 > 5) is a
        // Scene, "a.png" or "m.obj" a Texture, and a bare ".json" (size 5) is a Texture too.
        const bool isScene = child.size() > 5 && child.compare(child.size() - 5, 5, ".json") == 0;
        db().acquire(child.c_str(), isScene ? EAssetType::Scene : EAssetType::Texture, -1, AssetParams{}, 0, true);
    }
    return r;
}
// Last scene step; tests use its trace entry to show the scene's load carried on after a child
// failed.
EAssetResult scene_finish(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    return run_step("scene", "finish", uri, record, 0);
}

// Registered with no name, so a loaded mesh keeps a step name of 0, as CompleteAndUnload checks.
EAssetResult mesh_build(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    return run_step("mesh", "build", uri, record, 2);
}
// Traced on every release, including the one a destroy cascade makes (ReleaseWithDestroyCascades
// counts it).
EAssetResult mesh_release(const char* uri, AssetRecord*) {
    gKit->trace.push_back(std::string("release:") + uri);
    return gKit->releaseResult;
}
EAssetResult mesh_complete(const char* uri, AssetRecord*) {
    gKit->trace.push_back(std::string("complete:") + uri);
    return gKit->completeResult;
}

// A kind whose steps may run side by side: "make" gives each asset its uri's
// length, "check" fails uris that hold "bad". The steps count their runs.
std::mutex gMaterialRunsMutex;
// Runs per material uri; guarded by the mutex because material steps run on pool threads when
// concurrentSteps is set. The batch tests expect exactly one run per uri.
std::map<std::string, int> gMaterialRuns;

EAssetResult material_make(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    {
        std::lock_guard<std::mutex> lock(gMaterialRunsMutex);
        ++gMaterialRuns[uri];
    }
    // For "materials/37.mat" ("materials/" 10 + "37" 2 + ".mat" 4) this stores 16, which the batch
    // test reads back and compares with the uri's size.
    const uint32_t length = static_cast<uint32_t>(std::strlen(uri));
    // Allocates on every run, unlike run_step, so a second run of the same asset would be seen as
    // a count above one.
    record->params.data = db().allocator()->allocate(4, 8);
    std::memcpy(record->params.data, &length, 4);
    record->params.size = 4;
    return EAssetResult::Success;
}
// Runs after make; a "bad" uri loses the 4 bytes make gave it so the Failed record ends with null
// data.
EAssetResult material_check(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    if (!std::strstr(uri, "bad")) return EAssetResult::Success;
    free_data(record);
    return EAssetResult::InvalidData;
}

// Hooks are set on each kind's loader entry, and steps are registered in the order they run:
// texture read then decode, scene parse, children then finish. Material and Binary kinds are
// registered by the tests that use them.
void register_test_kinds(AssetDB& d) {
    qel::AssetLoaderEntry& texture = d.loader_entry(EAssetType::Texture);
    texture.validate = texture_validate;
    texture.unload = unload_hook;
    d.register_asset_step(EAssetType::Texture, "read", texture_read);
    d.register_asset_step(EAssetType::Texture, "decode", texture_decode);

    qel::AssetLoaderEntry& scene = d.loader_entry(EAssetType::Scene);
    scene.read = scene_read_hook;
    scene.unload = unload_hook;
    d.register_asset_step(EAssetType::Scene, "parse", scene_parse);
    d.register_asset_step(EAssetType::Scene, "children", scene_children);
    d.register_asset_step(EAssetType::Scene, "finish", scene_finish);

    qel::AssetLoaderEntry& mesh = d.loader_entry(EAssetType::Mesh);
    mesh.unload = unload_hook;
    mesh.release = mesh_release;
    mesh.complete = mesh_complete;
    d.register_asset_step(EAssetType::Mesh, nullptr, mesh_build);
}

class AssetDBTest : public AssetTest {
protected:
    // Order matters: the base sets up allocator and log, gKit must point at this Kit before any
    // hook can run, and kinds are registered on the freshly created singleton.
    void SetUp() override {
        AssetTest::SetUp();
        gKit = &kit;
        qel::Singleton<AssetDB>::create(allocator());
        register_test_kinds(db());
    }
    // Destroying the singleton shuts the database down and may run unload hooks, so gKit is
    // cleared only afterwards. The base TearDown comes last, and AStepThatThrowsFailsItsOwnAsset
    // relies on it for the leak check.
    void TearDown() override {
        qel::Singleton<AssetDB>::destroy();
        gKit = nullptr;
        AssetTest::TearDown();
    }

    // Passes variant -1, which the record shows as 0xFFFFFFFF; loadNow makes acquire load the
    // asset at once.
    AssetRef acquire(const char* uri, EAssetType kind, bool loadNow = false, uint32_t flags = 0,
                     AssetParams params = {}) {
        return db().acquire(uri, kind, -1, params, flags, loadNow);
    }
    // Dereferenced without a null check. recorded() shows find_record returns a record of kind
    // Unknown for a reference that is not in the table.
    EAssetStatus status(AssetRef ref) { return db().find_record(ref)->status; }
    int32_t count(AssetRef ref) { return db().get_ref_count(ref); }
    bool recorded(AssetRef ref) { return db().find_record(ref)->kind != EAssetType::Unknown; }
    // An asset without a children list yields an empty vector.
    std::vector<AssetRef> children(AssetRef ref) {
        const qel::Vector<AssetRef>* list = db().find_children(ref);
        return list ? std::vector<AssetRef>(list->begin(), list->end()) : std::vector<AssetRef>{};
    }
    // Counts exact matches, so "unload:a.png" does not match "unload:a.png2".
    size_t traced(const std::string& entry) {
        size_t n = 0;
        for (const auto& t : kit.trace) n += (t == entry);
        return n;
    }

    Kit kit;
};

// Acquiring the same uri and kind twice returns one reference counted twice. A release without
// destroy that reaches zero erases an asset that was never loaded, and returns a copy with status
// Empty that still names the kind.
TEST_F(AssetDBTest, AcquireCountsReferencesAndReleaseErasesAtZero) {
    const AssetRef a = acquire("tex/a.png", EAssetType::Texture);
    EXPECT_EQ(acquire("tex/a.png", EAssetType::Texture), a);
    EXPECT_EQ(count(a), 2);
    const AssetRecord* r = db().find_record(a);
    EXPECT_EQ(r->status, EAssetStatus::Created);
    EXPECT_EQ(r->fileType, qel::EAssetFileType::Png);
    EXPECT_EQ(r->variant, 0xFFFFFFFFu);

    AssetRecord after = db().release(a, false);
    EXPECT_EQ(after.status, EAssetStatus::Created);
    EXPECT_EQ(count(a), 1);
    after = db().release(a, false);
    EXPECT_EQ(after.status, EAssetStatus::Empty);
    EXPECT_EQ(after.kind, EAssetType::Texture);
    EXPECT_FALSE(recorded(a));
    EXPECT_TRUE(kit.trace.empty()) << "nothing was loaded";
}

TEST_F(AssetDBTest, NoAssetIsNeverRecorded) {
    // With neither uri nor kind the acquire returns reference 0, records nothing and logs one
    // line.
    EXPECT_EQ(acquire("", EAssetType::Unknown, true), 0u);
    EXPECT_FALSE(recorded(0));
    EXPECT_EQ(log.count("Cannot acquire an asset without uri, kind or variant."), 1u);
    // An empty uri with a kind is a name of its own.
    const AssetRef m = acquire("", EAssetType::Mesh);
    EXPECT_NE(m, 0u);
    EXPECT_TRUE(recorded(m));
    db().release(m, true);
}

TEST_F(AssetDBTest, FileTypeComesFromTheLowerCasedExtension) {
    // "M.GLB" gives Glb, so the extension is compared case-insensitively; a null uri or a uri
    // without extension gives Unknown.
    EXPECT_EQ(db().find_record(acquire("M.GLB", EAssetType::Mesh))->fileType, qel::EAssetFileType::Glb);
    EXPECT_EQ(db().find_record(acquire(nullptr, EAssetType::Mesh))->fileType, qel::EAssetFileType::Unknown);
    EXPECT_EQ(db().find_record(acquire("box", EAssetType::Primitive))->fileType, qel::EAssetFileType::Unknown);
}

TEST_F(AssetDBTest, LoadRunsTheStepsInOrderWithTheFlags) {
    // Flags set for the Unknown kind act as global flags, passed to steps as their last argument,
    // apart from the per-kind ones.
    db().set_type_flags(0x10, EAssetType::Unknown);
    db().set_type_flags(0x1, EAssetType::Texture);
    EXPECT_EQ(db().get_type_flags(EAssetType::Texture), 0x1u);
    EXPECT_EQ(db().get_type_flags(EAssetType::Mesh), 0u);

    const AssetRef a = acquire("a.png", EAssetType::Texture, false, 0x4);
    const AssetRecord r = db().load(a, 0x8);
    EXPECT_EQ(r.status, EAssetStatus::Ready);
    EXPECT_EQ(r.result, EAssetResult::Success);
    // The record's flags combine acquire's 0x4 with load's 0x8 into 0xC, while the step sees only
    // kind flags 0x1 and global flags 0x10.
    EXPECT_EQ(r.flags, 0xCu);
    // stepName holds the last step that ran.
    EXPECT_EQ(r.stepName, qel::intern_string("decode"));
    EXPECT_EQ(r.params.size, 4u);
    EXPECT_EQ(kit.kindFlags, 0x1u);
    EXPECT_EQ(kit.globalFlags, 0x10u);
    EXPECT_EQ(kit.trace, (std::vector<std::string>{"texture.read:a.png", "texture.decode:a.png"}));
    EXPECT_EQ(db().get_data(a), r.params.data);
    EXPECT_EQ(db().try_get_data(a)->size, 4u);

    // Loaded assets are not loaded again.
    kit.trace.clear();
    // A Ready asset is returned as it is: load's 0x100 is not added and no step runs.
    EXPECT_EQ(db().load(a, 0x100).flags, 0xCu);
    EXPECT_TRUE(kit.trace.empty());
    db().release(a, true);
}

// A batch ends every asset as load would: concurrent kinds side by side, others
// in order on the caller's thread, loaded assets and repeats left alone.
TEST_F(AssetDBTest, LoadBatchEndsEachAssetAsLoadWould) {
    // gMaterialRuns is global and outlives each test, so it is cleared first.
    gMaterialRuns.clear();
    qel::AssetLoaderEntry& material = db().loader_entry(EAssetType::Material);
    material.concurrentSteps = true;
    material.unload = unload_hook;
    db().register_asset_step(EAssetType::Material, "make", material_make);
    db().register_asset_step(EAssetType::Material, "check", material_check);

    std::vector<std::string> uris;
    // Forty uris "materials/0.mat", "materials/37.mat", ... with "materials/bad.mat" inserted at
    // index 17, giving 41 material assets.
    for (int i = 0; i < 40; ++i) uris.push_back("materials/" + std::to_string(i * 37) + ".mat");
    uris.insert(uris.begin() + 17, "materials/bad.mat");
    std::vector<AssetRef> refs;
    for (const std::string& uri : uris) refs.push_back(acquire(uri.c_str(), EAssetType::Material));
    // Loaded before the batch with flags 0; the test expects it untouched by the batch, so its
    // flags stay 0 and make ran once.
    const AssetRef early = acquire("materials/early.mat", EAssetType::Material, true);
    const AssetRef texture = acquire("a.png", EAssetType::Texture);
    refs.push_back(early);
    // A repeat of refs[3] must not run its steps a second time.
    refs.push_back(refs[3]);
    // Texture steps are not concurrent; the trace shows them once, on the caller's thread.
    refs.push_back(texture);
    db().load_batch(refs.data(), static_cast<uint32_t>(refs.size()), 0x8);

    // Checks only the 41 uris; early, the repeat and the texture follow in refs.
    for (size_t i = 0; i < uris.size(); ++i) {
        SCOPED_TRACE(uris[i]);
        const AssetRecord* r = db().find_record(refs[i]);
        EXPECT_EQ(gMaterialRuns[uris[i]], 1);
        EXPECT_EQ(r->stepName, qel::intern_string("check"));
        EXPECT_EQ(r->flags, 0x8u);
        if (uris[i] == "materials/bad.mat") {
            EXPECT_EQ(r->status, EAssetStatus::Failed);
            EXPECT_EQ(r->result, EAssetResult::InvalidData);
            EXPECT_EQ(r->params.data, nullptr);
            continue;
        }
        ASSERT_EQ(r->status, EAssetStatus::Ready);
        ASSERT_EQ(r->params.size, 4u);
        uint32_t length = 0;
        std::memcpy(&length, r->params.data, 4);
        EXPECT_EQ(length, uris[i].size());
    }
    EXPECT_EQ(gMaterialRuns["materials/early.mat"], 1);
    EXPECT_EQ(db().find_record(early)->flags, 0u);
    EXPECT_EQ(status(texture), EAssetStatus::Ready);
    EXPECT_EQ(kit.trace, (std::vector<std::string>{"texture.read:a.png", "texture.decode:a.png"}));
    // The repeated refs[3] is released twice though it was acquired once.
    for (AssetRef ref : refs) db().release(ref, true);
}

// Throws for every uri containing "throw", before make gives the asset any data.
EAssetResult material_throw(const char* uri, AssetRecord*, uint32_t, uint32_t) {
    if (std::strstr(uri, "throw")) throw std::runtime_error("no material");
    return EAssetResult::Success;
}

// A step that throws fails its own asset and no other, on the pool's threads
// or on the caller alone when the system gave the pool none: the batch
// returns, nothing stays Loading and nothing leaks. Each case runs in a
// process of its own: the pool is made once per process, and a throw on a
// pool thread once ended it.
TEST_F(AssetDBTest, AStepThatThrowsFailsItsOwnAssetInABatch) {
    // Each call runs in a child process of EXPECT_EXIT; with refuseThreads the pool gets no
    // threads and the batch runs everything on the caller.
    const auto run = [this](bool refuseThreads) {
        if (refuseThreads) qel::fail_pool_thread_start(1);
        // The "throw" step is registered before "make", so an asset that throws never reaches make
        // and holds no data.
        db().loader_entry(EAssetType::Material).concurrentSteps = true;
        db().loader_entry(EAssetType::Material).unload = unload_hook;
        db().register_asset_step(EAssetType::Material, "throw", material_throw);
        db().register_asset_step(EAssetType::Material, "make", material_make);
        std::vector<std::string> uris;
        // i divisible by 3 gives "materials/throw0", "materials/throw3", ... (14 of the 40);
        // others give "materials/1", "materials/2", ...
        for (int i = 0; i < 40; ++i) uris.push_back((i % 3 ? "materials/" : "materials/throw") + std::to_string(i));
        std::vector<AssetRef> refs;
        for (const std::string& uri : uris) refs.push_back(acquire(uri.c_str(), EAssetType::Material));
        db().load_batch(refs.data(), static_cast<uint32_t>(refs.size()), 0);
        for (size_t i = 0; i < uris.size(); ++i) {
            SCOPED_TRACE(uris[i]);
            const bool throws = i % 3 == 0;
            EXPECT_EQ(status(refs[i]), throws ? EAssetStatus::Failed : EAssetStatus::Ready);
            // A std::runtime_error fails its asset with InvalidData and logs "Loading <uri>
            // failed: " followed by what() ("no material").
            EXPECT_EQ(db().find_record(refs[i])->result, throws ? EAssetResult::InvalidData : EAssetResult::Success);
            if (throws) {
                EXPECT_EQ(log.count("Loading " + uris[i] + " failed: no material"), 1u);
            }
        }
        for (AssetRef ref : refs) db().release(ref, true);
        // Calls the fixture's TearDown inside the child so its leak check runs there; std::_Exit
        // then ends the child without running destructors or atexit handlers, reporting failure
        // only through the exit code.
        TearDown();  // its leak check
        std::_Exit(HasFailure() ? 1 : 0);
    };
    // The "threadsafe" style re-runs the test binary for each child, so each child process makes
    // its own pool.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}

// A step that throws on the caller's thread fails its asset with a line naming
// the file, as one that fails does: no record stays Loading, what the earlier
// step made is given to the unload hook (the fixture's leak check holds it to
// that), and once released the same file loads again.
TEST_F(AssetDBTest, AStepThatThrowsOrFailsLeavesNothingBehind) {
    const struct {
        const char* how;
        // -1 selects the failing path through failStep instead of a throw.
        int throwWhat;  // -1: returns its failure with the data still on the record
        EAssetResult result;
        const char* line;  // "" = none from the database
    } cases[] = {
        {"returns", -1, EAssetResult::InvalidData, ""},
        {"bad_alloc", 0, EAssetResult::OutOfMemory, "Out of memory while loading a.png."},
        {"runtime_error", 1, EAssetResult::InvalidData, "Loading a.png failed: no pixels"},
        {"int", 2, EAssetResult::InvalidData, "Loading a.png failed: an unknown exception."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        kit.trace.clear();
        log.lines.clear();
        // Each case either fails or throws at texture.decode, never both. failKeepsData leaves
        // read's 4 bytes on the record either way, so the database must unload them itself.
        kit.failStep = c.throwWhat < 0 ? "texture.decode" : "";
        kit.failKeepsData = true;
        kit.throwStep = c.throwWhat < 0 ? "" : "texture.decode";
        kit.throwWhat = c.throwWhat;
        const AssetRef a = acquire("a.png", EAssetType::Texture);
        const AssetRecord r = db().load(a, 0);
        EXPECT_EQ(r.status, EAssetStatus::Failed);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.stepName, qel::intern_string("decode"));
        // Whatever the outcome, the record ends with null data and the unload hook traced once.
        EXPECT_EQ(r.params.data, nullptr);
        EXPECT_EQ(traced("unload:a.png"), 1u) << "the bytes texture.read made";
        if (*c.line) EXPECT_EQ(log.count(c.line), 1u);
        // No load is left in progress after a failure or throw.
        EXPECT_TRUE(db().load_chain().empty());

        db().release(a, true);
        EXPECT_FALSE(recorded(a));
        kit.failStep.clear();
        kit.throwStep.clear();
        // After the failed asset is erased, the same uri acquires and loads cleanly. The ref from
        // acquire equals a, so the release below erases it.
        EXPECT_EQ(db().load(acquire("a.png", EAssetType::Texture), 0).status, EAssetStatus::Ready);
        db().release(a, true);
    }
}

// The failure stays with the asset whose step threw: the scene that acquired it
// loads, releases it with itself, and loads it anew the next time.
TEST_F(AssetDBTest, AThrowInAChildsLoadLeavesItsParentLoaded) {
    kit.sceneChildren["s.json"] = {"a.png", "b.png"};
    // Both child textures throw std::bad_alloc in decode, which fails each with OutOfMemory; the
    // scene still finishes and becomes Ready.
    kit.throwStep = "texture.decode";
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef a = qel::make_asset_ref("a.png", EAssetType::Texture);
    const AssetRef b = qel::make_asset_ref("b.png", EAssetType::Texture);
    EXPECT_EQ(status(s), EAssetStatus::Ready);
    EXPECT_EQ(children(s), (std::vector<AssetRef>{a, b}));
    for (AssetRef t : {a, b}) {
        EXPECT_EQ(status(t), EAssetStatus::Failed);
        EXPECT_EQ(db().find_record(t)->result, EAssetResult::OutOfMemory);
    }
    EXPECT_EQ(traced("scene.finish:s.json"), 1u) << "the scene's later steps ran";
    EXPECT_EQ(log.count("Out of memory while loading a.png."), 1u);
    // Destroying the scene also erases its two failed children.
    db().release(s, true);
    for (AssetRef r : {s, a, b}) EXPECT_FALSE(recorded(r));

    kit.throwStep.clear();
    // acquire returns the ref make_asset_ref derives from uri and kind, so the reloaded scene has
    // the same ref and its children load again.
    EXPECT_EQ(acquire("s.json", EAssetType::Scene, true), s);
    EXPECT_EQ(status(a), EAssetStatus::Ready);
    EXPECT_EQ(status(b), EAssetStatus::Ready);
    db().release(s, true);
}

// A kind whose registration runs out of memory fails its loads, naming the
// kind, rather than loading without its steps or its hooks.
TEST_F(AssetDBTest, AKindWhoseRegistrationRanOutOfMemoryFailsItsLoads) {
    // Registers a kind afresh with the nth heap request from now failing (0:
    // none), then acquires and loads one asset of it.
    const auto attempt = [&](uint64_t nth, uint64_t* requests) {
        // A shutdown and startup drop registered kinds (ShutdownDestroysWhatIsLeft checks
        // find_loader is null after shutdown), so the Binary kind is registered afresh on each
        // attempt.
        db().shutdown();
        db().startup();
        qel::heap_faults::fail_heap_allocation(nth);
        db().loader_entry(EAssetType::Binary).unload = unload_hook;
        db().register_asset_step(EAssetType::Binary, "build", mesh_build);
        // Counts the heap requests made while registering, so the caller knows how many positions
        // to fail in turn.
        if (requests) *requests = qel::heap_faults::heap_allocation_count();
        // Faults are reset before the acquire, so only the registration can run out of memory.
        qel::heap_faults::reset();
        kit.trace.clear();
        log.lines.clear();
        const AssetRef b = acquire("b.bin", EAssetType::Binary, true);
        const AssetRecord r = *db().find_record(b);
        db().release(b, true);
        return r;
    };
    uint64_t requests = 0;
    // With no failure the registration takes some heap requests and the asset loads.
    ASSERT_EQ(attempt(0, &requests).status, EAssetStatus::Ready);
    ASSERT_GT(requests, 0u);
    uint32_t refused = 0;
    // Fails each registration request from the first to the last in turn. Each attempt either
    // loads normally, with build then the unload from the destroying release, or fails the load
    // with OutOfMemory and one log line naming the kind, without any step running.
    for (uint64_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        const AssetRecord r = attempt(n, nullptr);
        if (r.status == EAssetStatus::Ready) {
            EXPECT_EQ(kit.trace, (std::vector<std::string>{"mesh.build:b.bin", "unload:b.bin"}));
            continue;
        }
        ++refused;
        EXPECT_EQ(r.status, EAssetStatus::Failed);
        EXPECT_EQ(r.result, EAssetResult::OutOfMemory);
        EXPECT_TRUE(kit.trace.empty());
        EXPECT_EQ(log.count("Cannot load b.bin: the binary loader ran out of memory while it was registered."), 1u);
    }
    // At least one of those requests must be one whose failure refuses the kind.
    EXPECT_GT(refused, 0u);
}

TEST_F(AssetDBTest, ReadHookRunsBeforeTheSteps) {
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    EXPECT_EQ(status(s), EAssetStatus::Ready);
    EXPECT_EQ(kit.trace, (std::vector<std::string>{"scene.read_hook:s.json", "scene.parse:s.json",
                                                   "scene.children:s.json", "scene.finish:s.json"}));
    db().release(s, true);
}

// For each failing step: the result it returns, the step name left on the record (none for the
// read hook) and how many trace entries the load leaves, the failing step included.
TEST_F(AssetDBTest, AFailingStepStopsTheLaterOnesAndKeepsItsName) {
    const struct {
        const char* failStep;
        EAssetResult result;
        const char* stepName;  // "" = none ran
        size_t stepsRun;
    } cases[] = {
        {"scene.read_hook", EAssetResult::UriNotFound, "", 1},
        {"scene.parse", EAssetResult::InvalidData, "parse", 2},
        {"scene.children", EAssetResult::OutOfMemory, "children", 3},
        {"scene.finish", EAssetResult::InvalidData, "finish", 4},
    };
    for (const auto& c : cases) {
        kit.trace.clear();
        kit.failStep = c.failStep;
        kit.failResult = c.result;
        const AssetRef s = acquire("s.json", EAssetType::Scene);
        const AssetRecord r = db().load(s, 0);
        EXPECT_EQ(r.status, EAssetStatus::Failed) << c.failStep;
        EXPECT_EQ(r.result, c.result) << c.failStep;
        EXPECT_EQ(r.stepName, qel::intern_string(c.stepName)) << c.failStep;
        EXPECT_EQ(kit.trace.size(), c.stepsRun) << c.failStep;
        // Every step here frees the record's data when it fails, so the failed asset has none.
        EXPECT_EQ(db().try_get_data(s)->data, nullptr);
        // The failed load no longer counts as running: later acquisitions are nobody's children.
        const AssetRef later = acquire("later.png", EAssetType::Texture);
        EXPECT_TRUE(children(s).empty()) << c.failStep;
        db().release(later, true);

        // A failed asset is returned unchanged and not retried.
        kit.failStep.clear();
        // A Failed asset is not retried: no step runs and the record keeps its step name.
        const AssetRecord again = db().load(s, 0);
        EXPECT_EQ(again.status, EAssetStatus::Failed);
        EXPECT_EQ(again.stepName, r.stepName);
        EXPECT_EQ(kit.trace.size(), c.stepsRun);

        const AssetRecord gone = db().release(s, true);
        EXPECT_EQ(gone.status, EAssetStatus::Empty);
        EXPECT_FALSE(recorded(s));
    }
}

// Scratch offsets seen by the steps of a binary test kind.
std::vector<uint32_t> gOffsets;

// Offset of this thread's linear scratch allocator; equal offsets before two steps show nothing is
// left allocated between them.
uint32_t scratch_offset() { return qel::memory_globals::thread_linear_allocator()->offset(); }

// Records the offset it starts from, then takes 64 KiB of scratch inside a LinearAllocatorScope.
EAssetResult scratch_user(const char*, AssetRecord*, uint32_t, uint32_t) {
    gOffsets.push_back(scratch_offset());
    qel::LinearAllocatorScope scope;
    scope->allocate(64 * 1024, 8);
    return EAssetResult::Success;
}

EAssetResult nested_loader(const char*, AssetRecord*, uint32_t, uint32_t) {
    gOffsets.push_back(scratch_offset());
    // The outer asset loads another one of its kind, as a scene loads its parts.
    if (gOffsets.size() == 1) db().acquire("inner", EAssetType::Binary, -1, AssetParams{}, 0, true);
    qel::LinearAllocatorScope scope;
    scope->allocate(64 * 1024, 8);
    return EAssetResult::Success;
}

TEST_F(AssetDBTest, ScratchMemoryOfAStepIsGivenBackBeforeTheNextStep) {
    gOffsets.clear();
    db().loader_entry(EAssetType::Binary);  // a kind loads through its steps once it has an entry
    db().register_asset_step(EAssetType::Binary, "first", nested_loader);
    db().register_asset_step(EAssetType::Binary, "second", scratch_user);
    const uint32_t before = scratch_offset();
    const AssetRef outer = acquire("outer", EAssetType::Binary, true);
    ASSERT_EQ(status(outer), EAssetStatus::Ready);
    // outer.first, inside it inner.first and inner.second, then outer.second.
    ASSERT_EQ(gOffsets.size(), 4u);
    // Both inner steps start from the same offset although inner.first took 64 KiB.
    EXPECT_EQ(gOffsets[1], gOffsets[2]) << "inner steps";
    // outer.second starts where outer.first did, though a whole nested load ran in between.
    EXPECT_EQ(gOffsets[0], gOffsets[3]) << "outer steps, with a whole load between them";
    EXPECT_EQ(scratch_offset(), before);
    db().release(outer, true);
}

TEST_F(AssetDBTest, FailedValidationFailsAtAcquireAndNeverLoads) {
    // Validation fails at acquire, and loadNow runs no step.
    const AssetRef a = acquire("invalid.png", EAssetType::Texture, true);
    const AssetRecord* r = db().find_record(a);
    EXPECT_EQ(r->status, EAssetStatus::Failed);
    EXPECT_EQ(r->result, EAssetResult::UriNotFound);
    EXPECT_TRUE(kit.trace.empty());
    // Kept without destroy, erased with it.
    EXPECT_EQ(db().release(a, false).status, EAssetStatus::Failed);
    EXPECT_TRUE(recorded(a));
    EXPECT_EQ(db().release(a, true).status, EAssetStatus::Empty);
    EXPECT_FALSE(recorded(a));
}

TEST_F(AssetDBTest, KindWithoutLoaderBecomesReadyWithItsAcquiredData) {
    int payload = 7;
    // AssetParams{4, 9, &payload} are size, aux and data in that order, as the checks below show.
    // Animation has no loader entry here.
    const AssetRef a = acquire("walk", EAssetType::Animation, false, 0x3, AssetParams{4, 9, &payload});
    // Without a loader the asset becomes Ready holding the params given at acquire; load's 0x40 is
    // not added to its flags.
    const AssetRecord r = db().load(a, 0x40);
    EXPECT_EQ(r.status, EAssetStatus::Ready);
    EXPECT_EQ(r.flags, 0x3u) << "flags are not applied without a loader";
    EXPECT_EQ(r.params.data, &payload);
    EXPECT_EQ(r.params.aux, 9u);
    EXPECT_EQ(r.params.size, 4u);
    EXPECT_EQ(db().release(a, true).status, EAssetStatus::Empty);
}

TEST_F(AssetDBTest, AcquireOfAnExistingRecordIgnoresLoadNowFlagsAndParams) {
    const AssetRef a = acquire("a.png", EAssetType::Texture, false, 0x1);
    int payload = 0;
    // A second acquire only adds a reference: its loadNow, flags and params are ignored, so the
    // record stays Created with flags 0x1 and no data.
    EXPECT_EQ(acquire("a.png", EAssetType::Texture, true, 0x2, AssetParams{4, 1, &payload}), a);
    const AssetRecord* r = db().find_record(a);
    EXPECT_EQ(r->status, EAssetStatus::Created);
    EXPECT_EQ(r->flags, 0x1u);
    EXPECT_EQ(r->params.data, nullptr);
    EXPECT_EQ(count(a), 2);
    EXPECT_EQ(db().load(a, 0).status, EAssetStatus::Ready);
    // One release per acquisition: the first drops the count to 1, the second erases.
    db().release(a, true);
    db().release(a, true);
    EXPECT_FALSE(recorded(a));
}

TEST_F(AssetDBTest, AssetsAcquiredDuringALoadBecomeChildrenAndAreReleasedWithIt) {
    kit.sceneChildren["s.json"] = {"a.png", "b.png"};
    // Loading s acquires a.png and b.png, which become its children in acquisition order, each
    // counted once, by s.
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef a = qel::make_asset_ref("a.png", EAssetType::Texture);
    const AssetRef b = qel::make_asset_ref("b.png", EAssetType::Texture);
    EXPECT_EQ(children(s), (std::vector<AssetRef>{a, b}));
    EXPECT_EQ(status(a), EAssetStatus::Ready);
    EXPECT_EQ(count(a), 1);

    // Without destroy the children are released too and stay loaded at count 0.
    db().release(s, false);
    EXPECT_EQ(status(s), EAssetStatus::Ready);
    EXPECT_EQ(count(a), 0);
    EXPECT_EQ(status(a), EAssetStatus::Ready);
    EXPECT_TRUE(children(s).empty());

    // A later acquisition of the kept parent reuses it and records no children.
    EXPECT_EQ(acquire("s.json", EAssetType::Scene, true), s);
    EXPECT_EQ(count(s), 1);
    EXPECT_TRUE(children(s).empty());
    EXPECT_EQ(traced("scene.parse:s.json"), 1u);

    db().release(s, true);
    EXPECT_FALSE(recorded(s));
    // a.png is left at count 0, no longer a child, so destroying s leaves it recorded; it is
    // erased by its own release below.
    EXPECT_TRUE(recorded(a)) << "not a child any more";
    db().release(a, true);
    db().release(b, true);
    EXPECT_EQ(traced("unload:a.png"), 1u);
}

TEST_F(AssetDBTest, ReleaseWithDestroyCascadesThroughNestedLoads) {
    // s loads a.png, whose decode step acquires m.obj, so m is a child of a and not of s.
    kit.sceneChildren["s.json"] = {"a.png"};
    kit.textureChildren = {"m.obj"};
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef a = qel::make_asset_ref("a.png", EAssetType::Texture);
    const AssetRef m = qel::make_asset_ref("m.obj", EAssetType::Mesh);
    // Each acquisition is recorded under the innermost load.
    EXPECT_EQ(children(s), (std::vector<AssetRef>{a}));
    EXPECT_EQ(children(a), (std::vector<AssetRef>{m}));
    EXPECT_EQ(status(m), EAssetStatus::Ready);

    const AssetRecord gone = db().release(s, true);
    EXPECT_EQ(gone.status, EAssetStatus::Empty);
    EXPECT_EQ(gone.params.data, nullptr);
    for (AssetRef r : {s, a, m}) EXPECT_FALSE(recorded(r));
    // The cascade unloads children before their parent, so the scene's own unload is the last
    // entry traced.
    EXPECT_EQ(kit.trace.back(), "unload:s.json") << "children go first";
    EXPECT_EQ(traced("unload:m.obj"), 1u);
    // The destroy cascade also runs the mesh's release hook.
    EXPECT_EQ(traced("release:m.obj"), 1u);
}

TEST_F(AssetDBTest, DuplicateAcquisitionDuringOneLoadAddsNoReference) {
    const AssetRef a = acquire("a.png", EAssetType::Texture, true);
    ASSERT_EQ(count(a), 1);
    // a.png is acquired three times in one load; only the first adds a reference and a child
    // entry.
    kit.sceneChildren["s.json"] = {"a.png", "a.png", "b.png", "a.png"};
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef b = qel::make_asset_ref("b.png", EAssetType::Texture);
    EXPECT_EQ(count(a), 2);
    EXPECT_EQ(children(s), (std::vector<AssetRef>{a, b}));

    db().release(s, true);
    // Destroying the scene takes back only the reference it added, so a stays loaded at its
    // earlier count of 1 while b, held by the scene alone, is erased.
    EXPECT_EQ(count(a), 1) << "the count it had before the load";
    EXPECT_EQ(status(a), EAssetStatus::Ready);
    EXPECT_FALSE(recorded(b));
    EXPECT_EQ(traced("texture.read:a.png"), 1u);
    db().release(a, true);
}

TEST_F(AssetDBTest, AStepThatAcquiresItsOwnAssetGetsTheLoadingRecord) {
    // The scene lists itself, so its children step acquires the record that is still Loading.
    kit.sceneChildren["s.json"] = {"s.json"};
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    EXPECT_EQ(status(s), EAssetStatus::Ready);
    EXPECT_EQ(traced("scene.parse:s.json"), 1u) << "no second load";
    // The self-acquire adds a second reference and a child entry pointing back at s, without
    // loading it a second time.
    EXPECT_EQ(count(s), 2);
    EXPECT_EQ(children(s), (std::vector<AssetRef>{s}));
    db().release(s, true);
    // Its last reference is its own: released with the cycle.
    EXPECT_EQ(db().release(s, true).status, EAssetStatus::Failed);
    EXPECT_FALSE(recorded(s));
}

TEST_F(AssetDBTest, AssetsThatListEachOtherAreReleasedOnce) {
    // a.json loads b.json, whose load acquires a.json (still loading) in turn.
    kit.sceneChildren["a.json"] = {"b.json"};
    kit.sceneChildren["b.json"] = {"a.json"};
    const AssetRef a = acquire("a.json", EAssetType::Scene, true);
    const AssetRef b = qel::make_asset_ref("b.json", EAssetType::Scene);
    EXPECT_EQ(children(a), (std::vector<AssetRef>{b}));
    EXPECT_EQ(children(b), (std::vector<AssetRef>{a}));
    EXPECT_EQ(count(a), 2);
    EXPECT_EQ(count(b), 1);
    db().release(a, true);
    // The first destroying release cascades through b, which releases a again and erases it; this
    // release then finds nothing and returns AssetNotFound.
    const AssetRecord last = db().release(a, true);
    EXPECT_EQ(last.result, EAssetResult::AssetNotFound) << "erased by the inner release";
    EXPECT_FALSE(recorded(a));
    EXPECT_FALSE(recorded(b));
    // Each asset of the cycle is unloaded once.
    EXPECT_EQ(traced("unload:a.json"), 1u);
    EXPECT_EQ(traced("unload:b.json"), 1u);
}

TEST_F(AssetDBTest, ReleaseWithoutDestroyKeepsALoadedAssetForReuse) {
    const AssetRef a = acquire("a.png", EAssetType::Texture, true);
    // Without destroy a loaded asset stays Ready with its data at count zero; acquiring it again
    // reuses it and runs no step.
    const AssetRecord kept = db().release(a, false);
    EXPECT_EQ(kept.status, EAssetStatus::Ready);
    EXPECT_EQ(count(a), 0);
    EXPECT_NE(kept.params.data, nullptr);
    kit.trace.clear();
    EXPECT_EQ(acquire("a.png", EAssetType::Texture, true), a);
    EXPECT_EQ(count(a), 1);
    EXPECT_EQ(status(a), EAssetStatus::Ready);
    EXPECT_TRUE(kit.trace.empty());
    db().release(a, true);
}

TEST_F(AssetDBTest, ReleaseOfAnUnknownReferenceChangesNothing) {
    const AssetRef a = acquire("a.png", EAssetType::Texture);
    // An unknown reference makes release, load, unload and complete return AssetNotFound with kind
    // and file type Unknown, without logging or touching other records.
    const AssetRecord r = db().release(0x1234, true);
    EXPECT_EQ(r.status, EAssetStatus::Failed);
    EXPECT_EQ(r.result, EAssetResult::AssetNotFound);
    EXPECT_EQ(r.kind, EAssetType::Unknown);
    EXPECT_EQ(r.fileType, qel::EAssetFileType::Unknown);
    EXPECT_EQ(db().load(0x1234, 0).result, EAssetResult::AssetNotFound);
    EXPECT_EQ(db().unload(0x1234, true).result, EAssetResult::AssetNotFound);
    EXPECT_EQ(db().complete(0x1234).result, EAssetResult::AssetNotFound);
    EXPECT_EQ(count(a), 1);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(AssetDBTest, AFailingReleaseHookKeepsTheRecordFailed) {
    // The mesh release hook returns AssetWrongState, so a release without destroy fails the
    // record, which stays at count 0; a release with destroy still erases it.
    kit.releaseResult = EAssetResult::AssetWrongState;
    const AssetRef m = acquire("m.obj", EAssetType::Mesh);
    const AssetRecord r = db().release(m, false);
    EXPECT_EQ(r.status, EAssetStatus::Failed);
    EXPECT_EQ(r.result, EAssetResult::AssetWrongState);
    EXPECT_TRUE(recorded(m));
    EXPECT_EQ(count(m), 0);
    EXPECT_EQ(db().release(m, true).status, EAssetStatus::Empty);
    EXPECT_FALSE(recorded(m));
}

TEST_F(AssetDBTest, CompleteAndUnload) {
    const AssetRef m = acquire("m.obj", EAssetType::Mesh);
    // complete acts only on a Ready asset; on a Created one it changes nothing.
    EXPECT_EQ(db().complete(m).status, EAssetStatus::Created) << "only a Ready asset completes";
    db().load(m, 0);
    EXPECT_EQ(db().find_record(m)->stepName, 0u) << "a step registered without a name";
    EXPECT_EQ(db().complete(m).status, EAssetStatus::Complete);
    EXPECT_EQ(traced("complete:m.obj"), 1u);

    // Referenced: only a forced unload unloads it.
    EXPECT_EQ(db().unload(m, false).status, EAssetStatus::Complete);
    EXPECT_EQ(db().unload(m, true).status, EAssetStatus::Created);
    EXPECT_EQ(db().find_record(m)->params.data, nullptr);
    // An unloaded asset loads anew.
    EXPECT_EQ(db().load(m, 0).status, EAssetStatus::Ready);
    EXPECT_EQ(traced("mesh.build:m.obj"), 2u);

    // A failing complete hook marks the asset Failed with that result.
    kit.completeResult = EAssetResult::InvalidData;
    const AssetRecord failed = db().complete(m);
    EXPECT_EQ(failed.status, EAssetStatus::Failed);
    EXPECT_EQ(failed.result, EAssetResult::InvalidData);
    // A failed asset is erased without unloading: free its data as its owner would.
    AssetRecord copy = *db().find_record(m);
    free_data(&copy);
    db().release(m, true);
    EXPECT_FALSE(recorded(m));
}

TEST_F(AssetDBTest, GetDataOfAnAssetThatIsNotLoaded) {
    int payload = 0;
    const AssetRef a = acquire("walk", EAssetType::Animation, false, 0, AssetParams{4, 0, &payload});
    // get_data of an asset without a loader that was never loaded still returns the data given at
    // acquire, and logs one load failure; the test accepts either spelling of that line.
    EXPECT_EQ(db().get_data(a), &payload);
    EXPECT_EQ(log.count("Failed to load asset: walk|tanimation") + log.count("Failed to load asset: walk"), 1u);
    // try_get_data of an asset that is not loaded gives null data and size 0.
    EXPECT_EQ(db().try_get_data(a)->data, nullptr);
    EXPECT_EQ(db().try_get_data(a)->size, 0u);
    // An unknown reference gives null and logs "INVALID_REF" in place of a uri.
    EXPECT_EQ(db().get_data(0x999), nullptr);
    EXPECT_EQ(log.count("Failed to load asset: INVALID_REF"), 1u);
    db().release(a, true);
}

TEST_F(AssetDBTest, ShutdownDestroysWhatIsLeftOnceForEveryReference) {
    kit.sceneChildren["s.json"] = {"a.png"};
    // t.png holds three references and s.json one, and a.png is s.json's child.
    const AssetRef t = acquire("t.png", EAssetType::Texture, true);
    acquire("t.png", EAssetType::Texture);
    acquire("t.png", EAssetType::Texture);
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    log.lines.clear();
    db().shutdown();
    EXPECT_FALSE(db().is_started());
    char line[128];
    std::snprintf(line, sizeof(line), "Auto-destroying asset [%llu] during shutdown: t.png",
                  static_cast<unsigned long long>(t));
    // Shutdown logs one auto-destroy line per remaining reference, so three for t.png. a.png is
    // not logged by itself but is unloaded with its scene: four ASSETDB lines in all.
    EXPECT_EQ(log.count(line), 3u);
    std::snprintf(line, sizeof(line), "Auto-destroying asset [%llu] during shutdown: s.json",
                  static_cast<unsigned long long>(s));
    EXPECT_EQ(log.count(line), 1u);
    EXPECT_EQ(log.texts("ASSETDB").size(), 4u) << "the child goes with its scene";
    EXPECT_EQ(traced("unload:a.png"), 1u);
    EXPECT_EQ(traced("unload:t.png"), 1u);
    EXPECT_EQ(db().find_loader(EAssetType::Texture), nullptr) << "kinds are registered anew after a restart";
    // Restarted so TearDown finds a started database again.
    db().startup();
}

TEST_F(AssetDBTest, DestroyingTheSingletonShutsTheDatabaseDown) {
    acquire("a.png", EAssetType::Texture, true);
    // Destroying the singleton shuts the database down by itself, unloading what is left without
    // the warning for a missing shutdown; a new one is created for TearDown to destroy.
    qel::Singleton<AssetDB>::destroy();
    EXPECT_EQ(traced("unload:a.png"), 1u);
    EXPECT_EQ(log.count("Asset DB was not properly shutdown."), 0u);
    qel::Singleton<AssetDB>::create(allocator());
}

class AssetDBReportTest : public AssetDBTest {
protected:
    // Builds one report line: "---" per depth level plus a space when indented, then kind, the ref
    // as 16 upper-case hex digits, uri, count, status word and size. Depth 2 gives "------ scene
    // [...] = ...".
    std::string line(uint32_t depth, const char* kind, AssetRef ref, const char* uri, int count,
                     const char* status, uint32_t size) {
        std::string indent;
        for (uint32_t i = 0; i < depth; ++i) indent += "---";
        if (depth) indent += " ";
        char buffer[512];
        std::snprintf(buffer, sizeof(buffer), "%s%s [%016llX] = %s, refcnt = %d, status = %s, size = %u bytes",
                      indent.c_str(), kind, static_cast<unsigned long long>(ref), uri, count, status, size);
        return buffer;
    }
    // Clears the log first, so only the lines this report writes under the ASSETDB tag come back.
    std::vector<std::string> report() {
        log.lines.clear();
        db().report();
        return log.texts("ASSETDB");
    }
    const std::string kHead = "--- Asset DB Report ------------";
    const std::string kFoot = "---------------------------------";
};

TEST_F(AssetDBReportTest, SceneWithTwoTextures) {
    // The scene's 8 bytes come from parse and each texture's 4 from read; children are indented
    // one level below the scene.
    kit.sceneChildren["s.json"] = {"a.png", "b.png"};
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef a = qel::make_asset_ref("a.png", EAssetType::Texture);
    const AssetRef b = qel::make_asset_ref("b.png", EAssetType::Texture);
    const uint8_t mask = qel::log_globals::get_level_mask();
    EXPECT_EQ(report(), (std::vector<std::string>{kHead, line(0, "scene", s, "s.json", 1, "Ready", 8),
                                                  line(1, "texture", a, "a.png", 1, "Ready", 4),
                                                  line(1, "texture", b, "b.png", 1, "Ready", 4), kFoot}));
    // The report leaves the log level mask as it found it.
    EXPECT_EQ(qel::log_globals::get_level_mask(), mask);
    db().release(s, true);
}

TEST_F(AssetDBReportTest, StatusWordsAndErasedChildren) {
    kit.sceneChildren["s.json"] = {"a.png", "m.obj"};
    // Both children fail at decode. m.obj is not ".json", so scene_children acquires it as a
    // Texture, and its failing step freed its data, giving size 0.
    kit.failStep = "texture.decode";
    const AssetRef s = acquire("s.json", EAssetType::Scene, true);
    const AssetRef a = qel::make_asset_ref("a.png", EAssetType::Texture);
    const AssetRef m = qel::make_asset_ref("m.obj", EAssetType::Texture);
    const AssetRef c = acquire("c.png", EAssetType::Texture);
    // A child erased behind its parent's back.
    db().release(a, true);
    char invalid[64];
    std::snprintf(invalid, sizeof(invalid), "--- INVALID ASSET REF: %llu", static_cast<unsigned long long>(a));
    const std::vector<std::string> lines = report();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], kHead);
    EXPECT_EQ(lines[5], kFoot);
    const std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
    const std::vector<std::string> sceneTree = {line(0, "scene", s, "s.json", 1, "Ready", 8), invalid,
                                                line(1, "texture", m, "m.obj", 1, "Failed", 0)};
    const std::string created = line(0, "texture", c, "c.png", 1, "Created", 0);
    // Roots come in table order.
    const bool sceneFirst = body[0] == sceneTree[0];
    const std::vector<std::string> expected =
        sceneFirst ? std::vector<std::string>{sceneTree[0], sceneTree[1], sceneTree[2], created}
                   : std::vector<std::string>{created, sceneTree[0], sceneTree[1], sceneTree[2]};
    EXPECT_EQ(body, expected);
    db().release(s, true);
    db().release(c, true);
}

TEST_F(AssetDBReportTest, AnAssetThatIsItsOwnDescendantEndsTheReport) {
    // A scene whose sub-scene names it again.
    kit.sceneChildren["top.json"] = {"sub.json"};
    kit.sceneChildren["sub.json"] = {"top.json"};
    const AssetRef top = acquire("top.json", EAssetType::Scene, true);
    const AssetRef sub = qel::make_asset_ref("sub.json", EAssetType::Scene);
    const std::vector<std::string> lines = report();
    ASSERT_EQ(lines.size(), 5u);
    // Neither is a root; the report still shows them, each cycle cut where it closes.
    const std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
    const std::string t0 = line(0, "scene", top, "top.json", 2, "Ready", 8);
    const std::string t1 = line(1, "scene", top, "top.json", 2, "Ready", 8);
    const std::string t2 = line(2, "scene", top, "top.json", 2, "Ready", 8);
    const std::string s0 = line(0, "scene", sub, "sub.json", 1, "Ready", 8);
    const std::string s1 = line(1, "scene", sub, "sub.json", 1, "Ready", 8);
    const std::string s2 = line(2, "scene", sub, "sub.json", 1, "Ready", 8);
    // Whichever comes first in the table is shown with the other below it, and
    // the first again where the cycle closes; the other is not repeated.
    if (body[0] == t0) {
        EXPECT_EQ(body, (std::vector<std::string>{t0, s1, t2}));
    } else {
        EXPECT_EQ(body, (std::vector<std::string>{s0, t1, s2}));
    }
    // One asset's report stops at the cycle as well.
    log.lines.clear();
    // report_asset starts at the given depth (1 here); at the current mask nothing is written.
    db().report_asset(top, 1);
    EXPECT_EQ(log.texts("ASSETDB").size(), 0u) << "the report alone widens the mask";
    // With the wider mask, the same call writes top at depth 1, sub at 2 and top again at 3,
    // stopping there. The mask is then set to 0x0C.
    qel::log_globals::set_level_mask(0x0F);
    db().report_asset(top, 1);
    qel::log_globals::set_level_mask(0x0C);
    EXPECT_EQ(log.texts("ASSETDB"),
              (std::vector<std::string>{t1, line(2, "scene", sub, "sub.json", 1, "Ready", 8),
                                        line(3, "scene", top, "top.json", 2, "Ready", 8)}));
    // The cycle is destroyed by a shutdown and a restart before TearDown runs.
    db().shutdown();
    db().startup();
}

}  // namespace
