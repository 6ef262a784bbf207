#include "engine/j_switch.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/j_kind.h"
#include "engine/req/cg_preload.h"
#include "engine/req/req_port.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"

namespace ktr::j {

using namespace ktr::mon;

namespace {

using Paper = std::array<std::uint8_t, kPaperRecordSize>;

const PRINTER_INFO_2W* InfoOf(const std::vector<BYTE>& bytes) {
  return bytes.size() >= sizeof(PRINTER_INFO_2W) ? reinterpret_cast<const PRINTER_INFO_2W*>(bytes.data()) : nullptr;
}

void TraceSwitch(PortInfo* port, const char* text) {
  if (port->Port().TrcOn != 2) TrcOut(port, text);
}

std::u16string TargetKey(PortInfo* port) { return std::u16string(TextOf(port->Job->Target.TargetAddress, 256)); }
std::u16string StoreFolder(PortInfo* port) { return std::u16string(TextOf(port->Common().SpoolDir, 256)); }

// The paper the printer that is left holds is kept for it in the recovery
// store; call under the monitor lock.
void KeepPaperOfPrinterLeft(PortInfo* port) {
  JobState& js = port->State;
  std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
  if (const JParseState* s = JobOf(port).CurrentParse)
    std::memcpy(js.PrinterCode, s->LoadedPaper.data(), kPaperRecordSize);
  WriteRecoveryIni(port, StoreFolder(port).c_str(), TargetKey(port).c_str());
}

// The job now goes to `target`'s printer, named `printer`: the message
// record names it with the alternative printers of `names`, the form marks
// start again, and the paper the recovery store has for the printer becomes
// the one wanted, loaded and kept. Call under the monitor lock.
void TakePrinter(PortInfo* port, const PortInfo& target, const char16_t* printer, const PortInfo& names) {
  TakeTarget(port, target);
  if (port->MsgRec) {
    if (printer) port->MsgRec->SetText(SndMsg::PrinterName, 520, TextOf(printer, 259));
    TakeAltPrinterNames(*port->MsgRec, names);
  }
  JJobState& j = JobOf(port);
  if (j.CurrentParse) j.CurrentParse->FormBlockMark = 0;
  Part(port).KeptFormMark = 0;
  if (ReadRecoveryIni(port, StoreFolder(port).c_str(), TargetKey(port).c_str())) {
    Paper code{};
    std::memcpy(code.data(), port->State.PrinterCode, kPaperRecordSize);
    if (j.CurrentParse) SetParserPaper(*j.CurrentParse, code);
    Part(port).KeptPaper = code;
  }
}

void ClearRetryStates(JobState& js) {
  js.RetryCount3020 = js.LastShown3020 = js.Shown3020 = 0;
  js.RetryCount3000 = js.LastShown3000 = js.Shown3000 = 0;
  js.RetryMsgNo = 0;
}

// The printers' level-2 information (`from` the printer left, `to` the
// alternative one): the alternative printer's when both can be read and use
// the same driver, else empty.
std::vector<BYTE> SameDriverInfo(PortInfo* port, HANDLE fromHandle, const char16_t* from, const char16_t* to) {
  const std::vector<BYTE> current = MakePrtEventText(port, fromHandle, from);
  if (current.empty()) return {};
  std::vector<BYTE> alt = MakePrtEventText(port, nullptr, to);
  if (alt.empty() || !SameDriver(current, alt)) return {};
  return alt;
}

// The pattern preload for the printer of `address`: true when it is done
// or not needed. The definition file is read for that printer; patterns it
// wants are brought up to date now and loaded after the next OPEN.
bool PreloadFor(PortInfo* port, const std::u16string& address) {
  // What this port held of the preload for the printer left is given up.
  if (port->MonInfo) req::CgBusyRelease(port->MonInfo->ShareInfo, port);
  const int check = JCgPreloadCheck(port, address);
  if (check < 0) return false;
  if (check > 0) return true;
  return JCgFetchFonts(port) == 1;
}

}  // namespace

DWORD JSwitchPrinter(PortInfo* port, const char16_t* altPrinterName) {
  JobContBase* jc = port ? port->JobCont.get() : nullptr;
  if (!jc || !jc->Cur || !port->Job || !port->Job->Kind || !altPrinterName) return 0;
  ContJobEntry& e = *jc->Cur;
  TrcOut(port, "Printer is switched              ");
  const std::vector<BYTE> alt = SameDriverInfo(port, nullptr, e.PrinterName, altPrinterName);
  if (alt.empty()) return 0;
  PortInfo* target = nullptr;
  {
    std::lock_guard lock(MonitorLock());
    target = FindAlternativePort(port, *InfoOf(alt));
    if (!target) return 0;
    KeepPaperOfPrinterLeft(port);
    TakePrinter(port, *target, altPrinterName, *target);
    e.PrinterInfo = ReadPrinterInfo(altPrinterName);
    port->PrinterInfo = e.PrinterInfo;
    NewAccountingStretch(port, altPrinterName);
  }
  if (port->Port().ChgPrtValid == 1) WriteChangedAddress(port, target);
  return 1;
}

DWORD JChgPrtOnFault(PortInfo* port, const char16_t* altPrinterName) {
  if (!port || !altPrinterName || !port->Job || !port->Job->Kind) return 0;
  if (ContSendActive(port)) {
    const DWORD switched = JSwitchPrinter(port, altPrinterName);
    if (switched == 0) {
      if (JobContBase* jc = port->JobCont.get(); jc && jc->Cur) {
        jc->Cur->Flags &= ~ContJobFlags::AddrChanged;
        NextInRing(*jc, jc->Cur)->Flags &= ~ContJobFlags::AddrChangedOther;
      }
    }
    return switched;
  }
  TraceSwitch(port, "Printer is switched              ");
  const std::vector<BYTE> alt =
      SameDriverInfo(port, port->PrinterHandle.get(), port->PrinterNameText(), altPrinterName);
  if (alt.empty()) return 0;

  std::u16string address;
  {
    std::lock_guard lock(MonitorLock());
    PortInfo* target = FindAlternativePort(port, *InfoOf(alt));
    if (!target) return 0;
    KeepPaperOfPrinterLeft(port);
    address = std::u16string(TextOf(target->Port().IPAddress, 256));
  }
  // The preload may wait for another port's preload and ask the operator:
  // it runs without the monitor lock, and the target port is looked up
  // again afterwards.
  PortInfo* target = nullptr;
  bool moved = false;
  if (PreloadFor(port, address)) {
    std::lock_guard lock(MonitorLock());
    target = FindAlternativePort(port, *InfoOf(alt));
    if (target && TextOf(target->Port().IPAddress, 256) == address) {
      // The job as it stands on the printer left goes into the printed log.
      if (port->CountArea) port->CountArea->LogTotalPages = EngineOf(*port).GetJobTotalPage(*port);
      WrtPrintedLog(port);
      TakePrinter(port, *target, altPrinterName, *target);
      port->PrinterInfo = ReadPrinterInfo(altPrinterName);
      NewAccountingStretch(port, altPrinterName);
      ClearRetryStates(port->State);
      moved = true;
    }
  }
  if (!moved) {
    // The job cannot follow the printer it was to move to: it fails
    // visibly on its own printer.
    port->State.Pending |= ErrFlags::AbortJob;
    return 0;
  }
  if (port->Port().ChgPrtValid == 1) WriteChangedAddress(port, target);
  return 1;
}

void JRestorePrinter(PortInfo* port) {
  if (!port || !port->Job || !port->Job->Kind) return;
  TrcOut(port, "Printer is restored              ");
  std::lock_guard lock(MonitorLock());
  KeepPaperOfPrinterLeft(port);
  const ContJobEntry* e = port->JobCont ? port->JobCont->Cur : nullptr;
  TakePrinter(port, *port, e ? e->PrinterName : nullptr, *port);
  NewAccountingStretch(port, e ? e->PrinterName : nullptr);
}

// The J kind's own switching, in place of the library's.
bool JKindEngine::ChgPrtOnFault(PortInfo& port, const char16_t* altPrinterName) {
  return JChgPrtOnFault(&port, altPrinterName) != 0;
}
DWORD JKindEngine::SwitchPrinter(PortInfo& port, const char16_t* altPrinterName) {
  return JSwitchPrinter(&port, altPrinterName);
}

}  // namespace ktr::j
