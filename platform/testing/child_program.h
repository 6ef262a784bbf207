// Test support: runs a built program as a child process and collects what it
// writes, so that tests can drive the store from a second process.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

extern char** environ;

namespace ktr::testing {

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not end by itself
  std::string out;
  std::string err;
};

// The folder of the running test program (helper programs are built beside it).
inline std::filesystem::path TestProgramDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// A started child whose output goes to pipes; Wait() collects it.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ktr::UniqueFd(outPipe[1]).reset();
    ktr::UniqueFd(errPipe[1]).reset();
    out_.reset(outPipe[0]);
    err_.reset(errPipe[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Its process id, for a test that signals it (0 once it has been waited for).
  pid_t Pid() const { return pid_ > 0 ? pid_ : 0; }

  // Reads the child's standard error until it holds `text` (true), the
  // child closed it, or the bound passed; what was read stays for Wait().
  bool WaitForError(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return WaitFor(&ProgramResult::err, text, bound);
  }
  // The same for the child's standard output.
  bool WaitForOutput(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    return WaitFor(&ProgramResult::out, text, bound);
  }

  // Reads the output to its end and waits for the exit, for at most the bound.
  ProgramResult Wait(std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (ReadSome(deadline)) {
    }
    ProgramResult r = std::move(read_);
    read_ = {};
    if (out_ || err_) return r;  // bound passed: the destructor kills it
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    }
    return r;
  }

 private:
  bool WaitFor(std::string ProgramResult::*stream, const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while ((read_.*stream).find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return (read_.*stream).find(text) != std::string::npos;
    }
    return true;
  }
  // One poll of the pipes into read_: false once both are closed or the deadline passed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (!out_ && !err_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2];
    int n = 0;
    if (out_) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_) fds[n++] = {err_.get(), POLLIN, 0};
    if (poll(fds, n, static_cast<int>(left.count())) <= 0) return true;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      const bool isOut = fds[i].fd == out_.get();
      std::string& sink = isOut ? read_.out : read_.err;
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else (isOut ? out_ : err_).reset();
    }
    return true;
  }

  pid_t pid_ = -1;
  ktr::UniqueFd out_;
  ktr::UniqueFd err_;
  ProgramResult read_;
};

inline ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Child c(program, args);
  return c.Wait();
}

}  // namespace ktr::testing
