// The device library of a local port: its choice by the printer driver's
// name, its binding by full path from the install folder, and the eight
// wrappers through which every device call passes.
#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/handles.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/spooler/winspool.h"

namespace ktr::local {
namespace {

using namespace ktr::mon;
using ktr::lptdev::DevCallFn;
using ktr::lptdev::DevOpenFn;
using ktr::lptdev::DevWriteFn;
using ktr::lptdev::Slot;

// Longest folder text taken, in UTF-16 units; InstallFolder's buffer has two more, 261, of which
// the registry may fill 260.
constexpr std::size_t kMaxPath = 259;

// The text has 13 characters, so it fits the 16 of ErrorText: code 0x12 with error 126 becomes
// 0012-0000007E.
void SetErrorText(DevBinding& b, WORD code, DWORD error) {
  char text[20];
  std::snprintf(text, sizeof text, "%04X-%08X", static_cast<unsigned>(code), static_cast<unsigned>(error));
  const std::u16string wide = ktr::AnsiToWide(text);
  CopyText(b.ErrorText, 16, wide);
}

// The driver name of the job's printer; false with the Win32 error.
bool DriverName(PortInfo* port, std::u16string& driver, DWORD* error) {
  // A result shorter than the fixed part of PRINTER_INFO_2W counts as a failed query. A printer
  // without a driver name still succeeds, with an empty name.
  std::vector<BYTE> info = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  if (info.size() < sizeof(PRINTER_INFO_2W)) {
    *error = GetLastError();
    return false;
  }
  const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
  driver = p2->pDriverName ? std::u16string(p2->pDriverName) : std::u16string();
  return true;
}

// The install folder as its Windows path; empty when it cannot be read or
// is not an absolute path (no library is then taken from anywhere else).
std::u16string InstallFolder() {
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, KEY_QUERY_VALUE) != 0) return {};
  char16_t buf[kMaxPath + 2] = {};
  // A registry string may come without its terminator. The last unit of the zeroed buffer is kept
  // out of the size, so the text ends there at the latest; a longer value fails the query and
  // gives an empty folder.
  DWORD type = 0, size = sizeof(buf) - sizeof(char16_t);
  if (RegQueryValueExW(key.get(), u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0 ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  std::u16string folder(TextOf(buf, kMaxPath));
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  if (!ktr::IsAbsoluteWindowsPath(folder + u"\\x")) return {};
  return folder;
}

// Indexed by Slot, like kExitText and Binding.Entry, so the order of all three must stay the same.
constexpr std::array<const char*, ktr::lptdev::kSlots> kEntranceText = {
    "MWXXXOpen-Entrance               ", "MWXXXStart-Entrance              ", "MWXXXInit-Entrance               ",
    "MWXXXWrite-Entrance              ", "MWXXXTerm1-Entrance              ", "MWXXXTerm2-Entrance              ",
    "MWXXXPoll-Entrance               ", "MWXXXClose-Entrance              "};
// The one number in each text is the BOOL that the device call returned, not a device status.
constexpr std::array<const char*, ktr::lptdev::kSlots> kExitText = {
    "MWXXXOpen-Exit : %04d            ", "MWXXXStart-Exit : %04d           ", "MWXXXInit-Exit : %04d            ",
    "MWXXXWrite-Exit : %04d           ", "MWXXXTerm1-Exit : %04d           ", "MWXXXTerm2-Exit : %04d           ",
    "MWXXXPoll-Exit : %04d            ", "MWXXXClose-Exit : %04d           "};
// 33 characters and the terminator. The two asserts measure one entry of each table, so a changed
// entry elsewhere has to be counted by hand.
static_assert(sizeof("MWXXXOpen-Entrance               ") == 34);
static_assert(sizeof("MWXXXTerm2-Exit : %04d           ") == 34);

// The 72 bytes of the device record from the handle on, as the trace dumps them.
struct DevDump {
  // Pending is a byte array because it lies at offset 44: a real 64-bit pointer would be aligned
  // to 48 and break the 72-byte layout.
  DWORD Handle;
  ktr::lptdev::DevStatus Status;
  DWORD Written;
  std::uint8_t Pending[8];  // the data pointer
  DWORD PendingLength;
  DWORD DataKind;
  DWORD Flags;
  BYTE Zero[8];
};
static_assert(sizeof(DevDump) == 72);

// With TrcOn 2 just the exit lines of successful calls remain, as entrance texts and a result of 0
// are dropped. With TrcOn 3 each text is followed by the device record as it stands, so the dumps
// show it before and after the call.
void DevTrace(PortInfo* port, const char* text, DWORD kind, DWORD value) {
  const DWORD trcOn = port->Port().TrcOn;
  if (trcOn == 2 && (kind != TrcKind::Format || value == 0)) return;
  TrcOut(port, text, 0, kind, value);
  if (trcOn == 3) {
    const DevIoRecord& io = JobOf(port).Io;
    DevDump d{};
    d.Handle = io.DeviceHandle;
    d.Status = io.Status;
    d.Written = io.Written;
    const std::uint64_t at = reinterpret_cast<std::uintptr_t>(io.PendingData);
    std::memcpy(d.Pending, &at, 8);
    d.PendingLength = io.PendingLength;
    d.DataKind = io.DataKind;
    d.Flags = io.Flags;
    TrcOut(port, &d, sizeof d, TrcKind::Dump, 0);
  }
}

// The code is stored high byte first: bytes 0x40 0xA0 give 0x40A0 on any host.
std::uint16_t StatusCode(const DevIoRecord& io) {
  const std::uint8_t* s = reinterpret_cast<const std::uint8_t*>(&io.Status);
  return static_cast<std::uint16_t>(s[ktr::lptdev::DevStatusOfs::StatusCode] << 8 |
                                    s[ktr::lptdev::DevStatusOfs::StatusCode + 1]);
}
std::uint8_t Detail(const DevIoRecord& io, int n) {
  const std::uint8_t* s = reinterpret_cast<const std::uint8_t*>(&io.Status);
  return s[n == 1 ? ktr::lptdev::DevStatusOfs::Detail1 : ktr::lptdev::DevStatusOfs::Detail2];
}
// The second value goes to byte 4, not byte 1; the rest of the sense data is zeroed.
void SetSense(DevIoRecord& io, BYTE s0, BYTE s1) {
  std::memset(io.Status.Sense, 0, sizeof io.Status.Sense);
  io.Status.Sense[0] = s0;
  io.Status.Sense[4] = s1;
}

// Seven characters are compared, so a longer model name that starts this way matches too. The test
// reads the model name in the work area, not Binding.Is836E.
bool IsModel836E(PortInfo* port) {
  const auto& model = JobOf(port).WorkArea.PrtInfo.ModelName;
  return std::memcmp(model.data(), "MW-836E", 7) == 0;
}

// The common frame of a wrapper: entrance trace, call, error keeping, exit trace.
template <typename Call>
bool Wrap(PortInfo* port, Slot slot, Call&& call) {
  // The callable gets the untyped entry and casts it to the signature of its slot. A true result
  // means that the library call succeeded; what the device reported is in Io.Status.
  LocalJobState& j = JobOf(port);
  const auto n = static_cast<std::size_t>(slot);
  DevTrace(port, kEntranceText[n], TrcKind::Text, 0);
  BOOL ok = FALSE;
  if (j.Binding.Entry[n] != nullptr) {
    ok = call(j.Binding.Entry[n]);
  } else {
    // Set here so that the shared error path below picks it up like an error of the library
    // itself.
    SetLastError(ERROR_PROC_NOT_FOUND);
  }
  // Read before the exit trace, whose own calls could replace the thread's last error.
  if (!ok) j.Binding.LastError = GetLastError();
  DevTrace(port, kExitText[n], TrcKind::Format, static_cast<DWORD>(ok));
  if (!ok) {
    // Call codes count from one: slot index 3 gives CallBase + 4.
    SetErrorText(j.Binding, static_cast<WORD>(DevError::CallBase + n + 1), j.Binding.LastError);
    return false;
  }
  return true;
}

// For the slots that take just the handle and the status. Open and Write have other signatures and
// go to Wrap directly.
bool CallStatus(PortInfo* port, Slot slot) {
  DevIoRecord& io = JobOf(port).Io;
  return Wrap(port, slot, [&](FARPROC f) { return reinterpret_cast<DevCallFn>(f)(io.DeviceHandle, &io.Status); });
}

}  // namespace

// The first matching row wins, so a longer prefix must stand before a shorter one that covers it.
// The row with the empty prefix takes every name and ends the search; rows behind it are out of
// reach.
const DevLibRow& ChooseDevLib(std::u16string_view driverName) {
  for (const DevLibRow& row : DevLibTable) {
    if (row.Prefix.empty()) return row;
    if (driverName.size() >= row.MinLength && driverName.substr(0, row.Compared) == row.Prefix.substr(0, row.Compared))
      return row;
  }
  return DevLibTable.back();
}

// On failure DevLibUnusable is set in the session flags, which is how the rest of the job learns
// of it: StartDocWorker ignores the result.
bool LoadDevLib(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  DevBinding& b = j.Binding;
  std::u16string driver;
  DWORD error = 0;
  if (!DriverName(port, driver, &error)) {
    SetErrorText(b, DevError::PrinterInfo, error);
    port->State.SessionFlags |= LocalFlags::DevLibUnusable;
    return false;
  }
  const DevLibRow& row = ChooseDevLib(driver);
  b.Is836E = row.EntrySet == 1;
  // DevOpen and DevStart judge status codes by this name, so it must be in place before the first
  // device call.
  if (b.Is836E) std::memcpy(j.WorkArea.PrtInfo.ModelName.data(), kModel836E, 16);

  auto fail = [&](WORD code, DWORD err) {
    b.LastError = err;
    SetErrorText(b, code, err);
    ReportPortCode(port, TextOf(b.ErrorText, 16));
    port->State.SessionFlags |= LocalFlags::DevLibUnusable;
    return false;
  };
  const std::u16string folder = InstallFolder();
  if (folder.empty()) return fail(DevError::Library, ERROR_MOD_NOT_FOUND);
  const std::u16string path = folder + u"\\" + std::u16string(row.Library);
  b.Module = LoadLibraryW(path.c_str());
  if (!b.Module) return fail(DevError::Library, GetLastError());
  const auto& names = row.EntrySet == 1 ? ktr::lptdev::kEntrySet1 : ktr::lptdev::kEntrySet0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    b.Entry[i] = GetProcAddress(b.Module, names[i]);
    // Entry codes count from one: a missing third name gives EntryBase + 3. The module stays in
    // the binding and is released by a later FreeDevLib.
    if (!b.Entry[i]) return fail(static_cast<WORD>(DevError::EntryBase + i + 1), GetLastError());
  }
  return true;
}

