// The records between the client and the service of its computer.
#include "Mon-srv/Zt4kpmsg/pmsg_records.h"

#include <gtest/gtest.h>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"

namespace zt4kpmsg {
namespace {

using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;

// Pins the byte layout of the registration record for names of different lengths. A header of 16
// bytes is followed by a fixed part of 24, then one item with type, byte length and text, so the
// text starts at 16 + 24 + 4 = 44. For "alice", n is 5: the record has 54 bytes, offset 14 holds
// 38 and offset 42 holds 10.
TEST(PanelRegistrationRecord, HoldsTheSessionAndTheUserNameAt44PlusTwoN) {
  const struct {
    std::u16string user;
  } cases[] = {{u"alice"}, {u"operator01"}, {u"a"}};
  for (const auto& c : cases) {
    // The numbers differ from one another, so two fields written in the wrong order would be
    // noticed.
    PanelSession s{4711, 3, 0, 0x7F000207u, c.user};
    const auto r = BuildPanelRegRecord(s, true);
    const std::size_t n = c.user.size();
    ASSERT_EQ(r.size(), 44 + 2 * n);
    EXPECT_EQ(GetLe16(r.data()), 44 + 2 * n);
    EXPECT_EQ(GetLe16(r.data() + 2), 0);
    EXPECT_EQ(GetLe16(r.data() + 4), 0x3000);
    EXPECT_EQ(GetLe16(r.data() + 6), 0);
    EXPECT_EQ(GetLe16(r.data() + 8), 64);
    EXPECT_EQ(GetLe16(r.data() + 10), 2);
    EXPECT_EQ(GetLe16(r.data() + 12), 0);
    EXPECT_EQ(GetLe16(r.data() + 14), 28 + 2 * n);
    EXPECT_EQ(GetLe16(r.data() + 16), 24);
    EXPECT_EQ(GetLe16(r.data() + 18), 0);
    EXPECT_EQ(GetLe32(r.data() + 20), 1u);
    EXPECT_EQ(GetLe32(r.data() + 24), 4711u);
    EXPECT_EQ(GetLe32(r.data() + 28), 3u);
    EXPECT_EQ(GetLe32(r.data() + 32), 0u);
    EXPECT_EQ(GetLe32(r.data() + 36), 0x7F000207u);
    EXPECT_EQ(GetLe16(r.data() + 40), 1);
    EXPECT_EQ(GetLe16(r.data() + 42), 2 * n);
    EXPECT_EQ(ktr::bytes::FromUtf16Le(std::span<const BYTE>(r).subspan(44)), c.user);
    // The flag changes the value at offset 20: 1 for true, 0 for false.
    EXPECT_EQ(GetLe32(BuildPanelRegRecord(s, false).data() + 20), 0u);
  }
}

// Builds a notice as the service would send it: a fixed part of 24 bytes with its own size first
// and the port at offset 20, then the items. An item's length counts bytes, not characters: "srv1"
// gives 8, and its item takes 12 bytes.
std::vector<BYTE> Notice(WORD src, WORD dst, std::vector<std::pair<WORD, std::u16string>> items) {
  std::vector<BYTE> p(24);
  ktr::bytes::PutLe16(p.data(), 24);
  ktr::bytes::PutLe32(p.data() + 20, 9931);
  for (auto& [type, text] : items) {
    ktr::bytes::AppendLe16(p, type);
    ktr::bytes::AppendLe16(p, static_cast<WORD>(2 * text.size()));
    ktr::bytes::AppendUtf16Le(p, text);
  }
  return *ktr::msg::BuildMslotMessage(0x3001, 0, src, dst, p);
}

// From offset 4 on, a payload byte holds its own index, so the id's first byte must read 4 if the
// parser starts at the right place. The size field says 20 even when the payload is shorter.
std::vector<BYTE> UniqueIdRecord(WORD src, std::size_t payload) {
  std::vector<BYTE> p(payload);
  ktr::bytes::PutLe16(p.data(), 20);
  for (std::size_t i = 4; i < payload; ++i) p[i] = static_cast<BYTE>(i);
  return *ktr::msg::BuildMslotMessage(0x3002, 0, src, 64, p);
}

// Acceptance depends on the code, on both slot classes and on the contents. A known code from the
// wrong sender or to the wrong receiver is malformed, while an unknown code is merely ignored.
TEST(ServiceRecords, OnlyWellFormedRecordsOfTheServicesClassesAreTaken) {
  using K = ServiceRecord::Kind;
  // An address that is too long is dropped without rejecting the record: the name beside it is
  // still taken.
  const std::u16string longAddress(64, u'9');  // 128 bytes
  const struct {
    const char* what;
    std::vector<BYTE> record;
    K kind;
    std::u16string name;
    std::optional<std::u16string> address;
  } cases[] = {
      {"notice from a message-control slot", Notice(16, 64, {{0x1001, u"srv1"}, {0x1002, u"10.0.0.5"}}),
       K::ServerNotice, u"srv1", u"10.0.0.5"},
      {"notice from a session thread", Notice(32, 64, {{0x1001, u"srv2"}}), K::ServerNotice, u"srv2", std::nullopt},
      {"unknown items are skipped", Notice(16, 64, {{0x7777, u"x"}, {0x1001, u"srv3"}}), K::ServerNotice, u"srv3",
       std::nullopt},
      {"an address of 128 bytes is not taken", Notice(16, 64, {{0x1001, u"srv4"}, {0x1002, longAddress}}),
       K::ServerNotice, u"srv4", std::nullopt},
      {"no name item", Notice(16, 64, {{0x1002, u"10.0.0.5"}}), K::Malformed, u"", std::nullopt},
      {"from a client panel", Notice(64, 64, {{0x1001, u"evil"}}), K::Malformed, u"", std::nullopt},
      {"from a sender", Notice(48, 64, {{0x1001, u"evil"}}), K::Malformed, u"", std::nullopt},
      {"to the service", Notice(16, 2, {{0x1001, u"evil"}}), K::Malformed, u"", std::nullopt},
      {"unique id of 36 bytes", UniqueIdRecord(16, 20), K::UniqueId, u"", std::nullopt},
      {"unique id of 35 bytes", UniqueIdRecord(16, 19), K::Malformed, u"", std::nullopt},
      {"unique id from a client", UniqueIdRecord(64, 20), K::Malformed, u"", std::nullopt},
      {"another code", *ktr::msg::BuildMslotMessage(0x1000, 0, 16, 64, {}), K::Ignored, u"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServiceRecord r = ParseServiceRecord(c.record);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::ServerNotice) {
      EXPECT_EQ(r.notice.port, 9931u);
      EXPECT_EQ(r.notice.name, c.name);
      EXPECT_EQ(r.notice.address, c.address);
    }
    if (c.kind == K::UniqueId) {
      EXPECT_EQ(r.uniqueId[0], 4);
    }
  }
  // An item that runs past the end ends the walk; the name before it stands.
  auto cut = Notice(16, 64, {{0x1001, u"srv5"}, {0x1002, u"10.0.0.5"}});
  // Removes the last character of the address: its item still announces 16 bytes but 14 are left.
  // The record's size at offset 0 is then adjusted, so that the item is what overruns and not the
  // record as a whole.
  cut.resize(cut.size() - 2);
  ktr::bytes::PutLe16(cut.data(), static_cast<WORD>(cut.size()));
  const ServiceRecord r = ParseServiceRecord(cut);
  EXPECT_EQ(r.kind, K::ServerNotice);
  EXPECT_EQ(r.notice.name, u"srv5");
  EXPECT_FALSE(r.notice.address);
}

// Checks the 24 bytes of a reply and its conversion into the answer structure of the call.
TEST(ReplyRecord, PlainAndParameterFormsHaveTheirBytes) {
  ReplyRecord plain;
  plain.form = 1;
  plain.button = 4;
  const auto p = EncodeReplyRecord(plain);
  // The initialiser leaves the other 20 bytes zero, so the comparison also demands that unused
  // parameters are written as zeros. The leading 1 is the record's default, as the test does not
  // set it.
  const std::array<BYTE, 24> plainBytes{1, 1, 4, 0};
  EXPECT_EQ(p, plainBytes);
  // The page values 7, 2 and 3 and the choice 1 land as 32-bit numbers at offsets 8, 12, 16 and
  // 20, and ToAnswer must carry the same values over.
  ReplyRecord op{1, 2, 1, 1, 0, 7, 2, 3, 1};
  const auto o = EncodeReplyRecord(op);
  EXPECT_EQ(o[1], 2);
  EXPECT_EQ(o[3], 1);
  EXPECT_EQ(GetLe32(o.data() + 8), 7u);
  EXPECT_EQ(GetLe32(o.data() + 12), 2u);
  EXPECT_EQ(GetLe32(o.data() + 16), 3u);
  EXPECT_EQ(GetLe32(o.data() + 20), 1u);
  const KLORPNTC_ANSWER a = ToAnswer(op);
  EXPECT_EQ(a.Button, 1);
  EXPECT_EQ(a.Page, 7);
  EXPECT_EQ(a.Page2, 2u);
  EXPECT_EQ(a.Page3, 3u);
  EXPECT_EQ(a.Choice, 1);
}

}  // namespace
}  // namespace zt4kpmsg
