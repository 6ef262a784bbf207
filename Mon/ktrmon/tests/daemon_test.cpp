// ktrmon in the spooler daemon next to ktrgrmon, as a site installs them: a
// J port added through the monitor's XcvData commands (its template, then
// "AddPort"), listed, a printer on it and a job started there. The J printer
// conversation is not built yet: the job is held in the spooler with its
// data and the event log says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/host_stream.h"

namespace fs = std::filesystem;

namespace {

using ktr::testing::ProgramResult;

ProgramResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / program, args);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port from the monitor's template, filled with its name and printer address.
void AddPort(const std::string& monitor, const std::u16string& name, const fs::path& dir) {
  const fs::path templ = dir / "template.bin", record = dir / "record.bin";
  {
    std::string zeros(12712, '\0');
    zeros[12148] = 1;  // FillMode 1: everything, for a port being added
    std::ofstream(templ, std::ios::binary) << zeros;
  }
  ProgramResult r = RunTool("ktrprint", {"xcv", monitor, "SetConfigInitDlg", templ.string(), "--out", "12712",
                                         "--out-file", record.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string filled = ktr::testing::ReadFile(record);
  ASSERT_EQ(filled.size(), 12712u);
  auto put = [&](std::size_t at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      filled[at + 2 * i] = static_cast<char>(text[i] & 0xFF);
      filled[at + 2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
  };
  put(0, name);
  put(12160, u"127.0.0.1");
  std::ofstream(record, std::ios::binary | std::ios::trunc) << filled;
  r = RunTool("ktrprint", {"xcv", monitor, "AddPort", record.string(), "--out", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(KtrmonInTheDaemon, AJPortIsAddedListedAndItsJobIsHeldWithItsData) {
  ASSERT_EQ(RunTool("ktrsetup", {}).exitCode, 0);
  const fs::path root = ktr::SystemRoot();
  ProgramResult r = RunTool("ktrprint", {"start"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  AddPort(",XcvMonitor KTR Network Port", u"JPORT1", root);
  ASSERT_FALSE(HasFatalFailure());
  AddPort(",XcvMonitor KTR Network GRPort", u"GRPORT1", root);
  ASSERT_FALSE(HasFatalFailure());
  r = RunTool("ktrprint", {"ports"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "JPORT1\tKTR Network Port")) << r.out;
  EXPECT_TRUE(Has(r.out, "GRPORT1\tKTR Network GRPort")) << r.out;

  r = RunTool("ktrprint", {"add-printer", "J Printer", "JPORT1", "--driver", "KTR J"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::path data = root / "job.dat";
  {
    const auto stream = ktr::j::test::Stream().Lead().Code1(ktr::j::test::Text("HELLO"), 0x30, 0x02).End().bytes();
    std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                static_cast<std::streamsize>(stream.size()));
  }
  r = RunTool("ktrprint", {"print", "J Printer", data.string(), "--document", "ledger"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string job = r.out.substr(0, r.out.find_first_of("\r\n"));
  // The port took the job, failed it once and held it: paused in the queue.
  std::string jobs;
  EXPECT_TRUE(ktr::testing::WaitUntil([&] {
    jobs = RunTool("ktrprint", {"jobs", "J Printer"}).out;
    return Has(jobs, "paused");
  })) << jobs;
  EXPECT_TRUE(Has(jobs, "ledger")) << jobs;
  EXPECT_TRUE(Has(jobs, job)) << jobs;
  EXPECT_EQ(RunTool("ktrprint", {"stop"}).exitCode, 0);

  bool refused = false;
  std::string errors;
  for (const ktr::eventlog::Record& e : ktr::eventlog::ReadRecords()) {
    if (e.SourceUtf8() != "KTR Print Monitor" || e.EventType != EVENTLOG_ERROR_TYPE) continue;
    const std::string text(e.Data.begin(), e.Data.end());
    errors += std::to_string(e.EventCode()) + " " + text + "\n";
    refused |= e.EventCode() == 1000 && Has(text, "JWRT-NOT-AVAILABLE");
  }
  EXPECT_TRUE(refused) << errors;
}

}  // namespace
