/*
 * Implements the Impp_ calls, which drive one printer device through GDI and through command
 * blocks sent with ExtEscape. Impp_Open checks the printer, claims a slot for its port, prepares a
 * DEVMODE, creates the device context and starts the document; the other calls first pass the
 * handle check in Export. They share g_state, which holds the request and reply buffers, the
 * DEVMODE copies and the marks that carry a failure from one call to a later one. A failed command
 * or page call sets the abort mark, and Impp_Close then aborts the document instead of ending it.
 * In the mode without handshake several calls succeed without sending anything.
 */
#include "rb2wivnt/impp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/barrier.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/spooler/printer_data.h"
#include "platform/spooler/spoolclient.h"
#include "rb2wivnt/impp_handshake.h"
#include "rb2wivnt/impp_slots.h"

namespace rb2wivnt {
namespace {

// DEVMODE offsets the library sets or reads (public part and the drivers'
// private part).
constexpr size_t kDriverVersion = 34, kFields = 40, kPaperSize = 46, kPaperLength = 48, kPaperWidth = 50;
constexpr size_t kPrivateWord = 238, kPrivateFlags = 244, kPrivateMode = 246, kPrivateWindow = 248;
// The window field is the last one written and takes 4 bytes, so a DEVMODE needs at least 248 + 4
// = 252 bytes.
constexpr size_t kDevModeMinimum = kPrivateWindow + 4;
constexpr char kMarker[] = "\x01\x09\x09\x06";
constexpr const char* kDrivers[] = {"R2247MTD.DLL", "MW340M6D.DLL", "KTR34N6D.DLL"};
constexpr size_t kMaxDriverName = 261;

// The process's open device (one at a time).
struct ImppProcessState {
  // Set by failed commands, page calls and device resets; it stays set until Impp_Close reads it
  // or a new open clears it.
  WORD abortMark = 0;
  // Set when Impp_Print has ended a page but could not begin the next; Impp_Retry then starts the
  // page still owed.
  WORD pageRestartMark = 0;
  // The second word of the last reply, kept for Impp_GetError. An ExtEscape call that itself fails
  // leaves the earlier value.
  WORD detail = 0;
  HDC dc = nullptr;
  DWORD mode = 0;
  std::string printer;
  std::vector<BYTE> devmode;  // the working DEVMODE, then the saved copy
  size_t devmodeSize = 0;     // of one of them
  // -1 while no device is open, which makes KnownHandle refuse any handle.
  int slot = -1;
  std::array<BYTE, kRequestSize> request{};
  std::array<BYTE, kReplySize> reply{};
  std::unique_ptr<Handshake> handshake;

