// LAN-option jobs through the spooler's engine, mwlanmon and the printer
// simulator in LAN mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mon-lib/lanopt/tests/lan_job_fixture.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "sim/page_model.h"
#include "tests/monitor_host.h"
#include "platform/base/paths.h"

namespace ktr::lantest {
namespace {

using ktr::testing::WaitUntil;

std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += n + ",";
  return s;
}

std::string PrintedText(const std::vector<ktr::sim::PrintedPage>& printed) {
  std::string s;
  for (const auto& p : printed) s += p.bytes.substr(0, 8) + "|";
  return s;
}

TEST_F(LanSpooler, AJobIsSentRecordByRecordAndEndsPrinted) {
  Start("buffer-size 8192\n");
  ASSERT_FALSE(HasFatalFailure());
  const LanJob job = MakeJob(3, 300);
  const DWORD id = Submit(job.stream);
  ASSERT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; })) << std::hex << Status(id);
  ASSERT_TRUE(WaitUntil([&] { return !Commands().empty() && Commands().back() == "RELS"; })) << Joined(Commands());
  // The session: assign, initialise, open; one "WRT " per record body (the
  // header goes to nobody); the end.
  std::vector<std::string> expected = {"ASGN", "ICTL INIT", "OPEN"};
  for (std::size_t i = 0; i < job.bodies.size(); ++i) expected.push_back("WRT");
  for (const char* c : {"ICTL TERM", "CLOS", "RELS"}) expected.push_back(c);
  EXPECT_EQ(Commands(), expected) << Joined(Commands());
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), job.bodies.size());
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].dataLength, job.bodies[i].size()) << i;
  // The printer printed the job's pages, each once.
  const auto printed = sim_->Printed();
  ASSERT_EQ(printed.size(), 3u) << PrintedText(printed);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(printed[i].bytes, job.pages[i]);
}

// A record split between two WritePort blocks inside its length field goes
// out as one "WRT ".
TEST_F(LanSpooler, ARecordSplitInItsLengthFieldIsOneWrite) {
  Start("");
  ASSERT_FALSE(HasFatalFailure());
  const LanJob job = MakeJob(2, 200);
  // The cut: behind the first byte of the second page's length field.
  const Bytes header = JobHeader("");
  const std::size_t cut = header.size() + 4 + 2 + 2 + 200 + 4 + 2 + 3;
  std::u16string doc = u"split.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD id = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(id, 0u);
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer_, const_cast<std::uint8_t*>(job.stream.data()), static_cast<DWORD>(cut), &written));
  ASSERT_TRUE(WritePrinter(printer_, const_cast<std::uint8_t*>(job.stream.data() + cut),
                           static_cast<DWORD>(job.stream.size() - cut), &written));
  ASSERT_TRUE(EndDocPrinter(printer_));
  ASSERT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; }));
  ASSERT_TRUE(WaitUntil([&] { return !Commands().empty() && Commands().back() == "RELS"; }));
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), job.bodies.size());
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].dataLength, job.bodies[i].size()) << i;
}

// The largest request by the printer's buffer: a record larger than one
// request goes out in requests the printer takes, whole.
class LanLargestRequest : public LanSpooler, public ::testing::WithParamInterface<std::pair<std::uint32_t, std::uint32_t>> {};

TEST_P(LanLargestRequest, FollowsThePrintersBufferSize) {
  const auto [buffer, largest] = GetParam();
  Start("buffer-size " + std::to_string(buffer) + "\n");
  ASSERT_FALSE(HasFatalFailure());
  std::string big(20000, 'x');
  big.back() = '\f';
  Bytes stream = JobHeader("");
  for (const Bytes& r : {Record(0x02, "P1"), Record(0x00, big)})
    stream.insert(stream.end(), r.begin(), r.end());
  const DWORD id = Submit(stream);
  ASSERT_TRUE(WaitUntil([&] { return Status(id) == ~DWORD{0}; }));
  ASSERT_TRUE(WaitUntil([&] { return !Commands().empty() && Commands().back() == "RELS"; })) << Joined(Commands());
  std::uint32_t most = 0, total = 0;
  for (const auto& w : Writes()) {
    most = std::max(most, w.dataLength);
    total += w.dataLength;
    EXPECT_EQ(w.outcome, "reply");
  }
  EXPECT_EQ(most, largest);
  EXPECT_EQ(total, 2u + big.size());
  ASSERT_EQ(sim_->Printed().size(), 1u);
  EXPECT_EQ(sim_->Printed()[0].bytes, "P1" + big);
}
INSTANTIATE_TEST_SUITE_P(Buffers, LanLargestRequest,
                         ::testing::Values(std::pair<std::uint32_t, std::uint32_t>{8192, 8064},
                                           std::pair<std::uint32_t, std::uint32_t>{2048, 4480},
                                           std::pair<std::uint32_t, std::uint32_t>{32768, 20000}));

}  // namespace
}  // namespace ktr::lantest
