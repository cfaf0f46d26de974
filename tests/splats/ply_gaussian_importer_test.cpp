/*
 * Checks parse_ply_gaussian_field on PLY files built in memory by the shared fixtures, covering
 * ASCII, little- and big-endian bodies. The tests pin down how file values become engine splats:
 * the axis permutation, exponentiated scales, sigmoid opacity, normalized and permuted rotations,
 * and spherical harmonic coefficients stored as half floats. Further tests show how the number of
 * f_rest properties picks the coefficient layout, that non-float types and extra elements are
 * accepted, and that refused files return failure, empty the splat array and log kFailure first.
 */
#include "importers/ply_gaussian_importer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/math/half.h"
#include "core/memory_globals.h"
#include "splat_fixtures.h"
#include "support/recording_logger.h"

namespace qel {
namespace {

using test::PlyElem;
using test::PlyFormat;
using test::PlyProp;

// Matches the importer's logged message character for character, because the refusal test compares
// it exactly.
constexpr const char* kFailure = "The ply importer didn't found all the expected data.";

bool parse(const std::vector<uint8_t>& bytes, GaussianField& field) {
    return parse_ply_gaussian_field(bytes.data(), static_cast<uint32_t>(bytes.size()), &field, "test.ply") ==
           EAssetResult::Success;
}

// Rounds v through half precision, giving the exact value a stored spherical harmonic coefficient
// should decode to.
float half_of(float v) { return half_to_float(float_to_half(v)); }

void expect_float4(const float4& v, float x, float y, float z, float w) {
    EXPECT_NEAR(v.x, x, 1e-6f);
    EXPECT_NEAR(v.y, y, 1e-6f);
    EXPECT_NEAR(v.z, z, 1e-6f);
    EXPECT_NEAR(v.w, w, 1e-6f);
}

// Splat 0 traces the conversion: file position (1,2,3) becomes engine (2,3,1), so engine x, y, z
// take file y, z, x; scale logs (0, ln 2, ln 4) are exponentiated to (1,2,4) and permuted to
// (2,4,1); opacity passes through a sigmoid, so 0 gives exactly 0.5 and 2 gives 1/(1+e^-2).
TEST(PlyGaussianImporter, AxesUnitsAndRotationsInEveryFormat) {
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::LittleEndian, PlyFormat::BigEndian}) {
        for (bool normals : {false, true}) {
            SCOPED_TRACE(std::string(test::ply_format_name(format)) + (normals ? " with normals" : ""));
            PlyElem v = test::splat_vertices(4, 0, normals);
            // Each row is rot_0..rot_3, with rot_0 the scalar part; rows of length 2 must come out
            // normalized, as in (2,2,2,2) becoming 0.5 in every component.
            const double rotations[4][4] = {{1, 0, 0, 0}, {2, 2, 2, 2}, {0, 1, 0, 0}, {0, 0, 2, 0}};
            for (size_t i = 0; i < 4; ++i) {
                for (int c = 0; c < 4; ++c) test::set_value(v, i, "rot_" + std::to_string(c), rotations[i][c]);
            }
            test::set_value(v, 0, "x", 1);
            test::set_value(v, 0, "y", 2);
            test::set_value(v, 0, "z", 3);
            test::set_value(v, 0, "scale_0", 0);
            test::set_value(v, 0, "scale_1", std::log(2.0));
            test::set_value(v, 0, "scale_2", std::log(4.0));
            test::set_value(v, 0, "opacity", 0);
            test::set_value(v, 1, "opacity", 2);
            GaussianField field(memory_globals::system_allocator());
            ASSERT_TRUE(parse(test::write_ply(format, {v}), field));
            ASSERT_EQ(field.splats.size(), 4u);
            const GaussianSplat& s = field.splats[0];
            EXPECT_EQ(s.position.x, 2.0f);
            EXPECT_EQ(s.position.y, 3.0f);
            EXPECT_EQ(s.position.z, 1.0f);
            EXPECT_NEAR(s.scale.x, 2.0f, 1e-6f);
            EXPECT_NEAR(s.scale.y, 4.0f, 1e-6f);
            EXPECT_NEAR(s.scale.z, 1.0f, 1e-6f);
            EXPECT_EQ(s.opacity, 0.5f);
            EXPECT_NEAR(field.splats[1].opacity, 1.0f / (1.0f + std::exp(-2.0f)), 1e-6f);
            // The file's scalar rot_0 lands in engine w, so the identity stays (0,0,0,1).
            expect_float4(s.rotation, 0, 0, 0, 1);
            expect_float4(field.splats[1].rotation, 0.5f, 0.5f, 0.5f, 0.5f);
            expect_float4(field.splats[2].rotation, 0, 0, 1, 0);  // file x goes to engine z
            expect_float4(field.splats[3].rotation, 1, 0, 0, 0);  // file y goes to engine x
            for (const GaussianSplat& splat : field.splats) EXPECT_EQ(splat.padding, 0u);
        }
    }
}

