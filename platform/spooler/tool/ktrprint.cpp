// ktrprint: the spooler of the system root (KTR_ROOT) for people and tests.
// Run it without arguments (or with --help) for its use. Results go to
// standard output; errors, with the Windows error number and its text, and
// the progress of long steps go to standard error.
//
// Exit status 0 on success, 1 on a failure, 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/last_error.h"
#include "platform/base/usage.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/records.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"
#include "platform/spooler/tool/spooler_state.h"

using namespace ktr::spooler;
using ktr::spooler::tool::DaemonProcess;

namespace {

constexpr char kUsageText[] =
    "usage: ktrprint COMMAND ...   the print spooler of the system root ($KTR_ROOT)\n"
    "  start [--cluster]                 start the spooler daemon (ktrspoold) in the background\n"
    "  stop                              stop it; returns when it has ended\n"
    "  add-monitor NAME LIBRARY          register a port monitor (\"KTR Network GRPort\" ktrgrmon.dll)\n"
    "  ports                             list the ports of every monitor\n"
    "  add-port MONITOR PORT             add a port by its bare name (XcvData \"AddPort\")\n"
    "  delete-port MONITOR PORT          delete a port (XcvData \"DeletePort\"); a port that printers print\n"
    "                                    to is kept (error 170, with the printers named)\n"
    "  printers                          list the printers\n"
    "  add-printer NAME PORT [--driver D] [--comment C] [--location L] [--keep-printed] [--direct] [--bidi]\n"
    "              [--whole-jobs]        a printer prints a job while it is spooled, once 64 KiB of it are in;\n"
    "                                    --whole-jobs: only once the whole job is in\n"
    "  delete-printer NAME\n"
    "  print PRINTER FILE [--document NAME] [--paused] [--wait [SECONDS]]\n"
    "                                    submit FILE (\"-\": standard input) as one job; prints the job id;\n"
    "                                    --paused holds the job until `resume`, --wait waits until it has\n"
    "                                    left the queue or is printed (at most SECONDS, default 300);\n"
    "                                    Ctrl-C before the job is whole takes the job back\n"
    "  wait PRINTER JOB [SECONDS]        wait until the job has left the queue or is printed (a job that is\n"
    "                                    not in the queue fails)\n"
    "  jobs PRINTER                      list the jobs: id, status, pages (\"-\" while the printer's port has\n"
    "                                    told none), size, user, document, then how far a printing job has\n"
    "                                    gone and why a job waits (an operator message up for it, or the\n"
    "                                    last event about it)\n"
    "  pause|resume|restart|cancel|delete PRINTER JOB\n"
    "  xcv OBJECT COMMAND [INPUT-FILE] [--out SIZE] [--out-file FILE] [--access MASK]\n"
    "                                    call a monitor's XcvData; OBJECT is \",XcvMonitor <name>\" or\n"
    "                                    \",XcvPort <name>\"; prints the status and the needed size, then\n"
    "                                    the output in hexadecimal (or writes it to FILE); a status\n"
    "                                    other than 0 ends with exit status 1\n"
    "  --help                            this text\n"
    "Exit status: 0 done, 1 failed (the error is shown with its text), 2 bad arguments, 130 interrupted.\n";

constexpr ktr::Usage kUsage("ktrprint", kUsageText);

// A bad argument of a command is named, and the use follows.
int BadArgument(const std::string& verb, const std::string& problem) { return kUsage.Bad(verb + ": " + problem); }
int BadArgument(const std::string& verb, const std::string& problem, std::string_view argument) {
  return kUsage.Bad(verb + ": " + problem, argument);
}
int UnknownArgument(const std::string& verb, const char* arg) { return BadArgument(verb, "unknown argument", arg); }

// "the spooler (process 123)", or "the spooler" when its number is not known.
std::string DaemonName(std::optional<unsigned> pid) {
  return pid ? "the spooler (process " + std::to_string(*pid) + ")" : std::string("the spooler");
}

// What a person can do about an error of a spooler function.
const char* Hint(DWORD error) {
  switch (error) {
    case RPC_S_SERVER_UNAVAILABLE: return "the spooler is not running: start it with `ktrprint start`";
    case RPC_S_SERVER_TOO_BUSY: return "the spooler serves as many clients as it takes: try again in a moment";
    case ERROR_INVALID_PRINTER_NAME: return "`ktrprint printers` lists the printers, `ktrprint ports` the ports";
    case ERROR_ACCESS_DENIED: return "this needs administrator rights (root, or the account the spooler runs as)";
    case ERROR_PRINT_MONITOR_ALREADY_INSTALLED: return "the monitor is registered already";
    default: return nullptr;
  }
}

int FailedWith(const std::string& what, DWORD error) {
  std::fprintf(stderr, "ktrprint: %s failed: error %s\n", what.c_str(), ktr::DescribeError(error).c_str());
  if (error == RPC_S_SERVER_UNAVAILABLE) {
    // A daemon that no longer answers may still be ending.
    if (const std::optional<unsigned> ending = DaemonProcess()) {
      std::fprintf(stderr, "ktrprint: %s is stopping; `ktrprint start` starts it again once it has ended\n",
                   DaemonName(ending).c_str());
      return 1;
    }
  }
  if (const char* hint = Hint(error)) std::fprintf(stderr, "ktrprint: %s\n", hint);
  return 1;
}

int Failed(const std::string& what) { return FailedWith(what, GetLastError()); }

std::string StatusText(DWORD s) {
  static const std::pair<DWORD, const char*> kNames[] = {
      {JOB_STATUS_PAUSED, "paused"},     {JOB_STATUS_ERROR, "error"},       {JOB_STATUS_DELETING, "deleting"},
      {JOB_STATUS_SPOOLING, "spooling"}, {JOB_STATUS_PRINTING, "printing"}, {JOB_STATUS_OFFLINE, "offline"},
      {JOB_STATUS_PAPEROUT, "paper-out"}, {JOB_STATUS_PRINTED, "printed"},  {JOB_STATUS_DELETED, "deleted"},
      {JOB_STATUS_BLOCKED_DEVQ, "blocked"}, {JOB_STATUS_USER_INTERVENTION, "user-intervention"},
      {JOB_STATUS_RESTART, "restart"},
  };
  std::string out;
  for (auto& [bit, name] : kNames)
    if (s & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out.empty() ? "queued" : out;
}

struct Printer {
  HANDLE h = nullptr;
  Printer() = default;
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() {
    if (h) ClosePrinter(h);
  }
};

bool OpenNamed(const std::string& name, Printer& p, ACCESS_MASK access = 0) {
  std::u16string n = FromUtf8(name);
  PRINTER_DEFAULTSW d{nullptr, nullptr, access};
  return OpenPrinterW(n.data(), &p.h, access ? &d : nullptr);
}

int FailedOpen(const std::string& name) {
  const DWORD error = GetLastError();
  return FailedWith(error == ERROR_INVALID_PRINTER_NAME ? "opening \"" + name + "\" (no such printer or port)"
                                                        : "opening \"" + name + "\"",
                    error);
}

// A whole small file (an Xcv input record); nullopt with the message written.
std::optional<std::vector<BYTE>> ReadSmallFile(const std::string& path) {
  constexpr std::uintmax_t kLimit = 64u << 20;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::fprintf(stderr, "ktrprint: %s is a folder, not a file\n", path.c_str());
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ktrprint: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kLimit) {
    std::fprintf(stderr, "ktrprint: %s is not an input record (larger than %ju bytes)\n", path.c_str(), kLimit);
    return std::nullopt;
  }
  std::vector<BYTE> data(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    std::fprintf(stderr, "ktrprint: cannot read %s whole\n", path.c_str());
    return std::nullopt;
  }
  return data;
}

std::string DaemonPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "ktrspoold";
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/') + 1) + "ktrspoold";
}

