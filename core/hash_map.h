#pragma once
// HashMap: a chained hash table whose chains live inside the table.
//
// The slots are split into home slots (one per bucket, slots 0 .. mBuckets - 1)
// and spill slots behind them. A key's chain starts in its bucket's home slot and
// continues through spill slots linked by a per-slot 32-bit link:
//   0xFFFFFFFE            empty slot
//   0x7FFFFFFF            occupied, last of its chain
//   0 .. 0x7FFFFFFE       occupied, next member of the chain
//   bit 31 set otherwise  released spill slot on the free list (0xFFFFFFFF ends it)
// Links and entries share one block: the links (rounded up to 8 bytes) first,
// then the entries. Entries are relocated as bytes when the table is rebuilt.
//
// The key's hash and equality come from HashMapKey<K> (or a third template
// argument); see the key traits at the end of this file.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/allocator.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

template <typename K>
struct HashMapKey;

template <typename K, typename V>
struct HashMapEntry {
    K key;
    V value;
};

template <typename K, typename V, typename H = HashMapKey<K>>
class HashMap {
public:
    using Entry = HashMapEntry<K, V>;

    static constexpr uint32_t kEmptyLink = 0xFFFFFFFEu;
    static constexpr uint32_t kChainEnd = 0x7FFFFFFFu;
    static constexpr uint32_t kNotFound = 0x7FFFFFFFu;
    static constexpr uint32_t kFreeListEnd = 0xFFFFFFFFu;
    static constexpr uint32_t kFreeBit = 0x80000000u;

    template <bool kConst>
    class IteratorT {
    public:
        using MapT = std::conditional_t<kConst, const HashMap, HashMap>;
        using EntryT = std::conditional_t<kConst, const Entry, Entry>;

        IteratorT(MapT* map, uint32_t index) : mMap(map), mIndex(index) {}
        EntryT& operator*() const { return mMap->mEntries[mIndex]; }
        EntryT* operator->() const { return &mMap->mEntries[mIndex]; }
        IteratorT& operator++() {
            if (mIndex >= mMap->mSlotCount) {
                QEL_ASSERT_MSG("iterating past end of container");
                return *this;  // stays at the end: nothing lies beyond it
            }
            ++mIndex;
            while (mIndex < mMap->mSlotCount && (mMap->mLinks[mIndex] & kFreeBit)) ++mIndex;
            return *this;
        }
        bool operator==(const IteratorT& o) const { return mMap == o.mMap && mIndex == o.mIndex; }
        bool operator!=(const IteratorT& o) const { return !(*this == o); }
        uint32_t index() const { return mIndex; }

        MapT* mMap;
        uint32_t mIndex;
    };
    using Iterator = IteratorT<false>;
    using ConstIterator = IteratorT<true>;

    explicit HashMap(Allocator* allocator, uint32_t buckets = 0, uint32_t spill = 0)
        : mAllocator(allocator), mBuckets(buckets), mSpillUnused(spill), mBucketMagic(bucket_magic(buckets)) {
        const uint32_t n = buckets + spill;
        if (n > 0) {
            if (!allocate(n)) {
                // No table: an empty map that the next insert tries to grow again.
                mBuckets = 0;
                mSpillUnused = 0;
                mBucketMagic = 0;
                return;
            }
            fill_links_empty();
        }
    }
    explicit HashMap(Allocator& allocator, uint32_t buckets = 0, uint32_t spill = 0)
        : HashMap(&allocator, buckets, spill) {}

    // Slot indices are part of the map's contract; copies are never made implicitly.
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    ~HashMap() {
        clear();
        mAllocator->deallocate(mLinks);
    }

    Allocator& allocator() const { return *mAllocator; }
    uint32_t size() const { return mUsed; }
    bool empty() const { return mUsed == 0; }

    // Spill count of a table built for `buckets` home slots, in single precision.
    static uint32_t spill_count(uint32_t buckets) {
        const float f = static_cast<float>(buckets) * 0.37f;
        return static_cast<uint32_t>(f + 1.0f);
    }

