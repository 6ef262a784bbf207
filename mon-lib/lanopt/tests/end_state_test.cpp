// How a LAN-option job ends in the printer and in the spooler: printed (sent
// to the printer, then cancelled unless the printer keeps printed jobs),
// paused or deleted in the spooler while it printed (held, or cancelled),
// and a job without data (reported, then ended as printed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mon-lib/lanopt/tests/lan_linked_fixture.h"
#include "platform/eventlog/eventlog.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/winspool.h"
#include "platform/testing/helpers.h"
#include "tests/monitor_host.h"

namespace ktr::lantest {
namespace {

struct EndState {
  const char* name;
  DWORD attributes;      // the spooler printer's
  DWORD spoolerCommand;  // what a user did to the spooler job before its end (0: nothing)
  bool data;             // the job has data
  std::vector<std::string> atEnd;  // the printer's requests at the end of the document
  DWORD statusSet, statusClear;    // the spooler job's status bits afterwards (~0: the job is gone)
};
void PrintTo(const EndState& e, std::ostream* os) { *os << e.name; }

class LanEndState : public LanLinkedJob, public ::testing::WithParamInterface<EndState> {};

TEST_P(LanEndState, TheJobEndsAsWhatHappenedToIt) {
  const EndState& e = GetParam();
  LanJobOptions o;
  o.attributes = e.attributes;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const LanJob job = MakeJob(2, 400);
  if (e.data) Write(job.stream);
  ASSERT_FALSE(HasFatalFailure());
  if (e.spoolerCommand) {
    ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, e.spoolerCommand));
  }
  const std::size_t before = sim_->Log().size();
  End();
  std::vector<std::string> atEnd;
  const auto log = sim_->Log();
  for (std::size_t i = before; i < log.size(); ++i) atEnd.push_back(log[i].Name());
  EXPECT_EQ(atEnd, e.atEnd) << CommandsText();
  const DWORD status = SpoolStatus();
  if (e.statusSet == ~DWORD{0}) {
    EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
  } else {
    ASSERT_NE(status, ~DWORD{0});
    EXPECT_EQ(status & e.statusSet, e.statusSet) << std::hex << status;
  }
  if (status != ~DWORD{0}) {
    EXPECT_EQ(status & e.statusClear, 0u) << std::hex << status;
  }
  EXPECT_FALSE(Port()->PrinterHandle);
  EXPECT_EQ(Port()->State.Pending, 0u);
  // No step of the job's start or end failed in the monitor (event 1000
  // naming StartDocPort or EndDocPort).
  for (const auto& ev : ktr::grtest::EventsWithCode(1000)) {
    const std::string data(ev.data.begin(), ev.data.end());
    if (data.find("DocPort") != std::string::npos) ADD_FAILURE() << "event 1000: " << data.c_str();
  }
  // The job without data is reported (a warning, "StartEnd" in its data).
  const auto events = ktr::grtest::EventsWithCode(1002);
  if (!e.data) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    const std::string data(events[0].data.begin(), events[0].data.end());
    EXPECT_NE(data.find("StartEnd"), std::string::npos);
  } else {
    EXPECT_TRUE(events.empty());
  }
}

const EndState kEndStates[] = {
    {"Printed", 0, 0, true, {"ICTL TERM", "CLOS", "RELS"}, ~DWORD{0}, JOB_STATUS_PAUSED},
    {"PrintedKept", PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS, 0, true, {"ICTL TERM", "CLOS", "RELS"}, 0,
     JOB_STATUS_PAUSED | JOB_STATUS_DELETING},
    // Paused in the spooler while printing: held, its data kept; deleted:
    // broken off at the printer (no end of a whole job), then cancelled.
    {"PausedInTheSpooler", 0, JOB_CONTROL_PAUSE, true, {"CLOS", "RELS"}, JOB_STATUS_PAUSED, JOB_STATUS_DELETING},
    {"DeletedInTheSpooler", 0, JOB_CONTROL_CANCEL, true, {"CLOS", "RELS"}, ~DWORD{0}, JOB_STATUS_PAUSED},
    // No data: nothing reached the printer, the job ends as printed.
    {"NoData", 0, 0, false, {}, ~DWORD{0}, JOB_STATUS_PAUSED},
};
INSTANTIATE_TEST_SUITE_P(States, LanEndState, ::testing::ValuesIn(kEndStates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ktr::lantest

namespace ktr::lantest {
namespace {

// Pass-through data on the MW417RT end with a pad of 3072 bytes of 0xFF
// before the termination; other models and record data get none.
struct PadCase {
  const char* name;
  const char* model;
  bool passThrough;
  bool pad;
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }
class LanPadBlock : public LanLinkedJob, public ::testing::WithParamInterface<PadCase> {};

TEST_P(LanPadBlock, GoesBeforeTheTerminationOnlyWhereTheModelNeedsIt) {
  const PadCase& c = GetParam();
  LanJobOptions o;
  o.script = std::string("model ") + c.model + "\nprinter-type 0x82\n";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string text = "plain text\f";
  const Bytes data = c.passThrough ? Bytes(text.begin(), text.end()) : MakeJob(1, 100).stream;
  Write(data);
  ASSERT_FALSE(HasFatalFailure());
  End();
  const auto log = sim_->Log();
  std::size_t term = log.size();
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].Name() == "ICTL TERM") term = i;
  ASSERT_LT(term, log.size()) << CommandsText();
  ASSERT_GE(term, 1u);
  const auto& before = log[term - 1];
  ASSERT_EQ(before.Name(), "WRT");
  if (c.pad) {
    EXPECT_EQ(before.dataLength, 3072u);
    const auto jobs = sim_->Jobs();
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(ktr::testing::ReadFile(jobs.back().dataFile), text + std::string(3072, '\xFF'));
  } else {
    EXPECT_NE(before.dataLength, 3072u);
  }
}
INSTANTIATE_TEST_SUITE_P(Models, LanPadBlock,
                         ::testing::Values(PadCase{"Mw417rtPassThrough", "MW417RT-LAN", true, true},
                                           PadCase{"Mw417rtRecords", "MW417RT-LAN", false, false},
                                           PadCase{"OtherModelPassThrough", "MW-240LAN", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ktr::lantest