// Waits, at most a minute, until the daemon `pid` has ended: it holds the
// lock of its root until its process ends, and the process itself is watched
// to its end (its descriptors, the lock among them, close a moment before it
// has ended). False, with the message, when it has not.
bool WaitForDaemonEnd(std::optional<unsigned> pid) {
  const std::string lockPath = (ktr::RuntimeDir() / "spooler.lock").string();
  const ktr::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return true;
  const std::string who = DaemonName(pid);
  const ktr::DetachedProcess daemon = pid ? ktr::DetachedProcess::Watch(*pid) : ktr::DetachedProcess();
  constexpr auto kBound = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !daemon.HasEnded()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= kBound) {
      std::fprintf(stderr, "ktrprint: %s has not ended after %lld s\n", who.c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBound).count()));
      return false;
    }
    if (!told && waited >= std::chrono::seconds(1)) {
      std::fprintf(stderr, "ktrprint: waiting for %s to end (jobs being sent are sent again at the next start)\n",
                   who.c_str());
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int Start(bool cluster) {
  if (SpoolerRunning()) {
    std::printf("%s already runs\n", DaemonName(DaemonProcess()).c_str());
    return 0;
  }
  // A daemon that answers no more but holds its lock is ending: the new one
  // starts once it has.
  if (const std::optional<unsigned> ending = DaemonProcess()) {
    std::fprintf(stderr, "ktrprint: %s is stopping; it is started again once it has ended\n",
                 DaemonName(ending).c_str());
    if (!WaitForDaemonEnd(ending)) return 1;
  }
  const std::filesystem::path spool = ktr::SystemRoot() / "spool";
  std::error_code ec;
  std::filesystem::create_directories(spool, ec);
  // The daemon leaves the tool's session and terminal behind; what it
  // writes goes to its log.
  ktr::DetachedStart start;
  start.argv = {DaemonPath()};
  if (cluster) start.argv.push_back("--cluster");
  start.log = spool / "ktrspoold.log";
  start.outputToLog = true;
  start.logMode = 0644;
  const ktr::DetachedProcess daemon = ktr::StartDetached(start);
  if (!daemon.Valid()) return Failed("starting " + start.argv[0]);
  // Ready when it answers; a daemon that ended already has failed.
  for (int i = 0; i < 6000; ++i) {
    if (SpoolerRunning()) {
      std::printf("the spooler runs (process %u)\n", daemon.Id());
      return 0;
    }
    if (daemon.HasEnded(10)) {
      std::fprintf(stderr, "ktrprint: ktrspoold ended at once; see %s\n", start.log.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "ktrprint: ktrspoold does not answer; see %s\n", start.log.c_str());
  return 1;
}

// Stops the daemon and returns once it has ended (also one that was ending
// already and answers no more).
int Stop() {
  const std::optional<unsigned> pid = DaemonProcess();
  if (!ShutdownSpooler()) {
    if (GetLastError() != RPC_S_SERVER_UNAVAILABLE) return Failed("stopping the spooler");
    if (!pid) {
      std::printf("the spooler does not run\n");
      return 0;
    }
    std::fprintf(stderr, "ktrprint: %s is stopping already\n", DaemonName(pid).c_str());
  }
  if (!WaitForDaemonEnd(pid)) return 1;
  std::printf("%s has stopped\n", DaemonName(pid).c_str());
  return 0;
}

int AddMonitor(const std::string& name, const std::string& library) {
  std::u16string n = FromUtf8(name), lib = FromUtf8(library), env = u"Linux";
  MONITOR_INFO_2W info{n.data(), env.data(), lib.data()};
  if (AddMonitorW(nullptr, 2, reinterpret_cast<LPBYTE>(&info))) {
    std::printf("monitor \"%s\" added\n", name.c_str());
    return 0;
  }
  const DWORD error = GetLastError();
  if (error != RPC_S_SERVER_UNAVAILABLE) {
    FailedWith("adding the monitor", error);
    if (!Hint(error) && error != ERROR_INVALID_PARAMETER)
      std::fprintf(stderr,
                   "ktrprint: the monitor's library did not load or its start failed: `ktrevlog` shows its events "
                   "(a fresh system root needs `ktrsetup` first)\n");
    return 1;
  }
  // No spooler runs: the monitor is registered and loaded at its next start.
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\" + n;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != 0) return FailedWith("registering the monitor", static_cast<DWORD>(rc));
  rc = RegSetValueExW(key, kDriverValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                      static_cast<DWORD>((lib.size() + 1) * 2));
  RegCloseKey(key);
  if (rc != 0) return FailedWith("registering the monitor", static_cast<DWORD>(rc));
  std::printf("monitor \"%s\" registered; the spooler loads it when it starts\n", name.c_str());
  return 0;
}

int Ports() {
  DWORD needed = 0, count = 0;
  EnumPortsW(nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  if (!EnumPortsW(nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return Failed("listing the ports");
  auto* r = reinterpret_cast<PORT_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    std::printf("%s\t%s\t%s\n", ToUtf8(FromWide(r[i].pPortName)).c_str(), ToUtf8(FromWide(r[i].pMonitorName)).c_str(),
                ToUtf8(FromWide(r[i].pDescription)).c_str());
  return 0;
}

int Printers() {
  DWORD needed = 0, count = 0;
  EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return Failed("listing the printers");
  auto* r = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i)
    std::printf("%s\tport=%s\tdriver=%s\tjobs=%u\tattributes=0x%X%s\n", ToUtf8(FromWide(r[i].pPrinterName)).c_str(),
                ToUtf8(FromWide(r[i].pPortName)).c_str(), ToUtf8(FromWide(r[i].pDriverName)).c_str(), r[i].cJobs,
                r[i].Attributes, (r[i].Status & PRINTER_STATUS_PENDING_DELETION) ? "\tbeing deleted" : "");
  return 0;
}

int AddPrinter(int argc, char** argv) {
  if (argc < 4) return BadArgument(argv[1], "missing arguments");
  std::u16string name = FromUtf8(argv[2]), port = FromUtf8(argv[3]), driver = u"KTR Generic", comment, location,
                 type = u"RAW";
  DWORD attributes = 0;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep-printed") attributes |= PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
    else if (a == "--direct") attributes |= PRINTER_ATTRIBUTE_DIRECT;
    else if (a == "--bidi") attributes |= PRINTER_ATTRIBUTE_ENABLE_BIDI;
    else if (a == "--whole-jobs") attributes |= PRINTER_ATTRIBUTE_QUEUED;
    else if (i + 1 < argc && a == "--driver") driver = FromUtf8(argv[++i]);
    else if (i + 1 < argc && a == "--comment") comment = FromUtf8(argv[++i]);
    else if (i + 1 < argc && a == "--location") location = FromUtf8(argv[++i]);
    else return UnknownArgument("add-printer", argv[i]);
  }
  PRINTER_INFO_2W info{};
  info.pPrinterName = name.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pComment = comment.data();
  info.pLocation = location.data();
  info.pDatatype = type.data();
  info.Attributes = attributes;
  Printer p;
  p.h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  if (!p.h) {
    const DWORD error = GetLastError();
    if (error == ERROR_UNKNOWN_PORT)
      std::fprintf(stderr, "ktrprint: no port \"%s\": `ktrprint ports` lists the ports of the loaded monitors\n",
                   argv[3]);
    return FailedWith("adding the printer", error);
  }
  std::printf("printer \"%s\" added\n", argv[2]);
  return 0;
}

// Progress of a long transfer on standard error, rewritten in place on a
// terminal: for a file of some size a line at every tenth; for a source of
// unknown size (a pipe, a device) its size as it grows, once it has some, at
// most a line a second.
class Progress {
 public:
  static constexpr std::uint64_t kShownFrom = 4u << 20;

  Progress(DWORD job, std::optional<std::uint64_t> total)
      : job_(job), total_(total), shown_(!total || *total >= kShownFrom), terminal_(::isatty(2) != 0) {}

  void Advance(std::uint64_t done) {
    if (!shown_) return;
    if (!total_) {
      const auto now = std::chrono::steady_clock::now();
      if (done < kShownFrom || (grown_ && now - last_ < std::chrono::seconds(1))) return;
      last_ = now;
      grown_ = true;
      open_ = terminal_;
      std::fprintf(stderr, "%sktrprint: job %u: %.1f MiB sent so far%s", terminal_ ? "\r" : "", job_,
                   static_cast<double>(done) / (1 << 20), terminal_ ? "" : "\n");
      std::fflush(stderr);
      return;
    }
    const unsigned tenth = static_cast<unsigned>(done * 10 / *total_);
    if (tenth <= tenth_) return;
    tenth_ = tenth;
    open_ = terminal_ && tenth < 10;
    std::fprintf(stderr, "%sktrprint: job %u: %.1f of %.1f MiB sent (%u%%)%s", terminal_ ? "\r" : "", job_,
                 static_cast<double>(done) / (1 << 20), static_cast<double>(*total_) / (1 << 20), tenth * 10,
                 open_ ? "" : "\n");
    std::fflush(stderr);
  }
  // A line in place that is not finished yet ends before another message.
  void Break() {
    if (shown_ && open_) std::fputc('\n', stderr);
    shown_ = open_ = false;
  }

 private:
  DWORD job_;
  std::optional<std::uint64_t> total_;
  bool shown_;
  bool terminal_;
  bool open_ = false;   // a line in place has no line end yet
  bool grown_ = false;  // a line of a source of unknown size was shown
  unsigned tenth_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// Ctrl-C (or the end of the terminal's session, or a plain kill) while a
// job is being submitted takes the job back: a part of a job is not left to
// print. The signals are taken by a thread of their own; once the job is
// whole it stays queued, and the signal only ends the wait for it.
class TakeBackOnSignal {
 public:
  // Before any other thread is started: they inherit the signal mask.
  explicit TakeBackOnSignal(std::string printer) : printer_(std::move(printer)) {
    sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, kStop}) sigaddset(&signals_, sig);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TakeBackOnSignal() {
    pthread_kill(thread_.native_handle(), kStop);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TakeBackOnSignal(const TakeBackOnSignal&) = delete;
  TakeBackOnSignal& operator=(const TakeBackOnSignal&) = delete;

  void Started(DWORD job) { job_.store(job); }
  // Claims the job's end for the submission, just before it is ended:
  // false when a signal came first, though its thread has not acted yet
  // (all the data may have come behind the signal): the job is then taken
  // back, not ended.
  bool ClaimWhole() {
    std::lock_guard lock(mu_);
    if (signalled_) return false;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0)
      for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&pending, sig)) return false;
    whole_ = true;
    return true;
  }
  // After a refused claim: the signal's thread takes the job back and ends
  // the process; this returns only if it did not within the bound.
  void WaitForTakeBack() { std::this_thread::sleep_for(std::chrono::minutes(2)); }

 private:
  static constexpr int kStop = SIGUSR2;

  void Loop() {
    for (;;) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      if (sig == kStop) return;
      bool whole;
      {
        std::lock_guard lock(mu_);
        signalled_ = true;
        whole = whole_;
      }
      const DWORD job = job_.load();
      if (::isatty(2)) std::fputc('\n', stderr);
      if (job == 0) {
        std::fprintf(stderr, "ktrprint: interrupted (%s) before a job was started\n", strsignal(sig));
      } else if (whole) {
        std::fprintf(stderr, "ktrprint: interrupted (%s); job %u stays queued\n", strsignal(sig), job);
      } else {
        // The submission's own connection is busy sending: the job is taken
        // back on a connection of its own; the end of this process ends
        // the submission.
        Printer p;
        const bool deleted = OpenNamed(printer_, p) && SetJobW(p.h, job, 0, nullptr, JOB_CONTROL_DELETE);
        std::fprintf(stderr, "ktrprint: interrupted (%s) before job %u was whole; job %u taken back%s\n",
                     strsignal(sig), job, job, deleted ? "" : " (the spooler drops it when this submission ends)");
      }
      std::fflush(stderr);
      ::_exit(130);
    }
  }

  const std::string printer_;
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<DWORD> job_{0};
  std::mutex mu_;
  bool signalled_ = false;  // a signal was taken
  bool whole_ = false;      // the submission has claimed the job's end
  std::thread thread_;
};

constexpr int kDefaultWaitSeconds = 300;

// Reads a file one piece ahead of the piece being sent, on a thread of its
// own, so that reading the next piece and sending this one overlap. Two
// pieces of memory, whatever the file's size. A source that may keep a read
// waiting (standard input) is read piece by piece as it is sent: nothing is
// left waiting on it when the sending ends early.
class ReadAhead {
 public:
  static constexpr std::size_t kPiece = 1u << 20;
  struct Piece {
    std::span<const BYTE> bytes;  // empty at the end of the file
    int error = 0;                // errno of a failed read
  };

  ReadAhead(int fd, bool ahead) : fd_(fd) {
    // Not zero-filled: the read fills what is handed out, and the first
    // piece goes out sooner without a pass over both slots first.
    for (Slot& s : slots_) s.bytes = std::make_unique_for_overwrite<BYTE[]>(kPiece);
    if (ahead) reader_ = std::thread([this] { Loop(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece; it stays valid until the next call.
  Piece Next() {
    if (!reader_.joinable()) {
      Slot& s = slots_[0];
      ReadInto(s);
      return {std::span<const BYTE>(s.bytes.get(), s.size), s.error};
    }
    std::unique_lock lock(mu_);
    if (taken_ > 0) ++released_;  // the piece handed out last is done with
    cv_.notify_all();
    cv_.wait(lock, [&] { return filled_ > taken_; });
    const Slot& s = slots_[taken_ % 2];
    ++taken_;
    return {std::span<const BYTE>(s.bytes.get(), s.size), s.error};
  }

 private:
  struct Slot {
    std::unique_ptr<BYTE[]> bytes;
    std::size_t size = 0;
    int error = 0;
  };
  void Loop() {
    for (std::uint64_t k = 0;; ++k) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || k < released_ + 2; });
        if (stop_) return;
      }
      Slot& s = slots_[k % 2];
      ReadInto(s);
      {
        std::lock_guard lock(mu_);
        ++filled_;
      }
      cv_.notify_all();
      if (s.size == 0) return;  // the end, or a failure: nothing more to read
    }
  }
  void ReadInto(Slot& s) {
    ssize_t got;
    do {
      got = ::read(fd_, s.bytes.get(), kPiece);
    } while (got < 0 && errno == EINTR);
    s.error = got < 0 ? errno : 0;
    s.size = got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  const int fd_;
  std::array<Slot, 2> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t filled_ = 0, taken_ = 0, released_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

// The pages of a job as the queue knows them: "-" while its port has told
// none (a port that does not count pages, or has not yet).
std::string PagesText(const JOB_INFO_2W& job) {
  if (job.TotalPages == 0 && job.PagesPrinted == 0) return "-";
  return std::to_string(job.PagesPrinted) + "/" + std::to_string(job.TotalPages);
}

// Waits until the job has left the queue or has ended printed or deleted,
// telling each change of its status and of why it waits, and how far a
// printing job has gone (at most once a second); at most `seconds`. A job
// that is not in the queue when the wait begins has left it already, unless
// it never was: its id is not below the id the spooler gives next (a job
// this command has just submitted, `submitted`, was).
int WaitForJob(const std::string& printer, DWORD jobId, int seconds, bool submitted = false) {
  Printer p;
  if (!OpenNamed(printer, p)) return FailedOpen(printer);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string lastState, lastLine;
  std::chrono::steady_clock::time_point lastShown{}, lastLooked{};
  std::string reason;
  std::vector<std::uint64_t> buf(1024);
  // The job is read again when the spooler tells of a change (and at least
  // once a second, for the progress line), from the change seen before
  // reading it on: none is missed between a read and the wait.
  DWORD stamp = 0;
  constexpr DWORD kNoChange = 258;  // WAIT_TIMEOUT
  const DWORD asked = ktr::spooler::WaitForJobChange(p.h, stamp, 0);
  bool told = asked == ERROR_SUCCESS || asked == kNoChange;
  for (bool first = true;; first = false) {
    DWORD needed = 0;
    if (!GetJobW(p.h, jobId, 2, reinterpret_cast<LPBYTE>(buf.data()), static_cast<DWORD>(buf.size() * 8), &needed)) {
      const DWORD error = GetLastError();
      if (error == ERROR_INSUFFICIENT_BUFFER) {
        buf.resize(needed / 8 + 1);
        first = true;
        continue;
      }
      if (error == ERROR_INVALID_PARAMETER) {
        const std::optional<DWORD> next = Engine::NotedNextJobId();
        if (first && !submitted && (!next || jobId >= *next)) {
          std::fprintf(stderr, "ktrprint: \"%s\" has no job %u: %s\n", printer.c_str(), jobId,
                       next ? "no such job was submitted" : "it has left the queue already, or never was");
          return 1;
        }
        std::fprintf(stderr, "ktrprint: job %u has left the queue of \"%s\"\n", jobId, printer.c_str());
        return 0;
      }
      return FailedWith("reading job " + std::to_string(jobId), error);
    }
    const auto* info = reinterpret_cast<const JOB_INFO_2W*>(buf.data());
    const auto now = std::chrono::steady_clock::now();
    std::string state = StatusText(info->Status);
    if (info->TotalPages || info->PagesPrinted) state += ", pages " + PagesText(*info);
    // Why it waits is looked up at most once a second, and at each change.
    if (state != lastState || now - lastLooked >= std::chrono::seconds(1)) {
      reason = tool::JobReasons({info}).Of(*info);
      lastLooked = now;
    }
    if (!reason.empty()) state += ", " + reason;
    std::string line = state;
    if (info->pStatus && *info->pStatus) line += ", " + ToUtf8(FromWide(info->pStatus));
    if (state != lastState || (line != lastLine && now - lastShown >= std::chrono::seconds(1))) {
      std::fprintf(stderr, "ktrprint: job %u: %s\n", jobId, line.c_str());
      lastState = state;
      lastLine = line;
      lastShown = now;
    }
    // Ended: printed or deleted, and no longer going through its port.
    if (!(info->Status & JOB_STATUS_PRINTING)) {
      if (info->Status & JOB_STATUS_DELETED) return 1;
      if (info->Status & JOB_STATUS_PRINTED) return 0;
    }
    if (now >= deadline) {
      std::fprintf(stderr, "ktrprint: job %u is still in the queue after %d s (%s)\n", jobId, seconds,
                   lastLine.c_str());
      return 1;
    }
    // A daemon that cannot tell of changes is asked on a clock.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const DWORD bound = static_cast<DWORD>(std::clamp<long long>(left, 1, 1000));
    const DWORD waited = told ? ktr::spooler::WaitForJobChange(p.h, stamp, bound) : kNoChange + 1;
    if (waited != ERROR_SUCCESS && waited != kNoChange) {
      told = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(bound, 100)));
    }
  }
}

bool ParseSeconds(const char* text, int& seconds) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v <= 0 || v > 86400) return false;
  seconds = static_cast<int>(v);
  return true;
}

