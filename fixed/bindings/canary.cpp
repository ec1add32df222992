// Sanitizer builds only: proves that an out-of-bounds read is reported.
#include <cstdlib>
#include <cstring>

// The read below is the point of this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// With ORVANTA_CANARY=1 in the environment, loading the module reads one
// element past a heap buffer; the sanitizer must stop the process.
struct Canary {
    Canary() {
        const char* on = std::getenv("ORVANTA_CANARY");
        if (!on || std::strcmp(on, "1") != 0) return;
        // The size comes from the environment so that only the run-time check
        // can know it.
        const size_t n = std::strlen(on) + 3;
        int* a = static_cast<int*>(std::malloc(n * sizeof(int)));
        volatile int v = a[n];
        (void)v;
        std::free(a);
    }
};
Canary g_canary;

}  // namespace
