// Acceleration structures built by the layer, GPU timestamps, and staged
// constant-buffer uploads as a program sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/vulkan/vk_backend.h"
#include "gpu/vulkan/vk_call_faults.h"
#include "program_fixture.h"

namespace qel::test {
namespace {

// Adds two helpers on top of the program fixture: one builds a one-triangle BLAS from buffers the
// fixture makes, and one reads back the instance records the device holds for a TLAS.
class AccelerationStructureTest : public ProgramTest {
protected:
    // One triangle in the z = 0 plane, its vertices and indices as build inputs.
    BLAS* make_triangle() {
        // Three vertices of three floats each make 36 bytes of vertex input; three indices make 12
        // bytes.
        const float vertices[] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
        const uint32_t indices[] = {0, 1, 2};
        GraphicsBuffer* vb = buffer(sizeof(vertices), EGraphicsBufferType::Upload, EGraphicsBufferFlags::ASInput);
        GraphicsBuffer* ib = buffer(sizeof(indices), EGraphicsBufferType::Upload, EGraphicsBufferFlags::ASInput);
        backend::set_buffer_data(vb, vertices, sizeof(vertices), 0);
        backend::set_buffer_data(ib, indices, sizeof(indices), 0);
        return backend::create_blas(device(), vb, 2, 0, ib, 1, 0, 12);
    }

