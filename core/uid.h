#pragma once
// 64-bit unique ids: bit 63 zero, bits 22-62 the low 41 bits of the wall-clock
// time in microseconds since 2020-02-02 00:00 UTC, bits 12-21 a node number
// drawn once per generator (0 to 1022), bits 0-11 a sequence within one
// microsecond.
#include <cstdint>
#include <mutex>

namespace qel {

class UidGenerator {
public:
    using ClockFn = int64_t (*)();

    UidGenerator();
    // A generator on another clock (tests drive the sequence with it).
    explicit UidGenerator(ClockFn clock);
    virtual ~UidGenerator() = default;
    UidGenerator(const UidGenerator&) = delete;
    UidGenerator& operator=(const UidGenerator&) = delete;

    // Safe from any thread; waits for the next microsecond after 4096 ids in one.
    uint64_t next_id();
    // The first clock value greater than `last`, by busy waiting.
    int64_t wait_next_us(int64_t last) const;
    uint64_t node() const { return mNode; }

    // Microseconds since 2020-02-02 00:00:00 UTC by the system's wall clock.
    static int64_t now_us();
    // The node number that a generator seeded with `seed` draws: uniform over
    // 0 to 1022.
    static uint64_t draw_node(uint32_t seed);
    static uint64_t compose_id(int64_t time, uint64_t node, uint64_t sequence);
    // The process generator, created on first use.
    static UidGenerator& instance();

private:
    int64_t mLastTime = 0;
    uint64_t mSequence = 0;
    uint64_t mNode = 0;
    std::mutex mMutex;
    ClockFn mClock;
};

// Stores the next id of the process generator in `field`.
void generate_uuid(uint64_t& field);

}  // namespace qel
