// Vector growth rule, element kinds, copies, erase and bound checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/string.h"
#include "core/track_allocator.h"
#include "core/vector.h"
#include "support/recording_logger.h"

using namespace qel;
using namespace qel::test;

namespace {

// An allocator that counts calls, on top of a tracking allocator.
class CountingAllocator : public Allocator {
public:
    // Records each allocate before passing it on; reallocate and allocation_size go straight
    // through uncounted.
    void* allocate(uint64_t size, uint32_t alignment) override {
        ++allocations;
        lastAlignment = alignment;
        lastSize = size;
        return inner.allocate(size, alignment);
    }
    void* reallocate(void* p, uint64_t size, uint32_t alignment) override { return inner.reallocate(p, size, alignment); }
    // calls counts every deallocate and deallocations only non-null ones, so a test can tell a
    // null free from no call at all.
    void deallocate(void* p) override {
        ++calls;
        if (p) ++deallocations;
        inner.deallocate(p);
    }
    uint64_t allocation_size(void* p) override { return inner.allocation_size(p); }
    TrackAllocator inner;
    int allocations = 0;
    int deallocations = 0;  // of real blocks
    int calls = 0;          // of every kind, null included
    uint32_t lastAlignment = 0;
    uint64_t lastSize = 0;
};

// Refuses requests of more than `limit` bytes, and every request once `grants`
// have been served.
class RefusingAllocator : public CountingAllocator {
public:
    // A refused request returns null without using a grant or reaching the counters; each served
    // one uses up one grant.
    void* allocate(uint64_t size, uint32_t alignment) override {
        if (size > limit || grants == 0) return nullptr;
        --grants;
        return CountingAllocator::allocate(size, alignment);
    }
    // The all-ones defaults mean no limit and no grant count until a test lowers them.
    uint64_t limit = ~0ull;
    uint64_t grants = ~0ull;
};

// Records destruction order through a shared log.
struct Tracked {
    // While null, destructions are not recorded, so only a test's chosen window is logged.
    static std::vector<int>* destroyed;
    int id = 0;
    Tracked() = default;
    Tracked(const Tracked&) = default;
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() {
        if (destroyed) destroyed->push_back(id);
    }
};
std::vector<int>* Tracked::destroyed = nullptr;

struct WithDefaults {
    int a = 7;
    float b = 2.5f;
    void* p = nullptr;
};

// A record holding a Vector gets the outer allocator through its constructor.
struct Holder {
    // Taking the allocator in the constructor lets a Vector<Holder> build each element with the
    // Vector's own allocator.
    explicit Holder(Allocator* a) : items(a) {}
    Vector<int> items;
    int tag = 0;
};

// The 16-byte alignment exceeds what the floats need, to check the Vector asks for it.
struct alignas(16) Float4 {
    float x, y, z, w;
};

}  // namespace

TEST(Vector, UnusedVectorNeverCallsItsAllocator) {
    CountingAllocator counting;
    {
        // An empty Vector neither allocates nor calls deallocate, even with null, through an
        // explicit deallocate() and its destructor.
        Vector<int> v(&counting);
        EXPECT_EQ(v.mSize, 0u);
        EXPECT_EQ(v.mCapacity, 0u);
        EXPECT_EQ(v.mData, nullptr);
        v.deallocate();
    }
    EXPECT_EQ(counting.allocations, 0);
    EXPECT_EQ(counting.calls, 0);
}

TEST(Vector, PushBackGrowthSequence) {
    CountingAllocator counting;
    Vector<uint64_t> v(&counting);
    std::vector<uint32_t> capacities;
    for (uint32_t i = 0; i < 700; ++i) {
        ASSERT_TRUE(v.push_back(i));
        if (capacities.empty() || capacities.back() != v.mCapacity) capacities.push_back(v.mCapacity);
    }
    // Each growth is twice the old capacity plus ten: 0 to 10, 10 to 30, 30 to 70, up to 1270, the
    // first capacity above 700.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 30, 70, 150, 310, 630, 1270}));
    for (uint32_t i = 0; i < 700; ++i) ASSERT_EQ(v[i], i);
    // The last request was the 1270-element block of 8-byte elements at alignment 8.
    EXPECT_EQ(counting.lastAlignment, 8u);
    EXPECT_EQ(counting.lastSize, 1270u * 8u);
}

