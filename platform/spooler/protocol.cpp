#include "platform/spooler/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/base/root.h"

namespace ktr::spooler::wire {
namespace {
// Once a message has started, the rest of it (or a send) must get through
// within this time.
constexpr int kTransferTimeoutMs = 30000;

long long Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until fd is readable (or stopFd readable, or the deadline passes).
bool WaitReadable(int fd, int timeoutMs, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int n = stopFd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(p, n, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    if (n == 2 && p[1].revents) return false;
    return true;
  }
}

bool ReadExact(int fd, BYTE* out, size_t len, int firstTimeoutMs, int stopFd) {
  size_t got = 0;
  long long deadline = Now() + kTransferTimeoutMs;
  while (got < len) {
    int timeout;
    if (got == 0 && firstTimeoutMs != -2) {
      timeout = firstTimeoutMs;
    } else {
      long long left = deadline - Now();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    if (!WaitReadable(fd, timeout, got == 0 ? stopFd : -1)) return false;
    ssize_t n = ::recv(fd, out + got, len - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

std::filesystem::path SocketPath() { return ktr::RuntimeDir() / "spooler.sock"; }

void Put(ByteWriter& w, const PrinterView& v) {
  for (const auto* s : {&v.serverName, &v.name, &v.port, &v.driver, &v.comment, &v.location, &v.datatype})
    w.Str(*s);
  w.U32(v.attributes);
  w.U32(v.priority);
  w.U32(v.status);
  w.U32(v.jobs);
}

bool Get(ByteReader& r, PrinterView& v) {
  for (auto* s : {&v.serverName, &v.name, &v.port, &v.driver, &v.comment, &v.location, &v.datatype})
    *s = r.Str();
  v.attributes = r.U32();
  v.priority = r.U32();
  v.status = r.U32();
  v.jobs = r.U32();
  return r.ok();
}

void Put(ByteWriter& w, const PortView& v) {
  w.Str(v.name);
  w.Str(v.monitor);
  w.Str(v.description);
  w.U32(v.type);
}

bool Get(ByteReader& r, PortView& v) {
  v.name = r.Str();
  v.monitor = r.Str();
  v.description = r.Str();
  v.type = r.U32();
  return r.ok();
}

void Put(ByteWriter& w, const JobView& v) {
  w.U32(v.id);
  for (const auto* s : {&v.printer, &v.machine, &v.user, &v.document, &v.datatype, &v.statusText, &v.driver})
    w.Str(*s);
  for (DWORD n : {v.status, v.priority, v.position, v.totalPages, v.pagesPrinted, v.size, v.time}) w.U32(n);
  w.Time(v.submitted);
}

bool Get(ByteReader& r, JobView& v) {
  v.id = r.U32();
  for (auto* s : {&v.printer, &v.machine, &v.user, &v.document, &v.datatype, &v.statusText, &v.driver})
    *s = r.Str();
  for (DWORD* n : {&v.status, &v.priority, &v.position, &v.totalPages, &v.pagesPrinted, &v.size, &v.time})
    *n = r.U32();
  v.submitted = r.Time();
  return r.ok();
}

void Put(ByteWriter& w, const std::optional<std::u16string>& s) {
  w.U8(s ? 1 : 0);
  if (s) w.Str(*s);
}

std::optional<std::u16string> GetOptStr(ByteReader& r) {
  if (r.U8() == 0) return std::nullopt;
  return r.Str();
}

void Put(ByteWriter& w, const std::optional<DWORD>& v) {
  w.U8(v ? 1 : 0);
  if (v) w.U32(*v);
}

std::optional<DWORD> GetOptU32(ByteReader& r) {
  if (r.U8() == 0) return std::nullopt;
  return r.U32();
}

bool SendMessage(int fd, const std::vector<BYTE>& payload) {
  if (payload.size() > kMaxMessage) return false;
  ByteWriter head;
  head.U32(static_cast<DWORD>(payload.size()));
  long long deadline = Now() + kTransferTimeoutMs;
  const std::vector<BYTE>* parts[] = {&head.bytes(), &payload};
  for (const std::vector<BYTE>* part : parts) {
    size_t sent = 0;
    while (sent < part->size()) {
      ssize_t n = ::send(fd, part->data() + sent, part->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        long long left = deadline - Now();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        continue;
      }
      return false;
    }
  }
  return true;
}

bool ReceiveMessage(int fd, std::vector<BYTE>& payload, int firstByteTimeoutMs, int stopFd) {
  BYTE head[4];
  if (!ReadExact(fd, head, 4, firstByteTimeoutMs, stopFd)) return false;
  const DWORD len = bytes::GetLe32(head);
  if (len > kMaxMessage) return false;
  payload.assign(len, 0);
  return len == 0 || ReadExact(fd, payload.data(), len, -2, -1);
}

}  // namespace ktr::spooler::wire
