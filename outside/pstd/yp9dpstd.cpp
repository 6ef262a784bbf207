// Stand-in for the printer status notice library YP9DPSTD: the monitors'
// notice entries and the entry the message-manager sender asks
// (PrNeedSendNoticeMessageD). Each records its call and answers as its
// settings say. Built a second time without the Ex entries
// (YP9DPSTD_PLAIN.so), as an older library that knows only the plain ones.
//
// Settings [YP9DPSTD] in <root>/outside/YP9DPSTD.ini:
//   Level                     the interface level (default 2)
//   StartEx, Start, End       the result of that entry (default 0)
//   SendEx, Send              the result of a status (default 0);
//   SendEx.<status>, Send.<status>  the result for one status word (8 hex digits)
//   Error                     the Windows error a negative result leaves (default 31)
//   Document                  a start points the document name at this text (code page 932)
//   Key, FromPage, ToPage     the handle words a started notice gets (default 1, 1, 0xFFFFFFFF)
//   NeedNotice                the result of PrNeedSendNoticeMessageD (default -2: no
//                             receiver decides, as without the library)
//   Host                      the host text it returns in the caller's buffer
// Log lines (texts escaped, numbers decimal, status words 8 hex digits):
//   PrGetMonIfLevelD  level  result
//   PrStatusNoticeStartExD  printer  document  job id  v  result  (handle words when 0)
//   PrStatusNoticeStartD  printer  document  job id  v  result
//   PrStatusSendExD  printer  job id  status  kind  data words (":"-joined)  length  a7  a8  result
//   PrStatusSendD  printer  job id  status  a7  a8  result
//   PrStatusNoticeEndD  printer  job id  result
//   PrNeedSendNoticeMessageD  job id  printer  PrtClt  buffer size  host  result
// a7 of a warning is "<ErrKind>/<kind>/<product>", a8 its text; "-" when 0.
// A record whose reserved words are not 0, or that lacks what the entry
// needs, is refused with -87.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "outside/common/standin.h"
#include "outside/pstd/pstd.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"

namespace {

using ktr::pstd::Word;
constexpr char kLibrary[] = "YP9DPSTD";
constexpr int kRefused = -87;
// The longest data of a status: the six words of the job-attribute status
// (a page word is 4 bytes, the copy block 16).
constexpr Word kLongestStatusData = 24;
constexpr std::size_t kTextMax = 4096;

std::string Text(Word word, std::size_t max = kTextMax) {
  const char* text = reinterpret_cast<const char*>(word);
  return text ? ktr::outside::EscapeField(ktr::AnsiToUtf8(std::string_view(text, strnlen(text, max)))) : "(null)";
}

std::string Hex(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", n);
  return buf;
}

// The result of an entry; a negative one leaves the settings' Windows error.
int Answer(const char* key, int fallback) {
  const int result = ktr::outside::SettingInt(kLibrary, key, fallback);
  if (result < 0) SetLastError(static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "Error", 31)));
  return result;
}

// A status's result: the setting for its status word, else the entry's.
int StatusAnswer(const char* entryKey, std::uint32_t status) {
  const std::string specific = std::string(entryKey) + "." + Hex(status);
  return Answer(specific.c_str(), ktr::outside::SettingInt(kLibrary, entryKey, 0));
}

bool Reserved(const Word* record, std::initializer_list<std::size_t> words) {
  for (std::size_t w : words)
    if (record[w] != 0) return false;
  return true;
}

// The document word of a start: its text for the log, and the settings'
// new name put in its place.
std::string TakeDocument(Word word) {
  auto** document = reinterpret_cast<const char**>(word);
  const std::string handed = document ? Text(reinterpret_cast<Word>(*document)) : "(null)";
  // The new name outlives the call: the caller keeps the pointer. Every
  // name handed out is kept for the process (no thread-local storage: the
  // library is loaded and unloaded at run time).
  static std::mutex mutex;
  static std::set<std::string> names;
  const std::string renamed = ktr::outside::SettingAnsi(kLibrary, "Document");
  if (document && !renamed.empty()) {
    std::lock_guard lock(mutex);
    *document = names.insert(renamed).first->c_str();
  }
  return handed;
}

#ifndef KTR_PSTD_PLAIN
std::string PageData(Word data, Word length) {
  if (!data || length == 0) return "-";
  const auto* words = reinterpret_cast<const std::uint32_t*>(data);
  std::string out;
  for (Word i = 0; i < length / 4; ++i) out += (i ? ":" : "") + std::to_string(words[i]);
  return out;
}
#endif

std::string Warning(Word a7) {
  if (!a7) return "-";
  const auto* w = reinterpret_cast<const ktr::pstd::WarningBlock*>(a7);
  return std::to_string(w->ErrKind) + "/" + std::to_string(w->Kind) + "/" +
         Text(reinterpret_cast<Word>(w->Product), ktr::pstd::kProductFieldSize);
}

std::string Maybe(Word text) { return text ? Text(text) : "-"; }

#define KTR_EXPORT extern "C" __attribute__((visibility("default")))

}  // namespace