TEST(Vector, ElevenAppendsAllocateTwice) {
    CountingAllocator counting;
    {
        Vector<int> v(&counting);
        for (int i = 0; i < 11; ++i) ASSERT_TRUE(v.push_back(i));
        // The eleventh push_back exceeds capacity 10 and moves to a 30-element block, freeing the
        // first; the destructor frees the second.
        EXPECT_EQ(counting.allocations, 2);
        EXPECT_EQ(v.mCapacity, 30u);
        EXPECT_EQ(counting.deallocations, 1);  // the first block
    }
    EXPECT_EQ(counting.deallocations, 2);
    EXPECT_TRUE(counting.inner.no_leaks());
}

TEST(Vector, CountConstructor) {
    struct Case { uint32_t count; uint32_t capacity; };
    // Counts 1 to 10 get the first capacity, 10; 25 exceeds it and gets exactly 25; 0 gets no
    // block.
    const Case cases[] = {{0, 0}, {1, 10}, {3, 10}, {10, 10}, {25, 25}};
    TrackAllocator track;
    for (const Case& c : cases) {
        Vector<WithDefaults> v(&track, c.count);
        EXPECT_EQ(v.mSize, c.count);
        EXPECT_EQ(v.mCapacity, c.capacity);
        EXPECT_EQ(v.mData == nullptr, c.count == 0);
        for (uint32_t i = 0; i < c.count; ++i) {
            // Elements are built with WithDefaults' member initialisers.
            EXPECT_EQ(v[i].a, 7);
            EXPECT_EQ(v[i].b, 2.5f);
            EXPECT_EQ(v[i].p, nullptr);
        }
    }
    EXPECT_TRUE(track.no_leaks());
}

TEST(Vector, ValueInitialisationZeroesPlainElements) {
    TrackAllocator track;
    // Fill a block with garbage, free it, and check that new elements are zeroed.
    {
        // The dirty block is freed at the end of this scope, before v allocates; whatever memory v
        // gets, value-initialisation must zero each element.
        Vector<uint32_t> dirty(&track, 64);
        for (auto& x : dirty) x = 0xDEADBEEF;
    }
    Vector<uint32_t> v(&track);
    ASSERT_TRUE(v.resize(64));
    for (uint32_t x : v) EXPECT_EQ(x, 0u);
    struct Pod { int a; double b; void* c; };
    Vector<Pod> pods(&track, 5);
    for (const Pod& p : pods) {
        EXPECT_EQ(p.a, 0);
        EXPECT_EQ(p.b, 0.0);
        EXPECT_EQ(p.c, nullptr);
    }
    Vector<void*> pointers(&track, 3);
    for (void* p : pointers) EXPECT_EQ(p, nullptr);
}

TEST(Vector, Reserve) {
    TrackAllocator track;
    Vector<int> a(&track);
    // An empty Vector reserving 5 gets the first capacity, 10; reserving 11 from 10 gets 30, since
    // twice 10 plus ten exceeds 11.
    EXPECT_TRUE(a.reserve(5));
    EXPECT_EQ(a.mCapacity, 10u);
    EXPECT_TRUE(a.reserve(10));
    EXPECT_EQ(a.mCapacity, 10u);  // n <= capacity: nothing
    EXPECT_TRUE(a.reserve(3));
    EXPECT_EQ(a.mCapacity, 10u);
    EXPECT_TRUE(a.reserve(11));
    EXPECT_EQ(a.mCapacity, 30u);
    Vector<int> b(&track);
    // 25 exceeds the first capacity, so it is taken as asked, and no element is made.
    EXPECT_TRUE(b.reserve(25));
    EXPECT_EQ(b.mCapacity, 25u);
    EXPECT_EQ(b.mSize, 0u);
}