// The rest properties hold all red coefficients, then all green, then all blue:
// a channel's share is a third of them, whatever degree is used of them.
TEST(PlyGaussianImporter, HigherBandsByRestCount) {
    struct Case {
        uint32_t rest;
        uint32_t used;  // coefficients 1..used are set
    };
    // Used follows from stride = rest / 3: the largest n*n-1 not above the stride, capped at 15;
    // for example rest 12 gives stride 4, so only 3 coefficients per channel are read and f_rest_3
    // is skipped, and rest 23 gives stride 7 with the last two properties ignored.
    const Case cases[] = {{0, 0}, {9, 3}, {24, 8}, {45, 15}, {12, 3}, {15, 3}, {23, 3}, {30, 8}, {72, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rest " + std::to_string(c.rest));
        const PlyElem v = test::splat_vertices(2, c.rest, true);
        GaussianField field(memory_globals::system_allocator());
        ASSERT_TRUE(parse(test::write_ply(PlyFormat::LittleEndian, {v}), field));
        const uint32_t stride = c.rest / 3;
        for (size_t i = 0; i < 2; ++i) {
            const GaussianSplat& s = field.splats[static_cast<uint32_t>(i)];
            // Green DC coefficient f_dc_1 is stored in the y of sh[0] as a half float.
            const float dc = static_cast<float>(v.rows[i][test::prop_index(v, "f_dc_1")]);
            EXPECT_EQ(half_to_float(s.sh[0].y), half_of(dc));
            for (uint32_t k = 1; k < kMaxShCoefficients; ++k) {
                const uint16_t got[3] = {s.sh[k].x, s.sh[k].y, s.sh[k].z};
                for (uint32_t ch = 0; ch < 3; ++ch) {
                    float want = 0.0f;
                    if (k <= c.used) {
                        // Coefficient k of channel ch sits at ch * stride + k - 1; with rest 24,
                        // stride 8, blue coefficient 2 is f_rest_17.
                        const size_t p = test::prop_index(v, "f_rest_" + std::to_string(ch * stride + k - 1));
                        want = half_of(static_cast<float>(v.rows[i][p]));
                    }
                    EXPECT_EQ(half_to_float(got[ch]), want) << "coefficient " << k << " channel " << ch;
                }
            }
        }
    }
}

TEST(PlyGaussianImporter, CountingStopsAtTheFirstMissingRestIndex) {
    // With f_rest_9 renamed, only f_rest_0..8 count, so the rest count is 9, the stride 3 and
    // three coefficients are used; green coefficient 1 is then f_rest_3 and sh[4] stays zero, even
    // though f_rest_10 is still present.
    PlyElem v = test::splat_vertices(1, 11, false);
    for (PlyProp& p : v.props) {
        if (p.name == "f_rest_9") p.name = "unrelated";
    }
    GaussianField field(memory_globals::system_allocator());
    ASSERT_TRUE(parse(test::write_ply(PlyFormat::Ascii, {v}), field));
    const float green1 = static_cast<float>(v.rows[0][test::prop_index(v, "f_rest_3")]);
    EXPECT_EQ(half_to_float(field.splats[0].sh[1].y), half_of(green1));
    EXPECT_EQ(field.splats[0].sh[4].x, 0u);
}

TEST(PlyGaussianImporter, NonFloatPropertiesAreReadByTheirValue) {
    PlyElem v = test::splat_vertices(1, 0, false);
    for (PlyProp& p : v.props) {
        if (p.name == "x") p.type = "double";
        if (p.name == "f_dc_0") p.type = "short";
        if (p.name == "opacity") p.type = "uchar";
        // Rotation components become integers, so they are normalized from whole numbers such as
        // (5,0,0,0).
        if (p.name.rfind("rot_", 0) == 0) p.type = "int";
    }
    test::set_value(v, 0, "x", 1.0 + 1e-7);
    test::set_value(v, 0, "f_dc_0", -3);
    test::set_value(v, 0, "opacity", 0);
    for (int c = 0; c < 4; ++c) test::set_value(v, 0, "rot_" + std::to_string(c), c == 0 ? 5 : 0);
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::BigEndian}) {
        GaussianField field(memory_globals::system_allocator());
        ASSERT_TRUE(parse(test::write_ply(format, {v}), field));
        // A double x is narrowed to float and, through the axis permutation, ends up in
        // position.z.
        EXPECT_EQ(field.splats[0].position.z, static_cast<float>(1.0 + 1e-7));
        EXPECT_EQ(half_to_float(field.splats[0].sh[0].x), -3.0f);
        EXPECT_EQ(field.splats[0].opacity, 0.5f);
        expect_float4(field.splats[0].rotation, 0, 0, 0, 1);
    }
}

