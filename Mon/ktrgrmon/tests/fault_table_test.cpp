// No page lost: GR jobs through the printer simulator's pages while the
// printer or the network fails at scripted points. For each fault and each
// job (27 bytes, one with form feeds, 5 MB) what the printer printed must be
// every page of the job in order, a page printed again only when the printer
// had not told the monitor it was printed, and the spooler job must end as
// printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/spooler/spoolclient.h"
#include "sim/page_model.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::grtest;

namespace {

enum class JobKind { Small, FormFeeds, Large };

std::string JobData(JobKind kind) {
  switch (kind) {
    case JobKind::Small:
      return "Twenty-seven bytes of text.";
    case JobKind::FormFeeds: {
      std::string data;
      for (int page = 0; page < 12; ++page) data += Body(500 + 250 * page) + "\f";
      return data;
    }
    case JobKind::Large: {
      std::string data;
      const std::string page = Body(20479);
      for (int n = 0; n < 256; ++n) {
        data += std::to_string(n);
        data += page.substr(std::to_string(n).size());
        data += "\f";
      }
      return data;
    }
  }
  return {};
}

const char* KindName(JobKind kind) {
  switch (kind) {
    case JobKind::Small: return "small";
    case JobKind::FormFeeds: return "formfeeds";
    case JobKind::Large: return "large";
  }
  return "?";
}

// The printer's buffer: the job's data go in blocks of its size less 128.
int BufferSize(JobKind kind) { return kind == JobKind::Large ? 32768 : 4096; }

// The WRT that is somewhere in the middle of the job's data.
int MiddleWrite(JobKind kind) {
  switch (kind) {
    case JobKind::Small: return 1;
    case JobKind::FormFeeds: return 3;
    case JobKind::Large: return 80;
  }
  return 1;
}

enum class Fault {
  PaperOutClearsByItself,
  PaperOutClearedByTheOperator,
  DropAtFirstRequest,
  DropAtWrite,
  DropAtTerm,
  SilenceAtFirstRequest,
  SilenceAtWrite,
  SilenceAtTerm,
};

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::PaperOutClearsByItself: return "PaperOutClearsByItself";
    case Fault::PaperOutClearedByTheOperator: return "PaperOutClearedByTheOperator";
    case Fault::DropAtFirstRequest: return "DropAtFirstRequest";
    case Fault::DropAtWrite: return "DropAtWrite";
    case Fault::DropAtTerm: return "DropAtTerm";
    case Fault::SilenceAtFirstRequest: return "SilenceAtFirstRequest";
    case Fault::SilenceAtWrite: return "SilenceAtWrite";
    case Fault::SilenceAtTerm: return "SilenceAtTerm";
  }
  return "?";
}

struct FaultCase {
  Fault fault;
  JobKind job;
  bool autoRetry;  // the automatic retry of message 3020 answers in place of the operator
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << FaultName(c.fault) << "_" << KindName(c.job) << (c.autoRetry ? "_autoretry" : "");
}

class FaultTable : public GrJobFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The clock of the monitor: it moves only when the monitor waits. Each
  // wait gives the sender processes and the simulator a little real time;
  // the waits for a sender to post give more.
  void UseTestClock() {
    clock_ = std::make_unique<ktr::ManualClock>(1000, 0);
    scope_ = std::make_unique<ktr::ScopedTestClock>(*clock_);
    clock_->SetSleepHook([](DWORD ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms == 300 ? 20 : 1));
    });
  }
  void TearDown() override {
    GrJobFixture::TearDown();
    scope_.reset();
  }
  std::unique_ptr<ktr::ManualClock> clock_;
  std::unique_ptr<ktr::ScopedTestClock> scope_;
};

