// What the spooler's load and damage tests share: clients started by the
// hundred (each with its output in files, so that no pipe is held for it),
// run as the test's account or as another one, and the test monitor's record
// of what each port printed.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

extern char** environ;

namespace ktr::spooler::testing {

// A program run to its end with its standard output and error in files.
class Started {
 public:
  // asUid >= 0 runs it as that account (the test must run as root).
  Started(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& outputBase, int asUid = -1)
      : out_(outputBase.string() + ".out"), err_(outputBase.string() + ".err") {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (asUid < 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      return;
    }
    // Opened before the fork, so that the child does nothing but switch and run.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (::setresgid(asUid, asUid, asUid) != 0 || ::setresuid(asUid, asUid, asUid) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True once it has ended (its exit code in code()); never blocks.
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
  }
  // Waits for its end, at most the bound; its exit code, -1 when it did not end.
  int Wait(std::chrono::milliseconds bound = ktr::testing::kWaitBound) {
    ktr::testing::WaitUntil([&] { return Ended(); }, bound);
    return pid_ > 0 ? -1 : code_;
  }
  int code() const { return code_; }
  pid_t pid() const { return pid_; }
  std::string out() const { return ktr::testing::ReadFile(out_); }
  std::string err() const { return ktr::testing::ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int code_ = -1;
};

inline std::filesystem::path KtrprintPath() { return ktr::testing::BinDir() / "ktrprint"; }

// Adds a port to the test monitor (before the daemon starts, or before the
// monitor's ports are next listed).
inline bool AddTestPort(const std::string& port) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\MonT\\Ports\\";
  for (char c : port) path += static_cast<char16_t>(c);
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return false;
  RegCloseKey(key);
  return true;
}

// A REG_DWORD of the spooler's own key, read by the daemon when it starts.
inline bool SetSpoolerSetting(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Print", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return false;
  const LONG rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return rc == 0;
}

// What the test monitor did on each port, from its log: the jobs in the
// order they were started, and whether every job's calls came as one run
// (StartDocPort, its writes, EndDocPort) before the next job's.
struct PortRecord {
  std::vector<unsigned> jobs;
  bool runsApart = true;
};
inline std::map<std::string, PortRecord> PortRecords() {
  std::map<std::string, PortRecord> ports;
  std::map<std::string, bool> open;
  std::istringstream log(ktr::testing::ReadFile(ktr::SystemRoot() / "testmon" / "MonT.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string call, port;
    words >> call >> port;
    if (call == "StartDocPort") {
      const auto at = line.find(" job=");
      if (at == std::string::npos) continue;
      if (open[port]) ports[port].runsApart = false;
      open[port] = true;
      ports[port].jobs.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 5))));
    } else if (call == "WritePort") {
      if (!open[port]) ports[port].runsApart = false;
    } else if (call == "EndDocPort") {
      if (!open[port]) ports[port].runsApart = false;
      open[port] = false;
    }
  }
  return ports;
}

// The data the test monitor received for a job on a port.
inline std::string PrintedData(const std::string& port, unsigned job) {
  return ktr::testing::ReadFile(ktr::SystemRoot() / "testmon" / (port + "-" + std::to_string(job) + ".data"));
}

}  // namespace ktr::spooler::testing
