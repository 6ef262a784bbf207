// A LAN-option job on a port of the monitor in this process: the monitor
// library linked with the LAN-option engine and started as the spooler starts
// mwlanmon, the printer simulator playing the LAN-option printer, the
// in-process spooler with its printer and a job still being spooled, and the
// job started on port LAN01 through StartDocPort. The operator's messages go
// to a stand-in sender, or to the installed sender and a stand-in of the
// message service's mailslot side.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mon-lib/lanopt/tests/lan_job_fixture.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "sim/printer_sim.h"
#include "tests/monitor_host.h"

namespace ktr::lantest {

struct LanJobOptions {
  std::string script;                // the simulator's printer and faults ("pages form-feed" comes first)
  const char* replies = "10000";     // the stand-in sender's answers
  bool realSender = false;           // the installed sender ktrsndwa, with the message service's stand-in
  std::u16string resetTime = u"300";  // the port's receive time-out (seconds)
  std::vector<std::pair<std::u16string, DWORD>> portNumbers{};
  std::vector<std::pair<std::u16string, std::u16string>> portTexts{};
  bool testClock = false;  // the monitor's clock moves only when the monitor waits
  DWORD attributes = 0;    // the spooler printer's attributes
};

class LanLinkedJob : public ::testing::Test {
 protected:
  static constexpr char16_t kPrinter[] = u"LAN Printer";
  LanLinkedJob();
  ~LanLinkedJob() override;

  // Failures are fatal to the caller's test.
  void StartJob(const LanJobOptions& o);
  // WritePort in blocks of `piece` bytes; each call reports its block written.
  void Write(const Bytes& data, std::size_t piece = 65536);
  void End();
  void TearDown() override;

  // The spooler's status of the job; ~0 once the spooler no longer has it.
  DWORD SpoolStatus();
  std::vector<std::string> Commands() const;
  std::string CommandsText() const;
  ktr::mon::PortInfo* Port() { return port_; }

  std::unique_ptr<ktr::ManualClock> clock_;
  std::unique_ptr<ktr::ScopedTestClock> scope_;
  ktr::net::WinsockSession winsock_;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim_;
  std::unique_ptr<ktr::spooler::Engine> spooler_;
  ktr::grtest::LinkedMonitor monitor_;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  HANDLE handle_ = nullptr;
  ktr::mon::PortInfo* port_ = nullptr;
  bool ended_ = false;
};

}  // namespace ktr::lantest