    static std::vector<TlasInstance> gpu_instances(TLAS* tlas) {
        // Sized from the host array, so the copy below reads exactly one record per instance and
        // no more.
        std::vector<TlasInstance> out(tlas->instances.size());
        GraphicsBuffer* buffer = backend::get_tlas_instance_buffer(tlas);
        auto* mapped = backend::map_buffer(buffer);  // device-local memory is host-visible here
        std::memcpy(out.data(), mapped, out.size() * sizeof(TlasInstance));
        backend::unmap_buffer(buffer);
        return out;
    }
};

TEST_F(AccelerationStructureTest, TlasOwnsItsBuffersAndZeroRecords) {
    VulkanDevice* d = device();
    // Counts are compared against this baseline, so objects the fixture made earlier do not affect
    // the result.
    const uint32_t structures = d->liveAccelerationStructures;
    const uint32_t buffers = d->liveBuffers;
    TLAS* tlas = backend::create_tlas(d, 100);
    ASSERT_NE(tlas, nullptr);
    EXPECT_EQ(d->liveAccelerationStructures, structures + 1);
    // Creating the TLAS accounts for four buffers, and destroy_tlas must give back every one, as
    // the final check shows.
    EXPECT_EQ(d->liveBuffers, buffers + 4);
    // Each TlasInstance is a 64-byte Vulkan instance record, so room for 100 instances is 100 × 64
    // = 6400 bytes.
    EXPECT_EQ(tlas->uploadBuffer->size, 6400u);
    EXPECT_EQ(backend::get_tlas_instance_buffer(tlas)->size, 6400u);
    EXPECT_EQ(tlas->instances.size(), 100u);
    const TlasInstance zero = {};
    // Every host record must be byte-equal to a value-initialised record before anything is set.
    for (const TlasInstance& instance : tlas->instances) EXPECT_EQ(std::memcmp(&instance, &zero, sizeof(zero)), 0);
    EXPECT_NE(tlas->handle, VK_NULL_HANDLE);
    backend::destroy_tlas(tlas);
    EXPECT_EQ(d->liveAccelerationStructures, structures);
    EXPECT_EQ(d->liveBuffers, buffers);
}

TEST_F(AccelerationStructureTest, InstanceRecordsFromMatrixAndBlas) {
    BLAS* blas = make_triangle();
    ASSERT_NE(blas, nullptr);
    TLAS* tlas = backend::create_tlas(device(), 2);
    // Row-vector convention: the translation sits in the last row.
    const float4x4 moved(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1);
    // Instance 0 gets its transform before its BLAS and instance 1 after, so the checks below show
    // that the order of the two setters does not matter.
    backend::set_tlas_instance_transform(tlas, 0, &moved);
    backend::set_tlas_instance_blas(tlas, 0, blas, true);
    backend::set_tlas_instance_blas(tlas, 1, blas, true);
    const float4x4 rotated(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    backend::set_tlas_instance_transform(tlas, 1, &rotated);

    const TlasInstance& a = tlas->instances[0];
    // The device matrix is 3×4 row-major: the translation 5, 6, 7 from the float4x4's last row
    // ends up in the last column of rows 0 to 2.
    const float expectedA[3][4] = {{1, 0, 0, 5}, {0, 1, 0, 6}, {0, 0, 1, 7}};
    EXPECT_EQ(std::memcmp(a.transform.matrix, expectedA, sizeof(expectedA)), 0);
    // The test expects the full mask, and passing true to set_tlas_instance_blas to produce the
    // force-opaque flag.
    EXPECT_EQ(a.mask, 0xFFu);
    EXPECT_EQ(a.flags, uint32_t(VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR));
    EXPECT_EQ(a.instanceCustomIndex, 0u);
    // The record points at the BLAS through its device address, which must be non-zero for the
    // reference to be usable.
    EXPECT_EQ(a.accelerationStructureReference, vk_backend::get_blas_device_address(blas));
    EXPECT_NE(a.accelerationStructureReference, 0u);
    // Transposed: device row r is the matrix's column r.
    const float expectedB[3][4] = {{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}};
    // Worked example: the rotation's first column is (0, -1, 0, 0), and it becomes device row 0,
    // {0, -1, 0, 0}.
    EXPECT_EQ(std::memcmp(tlas->instances[1].transform.matrix, expectedB, sizeof(expectedB)), 0);

    // Outside the array: reported, nothing written.
    const std::vector<TlasInstance> before(tlas->instances.begin(), tlas->instances.end());
    // Index 2 is one past a two-instance TLAS and 7 is well past it. Each call logs one assertion,
    // giving the count of 2, and the host records stay unchanged byte for byte.
    backend::set_tlas_instance_transform(tlas, 2, &moved);
    backend::set_tlas_instance_blas(tlas, 7, blas, true);
    EXPECT_EQ(log().count_containing("Assertion failed: i < mSize"), 2u);
    EXPECT_EQ(std::memcmp(before.data(), tlas->instances.data(), before.size() * sizeof(TlasInstance)), 0);

    backend::destroy_tlas(tlas);
    backend::destroy_blas(blas);
}

TEST_F(AccelerationStructureTest, BuildsCopyUploadedInstancesOnce) {
    BLAS* blas = make_triangle();
    TLAS* tlas = backend::create_tlas(device(), 1);
    const float4x4 identity(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    backend::set_tlas_instance_transform(tlas, 0, &identity);
    backend::set_tlas_instance_blas(tlas, 0, blas, true);
    // Uploading stages the host records and marks them pending; the build run below consumes that
    // mark.
    ASSERT_TRUE(backend::upload_tlas_instances(tlas));
    EXPECT_TRUE(tlas->uploaded);

    backend::cmdb_build_blas(mCmd, blas);
    backend::cmdb_build_tlas(mCmd, tlas);
    run();
    // After the build has run, the pending mark is cleared and the device copy equals the host
    // record.
    EXPECT_FALSE(tlas->uploaded);
    std::vector<TlasInstance> onGpu = gpu_instances(tlas);
    EXPECT_EQ(std::memcmp(&onGpu[0], &tlas->instances[0], sizeof(TlasInstance)), 0);

    // A host change without an upload does not reach the next build.
    const float4x4 moved(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 0, 0, 1);
    backend::set_tlas_instance_transform(tlas, 0, &moved);
    backend::cmdb_build_tlas(mCmd, tlas);
    run();
    onGpu = gpu_instances(tlas);
    EXPECT_EQ(onGpu[0].transform.matrix[0][3], 0.0f);
    ASSERT_TRUE(backend::upload_tlas_instances(tlas));
    BLAS* list[] = {blas};
    TLAS* tlasList[] = {tlas};
    // The array forms of the build calls must also copy the staged records, which now carry the
    // move.
    backend::cmdb_build_blas_array(mCmd, list, 1);
    backend::cmdb_build_tlas_array(mCmd, tlasList, 1);
    run();
    onGpu = gpu_instances(tlas);
    EXPECT_EQ(onGpu[0].transform.matrix[0][3], 3.0f);

    backend::destroy_tlas(tlas);
    backend::destroy_blas(blas);
    // The caller's vertex and index buffers outlive the BLAS.
    EXPECT_NE(mBuffers[0]->buffer, VK_NULL_HANDLE);
}

// The instance copy is done when its recording runs, not when it is
// recorded: a recording that never runs leaves it to the next build.
TEST_F(AccelerationStructureTest, AnInstanceCopyWhoseWorkDoesNotRunIsMadeByTheNextBuild) {
    // Three ways in which recorded work never executes are tried: a reset without submitting, a
    // failed submit and a failed end of recording. In each case the reset must hand the pending
    // copy back to the next build.
    BLAS* blas = make_triangle();
    TLAS* tlas = backend::create_tlas(device(), 1);
    // The BLAS is built and run up front, so only the TLAS build is in play inside the loop.
    backend::cmdb_build_blas(mCmd, blas);
    run();
    const float4x4 moved(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 0, 0, 1);
    backend::set_tlas_instance_transform(tlas, 0, &moved);
    backend::set_tlas_instance_blas(tlas, 0, blas, true);
    const struct {
        const char* how;
        vk_backend::EVkCall call;  // Count: the recording is reset unsubmitted
    } cases[] = {{"reset unsubmitted", vk_backend::EVkCall::Count},
                 {"submission failed", vk_backend::EVkCall::QueueSubmit},
                 {"recording failed", vk_backend::EVkCall::EndCommandBuffer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case uploads again, because the previous case ends with the pending mark cleared.
        ASSERT_TRUE(backend::upload_tlas_instances(tlas));
        backend::cmdb_build_tlas(mCmd, tlas);
        // The mark is cleared as soon as the build is recorded, before anything runs.
        EXPECT_FALSE(tlas->uploaded);
        if (c.call != vk_backend::EVkCall::Count) {
            // A failure is injected into the named call, and the faults are cleared again before
            // the retry, so only this submit is affected.
            vk_backend::fail_vulkan_call(c.call, 1);
            backend::close_command_buffer(mCmd);
            EXPECT_FALSE(backend::submit_command_buffer(queue(), mCmd));
            vk_backend::reset_vulkan_call_faults();
        }
        // Resetting a recording whose work never ran must restore the pending mark.
        backend::reset_command_buffer(mCmd);
        EXPECT_TRUE(tlas->uploaded);
        backend::cmdb_build_tlas(mCmd, tlas);
        run();
        EXPECT_FALSE(tlas->uploaded);
        // The retried build performs the copy that was lost, so the move of 4 appears on the
        // device.
        EXPECT_EQ(gpu_instances(tlas)[0].transform.matrix[0][3], 4.0f);
        // The next case starts from an instance buffer without the move.
        const TlasInstance zero = {};
        // A zero record written straight into the upload buffer and marked pending returns the
        // device copy to no translation. The ASSERT stops the loop if it fails, since later cases
        // would otherwise read a stale 4.
        backend::set_buffer_data(tlas->uploadBuffer, &zero, sizeof(zero), 0);
        tlas->uploaded = true;
        backend::cmdb_build_tlas(mCmd, tlas);
        run();
        ASSERT_EQ(gpu_instances(tlas)[0].transform.matrix[0][3], 0.0f);
    }
    // Records that could not be written are not staged: the next build copies nothing.
    vk_backend::fail_vulkan_call(vk_backend::EVkCall::MapMemory, 1);
    // A failed map makes the upload report failure and leaves the pending mark false, as the last
    // case's run left it.
    EXPECT_FALSE(backend::upload_tlas_instances(tlas));
    vk_backend::reset_vulkan_call_faults();
    EXPECT_FALSE(tlas->uploaded);
    backend::destroy_tlas(tlas);
    backend::destroy_blas(blas);
}

TEST_F(AccelerationStructureTest, EmptyInputsAreRefused) {
    // A TLAS with room for no instances and a BLAS with no vertex buffer both give nullptr; only
    // the TLAS message is checked.
    EXPECT_EQ(backend::create_tlas(device(), 0), nullptr);
    EXPECT_EQ(backend::create_blas(device(), nullptr, 0, 0, nullptr, 1, 0, 12), nullptr);
    EXPECT_TRUE(log().contains("Vulkan API: A TLAS needs room for at least one instance."));
    // No acceleration structure may be left live from the refused creations.
    EXPECT_EQ(device()->liveAccelerationStructures, 0u);
}

// ---- time queries ----

class TimeQueryTest : public ProgramTest {};

TEST_F(TimeQueryTest, UnusedQueryReadsZero) {
    TimeQuery* query = backend::create_time_query(device());
    // The outputs start at 1, so reading zero shows that the read really overwrote each of them.
    uint64_t start = 1, end = 1, elapsed = 1;
    backend::read_time_query(query, &start, &end, &elapsed);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    EXPECT_EQ(elapsed, 0u);
    backend::destroy_time_query(query);
}

TEST_F(TimeQueryTest, ElapsedMicrosecondsFromTicks) {
    struct Case {
        uint64_t start, end;
        float period;
        uint64_t elapsed;
    };
    // The tick difference times the period, a count of nanoseconds per tick, is divided into whole
    // microseconds and truncated. For example, (2600000 − 1000) × 1.0 ns gives 2599 µs, 3000 × 0.5
    // ns = 1500 ns gives 1 µs, and 999 ns gives 0.
    for (Case c : {Case{1000, 2600000, 1.0f, 2599}, Case{0, 3000, 0.5f, 1}, Case{5, 5, 1.0f, 0},
                   Case{0, 999, 1.0f, 0}})
        EXPECT_EQ(vk_backend::timestamp_elapsed_us(c.start, c.end, c.period), c.elapsed) << c.end;
}

TEST_F(TimeQueryTest, MeasuresRecordedWorkOnce) {
    TimeQuery* query = backend::create_time_query(device());
    GraphicsBuffer* a = buffer(1 << 20);
    GraphicsBuffer* b = buffer(1 << 20);
    backend::cmdb_begin_time_query(mCmd, query);
    backend::cmdb_copy_buffer(mCmd, a, 0, b, 0, 1 << 20);
    backend::cmdb_end_time_query(mCmd, query);
    // The query is marked as written when the end timestamp is recorded, before the work runs.
    EXPECT_TRUE(query->written);
    run();
    uint64_t start = 0, end = 0, elapsed = 0;
    backend::read_time_query(query, &start, &end, &elapsed);
    EXPECT_GT(end, 0u);
    EXPECT_GE(end, start);
    // The elapsed value the read reports must match the conversion for the same ticks at the
    // device's own timestamp period.
    EXPECT_EQ(elapsed, vk_backend::timestamp_elapsed_us(start, end, device()->timestampPeriod));
    backend::read_time_query(query, &start, &end, &elapsed);  // a second read has nothing new
    EXPECT_EQ(start + end + elapsed, 0u);
    backend::destroy_time_query(query);
}

// ---- staged constant buffers as a program reads them ----

class StagedUploadTest : public ProgramTest {};

TEST_F(StagedUploadTest, TwoUploadsInOneCommandBufferKeepTheirOwnData) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kWriteBuffer));
    ASSERT_NE(shader, nullptr);
    // Eight bytes hold the two uint32 constants each dispatch reads.
    ConstantBuffer* params = backend::create_constant_buffer(device(), 8, EConstantBufferType::Staged);
    GraphicsBuffer* first = buffer(64 * 4);
    GraphicsBuffer* second = buffer(64 * 4);
    uint32_t constants[16] = {1};
    backend::cmdb_set_compute_shader_constants(mCmd, shader, constants);

    const uint32_t a[2] = {1000, 64};
    backend::set_constant_buffer_data(params, a, sizeof(a));
    backend::cmdb_upload_constant_buffer(mCmd, params);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, shader, "_ParamsCB", params);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", first);
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);

