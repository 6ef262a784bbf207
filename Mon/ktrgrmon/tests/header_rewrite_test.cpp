// A job-attribute header that WritePort cuts, on a port that keeps its
// conversation (the monitor makes the copies, so "MPY=" is rewritten to ask
// the printer for one): the bytes sent and the record file both carry the
// rewrite, and the header goes out once, wherever the cut lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

class GrHeaderRewrite : public GrJobFixture, public ::testing::WithParamInterface<std::vector<std::size_t>> {
 protected:
  std::string RecordFile() {
    const std::u16string name = ktr::gr::RecFileName(port_);
    return name.empty() ? std::string() : ktr::testing::ReadFile(ktr::MapWindowsPath(name));
  }
  std::string Unsent() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    const auto& send = ktr::gr::LayoutOf(port_).Data->Send;
    if (!send.BlockBuffer) return {};
    return std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
};

TEST_P(GrHeaderRewrite, TheRewrittenHeaderIsSentOnceAndRecordedAsSent) {
  StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n", .relsDelay = u"30", .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  const std::string lines = "%%%=PjI,JOB,SJIS\nMSG=01,Load,night\n" + std::string(1500, 'x') + "\nMPY=3\nEMU=GR\n";
  const std::string job = Header(lines) + Body(9000);
  std::string expected = job;
  const std::size_t mpy = expected.find("MPY=3");
  ASSERT_NE(mpy, std::string::npos);
  expected[mpy + 4] = '1';
  std::size_t at = 0;
  for (std::size_t cut : GetParam()) {
    Write(job.substr(at, cut), {cut});
    at += cut;
  }
  Write(job.substr(at), {4000});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ktr::gr::Part(port_).HeldLen, 0u);
  const std::string sent = PrinterData() + Unsent();
  EXPECT_EQ(sent.size(), expected.size()) << "the header went out once";
  EXPECT_TRUE(sent == expected) << "the printer's data are the job's with MPY=1: " << sent.substr(mpy, 5);
  EXPECT_TRUE(RecordFile() == expected) << "the record file holds what was sent";
}

// The MPY= line in the first call, in the call that completes the header,
// and cut by a call boundary.
INSTANTIATE_TEST_SUITE_P(Cuts, GrHeaderRewrite,
                         ::testing::Values(std::vector<std::size_t>{1560}, std::vector<std::size_t>{100},
                                           std::vector<std::size_t>{100, 1449}, std::vector<std::size_t>{1551}));

}  // namespace
