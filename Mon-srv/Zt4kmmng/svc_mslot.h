// The service's three small mailslot operations: write a message with its
// header, read into a given buffer or an allocated block, and read only when
// something waits (to drain a mailslot without waiting).
#pragma once
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "platform/base/types.h"

namespace zt4k {

// Fills the header (total = payload + 16, word 2 and the extra word 0), puts
// the payload behind it (in `build` when given, which must hold total bytes,
// else in a block of exactly that size) and writes total bytes. 0 or the
// error of the write; a build buffer too small or a payload over 65,519
// bytes gives 87.
DWORD MscpMslotWrite(HANDLE write, std::span<BYTE> build, WORD code, WORD argument, WORD srcClass, WORD dstClass,
                     std::span<const BYTE> payload);

// With a buffer and a non-zero size: reads into it (size out = bytes read).
// Otherwise reads into a zero-filled block that it allocates (*buffer, freed
// by the caller with GlobalFree).
DWORD MscpMslotRead(HANDLE read, LPVOID* buffer, DWORD* size);

// As MscpMslotRead, but only when a message waits: 0 with *waiting 0 and
// nothing read otherwise.
DWORD MscpMslotRead2(HANDLE read, LPVOID* buffer, DWORD* size, DWORD* waiting);

// Write handles kept open across messages, for a thread that writes to the
// same few mailslots again and again (a session to the message-control slots
// of its conversations): a message costs one send instead of opening and
// closing a writer around it. What a reader sees does not change: the same
// bytes in the same order, and a reader that has gone is found out as
// before, since a handle whose reader has gone fails its write and is then
// opened anew on the name (reaching a reader that took the name since, or
// failing with ERROR_FILE_NOT_FOUND when there is none). A handle unused for
// kIdleMs, or beyond the most recent `capacity`, is closed.
class MslotWriterCache {
 public:
  static constexpr DWORD kIdleMs = 10000;
  explicit MslotWriterCache(std::size_t capacity = 2) : capacity_(capacity) {}
  ~MslotWriterCache() { Clear(); }
  MslotWriterCache(const MslotWriterCache&) = delete;
  MslotWriterCache& operator=(const MslotWriterCache&) = delete;

  // As KLOR_OpenMailslot, KLOR_WriteMailslot and KLOR_CloseMailslot in a
  // row: 0 or the error of the open or of the write.
  DWORD Write(const std::string& name, std::span<const BYTE> mail);
  void Clear();
  // How many handles are open (for tests).
  std::size_t OpenCount() const;

 private:
  struct Entry {
    std::string name;
    HANDLE handle = nullptr;
    DWORD lastUse = 0;
  };
  void DropIdleLocked(DWORD now);

  std::size_t capacity_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // the most recently used last
};

}  // namespace zt4k