    const uint32_t b[2] = {2000, 64};
    // The host data is overwritten before the first dispatch has run. If both uploads shared one
    // storage, the first output would hold 2000 + i instead of 1000 + i.
    backend::set_constant_buffer_data(params, b, sizeof(b));
    backend::cmdb_upload_constant_buffer(mCmd, params);
    backend::cmdb_set_compute_shader_cbuffer(mCmd, shader, "_ParamsCB", params);
    backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", second);
    backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
    backend::cmdb_buffer_barrier(mCmd, first);
    backend::cmdb_buffer_barrier(mCmd, second);

    const std::vector<uint32_t> one = read<uint32_t>(first, 64);
    const std::vector<uint32_t> two = read<uint32_t>(second, 64);
    for (uint32_t i = 0; i < 64; ++i) {
        // Element i holds the first constant plus i.
        ASSERT_EQ(one[i], 1000 + i) << i;
        ASSERT_EQ(two[i], 2000 + i) << i;
    }
    backend::destroy_constant_buffer(params);
    backend::destroy_compute_shader(shader);
}

// Written once, uploaded in three frames: every frame's program reads the
// written values, not a staging storage that was never written.
TEST_F(StagedUploadTest, DataWrittenOnceReachesEveryLaterUpload) {
    ComputeShader* shader = backend::create_compute_shader(device(), program(kWriteBuffer));
    ASSERT_NE(shader, nullptr);
    ConstantBuffer* params = backend::create_constant_buffer(device(), 8, EConstantBufferType::Staged);
    const uint32_t written[2] = {500, 64};
    // This is the only host write: every later upload must send these values again, not an
    // unwritten staging storage.
    backend::set_constant_buffer_data(params, written, sizeof(written));
    uint32_t constants[16] = {1};
    GraphicsBuffer* outputs[3];
    for (GraphicsBuffer*& output : outputs) {
        output = buffer(64 * 4);
        backend::cmdb_set_compute_shader_constants(mCmd, shader, constants);
        backend::cmdb_upload_constant_buffer(mCmd, params);
        backend::cmdb_set_compute_shader_cbuffer(mCmd, shader, "_ParamsCB", params);
        backend::cmdb_set_compute_shader_buffer(mCmd, shader, "_OutputBufferRW", output);
        backend::cmdb_dispatch(mCmd, shader, 1, 1, 1, true);
        backend::cmdb_buffer_barrier(mCmd, output);
        // Running once per frame puts each upload in its own recording, so all three uploads stage
        // from separate recordings.
        run();
    }
    for (uint32_t frame = 0; frame < 3; ++frame) {
        const std::vector<uint32_t> values = read<uint32_t>(outputs[frame], 64);
        for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(values[i], 500 + i) << "frame " << frame << ", element " << i;
    }
    backend::destroy_constant_buffer(params);
    backend::destroy_compute_shader(shader);
}

}  // namespace
}  // namespace qel::test
