// No page lost: GR jobs through the printer simulator's pages while the
// printer or the network fails at scripted points (the fault table of
// tests/fault_table.h, which other port kinds' tests run too). For each
// fault and each job (27 bytes, one with form feeds, 5 MB) what the printer
// printed must be every page of the job in order, a page printed again only
// when the printer had not told the monitor it was printed, and the spooler
// job must end as printed.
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
#include "tests/fault_table.h"
#include "tests/gr_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::grtest;

namespace {

using ktr::faulttable::FaultCase;

class FaultTable : public GrJobFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void TearDown() override {
    GrJobFixture::TearDown();
    clock_.Reset();
  }
  ktr::faulttable::FaultClock clock_;
};

TEST_P(FaultTable, EveryPageReachesPaperInOrderAndTheJobEndsPrinted) {
  const FaultCase& c = GetParam();
  const ktr::faulttable::FaultSetup setup = ktr::faulttable::SetupFor(c);
  GrJobOptions o;
  o.script = "pages form-feed\nmodel KTR-GR7\nbuffer-size " + std::to_string(ktr::faulttable::BufferSize(c.job)) +
             "\n" + setup.script;
  o.replies = setup.replies;
  o.portNumbers = setup.portNumbers;
  o.portTexts = setup.portTexts;
  if (!setup.resetTime.empty()) o.resetTime = setup.resetTime;
  if (setup.testClock) clock_.Use();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());

  const std::string data = ktr::faulttable::JobData(c.job);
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

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(ktr::faulttable::AllCases()), [](const auto& info) {
  std::ostringstream name;
  ktr::faulttable::PrintTo(info.param, &name);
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
