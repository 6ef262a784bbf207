// No page lost on a LAN-option port: the fault table the GR monitor passes
// (tests/fault_table.h: a paper out, a dropped connection and a silent
// printer at scripted points, for three jobs, with and without the automatic
// retry), each job in the LAN-option driver's record stream (a page-start
// record and a data record per page). What the printer printed must be every
// page in order, a page printed again only when the printer had not reported
// it printed, and the spooler job must end as printed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "mon-lib/lanopt/tests/lan_linked_fixture.h"
#include "platform/spooler/winspool.h"
#include "sim/page_model.h"
#include "tests/fault_table.h"
#include "tests/page_check.h"

namespace ktr::lantest {
namespace {

using ktr::faulttable::FaultCase;
using ktr::grtest::CheckPrinted;
using ktr::grtest::DescribePrinted;

// The job's pages as the driver writes them.
Bytes RecordStream(const std::vector<std::string>& pages) {
  Bytes stream = JobHeader("");
  for (const std::string& page : pages)
    for (const Bytes& r : {Record(0x02, ""), Record(0x00, page)}) stream.insert(stream.end(), r.begin(), r.end());
  return stream;
}

class LanFaultTable : public LanLinkedJob, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LanFaultTable, EveryPageReachesPaperInOrderAndTheJobEndsPrinted) {
  const FaultCase& c = GetParam();
  const ktr::faulttable::FaultSetup setup = ktr::faulttable::SetupFor(c);
  LanJobOptions o;
  o.script = "buffer-size " + std::to_string(ktr::faulttable::BufferSize(c.job)) + "\n" + setup.script;
  o.replies = setup.replies;
  o.portNumbers = setup.portNumbers;
  o.portTexts = setup.portTexts;
  if (!setup.resetTime.empty()) o.resetTime = setup.resetTime;
  o.testClock = setup.testClock;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> pages = ktr::sim::SplitPages(ktr::faulttable::JobData(c.job));
  Write(RecordStream(pages));
  ASSERT_FALSE(HasFatalFailure());
  End();

  EXPECT_EQ(CheckPrinted(sim_->Printed(), pages), "") << DescribePrinted(sim_->Printed(), pages);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
  EXPECT_EQ(status & JOB_STATUS_PAUSED, 0u) << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(Faults, LanFaultTable, ::testing::ValuesIn(ktr::faulttable::AllCases()),
                         [](const auto& info) {
                           std::ostringstream name;
                           ktr::faulttable::PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace
}  // namespace ktr::lantest
