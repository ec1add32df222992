// Text forms of doubles used in messages, reports, diagnostics and JSON.
#pragma once

#include <string>

namespace orvanta {

// Fewest digits that read back to the same double, never in exponent form;
// whole values carry no decimal point ("2", "0.0000001", "-3").
std::string plain_decimal(double v);

// Exactly four decimals, correctly rounded ("2.0000", "-0.5000").
std::string fixed4(double v);

// Diagnostic notation: plain with at least one decimal ("2.0"), shortest
// exponent form below 1e-4 or from 1e16 up ("1e-7", "1e16").
std::string debug_double(double v);

// JSON number form: positional with a fraction part for decimal exponents
// -5..15, otherwise d[.ddd]e+N / e-N. Finite values only.
std::string json_double(double v);

}  // namespace orvanta
