// Compute programs with resources bound by name, on the real device.
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/vulkan/vk_command_buffer.h"
#include "gpu/vulkan/vk_pipeline.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

// Mirrors the layout uploaded to _ParamsCB. With the write-buffer program, entry i of count
// entries ends up as base + multiplier * i. For example, base 100 with multiplier 3 gives 100,
// 103, … up to 289 at i = 63.
struct Params {
    uint32_t base;
    uint32_t count;
};

// Sixteen words go through cmdb_set_compute_shader_constants. Only value[0] is set in these tests,
// and it acts as the multiplier; the value-initialisation leaves the other fifteen words zero.
struct Constants {
    uint32_t value[16];
};

// Each test gets a write-buffer compute shader and a host-visible constant buffer for its
// parameters. Both are created after the base setup and destroyed before the base teardown.
class ComputeTest : public ProgramTest {
protected:
    // The base setup runs before the device() and program() calls that build the shader and the
    // constant buffer.
    void SetUp() override {
        ProgramTest::SetUp();
        mShader = backend::create_compute_shader(device(), program(kWriteBuffer));
        mParams = backend::create_constant_buffer(device(), sizeof(Params), EConstantBufferType::HostVisible);
    }
    // Destruction is the reverse of creation, and it finishes before ProgramTest::TearDown runs.
    void TearDown() override {
        backend::destroy_constant_buffer(mParams);
        backend::destroy_compute_shader(mShader);
        ProgramTest::TearDown();
    }

    // Writes the host-visible buffer directly and records no command. Compare the Staged buffer in
    // FiveNamedResourcesAndAStorageTexture, which also needs cmdb_upload_constant_buffer.
    void set_params(uint32_t base, uint32_t count) {
        Params p{base, count};
        backend::set_constant_buffer_data(mParams, &p, sizeof(p));
    }

    // Records the multiplier as constants of mShader into mCmd. The tests call it after the binds
    // and before each dispatch whose multiplier they check.
    void set_multiplier(uint32_t multiplier) {
        Constants c{};
        c.value[0] = multiplier;
        backend::cmdb_set_compute_shader_constants(mCmd, mShader, &c);
    }

    // Created in SetUp and destroyed in TearDown; shared by every ComputeTest.
    ComputeShader* mShader = nullptr;
    // Holds Params; rewritten by set_params and bound under _ParamsCB.
    ConstantBuffer* mParams = nullptr;
};

TEST_F(ComputeTest, WritesTheBufferBoundByName) {
    GraphicsBuffer* out = buffer(64 * 4);
    set_params(100, 64);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
    set_multiplier(3);
    // One group writes all 64 entries, as the check below expects.
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, false);
    // Orders the shader's writes before the readback through read.
    backend::cmdb_buffer_barrier(mCmd, out);
    std::vector<uint32_t> values = read<uint32_t>(out, 64);
    // Entry i holds 100 + 3 * i; for example, entry 10 is 130.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(values[i], 100 + 3 * i) << i;
    EXPECT_FALSE(log().contains("unknown binding"));
}

// Binds under names the program lacks must each warn once. They change no descriptor, though the
// texture bind still moves the texture's layout.
TEST_F(ComputeTest, UnknownNameWarnsAndWritesNothing) {
    GraphicsBuffer* out = buffer(64 * 4);
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8, nullptr, "unbound");
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBuffer", out);
    // Differs from _OutputBufferRW only in case, and is still unknown.
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_outputbufferrw", out);  // names are exact
    backend::cmdb_set_compute_shader_texture(mCmd, mShader, "_Missing", texture);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "ParamsCB", mParams);

    // Each bind call produces its own warning, exactly once.
    EXPECT_EQ(log().count_containing("cmdb_set_compute_shader_buffer unknown binding _OutputBuffer"), 1u);
    EXPECT_EQ(log().count_containing("cmdb_set_compute_shader_buffer unknown binding _outputbufferrw"), 1u);
    EXPECT_EQ(log().count_containing("cmdb_set_compute_shader_texture unknown binding _Missing"), 1u);
    EXPECT_EQ(log().count_containing("cmdb_set_compute_shader_cbuffer unknown binding ParamsCB"), 1u);
    // Only the unknown-binding lines are checked for level and tag. Any other logged line is
    // skipped.
    for (const LoggedLine& line : log().lines) {
        if (line.text.find("unknown binding") == std::string::npos) continue;
        EXPECT_EQ(line.level, LOG_WARNING);
        EXPECT_EQ(line.tag, "VulkanAPI");
    }
    // The texture still went to the layout binds leave it in.
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_GENERAL);
    // No command has been recorded since the bind, so its image barrier is still waiting in the
    // batch.
    EXPECT_EQ(mCmd->imageBarriers.size(), 1u);
    // Nothing was bound: the storage buffer slot is still empty.
    EXPECT_EQ(mShader->descriptors.pools[0]->written[0][1], 0u);
    // Submits the recording so the pending barrier goes out before the texture is destroyed.
    run();
    backend::destroy_texture(texture);
}

