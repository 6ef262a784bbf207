// J pages sent again from the job's record file: the operator's restart from
// a page, a resend that the keep-alive poll asks for inside a resend, the
// keep-alive check's 150-second bound, and the record-file sender's
// failures. The job is the test process's spooler job on a port of the
// monitor aimed at the printer simulator in J mode.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/j_kind.h"
#include "engine/j_resend.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/fileshare.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "tests/j_job_fixture.h"
#include "tests/printer_blocks.h"

using namespace ktr::jtest;

namespace {

// Page n's control sequence in scan mode 1 (2B C2 and four bytes of its
// own), kept when the page is skipped; its text is not.
Bytes Control(int n) { return B({0x2B, 0xC2, 0x05, 0x10 + n, 0x20 + n, 0x30 + n, 0x40 + n}); }
Bytes PageText(int n) { return Cat({Text("text of page " + std::to_string(n) + " "), Filler(2500 + 10 * n)}); }

// Five pages of one block each, each opening with its control sequence.
Bytes ControlPages(int pages) {
  Stream s;
  s.Lead(0x80);
  for (int n = 1; n <= pages; ++n) s.Code1(Cat({B({0x01}), Control(n), PageText(n)}), kOnly, 0x02);
  s.End();
  return s.bytes();
}
// Page n as the printer gets it: whole, or cut to its control sequence.
std::string Whole(int n) {
  const Bytes b = Cat({B({0xF1, 0x00, 0x01}), Control(n), PageText(n)});
  return {b.begin(), b.end()};
}
std::string Kept(int n) {
  const Bytes b = Cat({B({0xF1, 0x00, 0x01}), Control(n)});
  return {b.begin(), b.end()};
}

// The blocks of a stream parsed from its first page, by their bytes.
std::vector<std::string> BlockTexts(const Bytes& stream) {
  std::vector<std::string> out;
  for (const auto& b : SentBlocks(stream)) out.emplace_back(b.Bytes.begin(), b.Bytes.end());
  return out;
}

class JResend : public JJobFlow {
 protected:
  ktr::j::JJobState& J() { return ktr::j::JobOf(port); }
  // The printer has had no request for `ms` milliseconds.
  void IdleFor(DWORD ms) { port->LastExchangeTick = GetTickCount() - ms; }
  std::vector<std::string> RequestsSince(std::size_t from) {
    const auto all = Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

TEST_F(JResend, ARestartFromPage3SendsPages3To5WithTheControlSequencesOfPages1And2) {
  // The printer runs out of paper at page 5; the operator goes on from page 3.
  Start({.script = "pages-per-write 1\nat WRT#5 paper-out for 2\n", .replies = "10005@3"});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = ControlPages(5);
  Write(data, 4096);
  ASSERT_FALSE(HasFatalFailure());
  End();
  const auto jobs = sim->Jobs();
  ASSERT_GE(jobs.size(), 2u) << Joined(Requests());
  // The first print file got pages 1 to 5; the restart opened a new one.
  EXPECT_EQ(ktr::testing::ReadFile(jobs.front().dataFile), Whole(1) + Whole(2) + Whole(3) + Whole(4) + Whole(5));
  EXPECT_EQ(Printed(), Kept(1) + Kept(2) + Whole(3) + Whole(4) + Whole(5)) << Joined(Requests());
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JResend, APrinterIdleFor150000MsIsNotPolledAndOneIdleFor150001IsBeforeTheCallsData) {
  ktr::ManualClock clock(5000000, 0);
  ktr::ScopedTestClock scope(clock);
  Start({.script = "pages-per-write 0\n"});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = ControlPages(3);
  Write(Bytes(data.begin(), data.begin() + 5000), 5000);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Count("WRT"), 1u) << Joined(Requests());

  std::size_t before = Requests().size();
  IdleFor(150000);
  EXPECT_EQ(ktr::j::JChkPrtStatusTimed(port, 0, ktr::j::kJKeepAlive), ktr::j::kResendDone);
  EXPECT_EQ(Requests().size(), before);
  IdleFor(150001);
  EXPECT_EQ(ktr::j::JChkPrtStatusTimed(port, 0, ktr::j::kJKeepAlive), ktr::j::kResendDone);
  EXPECT_EQ(RequestsSince(before), std::vector<std::string>{"ICTL POLL"});

  // WritePort polls an idle printer before it sends the call's blocks.
  before = Requests().size();
  IdleFor(150001);
  Write(Bytes(data.begin() + 5000, data.end()), 1 << 20);
  const auto next = RequestsSince(before);
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[0], "ICTL POLL");
  EXPECT_EQ(next[1], "WRT");
  End();
  EXPECT_EQ(Printed(), SentBytes(data));
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JResend, AResendThePollAsksForInsideAResendSendsTheJobOnceOnTheSameParserState) {
  // The poll's reply reports paper out; once it is gone the printer has
  // dropped its print file and the job's pages go again.
  Start({.script = "pages-per-write 0\nat ICTL/POLL#1 paper-out for 2\n", .replies = "10000"});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = ControlPages(4);
  Write(data, 4096);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Count("ICTL POLL"), 0u);
  const std::size_t before = Requests().size();
  const std::size_t files = sim->Jobs().size();

