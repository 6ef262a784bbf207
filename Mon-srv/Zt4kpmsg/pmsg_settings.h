// The message client's settings in the registry: the keys it reads and
// writes, the panel options, the log settings, the servers it is told
// about, and the per-user server lists.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace zt4kpmsg {

// HKLM: the service's install key (its presence means the service is installed).
inline constexpr char16_t kServiceInstallKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4";
// HKLM: the service's settings ("PortNumber").
inline constexpr char16_t kServiceSettingsKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM";
// HKLM: the default message server ("WebMessageServer").
inline constexpr char16_t kWebClientKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL";
// HKLM and HKCU: the client's own settings.
inline constexpr char16_t kClientKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\C0A4\\ZT4KPMSG";
inline constexpr char16_t kRegisteredListKey[] = u"Registered MsgServer List";
inline constexpr char16_t kRecentListKey[] = u"Recent MsgServer List";

// Panel options (two REG_DWORD values under HKCU's client key).
struct PanelOptions {
  DWORD panel = 15;  // QSMsgPanel
  DWORD button = 1;  // QSMsgButton
};
inline constexpr DWORD kPanelToTray = 0x1;
inline constexpr DWORD kPanelBeep = 0x2;
inline constexpr DWORD kPanelAutoStart = 0x4;
inline constexpr DWORD kPanelAutoMinimised = 0x8;
inline constexpr DWORD kPanelTopmost = 0x10;
inline constexpr DWORD kPanelToFront = 0x20;
inline constexpr DWORD kPanelRestoreOnArrival = 0x40;
inline constexpr DWORD kButtonShowList = 0x1;

// A missing key or value keeps the default; another failure is returned.
LSTATUS ReadPanelReg(PanelOptions& options);
LSTATUS WrtPanelReg(const PanelOptions& options);
LSTATUS WrtUserRegValue(const char16_t* name, DWORD type, const BYTE* data, DWORD size);

// "PortNumber" of the service (absent: 0).
LSTATUS ReadServicePort(DWORD& port);
// "WebMessageServer" (at most 512 bytes); empty when absent.
LSTATUS ReadWebMessageServer(std::u16string& name);
// "CurrentMsgServer" (at most 128 bytes, blanks trimmed); none when absent.
LSTATUS ReadCurrentServerName(std::optional<std::u16string>& name);
LSTATUS WriteCurrentServerName(const std::u16string& name);
// "MsgGetWaitCount": 0, above 600 or absent give 60.
DWORD ReadMsgGetWaitCount();
// "VersionLevel" of the install key (at most 64 bytes).
LSTATUS ReadVersionLevel(std::u16string& text);
// "PanelPlacement": left, top, right, bottom.
struct Placement {
  LONG left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<Placement> ReadPanelPlacement();
LSTATUS WritePanelPlacement(const Placement& p);

// A DWORD of HKLM's client key: the value, else "Default <name>", else the default.
DWORD ReadClientDword(const std::u16string& name, DWORD defaultValue);

// One stored server list: names and address texts, index 01 first.
struct StoredServer {
  std::u16string name;
  std::optional<std::u16string> address;
};
inline constexpr std::size_t kMaxStoredServers = 32;
// Reads the subkey (a missing subkey gives an empty list). Values missing,
// too long or not REG_SZ are skipped; another failure is returned.
LSTATUS ReadStoredServerList(const char16_t* subkey, std::vector<StoredServer>& out);
// Writes the list densely from index 01 (at most 32) and deletes the values
// of the indexes behind it.
LSTATUS WriteStoredServerList(const char16_t* subkey, const std::vector<StoredServer>& list);

// Blanks (ASCII and ideographic) trimmed at both ends.
std::u16string TrimBlanks(std::u16string_view text);
// Equal without regard to case (ASCII and full-width Latin letters).
bool SameName(std::u16string_view a, std::u16string_view b);
// Orders two names without regard to case (as SameName folds them): <0, 0 or >0.
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace zt4kpmsg
