// A second computer for the relay tests: in a system root of its own (its
// own registry and mailslots; TCP is shared with the test), it runs a
// message service, registers a message client's panel with it, and acts on
// the server notice the panel gets as a message client does: it opens a
// query-kind notice session with the server that holds the message, shows
// and answers the message.
//
//   zt4kmmng_peerhost ROOT PEER-SERVERS [--no-panel]
//
// The service's port is in ROOT/run/Zt4kmmng.port once it listens. Lines on
// standard output: "UNIQUEID <32 hex digits>", "NOTICE server=<name>
// address=<text> port=<n>", "MESSAGE text=<text>", "ANSWER status=<n>".
// Exit code 0 when the message was answered, 1 when anything failed or
// nothing came within the bound, 3 after --no-panel (the service ran
// without panels until the file ROOT/stop appeared).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <chrono>
#include <functional>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"

namespace {

constexpr DWORD kBound = 60000;

// Polls until `done` holds or the bound has passed (this program has no
// test frame of its own).
bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SetSettings(const std::string& peers) {
  HKEY key = nullptr;
  zt4k::testing::InstallAlarmPages();
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, zt4k::kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD port = 0;
  RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
  const std::string path = "C:\\KTR\\SvcLog";
  RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
  std::string multi = peers;
  multi.push_back('\0');
  multi.push_back('\0');
  RegSetValueExA(key, "PeerServers", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                 static_cast<DWORD>(multi.size()));
  RegCloseKey(key);
  std::filesystem::create_directories(ktr::MapWindowsPath(path));
}

// The registration record of this process's panel.
std::vector<BYTE> Registration() {
  const std::u16string user = ktr::AnsiToWide(ktr::session::UserName());
  std::vector<BYTE> p(24);
  ktr::bytes::PutLe16(p.data(), 24);
  ktr::bytes::PutLe32(p.data() + 4, 1);
  ktr::bytes::PutLe32(p.data() + 8, GetCurrentProcessId());
  ktr::bytes::PutLe32(p.data() + 12, ktr::session::CurrentSessionId());
  ktr::bytes::PutLe32(p.data() + 16, 1);
  ktr::bytes::PutLe32(p.data() + 20, 0);
  ktr::bytes::AppendLe16(p, 1);
  ktr::bytes::AppendLe16(p, static_cast<WORD>(2 * user.size()));
  ktr::bytes::AppendUtf16Le(p, user);
  return *ktr::msg::BuildMslotMessage(0x3000, 0, 64, 2, p);
}

std::optional<std::vector<BYTE>> ReadRecord(HANDLE h) {
  std::vector<BYTE> b(4096);
  DWORD got = 0;
  if (KLOR_ReadMailslot(h, b.data(), static_cast<DWORD>(b.size()), &got) != 0) return std::nullopt;
  b.resize(got);
  return b;
}

int RunClient() {
  using namespace ktr::ntcpeer;
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(GetCurrentProcessId()));
  HANDLE own = nullptr;
  if (KLOR_CreateMailslot(name, kBound, &own) != 0) return 1;
  HANDLE panel = nullptr;
  if (KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &panel) != 0) return 1;
  const auto reg = Registration();
  DWORD written = 0;
  if (KLOR_WriteMailslot(panel, reg.data(), static_cast<DWORD>(reg.size()), &written) != 0) return 1;
  KLOR_CloseMailslot(panel);

  // The unique id of this computer's service: the identity of its clients.
  const auto id = ReadRecord(own);
  if (!id || id->size() < 36 || ktr::bytes::GetLe16(id->data() + 4) != 0x3002) return 1;
  std::array<std::uint8_t, 16> wire{};
  ktr::bytes::PutBe32(wire.data(), ktr::bytes::GetLe32(id->data() + 20));
  ktr::bytes::PutBe16(wire.data() + 4, ktr::bytes::GetLe16(id->data() + 24));
  ktr::bytes::PutBe16(wire.data() + 6, ktr::bytes::GetLe16(id->data() + 26));
  std::copy(id->begin() + 28, id->begin() + 36, wire.begin() + 8);
  std::printf("UNIQUEID ");
  for (auto b : wire) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);

  // The server notice: which server holds a message for this computer.
  const auto notice = ReadRecord(own);
  if (!notice || notice->size() < 16 + 24 || ktr::bytes::GetLe16(notice->data() + 4) != 0x3001) return 1;
  const std::vector<BYTE>& n = *notice;
  const DWORD port = ktr::bytes::GetLe32(n.data() + 16 + 20);
  std::u16string server, address;
  for (std::size_t at = 16 + ktr::bytes::GetLe16(n.data() + 16); at + 4 <= n.size();) {
    const WORD type = ktr::bytes::GetLe16(n.data() + at);
    const WORD length = ktr::bytes::GetLe16(n.data() + at + 2);
    if (at + 4 + length > n.size()) break;
    const std::u16string text = ktr::bytes::FromUtf16Le(std::span<const BYTE>(n).subspan(at + 4, length));
    if (type == 0x1001) server = text;
    if (type == 0x1002) address = text;
    at += 4 + length;
  }
  std::printf("NOTICE server=%s address=%s port=%u\n", ktr::WideToUtf8(server).c_str(),
              ktr::WideToUtf8(address).c_str(), static_cast<unsigned>(port));
  std::fflush(stdout);

  ClientOptions o;
  o.host = ktr::WideToUtf8(address);
  o.port = static_cast<std::uint16_t>(port);
  o.sub = 0x2000;
  o.identity = wire;
  NoticeClient client(o);
  const auto open = client.Open();
  if (!open || open->status != 0) return 1;
  for (int i = 0; i < 4; ++i) {
    const auto e = client.Wait();
    if (!e) return 1;
    if (e->kind != Event::Kind::Notice) continue;
    std::printf("MESSAGE text=%s\n", ktr::WideToUtf8(e->notice.text).c_str());
    const auto status = client.Reply(e->notice, Answer::Continue());
    std::printf("ANSWER status=%u\n", status ? *status : 9999u);
    std::fflush(stdout);
    client.CloseSession();
    return status && *status == 0 ? 0 : 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  setenv("KTR_ROOT", argv[1], 1);
  std::filesystem::create_directories(argv[1]);
  const bool panels = !(argc > 3 && std::string(argv[3]) == "--no-panel");
  ktr::winsock::WSADATA wsa{};
  ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa);
  SetSettings(argv[2]);
  zt4k::testing::TestControl control;
  std::thread service([&] { zt4k::ServiceMain(control); });
  int rc = 1;
  if (control.running_.Wait(kBound) == WAIT_OBJECT_0 && WaitFor([] {
        HANDLE h = nullptr;
        const bool up = KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &h) == 0;
        KLOR_CloseMailslot(h);
        return up;
      })) {
    if (panels) {
      rc = RunClient();
    } else {
      WaitFor([&] { return std::filesystem::exists(std::filesystem::path(argv[1]) / "stop"); });
      rc = 3;
    }
  }
  control.Send(zt4k::kCtrlStop);
  control.stopped_.Wait(kBound);
  service.join();
  ktr::winsock::WSACleanup();
  return rc;
}
