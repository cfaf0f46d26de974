// Importers under a memory limit: an allocation that fails fails the asset with
// a message, never the process.
#include "importer_test_env.h"
#include "support/capped_allocator.h"

namespace importer_test {
namespace {

class MemoryLimitTest : public ImporterTest {
protected:
    qel::Allocator* database_allocator() override { return &mCapped; }
    qel::test::CappedAllocator mCapped{4u << 20};
};

// An OBJ of `triangles` triangles over distinct vertices.
std::string obj_text(uint32_t triangles) {
    std::string text;
    for (uint32_t i = 0; i < 3 * triangles; ++i) {
        text += "v " + std::to_string(i % 101) + " " + std::to_string(i % 103) + " " + std::to_string(i) + "\n";
    }
    for (uint32_t t = 0; t < triangles; ++t) {
        text += "f " + std::to_string(3 * t + 1) + " " + std::to_string(3 * t + 2) + " " + std::to_string(3 * t + 3) + "\n";
    }
    return text;
}

TEST_F(MemoryLimitTest, AnAllocationThatFailsFailsTheAssetNotTheProcess) {
    // Each file's parsed form fits in 4 MB; its vertex records (48 bytes each) do not.
    write_file(dir.file("big.stl"), stl_bytes(std::vector<Facet>(70000, Facet{{0, 0, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}})));
    write_file(dir.file("big.obj"), obj_text(40000));
    struct LimitCase {
        std::string path;
        const char* message;
    };
    for (const LimitCase& c : {LimitCase{write_instanced_gltf(dir.file("big.gltf"), 1200, 200), "Out of memory while baking the gltf file"},
                               LimitCase{dir.file("big.stl"), "no room for a mesh of 70000 triangles"},
                               LimitCase{dir.file("big.obj"), "Out of memory while reading the OBJ file"}}) {
        SCOPED_TRACE(c.path);
        log.clear();
        EXPECT_EQ(load_mesh(c.path), nullptr);
        EXPECT_EQ(record(lastRef)->status, EAssetStatus::Failed);
        EXPECT_EQ(record(lastRef)->result, EAssetResult::OutOfMemory);
        EXPECT_EQ(record(lastRef)->params.data, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << (log.lines.empty() ? "" : log.lines.back().text);
    }
    // What fits still loads.
    ASSERT_NE(load_mesh(write_instanced_gltf(dir.file("small.gltf"), 1200, 2)), nullptr);
}

}  // namespace
}  // namespace importer_test
