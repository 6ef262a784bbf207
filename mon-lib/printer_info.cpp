// Level-2 printer information for the event texts.
#include <cstring>
#include <string>

#include "mon-lib/spool_printer.h"
#include "mon-lib/events.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

// Asks the spooler for level-2 records and returns the one whose name equals the given name, moved
// to the front of the buffer. Its string pointers refer to the same buffer, so they hold only
// while that buffer lives and keeps its place. An empty result comes with step 1, 3, 4 or 5,
// except on a null argument, which leaves step and error untouched.
std::vector<BYTE> EnumPrinterInfo(const char16_t* name, DWORD* step, DWORD* error) {
  if (!name || !step || !error) return {};
  const std::u16string_view n = TextOf(name);
  std::u16string server;
  DWORD flags = PRINTER_ENUM_NAME;
  // A remote name is enumerated on its own server: \\srv\HP has its next backslash at index 5,
  // which gives \\srv. A name without that backslash has no printer part and ends in step 5.
  if (n.size() >= 5 && n[0] == u'\\' && n[1] == u'\\') {
    const std::size_t end = n.find(u'\\', 2);
    if (end == std::u16string_view::npos) {
      *step = 5;
      *error = 0;
      return {};
    }
    server = std::u16string(n.substr(0, end));
    flags = PRINTER_ENUM_NAME | PRINTER_ENUM_REMOTE;
  }
  LPWSTR serverArg = server.empty() ? nullptr : reinterpret_cast<LPWSTR>(server.data());
  DWORD needed = 0, returned = 0;
  // The call without a buffer is expected to fail and report the size; success means there is
  // nothing to fetch, so that ends in step 1 too.
  if (EnumPrintersW(flags, serverArg, 2, nullptr, 0, &needed, &returned) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    *step = 1;
    *error = GetLastError();
    return {};
  }
  std::vector<BYTE> buf(needed);
  if (!EnumPrintersW(flags, serverArg, 2, buf.data(), needed, &needed, &returned)) {
    *step = 3;
    *error = GetLastError();
    return {};
  }
  for (DWORD i = 0; i < returned && (i + 1) * sizeof(PRINTER_INFO_2W) <= buf.size(); ++i) {
    PRINTER_INFO_2W rec;
    std::memcpy(&rec, buf.data() + i * sizeof rec, sizeof rec);
    if (rec.pPrinterName && TextOf(reinterpret_cast<const char16_t*>(rec.pPrinterName)) == n) {
      // Only the first record slot is overwritten, so a caller can read the buffer like a
      // GetPrinterW result.
      std::memcpy(buf.data(), &rec, sizeof rec);
      return buf;
    }
  }
  *step = 4;
  *error = 0;
  return {};
}

std::vector<BYTE> MakePrtEventText(PortInfo* port, HANDLE printer, const char16_t* name) {
  const char16_t* document = port && port->MsgRec ? port->MsgRec->Text(SndMsg::DocumentName) : nullptr;
  const char16_t* printerName = port ? port->PrinterNameText() : nullptr;
  const DWORD jobId = port ? port->JobId : 0;
  const std::string nameAnsi = ktr::WideToAnsi(TextOf(name ? name : u""));
  SpoolPrinter opened;
  if (!printer) {
    if (!name || !opened.Open(name)) {
      // The error is kept here because formatting and tracing may change the thread's last error
      // before it is set again.
      const DWORD e = GetLastError();
      std::u16string text = Fmt("OP-%u, %s", e, nameAnsi.substr(0, 300).c_str());
      auto header = LocationHeader(0x24, 0x0A, 1, 1);
      TrcErrDump(port, jobId, printerName, document, text.c_str(), header.data(), 8, kEvent1003);
      SetLastError(e);
      return {};
    }
    printer = opened.get();
  }
  DWORD step = 0, e = 0, needed = 0;
  std::vector<BYTE> buf;
  if (GetPrinterW(printer, 2, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    step = 1;
    e = GetLastError();
  } else {
    // The buffer holds at least one whole zeroed structure, even if the spooler asks for less.
    buf.assign(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2W)), 0);
    if (!GetPrinterW(printer, 2, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
      step = 3;
      e = GetLastError();
      buf.clear();
    }
  }
  // Either GetPrinterW failure leaves the buffer empty and leads to the search by name.
  if (buf.empty()) {
    DWORD enumStep = 0, enumError = 0;
    buf = EnumPrinterInfo(name, &enumStep, &enumError);
    if (buf.empty()) {
      std::u16string text =
          Fmt("GP-%u-%u, EP-%u-%u, %s", step, e, enumStep, enumError, nameAnsi.substr(0, 280).c_str());
      auto header = LocationHeader(0x24, 0x0A, 1, 2);
      TrcErrDump(port, jobId, printerName, document, text.c_str(), header.data(), 8, kEvent1003);
      opened.reset();
      // This is 0 when the search ended in step 4 or 5 or had no name, so callers must test for
      // the empty vector, not the last error.
      SetLastError(enumError);
      return {};
    }
  }
  return buf;
}

}  // namespace ktr::mon
