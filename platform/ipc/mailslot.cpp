#include "platform/ipc/mailslot.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>
#include <utility>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/ipc/local_socket.h"
#include "platform/ipc/object_names.h"

namespace fs = std::filesystem;

namespace ktr {
namespace ipc {

// A writer waits this long for room in a reader's full queue.
constexpr std::chrono::seconds kWriteWait{2};

namespace {

constexpr std::string_view kMailslotPrefix = "\\\\.\\mailslot\\";
// Messages the reader has taken from its socket but nobody has read yet are
// held up to this many bytes; beyond it writers wait (and then get 8).
constexpr size_t kQueueLimit = 32u * 1024 * 1024;

// The socket's file name for a mailslot name, or nothing when the name is
// not "\\.\mailslot\<path>".
std::optional<std::string> SlotFileName(std::string_view name) {
  if (name.size() <= kMailslotPrefix.size()) return std::nullopt;
  // Letters compare without regard to case; the second byte of a
  // double-byte (code page 932) character is left as it is, so that two
  // different characters never meet.
  std::string lowered(name);
  for (size_t i = 0; i < lowered.size(); ++i) {
    const auto b = static_cast<unsigned char>(lowered[i]);
    if (IsAnsiLeadByte(b)) {
      ++i;
    } else if (b >= 'A' && b <= 'Z') {
      lowered[i] = static_cast<char>(b - 'A' + 'a');
    }
  }
  if (lowered.compare(0, kMailslotPrefix.size(), kMailslotPrefix) != 0) return std::nullopt;
  return EscapeName(std::string_view(lowered).substr(kMailslotPrefix.size()), 80);
}

fs::path SlotDir() { return RuntimeDir() / "mailslot"; }

// The socket file of a reader: each reader binds a file of its own, put in
// place by a rename, so that a later reader's file differs in inode (the
// earlier one still stood when it was made) or, when the earlier reader had
// removed its file, at least in the time of its change.
std::optional<MailslotWriter::ReaderId> ReaderIdOf(const std::string& file) {
  struct stat st {};
  if (::stat((SlotDir() / file).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return MailslotWriter::ReaderId{st.st_dev, st.st_ino, st.st_ctim};
}

bool SameReader(const MailslotWriter::ReaderId& a, const MailslotWriter::ReaderId& b) {
  return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

}  // namespace

// A receive buffer of the calling thread, for the part of a message that
// does not fit a reader's buffer and for the drains. It is never filled
// beforehand, so its pages cost nothing until a long message comes.
std::span<std::byte> Scratch() {
  constexpr size_t kSize = kMailslotMessageLimit + 1;
  thread_local const std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kSize);
  return {buffer.get(), kSize};
}

class MailslotReaderImpl;

// One thread of the process drains every mailslot whose reader is away
// (below): it waits on all their sockets at once, each armed for one
// wake-up at a time, and serves a reader under the lock of its table, so
// that a reader that has left the table is never touched again. A reader
// that has just read is not armed at once (it is likely back soon): it asks
// to be looked at a moment later, once for a whole stream of reads, and the
// drainer arms its socket only when it has stayed away.
class Drainer {
 public:
  static Drainer* Get() {
    static Drainer* const drainer = Start();
    return drainer;
  }
  std::uint64_t Add(MailslotReaderImpl* reader) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = nextId_++;
    readers_.emplace(id, reader);
    return id;
  }
  // Once it returns, the reader is not served any more.
  void Remove(std::uint64_t id, int fd) {
    std::lock_guard lock(mu_);
    readers_.erase(id);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  // Wakes the drainer once when the socket has something to read.
  bool Arm(int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    return errno == ENOENT && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // Asks for the reader to be served a moment from now (kReaderGrace).
  // Takes no lock but its own: a reader calls it holding its own.
  void Watch(std::uint64_t id) {
    bool wake = false;
    {
      std::lock_guard lock(watchMu_);
      wake = watch_.empty();
      watch_.push_back(id);
    }
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static Drainer* Start() {
    // Made once and never taken down: readers of any static lifetime may
    // still use it while the process ends.
    auto* d = new Drainer;
    d->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    d->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (!d->epoll_ || !d->wake_ || ::epoll_ctl(d->epoll_.get(), EPOLL_CTL_ADD, d->wake_.get(), &ev) != 0) {
      delete d;
      return nullptr;
    }
    try {
      std::thread([d] { d->Loop(); }).detach();
    } catch (const std::system_error&) {
      delete d;
      return nullptr;
    }
    return d;
  }
  void Loop();

  static constexpr std::uint64_t kWakeId = 0;  // the wake-up's event; readers count from 1
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd: Watch was called
  std::mutex mu_;  // the table; held while a reader is served
  std::map<std::uint64_t, MailslotReaderImpl*> readers_;
  std::uint64_t nextId_ = 1;
  std::mutex watchMu_;
  std::vector<std::uint64_t> watch_;  // readers to look at a moment from now
  // Readers to look at again at a time (the drainer thread's own).
  std::vector<std::pair<Clock::time_point, std::uint64_t>> later_;
};

// The reader takes messages from its socket itself while it reads: one copy,
// from the kernel into the caller's buffer, and no thread in between; a
// reader that waits sleeps in its receive, as on a bare socket. The kernel
// holds few datagrams for a socket, so while nobody reads (and a little after
// a read, when the reader will be back soon) the process's drainer moves what
// comes into a queue here, where writers find room; a read takes that queue
// first, so the order stays the order of the writes. Nothing is queued while
// a reader is inside Read: what comes then is the reader's, and the drainer
// is not woken for it.
class MailslotReaderImpl {
 public:
  ~MailslotReaderImpl() { Shutdown(); }

  DWORD Create(std::string_view name, DWORD maxMessageSize, DWORD readTimeout, bool anyAccount) {
    const auto file = SlotFileName(name);
    if (!file) return ERROR_INVALID_NAME;
    drainer_ = Drainer::Get();
    if (!drainer_) return ERROR_NOT_ENOUGH_MEMORY;
    // Others must reach the folder to write to an any-account mailslot; the
    // sockets' own modes say who may write.
    if (!EnsureDir(SlotDir(), 0755)) return ERROR_PATH_NOT_FOUND;
    // The creator's lock makes the name ours; a socket left by a reader
    // that died is replaced.
    if (DWORD err = creator_.Acquire(SlotDir() / (*file + ".lock")); err != ERROR_SUCCESS) return err;
    sock_ = BoundSocket::Bind(SlotDir(), *file, SocketKind::Datagram, anyAccount ? 0666 : 0600);
    if (!sock_.valid()) return Fail(errno);
    int rcvbuf = 4 * 1024 * 1024;
    ::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    maxMessageSize_ = maxMessageSize == 0 || maxMessageSize > kMailslotMessageLimit ? kMailslotMessageLimit
                                                                                      : maxMessageSize;
    declaredMax_ = maxMessageSize;
    readTimeout_ = readTimeout;
    drainId_ = drainer_->Add(this);
    bool armed = false;
    {
      std::lock_guard lock(m_);
      ArmLocked();
      armed = armed_;
    }
    return armed ? ERROR_SUCCESS : Fail(errno);
  }

  DWORD Read(std::span<std::byte> buffer, DWORD& bytesRead, MailslotSender* sender, MailslotMessage* whole) {
    bytesRead = 0;
    std::unique_lock lock(m_);
    const DWORD timeout = readTimeout_;
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // One thread at a time takes from the socket (the socket's receive
    // time-out is its own); another reader waits its turn within its time-out.
    std::unique_lock receiving(receiveMu_, std::defer_lock);
    if (!receiving.try_lock()) {
      if (timeout == MAILSLOT_WAIT_FOREVER) {
        receiving.lock();
      } else if (timeout == 0 || !receiving.try_lock_until(deadline)) {
        return ERROR_SEM_TIMEOUT;
      }
    }
    lock.lock();
    if (!queue_.empty()) {
      const DWORD result = TakeQueued(buffer, bytesRead, sender, whole);
      lastRead_ = std::chrono::steady_clock::now();
      LeaveLocked();  // (the queue may have had no room)
      return result;
    }
    // A socket armed still (its reader was away) wakes the drainer once at
    // most while this reader takes from it; the drainer leaves it alone.
    ++readers_;
    lock.unlock();
    const DWORD result = TakeFromSocket(buffer, bytesRead, sender, whole, timeout, deadline);
    lock.lock();
    lastRead_ = std::chrono::steady_clock::now();
    if (--readers_ == 0) LeaveLocked();
    return result;
  }

  MailslotInfo Info() {
    std::lock_guard lock(m_);
    // Take what the socket holds first, so that every message whose write
    // has returned is counted; while a reader is inside Read, what comes is
    // its own and goes straight to it.
    if (readers_ == 0) DrainLocked();
    MailslotInfo info;
    info.maxMessageSize = declaredMax_;
    info.nextSize = queue_.empty() ? MAILSLOT_NO_MESSAGE : static_cast<DWORD>(queue_.front().data.size());
    info.messageCount = static_cast<DWORD>(queue_.size());
    info.readTimeout = readTimeout_;
    return info;
  }

  void SetReadTimeout(DWORD timeout) {
    std::lock_guard lock(m_);
    readTimeout_ = timeout;
  }

  // On the drainer's thread, under its table's lock: the socket woke it
  // (`fired`: it is not armed any more), or the reader asked to be looked at.
  // Drains the socket and arms it unless a reader is or was just here; gives
  // the time to look again when one was.
  std::optional<std::chrono::steady_clock::time_point> Serve(bool fired) {
    std::lock_guard lock(m_);
    if (fired) armed_ = false;
    if (stopping_) return std::nullopt;
    if (readers_ > 0) {
      watched_ = false;  // the reader asks again as it leaves
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRead_ < kReaderGrace) {
      if (!armed_) watched_ = true;
      return watched_ ? std::optional(lastRead_ + kReaderGrace) : std::nullopt;
    }
    watched_ = false;
    DrainLocked();
    ArmLocked();
    return std::nullopt;
  }

  // A reader that read this recently is taken to be coming back: the drainer
  // leaves the socket to it.
  static constexpr std::chrono::milliseconds kReaderGrace{5};

 private:

  DWORD Fail(int err) {
    DWORD code = WinErrorFromErrno(err);
    Shutdown();
    return code;
  }

  void Shutdown() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    if (drainId_ != 0) drainer_->Remove(drainId_, sock_.fd());
    drainId_ = 0;
    sock_.Close();
    creator_.Release();
  }

  // With m_ held: lets the drainer wake for the socket, unless a reader is
  // inside Read or the queue has no room (a read that takes from it has the
  // socket looked at again).
  void ArmLocked() {
    if (armed_ || stopping_ || readers_ > 0 || queuedBytes_ >= kQueueLimit || drainId_ == 0) return;
    armed_ = drainer_->Arm(sock_.fd(), drainId_);
  }

  // With m_ held, the last reader leaving Read: the drainer looks at the
  // socket a moment later (once for a stream of reads), unless it is armed.
  void LeaveLocked() {
    if (armed_ || watched_ || stopping_ || readers_ > 0 || drainId_ == 0) return;
    watched_ = true;
    drainer_->Watch(drainId_);
  }

  // With m_ held: the first queued message, into the caller's buffer or whole.
  DWORD TakeQueued(std::span<std::byte> buffer, DWORD& bytesRead, MailslotSender* sender, MailslotMessage* whole) {
    MailslotMessage& next = queue_.front();
    if (whole) {
      *whole = std::move(next);
      bytesRead = static_cast<DWORD>(whole->data.size());
    } else {
      if (next.data.size() > buffer.size()) return ERROR_INSUFFICIENT_BUFFER;
      // An empty message has no bytes (nor storage) to copy.
      if (!next.data.empty()) std::memcpy(buffer.data(), next.data.data(), next.data.size());
      bytesRead = static_cast<DWORD>(next.data.size());
      if (sender) *sender = next.sender;
    }
    queuedBytes_ -= bytesRead;
    queue_.pop_front();
    return ERROR_SUCCESS;
  }

  static MailslotSender SenderOf(const ReceivedDatagram& got) {
    MailslotSender s;
    if (got.sender) {
      s.processId = static_cast<DWORD>(got.sender->processId);
      s.userId = static_cast<DWORD>(got.sender->userId);
    }
    return s;
  }

  // With receiveMu_ held, as a reader (readers_ counts it), the queue empty:
  // the next message from the socket, straight into the caller's buffer (what
  // does not fit goes on into the thread's scratch buffer and the message is
  // queued whole, for a larger buffer), waiting for it until the deadline.
  DWORD TakeFromSocket(std::span<std::byte> buffer, DWORD& bytesRead, MailslotSender* sender,
                       MailslotMessage* whole, DWORD timeout, std::chrono::steady_clock::time_point deadline) {
    const std::span<std::byte> first = whole ? std::span<std::byte>() : buffer;
    const std::span<std::byte> scratch = Scratch();
    const std::span<std::byte> rest =
        scratch.first(first.size() > kMailslotMessageLimit ? 1 : kMailslotMessageLimit + 1 - first.size());
    for (;;) {
      bool wait = timeout != 0;
      if (wait && !SetSocketWait(timeout, deadline)) return ERROR_SEM_TIMEOUT;
      const std::optional<ReceivedDatagram> got = ReceiveDatagram(sock_.fd(), first, rest, wait);
      if (!got) {
        if (timeout == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return ERROR_SEM_TIMEOUT;
        continue;  // the deadline is looked at again
      }
      // A message above the mailslot's limit is not delivered.
      if (got->truncated || got->size > maxMessageSize_) continue;
      if (whole) {
        whole->data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(got->size));
        whole->sender = SenderOf(*got);
        bytesRead = static_cast<DWORD>(got->size);
        return ERROR_SUCCESS;
      }
      if (got->size <= first.size()) {
        bytesRead = static_cast<DWORD>(got->size);
        if (sender) *sender = SenderOf(*got);
        return ERROR_SUCCESS;
      }
      // Too long for this buffer: it stays first in line.
      MailslotMessage message;
      message.sender = SenderOf(*got);
      message.data.reserve(got->size);
      message.data.insert(message.data.end(), first.begin(), first.end());
      message.data.insert(message.data.end(), rest.begin(),
                          rest.begin() + static_cast<std::ptrdiff_t>(got->size - first.size()));
      std::lock_guard lock(m_);
      queuedBytes_ += got->size;
      queue_.push_front(std::move(message));
      return ERROR_INSUFFICIENT_BUFFER;
    }
  }

  // With receiveMu_ held: gives the socket's receive the time left before
  // the deadline (none for MAILSLOT_WAIT_FOREVER); false once it has passed.
  // The socket keeps the last time-out given, so a reader that reads with
  // the same time-out again and again sets it once.
  bool SetSocketWait(DWORD timeout, std::chrono::steady_clock::time_point deadline) {
    long long ms = 0;  // 0: no bound
    if (timeout != MAILSLOT_WAIT_FOREVER) {
      ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (ms <= 0) return false;
    }
    if (ms != socketWaitMs_) {
      const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
      if (::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
      socketWaitMs_ = ms;
    }
    return true;
  }

  // With m_ held and no reader inside Read: moves every datagram the socket
  // holds into the queue.
  void DrainLocked() {
    const std::span<std::byte> scratch = Scratch();
    while (queuedBytes_ < kQueueLimit) {
      const std::optional<ReceivedDatagram> got = ReceiveDatagram(sock_.fd(), scratch);
      if (!got) break;
      // A message above the mailslot's limit is not delivered.
      if (got->truncated || got->size > maxMessageSize_) continue;
      MailslotMessage message;
      message.sender = SenderOf(*got);
      const auto n = static_cast<std::ptrdiff_t>(got->size);
      message.data.assign(scratch.begin(), scratch.begin() + n);
      queuedBytes_ += got->size;
      queue_.push_back(std::move(message));
    }
  }

  Drainer* drainer_ = nullptr;
  std::uint64_t drainId_ = 0;  // its number in the drainer's table; 0 none
  CreatorLock creator_;
  BoundSocket sock_;
  size_t maxMessageSize_ = kMailslotMessageLimit;
  DWORD declaredMax_ = 0;

  std::timed_mutex receiveMu_;
  long long socketWaitMs_ = 0;   // the socket's receive time-out now (receiveMu_); 0 none

  std::mutex m_;
  std::deque<MailslotMessage> queue_;
  size_t queuedBytes_ = 0;
  DWORD readTimeout_ = 0;
  int readers_ = 0;  // threads taking from the socket in Read
  bool armed_ = false;  // the drainer wakes for the socket
  bool watched_ = false;  // the drainer will look at the socket (Watch)
  std::chrono::steady_clock::time_point lastRead_{};
  bool stopping_ = false;
};

void Drainer::Loop() {
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  std::vector<std::pair<std::uint64_t, bool>> due;  // reader, its socket fired
  for (;;) {
    int wait = -1;
    if (!later_.empty()) {
      const auto first = std::min_element(later_.begin(), later_.end())->first;
      wait = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count()));
    }
    const int n = ::epoll_wait(epoll_.get(), events, kEvents, wait);
    if (n < 0 && errno != EINTR) return;
    due.clear();
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;  // (a packed member: read, not bound to a reference)
      if (id != kWakeId) {
        due.emplace_back(id, true);
        continue;
      }
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      std::lock_guard lock(watchMu_);
      for (std::uint64_t w : watch_) later_.emplace_back(now + MailslotReaderImpl::kReaderGrace, w);
      watch_.clear();
    }
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->first <= now) {
        due.emplace_back(it->second, false);
        it = later_.erase(it);
      } else {
        ++it;
      }
    }
    std::lock_guard lock(mu_);
    for (const auto& [id, fired] : due) {
      const auto found = readers_.find(id);
      if (found == readers_.end()) continue;  // removed meanwhile
      if (const auto again = found->second->Serve(fired)) later_.emplace_back(*again, id);
    }
  }
}

}  // namespace ipc

