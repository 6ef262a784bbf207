// ktrmon in the spooler daemon next to ktrgrmon, as a site installs them: a
// J port added through the monitor's XcvData commands (its template, then
// "AddPort") and aimed at the printer simulator playing a J printer, listed,
// a printer on it and a job printed there: the printer gets the blocks the
// parser makes of the job and the job leaves the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/readme_recipe.h"
#include "platform/testing/temp_root.h"
#include "tests/host_stream.h"
#include "tests/printer_blocks.h"

namespace fs = std::filesystem;

namespace {

using ktr::testing::ProgramResult;

ProgramResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  return ktr::testing::RunProgram(ktr::testing::BinDir() / program, args);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port from the monitor's template, filled with its name and printer address.
void AddPort(const std::string& monitor, const std::u16string& name, const fs::path& dir, std::uint16_t printerPort = 0) {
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
  if (printerPort) {
    filled[8316] = static_cast<char>(printerPort & 0xFF);  // PortNumber
    filled[8317] = static_cast<char>(printerPort >> 8);
  }
  std::ofstream(record, std::ios::binary | std::ios::trunc) << filled;
  r = RunTool("ktrprint", {"xcv", monitor, "AddPort", record.string(), "--out", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(KtrmonInTheDaemon, AJobIsPrintedThroughAJPortAndLeavesTheQueue) {
  ASSERT_EQ(RunTool("ktrsetup", {}).exitCode, 0);
  const fs::path root = ktr::SystemRoot();
  const fs::path portFile = root / "printer.port";
  ktr::testing::Child printer(ktr::testing::BinDir() / "ktrprtsim",
                              {"--port", "0", "--mode", "j", "--folder", (root / "sim").string(), "--port-file",
                               portFile.string()});
  ASSERT_TRUE(printer.WaitForOutput(" listening on "));
  const auto printerPort = static_cast<std::uint16_t>(std::stoul(ktr::testing::ReadFile(portFile)));
  ProgramResult r = RunTool("ktrprint", {"start"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  AddPort(",XcvMonitor KTR Network Port", u"JPORT1", root, printerPort);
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
  using namespace ktr::j::test;
  Stream stream;
  stream.Lead();
  for (int page = 0; page < 3; ++page) stream.Code1(Filler(3000 + 100 * static_cast<std::size_t>(page)), kOnly, 0x02);
  stream.Code1(Text("HELLO"), kOnly, 0x02).End();
  const Bytes bytes = stream.bytes();
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  r = RunTool("ktrprint", {"print", "J Printer", data.string(), "--document", "ledger"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string jobs;
  EXPECT_TRUE(ktr::testing::WaitUntil([&] {
    jobs = RunTool("ktrprint", {"jobs", "J Printer"}).out;
    return !Has(jobs, "ledger");
  })) << jobs;
  EXPECT_EQ(RunTool("ktrprint", {"stop"}).exitCode, 0);

  // The printer's job data are the blocks the parser makes, in order.
  EXPECT_EQ(ktr::testing::ReadFile(root / "sim" / "1.dat"), SentBytes(bytes));

  std::string errors;
  for (const ktr::eventlog::Record& e : ktr::eventlog::ReadRecords()) {
    if (e.SourceUtf8() != "KTR Print Monitor" || e.EventType != EVENTLOG_ERROR_TYPE) continue;
    errors += std::to_string(e.EventCode()) + " " + std::string(e.Data.begin(), e.Data.end()) + "\n";
  }
  EXPECT_EQ(errors, "");
}

// The README's recipe that prints a J job, run as written with bash (its
// first two lines, which name the programs' folder and the system root, are
// the test's own), and what it prints compared with the block under it.
TEST(KtrmonReadme, TheJobRecipeRunsAsWritten) {
  const ktr::testing::RecipeRun run = ktr::testing::RunReadmeRecipe(
      "## Printing a J job", ktr::testing::SourceDir() / "Mon" / "ktrmon" / "README.md");
  ASSERT_EQ(run.blocks.size(), 2u);
  EXPECT_EQ(run.firstLines,
            "B=$PWD/build/default/bin\nexport KTR_ROOT=$(mktemp -d /tmp/ktr-root-XXXXXX) KTR_LOOPBACK_ONLY=1\n");
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.out, run.expected) << run.result.err;
}

}  // namespace