    // ---- lookup -----------------------------------------------------------
    template <typename Q>
    uint32_t bucket_of(const Q& key) const {
        if (__builtin_expect(mBuckets == 0, 0)) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mBuckets > 0");
            return 0;  // no bucket to divide by
        }
        return reduce(H::hash(key), mBuckets, mBucketMagic);
    }

    template <typename Q>
    uint32_t find_index(const Q& key) const {
        if (mUsed == 0) return kNotFound;
        uint32_t s = bucket_of(key);
        uint32_t link = mLinks[s];
        if (link == kEmptyLink) return kNotFound;
        for (;;) {
            if (H::equal(mEntries[s].key, key)) return s;
            if (link == kChainEnd) return kNotFound;
            s = link;
            link = mLinks[s];
        }
    }

    template <typename Q>
    Iterator find(const Q& key) {
        const uint32_t s = find_index(key);
        return s == kNotFound ? end() : Iterator(this, s);
    }
    template <typename Q>
    ConstIterator find(const Q& key) const {
        const uint32_t s = find_index(key);
        return s == kNotFound ? end() : ConstIterator(this, s);
    }

    // Finds the key, inserting it with a default value when absent. Grows first
    // when no spill slot is left, even if the key's home slot is free.
    // When the table cannot grow, the value is a scratch slot that no lookup
    // finds (logged): callers that must know use find_or_insert.
    template <typename Q>
    V& operator[](const Q& key) {
        V* value = find_or_insert(key);
        if (value) return *value;
        QEL_ASSERT_MSG("Assertion failed: %s", "the hash map could not grow");
        // Made once, on the first failure, and kept for the process.
        alignas(V) static unsigned char storage[sizeof(V)];
        static V* sink = construct_element<V>(storage, mAllocator);
        return *sink;
    }

    // The key's value, inserted with a default value when absent; null when the
    // table had to grow and its storage could not be allocated (the map is then
    // unchanged).
    template <typename Q>
    [[nodiscard]] V* find_or_insert(const Q& key) {
        if (!spill_available() || mBuckets == 0) {
            const uint32_t s = find_index(key);
            if (s != kNotFound) return &mEntries[s].value;
            if constexpr (std::is_trivially_copyable_v<Q> && !std::is_array_v<Q>) {
                const Q copy = key;  // the key may live in this map's own entries
                if (!grow()) return nullptr;
                const uint32_t s = insert_index(copy);
                return s == kNotFound ? nullptr : &mEntries[s].value;
            } else {
                if (!grow()) return nullptr;
            }
        }
        const uint32_t s = insert_index(key);
        return s == kNotFound ? nullptr : &mEntries[s].value;
    }

    // Finds the key's slot, inserting the key with a default value when absent;
    // kNotFound when the table had to grow and could not. An existing key's value
    // is left untouched; new keys go to the end of their bucket's chain.
    template <typename Q>
    [[nodiscard]] uint32_t insert_index(const Q& key) {
        if (mBuckets == 0) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mBuckets > 0");
            if (!grow()) return kNotFound;
        }
        uint32_t s = reduce(H::hash(key), mBuckets, mBucketMagic);
        if (mLinks[s] == kEmptyLink) {
            if (!construct_entry(s, key)) return kNotFound;
            ++mUsed;
            mLinks[s] = kChainEnd;
            return s;
        }
        for (;;) {
            if (H::equal(mEntries[s].key, key)) return s;
            const uint32_t next = mLinks[s];
            if (next == kChainEnd) break;
            s = next;
        }
        if (!spill_available()) {
            // The caller skipped the check; rebuild bigger rather than write past the table.
            QEL_ASSERT_MSG("Assertion failed: %s", "mSpillUnused > 0");
            if constexpr (std::is_trivially_copyable_v<Q> && !std::is_array_v<Q>) {
                const Q copy = key;  // the key may live in this map's own entries
                if (!grow()) return kNotFound;
                return insert_index(copy);
            } else {
                if (!grow()) return kNotFound;
                return insert_index(key);
            }
        }
        const uint32_t n = take_spill_slot();
        if (!construct_entry(n, key)) {
            // The slot goes back to the free list, as an erase would leave it.
            --mUsed;
            mLinks[n] = mSpillFree;
            mSpillFree = n | kFreeBit;
            return kNotFound;
        }
        mLinks[s] = n;
        mLinks[n] = kChainEnd;
        return n;
    }

    // ---- removal ----------------------------------------------------------
    template <typename Q>
    void erase(const Q& key) {
        if (mBuckets == 0 || mUsed == 0) return;
        const uint32_t h = bucket_of(key);
        if (mLinks[h] == kEmptyLink) return;
        if (H::equal(mEntries[h].key, key)) {
            if (mLinks[h] == kChainEnd) {
                mLinks[h] = kEmptyLink;
                destroy_element(&mEntries[h]);
                --mUsed;
                return;
            }
            // Pull the next member into the home slot and release its spill slot.
            const uint32_t n = mLinks[h];
            mLinks[h] = mLinks[n];
            assign_entry(h, n);
            release_spill_slot(n);
            return;
        }
        uint32_t p = h;
        uint32_t n = mLinks[h];
        while (n != kChainEnd) {
            if (H::equal(mEntries[n].key, key)) {
                mLinks[p] = mLinks[n];
                release_spill_slot(n);
                return;
            }
            p = n;
            n = mLinks[n];
        }
    }

    // Removes every entry; keeps the block and the bucket count.
    void clear() {
        mUsed = 0;
        mSpillFree = kFreeListEnd;
        mSpillUnused = mSlotCount - mBuckets;
        for (uint32_t i = 0; i < mSlotCount; ++i) {
            if (!(mLinks[i] & kFreeBit)) destroy_element(&mEntries[i]);
            mLinks[i] = kEmptyLink;
        }
    }

    // ---- rebuilding -------------------------------------------------------
    // Rebuilds for about `count` keys: max(26, count x 1.37) buckets, even when
    // that is fewer than the map has now.
    [[nodiscard]] bool reserve(uint32_t count) {
        const uint32_t b = static_cast<uint32_t>(static_cast<float>(count) * 1.37f);
        return rehash(b > 26u ? b : 26u);
    }

    // Rebuilds with more buckets until a spill slot is available; false, with
    // the map unchanged, when a table could not be allocated.
    [[nodiscard]] bool grow() {
        do {
            const uint64_t doubled = 2ull * mBuckets;
            if (!rehash(doubled < 18u ? 19u : static_cast<uint32_t>(doubled + 1u))) return false;
        } while (!spill_available());
        return true;
    }

    // Rebuilds the table with `newBuckets` home slots. The keys are re-inserted in
    // old slot order. Should the new table run out of spill slots (more keys share
    // buckets than it can chain), the rebuild is dropped and retried with
    // 2 x newBuckets + 1 buckets; the old table is untouched until one succeeds.
    // False, with the old table kept, when the new one cannot be allocated.
    [[nodiscard]] bool rehash(uint32_t newBuckets) {
        if (newBuckets < mUsed) QEL_ASSERT_MSG("Assertion failed: %s", "newBuckets >= mUsed");
        flush_free_list();
        if (newBuckets == 0) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mBuckets > 0");
            return false;  // a table without buckets could hold nothing
        }
        for (;;) {
            const uint32_t s = spill_count(newBuckets);
            if (mSlotCount == 0) {
                if (!allocate(newBuckets + s)) return false;
                mBuckets = newBuckets;
                mBucketMagic = bucket_magic(newBuckets);
                mSpillUnused = s;
                mSpillFree = kFreeListEnd;
                fill_links_empty();
                return true;
            }
            HashMap o(mAllocator, newBuckets, s);
            if (o.mSlotCount == 0) return false;
            const uint64_t magic = o.mBucketMagic;
            bool fits = true;
            for (uint32_t i = 0; i < mSlotCount; ++i) {
                if (mLinks[i] == kEmptyLink) continue;
                const uint32_t b = reduce(H::hash(mEntries[i].key), newBuckets, magic);
                uint32_t dst = b;
                if (o.mLinks[b] != kEmptyLink) {
                    uint32_t t = b;
                    while (o.mLinks[t] != kChainEnd) t = o.mLinks[t];
                    if (o.mSpillUnused == 0) {
                        QEL_ASSERT_MSG("Assertion failed: %s", "mSpillUnused > 0");
                        fits = false;
                        break;
                    }
                    dst = o.mSlotCount - o.mSpillUnused;
                    --o.mSpillUnused;
                    o.mLinks[t] = dst;
                }
                o.mLinks[dst] = kChainEnd;
                ++o.mUsed;
                std::memcpy(static_cast<void*>(&o.mEntries[dst]), &mEntries[i], sizeof(Entry));
            }
            if (!fits) {
                // The new table only holds byte copies: drop it without destroying them.
                o.fill_links_empty();
                o.mUsed = 0;
                newBuckets = static_cast<uint32_t>(2ull * newBuckets + 1u);
                continue;
            }
            // Take over the new table; the old entries now live there only.
            fill_links_empty();
            exchange_tables(o);
            return true;  // o frees the old block
        }
    }

    // Exchanges the contents of two maps on one allocator. Maps on different
    // allocators are left as they are: each must free its block through the
    // allocator that made it.
    void swap(HashMap& o) {
        if (mAllocator != o.mAllocator) {
            QEL_ASSERT_MSG("Assertion failed: %s", "&allocator() == &o.allocator()");
            return;
        }
        exchange_tables(o);
    }

    // ---- building blocks --------------------------------------------------
    bool spill_available() const { return mSpillUnused != 0 || mSpillFree != kFreeListEnd; }

    // Hands out a spill slot: the most recently released one, else the next
    // never-used one. The caller must have checked spill_available(); without a
    // slot it logs and returns kNotFound.
    uint32_t take_spill_slot() {
        if (mSpillFree != kFreeListEnd) {
            ++mUsed;
            const uint32_t s = mSpillFree & ~kFreeBit;
            mSpillFree = mLinks[s];
            return s;
        }
        if (mSpillUnused == 0) {
            QEL_ASSERT_MSG("Assertion failed: %s", "mSpillUnused > 0");
            return kNotFound;
        }
        ++mUsed;
        const uint32_t s = mSlotCount - mSpillUnused;
        --mSpillUnused;
        mLinks[s] = kEmptyLink;
        return s;
    }

    // Empties the released spill slots; they become usable again only after a
    // rebuild or clear().
    void flush_free_list() {
        while (mSpillFree != kFreeListEnd) {
            const uint32_t s = mSpillFree & ~kFreeBit;
            mSpillFree = mLinks[s];
            mLinks[s] = kEmptyLink;
        }
    }

    // Allocates the block for n slots; the links are left unset. A map that
    // already has a block keeps it (its entries are live).
    [[nodiscard]] bool allocate(uint32_t n) {
        if (mLinks) {
            QEL_ASSERT_MSG("Data must be deallocated/cleared before allocating new data");
            return false;
        }
        if (n == 0) {
            mSlotCount = 0;
            mLinks = nullptr;
            mEntries = nullptr;
            return true;
        }
        const uint64_t linkBytes = links_bytes(n);
        const uint64_t bytes = linkBytes + static_cast<uint64_t>(n) * sizeof(Entry);
        void* block = mAllocator->allocate(bytes, kAlignment);
        if (!block) {
            QEL_LOG_ERROR("HashMap", "Out of memory: no block of %llu bytes for %u slots.",
                          static_cast<unsigned long long>(bytes), n);
            mSlotCount = 0;
            return false;
        }
        mLinks = static_cast<uint32_t*>(block);
        mEntries = reinterpret_cast<Entry*>(static_cast<char*>(block) + linkBytes);
        mSlotCount = n;
        return true;
    }

    // ---- iteration (occupied slots in slot order) --------------------------
    Iterator begin() { return Iterator(this, first_occupied()); }
    Iterator end() { return Iterator(this, mSlotCount); }
    ConstIterator begin() const { return ConstIterator(this, first_occupied()); }
    ConstIterator end() const { return ConstIterator(this, mSlotCount); }

    Allocator* mAllocator;
    uint32_t mSlotCount = 0;
    uint32_t* mLinks = nullptr;
    Entry* mEntries = nullptr;
    uint32_t mUsed = 0;
    uint32_t mBuckets = 0;
    uint32_t mSpillUnused = 0;
    uint32_t mSpillFree = kFreeListEnd;
    // Precomputed for the bucket count, so that finding a home slot needs no
    // division on the lookup path.
    uint64_t mBucketMagic = 0;

