// The end of a GR job through the spooler's EndDocPort: the last data and
// ICTL TERM at the printer simulator, the session's release, and the
// in-process spooler's job ended by the job's outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/gr_end.h"
#include "engine/gr_recfile.h"
#include "engine/gr_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "sim/printer_sim.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

using namespace ktr::grtest;
using ktr::mon::PortInfo;
namespace SessionFlags = ktr::mon::SessionFlags;
namespace Pending = ktr::mon::Pending;
namespace Decision = ktr::mon::Decision;
using Names = std::vector<std::string>;

namespace {

// One block of the printer's buffer (4,096 bytes less the request's frame).
constexpr std::size_t kBlock = 3968;

class GrJobEnd : public GrJobFixture {
 protected:
  // The simulator, the spooler with its printer (attributes `attributes`)
  // and a job, the monitor with port GR02 aimed at the simulator, the job
  // started on the port, its session open (ASGN, OPEN) and its first data
  // (one block) written: the block went to the printer. With `paperForm`
  // the data begin with a job-attribute header naming that paper form, which
  // the port (FormCode 4) asks the operator to put in; `answer` is the
  // operator's answer through the stand-in sender.
  void Begin(DWORD attributes = 0, const std::string& paperForm = {}, const char* answer = nullptr) {
    StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n",
              .relsDelay = relsDelay_,
              .formCode = paperForm.empty() ? 0u : 4u,
              .attributes = attributes,
              .monitorFolder = true});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
    ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
    if (answer) ktr::convtest::InstallReplyPeer(answer);
    const std::string header = paperForm.empty() ? "" : Header("%%%=PjI,JOB,SJIS\nFRM=" + paperForm + "\n");
    firstData_ = header + Body(kBlock - header.size());
    Write(firstData_, {firstData_.size()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(port_->State.SessionFlags & SessionFlags::NoDataYet, 0u);
  }
  std::string firstData_;

  // EndDocPort; the requests the printer received meanwhile.
  Names EndDoc() {
    const std::size_t before = sim_->Log().size();
    EXPECT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
    Names sent;
    const auto log = sim_->Log();
    for (std::size_t i = before; i < log.size(); ++i) sent.push_back(log[i].Name());
    return sent;
  }

  std::u16string relsDelay_;
};

struct Outcome {
  const char* name;
  // The operator's answer to the paper message of the job's first data
  // (null: the job asks for no paper), and the job's state after it.
  const char* paperAnswer;
  DWORD pending;
  DWORD decision;
  DWORD attributes;
  Names sent;
  DWORD statusSet;    // bits the spooler job must carry afterwards
  DWORD statusClear;  // bits it must not carry
  std::size_t events2000;  // the failed job's event 2000 for the operator
  DWORD spoolerCommand = 0;  // what a user did to the spooler job meanwhile (SetJob)
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class GrJobOutcome : public GrJobEnd, public ::testing::WithParamInterface<Outcome> {};

// The job's outcome decides what reaches the printer and how the spooler
// job ends: printed (sent to printer, then cancelled unless the printer
// keeps printed jobs), deleted (cancelled), held or failed (paused).
TEST_P(GrJobOutcome, EndsTheSpoolerJobAndReleasesThePrinter) {
  const Outcome& c = GetParam();
  Begin(c.attributes, c.paperAnswer ? "A3" : "", c.paperAnswer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->State.Pending, c.pending);
  ASSERT_EQ(port_->State.Decision, c.decision);
  if (c.decision != Decision::Delete) {
    ASSERT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), 0u);
  }
  if (c.spoolerCommand != 0) {
    ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, c.spoolerCommand));
  }

  EXPECT_EQ(EndDoc(), c.sent);
  const DWORD status = SpoolStatus();
  ASSERT_NE(status, ~DWORD{0});
  EXPECT_EQ(status & c.statusSet, c.statusSet) << std::hex << status;
  EXPECT_EQ(status & c.statusClear, 0u) << std::hex << status;
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_EQ(port_->State.SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen), 0u);
  EXPECT_FALSE(port_->PrinterHandle);
  EXPECT_EQ(EventsWithCode(2000).size(), c.events2000);
}

// The operator's answers through the stand-in sender: delete, hold, and a
// sender that ends without an answer (no decision: the job failed).
constexpr const char* kDelete = "10001";
constexpr const char* kHold = "10003";
constexpr const char* kNoAnswer = "1";

