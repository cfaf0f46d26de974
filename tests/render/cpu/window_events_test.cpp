// The input-event queue and the window component's drain, without a window.
#include <gtest/gtest.h>

#include <vector>

#include "core/memory_globals.h"
#include "gpu/input_event_queue.h"
#include "render/components/window_component.h"
#include "support/engine_scope.h"

namespace qel::test {
namespace {

// Tests the global input-event queue, which push_input_event fills and poll_input_event reads
// first in, first out. Also tests WindowComponent's update, which drains that queue into listeners
// added with a callback and a user pointer. key_event builds key presses. Listener writes id *
// 1000 + key per delivery into one shared vector, so delivery order across listeners can be
// checked in a single comparison. Each test opens an EngineScope and ends with
// release_input_event_queue.
InputEvent key_event(int32_t key) {
    InputEvent e;
    e.type = EInputEventType::KeyPressed;
    e.key = key;
    return e;
}

struct Listener {
    std::vector<int32_t>* log;
    int32_t id;
    // The second argument carries the event's address as an integer and is converted back before
    // reading. Returning true reports the event as handled.
    static bool record(uint64_t, uint64_t b, void* user) {
        const Listener* self = static_cast<const Listener*>(user);
        const InputEvent* e = reinterpret_cast<const InputEvent*>(static_cast<uintptr_t>(b));
        // Listener 2 seeing key 1 records 2001. A non-key event records id * 1000 - 1.
        self->log->push_back(self->id * 1000 + (e->type == EInputEventType::KeyPressed ? e->key : -1));
        return true;
    }
};

TEST(InputEventQueueTest, ReadsInOrderAndStartsAgainAtTheFrontOnceEmpty) {
    EngineScope engine;
    InputEvent out;
    // Before the first push there is no queue, and polling reports nothing.
    EXPECT_FALSE(poll_input_event(&out));  // no queue yet
    for (int32_t k = 1; k <= 3; ++k) {
        const InputEvent e = key_event(k);
        push_input_event(&e);
    }
    ASSERT_TRUE(poll_input_event(&out));
    EXPECT_EQ(out.key, 1);
    // A push between reads goes after the unread ones.
    const InputEvent late = key_event(4);
    push_input_event(&late);
    for (int32_t k = 2; k <= 4; ++k) {
        ASSERT_TRUE(poll_input_event(&out));
        EXPECT_EQ(out.key, k);
    }
    EXPECT_FALSE(poll_input_event(&out));
    // Emptied with its storage kept; the next event is read from the front.
    const Vector<InputEvent>* queue = get_input_events();
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->size(), 0u);
    const uint32_t capacity = queue->capacity();
    EXPECT_GE(capacity, 4u);
    const InputEvent again = key_event(9);
    push_input_event(&again);
    EXPECT_EQ(get_input_events()->capacity(), capacity);
    ASSERT_TRUE(poll_input_event(&out));
    EXPECT_EQ(out.key, 9);

    set_input_events_polled();
    EXPECT_TRUE(input_events_polled());
    clear_input_events_polled();
    EXPECT_FALSE(input_events_polled());
    release_input_event_queue();
    EXPECT_EQ(get_input_events(), nullptr);
}

TEST(InputEventQueueTest, TheComponentHandsEveryEventToEveryListenerInOrder) {
    EngineScope engine;
    WindowComponent window(memory_globals::system_allocator());
    EXPECT_EQ(window.color_format(), ETextureFormat::None);
    EXPECT_TRUE(window.gui_enabled());
    EXPECT_FALSE(window.is_open());
    std::vector<int32_t> log;
    Listener a{&log, 1}, b{&log, 2};
    window.add_input_listener(&Listener::record, &a);
    window.add_input_listener(&Listener::record, &b);
    for (int32_t k = 1; k <= 2; ++k) {
        const InputEvent e = key_event(k);
        push_input_event(&e);
    }
    // No window to poll: the events are still delivered.
    EXPECT_TRUE(window.on_update());
    // Events come first and listeners second: each event reaches a and then b before the next
    // event is handed out.
    EXPECT_EQ(log, (std::vector<int32_t>{1001, 2001, 1002, 2002}));
    log.clear();
    EXPECT_TRUE(window.on_update());
    // The first update drained the queue, so the second delivers nothing.
    EXPECT_TRUE(log.empty());
    release_input_event_queue();
}

}  // namespace
}  // namespace qel::test
