/*
 * Sorts the exception in flight by type, throwing it again inside a local try so that the catch
 * clauses choose its error number or text.
 */
#include "platform/base/barrier.h"

#include <exception>
#include <new>

#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace ktr {

DWORD ErrorOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_UNHANDLED_EXCEPTION;
  }
}

std::string_view TextOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    // The view points into the exception object, so copy it before the caller's catch block ends.
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void SetLastErrorOfCurrentException() noexcept { SetLastError(ErrorOfCurrentException()); }

}  // namespace ktr
