// Messages and debug forms of CoreError; InternalFault.
#include "errors.hpp"

#include <cstring>

#include "number_format.hpp"

namespace orvanta {

// Builds failure values and turns them into text. A factory sets the kind and the fields that kind
// uses, leaving the others at their defaults; message() and debug() later switch on the kind and
// read back just those fields. A new kind therefore needs a factory and a case in both switches,
// and in is_input() if the caller's data is to blame. Faults take a separate path: raise_fault()
// throws an InternalFault and no CoreError is involved.
CoreError CoreError::feature_out_of_bounds(uint64_t index) {
    CoreError e(ErrorKind::FeatureOutOfBounds);
    e.index_ = index;
    return e;
}
CoreError CoreError::invalid_data() { return CoreError(ErrorKind::InvalidData); }
CoreError CoreError::empty_data() { return CoreError(ErrorKind::EmptyData); }
CoreError CoreError::invalid_treatment(double value) {
    CoreError e(ErrorKind::InvalidTreatment);
    e.value_ = value;
    return e;
}
CoreError CoreError::model_not_fitted() { return CoreError(ErrorKind::ModelNotFitted); }
CoreError CoreError::internal(std::string text) {
    CoreError e(ErrorKind::Internal);
    e.text_ = std::move(text);
    return e;
}
CoreError CoreError::calculation(std::string text) {
    CoreError e(ErrorKind::Calculation);
    e.text_ = std::move(text);
    return e;
}
// Shares fields with other kinds: text_ holds the vector's name and index_ its length, not an
// index. Both text forms depend on this mapping.
CoreError CoreError::length_mismatch(std::string vector, uint64_t length, std::string reference, uint64_t expected) {
    CoreError e(ErrorKind::LengthMismatch);
    e.text_ = std::move(vector);
    e.index_ = length;
    e.reference_ = std::move(reference);
    e.expected_ = expected;
    return e;
}

// A kind not listed here counts as non-input, so a newly added one falls there until it gets a
// case.
bool CoreError::is_input() const {
    switch (kind_) {
        case ErrorKind::FeatureOutOfBounds:
        case ErrorKind::InvalidData:
        case ErrorKind::EmptyData:
        case ErrorKind::InvalidTreatment:
        case ErrorKind::LengthMismatch:
            return true;
        default:
            return false;
    }
}

// For example, length_mismatch("treatment", 90, "features", 100) reads "Length mismatch: treatment
// has 90 values but features have 100 rows"; with any other reference name the ending is "has 100
// values".
std::string CoreError::message() const {
    switch (kind_) {
        case ErrorKind::FeatureOutOfBounds:
            return "Missing feature data: feature index " + std::to_string(index_) + " out of bounds";
        case ErrorKind::InvalidData:
            return "Invalid data: input contains NaN or Infinity";
        case ErrorKind::EmptyData:
            return "Empty data: training or inference data cannot be empty";
        case ErrorKind::InvalidTreatment:
            return "Invalid treatment: treatment values must be binary (0 or 1), found " + plain_decimal(value_);
        case ErrorKind::ModelNotFitted:
            return "Model not fitted: please call fit() before predicting";
        case ErrorKind::Internal:
            return "Internal error: " + text_;
        case ErrorKind::Calculation:
            return "Calculation error: " + text_;
        case ErrorKind::LengthMismatch: {
            // The features are counted in rows, a vector in values.
            std::string ref = reference_ == "features" ? "features have " + std::to_string(expected_) + " rows"
                                                       : reference_ + " has " + std::to_string(expected_) + " values";
            return "Length mismatch: " + text_ + " has " + std::to_string(index_) + " values but " + ref;
        }
    }
    // Reached only if kind_ holds no named enumerator. The switch has no default, so compilers can
    // warn when a new kind lacks a case.
    return "Internal error: unknown error kind";
}

namespace {
// Wraps s in double quotes and escapes what would break a one-line form: a quote, a backslash and
// control bytes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps those from 0x80 up out of the control-character branch where
    // char is signed, so UTF-8 text passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 16) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}
}  // namespace

// Shows kind and raw fields rather than a sentence; a treatment of 2 appears as
// "InvalidTreatment(2.0)" here but as "found 2" in message().
std::string CoreError::debug() const {
    switch (kind_) {
        case ErrorKind::FeatureOutOfBounds:
            return "FeatureOutOfBounds(" + std::to_string(index_) + ")";
        case ErrorKind::InvalidData:
            return "InvalidData";
        case ErrorKind::EmptyData:
            return "EmptyData";
        case ErrorKind::InvalidTreatment:
            return "InvalidTreatment(" + debug_double(value_) + ")";
        case ErrorKind::ModelNotFitted:
            return "ModelNotFitted";
        case ErrorKind::Internal:
            return "Internal(" + quoted(text_) + ")";
        case ErrorKind::Calculation:
            return "Calculation(" + quoted(text_) + ")";
        case ErrorKind::LengthMismatch:
            return "LengthMismatch(" + quoted(text_) + ", " + std::to_string(index_) + ", " + quoted(reference_) +
                   ", " + std::to_string(expected_) + ")";
    }
    return "Unknown";
}

// Only the pointer is kept, so file must outlive the fault; the __FILE__ literal passed by
// ORV_FAULT does. The shortened name points into that same string.
InternalFault::InternalFault(const char* file, int line, std::string text)
    : file_(file), line_(line), text_(std::move(text)) {
    // Keep only the file name: build directories say nothing to a user.
    if (const char* slash = std::strrchr(file_, '/')) file_ = slash + 1;
}

void raise_fault(const char* file, int line, std::string text) { throw InternalFault(file, line, std::move(text)); }

}  // namespace orvanta
