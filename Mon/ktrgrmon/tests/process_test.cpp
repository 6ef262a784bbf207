// The data processing of a page-split job: read again from its record file
// (or taken from memory) and sent from a page on, the printer gets the
// frames it keeps (text blocks, kind "9" frames) from the pages before, then
// the job's data from that page's frame on, byte for byte, whatever the
// 4096-byte pieces cut; from page 0 it gets the whole job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_process.h"
#include "engine/gr_recfile.h"
#include "mon-lib/converse/converse.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;
namespace fs = std::filesystem;

namespace {

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

// A job of three pages whose parts the expectations name: the header, a
// setup frame, page 1 with a kind "9" frame behind it, page 2, page 3 and
// the trailer frame. `pad` moves the page frames against the 4096-byte
// pieces.
struct Job {
  std::string header, setup, page1, keep, page2, page3, trailer;
  std::string All() const { return header + setup + page1 + keep + page2 + page3 + trailer; }
};
Job MakeJob(std::size_t pad) {
  Job j;
  j.header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  j.setup = Frame('1', "\x1bQ1;0240!C" + std::string(pad, 's'));
  j.page1 = Frame('2', Body(3000));
  j.keep = Frame('9', "\x1bQ2!D resident");
  j.page2 = Frame('2', Body(5000));
  j.page3 = Frame('2', Body(2000));
  j.trailer = std::string("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  return j;
}

struct ProcessCase {
  const char* name;
  bool fromFile;
  DWORD restartPage;
  std::size_t pad;
};
void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

// A port printing a page-split job: what went to the printer, and what
// waits in the send buffer.
class GrProcessPort : public GrJobFixture {
 protected:
  std::string Unsent() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    const auto& send = ktr::gr::LayoutOf(port_).Data->Send;
    if (!send.BlockBuffer) return {};
    return std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
  // The job started on a port with these numbers, its header written.
  void StartSplitJob(std::vector<std::pair<std::u16string, DWORD>> portNumbers) {
    StartJob({.script = "buffer-size 4608\n", .portNumbers = std::move(portNumbers)});
    ASSERT_FALSE(HasFatalFailure());
    Write(Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n"), {4096});
  }
  // The job's data read from its record file and sent from the page after
  // `restartPage`: what the printer got of it (sent or waiting to go).
  std::string SendFromRecordFile(const std::string& all, DWORD restartPage) {
    const fs::path path = ktr::SystemRoot() / "job.rec";
    std::ofstream(path, std::ios::binary) << all;
    ktr::SharedFile file;
    EXPECT_EQ(file.Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), 0u);
    const std::size_t before = PrinterData().size() + Unsent().size();
    EXPECT_EQ(ktr::gr::ProcessJobData(port_, {}, &file, restartPage), ktr::gr::ProcessResult::Done);
    return (PrinterData() + Unsent()).substr(before);
  }
};

class GrProcess : public GrProcessPort, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(GrProcess, ThePrinterGetsTheKeptFramesThenTheJobFromThePage) {
  const ProcessCase& c = GetParam();
  StartJob({.script = "buffer-size 4608\n"});
  ASSERT_FALSE(HasFatalFailure());
  // A first job's data, so that the port is printing: a text of its own.
  const std::string opening = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  Write(opening, {4096});
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = PrinterData() + Unsent();
  ASSERT_EQ(before, opening);

  const Job j = MakeJob(c.pad);
  const std::string all = j.All();
  if (c.pad == 74) {
    // Page 3's frame header lies across the second piece boundary.
    const std::size_t at = all.size() - j.trailer.size() - j.page3.size();
    ASSERT_LT(at, 2 * ktr::gr::kProcessPieceBytes);
    ASSERT_GT(at + 14, 2 * ktr::gr::kProcessPieceBytes);
  }
  std::string expected;
  switch (c.restartPage) {
    case 0: expected = all; break;
    case 1: expected = j.header + j.keep + j.page2 + j.page3 + j.trailer; break;
    case 2: expected = j.header + j.keep + j.page3 + j.trailer; break;
    default: expected = j.header + j.keep; break;  // beyond the job: only what was collected by the end
  }
  ktr::gr::ProcessResult r;
  bool reached = false;
  if (c.fromFile) {
    const fs::path path = ktr::SystemRoot() / "job.rec";
    std::ofstream(path, std::ios::binary) << all;
    ktr::SharedFile file;
    ASSERT_EQ(file.Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), 0u);
    r = ktr::gr::ProcessJobData(port_, {}, &file, c.restartPage, &reached);
  } else {
    const std::vector<std::uint8_t> bytes(all.begin(), all.end());
    r = ktr::gr::ProcessJobData(port_, bytes, nullptr, c.restartPage, &reached);
  }
  EXPECT_EQ(r, ktr::gr::ProcessResult::Done);
  EXPECT_EQ(reached, c.restartPage <= 3);
  const std::string got = (PrinterData() + Unsent()).substr(before.size());
  if (c.restartPage <= 3) {
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  } else {
    EXPECT_TRUE(expected.rfind(got, 0) == 0) << "nothing but kept frames goes out";
  }
}

// The kept frames sent before the restart page have the printer's own
// recovery after a paper-out switched off, unless the port leaves it on.
class GrProcessRecovery : public GrProcessPort, public ::testing::WithParamInterface<DWORD> {};

TEST_P(GrProcessRecovery, TheKeptFramesRecoverySwitchFollowsThePortsSetting) {
  const DWORD setting = GetParam();
  StartSplitJob({{u"PaperOutRecovery", setting}});
  ASSERT_FALSE(HasFatalFailure());
  Job j = MakeJob(0);
  j.keep = Frame('9', "\x1bQ0;0;1/|");
  const std::string got = SendFromRecordFile(j.All(), 2);
  const std::string keep = setting == 1 ? j.keep : Frame('9', "\x1bQ0;0;0/|");
  const std::string expected = j.header + keep + j.page3 + j.trailer;
  EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, GrProcessRecovery, ::testing::Values(0u, 1u));

// A kept kind "9" frame longer than the splitter holds goes in parts, the
// first cut at the splitter's 32 KiB: every recovery switch in it is off,
// before the cut, after it and in the command the cut falls into, and data
// that a command carries stay as they are, also when the cut falls into
// them (the parameters: whether each switch follows such data, and how far
// the cut moves over the bytes of one unit).
class GrProcessCutRecovery : public GrProcessPort, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(GrProcessCutRecovery, EverySwitchOfTheCutFrameIsOff) {
  const auto [withData, shift] = GetParam();
  StartSplitJob({{u"PaperOutRecovery", 0}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string on = "\x1bQ0;0;1/|", off = "\x1bQ0;0;0/|";
  // Nine bytes of data that look like a switch: passed over, never changed.
  const std::string data = withData ? "\x1bQ9!a" + on : "";
  Job j = MakeJob(0);
  // A sequence of its own length in front moves the units against the cut.
  const std::string lead = "\x1b[" + std::string(static_cast<std::size_t>(shift) + 1, '1') + "m";
  std::string units, fixed;
  for (int i = 0; i < 36000 / static_cast<int>(data.size() + on.size()); ++i) {
    units += data + on;
    fixed += data + off;
  }
  j.keep = Frame('9', lead + units);
  ASSERT_GT(j.header.size() + j.keep.size(), static_cast<std::size_t>(ktr::grcat::kSplitOutBytes));
  const std::string got = SendFromRecordFile(j.All(), 2);
  const std::string expected = j.header + Frame('9', lead + fixed) + j.page3 + j.trailer;
  ASSERT_EQ(got.size(), expected.size());
  std::size_t first = 0;
  while (first < got.size() && got[first] == expected[first]) ++first;
  EXPECT_TRUE(got == expected) << "the first byte that differs: " << first;
}

INSTANTIATE_TEST_SUITE_P(Cuts, GrProcessCutRecovery,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 23)));

INSTANTIATE_TEST_SUITE_P(
    Cases, GrProcess,
    ::testing::Values(ProcessCase{"FileFromTheStart", true, 0, 0},
                      ProcessCase{"FileFromPage2", true, 1, 0},
                      ProcessCase{"FileFromPage3", true, 2, 0},
                      ProcessCase{"FileFromPage3FrameHeaderCutByAPiece", true, 2, 74},
                      ProcessCase{"MemoryFromPage3", false, 2, 100},
                      ProcessCase{"MemoryFromTheStart", false, 0, 1000},
                      ProcessCase{"FileBeyondTheJob", true, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A page-split job that the operator restarts from a page after a paper-out
// at its end: the printer's new print file holds the kept frames and the
// job from that page's frame on.
struct SplitRestartCase {
  int reply;    // the restart page the operator gives
  bool atTerm;  // the paper-out comes at the job's end, else at its second block
  std::vector<std::size_t> chunks;
};
void PrintTo(const SplitRestartCase& c, std::ostream* os) {
  *os << "Page" << c.reply << (c.atTerm ? "_AtTerm" : "_MidJob") << "_CallsOf" << c.chunks[0];
}
class GrSplitRestart : public GrJobFixture, public ::testing::WithParamInterface<SplitRestartCase> {};

TEST_P(GrSplitRestart, ThePrinterGetsTheKeptFramesAndThePagesFromThere) {
  const int reply = GetParam().reply;
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\n";
  o.script += GetParam().atTerm ? "at ICTL/TERM#1 paper-out until ICTL/INIT\n" : "at WRT#2 paper-out until ICTL/INIT\n";
  const std::string replies = "10005@" + std::to_string(reply);
  o.replies = replies.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const Job j = MakeJob(0);
  Write(j.All(), GetParam().chunks);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_GE(sim_->Jobs().size(), 2u);
  const std::string got = PrinterData();
  const std::string expected = reply <= 1   ? j.All()
                               : reply == 2 ? j.header + j.keep + j.page2 + j.page3 + j.trailer
                                            : j.header + j.keep + j.page3 + j.trailer;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Pages, GrSplitRestart,
                         ::testing::Values(SplitRestartCase{1, true, {65536}}, SplitRestartCase{2, true, {65536}},
                                           SplitRestartCase{3, true, {65536}}, SplitRestartCase{2, false, {65536}},
                                           SplitRestartCase{3, false, {65536}}, SplitRestartCase{3, false, {1000}}),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace

namespace {

// A WritePort call that ends inside a frame header: the header's bytes wait
// (CarryBuf) until the header is whole, everything before them is on its way
// to the printer, and the next call puts them in front of its own bytes.
struct CarryCase {
  const char* name;
  std::size_t intoHeader;  // bytes of page 2's frame header in the first call
};
void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }
class GrSplitCarry : public GrProcessPort, public ::testing::WithParamInterface<CarryCase> {
 protected:
  std::string Carried() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    return std::string(reinterpret_cast<const char*>(part.CarryBuf), part.CarryLen);
  }
};

TEST_P(GrSplitCarry, AFrameHeaderCutByACallWaitsAndGoesInFrontOfTheNextCall) {
  const CarryCase& c = GetParam();
  StartJob({.script = "buffer-size 4096\n"});
  ASSERT_FALSE(HasFatalFailure());
  const Job j = MakeJob(0);
  const std::string all = j.All();
  const std::size_t cut = j.header.size() + j.setup.size() + j.page1.size() + j.keep.size() + c.intoHeader;
  Write(all.substr(0, cut), {cut});
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t whole = cut - c.intoHeader;
  EXPECT_TRUE(PrinterData() + Unsent() == all.substr(0, whole)) << "what lies before the header is on its way";
  EXPECT_TRUE(Carried() == all.substr(whole, c.intoHeader)) << "the header's bytes wait";
  Write(all.substr(cut), {all.size() - cut});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ktr::gr::Part(port_).CarryLen, 0u);
  const std::string got = PrinterData() + Unsent();
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
  EXPECT_EQ(ktr::grcat::SplitGetPage(*ktr::gr::Part(port_).Split), 3);
}

// Data that end in the middle of what looks like a frame header: those
// bytes are the job's too, and go to the printer at the job's end.
TEST_P(GrSplitCarry, AnUnfinishedFrameHeaderAtTheJobsEndGoesOutWithTheEnd) {
  const CarryCase& c = GetParam();
  StartJob({.script = "buffer-size 4096\n"});
  ASSERT_FALSE(HasFatalFailure());
  const Job j = MakeJob(0);
  const std::string page2Header = j.page2.substr(0, 14);
  const std::string all = j.header + j.setup + j.page1 + j.keep + page2Header.substr(0, c.intoHeader);
  Write(all, {1000});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

INSTANTIATE_TEST_SUITE_P(Cuts, GrSplitCarry,
                         ::testing::Values(CarryCase{"AfterItsEscape", 1}, CarryCase{"InItsKind", 3},
                                           CarryCase{"InItsLength", 8}, CarryCase{"BeforeItsLastByte", 13},
                                           CarryCase{"RightBehindIt", 14}),
                         [](const auto& info) { return std::string(info.param.name); });

// A job whose restart page lies far beyond the data recorded when the
// operator chose it: the record file is read once for the restart, and the
// data that come after it are sought through on their way in, so the bytes
// read back stay within the job's size however many WritePort calls follow.
TEST_F(GrJobFixture, ARestartPageAheadIsSoughtOnWithoutReadingTheRecordFileAgain) {
  constexpr int kJobPages = 40;
  constexpr int kRestart = 38;
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n";
  const std::string reply = "10005@" + std::to_string(kRestart);
  o.replies = reply.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  const std::string keep = Frame('9', "\x1bQ2!D resident");
  std::vector<std::string> pages;
  for (int p = 0; p < kJobPages; ++p) pages.push_back(Frame('2', std::to_string(p + 1) + Body(1500 + 37 * p)));
  const std::string trailer("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  std::string job = header + Frame('1', "\x1bQ1;0240!C") + pages[0] + keep;
  for (int p = 1; p < kJobPages; ++p) job += pages[static_cast<std::size_t>(p)];
  job += trailer;
  Write(job, {1000});
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t read = ktr::gr::Part(port_).RecordBytesRead;
  EXPECT_GT(read, 0u) << "the restart read the record file";
  EXPECT_LE(read, job.size()) << "the record file was read again at later calls";
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_GE(sim_->Jobs().size(), 2u);
  std::string expected = header + keep;
  for (int p = kRestart - 1; p < kJobPages; ++p) expected += pages[static_cast<std::size_t>(p)];
  expected += trailer;
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace

namespace {

// The operator's one-page reprint (10004) of a page-split job after a
// paper-out: the printer gets, on a print file of its own, the kept frames
// and the chosen page, and that file ends (ICTL TERM) right behind the page;
// message 1100 then asks where to go on, and the operator's continue sends
// the pages behind the reprinted one on a new print file (behind the kept
// frames); behind the job's last page nothing is left to send.
struct ReprintCase {
  int page;     // the page the operator reprints
  bool atTerm;  // the paper-out comes at the job's end, else at its second block
  std::size_t chunk;
};
void PrintTo(const ReprintCase& c, std::ostream* os) {
  *os << "Page" << c.page << (c.atTerm ? "_AtTerm" : "_MidJob") << "_CallsOf" << c.chunk;
}
class GrSplitReprint : public GrJobFixture, public ::testing::WithParamInterface<ReprintCase> {};

TEST_P(GrSplitReprint, TheReprintedPageEndsItsPrintFileAndTheOperatorGoesOnBehindIt) {
  const ReprintCase& c = GetParam();
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\n";
  o.script += c.atTerm ? "at ICTL/TERM#1 paper-out until ICTL/INIT\n" : "at WRT#2 paper-out until ICTL/INIT\n";
  const std::string replies = "10004@" + std::to_string(c.page) + ",10000";
  o.replies = replies.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const Job j = MakeJob(0);
  Write(j.All(), {c.chunk});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  std::vector<std::string> files;
  for (const auto& job : sim_->Jobs()) files.push_back(ktr::testing::ReadFile(job.dataFile));
  ASSERT_EQ(files.size(), 3u);
  const std::string reprint = c.page == 1   ? j.header + j.setup + j.page1 + j.keep
                              : c.page == 2 ? j.header + j.keep + j.page2
                                            : j.header + j.keep + j.page3 + j.trailer;
  EXPECT_EQ(files[1].size(), reprint.size());
  EXPECT_TRUE(files[1] == reprint) << "the reprint holds the kept frames and page " << c.page;
  const std::string behind =
      c.page == 3 ? "" : j.header + j.keep + (c.page == 1 ? j.page2 : "") + j.page3 + j.trailer;
  EXPECT_EQ(files[2].size(), behind.size());
  EXPECT_TRUE(files[2] == behind) << "the pages behind page " << c.page;
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{1060, 1100}));
  // The reprint's print file: its data, then its end.
  EXPECT_EQ(RequestAfterWrites(2), "ICTL TERM");
}

INSTANTIATE_TEST_SUITE_P(Pages, GrSplitReprint,
                         ::testing::Values(ReprintCase{1, true, 65536}, ReprintCase{2, true, 65536},
                                           ReprintCase{3, true, 65536}, ReprintCase{1, false, 65536},
                                           ReprintCase{2, false, 65536}, ReprintCase{2, false, 1000},
                                           ReprintCase{3, false, 700}),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace

namespace {

// A page-split job whose frames the printer keeps (kind "9" frames and text
// blocks) add up to more than a send block before the restart page, and
// whose restart page lies beyond the data recorded when the operator chose
// it: the kept frames read back from the record file go out while the rest
// are sought in the data still to come. The printer's new print file holds
// every kept frame once, in the job's order, then the pages from the
// restart page on; the record file holds the job as it came.
struct KeptCase {
  const char* name;
  std::size_t keepSize;  // data bytes of each kind "9" frame
  std::size_t textSize;  // data bytes of each text block (0: none)
  int restart;           // the page the operator restarts from
  std::vector<std::size_t> chunks;
  bool secondFault = false;  // a second paper-out while the page is still sought
};
void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
class GrSplitKept : public GrJobFixture, public ::testing::WithParamInterface<KeptCase> {};

std::string TextBlock(const std::string& data) { return "\x1bQ3;" + std::to_string(data.size()) + "/`" + data; }

TEST_P(GrSplitKept, EveryKeptFrameReachesTheNewPrintFileOnceAndTheRecordFileHoldsTheJob) {
  const KeptCase& c = GetParam();
  constexpr int kPages = 14;
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n";
  std::string reply = "10005@" + std::to_string(c.restart);
  if (c.secondFault) {
    o.script += "at WRT#5 paper-out until ICTL/INIT\n";
    reply += "," + reply;
  }
  o.replies = reply.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\n");
  const std::string trailer("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  std::string job = header + Frame('1', "\x1bQ1;0240!C");
  std::string kept = header;
  std::string fromRestart;
  for (int p = 1; p <= kPages; ++p) {
    const std::string page = Frame('2', std::to_string(p) + Body(900 + 53 * p));
    // Each page's own kept frames follow it: distinct, so that a frame sent
    // twice or dropped shows.
    std::string keep = Frame('9', std::to_string(p) + "k" + Body(c.keepSize + p).substr(p));
    if (c.textSize) keep += TextBlock(std::to_string(p) + "t" + Body(c.textSize + 2 * p).substr(2 * p));
    job += page + keep;
    if (p < c.restart) kept += keep;
    else fromRestart += page + keep;
  }
  job += trailer;
  ASSERT_GT(kept.size(), 4096u) << "the kept frames exceed a piece and a send block";
  Write(job, c.chunks);
  ASSERT_FALSE(HasFatalFailure());
  ktr::gr::FlushRecFile(port_);
  const std::u16string rec = ktr::gr::RecFileName(port_);
  ASSERT_FALSE(rec.empty());
  const std::string recorded = ktr::testing::ReadFile(ktr::MapWindowsPath(rec));
  EXPECT_EQ(recorded.size(), job.size());
  EXPECT_TRUE(recorded == job) << "the record file holds the job once, as it came";
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_GE(sim_->Jobs().size(), c.secondFault ? 3u : 2u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_).size(), c.secondFault ? 2u : 1u);
  const std::string expected = kept + fromRestart + trailer;
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), expected.size());
  if (got != expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    ADD_FAILURE() << "the new print file differs from byte " << at << " of " << expected.size();
  }
  EXPECT_EQ(ktr::gr::Part(port_).CarryLen, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrSplitKept,
    ::testing::Values(KeptCase{"Keep700_CallsOf1000", 700, 0, 12, {1000}},
                      KeptCase{"Keep700Text500_CallsOf1000", 700, 500, 12, {1000}},
                      KeptCase{"Keep1500Text1000_CallsOf333", 1500, 1000, 11, {333}},
                      KeptCase{"Keep5000_CallsOf4096", 5000, 0, 6, {4096}},
                      KeptCase{"Keep300Text2500_CallsOf3000And77", 300, 2500, 13, {3000, 77}},
                      KeptCase{"Keep2000_WholeJobInOneCall", 2000, 300, 9, {1 << 20}},
                      KeptCase{"Keep1500Text1000_CallsOf1000_FaultWhileSought", 1500, 1000, 12, {1000}, true},
                      KeptCase{"Keep5000_CallsOf4096_FaultWhileSought", 5000, 0, 7, {4096}, true},
                      KeptCase{"Keep9000_MoreThanTheSplitterHolds_CallsOf1000", 9000, 0, 7, {1000}},
                      KeptCase{"Keep9000Text3000_MoreThanTheSplitterHolds_CallsOf4096", 9000, 3000, 8, {4096}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The operator moves the restart page of a page-split job beyond its data
// (10005 with a page past its last one): nothing is there to print from
// that page, and with the port's MsgDisp1200 at 1 (the default) the
// operator is told so (1200) because the page was moved, and the job does
// not count as printed, although the kept frames read back on the way went
// out in "WRT " requests (each of which clears the mark of a moved page).
// Kept frames that the splitter can hold wait for the page and, since it
// never comes, never go; those it cannot hold go once: the printer gets no
// kept frame twice however often the record file is read again for the
// restart.
struct MovedCase {
  const char* name;
  bool atTerm;
  std::vector<std::size_t> chunks;
};
void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }
class GrSplitMovedPast : public GrJobFixture, public ::testing::WithParamInterface<MovedCase> {};

TEST_P(GrSplitMovedPast, TheOperatorIsToldNothingWasLeftToPrint) {
  const MovedCase& c = GetParam();
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\n";
  o.script += c.atTerm ? "at ICTL/TERM#1 paper-out until ICTL/INIT\n" : "at WRT#2 paper-out until ICTL/INIT\n";
  o.replies = "10005@9,10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->Common().MsgDisp1200, 1u);
  Job j = MakeJob(0);
  // More kept frames than the splitter holds: they go out while the page is
  // sought.
  j.keep = Frame('9', "\x1bQ2!D resident" + Body(40000));
  Write(j.All(), c.chunks);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  // The kept frames went out for the restart, and no page.
  ASSERT_GE(sim_->Jobs().size(), 2u);
  const std::string got = PrinterData();
  const std::string kept = j.header + j.keep;
  ASSERT_GE(got.size(), 8192u) << "the kept frames the splitter could not hold went out";
  EXPECT_TRUE(got.substr(0, 8192) == kept.substr(0, 8192));
  // They went once in the print file, although the end of the job read the
  // record file again for the page: what went is the head of the kept
  // frames as they stand.
  EXPECT_LE(got.size(), kept.size());
  EXPECT_TRUE(got == kept.substr(0, got.size())) << "the printer got " << got.size() << " bytes";
  for (const std::string* page : {&j.page1, &j.page2, &j.page3})
    EXPECT_EQ(got.find(page->substr(0, 14)), std::string::npos) << "no page was there to print";
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{1060, 1200}));
}

TEST_F(GrJobFixture, KeptFramesOfARestartPageThatNeverComesDoNotGo) {
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\nat WRT#2 paper-out until ICTL/INIT\n";
  o.replies = "10005@9,10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  Job j = MakeJob(0);
  j.keep = Frame('9', "\x1bQ2!D resident" + Body(9000));
  Write(j.All(), {1000});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_GE(sim_->Jobs().size(), 2u);
  EXPECT_EQ(PrinterData(), "") << "nothing of the job from the restart page on";
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{1060, 1200}));
}

INSTANTIATE_TEST_SUITE_P(Cases, GrSplitMovedPast,
                         ::testing::Values(MovedCase{"AtTerm", true, {65536}},
                                           MovedCase{"MidJob_CallsOf1000", false, {1000}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