TEST_P(FaultTable, EveryPageReachesPaperInOrderAndTheJobEndsPrinted) {
  const FaultCase& c = GetParam();
  std::string script = "pages form-feed\nmodel KTR-GR7\nbuffer-size " + std::to_string(BufferSize(c.job)) + "\n";
  GrJobOptions o;
  o.replies = "10000";
  const int mid = MiddleWrite(c.job);
  switch (c.fault) {
    case Fault::PaperOutClearsByItself:
      // Nobody answers: the message stays up until the printer is well.
      script += "at WRT#" + std::to_string(mid) + " paper-out for 3\n";
      o.replies = "0";
      break;
    case Fault::PaperOutClearedByTheOperator:
      // The operator loads paper and answers; the port does not retry by
      // itself when the printer says the job's data are to be purged.
      script += "at WRT#" + std::to_string(mid) + " paper-out until ICTL/INIT\n";
      o.portNumbers = {{u"ExAutoRetry", 2}, {u"ExAutoRetryPurge", 1}};
      break;
    case Fault::DropAtFirstRequest: script += "at ASGN#1 drop\n"; break;
    case Fault::DropAtWrite: script += "at WRT#" + std::to_string(mid) + " drop\n"; break;
    case Fault::DropAtTerm: script += "at ICTL/TERM#1 drop\n"; break;
    case Fault::SilenceAtFirstRequest: script += "at ASGN#1 silence\n"; break;
    case Fault::SilenceAtWrite: script += "at WRT#" + std::to_string(mid) + " silence\n"; break;
    case Fault::SilenceAtTerm: script += "at ICTL/TERM#1 silence\n"; break;
  }
  const bool silent = c.fault == Fault::SilenceAtFirstRequest || c.fault == Fault::SilenceAtWrite ||
                      c.fault == Fault::SilenceAtTerm;
  if (silent) o.resetTime = u"60";
  if (c.autoRetry) {
    // Message 3020 stays up (nobody answers) until the automatic continue.
    o.replies = "0";
    o.portNumbers.push_back({u"ExAutoRetry3020", 1});
    o.portTexts.push_back({u"ExAutoRetry3020Interval", u"20"});
  }
  if (silent || c.autoRetry) UseTestClock();
  o.script = script;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());

  const std::string data = JobData(c.job);
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;

  const std::string verdict = CheckPrinted(sim_->Printed(), ktr::sim::SplitPages(data));
  EXPECT_EQ(verdict, "") << DescribePrinted(sim_->Printed(), ktr::sim::SplitPages(data));
  // Printed: the spooler job was sent to the printer and cancelled.
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
  EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
}

// A condition that clears by the printer's next look (class 2): the
// exchanging loop sees the printer in order at its first POLL, and RTRY
// prints what the printer held; the print file is not opened again.
TEST_F(FaultTable, HeldDataArePrintedByRtryWhenThePrinterRecoversAtOnce) {
  GrJobOptions o;
  o.script =
      "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\n"
      "at WRT#2 status 0x1002 0x3A00 1 1 flags 0x20000000 0x40000000 0x01000000 for 1\n";
  o.replies = "0";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  std::string data;
  for (int page = 0; page < 8; ++page) data += std::to_string(page) + Body(2999) + "\f";
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const auto pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
  std::size_t opens = 0, retries = 0;
  for (const auto& r : sim_->Log()) {
    opens += r.Name() == "OPEN";
    retries += r.Name() == "ICTL RTRY";
  }
  EXPECT_EQ(opens, 1u);
  EXPECT_GE(retries, 1u);
  EXPECT_EQ(sim_->Printed().size(), pages.size()) << "no page twice";
}

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (JobKind job : {JobKind::Small, JobKind::FormFeeds, JobKind::Large}) {
    for (Fault f : {Fault::PaperOutClearsByItself, Fault::PaperOutClearedByTheOperator})
      cases.push_back({f, job, false});
    for (Fault f : {Fault::DropAtFirstRequest, Fault::DropAtWrite, Fault::DropAtTerm, Fault::SilenceAtFirstRequest,
                    Fault::SilenceAtWrite, Fault::SilenceAtTerm})
      for (bool autoRetry : {false, true}) cases.push_back({f, job, autoRetry});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(AllCases()), [](const auto& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
});

}  // namespace

namespace {

// A port added from a configuration record that holds nothing but its
// name and its printer's address: the record's zeros are held to the
// settings' ranges as values read from the registry are (a receive
// time-out of 0 seconds, an automatic continue after 0 seconds ...), so a
// printer fault is waited out and the job printed.
TEST_F(FaultTable, APortFromABareRecordWaitsOutAPrinterFault) {
  GrJobOptions o;
  o.portFromBareRecord = true;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size 4096\nat WRT#2 paper-out for 3\n";
  o.replies = "0";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->Common().ResetTime, 300u);
  EXPECT_EQ(port_->Common().AutoContinueTime, 300u);
  std::string data;
  for (int page = 0; page < 6; ++page) data += std::to_string(page) + Body(2999) + "\f";
  Write(data, {65536});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const auto pages = ktr::sim::SplitPages(data);
  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
}

}  // namespace