// Three frames of two dispatches each, each dispatch with fresh binds. The pool count must stay at
// the two that one frame needs, so pools freed by run() are taken again.
TEST_F(ComputeTest, DescriptorPoolsAreReusedAcrossFrames) {
    GraphicsBuffer* first = buffer(64 * 4);
    GraphicsBuffer* second = buffer(64 * 4);
    // Each frame rewrites the parameters to a new base so that stale output from an earlier frame
    // cannot pass.
    for (uint32_t frame = 0; frame < 3; ++frame) {
        set_params(frame * 1000, 64);
        backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
        backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", first);
        set_multiplier(1);
        backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
        backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
        backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", second);
        set_multiplier(2);
        backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
        run();
        // Two dispatches with their own binds need two pools in one recording, and later frames
        // add none.
        EXPECT_EQ(mShader->descriptors.pools.size(), 2u) << frame;
        std::vector<uint32_t> a = read<uint32_t>(first, 64);
        std::vector<uint32_t> b = read<uint32_t>(second, 64);
        // The first dispatch uses multiplier 1: for frame 2, entry 5 is 2000 + 5 = 2005.
        EXPECT_EQ(a[5], frame * 1000 + 5);
        // The second dispatch uses multiplier 2: for frame 2, entry 5 is 2000 + 10 = 2010.
        EXPECT_EQ(b[5], frame * 1000 + 10);
    }
    // The readbacks record no dispatch: still the two pools of the busiest frame.
    EXPECT_EQ(mShader->descriptors.pools.size(), 2u);
}

// Rebinding after a dispatch that keeps its sets must not reach back into the
// work already recorded: each dispatch writes the buffer bound before it, and
// what was bound earlier carries over.
TEST_F(ComputeTest, RebindAfterDispatchLeavesRecordedWorkAlone) {
    // Three dispatches share one recording. The third has no bind before it, so it reuses the sets
    // of the second.
    GraphicsBuffer* first = buffer(64 * 4);
    GraphicsBuffer* second = buffer(64 * 4);
    set_params(7, 64);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", first);
    set_multiplier(1);
    // Records with first bound, params base 7 and multiplier 1.
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, false);
    // This rebind must not change the sets the first dispatch already recorded.
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", second);
    set_multiplier(2);
    // Writes second with multiplier 2; the third dispatch overwrites this.
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, false);
    // No bind in between: the same sets again, writing the second buffer.
    set_multiplier(4);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, false);
    run();
    std::vector<uint32_t> a = read<uint32_t>(first, 64);
    std::vector<uint32_t> b = read<uint32_t>(second, 64);
    // first keeps the first dispatch's output: 7 + 1 * 10 = 17.
    EXPECT_EQ(a[10], 7u + 10u);
    // second ends with the third dispatch's output: 7 + 4 * 10 = 47, not the 27 from multiplier 2.
    EXPECT_EQ(b[10], 7u + 40u);
    // Only the first two dispatches took sets; the third reused them.
    EXPECT_EQ(mShader->descriptors.pools.size(), 2u);
}

// A refused bind leaves the set holding what an earlier recording bound: the
// work that would read it is refused with its recording, and runs once a
// later recording binds a resource.
TEST_F(ComputeTest, ARefusedBindRefusesTheDispatchesThatWouldReadIt) {
    // A refused bind must keep the stale descriptor from being read, and it counts the refusal
    // once per recording. The count lasts across resets, and a later recording with a real bind
    // runs normally.
    GraphicsBuffer* first = buffer(64 * 4);
    GraphicsBuffer* second = buffer(64 * 4);
    set_params(100, 64);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", first);
    set_multiplier(1);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    run();
    // base 100 plus 1 * 5.
    ASSERT_EQ(read<uint32_t>(first, 64)[5], 105u);

    // This recording reuses the pool whose descriptor still names `first`.
    set_params(500, 64);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    // A bind to no resource is refused, leaving whatever the reused set held.
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", nullptr);
    set_multiplier(1);
    log().clear();
    // log is cleared just before the dispatch so the count below sees only this dispatch's
    // refusal.
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, false);
    // The refused work fails its recording, counted once: nothing more goes
    // in, not even work bound again, and none of it runs.
    EXPECT_EQ(backend::get_refused_work_count(mCmd), 1u);
    EXPECT_EQ(log().count_containing("Vulkan API: cmdb_dispatch refused: a bind of its pipeline was refused."), 1u);
    // A valid bind after the refusal in the same recording does not bring it back.
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", second);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    // The second dispatch is not counted again: one refusal per recording.
    EXPECT_EQ(backend::get_refused_work_count(mCmd), 1u);
    run();
    EXPECT_EQ(backend::get_refused_work_count(mCmd), 1u);  // a reset keeps the count
    // first still holds 105, so nothing in the refused recording wrote through the stale
    // descriptor.
    EXPECT_EQ(read<uint32_t>(first, 64)[5], 105u);
    // Bound again in the next recording, the work runs.
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", second);
    set_multiplier(1);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    // No run() precedes this read, yet the expected value is the dispatch's output, 500 + 5 = 505.
    EXPECT_EQ(read<uint32_t>(second, 64)[5], 505u);

    // A refusal in an earlier recording refuses nothing in this one.
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", nullptr);
    run();
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", first);
    set_multiplier(2);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    // The count is unchanged: the refused bind had no work reading it, and the new recording bound
    // a real buffer.
    EXPECT_EQ(backend::get_refused_work_count(mCmd), 1u);
    // params still hold base 500, so with multiplier 2 the value is 500 + 10 = 510.
    EXPECT_EQ(read<uint32_t>(first, 64)[5], 510u);
}

