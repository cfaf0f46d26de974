/*
 * Keeps the SDK module's process-wide started flag, the id of the thread that started it, and an
 * intrusive doubly linked list of every live OwnedRecord. startup builds the memory globals,
 * registers the calling thread and creates the string cache. shutdown may only run on that same
 * thread; it destroys the cache, checks for leaks, moves each listed record onto a heap that is
 * never deleted, and then takes the memory globals down. The text helpers turn a Python str into
 * an interned StringId and back, and they refuse when the module is stopped or when the caller is
 * not the startup thread.
 */
#include "python/sdk/sdk_state.h"

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/system_allocator.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

// Set only after every startup step has run, and cleared only after memory_globals::shutdown; each
// accessor below checks it first.
bool gStarted = false;
// Compared with the calling thread by on_startup_thread, require_scratch and shutdown. It is left
// stale after shutdown, which is why each of those checks gStarted too.
std::thread::id gStartupThread;
// Head of the list that OwnedRecord's constructor pushes onto and its destructor unlinks from; new
// records go to the front.
OwnedRecord* gOwnedRecords = nullptr;

constexpr const char* kLeakMessage = "Qel Python SDK: Memory leak detected.";

[[noreturn]] void raise_not_started(const char* what) {
    throw std::runtime_error(std::string("qel_py_sdk is not started: call qel_py_sdk.startup() before ") + what +
                             ".");
}

}  // namespace

bool is_started() { return gStarted; }

bool on_startup_thread() { return gStarted && std::this_thread::get_id() == gStartupThread; }

void startup() {
    if (gStarted) {
        // Keep the running state: replacing it would strand what live objects use.
        QEL_ASSERT_MSG("Memory Globals: Memory globals already initialized.");
        QEL_ASSERT_MSG("Memory Globals: Thread already registered.");
        QEL_ASSERT_MSG("Singleton already initialized.");
        return;
    }
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    Singleton<StringCache>::create(memory_globals::system_allocator(), 0u);
    // The thread id and the flag are written only after the cache exists, so no accessor ever sees
    // a started module without one.
    gStartupThread = std::this_thread::get_id();
    gStarted = true;
}

void shutdown() {
    if (!gStarted) {
        Singleton<StringCache>::destroy();  // reports the missing cache; nothing else exists
        return;
    }
    // Checked before anything is destroyed, so a refused call leaves the module fully started.
    if (std::this_thread::get_id() != gStartupThread)
        throw std::runtime_error(
            "qel_py_sdk.shutdown() must be called from the thread that called qel_py_sdk.startup().");
    Singleton<StringCache>::destroy();
    memory_globals::unregister_thread();
    if (!memory_globals::no_leaks()) QEL_ASSERT_MSG("%s", kLeakMessage);
    // Records still held by Python leave the process allocator before it goes.
    rehome_owned_records(detached_allocator());
    memory_globals::shutdown();
    gStarted = false;
}

Allocator* require_process_allocator(const char* what) {
    if (!gStarted) raise_not_started(what);
    return memory_globals::system_allocator();
}

void require_scratch(const char* what) {
    if (!gStarted) raise_not_started(what);
    if (std::this_thread::get_id() != gStartupThread)
        throw std::runtime_error(std::string("qel_py_sdk: ") + what +
                                 " is only possible on the thread that called qel_py_sdk.startup().");
}

StringId intern_text(const nb::str& text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        throw nb::type_error("the text has no UTF-8 form (it holds a lone surrogate).");
    }
    // The stored text ends at its first NUL; an empty one is no text at all.
    if (utf8[0] == '\0') return 0;
    // Comes after the empty case, so an empty str, or one such as "\0abc", yields 0 before startup
    // and on any thread.
    require_scratch("storing a string");
    const StringId id = intern_string(utf8);
    // 0 would stand for "" and lose the text silently.
    if (id == 0) throw std::bad_alloc();
    return id;
}

// Id 0 resolves without the module, matching intern_text's empty case.
const char* text_of(StringId id) {
    if (id == 0) return "";
    if (!gStarted) raise_not_started("reading a string");
    return lookup_string(id);
}

nb::str py_text(const char* text) { return py_text(std::string(text ? text : "")); }

nb::str py_text(const std::string& text) {
    // A null result means Python has set an exception; python_error carries it to the caller.
    PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!object) throw nb::python_error();
    return nb::steal<nb::str>(object);
}

const char* display_text(StringId id) {
    // Unlike text_of, a stopped module yields "" instead of raising, so representations still work
    // after shutdown.
    if (id == 0 || !gStarted) return "";
    return lookup_string(id);
}

OwnedRecord::OwnedRecord() {
    mNext = gOwnedRecords;
    if (mNext) mNext->mPrev = this;
    gOwnedRecords = this;
}

// A copy joins the list as a separate record; links are never copied, and operator= leaves them as
// they are.
OwnedRecord::OwnedRecord(const OwnedRecord&) : OwnedRecord() {}

// O(1) unlink. When mPrev is null the record is the head, so the head pointer moves on to its
// successor.
OwnedRecord::~OwnedRecord() {
    if (mPrev) mPrev->mNext = mNext;
    else gOwnedRecords = mNext;
    if (mNext) mNext->mPrev = mPrev;
}

void rehome_owned_records(Allocator* allocator) {
    // Reads record->mNext after rehome returns, so rehome must neither destroy nor add records.
    for (OwnedRecord* record = gOwnedRecords; record; record = record->mNext) record->rehome(allocator);
}

Allocator* detached_allocator() {
    // Deliberately never destroyed: records may die after static destruction.
    static Allocator* heap = new SystemAllocator();
    return heap;
}

}  // namespace qel::sdk