// Submits a file as one job. The printer is opened first; the file is sent in
// pieces as it is read, so that a file of any size takes the same memory.
int Print(int argc, char** argv) {
  if (argc < 4) return BadArgument(argv[1], "missing arguments");
  const std::string printer = argv[2], path = argv[3];
  std::string docName = path;
  bool paused = false;
  std::optional<int> waitSeconds;
  for (int i = 4; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--document") == 0) {
      docName = argv[++i];
    } else if (std::strcmp(argv[i], "--paused") == 0) {
      paused = true;
    } else if (std::strcmp(argv[i], "--wait") == 0) {
      int seconds = kDefaultWaitSeconds;
      if (i + 1 < argc && argv[i + 1][0] != '-' && !ParseSeconds(argv[++i], seconds))
        return BadArgument("print", "--wait takes seconds (1 to 86400), not", argv[i]);
      waitSeconds = seconds;
    } else {
      return UnknownArgument("print", argv[i]);
    }
  }
  TakeBackOnSignal takeBack(printer);
  Printer p;
  if (!OpenNamed(printer, p)) return FailedOpen(printer);

  ktr::UniqueFd owned;
  int fd = 0;
  std::optional<std::uint64_t> total;
  if (path != "-") {
    owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) {
      std::fprintf(stderr, "ktrprint: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    fd = owned.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "ktrprint: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "ktrprint: %s is a folder, not a file\n", path.c_str());
      return 1;
    }
    if (S_ISREG(st.st_mode)) total = static_cast<std::uint64_t>(st.st_size);
  }

  std::u16string doc = FromUtf8(docName), type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD job = StartDocPrinterW(p.h, 1, reinterpret_cast<LPBYTE>(&di));
  if (!job) return Failed("starting a job on \"" + printer + "\"");
  takeBack.Started(job);
  // A job that cannot be sent whole is taken back: it leaves the queue, and a
  // printer that had begun to print it while it was spooled ends it there.
  auto abandon = [&](const std::string& why, std::optional<DWORD> error) {
    SetJobW(p.h, job, 0, nullptr, JOB_CONTROL_DELETE);
    EndDocPrinter(p.h);
    if (error) return FailedWith(why + " (job " + std::to_string(job) + " taken back)", *error);
    std::fprintf(stderr, "ktrprint: %s; job %u taken back\n", why.c_str(), job);
    return 1;
  };
  if (paused && !SetJobW(p.h, job, 0, nullptr, JOB_CONTROL_PAUSE)) return abandon("holding the job", GetLastError());

  Progress progress(job, total);
  std::uint64_t sent = 0;
  {
    ReadAhead file(fd, total.has_value());
    for (;;) {
      const ReadAhead::Piece piece = file.Next();
      if (piece.error != 0) {
        progress.Break();
        return abandon("cannot read " + path + ": " + std::strerror(piece.error), std::nullopt);
      }
      if (piece.bytes.empty()) break;
      const auto got = static_cast<DWORD>(piece.bytes.size());
      DWORD written = 0;
      if (!WritePrinter(p.h, const_cast<BYTE*>(piece.bytes.data()), got, &written) || written != got) {
        const DWORD error = GetLastError();
        progress.Break();
        return abandon("sending the data", error ? error : ERROR_DISK_FULL);
      }
      sent += got;
      progress.Advance(sent);
    }
  }
  progress.Break();
  if (!takeBack.ClaimWhole()) {
    takeBack.WaitForTakeBack();
    return Failed("interrupted before job " + std::to_string(job) + " was whole; it was not taken back in time");
  }
  // A submission that cannot be ended (the spooler went away meanwhile)
  // leaves no job: the spooler drops a job whose submission did not end.
  if (!EndDocPrinter(p.h)) return Failed("ending job " + std::to_string(job) + " (the job is not queued)");
  std::printf("%u\n", job);
  std::fflush(stdout);
  std::fprintf(stderr, "ktrprint: job %u: %ju bytes spooled for \"%s\"%s\n", job, static_cast<std::uintmax_t>(sent),
               printer.c_str(), paused ? ", held until `ktrprint resume`" : "");
  if (waitSeconds) return WaitForJob(printer, job, *waitSeconds, true);
  return 0;
}

