// Refuses work whose memory would not fit in what the machine has free.
#pragma once

#include <cstdint>

namespace orvanta {

// Throws std::bad_alloc when `bytes` exceed the memory the system reports as
// available. Allocation alone cannot tell: the kernel grants more than it has
// and ends the process later, when the pages are touched.
void ensure_available(uint64_t bytes);

// a * b, or the largest value when the product does not fit.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace orvanta
