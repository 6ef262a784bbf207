// Stand-in for the special printer's user-mode drivers (R2247MTD.DLL,
// MW340M6D.DLL, KTR34N6D.DLL; one source, built under each name): the
// driver entries of platform/gdi/driver.h. It answers the private escape
// 0xCCCCCCCC (a 268-byte request, a 54-byte reply) as its settings say,
// keeps a 60-byte status area for the caller, and after the first
// command 1 of a document raises its scripted status blocks through the
// handshake objects of the port: each block into the first 60 bytes of
// "IMMEDIATE_KTR_<port>", then "KTRLIB_EVENT_<port>" set, then a wait for
// "KTRUMPD_EVENT_<port>" (its own event, made at command 16), after which
// it records what its status area holds.
//
// Settings [<driver>] in <root>/outside/<driver>.ini:
//   Enable           0 refuses the device context (default 1)
//   EscapeResult     the escape's result (default 1; 0 or less is a failure)
//   Status.<cmd>     the reply's status word for a command (default 0)
//   Detail.<cmd>     the reply's detail word (default 0)
//   Data.<cmd>       hex bytes for the reply from byte 4 on (command 16: the
//                    status area's handle, 00000001, unless set)
//   DriverVersion    dmDriverVersion of its DEVMODE (default 0x0100)
//   StatusBlocks     how many blocks to raise; StatusBlock.<n> (1 on) their hex
// Log lines (<driver>.log):
//   Enable  printer  port  devmode size  byte 244  word 246 (hex)  window (hex)
//   Escape  command  request bytes from 4 on (hex, trailing zeros cut)  status
//   StartDoc  name  "01090906" when the name ends with those bytes, else "-"
//   EndDoc  0|1 (aborted)      Page  start|end
//   Reset  dmFields  dmPaperSize  dmPaperLength  dmPaperWidth  word 238 (hex)
//   Relayed  the status area (60 bytes, hex)      Disable
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/common/standin.h"
#include "platform/base/codepage.h"
#include "platform/gdi/driver.h"
#include "platform/ipc/file_mapping.h"
#include "platform/ipc/named_event.h"

#ifndef KTR_DRIVER_NAME
#error KTR_DRIVER_NAME names the driver
#endif

namespace {

constexpr char kLibrary[] = KTR_DRIVER_NAME;
constexpr DWORD kEscape = 0xCCCCCCCC;
constexpr DWORD kRequestSize = 268, kReplySize = 54, kAreaSize = 60, kAreaHandle = 1;
constexpr DWORD kDevModeSize = 364, kPublicSize = 156;

std::string Hex(const BYTE* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

std::vector<BYTE> FromHex(const std::string& text) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string HexWord(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

WORD Word(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

struct Pdev {
  std::string printer, port;
  std::array<BYTE, kAreaSize> area{};
  ktr::NamedEvent driverEvent;  // "KTRUMPD_EVENT_<port>"
  std::thread raiser;
  std::atomic<bool> stop{false};
  bool raised = false;

  void Raise() {
    const int count = ktr::outside::SettingInt(kLibrary, "StatusBlocks", 0);
    for (int i = 1; i <= count && !stop; ++i) {
      std::vector<BYTE> block = FromHex(ktr::outside::SettingAnsi(kLibrary, ("StatusBlock." + std::to_string(i)).c_str()));
      block.resize(kAreaSize);
      ktr::FileMapping mapping = ktr::FileMapping::Open("IMMEDIATE_KTR_" + port, ktr::MapAccess::Write);
      ktr::MappedView view = mapping.Map(ktr::MapAccess::Write);
      ktr::NamedEvent libraryEvent = ktr::NamedEvent::Open("KTRLIB_EVENT_" + port);
      if (!view.Valid() || !libraryEvent.Valid()) {
        ktr::outside::LogCall(kLibrary, {"RaiseFailed", std::to_string(i)});
        return;
      }
      std::memcpy(view.Data().data(), block.data(), kAreaSize);
      libraryEvent.Set();
      if (driverEvent.Wait(10000) != 0 || stop) {
        ktr::outside::LogCall(kLibrary, {"NoAnswer", std::to_string(i)});
        return;
      }
      ktr::outside::LogCall(kLibrary, {"Relayed", Hex(area.data(), area.size())});
    }
  }
};

void Reply(BYTE* out, WORD status, WORD detail, const std::vector<BYTE>& data) {
  std::memset(out, 0, kReplySize);
  out[0] = static_cast<BYTE>(status);
  out[1] = static_cast<BYTE>(status >> 8);
  out[2] = static_cast<BYTE>(detail);
  out[3] = static_cast<BYTE>(detail >> 8);
  if (!data.empty()) std::memcpy(out + 4, data.data(), std::min<size_t>(data.size(), kReplySize - 4));
}

}  // namespace

#define KTR_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

KTR_DRIVER_EXPORT void* KtrDrvEnable(const char* printer, const char* port, const BYTE* devmode, DWORD size) {
  return ktr::outside::Guarded(static_cast<void*>(nullptr), [&]() -> void* {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const bool ok = ktr::outside::SettingInt(kLibrary, "Enable", 1) != 0;
    const bool full = devmode && size >= 252;
    ktr::outside::LogCall(kLibrary, {"Enable", ktr::AnsiToUtf8(printer ? printer : ""), ktr::AnsiToUtf8(port ? port : ""),
                                     std::to_string(size), full ? std::to_string(devmode[244]) : "-",
                                     full ? HexWord(Word(devmode + 246)) : "-",
                                     full ? HexWord(static_cast<unsigned>(devmode[248] | devmode[249] << 8 |
                                                                          devmode[250] << 16 | devmode[251] << 24))
                                          : "-"});
    if (!ok) return nullptr;
    auto* p = new Pdev;
    p->printer = ktr::AnsiToUtf8(printer ? printer : "");
    p->port = ktr::AnsiToUtf8(port ? port : "");
    return p;
  });
}

KTR_DRIVER_EXPORT void KtrDrvDisable(void* pdev) {
  auto* p = static_cast<Pdev*>(pdev);
  if (!p) return;
  p->stop = true;
  if (p->driverEvent.Valid()) p->driverEvent.Set();
  if (p->raiser.joinable()) p->raiser.join();
  ktr::outside::LogCall(kLibrary, {"Disable"});
  delete p;
}

KTR_DRIVER_EXPORT int KtrDrvEscape(void* pdev, DWORD escape, DWORD inSize, const void* in, DWORD outSize, void* out) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    auto* p = static_cast<Pdev*>(pdev);
    if (!p || escape != kEscape) return 0;
    if (inSize != kRequestSize || outSize != kReplySize || !in || !out) return -1;
    const BYTE* req = static_cast<const BYTE*>(in);
    const WORD command = Word(req);
    const std::string c = std::to_string(command);
    size_t used = kRequestSize;
    while (used > 4 && req[used - 1] == 0) --used;
    const int result = ktr::outside::SettingInt(kLibrary, "EscapeResult", 1);
    const WORD status = static_cast<WORD>(ktr::outside::SettingInt(kLibrary, ("Status." + c).c_str(), 0));
    const WORD detail = static_cast<WORD>(ktr::outside::SettingInt(kLibrary, ("Detail." + c).c_str(), 0));
    std::vector<BYTE> data = FromHex(ktr::outside::SettingAnsi(kLibrary, ("Data." + c).c_str()));
    if (command == 16 && data.empty()) data = {0, 0, 0, kAreaHandle};
    ktr::outside::LogCall(kLibrary, {"Escape", c, Hex(req + 4, used - 4), std::to_string(status)});
    if (result <= 0) return result;
    Reply(static_cast<BYTE*>(out), status, detail, data);
    if (command == 16 && !p->driverEvent.Valid()) p->driverEvent = ktr::NamedEvent::Create("KTRUMPD_EVENT_" + p->port, false, false);
    if (command == 1 && !p->raised && p->driverEvent.Valid()) {
      p->raised = true;
      p->raiser = std::thread([p] { p->Raise(); });
    }
    return result;
  });
}

