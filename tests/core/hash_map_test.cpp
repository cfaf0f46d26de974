#include "core/hash_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/track_allocator.h"
#include "support/recording_logger.h"

namespace {

using qel::HashMap;
using qel::HashMapKey;
using qel::test::ScopedRecordingLogger;

constexpr uint32_t kEmpty = 0xFFFFFFFEu;
constexpr uint32_t kEnd = 0x7FFFFFFFu;
constexpr uint32_t kNotFound = 0x7FFFFFFFu;

class HashMapTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(alloc.live_allocations(), 0u) << "a map leaked a block";
    }
    // The first `count` 32-bit keys whose home bucket among `buckets` is `bucket`.
    static std::vector<uint32_t> keys_in_bucket(uint32_t bucket, uint32_t buckets, uint32_t count) {
        std::vector<uint32_t> keys;
        for (uint32_t k = 0; keys.size() < count; ++k)
            if (HashMapKey<uint32_t>::hash(k) % buckets == bucket) keys.push_back(k);
        return keys;
    }
    qel::TrackAllocator alloc;
    ScopedRecordingLogger log;
};

// Checks the table's structure: every occupied slot is reachable from its key's
// home slot, home slots hold their own bucket's first key, the count matches,
// and the free list and never-used spill slots are consistent.
template <typename K, typename V, typename H>
void expect_consistent(const HashMap<K, V, H>& m) {
    std::vector<int> seen(m.mSlotCount, 0);
    uint32_t reached = 0;
    for (uint32_t b = 0; b < m.mBuckets; ++b) {
        if (m.mLinks[b] == kEmpty) continue;
        uint32_t s = b;
        for (;;) {
            ASSERT_LT(s, m.mSlotCount);
            ASSERT_EQ(m.mLinks[s] & 0x80000000u, 0u) << "chain runs into a free slot at " << s;
            ASSERT_EQ(uint32_t(H::hash(m.mEntries[s].key) % m.mBuckets), b) << "slot " << s << " is in the wrong chain";
            ASSERT_EQ(seen[s]++, 0) << "slot " << s << " is on two chains";
            ++reached;
            if (m.mLinks[s] == kEnd) break;
            s = m.mLinks[s];
            ASSERT_GE(s, m.mBuckets) << "a chain passes through another home slot";
        }
    }
    uint32_t occupied = 0;
    for (uint32_t s = 0; s < m.mSlotCount; ++s) occupied += (m.mLinks[s] & 0x80000000u) == 0;
    EXPECT_EQ(occupied, reached);
    EXPECT_EQ(m.mUsed, reached);
    uint32_t f = m.mSpillFree;
    while (f != 0xFFFFFFFFu) {
        const uint32_t s = f & ~0x80000000u;
        ASSERT_GE(s, m.mBuckets);
        ASSERT_LT(s, m.mSlotCount - m.mSpillUnused);
        ASSERT_EQ(seen[s]++, 0);
        f = m.mLinks[s];
    }
    for (uint32_t s = m.mSlotCount - m.mSpillUnused; s < m.mSlotCount; ++s) EXPECT_EQ(seen[s], 0);
}

