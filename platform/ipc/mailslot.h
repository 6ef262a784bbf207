// Mailslots: "\\.\mailslot\<path>" (the path compared without regard to
// case; it may hold further "\"). The creator is the one reader; any number
// of writers open the name and each write is one message, kept whole and
// delivered first in, first out. Every message carries the writer's process
// and user id as the kernel vouches for them.
//
// A writer opens a live mailslot only: ERROR_FILE_NOT_FOUND (2) when nobody
// created the name, and opening never creates it. A write to a mailslot
// whose reader has gone fails with ERROR_FILE_NOT_FOUND as well (the reader's
// program has ended). A write that finds the reader's queue full for too
// long fails with ERROR_NOT_ENOUGH_MEMORY (8): try again later.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/types.h"
#include "platform/base/unique_fd.h"

inline constexpr DWORD MAILSLOT_WAIT_FOREVER = 0xFFFFFFFFu;
inline constexpr DWORD MAILSLOT_NO_MESSAGE = 0xFFFFFFFFu;

namespace ktr {

// The largest message a mailslot carries.
inline constexpr DWORD kMailslotMessageLimit = 64 * 1024;

struct MailslotSender {
  DWORD processId = 0;
  DWORD userId = 0;
};

struct MailslotMessage {
  std::vector<std::byte> data;
  MailslotSender sender;
};

struct MailslotInfo {
  DWORD maxMessageSize = 0;
  DWORD nextSize = MAILSLOT_NO_MESSAGE;
  DWORD messageCount = 0;
  DWORD readTimeout = 0;
};

namespace ipc {
class MailslotReaderImpl;
}

// The reading end, owned by its creator.
class MailslotReader {
 public:
  MailslotReader();
  ~MailslotReader();
  MailslotReader(MailslotReader&&) noexcept;
  MailslotReader& operator=(MailslotReader&&) noexcept;

  // Creates the mailslot. `maxMessageSize` 0 takes any message up to
  // kMailslotMessageLimit; larger messages are dropped. `readTimeout` in ms
  // (MAILSLOT_WAIT_FOREVER, 0 returns at once). `anyAccount` lets every local
  // account write; otherwise only this account. Result 0,
  // ERROR_ALREADY_EXISTS (183) when the name has a live reader,
  // ERROR_INVALID_NAME (123) for a name not of the mailslot form, or the
  // error of the creation.
  DWORD Create(std::string_view name, DWORD maxMessageSize, DWORD readTimeout, bool anyAccount = false);
  bool Valid() const;

  // Reads the next message into `buffer`: 0 with its size in `bytesRead`;
  // ERROR_SEM_TIMEOUT (121) when none came within the read time-out;
  // ERROR_INSUFFICIENT_BUFFER (122) when it does not fit (it stays queued).
  DWORD Read(std::span<std::byte> buffer, DWORD& bytesRead, MailslotSender* sender = nullptr);
  // Reads the next message whole, whatever its size.
  DWORD Read(MailslotMessage& message);

  MailslotInfo Info();
  void SetReadTimeout(DWORD readTimeout);
  void Close();

 private:
  std::unique_ptr<ipc::MailslotReaderImpl> impl_;
};

// A writing end.
class MailslotWriter {
 public:
  MailslotWriter() = default;
  MailslotWriter(MailslotWriter&& other) noexcept = default;
  MailslotWriter& operator=(MailslotWriter&& other) noexcept = default;

  // 0, ERROR_FILE_NOT_FOUND (2) when no live mailslot has the name,
  // ERROR_ACCESS_DENIED (5) when this account may not write to it,
  // ERROR_INVALID_NAME (123) for a name not of the mailslot form.
  DWORD Open(std::string_view name);
  bool Valid() const { return fd_.valid(); }
  // One message. 0; ERROR_FILE_NOT_FOUND when the reader has gone;
  // ERROR_NOT_ENOUGH_MEMORY when the reader's queue stayed full;
  // ERROR_INVALID_PARAMETER above kMailslotMessageLimit.
  DWORD Write(std::span<const std::byte> message);
  // Whether the reader this writer reached when it opened is still there,
  // without writing to it: false once that reader has gone, even when a new
  // reader has created the name since (this writer's messages would not
  // reach the new one).
  bool ReaderPresent() const;
  void Close();

  // What tells one reader of a name from a later one: its socket file.
  struct ReaderId {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
  };

 private:
  UniqueFd fd_;
  std::string file_;  // the socket file's name in the mailslot folder
  ReaderId reader_;
};

}  // namespace ktr

// The same with Windows-style handles and the thread's last error.
// A failed create or open gives INVALID_HANDLE_VALUE.
HANDLE CreateMailslot(std::string_view name, DWORD maxMessageSize, DWORD readTimeout, bool anyAccount);
HANDLE OpenMailslotForWrite(std::string_view name);
BOOL WriteMailslot(HANDLE slot, const void* data, DWORD size, DWORD* bytesWritten);
// TRUE while the reader that the write handle `slot` reached is there;
// FALSE with ERROR_FILE_NOT_FOUND once it has gone (see ReaderPresent).
BOOL MailslotReaderPresent(HANDLE slot);
// `sender` (may be null) receives the writer's process and user id.
BOOL ReadMailslot(HANDLE slot, void* buffer, DWORD size, DWORD* bytesRead, ktr::MailslotSender* sender = nullptr);
BOOL GetMailslotInfo(HANDLE slot, DWORD* maxMessageSize, DWORD* nextSize, DWORD* messageCount,
                     DWORD* readTimeout);
BOOL SetMailslotInfo(HANDLE slot, DWORD readTimeout);
// Closes a mailslot or write handle; a null handle is no error.
BOOL CloseMailslot(HANDLE slot);
