// The graphics table itself and the driver's host-allocation callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "core/arena_allocator.h"
#include "core/heap_faults.h"
#include "core/memory_globals.h"
#include "gpu/vulkan/vk_backend.h"
#include "gpu_test_fixture.h"

namespace qel::test {
namespace {

// Each test owns a fresh engine scope and sets and resets the table itself, with no device. Memory
// the table leaves behind therefore shows up in that scope's end-of-test leak check, and the
// logger holds only this test's lines.
class GraphicsTableTest : public ::testing::Test {
protected:
    LoggedEngineScope engine;
};

// Counts the non-null slots over every index below kGraphicsOperationCount, so zero means the
// table is entirely empty, as before a set and after a reset.
uint32_t filled_slots() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < kGraphicsOperationCount; ++i) n += GraphicsAPI::get_slot(i) != nullptr;
    return n;
}

// The table's allocator and arena pointers are null until a backend is set, and reset brings back
// exactly that empty state.
TEST_F(GraphicsTableTest, EmptyUntilSetAndAfterReset) {
    EXPECT_EQ(GraphicsAPI::get_allocator(), nullptr);
    EXPECT_EQ(GraphicsAPI::get_arena_allocator(), nullptr);
    EXPECT_EQ(filled_slots(), 0u);

    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::Vulkan);
    EXPECT_EQ(GraphicsAPI::get_allocator(), memory_globals::system_allocator());
    ASSERT_NE(GraphicsAPI::get_arena_allocator(), nullptr);
    // Every device, submission, recording, pipeline, buffer, texture, sampler,
    // acceleration-structure and query slot is served (window, overlay and
    // video slots are filled by their own parts of the backend).
    struct Range {
        uint32_t first, last;
    };
    // Both ends of each range are inclusive, so Range{20, 22} checks slots 20, 21 and 22; indices
    // between the ranges are not asserted either way.
    for (Range range : {Range{0, 10}, Range{20, 22}, Range{26, 98}, Range{100, 134}, Range{150, 150}})
        for (uint32_t slot = range.first; slot <= range.last; ++slot)
            EXPECT_NE(GraphicsAPI::get_slot(slot), nullptr) << "slot " << slot;
    // The slot must hold the backend's own function, not a wrapper around it.
    EXPECT_EQ(GraphicsAPI::get().operations.create_device, &vk_backend::create_device);

    GraphicsAPI::reset_backend();
    EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::None);
    EXPECT_EQ(GraphicsAPI::get_allocator(), nullptr);
    EXPECT_EQ(GraphicsAPI::get_arena_allocator(), nullptr);
    EXPECT_EQ(filled_slots(), 0u);
    // A plain set and reset logs no "GraphicsAPI:" complaint, unlike the refused and double-set
    // cases below.
    EXPECT_FALSE(engine.logger.contains("GraphicsAPI:"));
}

// Calls `operation` with null, zero and default arguments: an operation the
// backend does not have logs its name and returns null, zero or false.
template <typename R, typename... Args>
void expect_logged_failure(R (*operation)(Args...), const CaptureLogger& logger, const char* name) {
    // A void operation returns nothing to compare, so only its log line is checked.
    if constexpr (std::is_void_v<R>) {
        operation(Args()...);
    } else {
        // Byte-comparing with a value-initialised R covers pointer, integer and bool results alike
        // without needing an operator== for R: null, zero and false all compare equal here.
        const R result = operation(Args()...);
        const R none{};
        EXPECT_EQ(std::memcmp(&result, &none, sizeof(R)), 0) << name;
    }
    // The expected line is built from the slot's name, so a placeholder that logs another slot's
    // name fails here.
    EXPECT_TRUE(logger.contains(std::string("The operation ") + name + " is not available.")) << name;
}

