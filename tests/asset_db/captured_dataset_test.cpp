/*
 * Tests loading, parsing and saving of captured datasets. A directory holding transforms.json is
 * acquired through the AssetDB singleton with the captured dataset loader registered, and the
 * resulting record carries either the parsed CapturedDataset or a failure result with the name of
 * the step that failed. The fixture creates the singleton before each test, then releases every
 * acquired ref and destroys it afterwards, so datasets are freed before the fixture's leak check.
 * Parser tests call parse_transforms_json directly on scratch memory, and writer tests compare
 * output with golden text or read it back.
 */
#include "asset_db/captured_dataset.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "asset_db/asset_db.h"
#include "asset_db/captured_dataset_loader.h"
#include "asset_test_env.h"
#include "core/file_utils.h"
#include "core/linear_allocator.h"
#include "core/singleton.h"

namespace {

using asset_test::AssetTest;
using asset_test::data_path;
using asset_test::read_all;
using asset_test::write_all;
using asset_test::TempDir;
using namespace qel;

class CapturedDatasetTest : public AssetTest {
protected:
    // Info lines are enabled so the loader's "Loaded dataset" summary can be counted. The loader
    // is registered on each new database, since the singleton is created anew for every test.
    void SetUp() override {
        AssetTest::SetUp();
        log.set_level_mask(LOG_INFO | LOG_WARNING | LOG_ERROR);
        Singleton<AssetDB>::create(allocator());
        register_captured_dataset_loader(*Singleton<AssetDB>::get());
    }
    void TearDown() override {
        // Every ref taken by `load` is released before the singleton is destroyed, so no record
        // outlives its database.
        for (AssetRef ref : refs) Singleton<AssetDB>::get()->release(ref, true);
        Singleton<AssetDB>::destroy();
        AssetTest::TearDown();
    }

    // Acquires and loads the dataset at `dir`; the record as it ends.
    AssetRecord load(const std::string& dir) {
        AssetDB& db = *Singleton<AssetDB>::get();
        const AssetRef ref = db.acquire(dir.c_str(), EAssetType::CapturedDataset, -1, AssetParams(), 0, true);
        // Every ref is kept, including those of failed loads, so TearDown releases them all.
        refs.push_back(ref);
        // Returns a copy of the record, so a test sees it as it was at this point even after a
        // later unload.
        return *db.find_record(ref);
    }

    EAssetResult parse(const std::string& text, CapturedDataset& dataset) {
        // The scope supplies scratch memory for parsing only. The dataset keeps its own allocator,
        // so its strings and frames outlive the scope, as WriteThenReadKeepsEverythingButTheModel
        // relies on.
        LinearAllocatorScope scope;
        return parse_transforms_json(text.c_str(), dataset, scope.allocator());
    }

