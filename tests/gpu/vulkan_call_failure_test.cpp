// Vulkan calls that fail on the real device (made to fail by the result seam):
// each failure is said once, refuses the work that needed what was not made
// together with its recording, hands the driver nothing that was not made,
// and the next recording runs whole.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/heap_faults.h"
#include "gpu/sampler_desc.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "gpu/vulkan/vk_command_buffer.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

using vk_backend::EVkCall;

constexpr uint32_t kCount = 64;  // values each dispatch writes
constexpr uint32_t kBase = 100;

class VulkanCallFailureTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        mParams = backend::create_constant_buffer(device(), 8, EConstantBufferType::HostVisible);
        const uint32_t params[2] = {kBase, kCount};
        backend::set_constant_buffer_data(mParams, params, sizeof(params));
    }
    void TearDown() override {
        vk_backend::reset_vulkan_call_faults();
        backend::destroy_constant_buffer(mParams);
        ProgramTest::TearDown();
    }

    // A GPU buffer that holds zeros.
    GraphicsBuffer* zeros(uint32_t bytes) {
        const std::vector<uint8_t> z(bytes, 0);
        GraphicsBuffer* b = buffer(bytes);
        backend::cmdb_copy_buffer(mCmd, upload(z.data(), bytes), 0, b, 0, bytes);
        run();
        return b;
    }

    // Two dispatches of the program, each into its own buffer with its own
    // multiplier; the second needs the pipeline's next descriptor pool.
    void record(CommandBuffer* cmd, ComputeShader* shader, GraphicsBuffer* a, GraphicsBuffer* b) {
        const uint32_t multipliers[2] = {3, 5};
        GraphicsBuffer* outputs[2] = {a, b};
        backend::cmdb_set_compute_shader_cbuffer(cmd, shader, "_ParamsCB", mParams);
        for (uint32_t i = 0; i < 2; ++i) {
            const uint32_t constants[16] = {multipliers[i]};
            backend::cmdb_set_compute_shader_buffer(cmd, shader, "_OutputBufferRW", outputs[i]);
            backend::cmdb_set_compute_shader_constants(cmd, shader, constants);
            backend::cmdb_dispatch(cmd, shader, 1, 1, 1, true);
            backend::cmdb_buffer_barrier(cmd, outputs[i]);
        }
    }

    // Closes, submits and waits; true when the work ran.
    bool finish(CommandBuffer* cmd) {
        backend::close_command_buffer(cmd);
        const bool submitted = backend::submit_command_buffer(queue(), cmd);
        const bool waited = backend::wait_command_queue(queue());
        backend::reset_command_buffer(cmd);
        return submitted && waited;
    }

    // What a dispatch with `multiplier` writes; zeros for one that never ran.
    static std::vector<uint32_t> written(uint32_t multiplier) {
        std::vector<uint32_t> v(kCount, 0);
        for (uint32_t i = 0; multiplier && i < kCount; ++i) v[i] = kBase + i * multiplier;
        return v;
    }

    ConstantBuffer* mParams = nullptr;
};

// Where the failure strikes: making the pipeline, the second dispatch's
// descriptor pool, the begin or close of the recording, making a command buffer.
enum class EAt { Make, Bind, Begin, Close, CommandBuffer };

