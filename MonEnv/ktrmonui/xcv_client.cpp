/*
 * Sends a port's working record to the monitor as Xcv commands and copies chosen parts of the
 * answer back. Commands that carry the record go through RecordCommand, which works on a separate
 * block, shows the box for a failure and hands over the answer on success; UiChgIPDelete has its
 * own small record and calls XcvCall directly. XcvCall repeats busy calls and reaches the spooler
 * through Spooler(), whose target a ScopedSpoolerLink can replace. The record's Xcv handle must
 * already be open.
 */
#include "MonEnv/ktrmonui/xcv_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"

namespace ktrmonui {

// vsnprintf returns the length it wanted to write, so the result is cut to the 4095 characters
// that fit; a negative return gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vector<char> buf(4096);
  const int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  return std::string(buf.data(), n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), buf.size() - 1));
}

namespace {

BYTE* B(std::byte* p) { return reinterpret_cast<BYTE*>(p); }

class RealSpooler : public SpoolerLink {
 public:
  BOOL Open(LPWSTR name, HANDLE* handle, PRINTER_DEFAULTSW* defaults) override {
    return OpenPrinterW(name, handle, defaults);
  }
  BOOL XcvData(HANDLE xcv, const char16_t* command, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* needed,
               DWORD* status) override {
    return XcvDataW(xcv, command, in, inSize, out, outSize, needed, status);
  }
  BOOL Close(HANDLE handle) override { return ClosePrinter(handle); }
};

// Returns a reference to the pointer itself, so that ScopedSpoolerLink can swap it. Nested scopes
// must end in reverse order, since each puts back the link it found.
SpoolerLink*& CurrentLink() {
  static RealSpooler spooler;
  static SpoolerLink* link = &spooler;
  return link;
}

// A record command: the first bytes of the record in a fresh block, sent as
// input and output, copied again before each repeat. 1 with the monitor's
// answer in `answer`, or 0 after its message.
int RecordCommand(PortUiRecord& rec, const char16_t* command, Boxes& boxes, xcv::PortConfigRecord& answer) {
  std::unique_ptr<xcv::PortConfigRecord> block(new (std::nothrow) xcv::PortConfigRecord{});
  if (!block) {
    boxes.Error(Text::kNoMemory);
    return 0;
  }
  const DWORD size = rec.RecordSize();
  DWORD status = 0;
  // A busy answer may have overwritten the block, hence the fresh copy before each try. For an old
  // monitor just the shorter size travels, and the rest of the block keeps the record's own bytes.
  const bool called = XcvCall(rec.xcv, command, B(block->Bytes), size, B(block->Bytes), size, status, true,
                              [&] { std::memcpy(block->Bytes, rec.config.Bytes, xcv::kConfigRecordSize); });
  if (!called) {
    boxes.Error(Format(Text::kSpooler, static_cast<int>(GetLastError())));
    return 0;
  }
  if (status == xcv::kXcvBadParameter) {
    boxes.Error(Text::kPrintServer);
    return 0;
  }
  // Any other refusal brings the monitor's own text in the answer.
  if (status != xcv::kXcvOk) {
    boxes.Error(ktr::WideToUtf8(block->TextView(Ofs::ResultText, Width::ResultText)));
    return 0;
  }
  answer = *block;
  return 1;
}

void CopyField(PortUiRecord& rec, const xcv::PortConfigRecord& from, std::size_t ofs, std::size_t width) {
  std::memcpy(rec.config.Bytes + ofs, from.Bytes + ofs, width);
}

}  // namespace

SpoolerLink& Spooler() { return *CurrentLink(); }

ScopedSpoolerLink::ScopedSpoolerLink(SpoolerLink& link) : previous_(CurrentLink()) { CurrentLink() = &link; }
ScopedSpoolerLink::~ScopedSpoolerLink() { CurrentLink() = previous_; }

bool XcvCall(HANDLE xcv, const char16_t* command, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& status,
             bool repeatWhileBusy, const std::function<void()>& beforeEach) {
  for (unsigned tries = 0;; ++tries) {
    if (beforeEach) beforeEach();
    DWORD needed = 0;
    status = 0;
    if (!Spooler().XcvData(xcv, command, in, inSize, out, outSize, &needed, &status)) return false;
    if (status != xcv::kXcvBusy || !repeatWhileBusy) return true;
    // Gives up at the 600th busy answer, after 599 waits of 100 ms: 59.9 seconds plus the calls.
    if (tries + 1 >= kBusyRetries) {
      SetLastError(xcv::kXcvBusy);
      return false;
    }
    Sleep(kBusyRetryMs);
  }
}

