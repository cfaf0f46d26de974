/*
 * Tests a string cache that interns texts under 64-bit FNV-1a ids and stores each text once in a
 * map from id to text. When asked for case-insensitive interning, it also stores a lower-case copy
 * and an alias from the original id to the lower-case id. The fixture starts the memory globals
 * with a tracking allocator and registers the thread, which gives it a linear scratch allocator.
 * TearDown requires the allocated bytes to return to their baseline and the scratch offset to be
 * 0, so every cache must be gone before a test ends. Heap fault injection drives the refusal path,
 * and the Singleton template and its hooks are tested on the cache and on a probe type.
 */
#include "core/string_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/heap_faults.h"
#include "core/linear_allocator.h"
#include "core/memory_globals.h"
#include "core/track_allocator.h"
#include "support/recording_logger.h"

namespace {

using qel::Singleton;
using qel::StringCache;
using qel::StringId;
using qel::test::ScopedRecordingLogger;

// The id a text gets by default: the hash of the whole NUL-terminated text (length 0), with case
// kept.
StringId id_of(const char* text) { return qel::fnv1a_64(text, 0, false); }

// A module's start-up as far as the string cache needs it: process allocator
// and the calling thread's scratch allocators.
class StringCacheTest : public ::testing::Test {
protected:
    // Each test starts the memory globals afresh, so the baseline below is taken before any cache
    // exists.
    void SetUp() override {
        qel::memory_globals::initialize(qel::SystemAllocatorType_Track);
        qel::memory_globals::register_thread();
        system = qel::memory_globals::system_allocator();
        linear = qel::memory_globals::thread_linear_allocator();
        baseline = qel::memory_globals::allocated_bytes();
        log->clear();
    }
    void TearDown() override {
        // Fails if any cache text or map outlives its test, or if an intern leaves scratch bytes
        // behind.
        EXPECT_EQ(qel::memory_globals::allocated_bytes(), baseline) << "the cache left texts behind";
        EXPECT_EQ(linear->mOffset, 0u);
        qel::memory_globals::unregister_thread();
        qel::memory_globals::shutdown();
    }
    ScopedRecordingLogger log;
    qel::Allocator* system = nullptr;
    qel::LinearAllocator* linear = nullptr;
    uint64_t baseline = 0;
};

// Pins the hash: an empty text gives the starting value, null gives 0, a length limits the bytes
// read, and the lower flag hashes lower-cased bytes, so "Foo" with the flag matches "foo" without
// it.
TEST_F(StringCacheTest, IdsAreSignedByteFnv1a) {
    struct Case {
        const char* text;
        uint64_t length;
        bool lower;
        uint64_t id;
    };
    const Case cases[] = {
        {"", 0, false, 0xcbf29ce484222325ull},
        {nullptr, 0, false, 0},
        {"a", 0, false, 0xaf63dc4c8601ec8cull},
        {"foobar", 0, false, 0x85944171f73967e8ull},
        {"\xff", 0, false, 0x509c41b379fe466eull},  // sign-extended, unlike textbook FNV-1a
        {"Foo", 0, false, 0xf2bb95199c92e1d7ull},
        {"Foo", 0, true, 0xdcb27518fed9d577ull},
        {"foo", 0, false, 0xdcb27518fed9d577ull},
        {"mesh_7 and more", 6, false, 0x997adeed17edaa4aull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qel::fnv1a_64(c.text, c.length, c.lower), c.id) << (c.text ? c.text : "(null)");
}

TEST_F(StringCacheTest, CaseInsensitiveInterningStoresTheLowerCaseAlias) {
    StringCache cache(system);
    // With the flag, "Foo" keeps its own id and text, a second text "foo" is stored, and mAliases
    // maps id("Foo") to id("foo"), which makes two stored texts.
    const StringId foo = cache.intern("Foo", 0, 0, true);
    EXPECT_EQ(foo, id_of("Foo"));
    EXPECT_STREQ(cache.lookup(foo), "Foo");
    ASSERT_NE(cache.mAliases.find_index(foo), cache.mAliases.kNotFound);
    EXPECT_EQ(cache.mAliases[foo], id_of("foo"));
    EXPECT_STREQ(cache.lookup(id_of("foo")), "foo");
    EXPECT_EQ(cache.mTexts.mUsed, 2u);

    // "FOO" stores its own text and aliases to the same "foo" id, so equals with the flag compares
    // the alias targets.
    const StringId upper = cache.intern("FOO", 0, 0, true);
    EXPECT_TRUE(cache.equals(foo, upper, true));
    EXPECT_FALSE(cache.equals(foo, upper, false));
    EXPECT_TRUE(cache.equals(foo, id_of("foo"), true)) << "a lower-case id stands for itself";
    EXPECT_FALSE(cache.equals(foo, id_of("bar"), true));
    // Id 0 never equals a real id, while 0 equals 0 with or without the flag.
    EXPECT_FALSE(cache.equals(0, id_of("foo"), true));
    EXPECT_TRUE(cache.equals(0, 0, false));
    EXPECT_EQ(cache.mTexts.mUsed, 3u) << "foo is stored once";

    // A text without upper-case letters gets no alias.
    StringCache other(system);
    other.intern("foo", 0, 0, true);
    EXPECT_EQ(other.mAliases.mUsed, 0u);

    // A text first stored without the flag gains no alias later.
    const StringId bar = other.intern("Bar");
    other.intern("Bar", 0, 0, true);
    EXPECT_EQ(other.mAliases.find_index(bar), other.mAliases.kNotFound);
    EXPECT_FALSE(other.contains(id_of("bar")));

    // contains with the flag is true for the stored "Foo" and false for an id that was never
    // interned.
    EXPECT_TRUE(cache.contains(foo));
    EXPECT_TRUE(cache.contains(foo, true));
    EXPECT_FALSE(cache.contains(id_of("Baz"), true));
    EXPECT_EQ(log->size(), 0u);
}

// A length takes that many bytes as a text of its own with its own NUL, so "abcdef" cut to 3 and
// "abc" share one id and one stored text; the five cases store three texts.
TEST_F(StringCacheTest, InternStoresEachTextOnce) {
    StringCache cache(system);
    struct Case {
        const char* text;
        uint64_t length;
        const char* stored;
    };
    const Case cases[] = {
        {"mesh", 0, "mesh"},
        {"abcdef", 3, "abc"},   // the first 3 bytes, with their own NUL
        {"abc", 0, "abc"},      // same id as the part above
        {"abc", 3, "abc"},
        {"path/to/file.gltf", 0, "path/to/file.gltf"},
    };
    for (const Case& c : cases) {
        const StringId id = cache.intern(c.text, c.length);
        EXPECT_EQ(id, id_of(c.stored)) << c.text;
        EXPECT_STREQ(cache.lookup(id), c.stored) << c.text;
    }
    EXPECT_EQ(cache.mTexts.mUsed, 3u);
    // Null interns to 0, and an unknown id looks up as null.
    EXPECT_EQ(cache.intern(nullptr), 0u);
    EXPECT_EQ(cache.lookup(12345), nullptr);

    // Two texts under one id: the first keeps it.
    EXPECT_EQ(cache.intern("first", 0, 42), 42u);
    EXPECT_EQ(cache.intern("second", 0, 42), 42u);
    EXPECT_STREQ(cache.lookup(42), "first");

    // A buffer that is not terminated is read only as far as its length.
    const char raw[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(cache.intern(raw, 4), id_of("wxyz"));
    EXPECT_STREQ(cache.lookup(id_of("wxyz")), "wxyz");

    StringId got = 0;
    EXPECT_STREQ(cache.intern_and_get("vertex", 0, &got), "vertex");
    EXPECT_EQ(got, id_of("vertex"));
    EXPECT_EQ(cache.intern_and_get(nullptr, 0, &got), nullptr);

    // Stored texts count as live memory until clear; ids stay valid after it.
    EXPECT_GT(qel::memory_globals::allocated_bytes(), baseline);
    // clear empties the text map but keeps its bucket count, and the same text interns to the same
    // id afterwards.
    const uint32_t buckets = cache.mTexts.mBuckets;
    cache.clear();
    EXPECT_EQ(cache.mTexts.mUsed, 0u);
    EXPECT_EQ(cache.mTexts.mBuckets, buckets);
    EXPECT_EQ(cache.lookup(id_of("mesh")), nullptr);
    EXPECT_EQ(cache.intern("mesh"), id_of("mesh"));
    EXPECT_EQ(linear->mOffset, 0u);
}

TEST_F(StringCacheTest, FormattedInterning) {
    StringCache cache(system);
    // Formats with printf-style arguments and interns the result under its hash. An empty result
    // interns to 0 and stores nothing, so one text is stored.
    const StringId id = cache.intern_formatted_v("%s_%d", "mesh", 7);
    EXPECT_EQ(id, id_of("mesh_7"));
    EXPECT_STREQ(cache.lookup(id), "mesh_7");
    EXPECT_EQ(cache.intern_formatted_v("%s", ""), 0u);
    EXPECT_EQ(cache.mTexts.mUsed, 1u);

    // No fixed buffer: long texts are formatted whole.
    const std::string longText(5000, 'k');
    // A 5000-character result is formatted and stored whole, and the scratch offset is back to 0
    // afterwards.
    const StringId longId = cache.intern_formatted_v("%s!", longText.c_str());
    EXPECT_EQ(cache.lookup(longId), longText + "!");
    EXPECT_EQ(linear->mOffset, 0u);
}

// Each heap request of interning fails in turn: a text is either stored whole
// or refused with id 0 and a line, never half-stored, and interns once memory is back.
TEST_F(StringCacheTest, ATextThatCannotBeStoredIsRefusedAndInternsLater) {
    struct Case {
        const char* text;
        uint64_t length;
        bool caseInsensitive;
        bool formatted;
        const char* stored;
    };
    const Case cases[] = {{"plain", 0, false, false, "plain"},
                          {"Part of a longer text", 4, false, false, "Part"},
                          {"MixedCase", 0, true, false, "MixedCase"},
                          {"%s_%d", 0, false, true, "mesh_7"}};
    const auto intern = [](StringCache& cache, const Case& c) {
        return c.formatted ? cache.intern_formatted_v(c.text, "mesh", 7)
                           : cache.intern(c.text, c.length, 0, c.caseInsensitive);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // The first pass interns once under fault counting and takes the number of heap requests
        // that intern makes.
        uint64_t requests = 0;
        {
            StringCache cache(system);
            qel::heap_faults::fail_heap_allocation(0);
            intern(cache, c);
            requests = qel::heap_faults::heap_allocation_count();
            qel::heap_faults::reset();
        }
        ASSERT_GT(requests, 0u);
        // Then each request n from 1 to that count fails, in a fresh cache each time. The intern
        // must give 0, one refusal line and no assertion line, and leave no text. The retry after
        // reset must then store the text.
        for (uint64_t n = 1; n <= requests; ++n) {
            SCOPED_TRACE(n);
            log->clear();
            StringCache cache(system);
            qel::heap_faults::fail_heap_allocation(n);
            const StringId refused = intern(cache, c);
            qel::heap_faults::reset();
            EXPECT_EQ(refused, 0u);
            EXPECT_EQ(log->count_containing("could not be stored"), 1u);
            EXPECT_EQ(log->count_containing("Assertion failed"), 0u);
            EXPECT_EQ(cache.lookup(id_of(c.stored)), nullptr);
            const StringId id = intern(cache, c);
            EXPECT_EQ(id, id_of(c.stored));
            EXPECT_STREQ(cache.lookup(id), c.stored);
            // For the case-insensitive text, the retry also stores the lower-case copy and its
            // alias.
            if (c.caseInsensitive) {
                EXPECT_TRUE(cache.equals(id, id_of("mixedcase"), true));
            }
        }
    }
}

// Interning part of a text and lower-casing it both copy onto the thread's linear scratch
// allocator. Without a lock the intern rewinds the scratch to where it started; inside a scope
// that holds the lock, the bytes stay until the scope ends.
TEST_F(StringCacheTest, ScratchIsRewoundUnlessAScopeHoldsTheLock) {
    StringCache cache(system);
    const uint32_t before = linear->mOffset;
    cache.intern("Lower Me", 4, 0, true);  // a part and a lower-cased copy on scratch
    EXPECT_EQ(linear->mOffset, before);
    {
        qel::LinearAllocatorScope scope(linear, true);
        const uint32_t mark = linear->mOffset;
        cache.intern("Another Part", 7, 0, true);
        EXPECT_GT(linear->mOffset, mark) << "a locked allocator keeps what the intern took";
        EXPECT_STREQ(cache.lookup(id_of("another")), "another");
        // An already stored text costs no scratch at all.
        const uint32_t after = linear->mOffset;
        cache.intern("Another Part", 7, 0, true);
        EXPECT_EQ(linear->mOffset, after);
    }
    EXPECT_EQ(linear->mOffset, before);
    EXPECT_EQ(log->size(), 0u);
}

// The expected count sizes both maps up front. These are the exact bucket counts chosen, with the
// alias map smaller than the text map; with no expected count, the text map has no links
// allocated.
TEST_F(StringCacheTest, ReserveSizesBothMaps) {
    struct Case {
        uint32_t expected, texts, aliases;
    };
    const Case cases[] = {{1, 26, 26}, {100, 137, 34}, {1000, 1370, 342}};
    for (const Case& c : cases) {
        StringCache cache(system, c.expected);
        EXPECT_EQ(cache.mTexts.mBuckets, c.texts) << c.expected;
        EXPECT_EQ(cache.mAliases.mBuckets, c.aliases) << c.expected;
    }
    StringCache empty(system);
    EXPECT_EQ(empty.mTexts.mLinks, nullptr);
}

// A thread that never registered has no linear allocator, so cutting, lower-casing and formatting
// must all work without scratch. The results are then visible from the main thread.
TEST_F(StringCacheTest, ThreadWithoutScratchAllocatorsStillInterns) {
    StringCache cache(system);
    std::thread worker([&] {
        EXPECT_EQ(qel::memory_globals::thread_linear_allocator(), nullptr);
        cache.intern("Worker Text", 6, 0, true);
        cache.intern_formatted_v("%s-%d", "job", 3);
    });
    worker.join();
    EXPECT_STREQ(cache.lookup(id_of("Worker")), "Worker");
    EXPECT_STREQ(cache.lookup(id_of("worker")), "worker");
    EXPECT_STREQ(cache.lookup(id_of("job-3")), "job-3");
}

// Before create, get, intern_string, lookup_string and destroy each log "not initialized" once,
// for 4 lines. intern_string gives 0 and lookup_string gives an empty text rather than null.
TEST_F(StringCacheTest, SingletonLifecycle) {
    // Before creation: misuse is reported, nothing is touched.
    EXPECT_EQ(Singleton<StringCache>::get(), nullptr);
    EXPECT_EQ(log->count("Singleton not initialized."), 1u);
    EXPECT_EQ(qel::intern_string("name"), 0u);
    EXPECT_STREQ(qel::lookup_string(id_of("name")), "");
    Singleton<StringCache>::destroy();
    EXPECT_EQ(log->count("Singleton not initialized."), 4u);

    log->clear();
    // create builds the cache with the given allocator, which the cache keeps as mAllocator.
    ASSERT_TRUE(Singleton<StringCache>::create(system));
    StringCache* cache = Singleton<StringCache>::get();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->mAllocator, system);

    struct Case {
        const char* text;
        StringId id;
        const char* lookedUp;
    };
    const Case cases[] = {
        {"", 0, ""},
        {nullptr, 0, ""},
        {"camera", id_of("camera"), "camera"},
    };
    // Empty and null texts intern to 0 without reaching the cache, and id 0 reads back as an empty
    // text.
    for (const Case& c : cases) {
        EXPECT_EQ(qel::intern_string(c.text), c.id);
        EXPECT_STREQ(qel::lookup_string(c.id), c.lookedUp);
    }
    EXPECT_STREQ(qel::lookup_string(0), "");
    EXPECT_STREQ(qel::lookup_string(777), "") << "an unknown id reads as empty, never null";
    EXPECT_EQ(cache->mTexts.mUsed, 1u) << "empty texts never reach the cache";
    EXPECT_EQ(log->size(), 0u);

    // A second create is reported and replaces the pointer; the first stays alive.
    Singleton<StringCache>::create(system);
    EXPECT_EQ(log->count("Singleton already initialized."), 1u);
    EXPECT_NE(Singleton<StringCache>::get(), cache);
    Singleton<StringCache>::destroy();
    cache->~StringCache();
    system->deallocate(cache);

    // Once destroyed, get reports not initialized again and returns null.
    EXPECT_EQ(Singleton<StringCache>::get(), nullptr);
    EXPECT_EQ(log->count("Singleton not initialized."), 1u);
}

// The same template serves other singleton types, with their own hooks.
struct Probe {
    // Probe records its allocator and value, and counts destructor runs in a static so the test
    // can see that destroy ran them.
    explicit Probe(qel::Allocator* a, int v) : allocator(a), value(v) {}
    ~Probe() { ++destroyed; }
    qel::Allocator* allocator;
    int value;
    static inline int destroyed = 0;
    static inline int shutdowns = 0;
};

}  // namespace

// on_create's result becomes create's return value, here true only for a positive value, and
// on_destroy counts its own calls.
template <>
struct qel::SingletonHooks<Probe> {
    static bool on_create(Probe& p) { return p.value > 0; }
    static void on_destroy(Probe&) { ++Probe::shutdowns; }
};

namespace {

TEST_F(StringCacheTest, SingletonHooksAndStorage) {
    qel::TrackAllocator alloc;
    // With -1, create returns false but still keeps the object, so get reaches it. destroy must
    // then run the hook and the destructor and return the memory to the tracking allocator.
    EXPECT_FALSE(Singleton<Probe>::create(&alloc, -1)) << "create returns the creation hook's result";
    EXPECT_EQ(Singleton<Probe>::get()->value, -1);
    Singleton<Probe>::destroy();
    EXPECT_EQ(Probe::shutdowns, 1);
    EXPECT_EQ(Probe::destroyed, 1);
    EXPECT_EQ(alloc.live_allocations(), 0u);
    EXPECT_TRUE(Singleton<Probe>::create(&alloc, 5));
    // The arguments after the allocator go to Probe's constructor, and the allocator passed to
    // create is the one the object receives.
    EXPECT_EQ(Singleton<Probe>::get()->allocator, &alloc);
    Singleton<Probe>::destroy();
    EXPECT_EQ(alloc.live_allocations(), 0u);
}

}  // namespace
