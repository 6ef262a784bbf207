// A J job printed end to end in this process: the spooler's job on a port of
// the monitor aimed at the printer simulator playing a J printer, through
// StartDocPort, WritePort and EndDocPort. The printer gets exactly the blocks
// the parser makes of the job, one "WRT " each, and the job ends in the
// spooler by its outcome; the operator's answers come from a stand-in
// sender.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/j_job.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/paths.h"
#include "tests/j_job_fixture.h"
#include "tests/printer_blocks.h"

using namespace ktr::jtest;

namespace {

// A job of several pages, some records cut over blocks, larger than one
// WritePort slice.
Bytes PagedJob(int pages) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) {
    s.Code1(Filler(900 + 37 * static_cast<std::size_t>(p)), kOnly, 0x02);
    s.Code1(Filler(2500), kFirst);
    s.Code1(Filler(1200), kLast);
  }
  s.End();
  return s.bytes();
}


class JJobPieces : public JJobFlow, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(JJobPieces, ThePrinterGetsTheParsersBlocksAndThePrintedJobLeavesTheQueue) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = PagedJob(5);
  Write(data, GetParam());
  ASSERT_FALSE(HasFatalFailure());
  End();
  const auto blocks = SentBlocks(data);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(Count("WRT"), blocks.size()) << Joined(Requests());
  EXPECT_EQ(Printed(), SentBytes(data));
  // The session: ASGN first; the end of the job, CLOS and RELS last.
  const auto names = Requests();
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "ASGN") << Joined(names);
  EXPECT_EQ(names[names.size() - 3], "ICTL TERM") << Joined(names);
  EXPECT_EQ(names[names.size() - 2], "CLOS") << Joined(names);
  EXPECT_EQ(names.back(), "RELS") << Joined(names);
  // Sent to the printer, then removed: the printer keeps no printed jobs.
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
  EXPECT_EQ(port->State.SessionFlags, 0u);
}

// One call of the whole job (sliced by the worker), and calls that cut
// records and slices anywhere.
INSTANTIATE_TEST_SUITE_P(Calls, JJobPieces, ::testing::Values(std::size_t{40000}, std::size_t{777}));

TEST_F(JJobFlow, APrinterThatKeepsPrintedJobsHasTheJobOnlyMarkedSent) {
  Start({.attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS});
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(1), 4096);
  End();
  // Marked sent to the printer (the spooler prints it once it is spooled), never cancelled.
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_EQ(status & (JOB_STATUS_PAUSED | JOB_STATUS_DELETING | JOB_STATUS_DELETED), 0u) << std::hex << status;
}

TEST_F(JJobFlow, AJobWithoutDataWritesItsStartEndWarningAndEndsNormally) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t before = EventsWithCode(1002).size();
  End();
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), before + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(raw[0], 0x4E);
  EXPECT_EQ(raw[3], 0x21);
  EXPECT_EQ(raw[4], 0x04);
  EXPECT_EQ(raw[6], 1);
  EXPECT_EQ(std::string(raw.begin() + 8, raw.begin() + 16), "StartEnd");
  EXPECT_EQ(Count("WRT"), 0u);
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JJobFlow, AnIgnoredJobOnADirectPrinterSendsNothingAndIsRemoved) {
  std::u16string marked = u"X";
  marked += {char16_t{1}, char16_t{9}, char16_t{9}, char16_t{6}};
  Start({.attributes = PRINTER_ATTRIBUTE_DIRECT, .document = marked});
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(2), 4096);
  End();
  EXPECT_EQ(Count("WRT"), 0u) << Joined(Requests());
  EXPECT_EQ(Count("ASGN"), 0u);
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JJobFlow, AStreamThatCannotBeParsedIsReportedWith1002And4010AndHeld) {
  Start({.replies = "10000"});
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t before = EventsWithCode(1002).size();
  // A good page, then a record prefix with an unknown flag byte.
  Bytes data = Stream().Lead().Code1(Filler(5000), kOnly, 0x02).bytes();
  const Bytes bad = B({0x77, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6});
  data.insert(data.end(), bad.begin(), bad.end());
  Write(data, 8192);
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  // Further data of the failed job go nowhere.
  const std::size_t writes = Count("WRT");
  Write(PagedJob(1), 4096);
  EXPECT_EQ(Count("WRT"), writes);
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), before + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[4], 0x0E);
  EXPECT_EQ(raw[5], 1);
  const auto asked = ktr::mon::MessagesAsked(port);
  End();
  const auto after = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.back() == 4010 || after.back() == 4021) << after.back();
  (void)asked;
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_NE(status & JOB_STATUS_PAUSED, 0u);
}

