/*
 * Writes and reads mailslot messages for the rest of the service. MscpMslotWrite puts a header in
 * front of a payload, and the two read functions fill a caller's buffer or allocate a block.
 * MslotWriterCache sends ready-made mail by name over handles it keeps open; its entries are
 * ordered by use under one lock, and since Entry does not close its handle, each path that drops
 * one must close it.
 */
#include "Mon-srv/Zt4kmmng/svc_mslot.h"

#include <algorithm>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace zt4k {

DWORD MscpMslotWrite(HANDLE write, std::span<BYTE> build, WORD code, WORD argument, WORD srcClass, WORD dstClass,
                     std::span<const BYTE> payload) {
  // The total must fit the header's WORD field: a payload of 65,520 bytes would make 65,536, which
  // wraps to 0.
  if (payload.size() > 0xFFFF - ktr::msg::kMslotHeaderSize) return ERROR_INVALID_PARAMETER;
  const std::size_t total = ktr::msg::kMslotHeaderSize + payload.size();
  std::vector<BYTE> own;
  std::span<BYTE> out;
  if (build.data() != nullptr) {
    if (build.size() < total) return ERROR_INVALID_PARAMETER;
    out = build.first(total);
  } else {
    own.assign(total, 0);
    out = own;
  }
  ktr::msg::MslotHeader h;
  h.total = static_cast<WORD>(total);
  h.code = code;
  h.argument = argument;
  h.srcClass = srcClass;
  h.dstClass = dstClass;
  h.payloadLength = static_cast<WORD>(payload.size());
  // The payload may already sit behind the header in the caller's buffer.
  if (!payload.empty() && payload.data() != out.data() + ktr::msg::kMslotHeaderSize)
    std::copy(payload.begin(), payload.end(), out.begin() + ktr::msg::kMslotHeaderSize);
  ktr::msg::EncodeMslotHeader(h, out.first<ktr::msg::kMslotHeaderSize>());
  DWORD written = 0;
  return KLOR_WriteMailslot(write, out.data(), static_cast<DWORD>(total), &written);
}

DWORD MscpMslotRead(HANDLE read, LPVOID* buffer, DWORD* size) {
  if (!buffer || !size) return ERROR_INVALID_PARAMETER;
  // After an allocating read both values are set, so a second call with them unchanged reads into
  // that block, limited to the previous message's size. Reset them for a new block.
  if (*buffer && *size) {
    DWORD got = 0;
    const DWORD rc = KLOR_ReadMailslot(read, *buffer, *size, &got);
    *size = got;
    return rc;
  }
  HGLOBAL block = nullptr;
  DWORD got = 0;
  const DWORD rc = KLOR_ReadMailslot2(read, GPTR, &block, &got);
  *buffer = block;
  *size = got;
  return rc;
}

DWORD MscpMslotRead2(HANDLE read, LPVOID* buffer, DWORD* size, DWORD* waiting) {
  if (!waiting) return ERROR_INVALID_PARAMETER;
  DWORD maxSize = 0, next = 0, timeout = 0;
  *waiting = 0;
  if (const DWORD rc = KLOR_GetMailslotInfo(read, &maxSize, &next, waiting, &timeout); rc != 0) return rc;
  // The size becomes 0 here while the buffer pointer stays, so a caller with its own buffer must
  // set the size again, or the next read allocates a block instead.
  if (*waiting == 0) {
    if (size) *size = 0;
    return 0;
  }
  return MscpMslotRead(read, buffer, size);
}

namespace {

DWORD WriteAll(HANDLE handle, std::span<const BYTE> mail) {
  DWORD written = 0;
  return KLOR_WriteMailslot(handle, mail.data(), static_cast<DWORD>(mail.size()), &written);
}

}  // namespace

DWORD MslotWriterCache::Write(const std::string& name, std::span<const BYTE> mail) {
  std::lock_guard guard(lock_);
  const DWORD now = GetTickCount();
  DropIdleLocked(now);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  if (it != entries_.end()) {
    // The entry is taken out before the write, so a failure leaves no dead handle in the list and
    // a success puts it back at the end as the newest.
    Entry entry = std::move(*it);
    entries_.erase(it);
    const DWORD rc = WriteAll(entry.handle, mail);
    if (rc == 0) {
      entry.lastUse = now;
      entries_.push_back(std::move(entry));
      return 0;
    }
    // The reader this handle reached may have gone (and another may hold
    // the name now): the write goes as it would through a fresh open.
    KLOR_CloseMailslot(entry.handle);
    // Only a vanished reader is worth a second try through a fresh open; other errors go to the
    // caller.
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  HANDLE handle = nullptr;
  if (const DWORD rc = KLOR_OpenMailslot(name.c_str(), &handle); rc != 0) return rc;
  const DWORD rc = WriteAll(handle, mail);
  // A capacity of 0 must stop here, since the eviction below would take the front of an empty
  // list.
  if (rc != 0 || capacity_ == 0) {
    KLOR_CloseMailslot(handle);
    return rc;
  }
  // The front is the least recently used. With capacity 2, writes to A, B, A, C close B and leave
  // A and C.
  if (entries_.size() >= capacity_) {
    KLOR_CloseMailslot(entries_.front().handle);
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{name, handle, now});
  return 0;
}

// The caller holds lock_. An entry is closed once it has been idle for exactly kIdleMs or longer.
void MslotWriterCache::DropIdleLocked(DWORD now) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (ktr::TickElapsed(e.lastUse, now) < kIdleMs) return false;
    KLOR_CloseMailslot(e.handle);
    return true;
  });
}

// Also run by the destructor. The cache stays usable afterwards: the next Write opens its mailslot
// anew.
void MslotWriterCache::Clear() {
  std::lock_guard guard(lock_);
  for (const Entry& e : entries_) KLOR_CloseMailslot(e.handle);
  entries_.clear();
}

std::size_t MslotWriterCache::OpenCount() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace zt4k
