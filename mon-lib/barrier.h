// The exception barrier of an exported entry point: whatever the C++ below an
// entry point throws becomes a failed call with a last error and an event
// ("EXC-" and the entry's name, the exception's text as data), never an
// exception that crosses into the caller and ends its process.
//
//   BOOL OpenPort(...) { return EntryBarrier("OpenPort", FALSE, [&] { return DoOpenPort(...); }); }
//
// std::bad_alloc fails with ERROR_NOT_ENOUGH_MEMORY (8), anything else with
// ERROR_UNHANDLED_EXCEPTION (574), the code the spooler's job worker answers
// for a fault behind its own barrier.
#pragma once
#include <exception>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/base/barrier.h"
#include "platform/base/types.h"

namespace ktr::mon {

// Reports a fault caught at `entry` and sets the last error to `error`. It
// throws nothing itself.
void ReportEntryFault(std::string_view entry, DWORD error, std::string_view what) noexcept;

using ktr::ErrorOfCurrentException;
using ktr::TextOfCurrentException;

// Runs `body`; an exception out of it is reported and answered with `failed`
// (the last error set). For entry points without a result, `failed` is
// omitted (EntryBarrierVoid).
template <typename R, typename Body>
R EntryBarrier(std::string_view entry, R failed, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    ReportEntryFault(entry, ErrorOfCurrentException(), TextOfCurrentException());
    return failed;
  }
}

template <typename Body>
void EntryBarrierVoid(std::string_view entry, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    ReportEntryFault(entry, ErrorOfCurrentException(), TextOfCurrentException());
  }
}

// For entry points that answer the error code itself (XcvDataPort): the
// code of the fault is the answer.
template <typename Body>
DWORD EntryBarrierCode(std::string_view entry, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    const DWORD error = ErrorOfCurrentException();
    ReportEntryFault(entry, error, TextOfCurrentException());
    return error;
  }
}

}  // namespace ktr::mon
