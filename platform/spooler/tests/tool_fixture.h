// What the tests of the spooler's command share: the test monitor "MonT"
// with its port "T1", registered before the daemon starts; the command run
// as a child; a spooler with the printer "Desk" on that port.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace ktr::spooler::testing {

inline void RegisterTestMonitor() {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\MonT";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string name = u"MonT";
  ASSERT_EQ(RegSetValueExW(key, u"TestName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), 10), 0);
  HKEY port = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key, u"Ports\\T1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &port, nullptr), 0);
  RegCloseKey(port);
  RegCloseKey(key);
}

// One action for the test monitor (see testmon.cpp).
inline void AddAction(const std::string& line) {
  const std::filesystem::path dir = ktr::SystemRoot() / "testmon";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "actions", std::ios::app) << line << "\n";
}

// Runs ktrprint; a run that moves gigabytes is given a longer bound.
inline ktr::testing::ProgramResult Ktrprint(const std::vector<std::string>& args,
                                            std::chrono::seconds bound = std::chrono::seconds(120)) {
  ktr::testing::Child child(ktr::testing::BinDir() / "ktrprint", args);
  return child.Wait(bound);
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The daemon's process id from the answer of `ktrprint start`.
inline std::optional<int> DaemonId(const std::string& startOutput) {
  const std::string mark = "(process ";
  const auto at = startOutput.find(mark);
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(startOutput.substr(at + mark.size()));
}

// A sparse file of `size` bytes with a marked piece every `step` bytes, so
// that a piece out of place shows.
inline void MakeFile(const std::filesystem::path& path, std::uint64_t size, std::uint64_t step) {
  const ktr::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  for (std::uint64_t at = 0; at + 64 <= size; at += step) {
    const std::string mark = "piece at " + std::to_string(at) + " ";
    ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), static_cast<off_t>(at)), static_cast<ssize_t>(mark.size()));
  }
}

// A running spooler with the test monitor and the printer "Desk" on its port
// "T1", stopped after the test.
class KtrprintSpooler : public ::testing::Test {
 protected:
  void StartSpooler() {
    RegisterTestMonitor();
    ASSERT_EQ(Ktrprint({"add-monitor", "MonT", "ktrtestmon.dll"}).exitCode, 0);
    const ktr::testing::ProgramResult started = Ktrprint({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    daemon_ = DaemonId(started.out);
    ASSERT_TRUE(daemon_) << started.out;
    running_ = true;
    const ktr::testing::ProgramResult added = Ktrprint({"add-printer", "Desk", "T1"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
  }
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(Ktrprint({"stop"}).exitCode, 0);
    }
  }
  std::optional<int> daemon_;
  bool running_ = false;
};

}  // namespace ktr::spooler::testing
