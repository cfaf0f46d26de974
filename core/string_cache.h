#pragma once
// The string cache: one stored copy of each text under its 64-bit id, so names
// are held, compared and hashed as ids and turned back into text on demand.
// Ids are the FNV-1a hash of the text's bytes (fnv1a_64), the same in every
// module and stable for the life of the process. Ids can be compared without
// regard to ASCII case when the texts were interned with the case-insensitive flag.
#include <cstdarg>
#include <cstdint>

#include "core/allocator.h"
#include "core/hash.h"
#include "core/hash_map.h"
#include "core/singleton.h"
#include "core/string.h"

namespace qel {

// 0 means no string.
using StringId = uint64_t;

class StringCache {
public:
    // With expected != 0 both maps are sized for it (as reserve does).
    explicit StringCache(Allocator* allocator, uint32_t expected = 0);
    virtual ~StringCache() = default;
    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;

    // Stores the first `length` bytes of text (0: up to the NUL) unless its id is
    // already present. id 0 means "compute it". With case_insensitive, a text with
    // upper-case letters also gets its lower-case form stored and an alias to it.
    // A null text gives 0, and so does a text that cannot be stored (logged).
    StringId intern(const char* text, uint64_t length = 0, StringId id = 0, bool case_insensitive = false);
    // Interns a printf-formatted text; 0 when it formats to nothing, fails or
    // cannot be stored.
    StringId intern_formatted(const char* format, va_list args);
    StringId intern_formatted_v(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Interns and returns the stored text (null for a null text); stores the id
    // through `id` when it is not null.
    const char* intern_and_get(const char* text, uint64_t length = 0, StringId* id = nullptr);

    // The stored text ("" for a stored empty text), or null when the id is unknown.
    const char* lookup(StringId id) const;
    // The texts of `count` ids at once, with their lengths ("" for 0 and for an
    // unknown id): the lookups of a batch overlap their trips to memory.
    void lookup_many(const StringId* ids, uint32_t count, const char** texts, uint32_t* lengths) const;
    bool contains(StringId id, bool case_insensitive = false) const;
    bool equals(StringId a, StringId b, bool case_insensitive = false) const;

    // False when a map could not be sized (it keeps its table).
    bool reserve(uint32_t expected);
    // Frees every stored text; the maps keep their buckets.
    void clear();
    bool initialize() { return true; }

    Allocator* allocator() const { return mAllocator; }

    Allocator* mAllocator;
    HashMap<StringId, String> mTexts;
    // Id of a text with upper-case letters -> id of its lower-case form.
    HashMap<StringId, StringId> mAliases;

private:
    bool store_text(String& entry, const char* text, uint32_t n, Allocator* scratch);
    // Logs a text that could not be stored and gives the id 0.
    static StringId refuse(uint64_t length);
};

template <>
struct SingletonHooks<StringCache> {
    static bool on_create(StringCache& cache) { return cache.initialize(); }
    static void on_destroy(StringCache& cache) { cache.clear(); }
};

// Through the module's string-cache singleton. A null or empty text gives 0
// without touching the cache.
StringId intern_string(const char* text, uint64_t length = 0, StringId id = 0, bool case_insensitive = false);
// Never null: id 0, an unknown id or a missing cache give "".
const char* lookup_string(StringId id);
// lookup_many through the module's string cache ("" for every id without one).
void lookup_strings(const StringId* ids, uint32_t count, const char** texts, uint32_t* lengths);

}  // namespace qel
