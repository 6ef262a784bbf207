// One computer of the end-to-end tests, as a site runs it: a system root
// made usable by ktrsetup, the message service under the service control,
// the print spooler daemon with the GR port monitor and a port added
// through the monitor, and the printer simulator behind that port. Every
// piece is a program of its own, started and asked through its command, as
// an operator would.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/child_program.h"

namespace ktr::e2e {

inline constexpr char kPrinter[] = "GR Printer";
inline constexpr char kPortName[] = "GRPORT1";

// The folder of the built programs (the install folder ktrsetup links in)
// and that of the test programs (the notification clients).
std::filesystem::path ProgramDir();
std::filesystem::path TestProgramDir();

// The pages of a test job: each ends with a form feed and has a length of its
// own, so that the printer's record of printed pages (their sizes) names them.
struct TestJob {
  std::vector<std::string> pages;
  std::string Data() const;
  // The job's page number (from 1) of a page of `bytes` bytes, 0 for none.
  int PageOfSize(std::size_t bytes) const;
};
TestJob MakeJob(int pageCount, std::size_t pageSize);

// How the port's operator messages go.
enum class Linkage {
  Web,          // to the notice sessions opened from the destination's address
  Qs,           // to the panels registered on the destination computer (by name)
  Application,  // to the applications' sessions (the port's "PrivateFunc" says so)
};
struct MessageRoute {
  Linkage linkage = Linkage::Web;
  // The message client's computer (MsgAddress); empty: this computer, by
  // address or, for the QS linkage, by name.
  std::string destination;
  // A message service on another computer (ktrsndsv's route); none: the
  // service of this computer (ktrsndwa).
  std::optional<std::uint16_t> remotePort;
};

// This computer's host name.
std::string HostName();

class Site {
 public:
  // `root`: the system root the site's programs run in (KTR_ROOT).
  explicit Site(std::filesystem::path root);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  // Runs a program of the build in this site's root to its end.
  testing::ProgramResult Run(const std::string& program, const std::vector<std::string>& args) const;
  // Starts a program (from `folder`) in this site's root, its output kept for the test.
  std::unique_ptr<testing::Child> Start(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) const;

  // ktrsetup, then the settings of the message service (its port chosen by
  // the system, its traces in C:\KTR\SvcLog).
  bool Install();
  // The message service started with ktrsc; its MSCP port, 0 on failure.
  std::uint16_t StartService();
  bool StopService();
  std::uint16_t ServicePort() const { return servicePort_; }

  // The printer simulator with its script; its port, 0 on failure.
  std::uint16_t StartPrinter(const std::string& script);
  // The spooler daemon, the port added through the GR monitor's XcvData
  // commands and a printer on it.
  bool StartSpooler(const MessageRoute& route);

  // Submits the file as a job of kPrinter; the job id, 0 on failure.
  unsigned Print(const std::filesystem::path& file, const std::string& document);
  // The status column of `ktrprint jobs` for the job; nullopt once the job
  // has left the queue.
  std::optional<std::string> JobStatus(unsigned job) const;
  // Runs `ktrprint <command> kPrinter <job>`; its exit code.
  int JobCommand(const std::string& command, unsigned job) const;

  // The pages the printer printed, by the job's page numbers in the order
  // they came out (0: a page not of the job).
  std::vector<int> PrintedPages(const TestJob& job) const;
  std::string ExchangeLog() const;
  // The monitor's trace, the sender's message log and the service's traces.
  std::string MonitorTrace() const;
  std::string SenderLog() const;
  std::string EventLog() const;
  // Everything above, for a failure's message.
  std::string Trail() const;

  // The processes of a program that run in this site's root (KTR_ROOT names it).
  std::vector<int> ProcessesOf(const std::string& program) const;
  // The message service's process (the one the service control runs).
  int ServiceProcess() const;
  // The service control sees the service stopped (a killed process has left
  // the process list a moment before it has let go of its files and lock).
  bool ServiceStopped() const;

  // Ends what the site started (spooler, service, printer), bounded.
  void Shutdown();

 private:
  std::filesystem::path root_;
  std::unique_ptr<testing::Child> printer_;
  std::uint16_t printerPort_ = 0;
  std::uint16_t servicePort_ = 0;
  bool serviceCreated_ = false;
  bool spoolerStarted_ = false;
};

// The sender's results as the sender's message log ends them ("KTRSNDMG END [0061-...").
std::vector<int> SenderResults(const std::string& senderLog);

}  // namespace ktr::e2e