  bool HandshakeMode() const { return (mode & kModeNoHandshake) == 0; }
  BYTE* Working() { return devmode.data(); }
  // Both copies share one vector: with a size of 252, the working copy takes bytes 0 to 251 and
  // the saved one starts at 252.
  BYTE* Saved() { return devmode.data() + devmodeSize; }
  WORD Word16(size_t at) { return ktr::bytes::GetLe16(Working() + at); }
  void SetWord16(size_t at, WORD v) { ktr::bytes::PutLe16(Working() + at, v); }
  // Paper sizes 45 and 46 count as special by themselves, while 256 does so only with bit 0 of the
  // private word's high byte set. Impp_Write_id, Impp_Mail_code, Impp_Mail_loc and Impp_Read_id
  // use this to skip their command.
  bool SpecialForm() {
    const SHORT paper = static_cast<SHORT>(Word16(kPaperSize));
    return paper == 45 || paper == 46 || (paper == 256 && (Working()[kPrivateWord + 1] & 1));
  }
};

ImppProcessState g_state;

void Put16(size_t at, DWORD v) { ktr::bytes::PutLe16(g_state.request.data() + at, static_cast<WORD>(v)); }
void Put32(size_t at, DWORD v) { ktr::bytes::PutLe32(g_state.request.data() + at, v); }

// ImppSendCommand: the request goes whole; its parameters are written by
// `fill` after the command number.
template <typename Fill>
WORD ImppSendCommand(WORD command, Fill fill) {
  // Clearing both buffers keeps the bytes of an earlier command out of this one. The callers'
  // parameters start at byte 4, so bytes 2 and 3 go as zero.
  g_state.request.fill(0);
  Put16(0, command);
  fill();
  g_state.reply.fill(0);
  const int rc = ExtEscape(g_state.dc, static_cast<int>(kImppEscape), kRequestSize,
                           reinterpret_cast<LPCSTR>(g_state.request.data()), kReplySize,
                           reinterpret_cast<LPSTR>(g_state.reply.data()));
  // Zero or less means the escape was not carried out, so the reply holds no status to read.
  if (rc <= 0) {
    g_state.abortMark = 1;
    return kImppSystemError;
  }
  const WORD status = ktr::bytes::GetLe16(g_state.reply.data());
  g_state.detail = ktr::bytes::GetLe16(g_state.reply.data() + 2);
  // The mark is set here, so it also holds for callers that ignore the returned status.
  if (status != 0) g_state.abortMark = 1;
  return status;
}
WORD ImppSendCommand(WORD command) {
  return ImppSendCommand(command, [] {});
}

// Every export but Impp_Open: the handle must be this process's open device.
bool KnownHandle(HDC handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  // The slot table is searched by a 32-bit value, so a wider handle is refused before the cast
  // could cut it down to another one's number. The handle must match both this process's state and
  // the slot table.
  return handle && value <= 0xFFFFFFFFu && handle == g_state.dc && g_state.slot >= 0 &&
         FindOpenSlot(static_cast<std::uint32_t>(value)) == g_state.slot;
}

// Closes the printer handle on each of the early returns in the functions that open one.
struct Printer {
  HANDLE h = nullptr;
  ~Printer() {
    if (h) ClosePrinter(h);
  }
};

// Asks for the size first, then fetches the data. The 64-bit elements give the structure its
// alignment, and the extra one rounds up: 100 bytes need 100 / 8 + 1 = 13 elements, or 104 bytes.
// The strings of PRINTER_INFO_2A point into this block, so it must outlive their use.
bool PrinterInfo(HANDLE printer, std::vector<std::uint64_t>& block, DWORD& needed) {
  needed = 0;
  GetPrinterA(printer, 2, nullptr, 0, &needed);
  if (needed == 0) return false;
  block.assign(needed / 8 + 1, 0);
  DWORD again = 0;
  return GetPrinterA(printer, 2, reinterpret_cast<LPBYTE>(block.data()), needed, &again) != FALSE;
}

// Steps 1 to 3 of the open: a printer that prints directly through one of
// the model's drivers.
WORD CheckPrinter(LPCSTR name) {
  Printer p;
  if (!OpenPrinterA(const_cast<LPSTR>(name), &p.h, nullptr))
    return GetLastError() == ERROR_INVALID_PRINTER_NAME ? kImppBadArgument : kImppSystemError;
  std::vector<std::uint64_t> block;
  DWORD needed = 0;
  if (!PrinterInfo(p.h, block, needed)) return kImppSystemError;
  if ((reinterpret_cast<const PRINTER_INFO_2A*>(block.data())->Attributes & PRINTER_ATTRIBUTE_DIRECT) == 0)
    return kImppNotSupported;
  // The buffer is one byte longer than the size passed on, so the zeroed last byte ends even a
  // name that fills it.
  char driver[kMaxDriverName + 1] = {};
  DWORD type = 0, size = 0;
  if (GetPrinterDataA(p.h, const_cast<LPSTR>("SPLUserModePrinterDriver"), &type, reinterpret_cast<LPBYTE>(driver),
                      kMaxDriverName, &size) != ERROR_SUCCESS)
    return kImppNotSupported;
  for (const char* known : kDrivers)
    if (ktr::FileNameEquals(driver, known)) return kImppOk;
  return kImppNotSupported;
}

// ImppGetPortName: the two size answers must agree.
bool ImppGetPortName(LPCSTR name, std::string& port) {
  Printer p;
  if (!OpenPrinterA(const_cast<LPSTR>(name), &p.h, nullptr)) return false;
  DWORD first = 0, second = 0;
  std::vector<std::uint64_t> block;
  if (!PrinterInfo(p.h, block, first)) return false;
  // A second size query notices a printer whose data changed size in between; the open then fails.
  GetPrinterA(p.h, 2, nullptr, 0, &second);
  if (first != second) return false;
  const char* portName = reinterpret_cast<const PRINTER_INFO_2A*>(block.data())->pPortName;
  if (!portName) return false;
  // The name is copied because the block it points into goes when the function returns.
  port = portName;
  return !port.empty() && port.size() <= kMaxPortName;
}

void FreeDevice() {
  g_state.devmode.clear();
  g_state.devmode.shrink_to_fit();
  g_state.devmodeSize = 0;
  g_state.dc = nullptr;
}

// Does nothing when no handshake is running, so the error paths can call it in either case.
void StopHandshake() {
  if (g_state.handshake) g_state.handshake->Stop();
  g_state.handshake.reset();
}

// ImppOpenDevice (step 8 of the open).
WORD ImppOpenDevice(HWND hwnd, HDC* handle, LPCSTR name, const DOCINFOA* doc) {
  {
    // The inner scope closes the printer handle before the device context is created.
    Printer p;
    if (!OpenPrinterA(const_cast<LPSTR>(name), &p.h, nullptr)) return kImppSystemError;
    // Without an output buffer and with mode 0, the call returns the size of the DEVMODE to fetch.
    const LONG size = DocumentPropertiesA(hwnd, p.h, const_cast<LPSTR>("WINSPOOL"), nullptr, nullptr, 0);
    if (size <= 0) return kImppSystemError;
    std::vector<BYTE> fetched(static_cast<size_t>(size));
    if (DocumentPropertiesA(hwnd, p.h, const_cast<LPSTR>("WINSPOOL"), reinterpret_cast<DEVMODEA*>(fetched.data()),
                            nullptr, DM_OUT_BUFFER) < 0)
      return kImppSystemError;
    const auto* dm = reinterpret_cast<const DEVMODEA*>(fetched.data());
    // The used length is the public part plus the driver's extra bytes, which may be less than the
    // size reported: 156 + 100 gives 256, which passes the minimum of 252.
    const size_t whole = static_cast<size_t>(dm->dmSize) + dm->dmDriverExtra;
    // The private fields must lie inside what the driver gave.
    if (whole < kDevModeMinimum || whole > fetched.size()) return kImppSystemError;
    g_state.devmodeSize = whole;
    g_state.devmode.assign(2 * whole, 0);
    std::memcpy(g_state.Working(), fetched.data(), whole);
    std::memcpy(g_state.Saved(), fetched.data(), whole);
  }
  const auto window = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hwnd));
  // Both copies get the flag, mode and window, because Impp_Poc starts again from the saved copy
  // and would otherwise lose them at the next device reset.
  for (BYTE* copy : {g_state.Working(), g_state.Saved()}) {
    copy[kPrivateFlags] |= 1;
    ktr::bytes::PutLe16(copy + kPrivateMode, static_cast<WORD>(g_state.mode));
    ktr::bytes::PutLe32(copy + kPrivateWindow, window);
  }
  HDC dc = CreateDCA("WINSPOOL", name, nullptr, reinterpret_cast<const DEVMODEA*>(g_state.Working()));
  if (!dc) {
    FreeDevice();
    return kImppSystemError;
  }
  *handle = dc;
  // ImppSendCommand takes the context from g_state, so it must be stored before the handshake or
  // the first command can send anything.
  g_state.dc = dc;
  if (g_state.HandshakeMode()) {
    // The function passed in fetches the status area's handle with command 16. That handle is read
    // big-endian from reply bytes 4 to 7, unlike the little-endian status and detail words.
    g_state.handshake = Handshake::Start(dc, name, [](std::uint32_t& areaHandle) {
      const WORD status = ImppSendCommand(16);
      if (status == 0) areaHandle = ktr::bytes::GetBe32(g_state.reply.data() + 4);
      return status;
    });
    // In handshake mode the document name carries the marker at its end. The copy takes over only
    // the size and the name, so the other DOCINFOA fields stay zero, and the marked string must
    // live until StartDocA returns.
    std::string marked = std::string(doc->lpszDocName ? doc->lpszDocName : "") + kMarker;
    DOCINFOA copy{};
    copy.cbSize = doc->cbSize;
    copy.lpszDocName = marked.c_str();
    // The order matters: without a handshake, StartDocA is not called, so there is no document to
    // abort on this path.
    if (!g_state.handshake || StartDocA(dc, &copy) <= 0) {
      StopHandshake();
      DeleteDC(dc);
      FreeDevice();
      return kImppSystemError;
    }
    // By now the document has started, so a refusal needs AbortDoc before the context is deleted.
    // The caller gets the command's own status, not the general system error.
    const WORD rc = ImppSendCommand(1);
    if (rc != 0) {
      StopHandshake();
      AbortDoc(dc);
      DeleteDC(dc);
      FreeDevice();
      return rc;
    }
  } else if (StartDocA(dc, doc) <= 0) {
    DeleteDC(dc);
    FreeDevice();
    return kImppSystemError;
  }
  return kImppOk;
}

