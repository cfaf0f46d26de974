// The bindless texture tables past their old fixed size, through the
// rendering server (validation on): a scene of 2,000 quads, each emitting its
// own texture, renders every quad in its own colour (a frame that fails is
// written as PNG); and a table asked for more textures than the device's
// arrays hold hands out "none" past them.
#include <cmath>
#include <string>
#include <vector>

#include "asset_db/scene_json.h"
#include "core/math/quaternion.h"
#include "core/math/vector_math.h"
#include "grading_reference.h"
#include "processing/image_writer.h"
#include "render/components/readback_component.h"
#include "render/scene/gpu_camera.h"
#include "render/scene/rendering_scene.h"
#include "server_fixture.h"

namespace qel::test {
namespace {

constexpr uint32_t kSize = 512;
constexpr uint32_t kColumns = 50, kRows = 40;  // 2,000 quads, one texture each
// Thirteen levels a step of 20 apart keep each channel at or below 240, and 13^3 = 2,197 distinct
// colours cover all 2,000 quads.
constexpr uint32_t kLevels = 13;               // per channel: 13^3 colours > 2,000

// The texture colour of quad i, one byte per channel.
void quad_colour(uint32_t i, uint8_t rgb[3]) {
    rgb[0] = uint8_t(20 * (i % kLevels));
    rgb[1] = uint8_t(20 * (i / kLevels % kLevels));
    rgb[2] = uint8_t(20 * (i / (kLevels * kLevels)));
}

class BindlessTablesTest : public RenderingServerTest {
protected:
    void SetUp() override {
        RenderingServerTest::SetUp();
        ASSERT_TRUE(start_with_readback(kSize));
    }
};

TEST_F(BindlessTablesTest, TwoThousandQuadsEachShowTheirOwnTexture) {
    const uint32_t quads = kColumns * kRows;
    // The test needs one bindless texture slot per quad and stops here on a device with fewer.
    ASSERT_GE(backend::get_device_limits(mServer->device()).bindlessTextures, quads);
    SceneAsset scene(memory_globals::system_allocator());
    for (uint32_t i = 0; i < quads; ++i) {
        uint8_t rgb[3];
        quad_colour(i, rgb);
        // All four texels of the 2x2 image are the same, so any sample of it gives the quad's
        // colour whatever the filter.
        const uint8_t texels[4 * 3] = {rgb[0], rgb[1], rgb[2], rgb[0], rgb[1], rgb[2],
                                       rgb[0], rgb[1], rgb[2], rgb[0], rgb[1], rgb[2]};
        const std::string path = mDir.path + "/quad" + std::to_string(i) + ".png";
        ASSERT_TRUE(write_png(path.c_str(), 2, 2, 3, texels, 0));
        InstanceAsset q;
        q.uuid = 1000 + i;
        q.type = EInstanceType::Primitive;
        q.data.primitive.type = EPrimitiveType::Plane;
        // Quads sit on a one-unit grid centred on the origin: quad 0 at (-24.5, 0, -19.5) and quad
        // 1999 at (24.5, 0, 19.5).
        q.position = float3(float(i % kColumns) - 0.5f * (kColumns - 1), 0.0f, float(i / kColumns) - 0.5f * (kRows - 1));
        q.scale = float3(0.8f, 1.0f, 0.8f);
        MaterialAsset& m = q.matOverride;
        m.set_properties(EMaterialProperty::AlbedoColor);
        m.set_properties(EMaterialProperty::Emission);
        m.set_properties(EMaterialProperty::EmissionTexture);
        // A black albedo under a white emission leaves the emission texture as what sets each
        // quad's colour.
        m.albedoColor = float4(0.0f, 0.0f, 0.0f, 1.0f);
        m.emission = float3(1.0f, 1.0f, 1.0f);
        m.emissionTexture = intern(path);
        ASSERT_TRUE(scene.instanceArray.push_back(q));
    }
    CameraAsset camera;
    camera.position = float3(0.0f, 60.0f, 0.0f);
    // Turns the default -z view direction onto -y, so the camera 60 units up looks straight down
    // at the grid.
    camera.rotation = quaternion_normalize(quaternion_from_to(float3(0, 0, -1), float3(0, -1, 0)));
    camera.resolution = {kSize, kSize};
    ASSERT_TRUE(scene.cameraArray.push_back(camera));
    const std::string path = mDir.path + "/quads.json";
    // The scene goes to JSON and is loaded from there, so textures reach the tables through scene
    // loading.
    ASSERT_TRUE(write_scene_json_file(scene, path.c_str(), false));
    ASSERT_TRUE(mServer->load_scene(path.c_str()));
    EXPECT_EQ(mServer->renderer().gpu_scene().textures().texture_count(), quads);
    EXPECT_TRUE(mServer->render_frame(0));

    // Where each quad's centre lands, from the camera record the frame used.
    const GpuCamera& record = mServer->renderer().gpu_scene().cameras().get(0);
    // Reads the rotation and field of view from the GPU record, so the projection matches what the
    // frame was drawn with.
    const quaternion rotation = quaternion_normalize(gpu_camera::get_rotation(record));
    const float3 right = quaternion_rotate(float3(1, 0, 0), rotation), up = quaternion_rotate(float3(0, 1, 0), rotation),
                 back = quaternion_rotate(float3(0, 0, 1), rotation);
    const float tanHalf = std::tan(gpu_camera::get_fov_y(record) * 0.5f);
    auto project = [&](float3 p, float& px, float& py) {
        const float3 v = p - camera.position;
        // Distance along the view direction, which is -back; it is positive for points in front of
        // the camera.
        const float z = -dot_float3(v, back);
        px = (dot_float3(v, right) / z / tanHalf + 1.0f) * 0.5f * float(kSize);
        // The image y is flipped so that row 0 is the top of the frame.
        py = (1.0f - dot_float3(v, up) / z / tanHalf) * 0.5f * float(kSize);
    };
    float x0, y0, x1, y1;
    project(float3(0, 0, 0), x0, y0);
    project(float3(0.4f, 0, 0), x1, y1);
    // Requires a 0.4-unit offset from a quad's centre to span at least two pixels, so the pixel
    // sampled at the centre lies within that quad.
    ASSERT_GE(std::fabs(x1 - x0), 2.0f) << "quads too small to sample";

    // What the grading makes of each texture's colour.
    const double e = grading::exposure(gpu_camera::get_aperture_f_stops(record), gpu_camera::get_shutter_speed(record),
                                       gpu_camera::get_iso(record), gpu_camera::get_exposure_compensation(record));
    auto graded = [&](uint32_t i) {
        uint8_t rgb[3];
        quad_colour(i, rgb);
        // The texel bytes are taken as linear fractions and scaled by the exposure before tone
        // mapping.
        const grading::Rgb c{rgb[0] / 255.0 * e, rgb[1] / 255.0 * e, rgb[2] / 255.0 * e};
        switch (gpu_camera::get_tone_mapper(record)) {
            case 1: return grading::reinhard(c);
            case 2: return grading::neutral(c);
            case 3: return grading::aces(c);
            // Tone mapper values other than 1, 2 and 3 clip each channel at 1.
            default: return grading::Rgb{std::min(c.r, 1.0), std::min(c.g, 1.0), std::min(c.b, 1.0)};
        }
    };
    // Graded once up front, since the search below compares every pixel against all 2,000 colours.
    std::vector<grading::Rgb> expected(quads);
    for (uint32_t i = 0; i < quads; ++i) expected[i] = graded(i);

    GraphicsBuffer* host = mServer->readback()->host_buffer();
    const uint8_t* bytes = static_cast<const uint8_t*>(backend::map_buffer(host));
    // Copies the RGBA8 bytes before unmapping, so the buffer is not read after the unmap.
    std::vector<uint8_t> rgba(bytes, bytes + kSize * kSize * 4);
    backend::unmap_buffer(host);

    // Each quad's pixel must be nearest to its own texture's graded colour
    // among all 2,000.
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < quads; ++i) {
        float px, py;
        project(scene.instanceArray[i].position, px, py);
        ASSERT_TRUE(px >= 0 && py >= 0 && px < kSize && py < kSize) << i;
        // Truncation picks the pixel that contains the projected centre.
        const uint8_t* p = &rgba[4 * (uint32_t(py) * kSize + uint32_t(px))];
        // The readback is sRGB-encoded; decoding it to linear matches the graded colours' space.
        const grading::Rgb seen{grading::srgb_to_linear(p[0] / 255.0), grading::srgb_to_linear(p[1] / 255.0),
                                grading::srgb_to_linear(p[2] / 255.0)};
        auto distance = [&](const grading::Rgb& c) {
            return (c.r - seen.r) * (c.r - seen.r) + (c.g - seen.g) * (c.g - seen.g) + (c.b - seen.b) * (c.b - seen.b);
        };
        uint32_t nearest = 0;
        for (uint32_t j = 1; j < quads; ++j)
            if (distance(expected[j]) < distance(expected[nearest])) nearest = j;
        // Every mismatch is counted, but only the first five are reported.
        if (nearest != i && ++wrong <= 5)
            ADD_FAILURE() << "quad " << i << " shows (" << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2])
                          << "), nearest to the texture of quad " << nearest;
    }
    EXPECT_EQ(wrong, 0u);
    if (wrong != 0) {
        const std::string png = ::testing::TempDir() + "bindless_tables_quads.png";
        if (write_png(png.c_str(), int32_t(kSize), int32_t(kSize), 4, rgba.data(), 0))
            std::printf("frame written to %s\n", png.c_str());
    }
}