int Jobs(const std::string& printer) {
  Printer p;
  if (!OpenNamed(printer, p)) return FailedOpen(printer);
  DWORD needed = 0, count = 0;
  EnumJobsW(p.h, 0, 0xFFFFFFFF, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  // Jobs come and change between the size query and the read: the read is
  // made again at the size then needed.
  for (int attempt = 0;; ++attempt) {
    if (EnumJobsW(p.h, 0, 0xFFFFFFFF, 2, reinterpret_cast<LPBYTE>(buf.data()), static_cast<DWORD>(buf.size() * 8),
                  &needed, &count))
      break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 8) return Failed("listing the jobs");
    buf.assign(needed / 8 + 1, 0);
  }
  auto* r = reinterpret_cast<JOB_INFO_2W*>(buf.data());
  std::vector<const JOB_INFO_2W*> jobs;
  for (DWORD i = 0; i < count; ++i) jobs.push_back(&r[i]);
  const tool::JobReasons reasons(jobs);
  for (const JOB_INFO_2W* job : jobs) {
    std::string line = std::to_string(job->JobId) + "\t" + StatusText(job->Status) + "\tpages=" + PagesText(*job) +
                       "\tsize=" + std::to_string(job->Size) + "\tuser=" + ToUtf8(FromWide(job->pUserName)) + "\t" +
                       ToUtf8(FromWide(job->pDocument));
    if (job->pStatus && *job->pStatus) line += "\t" + ToUtf8(FromWide(job->pStatus));
    if (const std::string why = reasons.Of(*job); !why.empty()) line += "\t" + why;
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

std::optional<DWORD> ParseJobId(const std::string& text) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || id == 0 || id > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<DWORD>(id);
}

int Control(const std::string& verb, const std::string& printer, const std::string& job) {
  DWORD command = verb == "pause"     ? JOB_CONTROL_PAUSE
                  : verb == "resume"  ? JOB_CONTROL_RESUME
                  : verb == "restart" ? JOB_CONTROL_RESTART
                  : verb == "cancel"  ? JOB_CONTROL_CANCEL
                                      : JOB_CONTROL_DELETE;
  const std::optional<DWORD> id = ParseJobId(job);
  if (!id) return BadArgument(verb, "bad job id", job);
  Printer p;
  if (!OpenNamed(printer, p)) return FailedOpen(printer);
  if (!SetJobW(p.h, *id, 0, nullptr, command)) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER)
      std::fprintf(stderr, "ktrprint: \"%s\" has no job %u (`ktrprint jobs \"%s\"` lists them)\n", printer.c_str(),
                   *id, printer.c_str());
    return FailedWith(verb + " job " + job, error);
  }
  return 0;
}

