// Named events and semaphores shared by processes, as CreateEvent and
// CreateSemaphore with a name give them: the first Create makes the
// object, a later Create of a live name opens it (last error
// ERROR_ALREADY_EXISTS), Open finds a live one (ERROR_FILE_NOT_FOUND when
// none). Names as for file mappings ("Global\", "Local\" or none); an
// object lives while its creator keeps it (its memory is a named file
// mapping of this layer), and waiting is a futex on that memory, so a
// waiter in one process wakes when another sets the object.
#pragma once
#include <string_view>
#include <utility>

#include "platform/base/types.h"
#include "platform/ipc/file_mapping.h"

namespace ktr {

class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(NamedEvent&& o) noexcept
      : mapping_(std::move(o.mapping_)), view_(std::move(o.view_)), word_(std::exchange(o.word_, nullptr)), sync_(o.sync_) {}
  NamedEvent& operator=(NamedEvent&& o) noexcept {
    if (this != &o) {
      mapping_ = std::move(o.mapping_);
      view_ = std::move(o.view_);
      word_ = std::exchange(o.word_, nullptr);
      sync_ = o.sync_;
    }
    return *this;
  }
  static NamedEvent Create(std::string_view name, bool manualReset, bool initiallySet);
  static NamedEvent Open(std::string_view name);
  bool Valid() const { return word_ != nullptr; }
  bool Set();
  bool Reset();
  // WAIT_OBJECT_0 (an auto-reset event is taken), WAIT_TIMEOUT, or
  // WAIT_FAILED with ERROR_INVALID_HANDLE for an event that is not valid.
  DWORD Wait(DWORD milliseconds);
  void Close();

 private:
  FileMapping mapping_;
  MappedView view_;
  std::uint32_t* word_ = nullptr;  // bit 0 signalled, bit 1 manual reset
  const void* sync_ = nullptr;     // the object's one address in this process, for ThreadSanitizer
};

class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  NamedSemaphore(NamedSemaphore&& o) noexcept
      : mapping_(std::move(o.mapping_)), view_(std::move(o.view_)), words_(std::exchange(o.words_, nullptr)), sync_(o.sync_) {}
  NamedSemaphore& operator=(NamedSemaphore&& o) noexcept {
    if (this != &o) {
      mapping_ = std::move(o.mapping_);
      view_ = std::move(o.view_);
      words_ = std::exchange(o.words_, nullptr);
      sync_ = o.sync_;
    }
    return *this;
  }
  // An initial count outside 0..maximum, or a maximum below 1: invalid with
  // ERROR_INVALID_PARAMETER.
  static NamedSemaphore Create(std::string_view name, LONG initialCount, LONG maximumCount);
  static NamedSemaphore Open(std::string_view name);
  bool Valid() const { return words_ != nullptr; }
  // False with ERROR_TOO_MANY_POSTS (298) beyond the maximum.
  bool Release(LONG count = 1, LONG* previousCount = nullptr);
  DWORD Wait(DWORD milliseconds);
  void Close();

 private:
  FileMapping mapping_;
  MappedView view_;
  std::uint32_t* words_ = nullptr;  // [0] count, [1] maximum
  const void* sync_ = nullptr;
};

}  // namespace ktr
