// The exported functions of the older notification library: one notice
// session per handle over IPv4, the messages of one printer (the others are
// acknowledged by the session itself), the message record in UTF-16 or in
// the ANSI code page, and the answer. Every export runs behind the
// exception barrier.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Mon-srv/ZT4KMNTC/klormntc.h"
#include "Mon-srv/Zt4kpntc/ntc_export.h"
#include "Mon-srv/Zt4kpntc/ntc_session.h"
#include "platform/base/barrier.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/process/process.h"

namespace ktr::ntc {
namespace {

using exports::Export;
using exports::Fail;
using exports::SessionResult;
using exports::Text;
using exports::ToAnsi;

static_assert(offsetof(KLORMNTC_MESSAGEW, NoticeFlag) == 4 && offsetof(KLORMNTC_MESSAGEW, ClassByte) == 5 &&
              offsetof(KLORMNTC_MESSAGEW, AnswerStyle) == 6 && offsetof(KLORMNTC_MESSAGEW, Product) == 8);
static_assert(sizeof(void*) != 4 ||
              (offsetof(KLORMNTC_MESSAGEW, Text) == 12 && offsetof(KLORMNTC_MESSAGEW, Printer) == 20 &&
               offsetof(KLORMNTC_MESSAGEW, Document) == 24 && offsetof(KLORMNTC_MESSAGEW, Owner) == 28 &&
               offsetof(KLORMNTC_MESSAGEW, ButtonCount) == 32 && offsetof(KLORMNTC_MESSAGEW, DefaultButton) == 33 &&
               offsetof(KLORMNTC_MESSAGEW, Buttons) == 36 && offsetof(KLORMNTC_MESSAGEW, PageWords) == 44 &&
               offsetof(KLORMNTC_MESSAGEW, ChoiceCount) == 68 && offsetof(KLORMNTC_MESSAGEW, Choices) == 72 &&
               sizeof(KLORMNTC_MESSAGEW) == 104));
static_assert(sizeof(void*) != 8 ||
              (offsetof(KLORMNTC_MESSAGEW, Text) == 16 && offsetof(KLORMNTC_MESSAGEW, Printer) == 32 &&
               offsetof(KLORMNTC_MESSAGEW, ButtonCount) == 56 && offsetof(KLORMNTC_MESSAGEW, Buttons) == 60 &&
               offsetof(KLORMNTC_MESSAGEW, PageWords) == 68 && offsetof(KLORMNTC_MESSAGEW, ChoiceCount) == 92 &&
               offsetof(KLORMNTC_MESSAGEW, Choices) == 96 && sizeof(KLORMNTC_MESSAGEW) == 160));
static_assert(sizeof(KLORMNTC_MESSAGEA) == sizeof(KLORMNTC_MESSAGEW) &&
              offsetof(KLORMNTC_MESSAGEA, Choices) == offsetof(KLORMNTC_MESSAGEW, Choices));
static_assert(offsetof(KLORMNTC_ANSWER, Button) == 1 && offsetof(KLORMNTC_ANSWER, WithParameters) == 2 &&
              offsetof(KLORMNTC_ANSWER, Page) == 4 && offsetof(KLORMNTC_ANSWER, Page2) == 8 &&
              offsetof(KLORMNTC_ANSWER, Page3) == 12 && offsetof(KLORMNTC_ANSWER, Choice) == 16 &&
              sizeof(KLORMNTC_ANSWER) == 20);

constexpr std::size_t kMaxHostChars = 61;
constexpr std::size_t kMaxFilterChars = 32;
constexpr std::size_t kAnsiAlign = 4;

// What the caller is shown of a pushed message.
struct Shown {
  BYTE answerStyle = 2;
  std::vector<BYTE> buttons;  // the message's but "operation", then its choice list's not among them (but 7)
  DWORD choiceCount = 0;
};

Shown ShownOf(const PushedMessage& m) {
  Shown s;
  const bool operation = std::find(m.buttons.begin(), m.buttons.end(), kButtonOperation) != m.buttons.end();
  s.answerStyle = (m.noticeFlag != 1 && operation) ? 1 : 2;
  for (BYTE b : m.buttons)
    if (b != 0 && b != kButtonOperation) s.buttons.push_back(b);
  for (BYTE b : m.choiceButtons)
    if (b != 0 && b != kButtonChoiceListMark && std::find(s.buttons.begin(), s.buttons.end(), b) == s.buttons.end())
      s.buttons.push_back(b);
  if (s.buttons.size() > 8) s.buttons.resize(8);
  s.choiceCount = m.choiceItems;
  if (s.answerStyle == 1 && s.choiceCount > 0) --s.choiceCount;
  return s;
}

struct Handle {
  std::unique_ptr<Session> session;
  bool failed = false;
  bool held = false;
  PushedMessage last;
  std::array<std::u16string, 5 + kMaxChoices> wide;  // the texts a W record points into
  std::string ansi;                                  // the texts an A record points into
};

struct Registry {
  std::mutex lock;
  std::set<Handle*> handles;
};
Registry& Live() {
  static Registry r;
  return r;
}

Handle* Find(KLORMNTC_HANDLE h) {
  std::lock_guard lock(Live().lock);
  auto* p = static_cast<Handle*>(h);
  return Live().handles.count(p) ? p : nullptr;
}




// The conversions the opening makes; none when a text does not convert.
std::optional<std::u16string> ToWide(const std::string& ansi) {
  if (ansi.empty()) return std::u16string();
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), static_cast<int>(ansi.size()), nullptr,
                                    0);
  if (n <= 0) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), static_cast<int>(ansi.size()),
                      reinterpret_cast<LPWSTR>(out.data()), n);
  return out;
}


