// ChaCha12 stream generator, reseeded every 64 KiB of output and after fork.
#include "rng.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "errors.hpp"

namespace orvanta {
namespace {

// Produces random 64-bit draws from ChaCha with 12 rounds, in two flavours. ChaChaRng takes its
// key from the operating system and replaces it after a fixed amount of output or a fork; KeyedRng
// derives its key from a seed and can be replayed. Both hand out words from a buffered block and
// call refill() when it runs out. This counter links the fork handler to ChaChaRng, which compares
// it with the value saved at its last reseed.
std::atomic<uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ForkHook {
    ForkHook() { pthread_atfork(nullptr, nullptr, on_fork_child); }
};
// Constructing this global registers the handler during static initialization; only the child slot
// is filled, so the parent's count stays unchanged.
ForkHook g_fork_hook;

// c must lie in 1..31, since a shift by 32 is undefined; the callers here pass 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

constexpr uint64_t kBlocksPerSeed = 65536 / 64;

}  // namespace

uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

// The high half of draw * bound is the result, already below bound. Some results would come up
// once too often, so draws whose low half is under 2^64 mod bound are repeated. With bound 3 that
// remainder is 1, and only a draw of 0 is rejected.
uint64_t Rng::below(uint64_t bound) {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < bound) {
        // Unsigned wraparound makes 0 - bound equal 2^64 - bound, which has the same remainder as
        // 2^64. The remainder is below bound, so the outer test skips this division for most draws
        // when bound is small.
        const uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next_u64()) * bound;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

void chacha12_block(const uint32_t key[8], uint64_t counter, uint64_t nonce, uint32_t out[16]) {
    static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    uint32_t in[16];
    std::memcpy(in, sigma, sizeof sigma);
    std::memcpy(in + 4, key, 8 * sizeof(uint32_t));
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    in[14] = static_cast<uint32_t>(nonce);
    in[15] = static_cast<uint32_t>(nonce >> 32);
    uint32_t x[16];
    std::memcpy(x, in, sizeof in);
    // Each pass does two rounds, first on the columns of the 4x4 state and then on its diagonals,
    // so six passes make twelve.
    for (int round = 0; round < 12; round += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    // Adding the input back keeps the rounds from being run backwards from the output to the key.
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

namespace {

// Four lanes of 32-bit words: lane l works on block counter + l.
typedef uint32_t Lanes __attribute__((vector_size(16)));

inline Lanes rotl(Lanes v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(Lanes* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

// Each vector holds the same state word of four blocks, so one pass of the rounds advances all
// four. The result must match four chacha12_block calls word for word.
void chacha12_blocks4(const uint32_t key[8], uint64_t counter, uint64_t nonce, uint32_t out[64]) {
    static const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    Lanes in[16];
    for (int i = 0; i < 4; ++i) in[i] = Lanes{} + sigma[i];
    for (int i = 0; i < 8; ++i) in[4 + i] = Lanes{} + key[i];
    for (int l = 0; l < 4; ++l) {
        // Adding in 64 bits per lane carries into the high word: from counter 0xffffffff, lane 1
        // gets low word 0 and high word 1.
        const uint64_t c = counter + static_cast<uint64_t>(l);
        in[12][l] = static_cast<uint32_t>(c);
        in[13][l] = static_cast<uint32_t>(c >> 32);
    }
    in[14] = Lanes{} + static_cast<uint32_t>(nonce);
    in[15] = Lanes{} + static_cast<uint32_t>(nonce >> 32);
    Lanes x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int round = 0; round < 12; round += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        const Lanes v = x[i] + in[i];
        // Turns lanes back into consecutive blocks: word 5 of block 2 lands at out[37].
        for (int l = 0; l < 4; ++l) out[l * 16 + i] = v[l];
    }
}

KeyedRng::KeyedRng(uint64_t seed, uint64_t stream) : nonce_(stream) {
    // The seed fills the first two key words; the rest stay zero, so every
    // 64-bit seed names its own key.
    std::memset(key_, 0, sizeof key_);
    // Streams of one seed share this key and differ by nonce alone.
    key_[0] = static_cast<uint32_t>(seed);
    key_[1] = static_cast<uint32_t>(seed >> 32);
}

// Yields 64 words, enough for 32 draws; the counter moves by the four blocks used.
void KeyedRng::refill() {
    chacha12_blocks4(key_, counter_, nonce_, block_);
    counter_ += 4;
    pos_ = 0;
}

ChaChaRng::ChaChaRng() { reseed(); }

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until the whole key is filled. The block counter can restart at 0 because the key is
// new.
void ChaChaRng::reseed() {
    unsigned char* p = reinterpret_cast<unsigned char*>(key_);
    size_t got = 0;
    while (got < sizeof key_) {
        ssize_t r = getrandom(p + got, sizeof key_ - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            ORV_FAULT("the operating system's entropy source failed");
        }
        got += static_cast<size_t>(r);
    }
    counter_ = 0;
    blocks_since_seed_ = 0;
    // Marks the buffered block as used up, so no word made with the old key is handed out.
    pos_ = 16;
    fork_generation_ = fork_generation();
}

void ChaChaRng::refill() {
    // Must come before the block is computed; after 1024 blocks the next refill takes a new key.
    if (blocks_since_seed_ >= kBlocksPerSeed || fork_generation_ != fork_generation()) reseed();
    chacha12_block(key_, counter_, 0, block_);
    ++counter_;
    ++blocks_since_seed_;
    pos_ = 0;
}

uint64_t ChaChaRng::next_u64() {
    // A fork copies this generator into the child: check before every draw
    // that could otherwise repeat the parent's stream.
    if (pos_ + 2 > 16 || fork_generation_ != fork_generation()) refill();
    uint64_t v = static_cast<uint64_t>(block_[pos_]) | (static_cast<uint64_t>(block_[pos_ + 1]) << 32);
    pos_ += 2;
    return v;
}

// Built on a thread's first call, which can throw if seeding fails. Use the reference only on that
// thread, as draws take no lock.
Rng& thread_rng() {
    thread_local ChaChaRng rng;
    return rng;
}

}  // namespace orvanta