KTR_DRIVER_EXPORT int KtrDrvStartDoc(void* pdev, const char* docName) {
  if (!pdev) return -1;
  const std::string name = docName ? docName : "";
  const bool marked = name.size() >= 4 && name.compare(name.size() - 4, 4, "\x01\x09\x09\x06") == 0;
  const std::string plain = marked ? name.substr(0, name.size() - 4) : name;
  ktr::outside::LogCall(kLibrary, {"StartDoc", ktr::outside::EscapeField(ktr::AnsiToUtf8(plain)), marked ? "01090906" : "-"});
  return ktr::outside::SettingInt(kLibrary, "StartDoc", 7);
}

KTR_DRIVER_EXPORT BOOL KtrDrvEndDoc(void* pdev, BOOL abort) {
  if (!pdev) return FALSE;
  ktr::outside::LogCall(kLibrary, {"EndDoc", abort ? "1" : "0"});
  return ktr::outside::SettingInt(kLibrary, "EndDoc", 1) != 0;
}

KTR_DRIVER_EXPORT BOOL KtrDrvPage(void* pdev, BOOL start) {
  if (!pdev) return FALSE;
  ktr::outside::LogCall(kLibrary, {"Page", start ? "start" : "end"});
  return ktr::outside::SettingInt(kLibrary, start ? "StartPage" : "EndPage", 1) != 0;
}

KTR_DRIVER_EXPORT BOOL KtrDrvReset(void* pdev, const BYTE* dm, DWORD size) {
  if (!pdev || !dm || size < 240) return FALSE;
  DWORD fields = 0;
  std::memcpy(&fields, dm + 40, 4);
  ktr::outside::LogCall(kLibrary, {"Reset", HexWord(fields), std::to_string(static_cast<SHORT>(Word(dm + 46))),
                                   std::to_string(static_cast<SHORT>(Word(dm + 48))),
                                   std::to_string(static_cast<SHORT>(Word(dm + 50))), HexWord(Word(dm + 238))});
  return ktr::outside::SettingInt(kLibrary, "Reset", 1) != 0;
}

KTR_DRIVER_EXPORT LONG KtrDrvDevMode(const char* printer, BYTE* out, DWORD size) {
  if (!out) return kDevModeSize;
  if (size < kDevModeSize) return 0;
  std::memset(out, 0, kDevModeSize);
  std::strncpy(reinterpret_cast<char*>(out), printer ? printer : "", 31);
  const WORD spec = 0x0401, version = static_cast<WORD>(ktr::outside::SettingInt(kLibrary, "DriverVersion", 0x0100));
  const WORD pub = kPublicSize, extra = kDevModeSize - kPublicSize, paper = 9;  // A4
  std::memcpy(out + 32, &spec, 2);
  std::memcpy(out + 34, &version, 2);
  std::memcpy(out + 36, &pub, 2);
  std::memcpy(out + 38, &extra, 2);
  const DWORD fields = 0x2;
  std::memcpy(out + 40, &fields, 4);
  std::memcpy(out + 46, &paper, 2);
  return kDevModeSize;
}

KTR_DRIVER_EXPORT void* KtrDrvArea(void* pdev, DWORD handle, DWORD size) {
  auto* p = static_cast<Pdev*>(pdev);
  if (!p || handle != kAreaHandle || size > kAreaSize) return nullptr;
  return p->area.data();
}