TEST(Vector, GrowAlwaysReallocates) {
    CountingAllocator counting;
    Vector<int> v(&counting);
    ASSERT_TRUE(v.push_back(1));
    EXPECT_TRUE(v.grow(2));  // fits already, still grows
    EXPECT_EQ(v.mCapacity, 30u);
    EXPECT_EQ(counting.allocations, 2);
    // From 30, twice plus ten is 70, below 100, so the capacity is exactly 100.
    EXPECT_TRUE(v.grow(100));
    EXPECT_EQ(v.mCapacity, 100u);
    EXPECT_EQ(v[0], 1);
}

TEST(Vector, GrowthRuleSaturates) {
    using V = Vector<int>;
    // grown_capacity(c, n) is 2c + 10, or n if larger, clamped at 0xFFFFFFFF: 0x7FFFFFFA gives
    // 0xFFFFFFF4 + 10 = 0xFFFFFFFE, while 0x7FFFFFFB would reach 0x100000000 and is clamped.
    EXPECT_EQ(V::grown_capacity(0, 0), 10u);
    EXPECT_EQ(V::grown_capacity(10, 0), 30u);
    EXPECT_EQ(V::grown_capacity(10, 31), 31u);
    EXPECT_EQ(V::grown_capacity(0x7FFFFFFAu, 0), 0xFFFFFFFEu);
    EXPECT_EQ(V::grown_capacity(0x7FFFFFFBu, 0), 0xFFFFFFFFu);
    EXPECT_EQ(V::grown_capacity(0xFFFFFFF0u, 0), 0xFFFFFFFFu);
    EXPECT_EQ(V::grown_capacity(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(Vector, ResizeOneBeyondCapacityUsesGrowthRule) {
    TrackAllocator track;
    Vector<int> v(&track, 10);
    EXPECT_EQ(v.mCapacity, 10u);
    // From 10, twice plus ten is 30, enough for 11; from 30 it is 70, so 100 is taken as asked.
    EXPECT_TRUE(v.resize(11));
    EXPECT_EQ(v.mCapacity, 30u);
    EXPECT_TRUE(v.resize(100));
    EXPECT_EQ(v.mCapacity, 100u);
}

TEST(Vector, ShrinkDestroysLastFirstAndKeepsCapacity) {
    std::vector<int> destroyed;
    Tracked::destroyed = &destroyed;
    TrackAllocator track;
    {
        Vector<Tracked> v(&track, 5);
        for (uint32_t i = 0; i < 5; ++i) v[i].id = int(i);
        // Shrinking to 2 destroys ids 4, 3, 2, last first, and keeps capacity 10.
        v.shrink(2);
        EXPECT_EQ(v.mCapacity, 10u);
        EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2}));
        destroyed.clear();
        ASSERT_TRUE(v.resize(5));
        for (uint32_t i = 2; i < 5; ++i) v[i].id = int(10 + i);
        ASSERT_TRUE(v.set_capacity(3));  // destroys the surplus first, keeps the rest in order
        // Only the two surplus elements appear; moving the kept three into the 3-element block
        // records no destruction.
        EXPECT_EQ(destroyed, (std::vector<int>{14, 13}));
        EXPECT_EQ(v.mCapacity, 3u);
        EXPECT_EQ(v.mSize, 3u);
        EXPECT_EQ(v[0].id, 0);
        EXPECT_EQ(v[1].id, 1);
        EXPECT_EQ(v[2].id, 12);
        destroyed.clear();
    }
    // The destructor destroys what remains from the last element down.
    EXPECT_EQ(destroyed, (std::vector<int>{12, 1, 0}));
    Tracked::destroyed = nullptr;
    EXPECT_TRUE(track.no_leaks());
}

TEST(Vector, SetCapacity) {
    CountingAllocator counting;
    Vector<int> v(&counting, 4);
    const int before = counting.allocations;
    EXPECT_TRUE(v.set_capacity(10));  // the current capacity: nothing
    EXPECT_EQ(counting.allocations, before);
    // set_capacity(0) destroys every element and frees the block, so allocations and real
    // deallocations balance.
    EXPECT_TRUE(v.set_capacity(0));
    EXPECT_EQ(v.mData, nullptr);
    EXPECT_EQ(v.mCapacity, 0u);
    EXPECT_EQ(v.mSize, 0u);
    EXPECT_EQ(counting.allocations, counting.deallocations);
}

