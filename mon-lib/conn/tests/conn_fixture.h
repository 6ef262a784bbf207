// A port entry with the fields the printer conversation works on, and a
// printer simulator to talk to over loopback.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/kind.h"
#include "platform/eventlog/eventlog.h"
#include "platform/net/net.h"
#include "sim/printer_sim.h"

namespace ktr::mon::testing {

// A port kind without job steps of its own: its job structures are the job
// work area and the send block.
class ConnKind final : public KindEngine {
 public:
  struct JobPart : KindJobState {
    JobWorkArea Work;
  };
  WORD PortKind() const override { return 0; }
  std::unique_ptr<KindPortState> NewPortState() override { return std::make_unique<KindPortState>(); }
  std::unique_ptr<KindJobState> NewJobState() override { return std::make_unique<JobPart>(); }
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override { port.JobWorkArea = nullptr; }
  void StartDocWorker(PortInfo&, const char16_t*, DWORD, DWORD, BYTE*) override {}
  void WritePortWorker(PortInfo&, const BYTE*, DWORD, DWORD*) override {}
  void EndDocWorker(PortInfo&) override {}
  // Its jobs use no TrueType font: a printer that takes fonts gets none.
  FontDownload TtfDownload(PortInfo&) override { return FontDownload::Done; }
};

// An open port entry with the fields a conversation works on: its job block,
// job work area and an idle job control without a watch thread. Its kind is
// ConnKind, or the kind engine given.
class ConnPort {
 public:
  explicit ConnPort(KindEngine* kind = nullptr);
  ~ConnPort();
  ConnPort(const ConnPort&) = delete;
  ConnPort& operator=(const ConnPort&) = delete;

  PortInfo* get() { return &port_; }
  PortInfo* operator->() { return &port_; }
  JobState& State() { return port_.State; }
  ConnInfo& Conn() { return port_.Conn; }
  ConnSnapshot& Target() { return port_.Job->Target; }
  JobWorkArea& Work() { return *port_.JobWorkArea; }
  PortSetting& Settings() { return port_.Port(); }
  // Removes the trace file.
  void ClearTrace();
  CommonSetting& Common() { return port_.Common(); }

  // The printer's address and port; receive time-out in seconds.
  void Aim(std::u16string_view address, std::uint16_t tcpPort, DWORD resetTime = 30, DWORD addrKind = 0);

  DWORD ErrKind() const;
  std::u16string DetailCode() const;
  // The text of the port's trace file (TrcOn 3, a file in the system root).
  std::string TraceText() const;

 private:
  LocalMonInfo mon_;
  ConnKind kind_;
  PortInfo port_;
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

// A loopback port that refuses connections for the object's life: a socket
// bound to it and never listening holds it, so no other test can take it
// and every connect to it is refused (ECONNREFUSED).
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t Port() const { return port_; }

 private:
  ktr::net::UniqueSocket socket_;
  std::uint16_t port_ = 0;
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { MarkEvents(); }
  ktr::net::WinsockSession winsock_;
};

}  // namespace ktr::mon::testing
