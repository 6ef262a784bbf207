// What every stand-in for an outside component shares: its call log and its
// settings, both in the system root's folder "outside".
//
// Log: <root>/outside/<library>.log, one line a call, fields separated by a
// tab: the entry name, its arguments as text, and last its result. Texts are
// written as UTF-8; a tab or line break inside a field becomes a blank.
// Settings: the ini file <root>/outside/<library>.ini, section [<library>].
// Every export runs its body through Guarded.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/barrier.h"
#include "platform/base/last_error.h"
#include "platform/base/types.h"

namespace ktr::outside {

// <root>/outside (created when missing).
std::filesystem::path Folder();
std::filesystem::path LogPath(std::string_view library);
std::filesystem::path SettingsPath(std::string_view library);

// Appends one line to the library's log (one write, so that processes that
// share a log do not mix their lines).
void LogCall(std::string_view library, std::initializer_list<std::string_view> fields);
// The same for a list of fields made at run time.
void LogCall(std::string_view library, std::span<const std::string> fields);

// A field for the log that keeps line breaks, tabs and backslashes visible
// and reversible: "\\", "\n", "\r", "\t".
std::string EscapeField(std::string_view text);

// A number of the library's settings, or fallback when it is not set.
int SettingInt(std::string_view library, const char* key, int fallback);
// A text of the library's settings as the file holds it (code page 932), or
// empty.
std::string SettingAnsi(std::string_view library, const char* key);

// Runs the body of an exported entry: an exception that escapes it becomes
// the entry's failed result with the Windows error (8 out of memory, else
// 574) in the thread's last error.
using ktr::Guarded;

// For tests of the callers' and the stand-ins' failure paths: with the
// setting "Throw" not 0 every entry of the library throws inside.
void ThrowWhenAsked(std::string_view library);

}  // namespace ktr::outside
