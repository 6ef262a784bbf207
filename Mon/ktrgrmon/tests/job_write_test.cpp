// A GR job written through the spooler's WritePort on the in-process spooler:
// its job-attribute header (also when WritePort cuts it), its record file and
// its data arriving at the printer simulator block by block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/gr_block.h"
#include "engine/gr_recfile.h"
#include "engine/gr_write.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

using namespace ktr::grtest;
using ktr::mon::PortInfo;
namespace SessionFlags = ktr::mon::SessionFlags;
namespace Pending = ktr::mon::Pending;
namespace SndMsg = ktr::mon::SndMsg;
namespace fs = std::filesystem;

namespace {

class GrJobWrite : public GrJobFixture {
 protected:
  void Begin(const std::string& script, std::u16string startPrinter = kPrinter) {
    StartJob({.script = script, .document = u"ledger.prn", .startPrinter = startPrinter, .monitorFolder = true});
  }

  std::string RecordFile() {
    ktr::gr::FlushRecFile(port_);
    const std::u16string name = ktr::gr::RecFileName(port_);
    return name.empty() ? std::string() : ktr::testing::ReadFile(ktr::MapWindowsPath(name));
  }
  // What the send buffer still holds for the end of the document.
  std::string HeldForEnd() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    const auto& send = ktr::gr::LayoutOf(port_).Data->Send;
    if (!send.BlockBuffer) return {};
    return std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
  // The printer got every whole block of the job in order, the send buffer
  // holds the rest, and the record file holds every byte.
  void ExpectDelivered(const std::string& job) {
    const std::size_t block = ktr::gr::LayoutOf(port_).Data->Send.BlockSize;
    ASSERT_GT(block, 0u);
    const std::size_t whole = job.size() / block * block;
    const std::string printed = PrinterData();
    EXPECT_EQ(printed.size(), whole);
    EXPECT_TRUE(printed == job.substr(0, whole)) << "the printer's data differ from the job's";
    EXPECT_TRUE(HeldForEnd() == job.substr(whole)) << "the send buffer's tail differs";
    const std::string rec = RecordFile();
    EXPECT_EQ(rec.size(), job.size());
    EXPECT_TRUE(rec == job) << "the record file differs from the job's data";
  }

  void CutHeader(const std::vector<std::size_t>& cuts, std::size_t textSize = 3042, std::size_t restBuffer = 4000);

};

// A whole job in buffers of several sizes (smaller and larger than a block,
// cut anywhere) reaches the printer and the record file unchanged.
TEST_F(GrJobWrite, AJobInBuffersOfManySizesArrivesUnchanged) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::string job = Header("%%%=PjI,JOB,SJIS\nMSG=01,Load,clerk-9\nMPY=3\n") + Body(5 * 3968 + 1234);
  Write(job, {1, 7, 3967, 3968, 3969, 4096, 10000, 333});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_EQ(port_->State.SessionFlags & SessionFlags::NoDataYet, 0u);
  ExpectDelivered(job);
  // The header's attributes reached the job.
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(SndMsg::UserName), 57)), u"clerk-9");
  EXPECT_EQ(ktr::gr::Part(port_).MpyFlag, 1u);
  // Every request after the session's opening was a print block.
  std::size_t writes = 0;
  for (const auto& r : sim_->Log()) writes += r.Name() == "WRT";
  EXPECT_EQ(writes, job.size() / 3968);
}

