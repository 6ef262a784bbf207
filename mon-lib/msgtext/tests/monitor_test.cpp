// The monitor's first port loads the message texts and error maps, the last
// port releases them; the printer conversation's mapping writes the record.
#include <gtest/gtest.h>

#include <memory>

#include "mon-lib/conn/conn.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/msgtext/tests/fixture.h"
#include "platform/eventlog/eventlog.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace ktr::mon {
namespace {

using testing::ProductFile;
using testing::WriteAnsiFile;
namespace Ofs = ktr::sndmsg::Ofs;

// Collects the texts of the matching records in the order they are read. The text starts at byte 8
// of the 48 data bytes and is read up to its null, so the size check must come before the pointer
// is formed.
std::vector<std::string> LoadEventTexts() {
  std::vector<std::string> texts;
  for (const auto& r : ktr::eventlog::ReadRecords())
    if (r.EventID == kEvent1001 && r.Data.size() == 48) texts.emplace_back(reinterpret_cast<const char*>(r.Data.data() + 8));
  return texts;
}

class FirstPort : public ::testing::Test {
 protected:
  void SetUp() override {
    grtest::InstallProduct();
    for (const char16_t* name : {u"GR01", u"GR02"}) grtest::SetValue(grtest::PortKey(name), u"IP Address", u"127.0.0.10");
  }
  grtest::SpoolerSide side;
};

TEST_F(FirstPort, LoadsTheSharedTextsAndTheLastPortReleasesThem) {
  testing::SetProductPath();
  WriteAnsiFile(ProductFile(u"KTRMSG2.INI"), "[4010]\"不明なエラー\"\n[P1]\"パッド\"\n");
  WriteAnsiFile(ProductFile(u"ktrmap.ini"),
                "[HEADER]\nFILENAME=ktrmap.ini\n[ERRMAP]\n15A9XXXX100510100003000000000000\n");
  WriteAnsiFile(ProductFile(u"ktrmap2.ini"), "[HEADER]\nFILENAME=ktrmap2.ini\n[ERRMAP]\n");
  grtest::StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  LocalMonInfo* mon = monitor.mon();
  ASSERT_NE(monitor.Port(u"GR01"), nullptr);
  ASSERT_NE(monitor.Port(u"GR02"), nullptr);
  // The pointer is kept so that a later comparison can tell the same lists from freshly loaded
  // ones.
  const MsgTextLists* lists = SharedMsgLists(mon->ShareInfo);
  ASSERT_NE(lists, nullptr);
  EXPECT_EQ(lists->MsgList.size(), 1u);
  EXPECT_EQ(lists->PadList.size(), 1u);
  ASSERT_NE(SharedErrMaps(mon->ShareInfo), nullptr);
  EXPECT_EQ(SharedErrMaps(mon->ShareInfo)->Table[0].Records.size(), 2u);
  EXPECT_TRUE(LoadEventTexts().empty());

  // A port's message text from the shared lists.
  PortInfo* port = monitor.Port(u"GR01");
  // The test owns this record and the port only borrows it, so the pointer is cleared again before
  // the port is deleted.
  auto rec = std::make_unique<SndMsgRec>();
  port->MsgRec = rec.get();
  // The fresh record holds message number 0, which is looked up as 4010; the text comes out with a
  // line end added.
  GetMsgText(port);
  EXPECT_EQ(testing::U(rec->AnsiView(Ofs::MsgText, ktr::sndmsg::Width::MsgText)), "不明なエラー\n");
  port->MsgRec = nullptr;

  EXPECT_TRUE(DeletPortEntry(u"GR01", mon->PortList));
  EXPECT_EQ(SharedMsgLists(mon->ShareInfo), lists);  // another port remains
  EXPECT_TRUE(DeletPortEntry(u"GR02", mon->PortList));
  // With GR02 gone the port list is empty, and both shared pointers must read null rather than
  // point at released data.
  EXPECT_EQ(SharedMsgLists(mon->ShareInfo), nullptr);
  EXPECT_EQ(SharedErrMaps(mon->ShareInfo), nullptr);
}

// This test writes no text or map files, so both loads fail with 2, ERROR_FILE_NOT_FOUND. The
// whole list is compared, so a second pair of reports from GR02 would fail it.
TEST_F(FirstPort, FilesThatCannotBeLoadedAreReportedAndThePortsStillCome) {
  grtest::StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  EXPECT_NE(monitor.Port(u"GR01"), nullptr);
  EXPECT_NE(monitor.Port(u"GR02"), nullptr);
  // Reported once, by the first port.
  EXPECT_EQ(LoadEventTexts(), (std::vector<std::string>{"MSGERR OPENFALT 2", "ERRMAP FALT 2-10000"}));
  EXPECT_EQ(SharedMsgLists(monitor.mon()->ShareInfo), nullptr);
}

TEST(MapPrtErrCode, WritesTheRecordFromThePortsWorkArea) {
  PortInfo port{};
  auto rec = std::make_unique<SndMsgRec>();
  auto wa = std::make_unique<JobWorkArea>();
  port.MsgRec = rec.get();
  port.JobWorkArea = wa.get();
  // These start values match no expected result, so a mapping that leaves the record unwritten
  // fails at the first case.
  rec->SetWord(Ofs::ErrKind, 1234);
  rec->SetWord(Ofs::SubKind, 99);
  struct {
    std::uint8_t type;
    const char* model;
    std::uint16_t code;
    std::uint8_t d0, d1;
    DWORD kind, sub;
    const char16_t* detail;
  } cases[] = {
      {0, "R2278KT", 0x15A9, 0x07, 0x20, 1010, 1, u"15a9-7-20"},
      {0, "X", 0x0500, 0, 0, 2000, 0, u"500-0-0"},
      {0xB0, "X", 0x15A9, 0x07, 0x20, 7000, 0, u"15a9-7-20"},  // no error map loaded
      {0, "X", 0x7777, 1, 2, 0, 0, u"7777-1-2"},
  };
  // One record serves all the cases: the last one expects 0 and 0 right after 7000, which shows
  // that an unknown code overwrites the old number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    wa->Status.Tag = 0x1005;
    wa->Status.Code = c.code;
    // The detail code is lower-case hex without leading zeros: 0x15A9 with 0x07 and 0x20 gives
    // 15a9-7-20, and 0x0500 gives 500-0-0. The last two bytes do not appear in it.
    wa->Status.Detail = {c.d0, c.d1, 0, 0};
    // The 0xB0 case repeats the status of the first case but expects 7000 instead of 1010, so the
    // status alone does not decide the number.
    wa->PrtInfo.PrinterType = c.type;
    MapPrtErrCode(&port, c.model);
    EXPECT_EQ(rec->Word(Ofs::ErrKind), c.kind);
    EXPECT_EQ(rec->Word(Ofs::SubKind), c.sub);
    EXPECT_EQ(rec->TextView(Ofs::DetailCode, ktr::sndmsg::Width::DetailCode), c.detail);
  }
}

}  // namespace
}  // namespace ktr::mon
