/*
 * Classifies the running Windows system and describes it in text, from version queries and
 * registry values read afresh on each call. OsKindOf turns a version record into a class word;
 * GetOsKind feeds it and adds what only the registry knows, and GetComponentPath uses the result
 * to decide whether its folder applies at all. The descriptive texts are formatted narrow and then
 * widened, and the ANSI product text is converted back from the wide one. The only state kept
 * between calls is the record behind MonitorVersionTexts.
 */
#include "mon-lib/env.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/handles.h"
#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/system.h"
#include "platform/registry/registry.h"

namespace ktr::mon {
namespace {

// Reads a REG_SZ value of the install key into a text of at most maxBytes.
std::u16string InstallValue(HKEY key, const char16_t* name, DWORD maxBytes) {
  // One zeroed unit more than the query may fill, so a value stored without a terminator still
  // ends: 64 bytes give 33 units, of which at most 32 are written.
  std::u16string buf(maxBytes / 2 + 1, u'\0');
  DWORD size = maxBytes;
  DWORD type = 0;
  // A value longer than maxBytes fails the query too, so it comes back empty and not cut.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return {};
  buf.resize(std::min<std::size_t>(size / 2, buf.size()));
  return std::u16string(TextOf(buf.c_str(), buf.size()));
}

}  // namespace

OSVERSIONINFOEXW GetOsVersion() {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  // A fresh record, because v already carries its size and would not be all zero.
  if (!GetVersionExW(&v)) return OSVERSIONINFOEXW{};
  return v;
}

DWORD OsKindOf(const OSVERSIONINFOEXW& v) {
  // Matters only for 5.2 and 6.0: a 5.2 workstation shares 0x20000080 with 5.1, while a 5.2 server
  // gets 0x20000100.
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return v.dwMinorVersion == 0 ? 0x10000001 : 0x10000002;
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  switch (v.dwMajorVersion) {
    case 3: return 0x20000010;
    case 4: return 0x20000020;
    case 5:
      if (v.dwMinorVersion == 0) return 0x20000040;
      if (v.dwMinorVersion == 1) return 0x20000080;
      if (v.dwMinorVersion == 2) return workstation ? 0x20000080 : 0x20000100;
      return kOsOtherNt;
    case 6:
      if (v.dwMinorVersion == 0) return workstation ? 0x20000200 : 0x20000400;
      return kOsOtherNt;
    default:
      return kOsOtherNt;
  }
}

namespace {

// NT 4.0 with the Terminal Server product suite: its first text is exactly
// "Terminal Server". False with the last error when the key or the value
// (other than a missing value) cannot be read.
bool TerminalServerSuite(bool& terminal) {
  terminal = false;
  RegKey key;
  if (LSTATUS e = key.Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", KEY_READ);
      e != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(e));
    return false;
  }
  // The query may fill 512 bytes, which is 256 units; the last unit stays zero.
  char16_t suite[257] = {};
  DWORD type = 0, size = 512;
  const LSTATUS r = RegQueryValueExW(key.get(), u"ProductSuite", nullptr, &type, reinterpret_cast<BYTE*>(suite), &size);
  // A missing value is a normal answer: the call succeeds and terminal stays false.
  if (r == ERROR_FILE_NOT_FOUND) return true;
  if (r != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(r));
    return false;
  }
  terminal = TextOf(suite, 256) == u"Terminal Server";
  return true;
}

}  // namespace

DWORD GetOsKind() {
  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof basic;
  if (!GetVersionExW(&basic)) return 0;
  // For versions that skip the extended query the product type stays 0, which is harmless because
  // OsKindOf does not use it for them.
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = basic.dwMajorVersion;
  v.dwMinorVersion = basic.dwMinorVersion;
  v.dwPlatformId = basic.dwPlatformId;
  // The product type tells 5.2 and 6.0 apart; only they need the extended record.
  if (basic.dwPlatformId == VER_PLATFORM_WIN32_NT &&
      (basic.dwMajorVersion >= 6 || (basic.dwMajorVersion == 5 && basic.dwMinorVersion >= 2)) && !GetVersionExW(&v))
    return 0;
  DWORD kind = OsKindOf(v);
  if (kind == 0x20000020) {
    bool terminal = false;
    // If the suite cannot be read, the plain NT 4.0 word is still returned; with the suite found
    // it becomes 0xA0000020.
    if (!TerminalServerSuite(terminal)) return kind;
    if (terminal) kind |= 0x80000000u;
  }
  return kind;
}

