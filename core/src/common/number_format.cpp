// Number-to-text conversions built on std::to_chars.
#include "number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace orvanta {
namespace {

// Shortest round-trip digits of |v| (no leading zeros) and the decimal
// exponent of the first digit: |v| = 0.d1d2d3... * 10^(exp + 1).
struct Digits {
    std::string digits;
    // For example, 1234.5 has digits "12345" and exp 3, and 0.00123 has digits "123" and exp -3.
    int exp = 0;
    bool negative = false;
};

// The value must be finite: the text of an infinity or NaN has no 'e', and the scan for one would
// not stop inside it.
Digits shortest_digits(double v) {
    Digits d;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss.
    d.negative = std::signbit(v);
    double a = std::fabs(v);
    if (a == 0.0) {
        d.digits.push_back('0');
        return d;
    }
    char buf[64];
    // Without a precision argument to_chars picks the shortest digits that round-trip. It writes
    // no terminator, so one is added for the scan and atoi below.
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    *res.ptr = '\0';
    const char* c = buf;
    for (; *c != 'e'; ++c)
        if (*c != '.') d.digits.push_back(*c);
    d.exp = std::atoi(c + 1);
    return d;
}

// Writes the digits positionally; adds ".0" for whole numbers when asked.
std::string positional(const Digits& d, bool force_fraction) {
    std::string out;
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    if (d.exp < 0) {
        out += "0.";
        // With exp -3 and digits "123", two zeros follow the point: 0.00123.
        out.append(static_cast<size_t>(-d.exp - 1), '0');
        out += d.digits;
    } else if (d.exp + 1 >= n) {
        out += d.digits;
        // Zeros fill the places up to the units: 12000 has digits "12" and exp 4, so 4 + 1 - 2 = 3
        // are added.
        out.append(static_cast<size_t>(d.exp + 1 - n), '0');
        if (force_fraction) out += ".0";
    } else {
        // The point falls inside the digits: "12345" with exp 3 splits into "1234" and "5".
        out.append(d.digits, 0, static_cast<size_t>(d.exp + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<size_t>(d.exp + 1), std::string::npos);
    }
    return out;
}

// A lone digit gets no point, and the exponent is not padded: 1e-7. plus_sign decides between 1e16
// and 1e+16.
std::string exponential(const Digits& d, bool plus_sign) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    if (d.exp < 0)
        out.push_back('-');
    else if (plus_sign)
        out.push_back('+');
    out += std::to_string(std::abs(d.exp));
    return out;
}

const char* non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

}  // namespace

std::string plain_decimal(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    return positional(shortest_digits(v), false);
}

std::string fixed4(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    // The largest double has 309 integer digits; with sign, point and four decimals that is 315
    // characters, so the buffer always suffices.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, res.ptr);
}

std::string debug_double(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    Digits d = shortest_digits(v);
    const double a = std::fabs(v);
    // Zero is excluded because it lies below 1e-4 and would otherwise come out as "0e0".
    if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return exponential(d, false);
    return positional(d, true);
}

std::string json_double(double v) {
    Digits d = shortest_digits(v);
    // The lower limit differs from debug_double(): 0.00001 has exp -5 and stays positional here,
    // but becomes 1e-5 there.
    if (v == 0.0 || (d.exp >= -5 && d.exp <= 15)) return positional(d, true);
    return exponential(d, true);
}

}  // namespace orvanta