// Without a module this fails with ERROR_INVALID_HANDLE; StartDocWorker and CloseJobResources
// therefore test Binding.Module first.
bool FreeDevLib(DevBinding& b) {
  bool ok = false;
  DWORD error = ERROR_INVALID_HANDLE;
  if (b.Module) {
    ok = FreeLibrary(b.Module) != FALSE;
    if (!ok) error = GetLastError();
  }
  // Cleared even when unloading failed, so that the handle is not freed twice and a late device
  // call ends in ERROR_PROC_NOT_FOUND instead of jumping into unloaded code.
  b.Module = nullptr;
  b.Entry.fill(nullptr);
  if (!ok) {
    b.LastError = error;
    SetErrorText(b, DevError::Unload, error);
  }
  return ok;
}

// True does not yet mean an open device: the caller must look whether Open or OpenPending was set.
bool DevOpen(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  DevIoRecord& io = j.Io;
  io.Flags = 0;
  if (port->Port().TrcOn == 3) {
    DevTrace(port, "MW PortName and PrinterName      ", TrcKind::Text, 0);
    // One dump covers both names, which relies on PrinterName following DeviceName directly in
    // DevIoRecord.
    TrcOut(port, io.DeviceName, sizeof io.DeviceName + sizeof io.PrinterName, TrcKind::Dump, 0);
  }
  if (!Wrap(port, Slot::Open, [&](FARPROC f) {
        return reinterpret_cast<DevOpenFn>(f)(io.DeviceName, io.PrinterName, &io.DeviceHandle, &io.Status);
      }))
    return false;
  const bool is836E = IsModel836E(port);
  const std::uint16_t code = StatusCode(io);
  const std::uint8_t d1 = Detail(io, 1), d2 = Detail(io, 2);
  // Each model family has its own status triple for an open that is still pending; the triple of
  // the other family counts as open.
  if ((!is836E && code == 0x40A0 && d1 == 0x3F && d2 == 0x01) || (is836E && code == 0x2A00 && d1 == 0x03 && d2 == 0x01)) {
    io.Flags |= DevFlags::OpenPending;
  } else {
    io.Flags |= DevFlags::Open;
    if (port->State.SessionFlags & SessionFlags::Retry3020) {
      ResetAutoRetry(port->State, 1);
      port->State.SessionFlags &= ~SessionFlags::Retry3020;
    }
  }
  return true;
}