// The fields of the record but its texts.
template <class R>
void FillFields(const PushedMessage& m, R& out) {
  const Shown s = ShownOf(m);
  out.MsgNumber = m.messageNumber;
  out.NoticeFlag = m.noticeFlag;
  out.ClassByte = m.classByte;
  out.AnswerStyle = s.answerStyle;
  out.ButtonCount = static_cast<uint8_t>(s.buttons.size());
  out.DefaultButton = m.defaultButton;
  std::copy(s.buttons.begin(), s.buttons.end(), out.Buttons);
  std::copy(m.pageWords.begin(), m.pageWords.end(), out.PageWords);
  out.ChoiceCount = s.choiceCount;
}

// The texts of a message in the record's order: product, text, printer,
// document, owner, then the choices it offers (at most 8).
std::vector<const std::u16string*> TextsOf(const PushedMessage& m) {
  std::vector<const std::u16string*> t = {&m.product, &m.text, &m.printer, &m.document, &m.owner};
  const std::size_t choices = std::min<std::size_t>(ShownOf(m).choiceCount, kMaxChoices);
  for (std::size_t i = 0; i < choices; ++i) t.push_back(&m.choices[i]);
  return t;
}

template <class R, class T>
void PointTexts(R& out, const std::vector<const T*>& texts) {
  const T** fields[] = {&out.Product, &out.Text, &out.Printer, &out.Document, &out.Owner};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i < 5) {
      *fields[i] = texts[i];
    } else {
      out.Choices[i - 5] = texts[i];
    }
  }
}

void FillWide(Handle& h, KLORMNTC_MESSAGEW& out) {
  out = KLORMNTC_MESSAGEW{};
  FillFields(h.last, out);
  const auto texts = TextsOf(h.last);
  std::vector<const uint16_t*> ptrs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    h.wide[i] = *texts[i];
    ptrs.push_back(reinterpret_cast<const uint16_t*>(h.wide[i].c_str()));
  }
  PointTexts(out, ptrs);
}

// Each text converted to the ANSI code page, on a 4-byte boundary of the
// handle's text area.
void FillAnsi(Handle& h, KLORMNTC_MESSAGEA& out) {
  out = KLORMNTC_MESSAGEA{};
  FillFields(h.last, out);
  const auto texts = TextsOf(h.last);
  std::vector<std::size_t> at;
  h.ansi.clear();
  for (const std::u16string* t : texts) {
    h.ansi.resize((h.ansi.size() + kAnsiAlign - 1) / kAnsiAlign * kAnsiAlign, '\0');
    at.push_back(h.ansi.size());
    h.ansi += WideToAnsi(*t);
    h.ansi.push_back('\0');
  }
  // The area is not moved from here on: the pointers stay good until the next call.
  std::vector<const char*> ptrs;
  for (std::size_t offset : at) ptrs.push_back(h.ansi.data() + offset);
  PointTexts(out, ptrs);
}

