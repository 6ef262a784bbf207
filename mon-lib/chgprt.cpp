// Printer switching (chgprt.h).
#include "mon-lib/chgprt.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "mon-lib/chgaddr.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/jobctl_internal.h"
#include "mon-lib/kind.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

namespace {

// The result points into the vector, so it is valid only while those bytes live; a vector shorter
// than the structure gives null.
const PRINTER_INFO_2W* InfoOf(const std::vector<BYTE>& bytes) {
  return bytes.size() >= sizeof(PRINTER_INFO_2W) ? reinterpret_cast<const PRINTER_INFO_2W*>(bytes.data()) : nullptr;
}

std::u16string_view View(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

}  // namespace

// Tries the names of a comma-separated list in order: for "A,B" first A, then B. An empty name
// ends the search, so in "A,,B" the B is never tried. Blanks around a name are not removed.
PortInfo* FindAlternativePort(PortInfo* port, const PRINTER_INFO_2W& alt) {
  std::u16string_view list = View(alt.pPortName);
  while (true) {
    const std::size_t comma = list.find(u',');
    const std::u16string_view name = list.substr(0, comma);
    if (name.empty()) return nullptr;
    const std::u16string text(name);
    if (PortInfo* found = port->RegOps ? port->RegOps->FindPortEntry(port, text.c_str()) : nullptr) return found;
    if (comma == std::u16string_view::npos) return nullptr;
    list.remove_prefix(comma + 1);
  }
}

// Copies the values into the job, which therefore keeps this target even if the other port's
// settings change later.
void TakeTarget(PortInfo* port, const PortInfo& target) {
  if (!port->Job) return;
  ConnSnapshot& t = port->Job->Target;
  std::memcpy(t.TargetAddress, target.Port().IPAddress, sizeof t.TargetAddress);
  t.TargetLogicalPrint = target.Port().LogicalPrint;
  t.TargetPortNumber = target.Common().PortNumber;
  t.TargetResetTime = target.Common().ResetTime;
  t.TargetAddrKind = target.Port().IPAddressKind;
}

void TakeAltPrinterNames(SndMsgRec& rec, const PortInfo& source) {
  for (std::size_t i = 0; i < 8; ++i) {
    char16_t* slot = rec.Text(SndMsg::ChgPrtName + i * 512);
    std::memset(slot, 0, 512);
    CopyText(slot, 256, TextOf(source.Port().ChgPrtName[i], 256));
  }
}

PrinterInfoBlock ReadPrinterInfo(const char16_t* name) {
  SpoolPrinter printer;
  if (!name || !printer.Open(name)) return {};
  DWORD needed = 0;
  // The first call only asks for the size and is expected to fail with ERROR_INSUFFICIENT_BUFFER;
  // another error, or data that outgrows the buffer before the second call, gives an empty block.
  const BOOL first = GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
  if (!first && GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  std::vector<BYTE> bytes(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2W)), 0);
  if (!GetPrinterW(printer.get(), 2, bytes.data(), static_cast<DWORD>(bytes.size()), &needed)) return {};
  return PrinterInfoBlock(std::move(bytes));
}

bool SameDriver(const std::vector<BYTE>& current, const std::vector<BYTE>& alt) {
  const PRINTER_INFO_2W* a = InfoOf(current);
  const PRINTER_INFO_2W* b = InfoOf(alt);
  // The comparison is exact, upper and lower case included.
  return a && b && View(a->pDriverName) == View(b->pDriverName);
}

void NewAccountingStretch(PortInfo* port, const char16_t* printer) {
  if (!port->LibWork) return;
  LibWorkArea& lw = *port->LibWork;
  // Without a name the former printer stays, while the letter and the start time are set anew in
  // either case.
  if (printer && printer[0] != 0) {
    std::memset(lw.AcctPrinter, 0, sizeof lw.AcctPrinter);
    CopyText(lw.AcctPrinter, 261, TextOf(printer, 260));
  }
  lw.JobLetter = u'O';
  FormatTimeStamp(lw.AcctStartTime);
}

