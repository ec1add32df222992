// Per-thread ChaCha12 generator seeded from the operating system's entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvanta {

class Rng {
  public:
    // Anything with next_u64() can stand in for the thread's generator in tests.
    virtual ~Rng() = default;
    virtual uint64_t next_u64() = 0;

    // Uniform in [0, bound); bound > 0. Lemire's multiply-and-reject method.
    virtual uint64_t below(uint64_t bound);

    // Uniform Fisher-Yates: for i from n-1 down to 1 swap i with j in [0, i].
    template <class T>
    void shuffle(T* p, size_t n) {
        shuffle(p, n, [] { return false; });
    }
    // The same draws and swaps; stop() is asked after each swap, and true
    // leaves the shuffle unfinished (the return value is then false).
    template <class T, class Stop>
    bool shuffle(T* p, size_t n, Stop&& stop) {
        for (size_t i = n; i > 1; --i) {
            size_t j = static_cast<size_t>(below(i));
            std::swap(p[i - 1], p[j]);
            if (stop()) return false;
        }
        return true;
    }
    template <class T>
    void shuffle(std::vector<T>& v) {
        shuffle(v.data(), v.size());
    }
};

class ChaChaRng final : public Rng {
  public:
    ChaChaRng();
    uint64_t next_u64() override;

  private:
    void reseed();
    void refill();
    uint32_t key_[8];
    uint64_t counter_ = 0;
    uint32_t block_[16];
    unsigned pos_ = 16;
    uint64_t blocks_since_seed_ = 0;
    uint64_t fork_generation_ = 0;
};

// One ChaCha block with 12 rounds: key, 64-bit block counter, 64-bit nonce.
void chacha12_block(const uint32_t key[8], uint64_t counter, uint64_t nonce, uint32_t out[16]);

// A reproducible stream keyed by (seed, stream): the same pair gives the same
// draws on every machine and thread. It never reseeds; a forked child keeps
// the parent's position, which is what reproducible work wants.
class KeyedRng final : public Rng {
  public:
    KeyedRng(uint64_t seed, uint64_t stream);
    uint64_t next_u64() override {
        if (pos_ + 2 > kWords) refill();
        const uint64_t v = static_cast<uint64_t>(block_[pos_]) | (static_cast<uint64_t>(block_[pos_ + 1]) << 32);
        pos_ += 2;
        return v;
    }

  private:
    // Four blocks at a time: the four are computed side by side in vector
    // registers, and the stream is the same as one block at a time.
    static constexpr unsigned kWords = 64;
    void refill();
    uint32_t key_[8];
    uint64_t nonce_;
    uint64_t counter_ = 0;
    uint32_t block_[kWords];
    unsigned pos_ = kWords;
};

// Blocks counter .. counter + 3 of chacha12_block, one after another in out.
void chacha12_blocks4(const uint32_t key[8], uint64_t counter, uint64_t nonce, uint32_t out[64]);

// The calling thread's generator; reseeded after a fork in the child.
Rng& thread_rng();

// Counts forks seen by this process (incremented in the child).
uint64_t fork_generation();

}  // namespace orvanta
