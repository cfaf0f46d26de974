#pragma once
// The process-wide queue of window input events. The window's callbacks push
// into it while its events are polled; the rendering subsystem's window
// component reads it once per frame. Caller's thread only.
#include <cstdint>

#include "core/vector.h"

namespace qel {

enum class EInputEventType : uint32_t {
    CloseRequested = 0,
    Close = 1,  // not produced by the window; read like CloseRequested
    CursorMoved = 2,
    Scroll = 3,
    MouseButton = 4,
    KeyPressed = 5,
    KeyReleased = 6,
};

// Mouse buttons in the engine's order.
enum class EMouseButton : int32_t {
    Left = 0,
    Middle = 1,
    Right = 2,
};

struct InputEvent {
    EInputEventType type = EInputEventType::CloseRequested;
    union {
        struct {
            float x;  // screen position: window position plus cursor position
            float y;
        } cursor;
        float scroll;  // vertical offset
        struct {
            EMouseButton button;
            uint8_t pressed;  // 1 press, 0 release
        } mouse;
        int32_t key;  // GLFW key code
        uint8_t payload[8] = {};
    };
};
static_assert(sizeof(InputEvent) == 12);

// Appends a copy of the event, creating the queue on first use; an event
// that finds no room is dropped and logged.
void push_input_event(const InputEvent* event);
// Copies out the oldest unread event; false when there is none. Reading the
// last one empties the queue (its storage is kept) and restarts at position 0.
bool poll_input_event(InputEvent* out);
// Marks this frame's window events as polled.
void set_input_events_polled();
void clear_input_events_polled();
// Clears the polled mark and frees the queue; the next push makes a new one.
void release_input_event_queue();

// The events pushed since the queue was made (null while there is none).
const Vector<InputEvent>* get_input_events();
bool input_events_polled();

}  // namespace qel
