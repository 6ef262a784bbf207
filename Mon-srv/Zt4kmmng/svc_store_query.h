// The look-ups behind the clients' query commands and the MSCP answers and
// pushes laid out from stored messages. Callers hold MsgQueCtlSection.
#pragma once
#include <array>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/types.h"

namespace zt4k {

// What the store needs to know of the session that asks.
struct StoreSession {
  ClientIdentity identity;
  DWORD clientAddress = 0;
  DWORD ownAddress = 0;
  std::string userName;     // ANSI; empty when the session names no user
  bool adminFlag = false;   // the open request's option word
  bool queryKind = false;   // a query or server-to-server session
  DWORD kindBits = 0;       // the session's message kind bits (0: plain notices)
};

// The settings the look-ups read.
struct StoreQuerySettings {
  DWORD ClientEnv = 10;
  DWORD AdminIpAdr = 0;
};

inline constexpr DWORD kClientEnvOldestFirst = 0x10;
inline constexpr DWORD kClientEnvPrinterColumn = 0x20;
inline constexpr std::size_t kListRecordSize = 192;
inline constexpr std::size_t kNameColumnChars = 20;
inline constexpr std::size_t kTextColumnChars = 50;
inline constexpr std::size_t kMaxReqHosts = 64;
inline constexpr WORD kStatusNotFound = 3;

// The text functions over a stored record (the N bytes after its length).
// Each fills a fixed field, never writes a terminator and skips characters 0.
void GetD4Text(std::span<const BYTE> record, std::span<char16_t, kNameColumnChars> field);
void GetD5Text(std::span<const BYTE> record, std::span<char16_t, kTextColumnChars> field);
// The sub-item 0xD7 with that sub-number of the extended item; the field is
// left as it is when the record has none.
void GetSubItemText(std::span<const BYTE> record, BYTE subNumber, std::span<char16_t> field);
// The detail items (store form): the requester host, then the record's first
// 0xD4 and first 0xD5 items as stored.
std::vector<BYTE> BuildDetailItems(std::span<const BYTE> record, std::string_view requesterHost);

// True when an administrator: the flag, or the client address is AdminIpAdr.
bool IsAdministrator(const StoreSession& session, const StoreQuerySettings& settings);
// True when the session may see the stored message.
bool IsMsgVisible(const MsgStore& store, const StoreSession& session, const MsgIndexEntry& entry);

// The message list request: records wanted, first record number, flags (bit
// 0: only the messages of one requester) and that requester's index.
struct MsgListRequest {
  DWORD wanted = 0;
  DWORD first = 0;
  DWORD flags = 0;
  WORD requesterIndex = 0;
};
// MSCP 3/0x1000. The records are limited to what fits the session's send area.
std::vector<BYTE> GetMsgList(const MsgStore& store, const StoreSession& session, const MsgListRequest& request,
                             const StoreQuerySettings& settings);
// MSCP 3/0x1001; status 3 without payload when the message is not found.
std::vector<BYTE> GetMsgDetail(const MsgStore& store, const StoreSession& session, const ktr::mscp::MessageId& id,
                               const StoreQuerySettings& settings);
// MSCP 3/0x2000.
std::vector<BYTE> GetReqHostList(const MsgStore& store, const StoreSession& session,
                                 const StoreQuerySettings& settings);
// MSCP 3/0x2001 for the host name of a message-control slot.
std::vector<BYTE> GetOwnReqHost(const MsgStore& store, std::string_view slotHostName);

// Items of store form to the wire: lengths and UTF-16 values big-endian.
int MscpPutItemList(std::span<const BYTE> items, ktr::mscp::MscpCursor& c);
// MSCP 3 push of a message to a notice session.
std::vector<BYTE> MscpPutMsgPush(WORD subCommand, const StoreBlock& block, BYTE pushFlag);
// MSCP 3/3: with the pair a payload of two u32, else none.
std::vector<BYTE> MscpPutCountPush(WORD option, const std::array<DWORD, 2>* pair);

}  // namespace zt4k
