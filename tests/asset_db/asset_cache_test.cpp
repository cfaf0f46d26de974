/*
 * Tests the asset cache against a temporary directory through a texture kind whose "read" step
 * takes the source file's bytes and whose cache hooks store them as "QTEX" followed by those
 * bytes, so the recorded steps show whether a load came from the source or from a cache file. Each
 * test gets fresh database and cache singletons, a cache root named "cache" inside the temporary
 * directory, and a source "a.png" holding "pixels" with its write time set to 1000 seconds, which
 * keeps cache paths predictable because they include that time. The tests cover path naming, hits
 * and misses, corrupt files, caching off or without a root, failed writes, and clearing, including
 * roots the cache must refuse to clear.
 */
#include "asset_db/asset_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asset_db/asset_db.h"
#include "asset_db/path_utils.h"
#include "asset_test_env.h"
#include "core/singleton.h"

namespace {

using asset_test::AssetTest;
using asset_test::read_all;
using asset_test::write_all;
using asset_test::TempDir;
using qel::AssetCache;
using qel::AssetDB;
using qel::AssetParams;
using qel::AssetRecord;
using qel::AssetRef;
using qel::EAssetResult;
using qel::EAssetStatus;
using qel::EAssetType;

// Points at the running fixture's step list between SetUp and TearDown and is null otherwise; the
// hooks are plain functions, so this is how they report what ran.
std::vector<std::string>* gSteps = nullptr;

// Valid only between the create calls in SetUp and the destroy calls in TearDown.
AssetDB& db() { return *qel::Singleton<AssetDB>::get(); }
AssetCache& cache() { return *qel::Singleton<AssetCache>::get(); }

// A texture kind whose object is the source file's bytes and whose cached form
// is "QTEX" followed by them.
EAssetResult read_source(const char* uri, AssetRecord* record, uint32_t, uint32_t) {
    // Recorded before reading, so a failed read still shows as a step. On success the record's
    // params take the block's bytes, allocated from the database's allocator, which unload_hook
    // later gives back.
    gSteps->push_back(std::string("read:") + uri);
    qel::FileBlock block;
    const qel::EFileResult r = qel::read_file(uri, block, db().allocator());
    if (r != qel::EFileResult::Success) return qel::file_result_to_asset_result(r);
    record->params.size = static_cast<uint32_t>(block.size);
    record->params.data = block.data;
    return EAssetResult::Success;
}
// Null data is refused with InvalidData. For "pixels" (6 bytes) the cached form is 10 bytes,
// "QTEXpixels", which AHitSkipsTheSteps reads back from disk.
EAssetResult write_cache_hook(const char*, AssetRecord* record) {
    if (!record->params.data) return EAssetResult::InvalidData;
    const uint32_t size = record->params.size + 4;
    auto* bytes = static_cast<char*>(db().allocator()->allocate(size, 8));
    std::memcpy(bytes, "QTEX", 4);
    std::memcpy(bytes + 4, record->params.data, record->params.size);
    record->params.size = size;
    record->params.data = bytes;
    return EAssetResult::Success;
}
// The step is recorded before the tag check, so a rejected file still counts; the corrupt-file
// test counts on that. A valid file has its 4-byte tag stripped into a new allocation and the
// cached bytes freed: 10 bytes "QTEXpixels" become the 6-byte object "pixels".
EAssetResult read_cache_hook(const char*, AssetRecord* record) {
    gSteps->push_back("read_cache");
    if (record->params.size < 4 || std::memcmp(record->params.data, "QTEX", 4) != 0) {
        return EAssetResult::InvalidData;  // the bytes stay for the database to free
    }
    const uint32_t size = record->params.size - 4;
    void* object = db().allocator()->allocate(size, 8);
    std::memcpy(object, static_cast<char*>(record->params.data) + 4, size);
    db().allocator()->deallocate(record->params.data);
    record->params.size = size;
    record->params.data = object;
    return EAssetResult::Success;
}
// Clears data and size after freeing, so the record is left with no object.
EAssetResult unload_hook(const char*, AssetRecord* record) {
    db().allocator()->deallocate(record->params.data);
    record->params.data = nullptr;
    record->params.size = 0;
    return EAssetResult::Success;
}

// Sets both access and modification time to whole seconds. A failed ASSERT here returns only from
// this helper, not from the calling test.
void set_mtime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
// Sorted so that comparisons with expected lists do not depend on the order the directory is
// listed in.
std::vector<std::string> list(const std::string& dir) {
    qel::Vector<qel::String> files(qel::memory_globals::system_allocator());
    qel::list_files_with_extension(dir.c_str(), files, nullptr);
    std::vector<std::string> out;
    for (const qel::String& f : files) out.push_back(f.c_str());
    std::sort(out.begin(), out.end());
    return out;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class AssetCacheTest : public AssetTest {
protected:
    // gSteps is set before any hook can run, the loader entry is only reached once the database
    // exists, and the root is set before caching is switched on.
    void SetUp() override {
        AssetTest::SetUp();
        gSteps = &steps;
        qel::Singleton<AssetDB>::create(allocator());
        qel::Singleton<AssetCache>::create(allocator());
        qel::AssetLoaderEntry& texture = db().loader_entry(EAssetType::Texture);
        texture.read_cache = read_cache_hook;
        texture.write_cache = write_cache_hook;
        texture.unload = unload_hook;
        db().register_asset_step(EAssetType::Texture, "read", read_source);
        root = dir.file("cache");
        cache().set_cache_root(root.c_str());
        db().set_cache_enabled(true);
        source = dir.file("a.png");
        write_all(source, "pixels");
        set_mtime(source, 1000);
    }
    // Destroys the singletons in the reverse of their creation order before dropping the step
    // pointer.
    void TearDown() override {
        qel::Singleton<AssetCache>::destroy();
        qel::Singleton<AssetDB>::destroy();
        gSteps = nullptr;
        AssetTest::TearDown();
    }

    // Takes the source's current write time, so after set_mtime it names the file a load of the
    // new contents would use.
    std::string cache_file(AssetRef ref, const std::string& uri, uint32_t flags) {
        qel::String path(allocator());
        EXPECT_TRUE(
            cache().build_cache_path(path, ref, EAssetType::Texture, qel::get_file_write_time(uri.c_str()), flags));
        return path.c_str();
    }
    // Acquires, loads and returns what the asset holds; destroys it again.
    std::string load_once(const std::string& uri, uint32_t flags = 0) {
        const AssetRef ref = db().acquire(uri.c_str(), EAssetType::Texture, -1, AssetParams{}, flags, true);
        const AssetRecord* r = db().find_record(ref);
        // The bytes are copied out before the release below, which unloads the asset and frees its
        // object.
        std::string bytes = r->status == EAssetStatus::Ready
                                ? std::string(static_cast<const char*>(r->params.data), r->params.size)
                                : std::string("<") + qel::asset_status_name(r->status) + ">";
        db().release(ref, true);
        return bytes;
    }

    TempDir dir;
    std::string root;
    std::string source;
    std::vector<std::string> steps;
};

// The expected paths show the naming: root, then "textures" for textures and "other" for every
// other kind, then the reference as 16 hex digits, the write time in hex without padding, the
// flags as 8 hex digits, and ".texbin" or ".bin". A root ending in "/" gets another one, giving
// "r//other".
TEST_F(AssetCacheTest, FileNames) {
    const struct {
        const char* root;
        EAssetType kind;
        uint64_t t;
        uint32_t flags;
        const char* path;
    } cases[] = {
        {"r", EAssetType::Texture, 0x1DA2F, 5, "r/textures/00000000000000AB_1DA2F_00000005.texbin"},
        {"r", EAssetType::Mesh, 0x1DA2F, 5, "r/other/00000000000000AB_1DA2F_00000005.bin"},
        {"r/", EAssetType::Unknown, 1, 0xFFFFFFFF, "r//other/00000000000000AB_1_FFFFFFFF.bin"},
        {"__cache", EAssetType::IBL, 0xFEDCBA9876543210ull, 0, "__cache/other/00000000000000AB_FEDCBA9876543210_00000000.bin"},
    };
    for (const auto& c : cases) {
        cache().set_cache_root(c.root);
        qel::String path(allocator());
        EXPECT_TRUE(cache().build_cache_path(path, 0xAB, c.kind, c.t, c.flags));
        EXPECT_STREQ(path.c_str(), c.path);
    }
}

// A newly made cache uses "__cache", not the root SetUp set on the previous instance.
TEST_F(AssetCacheTest, TheProcessCacheStartsUnderCacheDirectory) {
    qel::Singleton<AssetCache>::destroy();
    qel::Singleton<AssetCache>::create(allocator());
    EXPECT_STREQ(cache().cache_root(), "__cache");
}

// Only the flags a file was written with hit: flags 4 is found, flags 0 is not. A failed read logs
// the path it tried, while deleting an absent file returns false without logging, also on the
// second delete of the same file.
TEST_F(AssetCacheTest, WriteReadAndDeleteOneFile) {
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    EXPECT_FALSE(cache().cache_contains(source.c_str(), ref, EAssetType::Texture, 4));
    char bytes[] = "QTEXdata";
    EXPECT_EQ(cache().write_to_cache(source.c_str(), ref, EAssetType::Texture, 4, AssetParams{8, 0, bytes}),
              EAssetResult::Success);
    EXPECT_EQ(read_all(cache_file(ref, source, 4)), "QTEXdata");
    EXPECT_TRUE(cache().cache_contains(source.c_str(), ref, EAssetType::Texture, 4));
    EXPECT_FALSE(cache().cache_contains(source.c_str(), ref, EAssetType::Texture, 0));

    AssetParams read;
    EXPECT_EQ(cache().read_from_cache(source.c_str(), ref, EAssetType::Texture, 4, read), EAssetResult::Success);
    ASSERT_EQ(read.size, 8u);
    EXPECT_EQ(std::string(static_cast<char*>(read.data), 8), "QTEXdata");
    db().allocator()->deallocate(read.data);

    EXPECT_EQ(cache().read_from_cache(source.c_str(), ref, EAssetType::Texture, 0, read), EAssetResult::UriNotFound);
    EXPECT_EQ(log.count("Failed to read cache file: " + cache_file(ref, source, 0)), 1u);

    log.lines.clear();
    EXPECT_FALSE(cache().delete_from_cache(source.c_str(), ref, EAssetType::Texture, 0));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(cache().delete_from_cache(source.c_str(), ref, EAssetType::Texture, 4));
    EXPECT_FALSE(exists(cache_file(ref, source, 4)));
    EXPECT_FALSE(cache().delete_from_cache(source.c_str(), ref, EAssetType::Texture, 4));
}

// A missing source has no write time, so every cache call fails, the write with InvalidData, the
// load ends "<Failed>", no root directory is made and nothing is logged.
TEST_F(AssetCacheTest, AnAssetWithoutDatedSourceIsNeverCached) {
    const std::string missing = dir.file("missing.png");
    const AssetRef ref = qel::make_asset_ref(missing.c_str(), EAssetType::Texture);
    char bytes[] = "QTEX";
    AssetParams read;
    EXPECT_FALSE(cache().cache_contains(missing.c_str(), ref, EAssetType::Texture, 0));
    EXPECT_EQ(cache().read_from_cache(missing.c_str(), ref, EAssetType::Texture, 0, read), EAssetResult::UriNotFound);
    EXPECT_EQ(cache().write_to_cache(missing.c_str(), ref, EAssetType::Texture, 0, AssetParams{4, 0, bytes}),
              EAssetResult::InvalidData);
    EXPECT_FALSE(cache().delete_from_cache(missing.c_str(), ref, EAssetType::Texture, 0));
    EXPECT_EQ(load_once(missing), "<Failed>");
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(log.lines.empty());
}

// The first load runs the read step and writes "QTEXpixels"; the second runs only the read_cache
// hook and leaves one file in the directory.
TEST_F(AssetCacheTest, AHitSkipsTheSteps) {
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    EXPECT_EQ(load_once(source), "pixels");
    EXPECT_EQ(steps, (std::vector<std::string>{"read:" + source}));
    EXPECT_EQ(read_all(cache_file(ref, source, 0)), "QTEXpixels");

    steps.clear();
    EXPECT_EQ(load_once(source), "pixels");
    EXPECT_EQ(steps, (std::vector<std::string>{"read_cache"}));
    EXPECT_EQ(list(root + "/textures").size(), 1u) << "a hit writes nothing";
}

// Changing the write time from 1000 to 2000 changes the path, so the old file misses and stays on
// disk beside the new one.
TEST_F(AssetCacheTest, ASourceChangeOrOtherFlagsMiss) {
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    load_once(source);
    const std::string first = cache_file(ref, source, 0);

    write_all(source, "newer");
    set_mtime(source, 2000);
    steps.clear();
    EXPECT_EQ(load_once(source), "newer");
    EXPECT_EQ(steps, (std::vector<std::string>{"read:" + source}));
    const std::string second = cache_file(ref, source, 0);
    EXPECT_NE(first, second);
    std::vector<std::string> both = {first, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(list(root + "/textures"), both) << "the old file stays";

    // sRGB as a load flag, then as the kind's default: each its own file.
    steps.clear();
    EXPECT_EQ(load_once(source, qel::asset_flags::kTextureSrgb), "newer");
    // A default flag for the kind changes the flags of a load that passes none, so that load
    // misses as well; each of the two loads runs the read step once and leaves its own file.
    db().set_type_flags(qel::asset_flags::kTextureMips, EAssetType::Texture);
    EXPECT_EQ(load_once(source), "newer");
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_TRUE(exists(cache_file(ref, source, 4)));
    EXPECT_TRUE(exists(cache_file(ref, source, 1)));
}

TEST_F(AssetCacheTest, ACorruptCacheFileFallsBackToTheSource) {
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    load_once(source);
    const std::string file = cache_file(ref, source, 0);
    // "garbage" reaches the hook, which rejects it, so the steps are read_cache then read; the
    // empty file skips the hook, leaving only read. Either way the source's result is written back
    // over the file.
    for (const char* bytes : {"garbage", ""}) {
        write_all(file, bytes);
        steps.clear();
        EXPECT_EQ(load_once(source), "pixels") << bytes;
        const size_t reads = std::string(bytes).empty() ? 0u : 1u;  // an empty file never reaches the hook
        EXPECT_EQ(steps.size(), reads + 1) << bytes;
        EXPECT_EQ(steps.back(), "read:" + source);
        EXPECT_EQ(read_all(file), "QTEXpixels") << "rewritten from the source";
    }
}

// With caching off a load still succeeds and the root is never created.
TEST_F(AssetCacheTest, CachingOffOrNoRootTouchesNothing) {
    db().set_cache_enabled(false);
    EXPECT_EQ(load_once(source), "pixels");
    EXPECT_FALSE(exists(root));

    db().set_cache_enabled(true);
    // With no root every call fails, a load still succeeds, nothing appears under the root or at
    // "/textures", and delete and clear each log once that the root is not set.
    cache().set_cache_root(nullptr);
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    char bytes[] = "QTEX";
    AssetParams read;
    EXPECT_FALSE(cache().cache_contains(source.c_str(), ref, EAssetType::Texture, 0));
    EXPECT_EQ(cache().read_from_cache(source.c_str(), ref, EAssetType::Texture, 0, read), EAssetResult::UriNotFound);
    EXPECT_NE(cache().write_to_cache(source.c_str(), ref, EAssetType::Texture, 0, AssetParams{4, 0, bytes}),
              EAssetResult::Success);
    EXPECT_FALSE(exists("/textures"));
    EXPECT_EQ(load_once(source), "pixels");
    EXPECT_FALSE(exists(root));
    EXPECT_FALSE(exists("/textures"));

    log.lines.clear();
    EXPECT_FALSE(cache().delete_from_cache(source.c_str(), ref, EAssetType::Texture, 0));
    cache().clear_cache(EAssetType::Unknown);
    EXPECT_EQ(log.count("Cache root not set, cannot delete from cache"), 1u);
    EXPECT_EQ(log.count("Cache root not set, cannot clear cache"), 1u);
}

TEST_F(AssetCacheTest, AFailedCacheWriteNeverFailsTheAsset) {
    // A regular file sits where the root's parent directory should be, so the cache directory
    // cannot be created.
    write_all(dir.file("blocker"), "a file where the cache directory should go");
    const std::string blocked = dir.file("blocker/cache");
    cache().set_cache_root(blocked.c_str());
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    char bytes[] = "QTEX";
    EXPECT_EQ(cache().write_to_cache(source.c_str(), ref, EAssetType::Texture, 0, AssetParams{4, 0, bytes}),
              EAssetResult::UriNotFound);
    EXPECT_EQ(log.count("Failed to create cache directory for: " + cache_file(ref, source, 0)), 1u);
    EXPECT_EQ(log.lines.back().level, qel::LOG_ERROR);
    // The load still returns the source's bytes; the log line appears a second time because the
    // load tries the cache write again.
    EXPECT_EQ(load_once(source), "pixels");
    EXPECT_EQ(log.count("Failed to create cache directory for: " + cache_file(ref, source, 0)), 2u);
}

// Clearing one kind removes only its subdirectory ("other" for meshes); clearing Unknown removes
// the whole root but not the source. Repeated clears of absent directories log nothing.
TEST_F(AssetCacheTest, ClearingByKindAndWhole) {
    const AssetRef ref = qel::make_asset_ref(source.c_str(), EAssetType::Texture);
    char bytes[] = "QTEX";
    ASSERT_EQ(cache().write_to_cache(source.c_str(), ref, EAssetType::Texture, 0, AssetParams{4, 0, bytes}),
              EAssetResult::Success);
    ASSERT_EQ(cache().write_to_cache(source.c_str(), ref, EAssetType::Mesh, 0, AssetParams{4, 0, bytes}),
              EAssetResult::Success);
    cache().clear_cache(EAssetType::Mesh);
    EXPECT_FALSE(exists(root + "/other"));
    EXPECT_TRUE(exists(root + "/textures"));
    cache().clear_cache(EAssetType::Mesh);  // already gone: nothing to say
    cache().clear_cache(EAssetType::Unknown);
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(source));
    cache().clear_cache(EAssetType::Unknown);  // no root directory: nothing to do
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(AssetCacheTest, ClearingRefusesRootsThatNameTooMuch) {
    // Run where a wrong removal would only hit the temporary directory.
    char previous[4096];
    // The working directory is saved here and restored at the end; the relative roots below
    // resolve inside the temporary directory, ".." to its parent.
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    write_all(dir.file("keep.txt"), "keep");
    ASSERT_EQ(mkdir(dir.file("textures").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("other").c_str(), 0777), 0);
    const struct {
        const char* root;
        EAssetType kind;
    } cases[] = {
        {".", EAssetType::Unknown}, {"./", EAssetType::Unknown},  {"./.", EAssetType::Texture},
        {".", EAssetType::Mesh},    {"x/..", EAssetType::Unknown}, {"..", EAssetType::Mesh},
        // The file-system root only with a kind: a failure would look for "/other".
        {"/", EAssetType::Mesh},    {"//", EAssetType::Mesh},      {"/.", EAssetType::Mesh},
    };
    // Each root resolves to the working directory, its parent or the file-system root, so each
    // must log one refusal and leave the three entries made above in place.
    for (const auto& c : cases) {
        log.lines.clear();
        cache().set_cache_root(c.root);
        cache().clear_cache(c.kind);
        EXPECT_EQ(log.count(std::string("Refusing to clear the cache at root: ") + c.root), 1u) << c.root;
        EXPECT_TRUE(exists(dir.file("keep.txt"))) << c.root;
        EXPECT_TRUE(exists(dir.file("textures"))) << c.root;
        EXPECT_TRUE(exists(dir.file("other"))) << c.root;
    }
    // A named directory below the working directory is fine.
    cache().set_cache_root("./other/..//textures/.");
    log.lines.clear();
    cache().clear_cache(EAssetType::Unknown);
    EXPECT_FALSE(exists(dir.file("textures")));
    EXPECT_TRUE(log.lines.empty());
    ASSERT_EQ(chdir(previous), 0);
}

}  // namespace