int Open(KLORMNTC_HANDLE* handle, std::optional<std::string> host, std::optional<std::string> filter, uint32_t port,
         uint32_t* detail) {
  *detail = 0;
  if (!handle) return Fail(detail, kResultArgument, KLORMNTC_E_NO_HANDLE);
  *handle = nullptr;
  if (port > 0xFFFF) return Fail(detail, kResultArgument, KLORMNTC_E_PORT);
  std::unique_ptr<Handle> h(new (std::nothrow) Handle);
  if (!h) return Fail(detail, kResultNoMemory, ERROR_NOT_ENOUGH_MEMORY);
  if (!host || !filter) return Fail(detail, kResultProtocol, kDetailConversion);
  const auto wideHost = ToWide(*host), wideFilter = ToWide(*filter);
  if (!wideHost || !wideFilter) return Fail(detail, kResultProtocol, kDetailConversion);
  if (wideHost->size() > kMaxHostChars) return Fail(detail, kResultArgument, KLORMNTC_E_HOST_NAME);
  if (wideFilter->size() > kMaxFilterChars) return Fail(detail, kResultArgument, KLORMNTC_E_FILTER);
  SessionOptions o;
  o.flavor = Flavor::Mntc;
  o.notice = true;
  o.openSubCommand = kOpenOlderLibrary;
  o.host = *host;
  if (o.host.empty()) {
    net::WinsockSession winsock;
    char local[256] = {};
    if (winsock::gethostname(local, sizeof local - 1) != 0)
      return Fail(detail, kResultSocket, static_cast<DWORD>(winsock::WSAGetLastError()));
    o.host = local;
  }
  o.port = static_cast<WORD>(port == 0 ? mscp::kDefaultPort : port);
  o.printerFilter = *filter;
  o.trace.threadId = GetCurrentThreadId();
  std::unique_ptr<Session> session;
  const Outcome opened = Session::Open(o, session);
  if (!session) return Fail(detail, opened.result, opened.detail);
  h->session = std::move(session);
  {
    std::lock_guard lock(Live().lock);
    Live().handles.insert(h.get());
  }
  *handle = h.release();
  return Fail(detail, opened.result, opened.detail);
}

template <class R>
int Recv(KLORMNTC_HANDLE handle, uint32_t waitMs, R* record, uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, KLORMNTC_E_NO_HANDLE);
  if (h->failed) return Fail(detail, kResultState, KLORMNTC_E_FAILED_BEFORE);
  ReceiveResult r;
  const Outcome o = h->session->Receive(record != nullptr, waitMs, r);
  if (!o.ok() || h->session->broken()) return SessionResult(*h, o, detail);
  if (r.event == kEventNew && r.message) {
    h->held = true;
    h->last = *r.message;
    if (record) {
      if constexpr (std::is_same_v<R, KLORMNTC_MESSAGEW>) {
        FillWide(*h, *record);
      } else {
        FillAnsi(*h, *record);
      }
    }
  } else if (r.event == kEventReleased) {
    h->held = false;
  }
  return r.event;
}

template <class R>
int GetInfo(KLORMNTC_HANDLE handle, R* record, uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, KLORMNTC_E_NO_HANDLE);
  if (!record) {
    h->failed = true;
    return Fail(detail, kResultArgument, KLORMNTC_E_NO_RECORD);
  }
  if (h->failed) return Fail(detail, kResultState, KLORMNTC_E_FAILED_BEFORE);
  if (!h->held) return Fail(detail, kResultState, KLORMNTC_E_NO_MESSAGE);
  ReceiveResult r;
  const Outcome o = h->session->GetInfo(r);
  if (!o.ok() || h->session->broken()) return SessionResult(*h, o, detail);
  if (o.result == KLORMNTC_MESSAGE && r.message) {
    h->last = *r.message;
    if constexpr (std::is_same_v<R, KLORMNTC_MESSAGEW>) {
      FillWide(*h, *record);
    } else {
      FillAnsi(*h, *record);
    }
    return KLORMNTC_MESSAGE;
  }
  h->held = false;
  return KLORMNTC_RELEASED;
}