TEST_F(HashMapTest, KeyHashesMatchTheirDefinitions) {
    // 32-bit keys in 19 buckets.
    const uint32_t buckets32[][2] = {{0, 0}, {1, 5}, {2, 18}, {3, 18}, {4, 14}, {5, 13}};
    for (auto& c : buckets32) EXPECT_EQ(HashMapKey<uint32_t>::hash(c[0]) % 19u, c[1]) << "key " << c[0];

    // 64-bit keys: upper half of murmur_hash64a over the 8 bytes, seed 0.
    const uint64_t keys64[] = {0ull, 1ull, ~0ull, 0x123456789abcdef0ull, 0x8000000000000000ull};
    const uint32_t expected64[] = {0x7208f7fau, 0x8fbb8d81u, 0x3a8e59c4u, 0xd4835d34u, 0};
    for (size_t i = 0; i < std::size(keys64); ++i) {
        const uint32_t reference = static_cast<uint32_t>(qel::murmur_hash64a(&keys64[i], 8, 0) >> 32);
        EXPECT_EQ(HashMapKey<uint64_t>::hash(keys64[i]), reference) << std::hex << keys64[i];
        if (expected64[i]) {
            EXPECT_EQ(reference, expected64[i]);
        }
    }
    int object = 0;
    const uint64_t address = reinterpret_cast<uintptr_t>(&object);
    EXPECT_EQ(HashMapKey<int*>::hash(&object), HashMapKey<uint64_t>::hash(address));

    // Texts: upper half of murmur over the characters; the URDF table keeps all 64 bits.
    EXPECT_EQ(HashMapKey<qel::String>::hash("abc"), 0x9cc9c334u);
    EXPECT_EQ(HashMapKey<qel::String>::hash(""), 0u);
    EXPECT_EQ(HashMapKey<qel::String>::hash(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(qel::HashMapKeyText64::hash("abc"), qel::murmur_hash64a("abc", 3, 0));

    // The importers' composite keys.
    EXPECT_EQ(HashMapKey<qel::HashKey3>::hash({0x12345u, 0xabcdefu, 7u}), 0x2345cdef00000007ull);
    EXPECT_EQ(HashMapKey<qel::HashKey4>::hash({1u, 2u, 3u, 4u}), 0xb3e1d28764b07c69ull);
}

TEST_F(HashMapTest, HomeSlotIsTheHashModuloTheBucketCount) {
    std::mt19937_64 rng(11);
    std::vector<uint64_t> keys = {0ull, 1ull, ~0ull, 0xFFFFFFFFull, 0x100000000ull};
    for (int i = 0; i < 2000; ++i) keys.push_back(rng());
    const uint32_t bucketCounts[] = {1, 2, 3, 19, 26, 39, 137, 65521, (1u << 20) + 1};
    for (uint32_t buckets : bucketCounts) {
        HashMap<uint64_t, int> m(&alloc);
        ASSERT_TRUE(m.rehash(buckets));
        HashMap<uint32_t, int> m32(&alloc);
        ASSERT_TRUE(m32.rehash(buckets));
        for (uint64_t k : keys) {
            ASSERT_EQ(m.bucket_of(k), HashMapKey<uint64_t>::hash(k) % buckets) << buckets << " buckets";
            ASSERT_EQ(m32.bucket_of(uint32_t(k)), HashMapKey<uint32_t>::hash(uint32_t(k)) % buckets) << buckets;
        }
    }
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, SpillCountAndReserveSizes) {
    const uint32_t spill[][2] = {{19, 8}, {26, 10}, {39, 15}, {79, 30}, {137, 51}};
    for (auto& c : spill) EXPECT_EQ((HashMap<uint32_t, int>::spill_count(c[0])), c[1]) << c[0] << " buckets";

    struct Case {
        uint32_t count, buckets, spill;
    };
    const Case reserves[] = {{0, 26, 10}, {19, 26, 10}, {20, 27, 10}, {100, 137, 51}};
    for (const Case& c : reserves) {
        HashMap<uint32_t, int> m(&alloc);
        EXPECT_TRUE(m.reserve(c.count));
        EXPECT_EQ(m.mBuckets, c.buckets) << "reserve " << c.count;
        EXPECT_EQ(m.mSlotCount, c.buckets + c.spill) << "reserve " << c.count;
        EXPECT_EQ(m.mSpillUnused, c.spill);
    }
    // A reserve rebuilds even when it shrinks the table.
    HashMap<uint32_t, int> m(&alloc);
    ASSERT_TRUE(m.rehash(79));
    for (uint32_t k = 0; k < 10; ++k) m[k] = int(k);
    EXPECT_TRUE(m.reserve(10));
    EXPECT_EQ(m.mBuckets, 26u);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(m[k], int(k));
    expect_consistent(m);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, FreshMapHasNoBlockUntilFirstInsert) {
    HashMap<uint64_t, int> m(&alloc);
    EXPECT_EQ(m.mLinks, nullptr);
    EXPECT_EQ(m.find_index(42ull), kNotFound);
    EXPECT_TRUE(m.find(42ull) == m.end());
    m.erase(42ull);
    EXPECT_TRUE(m.begin() == m.end());
    EXPECT_EQ(alloc.live_allocations(), 0u);
    EXPECT_EQ(log->size(), 0u);

    m[42ull] = 7;
    EXPECT_EQ(m.mBuckets, 19u);
    EXPECT_EQ(m.mSlotCount, 27u);
    EXPECT_EQ(m.mSpillUnused, 8u);
    EXPECT_EQ(m.mUsed, 1u);
    uint32_t emptyLinks = 0;
    for (uint32_t s = 0; s < m.mSlotCount; ++s) emptyLinks += m.mLinks[s] == kEmpty;
    EXPECT_EQ(emptyLinks, 26u);
    const uint32_t home = HashMapKey<uint64_t>::hash(42ull) % 19u;
    EXPECT_EQ(m.find_index(42ull), home);
    EXPECT_EQ(m.mLinks[home], kEnd);
    // Links and entries share the block, the links rounded up to 8 bytes.
    EXPECT_EQ(reinterpret_cast<char*>(m.mEntries) - reinterpret_cast<char*>(m.mLinks), 112);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, CollisionsChainThroughSpillSlotsAndErasureReusesThem) {
    // 2 and 3 share bucket 18 of 19.
    HashMap<uint32_t, int> n(&alloc);
    n[2u] = 20;
    n[3u] = 30;
    EXPECT_EQ(n.find_index(2u), 18u);
    EXPECT_EQ(n.find_index(3u), 19u);  // the first spill slot
    EXPECT_EQ(n.mLinks[18], 19u);
    EXPECT_EQ(n.mLinks[19], kEnd);
    EXPECT_EQ(n.mSpillUnused, 7u);

    // Inserting a present key returns its slot and keeps its value.
    EXPECT_EQ(n.insert_index(3u), 19u);
    EXPECT_EQ(n[3u], 30);
    EXPECT_EQ(n.mUsed, 2u);

    // Erasing the head pulls its successor into the home slot and frees the spill slot.
    n.erase(2u);
    EXPECT_EQ(n.find_index(3u), 18u);
    EXPECT_EQ(n[3u], 30);
    EXPECT_EQ(n.mLinks[18], kEnd);
    EXPECT_EQ(n.mSpillFree, 19u | 0x80000000u);
    EXPECT_EQ(n.mLinks[19], 0xFFFFFFFFu);
    EXPECT_EQ(n.find_index(2u), kNotFound);
    expect_consistent(n);

    // The next collision takes the released slot before any never-used one.
    const std::vector<uint32_t> more = keys_in_bucket(18, 19, 4);  // 2, 3 and two more
    n[more[2]] = 40;
    EXPECT_EQ(n.find_index(more[2]), 19u);
    EXPECT_EQ(n.mSpillFree, 0xFFFFFFFFu);
    EXPECT_EQ(n.mSpillUnused, 7u);
    n[more[3]] = 50;
    EXPECT_EQ(n.find_index(more[3]), 20u);

    // Erasing a middle member relinks around it.
    n.erase(more[2]);
    EXPECT_EQ(n.mLinks[18], 20u);
    EXPECT_EQ(n.find_index(more[3]), 20u);
    expect_consistent(n);

    // Released slots are reused most recently released first.
    n.erase(more[3]);  // slot 20 goes on the list after slot 19
    EXPECT_EQ(n.mSpillFree, 20u | 0x80000000u);
    EXPECT_EQ(n.mLinks[20], 19u | 0x80000000u);
    n[more[2]] = 60;
    EXPECT_EQ(n.find_index(more[2]), 20u);
    n[more[3]] = 70;
    EXPECT_EQ(n.find_index(more[3]), 19u);
    EXPECT_EQ(n.mSpillUnused, 6u);
    expect_consistent(n);

    // Absent keys, and keys whose home slot is empty, change nothing.
    const uint32_t usedBefore = n.mUsed;
    const uint32_t freeBefore = n.mSpillFree;
    n.erase(2u);
    n.erase(0u);  // bucket 0 is empty
    EXPECT_EQ(n.mUsed, usedBefore);
    EXPECT_EQ(n.mSpillFree, freeBefore);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, GrowsOnlyWhenNoSpillSlotIsLeft) {
    HashMap<uint32_t, int> m(&alloc);
    const std::vector<uint32_t> same = keys_in_bucket(5, 19, 9);  // a home slot and eight spills
    for (uint32_t k : same) m[k] = int(k);
    EXPECT_EQ(m.mBuckets, 19u);
    EXPECT_EQ(m.mSpillUnused, 0u);

    // A present key is found without growing.
    EXPECT_EQ(m[same[4]], int(same[4]));
    EXPECT_EQ(m.mBuckets, 19u);

    // An absent key grows first, although its home slot is free.
    const uint32_t lonely = keys_in_bucket(0, 19, 1)[0];
    ASSERT_EQ(m.mLinks[0], kEmpty);
    m[lonely] = -1;
    EXPECT_EQ(m.mBuckets, 39u);
    EXPECT_EQ(m.mSlotCount, 39u + 15u);
    for (uint32_t k : same) EXPECT_EQ(m[k], int(k));
    EXPECT_EQ(m[lonely], -1);
    expect_consistent(m);

    // From an empty map the bucket counts run 19, 39, 79, 159, ...
    HashMap<uint64_t, uint64_t> big(&alloc);
    std::vector<uint32_t> sizes;
    for (uint64_t k = 0; k < 5000; ++k) {
        big[k * 0x9E3779B97F4A7C15ull] = k;
        if (sizes.empty() || sizes.back() != big.mBuckets) sizes.push_back(big.mBuckets);
    }
    const uint32_t expected[] = {19, 39, 79, 159, 319, 639, 1279, 2559, 5119, 10239};
    ASSERT_LE(sizes.size(), std::size(expected));
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], expected[i]);
    EXPECT_EQ(big.mUsed, 5000u);
    for (uint64_t k = 0; k < 5000; ++k) ASSERT_EQ(big.find(k * 0x9E3779B97F4A7C15ull)->value, k);
    expect_consistent(big);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, RebuildReinsertsInOldSlotOrder) {
    // A rebuild equals inserting the keys, in old slot order, into an empty table
    // of the new size: same slot for every key.
    std::mt19937 rng(5);
    HashMap<uint32_t, int> m(&alloc);
    for (int i = 0; i < 24; ++i) m[rng() % 1000u] = i;
    std::vector<uint32_t> oldOrder;
    for (auto& e : m) oldOrder.push_back(e.key);
    const uint32_t bigger = 2 * m.mBuckets + 1;
    ASSERT_TRUE(m.rehash(bigger));
    HashMap<uint32_t, int> reference(&alloc);
    ASSERT_TRUE(reference.rehash(bigger));
    for (uint32_t k : oldOrder) reference[k] = 0;
    for (uint32_t k : oldOrder) EXPECT_EQ(m.find_index(k), reference.find_index(k)) << "key " << k;
    EXPECT_EQ(m.mSpillUnused, reference.mSpillUnused);
    expect_consistent(m);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, RehashBelowTheKeyCountIsReportedAndLosesNothing) {
    HashMap<uint32_t, int> m(&alloc);
    for (uint32_t k = 0; k < 60; ++k) m[k] = int(k) * 3;
    EXPECT_TRUE(m.rehash(10));
    ASSERT_GE(log->size(), 1u);
    EXPECT_EQ(log->lines[0].text, "Assertion failed: newBuckets >= mUsed");
    EXPECT_EQ(log->lines[0].tag, "QEL][ASSERT_FAILURE");
    EXPECT_EQ(log->lines[0].level, qel::LOG_ERROR);
    // The 10-bucket table cannot chain 60 keys: it is rebuilt larger instead.
    EXPECT_TRUE(log->has("Assertion failed: mSpillUnused > 0"));
    EXPECT_EQ(m.mUsed, 60u);
    for (uint32_t k = 0; k < 60; ++k) EXPECT_EQ(m[k], int(k) * 3);
    expect_consistent(m);

    log->clear();
    EXPECT_FALSE(m.rehash(0));  // no buckets at all: refused
    EXPECT_EQ(log->size(), 2u);
    EXPECT_TRUE(log->has("Assertion failed: newBuckets >= mUsed"));
    EXPECT_TRUE(log->has("Assertion failed: mBuckets > 0"));
    EXPECT_GT(m.mBuckets, 0u);
    EXPECT_EQ(m.mUsed, 60u);
}

