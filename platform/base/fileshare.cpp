#include "platform/base/fileshare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/time.h"

namespace fs = std::filesystem;

namespace ktr {
namespace {

// Bytes of the lock file. The guard is held alone while an open checks and
// takes its claims; the others are held shared by every open that claims them.
constexpr off_t kGuard = 0;
enum Right : off_t { kRead = 0, kWrite = 1, kDelete = 2 };
constexpr off_t AccessByte(Right r) { return 1 + r; }
constexpr off_t DenyByte(Right r) { return 4 + r; }
constexpr off_t kFirstClaim = 1;
constexpr off_t kClaimCount = 6;

// The guard is held for a few system calls only; a holder that dies lets it go.
constexpr auto kGuardPause = std::chrono::microseconds(200);
constexpr int kGuardTries = 25000;  // about five seconds

constexpr Right kRights[] = {kRead, kWrite, kDelete};

// One read or write moves at most what its DWORD count can say.
constexpr size_t kMaxTransfer = 0xFFFFFFFFu;

bool HasAccess(DWORD access, Right r) {
  switch (r) {
    case kRead: return access & GENERIC_READ;
    case kWrite: return access & GENERIC_WRITE;
    case kDelete: return access & DELETE;
  }
  return false;
}

bool Shares(DWORD share, Right r) {
  switch (r) {
    case kRead: return share & FILE_SHARE_READ;
    case kWrite: return share & FILE_SHARE_WRITE;
    case kDelete: return share & FILE_SHARE_DELETE;
  }
  return false;
}

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// True when another open description holds a lock on the byte.
bool Claimed(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) == -1) return true;
  return fl.l_type != F_UNLCK;
}

bool TakeGuard(int fd) {
  for (int i = 0; i < kGuardTries; ++i) {
    if (SetLock(fd, F_WRLCK, kGuard, 1) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    std::this_thread::sleep_for(kGuardPause);
  }
  return false;
}

void DropGuard(int fd) { SetLock(fd, F_UNLCK, kGuard, 1); }

bool SameFile(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fs::path LockPathFor(const struct stat& st) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return RuntimeDir() / "share" / name;
}

// Opens the lock file and takes its guard; the lock file may be removed by
// the last user between our open and our guard, so check it is still the one
// the path names. Holds nothing, with errno set, on failure.
UniqueFd OpenLockFileGuarded(const fs::path& lockPath) {
  std::error_code ec;
  // Every account of the system takes part in the convention: the folder is
  // open to all (sticky, like /tmp) and so are the lock files, which hold no data.
  if (fs::create_directories(lockPath.parent_path(), ec)) chmod(lockPath.parent_path().c_str(), 01777);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never through a link: another account could plant one to the file
    // whose mode the fchmod below would change.
    UniqueFd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fd;
    fchmod(fd.get(), 0666);  // fails harmlessly on another account's lock file
    if (!TakeGuard(fd.get())) {
      errno = EWOULDBLOCK;
      return {};
    }
    if (SameFile(fd.get(), lockPath)) return fd;
  }
  errno = EWOULDBLOCK;
  return {};
}