// The 36-byte answer to the held message.
std::optional<DWORD> BuildAnswer(const KLORMNTC_ANSWER& a, const PushedMessage& m, AnswerPayload& out) {
  const Shown s = ShownOf(m);
  out = AnswerPayload{};
  out.id = m.id;
  out.noticeFlag = m.noticeFlag;
  out.form = 1;
  out.button = kButtonBareAcknowledge;
  out.page = m.pageWords[1] + 1;
  out.page2 = m.pageWords[5] + 1;
  out.page3 = m.pageWords[3] + 1;
  out.choice = 0;
  if (a.Answered == 0) return std::nullopt;
  if (a.Button == 0 || std::find(s.buttons.begin(), s.buttons.end(), a.Button) == s.buttons.end())
    return KLORMNTC_E_BUTTON;
  out.button = a.Button;
  out.form = ((a.Button == kButtonContinue && s.answerStyle == 1) || a.Button == kButtonChoice) ? 2 : 1;
  if (a.WithParameters == 1 && m.noticeFlag == 0 && s.answerStyle != 2) {
    if (a.Page <= 0) return KLORMNTC_E_PAGE;
    if (a.Choice > s.choiceCount) return KLORMNTC_E_CHOICE;
    out.page = static_cast<DWORD>(a.Page);
    out.page2 = a.Page2;
    out.page3 = a.Page3;
    out.choice = a.Choice;
  }
  return std::nullopt;
}

int Send(KLORMNTC_HANDLE handle, const KLORMNTC_ANSWER* answer, uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, KLORMNTC_E_NO_HANDLE);
  if (!answer) {
    h->failed = true;
    return Fail(detail, kResultArgument, KLORMNTC_E_NO_RECORD);
  }
  if (h->failed) return Fail(detail, kResultState, KLORMNTC_E_FAILED_BEFORE);
  if (!h->held) return Fail(detail, kResultState, KLORMNTC_E_NO_MESSAGE);
  AnswerPayload a;
  if (const auto bad = BuildAnswer(*answer, h->last, a)) return Fail(detail, kResultArgument, *bad);
  const Outcome o = h->session->Write(kWriteAnswer, BuildAnswerPayload(a));
  if (o.ok()) h->held = false;
  return SessionResult(*h, o, detail);
}

int Close(KLORMNTC_HANDLE handle, uint32_t* detail) {
  *detail = 0;
  std::unique_ptr<Handle> h;
  {
    std::lock_guard lock(Live().lock);
    auto* p = static_cast<Handle*>(handle);
    if (!Live().handles.erase(p)) return Fail(detail, kResultArgument, KLORMNTC_E_NO_HANDLE);
    h.reset(p);
  }
  const Outcome o = h->session->Close();
  *detail = o.detail;
  return o.result < 0 ? o.result : 0;
}

}  // namespace
}  // namespace ktr::ntc

using namespace ktr::ntc;

extern "C" {

int KlorMntcOpenW(KLORMNTC_HANDLE* handle, uint32_t, const uint16_t* hostName, const uint16_t* printerFilter,
                  uint32_t port, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Open(handle, ToAnsi(Text(hostName)), ToAnsi(Text(printerFilter)), port, detail); });
}

int KlorMntcOpenA(KLORMNTC_HANDLE* handle, uint32_t, const char* hostName, const char* printerFilter, uint32_t port,
                  uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] {
    return Open(handle, std::string(hostName ? hostName : ""), std::string(printerFilter ? printerFilter : ""), port,
                detail);
  });
}

int KlorMntcRecvW(KLORMNTC_HANDLE handle, uint32_t, uint32_t waitMs, KLORMNTC_MESSAGEW* message, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Recv(handle, waitMs, message, detail); });
}

int KlorMntcRecvA(KLORMNTC_HANDLE handle, uint32_t, uint32_t waitMs, KLORMNTC_MESSAGEA* message, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Recv(handle, waitMs, message, detail); });
}

int KlorMntcGetInfoW(KLORMNTC_HANDLE handle, uint32_t, KLORMNTC_MESSAGEW* message, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return GetInfo(handle, message, detail); });
}

int KlorMntcGetInfoA(KLORMNTC_HANDLE handle, uint32_t, KLORMNTC_MESSAGEA* message, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return GetInfo(handle, message, detail); });
}

int KlorMntcSend(KLORMNTC_HANDLE handle, uint32_t, const KLORMNTC_ANSWER* answer, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Send(handle, answer, detail); });
}

int KlorMntcClose(KLORMNTC_HANDLE handle, uint32_t, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Close(handle, detail); });
}

}  // extern "C"