  // The outer resend polls before its first chunk; the resend the reply
  // asks for runs inside it to the file's end, and the outer one ends there.
  IdleFor(200000);
  EXPECT_EQ(ktr::j::JResendRecFile(port, ktr::mon::RecFileForReading(port), 0, job), ktr::j::kResendDone);
  const auto sent = RequestsSince(before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "ICTL POLL") << Joined(sent);
  EXPECT_GT(sim->Jobs().size(), files) << Joined(sent);
  EXPECT_EQ(ktr::j::JobOf(port).CurrentParse, &ktr::j::JobOf(port).Parse);
  End();
  // The new print file holds the job once, every page in order.
  EXPECT_EQ(Printed(), SentBytes(data)) << Joined(Requests());
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

// A file of the test's own in the system root.
std::unique_ptr<ktr::SharedFile> FileWith(const std::string& name, const Bytes& content) {
  const auto path = ktr::SystemRoot() / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto file = std::make_unique<ktr::SharedFile>();
  EXPECT_EQ(file->Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), 0u);
  return file;
}

TEST_F(JResend, TheRecordFileSenderAnswersAnEmptyFileAndFailsVisiblyWithoutOneOrOnABadStream) {
  Start({.script = "pages-per-write 0\n"});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = ControlPages(2);
  Write(data, 4096);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);

  // A file of 0 bytes: done, nothing sent.
  std::size_t before = Requests().size();
  auto empty = FileWith("empty.rec", {});
  EXPECT_EQ(ktr::j::JResendRecFile(port, empty.get(), 0, job), ktr::j::kResendDone);
  EXPECT_EQ(Requests().size(), before);
  EXPECT_EQ(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);

  // A stream that does not parse: event 1002 of the record-file sender.
  const std::size_t parseEvents = EventsWithCode(1002).size();
  Bytes bad = Stream().Lead().Code1(Filler(100), kOnly, 0x02).bytes();
  for (int b : {0x77, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6}) bad.push_back(static_cast<std::uint8_t>(b));
  auto badFile = FileWith("bad.rec", bad);
  EXPECT_EQ(ktr::j::JResendRecFile(port, badFile.get(), 0, job), ktr::j::kResendFailed);
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), parseEvents + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ((std::vector<BYTE>(raw.begin(), raw.begin() + 4)), (std::vector<BYTE>{0x4E, 0x58, 0x01, 0x21}));
  EXPECT_EQ(raw[4], 0x08);
  EXPECT_EQ(raw[5], 2);
  EXPECT_EQ(raw[7], 0);
  const bool dumped = raw[6] == 1;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + 32)), dumped ? "GETDMP" : "");
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  EXPECT_EQ(J().EndMsgKind, 1u);

  // No file: event 1000 with the seek's detail, the job failed.
  const std::size_t fileEvents = EventsWithCode(1000).size();
  EXPECT_EQ(ktr::j::JResendRecFile(port, nullptr, 0, 0x2A), ktr::j::kResendFailed);
  const auto failures = EventsWithCode(1000);
  ASSERT_EQ(failures.size(), fileEvents + 1);
  ASSERT_EQ(failures.back().strings.size(), 4u);
  EXPECT_EQ(failures.back().strings[0], u"4A1-FFFFFFFF-6");
  EXPECT_EQ(failures.back().strings[3], u"0000002a");
  End();
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_NE(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
}

}  // namespace

