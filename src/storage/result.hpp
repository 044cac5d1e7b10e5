#pragma once
// Errors as values: every storage operation gives either its result or an Error, never throws.
// Storage speaks the service's one convention (utils/result.hpp); the names below keep the
// storage code short.
#include "utils/result.hpp"

namespace storage {

using Error = utils::Error;
template <class T>
using Result = utils::Result<T>;

// The error of a first-row read that found no row; its text is the one clients know.
inline Error NotFoundError() { return Error("record not found", Error::Code::kNotFound); }

// True when the result failed because a first-row read found no row.
template <class T>
bool IsNotFound(const Result<T>& r) {
  return !r.ok() && r.error().IsNotFound();
}

}  // namespace storage
