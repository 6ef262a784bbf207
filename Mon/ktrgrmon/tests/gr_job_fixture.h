// A GR job on a port of the monitor in this process, for the tests that talk
// to the printer simulator: the simulator, the product's registry values, the
// in-process spooler with its printer and a job still being spooled, the
// monitor started with port GR02 aimed at the simulator, and the job started
// on the port through StartDocPort.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mon-lib/conn/conn.h"
#include "platform/base/types.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "sim/printer_sim.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace ktr::grtest {

struct GrJobOptions {
  std::string script{};             // the simulator's printer and faults
  bool replyPeer = true;            // a stand-in sender answers the operator's messages
  bool trace = false;               // the port's TrcOn = 3
  std::u16string relsDelay{};       // the port's PrtRelsDelayTime, when set
  DWORD attributes = 0;             // the spooler printer's attributes
  std::u16string document = u"invoice.prn";  // the spooler job's document
  std::u16string portDocument{};    // StartDocPort's document (empty: `document`)
  std::u16string startPrinter = u"GR Printer";  // StartDocPort's printer
  bool monitorFolder = false;       // create the port's monitor folder before the start
  bool checkPort = false;           // the opened handle must be the monitor's port GR02
  bool checkAreasReleased = false;  // ClosePort must release the job's areas
};

class GrJobFixture : public ::testing::Test {
 protected:
  static constexpr char16_t kPrinter[] = u"GR Printer";

  // Sets everything up as `o` says; failures are fatal to the caller's test.
  void StartJob(const GrJobOptions& o);
  void TearDown() override;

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