TEST(Vector, CopyConstructionTakesExactlyTheSize) {
    CountingAllocator a, b;
    Vector<int> src(&a);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(src.push_back(i + 1));
    ASSERT_TRUE(src.reserve(30));
    EXPECT_EQ(src.mCapacity, 30u);
    // The copy's capacity is the source's size, 3, not its capacity 30, and it uses the source's
    // allocator.
    Vector<int> copy(src);
    EXPECT_EQ(copy.mCapacity, 3u);
    EXPECT_EQ(copy.mSize, 3u);
    EXPECT_EQ(copy.mAllocator, &a);
    EXPECT_EQ(copy[2], 3);
    Vector<int> empty(&b);
    // Copying an empty Vector allocates nothing and still takes the source's allocator.
    Vector<int> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.mData, nullptr);
    EXPECT_EQ(emptyCopy.mAllocator, &b);
    EXPECT_EQ(b.allocations, 0);
}

TEST(Vector, CopyAssignmentKeepsOwnAllocator) {
    TrackAllocator a, b;
    {
        Vector<int> src(&a);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(src.push_back(i));
        Vector<int> dst(&b, 40);
        // dst already has capacity 40, enough for 20, so it keeps its block and its allocator b.
        dst = src;
        EXPECT_EQ(dst.mAllocator, &b);
        EXPECT_EQ(dst.mSize, 20u);
        EXPECT_EQ(dst.mCapacity, 40u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(dst[i], i);
        Vector<int> small(&b);
        // small has no block; twice 0 plus ten is 10, below 20, so capacity 20.
        small = src;
        EXPECT_EQ(small.mCapacity, 20u);  // growth rule with n = 20 from 0
        // Self-assignment must leave the contents as they were.
        dst = dst;
        EXPECT_EQ(dst.mSize, 20u);
    }
    EXPECT_TRUE(a.no_leaks());
    EXPECT_TRUE(b.no_leaks());
}

TEST(Vector, Erase) {
    TrackAllocator track;
    Vector<uint64_t> v(&track);
    for (uint64_t x : {10, 20, 30, 40}) ASSERT_TRUE(v.push_back(x));
    // Later elements shift down; the returned pointer is the erased slot, now holding 30.
    uint64_t* next = v.erase(v.mData + 1);
    EXPECT_EQ(v.mSize, 3u);
    EXPECT_EQ(*next, 30u);
    EXPECT_EQ(next, v.mData + 1);
    EXPECT_EQ(v[0], 10u);
    EXPECT_EQ(v[1], 30u);
    EXPECT_EQ(v[2], 40u);
    // Erasing the last element returns the new end.
    uint64_t* end = v.erase(v.mData + 2);
    EXPECT_EQ(end, v.mData + v.mSize);
    EXPECT_EQ(v.mSize, 2u);
}

TEST(Vector, EraseOutsideReports) {
    ScopedRecordingLogger rec;
    TrackAllocator track;
    Vector<uint64_t> v(&track);
    ASSERT_TRUE(v.push_back(1));
    ASSERT_TRUE(v.push_back(2));
    // mData + 2 is one past the last of two elements and mData - 1 lies before the block; each
    // logs and leaves the size at 2.
    v.erase(v.mData + 2);
    v.erase(v.mData - 1);
    EXPECT_EQ(rec->count("Trying to remove outside vector."), 2u);
    EXPECT_EQ(rec->lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(v.mSize, 2u);  // the change is refused
}

TEST(Vector, BoundChecks) {
    ScopedRecordingLogger rec;
    TrackAllocator track;
    Vector<int> v(&track);
    ASSERT_TRUE(v.reserve(10));
    (void)v.back();
    // back() on an empty Vector fails its check even with capacity reserved; the line is logged at
    // level 8 under the assertion tag.
    ASSERT_EQ(rec->lines.size(), 1u);
    EXPECT_EQ(rec->lines[0].level, 8);
    EXPECT_EQ(rec->lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(rec->lines[0].text, "Assertion failed: mSize > 0");
    ASSERT_TRUE(v.push_back(5));
    (void)v[0];
    (void)v.back();
    // Index 0 and back() on one element pass their checks and log nothing.
    EXPECT_EQ(rec->lines.size(), 1u);
    (void)v[1];
    ASSERT_EQ(rec->lines.size(), 2u);
    EXPECT_EQ(rec->lines[1].text, "Assertion failed: i < mSize");
    const Vector<int>& cv = v;
    (void)cv[7];
    // The const operator[] checks the same bound.
    EXPECT_EQ(rec->count("Assertion failed: i < mSize"), 2u);
    int* e = v.emplace_back();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, v.mData + 1);
    // The new element is value-initialised to 0 right after the first.
    EXPECT_EQ(*e, 0);
    EXPECT_EQ(rec->lines.size(), 3u);  // emplace_back's own check never fires
}

// A failed bound check hands out a scratch element: writing through it leaves
// the block, spare capacity included, as it was.
TEST(Vector, WritesPastTheEndMissTheBlock) {
    ScopedRecordingLogger rec;
    TrackAllocator track;
    Vector<int> v(&track);
    ASSERT_TRUE(v.resize(8));
    for (uint32_t i = 0; i < 8; ++i) v[i] = int(100 + i);
    v.shrink(2);  // indices 2..7 keep their values in the spare capacity
    const int* block = v.mData;

    // Index 5 is past size 2 yet inside the block's capacity, where the value 105 still sits.
    int& past = v[5];
    past = -1;
    const Vector<int>& cv = v;
    const int& constPast = cv[6];
    v.clear();
    int& emptyBack = v.back();
    emptyBack = -2;
    const int* handedOut[] = {&past, &constPast, &emptyBack};
    // Each handed-out reference must lie outside [block, block + capacity).
    for (const int* p : handedOut)
        EXPECT_TRUE(p < block || p >= block + v.capacity()) << "a failed check handed out the block";
    EXPECT_EQ(v.mData, block);
    // The -1 and -2 writes went elsewhere, so all eight values remain, the six past the size
    // included.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(v.mData[i], int(100 + i)) << "index " << i;
    EXPECT_EQ(rec->count("Assertion failed: i < mSize"), 2u);
    EXPECT_EQ(rec->count("Assertion failed: mSize > 0"), 1u);
    for (const LoggedLine& line : rec->lines) EXPECT_EQ(line.tag, "QEL][ASSERT_FAILURE");
}

// Shrinking never needs the allocator: the block stays and the removed
// elements are destroyed from the last one down.
TEST(Vector, ShrinkingKeepsTheBlockAndDestroysFromTheLast) {
    struct Case {
        const char* name;
        void (*apply)(Vector<Tracked>&);
        std::vector<int> destroyed;
        uint32_t size;
        const char* assertion;  // logged when the call is refused
    };
    // Each case starts from ids 0 to 4 in a capacity-10 block; shrink(6) asks for more than the
    // size, logs its assertion and changes nothing.
    const Case cases[] = {
        {"shrink(2)", [](Vector<Tracked>& v) { v.shrink(2); }, {4, 3, 2}, 2, nullptr},
        {"shrink(size)", [](Vector<Tracked>& v) { v.shrink(5); }, {}, 5, nullptr},
        {"shrink(0)", [](Vector<Tracked>& v) { v.shrink(0); }, {4, 3, 2, 1, 0}, 0, nullptr},
        {"clear()", [](Vector<Tracked>& v) { v.clear(); }, {4, 3, 2, 1, 0}, 0, nullptr},
        {"shrink past the size", [](Vector<Tracked>& v) { v.shrink(6); }, {}, 5, "Assertion failed: n <= mSize"},
    };
    std::vector<int> destroyed;
    for (const Case& c : cases) {
        ScopedRecordingLogger rec;
        CountingAllocator counting;
        {
            Vector<Tracked> v(&counting, 5);
            ASSERT_EQ(v.size(), 5u);
            for (uint32_t i = 0; i < 5; ++i) v[i].id = int(i);
            const Tracked* block = v.mData;
            const int allocations = counting.allocations;
            const int calls = counting.calls;
            destroyed.clear();
            // Logging is on only around the call, so construction and the Vector's destructor stay
            // out of the comparison.
            Tracked::destroyed = &destroyed;
            c.apply(v);
            Tracked::destroyed = nullptr;
            EXPECT_EQ(destroyed, c.destroyed) << c.name;
            EXPECT_EQ(v.size(), c.size) << c.name;
            EXPECT_EQ(v.mData, block) << c.name;
            EXPECT_EQ(v.capacity(), 10u) << c.name;
            EXPECT_EQ(counting.allocations, allocations) << c.name;
            // No deallocate call of any kind: shrinking releases no memory.
            EXPECT_EQ(counting.calls, calls) << c.name << ": nothing freed";
            for (uint32_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].id, int(i)) << c.name;
            EXPECT_EQ(rec->size(), c.assertion ? 1u : 0u) << c.name;
            if (c.assertion) {
                EXPECT_TRUE(rec->has(c.assertion)) << c.name;
            }
        }
        EXPECT_TRUE(counting.inner.no_leaks()) << c.name;
    }
}

TEST(Vector, NestedVectorsInheritTheOuterAllocator) {
    TrackAllocator outerAlloc;
    {
        Vector<Vector<int>> outer(&outerAlloc);
        // Each inner Vector gets the outer allocator and no block.
        ASSERT_TRUE(outer.resize(3));
        for (auto& inner : outer) {
            EXPECT_EQ(inner.mAllocator, &outerAlloc);
            EXPECT_EQ(inner.mCapacity, 0u);
        }
        for (int i = 0; i < 15; ++i) ASSERT_TRUE(outer[1].push_back(i));
        ASSERT_TRUE(outer[2].push_back(9));
        const uint64_t live = outerAlloc.live_allocations();
        // Live blocks are outer's own, outer[1]'s and outer[2]'s; outer[0] is still empty.
        EXPECT_EQ(live, 3u);
        outer.shrink(1);  // frees the inner lists' blocks
        // Only outer's own block remains.
        EXPECT_EQ(outerAlloc.live_allocations(), 1u);
        Vector<int>* added = outer.emplace_back();
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->mAllocator, &outerAlloc);
        // push_back: default state on the outer allocator, then assignment.
        TrackAllocator other;
        Vector<int> foreign(&other);
        ASSERT_TRUE(foreign.push_back(42));
        // The new element is built on outerAlloc and then assigned from foreign, so it holds 42 in
        // a block from outerAlloc.
        ASSERT_TRUE(outer.push_back(foreign));
        EXPECT_EQ(outer.back().mAllocator, &outerAlloc);
        EXPECT_EQ(outer.back()[0], 42);
        // Each Holder is built through Holder(Allocator*) with outerAlloc.
        Vector<Holder> holders(&outerAlloc, 2);
        EXPECT_EQ(holders[0].items.mAllocator, &outerAlloc);
        ASSERT_TRUE(holders[1].items.push_back(3));
        // The copied inner Vectors use outerAlloc as well.
        Vector<Vector<int>> copy(outer);
        EXPECT_EQ(copy[2][0], 42);
        EXPECT_EQ(copy[2].mAllocator, &outerAlloc);
    }
    EXPECT_TRUE(outerAlloc.no_leaks());
}

