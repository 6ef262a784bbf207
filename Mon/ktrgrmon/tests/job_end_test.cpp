// The end of a GR job through the spooler's EndDocPort: the last data and
// ICTL TERM at the printer simulator, the session's release, and the
// in-process spooler's job ended by the job's outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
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

class GrJobEnd : public GrJobFixture {
 protected:
  // The simulator, the spooler with its printer (attributes `attributes`)
  // and a job, the monitor with port GR02 aimed at the simulator, the job
  // started on the port and its session open (ASGN, OPEN).
  void Begin(DWORD attributes = 0) {
    StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n", .relsDelay = relsDelay_, .attributes = attributes});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
    ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
    // The job's data reached the WritePort worker.
    port_->State.SessionFlags &= ~SessionFlags::NoDataYet;
  }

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

  // The spooler's status word of the job (~0 when it is gone).
  DWORD SpoolStatus() {
    DWORD needed = 0;
    GetJobW(printer_, job_, 1, nullptr, 0, &needed);
    if (needed < sizeof(JOB_INFO_1W)) return ~DWORD{0};
    std::vector<BYTE> buf(needed);
    if (!GetJobW(printer_, job_, 1, buf.data(), needed, &needed)) return ~DWORD{0};
    JOB_INFO_1W job;
    std::memcpy(&job, buf.data(), sizeof job);
    return job.Status;
  }

  std::string PrinterData() {
    const auto jobs = sim_->Jobs();
    if (jobs.empty()) return {};
    std::ifstream in(jobs.back().dataFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::u16string relsDelay_;
};

struct Outcome {
  const char* name;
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
  Begin(c.attributes);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), 0u);
  port_->State.Pending |= c.pending;
  port_->State.Decision = c.decision;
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

const Outcome kOutcomes[] = {
    {"printed", 0, Decision::None, 0, {"ICTL TERM", "CLOS", "RELS"}, JOB_STATUS_DELETING, JOB_STATUS_PAUSED, 0},
    {"printed_kept", 0, Decision::None, PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, {"ICTL TERM", "CLOS", "RELS"}, 0,
     JOB_STATUS_DELETING | JOB_STATUS_PAUSED, 0},
    {"deleted", Pending::AbortJob, Decision::Delete, 0, {"CLOS", "RELS"}, JOB_STATUS_DELETING, JOB_STATUS_PAUSED, 0},
    {"deleted_kept", Pending::AbortJob, Decision::Delete, PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, {"CLOS", "RELS"},
     JOB_STATUS_DELETING, JOB_STATUS_PAUSED, 0},
    {"held", Pending::AbortJob, Decision::Hold, 0, {"CLOS", "RELS"}, JOB_STATUS_PAUSED, JOB_STATUS_DELETING, 0},
    {"failed", Pending::AbortJob, Decision::None, 0, {"CLOS", "RELS"}, JOB_STATUS_PAUSED, JOB_STATUS_DELETING, 1},
    // Paused or deleted in the spooler while the job was printing: ended at
    // the printer, then held or cancelled, without the operator's event.
    {"paused_in_spooler", 0, Decision::None, 0, {"ICTL TERM", "CLOS", "RELS"}, JOB_STATUS_PAUSED,
     JOB_STATUS_DELETING, 0, JOB_CONTROL_PAUSE},
    {"deleted_in_spooler", 0, Decision::None, 0, {"ICTL TERM", "CLOS", "RELS"}, JOB_STATUS_DELETING,
     JOB_STATUS_PAUSED, 0, JOB_CONTROL_CANCEL},
};
INSTANTIATE_TEST_SUITE_P(Outcomes, GrJobOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// What the send buffer still holds goes as the last "WRT " before the end.
TEST_F(GrJobEnd, TheLastDataGoBeforeTheTermination) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  ktr::gr::CheckRecFileDisk(port_, nullptr, 0);
  ktr::mon::PrtSendBlock& send = ktr::gr::LayoutOf(port_).Data->Send;
  ASSERT_TRUE(send.BlockBuffer);
  ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
  const std::string tail = "last page\f";
  std::memcpy(send.BlockBuffer.data(), tail.data(), tail.size());
  part.SendLen = static_cast<DWORD>(tail.size());
  part.SendPos = 0;
  part.SendHasData = 1;

  EXPECT_EQ(EndDoc(), (Names{"WRT", "ICTL TERM", "CLOS", "RELS"}));
  EXPECT_EQ(PrinterData(), tail);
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
  EXPECT_NE(port_->State.SessionFlags & SessionFlags::Assigned, 0u);
  EXPECT_FALSE(port_->PrinterHandle);
  // The spooler job is the watch thread's to end: neither paused nor cancelled yet.
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), 0u);
}

}  // namespace