MailslotReader::MailslotReader() = default;
MailslotReader::~MailslotReader() = default;
MailslotReader::MailslotReader(MailslotReader&&) noexcept = default;
MailslotReader& MailslotReader::operator=(MailslotReader&&) noexcept = default;

DWORD MailslotReader::Create(std::string_view name, DWORD maxMessageSize, DWORD readTimeout, bool anyAccount) {
  Close();
  auto impl = std::make_unique<ipc::MailslotReaderImpl>();
  DWORD err = impl->Create(name, maxMessageSize, readTimeout, anyAccount);
  if (err == ERROR_SUCCESS) impl_ = std::move(impl);
  return err;
}

bool MailslotReader::Valid() const { return impl_ != nullptr; }

DWORD MailslotReader::Read(std::span<std::byte> buffer, DWORD& bytesRead, MailslotSender* sender) {
  bytesRead = 0;
  if (!impl_) return ERROR_INVALID_HANDLE;
  return impl_->Read(buffer, bytesRead, sender, nullptr);
}

DWORD MailslotReader::Read(MailslotMessage& message) {
  if (!impl_) return ERROR_INVALID_HANDLE;
  DWORD bytesRead = 0;
  return impl_->Read({}, bytesRead, nullptr, &message);
}

MailslotInfo MailslotReader::Info() { return impl_ ? impl_->Info() : MailslotInfo{}; }

