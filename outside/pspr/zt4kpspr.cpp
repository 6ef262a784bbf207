// Stand-in for the print-status service library ZT4KPSPR: records every
// call of PsprSvcCom with its service record and answers as its settings
// say. It keeps no log of the service's own.
//
// Settings [ZT4KPSPR] in <root>/outside/ZT4KPSPR.ini:
//   Result            the result of a call (default 0)
//   Result.<code>     the result for one service code
//   Id                the identifier a start call leaves in the record (default 1)
//   Status            the status word it gives back (default 0)
// Log line (texts escaped, "-" for none):
//   PsprSvcCom  code  id  events(8 hex digits)  host address(8 hex digits)  job id  ErrKind  SubKind
//   page  copy  PrtClt  machine  printer  document  user  message text  log path  log size  keep log
//   submitted ("%04d-%02d-%02d %02d:%02d:%02d", or "-")  result
// A call without a record is refused with -87.
#include <cstdio>
#include <cstring>
#include <string>

#include "outside/common/standin.h"
#include "outside/pspr/pspr.h"
#include "platform/base/codepage.h"

namespace {

constexpr char kLibrary[] = "ZT4KPSPR";

std::string Wide(const char16_t* text) {
  if (!text) return "-";
  std::size_t n = 0;
  while (n < 4096 && text[n]) ++n;
  return ktr::outside::EscapeField(ktr::WideToUtf8(std::u16string_view(text, n)));
}

std::string Ansi(const char* text) {
  return text ? ktr::outside::EscapeField(ktr::AnsiToUtf8(std::string_view(text, strnlen(text, 4096)))) : "-";
}

std::string Hex(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", n);
  return buf;
}

std::string Time(const SYSTEMTIME& t) {
  if (t.wYear == 0) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PsprSvcCom(DWORD code, ktr::pspr::PsprRecord* record,
                                                                 DWORD* status) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record) return -87;
    const std::string specific = "Result." + std::to_string(code);
    const int result =
        ktr::outside::SettingInt(kLibrary, specific.c_str(), ktr::outside::SettingInt(kLibrary, "Result", 0));
    if (status) *status = static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "Status", 0));
    if (code == ktr::pspr::Code::Start && result >= 0)
      record->PsprId = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "Id", 1));
    const ktr::pspr::PsprRecord& r = *record;
    ktr::outside::LogCall(kLibrary, {"PsprSvcCom", std::to_string(code), std::to_string(r.PsprId), Hex(r.Events),
                                     Hex(r.HostAddr), std::to_string(r.JobId), std::to_string(r.ErrKind),
                                     std::to_string(r.SubKind), std::to_string(r.Page), std::to_string(r.CopyNo),
                                     Wide(r.PrtClt), Wide(r.MachineName), Wide(r.PrinterName), Wide(r.DocumentName),
                                     Wide(r.UserName), Ansi(r.MsgText), Wide(r.LogPath), std::to_string(r.LogSize),
                                     std::to_string(r.KeepLog), Time(r.Submitted), std::to_string(result)});
    return result;
  });
}