DWORD OpenError(int err, const fs::path& path) {
  if (err == ENOENT) {
    std::error_code ec;
    fs::path parent = path.parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  if (err == EISDIR) return ERROR_ACCESS_DENIED;
  if (err == ELOOP) return ERROR_CANT_ACCESS_FILE;
  return WinErrorFromErrno(err);
}

// Where an open that can change a file opens it: the folder, reached from
// the system root one name at a time without following a link, and the
// file's name in it. A path outside the root (or not absolute) is opened as
// it is, only its last name kept from being a link.
struct Place {
  UniqueFd folder;  // none: open the path itself
  std::string name;

  int Open(const fs::path& path, int flags, mode_t mode = 0) const {
    return folder ? openat(folder.get(), name.c_str(), flags, mode) : open(path.c_str(), flags, mode);
  }
};

// 0 with the place, or the error: 1920 for a link on the way, 3 for a
// folder that is missing or no folder.
DWORD FindPlace(const fs::path& path, Place& place) {
  const fs::path root = SystemRoot().lexically_normal();
  const fs::path rel = path.lexically_normal().lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return 0;
  std::vector<std::string> names;
  for (const fs::path& name : rel) names.push_back(name.string());
  if (names.back().empty() || names.back() == "." || names.back() == "..") return 0;
  UniqueFd folder(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 0;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(openat(folder.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      struct stat st {};
      if (fstatat(folder.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ERROR_CANT_ACCESS_FILE;
      return ERROR_PATH_NOT_FOUND;
    }
    folder = std::move(next);
  }
  place.folder = std::move(folder);
  place.name = names.back();
  return 0;
}

DWORD Done(DWORD result) {
  SetLastError(result);
  return result;
}

}  // namespace

SharedFile::SharedFile(SharedFile&& other) noexcept { *this = std::move(other); }

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    lockFd_ = std::move(other.lockFd_);
    access_ = std::exchange(other.access_, 0);
    lockPath_ = std::move(other.lockPath_);
    other.lockPath_.clear();
  }
  return *this;
}

void SharedFile::Release() {
  if (lockFd_) {
    // The last open of a file removes its lock file, under the guard so that
    // no open is checking against it meanwhile.
    SetLock(lockFd_.get(), F_UNLCK, kFirstClaim, kClaimCount);
    if (SetLock(lockFd_.get(), F_WRLCK, kGuard, 1) == 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = kFirstClaim;
      fl.l_len = kClaimCount;
      if (fcntl(lockFd_.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK &&
          SameFile(lockFd_.get(), lockPath_)) {
        unlink(lockPath_.c_str());
      }
    }
    lockFd_.reset();
  }
}

void SharedFile::Close() {
  fd_.reset();
  Release();
  access_ = 0;
  lockPath_.clear();
}

DWORD SharedFile::Open(const fs::path& path, DWORD access, DWORD share, DWORD disposition, NewFileAccess created) {
  Close();
  const mode_t newMode = created == NewFileAccess::OwnerOnly ? 0600 : 0666;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return Done(ERROR_INVALID_PARAMETER);
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) return Done(ERROR_INVALID_PARAMETER);

  if (path.empty()) return Done(ERROR_BAD_PATHNAME);

  int mode = O_RDONLY;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) mode = O_RDWR;
  else if (access & GENERIC_WRITE) mode = O_WRONLY;
  mode |= O_CLOEXEC | O_NOCTTY;
  // An open that neither reads nor writes (a deletion check) needs no read permission.
  if (!(access & (GENERIC_READ | GENERIC_WRITE)) && disposition == OPEN_EXISTING) mode = O_PATH | O_CLOEXEC;

  // An open that can change the file (write, delete, create or empty it)
  // follows no symbolic link: a log or trace named after a link (to a
  // program of the install folder, to a file outside the root) is refused,
  // and so is a folder on the way that is a link.
  Place place;
  if ((access & (GENERIC_WRITE | DELETE)) || disposition != OPEN_EXISTING) {
    mode |= O_NOFOLLOW;
    if (const DWORD error = FindPlace(path, place); error != 0) return Done(error);
  }

  // Find or create the file without changing it: truncation waits until the
  // sharing check has passed.
  UniqueFd fd;
  bool existed = false;
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    if (disposition == CREATE_NEW) {
      fd.reset(place.Open(path, mode | O_CREAT | O_EXCL, newMode));
      if (!fd) return Done(errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(errno, path));
      break;
    }
    fd.reset(place.Open(path, mode));
    if (fd) {
      existed = true;
      break;
    }
    if (errno != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      return Done(OpenError(errno, path));
    }
    fd.reset(place.Open(path, mode | O_CREAT | O_EXCL, newMode));
    if (!fd && errno != EEXIST) return Done(OpenError(errno, path));
    // EEXIST: created by someone else just now; open it as existing.
  }
  if (!fd) return Done(ERROR_SHARING_VIOLATION);

  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Done(WinErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return Done(ERROR_ACCESS_DENIED);

  fs::path lockPath = LockPathFor(st);
  UniqueFd lockFd = OpenLockFileGuarded(lockPath);
  if (!lockFd) return Done(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : OpenError(errno, lockPath));

  bool conflict = false;
  for (Right r : kRights) {
    if (HasAccess(access, r) && Claimed(lockFd.get(), DenyByte(r))) conflict = true;
    if (!Shares(share, r) && Claimed(lockFd.get(), AccessByte(r))) conflict = true;
  }
  bool claimed = !conflict;
  for (Right r : kRights) {
    if (!claimed) break;
    if (HasAccess(access, r) && SetLock(lockFd.get(), F_RDLCK, AccessByte(r), 1) != 0) claimed = false;
    if (!Shares(share, r) && SetLock(lockFd.get(), F_RDLCK, DenyByte(r), 1) != 0) claimed = false;
  }

  fd_ = std::move(fd);
  lockFd_ = std::move(lockFd);
  lockPath_ = lockPath;
  access_ = access;
  if (!claimed) {
    Close();  // drops the guard and any claim taken
    return Done(ERROR_SHARING_VIOLATION);
  }
  DropGuard(lockFd_.get());

  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    int rc;
    if (access & GENERIC_WRITE) {
      rc = ftruncate(fd_.get(), 0);
    } else {
      // CREATE_ALWAYS for reading still empties the file.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      const UniqueFd writable(open(self.c_str(), O_WRONLY | O_CLOEXEC));
      rc = writable ? ftruncate(writable.get(), 0) : -1;
    }
    if (rc != 0) {
      int err = errno;
      Close();
      return Done(WinErrorFromErrno(err));
    }
  }
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

