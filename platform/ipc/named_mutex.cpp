#include "platform/ipc/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/ipc/object_names.h"
#include "platform/sync/thread.h"

namespace fs = std::filesystem;

namespace ktr {
namespace ipc {
namespace {

// The lock file of a mutex: byte 0 is locked exclusively by the owning
// process; byte 1 is locked shared by every process that has the mutex open
// (so that "exists" means "open somewhere"). Its first 16 bytes hold the
// owner record, written under the byte-0 lock: "KMTX", then state (0 free,
// 1 owned), owner process id and owner thread id, little-endian.
constexpr off_t kOwnerByte = 0;
constexpr off_t kPresenceByte = 1;
constexpr size_t kRecordSize = 16;
constexpr DWORD kStateFree = 0;
constexpr DWORD kStateOwned = 1;

using bytes::GetLe32;
using bytes::PutLe32;

void WriteRecord(int fd, DWORD state) {
  std::array<std::byte, kRecordSize> rec{};
  std::memcpy(rec.data(), "KMTX", 4);
  PutLe32(rec.data() + 4, state);
  PutLe32(rec.data() + 8, state == kStateOwned ? static_cast<DWORD>(::getpid()) : 0);
  PutLe32(rec.data() + 12, state == kStateOwned ? CurrentThreadId() : 0);
  ::pwrite(fd, rec.data(), rec.size(), 0);
}

DWORD ReadState(int fd) {
  std::array<std::byte, kRecordSize> rec{};
  if (::pread(fd, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) return kStateFree;
  if (std::memcmp(rec.data(), "KMTX", 4) != 0) return kStateFree;
  return GetLe32(rec.data() + 4);
}

}  // namespace

// One per mutex name in a process, shared by all of its handles: ownership
// belongs to a thread, whichever handle it waits with.
struct MutexState {
  UniqueFd fd;  // closing it lets both locks go; an owned record is then abandoned
  fs::path path;
  std::mutex lock;
  std::condition_variable released;
  DWORD ownerThread = 0;  // 0: no thread of this process owns or is taking it
  DWORD count = 0;        // recursion count of the owner; 0 while taking it
};

namespace {

std::mutex& TableLock() {
  static std::mutex m;
  return m;
}
std::map<fs::path, std::weak_ptr<MutexState>>& Table() {
  static std::map<fs::path, std::weak_ptr<MutexState>> t;
  return t;
}

fs::path LockFileOf(std::string_view name) {
  const ScopedName scoped = SplitScope(name);
  return RuntimeDir() / "mutex" / (scoped.scope + "." + EscapeName(scoped.rest) + ".lock");
}

enum class Mode { CreateOrOpen, OpenOnly };

// Finds or makes the process's state of a mutex. `existed` tells whether the
// mutex was open anywhere before.
std::shared_ptr<MutexState> Attach(std::string_view name, Mode mode, bool& existed) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const fs::path path = LockFileOf(name);
  std::lock_guard table(TableLock());
  if (auto it = Table().find(path); it != Table().end()) {
    if (auto s = it->second.lock()) {
      existed = true;
      return s;
    }
    Table().erase(it);
  }
  // Every account may make a "Global\" mutex, as every account may open
  // one: the folder is shared as /tmp is (sticky), the lock files of global
  // names are open to all, those of session names to their account only.
  if (!EnsureDir(path.parent_path(), 01777)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const bool global = SplitScope(name).scope == "g";
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (mode == Mode::CreateOrOpen ? O_CREAT : 0);
  UniqueFd file(::open(path.c_str(), flags, 0600));
  if (!file) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno));
    return nullptr;
  }
  const int fd = file.get();
  if (global) ::fchmod(fd, 0666);  // our own file, or one we may not change
  auto s = std::make_shared<MutexState>();
  s->fd = std::move(file);
  s->path = path;
  if (TryLockRange(fd, true, kPresenceByte, 1)) {
    // Open nowhere else: a new mutex. Nobody can own it, whatever an
    // earlier holder's record says.
    if (mode == Mode::OpenOnly) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    WriteRecord(fd, kStateFree);
    existed = false;
    TryLockRange(fd, false, kPresenceByte, 1);  // turns the probe into a shared hold
  } else {
    existed = true;
    if (!LockRangeWait(fd, false, kPresenceByte, 1)) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  Table()[path] = s;
  return s;
}

}  // namespace
}  // namespace ipc

NamedMutex::~NamedMutex() { Close(); }
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;

NamedMutex NamedMutex::Create(std::string_view name, bool initialOwner) {
  NamedMutex m;
  bool existed = false;
  m.state_ = ipc::Attach(name, ipc::Mode::CreateOrOpen, existed);
  if (!m.state_) return m;
  if (!existed && initialOwner) m.Wait(INFINITE);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return m;
}

NamedMutex NamedMutex::Open(std::string_view name) {
  NamedMutex m;
  bool existed = false;
  m.state_ = ipc::Attach(name, ipc::Mode::OpenOnly, existed);
  if (m.state_) SetLastError(ERROR_SUCCESS);
  return m;
}

DWORD NamedMutex::Wait(DWORD milliseconds) {
  if (!state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  const DWORD me = CurrentThreadId();
  ipc::MutexState& s = *state_;
  {
    std::unique_lock lock(s.lock);
    if (s.ownerThread == me && s.count > 0) {
      ++s.count;
      return WAIT_OBJECT_0;
    }
    // Threads of this process take turns; the one that gets the turn takes
    // the file lock.
    auto free = [&] { return s.ownerThread == 0; };
    if (forever) s.released.wait(lock, free);
    else if (!s.released.wait_until(lock, deadline, free)) return WAIT_TIMEOUT;
    s.ownerThread = me;
    s.count = 0;
  }
  // The file lock has no timed wait: try it, backing off from 1 to 10 ms.
  auto pause = std::chrono::milliseconds(1);
  while (!ipc::TryLockRange(s.fd.get(), true, ipc::kOwnerByte, 1)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      DWORD err = WinErrorFromErrno(errno);
      std::lock_guard lock(s.lock);
      s.ownerThread = 0;
      s.released.notify_one();
      SetLastError(err);
      return WAIT_FAILED;
    }
    auto now = Clock::now();
    if (!forever && now >= deadline) {
      std::lock_guard lock(s.lock);
      s.ownerThread = 0;
      s.released.notify_one();
      return WAIT_TIMEOUT;
    }
    auto step = forever ? pause : std::min<Clock::duration>(pause, deadline - now);
    std::this_thread::sleep_for(step);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  const bool abandoned = ipc::ReadState(s.fd.get()) == ipc::kStateOwned;
  ipc::WriteRecord(s.fd.get(), ipc::kStateOwned);
  std::lock_guard lock(s.lock);
  s.count = 1;
  return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

bool NamedMutex::Release() {
  if (!state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ipc::MutexState& s = *state_;
  std::lock_guard lock(s.lock);
  if (s.ownerThread != CurrentThreadId() || s.count == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--s.count == 0) {
    ipc::WriteRecord(s.fd.get(), ipc::kStateFree);
    ipc::UnlockRange(s.fd.get(), ipc::kOwnerByte, 1);
    s.ownerThread = 0;
    s.released.notify_one();
  }
  return true;
}

void NamedMutex::Close() {
  if (!state_) return;
  std::lock_guard table(ipc::TableLock());
  state_.reset();  // the last handle of the process closes the lock file
}

}  // namespace ktr