    std::vector<AssetRef> refs;
};

TEST_F(CapturedDatasetTest, LoadsADatasetDirectory) {
    const AssetRecord record = load(data_path("dataset"));
    ASSERT_EQ(record.status, EAssetStatus::Ready);
    EXPECT_EQ(record.stepName, intern_string("load_captured_dataset"));
    EXPECT_EQ(record.params.size, sizeof(CapturedDataset));
    // params.data points at the CapturedDataset held by the record; its size was checked against
    // the struct just above.
    const auto* d = static_cast<const CapturedDataset*>(record.params.data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->camera_angle_x, 0.75f);
    EXPECT_EQ(d->fl_y, 1101.0f);
    EXPECT_EQ(d->k2, -0.002f);
    EXPECT_EQ(d->k3, 0.0f);
    EXPECT_EQ(d->p1, 0.0005f);
    EXPECT_TRUE(d->is_fisheye);
    EXPECT_EQ(d->cx, 400.0f);
    EXPECT_EQ(d->aabb_scale, 16.0f);
    EXPECT_STREQ(d->camera_model.c_str(), "radial");
    ASSERT_EQ(d->frames.size(), 2u);
    EXPECT_STREQ(d->frames[0].file_path.c_str(), "images/0001.png");
    EXPECT_EQ(d->frames[0].sharpness, 31.5f);
    // The matrix is stored column by column: the file's row r, column c lands at index r + 4·c, so
    // indices 12 to 14 hold the last column.
    EXPECT_EQ(d->frames[0].transform_matrix[12], 5.0f);
    EXPECT_EQ(d->frames[0].transform_matrix[13], 6.0f);
    EXPECT_EQ(d->frames[0].transform_matrix[14], 7.0f);
    EXPECT_EQ(d->frames[0].transform_matrix[15], 1.0f);
    // Three rows: row 3 stays zero.
    EXPECT_EQ(d->frames[1].transform_matrix[4], -1.0f);
    // 2.5 is row 1, column 3 in the file, which gives index 1 + 4·3 = 13.
    EXPECT_EQ(d->frames[1].transform_matrix[13], 2.5f);
    EXPECT_EQ(d->frames[1].transform_matrix[3], 0.0f);
    EXPECT_EQ(d->frames[1].transform_matrix[15], 0.0f);
    // A frame with no sharpness member keeps 0.
    EXPECT_EQ(d->frames[1].sharpness, 0.0f);
    // The summary line reports the frame count and the width by height read from the file.
    EXPECT_EQ(log.count("Loaded dataset with 2 frames (800x600)"), 1u);

    // Unloading destroys the dataset; the leak check at the end covers its memory.
    const AssetRecord unloaded = Singleton<AssetDB>::get()->unload(refs[0], true);
    // Unloading returns the record to Created and clears its data pointer, while the ref stays
    // acquired for TearDown to release.
    EXPECT_EQ(unloaded.status, EAssetStatus::Created);
    EXPECT_EQ(unloaded.params.data, nullptr);
}

TEST_F(CapturedDatasetTest, ReadFailures) {
    TempDir dir;
    const std::string empty = dir.file("empty");
    const std::string broken = dir.file("broken");
    const std::string blank = dir.file("blank");
    const std::string list = dir.file("list");
    for (const std::string& d : {empty, broken, blank, list}) ::mkdir(d.c_str(), 0755);
    write_all(broken + "/transforms.json", "{\"w\": 800,,}");
    write_all(blank + "/transforms.json", "");
    write_all(list + "/transforms.json", "[1, 2]");
    write_all(dir.file("plain.txt"), "x");

    // Failures to read the file report step read_captured_dataset. A missing transforms.json gives
    // UriNotFound, but a missing directory gives InvalidData. Only text that was read but does not
    // parse fails under load_captured_dataset, with the parser's byte offset: in {"w": 800,,} the
    // second comma sits at offset 10.
    const struct {
        std::string uri;
        EAssetResult result;
        std::string message;
        const char* step;
    } cases[] = {
        {empty, EAssetResult::UriNotFound, "Failed to read transforms JSON: " + empty + "/transforms.json",
         "read_captured_dataset"},
        {blank, EAssetResult::InvalidData, "Failed to read transforms JSON: " + blank + "/transforms.json",
         "read_captured_dataset"},
        {dir.file("plain.txt"), EAssetResult::InvalidData,
         "Captured dataset URI is not a valid directory: " + dir.file("plain.txt"), "read_captured_dataset"},
        {dir.file("missing"), EAssetResult::InvalidData,
         "Captured dataset URI is not a valid directory: " + dir.file("missing"), "read_captured_dataset"},
        {broken, EAssetResult::InvalidData, "JSON parse error at offset 10: Missing a name for object member.",
         "load_captured_dataset"},
        {list, EAssetResult::InvalidData, "JSON parse error at offset 0: The document root is not an object.",
         "load_captured_dataset"},
    };
    for (const auto& c : cases) {
        log.lines.clear();
        const AssetRecord record = load(c.uri);
        EXPECT_EQ(record.status, EAssetStatus::Failed) << c.uri;
        EXPECT_EQ(record.result, c.result) << c.uri;
        EXPECT_EQ(record.stepName, intern_string(c.step)) << c.uri;
        // A failed load never leaves dataset data on the record.
        EXPECT_EQ(record.params.data, nullptr) << c.uri;
        ASSERT_FALSE(log.lines.empty()) << c.uri;
        // Only the last log line is checked, so other lines from the same load may come before it.
        EXPECT_EQ(log.lines.back().text, c.message);
        EXPECT_EQ(log.lines.back().tag, "ASSETDB");
        EXPECT_EQ(log.lines.back().level, LOG_ERROR);
    }
}

TEST_F(CapturedDatasetTest, ParserDefaultsAndOddValues) {
    CapturedDataset empty(allocator());
    // An empty object parses successfully. Numbers stay 0 and aabb_scale defaults to 1.
    ASSERT_EQ(parse("{}", empty), EAssetResult::Success);
    EXPECT_EQ(empty.fl_x, 0.0f);
    EXPECT_EQ(empty.aabb_scale, 1.0f);
    EXPECT_FALSE(empty.is_fisheye);
    EXPECT_TRUE(empty.camera_model.empty());
    EXPECT_EQ(empty.frames.size(), 0u);
    // The summary line is logged at info level even for an empty dataset.
    EXPECT_EQ(log.count("Loaded dataset with 0 frames (0x0)"), 1u);
    EXPECT_EQ(log.lines.back().level, LOG_INFO);

    CapturedDataset odd(allocator());
    // Members of the wrong type are skipped rather than failing the parse. A string width leaves
    // 0, the number 1 for is_fisheye leaves false, and the bare 7 still counts as one of the three
    // frames.
    ASSERT_EQ(parse(R"({"w": "800", "is_fisheye": 1, "camera_model": 5, "frames": [
                          7,
                          {"file_path": 3, "sharpness": "high", "transform_matrix": [5, [1, "x", 3], {}]},
                          {"file_path": "", "transform_matrix": {"r": 1}}]})",
                    odd),
              EAssetResult::Success);
    EXPECT_EQ(odd.w, 0.0f);
    EXPECT_FALSE(odd.is_fisheye);
    ASSERT_EQ(odd.frames.size(), 3u);
    EXPECT_TRUE(odd.frames[1].file_path.empty());
    EXPECT_EQ(odd.frames[1].transform_matrix[1], 1.0f);  // row 1, column 0
    EXPECT_EQ(odd.frames[1].transform_matrix[5], 0.0f);  // not a number
    // In [5, [1, "x", 3], {}] only row 1 is an array. Its third entry lands at 1 + 4·2 = 9, so a
    // row of three entries is accepted and the non-array rows are skipped.
    EXPECT_EQ(odd.frames[1].transform_matrix[9], 3.0f);
    // An object given for transform_matrix leaves the whole matrix zero.
    EXPECT_EQ(odd.frames[2].transform_matrix[0], 0.0f);
}