// A refusal that lasts from one recording to the next is logged once; after a
// recording that ran the pipeline's work whole it is logged again. Work that
// runs before the refusal in the same recording does not make it whole.
TEST_F(ComputeTest, ALastingRefusalIsLoggedOnceUntilARecordingRunsWhole) {
    // Logging of a refusal is tracked across recordings: it repeats only after a recording that
    // ran the pipeline's work whole.
    GraphicsBuffer* out = buffer(64 * 4);
    set_params(0, 64);
    // Expected text of the refused bind's line; counted as a substring.
    const char* bind = "cmdb_set_compute_shader_buffer refused binding _OutputBufferRW to no resource.";
    // Expected text of the refused dispatch's line.
    const char* work = "cmdb_dispatch refused: a bind of its pipeline was refused.";
    // `good` dispatches bound first, then the refused bind and its dispatch.
    auto record = [&](bool good, bool refused) {
        backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
        if (good) {
            backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
            set_multiplier(1);
            backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
        }
        if (refused) {
            // The constant buffer is bound again before the refused part, so only the null buffer
            // bind is refused.
            backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
            backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", nullptr);
            backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
        }
        run();
    };
    // binds and works are cumulative line counts since the log was cleared. refusedWork is the
    // refused work count after the step.
    struct Step {
        bool good, refused;
        size_t binds, works;  // lines logged so far
        uint32_t refusedWork;
    };
    // Trace: every recording with a refused part adds one to refusedWork (1, 2, 3, 3, 4, 5). Lines
    // appear at steps 0 and 4 only, because step 3 is the only whole recording before step 4.
    const Step steps[] = {
        {false, true, 1, 1, 1},  // the cause appears
        {false, true, 1, 1, 2},  // and lasts
        {true, true, 1, 1, 3},   // work before it in the recording changes nothing
        {true, false, 1, 1, 3},  // a whole recording
        {false, true, 2, 2, 4},  // the cause again: said again
        {true, true, 2, 2, 5},
    };
    log().clear();
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        record(s.good, s.refused);
        EXPECT_EQ(log().count_containing(bind), s.binds) << "step " << i;
        EXPECT_EQ(log().count_containing(work), s.works) << "step " << i;
        EXPECT_EQ(backend::get_refused_work_count(mCmd), s.refusedWork) << "step " << i;
    }
}

// Refusals of one binding are told apart by their kind as well as their
// detail: no resource and a mip without a view share the detail 0.
TEST_F(ComputeTest, RefusalsOfOneBindingAreToldApartByTheirKind) {
    // The combine program's texture binding is refused in two ways in one recording. Both detail
    // values are 0, so the logging must use the kind of refusal to keep the two lines apart.
    ComputeShader* combine = shader(kCombine);
    GraphicsBuffer* in = buffer(64 * 4);
    GraphicsBuffer* out = buffer(64 * 4);
    const struct {
        uint32_t bias, count, width;
    } params{0, 64, 8};
    ConstantBuffer* cb = backend::create_constant_buffer(device(), sizeof(params), EConstantBufferType::HostVisible);
    backend::set_constant_buffer_data(cb, &params, sizeof(params));
    // Unsigned RGBA8 storage image, the format the combine program writes.
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 8, 8, 1, 1, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8_UInt, nullptr, "combined");
    const float4 zero(0.0f, 0.0f, 0.0f, 0.0f);
    // A depth target has no view of its own per mip: its mip 0 is refused.
    RenderTexture* depth = backend::create_render_texture(device(), ETextureDimension::Tex2D, 8, 8, 1, 1,
                                                          ESampleCount::One, ETextureFlags::None,
                                                          ETextureFormat::D32_Float, &zero, "depth");
    const char* image = "_OutputTextureRW";
    auto record = [&](bool refused) {
        backend::cmdb_set_compute_shader_cbuffer(mCmd, combine, "_ParamsCB", cb);
        backend::cmdb_set_compute_shader_buffer(mCmd, combine, "_InputBufferA", in);
        backend::cmdb_set_compute_shader_buffer(mCmd, combine, "_InputBufferB", in);
        backend::cmdb_set_compute_shader_buffer(mCmd, combine, "_OutputBufferRW", out);
        // Two refusals of the same binding, in this order: no resource, then an invalid mip.
        if (refused) {
            backend::cmdb_set_compute_shader_texture_mip(mCmd, combine, image, nullptr, 0);
            backend::cmdb_set_compute_shader_texture_mip(mCmd, combine, image, depth, 0);
        } else {
            backend::cmdb_set_compute_shader_texture_mip(mCmd, combine, image, texture, 0);
        }
        backend::cmdb_dispatch(mCmd, combine, 1, 1, 1, true);
        run();
    };
    struct Step {
        bool refused;
        size_t none, mip;  // lines logged so far
    };
    // Each step's counts are cumulative. A refused recording logs both lines only when no whole
    // recording has come between it and the previous logging.
    const Step steps[] = {
        {true, 1, 1},   // both said
        {true, 1, 1},   // once while they last
        {false, 1, 1},  // a whole recording
        {true, 2, 2},
    };
    // Cleared once, so the expected counts add up across steps.
    log().clear();
    for (size_t i = 0; i < std::size(steps); ++i) {
        record(steps[i].refused);
        EXPECT_EQ(log().count_containing("texture_mip refused binding _OutputTextureRW to no resource."),
                  steps[i].none)
            << "step " << i;
        EXPECT_EQ(log().count_containing("texture_mip invalid mip for binding _OutputTextureRW."), steps[i].mip)
            << "step " << i;
    }
    // The depth target and texture are destroyed after the last run, when no recording refers to
    // them.
    backend::destroy_render_texture(depth);
    backend::destroy_texture(texture);
    backend::destroy_constant_buffer(cb);
}

