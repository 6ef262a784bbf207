#include "mon-lib/barrier.h"

#include <string>

#include "mon-lib/events.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace ktr::mon {

void ReportEntryFault(std::string_view entry, DWORD error, std::string_view what) noexcept {
  try {
    // The entry's name and the exception's text (at most 255 bytes and a
    // zero byte) as the event's data.
    std::u16string label = u"EXC-";
    for (char c : entry) label.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    std::string data(what.substr(0, 255));
    data.push_back('\0');
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, label, data.data(), static_cast<DWORD>(data.size()));
  } catch (...) {
    // Nothing more can be reported; the call still fails with its error.
  }
  SetLastError(error);
}

}  // namespace ktr::mon