TEST(Vector, RawElementsAreLeftUnset) {
    TrackAllocator track;
    Vector<char> chars(&track);
    ASSERT_TRUE(chars.resize(4));
    // char is a raw element: clear() and resize() leave the bytes alone, so the x's are still
    // there.
    for (uint32_t i = 0; i < 4; ++i) chars[i] = 'x';
    chars.clear();
    ASSERT_TRUE(chars.resize(4));  // raw: the bytes stay as they were
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(chars[i], 'x');
    // Three words get the first capacity of 10, and the copy carries the written word.
    RawVector<uint64_t> words(&track, 3);
    EXPECT_EQ(words.mSize, 3u);
    EXPECT_EQ(words.mCapacity, 10u);
    words[0] = 0x1234;
    RawVector<uint64_t> copy(words);
    EXPECT_EQ(copy[0], 0x1234u);
    EXPECT_TRUE((IsRawVectorElement<char>::value));
    // IsRawVectorElement tells char from uint8_t by type, not by size.
    EXPECT_FALSE((IsRawVectorElement<uint8_t>::value));
    EXPECT_TRUE((Vector<char>::kRawElements));
}

TEST(Vector, PushBackOfOwnElementSurvivesGrowth) {
    TrackAllocator track;
    Vector<uint64_t> v(&track);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(v.push_back(i * 11));
    // The Vector is full, so push_back must grow while its argument refers into the old block; 33
    // must survive the move.
    ASSERT_EQ(v.mSize, v.mCapacity);
    ASSERT_TRUE(v.push_back(v[3]));
    EXPECT_EQ(v.back(), 33u);
}

