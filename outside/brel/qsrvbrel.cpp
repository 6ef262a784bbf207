// Stand-in for the printed-log library of the sibling product Quillstream
// RV: records every call with the printed-log record and answers as its
// settings say. Handles are numbered in the order of the calls that made
// them.
//
// Settings [QSRVBREL] in <root>/outside/QSRVBREL.ini:
//   Init, Add, Term   the result of that entry (default 0)
//   Status            the status word BrelInitLibForNX gives back (default 0)
// Log lines (texts escaped):
//   BrelInitLibForNX  handle  status  result
//   BrelAddPrintedLogData  time  address  client  host  user  job id  document  count flags  mark
//     total  printed  sheets  both sides  2-up  4-up  by paper (9 counts, ":"-joined)  reserved  result
//   BrelTermLibForNX  handle  result
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "outside/brel/brel.h"
#include "outside/common/standin.h"
#include "platform/base/codepage.h"

namespace {

constexpr char kLibrary[] = "QSRVBREL";

std::mutex g_mutex;
std::map<const void*, int> g_handles;
int g_next = 1;

template <std::size_t N>
std::string Text(const char16_t (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n]) ++n;
  return ktr::outside::EscapeField(ktr::WideToUtf8(std::u16string_view(field, n)));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int BrelInitLibForNX(void** handle, DWORD* status) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!handle || !status) return -87;
    const int result = ktr::outside::SettingInt(kLibrary, "Init", 0);
    *status = static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "Status", 0));
    std::lock_guard lock(g_mutex);
    int number = 0;
    *handle = nullptr;
    if (result == 0) {
      number = g_next++;
      *handle = new int(number);
      g_handles[*handle] = number;
    }
    ktr::outside::LogCall(kLibrary, {"BrelInitLibForNX", std::to_string(number), std::to_string(*status),
                                     std::to_string(result)});
    return result;
  });
}

extern "C" __attribute__((visibility("default"))) int BrelAddPrintedLogData(
    const ktr::brel::PrintedLogRecord* record, int reserved) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record) return -87;
    const int result = ktr::outside::SettingInt(kLibrary, "Add", 0);
    const ktr::brel::PrintedLogRecord& r = *record;
    std::string paper;
    for (std::size_t i = 0; i < ktr::brel::kPaperCounts; ++i) paper += (i ? ":" : "") + std::to_string(r.ByPaper[i]);
    ktr::outside::LogCall(
        kLibrary, {"BrelAddPrintedLogData", Text(r.Time), Text(r.PeerAddress), Text(r.PrtClt), Text(r.HostName),
                   Text(r.UserName), std::to_string(r.JobId), Text(r.DocumentName), std::to_string(r.CountFlags),
                   std::to_string(r.AttrMark), std::to_string(r.LogTotalPages), std::to_string(r.LogPrintedPages),
                   std::to_string(r.LogSheets), std::to_string(r.BothSides), std::to_string(r.Nup2),
                   std::to_string(r.Nup4), paper, std::to_string(reserved), std::to_string(result)});
    return result;
  });
}

extern "C" __attribute__((visibility("default"))) int BrelTermLibForNX(void* handle) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const int result = handle ? ktr::outside::SettingInt(kLibrary, "Term", 0) : -87;
    std::lock_guard lock(g_mutex);
    auto it = g_handles.find(handle);
    const int number = it == g_handles.end() ? 0 : it->second;
    if (it != g_handles.end()) {
      delete static_cast<int*>(handle);
      g_handles.erase(it);
    }
    ktr::outside::LogCall(kLibrary, {"BrelTermLibForNX", std::to_string(number), std::to_string(result)});
    return result;
  });
}