WORD OpenImpl(HWND hwnd, HDC* handle, LPCSTR name, const DOCINFOA* doc, DWORD mode) {
  // The arguments first: nothing is asked of the spooler for a call that
  // cannot be served.
  if (!handle || !name || !*name || !doc || (mode & ~DWORD{0x8001}) != 0) return kImppBadArgument;
  // This bit rules out the other one, which is dropped so that the stored mode has a single
  // meaning.
  if (mode & kModeNoHandshake) mode = kModeNoHandshake;
  if (const WORD rc = CheckPrinter(name); rc != kImppOk) return rc;
  std::string port;
  if (!ImppGetPortName(name, port)) return kImppSystemError;
  const int slot = ClaimSlot(port);
  // A negative result is an error code with its sign turned: -5 is returned as 5.
  if (slot < 0) return static_cast<WORD>(-slot);
  g_state.slot = slot;
  // The mode must be in place before ImppOpenDevice, which writes it into the DEVMODE and picks
  // the handshake path by it.
  g_state.mode = mode;
  g_state.printer = name;
  g_state.abortMark = g_state.pageRestartMark = g_state.detail = 0;
  const WORD rc = ImppOpenDevice(hwnd, handle, name, doc);
  if (rc != kImppOk) {
    // A failed open gives the slot back, so that the port does not stay claimed.
    ReleaseSlot(slot);
    g_state.slot = -1;
    return rc;
  }
  // Only a fully opened device is entered under its handle; KnownHandle depends on this entry for
  // the later calls.
  MarkOpen(slot, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(g_state.dc)));
  return kImppOk;
}