TEST(Vector, OverAlignedElementsAreAligned) {
    CountingAllocator counting;
    Vector<Float4> v(&counting);
    ASSERT_TRUE(v.push_back(Float4{1, 2, 3, 4}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.mData) % 16, 0u);
    // The allocator is asked for alignment 16, Float4's alignment.
    EXPECT_EQ(counting.lastAlignment, 16u);
}

TEST(Vector, MoveConstructionTakesTheBlock) {
    TrackAllocator track;
    Vector<int> a(&track);
    ASSERT_TRUE(a.push_back(1));
    int* block = a.mData;
    // The source keeps its allocator but no block; the one live block now belongs to b.
    Vector<int> b(static_cast<Vector<int>&&>(a));
    EXPECT_EQ(b.mData, block);
    EXPECT_EQ(a.mData, nullptr);
    EXPECT_EQ(a.mCapacity, 0u);
    EXPECT_EQ(a.mAllocator, &track);
    EXPECT_EQ(track.live_allocations(), 1u);
}

// Growth the allocator cannot serve changes nothing and says so.
TEST(Vector, GrowthThatFailsKeepsTheContents) {
    RefusingAllocator refusing;
    ScopedRecordingLogger rec;
    Vector<uint32_t> v(&refusing);
    // 40 bytes is exactly the 10-element first block of uint32_t, so ten push_backs fit and growth
    // to 30 elements, 120 bytes, is refused.
    refusing.limit = 10 * sizeof(uint32_t);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(v.push_back(i));
    EXPECT_FALSE(v.push_back(10));
    EXPECT_FALSE(v.resize(11));
    EXPECT_FALSE(v.reserve(1000));
    EXPECT_FALSE(v.grow());
    EXPECT_FALSE(v.set_capacity(200));
    // Six refused growths, each logging one line and changing neither size, capacity nor contents.
    EXPECT_EQ(v.emplace_back(), nullptr);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v.capacity(), 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(v[i], i);
    EXPECT_EQ(rec->count_containing("Out of memory"), 6u);
    EXPECT_TRUE(v.resize(4));  // shrinking needs no block
    // Size 5 fits in capacity 10.
    EXPECT_TRUE(v.push_back(4));

    // 1000 elements need 4000 bytes, above the limit, so construction leaves an empty Vector.
    const Vector<uint32_t> big(&refusing, 1000);
    EXPECT_EQ(big.size(), 0u);
    // Five elements need 20 bytes, within the limit, so the copy succeeds.
    Vector<uint32_t> copy(v);
    EXPECT_EQ(copy.size(), 5u);
}

