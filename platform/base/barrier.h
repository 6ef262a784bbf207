// The core of every exception barrier: what the exception in flight becomes
// as a Windows error and as text. An exported entry point, a thread's
// procedure or a worker catches everything below it and turns it into a
// failed call with these, never an exception that ends the caller's process.
#pragma once
#include <string_view>

#include "platform/base/types.h"

namespace ktr {

// The error for the exception in flight (call inside a catch block):
// ERROR_NOT_ENOUGH_MEMORY (8) for std::bad_alloc, ERROR_UNHANDLED_EXCEPTION
// (574) for anything else.
DWORD ErrorOfCurrentException() noexcept;
// The text of the exception in flight (call inside a catch block).
std::string_view TextOfCurrentException() noexcept;

// Runs `body`; an exception out of it sets the last error to its error and
// gives `failed` (or that error itself, for entries that answer one).
template <typename R, typename Body>
R Guarded(R failed, Body&& body) noexcept;
template <typename Body>
DWORD GuardedCode(Body&& body) noexcept;

void SetLastErrorOfCurrentException() noexcept;

template <typename R, typename Body>
R Guarded(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastErrorOfCurrentException();
    return failed;
  }
}

template <typename Body>
DWORD GuardedCode(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    SetLastErrorOfCurrentException();
    return ErrorOfCurrentException();
  }
}

}  // namespace ktr