void MailslotReader::SetReadTimeout(DWORD readTimeout) {
  if (impl_) impl_->SetReadTimeout(readTimeout);
}

void MailslotReader::Close() { impl_.reset(); }

DWORD MailslotWriter::Open(std::string_view name) {
  Close();
  const auto file = ipc::SlotFileName(name);
  if (!file) return ERROR_INVALID_NAME;
  UniqueFd fd = ipc::ConnectLocal(ipc::SlotDir(), *file, ipc::SocketKind::Datagram, ipc::kNoDeadline);
  if (!fd) {
    switch (const int err = errno) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR: return ERROR_FILE_NOT_FOUND;
      case EACCES:
      case EPERM: return ERROR_ACCESS_DENIED;
      default: return WinErrorFromErrno(err);
    }
  }
  int sndbuf = 4 * static_cast<int>(kMailslotMessageLimit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // The reader just reached; a new reader made in between would only make
  // this writer find its reader gone a look too early.
  const auto id = ipc::ReaderIdOf(*file);
  if (!id) return ERROR_FILE_NOT_FOUND;
  fd_ = std::move(fd);
  file_ = *file;
  reader_ = *id;
  return ERROR_SUCCESS;
}

bool MailslotWriter::ReaderPresent() const {
  if (!fd_) return false;
  // A live reader takes a connection; a reader that was killed leaves its
  // file, which refuses it. The file must still be the one of our reader.
  if (!ipc::ConnectLocal(ipc::SlotDir(), file_, ipc::SocketKind::Datagram, ipc::kNoDeadline)) return false;
  const auto id = ipc::ReaderIdOf(file_);
  return id && ipc::SameReader(*id, reader_);
}

