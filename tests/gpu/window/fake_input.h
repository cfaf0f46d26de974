#pragma once
// Keyboard and mouse input sent to the X server through XTest, as a user's
// devices would send it.
#include <string>

struct _XDisplay;

namespace qel::test {

class FakeInput {
public:
    FakeInput();
    ~FakeInput();
    bool ok() const { return mDisplay != nullptr; }

    void move(int screen_x, int screen_y);
    // X buttons: 1 left, 2 middle, 3 right, 4 and 5 the wheel.
    void button(unsigned int x_button, bool press);
    void click(unsigned int x_button);
    // A key by its X keysym name ("a", "Escape").
    void key(const char* keysym, bool press);

private:
    _XDisplay* mDisplay = nullptr;
};

}  // namespace qel::test