// Carries out each step even when an earlier one failed, so the slot, context and memory are given
// up in any case; the failure shows only in the result.
WORD CloseImpl() {
  bool failed = false;
  if (g_state.abortMark) {
    failed |= AbortDoc(g_state.dc) <= 0;
    g_state.abortMark = 0;
  } else {
    failed |= EndDoc(g_state.dc) <= 0;
  }
  // The handshake ends before the device context goes: the status area
  // belongs to the context's driver.
  StopHandshake();
  failed |= !DeleteDC(g_state.dc);
  g_state.detail = 0;
  g_state.pageRestartMark = 0;
  ReleaseSlot(g_state.slot);
  // Together with the cleared context in FreeDevice, this makes later calls with the closed handle
  // fail the check.
  g_state.slot = -1;
  FreeDevice();
  return failed ? kImppSystemError : kImppOk;
}

// A failed GDI call in a document: the abort mark, and 1.
WORD PageCall(int (*call)(HDC)) {
  if (call(g_state.dc) <= 0) {
    g_state.abortMark = 1;
    return kImppSystemError;
  }
  return kImppOk;
}

// Sends the caller's paper block to the driver first, and only when that is accepted translates it
// into DEVMODE fields and resets the device context. The caller's block must hold kPaperBlockSize
// bytes.
WORD PocImpl(const BYTE* block) {
  if (!block) {
    g_state.detail = 0;
    return kImppBadArgument;
  }
  const WORD status = ImppSendCommand(14, [block] { std::memcpy(g_state.request.data() + 4, block, kPaperBlockSize); });
  if (status != 0) return status;
  // Starting from the saved copy keeps the paper settings of an earlier call from mixing with the
  // new ones.
  std::memcpy(g_state.Working(), g_state.Saved(), g_state.devmodeSize);
  BYTE* dm = g_state.Working();
  DWORD fields = ktr::bytes::GetLe32(dm + kFields);
  const WORD code = ktr::bytes::GetLe16(block);
  struct Map {
    WORD code;
    SHORT paper;
  };
  // Pairs of the block's paper code and the DEVMODE paper size: code 1 becomes 9 (DMPAPER_A4),
  // code 2 becomes 11 (DMPAPER_A5).
  static constexpr Map kStandard[] = {{1, 9},    {2, 11},   {3, 12},   {4, 13},   {5, 43},   {6, 69},
                                      {10, 8},   {129, 77}, {130, 78}, {131, 79}, {132, 80}, {133, 81},
                                      {134, 82}, {135, 87}, {136, 86}};
  auto setSpecial = [dm](bool on) { dm[kPrivateWord + 1] = static_cast<BYTE>(on ? dm[kPrivateWord + 1] | 1 : dm[kPrivateWord + 1] & ~1); };
  bool mapped = false;
  for (const Map& m : kStandard) {
    if (m.code != code) continue;
    ktr::bytes::PutLe16(dm + kPaperSize, static_cast<WORD>(m.paper));
    // With these bits clear, the paper size alone decides, whatever stands in the length and width
    // fields.
    fields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    setSpecial(false);
    mapped = true;
  }
  // Codes 257 and 258 become paper sizes 45 and 46 and turn the special bit on, which SpecialForm
  // also recognises.
  if (!mapped && (code == 257 || code == 258)) {
    ktr::bytes::PutLe16(dm + kPaperSize, code == 257 ? 45 : 46);
    fields &= ~(DM_PAPERLENGTH | DM_PAPERWIDTH);
    setSpecial(true);
  } else if (!mapped && code == 0x8000) {
    // The custom size declares length and width as valid. The special bit keeps its saved value
    // unless the form mark below changes it; a code matching no case keeps the saved paper size.
    ktr::bytes::PutLe16(dm + kPaperSize, 256);
    fields |= DM_PAPERLENGTH | DM_PAPERWIDTH;
  }
  fields |= DM_PAPERSIZE;
  ktr::bytes::PutLe32(dm + kFields, fields);
  const WORD formMark = ktr::bytes::GetLe16(block + 2), width = ktr::bytes::GetLe16(block + 4), length = ktr::bytes::GetLe16(block + 6),
             privateSetting = ktr::bytes::GetLe16(block + 8);
  // The form mark comes after the paper code and overrides the special bit that code chose; values
  // other than 1 and 2 leave it alone.
  if (formMark == 1) setSpecial(true);
  if (formMark == 2) setSpecial(false);
  // A zero in the block means no change, so the saved width, length or private setting stays.
  if (width) ktr::bytes::PutLe16(dm + kPaperWidth, width);
  if (length) ktr::bytes::PutLe16(dm + kPaperLength, length);
  // Keeps the high byte, where the special bit was just set, and replaces the low one: 0x0102 with
  // setting 5 becomes 0x0105.
  if (privateSetting) g_state.SetWord16(kPrivateWord, static_cast<WORD>((g_state.Word16(kPrivateWord) & 0xFF00) | privateSetting));
  // The driver has already taken the new paper block here, so a failed reset marks the document
  // for abort.
  if (!ResetDCA(g_state.dc, reinterpret_cast<const DEVMODEA*>(dm))) {
    g_state.abortMark = 1;
    return kImppSystemError;
  }
  return kImppOk;
}