DWORD MailslotWriter::Write(std::span<const std::byte> message) {
  if (!fd_) return ERROR_INVALID_HANDLE;
  if (message.size() > kMailslotMessageLimit) return ERROR_INVALID_PARAMETER;
  const int err = ipc::SendDatagram(fd_.get(), message, ipc::DeadlineIn(ipc::kWriteWait));
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EPIPE:
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EAGAIN:
    case ENOBUFS:
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMSGSIZE: return ERROR_INVALID_PARAMETER;
    default: return WinErrorFromErrno(err);
  }
}

void MailslotWriter::Close() {
  fd_.reset();
  file_.clear();
  reader_ = {};
}

}  // namespace ktr

// Windows-style handles: each is an entry of a table, so that a stale or
// foreign handle gives ERROR_INVALID_HANDLE rather than a crash.
namespace {

struct SlotHandle {
  ktr::MailslotReader reader;
  ktr::MailslotWriter writer;
  bool isReader = false;
};

std::mutex& HandleLock() {
  static std::mutex m;
  return m;
}
std::map<HANDLE, std::shared_ptr<SlotHandle>>& Handles() {
  static std::map<HANDLE, std::shared_ptr<SlotHandle>> h;
  return h;
}

HANDLE Register(std::shared_ptr<SlotHandle> slot) {
  HANDLE h = slot.get();
  std::lock_guard lock(HandleLock());
  Handles()[h] = std::move(slot);
  return h;
}

std::shared_ptr<SlotHandle> Find(HANDLE h) {
  std::lock_guard lock(HandleLock());
  auto it = Handles().find(h);
  if (it == Handles().end()) return nullptr;
  return it->second;
}

BOOL Result(DWORD err) {
  SetLastError(err);
  return err == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace

HANDLE CreateMailslot(std::string_view name, DWORD maxMessageSize, DWORD readTimeout, bool anyAccount) {
  auto slot = std::make_shared<SlotHandle>();
  slot->isReader = true;
  if (DWORD err = slot->reader.Create(name, maxMessageSize, readTimeout, anyAccount); err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return Register(std::move(slot));
}

HANDLE OpenMailslotForWrite(std::string_view name) {
  auto slot = std::make_shared<SlotHandle>();
  if (DWORD err = slot->writer.Open(name); err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return Register(std::move(slot));
}

BOOL WriteMailslot(HANDLE h, const void* data, DWORD size, DWORD* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  auto slot = Find(h);
  if (!slot || slot->isReader) return Result(ERROR_INVALID_HANDLE);
  if (!data && size) return Result(ERROR_INVALID_PARAMETER);
  DWORD err = slot->writer.Write({static_cast<const std::byte*>(data), size});
  if (err == ERROR_SUCCESS && bytesWritten) *bytesWritten = size;
  return Result(err);
}

BOOL MailslotReaderPresent(HANDLE h) {
  auto slot = Find(h);
  if (!slot || slot->isReader) return Result(ERROR_INVALID_HANDLE);
  return Result(slot->writer.ReaderPresent() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
}

BOOL ReadMailslot(HANDLE h, void* buffer, DWORD size, DWORD* bytesRead, ktr::MailslotSender* sender) {
  if (bytesRead) *bytesRead = 0;
  auto slot = Find(h);
  if (!slot || !slot->isReader) return Result(ERROR_INVALID_HANDLE);
  if (!buffer && size) return Result(ERROR_INVALID_PARAMETER);
  DWORD read = 0;
  DWORD err = slot->reader.Read({static_cast<std::byte*>(buffer), size}, read, sender);
  if (bytesRead) *bytesRead = read;
  return Result(err);
}

BOOL GetMailslotInfo(HANDLE h, DWORD* maxMessageSize, DWORD* nextSize, DWORD* messageCount, DWORD* readTimeout) {
  auto slot = Find(h);
  if (!slot || !slot->isReader) return Result(ERROR_INVALID_HANDLE);
  const ktr::MailslotInfo info = slot->reader.Info();
  if (maxMessageSize) *maxMessageSize = info.maxMessageSize;
  if (nextSize) *nextSize = info.nextSize;
  if (messageCount) *messageCount = info.messageCount;
  if (readTimeout) *readTimeout = info.readTimeout;
  return Result(ERROR_SUCCESS);
}

BOOL SetMailslotInfo(HANDLE h, DWORD readTimeout) {
  auto slot = Find(h);
  if (!slot || !slot->isReader) return Result(ERROR_INVALID_HANDLE);
  slot->reader.SetReadTimeout(readTimeout);
  return Result(ERROR_SUCCESS);
}

BOOL CloseMailslot(HANDLE h) {
  if (h == nullptr) return Result(ERROR_SUCCESS);
  std::shared_ptr<SlotHandle> slot;
  {
    std::lock_guard lock(HandleLock());
    auto it = Handles().find(h);
    if (it == Handles().end()) return Result(ERROR_INVALID_HANDLE);
    slot = std::move(it->second);
    Handles().erase(it);
  }
  return Result(ERROR_SUCCESS);
}