TEST_F(HashMapTest, ClearAndSwap) {
    HashMap<uint32_t, qel::String> m(&alloc);
    for (uint32_t k : keys_in_bucket(3, 19, 4)) ASSERT_TRUE(m[k].assign("value that owns a block"));
    m.erase(keys_in_bucket(3, 19, 4)[1]);
    const uint32_t buckets = m.mBuckets;
    m.clear();
    EXPECT_EQ(m.mUsed, 0u);
    EXPECT_EQ(m.mBuckets, buckets);
    EXPECT_EQ(m.mSpillUnused, m.mSlotCount - m.mBuckets);
    EXPECT_EQ(m.mSpillFree, 0xFFFFFFFFu);
    EXPECT_EQ(alloc.live_allocations(), 1u) << "clear frees every value but keeps the block";
    for (uint32_t s = 0; s < m.mSlotCount; ++s) EXPECT_EQ(m.mLinks[s], kEmpty);

    HashMap<uint32_t, qel::String> a(&alloc);
    ASSERT_TRUE(a.reserve(100));  // a different bucket count: lookups after the swap must follow it
    ASSERT_TRUE(a[1u].assign("one"));
    ASSERT_TRUE(m[2u].assign("two"));
    m.swap(a);
    EXPECT_STREQ(m[1u].c_str(), "one");
    EXPECT_STREQ(a[2u].c_str(), "two");
    EXPECT_EQ(m.find_index(2u), kNotFound);
    EXPECT_EQ(log->size(), 0u);

    // Maps on different allocators keep their own blocks.
    qel::TrackAllocator other;
    {
        HashMap<uint32_t, qel::String> b(&other);
        ASSERT_TRUE(b[9u].assign("nine"));
        m.swap(b);
        EXPECT_EQ(log->count("Assertion failed: &allocator() == &o.allocator()"), 1u);
        EXPECT_STREQ(b[9u].c_str(), "nine");
        EXPECT_STREQ(m[1u].c_str(), "one");
    }
    EXPECT_EQ(other.live_allocations(), 0u);
}