// Types for reading only: Impp_Write_bar takes 1 to 6 and none of the higher numbers.
bool BarTypeKnown(DWORD type) {
  return (type >= 1 && type <= 6) || type == 129 || type == 132 || type == 133 || type == 134;
}

// Types 2 and 3 have a fixed length. For types 4 to 6 bit 0 of the options allows one character
// more: 32 with options 1, 31 with options 0.
bool BarLengthFits(DWORD type, DWORD options, DWORD length) {
  switch (type) {
    case 1: return length >= 1 && length <= 34;
    case 2: return length == 12;
    case 3: return length == 7;
    default: return length >= 1 && length <= ((options & 1) ? 32u : 31u);
  }
}

// Every export: the handle first, then the body; what escapes the body is
// a failed system call.
template <typename Body>
WORD Export(HDC handle, Body body) {
  return ktr::Guarded(static_cast<WORD>(kImppSystemError), [&]() -> WORD {
    if (!KnownHandle(handle)) return kImppUnknownHandle;
    return body();
  });
}

}  // namespace
}  // namespace rb2wivnt

using namespace rb2wivnt;

WORD Impp_Open(HWND hwnd, HDC* handle, LPCSTR printerName, const DOCINFOA* docInfo, DWORD mode) {
  return ktr::Guarded(static_cast<WORD>(kImppSystemError), [&] { return OpenImpl(hwnd, handle, printerName, docInfo, mode); });
}

WORD Impp_Close(HDC handle) { return Export(handle, [] { return CloseImpl(); }); }

WORD Impp_Poc(HDC handle, const BYTE* paperBlock) { return Export(handle, [&] { return PocImpl(paperBlock); }); }

