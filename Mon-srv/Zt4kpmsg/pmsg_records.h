// The records the message client exchanges with the message management
// service of its computer: the panel registration it writes to the
// service's panel mailslot, the service's server notice and unique id that
// it reads from its own mailslot, and the reply record of a notice.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "platform/base/error.h"
#include "platform/base/types.h"

namespace zt4kpmsg {

// The client's own mailslot ("%u": its process id) and the service's panel mailslot.
std::string ClientMailslotName(DWORD processId);

// What a registration carries about the client's session.
struct PanelSession {
  DWORD processId = 0;
  DWORD sessionId = 0;
  DWORD console = 1;        // 1 when the session is not a remote one
  DWORD clientAddress = 0;  // IPv4 of the remote-desktop client, first byte most significant; 0 when none
  std::u16string userName;
};

// The registration record: a 16-byte mailslot header (code 0x3000, class 64
// to class 2), then {u16 24, u16 0, u32 flag, u32 process id, u32 session
// id, u32 console, u32 client address, u16 item type 1, u16 2n, the user
// name in UTF-16 without terminator}: 44 + 2n bytes in all.
inline constexpr std::size_t kRegFixedPart = 24;
inline constexpr std::size_t kRegFlagAt = 20;
inline constexpr std::size_t kRegProcessAt = 24;
inline constexpr std::size_t kRegSessionAt = 28;
inline constexpr std::size_t kRegConsoleAt = 32;
inline constexpr std::size_t kRegAddressAt = 36;
inline constexpr std::size_t kRegItemAt = 40;
inline constexpr std::size_t kRegUserAt = 44;
std::vector<BYTE> BuildPanelRegRecord(const PanelSession& session, bool registering);

// What the service wrote to the client's mailslot.
struct ServerNotice {
  std::u16string name;
  std::optional<std::u16string> address;  // taken only when shorter than 128 bytes, cut to 63 characters
  DWORD port = 0;  // the server's MSCP port from the fixed part (its last word); 0 when not given
};
struct ServiceRecord {
  enum class Kind { Ignored, ServerNotice, UniqueId, Malformed } kind = Kind::Ignored;
  ServerNotice notice;
  std::array<BYTE, 16> uniqueId{};
};
// Reads one record. The classes must be those the service writes with
// (source: a message-control slot or a session thread; destination: a
// client's panel); a record of another class, or one that is too short or
// whose lengths do not hold, is malformed.
ServiceRecord ParseServiceRecord(std::span<const BYTE> record);

// The reply record of a notice (24 bytes): the answer record of the
// notification API, which sends it as it stands.
struct ReplyRecord {
  BYTE answered = 1;
  BYTE form = 1;             // 1 a button of the message window, 2 of the operation dialog
  BYTE button = 0;
  BYTE withParameters = 0;
  DWORD reserved = 0;
  DWORD page = 0;            // absolute page to resume from
  DWORD copy = 0;
  DWORD file = 0;
  DWORD destination = 0;     // the choice number, 0 for "（変更しない）"
};
inline constexpr std::size_t kReplyRecordSize = 24;
std::array<BYTE, kReplyRecordSize> EncodeReplyRecord(const ReplyRecord& reply);
// The same bytes as the API's answer record.
KLORPNTC_ANSWER ToAnswer(const ReplyRecord& reply);

}  // namespace zt4kpmsg
