// The printer simulator: a printer's side of the printer command protocol
// over TCP, for tests and the demonstration.
//
// It answers ASGN (with the printer-information block), RELS, OPEN, CLOS,
// "WRT ", ICTL (INIT, TERM, POLL, RTRY, QURY, READ, "ICG "), IOCL "LOG " and
// LOAD ("CGDT", "OVRD"); the replies carry the status and page counter items
// and the flag words that its script sets. Every OPEN starts a job whose data
// (the WRT data parts) go to "<folder>/<n>.dat", n counting from 1; every
// request is logged in order, in memory and in "<folder>/exchange.log".
// Connections are served side by side, a thread each. With the script's
// "pages form-feed" the printer makes pages of the data (page_model.h) and
// keeps the pages it printed, in order, in memory and in "<folder>/printed.log".
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/page_model.h"
#include "sim/posix_socket.h"
#include "sim/sim_script.h"

namespace ktr::sim {

// One logged request.
struct LoggedRequest {
  std::uint32_t connection = 0;  // 1, 2, ... in the order of acceptance
  std::uint32_t number = 0;      // over all connections, from 1
  std::string command;           // 4 characters as sent
  std::string subCommand;        // 4 characters as sent
  std::uint32_t flagInfo = 0;
  std::uint32_t word1 = 0;
  std::uint32_t logicalPrinter = 0;
  std::string requestId;
  std::array<std::uint8_t, 16> uniqueId{};  // header bytes 44-59
  std::uint32_t dataLength = 0;
  std::string outcome;  // "reply", "silence", "drop", "bad-length 5000", "bad-request: ..." ...

  // "ASGN", "ICTL INIT", "WRT", ...: the command and sub-command without blanks.
  std::string Name() const;
};

struct SimJob {
  std::uint32_t number = 0;
  std::uint32_t connection = 0;
  std::string requestId;
  std::string jobId;         // from the OPEN document item, when sent
  std::string documentName;  // from the OPEN document item, when sent
  std::filesystem::path dataFile;
  std::uint64_t bytes = 0;
  bool closed = false;
};

// One LOAD request as received: its sub-command, control word and data.
struct SimLoad {
  std::uint32_t connection = 0;
  std::string subCommand;
  std::uint32_t word1 = 0;
  std::vector<std::uint8_t> data;
};

class PrinterSimulator {
 public:
  struct Options {
    std::filesystem::path folder;  // job data and the exchange log
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    Script script;
  };

  explicit PrinterSimulator(Options options);
  ~PrinterSimulator();
  PrinterSimulator(const PrinterSimulator&) = delete;
  PrinterSimulator& operator=(const PrinterSimulator&) = delete;

  // Listens and serves until Stop. Throws std::system_error when it cannot listen.
  void Start();
  // Closes every connection and stops listening; waits for the threads.
  void Stop();
  std::uint16_t Port() const { return port_; }

  // Replaces the script; faults already fired stay fired only in the old one.
  void SetScript(Script script);

  std::vector<LoggedRequest> Log() const;
  std::vector<std::string> Commands() const;
  std::vector<SimJob> Jobs() const;
  // Every LOAD request received, in order.
  std::vector<SimLoad> Loads() const;
  std::uint32_t Connections() const;
  std::uint32_t Pages() const;
  // The pages printed so far, in the order they came out ("pages form-feed").
  std::vector<PrintedPage> Printed() const;
  // Lets one reply that a "hold" fault keeps (or the next one it will keep) go.
  void ReleaseHeld();
  // Waits until at least n requests are logged, at most `bound`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
  // Waits until at least n connections have ended, at most `bound`.
  bool WaitForClosedConnections(std::uint32_t n, std::chrono::milliseconds bound) const;

  std::filesystem::path LogFile() const { return options_.folder / "exchange.log"; }

 private:
  struct Connection {
    std::uint32_t id = 0;
    UniqueFd fd;
    std::thread thread;
    bool done = false;
  };
  // What the script decided for one request.
  struct Plan {
    bool silence = false, drop = false;
    bool badLength = false;
    std::uint32_t badLengthValue = 0;
    std::uint32_t delayMs = 0;
    bool hold = false;
    std::uint32_t partial = 0, truncate = 0;
    bool hasPartial = false, hasTruncate = false;
    bool hasFlags = false;
    FlagWords flags;
  };
  struct StatusState {
    bool active = false;
    StatusItem status;
    FlagWords flags;
    std::uint32_t remaining = 0;  // 0: until cleared
    std::string until;            // a request of this command clears it ...
    std::string untilSub;         // ... with this sub-command (empty: any)
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  // Handles one whole request; false when the connection is to end.
  bool Handle(Connection* connection, const std::vector<std::uint8_t>& record, std::uint32_t* openJob);
  Plan PlanFor(const Request& request, std::uint32_t number, std::uint32_t connection);
  // `reaches`: the reply will reach the host whole (its counters tell it of the pages printed).
  std::vector<std::uint8_t> ReplyData(const Request& request, int fd, FlagWords* flags, std::uint32_t* openJob,
                                      std::uint32_t connection, bool reaches);
  void Record(LoggedRequest entry);
  // Writes the pages the page model printed since `from` to printed.log.
  void LogPrinted(std::size_t from);
  bool SleepUnlessStopping(std::uint32_t ms);
  // A held reply's wait: true once the test let one go, false when stopping.
  bool WaitForRelease();

  Options options_;
  std::uint16_t port_ = 0;
  UniqueFd listen_;
  WakePipe wake_;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  Script script_;
  std::vector<bool> fired_;
  std::uint32_t requests_ = 0;
  std::map<std::string, std::uint32_t> commandCounts_;  // "WRT " and "ICTL/POLL" keys
  StatusState status_;
  std::uint32_t pages_ = 0;
  PageModel model_;
  std::ofstream printedFile_;
  std::vector<LoggedRequest> log_;
  std::ofstream logFile_;
  std::vector<SimJob> jobs_;
  std::vector<SimLoad> loads_;
  std::list<Connection> connections_;
  std::uint32_t accepted_ = 0;
  std::uint32_t closed_ = 0;
  std::uint32_t released_ = 0;  // held replies let go and not yet sent
};

}  // namespace ktr::sim