private:
    // Alignment 8, or the entry's own when it needs more (16-byte math values).
    static constexpr uint32_t kAlignment = alignof(Entry) > 8 ? static_cast<uint32_t>(alignof(Entry)) : 8u;

    static uint64_t links_bytes(uint32_t n) {
        const uint64_t raw = 4ull * n;
        return (raw + kAlignment - 1u) & ~static_cast<uint64_t>(kAlignment - 1u);
    }

    void fill_links_empty() {
        for (uint32_t i = 0; i < mSlotCount; ++i) mLinks[i] = kEmptyLink;
    }

    uint32_t first_occupied() const {
        uint32_t i = 0;
        while (i < mSlotCount && (mLinks[i] & kFreeBit)) ++i;
        return i;
    }

    // False, with the slot left unconstructed, when a key that owns storage
    // (a String) could not get it.
    template <typename Q>
    [[nodiscard]] bool construct_entry(uint32_t s, const Q& key) {
        Entry* e = &mEntries[s];
        construct_element<K>(&e->key, mAllocator);
        construct_element<V>(&e->value, mAllocator);
        if constexpr (std::is_same_v<decltype(H::store(e->key, key)), bool>) {
            if (!H::store(e->key, key)) {
                destroy_element(e);
                return false;
            }
        } else {
            H::store(e->key, key);
        }
        return true;
    }

    // The home slot keeps its own storage and receives a copy of the successor.
    void assign_entry(uint32_t to, uint32_t from) {
        if constexpr (std::is_copy_assignable_v<K> && std::is_copy_assignable_v<V>) {
            mEntries[to].key = mEntries[from].key;
            mEntries[to].value = mEntries[from].value;
        } else {
            destroy_element(&mEntries[to]);
            std::memcpy(static_cast<void*>(&mEntries[to]), &mEntries[from], sizeof(Entry));
            construct_element<K>(&mEntries[from].key, mAllocator);
            construct_element<V>(&mEntries[from].value, mAllocator);
        }
    }

    void release_spill_slot(uint32_t n) {
        destroy_element(&mEntries[n]);
        --mUsed;
        mLinks[n] = mSpillFree;
        mSpillFree = n | kFreeBit;
    }

    void exchange_tables(HashMap& o) {
        std::swap(mSlotCount, o.mSlotCount);
        std::swap(mLinks, o.mLinks);
        std::swap(mEntries, o.mEntries);
        std::swap(mUsed, o.mUsed);
        std::swap(mBuckets, o.mBuckets);
        std::swap(mSpillUnused, o.mSpillUnused);
        std::swap(mSpillFree, o.mSpillFree);
        std::swap(mBucketMagic, o.mBucketMagic);
    }

    // h modulo the bucket count. A 32-bit hash is reduced with a multiplication by
    // the precomputed magic (exact for every 32-bit h and bucket count); wider
    // hashes use the plain remainder.
    static uint64_t bucket_magic(uint32_t buckets) { return buckets ? ~0ull / buckets + 1u : 0u; }
    template <typename HashT>
    static uint32_t reduce(HashT h, uint32_t buckets, uint64_t magic) {
        if constexpr (sizeof(HashT) <= 4) {
            const uint64_t low = magic * static_cast<uint32_t>(h);
            return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * buckets) >> 64);
        } else {
            return static_cast<uint32_t>(h % buckets);
        }
    }
};

