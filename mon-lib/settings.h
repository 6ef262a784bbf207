// The port's settings from the registry: the Common key and the port key.
#pragma once
#include <span>
#include <string_view>

#include "mon-lib/monitor.h"

namespace ktr::mon {

void ReadRegAll(PortInfo* port, const char16_t* portName);
void ReadCommonReg(PortInfo* port, REGKEY key);
void ReadPortReg(PortInfo* port, REGKEY key, DWORD* flags);
// Event 1000 for a key or value the readers did not read (label at most 31
// characters); a refused text, when given, stands in the second insertion string.
void ReportRegReadError(const char* label, DWORD error, std::u16string_view refused = {});
// A setting that names a program, a library or their folder is used only
// when it is an absolute Windows path (ktr::IsAbsoluteWindowsPath); another
// text is refused with event 1000 (the value name as its label, error 161,
// the text itself) and false.
bool CheckCodePath(const char* valueName, std::u16string_view path);

inline constexpr DWORD kChgPrtValidOffFlag = 0x2000;

// A port kind's own values: the GR kind's banner paper and paper-out values
// are not read, defaulted nor written for the J kind (port kind 1), and its
// paper width "R22XXPrtPaperWidth" only for it.
bool KindHasValue(WORD portKind, std::u16string_view name);

// The range a setting's value is held to, whichever way the value comes:
// read from the registry or taken from a configuration record (whose zeros
// would otherwise become a receive time-out of 0 seconds, an automatic
// continue after 0 seconds, ...). One row a limited value, named as in the
// registry; the field is the CommonSetting or the PortSetting one.
struct SettingRange {
  std::u16string_view name;
  DWORD CommonSetting::*common;
  DWORD PortSetting::*port;
  DWORD (*hold)(DWORD value);  // the value kept for the value given
};
std::span<const SettingRange> SettingRanges();
// The value kept for `value` of the setting `name` (a value without a range: as given).
DWORD HoldToRange(std::u16string_view name, DWORD value);
// Holds every limited field of a port's settings to its range.
void HoldToRanges(CommonSetting& common, PortSetting& port);

}  // namespace ktr::mon
