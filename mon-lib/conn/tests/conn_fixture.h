// A port entry with the fields the printer conversation works on, and a
// printer simulator to talk to over loopback.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/conn/pending_services.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"
#include "sim/printer_sim.h"

namespace ktr::mon::testing {

// The parts of a port entry a conversation needs, owned together.
class ConnPort {
 public:
  ConnPort();
  ~ConnPort();
  ConnPort(const ConnPort&) = delete;
  ConnPort& operator=(const ConnPort&) = delete;

  PortInfo* get() { return &port_; }
  PortInfo* operator->() { return &port_; }
  JobState& State() { return state_; }
  ConnInfo& Conn() { return conn_; }
  ConnSnapshot& Target() { return job_->Target; }
  JobWorkArea& Work() { return *work_; }
  PortSetting& Settings() { return *portSetting_; }
  // Removes the trace file.
  void ClearTrace();
  CommonSetting& Common() { return *common_; }

  // The printer's address and port; receive time-out in seconds.
  void Aim(std::u16string_view address, std::uint16_t tcpPort, DWORD resetTime = 30, DWORD addrKind = 0);

  DWORD ErrKind() const;
  std::u16string DetailCode() const;
  // The text of the port's trace file (TrcOn 3, a file in the system root).
  std::string TraceText() const;

 private:
  PortInfo port_{};
  ConnInfo conn_{};
  JobState state_{};
  std::unique_ptr<PortSetting> portSetting_;
  std::unique_ptr<CommonSetting> common_;
  std::unique_ptr<ExtraSetting> extra_;
  ktr::mon::Settings settings_{};
  std::unique_ptr<JobBlock> job_;
  std::unique_ptr<JobWorkArea> work_;
  std::unique_ptr<ThreadControl> thread_;
  JobContBase cont_{};
  std::unique_ptr<LocalMonInfo> mon_;
  std::u16string printerName_ = u"SimPrinter";
  std::u16string documentName_ = u"report.txt";
  std::u16string jobIdText_ = u"7";
};

// A simulator on a free loopback port, with its script in text form.
class SimPrinter {
 public:
  explicit SimPrinter(const std::string& script = {}, const std::string& address = "127.0.0.1");
  ~SimPrinter();
  sim::PrinterSimulator& operator*() { return *sim_; }
  sim::PrinterSimulator* operator->() { return sim_.get(); }
  std::uint16_t Port() const { return sim_->Port(); }
  // The requests received, "ASGN", "ICTL INIT", ... in order.
  std::vector<std::string> Names() const;

 private:
  std::unique_ptr<sim::PrinterSimulator> sim_;
};

// Event records of one identifier written since the last MarkEvents.
std::vector<ktr::eventlog::Record> EventsOf(DWORD eventId);
void MarkEvents();

// A free loopback port nobody listens on.
std::uint16_t ClosedPort();

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { MarkEvents(); }
  ktr::net::WinsockSession winsock_;
};

}  // namespace ktr::mon::testing
