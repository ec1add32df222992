// SipHash-1-3 (one compression round, three finalisation rounds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

uint64_t siphash13(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len);

}  // namespace orvanta