TEST_F(HashMapTest, IterationVisitsOccupiedSlotsInSlotOrder) {
    HashMap<uint32_t, int> m(&alloc);
    const uint32_t in3 = keys_in_bucket(3, 19, 2)[0];
    const uint32_t in3b = keys_in_bucket(3, 19, 2)[1];
    const uint32_t in0 = keys_in_bucket(0, 19, 1)[0];
    m[in3] = 3;
    m[in3b] = 19;
    m[in0] = 0;
    std::vector<uint32_t> slots;
    std::vector<int> values;
    for (auto it = m.begin(); it != m.end(); ++it) {
        slots.push_back(it.index());
        values.push_back(it->value);
    }
    EXPECT_EQ(slots, (std::vector<uint32_t>{0, 3, 19}));
    EXPECT_EQ(values, (std::vector<int>{0, 3, 19}));

    // Released spill slots are skipped.
    m.erase(in3b);
    int visited = 0;
    for (auto& e : m) visited += e.value >= 0;
    EXPECT_EQ(visited, 2);

    auto end = m.end();
    ++end;
    EXPECT_TRUE(end == m.end());
    EXPECT_EQ(log->count("iterating past end of container"), 1u);
}

TEST_F(HashMapTest, TextKeysAreFoundByContentAndUseTheMapAllocator) {
    HashMap<qel::String, uint32_t> m(&alloc);
    char first[] = "node_a";
    m[first] = 1;
    m["node_b"] = 2;
    const char* lookup = "node_a";  // another pointer to equal characters
    ASSERT_NE(static_cast<const void*>(lookup), static_cast<void*>(first));
    EXPECT_EQ(m.find(lookup)->value, 1u);
    EXPECT_TRUE(m.find("node_c") == m.end());
    EXPECT_EQ(m.find(lookup)->key.allocator(), &alloc);
    EXPECT_EQ(m.find(lookup)->key.mChars.mAllocator, &alloc);
    m.erase("node_a");
    EXPECT_TRUE(m.find("node_a") == m.end());
    EXPECT_EQ(m.find("node_b")->value, 2u);

    // The whole-64-bit text table hashes differently but finds the same way.
    HashMap<qel::String, uint32_t, qel::HashMapKeyText64> urdf(&alloc);
    for (uint32_t i = 0; i < 100; ++i) urdf[("link_" + std::to_string(i)).c_str()] = i;
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(urdf[("link_" + std::to_string(i)).c_str()], i);
    expect_consistent(urdf);

    HashMap<qel::HashKey3, uint32_t> gltf(&alloc);
    gltf[qel::HashKey3{1, 2, 3}] = 5;
    gltf[qel::HashKey3{0x10001, 2, 3}] = 6;  // same hash, different key
    EXPECT_EQ(gltf.mUsed, 2u);
    EXPECT_EQ((gltf[qel::HashKey3{1, 2, 3}]), 5u);
    EXPECT_EQ((gltf[qel::HashKey3{0x10001, 2, 3}]), 6u);
    static_assert(sizeof(qel::HashMapEntry<qel::HashKey3, uint32_t>) == 16);
    static_assert(sizeof(qel::HashMapEntry<qel::HashKey4, uint32_t>) == 20);
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, ValuesOwningStorageNeitherLeakNorDangle) {
    using Inner = qel::Vector<uint64_t>;
    {
        HashMap<uint64_t, Inner> m(&alloc);
        for (uint64_t k = 0; k < 200; ++k) {
            Inner& v = m[k];
            EXPECT_EQ(v.mAllocator, &alloc);
            for (uint64_t i = 0; i <= k % 5; ++i) ASSERT_TRUE(v.push_back(k * 10 + i));
        }
        for (uint64_t k = 0; k < 200; k += 3) m.erase(k);
        ASSERT_TRUE(m.reserve(400));
        for (uint64_t k = 0; k < 200; ++k) {
            const uint32_t s = m.find_index(k);
            if (k % 3 == 0) {
                EXPECT_EQ(s, kNotFound);
                continue;
            }
            ASSERT_NE(s, kNotFound);
            const Inner& v = m.mEntries[s].value;
            ASSERT_EQ(v.mSize, k % 5 + 1);
            EXPECT_EQ(v.mData[v.mSize - 1], k * 10 + k % 5);
        }
    }
    EXPECT_EQ(alloc.live_allocations(), 0u);
}