const Outcome kOutcomes[] = {
    {"printed", nullptr, 0, Decision::None, 0, {"ICTL TERM", "CLOS", "RELS"}, JOB_STATUS_DELETING, JOB_STATUS_PAUSED,
     0},
    {"printed_kept", nullptr, 0, Decision::None, PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, {"ICTL TERM", "CLOS", "RELS"}, 0,
     JOB_STATUS_DELETING | JOB_STATUS_PAUSED, 0},
    {"deleted", kDelete, Pending::AbortJob, Decision::Delete, 0, {"CLOS", "RELS"}, JOB_STATUS_DELETING,
     JOB_STATUS_PAUSED, 0},
    {"deleted_kept", kDelete, Pending::AbortJob, Decision::Delete, PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, {"CLOS", "RELS"},
     JOB_STATUS_DELETING, JOB_STATUS_PAUSED, 0},
    {"held", kHold, Pending::AbortJob, Decision::Hold, 0, {"CLOS", "RELS"}, JOB_STATUS_PAUSED, JOB_STATUS_DELETING, 0},
    {"failed", kNoAnswer, Pending::AbortJob, Decision::None, 0, {"CLOS", "RELS"}, JOB_STATUS_PAUSED,
     JOB_STATUS_DELETING, 1},
    // Paused or deleted in the spooler while the job was printing, without
    // the operator's event: a paused job is ended at the printer, then held;
    // a deleted one is broken off there (no end of a whole job), then
    // cancelled.
    {"paused_in_spooler", nullptr, 0, Decision::None, 0, {"ICTL TERM", "CLOS", "RELS"}, JOB_STATUS_PAUSED,
     JOB_STATUS_DELETING, 0, JOB_CONTROL_PAUSE},
    {"deleted_in_spooler", nullptr, 0, Decision::None, 0, {"CLOS", "RELS"}, JOB_STATUS_DELETING, JOB_STATUS_PAUSED, 0,
     JOB_CONTROL_CANCEL},
};
INSTANTIATE_TEST_SUITE_P(Outcomes, GrJobOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// A job that failed lets the printer go at its next data (its data go
// nowhere), unless the spooler holds the job meanwhile: then the end of the
// job releases it.
struct FailedDataCase {
  const char* name;
  DWORD spoolerCommand;  // what a user did to the spooler job before the data (0: nothing)
  Names atWrite, atEnd;  // the requests the printer got at the data and at the end
};
void PrintTo(const FailedDataCase& c, std::ostream* os) { *os << c.name; }
class GrFailedJobData : public GrJobEnd, public ::testing::WithParamInterface<FailedDataCase> {};

TEST_P(GrFailedJobData, LetThePrinterGoUnlessTheSpoolerHoldsTheJob) {
  const FailedDataCase& c = GetParam();
  // The operator holds the job at its paper message: the job failed, the
  // spooler's job is left alone.
  Begin(0, "A3", "10003");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->State.Pending, Pending::AbortJob);
  ASSERT_EQ(port_->State.Decision, Decision::Hold);
  if (c.spoolerCommand) {
    ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, c.spoolerCommand));
  }
  const std::size_t before = sim_->Log().size();
  Write(Body(3 * kBlock), {kBlock});
  ASSERT_FALSE(HasFatalFailure());
  Names sent;
  const auto log = sim_->Log();
  for (std::size_t i = before; i < log.size(); ++i) sent.push_back(log[i].Name());
  EXPECT_EQ(sent, c.atWrite);
  EXPECT_EQ(port_->State.SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen),
            c.atWrite.empty() ? SessionFlags::Assigned | SessionFlags::FileOpen : 0u);
  EXPECT_EQ(EndDoc(), c.atEnd);
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, JOB_STATUS_PAUSED) << "the job ends held";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrFailedJobData,
    ::testing::Values(FailedDataCase{"released_at_the_data", 0, {"CLOS", "RELS"}, {}},
                      FailedDataCase{"paused_in_the_spooler", JOB_CONTROL_PAUSE, {}, {"CLOS", "RELS"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the send buffer still holds goes as the last "WRT " before the end.
TEST_F(GrJobEnd, TheLastDataGoBeforeTheTermination) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  // Less than a block waits in the send buffer.
  const std::string tail = "last page\f";
  Write(tail, {tail.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PrinterData(), firstData_);
  const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  ASSERT_EQ(part.SendHasData, 1u);

  EXPECT_EQ(EndDoc(), (Names{"WRT", "ICTL TERM", "CLOS", "RELS"}));
  EXPECT_EQ(PrinterData(), firstData_ + tail);
  EXPECT_EQ(part.SendHasData, 0u);
  EXPECT_EQ(part.SendLen, 0u);
}

// With the release delay the session stays open for the next job: the
// watch thread takes it over, no CLOS or RELS goes at the end of the job.
TEST_F(GrJobEnd, WithTheReleaseDelayTheWatchThreadTakesTheSessionOver) {
  relsDelay_ = u"30";
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(port_->Thread, nullptr);
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));

  const Names sent = EndDoc();
  for (const std::string& name : sent) {
    EXPECT_NE(name, "CLOS");
    EXPECT_NE(name, "RELS");
  }
  // The printer stays assigned: its connection is open (the port's own
  // flags are the watch thread's now, which may be polling already).
  EXPECT_FALSE(sim_->WaitForClosedConnections(1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(port_->PrinterHandle);
  // The spooler job is the watch thread's to end: neither paused nor cancelled yet.
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), 0u);
}

}  // namespace
