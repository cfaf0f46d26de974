/*
 * Tests UidGenerator's 64-bit ids, which put 41 bits of microsecond time above 10 node bits and 12
 * sequence bits, with bit 63 clear. Most tests drive a generator through manual_clock, so counting
 * within one microsecond, the wait after 4096 ids and a clock that steps back can be traced
 * exactly. The helpers below split an id into those three fields. The last tests use the real
 * clock and the process-wide generator behind generate_uuid.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/uid.h"

namespace qel {
namespace {

uint64_t time_of(uint64_t id) { return id >> 22; }
uint64_t node_of(uint64_t id) { return (id >> 12) & 0x3FF; }
uint64_t sequence_of(uint64_t id) { return id & 0xFFF; }

// A clock the test moves by hand: it answers `gNow` for `gStayFor` calls, then
// moves on by one microsecond each call.
int64_t gNow = 0;
int gStayFor = 0;
// Answers gNow while gStayFor is positive, counting it down, and after that advances gNow by one
// per call, so a test sets both before each phase.
int64_t manual_clock() {
    if (gStayFor > 0) {
        --gStayFor;
        return gNow;
    }
    return ++gNow;
}

TEST(Uid, BitFields) {
    EXPECT_EQ(UidGenerator::compose_id(0x1ABCDEF, 0x155, 0x987), (0x1ABCDEFull << 22) | (0x155ull << 12) | 0x987);
    // Only the low 41 time bits are kept, and bit 63 is always clear.
    const uint64_t id = UidGenerator::compose_id(-1, 0x3FF, 0xFFFF);
    EXPECT_EQ(id >> 63, 0u);
    EXPECT_EQ(time_of(id), (1ull << 41) - 1);
    EXPECT_EQ(node_of(id), 0x3FFu);
    EXPECT_EQ(sequence_of(id), 0xFFFu);
}

TEST(Uid, SameMicrosecondCountsTheSequence) {
    gNow = 5000;
    // Three answers of 5000 serve a, b and c; the fourth call sees 5001.
    gStayFor = 3;
    UidGenerator generator(&manual_clock);
    const uint64_t a = generator.next_id(), b = generator.next_id(), c = generator.next_id();
    EXPECT_EQ(time_of(a), 5000u);
    EXPECT_EQ(sequence_of(a), 0u);
    EXPECT_EQ(sequence_of(b), 1u);
    EXPECT_EQ(sequence_of(c), 2u);
    EXPECT_EQ(a ^ b, 1u);  // nothing but the sequence differs
    const uint64_t d = generator.next_id();  // the clock moved on
    EXPECT_EQ(time_of(d), 5001u);
    EXPECT_EQ(sequence_of(d), 0u);
    EXPECT_EQ(node_of(d), generator.node());
}

TEST(Uid, SequenceWrapWaitsForTheNextMicrosecond) {
    gNow = 100;
    // 4096 ids use sequences 0 to 4095 at microsecond 100; the 4097th must wait, and five extra
    // answers of 100 make the wait read the clock again before 101 appears.
    gStayFor = 4097 + 5;  // the wait sees the same microsecond a few more times
    UidGenerator generator(&manual_clock);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4097; ++i) ids.push_back(generator.next_id());
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(time_of(ids[i]), 100u);
        ASSERT_EQ(sequence_of(ids[i]), uint64_t(i));
    }
    EXPECT_EQ(sequence_of(ids[4096]), 0u);
    EXPECT_EQ(time_of(ids[4096]), 101u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(Uid, ClockSetBackNeverRepeatsAnId) {
    gNow = 1000;
    gStayFor = 1;
    UidGenerator generator(&manual_clock);
    const uint64_t first = generator.next_id();  // t = 1000
    gNow = 10;  // the wall clock jumps back
    // Stuck at 10, the clock is behind the last time, 1000, so ids keep that time: sequences 1 to
    // 4095 take 4095 ids and the other 105 of 4200 use time 1001, each larger than the one before.
    gStayFor = 5000;
    std::vector<uint64_t> ids{first};
    for (int i = 0; i < 4200; ++i) ids.push_back(generator.next_id());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), [](uint64_t x, uint64_t y) { return y <= x; }) ==
                ids.end());
    EXPECT_EQ(time_of(ids.back()), 1001u);  // borrowed the next microsecond, no waiting
}

TEST(Uid, NodeNumberRange) {
    uint64_t lowest = 1023, highest = 0;
    for (uint32_t seed = 0; seed < 5000; ++seed) {
        const uint64_t node = UidGenerator::draw_node(seed);
        // Every seed gives a node below 1023, 5000 seeds reach within about 10 of either end, and
        // the same seed gives the same node.
        ASSERT_LT(node, 1023u);
        lowest = std::min(lowest, node);
        highest = std::max(highest, node);
    }
    EXPECT_LT(lowest, 10u);
    EXPECT_GT(highest, 1012u);
    EXPECT_EQ(UidGenerator::draw_node(42), UidGenerator::draw_node(42));
}

TEST(Uid, TimeIsWallClockSince2020) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Wall-clock microseconds less a fixed epoch offset, with a tolerance of 2e6 microseconds, two
    // seconds.
    const int64_t expected = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 - 1580601600000000ll;
    EXPECT_NEAR(double(UidGenerator::now_us()), double(expected), 2e6);

    const uint64_t mask = (1ull << 41) - 1;
    const uint64_t before = uint64_t(UidGenerator::now_us()) & mask;
    uint64_t id = ~0ull;
    generate_uuid(id);
    const uint64_t after = uint64_t(UidGenerator::now_us()) & mask;
    EXPECT_EQ(id >> 63, 0u);
    // Both reads are masked to 41 bits like the time field; if that field wrapped between them the
    // bounds mean nothing, so the check is skipped.
    if (after >= before) {  // the 41-bit field did not wrap in between
        EXPECT_GE(time_of(id), before);
        EXPECT_LE(time_of(id), after);
    }
}

TEST(Uid, ProcessGeneratorIsUniqueAcrossThreads) {
    constexpr int kThreads = 4, kPerThread = 5000;
    std::vector<uint64_t> ids(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            // Each thread writes only its own 5000 slots, so the vector needs no lock; sorting and
            // adjacent_find then look for any repeated id.
            for (int i = 0; i < kPerThread; ++i) generate_uuid(ids[t * kPerThread + i]);
        });
    for (std::thread& t : threads) t.join();
    const uint64_t node = UidGenerator::instance().node();
    EXPECT_LT(node, 1023u);
    for (uint64_t id : ids) ASSERT_EQ(node_of(id), node);
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
}

}  // namespace
}  // namespace qel
