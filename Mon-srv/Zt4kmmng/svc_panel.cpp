/*
 * Keeps the table of client panels that may be written to, and feeds it from one mailslot. A
 * reader loop takes each record, passes registrations on to be checked against the process that
 * wrote them, and ends on a stop mail from its own process. A new panel has its mailslot opened,
 * is entered in the table and is then sent the service's unique id; if that fails, the entry is
 * taken out again. PanelInfoSection guards the table, and an entry's mailslot is closed when the
 * entry is removed.
 */
#include "Mon-srv/Zt4kmmng/svc_panel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_msgblock.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/process/process.h"
#include "platform/session/session.h"

namespace zt4k {

using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;
using ktr::msg::MslotClass;
using ktr::msg::MslotCode;

namespace {

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
constexpr WORD Code(MslotCode c) { return static_cast<WORD>(c); }
constexpr DWORD kInvalidData = ERROR_INVALID_DATA;  // 13
constexpr std::size_t kMaxPanelUserBytes = 256;

void PanelEvent(ServiceContext& ctx, DWORD error, std::string_view label) {
  WriteThreadEvent(ctx.settings.EventLogMode, Class(MslotClass::SMAIN), error, label);
}

// Whether the writer of a registration is who it claims to be: the process
// that owns the client's mailslot, in the session and under the user name
// the record gives. The platform vouches for the writer's process and
// account; the session follows from the process, the name from the account.
bool WriterIsClaimed(const KLOR_SENDER& writer, DWORD processId, DWORD sessionId, const std::string& userName) {
  // The cheap comparison comes first. The session and the user name are then looked up from the
  // writer's data as reported by the platform, and the record's own claims are only compared with
  // them.
  if (writer.processId != processId) return false;
  const auto session = ktr::session::SessionIdOf(writer.processId);
  if (!session || *session != sessionId) return false;
  return SameTextNoCase(userName, ktr::session::UserNameOf(writer.userId));
}

}  // namespace

// The first three fields are written little-endian and Data4 as it stands, so Data1 0x11223344
// starts the result with 44 33 22 11.
std::array<BYTE, 16> UuidBinary(const UUID& u) {
  std::array<BYTE, 16> out{};
  ktr::bytes::PutLe32(out.data(), u.Data1);
  ktr::bytes::PutLe16(out.data() + 4, u.Data2);
  ktr::bytes::PutLe16(out.data() + 6, u.Data3);
  std::memcpy(out.data() + 8, u.Data4, 8);
  return out;
}

std::vector<BYTE> BuildServerNotice(WORD sourceClass, std::span<const BYTE, 16> messageId, DWORD port,
                                    std::u16string_view serverName, std::u16string_view serverAddress) {
  // The fixed part is 24 bytes: its size at 0, the message id at 4 and the port at 20. The items
  // follow it.
  std::vector<BYTE> payload(24);
  ktr::bytes::PutLe16(payload.data(), 24);
  std::copy(messageId.begin(), messageId.end(), payload.begin() + 4);
  ktr::bytes::PutLe32(payload.data() + 20, port);
  auto item = [&](WORD type, std::u16string_view text) {
    ktr::bytes::AppendLe16(payload, type);
    // The length is in bytes, not characters: a name of 10 UTF-16 units gives 20. Empty texts add
    // no item at all.
    ktr::bytes::AppendLe16(payload, static_cast<WORD>(2 * text.size()));
    ktr::bytes::AppendUtf16Le(payload, text);
  };
  if (!serverName.empty()) item(0x1001, serverName.substr(0, 64));
  if (!serverAddress.empty()) item(0x1002, serverAddress);
  auto mail = ktr::msg::BuildMslotMessage(Code(MslotCode::ServerNotice), 0, sourceClass, Class(MslotClass::Panel),
                                          payload);
  // An empty vector tells the caller that the mail could not be built.
  return mail ? *mail : std::vector<BYTE>();
}

DWORD WriteToPanel(ServiceContext& ctx, const PanelEntry& panel, std::span<const BYTE> record) {
  SvcTrcWrite(ctx.trace, record, TrcKind(TrcFile::Main, TrcRecord::Mailslot, TrcDir::Out), 0);
  DWORD written = 0;
  return KLOR_WriteMailslot(panel.mailslot, record.data(), static_cast<DWORD>(record.size()), &written);
}

DWORD Zt4kSendUniqueId(ServiceContext& ctx, HANDLE clientMailslot) {
  std::vector<BYTE> payload(20);
  ktr::bytes::PutLe16(payload.data(), 20);
  const auto id = UuidBinary(ctx.uniqueId);
  std::copy(id.begin(), id.end(), payload.begin() + 4);
  const auto mail = ktr::msg::BuildMslotMessage(Code(MslotCode::UniqueId), 0, Class(MslotClass::SMSGC),
                                                Class(MslotClass::Panel), payload);
  SvcTrcWrite(ctx.trace, *mail, TrcKind(TrcFile::Main, TrcRecord::Mailslot, TrcDir::Out), 0);
  DWORD written = 0;
  return KLOR_WriteMailslot(clientMailslot, mail->data(), static_cast<DWORD>(mail->size()), &written);
}

// Call this with PanelInfoSection held. The iterator is invalid afterwards, and so is any copied
// handle of the entry.
void RemovePanelEntry(ServiceContext& ctx, PanelTable::iterator entry) {
  KLOR_CloseMailslot(entry->mailslot);
  ctx.panels.erase(entry);
}

// Registers a panel when the flag is 1 and unregisters it for any other value. Every refusal is
// logged, and the writer gets no reply.
void Zt4kSetPanelInfo(ServiceContext& ctx, std::span<const BYTE> record, const KLOR_SENDER& writer) {
  const auto h = ktr::msg::DecodeMslotHeader(record);
  if (!h || !ktr::msg::IsWellFormed(*h, record.size()) || h->payloadLength < kPanelMinPayload ||
      record.size() < kPanelAddressAt + 4) {
    PanelEvent(ctx, kInvalidData, "Zt4kSetPanelInfo-Invalid data");
    return;
  }
  const BYTE* p = record.data();
  const DWORD flag = GetLe32(p + kPanelFlagAt);
  const DWORD processId = GetLe32(p + kPanelProcessAt);
  const DWORD sessionId = GetLe32(p + kPanelSessionAt);
  const DWORD console = GetLe32(p + kPanelConsoleAt);
  const DWORD address = GetLe32(p + kPanelAddressAt);

  // The items, over the payload after its fixed 24 bytes.
  std::string userName;
  const std::size_t end = std::min<std::size_t>(record.size(), ktr::msg::kMslotHeaderSize + h->payloadLength);
  // Testing end > at first keeps the unsigned subtraction from wrapping. An item is a 4-byte head
  // plus its text, so a length of 6 moves on by 10.
  for (std::size_t at = kPanelItemsAt; end > at && end - at > 4;) {
    const WORD type = GetLe16(p + at);
    const WORD length = GetLe16(p + at + 2);
    // An item that runs past the end stops the reading; what was read before it still counts.
    if (length > end - at - 4) break;
    if (type == 1 && length != 0) {
      // An odd length is rounded down to whole UTF-16 units, so 7 bytes are read as 6. A name over
      // the character limit is logged but still used, cut to 256 bytes after conversion.
      const std::u16string name = ktr::bytes::FromUtf16Le(record.subspan(at + 4, length & ~1u));
      if (name.size() > kMaxPanelUserChars) PanelEvent(ctx, kInvalidData, "Zt4kSetPanelInfo-Invalid user name");
      userName = ktr::WideToAnsi(name);
      if (userName.size() > kMaxPanelUserBytes) userName.resize(kMaxPanelUserBytes);
    }
    at += 4 + length;
  }

  // Only the client itself registers or unregisters its panel.
  if (!WriterIsClaimed(writer, processId, sessionId, userName)) {
    PanelEvent(ctx, ERROR_ACCESS_DENIED, "Zt4kSetPanelInfo-Writer is not the client");
    return;
  }

  if (flag != 1) {
    std::lock_guard lock(ctx.PanelInfoSection);
    // The loop must leave right after the removal, because the erase invalidates the iterator.
    for (auto it = ctx.panels.begin(); it != ctx.panels.end(); ++it) {
      if (it->processId == processId && it->sessionId == sessionId && SameTextNoCase(it->userName, userName)) {
        RemovePanelEntry(ctx, it);
        return;
      }
    }
    SvcTrcString(ctx.trace, "Zt4kSetPanelInfo-No Panel table", TrcFile::Main, 0);
    return;
  }
  {
    // The lock covers only the search; it isn't held while the mailslot is opened or written.
    std::lock_guard lock(ctx.PanelInfoSection);
    for (const PanelEntry& e : ctx.panels)
      if (e.processId == processId && e.sessionId == sessionId && e.console == console &&
          SameTextNoCase(e.userName, userName))
        return;  // registered already: no second unique id
  }
  char name[64];
  std::snprintf(name, sizeof name, kPanelMailslotFormat, static_cast<unsigned>(processId));
  PanelEntry entry;
  if (const DWORD rc = KLOR_OpenMailslot(name, &entry.mailslot); rc != 0) {
    PanelEvent(ctx, rc, "Zt4kSetPanelInfo-KLOR_OpenMailslot");
    return;
  }
  entry.processId = processId;
  entry.sessionId = sessionId;
  entry.console = console;
  // An address of 0 in the record is replaced with the service's own IPv4 address.
  entry.clientAddress = address != 0 ? address : ctx.ownIPv4;
  entry.userName = userName;
  // The handle is copied because entry is moved into the table before the unique id is sent.
  const HANDLE mailslot = entry.mailslot;
  // The entry is in the table before the client learns that it is
  // registered: the connections it makes then are known as a panel's.
  {
    std::lock_guard lock(ctx.PanelInfoSection);
    ctx.panels.push_back(std::move(entry));
  }
  if (const DWORD rc = Zt4kSendUniqueId(ctx, mailslot); rc != 0) {
    PanelEvent(ctx, rc, "Zt4kSetPanelInfo-Zt4kSendUniqueId");
    std::lock_guard lock(ctx.PanelInfoSection);
    // The lock was released during the send, so the entry is looked up again by its handle instead
    // of through a remembered position.
    const auto it = std::find_if(ctx.panels.begin(), ctx.panels.end(),
                                 [&](const PanelEntry& e) { return e.mailslot == mailslot; });
    if (it != ctx.panels.end()) RemovePanelEntry(ctx, it);
  }
}

// Runs until a stop mail or a read error and returns 0 or that error. On both ways out it empties
// the table under the lock, closing each panel's mailslot.
DWORD Zt4kQsClientMslot(ServiceContext& ctx) {
  ctx.hStartThreadQsCltEvent.Wait(INFINITE);
  DWORD result = 0;
  for (;;) {
    HGLOBAL block = nullptr;
    DWORD got = 0;
    KLOR_SENDER writer{};
    if (const DWORD rc = KLOR_ReadMailslot2From(ctx.panelRead, GPTR, &block, &got, &writer); rc != 0) {
      PanelEvent(ctx, rc, "Zt4kQsClientMslot-ReadMailslot");
      result = rc;
      break;
    }
    const std::span<const BYTE> record(static_cast<const BYTE*>(block), got);
    SvcTrcWrite(ctx.trace, record, TrcKind(TrcFile::Main, TrcRecord::Mailslot, TrcDir::In), 0);
    const auto h = ktr::msg::DecodeMslotHeader(record);
    bool stop = false;
    // The writer's process is compared as well as the header, so a stop mail written by another
    // process doesn't end the loop.
    if (h && h->srcClass == Class(MslotClass::SMAIN) && h->code == Code(MslotCode::Stop) &&
        writer.processId == OwnProcessId()) {
      stop = true;
    } else if (h && h->srcClass == Class(MslotClass::Panel) && h->code == Code(MslotCode::PanelRegistration)) {
      Zt4kSetPanelInfo(ctx, record, writer);
    }
    // record points into this block, so it is freed only after the registration has been handled.
    GlobalFree(block);
    if (stop) break;
  }
  std::lock_guard lock(ctx.PanelInfoSection);
  while (!ctx.panels.empty()) RemovePanelEntry(ctx, ctx.panels.begin());
  return result;
}

}  // namespace zt4k