namespace {

struct RangeCase {
  const char* name;
  std::uint8_t resendFlags;  // of the record file's parser state
  bool lastGoes;             // the '1' block open at the range's end is closed and sent
};

class JResendRange : public JResend, public ::testing::WithParamInterface<RangeCase> {};

// The range from the second record's prefix to the last one's: the block of
// the second record goes; the '1' block still open at the range's end goes
// only for a parser state that recorded a resend point.
TEST_P(JResendRange, TheBlocksBetweenTwoOffsetsGoAgainAndAnOpenRecordBlockOnlyWithAResendPoint) {
  const RangeCase& c = GetParam();
  Start({.script = "pages-per-write 0\n"});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes job = ControlPages(1);
  Write(job, 4096);
  ASSERT_FALSE(HasFatalFailure());

  const Bytes head = Stream().Lead().Code1(Text("page 1 text A"), kOnly, 0x02).bytes();
  const Bytes b = Stream().Code1(Text("text B")).bytes();
  const Bytes def = Stream().Sub19(0x31, Text("DEFINE")).bytes();
  const Bytes tail = Stream().Code1(Text("text C")).End().bytes();
  auto file = FileWith("range.rec", Cat({head, b, def, tail}));
  const auto blocks = BlockTexts(Cat({head, b, def, tail}));
  ASSERT_EQ(blocks.size(), 4u);

  ktr::j::JJobState& j = J();
  ktr::j::JParseState& r = j.RecordParseState;
  ktr::j::ResetParseState(r, j.RecordBuffers);
  r.RestartPage = 1;
  r.PageCount = r.PageAtBlockStart = 1;
  r.RecState = 1;
  r.ResendMode = 2;
  r.Resend.Flags = c.resendFlags;
  j.CurrentParse = &r;
  const std::string before = Printed();
  const std::size_t writes = Count("WRT");
  const int result = ktr::j::JResendRecordRange(port, file.get(), r, head.size(), head.size() + b.size() + def.size());
  j.CurrentParse = &j.Parse;
  EXPECT_EQ(result, ktr::j::kResendDone);
  End();
  const std::string expected = blocks[1] + (c.lastGoes ? blocks[2] : std::string());
  EXPECT_EQ(Count("WRT"), writes + (c.lastGoes ? 2 : 1)) << Joined(Requests());
  EXPECT_EQ(Printed(), before + expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, JResendRange,
                         ::testing::Values(RangeCase{"WithAResendPoint", 0x01, true},
                                           RangeCase{"WithoutOne", 0x00, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JResend, AStreamThatDoesNotParseInARangeIsEvent1002OfTheRangeSender) {
  Start({.script = "pages-per-write 0\n"});
  ASSERT_FALSE(HasFatalFailure());
  Write(ControlPages(1), 4096);
  ASSERT_FALSE(HasFatalFailure());
  const Bytes bad = B({0x77, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6});
  auto file = FileWith("badrange.rec", bad);
  ktr::j::JJobState& j = J();
  ktr::j::JParseState& r = j.RecordParseState;
  ktr::j::ResetParseState(r, j.RecordBuffers);
  r.RecState = 1;
  r.ResendMode = 2;
  const std::size_t parseEvents = EventsWithCode(1002).size();
  EXPECT_EQ(ktr::j::JResendRecordRange(port, file.get(), r, 0, bad.size()), ktr::j::kResendFailed);
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), parseEvents + 1);
  const auto& raw = events.back().data;
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[4], 0x08);
  EXPECT_EQ(raw[5], 1);
  ktr::j::ParseError error;
  std::memcpy(&error, raw.data() + 8, sizeof error);
  EXPECT_EQ(error, r.ErrorRecord);
  EXPECT_NE(error.Class, 0u);
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  End();
}

}  // namespace

namespace {

TEST_F(JResend, AGatheredWriteThatFailsWhenTheRecordFileIsReadBackFailsTheResendAndHoldsTheJob) {
  Start({.script = "pages-per-write 0\n"});
  ASSERT_FALSE(HasFatalFailure());
  Write(ControlPages(2), 4096);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(port->RecFile, nullptr);
  ASSERT_FALSE(port->RecFile->Held.empty()) << "the job's data are still gathered";
  // The file under the record file takes no more data.
  ktr::SharedFile& f = port->RecFile->File;
  ASSERT_EQ(f.Open(port->RecFile->Path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), ERROR_SUCCESS);
  const std::size_t writeEvents = EventsWithCode(1001).size();
  const std::size_t fileEvents = EventsWithCode(1000).size();
  const std::size_t writes = Count("WRT");

  EXPECT_EQ(ktr::j::SendPageDispatch(port), ktr::j::kResendFailed);
  EXPECT_EQ(EventsWithCode(1001).size(), writeEvents + 1) << "the failed write is reported";
  const auto failures = EventsWithCode(1000);
  ASSERT_EQ(failures.size(), fileEvents + 1);
  ASSERT_FALSE(failures.back().strings.empty());
  EXPECT_EQ(failures.back().strings[0], u"4A1-FFFFFFFF-6");
  EXPECT_EQ(Count("WRT"), writes) << "nothing is resent from a file that lost data";
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  End();
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, kGone);
  EXPECT_NE(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
}

}  // namespace
