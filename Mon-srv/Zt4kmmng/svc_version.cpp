#include "Mon-srv/Zt4kmmng/svc_version.h"

#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace zt4k {
namespace {

// The Windows version the platform layer stands for.
constexpr unsigned kMajor = 10, kMinor = 0, kBuild = 0;
constexpr unsigned short kSpMajor = 0, kSpMinor = 0, kProductType = 1, kSuiteMask = 0;

#if defined(__x86_64__)
constexpr const char* kArchitecture = "x64";
#elif defined(__i386__)
constexpr const char* kArchitecture = "x86";
#else
constexpr const char* kArchitecture = "???";
#endif

std::string ReadInstallText(const char* name, const std::string& fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  char buf[64] = {};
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
  std::snprintf(buf, sizeof buf, "Win Ver=%u.%u.%u[%s], SP=%hu.%hu, Type=%hu, Suite=0x%04hx, NX=%s %s", kMajor, kMinor,
                kBuild, kArchitecture, kSpMajor, kSpMinor, kProductType, kSuiteMask, version.c_str(), update.c_str());
  std::string text(buf);
  if (text.size() > 158) text.resize(158);
  return text;
}

std::string OsVerText() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Win%u.%u SP%hu.%hu", kMajor, kMinor, kSpMajor, kSpMinor);
  return buf;
}

}  // namespace zt4k
