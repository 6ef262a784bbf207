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
