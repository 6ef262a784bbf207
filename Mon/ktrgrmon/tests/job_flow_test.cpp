// The GR job flow end to end on a port that keeps its conversation: the
// printer receives the job's data as they are, the record file holds
// exactly what was sent, and the pages the monitor counts for the job are
// the job's pages, for the emulations 0, 1 and 2 (page splitting off and
// on), whatever the cut of the WritePort calls, a header cut included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

// A block frame of the given kind: ESC Q k ; 8 digits /a data.
std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

struct FlowCase {
  const char* name;
  const char* emulation;  // the header's "EMU=" line ("" none: emulation 0)
  bool split;             // the job is framed in page blocks
  std::vector<std::size_t> chunks;
  bool pageHeader = false;  // a header inside the job names the later pages' form
};
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

constexpr int kPages = 3;

class GrJobFlow : public GrJobFixture, public ::testing::WithParamInterface<FlowCase> {
 protected:
  static std::string Job(const FlowCase& c) {
    std::string job = Header(std::string("%%%=PjI,JOB,SJIS\nMSG=01,Flow,test\n") + c.emulation + std::string(300, 'h'));
    if (c.split) {
      job += Frame('1', "\x1bQ1;0240!C");
      for (int p = 0; p < kPages; ++p) {
        // The form of the pages from page 2 on, in a header of their own.
        if (p == 1 && c.pageHeader) job += Header("%%%=PjI,JOB,SJIS\nFRM=B5\n");
        job += Frame('2', Body(2500 + 1000 * p)) + Frame('9', "resident");
      }
      job += std::string("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
    } else {
      for (int p = 0; p < kPages; ++p) job += Body(2500 + 1000 * p) + "\f";
    }
    return job;
  }
  std::string Unsent() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    const auto& send = ktr::gr::LayoutOf(port_).Data->Send;
    if (!send.BlockBuffer) return {};
    return std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
};

TEST_P(GrJobFlow, ThePrinterGetsTheJobTheRecordFileHoldsItAndItsPagesAreCounted) {
  const FlowCase& c = GetParam();
  StartJob({.script = "buffer-size 4096\n", .relsDelay = u"30", .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  const std::string job = Job(c);
  Write(job, c.chunks);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ktr::gr::Part(port_).Emulation, c.split ? 2u : std::string(c.emulation).empty() ? 0u : 1u);
  const std::string sent = PrinterData() + Unsent();
  EXPECT_EQ(sent.size(), job.size());
  EXPECT_TRUE(sent == job) << "the printer's data are the job's";
  ktr::gr::FlushRecFile(port_);  // what the job gathered is written, as for any reader of the file
  const std::u16string rec = ktr::gr::RecFileName(port_);
  ASSERT_FALSE(rec.empty());
  EXPECT_TRUE(ktr::testing::ReadFile(ktr::MapWindowsPath(rec)) == sent) << "the record file holds what was sent";
  ASSERT_NE(port_->JobCont, nullptr);
  ASSERT_NE(port_->JobCont->Last, nullptr);
  EXPECT_EQ(port_->JobCont->Last->JobPages, static_cast<DWORD>(kPages));
  // Nothing of the job waits behind a frame header that never came.
  EXPECT_EQ(ktr::gr::Part(port_).CarryLen, 0u);
  if (c.split) {
    // The job's own header is in force, and a header inside the job takes
    // effect for the pages behind it: their form is B5, which the operator
    // is asked for (1110) once, before those pages, however the calls cut.
    EXPECT_EQ(std::u16string(ktr::mon::TextOf(ktr::gr::Part(port_).JobPaperCode, 33)), c.pageHeader ? u"B5" : u"");
    EXPECT_EQ(ktr::gr::Part(port_).FormChecked, 1u);
    EXPECT_EQ(ktr::mon::MessagesAsked(port_), c.pageHeader ? std::vector<DWORD>{1110} : std::vector<DWORD>{});
    EXPECT_EQ(std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(ktr::mon::SndMsg::UserName), 57)), u"test");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrJobFlow,
    ::testing::Values(FlowCase{"Emulation0Whole", "", false, {100000}},
                      FlowCase{"Emulation0Small", "", false, {7, 1000, 3}},
                      FlowCase{"Emulation0HeaderCut", "", false, {50, 4096}},
                      FlowCase{"Emulation1Whole", "EMU=GR\n", false, {4096}},
                      FlowCase{"Emulation1Bytes", "EMU=GR\n", false, {1}},
                      FlowCase{"Emulation1HeaderCut", "EMU=GR\n", false, {3, 200, 5000}},
                      FlowCase{"Emulation2Whole", "EMU=FNP\n", true, {100000}},
                      FlowCase{"Emulation2Small", "EMU=FNP\n", true, {7, 1000, 3}},
                      FlowCase{"Emulation2Bytes", "EMU=FNP\n", true, {1}},
                      FlowCase{"Emulation2HeaderCut", "EMU=FNP\n", true, {2, 333, 4097}},
                      // Frame headers cut by the calls wherever they fall.
                      FlowCase{"Emulation2Calls13", "EMU=FNP\n", true, {13}},
                      FlowCase{"Emulation2CallsAroundABlock", "EMU=FNP\n", true, {4095, 4097, 14}},
                      FlowCase{"Emulation2PageHeaderWhole", "EMU=FNP\n", true, {100000}, true},
                      FlowCase{"Emulation2PageHeaderBytes", "EMU=FNP\n", true, {1}, true},
                      FlowCase{"Emulation2PageHeaderCalls509", "EMU=FNP\n", true, {509, 7}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The job's paper and copy figures reach the print status and the printed
// log at its first data: a paper named in the header, else the form.
struct PaperCase {
  const char* name;
  const char* lines;
  DWORD paperIndex, pageCopies, pageFactor, copies, sides;
};
void PrintTo(const PaperCase& c, std::ostream* os) { *os << c.name; }
class GrJobPaper : public GrJobFixture, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(GrJobPaper, TheHeadersPaperAndCopiesAreTheJobsFigures) {
  const PaperCase& c = GetParam();
  StartJob({.script = "", .portNumbers = {{u"SoftNupCount", 1}}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(port_->CountArea, nullptr);
  Write(Header(std::string("%%%=PjI,JOB,SJIS\n") + c.lines) + Body(3000) + "\f", {4096});
  ASSERT_FALSE(HasFatalFailure());
  const ktr::mon::CountAreaRecord& a = *port_->CountArea;
  EXPECT_EQ(a.PaperIndex, c.paperIndex);
  EXPECT_EQ(a.PageCopies, c.pageCopies);
  EXPECT_EQ(a.PageFactor, c.pageFactor);
  EXPECT_EQ(a.JobCopies, c.copies);
  EXPECT_EQ(a.Sides, c.sides);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrJobPaper,
    ::testing::Values(PaperCase{"PaperB4", "PSZ=B4\nCPS=2\nNAP=2\n", 3, 2, 2, 0, 1},
                      PaperCase{"FormB5", "FRM=B5\nCPY=3\nDUP=1\n", 4, 1, 1, 3, 1},
                      PaperCase{"PaperBeforeForm", "PSZ=A3\nFRM=B5\n", 0, 1, 1, 0, 1},
                      PaperCase{"Nothing", "MSG=01,Flow,test\n", 0, 1, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A printer fault while the bytes of a header gathered over several calls go
// out: the pages go again from the record file, and the rest of the call
// that completed the header, not yet recorded then, is recorded and sent
// behind them: the printer's new print file holds the whole job.
class GrJobHeldFault : public GrJobFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(GrJobHeldFault, TheRestOfTheCompletingCallFollowsTheResend) {
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\nat WRT#1 paper-out until ICTL/INIT\n";
  o.replies = "10005@1";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string lines = std::string("%%%=PjI,JOB,SJIS\n") + GetParam();
  std::string job = Header(lines + std::string(9000 - lines.size(), 'h') + "\n");
  if (std::string(GetParam()).empty()) {
    job += Body(9000);
  } else {
    for (int p = 0; p < 3; ++p) job += Frame('2', Body(3000 + 500 * p));
    job += std::string("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  }
  Write(job, {5000, job.size() - 5000});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_GE(sim_->Jobs().size(), 2u);
  const std::string got = PrinterData();
  EXPECT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job);
}

INSTANTIATE_TEST_SUITE_P(Emulations, GrJobHeldFault, ::testing::Values("", "EMU=FNP\n"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Emulation0" : "Emulation2"); });

}  // namespace