// Certain status triples set a flag and replace the sense data, so later readers of the sense
// bytes see these values and not the library's. The 0x0403 case leaves StartPending as it was;
// just the last branch clears it.
bool DevStart(PortInfo* port) {
  DevIoRecord& io = JobOf(port).Io;
  if (!CallStatus(port, Slot::Start)) return false;
  const bool is836E = IsModel836E(port);
  const std::uint16_t code = StatusCode(io);
  const std::uint8_t d1 = Detail(io, 1), d2 = Detail(io, 2);
  if (code == 0x40A0 && (d1 == 0x5F || d1 == 0xFA) && d2 == 0x01) {
    io.Flags |= DevFlags::StartPending;
    SetSense(io, 0x40, 0x04);
  } else if (is836E && code == 0x5000 && d1 == 0 && d2 == 0) {
    io.Flags |= DevFlags::StartPending;
    SetSense(io, 0x40, 0x01);
  } else if (is836E && code == 0x0403 && d1 == 0 && d2 == 0) {
    io.Flags |= DevFlags::Start0403Seen;
    SetSense(io, 0x40, 0x01);
  } else {
    io.Flags &= ~DevFlags::StartPending;
  }
  return true;
}

bool DevInit(PortInfo* port) { return CallStatus(port, Slot::Init); }
bool DevTerm1(PortInfo* port) { return CallStatus(port, Slot::Term1); }
bool DevTerm2(PortInfo* port) { return CallStatus(port, Slot::Term2); }
bool DevPoll(PortInfo* port) { return CallStatus(port, Slot::Poll); }

