// The core's failure value (CoreError), its messages, and the internal fault
// thrown when an unanticipated condition such as a bad index is met.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace orvanta {

enum class ErrorKind {
    FeatureOutOfBounds,
    InvalidData,
    EmptyData,
    InvalidTreatment,
    ModelNotFitted,
    Internal,
    Calculation,
    LengthMismatch,
};

class CoreError {
  public:
    static CoreError feature_out_of_bounds(uint64_t index);
    static CoreError invalid_data();
    static CoreError empty_data();
    static CoreError invalid_treatment(double value);
    static CoreError model_not_fitted();
    static CoreError internal(std::string text);
    static CoreError calculation(std::string text);
    // `vector` holds `length` values where `reference` needs `expected`.
    static CoreError length_mismatch(std::string vector, uint64_t length, std::string reference, uint64_t expected);

    ErrorKind kind() const { return kind_; }
    // Input kinds become ValueError in Python, the others RuntimeError.
    bool is_input() const;
    std::string message() const;
    std::string debug() const;

  private:
    explicit CoreError(ErrorKind k) : kind_(k) {}
    ErrorKind kind_;
    uint64_t index_ = 0;
    uint64_t expected_ = 0;
    double value_ = 0.0;
    std::string text_;
    std::string reference_;
};

// A value or a CoreError.
template <class T>
class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(CoreError error) : error_(std::move(error)) {}
    bool ok() const { return value_.has_value(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    const CoreError& error() const { return *error_; }

  private:
    std::optional<T> value_;
    std::optional<CoreError> error_;
};

// Success or a CoreError.
using Status = std::optional<CoreError>;

// A fault that no check anticipates (an index beyond a vector, a broken
// invariant). It ends the current call; the binding reports it to Python.
class InternalFault : public std::exception {
  public:
    InternalFault(const char* file, int line, std::string text);
    const char* what() const noexcept override { return text_.c_str(); }
    const char* file() const { return file_; }
    int line() const { return line_; }
    const std::string& text() const { return text_; }

  private:
    const char* file_;
    int line_;
    std::string text_;
};

[[noreturn]] void raise_fault(const char* file, int line, std::string text);

}  // namespace orvanta

#define ORV_FAULT(text) ::orvanta::raise_fault(__FILE__, __LINE__, (text))