// Group counts {2, 1, 1} come from a GPU buffer, so 128 entries must be written rather than one
// group's 64.
TEST_F(ComputeTest, IndirectDispatchReadsItsGroupCounts) {
    const uint32_t groups[3] = {2, 1, 1};
    GraphicsBuffer* arguments = buffer(sizeof(groups), EGraphicsBufferType::GPU, EGraphicsBufferFlags::Indirect);
    // The arguments reach the indirect buffer by a recorded copy, not a host write.
    backend::cmdb_copy_buffer(mCmd, upload(groups, sizeof(groups)), 0, arguments, 0, sizeof(groups));
    // Orders the copy before the dispatch reads its group counts.
    backend::cmdb_buffer_barrier(mCmd, arguments);
    GraphicsBuffer* out = buffer(128 * 4);
    set_params(1, 128);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
    set_multiplier(1);
    backend::cmdb_dispatch_indirect(mCmd, mShader, arguments, 0, true);
    std::vector<uint32_t> values = read<uint32_t>(out, 128);
    // base 1, multiplier 1: entry 0 is 1.
    EXPECT_EQ(values[0], 1u);
    // Entry 127 is 1 + 127 = 128, which only the second group writes.
    EXPECT_EQ(values[127], 128u);  // the second group ran too
}

// A dispatch with any zero group count must record nothing. Pending barriers stay queued and no
// descriptor set is taken.
TEST_F(ComputeTest, ZeroGroupDispatchRecordsNothing) {
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8, nullptr, "pending");
    GraphicsBuffer* out = buffer(64 * 4);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
    // Queues an image barrier that a recorded command would take.
    vk_backend::transition_image_layout(mCmd, texture, VK_IMAGE_LAYOUT_GENERAL);
    // Zero groups in x.
    backend::cmdb_dispatch(mCmd, mShader, 0, 1, 1, true);
    // Zero groups in y.
    backend::cmdb_dispatch(mCmd, mShader, 1, 0, 1, true);
    EXPECT_EQ(mCmd->imageBarriers.size(), 1u);  // still pending
    // No set was taken, so the cursor stays at 0 and is not marked recorded.
    EXPECT_EQ(mShader->descriptors.cursor, 0u);
    EXPECT_FALSE(mShader->descriptors.cursorRecorded);
    run();
    backend::destroy_texture(texture);
}

// The query is marked written only when its end is recorded, and after run() the start is nonzero
// and the end is not before it.
TEST_F(ComputeTest, TimestampsAroundADispatch) {
    TimeQuery* query = backend::create_time_query(device());
    GraphicsBuffer* out = buffer(64 * 4);
    set_params(0, 64);
    backend::cmdb_begin_time_query(mCmd, query);
    // Beginning the query does not mark it written.
    EXPECT_FALSE(query->written);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, mShader, "_ParamsCB", mParams);
    backend::cmdb_set_compute_shader_buffer(mCmd, mShader, "_OutputBufferRW", out);
    set_multiplier(1);
    backend::cmdb_dispatch(mCmd, mShader, 1, 1, 1, true);
    EXPECT_FALSE(query->written);
    backend::cmdb_end_time_query(mCmd, query);
    EXPECT_TRUE(query->written);
    run();
    uint64_t start = 0, end = 0, elapsed = 0;
    backend::read_time_query(query, &start, &end, &elapsed);
    // A zero start would mean the timestamp was never written.
    EXPECT_GT(start, 0u);
    EXPECT_GE(end, start);
    backend::destroy_time_query(query);
}

