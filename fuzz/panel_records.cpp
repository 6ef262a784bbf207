// The records of the panel mailslot at both ends: the service's handling of
// a registration or unregistration that any local account may write to
// "Zt4kmmng.svr" (the record read as it came, the writer checked against
// what it claims, the client's mailslot opened and the unique id sent), and
// the message client's reading of what the service writes to its own
// mailslot (server notices and the unique id). What the service builds the
// client must read back as it was meant: the unique id of a registration
// that was taken, and a server notice of any name and port.
//
// Input: u8 flags (bit 0: the writer is this process, else another; bit 1:
// the record's process and session are set to this process's; bit 2: an
// item with this account's user name goes in front of the record's items),
// u16 port and a piece of UTF-16 text for the server notice built, then the
// record as written.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_panel.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kpmsg/pmsg_records.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/process/process.h"
#include "platform/session/session.h"

namespace {

using namespace zt4k;
using zt4kpmsg::ParseServiceRecord;
using zt4kpmsg::ServiceRecord;

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ServiceContext ctx;
  HANDLE own = nullptr;  // this process's client mailslot
  DWORD pid = GetCurrentProcessId();
  DWORD session = ktr::session::CurrentSessionId();
  DWORD uid = 0;
  std::u16string user = ktr::AnsiToWide(ktr::session::UserName());

  World() {
    ctx.settings.EventLogMode = 0;
    ctx.trace.logMode = 0;
    ctx.uniqueId.Data1 = 0x12345678;
    ctx.uniqueId.Data2 = 0x9ABC;
    ctx.uniqueId.Data4[7] = 0xEF;
    ctx.ownIPv4 = 0x7F000001;
    char name[64];
    std::snprintf(name, sizeof name, kPanelMailslotFormat, static_cast<unsigned>(pid));
    FUZZ_CHECK(KLOR_CreateMailslot(name, 0, &own) == 0);
    // The account as the mailslot vouches for it.
    HANDLE self = nullptr;
    FUZZ_CHECK(KLOR_OpenMailslot(name, &self) == 0);
    DWORD n = 0;
    const BYTE probe = 0;
    FUZZ_CHECK(KLOR_WriteMailslot(self, &probe, 1, &n) == 0);
    KLOR_CloseMailslot(self);
    BYTE got[4];
    KLOR_SENDER sender{};
    FUZZ_CHECK(KLOR_ReadMailslotFrom(own, got, sizeof got, &n, &sender) == 0 && sender.processId == pid);
    uid = sender.userId;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  const WORD port = in.U16();
  const auto nameBytes = in.Piece();
  const auto rest = in.Rest();
  std::vector<BYTE> record(rest.begin(), rest.end());
  if ((flags & 2) && record.size() >= kPanelSessionAt + 4) {
    ktr::bytes::PutLe32(record.data() + kPanelProcessAt, w.pid);
    ktr::bytes::PutLe32(record.data() + kPanelSessionAt, w.session);
  }
  if ((flags & 4) && record.size() >= kPanelItemsAt) {
    std::vector<BYTE> item;
    ktr::bytes::AppendLe16(item, 1);
    ktr::bytes::AppendLe16(item, static_cast<WORD>(2 * w.user.size()));
    ktr::bytes::AppendUtf16Le(item, w.user);
    record.insert(record.begin() + kPanelItemsAt, item.begin(), item.end());
    if (record.size() >= 16) {
      // The header's lengths grow with it, as the client's own record has them.
      ktr::bytes::PutLe16(record.data(), static_cast<WORD>(ktr::bytes::GetLe16(record.data()) + item.size()));
      ktr::bytes::PutLe16(record.data() + 14, static_cast<WORD>(ktr::bytes::GetLe16(record.data() + 14) + item.size()));
    }
  }
  const KLOR_SENDER writer{(flags & 1) ? w.pid : 1u, w.uid};

  // The service's end.
  Zt4kSetPanelInfo(w.ctx, record, writer);
  {
    std::lock_guard lock(w.ctx.PanelInfoSection);
    FUZZ_CHECK(w.ctx.panels.size() <= 1);
    for (const PanelEntry& p : w.ctx.panels) {
      FUZZ_CHECK(p.processId == writer.processId && p.processId == w.pid);
      FUZZ_CHECK(p.sessionId == w.session);
    }
  }
  // A registration that was taken was told the unique id, which the client reads as such.
  for (;;) {
    BYTE got[256];
    DWORD n = 0;
    if (KLOR_ReadMailslot(w.own, got, sizeof got, &n) != 0) break;
    const ServiceRecord told = ParseServiceRecord(std::span<const BYTE>(got, n));
    FUZZ_CHECK(told.kind == ServiceRecord::Kind::UniqueId);
    FUZZ_CHECK(told.uniqueId == UuidBinary(w.ctx.uniqueId));
  }
  {
    std::lock_guard lock(w.ctx.PanelInfoSection);
    while (!w.ctx.panels.empty()) RemovePanelEntry(w.ctx, w.ctx.panels.begin());
  }

  // The client's end, on the same bytes.
  const ServiceRecord read = ParseServiceRecord(record);
  if (read.kind == ServiceRecord::Kind::ServerNotice) {
    FUZZ_CHECK(!read.notice.name.empty());
    if (read.notice.address) FUZZ_CHECK(read.notice.address->size() <= 63);
  }

  // A server notice the service builds reads back whole.
  const std::u16string name = ktr::bytes::FromUtf16Le(nameBytes);
  std::array<BYTE, 16> id{};
  for (std::size_t i = 0; i < id.size() && i < nameBytes.size(); ++i) id[i] = nameBytes[i];
  const auto notice = BuildServerNotice(static_cast<WORD>(ktr::msg::MslotClass::SMSGC), id, port, name, u"");
  const ServiceRecord back = ParseServiceRecord(notice);
  if (name.empty()) {
    FUZZ_CHECK(back.kind == ServiceRecord::Kind::Malformed);
  } else {
    FUZZ_CHECK(back.kind == ServiceRecord::Kind::ServerNotice);
    FUZZ_CHECK(back.notice.name == name.substr(0, 64));
    FUZZ_CHECK(back.notice.port == port);
    FUZZ_CHECK(!back.notice.address);
  }
  return 0;
}