// ---- key hashes ------------------------------------------------------------

// The upper 32 bits of murmur_hash64a over the 8 bytes of a 64-bit value, seed 0,
// unrolled for the one block (the same value as the byte-wise hash).
inline uint32_t hash_key_u64(uint64_t key) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ull;
    uint64_t h = 8ull * m;
    uint64_t k = key * m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return static_cast<uint32_t>(h >> 32);
}

inline uint32_t hash_key_u32(uint32_t key) {
    uint32_t h = key * 0x5BD1E995u;
    h ^= h >> 24;
    h *= 0x5BD1E995u;
    return h;
}

inline uint64_t hash_key_text64(const char* text) {
    const int32_t n = text ? static_cast<int32_t>(std::strlen(text)) : 0;
    return murmur_hash64a(text, n, 0);
}

// 32-bit values: ids and enumerations.
template <typename K>
    requires((std::is_integral_v<K> || std::is_enum_v<K>) && sizeof(K) <= 4)
struct HashMapKey<K> {
    static uint32_t hash(K key) { return hash_key_u32(static_cast<uint32_t>(key)); }
    static bool equal(K a, K b) { return a == b; }
    static void store(K& to, K key) { to = key; }
};

// 64-bit values: string ids, asset references.
template <typename K>
    requires((std::is_integral_v<K> || std::is_enum_v<K>) && sizeof(K) == 8)