DWORD SharedFile::Read(std::span<std::byte> buffer, DWORD& bytesRead) {
  bytesRead = 0;
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  if (!(access_ & GENERIC_READ)) return Done(ERROR_ACCESS_DENIED);
  if (buffer.size() > kMaxTransfer) buffer = buffer.first(kMaxTransfer);
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = read(fd_.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytesRead = static_cast<DWORD>(done);
      return Done(WinErrorFromErrno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytesRead = static_cast<DWORD>(done);
  return ERROR_SUCCESS;
}

DWORD SharedFile::Write(std::span<const std::byte> data, DWORD& bytesWritten) {
  bytesWritten = 0;
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  if (!(access_ & GENERIC_WRITE)) return Done(ERROR_ACCESS_DENIED);
  if (data.size() > kMaxTransfer) return Done(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytesWritten = static_cast<DWORD>(done);
      return Done(WinErrorFromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  bytesWritten = static_cast<DWORD>(done);
  return ERROR_SUCCESS;
}

DWORD SharedFile::WriteAt(ULONGLONG offset, std::span<const std::byte> data, DWORD& bytesWritten) {
  bytesWritten = 0;
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  if (!(access_ & GENERIC_WRITE)) return Done(ERROR_ACCESS_DENIED);
  if (data.size() > kMaxTransfer ||
      offset > static_cast<ULONGLONG>(std::numeric_limits<off_t>::max()) - data.size())
    return Done(ERROR_INVALID_PARAMETER);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      bytesWritten = static_cast<DWORD>(done);
      return Done(WinErrorFromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  bytesWritten = static_cast<DWORD>(done);
  return ERROR_SUCCESS;
}

DWORD SharedFile::Seek(LONGLONG distance, DWORD method, ULONGLONG* newPosition) {
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Done(ERROR_INVALID_PARAMETER);
  }
  off_t base = 0;
  if (whence != SEEK_SET) {
    base = lseek(fd_.get(), 0, whence);
    if (base < 0) return Done(WinErrorFromErrno(errno));
  }
  if (distance < 0 && base < -distance) return Done(ERROR_NEGATIVE_SEEK);
  if (distance > 0 && base > std::numeric_limits<off_t>::max() - distance) return Done(ERROR_INVALID_PARAMETER);
  off_t pos = lseek(fd_.get(), base + distance, SEEK_SET);
  if (pos < 0) return Done(WinErrorFromErrno(errno));
  if (newPosition) *newPosition = static_cast<ULONGLONG>(pos);
  return ERROR_SUCCESS;
}

DWORD SharedFile::Size(ULONGLONG& size) const {
  size = 0;
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return Done(WinErrorFromErrno(errno));
  size = static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD SharedFile::SetEnd() {
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  if (!(access_ & GENERIC_WRITE)) return Done(ERROR_ACCESS_DENIED);
  off_t pos = lseek(fd_.get(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd_.get(), pos) != 0) return Done(WinErrorFromErrno(errno));
  return ERROR_SUCCESS;
}

DWORD SharedFile::Flush() {
  if (!fd_) return Done(ERROR_INVALID_HANDLE);
  if (fdatasync(fd_.get()) != 0 && errno != EINVAL) return Done(WinErrorFromErrno(errno));
  return ERROR_SUCCESS;
}

DWORD OpenSharedRetry(SharedFile& file, const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                      DWORD retryMs, DWORD totalMs, DWORD* waited) {
  DWORD sum = 0;
  DWORD result = file.Open(path, access, share, disposition);
  while (result == ERROR_SHARING_VIOLATION && retryMs > 0 && static_cast<ULONGLONG>(sum) + retryMs <= totalMs) {
    Sleep(retryMs);
    sum += retryMs;
    result = file.Open(path, access, share, disposition);
  }
  if (waited) *waited = sum;
  return result;
}

DWORD DeleteSharedFile(const fs::path& path) {
  SharedFile probe;
  DWORD result = probe.Open(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (result != ERROR_SUCCESS) return result;
  if (unlink(path.c_str()) != 0) return Done(WinErrorFromErrno(errno));
  return ERROR_SUCCESS;
}

}  // namespace ktr