// The library may take less than it was offered. With 1000 bytes pending and 400 written, the
// pointer moves on by 400 and 600 stay pending for the next call.
bool DevWrite(PortInfo* port) {
  DevIoRecord& io = JobOf(port).Io;
  if (!Wrap(port, Slot::Write, [&](FARPROC f) {
        return reinterpret_cast<DevWriteFn>(f)(io.DeviceHandle, io.PendingData, io.PendingLength, io.DataKind,
                                               &io.Status, &io.Written);
      }))
    return false;
  if (port->Port().TrcOn == 3) {
    DevTrace(port, "MWXXXWrite *pdwWritten           ", TrcKind::Text, 0);
    // Dumped before the pointer moves, while PendingData still points at the bytes just written.
    if (io.Written <= io.PendingLength && io.Written > 0) TrcOut(port, io.PendingData, io.Written, TrcKind::Dump, 0);
  }
  // A count beyond what was handed over is not believed: nothing moves.
  if (io.Written <= io.PendingLength) {
    io.PendingData += io.Written;
    io.PendingLength -= io.Written;
  }
  return true;
}

// A device that is not open needs no library call and counts as closed, so a repeated close does
// no harm.
bool DevClose(PortInfo* port) {
  DevIoRecord& io = JobOf(port).Io;
  if (!(io.Flags & DevFlags::Open)) {
    io.Flags &= ~DevFlags::OpenPending;
    return true;
  }
  // Cleared before the call: a close that fails is not tried again.
  io.Flags &= ~DevFlags::Open;
  return CallStatus(port, Slot::Close);
}

}  // namespace ktr::local