// A header that WritePort cuts: the calls before it is whole send nothing,
// make no record file and report their buffers as written; once whole, the
// held bytes go first, then the rest, and the attributes are the header's.
void GrJobWrite::CutHeader(const std::vector<std::size_t>& cuts, std::size_t textSize, std::size_t restBuffer) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::string lines = "%%%=PjI,JOB,SJIS\nMSG=01,Load,night-shift\n";
  ASSERT_GT(textSize, lines.size() + 1);
  const std::string header = Header(lines + std::string(textSize - lines.size() - 1, 'x') + "\n");
  const std::string job = header + Body(9000);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    ASSERT_LT(at + cut, header.size());
    Write(job.substr(at, cut), {cut});
    ASSERT_FALSE(HasFatalFailure());
    at += cut;
    EXPECT_EQ(sim_->Log().size(), 0u) << "sent before the header was whole, at " << at;
    EXPECT_TRUE(ktr::gr::RecFileName(port_).empty());
    EXPECT_NE(port_->State.SessionFlags & SessionFlags::NoDataYet, 0u);
    EXPECT_EQ(ktr::gr::Part(port_).HeldLen, at);
  }
  Write(job.substr(at), {restBuffer});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_EQ(ktr::gr::Part(port_).HeldLen, 0u);
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port_->MsgRec->Text(SndMsg::UserName), 57)), u"night-shift");
  ExpectDelivered(job);
}

TEST_F(GrJobWrite, AHeaderCutInItsLeadInIsGathered) { CutHeader({2}); }
TEST_F(GrJobWrite, AHeaderCutInItsLengthFieldIsGathered) { CutHeader({5, 1}); }
TEST_F(GrJobWrite, AHeaderCutOverThreeCallsIsGathered) { CutHeader({100, 1000, 1500}); }
TEST_F(GrJobWrite, AHeaderCutNearItsEndIsGathered) { CutHeader({3040}); }
// The longest header fills the hold exactly; the buffer that completes it is
// taken into the hold only as far as there is room, and goes out whole.
TEST_F(GrJobWrite, TheLongestHeaderCutBeforeALargeBufferIsGathered) { CutHeader({100}, 9999, 40000); }
TEST_F(GrJobWrite, TheLongestHeaderCutOneByteShortIsGathered) { CutHeader({10008}, 9999, 30000); }

// Data without a header go out as they come.
TEST_F(GrJobWrite, DataWithoutAHeaderGoOutAsTheyCome) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  const std::string job = Body(3 * 3968);
  Write(job, {5000});
  ASSERT_FALSE(HasFatalFailure());
  ExpectDelivered(job);
  EXPECT_EQ(HeldForEnd(), "");
}

// A failed job takes the spooler's data without sending or recording them:
// here a job whose start failed (the spooler does not know the printer
// StartDocPort names).
TEST_F(GrJobWrite, AFailedJobTakesItsDataWithoutSendingThem) {
  Begin("model KTR-GR7\nbuffer-size 4096\n", u"No Such Printer");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->State.Pending, Pending::AbortJob);
  Write(Body(9000), {4500});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sim_->Log().size(), 0u);
  EXPECT_TRUE(ktr::gr::RecFileName(port_).empty());
  EXPECT_EQ(ktr::gr::Part(port_).SendHasData, 0u);
}

// The same for a job the hold check held.
TEST_F(GrJobWrite, AHeldJobTakesItsDataWithoutSendingThem) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  MarkJobHeldByTheHoldCheck();
  Write(Body(9000), {4500});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sim_->Log().size(), 0u);
  EXPECT_TRUE(ktr::gr::RecFileName(port_).empty());
  EXPECT_EQ(ktr::gr::Part(port_).SendHasData, 0u);
}

// The job's form against the port's list of forms.
TEST_F(GrJobWrite, TheFormListIsComparedEntryByEntry) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::u16string list, form;
    bool listed;
  };
  const Case cases[] = {
      {u"A4,B5", u"B5", true},   {u"A4,B5", u"B4", false}, {u"A4,B5", u"A4", true},
      {u"A4,B5", u"a4", false},  {u"A4,B5", u"A", false},  {u"", u"A4", false},
      {u"A4,,B5", u"", false},   {u"LEDGER", u"LEDGER", true}, {u"A4 ,B5", u"A4", false},
  };
  std::u16string saved(ktr::mon::TextOf(port_->Port().FormChk, ktr::mon::kFormChkChars));
  for (const Case& c : cases) {
    ktr::mon::CopyText(port_->Port().FormChk, ktr::mon::kFormChkChars, c.list);
    ktr::mon::CopyText(ktr::gr::Part(port_).JobPaperCode, 33, c.form);
    EXPECT_EQ(ktr::gr::ChkFormName(port_), c.listed) << ktr::WideToUtf8(c.list) << " / " << ktr::WideToUtf8(c.form);
  }
  ktr::mon::CopyText(port_->Port().FormChk, ktr::mon::kFormChkChars, saved);
}