// The monitor's reason for a failed command: "AddPort" answers a text, the
// commands of the 12,712-byte port configuration record return the record
// with the text at offset 1560 (260 characters).
std::string MonitorText(const std::string& command, const std::vector<BYTE>& output, size_t shown) {
  size_t offset = 0, chars = shown / 2;
  if (shown == 12712) {
    offset = 1560;
    chars = 260;
  } else if (command != "AddPort") {
    return {};
  }
  std::u16string text;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < shown; ++i) {
    const char16_t c = static_cast<char16_t>(output[offset + 2 * i] | (output[offset + 2 * i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return ktr::WideToUtf8(text);
}

int Xcv(int argc, char** argv) {
  if (argc < 4) return BadArgument(argv[1], "missing arguments");
  std::string object = argv[2], command = argv[3], outFile;
  std::vector<BYTE> input;
  bool haveInput = false;
  DWORD outSize = 4096;
  ACCESS_MASK access = SERVER_ACCESS_ADMINISTER;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--out") {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 0);
      if (!end || *end || v > (64ul << 20))
        return BadArgument("xcv", "bad --out size (at most 64 MiB)", argv[i]);
      outSize = static_cast<DWORD>(v);
    } else if (i + 1 < argc && a == "--out-file") {
      outFile = argv[++i];
    } else if (i + 1 < argc && a == "--access") {
      access = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 0));
    } else if (!haveInput && a.rfind("--", 0) != 0) {
      std::optional<std::vector<BYTE>> data = ReadSmallFile(a);
      if (!data) return 1;
      input = std::move(*data);
      haveInput = true;
    } else {
      return UnknownArgument("xcv", argv[i]);
    }
  }
  Printer p;
  if (!OpenNamed(object, p, access)) return FailedOpen(object);
  std::vector<BYTE> output(outSize);
  DWORD needed = 0, status = 0;
  std::u16string cmd = FromUtf8(command);
  if (!XcvDataW(p.h, cmd.c_str(), input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                output.empty() ? nullptr : output.data(), outSize, &needed, &status))
    return Failed("XcvData \"" + command + "\"");
  if (status == ERROR_SUCCESS) std::printf("status=0 needed=%u\n", needed);
  else std::printf("status=%s needed=%u\n", ktr::DescribeError(status).c_str(), needed);
  // An answer larger than the output buffer did not come back.
  const size_t shown = needed <= output.size() ? needed : 0;
  if (!outFile.empty()) {
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(shown));
    if (!out.flush()) {
      std::fprintf(stderr, "ktrprint: cannot write %s: %s\n", outFile.c_str(), std::strerror(errno));
      return 1;
    }
  } else {
    for (size_t i = 0; i < shown; ++i) std::printf("%02X%s", output[i], (i % 16 == 15 || i + 1 == shown) ? "\n" : " ");
  }
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "ktrprint: the monitor answered \"%s\" with status %s\n", command.c_str(),
                 ktr::DescribeError(status).c_str());
    if (const std::string said = MonitorText(command, output, shown); !said.empty())
      std::fprintf(stderr, "ktrprint: the monitor says: %s\n", said.c_str());
    if (needed > outSize)
      std::fprintf(stderr, "ktrprint: the answer needs %u bytes: give --out %u\n", needed, needed);
    return 1;
  }
  return 0;
}

