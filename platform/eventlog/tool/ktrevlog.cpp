// ktrevlog: lists the event log's records.
//
//   ktrevlog [list] [--source NAME] [--id N] [--since TIME] [--until TIME] [--after RECORD]
//
// --id takes a decimal or 0x-hexadecimal number: up to 0xFFFF it matches the
// low word of the identifier (the number a reader knows the event by), above
// it the whole identifier. TIME is "YYYY-MM-DD[ HH:MM[:SS]]" or the same with
// "T" in place of the blank, in local time, or UTC with a trailing "Z"; or
// "@<seconds since 1970>". Output is UTF-8: one head line per record, the
// record's text when its source's message file has one, then its insertion
// strings and its binary data in hexadecimal.
//
// A KTR_ROOT that names no folder is an error (a mistyped root is not made);
// a root without an event log lists nothing.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error_text.h"
#include "platform/base/usage.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/message_file.h"

namespace {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<unsigned long long> Number(const std::string& text) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  try {
    std::size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 0);
    if (used != text.size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t ParseTime(const std::string& text) {
  if (!text.empty() && text[0] == '@') {
    auto v = Number(text.substr(1));
    if (!v) throw Failure("bad time \"" + text + "\"");
    return static_cast<std::int64_t>(*v) * 1000;
  }
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  std::string body = text;
  bool utc = !body.empty() && (body.back() == 'Z' || body.back() == 'z');
  if (utc) body.pop_back();
  int got = std::sscanf(body.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  if (!(got == 3 || got >= 6) || (got > 3 && sep != ' ' && sep != 'T') || mo < 1 || mo > 12 || d < 1 || d > 31)
    throw Failure("bad time \"" + text + "\" (YYYY-MM-DD[ HH:MM[:SS]][Z] or @seconds)");
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t t = utc ? timegm(&tm) : std::mktime(&tm);
  return static_cast<std::int64_t>(t) * 1000;
}

std::string TimeText(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

const char* TypeText(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit-success";
    case EVENTLOG_AUDIT_FAILURE: return "audit-failure";
    default: return "unknown";
  }
}

// Sixteen bytes a line: offset, bytes in hexadecimal, printable ASCII.
void HexDump(std::ostream& out, const std::vector<BYTE>& data) {
  char buf[32];
  for (std::size_t off = 0; off < data.size(); off += 16) {
    std::snprintf(buf, sizeof buf, "    %04zx ", off);
    out << buf;
    std::string ascii;
    for (std::size_t i = off; i < off + 16; ++i) {
      if (i < data.size()) {
        std::snprintf(buf, sizeof buf, " %02x", data[i]);
        out << buf;
        ascii += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
      } else {
        out << "   ";
      }
    }
    out << "  " << ascii << "\n";
  }
}

void Print(std::ostream& out, const ktr::eventlog::Record& r, ktr::eventlog::EventTexts& texts) {
  char id[64];
  std::snprintf(id, sizeof id, "id %u (0x%08X)", static_cast<unsigned>(r.EventCode()), static_cast<unsigned>(r.EventID));
  out << "#" << r.RecordNumber << " " << TimeText(r.TimeWrittenMs) << " " << r.SourceUtf8() << " " << id << " "
      << TypeText(r.EventType) << " category " << r.EventCategory << " pid " << r.ProcessId << "\n";
  // What happened, as the source's message file words it.
  if (const auto text = texts.Of(r)) out << "  text: " << *text << "\n";
  for (std::size_t i = 0; i < r.Strings.size(); ++i) out << "  string " << (i + 1) << ": " << r.StringUtf8(i) << "\n";
  if (!r.Data.empty()) {
    out << "  data " << r.Data.size() << " bytes:\n";
    HexDump(out, r.Data);
    // Four bytes of data are often a Windows or Windows Sockets error.
    if (r.Data.size() == 4) {
      const DWORD error = ktr::bytes::GetLe32(r.Data.data());
      if (!ktr::ErrorText(error).empty()) out << "  data as an error: " << ktr::DescribeError(error) << "\n";
    }
  }
}

constexpr char kUsageText[] =
    "usage: ktrevlog [list] [--source NAME] [--id N] [--since TIME] [--until TIME] [--after RECORD]\n"
    "Lists the event log of the system root ($KTR_ROOT), oldest first: one line a record (number, time,\n"
    "source, id, type), then its insertion strings and its data in hexadecimal.\n"
    "  --source NAME   only the records of this event source\n"
    "  --id N          only this event (decimal or 0x-hex; up to 0xFFFF the low word of the identifier)\n"
    "  --since TIME    only records written at or after TIME\n"
    "  --until TIME    only records written up to the end of that second\n"
    "  --after RECORD  only records after this record number\n"
    "TIME: YYYY-MM-DD[ HH:MM[:SS]][Z] (local, or UTC with Z) or @seconds\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

constexpr ktr::Usage kUsage("ktrevlog", kUsageText);

}  // namespace

int main(int argc, char** argv) {
  ktr::eventlog::Filter filter;
  try {
    int i = 1;
    if (i < argc && std::string(argv[i]) == "list") ++i;
    for (; i < argc; ++i) {
      std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw Failure(a + " needs an argument");
        return argv[++i];
      };
      if (a == "--source") {
        filter.source = ktr::Utf8ToWide(next());
      } else if (a == "--id") {
        std::string text = next();
        auto v = Number(text);
        if (!v || *v > 0xFFFFFFFFull) throw Failure("bad event id \"" + text + "\"");
        if (*v <= 0xFFFF) filter.eventCode = static_cast<WORD>(*v);
        else filter.eventId = static_cast<DWORD>(*v);
      } else if (a == "--since") {
        filter.sinceMs = ParseTime(next());
      } else if (a == "--until") {
        filter.untilMs = ParseTime(next()) + 999;  // to the end of that second
      } else if (a == "--after") {
        std::string text = next();
        auto v = Number(text);
        if (!v || *v > 0xFFFFFFFFull) throw Failure("bad record number \"" + text + "\"");
        filter.afterRecord = static_cast<DWORD>(*v);
      } else if (a == "-h" || a == "--help") {
        return kUsage.Help();
      } else {
        return kUsage.Bad("unknown argument", a);
      }
    }
    // A root that is not there is not made by a look at its log.
    if (const char* root = std::getenv("KTR_ROOT"); root && *root) {
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec)) {
        std::cerr << "ktrevlog: there is no system root at " << root << " (KTR_ROOT)\n";
        return 1;
      }
    }
    std::error_code ec;
    if (!std::filesystem::exists(ktr::eventlog::DatabasePath(), ec)) return 0;  // nothing was reported yet
    ktr::eventlog::EventTexts texts;
    for (auto& r : ktr::eventlog::ReadRecords(filter)) Print(std::cout, r, texts);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ktrevlog: " << e.what() << "\n";
    return 1;
  }
}
