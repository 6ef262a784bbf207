// The spooler under load: N clients at once, each its own process, each
// submitting M jobs one after another (open the printer, start the job,
// write its data, end it, close the printer: what `ktrprint print` does) to
// one of P printers on the ports of the spooler's test monitor, in a fresh
// system root of its own. The clients start together; the bench reports
//
//   submitted/s  jobs spooled whole per second, from the start until the
//                last client has ended
//   printed/s    jobs through the monitor per second, from the start until
//                the monitor has ended the last one
//   slowest      the longest submission (open to close), and the mean
//   refused      submissions that failed (goal: 0), with the first error
//   busy         the daemon's "busy, try again" answers that the clients
//                met and waited out (connections beyond what it serves at
//                once, or beyond one account's share of them)
//   daemon       ktrspoold's peak memory (VmHWM) and the most threads it
//                had at once (sampled every few milliseconds)
//
//   spooler_load_bench [--clients N] [--jobs M] [--ports P] [--size BYTES] [--uid UID]
//                      [--dir DIR] [--bin DIR] [--keep]
//
// --uid runs the clients as that account (the bench must run as root): an
// account other than an administrator's is served up to its share of the
// daemon's connections at once, the rest wait as "busy". The root is made
// below DIR (default: the temporary folder) and removed afterwards unless
// --keep. Exit status 0 when every job was submitted and printed once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/last_error.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/records.h"
#include "platform/spooler/spoolclient.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "spooler_load_bench: %s\n", why.c_str());
  std::exit(1);
}

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a program to its end with its output appended to the log; its output.
std::string Run(const std::vector<std::string>& args, const fs::path& log) {
  const fs::path out = log.string() + ".last";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(args[0] + " " + args[1] + " failed; see " + log.string());
  return text;
}

// A field of /proc/<pid>/status ("VmHWM", "Threads"), in its own unit; 0 when gone.
std::uint64_t ProcStatus(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// What a client tells the bench at its end: one write, well below PIPE_BUF.
struct ClientReport {
  std::uint32_t submitted = 0;
  std::uint32_t refused = 0;
  std::uint32_t firstError = 0;
  std::uint32_t busy = 0;
  std::uint64_t slowestUs = 0;
  std::uint64_t totalUs = 0;
};

// One job, as `ktrprint print` submits it; 0 or the error.
DWORD SubmitOne(const std::u16string& printer, const std::vector<BYTE>& data) {
  std::u16string name = printer;
  HANDLE h = nullptr;
  if (!OpenPrinterW(name.data(), &h, nullptr)) return GetLastError();
  std::u16string doc = u"bench job", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD error = 0;
  if (StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di)) == 0) {
    error = GetLastError();
  } else {
    DWORD written = 0;
    if (!WritePrinter(h, const_cast<BYTE*>(data.data()), static_cast<DWORD>(data.size()), &written) ||
        written != data.size())
      error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
    if (!EndDocPrinter(h) && error == 0) error = GetLastError();
  }
  ClosePrinter(h);
  return error;
}

