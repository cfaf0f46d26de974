/*
 * Sends fake pointer motion, button and key events through XTest on one display connection held
 * for the object's lifetime; each call syncs, so the server has processed the event before it
 * returns.
 */
#include "fake_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qel::test {

FakeInput::FakeInput() : mDisplay(XOpenDisplay(nullptr)) {}

FakeInput::~FakeInput() {
    if (mDisplay) XCloseDisplay(mDisplay);
}

void FakeInput::move(int screen_x, int screen_y) {
    // Screen -1 moves the pointer on its current screen.
    XTestFakeMotionEvent(mDisplay, -1, screen_x, screen_y, CurrentTime);
    XSync(mDisplay, False);
}

void FakeInput::button(unsigned int x_button, bool press) {
    XTestFakeButtonEvent(mDisplay, x_button, press ? True : False, CurrentTime);
    XSync(mDisplay, False);
}

void FakeInput::click(unsigned int x_button) {
    button(x_button, true);
    button(x_button, false);
}

void FakeInput::key(const char* keysym, bool press) {
    const KeyCode code = XKeysymToKeycode(mDisplay, XStringToKeysym(keysym));
    XTestFakeKeyEvent(mDisplay, code, press ? True : False, CurrentTime);
    XSync(mDisplay, False);
}

}  // namespace qel::test
