// The printer simulator: a printer's side of the printer command protocol
// over TCP, for tests and the demonstration.
//
// It answers ASGN (with the printer-information block), RELS, OPEN, CLOS,
// "WRT ", ICTL (INIT, TERM, POLL, RTRY, QURY, READ, "ICG "), IOCL "LOG " and
// LOAD ("CGDT", "OVRD"; with "learn-fonts" a font file's first piece or an
// erase record changes the font list that QURY reports; a J printer asks
// for the patterns and resources it lacks and keeps what the LOADs bring,
// j_side.h); the replies carry
// the status and page counter items and the flag words that
// its script sets. Every OPEN starts a job whose data
// (the WRT data parts) go to "<folder>/<n>.dat", n counting from 1: a thread
// of their own writes them, in order and many at a time, so that a reply
// does not wait for the disk; a job's file is whole once its CLOS is
// answered, and Jobs() answers once every part answered so far is in its
// file. Every request is logged in order in "<folder>/exchange.log" and, the
// latest Options::keptRequests of them, in memory. The log file is current
// whenever a reply to anything but a WRT (or a held or delayed one) has been
// sent (the lines of WRTs are written in bulk) and once a connection has
// ended. Connections are served side by side, a thread each. With the
// script's "pages form-feed" the printer makes pages of the data
// (page_model.h) and keeps the pages it printed, in order, in memory and in
// "<folder>/printed.log".
//
// With Options::jobData = JobData::Digest the printer keeps, instead of a
// job's data, their count and SHA-256 digest in "<folder>/<n>.sum" (one line:
// the count, a blank, the digest in lower-case hex), brought up to date each
// time the writer has taken every data part handed to it: for a run whose
// data would only load the disk of the machine that measures the printer's
// sender (a real printer's disk is not the sender's cost).
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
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

