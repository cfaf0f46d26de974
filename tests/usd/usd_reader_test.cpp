// The USD reader's handling of hostile and broken input: asset paths that
// leave the asset root or their package, cycles between layers, truncated
// and malformed layers. What it reads of sound stages is compared with the
// reference reader by test_usd_reader.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include "asset_db/asset_root.h"
#include "importers/usd/usd_geom.h"
#include "importers/usd/usd_package_names.h"
#include "importers/usd/usd_readers.h"
#include "importers/usd/usd_shade.h"
#include "importers/usd/usd_stage.h"
#include "support/engine_scope.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"
#include "usd/stored_zip.h"

namespace qel::usd {
namespace {

// Writes in binary mode so package bytes reach the file unchanged.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A single material whose texture path is filled in through %s.
const char* kTextured = R"(#usda 1.0
def Material "M"
{
    token outputs:surface.connect = </M/S.outputs:surface>
    def Shader "S"
    {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </M/T.outputs:rgb>
        token outputs:surface
    }
    def Shader "T"
    {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @%s@
        float3 outputs:rgb
    }
}
)";

// The filled-in template must fit in the 2048-byte buffer, or snprintf cuts it off.
std::string textured(const char* file) {
    char buffer[2048];
    std::snprintf(buffer, sizeof(buffer), kTextured, file);
    return buffer;
}

// Resolves the first authored string of /M/T's inputs:file against the layer that authored it, not
// against the stage root.
AssetPath texture_of(const Stage& stage) {
    Attribute file = stage.attribute("/M/T", "inputs:file");
    return stage.resolve_asset(file.value.strings.at(0), file.layer);
}

TEST(UsdAssetPaths, StayInsideTheStagesFolder) {
    test::TempDir dir("qel_usd_paths");
    ASSERT_TRUE(dir.made());
    // Creates the nested textures folder in one shell call and stops the test if it fails.
    ASSERT_EQ(std::system(("mkdir -p " + dir.file("stage/textures")).c_str()), 0);
    write_file(dir.file("stage/textures/a.png"), "png");
    // outside.png sits one level above the stage's folder, so every path that reaches it has to
    // climb out.
    write_file(dir.file("outside.png"), "png");
    struct Case {
        const char* authored;
        const char* expected;  // relative to the stage's folder; null: refused
    } cases[] = {
        {"./textures/a.png", "textures/a.png"},
        {"textures/../textures/./a.png", "textures/a.png"},
        {"../outside.png", nullptr},
        {"textures/../../outside.png", nullptr},
        {"/etc/passwd", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authored);
        // The scene is rewritten and reopened for each case, so no resolution is shared between
        // cases.
        write_file(dir.file("stage/scene.usda"), textured(c.authored));
        test::ScopedRecordingLogger log;
        std::string error;
        auto stage = Stage::open(dir.file("stage/scene.usda"), error);
        ASSERT_TRUE(stage) << error;
        AssetPath asset = texture_of(*stage);
        std::vector<uint8_t> bytes;
        if (c.expected) {
            // Accepted paths are normalized: "./" segments and "x/../x" pairs are removed before
            // joining to the stage's folder.
            EXPECT_EQ(asset.path, dir.file("stage/") + c.expected);
            EXPECT_TRUE(asset.resolved);
            EXPECT_TRUE(stage->read_asset(asset, bytes));
        } else {
            // A refused path resolves to an empty path, cannot be read and logs the root it would
            // leave. An absolute path is refused the same way.
            EXPECT_TRUE(asset.path.empty());
            EXPECT_FALSE(stage->read_asset(asset, bytes));
            EXPECT_TRUE(log.logger.contains("leaves the asset root")) << asset.path;
        }
    }
}

// Layers resolve what they name against their own folder, so a stage in a
// subfolder reaches its siblings through "../" as long as the path stays
// inside the asset root of the load (the stage's folder when none is set).
TEST(UsdAssetPaths, ResolveAgainstTheirLayerInsideTheAssetRoot) {
    test::EngineScope engine;
    test::TempDir dir("qel_usd_root");
    ASSERT_TRUE(dir.made());
    // The root holds scenes and shared folders, and outside is a sibling of the root.
    ASSERT_EQ(std::system(("mkdir -p " + dir.file("root/scenes") + " " + dir.file("root/shared") + " " +
                           dir.file("outside")).c_str()),
              0);
    write_file(dir.file("root/scenes/stage.usda"), R"(#usda 1.0
(
    subLayers = [@../shared/layer.usda@]
)
def "Char" (references = @../shared/x.usda@</X>) {}
def "Out" (references = @../../outside/x.usda@</X>) {}
)");
    write_file(dir.file("root/shared/layer.usda"), "#usda 1.0\ndef \"FromSublayer\" {}\n");
    // part.usda is named relative to x.usda's own folder, which puts /Char/Inner inside the root.
    write_file(dir.file("root/shared/x.usda"),
               "#usda 1.0\ndef Xform \"X\" (references = @./part.usda@</P>) { def Mesh \"M\" {} }\n");
    write_file(dir.file("root/shared/part.usda"), "#usda 1.0\ndef \"P\" { def Mesh \"Inner\" {} }\n");
    write_file(dir.file("outside/x.usda"), "#usda 1.0\ndef \"X\" { def Mesh \"Secret\" {} }\n");
    struct Case {
        const char* root;  // null: no asset root set
        std::vector<std::string> prims;
        // With root set, only Out's reference leaves it, so Out stays an empty prim. Without a
        // root the limit is root/scenes, so even ../shared is refused, /Char stays empty and the
        // sublayer's FromSublayer is absent.
        std::string refused, limit;
    } cases[] = {
        {"root", {"/Char", "/Char/Inner", "/Char/M", "/Out", "/FromSublayer"}, "../../outside/x.usda", "root"},
        {nullptr, {"/Char", "/Out"}, "../shared/x.usda", "root/scenes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root ? c.root : "no root");
        test::ScopedRecordingLogger log;
        // The scope is made only when a case names a root, and ends with each pass of the loop.
        std::optional<AssetRootScope> scope;
        if (c.root) scope.emplace(dir.file(c.root).c_str());
        std::string error;
        auto stage = Stage::open(dir.file("root/scenes/stage.usda"), error);
        ASSERT_TRUE(stage) << error;
        // Both lists are sorted because only the set of prims is under test, not their order.
        std::vector<std::string> prims = stage->traverse();
        std::sort(prims.begin(), prims.end());
        std::vector<std::string> expected = c.prims;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(prims, expected);
        // The message names the authored path, the folder of the layer that named it and the root
        // that bounds it.
        EXPECT_TRUE(log.logger.contains("Refused path " + c.refused + " (named in " + dir.file("root/scenes") +
                                        "): it leaves the asset root " + dir.file(c.limit) + "."));
    }
}

TEST(UsdAssetPaths, InsideAPackageAreServedFromIt) {
    test::TempDir dir("qel_usd_pkg");
    ASSERT_TRUE(dir.made());
    write_file(dir.file("outside.png"), "png");
    struct Case {
        const char* authored;
        const char* entry;  // null: refused
    } cases[] = {
        {"textures/a.png", "textures/a.png"},
        {"./textures/../textures/a.png", "textures/a.png"},
        {"../outside.png", nullptr},
        {"/etc/passwd", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authored);
        // The package is rebuilt for each case with the scene and one entry holding "PIXELS".
        write_file(dir.file("p.usdz"), stored_zip({{"scene.usda", textured(c.authored)}, {"textures/a.png", "PIXELS"}}));
        test::ScopedRecordingLogger log;
        std::string error;
        auto stage = Stage::open(dir.file("p.usdz"), error);
        ASSERT_TRUE(stage) << error;
        // The display name is the package's file name alone.
        EXPECT_EQ(stage->root_display_name(), "p.usdz");
        AssetPath asset = texture_of(*stage);
        std::vector<uint8_t> bytes;
        if (c.entry) {
            EXPECT_TRUE(asset.packageRelative);
            // A resolved package path is the package file followed by the normalized entry in
            // brackets.
            EXPECT_EQ(asset.path, dir.file("p.usdz") + "[" + c.entry + "]");
            ASSERT_TRUE(stage->read_asset(asset, bytes));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "PIXELS");
        } else {
            // Paths climbing above the package root or absolute paths are not read and are logged
            // as leaving the package.
            EXPECT_FALSE(stage->read_asset(asset, bytes));
            EXPECT_TRUE(log.logger.contains("leaves the package"));
        }
    }
}

TEST(UsdComposition, CyclesBetweenLayersEnd) {
    test::TempDir dir("qel_usd_cycle");
    ASSERT_TRUE(dir.made());
    // a.usda and b.usda each sublayer and reference the other, so following arcs naively would
    // never end.
    write_file(dir.file("a.usda"), "#usda 1.0\n(\n subLayers = [@b.usda@]\n)\n"
                                   "def \"A\" (references = @b.usda@</B>) { def Mesh \"M\" {} }\n");
    write_file(dir.file("b.usda"), "#usda 1.0\n(\n subLayers = [@a.usda@]\n)\n"
                                   "def \"B\" (references = @a.usda@</A>) {}\n");
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = Stage::open(dir.file("a.usda"), error);
    ASSERT_TRUE(stage) << error;
    std::vector<std::string> prims = stage->traverse();
    // /B/M exists because B references /A, which carries the child M.
    EXPECT_NE(std::find(prims.begin(), prims.end(), "/A/M"), prims.end());
    EXPECT_NE(std::find(prims.begin(), prims.end(), "/B/M"), prims.end());
}

TEST(UsdComposition, ArcCyclesAreCutWithALogLine) {
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = Stage::open(std::string(QEL_USD_STAGES) + "/cycles.usda", error);
    ASSERT_TRUE(stage) << error;
    // A prim inheriting itself, classes inheriting each other, a prim
    // specializing its own child: each arc that closes a loop is left out.
    EXPECT_EQ(stage->traverse(), (std::vector<std::string>{"/Self", "/Self/M", "/UsesA", "/UsesA/M", "/Down",
                                                           "/Down/M", "/Down/Child"}));
    EXPECT_EQ(stage->attribute("/UsesA", "xformOp:translate").value.numbers, (std::vector<double>{1, 0, 0}));
    // Each of the three loop-closing arcs is named in its own log line.
    for (const char* line : {"The inherit of /Self to /Self would make the prim part of itself",
                             "The inherit of /UsesA to /A would make the prim part of itself",
                             "The specializes of /Down to /Down/Child would make the prim part of itself"})
        EXPECT_TRUE(log.logger.contains(line)) << line;
}

// Relocates of the stage and of a referenced asset (relocates.usda, checked
// whole against the reference by test_usd_reader.py): the moved prims stand
// only at their targets, and opinions at a source are ignored with a warning.
TEST(UsdComposition, RelocatedPrimsStandAtTheirTargets) {
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = Stage::open(std::string(QEL_USD_STAGES) + "/relocates.usda", error);
    ASSERT_TRUE(stage) << error;
    std::vector<std::string> children = stage->children("/Char");
    EXPECT_EQ(children, (std::vector<std::string>{"/Char/Limb", "/Char/Body", "/Char/Rig", "/Char/Looks", "/Char/Claw",
                                                   "/Char/Foot", "/Char/Extra"}));
    EXPECT_TRUE(stage->children("/Char/Body").empty());
    EXPECT_FALSE(stage->is_prim("/Char/Rig/Hand"));
    EXPECT_EQ(stage->attribute("/Char/Limb", "xformOp:translate").value.numbers, (std::vector<double>{0, 5, 0}));
    EXPECT_EQ(stage->attribute("/Char/Claw", "xformOp:translate").value.numbers, (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(compute_bound_material(*stage, "/Char/Foot/Bone"), "/Char/Limb/Looks/Bone");
    // Each warning names the layer holding the opinion and the relocation source path.
    for (const char* source : {"relocates.usda has an opinion at the relocation source path /Char/Arm, which is ignored.",
                               "relocated_character.usda has an opinion at the relocation source path "
                               "/Character/Rig/Hand, which is ignored."})
        EXPECT_TRUE(log.logger.contains(source)) << source;
}

TEST(UsdComposition, MissingLayersAndPrimsAreLoggedAndLeftOut) {
    test::TempDir dir("qel_usd_missing");
    ASSERT_TRUE(dir.made());
    // The sublayer and the external reference name a missing file, and B's internal reference
    // names a prim that does not exist.
    write_file(dir.file("a.usda"), "#usda 1.0\n(\n subLayers = [@gone.usda@]\n)\n"
                                   "def \"A\" (references = @gone.usda@) {}\n"
                                   "def \"B\" (references = </Nowhere>) {}\n");
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = Stage::open(dir.file("a.usda"), error);
    ASSERT_TRUE(stage) << error;
    // Both prims remain, empty, after their references fail.
    EXPECT_EQ(stage->traverse(), (std::vector<std::string>{"/A", "/B"}));
    EXPECT_TRUE(log.logger.contains("Sublayer gone.usda"));
    EXPECT_TRUE(log.logger.contains("The references gone.usda of /A cannot be read"));
    EXPECT_TRUE(log.logger.contains("names no prim"));
}

TEST(UsdComposition, WhatIsNotReadIsLoggedOnce) {
    test::TempDir dir("qel_usd_ignored");
    ASSERT_TRUE(dir.made());
    write_file(dir.file("a.usda"), R"(#usda 1.0
def Xform "A" (
    prepend apiSchemas = ["CollectionAPI:parts"]
)
{
    double3 xformOp:translate.timeSamples = { 0: (1, 2, 3), 1: (4, 5, 6) }
    rel material:binding:preview = </Looks/M>
    rel material:binding:collection:preview:parts = [</A.collection:parts>, </Looks/M>]
    uniform pathExpression collection:parts:membershipExpression = "/A"
    rel material:binding:collection:parts = [</A.collection:parts>, </Looks/M>]
}
)");
    test::ScopedRecordingLogger log;
    std::string error;
    auto stage = Stage::open(dir.file("a.usda"), error);
    ASSERT_TRUE(stage) << error;
    EXPECT_EQ(stage->traverse(), (std::vector<std::string>{"/A"}));
    // Each query is made twice, and the counts below stay at 1, so repeated reads do not repeat
    // the log lines.
    for (int i = 0; i < 2; ++i) {
        // The translate has only time samples, so its value reads as empty.
        EXPECT_TRUE(stage->attribute("/A", "xformOp:translate").value.empty());
        // The purpose-specific and collection bindings are not read, so /A has no bound material.
        EXPECT_EQ(compute_bound_material(*stage, "/A"), "");
    }
    EXPECT_EQ(log->count("Attribute /A.xformOp:translate has time samples only; they are not read."), 1u);
    EXPECT_EQ(log->count("Collection /A.collection:parts has a membership expression, which is not read."), 1u);
    for (const char* binding : {"material:binding:preview", "material:binding:collection:preview:parts"})
        EXPECT_EQ(log->count(std::string("Prim /A has the binding ") + binding +
                             "; purpose-specific bindings are not read."),
                  1u);
}

TEST(UsdReaders, MalformedTextIsRefusedWithItsLine) {
    // The cases cover an empty text, an unclosed prim, a tuple of the wrong arity, an unclosed
    // array, an unterminated asset, a duplicate prim, an unknown specifier, a name containing "/",
    // relocates given as prim metadata, and a relocate target that is not a path.
    const char* cases[] = {
        "",
        "#usda 1.0\ndef Mesh \"A\" {\n",
        "#usda 1.0\ndef Mesh \"A\" { float3 x = (1, 2) }\n",
        "#usda 1.0\ndef Mesh \"A\" { int[] x = [1, 2 }\n",
        "#usda 1.0\ndef Mesh \"A\" { asset x = @unterminated }\n",
        "#usda 1.0\ndef Mesh \"A\" {}\ndef Mesh \"A\" {}\n",
        "#usda 1.0\nwhat \"A\" {}\n",
        "#usda 1.0\ndef \"bad/name\" {}\n",
        "#usda 1.0\ndef \"A\" (relocates = { <B>: <C> }) {}\n",  // layer metadata only
        "#usda 1.0\n(\n relocates = { </A/B>: 3 }\n)\n",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        Layer layer;
        std::string error;
        // Each case must fail with a non-empty error message.
        EXPECT_FALSE(read_usda(text, std::strlen(text), layer, error));
        EXPECT_FALSE(error.empty());
    }
    // 100000 opening brackets must end in a depth error.
    std::string deep = "#usda 1.0\ndef \"A\" { int[] x = " + std::string(100000, '[') + " }\n";
    Layer layer;
    std::string error;
    EXPECT_FALSE(read_usda(deep.data(), deep.size(), layer, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos);
}

TEST(UsdReaders, EveryTruncatedCrateOrPackageIsRefused) {
    // The crate seeds are files the reference writer made.
    std::ifstream file(std::string(QEL_USD_CORPUS) + "/usdc/basic_y.usdc", std::ios::binary);
    std::string crate((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Guards against a missing or empty seed file, which would make the loops below trivial.
    ASSERT_GT(crate.size(), 1000u);
    Layer full;
    std::string error;
    ASSERT_TRUE(read_usdc(reinterpret_cast<const uint8_t*>(crate.data()), crate.size(), full, error)) << error;
    EXPECT_TRUE(full.find("/World/Shapes.points"));
    // Every 7th prefix length, from 0 up to but not including the full size, must be refused.
    for (size_t n = 0; n < crate.size(); n += 7) {
        Layer layer;
        EXPECT_FALSE(read_usdc(reinterpret_cast<const uint8_t*>(crate.data()), n, layer, error)) << n;
    }
    // The same crate is wrapped in a stored package so that package truncation is tested too.
    std::string zip = stored_zip({{"scene.usdc", crate}});
    std::vector<PackageEntry> entries;
    ASSERT_TRUE(read_usdz_entries(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), entries, error));
    ASSERT_EQ(entries.size(), 1u);
    // A stored entry is not compressed, so its size equals the crate's.
    EXPECT_EQ(entries[0].size, crate.size());
    // Every 5th prefix of the package must be refused.
    for (size_t n = 0; n < zip.size(); n += 5) {
        EXPECT_FALSE(read_usdz_entries(reinterpret_cast<const uint8_t*>(zip.data()), n, entries, error)) << n;
    }
}

// A crate's specifier is one of three values: one of 1.14e16 (a fuzzer's find)
// was cast to int when the stage asked whether a prim is defined. Such a layer,
// or one whose specifier field holds another type, is refused by name.
TEST(UsdReaders, CrateSpecifierOutsideItsValuesIsRefused) {
    std::ifstream file(std::string(QEL_USD_REGRESSIONS) + "/usdc/regression_usdc_specifier_out_of_range.usdc",
                       std::ios::binary);
    const std::string crate((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(crate.size(), 1000u);
    std::string error;
    // The bytes come from memory; the path only names the layer.
    auto stage = Stage::open_bytes("/nonexistent/specifier.usdc", reinterpret_cast<const uint8_t*>(crate.data()),
                                   crate.size(), error);
    // Opening yields no stage, and the error mentions the specifier.
    EXPECT_EQ(stage, nullptr);
    EXPECT_NE(error.find("specifier"), std::string::npos) << error;
}

TEST(UsdReaders, CompressedPackageEntriesAreRefused) {
    test::TempDir dir("qel_usd_deflate");
    ASSERT_TRUE(dir.made());
    std::string zip = stored_zip({{"scene.usda", "#usda 1.0\n"}});
    // Offset 8 of a ZIP local file header is the compression method, and 8 means deflate.
    zip[8] = 8;  // local header: deflated
    // Counting back from the end: the end-of-central-directory record is 22 bytes, the name
    // "scene.usda" is 10 and the fixed central header is 46, then +10 reaches its method field.
    // This only holds for one entry with no extra field or comment.
    zip[zip.size() - 22 - 10 - 46 + 10] = 8;  // central directory: deflated
    write_file(dir.file("p.usdz"), zip);
    test::ScopedRecordingLogger log;
    std::string error;
    EXPECT_FALSE(Stage::open(dir.file("p.usdz"), error));
    // Opening fails, and the log says only stored entries are read.
    EXPECT_TRUE(log.logger.contains("only stored entries are read"));
}

}  // namespace
}  // namespace qel::usd

namespace qel::usd {
namespace {

TEST(UsdPackageNames, EntriesGetDistinctNamesThatKeepTheirExtension) {
    // Each "/" becomes "_" and the bracketed entry is joined with "_embed_".
    EXPECT_EQ(package_texture_name("/data/robot.usdz[textures/albedo.png]"),
              "_data_robot.usdz_embed_textures_albedo.png");
    // Flattening "/" alone would give both "_p.usdz_embed_a_b_c.png".
    std::string one = package_texture_name("/p.usdz[a/b_c.png]");
    std::string two = package_texture_name("/p.usdz[a_b/c.png]");
    EXPECT_NE(one, two);
    // The name still ends in the entry's extension.
    EXPECT_EQ(one.substr(one.size() - 4), ".png");
    // A path without a bracketed entry gives an empty name, and so does an empty entry.
    EXPECT_EQ(package_texture_name("/plain/file.png"), "");
    EXPECT_EQ(package_texture_name("/p.usdz[]"), "");
}

}  // namespace
}  // namespace qel::usd
