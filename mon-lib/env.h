// What the monitor knows of the machine it runs on: the OS class word, the
// component folder, the installed version texts, the texts that describe the
// system in trace files, host and address tests, and a bounded append.
#pragma once
#include <cstddef>
#include <string>

#include "platform/base/system.h"
#include "platform/base/types.h"

namespace ktr::mon {
struct PortInfo;
}

namespace ktr::mon {

// OS class words.
inline constexpr DWORD kOsOtherNt = 0x20000000;

// The version record of this system (GetVersionExW, the extended record; all
// zero when the query fails).
OSVERSIONINFOEXW GetOsVersion();
// The OS class word of a version record (the Terminal Server bit of NT 4.0
// aside, which comes from the registry): 0 for an unknown platform.
DWORD OsKindOf(const OSVERSIONINFOEXW& version);

// The OS class word of this system: what OsKindOf says of its version, with
// bit 0x80000000 on NT 4.0 when its product suite is "Terminal Server"; 0
// when the version query fails (the last error set).
DWORD GetOsKind();
// The component folder ("ComponentPath"); size in bytes. True when read or
// not used on this OS class.
bool GetComponentPath(char16_t* buffer, DWORD sizeBytes);
// Version and update level texts (16 units each) and the "UpdateFromOldVer"
// word; true when the install key was read to its end.
bool EnumVersionLevel(char16_t* versionLevel, char16_t* updateLevel, DWORD* updateFromOldVer);
// The texts that describe the system, cut to the buffer; their length.
std::size_t GetOsVerText(char16_t* buffer, DWORD chars);
std::size_t GetOsProductText(char16_t* buffer, DWORD chars);
std::size_t GetOsProductTextA(char* buffer, DWORD bytes);

// Whether a host name names this computer (its own name in any letter case,
// or an address of its own); Failed with the Windows Sockets error as the
// last error.
enum class HostCheck { ThisComputer, Another, Failed };
HostCheck IsLocalHost(const char* name);
// The address family of a numeric address text: 2 (IPv4), 23 (IPv6), or 0
// when the text is no numeric address.
int ProbeAddrFamily(const char16_t* text);
// Appends what fits of `text`; 0 when all of it fitted, else 122.
DWORD AppendText(char16_t* dest, DWORD capacityBytes, const char16_t* text);

// The address of the computer that submitted a job: when the print client
// resolves to `address` (dotted IPv4, at least 22 bytes), the job's machine
// name's last address replaces it. False after a traced failure (a name that
// does not resolve leaves its Windows Sockets error in *wsaError).
bool GetCltIP(PortInfo* port, char* address, int* wsaError, HANDLE printer, DWORD jobId);
// The job's machine name (256 bytes) when it resolves; false with the last
// error otherwise.
bool GetJobMachineName(char* out, HANDLE printer, DWORD jobId);
// Whether two host names or addresses name one computer (they resolve to a
// common IPv4 address); false when either does not resolve.
bool NamesSameHost(const std::string& a, const std::string& b);

// The version texts read at monitor start for the "StartKlor " line.
struct VersionTexts {
  char16_t VersionLevel[16];
  char16_t UpdateLevel[16];
  DWORD UpdateFromOldVer;
};
VersionTexts& MonitorVersionTexts();

}  // namespace ktr::mon
