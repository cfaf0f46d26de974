// Memory globals, thread registration and the leak check at shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "core/bitmap_allocator.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/stack_allocator.h"
#include "core/track_allocator.h"
#include "core/track_debug_allocator.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

namespace {
const char* kNotInit = "Memory Globals: Memory globals not initialized.";
const char* kLeak = "Memory Globals: Leak detected at shutdown.";
}  // namespace

TEST(MemoryGlobals, TrackingTypeStartsClean) {
    ScopedRecordingLogger rec;
    // Type 1 selects the tracking allocator; nothing has been allocated yet, so the count is 0 and
    // no leak is reported.
    memory_globals::initialize(1);
    EXPECT_EQ(memory_globals::system_allocator_type(), 1);
    EXPECT_NE(dynamic_cast<TrackAllocator*>(memory_globals::system_allocator()), nullptr);
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
    // An empty recorder means a clean initialize and shutdown log nothing at all.
    EXPECT_EQ(rec->size(), 0u);
}

TEST(MemoryGlobals, EachTypeMakesItsAllocator) {
    ScopedRecordingLogger rec;
    // Type 0 yields a SystemAllocator and type 2 a TrackDebugAllocator; shutdown between them lets
    // the second initialize run without an "already initialized" report.
    memory_globals::initialize(0);
    EXPECT_NE(dynamic_cast<SystemAllocator*>(memory_globals::system_allocator()), nullptr);
    memory_globals::shutdown();
    memory_globals::initialize(2);
    EXPECT_NE(dynamic_cast<TrackDebugAllocator*>(memory_globals::system_allocator()), nullptr);
    EXPECT_EQ(memory_globals::system_allocator_type(), 2);
    memory_globals::shutdown();
    EXPECT_EQ(rec->size(), 0u);
}

TEST(MemoryGlobals, RegisterAndUnregisterThread) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(1);
    const uint64_t before = memory_globals::allocated_bytes();
    // register_thread builds the calling thread's linear, stack and bitmap allocators from the
    // process allocator, so their memory is counted in allocated_bytes.
    memory_globals::register_thread();
    LinearAllocator* linear = memory_globals::thread_linear_allocator();
    StackAllocator* stack = memory_globals::thread_stack_allocator();
    BitmapAllocator* bitmap = memory_globals::thread_bitmap_allocator();
    ASSERT_NE(linear, nullptr);
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(bitmap, nullptr);
    // The capacities are 64 MiB and 16 MiB, and the bitmap is 256 blocks of 4096 bytes, i.e. 1
    // MiB, which gives the 81 MiB lower bound checked below.
    EXPECT_EQ(linear->capacity(), 0x4000000u);
    EXPECT_EQ(stack->capacity(), 0x1000000u);
    EXPECT_EQ(bitmap->block_size(), 4096u);
    EXPECT_EQ(bitmap->block_count(), 256u);
    EXPECT_EQ(linear->parent(), memory_globals::system_allocator());
    const uint64_t registered = memory_globals::allocated_bytes();
    EXPECT_GT(registered - before, 81ull * 1024 * 1024);  // 64 + 16 + 1 MiB and the objects
    // Per-thread scratch memory works.
    {
        LinearAllocatorScope scope;  // the thread's linear allocator
        EXPECT_EQ(scope.allocator(), linear);
        EXPECT_NE(linear->allocate(100, 8), nullptr);
        // The first allocation starts at offset 0 and needs no alignment padding, so 100 bytes
        // moves the offset to exactly 100.
        EXPECT_EQ(linear->offset(), 100u);
    }
    // Leaving the scope rewinds the thread's linear allocator to the offset it had when the scope
    // was opened.
    EXPECT_EQ(linear->offset(), 0u);
    void* s = stack->allocate(64, 16);
    void* b = bitmap->allocate(100, 8);
    EXPECT_NE(s, nullptr);
    EXPECT_NE(b, nullptr);
    stack->deallocate(s);
    bitmap->deallocate(b);
    memory_globals::unregister_thread();
    EXPECT_EQ(memory_globals::thread_linear_allocator(), nullptr);
    EXPECT_EQ(memory_globals::thread_stack_allocator(), nullptr);
    EXPECT_EQ(memory_globals::thread_bitmap_allocator(), nullptr);
    // Unregistering returns every byte taken by registration, so the count falls back to exactly
    // its earlier value.
    EXPECT_EQ(memory_globals::allocated_bytes(), before);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
    EXPECT_EQ(rec->size(), 0u);
}

