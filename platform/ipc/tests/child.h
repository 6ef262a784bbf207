// Starting the ipc tests' other process (ktr_ipc_child, beside the tests).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"

namespace ktr::testing {

inline std::filesystem::path IpcChild() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ktr_ipc_child";
}

inline ktr::Process StartChild(const std::vector<std::string>& args) { return ktr::Process::Start(IpcChild(), args); }

// Runs the child to its end; its exit code.
inline DWORD RunChild(const std::vector<std::string>& args) {
  ktr::Process p = StartChild(args);
  if (!p.Valid() || p.Wait(kWaitBoundMs) != WAIT_OBJECT_0) return 0xFFFF;
  return p.ExitCode();
}

// A fresh path for a child's "ready" file.
inline std::string ReadyFile() {
  static int n = 0;
  return (ktr::SystemRoot() / ("ready." + std::to_string(++n))).string();
}

// Waits (bounded) until the child has made its ready file, or has ended.
inline bool AwaitReady(ktr::Process& child, const std::string& ready) {
  WaitUntil([&] { return std::filesystem::exists(ready) || child.HasEnded(); });
  return std::filesystem::exists(ready);
}

// Kills the child and reaps it.
inline void Kill(ktr::Process& child) {
  child.Terminate(9);
  child.Wait(kWaitBoundMs);
}

}  // namespace ktr::testing
