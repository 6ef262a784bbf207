// No page lost on a J port: the fault table the GR monitor passes
// (tests/fault_table.h: a paper out, a dropped connection and a silent
// printer at scripted points, for three jobs, with and without the automatic
// retry of message 3020), each job as a host print data stream of one J page
// per page of the table's job. What the printer printed must be every page
// in order, a page printed again only when the printer had not reported it
// printed (the pages go again from the record file from the restart page
// on), and the spooler job must end as printed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/j_parse.h"
#include "mon-lib/conn/conn.h"
#include "platform/base/time.h"
#include "sim/page_model.h"
#include "tests/fault_table.h"
#include "tests/j_job_fixture.h"
#include "tests/page_check.h"

using namespace ktr::jtest;

namespace {

using ktr::faulttable::FaultCase;
using ktr::grtest::CheckPrinted;
using ktr::grtest::DescribePrinted;

// Code-1 records of at most this many bytes: a page of the large job is a
// chain of them.
constexpr std::size_t kRecordBytes = 2000;

// One J page per page of the table's job, its text in a chain of code-1
// records, the first of which starts the page.
Bytes JStream(const std::vector<std::string>& pages) {
  Stream s;
  s.Lead();
  for (const std::string& page : pages) {
    const std::size_t n = (page.size() + kRecordBytes - 1) / kRecordBytes;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string piece = page.substr(i * kRecordBytes, kRecordBytes);
      const std::uint8_t seg = n == 1 ? kOnly : i == 0 ? kFirst : i + 1 == n ? kLast : kMiddle;
      s.Code1(Text(piece), seg, i == 0 ? 0x02 : 0x00);
    }
  }
  s.End();
  return s.bytes();
}

// The printer's pages of a job printed once from its first page: the
// blocks the monitor makes of the stream for a printer of this buffer,
// split where the pages' form feeds end them.
std::vector<std::string> PrinterPages(const Bytes& stream, int bufferSize) {
  ktr::j::JParseState s;
  auto buffers = std::make_unique<ktr::j::JParseBuffers>();
  ktr::j::ResetParseState(s, *buffers);
  s.RestartPage = 1;
  s.BlockCap = ktr::mon::PrtBlockSizeOf(static_cast<DWORD>(bufferSize));
  std::vector<ktr::j::ParsedBlock> blocks;
  if (!ktr::j::ParseToBlocks(s, stream, ktr::j::kSliceSize, blocks)) return {};
  std::string printed;
  for (const auto& b : blocks)
    if (b.SendFlag == 1) printed.append(b.Bytes.begin(), b.Bytes.end());
  return ktr::sim::SplitPages(printed);
}

class JFaultTable : public JJobFlow, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void TearDown() override {
    JJobFlow::TearDown();
    clock_.Reset();
  }
  ktr::faulttable::FaultClock clock_;
};

TEST_P(JFaultTable, EveryPageReachesPaperInOrderAndTheJobEndsPrinted) {
  const FaultCase& c = GetParam();
  const ktr::faulttable::FaultSetup setup = ktr::faulttable::SetupFor(c);
  const int bufferSize = ktr::faulttable::BufferSize(c.job);
  JobOptions o;
  o.script = "pages form-feed\nbuffer-size " + std::to_string(bufferSize) + "\n" + setup.script;
  o.replies = setup.replies;
  o.portNumbers = setup.portNumbers;
  o.portNumbers.push_back({u"TrcOn", 0});
  o.portTexts = setup.portTexts;
  if (!setup.resetTime.empty()) o.resetTime = setup.resetTime;
  if (setup.testClock) clock_.Use();
  Start(o);
  ASSERT_FALSE(HasFatalFailure());

  const Bytes stream = JStream(ktr::sim::SplitPages(ktr::faulttable::JobData(c.job)));
  const std::vector<std::string> pages = PrinterPages(stream, bufferSize);
  ASSERT_FALSE(pages.empty());
  Write(stream, 65536);
  ASSERT_FALSE(HasFatalFailure());
  End();

  EXPECT_EQ(CheckPrinted(sim->Printed(), pages), "") << DescribePrinted(sim->Printed(), pages) << "\n"
                                                     << Joined(Requests()).substr(0, 4000);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << status;
}

INSTANTIATE_TEST_SUITE_P(Faults, JFaultTable, ::testing::ValuesIn(ktr::faulttable::AllCases()),
                         [](const auto& info) {
                           std::ostringstream name;
                           ktr::faulttable::PrintTo(info.param, &name);
                           return name.str();
                         });

}  // namespace