// Calls the library version directly, because the free ChgPrtOnFault would pass the call back to
// the engine and never end.
bool KindEngine::ChgPrtOnFault(PortInfo& port, const char16_t* altPrinterName) {
  return LibraryChgPrtOnFault(&port, altPrinterName);
}

bool ChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName) {
  if (!port) return false;
  // The port's own engine goes first, then the general one; the library version serves when
  // neither exists.
  if (KindEngine* engine = port->Engine ? port->Engine : Engine()) return engine->ChgPrtOnFault(*port, altPrinterName);
  return LibraryChgPrtOnFault(port, altPrinterName);
}

bool LibraryChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName) {
  if (!port || !altPrinterName || !port->Job) return false;
  if (ContSendActive(port)) {
    const DWORD switched = EngineOf(*port).SwitchPrinter(*port, altPrinterName);
    if (switched != 0) return true;
    if (JobContBase* jc = port->JobCont.get(); jc && jc->Cur) {
      // The switch did not happen, so the marks of a changed address are taken off the current job
      // and its neighbour in the ring.
      jc->Cur->Flags &= ~ContJobFlags::AddrChanged;
      NextInRing(*jc, jc->Cur)->Flags &= ~ContJobFlags::AddrChangedOther;
    }
    return false;
  }
  if (jobctl::FullTrace(port)) TrcOut(port, "Printer is switched              ");
  const std::vector<BYTE> current = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  if (current.empty()) return false;
  const std::vector<BYTE> alt = MakePrtEventText(port, nullptr, altPrinterName);
  // Both printers must use the same driver; otherwise the switch is refused before the job's
  // target is touched.
  if (alt.empty() || !SameDriver(current, alt)) return false;

  PortInfo* target = nullptr;
  {
    std::lock_guard lock(MonitorLock());
    target = FindAlternativePort(port, *InfoOf(alt));
    if (!target) return false;
    JobState& js = port->State;
    // The printer code of the printer left is kept for it.
    std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
    // This uses the job's target address, which still belongs to the printer left; after
    // TakeTarget the code would be filed under the new one.
    if (EngineOf(*port).KeepPrinterCode(*port))
      WriteRecoveryIni(port, port->Common().SpoolDir, port->Job->Target.TargetAddress);
    // The printed log of the job so far, on the printer left.
    if (port->CountArea) port->CountArea->LogTotalPages = EngineOf(*port).GetJobTotalPage(*port);
    WrtPrintedLog(port);
    // From here the target address is the new printer's, which is what the ReadRecoveryIni call
    // below needs.
    TakeTarget(port, *target);
    if (port->MsgRec) {
      port->MsgRec->SetText(SndMsg::PrinterName, 520, TextOf(altPrinterName, 259));
      TakeAltPrinterNames(*port->MsgRec, *target);
    }
    port->PrinterInfo = ReadPrinterInfo(altPrinterName);
    if (ReadRecoveryIni(port, port->Common().SpoolDir, port->Job->Target.TargetAddress) && port->KindPart) {
      std::memset(port->KindPart->PcodeCopy, 0, kPcodeCopySize);
      std::memcpy(port->KindPart->PcodeCopy, js.PrinterCode, kPrinterCodeSize);
    }
    NewAccountingStretch(port, altPrinterName);
    // The retry counts gathered on the old printer start again at zero on the new one.
    js.RetryCount3020 = js.LastShown3020 = js.Shown3020 = 0;
    js.RetryCount3000 = js.LastShown3000 = js.Shown3000 = 0;
    js.RetryMsgNo = 0;
  }
  // A failure to write the file does not alter the result, because the switch itself is already
  // done.
  if (port->Port().ChgPrtValid == 1) WriteChangedAddress(port, target);
  return true;
}

}  // namespace ktr::mon