// Combine program with three buffers, a constant buffer and a storage texture, all bound by name.
// Each output entry is a[i] + b[i] + bias = i + 2i + 5 = 3i + 5.
TEST_F(ProgramTest, FiveNamedResourcesAndAStorageTexture) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kCombine));
    constexpr uint32_t kWidth = 8;
    constexpr uint32_t kCount = 64;
    std::vector<uint32_t> a(kCount), b(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        a[i] = i;
        b[i] = 2 * i;
    }
    GraphicsBuffer* inputA = upload(a.data(), kCount * 4);
    GraphicsBuffer* inputB = upload(b.data(), kCount * 4);
    GraphicsBuffer* out = buffer(kCount * 4);
    struct {
        uint32_t bias, count, width;
    } params{5, kCount, kWidth};
    // Staged: set_constant_buffer_data alone does not reach the GPU copy, and
    // cmdb_upload_constant_buffer below does.
    ConstantBuffer* cb = backend::create_constant_buffer(device(), sizeof(params), EConstantBufferType::Staged);
    backend::set_constant_buffer_data(cb, &params, sizeof(params));
    // 8 wide and 64 / 8 = 8 high, one texel per entry.
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, kWidth, kCount / kWidth, 1, 1,
                                               ETextureFlags::UAV, ETextureFormat::RGBA8_UInt, nullptr, "combined");

    // Recorded before the bind and dispatch so the shader reads the new parameters.
    backend::cmdb_upload_constant_buffer(mCmd, cb);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, shader, "_ParamsCB", cb);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_InputBufferA", inputA);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_InputBufferB", inputB);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", out);
    backend::cmdb_set_compute_shader_texture(mCmd, shader, "_OutputTextureRW", texture);
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
    // Orders the shader's buffer writes before the read.
    backend::cmdb_buffer_barrier(mCmd, out);
    // Orders the shader's image writes before the readback copy.
    backend::cmdb_texture_barrier(mCmd, texture);
    GraphicsBuffer* texels = buffer(kCount * 4, EGraphicsBufferType::Readback);
    // The readback packs rows tightly: 8 texels of 4 bytes per row, so texel i starts at byte i *
    // 4.
    backend::cmdb_readback_texture_subresource(mCmd, texture, 0, 0, texels, 0);
    std::vector<uint32_t> values = read<uint32_t>(out, kCount);
    const uint8_t* t = static_cast<const uint8_t*>(backend::map_buffer(texels));
    ASSERT_NE(t, nullptr);
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(values[i], 3 * i + 5) << i;
        // Red holds the low byte of the sum; for i = 63, 3 * 63 + 5 = 194.
        EXPECT_EQ(t[i * 4 + 0], (3 * i + 5) & 0xFF) << i;
        // Alpha is 3 for every texel.
        EXPECT_EQ(t[i * 4 + 3], 3) << i;
    }
    backend::unmap_buffer(texels);
    EXPECT_FALSE(log().contains("unknown binding"));
    backend::destroy_texture(texture);
    backend::destroy_constant_buffer(cb);
    backend::destroy_compute_shader(shader);
}

// A 512-entry texture array of which two entries are written.
TEST_F(ProgramTest, BindlessArrayNeedsOnlyTheEntriesItUses) {
    // Only two entries of the 512-entry table are filled, and the dispatch must still run and
    // sample the one selected by value[0].
    ComputeShader* shader = backend::create_compute_shader(device(), program(kBindlessSample));
    const uint8_t colors[2][4] = {{10, 20, 30, 40}, {200, 150, 100, 50}};
    Texture* textures[2];
    for (uint32_t i = 0; i < 2; ++i) {
        textures[i] = backend::create_texture(device(), ETextureDimension::Tex2D, 1, 1, 1, 1, ETextureFlags::None,
                                              ETextureFormat::RGBA8, nullptr, "entry");
        // Each entry is a 1 x 1 texture holding one RGBA8 colour.
        backend::cmdb_upload_texture(mCmd, upload(colors[i], 4), 0, textures[i]);
    }
    SamplerDesc desc;
    desc.filter = ESamplerFilter::Point;
    Sampler* sampler = backend::create_sampler(device(), &desc);
    GraphicsBuffer* out = buffer(16);

    // A count of 0 is accepted and leaves frameId at 0.
    backend::cmdb_set_compute_shader_bindless_textures(mCmd, shader, "_BindlessTextures", textures, 0);
    EXPECT_EQ(shader->descriptors.frameId, 0u);  // a count of 0 does not even acquire
    backend::cmdb_set_compute_shader_bindless_textures(mCmd, shader, "_BindlessTextures", textures, 2);
    backend::cmdb_set_compute_shader_sampler(mCmd, shader, "_PointSampler", sampler);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", out);
    Constants c{};
    c.value[0] = 1;
    // value[0] = 1 selects entry 1 of the table.
    backend::cmdb_set_compute_shader_constants(mCmd, shader, &c);
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
    std::vector<float> value = read<float>(out, 4);
    // Entry 1 read through a point sampler: 200 / 255 ≈ 0.784 for red, and so on, within 1e-3.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(value[k], colors[1][k] / 255.0f, 1e-3f) << k;
    EXPECT_FALSE(log().contains("unknown binding"));

    backend::destroy_sampler(sampler);
    for (Texture* t : textures) backend::destroy_texture(t);
    backend::destroy_compute_shader(shader);
}

