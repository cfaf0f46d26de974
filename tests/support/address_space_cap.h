#pragma once
// Caps the address space of the calling process (a child started by exec for
// the purpose, since the cap is the whole process's) at what it holds now plus
// `headroom` bytes, as jobs under a memory cap run. False when the cap could
// not be set.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace qel::test {

inline bool cap_address_space(uint64_t headroom) {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = statm && std::fscanf(statm, "%lu", &pages) == 1;
    if (statm) std::fclose(statm);
    if (!read) return false;
    const rlimit cap{pages * uint64_t(sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace qel::test