struct HashMapKey<K> {
    static uint32_t hash(K key) { return hash_key_u64(static_cast<uint64_t>(key)); }
    static bool equal(K a, K b) { return a == b; }
    static void store(K& to, K key) { to = key; }
};

// Object addresses.
template <typename T>
struct HashMapKey<T*> {
    static uint32_t hash(const T* key) { return hash_key_u64(reinterpret_cast<uintptr_t>(key)); }
    static bool equal(const T* a, const T* b) { return a == b; }
    static void store(T*& to, T* key) { to = key; }
};

// Texts held as String keys and looked up with NUL-terminated texts (or Strings).
template <>
struct HashMapKey<String> {
    static uint32_t hash(const char* text) { return static_cast<uint32_t>(hash_key_text64(text) >> 32); }
    static uint32_t hash(const String& s) { return hash(s.c_str()); }
    static bool equal(const String& a, const char* b) { return std::strcmp(a.c_str(), b ? b : "") == 0; }
    static bool equal(const String& a, const String& b) { return std::strcmp(a.c_str(), b.c_str()) == 0; }
    [[nodiscard]] static bool store(String& to, const char* text) { return to.assign(text); }
    [[nodiscard]] static bool store(String& to, const String& s) { return to.assign(s); }
};

// Texts hashed with the whole 64-bit murmur value (the URDF link-name table).
struct HashMapKeyText64 {
    static uint64_t hash(const char* text) { return hash_key_text64(text); }
    static uint64_t hash(const String& s) { return hash_key_text64(s.c_str()); }
    static bool equal(const String& a, const char* b) { return HashMapKey<String>::equal(a, b); }
    static bool equal(const String& a, const String& b) { return HashMapKey<String>::equal(a, b); }
    [[nodiscard]] static bool store(String& to, const char* text) { return to.assign(text); }
    [[nodiscard]] static bool store(String& to, const String& s) { return to.assign(s); }
};