// An array with an element that is no resource is refused whole, like a bind
// of no resource, and so is the work of the pipeline that would read it.
TEST_F(ProgramTest, ArraysWithANullElementAreRefused) {
    // Each array bind with a null element logs one line under kAssertTag, not a warning, and
    // writes no descriptor. The later dispatch is refused.
    ComputeShader* shader = backend::create_compute_shader(device(), program(kBindlessSample));
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 1, 1, 1, 1, ETextureFlags::None,
                                               ETextureFormat::RGBA8, nullptr, "entry");
    const SamplerDesc desc;
    Sampler* sampler = backend::create_sampler(device(), &desc);
    GraphicsBuffer* out = buffer(16);
    // Element 1 of each array is null, matching "element 1" in the expected texts.
    Texture* textures[3] = {texture, nullptr, texture};
    Sampler* samplers[2] = {sampler, nullptr};
    GraphicsBuffer* buffers[2] = {out, nullptr};
    CommandBuffer* c = mCmd;
    struct Case {
        std::function<void()> bind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[&] { backend::cmdb_set_compute_shader_bindless_textures(c, shader, "_BindlessTextures", textures, 3); },
         "cmdb_set_compute_shader_bindless_textures refused binding _BindlessTextures: element 1 is no resource."},
        {[&] { backend::cmdb_set_compute_shader_bindless_samplers(c, shader, "_PointSampler", samplers, 2); },
         "cmdb_set_compute_shader_bindless_samplers refused binding _PointSampler: element 1 is no resource."},
        {[&] { backend::cmdb_set_compute_shader_bindless_buffers(c, shader, "_OutputBufferRW", buffers, 2); },
         "vk_backend::cmdb_set_compute_shader_bindless_buffers refused binding _OutputBufferRW: element 1 is no "
         "resource."},
    };
    for (const Case& k : cases) {
        log().clear();
        k.bind();
        // Exactly one line per refused bind.
        ASSERT_EQ(log().lines.size(), 1u) << k.text;
        // Refusal texts carry the "Vulkan API: " prefix; the bindless buffer text also includes
        // vk_backend::.
        EXPECT_EQ(log().lines[0].text, "Vulkan API: " + k.text);
        EXPECT_EQ(log().lines[0].tag, kAssertTag);
    }
    // Nothing was written, and the dispatch that would read the arrays is refused.
    for (const DescriptorPool* pool : shader->descriptors.pools)
        for (const Vector<uint32_t>& set : pool->written)
            for (uint32_t count : set) EXPECT_EQ(count, 0u);
    // All three array binds were refused, so this dispatch is refused and counted once.
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
    EXPECT_EQ(backend::get_refused_work_count(mCmd), 1u);
    run();
    backend::destroy_sampler(sampler);
    backend::destroy_texture(texture);
    backend::destroy_compute_shader(shader);
}

// A table is written no further than the device's capacity, whatever count is asked for.
TEST_F(ProgramTest, BindlessWritesStopAtTheTablesCapacity) {
    // Asking for 100 entries past the device's bindless texture capacity must log the requested
    // and available counts.
    ComputeShader* shader = backend::create_compute_shader(device(), program(kBindlessSample));
    const uint32_t capacity = backend::get_device_limits(device()).bindlessTextures;
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 1, 1, 1, 1, ETextureFlags::None,
                                               ETextureFormat::RGBA8, nullptr, "entry");
    // The same texture repeated, capacity + 100 times.
    std::vector<Texture*> textures(capacity + 100, texture);
    backend::cmdb_set_compute_shader_bindless_textures(mCmd, shader, "_BindlessTextures", textures.data(),
                                                       uint32_t(textures.size()));
    // For example, a capacity of 512 gives "612 descriptors bound to _BindlessTextures, which
    // holds 512".
    EXPECT_TRUE(log().contains(std::to_string(capacity + 100) + " descriptors bound to _BindlessTextures, which holds " +
                               std::to_string(capacity)));
    backend::destroy_texture(texture);
    backend::destroy_compute_shader(shader);
}

