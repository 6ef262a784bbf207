/*
 * Turns an event record into readable text: the source name leads to a registry value, the value
 * to a library, and the library's exported function to a template whose places take the record's
 * strings. EventTexts::Of drives that path and keeps its result in bySource_ under the lower-cased
 * source name, failures included. No lock guards that map, so calls on one object must not
 * overlap.
 */
#include "platform/eventlog/message_file.h"

#include <cctype>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"

namespace ktr::eventlog {

struct EventTexts::File {
  HMODULE module = nullptr;
  EventMessageTextProc text = nullptr;
  // The text function lives in the module, so the module stays loaded as long as the entry in
  // bySource_ does.
  ~File() {
    if (module) FreeLibrary(module);
  }
};

namespace {

constexpr std::u16string_view kApplicationLog = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  // Only A to Z are folded; other letters must match exactly.
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// "%SystemRoot%" and "%windir%" (any case) at the start stand for the Windows folder.
std::u16string ExpandWindowsFolder(std::u16string path) {
  for (std::u16string_view variable : {u"%systemroot%", u"%windir%"}) {
    if (path.size() >= variable.size() && Lower(std::u16string_view(path).substr(0, variable.size())) == variable)
      return u"C:\\Windows" + path.substr(variable.size());
  }
  return path;
}

// The source's "EventMessageFile"; empty when it has none.
std::u16string MessageFileOf(std::u16string_view source) {
  HKEY key = nullptr;
  const std::u16string path = SourceKeyPath(source);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char16_t value[520] = {};
  // The size held back by one character keeps the zeroed buffer terminated. A value that does not
  // fit makes the query fail and counts as no message file.
  DWORD type = 0, size = sizeof value - sizeof(char16_t);
  const LSTATUS r =
      RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // The size comes back in bytes and may count the terminator, which the loop below strips.
  std::u16string file(value, size / sizeof(char16_t));
  while (!file.empty() && file.back() == u'\0') file.pop_back();
  // A list of files ("a.dll;b.dll") names the first here.
  if (const auto semicolon = file.find(u';'); semicolon != std::u16string::npos) file.resize(semicolon);
  return ExpandWindowsFolder(file);
}

}  // namespace

std::u16string SourceKeyPath(std::u16string_view source) { return std::u16string(kApplicationLog) + std::u16string(source); }

std::string FormatEventText(std::string_view text, const std::vector<std::string>& strings) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char next = text[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next == 'n') {
      out += '\n';
      ++i;
    } else if (next >= '1' && next <= '9') {
      std::size_t n = static_cast<std::size_t>(next - '0');
      std::size_t end = i + 2;
      // At most two digits are taken: "%123" is place 12 followed by a plain "3".
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        n = n * 10 + static_cast<std::size_t>(text[end] - '0');
        ++end;
      }
      // The first digit is 1 to 9, so n is at least 1 and n - 1 cannot wrap. With three strings,
      // "%10" stays "%10".
      if (n <= strings.size())
        out += strings[n - 1];
      else
        out.append(text.substr(i, end - i));
      // The loop's own increment then lands on end.
      i = end - 1;
    } else {
      // Only the percent sign goes out here; the next round copies the character after it, so "%x"
      // stays "%x".
      out += c;
    }
  }
  return out;
}

EventTexts::EventTexts() = default;
EventTexts::~EventTexts() = default;

std::optional<std::string> EventTexts::Of(const Record& record) {
  const std::u16string source = Lower(record.SourceName);
  auto found = bySource_.find(source);
  if (found == bySource_.end()) {
    // The entry is stored even when no path, library or export is found, so later records of that
    // source get nothing without another registry read or load.
    auto file = std::make_shared<File>();
    const std::u16string path = MessageFileOf(record.SourceName);
    if (!path.empty()) file->module = LoadLibraryW(path.c_str());
    if (file->module)
      file->text = reinterpret_cast<EventMessageTextProc>(GetProcAddress(file->module, kEventMessageEntry));
    found = bySource_.emplace(source, std::move(file)).first;
  }
  const File& file = *found->second;
  if (!file.text) return std::nullopt;
  const char* text = file.text(record.EventID);
  if (!text) return std::nullopt;
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < record.Strings.size(); ++i) strings.push_back(record.StringUtf8(i));
  return FormatEventText(text, strings);
}

}  // namespace ktr::eventlog
