// The web alarm pages: three files that a browser uses to reach the message
// service carry its TCP port and the product's version level as literal
// text. At each start the service brings both values up to date, writing a
// file only when a value differs.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zt4k {

inline constexpr const char* kComponentKey = "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4";
inline constexpr const char* kAlarmFiles[] = {"\\alarmer\\default.js", "\\alarmer\\default.htm",
                                              "\\alarmer\\default2.htm"};
inline constexpr DWORD kErrorNotFound = 1168;

// Rewrites the three files in the ComponentPath folder; false with the
// Win32 error (also the last error), a missing key or ComponentPath value
// included.
bool UpdateAlarmPages(WORD port, DWORD& error);

// The position of the opening quote of the port value, if any.
std::optional<std::size_t> FindScriptPort(std::string_view text);
std::optional<std::size_t> FindPagePort(std::string_view text);

// Each: 0 or the Win32 error. `file` is a Windows path.
DWORD RewriteAlarmPort(const std::string& file, WORD port);
DWORD RewriteAlarmVersion(const std::string& file);

}  // namespace zt4k
