/*
 * Loads the service's settings from one registry key into SvcSettings. ReadSvcReg first resets the
 * structure to its built-in values, then reads the "Default " names and after them the plain
 * names. The small readers write to their target just when the value is present and well-formed,
 * and this is what makes the layering work: a missing or unusable value leaves the earlier layer
 * in place. Afterwards the stack size and address family are brought into their allowed ranges.
 */
#include "Mon-srv/Zt4kmmng/svc_settings.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace zt4k {
namespace {

// RAII for an open key.
class Key {
 public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  // For one RegOpenKeyExA call per object: a second open would overwrite the handle and the first
  // would not be closed.
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A REG_DWORD overwrites the target only when present and 4 bytes long.
void ReadDword(HKEY key, const std::string& name, DWORD& target) {
  DWORD type = 0;
  // Read into a local, so a value of the wrong size or type cannot leave the target half written.
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
      size == sizeof value && type == REG_DWORD)
    target = value;
}

// Four bytes of any type (the IPv4 address setting).
void ReadFourBytes(HKEY key, const std::string& name, DWORD& target) {
  DWORD type = 0;
  BYTE value[4] = {};
  DWORD size = sizeof value;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, value, &size) == ERROR_SUCCESS && size == sizeof value)
    std::memcpy(&target, value, sizeof value);
}

// A REG_SZ of at most capacity - 1 bytes; a longer one keeps the earlier text.
void ReadText(HKEY key, const std::string& name, std::string& target, DWORD capacity) {
  std::string buf(capacity, '\0');
  DWORD type = 0;
  DWORD size = capacity;
  // A value larger than the buffer makes the query fail, and the target keeps its text.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return;
  buf.resize(std::min<DWORD>(size, capacity));
  const auto nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  // Refuses a value that fills the buffer without a terminator. With a capacity of 32, 31
  // characters and a null pass, while 32 characters without one do not.
  if (buf.size() >= capacity) return;
  target = buf;
}

// A REG_MULTI_SZ: its texts (none when the value is missing or of another type).
std::vector<std::string> ReadTexts(HKEY key, const std::string& name) {
  DWORD type = 0, size = 0;
  // The first call asks for the type and size alone, so the buffer can be sized and the limit
  // applied before anything is read.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ ||
      size == 0 || size > kMaxPeerListBytes)
    return {};
  std::string buf(size, '\0');
  // If the value has grown since the size was asked for, this call fails and the list is empty.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return {};
  buf.resize(std::min<std::size_t>(size, buf.size()));
  std::vector<std::string> out;
  for (std::size_t at = 0; at < buf.size();) {
    // A last text without a terminator ends at the buffer's end. The bytes a, 0, b, c, 0, 0 give
    // "a" and "bc"; the empty text after them is skipped.
    const std::size_t end = std::min(buf.find('\0', at), buf.size());
    if (end > at) out.emplace_back(buf.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

constexpr DWORD kLogPathCapacity = 260;
constexpr DWORD kAdminHostCapacity = 32;

}  // namespace

bool ReadSvcReg(SvcSettings& s, LONG& registryError) {
  s = SvcSettings{};
  Key key;
  registryError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out());
  if (registryError != ERROR_SUCCESS) return false;
  const HKEY k = key.get();

  // ReadDword needs a DWORD target and PortNumber is a WORD, so the port goes through a local that
  // starts from the built-in value.
  DWORD port = s.PortNumber;
  // The order gives the precedence: with "Default Mode" 3 and no "Mode" the result is 3, with
  // "Mode" 1 as well it is 1, and with neither the built-in 2 stays.
  for (const std::string prefix : {"Default ", ""}) {
    const bool defaults = !prefix.empty();
    ReadDword(k, prefix + "MsgMngFileSize", s.MsgMngFileSize);
    ReadDword(k, prefix + "PortNumber", port);
    ReadDword(k, prefix + "Mode", s.Mode);
    ReadDword(k, prefix + "QSMode", s.QSMode);
    ReadDword(k, prefix + "EventLogMode", s.EventLogMode);
    ReadDword(k, prefix + "ClientEnv", s.ClientEnv);
    ReadDword(k, prefix + "LogMode", s.LogMode);
    if (defaults) {
      ReadDword(k, "Default MsgReplyWaitTime", s.MsgReplyWaitTime);
      ReadText(k, "Default LogPath", s.LogPath, kLogPathCapacity);
      ReadDword(k, "Default LogFileSize", s.LogFileSize);
    } else {
      ReadText(k, "LogPath", s.LogPath, kLogPathCapacity);
      ReadDword(k, "LogFileSize", s.LogFileSize);
      ReadDword(k, "TimeOut", s.TimeOut);  // no "Default" value exists for it
      ReadDword(k, "OpenTimeOut", s.OpenTimeOut);
      ReadText(k, "AdminHost", s.AdminHost, kAdminHostCapacity);
      ReadFourBytes(k, "AdminIpAdr", s.AdminIpAdr);
      ReadDword(k, "MsgReplyWaitTime", s.MsgReplyWaitTime);
    }
  }
  s.PortNumber = static_cast<WORD>(port);

  ReadDword(k, "ThreadStackSize", s.ThreadStackSize);
  // A size above the limit falls back to 0, and then the reservation flag below is left out too;
  // exactly 0x100000 is still accepted.
  if (s.ThreadStackSize > kMaxThreadStackSize) s.ThreadStackSize = 0;
  s.threadCreationFlags = s.ThreadStackSize != 0 ? kStackSizeParamIsAReservation : 0;

  ReadDword(k, "address_family", s.address_family);
  if (s.address_family != kFamilyAny && s.address_family != kFamilyIPv4 && s.address_family != kFamilyIPv6)
    s.address_family = kFamilyAny;
  ReadDword(k, "IPv6_priority", s.IPv6_priority);
  s.PeerServers = ReadTexts(k, "PeerServers");
  return true;
}

}  // namespace zt4k