// Random inserts and erases against a reference map, with the structure checked
// as it goes; catches chains broken by erasure, free-list reuse and rebuilds.
TEST_F(HashMapTest, MatchesAReferenceMapUnderRandomUse) {
    const uint64_t seeds[] = {1, 7, 1234};
    for (uint64_t seed : seeds) {
        std::mt19937_64 rng(seed);
        HashMap<uint64_t, uint64_t> m(&alloc);
        std::map<uint64_t, uint64_t> ref;
        for (int step = 0; step < 4000; ++step) {
            const uint64_t key = rng() % 600;  // small range: many hits and collisions
            switch (rng() % 5) {
                case 0:
                case 1:
                    m[key] = step;
                    ref[key] = step;
                    break;
                case 2:
                    m.erase(key);
                    ref.erase(key);
                    break;
                case 3: {
                    const uint32_t s = m.find_index(key);
                    ASSERT_EQ(s != kNotFound, ref.count(key) == 1) << "seed " << seed << " step " << step;
                    if (s != kNotFound) {
                        ASSERT_EQ(m.mEntries[s].value, ref[key]);
                    }
                    break;
                }
                default:
                    if (step % 500 == 0) {
                        ASSERT_TRUE(m.reserve(static_cast<uint32_t>(ref.size())));
                    }
                    break;
            }
            if (step % 250 == 0) expect_consistent(m);
        }
        ASSERT_EQ(m.mUsed, ref.size());
        std::map<uint64_t, uint64_t> seen;
        for (auto& e : m) seen[e.key] = e.value;
        EXPECT_EQ(seen, ref) << "seed " << seed;
        expect_consistent(m);
    }
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(HashMapTest, OddConstructionsStaySafe) {
    // Spill slots but no buckets: the first insert builds a proper table.
    HashMap<uint32_t, int> m(&alloc, 0, 5);
    m[7u] = 1;
    EXPECT_EQ(m.mBuckets, 19u);
    EXPECT_EQ(m[7u], 1);
    // A key read from the map's own entries survives the growth it causes.
    HashMap<uint64_t, uint64_t> self(&alloc);
    self[0ull] = 1000000;
    for (uint64_t k = 1; self.spill_available(); ++k) self[k] = k + 1000000;  // values: absent keys
    const uint32_t bucketsBefore = self.mBuckets;
    const uint64_t absent = self.begin()->value;
    self[self.begin()->value] = 5;  // the argument refers into the entries that move
    EXPECT_GT(self.mBuckets, bucketsBefore);
    EXPECT_EQ(self[absent], 5u);
    // A pre-sized map is used as it is.
    HashMap<uint32_t, int> sized(&alloc, 19, 8);
    sized[2u] = 1;
    sized[3u] = 2;
    EXPECT_EQ(sized.find_index(3u), 19u);
    // Allocating over a live block is refused.
    EXPECT_FALSE(sized.allocate(4));
    EXPECT_EQ(log->count("Data must be deallocated/cleared before allocating new data"), 1u);
    EXPECT_EQ(sized[3u], 2);
    // Taking a spill slot when none is left is reported, not written past the table.
    HashMap<uint32_t, int> full(&alloc, 1, 0);
    EXPECT_EQ(full.take_spill_slot(), kNotFound);
    EXPECT_EQ(log->count("Assertion failed: mSpillUnused > 0"), 1u);
    EXPECT_EQ(full.mUsed, 0u);
    // So is a direct insert that needs a spill slot: the table grows instead.
    EXPECT_NE(full.insert_index(5u), kNotFound);
    const uint32_t slot6 = full.insert_index(6u);  // grows: index the entries only afterwards
    ASSERT_NE(slot6, kNotFound);
    full.mEntries[slot6].value = 6;
    EXPECT_EQ(log->count("Assertion failed: mSpillUnused > 0"), 2u);
    EXPECT_GE(full.mBuckets, 19u);
    EXPECT_NE(full.find_index(5u), kNotFound);
    EXPECT_EQ(full[6u], 6);
    expect_consistent(full);
}

}  // namespace