WORD Impp_Csf_in(HDC handle, DWORD feedOption) {
  return Export(handle, [&]() -> WORD {
    // Only bits 2 and 15 may be set, so 0, 4, 0x8000 and 0x8004 are the accepted values.
    if (feedOption & ~DWORD{0x8004}) return kImppBadArgument;
    const WORD status = ImppSendCommand(4, [&] { Put16(4, feedOption); });
    // Without handshake the page starts even after a refused command, though the abort mark set by
    // the command remains.
    if (g_state.HandshakeMode() && status != 0) return status;
    return PageCall(StartPage);
  });
}

WORD Impp_Csf_out(HDC handle, DWORD ejectOption) {
  return Export(handle, [&]() -> WORD {
    if (ejectOption > 1) return kImppBadArgument;
    // The page ends before the eject command goes out; if ending it fails, that command is not
    // sent.
    if (PageCall(EndPage) != kImppOk) return kImppSystemError;
    const WORD status = ImppSendCommand(5, [&] { Put16(4, ejectOption); });
    // Without handshake the command's status is not passed on, but a failure has still set the
    // abort mark.
    return g_state.HandshakeMode() ? status : WORD{kImppOk};
  });
}

WORD Impp_Start_print(HDC handle) {
  return Export(handle, []() -> WORD { return g_state.HandshakeMode() ? ImppSendCommand(2) : WORD{kImppOk}; });
}

// Finishes the current page and begins the next: command 6, the end of the page, command 1, then
// the start of a new page. If command 1 fails, the old page has ended and no new one is open.
WORD Impp_Print(HDC handle, DWORD printOption) {
  return Export(handle, [&]() -> WORD {
    if (!g_state.HandshakeMode()) return kImppOk;
    ImppSendCommand(6, [&] { Put16(4, printOption); });  // a failure marks the abort and goes on
    if (PageCall(EndPage) != kImppOk) return kImppSystemError;
    const WORD status = ImppSendCommand(1);
    if (status != 0) {
      // Status 255 leaves the mark clear, so a later Impp_Retry does not start a page after it.
      if (status != 255) g_state.pageRestartMark = 1;
      return status;
    }
    return PageCall(StartPage);
  });
}

WORD Impp_Retry(HDC handle, DWORD retryType) {
  return Export(handle, [&]() -> WORD {
    if (retryType > 2) return kImppBadArgument;
    if (!g_state.HandshakeMode()) return kImppOk;
    const WORD status = ImppSendCommand(3, [&] { Put16(4, retryType); });
    if (status != 0) return status;
    // Type 1 gives the document up: no page is restarted, and Impp_Close will abort it although
    // this call returns success.
    if (retryType == 1) {
      g_state.pageRestartMark = 0;
      g_state.abortMark = 1;
    }
    // Clearing the mark first means that the owed page is tried once, even if StartPage fails.
    if (g_state.pageRestartMark) {
      g_state.pageRestartMark = 0;
      return PageCall(StartPage);
    }
    return kImppOk;
  });
}

WORD Impp_Write_id(HDC handle, DWORD length, const BYTE* id) {
  return Export(handle, [&]() -> WORD {
    // This comes before the argument check, so without handshake or on a special form even a null
    // id returns success.
    if (!g_state.HandshakeMode() || g_state.SpecialForm()) return kImppOk;
    if (!id || length < 1 || length > 10) return kImppBadArgument;
    return ImppSendCommand(7, [&] {
      Put16(4, length);
      // The length goes at byte 4 and the id at byte 8; the request is zeroed, so the bytes behind
      // a shorter id are zero.
      std::memcpy(g_state.request.data() + 8, id, length);
    });
  });
}

WORD Impp_Write_bar(HDC handle, DWORD type, DWORD value1, DWORD value2, DWORD value3, DWORD value4, DWORD options,
                    DWORD length, const BYTE* data) {
  return Export(handle, [&]() -> WORD {
    if (!data || type < 1 || type > 6 || options >= 16) return kImppBadArgument;
    // An out-of-range value is replaced, not refused: 1 or 7 becomes 2, while 3 stays.
    if (value3 < 2 || value3 > 4) value3 = 2;
    if (!g_state.HandshakeMode()) options &= ~DWORD{0x8};
    // The length is checked against the type before it is used as the copy size; a type 2 code of
    // 11 characters is refused.
    if (!BarLengthFits(type, options, length)) return kImppBadArgument;
    return ImppSendCommand(8, [&] {
      Put16(4, type);
      Put16(6, value1);
      Put16(8, value2);
      Put16(10, value3);
      Put16(12, value4);
      Put16(14, options);
      Put16(16, length);
      std::memcpy(g_state.request.data() + 20, data, length);
    });
  });
}

