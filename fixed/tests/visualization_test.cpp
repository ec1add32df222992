// JSON writer layout and SipHash-1-3 reference values.
#include <gtest/gtest.h>

#include <cmath>

#include "../core/visualization.hpp"
#include "common/siphash.hpp"

using namespace orvanta;
using namespace orvanta::fixed;

// Pins exact output bytes: the JSON text of two kinds of chart specification, the escaping of
// single strings, and hash values for fixed inputs. The specifications are built by their own
// functions and then passed to the writer, so layout, key order and the form of empty lists are
// checked together.
TEST(Json, NonFiniteBecomesNullAndKeysAreSorted) {
    VisualSpec s = feature_importance_spec({"a"}, {std::nan(""), INFINITY});
    EXPECT_EQ(to_json(s),
              "{\n  \"visual_type\": \"feature_importance\",\n  \"title\": \"Feature Importance Analysis\",\n"
              "  \"data\": {\n    \"labels\": [\n      \"a\"\n    ],\n    \"values\": [\n      null,\n"
              "      null\n    ]\n  }\n}");
    VisualSpec g = causal_graph_spec({}, {});
    EXPECT_EQ(to_json(g),
              "{\n  \"visual_type\": \"causal_graph\",\n  \"title\": \"Causal Structure Graph\",\n"
              "  \"data\": {\n    \"links\": [],\n    \"nodes\": []\n  }\n}");
}

TEST(Json, StringEscapes) {
    std::string out;
    write_json_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 13));
    EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Zero-key values equal CPython's hash(bytes) under PYTHONHASHSEED=0 on 3.11+
// (taken mod 2^64; CPython answers 0 for empty input without hashing); the
// keyed value and the cross-check come from core/tests/known_answers.py.
TEST(SipHash13, KnownAnswers) {
    unsigned char bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<unsigned char>(i);
    const unsigned char* text = reinterpret_cast<const unsigned char*>("abcdefghi");
    EXPECT_EQ(siphash13(0, 0, bytes, 0), 0xd1fba762150c532cu);
    EXPECT_EQ(siphash13(0, 0, text, 1), 0x407448d2b89b1813u);
    // Lengths 7, 8 and 9 straddle the hash's eight-byte word: a partial word, exactly one, and one
    // plus a remainder.
    EXPECT_EQ(siphash13(0, 0, text, 7), 0x6db12aae9070f506u);
    EXPECT_EQ(siphash13(0, 0, text, 8), 0x3f7b849c0b8e35eau);
    EXPECT_EQ(siphash13(0, 0, text, 9), 0xf89b34a3d11eb6e5u);
    EXPECT_EQ(siphash13(0, 0, bytes, 15), 0xf30eb725bb91c9eau);
    EXPECT_EQ(siphash13(0, 0, bytes, 64), 0x75e05fd5bbc870c6u);
    EXPECT_EQ(siphash13(0x0706050403020100, 0x0f0e0d0c0b0a0908, bytes, 15), 0xd320d86d2a519956u);
}