// Only slots that still hold the shared placeholder are called, with default arguments; slots the
// backend serves are only checked to be non-null.
TEST_F(GraphicsTableTest, SlotsWithoutAnOperationLogAndFail) {
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    const GraphicsOperations& ops = GraphicsAPI::get().operations;
// Of the five macro parameters, only slot and name are used here.
#define QEL_CHECK_SLOT(slot, R, name, params, args)                                   \
    EXPECT_NE(GraphicsAPI::get_slot(slot), nullptr) << #name;                         \
    if (GraphicsAPI::get_slot(slot) == GraphicsAPI::unavailable_operation(slot)) {    \
        engine.logger.clear();                                                        \
        expect_logged_failure(ops.name, engine.logger, #name);                        \
    }
    QEL_GRAPHICS_OPERATIONS(QEL_CHECK_SLOT)
#undef QEL_CHECK_SLOT
    // Slots the backend serves keep their own operation.
    EXPECT_NE(GraphicsAPI::get_slot(1), GraphicsAPI::unavailable_operation(1));
    // One past the last index answers null rather than a placeholder.
    EXPECT_EQ(GraphicsAPI::unavailable_operation(kGraphicsOperationCount), nullptr);
    GraphicsAPI::reset_backend();
}

// The block is handed back before reset, so the first arena has nothing live when it goes. The
// second set must then start from an empty arena.
TEST_F(GraphicsTableTest, SetResetSetGivesAFreshArenaWithoutAssertions) {
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    ArenaAllocator* first = GraphicsAPI::get_arena_allocator();
    void* block = first->allocate(64, 8);
    ASSERT_NE(block, nullptr);
    first->deallocate(block);
    GraphicsAPI::reset_backend();
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    ArenaAllocator* second = GraphicsAPI::get_arena_allocator();
    ASSERT_NE(second, nullptr);
    // Zero live allocations shows that nothing from the first arena carried over into the second.
    EXPECT_EQ(second->live_allocations(), 0u);
    GraphicsAPI::reset_backend();
    EXPECT_EQ(engine.logger.count_containing("GraphicsAPI:"), 0u);
}

// Each value is refused with the same line and leaves the backend at None with every slot empty,
// so a refused set leaves no half-filled table behind.
TEST_F(GraphicsTableTest, UnknownBackendIsRefused) {
    for (int32_t value : {2, 0, 7}) {
        engine.logger.clear();
        EXPECT_FALSE(GraphicsAPI::set_backend(static_cast<EGraphicsBackend>(value)));
        EXPECT_TRUE(engine.logger.contains("Unknown graphics API."));
        EXPECT_EQ(GraphicsAPI::get().backend, EGraphicsBackend::None);
        EXPECT_EQ(filled_slots(), 0u);
    }
    // A refused table releases its arena on reset (no engine memory left behind).
    GraphicsAPI::reset_backend();
    // This line shows that reset still ran after the refusals and saw the backend as unset.
    EXPECT_TRUE(engine.logger.contains("GraphicsAPI: The backend has not been set."));
}

TEST_F(GraphicsTableTest, SettingTwiceIsReportedAndLeaksNothing) {
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    // A second set of the same backend still answers true but logs the line below. The engine
    // scope's leak check at the end of the test covers the "leaks nothing" half.
    EXPECT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
    EXPECT_TRUE(engine.logger.contains("GraphicsAPI: The backend has already been set."));
    GraphicsAPI::reset_backend();
}

// The backend is set before each test and reset after it, so both the arena and the table
// allocator exist while the callbacks run.
class AllocationCallbacksTest : public GraphicsTableTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));
        callbacks = vk_backend::allocation_callbacks();
        ASSERT_NE(callbacks, nullptr);
    }
    void TearDown() override { GraphicsAPI::reset_backend(); }
    const VkAllocationCallbacks* callbacks = nullptr;
};