WORD Impp_Mail_code(HDC handle, DWORD kind, const DWORD* values) {
  return Export(handle, [&]() -> WORD {
    // On a special form the call succeeds without looking at the values; otherwise the caller must
    // supply three of them.
    if (g_state.SpecialForm()) return kImppOk;
    if (!values) return kImppBadArgument;
    return ImppSendCommand(9, [&] {
      Put16(4, kind);
      Put32(8, values[0]);
      Put32(12, values[1]);
      Put32(16, values[2]);
    });
  });
}

WORD Impp_Mail_loc(HDC handle, DWORD first, DWORD second) {
  return Export(handle, [&]() -> WORD {
    if (g_state.SpecialForm()) return kImppOk;
    return ImppSendCommand(10, [&] {
      Put16(4, first);
      Put16(6, second);
    });
  });
}

WORD Impp_Ocr(HDC handle, DWORD first, DWORD second, LPCSTR text, DWORD ocrType) {
  return Export(handle, [&]() -> WORD {
    if (!text || (ocrType != 10 && ocrType != 12)) return kImppBadArgument;
    // Longer text is cut without an error: of 300 characters the first 254 are sent. The count
    // stops there, so nothing beyond is read.
    const size_t n = strnlen(text, 254);
    return ImppSendCommand(11, [&] {
      Put16(4, first);
      Put16(6, second);
      Put16(8, ocrType);
      std::memcpy(g_state.request.data() + 12, text, n);
    });
  });
}

WORD Impp_Read_id(HDC handle, DWORD kind, BYTE* record) {
  return Export(handle, [&]() -> WORD {
    if (!record) return kImppBadArgument;
    if (!g_state.HandshakeMode() || g_state.SpecialForm()) {
      // Without handshake or on a special form nothing is asked of the driver, and the first byte
      // is set to 1 as the answer; the rest of the record is untouched.
      record[0] = 1;
      return kImppOk;
    }
    if (kind > 1) return kImppBadArgument;
    const WORD status = ImppSendCommand(12, [&] { Put16(4, kind); });
    // The record is filled only on success and must have room for kIdRecordSize bytes.
    if (status == 0) std::memcpy(record, g_state.reply.data() + 4, kIdRecordSize);
    return status;
  });
}

WORD Impp_Read_bar(HDC handle, DWORD selector, DWORD type, DWORD value1, DWORD value2, DWORD value3, BYTE* buffer) {
  return Export(handle, [&]() -> WORD {
    if (!buffer) return kImppBadArgument;
    if (!g_state.HandshakeMode()) {
      // Without handshake the first byte is set to 2 and success returned, before the selector and
      // type are checked.
      buffer[0] = 2;
      return kImppOk;
    }
    if (selector > 3 || !BarTypeKnown(type)) return kImppBadArgument;
    const WORD status = ImppSendCommand(13, [&] {
      Put16(4, selector);
      Put16(6, type);
      Put16(8, value1);
      Put16(10, value2);
      Put16(12, value3);
    });
    if (status != 0) return status;
    // The length byte and the n + 1 bytes after it must lie in the reply's
    // 50 data bytes: a longer answer is not copied.
    const BYTE n = g_state.reply[4];
    if (static_cast<int>(n) + 2 > kBarBufferSize) {
      // The command itself succeeded here, so the abort mark has to be set by hand.
      g_state.abortMark = 1;
      return kImppSystemError;
    }
    // For n = 10 this copies 12 bytes: the length, ten bytes and one more. The caller's buffer
    // must hold kBarBufferSize bytes to take the longest answer.
    std::memcpy(buffer, g_state.reply.data() + 4, static_cast<size_t>(n) + 2);
    return kImppOk;
  });
}

// Sends no command, so asking does not change the stored detail. An unknown handle gives
// kImppUnknownHandle through the same return value.
WORD Impp_GetError(HDC handle) { return Export(handle, [] { return g_state.detail; }); }

// Reads the driver version from the working DEVMODE fetched at the open, without asking the driver
// again.
WORD Impp_GetVersion(HDC handle) { return Export(handle, [] { return g_state.Word16(kDriverVersion); }); }
