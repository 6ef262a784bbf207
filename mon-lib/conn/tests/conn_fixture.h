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
// work area with the kind's send block (unless made without one); its job
// resources are the work area and the port's job control.
class ConnKind final : public KindEngine {
 public:
  struct JobPart : KindJobState {
    JobWorkArea Work;
    PrtSendBlock Send;
  };
  bool WithSendBlock = true;
  WORD PortKind() const override { return 0; }
  std::unique_ptr<KindPortState> NewPortState() override { return std::make_unique<KindPortState>(); }
  std::unique_ptr<KindJobState> NewJobState() override { return std::make_unique<JobPart>(); }
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override;
  void StartDocWorker(PortInfo&, const char16_t*, DWORD, DWORD, BYTE*) override {}
  void WritePortWorker(PortInfo&, const BYTE*, DWORD, DWORD*) override {}
  void EndDocWorker(PortInfo&) override {}
  // Its jobs use no TrueType font: a printer that takes fonts gets none.
  FontDownload TtfDownload(PortInfo&) override { return FontDownload::Done; }
};

struct ConnPortOptions {
  KindEngine* kind = nullptr;  // the port's kind engine (ConnKind when null)
  // The port's PrtRelsDelayTime when it is opened: with a delay the port
  // keeps its conversation between jobs and its job control runs the watch
  // thread (idle while the job's thread owns the conversation).
  DWORD releaseDelay = 0;
  bool sendBlock = true;  // ConnKind's work area has its send block
};

// An open port entry with the fields a conversation works on (its job block
// and job work area, its job control) and job 7 started on it as
// StartDocPort starts a job.
class ConnPort {
 public:
  explicit ConnPort(ConnPortOptions options = {});
  ~ConnPort();
  ConnPort(const ConnPort&) = delete;
  ConnPort& operator=(const ConnPort&) = delete;

  PortInfo* get() { return &port_; }
  PortInfo* operator->() { return &port_; }
  JobState& State() { return port_.State; }
  ConnInfo& Conn() { return port_.Conn; }
  ConnSnapshot& Target() { return port_.Job->Target; }
  JobWorkArea& Work() { return *port_.JobWorkArea; }
  // The kind's send block, whose data the next "WRT " request carries.
  PrtSendBlock& Send() { return *port_.JobWorkArea->SendBlock; }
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

  // ---- job states no operation of these tests can bring about --------------
  // Each writes the job state directly, for the reason it names.

  // The operator's reply named another printer (JobState::Switched 1). The
  // conversations hand a reply's changed printer address to the kind
  // engine's SetChangedAddress, which sets the mark; ConnKind has none (the
  // GR kind's is run by the GR engine's printer-switching tests).
  void MarkPrinterSwitchedByTheOperator();
  // The kind engine gave the job's record file up (JobState::RecFileFlags
  // 0x1). Only a kind engine writes that word, and ConnKind keeps no record
  // file.
  void MarkRecordFileGivenUpByTheKind();
  // The spooler restarted the job while its status notices ran
  // (JobState::Decision 13). A conversation ends that way only while the
  // job's status notice runs, and this fixture places no notice library.
  void MarkJobRestartedBySpooler();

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
  explicit SimPrinter(const std::string& script = {}, const std::string& address = "127.0.0.1",
                      sim::PrinterSimulator::Mode mode = sim::PrinterSimulator::Mode::GR);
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
