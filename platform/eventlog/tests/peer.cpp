// The second process of the event log tests.
//   peer report <source> <eventId> <type> <category> <dataHex|-> [strings...]
//   peer many <source> <count>      reports <count> events with ids 0..count-1
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/eventlog/eventlog.h"

// The exit status tells the test what went wrong: 2 for bad arguments, 3 when the source cannot be
// registered, 1 when a report is refused.
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string cmd = argv[1];
  std::u16string source = ktr::Utf8ToWide(argv[2]);
  HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
  if (!h) return 3;
  // Stays 2 when the command is unknown or "report" has too few arguments; the handle is still
  // released at the end.
  int rc = 2;
  if (cmd == "report" && argc >= 7) {
    // Base 0 takes decimal as well as 0x numbers.
    DWORD id = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
    WORD type = static_cast<WORD>(std::strtoul(argv[4], nullptr, 0));
    WORD category = static_cast<WORD>(std::strtoul(argv[5], nullptr, 0));
    std::string hex = argv[6];
    std::vector<BYTE> data;
    // Two digits make one byte, so "4e58" gives 0x4E and 0x58; "-" stands for no data.
    if (hex != "-")
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        data.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    std::vector<std::u16string> strings;
    for (int i = 7; i < argc; ++i) strings.push_back(ktr::Utf8ToWide(argv[i]));
    // Filled only once strings is complete, since a growing vector moves its elements and would
    // leave earlier pointers stale.
    std::vector<LPCWSTR> ptrs;
    for (auto& s : strings) ptrs.push_back(s.c_str());
    rc = ReportEventW(h, type, category, id, nullptr, static_cast<WORD>(ptrs.size()), static_cast<DWORD>(data.size()),
                      ptrs.data(), data.empty() ? nullptr : data.data())
             ? 0
             : 1;
  } else if (cmd == "many") {
    rc = 0;
    int count = std::atoi(argv[3]);
    // Stops at the first refused report.
    for (int i = 0; i < count && rc == 0; ++i) {
      std::u16string text = ktr::Utf8ToWide(std::to_string(i));
      LPCWSTR strings[] = {text.c_str()};
      if (!ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, strings, nullptr)) rc = 1;
    }
  }
  DeregisterEventSource(h);
  return rc;
}
