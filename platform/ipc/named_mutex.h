// Named mutexes shared by processes. The owner thread may wait again (it
// must release as often); a mutex whose owner ended without releasing it is
// handed to the next waiter with WAIT_ABANDONED.
//
// Names as for file mappings: "Global\" machine-wide, "Local\" or none per
// logon session (the user account here).
#pragma once
#include <memory>
#include <string_view>

#include "platform/base/types.h"
#include "platform/sync/sync.h"

namespace ktr {

namespace ipc {
struct MutexState;
}

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex, or opens it when it exists already: then the last
  // error is ERROR_ALREADY_EXISTS (183) and `initialOwner` is ignored;
  // otherwise it is 0 and an initial owner holds the new mutex.
  // Invalid on failure, with the last error.
  static NamedMutex Create(std::string_view name, bool initialOwner);
  // Opens an existing mutex; ERROR_FILE_NOT_FOUND (2) when nobody has it open.
  static NamedMutex Open(std::string_view name);

  bool Valid() const { return state_ != nullptr; }
  // WAIT_OBJECT_0, WAIT_ABANDONED (acquired; the previous owner ended
  // holding it), WAIT_TIMEOUT, or WAIT_FAILED with the last error.
  DWORD Wait(DWORD milliseconds);
  // False with ERROR_NOT_OWNER (288) when the calling thread does not own it.
  bool Release();
  // Closing does not release: a mutex closed while owned is abandoned.
  void Close();

 private:
  std::shared_ptr<ipc::MutexState> state_;
};

}  // namespace ktr