TEST_F(JJobFlow, AJobDeletedInTheSpoolerBeforeItsEndIsCancelledNotPrinted) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  Write(PagedJob(2), 4096);
  const std::size_t before = EventsWithCode(2000).size();
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_CANCEL));
  End();
  EXPECT_EQ(EventsWithCode(2000).size(), before);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == kGone || (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED))) << std::hex << status;
  EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u);
}

}  // namespace

namespace {

// A job whose form record names the paper "A4": the printer holds another.
Bytes PaperJob() {
  const Bytes a4 = B({0xC1, 0xF4, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40});
  return Stream().Lead().Form(PaperNameItem(a4)).Code1(Filler(3000), kOnly, 0x02).Code1(Filler(2000), kOnly, 0x02)
      .End().bytes();
}

struct PaperCase {
  const char* name;
  const char* reply;
  bool printed;       // every block reaches the printer and the job ends as printed
  DWORD spoolStatus;  // else: the status bit the job ends with
};

class JPaperChange : public JJobFlow, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(JPaperChange, TheOperatorIsAskedForThePaperAndTheAnswerDecides) {
  const PaperCase& c = GetParam();
  Start({.replies = c.reply});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = PaperJob();
  Write(data, 4096);
  const auto asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 1110u);
  // The message names the paper the data ask for.
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port->MsgRec->Text(ktr::mon::SndMsg::PaperName), 8)).substr(0, 2), u"A4");
  End();
  const auto blocks = SentBlocks(data);
  if (c.printed) {
    EXPECT_EQ(Printed(), SentBytes(data)) << Joined(Requests());
    EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus() << " " << ktr::testing::ReadFile(
        ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\J02\\KTRTRC.LOG")).substr(0, 20000);
  } else {
    // The form block went; the page blocks did not.
    EXPECT_LT(Count("WRT"), blocks.size()) << Joined(Requests());
    const DWORD status = SpoolStatus();
    EXPECT_TRUE(status == kGone || (status & c.spoolStatus)) << std::hex << status;
    EXPECT_EQ(status == kGone ? 0u : status & JOB_STATUS_PRINTED, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, JPaperChange,
                         ::testing::Values(PaperCase{"Continue", "10000", true, 0},
                                           PaperCase{"Hold", "10003", false, JOB_STATUS_PAUSED},
                                           PaperCase{"Delete", "10001", false, JOB_STATUS_DELETING}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct ErrorCase {
  const char* name;
  const char* reply;
  DWORD spoolStatus;  // the status bit the job ends with (0: printed)
};

class JPrinterError : public JJobFlow, public ::testing::WithParamInterface<ErrorCase> {};

// A job whose every page is one block: the simulator's page counters
// ("pages-per-write 1") then count the job's own pages.
Bytes OneBlockPages(int pages) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) s.Code1(Filler(3000 + 11 * static_cast<std::size_t>(p)), kOnly, 0x02);
  s.End();
  return s.bytes();
}

// The printer runs out of paper at the job's second page: the operator's
// answer to the message decides how the job ends. Going on sends the pages
// from the second on again from the record file, on a new print file.
TEST_P(JPrinterError, TheOperatorsAnswerEndsTheJob) {
  const ErrorCase& c = GetParam();
  Start({.script = "pages-per-write 1\nat WRT#2 paper-out for 3\n", .replies = c.reply});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = OneBlockPages(4);
  Write(data, 4096);
  End();
  EXPECT_FALSE(ktr::mon::MessagesAsked(port).empty());
  const auto blocks = SentBlocks(data);
  ASSERT_EQ(blocks.size(), 4u);
  const DWORD status = SpoolStatus();
  if (c.spoolStatus == 0) {
    std::string rest;
    for (std::size_t i = 1; i < blocks.size(); ++i) rest.append(blocks[i].Bytes.begin(), blocks[i].Bytes.end());
    EXPECT_EQ(Printed(), rest) << Joined(Requests());
    EXPECT_EQ(Count("WRT"), 1 + blocks.size()) << Joined(Requests());
    EXPECT_TRUE(EndedAsPrinted()) << std::hex << status;
    return;
  }
  EXPECT_LT(Count("WRT"), blocks.size()) << Joined(Requests());
  EXPECT_TRUE(status == kGone || (status & c.spoolStatus)) << std::hex << status;
  EXPECT_EQ(status == kGone ? 0u : status & JOB_STATUS_PRINTED, 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, JPrinterError,
                         ::testing::Values(ErrorCase{"Hold", "10003", JOB_STATUS_PAUSED},
                                           ErrorCase{"Delete", "10001", JOB_STATUS_DELETING},
                                           ErrorCase{"Continue", "10000", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
