/*
 * Holds input events in one process-wide vector that is made on first push. Polling reads the
 * events in order from a read position and empties the vector once all of them are read. Release
 * frees the vector through the allocator that made it. A separate polled flag is only set, cleared
 * and reported.
 */
#include "gpu/input_event_queue.h"

#include "core/log.h"
#include "core/memory_globals.h"

namespace qel {

namespace {

Vector<InputEvent>* gQueue = nullptr;
Allocator* gQueueAllocator = nullptr;  // the allocator that made gQueue
bool gPolled = false;
uint32_t gReadPosition = 0;

}  // namespace

void push_input_event(const InputEvent* event) {
    if (!event) return;
    if (!gQueue) {
        gQueueAllocator = memory_globals::system_allocator();
        gQueue = gQueueAllocator->make_new<Vector<InputEvent>>(gQueueAllocator);
    }
    // The window's callbacks have no one to tell: the event is lost, with a line.
    if (!gQueue || !gQueue->push_back(*event))
        QEL_LOG_ERROR("Input", "Out of memory: input event of type %u dropped.", uint32_t(event->type));
}

bool poll_input_event(InputEvent* out) {
    if (!gQueue || !out || gReadPosition >= gQueue->size()) return false;
    *out = (*gQueue)[gReadPosition++];
    // Clearing only after the last read keeps pending events in place, and lets the vector be
    // reused without growing.
    if (gReadPosition == gQueue->size()) {
        gQueue->clear();
        gReadPosition = 0;
    }
    return true;
}

void set_input_events_polled() { gPolled = true; }

void clear_input_events_polled() { gPolled = false; }

void release_input_event_queue() {
    gPolled = false;
    gReadPosition = 0;
    if (!gQueue) return;
    gQueueAllocator->make_delete(gQueue);
    gQueue = nullptr;
    gQueueAllocator = nullptr;
}

const Vector<InputEvent>* get_input_events() { return gQueue; }

bool input_events_polled() { return gPolled; }

}  // namespace qel
