// SipHash-1-3 over a byte string, little-endian words.
#include "siphash.hpp"

namespace orvanta {
namespace {

// b must lie in 1..63, since 0 would shift right by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const unsigned char* data, size_t len) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    // With len 13, whole is 8 and five bytes are left for the last word.
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Building the word by shifts gives the same value on any host byte order and needs no
        // alignment of data.
        for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(data[i + b]) << (8 * b);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The length modulo 256 takes the top byte, which the tail of at most seven bytes never
    // reaches; this word is absorbed even when len is 0.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t b = 0; b < len % 8; ++b) last |= static_cast<uint64_t>(data[whole + b]) << (8 * b);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace orvanta
