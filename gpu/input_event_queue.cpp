#include "gpu/input_event_queue.h"

#include "core/memory_globals.h"

namespace qel {

namespace {

Vector<InputEvent>* gQueue = nullptr;
Allocator* gQueueAllocator = nullptr;  // the allocator that made gQueue
bool gPolled = false;

}  // namespace

void push_input_event(const InputEvent* event) {
    if (!event) return;
    if (!gQueue) {
        gQueueAllocator = memory_globals::system_allocator();
        gQueue = gQueueAllocator->make_new<Vector<InputEvent>>(gQueueAllocator);
    }
    gQueue->push_back(*event);
}

void set_input_events_polled() { gPolled = true; }

void release_input_event_queue() {
    gPolled = false;
    if (!gQueue) return;
    gQueueAllocator->make_delete(gQueue);
    gQueue = nullptr;
    gQueueAllocator = nullptr;
}

const Vector<InputEvent>* get_input_events() { return gQueue; }

bool input_events_polled() { return gPolled; }

}  // namespace qel
