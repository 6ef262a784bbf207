// Printer switching of a kept conversation: the current queued job moves to
// the alternative printer the operator named (SwitchPrinter), and the port
// goes back to its own printer when the resend over the queue reaches a job
// that was queued for it (RestorePrinter). Only the job target, the message
// record, the paper codes and the job's accounting stretch change; the
// port's settings stay as they are.
#include <cstring>
#include <mutex>

#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

// The job's requested form (the first 64 bytes of its name and the byte
// after them as the status byte) becomes the code of the printer left, kept
// for it in the recovery store unless the operator's answer said otherwise.
void KeepFormOfPrinterLeft(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  std::memset(js.PrinterCode, 0, sizeof js.PrinterCode);
  std::memcpy(js.PrinterCode, part.FormName, 65);
  if (part.SkipPaperSave == 0 && part.FormName[0] != 0)
    WriteRecoveryIni(port, port->Common().SpoolDir, port->Job->Target.TargetAddress);
}

void ClearRetryStates(JobState& js) {
  js.RetryCount3020 = js.LastShown3020 = js.Shown3020 = 0;
  js.RetryCount3000 = js.LastShown3000 = js.Shown3000 = 0;
  js.RetryMsgNo = 0;
}

}  // namespace

bool KeepPrinterCode(PortInfo* port) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  std::memcpy(js.PrinterCode, part.PaperCode, 64);
  js.PrinterCode[64] = static_cast<std::byte>(part.PaperCodeStatus);
  // A printer whose paper the job never learnt keeps what its entry holds.
  return part.JobStartFlag == 0 && part.PaperCode[0] != 0;
}

DWORD SwitchPrinter(PortInfo* port, const char16_t* altPrinterName) {
  JobContBase* jc = port->JobCont.get();
  if (!jc || !jc->Cur || !port->Job || !altPrinterName) return 0;
  ContJobEntry& e = *jc->Cur;
  TrcOut(port, "Printer is switched              ");
  const std::vector<BYTE> current = MakePrtEventText(port, nullptr, e.PrinterName);
  if (current.empty()) return 0;
  const std::vector<BYTE> alt = MakePrtEventText(port, nullptr, altPrinterName);
  if (alt.empty() || !SameDriver(current, alt)) return 0;
  PortInfo* target = nullptr;
  {
    std::lock_guard lock(MonitorLock());
    target = FindAlternativePort(port, *reinterpret_cast<const PRINTER_INFO_2W*>(alt.data()));
    if (!target) return 0;
    KeepFormOfPrinterLeft(port);
    e.CountArea.LogTotalPages = GetJobTotalPage(port);
    WrtPrintedLog(port);
    TakeTarget(port, *target);
    if (port->MsgRec) {
      port->MsgRec->SetText(SndMsg::PrinterName, 520, TextOf(altPrinterName, 259));
      TakeAltPrinterNames(*port->MsgRec, *target);
    }
    e.PrinterInfo = ReadPrinterInfo(altPrinterName);
    port->PrinterInfo = ReadPrinterInfo(altPrinterName);
    TakeSavedPaperCode(port);
    NewAccountingStretch(port, altPrinterName);
    ClearRetryStates(port->State);
  }
  if (port->Port().ChgPrtValid == 1) WriteChangedAddress(port, target);
  return 1;
}

void RestorePrinter(PortInfo* port) {
  if (!port->Job) return;
  TrcOut(port, "Printer is restored              ");
  std::lock_guard lock(MonitorLock());
  KeepFormOfPrinterLeft(port);
  TakeTarget(port, *port);
  const ContJobEntry* e = port->JobCont ? port->JobCont->Cur : nullptr;
  if (port->MsgRec) {
    if (e) port->MsgRec->SetText(SndMsg::PrinterName, 520, TextOf(e->PrinterName, 259));
    TakeAltPrinterNames(*port->MsgRec, *port);
  }
  TakeSavedPaperCode(port);
  NewAccountingStretch(port, e ? e->PrinterName : nullptr);
}

}  // namespace ktr::gr
