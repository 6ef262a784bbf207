// Inside the ipc library: how the system's object names ("Global\Foo",
// "Local\Foo", "KTRMAPFILE.1234", mailslot paths) become names of files and
// shared memory, and the locks that tell a live creator from a dead one.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

namespace ktr::ipc {

// The namespace part of an object name: "Global\" is machine-wide, "Local\"
// or no prefix is per logon session; a logon session here is the user
// account (the uid), so two accounts' local names never meet.
struct ScopedName {
  std::string scope;  // "g" or "u<uid>"
  std::string rest;   // the name after the prefix
};
ScopedName SplitScope(std::string_view name);

// A name made safe for a file or shared-memory name: letters, digits and
// ". _ -" stay, every other byte becomes %XX; a long result is cut and ends
// in a hash of the whole, so that it stays unique and short.
std::string EscapeName(std::string_view name, size_t maxLength = 160);

// Hex text of a 64-bit hash of the system root, so that systems in
// different roots (tests side by side) never share an object.
std::string RootTag();

// Creates `dir` (and parents) and sets its mode.
bool EnsureDir(const std::filesystem::path& dir, mode_t mode);

// Open-file-description locks: held per open of a file, let go when that
// open is closed or its process ends, and exclusive between two opens even
// in one process.
bool TryLockRange(int fd, bool exclusive, off_t start, off_t length);
bool LockRangeWait(int fd, bool exclusive, off_t start, off_t length);
void UnlockRange(int fd, off_t start, off_t length);
// True when another open holds a lock on the range that conflicts with a
// write lock.
bool RangeLockedByOthers(int fd, off_t start, off_t length);

// The lock a creator holds on "<name>.lock" for the life of its object.
// While it is held the object is alive; a lock file without a holder was
// left by a creator that died.
class CreatorLock {
 public:
  CreatorLock() = default;
  ~CreatorLock() { Release(); }
  CreatorLock(CreatorLock&& other) noexcept;
  CreatorLock& operator=(CreatorLock&& other) noexcept;

  // 0, ERROR_ALREADY_EXISTS when a live creator holds it, or another error.
  DWORD Acquire(const std::filesystem::path& lockFile);
  // Removes the lock file, then lets the lock go.
  void Release();
  bool Held() const { return fd_.valid(); }

  // Whether a live creator holds `lockFile`.
  static bool IsHeld(const std::filesystem::path& lockFile);

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace ktr::ipc
