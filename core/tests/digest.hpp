// What both layers' digest tests share: a byte fingerprint and the data they run on.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/siphash.hpp"

namespace orvanta::digest {

// Bytes appended in order, hashed once at the end.
struct Digest {
    std::string bytes;
    // Copies the object's raw bytes, so T must be a flat value without padding or pointers;
    // vectors of double and strings take the overloads below.
    template <class T>
    void add(const T& v) {
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    void add(const std::vector<double>& v) {
        // The length goes first so that neighbouring vectors stay distinct: {1},{2,3} and
        // {1,2},{3} give different bytes.
        add(v.size());
        bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
    }
    void add(const std::string& s) {
        add(s.size());
        bytes.append(s);
    }
    std::string hex() const {
        // Sixteen hex digits, zero-padded, and the terminator.
        char out[17];
        std::snprintf(out, sizeof out, "%016llx",
                      static_cast<unsigned long long>(siphash13(0x0123456789abcdefULL, 0xfedcba9876543210ULL,
                                                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                                                bytes.size())));
        return out;
    }
};

struct Data {
    uint64_t n = 0, p = 0;
    // x is row-major, n rows of p; the others hold one value per row.
    std::vector<double> x, t, y, w;
};

// Integer-valued and continuous columns mixed, a heterogeneous effect.
inline Data make_data(uint64_t n, uint64_t p, uint64_t seed) {
    std::mt19937_64 g(seed);
    Data d{n, p, {}, {}, {}, {}};
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < p; ++j) {
            // The top 53 bits scaled by 2^-53 convert exactly to a double in [0, 1).
            const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
            // Odd columns hold integers 0 to 6: u = 0.5 gives floor(3.5) = 3.
            d.x.push_back(j % 2 ? std::floor(u * 7.0) : u);
        }
    for (uint64_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(g() >> 11) * 0x1.0p-53;
        const double noise = static_cast<double>(g() >> 11) * 0x1.0p-53 - 0.5;
        // Treatment has probability 0.7 where the first column exceeds 0.5, otherwise 0.3.
        const double t = u < 0.3 + 0.4 * (d.x[i * p] > 0.5) ? 1.0 : 0.0;
        d.t.push_back(t);
        d.w.push_back(t - 0.5);
        // The effect is 1 + 2 * x0, so 2 at x0 = 0.5; p must be at least 1.
        d.y.push_back(d.x[i * p + p - 1] + t * (1.0 + 2.0 * d.x[i * p]) + noise);
    }
    return d;
}

}  // namespace orvanta::digest