// Mode 1 overwrites the travelling part of the record, edits included; the other modes take just
// their fields. A failure leaves the record as it was but for the mode word.
int UiSetConfigInitDlg(PortUiRecord& rec, DWORD mode, Boxes& boxes) {
  rec.SetWord(Ofs::FillMode, mode);
  xcv::PortConfigRecord answer;
  if (!RecordCommand(rec, u"SetConfigInitDlg", boxes, answer)) return 0;
  if (mode == 1) {
    std::memcpy(rec.config.Bytes, answer.Bytes, rec.RecordSize());
  } else if (mode == 2) {
    CopyField(rec, answer, Ofs::PortNumber, 4);
    CopyField(rec, answer, Ofs::ResetTime, 4);
    CopyField(rec, answer, Ofs::SpoolDir, Width::SpoolDir);
  } else {
    CopyField(rec, answer, Ofs::SpoolDir, Width::SpoolDir);
  }
  return 1;
}

int UiGetDlgItemServer(PortUiRecord& rec, DlgItemServer& out, std::size_t textLimit, DWORD mode, Boxes& boxes) {
  rec.SetWord(Ofs::FillMode, mode);
  xcv::PortConfigRecord answer;
  if (!RecordCommand(rec, u"GetDlgItemServer", boxes, answer)) return 0;
  std::u16string_view text;
  if (mode == 2) {
    text = answer.TextView(Ofs::MsgAddress, Width::MsgAddress);
  } else {
    text = rec.OldVersion() ? answer.TextView(Ofs::IPv4Address, Width::IPv4Address)
                            : answer.TextView(Ofs::PrinterHost, Width::PrinterHost);
    // Without the IPv6 flag the caller's addressKind stays as it was.
    if (rec.HasUiFlag(UiFlag::Ipv6)) out.addressKind = answer.Word(Ofs::IPAddressKind);
    out.logicalPrinter = answer.Word(Ofs::LogicalPrint);
  }
  out.text.assign(text.substr(0, textLimit));
  return 1;
}

int UiWrtRegAll(PortUiRecord& rec, Boxes& boxes) {
  rec.SetWord(Ofs::DetailBase, 1584);
  xcv::PortConfigRecord answer;
  if (!RecordCommand(rec, u"WrtRegAll", boxes, answer)) return 0;
  // A pending delay change is still a success: the user is warned and the result is 1.
  if (answer.Word(Ofs::ResultFlags) & xcv::kResultDelayPending) boxes.Warning(Text::kDelayChanged);
  return 1;
}

DWORD UiChgIPDelete(PortUiRecord& rec) {
  xcv::ChgIPDeleteRecord in{};
  in.SetText(xcv::ChgIPOfs::PortName, 520, rec.PortName());
  in.SetWord(xcv::ChgIPOfs::DeleteSwitch, 0);
  // Starts as little-endian 1, so a call that succeeds without writing here counts as 1. A failed
  // call gives 0 with no box.
  BYTE out[4] = {1, 0, 0, 0};
  DWORD status = 0;
  if (!XcvCall(rec.xcv, u"ChgIPDelete", B(in.Bytes), xcv::kChgIPDeleteSize, out, sizeof out, status)) return 0;
  if (status != xcv::kXcvOk) return 0;
  return static_cast<DWORD>(out[0]) | static_cast<DWORD>(out[1]) << 8 | static_cast<DWORD>(out[2]) << 16 |
         static_cast<DWORD>(out[3]) << 24;
}

bool GetLocalHostName(std::u16string& name, int& error) {
  ktr::net::WinsockSession session;
  if (session.error() != 0) {
    error = session.error();
    return false;
  }
  // The size passed leaves the last byte zero, so the name is terminated even when it fills the
  // buffer.
  char buf[256] = {};
  if (ktr::winsock::gethostname(buf, sizeof buf - 1) != 0) {
    error = ktr::winsock::WSAGetLastError();
    return false;
  }
  name = ktr::AnsiToWide(buf).substr(0, 256);
  error = 0;
  return true;
}

}  // namespace ktrmonui