// A printer idle for more than 150 seconds is polled before more data go
// out; one idle for less is not.
TEST_F(GrJobWrite, AnIdlePrinterIsPolledBeforeMoreDataGoOut) {
  Begin("model KTR-GR7\nbuffer-size 4096\n");
  ASSERT_FALSE(HasFatalFailure());
  ktr::ManualClock clock(1000000, 1700000000000);
  ktr::ScopedTestClock use(clock);
  Write(Body(3968), {3968});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(sim_->Log().back().Name(), "WRT");
  struct Case {
    ULONGLONG idleMs;
    bool polled;
  };
  const Case cases[] = {{149000, false}, {150000, false}, {151000, true}, {1000, false}};
  for (const Case& c : cases) {
    clock.Advance(c.idleMs);
    const std::size_t before = sim_->Log().size();
    Write(Body(3968), {3968});
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> sent;
    const auto log = sim_->Log();
    for (std::size_t i = before; i < log.size(); ++i) sent.push_back(log[i].Name());
    if (c.polled)
      EXPECT_EQ(sent, (std::vector<std::string>{"ICTL POLL", "WRT"})) << c.idleMs;
    else
      EXPECT_EQ(sent, (std::vector<std::string>{"WRT"})) << c.idleMs;
    EXPECT_EQ(port_->State.Pending, 0u) << c.idleMs;
  }
}

}  // namespace

namespace {

// Under the release delay a job that the hold check held before its first
// data still has its header read and its pages counted for its queued
// entry (the pages the queue is followed by), while nothing of it is sent
// or recorded; the header cut over calls too.
struct FailedQueuedCase {
  const char* name;
  bool split;  // EMU=FNP: the pages are the page blocks; else form feeds
  std::vector<std::size_t> chunks;
};
void PrintTo(const FailedQueuedCase& c, std::ostream* os) { *os << c.name; }
class GrFailedQueuedJob : public GrJobFixture, public ::testing::WithParamInterface<FailedQueuedCase> {};

std::string PageFrame(const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ2;") + len + "/a" + data;
}

TEST_P(GrFailedQueuedJob, ItsHeaderIsReadAndItsPagesCountedWhileNothingGoes) {
  const FailedQueuedCase& c = GetParam();
  StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n", .relsDelay = u"30", .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  MarkJobHeldByTheHoldCheck();
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  ASSERT_NE(port_->JobCont, nullptr);
  ASSERT_NE(port_->JobCont->Last, nullptr);
  const std::string header = Header(std::string("%%%=PjI,JOB,SJIS\n") + (c.split ? "EMU=FNP\n" : ""));
  std::string job = header;
  for (int p = 1; p <= 4; ++p)
    job += c.split ? PageFrame(std::to_string(p) + Body(1700)) : std::to_string(p) + Body(1700) + "\f";
  Write(job, c.chunks);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ktr::gr::Part(port_).Emulation, c.split ? 2u : 0u) << "the header was read";
  EXPECT_EQ(port_->JobCont->Last->JobPages, 4u) << "its four pages";
  for (const auto& r : sim_->Log()) EXPECT_NE(r.Name(), "WRT") << "nothing goes to the printer";
  EXPECT_TRUE(ktr::gr::RecFileName(port_).empty()) << "nothing is recorded";
  EXPECT_EQ(ktr::gr::Part(port_).SendHasData, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrFailedQueuedJob,
                         ::testing::Values(FailedQueuedCase{"Split_Whole", true, {65536}},
                                           FailedQueuedCase{"Split_CallsOf1000", true, {1000}},
                                           FailedQueuedCase{"Split_HeaderCut", true, {20, 3000}},
                                           FailedQueuedCase{"Plain_CallsOf1000", false, {1000}},
                                           FailedQueuedCase{"Plain_HeaderCut", false, {7, 5000}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
