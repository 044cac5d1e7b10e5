#pragma once
// Errors as values: every storage operation gives either its result or an Error, never throws.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace storage {

class Error {
 public:
  enum class Code {
    kOther,       // SQL, type or driver failure
    kNotFound,    // a first-row read that matched nothing
    kConflict,    // unique / primary-key violation
    kConnection,  // the database cannot be reached or is closed
  };

  Error() = default;
  explicit Error(std::string message, Code code = Code::kOther)
      : message_(std::move(message)), code_(code) {}

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  Code GetCode() const { return code_; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsConflict() const { return code_ == Code::kConflict; }

 private:
  std::string message_;
  Code code_ = Code::kOther;
};

// The error of a first-row read that found no row; its text is the one clients know.
inline Error NotFoundError() { return Error("record not found", Error::Code::kNotFound); }

// No value means success: `if (auto err = db.Exec(...)) return err;`
using Status = std::optional<Error>;

inline bool IsNotFound(const Status& s) { return s && s->IsNotFound(); }

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

  const Error& error() const { return std::get<1>(v_); }
  // The error as a Status (empty on success), for code that only passes failures on.
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace storage