// Three 32-bit parts (the glTF vertex key).
struct HashKey3 {
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
template <>
struct HashMapKey<HashKey3> {
    static uint64_t hash(const HashKey3& k) {
        return (static_cast<uint64_t>(k.a & 0xFFFFu) << 48) | (static_cast<uint64_t>(k.b & 0xFFFFu) << 32) | k.c;
    }
    static bool equal(const HashKey3& x, const HashKey3& y) { return x.a == y.a && x.b == y.b && x.c == y.c; }
    static void store(HashKey3& to, const HashKey3& k) { to = k; }
};

// Four 32-bit parts (the USD face-vertex key).
struct HashKey4 {
    uint32_t k0;
    uint32_t k1;
    uint32_t k2;
    uint32_t k3;
};
template <>
struct HashMapKey<HashKey4> {
    static uint64_t hash(const HashKey4& k) {
        uint64_t h = ((static_cast<uint64_t>(k.k0) << 32) | k.k1) ^ ((static_cast<uint64_t>(k.k2) << 32) | k.k3);
        h *= 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
        return h;
    }
    static bool equal(const HashKey4& x, const HashKey4& y) {
        return x.k0 == y.k0 && x.k1 == y.k1 && x.k2 == y.k2 && x.k3 == y.k3;
    }
    static void store(HashKey4& to, const HashKey4& k) { to = k; }
};

}  // namespace qel