[[noreturn]] void Client(int index, int jobs, int ports, std::size_t size, int uid, int go, int report) {
  if (uid >= 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(3);
  std::vector<BYTE> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>('a' + (index + i) % 26);
  const std::u16string printer = u"P" + ktr::spooler::FromUtf8(std::to_string(index % ports + 1));
  char b;
  (void)!::read(go, &b, 1);  // every client starts once the bench lets them all go
  ClientReport r;
  for (int j = 0; j < jobs; ++j) {
    const Clock::time_point t0 = Clock::now();
    const DWORD error = SubmitOne(printer, data);
    const auto us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    r.slowestUs = std::max(r.slowestUs, us);
    r.totalUs += us;
    if (error == 0) {
      ++r.submitted;
    } else {
      ++r.refused;
      if (!r.firstError) r.firstError = error;
    }
  }
  r.busy = static_cast<std::uint32_t>(ktr::spooler::BusyAnswers());
  (void)!::write(report, &r, sizeof r);
  ::_exit(0);
}

// The jobs the test monitor has ended on each port, from its log.
std::size_t JobsEnded(const fs::path& root) {
  std::ifstream in(root / "testmon" / "MonT.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("EndDocPort ", 0) == 0) ++n;
  return n;
}

void SetValue(const std::u16string& key, const char16_t* name, const std::u16string& text) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
    Die("cannot write the registry");
  if (name)
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(k);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100, jobs = 5, ports = 4, uid = -1;
  std::size_t size = 4096;
  bool keep = false;
  fs::path dir = fs::temp_directory_path();
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--clients" && hasValue) clients = std::atoi(argv[++i]);
    else if (a == "--jobs" && hasValue) jobs = std::atoi(argv[++i]);
    else if (a == "--ports" && hasValue) ports = std::atoi(argv[++i]);
    else if (a == "--size" && hasValue) size = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--uid" && hasValue) uid = std::atoi(argv[++i]);
    else if (a == "--dir" && hasValue) dir = argv[++i];
    else if (a == "--bin" && hasValue) bin = argv[++i];
    else if (a == "--keep") keep = true;
    else {
      std::fputs(
          "usage: spooler_load_bench [--clients N] [--jobs M] [--ports P] [--size BYTES] [--uid UID] [--dir DIR]\n"
          "                          [--bin DIR] [--keep]\n"
          "N clients at once, each its own process, submit M jobs each of BYTES to P printers through ktrspoold\n"
          "and its test monitor, in a system root of their own; --uid runs the clients as that account.\n",
          a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  if (clients < 1 || jobs < 1 || ports < 1 || size == 0 || size > (64u << 20)) Die("bad arguments");
  if (uid >= 0 && ::geteuid() != 0) Die("--uid needs root");

  // The clients and the bench hold a descriptor or two each.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string made = (dir / "spooler-load-XXXXXX").string();
  if (!::mkdtemp(made.data())) Die("cannot make a root in " + dir.string());
  const fs::path root = made;
  ::setenv("KTR_ROOT", root.c_str(), 1);
  if (uid >= 0) ::chmod(root.c_str(), 0755);  // the clients' account reaches the socket
  const fs::path log = root / "bench.log";
  const std::string print = (bin / "ktrprint").string();

  // The test monitor "MonT" with its ports T1..TP, a printer on each.
  const std::u16string monitorKey = std::u16string(ktr::spooler::kMonitorsKey) + u"\\MonT";
  SetValue(monitorKey, u"TestName", u"MonT");
  for (int k = 1; k <= ports; ++k)
    SetValue(monitorKey + u"\\Ports\\T" + ktr::spooler::FromUtf8(std::to_string(k)), nullptr, u"");
  Run({print, "add-monitor", "MonT", "ktrtestmon.dll"}, log);
  const std::string started = Run({print, "start"}, log);
  const auto at = started.find("(process ");
  if (at == std::string::npos) Die("no daemon process in: " + started);
  const pid_t daemon = static_cast<pid_t>(std::stol(started.substr(at + 9)));
  for (int k = 1; k <= ports; ++k)
    Run({print, "add-printer", "P" + std::to_string(k), "T" + std::to_string(k)}, log);

  // The clients wait at a shared pipe until the bench closes it.
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) Die("no pipes");
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c) {
    const pid_t pid = ::fork();
    if (pid < 0) Die("cannot start client " + std::to_string(c));
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      Client(c, jobs, ports, size, uid, go[0], report[1]);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  const std::uint64_t threadsBefore = ProcStatus(daemon, "Threads");
  const Clock::time_point t0 = Clock::now();
  ::close(go[1]);

  // Reports come as the clients end; the daemon is sampled meanwhile.
  std::uint64_t peakThreads = threadsBefore;
  std::vector<ClientReport> reports;
  std::thread sampler;
  std::atomic<bool> sampling{true};
  sampler = std::thread([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads, ProcStatus(daemon, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (ClientReport r; ::read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);) reports.push_back(r);
  const double submittedIn = SecondsSince(t0);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  const std::size_t expected = static_cast<std::size_t>(clients) * static_cast<std::size_t>(jobs);
  std::uint64_t submitted = 0, refused = 0, busy = 0, slowest = 0, total = 0;
  std::uint32_t firstError = 0;
  for (const ClientReport& r : reports) {
    submitted += r.submitted;
    refused += r.refused;
    busy += r.busy;
    slowest = std::max(slowest, r.slowestUs);
    total += r.totalUs;
    if (!firstError) firstError = r.firstError;
  }
  refused += static_cast<std::uint64_t>(clients - static_cast<int>(reports.size())) * static_cast<std::uint64_t>(jobs);
  // Until the monitor has ended every job that was submitted.
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(300);
  while (JobsEnded(root) < submitted && Clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double printedIn = SecondsSince(t0);
  const std::size_t printed = JobsEnded(root);
  sampling = false;
  sampler.join();
  const std::uint64_t peakKiB = ProcStatus(daemon, "VmHWM");
  Run({print, "stop"}, log);

  std::printf("clients %d x jobs %d of %zu bytes to %d printers%s: %zu submissions\n", clients, jobs, size, ports,
              uid >= 0 ? (" as uid " + std::to_string(uid)).c_str() : "", expected);
  std::printf("submitted/s %.0f (%.2f s)   printed/s %.0f (%.2f s)\n", submitted / submittedIn, submittedIn,
              printed / printedIn, printedIn);
  std::printf("slowest submission %.1f ms, mean %.1f ms\n", slowest / 1e3,
              reports.empty() ? 0.0 : total / 1e3 / static_cast<double>(expected));
  std::printf("refused %llu%s   busy answers %llu\n", static_cast<unsigned long long>(refused),
              firstError ? (" (first: " + ktr::DescribeError(firstError) + ")").c_str() : "",
              static_cast<unsigned long long>(busy));
  std::printf("ktrspoold peak %.1f MiB, %llu threads at most (%llu before the clients)\n", peakKiB / 1024.0,
              static_cast<unsigned long long>(peakThreads), static_cast<unsigned long long>(threadsBefore));
  if (!keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  if (refused != 0 || printed != submitted) {
    std::fprintf(stderr, "spooler_load_bench: %llu refused, %zu of %llu printed\n",
                 static_cast<unsigned long long>(refused), printed, static_cast<unsigned long long>(submitted));
    return 1;
  }
  return 0;
}