// The allocation scope alone picks the allocator: the same 100-byte, 16-aligned request lands in
// the arena for COMMAND scope and outside it for OBJECT scope.
TEST_F(AllocationCallbacksTest, CommandScopeUsesTheArenaOtherScopesTheTableAllocator) {
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    void* command = callbacks->pfnAllocation(nullptr, 100, 16, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    void* object = callbacks->pfnAllocation(nullptr, 100, 16, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(command, nullptr);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(arena->owns(command));
    EXPECT_FALSE(arena->owns(object));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(command) % 16, 0u);
    callbacks->pfnFree(nullptr, command);
    callbacks->pfnFree(nullptr, object);
    // Freeing null must do nothing, as Vulkan allows pfnFree to receive a null pointer.
    callbacks->pfnFree(nullptr, nullptr);
    EXPECT_EQ(arena->live_allocations(), 0u);
}

// A zero-size request still gets a real block. Although it asks for alignment 1, the test holds it
// to 8-byte alignment.
TEST_F(AllocationCallbacksTest, ZeroSizeAllocationGetsAnAlignedByte) {
    void* p = callbacks->pfnAllocation(nullptr, 0, 1, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    callbacks->pfnFree(nullptr, p);
}

// Reallocating to size zero frees the block and answers null, as Vulkan defines. The heap total
// and the arena's live count then both return to what they were before, in each scope.
TEST_F(AllocationCallbacksTest, ReallocationToZeroFreesTheBlock) {
    for (VkSystemAllocationScope scope : {VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND}) {
        const uint64_t before = memory_globals::allocated_bytes();
        const uint32_t arenaBefore = GraphicsAPI::get_arena_allocator()->live_allocations();
        void* p = callbacks->pfnAllocation(nullptr, 256, 8, scope);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(callbacks->pfnReallocation(nullptr, p, 0, 8, scope), nullptr);
        EXPECT_EQ(memory_globals::allocated_bytes(), before) << "scope " << scope;
        EXPECT_EQ(GraphicsAPI::get_arena_allocator()->live_allocations(), arenaBefore) << "scope " << scope;
    }
}

// Growing 16 to 4096 bytes while raising the alignment from 8 to 64 must both move the first 16
// bytes and meet the new alignment.
TEST_F(AllocationCallbacksTest, ReallocationKeepsTheContents) {
    auto* p = static_cast<uint8_t*>(callbacks->pfnAllocation(nullptr, 16, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
    ASSERT_NE(p, nullptr);
    for (uint8_t i = 0; i < 16; ++i) p[i] = i;
    auto* q = static_cast<uint8_t*>(callbacks->pfnReallocation(nullptr, p, 4096, 64, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 64, 0u);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(q[i], i);
    callbacks->pfnFree(nullptr, q);
}

// Every block honours the alignment asked for, from either allocator, and a
// reallocation keeps it.
TEST_F(AllocationCallbacksTest, EveryAlignmentIsHonoured) {
    // Each pair grows a 40-byte block to 3000 bytes, with alignments up to a 4096-byte page.
    for (VkSystemAllocationScope scope : {VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND}) {
        for (size_t alignment : {1, 2, 4, 8, 16, 32, 64, 256, 4096}) {
            void* p = callbacks->pfnAllocation(nullptr, 40, alignment, scope);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << "scope " << scope << " alignment " << alignment;
            void* q = callbacks->pfnReallocation(nullptr, p, 3000, alignment, scope);
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % alignment, 0u) << "scope " << scope << " alignment " << alignment;
            callbacks->pfnFree(nullptr, q);
        }
    }
    // An empty arena at the end shows that every command-scope reallocation released the block it
    // replaced.
    EXPECT_EQ(GraphicsAPI::get_arena_allocator()->live_allocations(), 0u);
}

// A reallocation the heap refuses answers null and leaves the block as it
// was, still the driver's to use and to free, in either allocator.
TEST_F(AllocationCallbacksTest, AFailedReallocationLeavesTheBlockWhole) {
    for (VkSystemAllocationScope scope : {VK_SYSTEM_ALLOCATION_SCOPE_OBJECT, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND}) {
        const uint64_t before = memory_globals::allocated_bytes();
        auto* p = static_cast<uint8_t*>(callbacks->pfnAllocation(nullptr, 64, 16, scope));
        ASSERT_NE(p, nullptr);
        for (uint8_t i = 0; i < 64; ++i) p[i] = uint8_t(i * 3);
        // Arms a heap fault for the driver's scope with a count of 1, so the growth just below is
        // refused. The fault is reset before the contents are checked.
        heap_faults::fail_heap_allocation(1, heap_faults::EScope::Driver);
        EXPECT_EQ(callbacks->pfnReallocation(nullptr, p, 100000, 16, scope), nullptr) << "scope " << scope;
        heap_faults::reset();
        for (uint8_t i = 0; i < 64; ++i) ASSERT_EQ(p[i], uint8_t(i * 3)) << "scope " << scope;
        // Once the fault is cleared, the same pointer can still be grown, and the bytes move with
        // it.
        auto* q = static_cast<uint8_t*>(callbacks->pfnReallocation(nullptr, p, 100000, 16, scope));
        ASSERT_NE(q, nullptr);
        for (uint8_t i = 0; i < 64; ++i) ASSERT_EQ(q[i], uint8_t(i * 3)) << "scope " << scope;
        callbacks->pfnFree(nullptr, q);
        // After the final free, the heap total matches the figure taken before the block was made,
        // so the refused attempt left nothing allocated.
        EXPECT_EQ(memory_globals::allocated_bytes(), before) << "scope " << scope;
        EXPECT_EQ(GraphicsAPI::get_arena_allocator()->live_allocations(), 0u) << "scope " << scope;
    }
}

// A command-scope block grown past what the arena has left moves to the table
// allocator with its bytes; each block goes back to the allocator that made it.
TEST_F(AllocationCallbacksTest, ACommandBlockGrowsPastAFullArena) {
    ArenaAllocator* arena = GraphicsAPI::get_arena_allocator();
    const uint64_t before = memory_globals::allocated_bytes();
    auto* p = static_cast<uint8_t*>(callbacks->pfnAllocation(nullptr, 32, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(arena->owns(p));
    std::memset(p, 0x5A, 32);
    // 4u << 20 is 4194304 bytes, four MiB, asked for in command scope.
    auto* q = static_cast<uint8_t*>(
        callbacks->pfnReallocation(nullptr, p, 4u << 20, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(arena->owns(q));
    for (int i = 0; i < 32; ++i) ASSERT_EQ(q[i], 0x5A);
    // The count drops to zero before q is freed, so the reallocation itself handed the old 32-byte
    // block back to the arena.
    EXPECT_EQ(arena->live_allocations(), 0u) << "the arena block went back to the arena";
    callbacks->pfnFree(nullptr, q);
    EXPECT_EQ(memory_globals::allocated_bytes(), before);
}

// A pointer the driver was never given is refused with a line: neither
// freed into a heap that did not make it nor moved.
TEST_F(AllocationCallbacksTest, APointerTheDriverWasNeverGivenIsRefused) {
    Allocator* table = GraphicsAPI::get_allocator();
    auto* engineBlock = static_cast<uint8_t*>(table->allocate(48, 8));
    ASSERT_NE(engineBlock, nullptr);
    std::memset(engineBlock, 7, 48);
    // A pointer 16 bytes into a stack array belongs to neither the driver nor any heap.
    uint8_t onTheStack[64] = {};
    for (void* foreign : {static_cast<void*>(engineBlock), static_cast<void*>(onTheStack + 16)}) {
        callbacks->pfnFree(nullptr, foreign);
        // Each foreign pointer is passed to both free and realloc, and each call must leave the
        // block untouched.
        EXPECT_EQ(callbacks->pfnReallocation(nullptr, foreign, 256, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT), nullptr);
    }
    EXPECT_TRUE(engine.logger.contains("The driver freed memory it was never given"));
    EXPECT_TRUE(engine.logger.contains("The driver reallocated memory it was never given"));
    // Every byte is still 7, so neither refused call wrote to or released the engine's block.
    for (int i = 0; i < 48; ++i) ASSERT_EQ(engineBlock[i], 7);
    table->deallocate(engineBlock);  // still the engine's, whole
}

// Blocks the driver never gave back are freed when the backend goes, with a
// warning: what its error paths dropped is not held for the process's life.
TEST_F(AllocationCallbacksTest, WhatTheDriverKeptIsFreedWithTheBackend) {
    const uint64_t before = memory_globals::allocated_bytes();
    // The two kept blocks are 500 + 700 = 1200 bytes, in object and device scope, which matches
    // the count in the warning below.
    ASSERT_NE(callbacks->pfnAllocation(nullptr, 500, 8, VK_SYSTEM_ALLOCATION_SCOPE_OBJECT), nullptr);
    ASSERT_NE(callbacks->pfnAllocation(nullptr, 700, 64, VK_SYSTEM_ALLOCATION_SCOPE_DEVICE), nullptr);
    GraphicsAPI::reset_backend();
    EXPECT_TRUE(engine.logger.contains("The driver kept 2 blocks (1200 bytes) of host memory"));
    // The total is checked with "at most" rather than "equal": reset also releases what the table
    // itself held, so the total may fall below the earlier figure.
    EXPECT_LE(memory_globals::allocated_bytes(), before);
    ASSERT_TRUE(GraphicsAPI::set_backend(EGraphicsBackend::Vulkan));  // for the fixture's reset
}

}  // namespace
}  // namespace qel::test