TEST(MemoryGlobals, UnregisteredThreadGetsNullSilently) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(1);
    memory_globals::register_thread();
    // The per-thread allocators belong to the calling thread only: this new thread never
    // registered, so it sees null while the main thread keeps its own.
    std::thread other([] {
        EXPECT_EQ(memory_globals::thread_linear_allocator(), nullptr);
        EXPECT_EQ(memory_globals::thread_stack_allocator(), nullptr);
        EXPECT_EQ(memory_globals::thread_bitmap_allocator(), nullptr);
        LinearAllocatorScope scope;  // no allocator: does nothing
        EXPECT_EQ(scope.allocator(), nullptr);
    });
    other.join();
    EXPECT_NE(memory_globals::thread_linear_allocator(), nullptr);
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    // Unlike calls made before initialize, null lookups from an unregistered thread log nothing.
    EXPECT_EQ(rec->size(), 0u);
}

TEST(MemoryGlobals, LeakCheckAtShutdown) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(1);
    void* leaked = memory_globals::system_allocator()->allocate(40, 8);
    // 72 is the 40 requested bytes plus the 16-byte tracking header and the 16-byte system header
    // that sit before the block.
    EXPECT_EQ(memory_globals::allocated_bytes(), 72u);
    EXPECT_FALSE(memory_globals::no_leaks());
    memory_globals::system_allocator()->deallocate(leaked);
    EXPECT_TRUE(memory_globals::no_leaks());
    // One block not freed before shutdown.
    void* stillLive = memory_globals::system_allocator()->allocate(8, 8);
    ASSERT_NE(stillLive, nullptr);
    EXPECT_FALSE(memory_globals::no_leaks());
    memory_globals::shutdown();
    EXPECT_EQ(rec->count(kLeak), 1u);
    // The leak report is logged as an assertion failure and is the last line shutdown writes.
    EXPECT_EQ(rec->lines.back().tag, "QEL][ASSERT_FAILURE");
    // Reported, not freed: release the block's heap memory by hand (tracking and
    // system headers of 16 bytes each precede it) so that LeakSanitizer stays quiet.
    char* trackBlock = static_cast<char*>(stillLive) - 16;   // tracking header
    char* systemBlock = trackBlock - 16;                      // system header
    free(systemBlock);
}

TEST(MemoryGlobals, LeakCheckWithTrackDebug) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(2);
    Allocator* process = memory_globals::system_allocator();
    void* p = process->allocate(10, 8);
    EXPECT_FALSE(memory_globals::no_leaks());
    // The tracked count is 32 bytes more than the 10 requested, the per-block overhead of this
    // allocator type.
    EXPECT_EQ(memory_globals::allocated_bytes(), 42u);
    process->deallocate(p);
    EXPECT_TRUE(memory_globals::no_leaks());
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    memory_globals::shutdown();
    EXPECT_EQ(rec->count(kLeak), 0u);
}

TEST(MemoryGlobals, SystemTypeNeverReportsLeaks) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(0);
    void* p = memory_globals::system_allocator()->allocate(1000, 8);
    // Type 0 keeps no count, so even with a live 1000-byte block it reports 0 bytes and no leaks.
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::system_allocator()->deallocate(p);
    memory_globals::shutdown();
    EXPECT_EQ(rec->size(), 0u);
}

