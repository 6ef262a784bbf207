// Starting the ipc tests' other process (ktr_ipc_child, beside the tests).
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/root.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"

namespace ktr::testing {

inline std::filesystem::path IpcChild() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ktr_ipc_child";
}

inline ktr::Process StartChild(const std::vector<std::string>& args) { return ktr::Process::Start(IpcChild(), args); }

// Runs the child to its end; its exit code.
inline DWORD RunChild(const std::vector<std::string>& args) {
  ktr::Process p = StartChild(args);
  if (!p.Valid() || p.Wait(INFINITE) != WAIT_OBJECT_0) return 0xFFFF;
  return p.ExitCode();
}

// A fresh path for a child's "ready" file.
inline std::string ReadyFile() {
  static int n = 0;
  return (ktr::SystemRoot() / ("ready." + std::to_string(++n))).string();
}

// Waits (bounded) until the child has made its ready file, or has ended.
inline bool AwaitReady(ktr::Process& child, const std::string& ready) {
  for (int i = 0; i < 4000; ++i) {
    if (std::filesystem::exists(ready)) return true;
    if (child.HasEnded()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Kills the child and reaps it.
inline void Kill(ktr::Process& child) {
  child.Terminate(9);
  child.Wait(INFINITE);
}

}  // namespace ktr::testing