TEST_F(CapturedDatasetTest, WriteThenReadKeepsEverythingButTheModel) {
    CapturedDataset source(allocator());
    {
        LinearAllocatorScope scope;
        std::string text = read_all(data_path("dataset/transforms.json"));
        // Parsed in its own scope, so the scratch memory is given back before the dataset is
        // saved.
        ASSERT_EQ(parse_transforms_json(text.c_str(), source, scope.allocator()), EAssetResult::Success);
    }
    TempDir dir;
    // save_captured_dataset creates the nested directories a, b and c, which do not exist yet.
    const std::string target = dir.file("a/b/c");
    ASSERT_TRUE(save_captured_dataset(source, target.c_str()));
    const std::string written = read_all(target + "/transforms.json");
    // camera_model is not written at all, which is why the model read back below is empty.
    EXPECT_EQ(written.find("camera_model"), std::string::npos);
    // Output is indented four spaces per level, matrices are arrays of rows with one number per
    // line, and whole numbers keep a trailing .0.
    EXPECT_NE(written.find("\"transform_matrix\": [\n                [\n                    1.0,\n"
                           "                    0.0,\n                    0.0,\n                    5.0\n"),
              std::string::npos)
        << written;
    // rfind from position 0 finds a match only at the very start, so this pins the opening keys
    // and their order.
    EXPECT_EQ(written.rfind("{\n    \"camera_angle_x\": 0.75,\n    \"camera_angle_y\": 0.5,\n    \"fl_x\": 1100.5,", 0),
              0u);

    CapturedDataset back(allocator());
    ASSERT_EQ(parse(written, back), EAssetResult::Success);
    EXPECT_TRUE(back.camera_model.empty());
    EXPECT_EQ(back.fl_x, source.fl_x);
    EXPECT_EQ(back.k1, source.k1);
    EXPECT_EQ(back.is_fisheye, source.is_fisheye);
    EXPECT_EQ(back.aabb_scale, source.aabb_scale);
    ASSERT_EQ(back.frames.size(), source.frames.size());
    for (uint32_t i = 0; i < back.frames.size(); ++i) {
        EXPECT_STREQ(back.frames[i].file_path.c_str(), source.frames[i].file_path.c_str());
        EXPECT_EQ(back.frames[i].sharpness, source.frames[i].sharpness);
        for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(back.frames[i].transform_matrix[k], source.frames[i].transform_matrix[k]);
    }
}