// Every bind of the three pipeline kinds names itself in its warning; a mip
// without a view is refused before anything is read past the view table.
TEST_F(ProgramTest, EachBindWarnsWithItsOwnText) {
    // Every bind of the compute, graphics and ray-tracing pipelines under an unknown name logs one
    // warning naming its call. Mips the texture lacks are rejected under a known name.
    ComputeShader* cs = backend::create_compute_shader(device(), program(kWriteBuffer));
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    GraphicsPipeline* gp =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    RTPipeline* rp =
        backend::create_rt_pipeline(device(), program(kTraceRaygen), program(kTraceMiss), program(kTraceHit));
    // Two mips, so mip 1 is valid and mips 2 and above have no view.
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 2, ETextureFlags::UAV,
                                               ETextureFormat::RGBA8, nullptr, "two mips");
    RenderTexture* target = backend::create_render_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1,
                                                           ESampleCount::One, ETextureFlags::None,
                                                           ETextureFormat::RGBA8, nullptr, "target");
    const SamplerDesc samplerDesc;
    Sampler* sampler = backend::create_sampler(device(), &samplerDesc);
    ConstantBuffer* cb = backend::create_constant_buffer(device(), 16, EConstantBufferType::HostVisible);
    TLAS* tlas = backend::create_tlas(device(), 1);
    GraphicsBuffer* b = buffer(64);
    CommandBuffer* c = mCmd;
    const char* n = "_Nope";

    struct Case {
        std::function<void()> bind;
        std::string text;
    };
    // The render-texture binds of the graphics and ray-tracing pipelines are expected to log under
    // their texture call's text.
    std::vector<Case> cases = {
        {[&] { backend::cmdb_set_compute_shader_cbuffer(c, cs, n, cb); }, "cmdb_set_compute_shader_cbuffer"},
        {[&] { backend::cmdb_set_compute_shader_buffer(c, cs, n, b); }, "cmdb_set_compute_shader_buffer"},
        {[&] { backend::cmdb_set_compute_shader_texture(c, cs, n, texture); }, "cmdb_set_compute_shader_texture"},
        {[&] { backend::cmdb_set_compute_shader_texture_mip(c, cs, n, texture, 1); },
         "cmdb_set_compute_shader_texture_mip"},
        {[&] { backend::cmdb_set_compute_shader_render_texture(c, cs, n, target); },
         "cmdb_set_compute_shader_render_texture"},
        {[&] { backend::cmdb_set_compute_shader_sampler(c, cs, n, sampler); }, "cmdb_set_compute_shader_sampler"},
        {[&] { backend::cmdb_set_compute_shader_bindless_buffers(c, cs, n, &b, 1); },
         "vk_backend::cmdb_set_compute_shader_bindless_buffers"},
        {[&] { backend::cmdb_set_compute_shader_bindless_textures(c, cs, n, &texture, 1); },
         "cmdb_set_compute_shader_bindless_textures"},
        {[&] { backend::cmdb_set_compute_shader_bindless_samplers(c, cs, n, &sampler, 1); },
         "cmdb_set_compute_shader_bindless_samplers"},
        {[&] { backend::cmdb_set_compute_shader_rtas(c, cs, n, tlas); }, "cmdb_set_compute_shader_rtas"},
        {[&] { backend::cmdb_set_graphics_pipeline_cbuffer(c, gp, n, cb); }, "cmdb_set_graphics_pipeline_cbuffer"},
        {[&] { backend::cmdb_set_graphics_pipeline_buffer(c, gp, n, b, 0); }, "cmdb_set_graphics_pipeline_buffer"},
        {[&] { backend::cmdb_set_graphics_pipeline_texture(c, gp, n, texture); },
         "cmdb_set_graphics_pipeline_texture"},
        {[&] { backend::cmdb_set_graphics_pipeline_texture_mip(c, gp, n, texture, 1); },
         "cmdb_set_graphics_pipeline_texture_mip"},
        {[&] { backend::cmdb_set_graphics_pipeline_render_texture(c, gp, n, target); },
         "cmdb_set_graphics_pipeline_texture"},
        {[&] { backend::cmdb_set_graphics_pipeline_sampler(c, gp, n, sampler); },
         "cmdb_set_graphics_pipeline_sampler"},
        {[&] { backend::cmdb_set_graphics_pipeline_bindless_buffers(c, gp, n, &b, 1); },
         "vk_backend::cmdb_set_graphics_pipeline_bindless_buffers"},
        {[&] { backend::cmdb_set_graphics_pipeline_bindless_textures(c, gp, n, &texture, 1); },
         "cmdb_set_graphics_pipeline_bindless_textures"},
        {[&] { backend::cmdb_set_graphics_pipeline_bindless_samplers(c, gp, n, &sampler, 1); },
         "cmdb_set_graphics_pipeline_bindless_samplers"},
        {[&] { backend::cmdb_set_graphics_pipeline_rtas(c, gp, n, tlas); }, "cmdb_set_graphics_pipeline_rtas"},
        {[&] { backend::cmdb_set_rt_pipeline_cbuffer(c, rp, n, cb); }, "cmdb_set_rt_pipeline_cbuffer"},
        {[&] { backend::cmdb_set_rt_pipeline_buffer(c, rp, n, b, 0); }, "cmdb_set_rt_pipeline_buffer"},
        {[&] { backend::cmdb_set_rt_pipeline_texture(c, rp, n, texture); }, "cmdb_set_rt_pipeline_texture"},
        {[&] { backend::cmdb_set_rt_pipeline_texture_mip(c, rp, n, texture, 1); },
         "cmdb_set_rt_pipeline_texture_mip"},
        {[&] { backend::cmdb_set_rt_pipeline_render_texture(c, rp, n, target); }, "cmdb_set_rt_pipeline_texture"},
        {[&] { backend::cmdb_set_rt_pipeline_sampler(c, rp, n, sampler); }, "cmdb_set_rt_pipeline_sampler"},
        {[&] { backend::cmdb_set_rt_pipeline_bindless_buffers(c, rp, n, &b, 1); },
         "vk_backend::cmdb_set_rt_pipeline_bindless_buffers"},
        {[&] { backend::cmdb_set_rt_pipeline_bindless_textures(c, rp, n, &texture, 1); },
         "cmdb_set_rt_pipeline_bindless_textures"},
        {[&] { backend::cmdb_set_rt_pipeline_bindless_samplers(c, rp, n, &sampler, 1); },
         "cmdb_set_rt_pipeline_bindless_samplers"},
        {[&] { backend::cmdb_set_rt_pipeline_rtas(c, rp, n, tlas); }, "cmdb_set_rt_pipeline_rtas"},
    };
    // Every unknown-name case shares the same suffix naming the binding.
    for (Case& k : cases) k.text += " unknown binding _Nope";
    // A mip the texture has no view for, under a name the program does bind.
    const char* bound = "_OutputBufferRW";
    // The first mip past the last, and two far beyond it.
    for (uint32_t mip : {2u, 16u, 1000u}) {
        // mip is captured by value; a reference capture would see only the loop's last value when
        // the case runs.
        cases.push_back({[&, mip] { backend::cmdb_set_compute_shader_texture_mip(c, cs, bound, texture, mip); },
                         "cmdb_set_compute_shader_texture_mip invalid mip for binding _OutputBufferRW."});
        cases.push_back({[&, mip] { backend::cmdb_set_graphics_pipeline_texture_mip(c, gp, bound, texture, mip); },
                         "cmdb_set_graphics_pipeline_texture_mip invalid mip for binding _OutputBufferRW."});
        cases.push_back({[&, mip] { backend::cmdb_set_rt_pipeline_texture_mip(c, rp, bound, texture, mip); },
                         "cmdb_set_rt_pipeline_texture_mip invalid mip for binding _OutputBufferRW."});
    }
    // Each case must log exactly one warning under the VulkanAPI tag, with text matching in full
    // and no "Vulkan API: " prefix.
    for (const Case& k : cases) {
        log().clear();
        k.bind();
        ASSERT_EQ(log().lines.size(), 1u) << k.text;
        EXPECT_EQ(log().lines[0].text, k.text);
        EXPECT_EQ(log().lines[0].level, LOG_WARNING) << k.text;
        EXPECT_EQ(log().lines[0].tag, "VulkanAPI") << k.text;
    }
    run();
    backend::destroy_tlas(tlas);
    backend::destroy_constant_buffer(cb);
    backend::destroy_sampler(sampler);
    backend::destroy_render_texture(target);
    backend::destroy_texture(texture);
    backend::destroy_rt_pipeline(rp);
    backend::destroy_graphics_pipeline(gp);
    backend::destroy_compute_shader(cs);
}