TEST_F(BindlessTablesTest, TablesHandOutNoSlotPastTheDevicesArrays) {
    TextureManager textures(memory_globals::system_allocator());
    textures.init(mServer->device());
    const uint32_t capacity = textures.texture_capacity();
    ASSERT_GT(capacity, 512u);
    // The capacity must stay below 0xFFFFFFFF, the value add_texture returns for "none", so a real
    // slot can never equal it.
    ASSERT_LT(capacity, 0xFFFFFFFFu);
    // A fresh manager hands out slots 0 to capacity-1 in the order of registration.
    for (uint32_t i = 0; i < capacity; ++i) ASSERT_EQ(textures.add_texture(AssetRef(100 + i)), i);
    EXPECT_EQ(textures.add_texture(AssetRef(100 + capacity)), 0xFFFFFFFFu);
    EXPECT_EQ(textures.add_texture(AssetRef(200 + capacity)), 0xFFFFFFFFu);
    // Asset 100 was registered first, so it still gets slot 0 after the table is full.
    EXPECT_EQ(textures.add_texture(AssetRef(100)), 0u);  // registered ones keep their slots
    // Two refused additions produce only one line saying the table is full.
    EXPECT_EQ(engine.logger.count_containing("The 2D texture table holds " + std::to_string(capacity) + " entries"),
              1u);
    const uint32_t samplers = textures.sampler_capacity();
    // The sampler table follows the same rules: slots in order, then "none" and one log line.
    for (uint32_t i = 0; i < samplers; ++i) ASSERT_EQ(textures.add_sampler(AssetRef(100 + i)), i);
    EXPECT_EQ(textures.add_sampler(AssetRef(100 + samplers)), 0xFFFFFFFFu);
    EXPECT_EQ(engine.logger.count_containing("The sampler table holds " + std::to_string(samplers) + " entries"), 1u);
    textures.clear();
}

}  // namespace
}  // namespace qel::test
