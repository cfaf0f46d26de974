#pragma once
// A virtual X server for the window tests, started by the test itself on a
// free display and stopped with it.
#include <sys/types.h>

#include <string>

namespace qel::test {

class XvfbServer {
public:
    // Starts Xvfb with one screen of the given size and points DISPLAY at it.
    bool start(int width, int height);
    void stop();
    ~XvfbServer() { stop(); }

    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

}  // namespace qel::test
