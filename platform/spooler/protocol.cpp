#include "platform/spooler/protocol.h"

#include <chrono>

#include "platform/base/root.h"

namespace ktr::spooler::wire {
namespace {
// Once a message has started, the rest of it (or a send) must get through
// within this time.
constexpr std::chrono::seconds kTransferWait{30};
}  // namespace

std::filesystem::path SocketDir() { return ktr::RuntimeDir(); }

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

bool SendMessage(int fd, std::span<const BYTE> payload) {
  if (payload.size() > kMaxMessage) return false;
  BYTE head[4];
  bytes::PutLe32(head, static_cast<DWORD>(payload.size()));
  const ipc::Deadline deadline = ipc::DeadlineIn(kTransferWait);
  return ipc::SendAll(fd, std::as_bytes(std::span(head)), deadline) == ipc::Transfer::Done &&
         ipc::SendAll(fd, std::as_bytes(payload), deadline) == ipc::Transfer::Done;
}

bool ReceiveMessage(int fd, std::vector<BYTE>& payload, ipc::Deadline start, int stopFd) {
  if (ipc::WaitReadable(fd, start, stopFd) != ipc::Transfer::Done) return false;
  const ipc::Deadline deadline = ipc::DeadlineIn(kTransferWait);
  BYTE head[4];
  if (ipc::ReceiveAll(fd, std::as_writable_bytes(std::span(head)), deadline) != ipc::Transfer::Done) return false;
  const DWORD len = bytes::GetLe32(head);
  if (len > kMaxMessage) return false;
  payload.assign(len, 0);
  return ipc::ReceiveAll(fd, std::as_writable_bytes(std::span(payload)), deadline) == ipc::Transfer::Done;
}

}  // namespace ktr::spooler::wire
