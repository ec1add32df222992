// Refuses work whose memory would not fit in what the machine has free, and
// hands freed memory back to the system.
#pragma once

#include <cstdint>

namespace orvanta {

// Throws std::bad_alloc when `bytes` exceed the memory the system reports as
// available. Allocation alone cannot tell: the kernel grants more than it has
// and ends the process later, when the pages are touched.
void ensure_available(uint64_t bytes);

// Returns the pages of freed allocations to the system where the C library
// can (glibc): its per-thread arenas otherwise keep them for later
// allocations, and a peak of buffers freed long ago stays resident.
void release_free_memory();

// a * b, or the largest value when the product does not fit.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace orvanta