// A table that cannot grow leaves the map as it was and says so.
TEST(HashMapGrowth, ATableThatCannotBeAllocatedChangesNothing) {
    class Refusing : public qel::TrackAllocator {
    public:
        void* allocate(uint64_t size, uint32_t alignment) override {
            return refuse ? nullptr : TrackAllocator::allocate(size, alignment);
        }
        bool refuse = false;
    } refusing;
    ScopedRecordingLogger rec;
    HashMap<uint32_t, int> m(&refusing);
    for (uint32_t k = 0; k < 5; ++k) m[k] = static_cast<int>(k);
    refusing.refuse = true;
    EXPECT_FALSE(m.reserve(1000));
    uint32_t k = 5;
    while (m.find_or_insert(k)) ++k;  // fills the spill slots it has, then stops
    EXPECT_EQ(m.size(), k);
    EXPECT_EQ(m.find_index(k), (HashMap<uint32_t, int>::kNotFound));
    m[k] = 7;  // lands in a slot no lookup finds
    EXPECT_EQ(m.find_index(k), (HashMap<uint32_t, int>::kNotFound));
    EXPECT_GE(rec->count_containing("Out of memory"), 2u);
    EXPECT_EQ(rec->count_containing("the hash map could not grow"), 1u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(m[i], static_cast<int>(i));
    refusing.refuse = false;
    EXPECT_NE(m.find_or_insert(k), nullptr);

    refusing.refuse = true;
    HashMap<uint32_t, int> empty(&refusing, 19, 7);
    EXPECT_EQ(empty.find_or_insert(1u), nullptr);
    EXPECT_TRUE(empty.empty());
}
