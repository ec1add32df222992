// The summary report: a small box table, the importances, one sentence.
#include "summary.hpp"

#include "../../core/src/common/number_format.hpp"

namespace orvanta::fixed {
namespace {

// The dash runs are 28 and 16 wide, which is a cell's text plus one space on each side. Cell text
// is therefore 26 and 14 columns, and the 14 passed to pad_left below must change together with
// this line.
const char kBorder[] = "+----------------------------+----------------+\n";

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A two-byte
// "é" counts as one, so accented names are not padded short as they would be by byte length.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Text already at or past the width comes back whole rather than cut. The test also keeps the
// unsigned width - n from wrapping round.
std::string pad_left(const std::string& s, size_t width) {
    size_t n = code_points(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, size_t width) {
    size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

std::string render_summary(double mean_effect, size_t n_predictions, const std::vector<double>& feature_importance,
                           const std::optional<std::vector<std::string>>& feature_names) {
    std::string out;
    out += kBorder;
    out += "| Metric                     | Value          |\n";
    out += kBorder;
    out += "| Average Treatment Effect   | " + pad_left(fixed4(mean_effect), 14) + " |\n";
    out += "| Number of Observations     | " + pad_left(std::to_string(n_predictions), 14) + " |\n";
    out += kBorder;
    out += "\n[Feature Importance]\n";
    for (size_t i = 0; i < feature_importance.size(); ++i) {
        // Both forms fill 20 columns, the second as 8 for "Feature " plus 12 for the padded index,
        // so the colons line up. An importance beyond the end of the names falls back to its
        // index.
        std::string label;
        if (feature_names)
            label = pad_right(i < feature_names->size() ? (*feature_names)[i] : "Feature " + std::to_string(i), 20);
        else
            label = "Feature " + pad_right(std::to_string(i), 12);
        out += label + ": " + fixed4(feature_importance[i]) + "\n";
    }
    out += "\n[Interpretation]\n";
    // The sign is tested on the unformatted value, so even a tiny positive mean is worded as
    // POSITIVE.
    if (mean_effect > 0)
        out += "The treatment has a POSITIVE average effect of " + fixed4(mean_effect) + ".\n";
    else if (mean_effect < 0)
        out += "The treatment has a NEGATIVE average effect of " + fixed4(mean_effect) + ".\n";
    else
        out += "The treatment has NO average effect on the outcome.\n";
    return out;
}

}  // namespace orvanta::fixed