// The printers whose port list has the port.
std::vector<std::string> PrintersOn(const std::string& port) {
  DWORD needed = 0, count = 0;
  EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &count);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  std::vector<std::string> out;
  if (!EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count))
    return out;
  const std::u16string wanted = FromUtf8(port);
  auto* r = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    std::u16string ports = FromWide(r[i].pPortName) + u",";
    for (std::size_t at = 0, comma; (comma = ports.find(u',', at)) != std::u16string::npos; at = comma + 1) {
      std::u16string one = ports.substr(at, comma - at);
      while (!one.empty() && one.front() == u' ') one.erase(one.begin());
      while (!one.empty() && one.back() == u' ') one.pop_back();
      if (SameName(one, wanted)) {
        out.push_back(ToUtf8(FromWide(r[i].pPrinterName)));
        break;
      }
    }
  }
  return out;
}

int Port(bool add, const std::string& monitor, const std::string& port) {
  Printer p;
  if (!OpenNamed(",XcvMonitor " + monitor, p, SERVER_ACCESS_ADMINISTER)) return FailedOpen(",XcvMonitor " + monitor);
  std::u16string name = FromUtf8(port);
  DWORD needed = 0, status = 0;
  if (!XcvDataW(p.h, add ? u"AddPort" : u"DeletePort", reinterpret_cast<PBYTE>(name.data()),
                static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed, &status)) {
    const DWORD error = GetLastError();
    if (!add && error == ERROR_BUSY) {
      // The spooler keeps a port that printers print to: they are named.
      std::string users;
      for (const std::string& printer : PrintersOn(port)) users += (users.empty() ? "\"" : ", \"") + printer + "\"";
      FailedWith("deleting the port \"" + port + "\"", error);
      std::fprintf(stderr, "ktrprint: the port \"%s\" is in use by the printer%s %s: delete %s first\n",
                   port.c_str(), users.find(',') == std::string::npos ? "" : "s", users.c_str(),
                   users.find(',') == std::string::npos ? "it" : "them");
      return 1;
    }
    if (error == ERROR_UNKNOWN_PORT) {
      FailedWith((add ? "adding the port \"" : "deleting the port \"") + port + "\"", error);
      std::fprintf(stderr, "ktrprint: \"%s\" has no port \"%s\": `ktrprint ports` lists the ports\n",
                   monitor.c_str(), port.c_str());
      return 1;
    }
    return FailedWith("XcvData", error);
  }
  if (status != 0) {
    std::fprintf(stderr, "ktrprint: the monitor answered %s\n", ktr::DescribeError(status).c_str());
    if (add && status == ERROR_INVALID_PARAMETER)
      std::fprintf(stderr,
                   "ktrprint: this monitor takes a port configuration record, not a bare name: see \"Ports of "
                   "a monitor\" in the README\n");
    return 1;
  }
  return 0;
}

