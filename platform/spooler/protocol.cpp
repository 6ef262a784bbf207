#include "platform/spooler/protocol.h"

#include <chrono>
#include <cstring>

#include "platform/base/root.h"

namespace ktr::spooler::wire {
namespace {
// Once a message has started, the rest of it (or a send) must get through
// within this time.
constexpr std::chrono::seconds kTransferWait{30};
}  // namespace

std::filesystem::path SocketDir() { return ktr::RuntimeDir(); }

bool SendMessage(int fd, std::span<const BYTE> payload) { return SendMessage(fd, payload, {}); }

bool SendMessage(int fd, std::span<const BYTE> head, std::span<const BYTE> tail, std::optional<ipc::Deadline> by) {
  if (head.size() > kMaxMessage || tail.size() > kMaxMessage - head.size()) return false;
  // The length and a short head go in one send; a long part is sent from where it lies.
  constexpr std::size_t kJoined = 512;
  BYTE joined[4 + kJoined];
  bytes::PutLe32(joined, static_cast<DWORD>(head.size() + tail.size()));
  std::size_t first = 4;
  if (head.size() <= kJoined) {
    if (!head.empty()) std::memcpy(joined + 4, head.data(), head.size());  // an empty one may have no address
    first += head.size();
    head = {};
  }
  const ipc::Deadline deadline = by ? *by : ipc::DeadlineIn(kTransferWait);
  for (std::span<const BYTE> part : {std::span<const BYTE>(joined, first), head, tail})
    if (!part.empty() && ipc::SendAll(fd, std::as_bytes(part), deadline) != ipc::Transfer::Done) return false;
  return true;
}

std::span<BYTE> MessageBuffer::Resize(std::size_t size) {
  if (size > capacity_) {
    // Grown without being filled: every byte is received into before it is read.
    data_ = std::make_unique_for_overwrite<BYTE[]>(size);
    capacity_ = size;
  }
  size_ = size;
  return {data_.get(), size_};
}

namespace {

// Reads a message's length and then its bytes into what `place` gives for that length.
template <class Place>
bool Receive(int fd, ipc::Deadline start, int stopFd, Place place) {
  if (ipc::WaitReadable(fd, start, stopFd) != ipc::Transfer::Done) return false;
  const ipc::Deadline deadline = ipc::DeadlineIn(kTransferWait);
  BYTE head[4];
  if (ipc::ReceiveAll(fd, std::as_writable_bytes(std::span(head)), deadline) != ipc::Transfer::Done) return false;
  const DWORD len = bytes::GetLe32(head);
  if (len > kMaxMessage) return false;
  return ipc::ReceiveAll(fd, std::as_writable_bytes(place(len)), deadline) == ipc::Transfer::Done;
}

}  // namespace

bool ReceiveMessage(int fd, std::vector<BYTE>& payload, ipc::Deadline start, int stopFd) {
  return Receive(fd, start, stopFd, [&](DWORD len) {
    payload.resize(len);
    return std::span<BYTE>(payload);
  });
}

bool ReceiveMessage(int fd, MessageBuffer& payload, ipc::Deadline start, int stopFd) {
  return Receive(fd, start, stopFd, [&](DWORD len) { return payload.Resize(len); });
}

}  // namespace ktr::spooler::wire
