// Event message files: the texts that a reader of the event log shows for
// the records of a source.
//
// A source's key below HKLM
// "SYSTEM\CurrentControlSet\Services\EventLog\Application" names its
// message file in "EventMessageFile" (REG_EXPAND_SZ or REG_SZ; a Windows
// path, with "%SystemRoot%" or "%windir%" standing for the Windows folder). Windows keeps the texts in a message-table resource of
// that file; here a message file is a library that exports
// kEventMessageEntry, which answers the text of a full event identifier
// (UTF-8; "%1" to "%99" stand for the insertion strings, "%%" for a percent
// sign, "%n" for a line break), or null when it has none.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/eventlog.h"

extern "C" {
using EventMessageTextProc = const char* (*)(std::uint32_t eventId);
}
inline constexpr char kEventMessageEntry[] = "KtrEventMessageText";

namespace ktr::eventlog {

// The key of a source's registration.
std::u16string SourceKeyPath(std::u16string_view source);

// A text with its insertion strings in place: "%1" to "%99" become the
// strings, "%%" a percent sign, "%n" a line break; a place whose string the
// record lacks stays as written.
std::string FormatEventText(std::string_view text, const std::vector<std::string>& strings);

// The message files of the sources, each loaded once while the object lives.
class EventTexts {
 public:
  EventTexts();
  ~EventTexts();
  EventTexts(const EventTexts&) = delete;
  EventTexts& operator=(const EventTexts&) = delete;

  // The record's text with its insertion strings; nothing when its source
  // names no message file, the file cannot be loaded or has no text for the
  // identifier.
  std::optional<std::string> Of(const Record& record);

 private:
  struct File;
  std::map<std::u16string, std::shared_ptr<File>> bySource_;
};

}  // namespace ktr::eventlog
