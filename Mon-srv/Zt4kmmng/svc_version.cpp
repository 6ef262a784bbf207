/*
 * Builds two one-line descriptions of the running system, a long one that joins Windows numbers,
 * architecture and two texts from the registry, and a short one with version and service pack
 * alone. Both ask Windows afresh on each call and keep nothing between calls. Neither reports an
 * error: a failed query shows up as zeros or as the fallback text.
 */
#include "Mon-srv/Zt4kmmng/svc_version.h"

#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/registry/registry.h"

namespace zt4k {
namespace {

// The Windows version the platform gives every program of the suite.
OSVERSIONINFOEXW Version() {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  // Clears the whole record again on failure, so the texts print zeros.
  if (!GetVersionExW(&v)) v = OSVERSIONINFOEXW{};
  return v;
}

std::string ReadInstallText(const char* name, const std::string& fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  char buf[64] = {};
  // Holds back one byte of the zeroed buffer, so a value stored without its terminator still ends
  // in a zero. A value over 63 bytes fails the query and gives the fallback.
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return fallback;
  return std::string(buf);
}

}  // namespace

std::string OsProductText() {
  const std::string version = ReadInstallText(ktr::kInstallVersionLevelValue, "V00L00");
  const std::string update = ReadInstallText(ktr::kInstallUpdateLevelValue, "");
  char buf[256];
  const OSVERSIONINFOEXW v = Version();
  std::snprintf(buf, sizeof buf, "Win Ver=%u.%u.%u[%s], SP=%hu.%hu, Type=%hu, Suite=0x%04hx, NX=%s %s",
                v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, ktr::ArchitectureText(), v.wServicePackMajor,
                v.wServicePackMinor, static_cast<unsigned short>(v.wProductType), v.wSuiteMask, version.c_str(),
                update.c_str());
  std::string text(buf);
  // Cuts from the end, so the update level is lost first.
  if (text.size() > 158) text.resize(158);
  return text;
}

std::string OsVerText() {
  char buf[64];
  const OSVERSIONINFOEXW v = Version();
  std::snprintf(buf, sizeof buf, "Win%u.%u SP%hu.%hu", v.dwMajorVersion, v.dwMinorVersion, v.wServicePackMajor,
                v.wServicePackMinor);
  return buf;
}

}  // namespace zt4k