TEST(PlyGaussianImporter, ExtraElementsBeforeAndAfterTheVertices) {
    // The meta element carries a list property: its first row has w = 1 and two tags 5 and 6, its
    // second has w = 2 and an empty list; the parser must step over such rows and the trailing
    // face element to find the vertices unchanged.
    PlyElem before{"meta", {{"float", "w", ""}, {"uchar", "tags", "uchar"}}, {{1, 2, 5, 6}, {2, 0}}};
    PlyElem after{"face", {{"int", "vertex_indices", "uint"}}, {{3, 0, 1, 2}}};
    const PlyElem v = test::splat_vertices(3, 9, true);
    for (PlyFormat format : {PlyFormat::Ascii, PlyFormat::LittleEndian, PlyFormat::BigEndian}) {
        GaussianField plain(memory_globals::system_allocator());
        GaussianField framed(memory_globals::system_allocator());
        ASSERT_TRUE(parse(test::write_ply(format, {v}), plain));
        ASSERT_TRUE(parse(test::write_ply(format, {before, v, after}), framed));
        ASSERT_EQ(framed.splats.size(), 3u);
        // Byte comparison also covers padding, so the surrounding elements must not change any bit
        // of the splats.
        EXPECT_EQ(std::memcmp(plain.splats.data(), framed.splats.data(), 3 * sizeof(GaussianSplat)), 0);
    }
}

TEST(PlyGaussianImporter, EmptyVertexElementGivesNoSplats) {
    GaussianField field(memory_globals::system_allocator());
    // Zero vertices is a success with an empty array, even with 45 f_rest properties declared.
    EXPECT_TRUE(parse(test::write_ply(PlyFormat::LittleEndian, {test::splat_vertices(0, 45, false)}), field));
    EXPECT_TRUE(field.splats.empty());
}

TEST(PlyGaussianImporter, RefusedFilesLeaveAnEmptyArrayAndWarn) {
    std::vector<std::vector<uint8_t>> files;
    PlyElem noOpacity = test::splat_vertices(2, 0, false);
    // Removing the property also drops one value per row, so the rows still match the header and
    // only the missing opacity is at fault.
    noOpacity.props.erase(noOpacity.props.begin() + static_cast<long>(test::prop_index(noOpacity, "opacity")));
    for (auto& row : noOpacity.rows) row.pop_back();
    files.push_back(test::write_ply(PlyFormat::LittleEndian, {noOpacity}));
    PlyElem listOpacity = test::splat_vertices(1, 0, false);
    listOpacity.props[test::prop_index(listOpacity, "opacity")].countType = "uchar";
    listOpacity.rows[0][test::prop_index(listOpacity, "opacity")] = 0;
    files.push_back(test::write_ply(PlyFormat::LittleEndian, {listOpacity}));
    PlyElem points = test::splat_vertices(2, 0, false);
    points.name = "point";
    files.push_back(test::write_ply(PlyFormat::LittleEndian, {points}));
    const std::string notPly = "solid cube\nfacet normal 0 0 1\n";
    files.emplace_back(notPly.begin(), notPly.end());
    // Cutting 5 bytes from the big-endian body leaves the last vertex short of data.
    std::vector<uint8_t> truncated = test::write_ply(PlyFormat::BigEndian, {test::splat_vertices(3, 9, false)});
    truncated.resize(truncated.size() - 5);
    files.push_back(truncated);
    files.emplace_back();

    for (size_t i = 0; i < files.size(); ++i) {
        test::ScopedRecordingLogger log;
        GaussianField field(memory_globals::system_allocator());
        // The array is pre-filled with two splats so that each refusal is seen to empty it rather
        // than merely leave it untouched.
        ASSERT_TRUE(field.splats.resize(2));
        EXPECT_FALSE(parse(files[i], field)) << i;
        EXPECT_TRUE(field.splats.empty()) << i;
        EXPECT_EQ(log->texts("PLY Importer").front(), kFailure) << i;
    }
}

}  // namespace
}  // namespace qel
