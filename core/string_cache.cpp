/*
 * Keeps one copy of each interned text in a map from 64-bit id to String, plus a second map from a
 * text's id to the id of its lower-case form for case-insensitive compares. intern and
 * intern_formatted hash the bytes, insert an empty entry, then copy the text into it; on any
 * failure they erase what they inserted, log, and return 0. Temporary copies (a bounded part, the
 * lower-case form, formatted output) live on the thread's linear allocator and are rewound once
 * the work is done. Lookups only read the maps, and the free functions at the end send the same
 * calls through the StringCache singleton.
 */
#include "core/string_cache.h"

#include <cstdio>
#include <cstring>

#include "core/linear_allocator.h"
#include "core/log.h"
#include "core/memory_globals.h"

namespace qel {

namespace {

// max(26, n x 1.37) in single precision, truncated.
uint32_t reserve_buckets(uint32_t n) {
    // For example, n = 100 gives 137 buckets, while n = 10 gives 13.7, which truncates to 13 and
    // is raised to the floor of 26.
    const uint32_t b = static_cast<uint32_t>(static_cast<float>(n) * 1.37f);
    return b > 26u ? b : 26u;
}

// The lower-case ids change 'A'..'Z' only; every other byte stays as it is.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Scratch texts live on the thread's linear allocator and are rewound together.
// A thread without one (not registered) falls back to the cache's allocator.
struct ScratchMark {
    // The offset is recorded only when there is a linear allocator, so rewind() restores exactly
    // what this scope took.
    explicit ScratchMark(Allocator* fallback) : linear(memory_globals::thread_linear_allocator()) {
        if (linear) mark = linear->mOffset;
        allocator = linear ? static_cast<Allocator*>(linear) : fallback;
    }
    // A locked allocator keeps its offset: the scope that holds the lock rewinds it.
    void rewind() {
        if (linear && !linear->mLocked) linear->reset(mark);
    }
    LinearAllocator* linear;
    Allocator* allocator;
    uint32_t mark = 0;
};

}  // namespace

StringCache::StringCache(Allocator* allocator, uint32_t expected)
    : mAllocator(allocator), mTexts(allocator), mAliases(allocator) {
    // With 0, neither map is rehashed and both keep the tables they were built with.
    if (expected != 0) reserve(expected);
}

bool StringCache::reserve(uint32_t expected) {
    // Either map keeps its old table when a bigger one cannot be had.
    const bool texts = mTexts.rehash(reserve_buckets(expected));
    // The alias map is sized for a quarter of the texts: expected = 100 gives 137 text buckets,
    // and 25 x 1.37 = 34 alias buckets.
    const bool aliases = mAliases.rehash(reserve_buckets(expected / 4u));
    // Both rehashes run before the results are combined, so a failure in the first map does not
    // stop the second from growing.
    return texts && aliases;
}

void StringCache::clear() {
    mTexts.clear();
    mAliases.clear();
}

// A text given with a length is a part of a longer text (or not terminated at
// all): copy exactly its n bytes and never read past them.
bool StringCache::store_text(String& entry, const char* text, uint32_t n, Allocator* scratch) {
    // When the given n is 0 or a NUL falls inside the n bytes, assign copies up to that first NUL
    // and ignores the rest of the length.
    if (n == 0 || std::memchr(text, '\0', n) != nullptr) return entry.assign(text);
    String part(scratch, text, n);
    // A scratch String that could not get storage is empty, so comparing its length with n (which
    // is not 0 here) catches the failed copy before anything reaches the entry.
    return part.length() == n && entry.assign(part);
}

StringId StringCache::intern(const char* text, uint64_t length, StringId id, bool case_insensitive) {
    if (!text) return 0;
    const bool measured = length == 0;
    // A length of 0 means the text is measured up to its NUL.
    const uint32_t n = measured ? static_cast<uint32_t>(std::strlen(text)) : static_cast<uint32_t>(length);
    // The computed id hashes the n bytes as given; the true flag further down gives the id of the
    // lower-case form.
    if (id == 0) id = fnv1a_64(text, n, false);

    String* entry = mTexts.find_or_insert(id);
    // Nothing was inserted, so there is nothing to erase.
    if (!entry) return refuse(n);
    // This returns before the alias step, so a text first stored without the case-insensitive flag
    // gets no alias when it is interned again with it.
    if (entry->mChars.mSize != 0) return id;  // already stored (or an id collision: the first text wins)
    ScratchMark scratch(mAllocator);
    bool stored = measured ? entry->assign(text) : store_text(*entry, text, n, scratch.allocator);

    if (stored && case_insensitive) {
        const StringId lowerId = fnv1a_64(text, n, true);
        // When the ids match, no separate lower-case entry or alias is made.
        if (lowerId != id) {
            // An existing alias for this id is overwritten with the new target.
            StringId* alias = mAliases.find_or_insert(id);
            stored = alias != nullptr;
            if (alias) *alias = lowerId;
            if (stored && mTexts.find_index(lowerId) == HashMap<StringId, String>::kNotFound) {
                String lower(scratch.allocator, text, n);
                // p is null when the scratch copy got no storage; the loop stops at the first NUL,
                // and only 'A'..'Z' change.
                for (char* p = lower.mChars.mData; p && *p; ++p) *p = ascii_lower(*p);
                // The length check keeps a failed scratch copy from being stored under the
                // lower-case id.
                String* lowerEntry = lower.length() == n ? mTexts.find_or_insert(lowerId) : nullptr;
                stored = lowerEntry && lowerEntry->assign(lower);
                if (!stored) {
                    // Both halves of the pair are undone, and the main entry is erased below, so a
                    // failed case-insensitive intern leaves the maps without this text.
                    mTexts.erase(lowerId);
                    mAliases.erase(id);
                }
            }
        }
    }
    // Every scratch String is already destroyed at this point: part ended with store_text and
    // lower with its block.
    scratch.rewind();
    if (!stored) {
        // The empty entry inserted above is removed so that a later intern of the same text tries
        // again instead of being seen as stored.
        mTexts.erase(id);
        return refuse(n);
    }
    return id;
}

StringId StringCache::refuse(uint64_t length) {
    QEL_LOG_ERROR("StringCache", "Out of memory: a text of %llu bytes could not be stored.",
                  static_cast<unsigned long long>(length));
    return 0;
}

StringId StringCache::intern_formatted(const char* format, va_list args) {
    if (!format) return 0;
    va_list measure;
    va_copy(measure, args);
    // Formatting with a null buffer and size 0 only measures the text; a copy of args is used
    // because vsnprintf consumes the list, and args is needed again for the write.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative result (a formatting error) and an empty result both return 0 without touching
    // the cache.
    if (length < 1) return 0;

    ScratchMark scratch(mAllocator);
    StringId id = 0;
    {
        String formatted(scratch.allocator);
        if (!formatted.resize(static_cast<uint32_t>(length))) {
            scratch.rewind();
            return refuse(static_cast<uint64_t>(length));
        }
        va_list write;
        va_copy(write, args);
        // The buffer size is length + 1, so all length characters and the NUL fit in what resize
        // provided.
        std::vsnprintf(formatted.mChars.mData, static_cast<size_t>(length) + 1u, format, write);
        va_end(write);

        // The id is the same case-sensitive hash that intern computes, so intern("x7") and a
        // format that prints "x7" share one entry.
        id = fnv1a_64(formatted.c_str(), static_cast<uint64_t>(length), false);
        String* entry = mTexts.find_or_insert(id);
        // An entry that already holds text is kept as is; a newly inserted empty entry that cannot
        // take the copy is erased.
        if (!entry || (entry->mChars.mSize == 0 && !entry->assign(formatted))) {
            if (entry) mTexts.erase(id);
            id = refuse(static_cast<uint64_t>(length));
        }
    }
    scratch.rewind();
    return id;
}

StringId StringCache::intern_formatted_v(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const StringId id = intern_formatted(format, args);
    va_end(args);
    return id;
}

const char* StringCache::intern_and_get(const char* text, uint64_t length, StringId* id) {
    if (!text) return nullptr;
    // The store is case-sensitive with a computed id; when it fails, the id written is 0, and the
    // result is whatever lookup returns for 0.
    const StringId stored = intern(text, length, 0, false);
    if (id) *id = stored;
    return lookup(stored);
}

const char* StringCache::lookup(StringId id) const {
    const uint32_t s = mTexts.find_index(id);
    if (s == HashMap<StringId, String>::kNotFound) return nullptr;
    return mTexts.mEntries[s].value.c_str();
}

void StringCache::lookup_many(const StringId* ids, uint32_t count, const char** texts, uint32_t* lengths) const {
    const bool empty = mTexts.size() == 0;
    // First every home slot is asked for, then every entry's text, then read.
    for (uint32_t i = 0; i < count && !empty; ++i) {
        if (ids[i] == 0) continue;
        const uint32_t s = mTexts.bucket_of(ids[i]);
        __builtin_prefetch(&mTexts.mLinks[s]);
        __builtin_prefetch(&mTexts.mEntries[s]);
    }
    const String* found[64];
    // The ids are handled in batches of 64 so that found[] stays on the stack; for example, count
    // = 150 runs batches of 64, 64 and 22, and the output arrays must hold count entries.
    for (uint32_t start = 0; start < count; start += 64) {
        const uint32_t n = count - start < 64 ? count - start : 64;
        for (uint32_t i = 0; i < n; ++i) {
            const StringId id = ids[start + i];
            const uint32_t s = id == 0 || empty ? HashMap<StringId, String>::kNotFound : mTexts.find_index(id);
            found[i] = s == HashMap<StringId, String>::kNotFound ? nullptr : &mTexts.mEntries[s].value;
            // The text bytes are requested here and read only in the next loop, after the rest of
            // the batch has been found.
            if (found[i]) __builtin_prefetch(found[i]->c_str());
        }
        for (uint32_t i = 0; i < n; ++i) {
            // An id of 0 or an unknown id gives "" with a length of 0, never null.
            texts[start + i] = found[i] ? found[i]->c_str() : "";
            lengths[start + i] = found[i] ? found[i]->length() : 0u;
        }
    }
}

bool StringCache::contains(StringId id, bool case_insensitive) const {
    if (mTexts.find_index(id) != HashMap<StringId, String>::kNotFound) return true;
    // Without the flag, only an exact id counts.
    if (!case_insensitive) return false;
    const uint32_t a = mAliases.find_index(id);
    if (a == HashMap<StringId, StringId>::kNotFound) return false;
    // The alias is followed only when its lower-case target is still stored.
    return mTexts.find_index(mAliases.mEntries[a].value) != HashMap<StringId, String>::kNotFound;
}

bool StringCache::equals(StringId a, StringId b, bool case_insensitive) const {
    if (a == b) return true;
    // 0 never equals a different id, even when case is ignored.
    if (a == 0 || b == 0 || !case_insensitive) return false;
    const uint32_t sa = mAliases.find_index(a);
    const uint32_t sb = mAliases.find_index(b);
    // Ids without an alias stand for themselves. For example, "Foo" and "FOO" both map to the id
    // of "foo", and "foo" itself has no alias, so all three compare equal.
    if (sa != HashMap<StringId, StringId>::kNotFound) a = mAliases.mEntries[sa].value;
    if (sb != HashMap<StringId, StringId>::kNotFound) b = mAliases.mEntries[sb].value;
    return a == b;
}

StringId intern_string(const char* text, uint64_t length, StringId id, bool case_insensitive) {
    // Unlike StringCache::intern, an empty text is not stored; it gives 0.
    if (!text || text[0] == '\0') return 0;
    StringCache* cache = Singleton<StringCache>::get();
    if (!cache) return 0;
    return cache->intern(text, length, id, case_insensitive);
}

const char* lookup_string(StringId id) {
    if (id == 0) return "";
    StringCache* cache = Singleton<StringCache>::get();
    if (!cache) return "";
    const char* text = cache->lookup(id);
    // A miss in the cache becomes "", which keeps the never-null promise.
    return text ? text : "";
}

void lookup_strings(const StringId* ids, uint32_t count, const char** texts, uint32_t* lengths) {
    // exists() is checked first, and when there is no cache, every output is filled with "" and 0.
    StringCache* cache = Singleton<StringCache>::exists() ? Singleton<StringCache>::get() : nullptr;
    if (cache) {
        cache->lookup_many(ids, count, texts, lengths);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        texts[i] = "";
        lengths[i] = 0;
    }
}

}  // namespace qel