TEST_F(VulkanCallFailureTest, EachFailedCallRefusesItsWorkAndTheNextRecordingRuns) {
    struct Case {
        const char* name;
        EVkCall call;
        EAt at;
        const char* line;  // the one error line the failure gives
    };
    const Case cases[] = {
        {"pool of a new pipeline", EVkCall::CreateDescriptorPool, EAt::Make, "Failed to create a descriptor pool"},
        {"sets of a new pipeline", EVkCall::AllocateDescriptorSets, EAt::Make, "Failed to allocate 1 descriptor sets"},
        {"pool in a recording", EVkCall::CreateDescriptorPool, EAt::Bind, "Failed to create a descriptor pool"},
        {"sets in a recording", EVkCall::AllocateDescriptorSets, EAt::Bind, "Failed to allocate 1 descriptor sets"},
        {"begin", EVkCall::BeginCommandBuffer, EAt::Begin, "Failed to begin the command buffer's recording"},
        {"close", EVkCall::EndCommandBuffer, EAt::Close, "Failed to close command buffer"},
        {"command buffer", EVkCall::AllocateCommandBuffers, EAt::CommandBuffer, "Failed to allocate a command buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsBuffer* a = zeros(kCount * 4);
        GraphicsBuffer* b = zeros(kCount * 4);
        log().clear();
        const uint32_t refused = backend::get_refused_work_count(mCmd);

        if (c.at == EAt::Make) vk_backend::fail_vulkan_call(c.call, 1);
        ComputeShader* shader = backend::create_compute_shader(device(), program(kWriteBuffer));
        EXPECT_EQ(shader == nullptr, c.at == EAt::Make);
        if (c.at == EAt::CommandBuffer) {
            vk_backend::fail_vulkan_call(c.call, 1);
            EXPECT_EQ(backend::create_command_buffer(device(), ECommandBufferType::Graphics), nullptr);
        }
        if (c.at == EAt::Begin) {
            vk_backend::fail_vulkan_call(c.call, 1);
            backend::reset_command_buffer(mCmd);
        }
        if (c.at == EAt::Bind) vk_backend::fail_vulkan_call(c.call, 1);
        if (shader && c.at != EAt::CommandBuffer) record(mCmd, shader, a, b);
        if (c.at == EAt::Close) vk_backend::fail_vulkan_call(c.call, 1);
        const bool ran = finish(mCmd);
        vk_backend::reset_vulkan_call_faults();

        // Said once; work that needed what failed is refused with its
        // recording: the dispatch before it does not run either.
        EXPECT_EQ(log().count_containing(c.line), 1u);
        const bool recordingLost = c.at == EAt::Bind || c.at == EAt::Begin || c.at == EAt::Close;
        EXPECT_EQ(ran, !recordingLost);
        EXPECT_EQ(log().contains("Submission refused"), recordingLost);
        EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + (recordingLost ? 1u : 0u));
        EXPECT_EQ(read<uint32_t>(a, kCount), written(0));
        EXPECT_EQ(read<uint32_t>(b, kCount), written(0));
        EXPECT_EQ(log().validationMessages, 0u);

        // The next recording (of a new frame, on a command buffer made anew
        // after a failed one) makes what it needs and runs whole.
        if (!shader) shader = backend::create_compute_shader(device(), program(kWriteBuffer));
        ASSERT_NE(shader, nullptr);
        CommandBuffer* next = mCmd;
        if (c.at == EAt::CommandBuffer) {
            next = backend::create_command_buffer(device(), ECommandBufferType::Graphics);
            ASSERT_NE(next, nullptr);
            backend::reset_command_buffer(next);
        }
        const uint32_t refusedBefore = backend::get_refused_work_count(next);
        log().clear();
        record(next, shader, a, b);
        EXPECT_TRUE(finish(next));
        EXPECT_EQ(backend::get_refused_work_count(next), refusedBefore);
        EXPECT_EQ(read<uint32_t>(a, kCount), written(3));
        EXPECT_EQ(read<uint32_t>(b, kCount), written(5));
        EXPECT_FALSE(log().contains("Failed"));
        EXPECT_EQ(log().validationMessages, 0u);
        if (next != mCmd) backend::destroy_command_buffer(next);
        backend::destroy_compute_shader(shader);
    }
}