bool GetComponentPath(char16_t* buffer, DWORD sizeBytes) {
  // This comes before the argument check, so on the other classes the call succeeds with the
  // buffer untouched, even a null one. True alone does not mean that a path was stored.
  if ((GetOsKind() & OsKindMask::Nt2000Test) != OsKindMask::OtherNt) return true;
  if (!buffer || sizeBytes < 2) return false;
  std::memset(buffer, 0, sizeBytes);
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kComponentKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = sizeBytes - 2;  // keep room for the terminator
  LSTATUS r = RegQueryValueExW(key.get(), u"ComponentPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  key.reset();
  if (r != ERROR_SUCCESS) {
    // Leaves an empty text whatever the failed query put into the buffer.
    std::memset(buffer, 0, sizeBytes);
    return false;
  }
  return true;
}

bool EnumVersionLevel(char16_t* versionLevel, char16_t* updateLevel, DWORD* updateFromOldVer) {
  // The defaults are set before the key is opened, so they hold on failure as well. The update
  // level gets no default: it keeps the caller's content unless the value is found.
  CopyText(versionLevel, 16, u"V00L00");
  *updateFromOldVer = 1;
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  for (DWORD index = 0;; ++index) {
    char16_t name[261] = {};
    BYTE data[522] = {};
    // Set again for each value, since the call overwrites both sizes with the lengths it found.
    // They are smaller than the arrays, which keeps a zero behind the name and the data.
    DWORD nameChars = 260, dataBytes = 520, type = 0;
    LSTATUS r = RegEnumValueW(key.get(), index, name, &nameChars, nullptr, &type, data, &dataBytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    // Values met before the failure stay stored, so the outputs can be partly filled when this
    // returns false.
    if (r != ERROR_SUCCESS) return false;
    std::u16string_view n(name, nameChars);
    auto text = [&] { return TextOf(reinterpret_cast<const char16_t*>(data), dataBytes / 2); };
    if (n == u"VersionLevel")
      CopyText(versionLevel, 16, text().substr(0, 15));
    else if (n == u"UpdateLevel")
      CopyText(updateLevel, 16, text().substr(0, 15));
    else if (n == u"UpdateFromOldVer")
      std::memcpy(updateFromOldVer, data, std::min<DWORD>(4, dataBytes));
  }
  return key.Close() == ERROR_SUCCESS;
}

std::size_t GetOsVerText(char16_t* buffer, DWORD chars) {
  const OSVERSIONINFOEXW v = GetOsVersion();
  char buf[64];
  std::snprintf(buf, sizeof buf, "Win%u.%u SP%hu.%hu", v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor,
                v.wServicePackMinor);
  std::u16string w = ktr::AnsiToWide(buf);
  if (!buffer || chars == 0) return 0;
  CopyText(buffer, chars, w);
  // Measured in the buffer, so a cut text reports its cut length.
  return TextOf(buffer, chars).size();
}

std::size_t GetOsProductText(char16_t* buffer, DWORD chars) {
  std::u16string version, update;
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_READ) == ERROR_SUCCESS) {
    version = InstallValue(key.get(), u"VersionLevel", 64);
    update = InstallValue(key.get(), u"UpdateLevel", 64);
  }
  // Covers a missing key as well as a missing, empty or overlong value; the update level simply
  // stays empty.
  if (version.empty()) version = u"V00L00";
  const OSVERSIONINFOEXW v = GetOsVersion();
  char buf[400];
  std::snprintf(buf, sizeof buf, "Win Ver=%u.%u.%u[%s], SP=%hu.%hu, Type=%hu, Suite=0x%04hx, NX=%s %s",
                v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, ktr::ArchitectureText(), v.wServicePackMajor,
                v.wServicePackMinor, static_cast<WORD>(v.wProductType), v.wSuiteMask,
                ktr::WideToAnsi(version).c_str(), ktr::WideToAnsi(update).c_str());
  if (!buffer || chars == 0) return 0;
  CopyText(buffer, chars, ktr::AnsiToWide(buf));
  return TextOf(buffer, chars).size();
}

std::size_t GetOsProductTextA(char* buffer, DWORD bytes) {
  if (!buffer || bytes == 0) return 0;
  // Limits the result to 159 units before conversion, however large the caller's buffer is.
  char16_t wide[160];
  GetOsProductText(wide, 160);
  std::string ansi = ktr::WideToAnsi(TextOf(wide, 160));
  ansi.resize(ktr::AnsiCutLength(ansi, bytes - 1));
  std::memcpy(buffer, ansi.data(), ansi.size());
  buffer[ansi.size()] = '\0';
  return ansi.size();
}

DWORD AppendText(char16_t* dest, DWORD capacityBytes, const char16_t* text) {
  if (!dest || !text) return ERROR_INVALID_PARAMETER;
  const std::size_t capacity = capacityBytes / 2;
  std::size_t n = 0;
  while (n < capacity && dest[n]) ++n;
  // Also catches a destination with no terminator within its capacity: n then equals capacity, and
  // nothing is written. Past this check n + 1 is at most capacity, so the subtraction for room
  // cannot wrap.
  if (capacityBytes < 2 * n + 2) return ERROR_INSUFFICIENT_BUFFER;
  std::u16string_view add = TextOf(text);
  std::size_t room = capacity - n - 1;
  // With 20 bytes and 5 units present, room is 4: appending 6 units copies 4, ends the text at
  // index 9 and returns ERROR_INSUFFICIENT_BUFFER with the destination changed.
  std::size_t take = std::min(room, add.size());
  std::memcpy(dest + n, add.data(), take * 2);
  dest[n + take] = u'\0';
  return take == add.size() ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
}

VersionTexts& MonitorVersionTexts() {
  // Zeroed before first use and shared by all callers, who fill and read it through the same
  // reference.
  static VersionTexts texts{};
  return texts;
}

}  // namespace ktr::mon
