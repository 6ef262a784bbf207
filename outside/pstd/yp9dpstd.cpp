// Stand-in for the printer status notice library YP9DPSTD, with the entry
// that the message-manager sender asks (PrNeedSendNoticeMessageD): it records
// each call and answers as its settings say. (The monitors' notice entries
// are not here yet: a caller that looks for them finds them missing.)
//
// Settings [YP9DPSTD] in <root>/outside/YP9DPSTD.ini:
//   NeedNotice  the result (default 0)
//   Host        the host text returned in the caller's buffer (code page 932)
// Log line: "PrNeedSendNoticeMessageD  job id  printer  PrtClt  buffer size  host  result".
// A record whose reserved words are not 0 or that lacks a text or the
// buffer is refused with -87.
#include <cstring>
#include <string>

#include "outside/common/standin.h"
#include "outside/pstd/pstd.h"
#include "platform/base/codepage.h"

namespace {

constexpr char kLibrary[] = "YP9DPSTD";

std::string Text(ktr::pstd::Word word) {
  const char* text = reinterpret_cast<const char*>(word);
  return text ? ktr::outside::EscapeField(ktr::AnsiToUtf8(std::string_view(text, strnlen(text, 1024)))) : "(null)";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PrNeedSendNoticeMessageD(ktr::pstd::Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace N = ktr::pstd::NeedNotice;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record) return -87;
    const bool good = record[0] == 0 && record[1] == 0 && record[8] == 0 && record[9] == 0 && record[10] == 0 &&
                      record[N::Printer] && record[N::Data] && record[N::PrtClt] && record[N::Buffer];
    const int result = good ? ktr::outside::SettingInt(kLibrary, "NeedNotice", 0) : -87;
    std::string host = good ? ktr::outside::SettingAnsi(kLibrary, "Host") : std::string();
    const std::size_t length = record[N::Length];
    if (good && length > 0) {
      host.resize(std::min(host.size(), length - 1));
      char* buffer = reinterpret_cast<char*>(record[N::Buffer]);
      std::memcpy(buffer, host.data(), host.size());
      buffer[host.size()] = '\0';
    }
    ktr::outside::LogCall(kLibrary, {"PrNeedSendNoticeMessageD", std::to_string(record[N::JobId]),
                                     Text(record[N::Printer]), Text(record[N::PrtClt]), std::to_string(length),
                                     ktr::outside::EscapeField(ktr::AnsiToUtf8(host)), std::to_string(result)});
    return result;
  });
}
