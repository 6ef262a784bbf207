// ktrpntcapp: an application built on the notification library. It opens a
// notice session with a message service, waits for the messages the
// service pushes, prints each and answers it as told, then closes.
//
//   ktrpntcapp [--port N] [--host NAME] [--panel]
//              [--answer continue|delete|hold|restart:PAGE|choice:N|ack|change|none]
//              [--messages COUNT] [--wait-ms MS] [--log FILE] [--user NAME]
//
// With --panel it first registers a panel with the message service of this
// computer, as a message client does, and waits for the service's notice
// that a message waits: the session then goes to the server and port that
// notice names, with the service's unique id as the client identity.
//
// Standard output, one line per step:
//   "OPEN result=R detail=0xD"
//   "NOTICE event=E number=M notice=F printer=P text=T buttons=B choice-buttons=C pages=A/S choices=N"
//   "ANSWER result=R detail=0xD" (or "RELEASED" when the service withdrew the message)
//   "CLOSE result=R detail=0xD"
// Standard error says "READY" once a message may be sent (the session is
// open, or with --panel the panel is registered). Exit code 0 when COUNT
// messages (default 1) were received and answered, 1 on any failure, 2 for
// a bad command line.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/process/process.h"
#include "platform/session/session.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned long port = 0;
  bool panel = false;
  std::string answer = "continue";
  unsigned long messages = 1;
  DWORD waitMs = 60000;
  std::string log;
  std::string user;
};

int Usage() {
  std::fprintf(stderr,
               "use: ktrpntcapp [--port N] [--host NAME] [--panel]\n"
               "       [--answer continue|delete|hold|restart:PAGE|choice:N|ack|change|none]\n"
               "       [--messages COUNT] [--wait-ms MS] [--log FILE] [--user NAME]\n");
  return 2;
}

std::u16string Wide(const std::string& utf8) { return ktr::Utf8ToWide(utf8); }
const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }
std::string Utf8(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return ktr::WideToUtf8(s);
}
std::string Codes(const uint8_t* codes) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (!codes[i]) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(codes[i]);
  }
  return out.empty() ? "-" : out;
}

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// The panel of a message client: its own mailslot, the registration with
// the service of this computer, the unique id it answers with, and the
// service's notice that a message waits.
class Panel {
 public:
  ~Panel() {
    if (registered_) Register(0);
    KLOR_CloseMailslot(own_);
  }
  bool Start() {
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(GetCurrentProcessId()));
    if (KLOR_CreateMailslot(name, MAILSLOT_WAIT_FOREVER, &own_) != 0) return false;
    if (!Register(1)) return false;
    registered_ = true;
    const auto reply = ReadOwn(0x3002, 60000);
    if (!reply || reply->size() < 16 + 20) return false;
    std::copy(reply->begin() + 20, reply->begin() + 36, uniqueId_.begin());
    return true;
  }
  const uint8_t* uniqueId() const { return uniqueId_.data(); }
  // The server notice: the server's host name and MSCP port.
  bool WaitServerNotice(DWORD waitMs, std::string& host, unsigned long& port) {
    const auto notice = ReadOwn(0x3001, waitMs);
    if (!notice || notice->size() < 16 + 24) return false;
    port = ktr::bytes::GetLe32(notice->data() + 16 + 20);
    for (std::size_t at = 16 + 24; at + 4 <= notice->size();) {
      const WORD type = ktr::bytes::GetLe16(notice->data() + at);
      const WORD length = ktr::bytes::GetLe16(notice->data() + at + 2);
      if (at + 4 + length > notice->size()) break;
      if (type == 0x1001)
        host = ktr::WideToUtf8(ktr::bytes::FromUtf16Le(std::span<const BYTE>(notice->data() + at + 4, length)));
      at += 4 + length;
    }
    return !host.empty();
  }

 private:
  bool Register(DWORD flag) {
    const std::u16string user = ktr::AnsiToWide(ktr::session::UserName());
    std::vector<BYTE> p(24);
    ktr::bytes::PutLe16(p.data(), 24);
    ktr::bytes::PutLe32(p.data() + 4, flag);
    ktr::bytes::PutLe32(p.data() + 8, GetCurrentProcessId());
    ktr::bytes::PutLe32(p.data() + 12, ktr::session::CurrentSessionId());
    ktr::bytes::PutLe32(p.data() + 16, ktr::session::IsRemoteSession() ? 0 : 1);
    ktr::bytes::AppendLe16(p, 1);
    ktr::bytes::AppendLe16(p, static_cast<WORD>(2 * user.size()));
    ktr::bytes::AppendUtf16Le(p, user);
    const auto record = ktr::msg::BuildMslotMessage(0x3000, 0, 64, 2, p);
    HANDLE service = nullptr;
    if (!record || KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &service) != 0) return false;
    DWORD written = 0;
    const bool ok = KLOR_WriteMailslot(service, record->data(), static_cast<DWORD>(record->size()), &written) == 0;
    KLOR_CloseMailslot(service);
    return ok;
  }
  std::optional<std::vector<BYTE>> ReadOwn(WORD code, DWORD waitMs) {
    KLOR_SetMailslotInfo(own_, waitMs);
    for (;;) {
      std::vector<BYTE> b(4096);
      DWORD got = 0;
      if (KLOR_ReadMailslot(own_, b.data(), static_cast<DWORD>(b.size()), &got) != 0) return std::nullopt;
      b.resize(got);
      if (got >= 16 && ktr::bytes::GetLe16(b.data() + 4) == code) return b;
    }
  }

  HANDLE own_ = nullptr;
  bool registered_ = false;
  std::array<uint8_t, 16> uniqueId_{};
};

