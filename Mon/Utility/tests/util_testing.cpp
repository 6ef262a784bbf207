/*
 * Gives tests a prepared machine: registry values under HKLM, files at mapped Windows paths, a
 * finished run of a built command and a started printer simulator. Both registry writers go
 * through OpenOrCreate and so make a missing key, while the readers open the key themselves and
 * report a missing one as no value, leaving the registry unchanged. SetInstallDirectory is one
 * such write at a fixed key.
 */
#include "Mon/Utility/tests/util_testing.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_root.h"

namespace ktr::utiltest {

namespace {

// The view is copied because the registry call needs a terminated string. A failure throws, so
// callers get an open handle, which they must close themselves.
HKEY OpenOrCreate(std::u16string_view path) {
  HKEY key = nullptr;
  const std::u16string p(path);
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("registry key");
  return key;
}

}  // namespace

void SetText(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text) {
  HKEY key = OpenOrCreate(keyPath);
  const std::u16string n(name), value(text);
  // The size is in bytes and includes the terminating zero: the text "A4" is stored as (2 + 1) * 2
  // = 6 bytes.
  RegSetValueExW(key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(key);
}

void SetDword(std::u16string_view keyPath, std::u16string_view name, DWORD value) {
  HKEY key = OpenOrCreate(keyPath);
  const std::u16string n(name);
  RegSetValueExW(key, n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

std::u16string ReadText(std::u16string_view keyPath, std::u16string_view name) {
  HKEY key = nullptr;
  const std::u16string p(keyPath), n(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<none>";
  char16_t buf[600] = {};
  DWORD type = 0, size = sizeof buf - 2;
  const LSTATUS r = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return u"<none>";
  return std::u16string(buf);
}

std::optional<DWORD> ReadDword(std::u16string_view keyPath, std::u16string_view name) {
  HKEY key = nullptr;
  const std::u16string p(keyPath), n(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD value = 0, type = 0, size = 4;
  const LSTATUS r = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
  return value;
}

void SetInstallDirectory(std::u16string_view directory) {
  SetText(u"SOFTWARE\\Halvern\\Install\\Quillstream/NX", u"Directory", directory);
}

std::filesystem::path Win(std::string_view windowsPath) { return ktr::MapWindowsPath(windowsPath); }

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ktr::testing::ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ktr::testing::Child child(ktr::testing::BinDir() / program, args);
  return child.Wait();
}

std::string OwnLoopbackAddress() {
  // Process id 70000 is 0x11170 and gives 127.2.17.112. The added 1 keeps the second part between
  // 1 and 128.
  const unsigned pid = static_cast<unsigned>(getpid());
  // 127.1.0.0 and up: clear of 127.0.0.x, which other tests name as printers.
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

std::unique_ptr<sim::PrinterSimulator> StartPrinter(const std::string& script, const std::string& address,
                                                    std::uint16_t port) {
  sim::PrinterSimulator::Options options;
  // The folder carries the address, so simulators on different addresses keep apart under one
  // system root.
  options.folder = ktr::SystemRoot() / ("sim-" + address);
  options.address = address;
  options.port = port;
  options.script = sim::ParseScript(script);
  auto printer = std::make_unique<sim::PrinterSimulator>(std::move(options));
  printer->Start();
  return printer;
}

}  // namespace ktr::utiltest
