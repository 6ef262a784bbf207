#include "rb2wivnt/impp_handshake.h"

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/ipc/file_mapping.h"
#include "platform/ipc/named_event.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/sync.h"

namespace rb2wivnt {

// What the application's side and the thread share. The stop lock and
// everything else live as long as either side holds them.
struct HandshakeShared {
  std::string port;
  std::mutex stopLock;
  bool stop = false;
  ktr::NamedEvent libraryEvent;  // "KTRLIB_EVENT_<port>"
  ktr::NamedSemaphore ready;     // "KTR_SMP_<port>"
  ktr::FileMapping mapping;      // "IMMEDIATE_KTR_<port>"
  std::span<std::byte> area;     // the driver's status area
  ktr::Event ended{ktr::EventReset::Manual, false};
  std::thread thread;
};

namespace {

bool PortOf(const std::string& printerAnsi, std::string& portUtf8) {
  HANDLE printer = nullptr;
  if (!OpenPrinterA(const_cast<LPSTR>(printerAnsi.c_str()), &printer, nullptr)) return false;
  DWORD needed = 0, again = 0;
  GetPrinterW(printer, 2, nullptr, 0, &needed);
  std::vector<std::uint64_t> block(needed / 8 + 1);
  const bool ok = needed > 0 &&
                  GetPrinterW(printer, 2, reinterpret_cast<LPBYTE>(block.data()), needed, &again) &&
                  again <= needed;
  ClosePrinter(printer);
  if (!ok) return false;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(block.data());
  if (!info->pPortName) return false;
  portUtf8 = ktr::WideToUtf8(info->pPortName);
  return !portUtf8.empty();
}

void Run(std::shared_ptr<HandshakeShared> s) {
  struct Ended {
    HandshakeShared& s;
    ~Ended() { s.ended.Set(); }
  } ended{*s};
  const std::string driverEventName = "KTRUMPD_EVENT_" + s->port;
  ktr::MappedView view = s->mapping.Map(ktr::MapAccess::Write);
  if (!view.Valid()) return;
  std::byte* block = view.Data().data();
  std::memset(block, 0, kStatusBlockSize);
  block[0] = std::byte{1};
  if (!s->ready.Release()) return;
  ktr::NamedEvent driverEvent;
  for (;;) {
    {
      std::lock_guard lock(s->stopLock);
      if (s->stop) return;
    }
    if (s->libraryEvent.Wait(INFINITE) != WAIT_OBJECT_0) {
      s->libraryEvent.Reset();
      return;
    }
    {
      // The copy is made under the lock: once the stop has set its mark the
      // status area is never touched again, whether or not the thread ends.
      std::lock_guard lock(s->stopLock);
      if (s->stop) return;
      std::memcpy(s->area.data(), block, kStatusBlockSize);
    }
    if (!s->libraryEvent.Reset()) return;
    if (!driverEvent.Valid()) {
      driverEvent = ktr::NamedEvent::Open(driverEventName);
      if (!driverEvent.Valid()) return;
    }
    if (!driverEvent.Set()) return;
  }
}

}  // namespace

std::unique_ptr<Handshake> Handshake::Start(HDC dc, const std::string& printerName, const AreaCommand& command16,
                                            DWORD readyMs) {
  auto s = std::make_shared<HandshakeShared>();
  if (!PortOf(printerName, s->port)) return nullptr;
  s->libraryEvent = ktr::NamedEvent::Create("KTRLIB_EVENT_" + s->port, true, false);
  if (!s->libraryEvent.Valid()) return nullptr;
  s->ready = ktr::NamedSemaphore::Create("KTR_SMP_" + s->port, 0, 1);
  if (!s->ready.Valid()) return nullptr;
  // ImppGetStatusArea: the driver names its area by a handle, which the
  // device context resolves in this process.
  std::uint32_t handle = 0;
  if (command16(handle) != 0) return nullptr;
  s->area = ktr::gdi::DriverArea(dc, handle, kStatusBlockSize);
  if (s->area.size() != kStatusBlockSize) return nullptr;
  s->mapping = ktr::FileMapping::Create("IMMEDIATE_KTR_" + s->port, 4096);
  if (!s->mapping.Valid()) return nullptr;
  std::unique_ptr<Handshake> h(new Handshake);
  h->shared_ = s;
  s->thread = std::thread(Run, s);
  if (s->ready.Wait(readyMs) != WAIT_OBJECT_0) {
    h->Stop(kHandshakeStopMs);
    return nullptr;
  }
  return h;
}

void Handshake::Stop(DWORD boundMs) {
  if (!shared_) return;
  std::shared_ptr<HandshakeShared> s = std::move(shared_);
  {
    std::lock_guard lock(s->stopLock);
    s->stop = true;
  }
  s->libraryEvent.Set();
  if (s->ended.Wait(boundMs) == WAIT_OBJECT_0) {
    if (s->thread.joinable()) s->thread.join();
  } else if (s->thread.joinable()) {
    // It keeps its share of the objects and lets them go when it ends.
    s->thread.detach();
  }
}

Handshake::~Handshake() { Stop(); }

}  // namespace rb2wivnt
