#pragma once
// Errors as values, one convention for every layer: an operation gives a Result that holds
// either its value or an Error. A Result<void> holds nothing or an Error.
//
// Result<void> deliberately has no conversion to bool: "if (auto err = f())" reads as "failed"
// with an optional-style status and as "succeeded" with a result, so it must not compile at all.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

class Error {
 public:
  enum class Code {
    kOther,       // SQL, type, driver or I/O failure
    kNotFound,    // a first-row read that matched nothing
    kConflict,    // unique / primary-key violation
    kConnection,  // the database or peer cannot be reached or is closed
    kDenied,      // the caller may not do this
    kInvalid,     // the input is malformed
  };

  Error() = default;
  explicit Error(std::string message, Code code = Code::kOther) : message_(std::move(message)), code_(code) {}

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  Code GetCode() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsConflict() const { return code_ == Code::kConflict; }

 private:
  std::string message_;
  Code code_ = Code::kOther;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// Success of a Result<void>: `return utils::Ok();`.
inline Result<void> Ok() { return {}; }

// The error of `r` as a Result<void> of its own (success when `r` holds a value).
template <class T>
Result<void> StatusOf(const Result<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

}  // namespace utils
