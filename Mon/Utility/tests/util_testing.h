// What the utility commands' tests share: the install folder, files at
// Windows paths of the system root, a run of a built command, and a printer
// simulator on an address of the test's own.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"
#include "platform/testing/child_program.h"
#include "sim/printer_sim.h"

namespace ktr::utiltest {

// HKLM "SOFTWARE\Halvern\Install\Quillstream/NX" "Directory".
void SetInstallDirectory(std::u16string_view directory = u"C:\\KTR");

// Registry values under HKLM (the key is made when missing).
void SetText(std::u16string_view key, std::u16string_view name, std::u16string_view text);
void SetDword(std::u16string_view key, std::u16string_view name, DWORD value);
// "<none>" when the value is missing or of another type.
std::u16string ReadText(std::u16string_view key, std::u16string_view name);
std::optional<DWORD> ReadDword(std::u16string_view key, std::u16string_view name);

// The POSIX path of a Windows path inside the system root.
std::filesystem::path Win(std::string_view windowsPath);
// Writes the bytes, making the folders first.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Runs a built command of the install folder (build/bin) to its end.
ktr::testing::ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args);

// A loopback address of this test process alone (127.x.y.z from its process
// id), so that a simulator may listen on the printers' fixed port 9313 while
// other tests run beside it.
std::string OwnLoopbackAddress();

// A printer simulator on that address and port.
std::unique_ptr<sim::PrinterSimulator> StartPrinter(const std::string& script, const std::string& address,
                                                    std::uint16_t port = 9313);

}  // namespace ktr::utiltest