// A bind given no resource, under a name the program does have, is refused
// with a message naming the operation and the binding; nothing is read
// through it and no descriptor set is taken.
TEST_F(ProgramTest, BindsOfNoResourceAreRefused) {
    // A null resource under a name each program has is refused with one line under kAssertTag, and
    // no descriptor is written on any of the five pipelines.
    ComputeShader* combine = shader(kCombine);
    ComputeShader* sample = shader(kBindlessSample);
    ComputeShader* query = shader(kRayQuery);
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8;
    GraphicsPipeline* gp =
        backend::create_graphics_pipeline(device(), &desc, program(kTriangleVertex), program(kTriangleFragment));
    RTPipeline* rp =
        backend::create_rt_pipeline(device(), program(kTraceRaygen), program(kTraceMiss), program(kTraceHit));
    CommandBuffer* c = mCmd;
    struct Case {
        std::function<void()> bind;
        std::string op, name;
    };
    // Each case pairs a pipeline with a binding name its program has.
    const std::vector<Case> cases = {
        {[&] { backend::cmdb_set_compute_shader_cbuffer(c, combine, "_ParamsCB", nullptr); },
         "cmdb_set_compute_shader_cbuffer", "_ParamsCB"},
        {[&] { backend::cmdb_set_compute_shader_buffer(c, combine, "_OutputBufferRW", nullptr); },
         "cmdb_set_compute_shader_buffer", "_OutputBufferRW"},
        {[&] { backend::cmdb_set_compute_shader_texture(c, combine, "_OutputTextureRW", nullptr); },
         "cmdb_set_compute_shader_texture", "_OutputTextureRW"},
        {[&] { backend::cmdb_set_compute_shader_texture_mip(c, combine, "_OutputTextureRW", nullptr, 0); },
         "cmdb_set_compute_shader_texture_mip", "_OutputTextureRW"},
        {[&] { backend::cmdb_set_compute_shader_render_texture(c, combine, "_OutputTextureRW", nullptr); },
         "cmdb_set_compute_shader_render_texture", "_OutputTextureRW"},
        {[&] { backend::cmdb_set_compute_shader_sampler(c, sample, "_PointSampler", nullptr); },
         "cmdb_set_compute_shader_sampler", "_PointSampler"},
        {[&] { backend::cmdb_set_compute_shader_rtas(c, query, "_SceneTLAS", nullptr); },
         "cmdb_set_compute_shader_rtas", "_SceneTLAS"},
        {[&] { backend::cmdb_set_graphics_pipeline_cbuffer(c, gp, "_DrawCB", nullptr); },
         "cmdb_set_graphics_pipeline_cbuffer", "_DrawCB"},
        {[&] { backend::cmdb_set_rt_pipeline_buffer(c, rp, "_TraceResultRW", nullptr, 0); },
         "cmdb_set_rt_pipeline_buffer", "_TraceResultRW"},
        {[&] { backend::cmdb_set_rt_pipeline_rtas(c, rp, "_SceneTLAS", nullptr); }, "cmdb_set_rt_pipeline_rtas",
         "_SceneTLAS"},
    };
    for (const Case& k : cases) {
        log().clear();
        k.bind();
        ASSERT_EQ(log().lines.size(), 1u) << k.op;
        // For example: "Vulkan API: cmdb_set_compute_shader_cbuffer refused binding _ParamsCB to
        // no resource."
        EXPECT_EQ(log().lines[0].text, "Vulkan API: " + k.op + " refused binding " + k.name + " to no resource.");
        EXPECT_EQ(log().lines[0].tag, kAssertTag) << k.op;
    }
    // Not one descriptor was written.
    auto written = [](const PipelineDescriptors& d) {
        uint32_t total = 0;
        for (const DescriptorPool* pool : d.pools)
            for (const Vector<uint32_t>& set : pool->written)
                for (uint32_t count : set) total += count;
        return total;
    };
    // All three compute shaders bound only refused resources, so their totals are 0.
    for (ComputeShader* s : {combine, sample, query}) EXPECT_EQ(written(s->descriptors), 0u);
    EXPECT_EQ(written(gp->descriptors), 0u);
    EXPECT_EQ(written(rp->descriptors), 0u);
    // Submits the recording before the pipelines are destroyed.
    run();
    backend::destroy_rt_pipeline(rp);
    backend::destroy_graphics_pipeline(gp);
}

}  // namespace
}  // namespace qel::test
