// The per-row inputs a forest may read besides X, in one table (the name
// callers pass, how many values a row holds, how they are checked), and the
// checks of X and of those vectors, each failure an InvalidInput that names
// the argument and the row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../common/views.hpp"

namespace orvanta::engine {

// Values per row of an input: one, or one per output of the kind (a vector
// kind's w is a row-major matrix, a column per treatment arm).
enum class Width : uint8_t { One, PerOutput };

// What an input's values must be.
enum class Check : uint8_t {
    Finite,  // every value finite
    Binary,  // 0 or 1
    Labels,  // arm labels 0 to the kind's outputs, every arm holding rows
    Varies,  // finite and not constant (an instrument)
    Weight,  // finite, non-negative, not all zero
};

struct InputSpec {
    const char* name;  // the argument name, as callers spell it
    Width width;
    Check check;  // unless the kind's declaration asks for another
    // Read by every kind where it is given (absent: every row weighs 1, with
    // the unweighted arithmetic); no kind declares it.
    bool every_kind = false;
};

// Every per-row input there is; a kind declares those it reads by name
// (kinds/kind.hpp), and an input's place here is its slot in TrainData and
// RowSource.
inline constexpr InputSpec kInputTable[] = {
    {"y", Width::One, Check::Finite},                    // outcome (regression target or residual outcome)
    {"w", Width::PerOutput, Check::Finite},              // residual treatment
    {"arm", Width::One, Check::Binary},                  // raw treatment: 0 or 1, or an arm label
    {"z", Width::One, Check::Varies},                    // residual instrument
    {"sample_weight", Width::One, Check::Weight, true},  // row weights
};

// A slot of kInputTable.
using Input = uint32_t;
inline constexpr Input kInputCount = sizeof(kInputTable) / sizeof(kInputTable[0]);

// The slot of the input called `name`; a name the table lacks does not compile.
consteval Input input_slot(std::string_view name) {
    for (Input i = 0; i < kInputCount; ++i)
        if (std::string_view(kInputTable[i].name) == name) return i;
    throw "no per-row input of that name";
}

// The slots the engine's own code reads by name.
inline constexpr Input kY = input_slot("y");
inline constexpr Input kW = input_slot("w");
inline constexpr Input kArm = input_slot("arm");
inline constexpr Input kZ = input_slot("z");
inline constexpr Input kWeight = input_slot("sample_weight");

inline const char* input_name(Input i) { return kInputTable[i].name; }

// The slot of the input called `name` at run time; false when there is none.
inline bool find_input(std::string_view name, Input& out) {
    for (Input i = 0; i < kInputCount; ++i)
        if (name == kInputTable[i].name) {
            out = i;
            return true;
        }
    return false;
}

// An input a forest of kind `kind` reads: present (unless `optional`, when
// absent passes), one value (a row of `width` values) per row, and as
// `check` asks; a Labels input of a kind of `outputs` estimates holds the
// labels 0 to outputs.
void check_input(const VectorView& v, const char* name, Check check, const char* kind, uint64_t rows, uint32_t width,
                 uint32_t outputs, bool optional = false);

// Throws InvalidInput naming the first row and column holding infinity, or
// NaN unless allow_missing.
void check_finite_matrix(const FeatureMatrix& x, bool allow_missing = false);

// 'name' (built by appending: GCC 12 misreports "'" + std::string(...)).
std::string quoted(const char* name);

// Throws unless v holds one value per row.
void check_length(const VectorView& v, const char* name, uint64_t rows);

// Throws naming the first row that holds NaN or infinity.
void check_finite_vector(const VectorView& v, const char* name);

// Row weights, when given: one per row, finite, non-negative, not all zero.
void check_weights(const VectorView& v, const char* name, uint64_t rows);

// Arm labels 0 to arms - 1, every arm present.
void check_labels(const VectorView& v, const char* name, uint32_t arms);

inline double value_at(const VectorView& v, uint64_t i) { return v.data[static_cast<int64_t>(i) * v.stride]; }

}  // namespace orvanta::engine