#include "sim/j_side.h"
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
  std::filesystem::path dataFile;  // JobData::File
  std::filesystem::path sumFile;   // JobData::Digest
  std::string digest;              // JobData::Digest: SHA-256 of the data so far, lower-case hex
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
  enum class JobData { File, Digest };
  // Which kind of printer it plays: the network GR printer, the J printer or
  // a printer with a LAN-option card. The kinds share the protocol's framing
  // and differ in the status words, replies and faults they give.
  enum class Mode { GR, J, Lan };
  struct Options {
    std::filesystem::path folder;  // job data and the exchange log
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    Script script;
    // Requests kept in memory for Log() and Commands(): the latest this many,
    // so that a job of any length takes the same memory.
    std::size_t keptRequests = 10000;
    JobData jobData = JobData::File;
    Mode mode = Mode::GR;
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

  // The latest requests (at most Options::keptRequests), oldest first.
  std::vector<LoggedRequest> Log() const;
  std::vector<std::string> Commands() const;
  // The jobs so far; every data part answered before the call is in its file.
  std::vector<SimJob> Jobs() const;
  // Every LOAD request received, in order.
  std::vector<SimLoad> Loads() const;
  // J printer: the patterns and resources its LOADs brought (j_side.h).
  jside::Received JReceived() const;
  std::uint32_t Connections() const;
  std::uint32_t Pages() const;
  // The pages printed so far, in the order they came out ("pages form-feed").
  std::vector<PrintedPage> Printed() const;
  // Lets one reply that a "hold" fault keeps (or the next one it will keep) go.
  void ReleaseHeld();
  // Waits until at least n requests (over the whole run) are logged, at most `bound`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
  // Waits until at least n connections were accepted, at most `bound`.
  bool WaitForConnections(std::uint32_t n, std::chrono::milliseconds bound) const;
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
    bool noInfo = false;  // an ASGN reply without the printer-information block
    bool ask = false;     // J printer: this reply asks for what it lacks
    FlagWords flags;
    std::vector<std::uint16_t> patterns;  // character patterns asked for in this reply
  };
  struct StatusState {
    bool active = false;
    StatusItem status;
    FlagWords flags;
    std::uint32_t remaining = 0;  // 0: until cleared
    std::string until;            // a request of this command clears it ...
    std::string untilSub;         // ... with this sub-command (empty: any)
  };

  // What a connection's thread keeps from one request to the next.
  struct Session {
    std::uint32_t openJob = 0;         // the job its last OPEN began; 0 none (or closed)
    std::vector<std::uint8_t> reply;   // the reply being sent
    // What has come from the peer: requests are taken from its front.
    std::vector<std::uint8_t> in;
    std::size_t have = 0;  // bytes in `in`
    // A WRT's data part to hand to the file writer (job 0: none).
    std::uint32_t appendJob = 0;
    std::size_t appendOffset = 0, appendLength = 0;
  };
  // Work for the thread that writes the job files: open (create) a job's
  // file, append a data part to it, close it.
  struct FileWork {
    enum class Kind { Open, Append, Close } kind = Kind::Append;
    std::uint32_t job = 0;
    std::filesystem::path path;       // Open
    std::vector<std::uint8_t> buffer;  // Append: the data part lies at `offset`, `length` bytes
    std::size_t offset = 0, length = 0;
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  // Handles one whole request; false when the connection is to end.
  bool Handle(Connection* connection, std::span<const std::uint8_t> record, Session& session);
  Plan PlanFor(const Request& request, std::uint32_t number, std::uint32_t connection);
  // `reaches`: the reply will reach the host whole (its counters tell it of the pages printed).
  std::vector<std::uint8_t> ReplyData(const Request& request, int fd, FlagWords* flags, Session& session,
                                      std::uint32_t connection, bool reaches, const Plan& plan);
  // Logs a request; with `current` the log file is brought up to date;
  // `answered`: its reply went before (one less of afterReply_).
  void Record(LoggedRequest entry, bool current = true, bool answered = false);
  // Keeps the font list up to date with a LOAD's font or erase record (mu_ held).
  void LearnFonts(const Request& request);
  // Hands a WRT's data part (Session::appendJob) to the file writer.
  void HandOverData(Session& session);
  // Waits (mu_ held) until every request answered is logged and its data part handed over.
  void WaitAfterReplies(std::unique_lock<std::mutex>& lock) const;
  // Whether the file writer has work to wake for (filesMu_ held).
  bool WriterHasWork() const;
  // Hands work to the file writer; waits while it holds too much.
  void QueueFileWork(FileWork work);
  // Waits until the file writer has done all work handed to it so far.
  void WaitForFiles() const;
  // A serve buffer of at least `bytes`, one the file writer gave back when it can.
  std::vector<std::uint8_t> TakeBuffer(std::size_t bytes);
  void FileWriterLoop();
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
  std::deque<LoggedRequest> log_;  // the latest options_.keptRequests
  std::uint64_t logged_ = 0;       // every request logged
  std::uint32_t afterReply_ = 0;   // WRTs answered, not yet logged and handed to the file writer
  std::ofstream logFile_;
  std::vector<SimJob> jobs_;
  std::vector<SimLoad> loads_;
  jside::Holdings jheld_;  // J printer: what it lacks and received
  std::list<Connection> connections_;
  std::uint32_t accepted_ = 0;
  std::uint32_t closed_ = 0;
  std::uint32_t released_ = 0;  // held replies let go and not yet sent

  // The file writer (its own lock: it never takes mu_).
  mutable std::mutex filesMu_;
  mutable std::condition_variable filesCv_;   // the writer's progress, for those who wait on it
  mutable std::condition_variable writerCv_;  // work for the writer
  mutable std::uint32_t filesWanted_ = 0;     // callers of WaitForFiles waiting
  std::deque<FileWork> fileWork_;
  std::vector<std::vector<std::uint8_t>> spareBuffers_;  // given back by the writer
  std::size_t spareBytes_ = 0;                           // their sizes together
  std::size_t fileBytes_ = 0;      // data bytes waiting
  std::uint64_t fileQueued_ = 0;   // work handed over
  std::uint64_t fileDone_ = 0;     // work done
  std::map<std::uint32_t, std::string> digests_;  // JobData::Digest: by job, as last published
  bool filesStop_ = false;
  std::thread fileWriter_;
};

}  // namespace ktr::sim