// emplace_back that cannot grow constructs nothing and appends nothing, for
// plain elements and for elements that own storage alike.
TEST(Vector, EmplaceBackThatCannotGrowAppendsNothing) {
    ScopedRecordingLogger rec;
    RefusingAllocator refusing;
    std::vector<int> destroyed;
    {
        // Both Vectors are full at 10 of capacity 10, so emplace_back needs a new block, which
        // grants = 0 refuses.
        Vector<Tracked> tracked(&refusing, 10);
        Vector<Vector<int>> lists(&refusing, 10);
        ASSERT_EQ(tracked.size(), 10u);
        ASSERT_EQ(lists.size(), 10u);
        tracked.back().id = 9;
        Tracked::destroyed = &destroyed;
        refusing.grants = 0;
        EXPECT_EQ(tracked.emplace_back(), nullptr);
        EXPECT_EQ(lists.emplace_back(), nullptr);
        EXPECT_EQ(tracked.size(), 10u);
        EXPECT_EQ(lists.size(), 10u);
        // The last element is untouched.
        EXPECT_EQ(tracked.back().id, 9);
        EXPECT_TRUE(destroyed.empty()) << "nothing was made, so nothing is undone";
        EXPECT_EQ(rec->count_containing("Out of memory"), 2u);
        Tracked::destroyed = nullptr;
    }
    EXPECT_TRUE(refusing.inner.no_leaks());
}

