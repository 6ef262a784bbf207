// The page figures of a J job: the paper, n-up and copy figures its data
// give the count area, the printer's counters added to it, the printed-log
// record the sibling product's library receives (its stand-in logs it) and
// the page figure the print-status service gets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_figures.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/periphery/printed_log.h"
#include "outside/install.h"
#include "platform/eventlog/eventlog.h"
#include "outside/tests/standin_log.h"
#include "platform/base/paths.h"
#include "tests/j_job_fixture.h"
#include "tests/printer_blocks.h"

using namespace ktr::jtest;
using ktr::mon::CountAreaRecord;
using ktr::mon::PageGroup;
using ktr::j::kCapsPreload;
using ktr::j::kCapsThirdCounter;

namespace {

constexpr std::uint32_t kNoCaps = 0;

bool Place(const char* file) {
  std::error_code ec;
  return ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed(file),
                                    ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR")), ec);
}

std::vector<std::string> Records() {
  return ktr::outside::testing::LoggedCalls("QSRVBREL", "BrelAddPrintedLogData");
}

Bytes OneBlockPages(int pages) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) s.Code1(Filler(3000 + 11 * static_cast<std::size_t>(p)), kOnly, 0x02);
  s.End();
  return s.bytes();
}

class JFigures : public JJobFlow {
 protected:
  // A started J job on a printer that takes the pattern preload.
  void StartFigures(JobOptions o = {}) {
    o.portNumbers.push_back({u"SoftNupCount", 2});
    o.portNumbers.push_back({u"HardNupCount", 1});
    Start(o);
    ASSERT_FALSE(HasFatalFailure());
    wa().PrinterFamily = kCapsPreload;
  }
  ktr::mon::JobWorkArea& wa() { return *port->JobWorkArea; }
  ktr::j::JParseState& parse() { return *ktr::j::JobOf(port).CurrentParse; }
  CountAreaRecord& count() { return *port->CountArea; }
};

struct PaperCase {
  const char* name;
  std::uint32_t width;      // WidthValue of the data
  DWORD printerWidth;       // R22XXPrtPaperWidth
  std::uint8_t headByte;
  std::uint8_t face;
  std::uint8_t pageItem;    // the printer's item 0x0104
  std::uint32_t headCount;
  DWORD index, paperWidth, paperLength, sides, copies;
};

class JPaperFigures : public JFigures, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(JPaperFigures, TheDataGiveTheCountAreasPaperAndCopies) {
  const PaperCase& c = GetParam();
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  port->Port().R22XXPrtPaperWidth = c.printerWidth;
  ktr::mon::CopyText(port->MsgRec->Text(ktr::mon::SndMsg::PrtClt), 256, u"client7");
  parse().WidthValue = c.width;
  parse().HeadByte = c.headByte;
  parse().FaceCode = c.face;
  parse().HeadCount = c.headCount;
  wa().Flag0104 = c.pageItem;
  count().PaperWidth = count().PaperLength = 99;  // left alone unless the paper has the printer's width
  count().AttrMark = 1;
  ktr::j::SetJobPaperInfo(port);
  EXPECT_EQ(count().PaperIndex, c.index);
  EXPECT_EQ(count().PaperWidth, c.paperWidth);
  EXPECT_EQ(count().PaperLength, c.paperLength);
  EXPECT_EQ(count().Sides, c.sides);
  EXPECT_EQ(count().PageCopies, c.copies);
  EXPECT_EQ(count().JobCopies, 1u);
  EXPECT_EQ(count().PageFactor, 2u);
  EXPECT_EQ(count().PagesPerSide, 1u);
  EXPECT_EQ(count().AttrMark, 0u);
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(count().PrtClt, 256)), u"client7");
}

