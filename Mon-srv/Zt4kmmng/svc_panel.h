// Client panel registrations: every message client on this computer
// registers its panel on the panel mailslot "Zt4kmmng.svr" and keeps its own
// mailslot "\\.\mailslot\zt4kpmsg\%u.clt" (its process id) open for the
// service's records. The panel thread keeps the table of registered panels
// and answers each new registration with the service's unique id; the
// relay writes server notices to the panels it selects, so that their
// clients connect to the server that holds a message for them.
#pragma once
#include <list>
#include <span>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/uuid.h"

struct KLOR_SENDER;

namespace zt4k {

struct ServiceContext;

struct PanelEntry {
  HANDLE mailslot = nullptr;  // write handle of the client's mailslot
  DWORD processId = 0;
  DWORD sessionId = 0;
  DWORD console = 0;          // 1 when the client's session is not a remote one
  DWORD clientAddress = 0;    // IPv4 word of the remote-desktop client, else this computer's
  std::string userName;       // ANSI
};
// The table, guarded by PanelInfoSection.
using PanelTable = std::list<PanelEntry>;

inline constexpr const char* kPanelMailslotFormat = "\\\\.\\mailslot\\zt4kpmsg\\%u.clt";
// Registration record: offsets of what the service takes of it.
inline constexpr std::size_t kPanelMinPayload = 27;
inline constexpr std::size_t kPanelFlagAt = 20;
inline constexpr std::size_t kPanelProcessAt = 24;
inline constexpr std::size_t kPanelSessionAt = 28;
inline constexpr std::size_t kPanelConsoleAt = 32;
inline constexpr std::size_t kPanelAddressAt = 36;
inline constexpr std::size_t kPanelItemsAt = 40;
inline constexpr std::size_t kMaxPanelUserChars = 20;

// The panel thread: reads the panel mailslot until the main thread's stop
// record, then removes every panel.
DWORD Zt4kQsClientMslot(ServiceContext& ctx);
// A registration record (header and payload) as its writer sent it.
void Zt4kSetPanelInfo(ServiceContext& ctx, std::span<const BYTE> record, const KLOR_SENDER& writer);
// The unique-id record (code 0x3002, 36 bytes) to a client's mailslot.
DWORD Zt4kSendUniqueId(ServiceContext& ctx, HANDLE clientMailslot);
// Unlinks the entry and closes its mailslot. Caller holds PanelInfoSection.
void RemovePanelEntry(ServiceContext& ctx, PanelTable::iterator entry);

// The server notice (code 0x3001): a message waits on a server; payload {u16
// 24, u16 0, the message id (host form, with kind bits), u32 the server's
// MSCP port}, then items {u16 type, u16 value bytes, value}: 0x1001 the
// server's host name, 0x1002 the server's address text (when a peer asked).
std::vector<BYTE> BuildServerNotice(WORD sourceClass, std::span<const BYTE, 16> messageId, DWORD port,
                                    std::u16string_view serverName, std::u16string_view serverAddress);
// Writes a record to a panel: 0 or the write's error.
DWORD WriteToPanel(ServiceContext& ctx, const PanelEntry& panel, std::span<const BYTE> record);

// The 16-byte binary form of a UUID (its fields as they lie in memory,
// little-endian) and back.
std::array<BYTE, 16> UuidBinary(const UUID& u);

}  // namespace zt4k