// assign copies element by element; each copy that cannot get its own storage
// makes the whole assign fail, and nothing leaks either way.
template <typename List>
void expect_each_failed_copy_is_reported(const List& source, const char* kind) {
    // The grants cover the list's block and then the first elements' blocks.
    for (uint64_t grants = 0; grants <= source.size(); ++grants) {
        ScopedRecordingLogger rec;
        RefusingAllocator refusing;
        {
            // copy starts empty, so assign needs its own block first and then one block per
            // element copy, since every source element holds data.
            List copy(&refusing);
            refusing.grants = grants;
            // grants = 0 refuses the list's block; grants = k serves it and k - 1 element copies,
            // then refuses element k - 1. Each run logs one line and leaks nothing.
            EXPECT_FALSE(copy.assign(source)) << kind << " with " << grants << " blocks to spare";
            EXPECT_EQ(rec->count_containing("Out of memory"), 1u) << kind << " with " << grants;
        }
        EXPECT_TRUE(refusing.inner.no_leaks()) << kind << " with " << grants;
    }
    RefusingAllocator enough;
    List copy(&enough);
    // size + 1 grants cover the list block and every element's block.
    enough.grants = source.size() + 1;
    EXPECT_TRUE(copy.assign(source)) << kind;
    EXPECT_EQ(copy.size(), source.size()) << kind;
}

TEST(Vector, AssignReportsAnElementCopyThatCannotGetMemory) {
    TrackAllocator track;
    Vector<Vector<int>> lists(&track);
    Vector<String> texts(&track);
    for (int i = 0; i < 3; ++i) {
        Vector<int>* list = lists.emplace_back();
        ASSERT_NE(list, nullptr);
        // List i holds i + 1 ints and text i is the digit i with twenty x's, so each element needs
        // its own block when copied.
        for (int k = 0; k <= i; ++k) ASSERT_TRUE(list->push_back(10 * i + k));
        String* text = texts.emplace_back();
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(text->assign(std::to_string(i).append(20, 'x').c_str()));
    }
    expect_each_failed_copy_is_reported(lists, "a list of lists");
    expect_each_failed_copy_is_reported(texts, "a list of texts");

    // With memory enough, the copies hold the source's elements.
    Vector<Vector<int>> listCopy(&track);
    ASSERT_TRUE(listCopy.assign(lists));
    ASSERT_EQ(listCopy.size(), 3u);
    EXPECT_EQ(listCopy[2].size(), 3u);
    EXPECT_EQ(listCopy[2][2], 22);
    Vector<String> textCopy(&track);
    ASSERT_TRUE(textCopy.assign(texts));
    ASSERT_EQ(textCopy.size(), 3u);
    EXPECT_STREQ(textCopy[1].c_str(), texts[1].c_str());
    // The copied text has a block of its own.
    EXPECT_NE(textCopy[1].c_str(), texts[1].c_str());
}