INSTANTIATE_TEST_SUITE_P(
    Papers, JPaperFigures,
    ::testing::Values(PaperCase{"WidthBeyondItsRange", 150, 136, 8, 'F', 0, 2, 6, 136, 110, 1, 2},
                      PaperCase{"WidthWithinItsRange", 140, 136, 8, 'F', 0, 2, 6, 136, 140, 1, 2},
                      PaperCase{"WidthBelowItsRange", 34, 136, 8, 'F', 0, 1, 6, 136, 110, 1, 1},
                      PaperCase{"WidthWithoutThePrintersWidth", 100, 0, 4, 'F', 0, 1, 8, 99, 99, 1, 1},
                      PaperCase{"A3", 0, 136, 3, 'F', 0, 1, 0, 99, 99, 1, 1},
                      PaperCase{"A4", 0, 136, 4, 'F', 0, 1, 1, 99, 99, 1, 1},
                      PaperCase{"A5", 0, 136, 5, 'F', 0, 1, 2, 99, 99, 1, 1},
                      PaperCase{"B4", 0, 136, 20, 'F', 0, 1, 3, 99, 99, 1, 1},
                      PaperCase{"B5", 0, 136, 21, 'F', 0, 1, 4, 99, 99, 1, 1},
                      PaperCase{"Letter", 0, 136, 7, 'F', 0, 1, 5, 99, 99, 1, 1},
                      PaperCase{"AnotherSize", 0, 136, 8, 'F', 0, 1, 8, 99, 99, 1, 1},
                      PaperCase{"BothSidesThePrinterReported", 0, 0, 4, 'B', 1, 3, 1, 99, 99, 2, 1},
                      PaperCase{"BothSidesAskedButNotReported", 0, 0, 4, 'B', 0, 3, 1, 99, 99, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The page group of the WritePort worker takes the face, copies, n-up and
// widths of the data as they stand after each parse call.
TEST_F(JFigures, ThePageGroupTakesFaceCopiesNupAndWidths) {
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  port->Port().R22XXPrtPaperWidth = 136;
  PageGroup& g = *port->PageList;
  parse().FaceCode = 'F';
  parse().HeadCount = 4;
  parse().WidthValue = 200;
  ktr::j::JTakePageFigures(port, parse(), 0);
  EXPECT_EQ(g.GroupLetter, u'F');
  EXPECT_EQ(g.GroupCopies, 4u);
  EXPECT_EQ(g.GroupNup, 2u);
  EXPECT_EQ(g.PaperWidth, 136u);
  EXPECT_EQ(g.PaperLength, 110u);
  parse().FaceCode = 'B';
  wa().Flag0104 = 1;
  parse().WidthValue = 0;
  ktr::j::JTakePageFigures(port, parse(), 0);
  EXPECT_EQ(g.GroupLetter, u'B');
  EXPECT_EQ(g.GroupCopies, 1u);
  EXPECT_EQ(g.PaperWidth, 0u);
  EXPECT_EQ(g.PaperLength, 0u);
  // The count area's figures are taken when the data reach their first page.
  count().PaperIndex = 7;
  parse().HeadByte = 21;
  parse().PageCount = 1;
  ktr::j::JTakePageFigures(port, parse(), 1);
  EXPECT_EQ(count().PaperIndex, 7u);
  ktr::j::JTakePageFigures(port, parse(), 0);
  EXPECT_EQ(count().PaperIndex, 4u);
}

// The printer's counters since its previous reply: pages (the first counter,
// or the third on a model that counts there) and sheets go to the count
// area and the page group, never beyond 0xFFFFFFFF, never below the count
// area's base values nor below 0.
TEST_F(JFigures, CounterChangesSaturateAndStayAboveTheirFloors) {
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  PageGroup& g = *port->PageList;
  auto counters = [&](std::uint32_t before, std::uint32_t now, std::uint32_t sheetsBefore, std::uint32_t sheetsNow) {
    wa().PrevCounters.Count = {before, 0, before, 0};
    wa().Counters.Count = {now, 0, now, 0};
    port->State.PrevSheetCount = sheetsBefore;
    wa().SheetItem.Value = sheetsNow;
    ktr::j::JAddPrtCounters(port);
  };
  count().LogPrintedPages = 4;
  count().LogSheets = 1;
  g.GroupImages = 3;
  counters(10, 15, 1, 4);
  EXPECT_EQ(count().LogPrintedPages, 9u);
  EXPECT_EQ(count().LogSheets, 4u);
  EXPECT_EQ(g.GroupImages, 8u);
  // Backwards: the floors hold.
  count().PrintedFloor = 6;
  count().SheetFloor = 3;
  counters(20, 8, 9, 2);
  EXPECT_EQ(count().LogPrintedPages, 6u);
  EXPECT_EQ(count().LogSheets, 3u);
  EXPECT_EQ(g.GroupImages, 0u);
  // Up to the top and no further.
  count().LogPrintedPages = 0xFFFFFFF0u;
  count().LogSheets = 0xFFFFFFFEu;
  counters(0, 0x20, 0, 5);
  EXPECT_EQ(count().LogPrintedPages, 0xFFFFFFFFu);
  EXPECT_EQ(count().LogSheets, 0xFFFFFFFFu);
  // A model that counts its pages in the third counter.
  wa().PrinterFamily = kCapsPreload | kCapsThirdCounter;
  count().LogPrintedPages = 0;
  count().PrintedFloor = 0;
  wa().PrevCounters.Count = {0, 0, 5, 0};
  wa().Counters.Count = {100, 0, 7, 0};
  port->State.PrevSheetCount = wa().SheetItem.Value = 0;
  ktr::j::JAddPrtCounters(port);
  EXPECT_EQ(count().LogPrintedPages, 2u);
}

struct NotApplying {
  const char* name;
  std::uint8_t leadMark;
  std::uint32_t nameLenKind;
  std::uint32_t caps;
};

class JNoPaperFigures : public JFigures, public ::testing::WithParamInterface<NotApplying> {};

// A job whose lead record is of kind 1, whose paper name is a whole paper
// code record, or whose printer does not take the preload gets no paper
// figures, no counter changes and no printed log.
TEST_P(JNoPaperFigures, TheJobGetsNoFiguresAndNoPrintedLog) {
  const NotApplying& c = GetParam();
  ASSERT_TRUE(Place("QSRVBREL.so"));
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  parse().LeadMark = c.leadMark;
  parse().NameLenKind = c.nameLenKind;
  wa().PrinterFamily = c.caps;
  EXPECT_FALSE(ktr::j::JPaperInfoApplies(port));
  count().PaperIndex = 5;
  count().PageCopies = 7;
  parse().HeadByte = 21;
  ktr::j::SetJobPaperInfo(port);
  EXPECT_EQ(count().PaperIndex, 5u);
  EXPECT_EQ(count().PageCopies, 7u);
  count().LogPrintedPages = 3;
  wa().PrevCounters.Count = {1, 0, 1, 0};
  wa().Counters.Count = {9, 0, 9, 0};
  ktr::j::JAddPrtCounters(port);
  EXPECT_EQ(count().LogPrintedPages, 3u);
  count().PagesPerSide = 1;
  EXPECT_EQ(ktr::mon::WrtPrintedLog(port), ktr::mon::PrintedLogResult::Done);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(count().LogPrintedPages, 3u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, JNoPaperFigures,
                         ::testing::Values(NotApplying{"LeadRecordOfKind1", 1, 8, kCapsPreload},
                                           NotApplying{"AWholePaperCodeRecord", 0, 65, kCapsPreload},
                                           NotApplying{"APrinterWithoutThePreload", 0, 8, kNoCaps}),
                         [](const auto& info) { return std::string(info.param.name); });

// Paper of the printer's width is logged as A4 sheets: 110 x 150 tenths of
// an inch for 10 pages are ceil(279.4 x 381 / 62370 x 10) = 18, in the slot
// of continuous paper.
TEST_F(JFigures, PaperOfThePrintersWidthIsLoggedAsA4Equivalents) {
  ASSERT_TRUE(Place("QSRVBREL.so"));
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  port->Port().R22XXPrtPaperWidth = 150;
  port->Port().SoftNupCount = 1;
  parse().WidthValue = 110;
  parse().HeadCount = 1;
  ktr::j::SetJobPaperInfo(port);
  ASSERT_EQ(count().PaperIndex, 6u);
  count().LogTotalPages = 10;
  count().LogPrintedPages = 10;
  EXPECT_EQ(ktr::mon::WrtPrintedLog(port), ktr::mon::PrintedLogResult::Done);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const auto f = ktr::outside::testing::TabFields(records[0]);
  ASSERT_GE(f.size(), 17u);
  EXPECT_EQ(f[10], "10");  // JOB
  EXPECT_EQ(f[11], "18");  // LOG
  EXPECT_EQ(f[12], "18");  // PHY
  EXPECT_EQ(f[16], "0:0:0:0:0:0:0:18:0");
}

// A failing step of the printed log is warning event 700 with its step in
// the 8 bytes of data; the job goes on and its counts start again.
TEST_F(JFigures, AFailedPrintedLogIsEvent700WithItsStep) {
  ASSERT_TRUE(Place("QSRVBREL.so"));
  ASSERT_TRUE(ktr::outside::testing::SetSetting("QSRVBREL", "Add", "5"));
  StartFigures();
  ASSERT_FALSE(HasFatalFailure());
  parse().HeadByte = 4;
  parse().HeadCount = 1;
  ktr::j::SetJobPaperInfo(port);
  count().LogTotalPages = 2;
  count().LogPrintedPages = 2;
  const std::size_t before = EventsWithCode(700).size();
  EXPECT_EQ(ktr::mon::WrtPrintedLog(port), ktr::mon::PrintedLogResult::Failed);
  const auto events = EventsWithCode(700);
  ASSERT_EQ(events.size(), before + 1);
  const auto& e = events.back();
  EXPECT_EQ(e.id, 0xC00602BCu);
  EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(e.strings.size(), 4u);
  EXPECT_EQ(e.strings[0], u"ADDLOG- 5");
  EXPECT_EQ(e.data, (std::vector<std::uint8_t>{'N', 'X', 0x00, 0x24, 0x0D, 0x05, 0x08, 0x00}));
  EXPECT_EQ(count().LogPrintedPages, 0u);
}

// A J job printed end to end: the printed-log library receives the job's
// record at its end (the pages the printer counted, the address connected),
// and the print-status service gets the pages printed with copy figure 0.
TEST_F(JFigures, APrintedJobLeavesItsRecordAndItsPageFigure) {
  ASSERT_TRUE(Place("QSRVBREL.so"));
  ASSERT_TRUE(Place("ZT4KPSPR.so"));
  StartFigures({.script = "model KTR62\npages-per-write 1\n", .portNumbers = {{u"PsprStatus", 1}}});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = OneBlockPages(3);
  Write(data, 4096);
  // The printer said it takes the preload.
  ASSERT_TRUE(ktr::j::JPaperInfoApplies(port));
  End();
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const auto f = ktr::outside::testing::TabFields(records[0]);
  ASSERT_GE(f.size(), 17u);
  EXPECT_EQ(f[2], "127.0.0.1");
  EXPECT_EQ(f[11], "6");  // 3 pages, soft 2-up: 6 images
  EXPECT_EQ(f[12], "3");
  EXPECT_EQ(f[16], "0:0:0:0:0:0:0:0:3");  // the data name no paper size
  const auto calls = ktr::outside::testing::LoggedCalls("ZT4KPSPR", "PsprSvcCom");
  bool ended = false;
  for (const std::string& line : calls) {
    const auto c = ktr::outside::testing::TabFields(line);
    if (c.size() < 10 || c[1] != "6") continue;
    ended = true;
    EXPECT_EQ(c[8], "3");
    EXPECT_EQ(c[9], "0");
  }
  EXPECT_TRUE(ended) << calls.size();
}

}  // namespace