// The commands with their arguments: the fixed ones (at least `least`, at
// most `most`; -1: the command reads the rest itself) and their use.
struct Verb {
  const char* name;
  int least, most;
  const char* use;
};
constexpr Verb kVerbs[] = {
    {"start", 0, 1, "start [--cluster]"},
    {"stop", 0, 0, "stop"},
    {"add-monitor", 2, 2, "add-monitor NAME LIBRARY"},
    {"ports", 0, 0, "ports"},
    {"add-port", 2, 2, "add-port MONITOR PORT"},
    {"delete-port", 2, 2, "delete-port MONITOR PORT"},
    {"printers", 0, 0, "printers"},
    {"add-printer", 2, -1, "add-printer NAME PORT [options]"},
    {"delete-printer", 1, 1, "delete-printer NAME"},
    {"print", 2, -1, "print PRINTER FILE [--document NAME] [--paused] [--wait [SECONDS]]"},
    {"wait", 2, 3, "wait PRINTER JOB [SECONDS]"},
    {"jobs", 1, 1, "jobs PRINTER"},
    {"pause", 2, 2, "pause PRINTER JOB"},
    {"resume", 2, 2, "resume PRINTER JOB"},
    {"restart", 2, 2, "restart PRINTER JOB"},
    {"cancel", 2, 2, "cancel PRINTER JOB"},
    {"delete", 2, 2, "delete PRINTER JOB"},
    {"xcv", 2, -1, "xcv OBJECT COMMAND [INPUT-FILE] [options]"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kUsage.Bad("no command given");
  ::signal(SIGPIPE, SIG_IGN);
  SetBusyNotice([](unsigned bound) {
    std::fprintf(stderr, "ktrprint: the spooler is busy with other clients; trying again for up to %u s\n", bound);
  });
  if (kUsage.AskedForHelp(argc, argv) || std::strcmp(argv[1], "help") == 0) return kUsage.Help();
  const std::string verb = argv[1];
  const Verb* known = nullptr;
  for (const Verb& v : kVerbs)
    if (verb == v.name) known = &v;
  if (!known) return BadArgument(verb, "unknown command");
  const int given = argc - 2;
  if (given < known->least) return BadArgument(verb, std::string("missing arguments: ktrprint ") + known->use);
  if (known->most >= 0 && given > known->most) return UnknownArgument(verb, argv[2 + known->most]);

  if (verb == "start") {
    if (argc == 3 && std::strcmp(argv[2], "--cluster") != 0) return UnknownArgument(verb, argv[2]);
    return Start(argc == 3);
  }
  if (verb == "stop") return Stop();
  if (verb == "add-monitor") return AddMonitor(argv[2], argv[3]);
  if (verb == "ports") return Ports();
  if (verb == "add-port" || verb == "delete-port") return Port(verb == "add-port", argv[2], argv[3]);
  if (verb == "printers") return Printers();
  if (verb == "add-printer") return AddPrinter(argc, argv);
  if (verb == "delete-printer") {
    Printer p;
    if (!OpenNamed(argv[2], p, PRINTER_ALL_ACCESS)) return FailedOpen(argv[2]);
    if (!DeletePrinter(p.h)) return Failed("deleting the printer");
    return 0;
  }
  if (verb == "print") return Print(argc, argv);
  if (verb == "wait") {
    const std::optional<DWORD> id = ParseJobId(argv[3]);
    if (!id) return BadArgument(verb, "bad job id", argv[3]);
    int seconds = kDefaultWaitSeconds;
    if (argc == 5 && !ParseSeconds(argv[4], seconds))
      return BadArgument(verb, "bad number of seconds (1 to 86400)", argv[4]);
    return WaitForJob(argv[2], *id, seconds);
  }
  if (verb == "jobs") return Jobs(argv[2]);
  if (verb == "xcv") return Xcv(argc, argv);
  return Control(verb, argv[2], argv[3]);
}
