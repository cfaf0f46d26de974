/*
 * Exercises the registered gaussian field loader end to end through the asset database: test files
 * are written into a temporary directory, acquired as GaussianField assets, inspected through
 * their records, then released. The fixture's write, load and field helpers are used in that order
 * by every test, and each record is released with the same flag it was acquired with. The tests
 * cover successful PLY and SPZ loads, unload followed by reload from a changed file, and the
 * status, result code, cleared data and ASSETDB log lines left by each kind of failure.
 */
#include "importers/gaussian_field_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "processing/asset_db_fixture.h"
#include "processing/gaussian_splat.h"
#include "splat_fixtures.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

class GaussianFieldAsset : public test::AssetDbTest {
protected:
    // The loader is registered on the fixture's database before any test acquires a GaussianField
    // asset, and a temp directory that could not be created stops the test before any file is
    // written.
    void SetUp() override {
        AssetDbTest::SetUp();
        register_gaussian_field_loader(db());
        ASSERT_TRUE(dir.made());
    }
    // Writes bytes into the temp directory under name, replacing any earlier file of that name, so
    // a test can change a file between loads; empty bytes still leave an empty file on disk.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.file(name);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    AssetRef load(const std::string& path) {
        return db().acquire(path.c_str(), EAssetType::GaussianField, -1, AssetParams{}, 0, true);
    }
    // Reads the loaded field straight from the record's params; once the record is unloaded or
    // failed, params.data is null and the result is null.
    const GaussianField* field(AssetRef ref) {
        return static_cast<const GaussianField*>(db().find_record(ref)->params.data);
    }
    test::TempDir dir{"qel_gaussian_field"};
};

// Little-endian PLY with count splat vertices, 24 f_rest properties and normal properties.
std::vector<uint8_t> ply_file(size_t count) {
    return test::write_ply(test::PlyFormat::LittleEndian, {test::splat_vertices(count, 24, true)});
}

// Gzipped SPZ payload holding count default-constructed splats.
std::vector<uint8_t> spz_file(size_t count) {
    return test::gzip_bytes(test::spz_payload(2, 1, 12, std::vector<test::SpzSplat>(count)));
}

TEST_F(GaussianFieldAsset, PlyAndSpzFilesLoadAsFields) {
    const struct {
        std::string name;
        std::vector<uint8_t> bytes;
        uint32_t count;
    } files[] = {
        {"splats.ply", ply_file(5), 5},
        {"splats.spz", spz_file(4), 4},
        {"container.spz", test::spz_container(3, 12, std::vector<test::SpzSplat>(6)), 6},
        {"UPPER.PLY", ply_file(2), 2},
    };
    for (const auto& f : files) {
        const AssetRef ref = load(write(f.name, f.bytes));
        const AssetRecord* record = db().find_record(ref);
        ASSERT_EQ(record->status, EAssetStatus::Ready) << f.name;
        // Each loaded record reports the same params size for both PLY and SPZ sources.
        EXPECT_EQ(record->params.size, 32u);
        ASSERT_NE(field(ref), nullptr);
        EXPECT_EQ(field(ref)->splats.size(), f.count) << f.name;
        db().release(ref, true);
    }
}

TEST_F(GaussianFieldAsset, UnloadFreesTheSplatsAndReloadReadsTheFileAgain) {
    // The file is overwritten at the same path below, so the second splat count can only come from
    // reading the file again.
    const std::string path = write("field.ply", ply_file(3));
    const AssetRef ref = load(path);
    ASSERT_EQ(field(ref)->splats.size(), 3u);

    // Unloading returns the record to Created and clears its data and size, while the ref itself
    // stays valid for a later load.
    const AssetRecord unloaded = db().unload(ref, true);
    EXPECT_EQ(unloaded.status, EAssetStatus::Created);
    EXPECT_EQ(db().find_record(ref)->params.data, nullptr);
    EXPECT_EQ(db().find_record(ref)->params.size, 0u);

    write("field.ply", ply_file(7));
    const AssetRecord reloaded = db().load(ref, 0);
    ASSERT_EQ(reloaded.status, EAssetStatus::Ready);
    EXPECT_EQ(field(ref)->splats.size(), 7u);
    db().release(ref, true);
}

TEST_F(GaussianFieldAsset, FailuresLeaveAFailedRecordWithoutData) {
    const std::string badPly = write("broken.ply", {'p', 'l', 'y', '\n', 'x'});
    const std::string badSpz = write("broken.spz", {1, 2, 3, 4});
    const std::string otherType = write("splats.txt", ply_file(2));
    // The empty file exists, so it fails with InvalidData and logs nothing, unlike the missing
    // path, which gives UriNotFound.
    const std::string empty = write("empty.ply", {});
    const struct {
        std::string path;
        EAssetResult result;
        std::vector<std::string> errors;  // ASSETDB error lines, in order
    } cases[] = {
        {dir.file("missing.ply"), EAssetResult::UriNotFound, {}},
        {empty, EAssetResult::InvalidData, {}},
        {badPly, EAssetResult::InvalidData, {"Failed to parse gaussian splat from buffer: " + badPly}},
        {badSpz, EAssetResult::InvalidData, {"Failed to parse gaussian splat from buffer: " + badSpz}},
        {otherType,
         EAssetResult::InvalidData,
         {"Unsupported gaussian splat format for: " + otherType, "Failed to parse gaussian splat from buffer: " + otherType}},
    };
    for (const auto& c : cases) {
        // A new logger for each case keeps the compared ASSETDB lines to those of that single
        // load.
        test::ScopedRecordingLogger log;
        const AssetRef ref = load(c.path);
        const AssetRecord* record = db().find_record(ref);
        EXPECT_EQ(record->status, EAssetStatus::Failed) << c.path;
        EXPECT_EQ(record->result, c.result) << c.path;
        EXPECT_EQ(record->params.data, nullptr) << c.path;
        EXPECT_EQ(record->params.size, 0u) << c.path;
        EXPECT_EQ(log->texts("ASSETDB"), c.errors) << c.path;
        db().release(ref, true);
    }
}

}  // namespace
}  // namespace qel