// The answer record for the --answer text and the message; none for "none".
std::optional<KLORPNTC_ANSWER> AnswerFor(const std::string& text, const KLORPNTC_NOTICE& n) {
  KLORPNTC_ANSWER a{};
  auto button = [&](uint8_t code) {
    a.Answered = 1;
    a.Button = code;
    // A button of the message itself, else one of its choice list.
    a.Form = 2;
    for (uint8_t b : n.Buttons)
      if (b == code) a.Form = 1;
  };
  if (text == "continue") {
    button(1);
  } else if (text == "delete") {
    button(3);
  } else if (text == "hold") {
    button(4);
  } else if (text.rfind("restart:", 0) == 0) {
    a.Answered = 1;
    a.Form = 2;
    a.Button = 1;
    a.WithParameters = 1;
    a.Page = static_cast<int32_t>(std::strtol(text.c_str() + 8, nullptr, 10));
  } else if (text.rfind("choice:", 0) == 0) {
    a.Answered = 1;
    a.Form = 2;
    a.Button = 6;
    a.WithParameters = 1;
    a.Page = static_cast<int32_t>(n.PageWords[1] + 1);
    a.Choice = static_cast<uint16_t>(std::strtoul(text.c_str() + 7, nullptr, 10));
  } else if (text == "ack") {
    a.Answered = 0;
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--panel") {
      o.panel = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--port") {
      o.port = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--answer") {
      o.answer = v;
    } else if (a == "--messages") {
      o.messages = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--wait-ms") {
      o.waitMs = static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--log") {
      o.log = v;
    } else if (a == "--user") {
      o.user = v;
    } else {
      return Usage();
    }
  }
  const bool known = o.answer == "continue" || o.answer == "delete" || o.answer == "hold" || o.answer == "ack" ||
                     o.answer == "change" || o.answer == "none" || o.answer.rfind("restart:", 0) == 0 ||
                     o.answer.rfind("choice:", 0) == 0;
  if (!known || (!o.panel && o.port == 0)) return Usage();

  Panel panel;
  const uint8_t* identity = nullptr;
  if (o.panel) {
    if (!panel.Start()) {
      Line("PANEL failed\n");
      return 1;
    }
    identity = panel.uniqueId();
    std::fprintf(stderr, "READY\n");
    std::fflush(stderr);
    if (!panel.WaitServerNotice(o.waitMs, o.host, o.port)) {
      Line("SERVER none\n");
      return 1;
    }
    Line("SERVER host=%s port=%lu\n", o.host.c_str(), o.port);
  }

  const std::u16string host = Wide(o.host), user = Wide(o.user), log = Wide(o.log);
  KLORPNTC_HANDLE h = nullptr;
  uint32_t detail = 0;
  int r = KlorPntcOpenW(&h, KLORPNTC_NOTICE_SESSION, 0, W(host), nullptr, user.empty() ? nullptr : W(user), identity,
                        nullptr, static_cast<uint32_t>(o.port), log.empty() ? 0 : 2, log.empty() ? nullptr : W(log),
                        0, &detail);
  Line("OPEN result=%d detail=0x%08x\n", r, detail);
  if (!h) return 1;
  if (!o.panel) {
    std::fprintf(stderr, "READY\n");
    std::fflush(stderr);
  }
  unsigned long handled = 0;
  bool failed = false;
  while (handled < o.messages && !failed) {
    KLORPNTC_NOTICE n{};
    uint32_t words[2] = {0, 0};
    r = KlorPntcRecvW(h, 0, o.waitMs, words, &n, &detail);
    if (r == KLORPNTC_EVENT_RELEASED) {
      Line("RELEASED\n");
      continue;
    }
    if (r != KLORPNTC_EVENT_NEW && r != KLORPNTC_EVENT_AGAIN) {
      Line("RECEIVE result=%d detail=0x%08x\n", r, detail);
      failed = true;
      break;
    }
    Line("NOTICE event=%d number=%u notice=%u printer=%s text=%s buttons=%s choice-buttons=%s pages=%u/%u choices=%u\n",
         r, n.MsgNumber, n.NoticeFlag, Utf8(n.Printer).c_str(), Utf8(n.Text).c_str(), Codes(n.Buttons).c_str(),
         Codes(n.ChoiceButtons).c_str(), n.PageWords[0], n.PageWords[1], n.ChoiceCount);
    ++handled;
    if (o.answer == "none") continue;
    if (o.answer == "change") {
      KLORPNTC_ANSWER next{};
      const uint32_t one = 1;
      std::memcpy(&next, &one, sizeof one);
      r = KlorPntcSend(h, KLORPNTC_SEND_CHANGE, &next, &n, &detail);
    } else {
      const KLORPNTC_ANSWER a = *AnswerFor(o.answer, n);
      r = KlorPntcSend(h, KLORPNTC_SEND_ANSWER, &a, &n, &detail);
    }
    Line("ANSWER result=%d detail=0x%08x\n", r, detail);
    if (r < 0) failed = true;
  }
  r = KlorPntcClose(h, KLORPNTC_NOTICE_SESSION, &detail);
  Line("CLOSE result=%d detail=0x%08x\n", r, detail);
  return failed || handled < o.messages ? 1 : 0;
}
