// The stand-in resource service "ktrreq" for the J kind's tests: started
// under the service control in the test's root on a port of its own (which it
// writes into the root's services file), its files, its settings and the
// requests it logged.
#pragma once
#include "platform/net/net.h"  // first: the socket names

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/req/cg_preload.h"
#include "engine/req/req_load.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace ktr::j::reqtest {

inline constexpr char kServicesFile[] = "C:\\Windows\\System32\\drivers\\etc\\services";

inline std::filesystem::path OutsideFolder() { return ktr::SystemRoot() / "outside"; }

inline DWORD RunServiceTool(const std::vector<std::string>& args) {
  auto p = Process::Start(testing::BinDir() / "ktrsc", args);
  if (!p.Valid() || p.Wait(testing::kWaitBoundMs) != WAIT_OBJECT_0) return 9999;
  return p.ExitCode();
}

// The settings file [ktrreq] of the stand-in, rewritten whole.
inline void WriteSettings(const std::map<std::string, std::string>& values) {
  std::filesystem::create_directories(OutsideFolder());
  std::ofstream out(OutsideFolder() / "ktrreq.ini", std::ios::trunc);
  out << "[ktrreq]\r\n";
  for (const auto& [k, v] : values) out << k << "=" << v << "\r\n";
}

// A file the service serves: "cg/<name>_<range>" or "res/<name>".
inline void WriteServed(const std::string& relative, const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path p = OutsideFolder() / "ktrreq" / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The requests the service logged: lines whose first field is one of the
// message names (the acknowledgements and blocks are left out).
inline std::vector<std::string> Requests() {
  std::vector<std::string> out;
  std::istringstream in(testing::ReadFile(OutsideFolder() / "ktrreq.log"));
  for (std::string line; std::getline(in, line);) {
    const std::string first = line.substr(0, line.find('\t'));
    if (first == "DEVCON" || first == "RSCREQ" || first == "NXTDWN" || first == "DISCON" || first == "drop")
      out.push_back(line);
  }
  return out;
}

inline int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// A row of 94 patterns as the service keeps it: each column a 4-byte prefix
// and its pattern, the pattern's bytes telling row, column and place.
inline std::vector<std::uint8_t> Row(std::uint8_t row, std::uint32_t patternSize, std::size_t columns = 94) {
  std::vector<std::uint8_t> out;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint8_t column = static_cast<std::uint8_t>(0xA1 + c);
    out.insert(out.end(), {0xFF, 0xFF, row, column});
    for (std::uint32_t i = 0; i < patternSize; ++i) out.push_back(static_cast<std::uint8_t>(column ^ i ^ row));
  }
  return out;
}

inline std::vector<std::uint8_t> Pattern(std::uint8_t row, std::uint8_t column, std::uint32_t patternSize) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < patternSize; ++i) out.push_back(static_cast<std::uint8_t>(column ^ i ^ row));
  return out;
}

// A LOAD request as the printer gets it, laid by the kind's composer (job
// number 26, logical printer 1).
inline std::vector<std::uint8_t> LoadRequest(std::uint32_t subKind, std::uint8_t position,
                                             std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> request(64 + data.size());
  std::uint32_t length = 0;
  EXPECT_EQ(ktr::j::req::ComposeLoad(subKind, position, data, 1, "0000001a", request, &length), 1);
  EXPECT_EQ(length, request.size());
  return request;
}

// The character-pattern definition file of the preload tests, in the folder
// "PathName" names.
inline constexpr char16_t kInfFolder[] = u"C:\\KTR\\CGINF";
inline constexpr char16_t kInfPath[] = u"C:\\KTR\\CGINF\\Zt4kcgat.inf";

// The definition file as UTF-16 with its byte order mark.
inline void WriteInf(const std::u16string& text) {
  const auto p = MapWindowsPath(std::u16string_view(kInfPath));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write("\xFF\xFE", 2);
  for (char16_t c : text) {
    const char two[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    out.write(two, 2);
  }
}

inline void SetPathName(std::u16string_view folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, req::kCgPathKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string v(folder);
  ASSERT_EQ(RegSetValueExW(key, req::kCgPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::u16string IniValue(const char16_t* section, const char16_t* key) {
  char16_t buf[64] = {};
  GetPrivateProfileStringW(section, key, u"", buf, 64, kInfPath);
  return buf;
}

// A pattern file of 132-byte records: two bytes the printer does not get,
// then 130 that tell the record.
inline std::vector<std::uint8_t> PatternFile(std::size_t records) {
  std::vector<std::uint8_t> f;
  for (std::size_t r = 0; r < records; ++r) {
    f.insert(f.end(), {0xEE, 0xEE});
    for (std::size_t i = 0; i < req::kCgRecordSent; ++i) f.push_back(static_cast<std::uint8_t>(r + i));
  }
  return f;
}

// The service runs for the test; the client's clock is the test's, so that
// the pauses between not-ready answers and on closing take no time.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &wsa_), 0);
    WriteSettings(settings_);
    ASSERT_EQ(RunServiceTool({"create", "ktrreq", (testing::BinDir() / "outside" / "ktrreq").string()}), 0u);
    ASSERT_EQ(RunServiceTool({"start", "ktrreq"}), 0u);
    ASSERT_NE(testing::ReadFile(MapWindowsPath(std::string_view(kServicesFile))).find("ktrreq "), std::string::npos);
    scope_.emplace(clock_);
  }
  void TearDown() override {
    scope_.reset();
    RunServiceTool({"stop", "ktrreq"});
    RunServiceTool({"delete", "ktrreq"});
    winsock::WSACleanup();
  }
  // Settings of the service for what follows (it reads them at every request).
  void Set(const std::string& key, const std::string& value) {
    settings_[key] = value;
    WriteSettings(settings_);
  }

  std::map<std::string, std::string> settings_{{"Port", "0"}};
  winsock::WSADATA wsa_{};
  ManualClock clock_{1000, 0};
  std::optional<ScopedTestClock> scope_;
};

}  // namespace ktr::j::reqtest
