// The checks of the rows a forest reads, with the messages callers see.
#include "inputs.hpp"

#include <cmath>
#include <vector>

#include "model.hpp"

namespace orvanta::engine {
namespace {

// Validates caller-supplied vectors and matrices before use, throwing InvalidInput at the first
// offending value. The check of a per-row input settles absence first, then length, then values,
// because the value loops index by the expected row count. Wide inputs are only tested for
// finiteness; single-column ones go to the test their table entry or kind asks for.
[[noreturn]] void invalid(const std::string& text) { throw InvalidInput(text); }

}  // namespace

std::string quoted(const char* name) {
    std::string s(1, '\'');
    s.append(name);
    s.push_back('\'');
    return s;
}

void check_length(const VectorView& v, const char* name, uint64_t rows) {
    if (v.length != rows)
        invalid(quoted(name) + " has " + std::to_string(v.length) + " values where X has " + std::to_string(rows) +
                " rows");
}

void check_finite_vector(const VectorView& v, const char* name) {
    for (uint64_t i = 0; i < v.length; ++i)
        if (!std::isfinite(v.data[static_cast<int64_t>(i) * v.stride]))
            invalid(quoted(name) + " contains NaN or infinity at row " + std::to_string(i));
}

void check_weights(const VectorView& v, const char* name, uint64_t rows) {
    if (!v.data) return;
    check_length(v, name, rows);
    // Must precede the sign test: NaN < 0.0 is false, so a NaN weight would slip through it.
    check_finite_vector(v, name);
    bool any = false;
    for (uint64_t i = 0; i < rows; ++i) {
        const double a = value_at(v, i);
        if (a < 0.0) invalid(quoted(name) + " is negative at row " + std::to_string(i));
        any = any || a > 0.0;
    }
    // Also reached with zero rows, since no weight was positive.
    if (!any) invalid(quoted(name) + " is zero at every row");
}

void check_labels(const VectorView& v, const char* name, uint32_t arms) {
    std::vector<uint64_t> count(arms, 0);
    for (uint64_t i = 0; i < v.length; ++i) {
        const double a = value_at(v, i);
        // Written as a negation so that NaN, which fails every comparison, is rejected too. With
        // arms = 3, 2.0 passes while 1.5 and 3.0 throw; only then is the cast to an index valid.
        if (!(a >= 0.0 && a < arms && a == std::floor(a)))
            invalid(quoted(name) + " holds a value other than an arm label 0 to " + std::to_string(arms - 1) +
                    " at row " + std::to_string(i));
        ++count[static_cast<size_t>(a)];
    }
    // Runs after all rows are counted, so a bad label is reported before an empty arm.
    for (uint32_t a = 0; a < arms; ++a)
        if (count[a] == 0) invalid(quoted(name) + " has no row of arm " + std::to_string(a) + ": every arm needs rows");
}

void check_finite_matrix(const FeatureMatrix& x, bool allow_missing) {
    for (uint64_t i = 0; i < x.rows; ++i) {
        const double* xi = x.data + static_cast<int64_t>(i) * x.row_stride;
        for (uint64_t j = 0; j < x.cols; ++j) {
            // Strides count doubles, not bytes, as they offset a double pointer.
            const double v = xi[static_cast<int64_t>(j) * x.col_stride];
            if (std::isfinite(v) || (allow_missing && std::isnan(v))) continue;
            invalid(std::string("'X' contains ") + (allow_missing ? "infinity" : "NaN or infinity") + " at row " +
                    std::to_string(i) + ", column " + std::to_string(j));
        }
    }
}

void check_input(const VectorView& v, const char* name, Check check, const char* kind, uint64_t rows, uint32_t width,
                 uint32_t outputs, bool optional) {
    if (!v.data) {
        if (optional) return;
        invalid(quoted(name) + " is required for a " + kind + " forest");
    }
    check_length(v, name, rows);
    // A row's values lie side by side, with the stride separating rows; `check` is not consulted
    // on this path.
    if (width > 1) {
        for (uint64_t i = 0; i < rows; ++i)
            for (uint32_t j = 0; j < width; ++j)
                if (!std::isfinite(v.data[static_cast<int64_t>(i) * v.stride + j]))
                    invalid(quoted(name) + " contains NaN or infinity at row " + std::to_string(i) + ", column " +
                            std::to_string(j));
        return;
    }
    switch (check) {
        case Check::Finite:
            return check_finite_vector(v, name);
        case Check::Binary:
            for (uint64_t i = 0; i < rows; ++i) {
                const double a = value_at(v, i);
                // NaN differs from both 0 and 1, so it throws here without a separate finiteness
                // pass.
                if (a != 0.0 && a != 1.0)
                    invalid(quoted(name) + " holds a value other than 0 and 1 at row " + std::to_string(i));
            }
            return;
        case Check::Labels:
            // Arm 0 comes on top of one arm per output: outputs = 2 accepts labels 0, 1 and 2.
            return check_labels(v, name, outputs + 1);
        case Check::Varies:
            // Finiteness comes first because NaN compares unequal to everything and would count as
            // variation.
            check_finite_vector(v, name);
            // Comparing with row 0 is enough: if no row differs from it, all are equal. A single
            // row therefore counts as constant and throws.
            for (uint64_t i = 1; i < rows; ++i)
                if (value_at(v, i) != value_at(v, 0)) return;
            invalid(quoted(name) + " is constant: an instrument must vary");
        case Check::Weight:
            return check_weights(v, name, rows);
    }
}

}  // namespace orvanta::engine
