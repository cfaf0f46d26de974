/*
 * Starts Xvfb in a forked child and reads the display number the server chooses through a pipe,
 * then points DISPLAY at that display. stop terminates and reaps the child, and the destructor
 * calls it, so start must succeed before display() is meaningful.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qel::test {

bool XvfbServer::start(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string displayFd = std::to_string(fds[1]);
    mPid = fork();
    if (mPid == 0) {
        close(fds[0]);
        // The server goes with the test, and keeps none of its output streams open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // -displayfd: the server picks a free display and writes its number.
        execlp("Xvfb", "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops its write end so that the read below sees end-of-file once the child closes
    // its copy, either through a failed exec or by exiting, instead of blocking forever.
    close(fds[1]);
    if (mPid < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // No digits came before end-of-file, so no display was announced; the child is killed and
    // reaped rather than left running.
    if (number.empty()) {
        stop();
        return false;
    }
    mDisplay = ":" + number;
    setenv("DISPLAY", mDisplay.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    return true;
}

void XvfbServer::stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
    // Resetting the pid makes a second stop, such as the destructor's after an explicit call,
    // return at once.
    mPid = -1;
}

}  // namespace qel::test
