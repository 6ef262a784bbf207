// ktrntcclient: a test notification client in a process of its own. It opens
// a notice session with a message service, takes the notices the service
// pushes and answers each as told, writing one line per event to standard
// output, then closes the session.
//
//   ktrntcclient --port N [--host ADDRESS] [--sub 0|0x2000|0x1000]
//                [--guid 32-HEX-DIGITS] [--user NAME]
//                [--answer continue|delete|hold|restart:PAGE|choice:N|change|none]
//                [--notices COUNT] [--wait-ms MS] [--source ADDRESS] [--panel]
//
// --source: the address the connection comes from. --panel: first
// registers a panel for this process with the service of this computer, as
// a message client does, and waits for its unique id ("PANEL registered").
//
// Lines: "OPEN status=S", "NOTICE serial=N slot=0xW flag=F number=M text=T",
// "CANCEL serial=N", "SUMMARY option=O", "ANSWER status=S", "CLOSE status=S".
// Exit code 0 once COUNT notices (default 1) were answered (or, with
// "none", seen; a cancel counts as the end of its notice), 1 when the
// service refused or closed the session, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/Zt4kmmng/tests/panel_record.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/usage.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/session/session.h"

namespace {

using namespace ktr::ntcpeer;

constexpr ktr::Usage kUsage(
    "ktrntcclient",
    "usage: ktrntcclient --port N [--host ADDRESS] [--sub S] [--guid HEX] [--user NAME]\n"
    "       [--answer continue|delete|hold|restart:PAGE|choice:N|change|none] [--notices COUNT]\n"
    "       [--wait-ms MS] [--source ADDRESS] [--panel]\n"
    "A test notification client: opens a notice session with the message service on the port, answers\n"
    "COUNT notices (default 1) as told and writes one line per event; exit 0 when they were answered,\n"
    "1 when the service refused or closed the session, 2 for a bad command line. --panel first registers\n"
    "this process's panel with the service; --source is the address the connection comes from.\n");

// Registers this process's panel and waits for the service's unique id; the
// client mailslot stays open (the service writes its records there).
bool RegisterPanel(std::uint32_t waitMs, HANDLE& own) {
  const DWORD pid = GetCurrentProcessId();
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(pid));
  HANDLE panel = nullptr;
  if (KLOR_CreateMailslot(name, waitMs, &own) != 0 || KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &panel) != 0)
    return false;
  const auto record = zt4k::testing::PanelRegistration(1, pid, ktr::session::CurrentSessionId(), 1, 0,
                                                       ktr::AnsiToWide(ktr::session::UserName()));
  DWORD n = 0;
  const bool written = KLOR_WriteMailslot(panel, record.data(), static_cast<DWORD>(record.size()), &n) == 0;
  KLOR_CloseMailslot(panel);
  BYTE id[64];
  return written && KLOR_ReadMailslot(own, id, sizeof id, &n) == 0 && n == 36 && ktr::bytes::GetLe16(id + 4) == 0x3002;
}

bool ParseGuid(std::string_view hex, std::array<std::uint8_t, 16>& out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string two(hex.substr(2 * i, 2));
    char* end = nullptr;
    const unsigned long v = std::strtoul(two.c_str(), &end, 16);
    if (end != two.c_str() + 2) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ClientOptions options;
  std::string answerText = "continue";
  unsigned long notices = 1;
  bool panel = false;
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--panel") {
      panel = true;
      continue;
    }
    if (i + 1 >= argc) return kUsage.Bad("unknown argument or a value missing", a);
    const std::string v = argv[++i];
    if (a == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--host") {
      options.host = v;
    } else if (a == "--sub") {
      options.sub = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 0));
    } else if (a == "--guid") {
      std::array<std::uint8_t, 16> g{};
      if (!ParseGuid(v, g)) return kUsage.Bad("not 32 hexadecimal digits", v);
      options.identity = g;
    } else if (a == "--user") {
      options.user = ktr::Utf8ToWide(v);
    } else if (a == "--answer") {
      answerText = v;
    } else if (a == "--notices") {
      notices = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--wait-ms") {
      options.waitMs = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--source") {
      options.source = v;
    } else {
      return kUsage.Bad("unknown argument", a);
    }
  }
  if (options.port == 0) return kUsage.Bad("the service's port is missing (--port N)");
  std::optional<Answer> answer;
  bool change = false;
  if (answerText == "continue") {
    answer = Answer::Continue();
  } else if (answerText == "delete") {
    answer = Answer::Delete();
  } else if (answerText == "hold") {
    answer = Answer::Hold();
  } else if (answerText.rfind("restart:", 0) == 0) {
    answer = Answer::RestartFrom(static_cast<std::uint32_t>(std::strtoul(answerText.c_str() + 8, nullptr, 10)));
  } else if (answerText.rfind("choice:", 0) == 0) {
    answer = Answer{6, 2, 1, 0, static_cast<std::uint16_t>(std::strtoul(answerText.c_str() + 7, nullptr, 10)), 0};
  } else if (answerText == "change") {
    change = true;
  } else if (answerText != "none") {
    return kUsage.Bad("unknown answer", answerText);
  }

  ktr::net::WinsockSession winsock;
  HANDLE own = nullptr;
  if (panel) {
    if (!RegisterPanel(options.waitMs, own)) {
      std::printf("PANEL failed\n");
      return 1;
    }
    std::printf("PANEL registered\n");
    std::fflush(stdout);
  }
  NoticeClient client(options);
  if (!client.Connected()) {
    std::printf("CONNECT failed\n");
    return 1;
  }
  const auto open = client.Open();
  if (!open) return 1;
  std::printf("OPEN status=%u\n", open->status);
  std::fflush(stdout);
  if (open->status != 0) return 1;
  unsigned long done = 0;
  while (done < notices) {
    const auto e = client.Wait();
    if (!e) return 1;
    switch (e->kind) {
      case Event::Kind::Notice: {
        const Notice& n = e->notice;
        std::printf("NOTICE serial=%u slot=0x%08x flag=%u number=%u text=%s\n", n.id.Serial(), n.id.SlotWord(),
                    n.noticeFlag, n.messageNumber, ktr::WideToUtf8(n.text).c_str());
        std::optional<std::uint16_t> status;
        if (n.noticeFlag == 1 || change)
          status = client.Change(n, 1);
        else if (answer)
          status = client.Reply(n, *answer);
        if (status) std::printf("ANSWER status=%u\n", *status);
        ++done;
        break;
      }
      case Event::Kind::Cancel:
        std::printf("CANCEL serial=%u\n", e->cancelled.Serial());
        ++done;
        break;
      case Event::Kind::Summary:
        std::printf("SUMMARY option=%u\n", e->option);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
  const auto closed = client.CloseSession();
  if (closed) std::printf("CLOSE status=%u\n", *closed);
  return 0;
}
