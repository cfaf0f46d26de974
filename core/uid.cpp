#include "core/uid.h"

#include <time.h>
#include <unistd.h>

#include <random>

#include "core/log.h"
#include "core/os.h"

namespace qel {

namespace {
constexpr int64_t kEpochUs = 1580601600000000ll;  // 2020-02-02 00:00:00 UTC since 1970

uint32_t random_seed() {
    uint32_t seed = 0;
    if (read_os_random(&seed, sizeof(seed))) return seed;
    QEL_LOG_WARNING("UidGenerator", "OS random source unavailable; seeding the node from the clock.");
    return static_cast<uint32_t>(clock_now_ns()) ^ static_cast<uint32_t>(getpid()) * 2654435761u;
}
}  // namespace

UidGenerator::UidGenerator() : UidGenerator(&UidGenerator::now_us) {}

UidGenerator::UidGenerator(ClockFn clock) : mClock(clock ? clock : &UidGenerator::now_us) {
    mNode = draw_node(random_seed());
}

int64_t UidGenerator::now_us() {
    // The wall clock, not uptime: ids of different runs must not share times.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000ll + ts.tv_nsec / 1000 - kEpochUs;
}

uint64_t UidGenerator::draw_node(uint32_t seed) {
    std::mt19937 twister(seed);
    // (x * 1023) mod 2^32 below 4 would make the high part non-uniform.
    uint64_t product;
    do {
        product = static_cast<uint64_t>(twister()) * 1023u;
    } while (static_cast<uint32_t>(product) < 4u);
    return product >> 32;
}

uint64_t UidGenerator::compose_id(int64_t time, uint64_t node, uint64_t sequence) {
    return ((static_cast<uint64_t>(time) << 22) & 0x7FFFFFFFFFFFFFFFull) | ((node << 12) & 0x3FFFFFull) |
           (sequence & 0xFFFull);
}

int64_t UidGenerator::wait_next_us(int64_t last) const {
    int64_t t = mClock();
    while (t <= last) t = mClock();
    return t;
}

uint64_t UidGenerator::next_id() {
    std::lock_guard<std::mutex> lock(mMutex);
    int64_t t = mClock();
    // A wall clock can be set back: stay on the last time so ids never repeat,
    // and borrow the next microsecond rather than wait for the clock to return.
    const bool behind = t < mLastTime;
    if (behind) t = mLastTime;
    if (t == mLastTime) {
        mSequence = (mSequence + 1) & 0xFFFu;
        if (mSequence == 0) t = behind ? mLastTime + 1 : wait_next_us(mLastTime);
    } else {
        mSequence = 0;
    }
    mLastTime = t;
    return compose_id(t, mNode, mSequence);
}

UidGenerator& UidGenerator::instance() {
    static UidGenerator generator;
    return generator;
}

void generate_uuid(uint64_t& field) { field = UidGenerator::instance().next_id(); }

}  // namespace qel