KTR_EXPORT int PrGetMonIfLevelD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace G = ktr::pstd::GetLevel;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !record[G::Level]) return kRefused;
    const int level = ktr::outside::SettingInt(kLibrary, "Level", 2);
    *reinterpret_cast<std::uint32_t*>(record[G::Level]) = static_cast<std::uint32_t>(level);
    ktr::outside::LogCall(kLibrary, {"PrGetMonIfLevelD", std::to_string(level), "0"});
    return 0;
  });
}

#ifndef KTR_PSTD_PLAIN
KTR_EXPORT int PrStatusNoticeStartExD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace S = ktr::pstd::StartEx;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !record[S::Printer] || !record[S::Document] || !record[S::JobId] || !record[S::Value] ||
        !record[S::Handle])
      return kRefused;
    const std::string document = TakeDocument(record[S::Document]);
    const std::uint32_t jobId = *reinterpret_cast<const std::uint32_t*>(record[S::JobId]);
    const std::uint32_t value = *reinterpret_cast<const std::uint32_t*>(record[S::Value]);
    const int result = Answer("StartEx", 0);
    std::string handle = "-";
    if (result == 0) {
      auto* h = reinterpret_cast<ktr::pstd::NoticeHandle*>(record[S::Handle]);
      h->Key = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "Key", 1));
      h->FromPage = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "FromPage", 1));
      h->ToPage = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "ToPage", -1));
      handle = std::to_string(h->Key) + ":" + std::to_string(h->FromPage) + ":" + std::to_string(h->ToPage);
    }
    ktr::outside::LogCall(kLibrary, {"PrStatusNoticeStartExD", Text(record[S::Printer]), document,
                                     std::to_string(jobId), std::to_string(value), std::to_string(result), handle});
    return result;
  });
}

KTR_EXPORT int PrStatusSendExD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace S = ktr::pstd::SendEx;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !Reserved(record, {0, 1}) || !record[S::Printer] || record[S::Length] > kLongestStatusData ||
        record[S::Length] % 4 != 0 || (record[S::Length] && !record[S::Data]))
      return kRefused;
    const auto status = static_cast<std::uint32_t>(record[S::Status]);
    const int result = StatusAnswer("SendEx", status);
    ktr::outside::LogCall(kLibrary, {"PrStatusSendExD", Text(record[S::Printer]), std::to_string(record[S::JobId]),
                                     Hex(status), std::to_string(record[S::Kind]),
                                     PageData(record[S::Data], record[S::Length]), std::to_string(record[S::Length]),
                                     Warning(record[S::A7]), Maybe(record[S::A8]), std::to_string(result)});
    return result;
  });
}
#endif

KTR_EXPORT int PrStatusNoticeStartD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace S = ktr::pstd::Start;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !Reserved(record, {0, 1}) || !record[S::Printer] || !record[S::Document]) return kRefused;
    const std::string document = TakeDocument(record[S::Document]);
    const int result = Answer("Start", 0);
    ktr::outside::LogCall(kLibrary, {"PrStatusNoticeStartD", Text(record[S::Printer]), document,
                                     std::to_string(record[S::JobId]), std::to_string(record[S::Value]),
                                     std::to_string(result)});
    return result;
  });
}

KTR_EXPORT int PrStatusSendD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace S = ktr::pstd::Send;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !Reserved(record, {0, 1}) || !record[S::Printer]) return kRefused;
    const auto status = static_cast<std::uint32_t>(record[S::Status]);
    const int result = StatusAnswer("Send", status);
    ktr::outside::LogCall(kLibrary, {"PrStatusSendD", Text(record[S::Printer]), std::to_string(record[S::JobId]),
                                     Hex(status), Warning(record[S::A7]), Maybe(record[S::A8]),
                                     std::to_string(result)});
    return result;
  });
}

KTR_EXPORT int PrStatusNoticeEndD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace E = ktr::pstd::End;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record || !Reserved(record, {0, 1}) || !record[E::Printer]) return kRefused;
    const int result = Answer("End", 0);
    ktr::outside::LogCall(kLibrary, {"PrStatusNoticeEndD", Text(record[E::Printer]), std::to_string(record[E::JobId]),
                                     std::to_string(result)});
    return result;
  });
}

KTR_EXPORT int PrNeedSendNoticeMessageD(Word* record) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    namespace N = ktr::pstd::NeedNotice;
    ktr::outside::ThrowWhenAsked(kLibrary);
    if (!record) return kRefused;
    const bool good = Reserved(record, {0, 1, 8, 9, 10}) && record[N::Printer] && record[N::Data] &&
                      record[N::PrtClt] && record[N::Buffer];
    const int result = good ? ktr::outside::SettingInt(kLibrary, "NeedNotice", -2) : kRefused;
    std::string host = good ? ktr::outside::SettingAnsi(kLibrary, "Host") : std::string();
    const std::size_t length = record[N::Length];
    if (good && length > 0) {
      host.resize(std::min(host.size(), length - 1));
      char* buffer = reinterpret_cast<char*>(record[N::Buffer]);
      std::memcpy(buffer, host.data(), host.size());
      buffer[host.size()] = '\0';
    }
    ktr::outside::LogCall(kLibrary, {"PrNeedSendNoticeMessageD", std::to_string(record[N::JobId]),
                                     Text(record[N::Printer], 1024), Text(record[N::PrtClt], 1024),
                                     std::to_string(length), ktr::outside::EscapeField(ktr::AnsiToUtf8(host)),
                                     std::to_string(result)});
    return result;
  });
}
