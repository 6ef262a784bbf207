// A GR job on a port of the monitor in this process, for the tests that talk
// to the printer simulator: the simulator, the product's registry values, the
// in-process spooler with its printer and a job still being spooled, the
// monitor started with port GR02 aimed at the simulator, and the job started
// on the port through StartDocPort.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "platform/base/types.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "sim/printer_sim.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace ktr::grtest {

// A job-attribute header block: ESC Q 0 ; length /` text.
inline std::string Header(const std::string& text) { return "\x1bQ0;" + std::to_string(text.size()) + "/`" + text; }

// Job data that a shifted or repeated piece cannot match by chance.
inline std::string Body(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('A' + (x >> 16) % 26);
  }
  return s;
}

struct GrJobOptions {
  std::string script{};             // the simulator's printer and faults
  bool replyPeer = true;            // a stand-in sender answers the operator's messages
  bool trace = false;               // the port's TrcOn = 3
  std::u16string relsDelay{};       // the port's PrtRelsDelayTime, when set
  DWORD formCode = 0;               // the port's FormCode, when not 0
  DWORD attributes = 0;             // the spooler printer's attributes
  std::u16string document = u"invoice.prn";  // the spooler job's document
  std::u16string portDocument{};    // StartDocPort's document (empty: `document`)
  std::u16string startPrinter = u"GR Printer";  // StartDocPort's printer
  bool monitorFolder = false;       // create the port's monitor folder before the start
  bool checkPort = false;           // the opened handle must be the monitor's port GR02
  bool checkAreasReleased = false;  // ClosePort must release the job's areas
  std::u16string resetTime = u"300";  // the port's receive time-out (seconds)
  // Further values of the port's key: numbers (REG_DWORD) and texts.
  std::vector<std::pair<std::u16string, DWORD>> portNumbers{};
  std::vector<std::pair<std::u16string, std::u16string>> portTexts{};
  const char* replies = "10000,10000,10000,10001";  // the stand-in sender's answers
  // The job goes to port GR30, added through the monitor's configuration
  // command from a record that names the port, the simulator's address and
  // TCP port and holds nothing else (all other bytes 0).
  bool portFromBareRecord = false;
};

class GrJobFixture : public ::testing::Test {
 protected:
  static constexpr char16_t kPrinter[] = u"GR Printer";

  // Sets everything up as `o` says; failures are fatal to the caller's test.
  void StartJob(const GrJobOptions& o);
  void TearDown() override;

  // WritePort in buffers of the given sizes, in turn, until the data are
  // used up; every call must report its whole buffer as written.
  void Write(const std::string& data, const std::vector<std::size_t>& sizes);
  // The data the printer received for its last job.
  std::string PrinterData();
  // The port's accounting log in the monitor's folder (C:\KTR\COMP\KTRMON).
  std::string MonitorAcctLog();
  // The port's trace file (written when the options' `trace` is set).
  static std::string PortTrace();
  // The spooler's status word of a job, the test's own when none is given
  // (~0 when the spooler no longer has it).
  DWORD SpoolStatus(DWORD job = 0);
  // The next job on the port: the spooler's job `document`, still being
  // spooled through `*spooling` (the caller closes it), and StartDocPort for
  // it; `*job` is its id. Failures are fatal to the caller's test.
  void StartNextJob(std::u16string document, HANDLE* spooling, DWORD* job);
  // The test's job gets `first` and its end (EndDocPort), then the next job
  // on the port, the spooler's job `document`, is started and gets `next`;
  // `*spooling` and `*job` as StartNextJob. Failures are fatal to the
  // caller's test.
  void FirstThenNextJob(const std::string& first, std::u16string document, const std::string& next,
                        HANDLE* spooling, DWORD* job);
  // The printer's first request behind the "WRT " requests of its n-th
  // print file (empty when there is none).
  std::string RequestAfterWrites(std::size_t file);

  // ---- job states no operation of these tests can bring about -------------
  // The hold check of a printer's reply held the job (Pending 0x8). It holds
  // a job the spooler restarted, or paused while the job's status notices
  // run; the spooler does not restart this fixture's job, which it is still
  // spooling, and this fixture places no status-notice library.
  void MarkJobHeldByTheHoldCheck();
  // The send buffer is to be flushed outside page-split mode (SendFlush 1
  // with Emulation not 2). FlushAndTerminate, the one operation that
  // flushes, does so only in page-split mode.
  void MarkSendBufferFlushed();
  // The connection broke while the print file is open (Pending 0x4 with
  // SessionFlags 0x4). Each path that finds the connection broken closes
  // the print file first (a failed exchange, a failed connect).
  void MarkConnectionBrokenWhileTheFileIsOpen();

  bool ended_ = false;  // EndDocPort already called by the test
  bool checkAreasReleased_ = false;
  ktr::net::WinsockSession winsock_;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim_;
  std::unique_ptr<ktr::spooler::Engine> spooler_;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  StaticMonitor monitor_;
  HANDLE handle_ = nullptr;
  ktr::mon::PortInfo* port_ = nullptr;
};

}  // namespace ktr::grtest
