// Available-memory check from /proc/meminfo; freed pages back to the system.
#include "memory.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvanta {
namespace {

uint64_t available_bytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return UINT64_MAX;  // unknown: let the allocator decide
    char line[256];
    uint64_t kib = UINT64_MAX;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
            kib = v;
            break;
        }
    }
    std::fclose(f);
    return kib == UINT64_MAX ? kib : kib * 1024;
}

}  // namespace

void ensure_available(uint64_t bytes) {
    // Small requests never need the check; it reads a file.
    if (bytes < (uint64_t{256} << 20)) return;
    if (bytes > available_bytes()) throw std::bad_alloc();
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace orvanta
