// The character-pattern preload of a J job: the definition file names the
// printer's font kinds, the stand-in resource service "ktrreq" (under the
// service control) supplies the pattern file, and the simulator playing a J
// printer that takes the preload receives the patterns as LOAD "CGDT"
// requests after its session's OPEN, before the job's first data. The
// preload's busy mark is the port's only while its job runs.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/j_job.h"
#include "engine/req/cg_preload.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/paths.h"
#include "tests/j_job_fixture.h"

namespace {

using namespace ktr::jtest;
namespace reqtest = ktr::j::reqtest;

using reqtest::IniValue;
using reqtest::kInfFolder;
using reqtest::PatternFile;
using reqtest::WriteInf;

class JPreloadJob : public JJobFlow {
 protected:
  void StartService() {
    reqtest::WriteSettings({{"Port", "0"}});
    ASSERT_EQ(reqtest::RunServiceTool({"create", "ktrreq", (ktr::testing::BinDir() / "outside" / "ktrreq").string()}),
              0u);
    ASSERT_EQ(reqtest::RunServiceTool({"start", "ktrreq"}), 0u);
    started_ = true;
  }
  void TearDown() override {
    JJobFlow::TearDown();
    if (started_) {
      reqtest::RunServiceTool({"stop", "ktrreq"});
      reqtest::RunServiceTool({"delete", "ktrreq"});
    }
  }
  bool started_ = false;
};

TEST_F(JPreloadJob, ThePatternsGoToThePrinterAfterItsOpenAndTheUpdateIsRegistered) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  reqtest::WriteServed("cg/1_41a170fe", PatternFile(40));
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.1]\r\nCGNAME=MINK\r\n");
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  Start({.script = "model KTR61\nprinter-type 0x81\n", .productFolder = kInfFolder});
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = Stream().Lead().Code1(Filler(2000), kOnly, 0x02).End().bytes();
  Write(data, 4096);
  // The pattern file fetched from the service, then sent in blocks of 34
  // records (the last 130 bytes of each) behind the head C0 00 00 11.
  const auto loads = sim->Loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].subCommand, "CGDT");
  ASSERT_GE(loads[0].data.size(), 4u);
  EXPECT_EQ(Bytes(loads[0].data.begin(), loads[0].data.begin() + 4), B({0xC0, 0x00, 0x00, 0x11}));
  EXPECT_EQ(loads[0].data.size(), 4u + 34 * 130);
  EXPECT_EQ(loads[1].data.size(), 6u * 130);
  const auto names = Requests();
  const auto open = std::find(names.begin(), names.end(), "OPEN");
  const auto load = std::find(names.begin(), names.end(), "LOAD CGDT");
  const auto write = std::find(names.begin(), names.end(), "WRT");
  EXPECT_TRUE(open < load && load < write) << Joined(names);
  // The monitor-wide busy mark is the port's until its job ends.
  ASSERT_NE(port->MonInfo, nullptr);
  End();
  EXPECT_FALSE(ktr::j::req::CgBusyHeldBy(port->MonInfo->ShareInfo, port));
  EXPECT_EQ(IniValue(u"127.0.0.1", u"REGDATE_MINK"), u"2021/04/01-10:20:30");
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
}

TEST_F(JPreloadJob, AServiceThatCannotBeReachedIsMessage6050AndTheOperatorDecides) {
  // No service runs: the fetch cannot connect; the operator deletes the job.
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.1]\r\nCGNAME=MINK\r\n");
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  Start({.script = "model KTR61\nprinter-type 0x81\n", .replies = "10001", .productFolder = kInfFolder});
  ASSERT_FALSE(HasFatalFailure());
  Write(Stream().Lead().Code1(Filler(2000), kOnly, 0x02).End().bytes(), 4096);
  const auto asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 6050u);
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  EXPECT_EQ(Count("WRT"), 0u);
  End();
  EXPECT_FALSE(ktr::j::req::CgBusyHeldBy(port->MonInfo->ShareInfo, port));
}

}  // namespace