TEST(MemoryGlobals, InvalidTypeAndDoubleInitialisation) {
    ScopedRecordingLogger rec;
    memory_globals::initialize(3);
    EXPECT_EQ(rec->count("Memory Globals: Invalid system allocator type."), 1u);
    // An invalid type leaves no process allocator, and register_thread then creates no per-thread
    // allocators.
    EXPECT_EQ(memory_globals::system_allocator(), nullptr);  // no process allocator
    memory_globals::register_thread();                       // must not use an absent allocator
    EXPECT_EQ(memory_globals::thread_linear_allocator(), nullptr);
    memory_globals::shutdown();
    rec->clear();
    memory_globals::initialize(1);
    Allocator* first = memory_globals::system_allocator();
    memory_globals::initialize(1);
    EXPECT_EQ(rec->count("Memory Globals: Memory globals already initialized."), 1u);
    // A second initialize is reported but still replaces the process allocator with a new one.
    EXPECT_NE(memory_globals::system_allocator(), first);
    memory_globals::shutdown();
    delete first;  // the replaced allocator is left alive by the memory globals
}

TEST(MemoryGlobals, MisuseIsReported) {
    ScopedRecordingLogger rec;
    EXPECT_EQ(memory_globals::system_allocator(), nullptr);
    EXPECT_EQ(memory_globals::thread_linear_allocator(), nullptr);
    EXPECT_EQ(memory_globals::allocated_bytes(), 0u);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::register_thread();
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    // All seven calls made before initialize each log the not-initialized message once.
    EXPECT_EQ(rec->count(kNotInit), 7u);
    rec->clear();
    memory_globals::initialize(1);
    memory_globals::unregister_thread();  // never registered
    EXPECT_EQ(rec->count("Memory Globals: Thread hasn't registered prior to the unregister call."), 1u);
    memory_globals::register_thread();
    LinearAllocator* firstLinear = memory_globals::thread_linear_allocator();
    StackAllocator* firstStack = memory_globals::thread_stack_allocator();
    BitmapAllocator* firstBitmap = memory_globals::thread_bitmap_allocator();
    // Registering again installs new allocators without freeing the old ones, so they are deleted
    // by hand through the process allocator; otherwise the leak check below would fail.
    memory_globals::register_thread();  // replaces, the old ones stay alive
    EXPECT_EQ(rec->count("Memory Globals: Thread already registered."), 1u);
    EXPECT_NE(memory_globals::thread_linear_allocator(), firstLinear);
    Allocator* process = memory_globals::system_allocator();
    process->make_delete(firstLinear);
    process->make_delete(firstStack);
    process->make_delete(firstBitmap);
    // Unregistering with a linear allocation outstanding is reported.
    memory_globals::thread_linear_allocator()->allocate(16, 8);
    // Unregistering with 16 bytes still in use is reported by the linear allocator, but the
    // allocators are still freed, as the clean no_leaks result shows.
    memory_globals::unregister_thread();
    EXPECT_EQ(rec->count("Linear Allocator: Linear allocator has memory flagged as still in use."), 1u);
    EXPECT_TRUE(memory_globals::no_leaks());
    memory_globals::shutdown();
    EXPECT_EQ(rec->count(kLeak), 0u);
}

TEST(MemoryGlobals, ModuleSequenceCanRunTwice) {
    ScopedRecordingLogger rec;
    // Two full rounds show that shutdown leaves the globals in a state where initialize and
    // register can run again.
    for (int round = 0; round < 2; ++round) {
        memory_globals::initialize(1);
        memory_globals::register_thread();
        Allocator* a = memory_globals::system_allocator();
        void* obj = a->allocate(256, 16);
        a->deallocate(obj);
        memory_globals::unregister_thread();
        EXPECT_TRUE(memory_globals::no_leaks());
        memory_globals::shutdown();
    }
    EXPECT_EQ(rec->size(), 0u);
}
