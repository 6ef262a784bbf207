/*
 * Turns object names into file names that separate processes work out alike, and wraps byte-range
 * locks that show whether an object's creator is still alive. SplitScope picks the scope and
 * EscapeName makes the remaining text fit for a file name. CreatorLock ties a lock to the life of
 * its file: Acquire creates and locks the file, Release removes it while it is still locked, and
 * IsHeld probes it through a separate open.
 */
#include "platform/ipc/object_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"

namespace fs = std::filesystem;

namespace ktr::ipc {
namespace {

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string Hex(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 15];
  return out;
}

// Only s is folded to lower case, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

flock MakeLock(short type, off_t start, off_t length) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  // Open-file-description locks need a zero pid here; the kernel refuses the call otherwise.
  l.l_pid = 0;
  return l;
}

}  // namespace

ScopedName SplitScope(std::string_view name) {
  if (StartsWithNoCase(name, "global\\")) return {"g", std::string(name.substr(7))};
  const std::string local = "u" + std::to_string(::getuid());
  if (StartsWithNoCase(name, "local\\")) return {local, std::string(name.substr(6))};
  return {local, std::string(name)};
}

std::string EscapeName(std::string_view name, size_t maxLength) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out += Hex(c, 2);
    }
  }
  if (out.size() > maxLength) {
    // The 17 is "~" plus 16 hash digits, so at the default of 160 the first 143 characters stay. A
    // "~" in the name itself is escaped, so a cut result cannot equal an uncut one. maxLength must
    // be at least 17, or the subtraction wraps.
    out.resize(maxLength - 17);
    out += "~" + Hex(Fnv1a(name), 16);
  }
  return out;
}

std::string RootTag() { return Hex(Fnv1a(ktr::SystemRoot().lexically_normal().string()), 16); }

bool EnsureDir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), mode);
  return true;
}

bool TryLockRange(int fd, bool exclusive, off_t start, off_t length) {
  flock l = MakeLock(exclusive ? F_WRLCK : F_RDLCK, start, length);
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool LockRangeWait(int fd, bool exclusive, off_t start, off_t length) {
  flock l = MakeLock(exclusive ? F_WRLCK : F_RDLCK, start, length);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLKW, &l)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void UnlockRange(int fd, off_t start, off_t length) {
  flock l = MakeLock(F_UNLCK, start, length);
  ::fcntl(fd, F_OFD_SETLK, &l);
}

bool RangeLockedByOthers(int fd, off_t start, off_t length) {
  flock l = MakeLock(F_WRLCK, start, length);
  // The kernel overwrites l with a lock that stands in the way, or sets its type to F_UNLCK when
  // there is none. A failed query also reads as not locked.
  if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

CreatorLock::CreatorLock(CreatorLock&& other) noexcept { *this = std::move(other); }

CreatorLock& CreatorLock::operator=(CreatorLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

DWORD CreatorLock::Acquire(const fs::path& lockFile) {
  Release();
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return WinErrorFromErrno(errno);
    if (!TryLockRange(fd.get(), true, 0, 1)) {
      const int err = errno;
      return (err == EAGAIN || err == EACCES) ? ERROR_ALREADY_EXISTS : WinErrorFromErrno(err);
    }
    // The file may have been removed by its previous holder between our
    // open and our lock: hold the lock only on the file that the name shows.
    struct stat held {}, named {};
    // Say we open inode 10 and its holder then unlinks and closes it: our lock succeeds on a file
    // that has lost its name. The stat then fails or shows another inode, and the next round opens
    // the name afresh.
    if (::fstat(fd.get(), &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      fd_ = std::move(fd);
      path_ = lockFile;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_BUSY;
}

// The unlink must come before the lock goes. The other way round, a new creator could lock the
// file in between and then lose its name to our unlink.
void CreatorLock::Release() {
  if (!fd_) return;
  ::unlink(path_.c_str());
  fd_.reset();
  path_.clear();
}

bool CreatorLock::IsHeld(const fs::path& lockFile) {
  const UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && RangeLockedByOthers(fd.get(), 0, 1);
}

}  // namespace ktr::ipc