// A command buffer whose recording the driver would not begin takes nothing
// until its next reset: a copy and a texture upload recorded after the failed
// begin never reach the driver (the validation layer, which reports any
// command outside a recording, stays silent) and leave the tracked layout as
// it was; the copy's destination keeps its contents once the next recording,
// which copies as asked, has run.
TEST_F(VulkanCallFailureTest, ACommandBufferWhoseBeginFailedRecordsNothing) {
    const std::vector<uint8_t> pattern(64, 0x5A);
    GraphicsBuffer* source = upload(pattern.data(), 64);
    GraphicsBuffer* target = zeros(64);
    Texture* texture = backend::create_texture(device(), ETextureDimension::Tex2D, 4, 4, 1, 1, ETextureFlags::None,
                                               ETextureFormat::RGBA8, nullptr, "untouched");
    ASSERT_NE(texture, nullptr);
    GraphicsBuffer* texels = upload(pattern.data(), 64);
    log().clear();
    const uint32_t refused = backend::get_refused_work_count(mCmd);

    vk_backend::fail_vulkan_call(EVkCall::BeginCommandBuffer, 1);
    backend::reset_command_buffer(mCmd);
    vk_backend::reset_vulkan_call_faults();
    backend::cmdb_copy_buffer(mCmd, source, 0, target, 0, 64);
    backend::cmdb_upload_texture(mCmd, texels, 0, texture);
    EXPECT_EQ(texture->layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_TRUE(mCmd->bufferBarriers.empty());
    EXPECT_TRUE(mCmd->imageBarriers.empty());
    backend::close_command_buffer(mCmd);
    EXPECT_FALSE(backend::submit_command_buffer(queue(), mCmd));
    EXPECT_FALSE(backend::wait_command_queue(queue()));
    EXPECT_EQ(log().count_containing("Failed to begin the command buffer's recording"), 1u);
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_EQ(log().validationMessages, 0u);

    backend::reset_command_buffer(mCmd);
    EXPECT_EQ(read<uint8_t>(target, 64), std::vector<uint8_t>(64, 0));
    backend::cmdb_copy_buffer(mCmd, source, 0, target, 0, 64);
    EXPECT_EQ(read<uint8_t>(target, 64), pattern);
    backend::cmdb_upload_texture(mCmd, texels, 0, texture);
    GraphicsBuffer* back = buffer(64);
    backend::cmdb_copy_texture_to_buffer(mCmd, texture, 0, back, 0);
    EXPECT_EQ(read<uint8_t>(back, 64), pattern);
    EXPECT_EQ(backend::get_refused_work_count(mCmd), refused + 1);
    EXPECT_EQ(log().validationMessages, 0u);
    backend::destroy_texture(texture);
}

// Each maker with the driver's nth host request failing, for every request it
// makes: it gives nothing, with one error line and nothing of it left counted
// or held, or an object that goes back whole. (A graphics pipeline is left out: the software
// device itself keeps a block of a creation that failed inside its compiler.)
TEST_F(VulkanCallFailureTest, AMakerWhoseDriverCallFailsGivesNothing) {
    struct Maker {
        const char* name;
        std::function<void*()> make;
        std::function<bool(void*)> whole;  // everything the driver makes for it is there
        std::function<void(void*)> destroy;
    };
    auto texture_whole = [](void* p) {
        const Texture* t = static_cast<const Texture*>(p);
        bool views = t->image && t->memory && t->view;
        for (uint32_t i = 0; i < t->mips; ++i) views = views && t->mipViews[i];
        return views;
    };
    VulkanDevice* d = device();
    const SamplerDesc samplerDesc;
    const Maker makers[] = {
        {"sampler", [&] { return static_cast<void*>(backend::create_sampler(d, &samplerDesc)); },
         [](void* p) { return static_cast<Sampler*>(p)->sampler != VK_NULL_HANDLE; },
         [](void* p) { backend::destroy_sampler(static_cast<Sampler*>(p)); }},
        {"time query", [&] { return static_cast<void*>(backend::create_time_query(d)); },
         [](void* p) { return static_cast<TimeQuery*>(p)->pool != VK_NULL_HANDLE; },
         [](void* p) { backend::destroy_time_query(static_cast<TimeQuery*>(p)); }},
        {"texture",
         [&] {
             return static_cast<void*>(backend::create_texture(d, ETextureDimension::Tex2D, 8, 8, 1, 3,
                                                               ETextureFlags::UAV, ETextureFormat::RGBA8, nullptr, "t"));
         },
         texture_whole,
         [](void* p) { backend::destroy_texture(static_cast<Texture*>(p)); }},
        {"render texture",
         [&] {
             return static_cast<void*>(backend::create_render_texture(d, ETextureDimension::Tex2D, 8, 8, 1, 1,
                                                                      ESampleCount::One, ETextureFlags::None,
                                                                      ETextureFormat::RGBA8, nullptr, "rt"));
         },
         texture_whole,
         [](void* p) { backend::destroy_render_texture(static_cast<RenderTexture*>(p)); }},
        {"compute pipeline",
         [&] { return static_cast<void*>(backend::create_compute_shader(d, program(kWriteBuffer))); },
         [](void* p) {
             const ComputeShader* s = static_cast<const ComputeShader*>(p);
             return s->module && s->layout && s->layout->layout && s->pipeline && s->descriptors.pools.size() == 1 &&
                    s->descriptors.pools[0]->sets.size() == 1 && s->descriptors.pools[0]->sets[0];
         },
         [](void* p) { backend::destroy_compute_shader(static_cast<ComputeShader*>(p)); }},
        {"ray tracing pipeline",
         [&] {
             return static_cast<void*>(
                 backend::create_rt_pipeline(d, program(kTraceRaygen), program(kTraceMiss), program(kTraceHit)));
         },
         [](void* p) {
             const RTPipeline* r = static_cast<const RTPipeline*>(p);
             return r->pipeline && r->shaderBindingTable && r->layout && r->layout->layout &&
                    r->descriptors.pools.size() == 1 && r->descriptors.pools[0]->sets[0];
         },
         [](void* p) { backend::destroy_rt_pipeline(static_cast<RTPipeline*>(p)); }},
        {"command buffer",
         [&] { return static_cast<void*>(backend::create_command_buffer(d, ECommandBufferType::Graphics)); },
         [](void* p) {
             const CommandBuffer* c = static_cast<const CommandBuffer*>(p);
             return c->pool && c->commandBuffer;
         },
         [](void* p) { backend::destroy_command_buffer(static_cast<CommandBuffer*>(p)); }},
    };
    for (const Maker& m : makers) {
        const uint32_t textures = d->liveTextures, buffers = d->liveBuffers, samplers = d->liveSamplers;
        const uint32_t pipelines = d->liveComputeShaders + d->liveGraphicsPipelines + d->liveRTPipelines;
        uint32_t failed = 0;
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(m.name) + " request " + std::to_string(nth));
            log().clear();
            const uint64_t bytes = memory_globals::allocated_bytes();
            heap_faults::fail_heap_allocation(nth, heap_faults::EScope::Driver);
            void* made = m.make();
            const uint64_t requests = heap_faults::heap_allocation_count();
            heap_faults::reset();
            // Some requests the driver can do without; the others fail the maker.
            const bool reached = requests >= nth;
            if (!reached) {
                EXPECT_NE(made, nullptr);
            }
            if (!made) {
                ++failed;
                EXPECT_EQ(log().count_containing("Failed"), 1u);
            } else {
                EXPECT_TRUE(m.whole(made));
                m.destroy(made);
            }
            EXPECT_EQ(memory_globals::allocated_bytes(), bytes);
            EXPECT_EQ(d->liveTextures, textures);
            EXPECT_EQ(d->liveBuffers, buffers);
            EXPECT_EQ(d->liveSamplers, samplers);
            EXPECT_EQ(d->liveComputeShaders + d->liveGraphicsPipelines + d->liveRTPipelines, pipelines);
            EXPECT_EQ(log().validationMessages, 0u);
            if (!reached || nth > 4000) break;
        }
        EXPECT_GT(failed, 0u) << m.name;
    }
}

}  // namespace
}  // namespace qel::test
