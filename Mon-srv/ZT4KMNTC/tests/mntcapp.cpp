// ktrmntcapp: an application built on the older notification library. It
// opens a session with a message service for the messages of one printer
// (or of every printer), prints each message it is given and answers it as
// told, then closes.
//
//   ktrmntcapp --port N [--host NAME] [--filter PRINTER] [--ansi]
//              [--answer continue|delete|hold|restart:PAGE|choice:N|ack|none]
//              [--messages COUNT] [--wait-ms MS]
//
// Standard output, one line per step:
//   "OPEN result=R detail=0xD"
//   "MESSAGE number=M notice=F printer=P text=T buttons=B pages=A/S choices=N"
//     (with --ansi the texts come in the ANSI code page and are shown
//     converted to UTF-8)
//   "ANSWER result=R detail=0xD" (or "RELEASED" when the service withdrew it)
//   "CLOSE result=R detail=0xD"
// Standard error says "READY" once the session is open. Exit code 0 when
// COUNT messages (default 1) were received and answered, 1 on any failure,
// 2 for a bad command line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Mon-srv/ZT4KMNTC/klormntc.h"
#include "platform/base/codepage.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "use: ktrmntcapp --port N [--host NAME] [--filter PRINTER] [--ansi]\n"
               "       [--answer continue|delete|hold|restart:PAGE|choice:N|ack|none] [--messages COUNT]\n"
               "       [--wait-ms MS]\n");
  return 2;
}

void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string Show(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return ktr::WideToUtf8(s);
}
std::string Show(const char* p) { return p ? ktr::AnsiToUtf8(p) : std::string(); }

std::string Codes(const uint8_t* codes, unsigned count) {
  std::string out;
  for (unsigned i = 0; i < count && i < 8; ++i) out += (out.empty() ? "" : ",") + std::to_string(codes[i]);
  return out.empty() ? "-" : out;
}

template <class M>
void Print(const M& m) {
  Line("MESSAGE number=%u notice=%u printer=%s text=%s buttons=%s pages=%u/%u choices=%u\n", m.MsgNumber,
       m.NoticeFlag, Show(m.Printer).c_str(), Show(m.Text).c_str(), Codes(m.Buttons, m.ButtonCount).c_str(),
       m.PageWords[0], m.PageWords[1], m.ChoiceCount);
}

bool AnswerFor(const std::string& text, uint32_t stpPage, KLORMNTC_ANSWER& a) {
  a = KLORMNTC_ANSWER{};
  a.Answered = 1;
  if (text == "continue") {
    a.Button = 1;
  } else if (text == "delete") {
    a.Button = 3;
  } else if (text == "hold") {
    a.Button = 4;
  } else if (text.rfind("restart:", 0) == 0) {
    a.Button = 1;
    a.WithParameters = 1;
    a.Page = static_cast<int32_t>(std::strtol(text.c_str() + 8, nullptr, 10));
  } else if (text.rfind("choice:", 0) == 0) {
    a.Button = 6;
    a.WithParameters = 1;
    a.Page = static_cast<int32_t>(stpPage + 1);
    a.Choice = static_cast<uint16_t>(std::strtoul(text.c_str() + 7, nullptr, 10));
  } else if (text == "ack") {
    a.Answered = 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", filter, answer = "continue";
  unsigned long port = 0, messages = 1;
  uint32_t waitMs = 60000;
  bool ansi = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--ansi") {
      ansi = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--port") {
      port = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--host") {
      host = v;
    } else if (a == "--filter") {
      filter = v;
    } else if (a == "--answer") {
      answer = v;
    } else if (a == "--messages") {
      messages = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--wait-ms") {
      waitMs = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else {
      return Usage();
    }
  }
  KLORMNTC_ANSWER probe{};
  if (port == 0 || (answer != "none" && !AnswerFor(answer, 0, probe))) return Usage();

  // The ANSI functions take the texts in the ANSI code page.
  const std::string hostAnsi = ktr::Utf8ToAnsi(host), filterAnsi = ktr::Utf8ToAnsi(filter);
  KLORMNTC_HANDLE h = nullptr;
  uint32_t detail = 0;
  int r = KlorMntcOpenA(&h, 0, hostAnsi.c_str(), filterAnsi.c_str(), static_cast<uint32_t>(port), &detail);
  Line("OPEN result=%d detail=0x%08x\n", r, detail);
  if (!h) return 1;
  std::fprintf(stderr, "READY\n");
  std::fflush(stderr);
  unsigned long handled = 0;
  bool failed = false;
  while (handled < messages && !failed) {
    KLORMNTC_MESSAGEW w{};
    KLORMNTC_MESSAGEA a{};
    r = ansi ? KlorMntcRecvA(h, 0, waitMs, &a, &detail) : KlorMntcRecvW(h, 0, waitMs, &w, &detail);
    if (r == KLORMNTC_RELEASED) {
      Line("RELEASED\n");
      continue;
    }
    if (r != KLORMNTC_MESSAGE) {
      Line("RECEIVE result=%d detail=0x%08x\n", r, detail);
      failed = true;
      break;
    }
    if (ansi) {
      Print(a);
    } else {
      Print(w);
    }
    ++handled;
    if (answer == "none") continue;
    KLORMNTC_ANSWER reply{};
    AnswerFor(answer, ansi ? a.PageWords[1] : w.PageWords[1], reply);
    r = KlorMntcSend(h, 0, &reply, &detail);
    Line("ANSWER result=%d detail=0x%08x\n", r, detail);
    if (r < 0) failed = true;
  }
  r = KlorMntcClose(h, 0, &detail);
  Line("CLOSE result=%d detail=0x%08x\n", r, detail);
  return failed || handled < messages ? 1 : 0;
}
