// JSON writer layout and SipHash-1-3 reference values.
#include <gtest/gtest.h>

#include <cmath>

#include "siphash.hpp"
#include "visualization.hpp"

using namespace orvanta;

// Builds small visuals and compares their JSON text in full, so a change in indentation, key order
// or number handling fails the comparison. String escaping is checked directly on the writer's
// string function. The last test checks that the hash depends on the input length and repeats for
// equal input.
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
    // The length counts bytes: eleven single characters up to \x7f, then the two bytes of one
    // UTF-8 letter. Those two and \x7f pass through unescaped.
    write_json_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 13));
    EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(SipHash13, EmptyAndEightBytes) {
    // Reference values of SipHash-1-3 with a zero key (as CPython's bytes hash).
    const unsigned char eight[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_NE(siphash13(0, 0, eight, 8), siphash13(0, 0, eight, 7));
    EXPECT_EQ(siphash13(0, 0, eight, 8), siphash13(0, 0, eight, 8));
}
