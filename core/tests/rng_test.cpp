// Known answers for the generators and the bounded draw's rejection branch.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/rng.hpp"

using namespace orvanta;

namespace {

// Hands out a fixed list of words and counts how many were taken.
struct ScriptedRng : Rng {
    explicit ScriptedRng(std::vector<uint64_t> words) : words(std::move(words)) {}
    uint64_t next_u64() override { return words.at(taken++); }
    std::vector<uint64_t> words;
    size_t taken = 0;
};

}  // namespace

// The all-zero key, counter and nonce give the published first block of
// 12-round ChaCha (and the 20-round block of the same oracle matches its
// published value). The other blocks come from core/tests/known_answers.py,
// a plain Python implementation of the block function.
TEST(ChaCha12, KnownBlocks) {
    struct Case {
        uint32_t key[8];
        uint64_t counter, nonce;
        uint32_t want[16];
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f, 0xbbc32904, 0x1474e049, 0xa589007e, 0x5f15ae2e, 0x79f86405,
          0xc0e37ad2, 0x3428e82c, 0x798cfaac, 0x2c9f623a, 0x1969dea0, 0x2fe80b61, 0xbe261341}},
        {{0, 0, 0, 0, 0, 0, 0, 0},
         1,
         0,
         {0x4188d50b, 0xfe743e20, 0x3371fc86, 0x3d17e08c, 0xb7eb28c6, 0xcccbbd19, 0x21851515, 0xb489c04c, 0xcd8d2542,
          0x11f14ca1, 0x97b802c6, 0x43c88c1b, 0xca461ee9, 0xc0515190, 0xb0a64427, 0x1693e617}},
        // Key bytes 00..1f; both halves of counter and nonce in use.
        {{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c},
         0x0123456789abcdef,
         0xfedcba9876543210,
         {0x85f944db, 0xc6fcf3c3, 0x095ec584, 0xba94ad44, 0xd34f1401, 0xdf79470b, 0x60d07496, 0x971ef90d, 0x64fe710d,
          0xd08c2379, 0x191fff6c, 0x71788006, 0xf63449ae, 0x5f332367, 0xd7c9f93c, 0xb7849a99}},
    };
    for (const Case& c : cases) {
        uint32_t out[16];
        chacha12_block(c.key, c.counter, c.nonce, out);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.want[i]) << "word " << i;
    }
}

// The four-block form is four single blocks in counter order, including a
// counter whose low word wraps inside the four.
TEST(ChaCha12, FourBlocksAreConsecutiveBlocks) {
    const uint32_t key[8] = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                             0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    for (uint64_t counter : {uint64_t{0}, uint64_t{0xfffffffe}, uint64_t{0x0123456789abcdef}}) {
        uint32_t four[64], one[16];
        chacha12_blocks4(key, counter, 0xfedcba9876543210, four);
        for (uint64_t b = 0; b < 4; ++b) {
            chacha12_block(key, counter + b, 0xfedcba9876543210, one);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(four[b * 16 + i], one[i]) << "block " << b << " word " << i;
        }
    }
}

// Low word first; eight draws a block, then the next counter.
TEST(KeyedRng, KnownDraws) {
    KeyedRng zero(0, 0);
    EXPECT_EQ(zero.next_u64(), 0x53f955076a9af49bu);
    EXPECT_EQ(zero.next_u64(), 0xd583265f12ce1f81u);
    const std::vector<uint64_t> want = {0x265be8280c59531b, 0xacbc54c5c4dbb78c, 0x778e2df21738043b, 0x886a106cd794dc8b,
                                        0x51d556af0c391977, 0x47270c088da89536, 0x156cc9b6aa81c192, 0x0d2c826ebb4aff17,
                                        0x1d21ea3ec5cc0ba1, 0xe28ea7773b0988a0};
    KeyedRng keyed(0x01234567deadbeef, 7);
    for (uint64_t w : want) EXPECT_EQ(keyed.next_u64(), w);
    // Far into the stream (past several refills), block by block.
    KeyedRng far(0x01234567deadbeef, 7);
    const uint32_t key[8] = {0xdeadbeef, 0x01234567, 0, 0, 0, 0, 0, 0};
    for (uint64_t block = 0; block < 10; ++block) {
        uint32_t words[16];
        chacha12_block(key, block, 7, words);
        for (int i = 0; i < 16; i += 2)
            EXPECT_EQ(far.next_u64(), words[i] | uint64_t{words[i + 1]} << 32) << "block " << block;
    }
}

// below(b) takes the high word of v * b and redraws while the low word is
// under 2^64 mod b, the part that would make some answers more likely.
TEST(Below, RejectionBranch) {
    struct Case {
        uint64_t bound;
        std::vector<uint64_t> words;
        uint64_t want;
        size_t taken;
    };
    const uint64_t top = ~uint64_t{0};
    const uint64_t half = uint64_t{1} << 63;
    const Case cases[] = {
        // 2^64 mod 3 = 1: only v = 0 (low word 0) is refused.
        {3, {0, 1}, 0, 2},
        {3, {0, 0, 0, top}, 2, 4},
        {3, {top}, 2, 1},
        // b = 2^63 + 1: 2^64 mod b = 2^63 - 1. Even v < 2^63 leave low = v and
        // are refused (v = 2 alone would answer 1); v = 2^64 - 1 leaves low
        // = 2^63 - 1, the smallest accepted low word, and answers 2^63.
        {half + 1, {2, 4, top}, half, 3},
        // Odd v < 2^63 leave low = 2^63 + v, past the bound: no check at all.
        {half + 1, {3}, 1, 1},
        // A power of two is never refused.
        {1024, {0}, 0, 1},
        {1, {top, 0}, 0, 1},
    };
    for (const Case& c : cases) {
        ScriptedRng rng(c.words);
        EXPECT_EQ(rng.below(c.bound), c.want) << c.bound;
        EXPECT_EQ(rng.taken, c.taken) << c.bound;
    }
}
