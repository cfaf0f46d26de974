// Becomes the unprivileged user 65534 and writes TEXT into FILE with
// write_file_atomically, for a test run as root that needs the permission
// checks root passes. Exits 0 when written, 1 when the write failed and 2 when
// the user could not be changed or the change did not bind (DIR, a directory
// that takes no new names, still took one).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "asset_db/atomic_file.h"
#include "core/memory_globals.h"

int main(int argc, char** argv) {
    using namespace qel;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DIR FILE TEXT\n", argv[0]);
        return 3;
    }
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    if (!dropped || ::open((std::string(argv[1]) + "/probe").c_str(), O_WRONLY | O_CREAT, 0666) >= 0) return 2;
    memory_globals::initialize(SystemAllocatorType_Track);
    memory_globals::register_thread();
    const bool written = write_file_atomically(argv[2], argv[3], std::strlen(argv[3]), "AtomicFileTest");
    memory_globals::unregister_thread();
    memory_globals::shutdown();
    return written ? 0 : 1;
}