TEST_F(CapturedDatasetTest, WriterMatchesTheGoldenFile) {
    CapturedDataset dataset(allocator());
    dataset.camera_angle_x = 0.5f;
    dataset.w = 4.0f;
    dataset.h = 2.0f;
    // assign reports failure by returning false, hence the ASSERT.
    ASSERT_TRUE(dataset.camera_model.assign("pinhole"));
    CapturedFrame* frame = dataset.frames.emplace_back();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->file_path.assign("a.png"));
    // Written in storage order, so the last four values, 5, 6, 7 and 1, are the last column.
    const float columns[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    for (int i = 0; i < 16; ++i) frame->transform_matrix[i] = columns[i];
    TempDir dir;
    // write_transforms_json writes transforms.json inside an existing directory; the output must
    // match the golden file exactly.
    ASSERT_TRUE(write_transforms_json(dataset, dir.path.c_str()));
    EXPECT_EQ(read_all(dir.file("transforms.json")), read_all(data_path("transforms_golden.json")));

    dataset.frames.clear();
    ASSERT_TRUE(write_transforms_json(dataset, dir.path.c_str()));
    const std::string empty = read_all(dir.file("transforms.json"));
    // With no frames the writer emits an empty array on the same line as the key.
    EXPECT_NE(empty.find("\"aabb_scale\": 1.0,\n    \"frames\": []\n}"), std::string::npos) << empty;
}

TEST_F(CapturedDatasetTest, WriteFailuresAreReported) {
    TempDir dir;
    CapturedDataset dataset(allocator());
    CapturedFrame* frame = dataset.frames.emplace_back();
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->file_path.assign("x.png"));

    // No such directory: the write fails instead of reporting success.
    EXPECT_FALSE(write_transforms_json(dataset, dir.file("nowhere").c_str()));
    // Nothing is created at the missing path.
    EXPECT_FALSE(path_exists(dir.file("nowhere").c_str()));

    // A NaN is refused and the file already there stays as it was.
    ASSERT_TRUE(write_transforms_json(dataset, dir.path.c_str()));
    const std::string before = read_all(dir.file("transforms.json"));
    // Index 3 is row 3, column 0 of the first frame.
    dataset.frames[0].transform_matrix[3] = std::numeric_limits<float>::quiet_NaN();
    log.lines.clear();
    EXPECT_FALSE(write_transforms_json(dataset, dir.path.c_str()));
    // The file already there stays byte for byte.
    EXPECT_EQ(read_all(dir.file("transforms.json")), before);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].tag, "ASSETDB");

    // Another dataset type is refused after the directory was made.
    CapturedDataset other(allocator());
    other.datasetType = 2;
    log.lines.clear();
    EXPECT_FALSE(save_captured_dataset(other, dir.file("typed").c_str()));
    // The directory exists although the save failed, because it was made before the dataset type
    // was checked; transforms.json is not written.
    EXPECT_TRUE(is_directory(dir.file("typed").c_str()));
    EXPECT_FALSE(path_exists(dir.file("typed/transforms.json").c_str()));
    EXPECT_EQ(log.count("Unsupported dataset type for saving: 2"), 1u);

    // A path through a file cannot be made into directories.
    write_all(dir.file("file"), "x");
    // The save fails when a component of the path is a regular file.
    EXPECT_FALSE(save_captured_dataset(dataset, dir.file("file/sub").c_str()));
}

}  // namespace
