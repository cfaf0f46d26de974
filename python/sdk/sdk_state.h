#pragma once
// The engine state of the SDK module (process allocator, the starting thread's
// allocators, the string cache) and the rules for reaching it from Python:
// strings are interned only while the module is started and only on the
// thread that started it, and records that own engine memory never outlive
// the allocator they came from.
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>

#include "core/allocator.h"
#include "core/string_cache.h"

namespace qel::sdk {

bool is_started();
// True on the thread that called startup (while started).
bool on_startup_thread();

void startup();
void shutdown();

// The process allocator; raises RuntimeError naming `what` before startup.
Allocator* require_process_allocator(const char* what);
// Raises RuntimeError unless the module is started and this is the startup
// thread, which alone has the scratch memory that interning and the JSON
// reader and writer use.
void require_scratch(const char* what);

// A string property's stored id: 0 for "", else the interned id. Refuses
// (TypeError) a str without a UTF-8 form, raises MemoryError when the text
// cannot be stored; needs the started module.
StringId intern_text(const nanobind::str& text);
// The text of an id; "" for 0. A non-zero id needs the started module.
const char* text_of(StringId id);
// A Python str of engine text; bytes that are not UTF-8 (a file may hold
// them) become U+FFFD instead of failing the read.
nanobind::str py_text(const char* text);
nanobind::str py_text(const std::string& text);

// The text of an id for a representation: never raises ("" when the cache is gone).
const char* display_text(StringId id);

// A record that owns engine memory (a scene, an animation held by Python).
// Every live one is listed so that shutdown can move its storage off the
// process allocator before that allocator is deleted.
class OwnedRecord {
public:
    OwnedRecord();
    OwnedRecord(const OwnedRecord&);
    OwnedRecord& operator=(const OwnedRecord&) { return *this; }
    virtual ~OwnedRecord();

    // Moves every block the record owns onto `allocator`.
    virtual void rehome(Allocator* allocator) = 0;

private:
    friend void rehome_owned_records(Allocator* allocator);
    OwnedRecord* mPrev = nullptr;
    OwnedRecord* mNext = nullptr;
};

// Moves the storage of every live OwnedRecord onto `allocator`.
void rehome_owned_records(Allocator* allocator);

// The heap that records outliving their start of the module move to. It is
// never deleted, so such records can still grow and be freed later.
Allocator* detached_allocator();

}  // namespace qel::sdk
