// The port list and the spooler's per-port entry points.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mon-lib/handles.h"
#include "mon-lib/barrier.h"
#include "mon-lib/entry.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/keepawake.h"
#include "mon-lib/kind.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/recovery.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/start.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
namespace {

// Writes a one-conversion format padded so that it comes out at 33 characters.
void TrcFormat(PortInfo* port, const char* format, DWORD value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Called with no buffer, snprintf only measures the output, without the closing NUL. "OpenPort
  // Return => %04d" with 1 comes out at 23 characters, so 10 spaces are appended to the format
  // itself. A negative result (a format error) or a length of 33 or more leaves the format as it
  // is.
  int n = std::snprintf(nullptr, 0, format, value);
#pragma GCC diagnostic pop
  std::string padded(format);
  if (n > 0 && n < 33) padded.append(33 - static_cast<std::size_t>(n), ' ');
  TrcOut(port, padded.c_str(), 0, TrcKind::Format, value);
}

void Trc(PortInfo* port, std::string_view text, DWORD kind = TrcKind::Text) {
  std::string padded = Pad33(text);
  TrcOut(port, padded.c_str(), 0, kind, 0);
}

// Reads the DWORD `name` of the product key into `out`; a missing value keeps it.
void ReadProductWord(HKEY key, const char16_t* name, DWORD* out, const char* label) {
  // The size is the capacity of `value` in bytes, so data longer than four bytes fails with
  // ERROR_MORE_DATA, is reported, and leaves `out` at its earlier value.
  DWORD type = 0, value = 0, size = 4;
  LSTATUS r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A missing value is a normal case and goes unreported, which is how the defaults of
  // SetFixedValues survive.
  if (r == ERROR_SUCCESS)
    *out = value;
  else if (r != ERROR_FILE_NOT_FOUND)
    ReportRegReadError(label, static_cast<DWORD>(r));
}

// Copies the caller's settings into the new entry, each text bounded by its field's capacity. It
// must run before ReadPortAddress, which may replace the address set here.
void FillFromRecord(PortInfo* e, const PortSetupRecord& rec) {
  PortSetting& d = e->Port();
  const PortSetting& s = rec.Port;
  CopyText(d.IPAddress, 256, TextOf(s.IPAddress, 256));
// The macro needs the same field name on both sides. A field whose source differs, such as
// PrtRelsDelayTimeConf, is assigned by hand.
#define KTR_COPY(f) d.f = s.f
  KTR_COPY(IPAddressKind);
  KTR_COPY(LogicalPrint);
  KTR_COPY(FormCode);
  KTR_COPY(TrcOn);
  KTR_COPY(TrcSize);
  KTR_COPY(NomLogOn);
  KTR_COPY(NomLogSize);
  KTR_COPY(MsgCtl);
  KTR_COPY(MsgPrtEnd);
  KTR_COPY(MsgPrtStart);
  KTR_COPY(Msgkind);
  KTR_COPY(ChgPrtValid);
  KTR_COPY(MsgButton);
  KTR_COPY(MsgPrtResp);
  KTR_COPY(ExAutoRetry);
  KTR_COPY(ExAutoRetryMsgDisp);
  KTR_COPY(ExAutoRetryHIDE3010);
  KTR_COPY(ExAutoRetryTimeOut);
  KTR_COPY(ExAutoRetry3000);
  KTR_COPY(ExAutoRetry3000MsgDisp);
  KTR_COPY(ExAutoRetry3000Interval);
  KTR_COPY(ExAutoRetry3000Times);
  KTR_COPY(ExAutoRetry3020);
  KTR_COPY(ExAutoRetry3020MsgDisp);
  KTR_COPY(ExAutoRetry3020Interval);
  KTR_COPY(ExAutoRetry3020Times);
  KTR_COPY(MsgLogOn);
  KTR_COPY(MsgLogSize);
  KTR_COPY(JobLogOn);
  KTR_COPY(JobLogSize);
  KTR_COPY(MsgJobHoldToDel);
  KTR_COPY(NoRecoveryErr);
  d.PrtRelsDelayTime = s.PrtRelsDelayTime;
  // Both delay fields start from the record's PrtRelsDelayTime; the record's own
  // PrtRelsDelayTimeConf is not read.
  d.PrtRelsDelayTimeConf = s.PrtRelsDelayTime;
  KTR_COPY(BannerPrint);
  KTR_COPY(BannerPaperSetting);
  KTR_COPY(BannerPaperOrientation);
  KTR_COPY(BannerPaperFeed);
  KTR_COPY(JobAttribute);
  KTR_COPY(ExAutoRetryPurge);
  KTR_COPY(PpnPrintingHold);
#undef KTR_COPY
  CopyText(d.TrcFile, 260, TextOf(s.TrcFile, 260));
  CopyText(d.NomLogFile, 256, TextOf(s.NomLogFile, 256));
  CopyText(d.MsgAddress, 260, TextOf(s.MsgAddress, 260));
  CopyText(d.MsgAddress2, 260, TextOf(s.MsgAddress2, 260));
  for (int i = 0; i < 8; ++i) CopyText(d.ChgPrtName[i], 256, TextOf(s.ChgPrtName[i], 256));
  CopyText(d.FormChk, kFormChkChars, TextOf(rec.FormChk, kFormChkChars));
  CopyText(d.BannerPaperSize, 8, TextOf(s.BannerPaperSize, 8));
  // The overrides sit beside Port and Common in the record, but go to the entry's Extra part.
  e->Extra().PortKeyOverrides = rec.PortKeyOverrides;

  CommonSetting& c = e->Common();
  const CommonSetting& sc = rec.Common;
  c.PortNumber = sc.PortNumber;
  CopyText(c.SpoolDir, 256, TextOf(sc.SpoolDir, 256));
  c.ResetTime = sc.ResetTime;
  c.LogOn = sc.LogOn;
  CopyText(c.LogDir, 256, TextOf(sc.LogDir, 256));
  c.LogSize = sc.LogSize;
  c.AutoContinueON = sc.AutoContinueON;
  c.AutoContinueTime = sc.AutoContinueTime;
  c.KTRimlibUseKTRreq = sc.KTRimlibUseKTRreq;
  c.MsgJobCnt = sc.MsgJobCnt;
  c.MsgDisp1200 = sc.MsgDisp1200;
  c.PpnJobNormalEnd = sc.PpnJobNormalEnd;
  CopyText(c.ClusterServerName, 260, TextOf(sc.ClusterServerName, 260));
}

// Sets values that the setup record does not supply. Run after ReadProductKey, it would overwrite
// what the registry gave.
void SetFixedValues(PortInfo* e) {
  PortSetting& d = e->Port();
  d.ContSendJobMax = 10;
  d.DelaySupportPrt = 3;
  d.FinishPrtRecovery = 1;
  d.PrivateFunc = 0x1000;
  d.BannerFont = 1;
  d.BannerChSize = 12;
  d.BannerCPI = 12;
  d.BannerLPI = 5;
  d.BannerPriority = 1;
  d.PaperOutRecovery = 0;
  d.Banner2UP = 2;
  d.Banner2UPReserved = 0;
  d.SoftNupCount = 1;
  d.HardNupCount = 1;
  d.RecFileAttribute = 2;
  d.R22XXPrtPaperWidth = 0;
  // These two are defaults: ReadProductKey replaces them when the product key holds values of the
  // same names.
  e->Common().RespMsgSkip = 2;
  e->Common().MsgPrtNameEmphasis = 2;
}

void ReadProductKey(PortInfo* e) {
  RegKey key;
  LSTATUS r = key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_QUERY_VALUE);
  if (r != ERROR_SUCCESS) {
    // A product key that can't be opened is reported, but setup goes on with the fixed values.
    ReportRegReadError("Can't open Product-Key", static_cast<DWORD>(r));
  } else {
    ReadProductWord(key.get(), u"RespMsgSkip", &e->Common().RespMsgSkip, "Can't read RespMsgSkip");
    ReadProductWord(key.get(), u"MsgPrtNameEmphasis", &e->Common().MsgPrtNameEmphasis, "Can't read MsgPrtNameEmphasis");
  }
  // Checked whether or not the key could be opened. The default of 2 does not match, so
  // MsgContents is set here just when the registry supplied a 1.
  if (e->Common().MsgPrtNameEmphasis == 1) {
    e->Port().MsgContents = 1;
    e->Common().MsgContents = 1;
  }
}

// Lets an "IP Address" value under the port's registry key replace the address from the setup
// record. If the key can't be had or the value is absent, the record's address stays.
void ReadPortAddress(PortInfo* e) {
  MonitorKey portKey(e);
  if (LONG r = portKey.Create(MonitorKeyPath(e->PortKind, u"\\Port\\") + e->PortName, 2); r != 0) {
    const DWORD error = static_cast<DWORD>(r);
    char text[48] = {};
    std::snprintf(text, sizeof text, "PNREG OPENFALT %d", static_cast<int>(error));
    // The message goes into the event as a fixed 48-byte data block, while the error number
    // becomes the first of its four strings.
    auto block = TextBlock(text, 48);
    std::u16string code = Fmt("%d", static_cast<int>(error));
    const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 48, strings, block.data(), &err);
    return;
  }
  for (DWORD index = 0;; ++index) {
    // Both buffers are two bytes larger than the sizes passed to the call, so a name or text that
    // fills its limit still ends in a zero. They are set up afresh each round because the call
    // overwrites the two lengths.
    char16_t name[261] = {};
    BYTE data[522] = {};
    DWORD nameChars = 260, dataBytes = 520, type = 0;
    // The end of the values and a real error look alike here: a nonzero result ends the search
    // without a report.
    if (e->RegOps->RegEnumValueOp(e, portKey.get(), index, name, &nameChars, &type, data, &dataBytes) != 0) break;
    if (TextOf(name, 261) == u"IP Address") {
      // Clearing the whole field first keeps the tail of a longer earlier address from remaining
      // behind the new one.
      std::memset(e->Port().IPAddress, 0, sizeof e->Port().IPAddress);
      CopyText(e->Port().IPAddress, 256,
               TextOf(reinterpret_cast<const char16_t*>(data), std::min<DWORD>(dataBytes, 520) / 2));
      break;
    }
  }
}

}  // namespace

// ---- the port list ---------------------------------------------------------------

PortInfo* PortList::Find(std::u16string_view name) const {
  // Names match without regard to case, so "PRN1" and "prn1" are the same port. The list keeps
  // ownership; the pointer returned dies with its entry.
  for (const auto& p : entries_)
    if (EqualsNoCase(p->PortName, name)) return p.get();
  return nullptr;
}

PortInfo* PortList::Append(std::unique_ptr<PortInfo> port) {
  // The list stores owning pointers, so a PortInfo stays at its address when the list grows.
  // OpenPort hands that address out as the port handle.
  entries_.push_back(std::move(port));
  return entries_.back().get();
}

std::unique_ptr<PortInfo> PortList::Remove(std::u16string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!EqualsNoCase((*it)->PortName, name)) continue;
    // The pointer is moved out before the erase, so the entry outlives its place in the list and
    // passes to the caller.
    std::unique_ptr<PortInfo> port = std::move(*it);
    entries_.erase(it);
    return port;
  }
  return nullptr;
}

void PortList::clear() {
  // Newest first, as the ports were set up.
  while (!entries_.empty()) entries_.pop_back();
}

// ---- template and entries ---------------------------------------------------------

PortInfo::~PortInfo() = default;

PortTemplate::PortTemplate(LocalMonInfo* mon) {
  port.Engine = Engine();
  port.MonInfo = mon;
  // Without a monitor or its init data the template counts as local.
  port.IsLocal = (mon && mon->MonitorInit) ? mon->MonitorInit->bLocal : TRUE;
  // Without an engine no install request is made, and Installed keeps its initial value.
  if (port.Engine) Installed = port.InitializeOwnInfo(KindRequest::Install);
}

// Builds a complete entry outside the list, then takes the monitor lock to check for a duplicate
// and append it. A failure on the way destroys the unfinished entry and leaves the list as it was.
// On success the list owns the entry and the caller gets a borrowed pointer.
PortInfo* SetupPort(const char16_t* name, PortSetupRecord* record, DWORD mode, DWORD* error) {
  if (error) *error = 0;
  if (!name || !record || !record->Entry || !record->List) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string_view portName = TextOf(name);
  // The port name becomes a folder name below the working folder.
  if (!IsSafeFileName(portName)) {
    if (error) *error = ERROR_INVALID_NAME;
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // On the way in, record->Entry is the template to build from; on success it is overwritten with
  // the new entry.
  PortInfo* tmpl = record->Entry;
  std::unique_ptr<PortInfo> e;
  try {
    e = std::make_unique<PortInfo>(portName);
    // The install request goes through the template's engine, the port-part request through the
    // entry itself. A false answer to the second and a failed allocation both end as a null `e`,
    // so one branch below handles them.
    EngineOf(*tmpl).InitializeOwnInfo(*e, KindRequest::Install);
    if (!e->InitializeOwnInfo(KindRequest::PortPart)) e.reset();
  } catch (const std::bad_alloc&) {
    e.reset();
  }
  if (!e) {
    // Only this mode gets a text for its user. ERROR_NOT_ENOUGH_MEMORY is 8, so the detail code
    // reads "257-8".
    if (mode == kSetupFromXcv) {
      std::u16string text = u"ポート追加／設定の初期化処理で異常が発生しました。\n（詳細コード：" +
                            Fmt("%d-%d", 257, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)) + u"）";
      CopyText(record->ResultText, 512, text);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (DocumentManagerInUse()) e->DmgrState = 2;
  e->MonInfo = tmpl->MonInfo;
  e->IsLocal = tmpl->IsLocal;

  // The order sets the precedence: the product key overrides the fixed values, and the port's
  // registry address overrides the record. These steps work on the entry alone, so its registry
  // reads run before the lock is taken.
  FillFromRecord(e.get(), *record);
  SetFixedValues(e.get());
  ReadProductKey(e.get());
  ReadPortAddress(e.get());

  ktr::CriticalSection& lock = MonitorLock();
  if (mode == kSetupFromXcv) {
    // A setup from this mode does not wait: if another thread holds the monitor lock it gets
    // ERROR_BUSY. Other modes block until the lock is free.
    if (!lock.TryEnter()) {
      if (error) *error = ERROR_BUSY;
      return nullptr;
    }
  } else {
    lock.Enter();
  }
  // Both branches above already own the lock, so the guard adopts it and just releases it on every
  // way out.
  std::lock_guard held(lock, std::adopt_lock);
  PortList& list = *record->List;
  // An empty list can't hold a duplicate, so the name is looked up only in the other branch.
  // DeletPortEntry frees the shared texts again when the last port goes.
  if (list.empty()) {
    // The monitor's first port loads the shared message texts and error maps.
    if (e->MonInfo) LoadSharedTexts(e->MonInfo->ShareInfo, e->PortKind);
  } else if (list.Find(portName)) {
    if (error) *error = ERROR_ALREADY_EXISTS;
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  PortSetting& ps = e->Port();
  CommonSetting& cs = e->Common();
  // Derives a trace file when none is set. With spool folder C:\KTR\SPOOL, a local port P1 gets
  // C:\KTR\SPOOL\P1\KTRTRC.LOG; a non-local one with cluster server CL1 gets
  // C:\KTR\SPOOL\CL1_CLS\P1\KTRTRC.LOG.
  if (TextOf(ps.TrcFile, 260).empty() && !TextOf(cs.SpoolDir, 256).empty()) {
    std::u16string path(TextOf(cs.SpoolDir, 256));
    if (!e->IsLocal && !TextOf(cs.ClusterServerName, 260).empty())
      path += u"\\" + std::u16string(TextOf(cs.ClusterServerName, 260)) + u"_CLS";
    path += u"\\" + std::u16string(portName) + u"\\KTRTRC.LOG";
    // The field holds 259 characters and a terminator. A longer path is dropped rather than cut,
    // since a cut path would name another file.
    if (path.size() < 260) CopyText(ps.TrcFile, 260, path);
  }
  // `e` is null after the move, so later code must use `entry`.
  PortInfo* entry = list.Append(std::move(e));
  record->Entry = entry;
  return entry;
}

bool DeletPortEntry(const char16_t* name, PortList& list) {
  if (!name) return false;
  // The removed entry lives in `p` until the function returns, which lets its MonInfo still be
  // read below. Pointers to it held elsewhere dangle from then on.
  std::unique_ptr<PortInfo> p = list.Remove(TextOf(name));
  if (!p) return false;
  // The shared texts go with the last port, the counterpart of the load in SetupPort.
  if (list.empty() && p->MonInfo) FreeSharedTexts(p->MonInfo->ShareInfo);
  return true;
}

// Removes folders, list entry and registry key, in that order. A port that isn't there counts as
// removed, so a repeated call succeeds. False comes only from a registry failure, and by then the
// entry is already gone.
bool RemovePort(const char16_t* name, PortList& list) {
  if (!name || list.empty()) return true;
  PortInfo* entry = list.Find(TextOf(name));
  if (!entry) return true;
  // The registry operations after the entry is gone run on a template of
  // the entry's kind.
  PortInfo tmpl;
  // These members are copied now because DeletPortEntry destroys `entry`, and the registry steps
  // after it still need them.
  tmpl.Engine = entry->Engine;
  tmpl.InitializeOwnInfo(KindRequest::Install);
  tmpl.MonInfo = entry->MonInfo;
  tmpl.IsLocal = entry->IsLocal;
  PortInfo* t = &tmpl;

  DWORD status = 0;
  // This needs the live entry, so it comes before the deletion. A failure is logged and does not
  // stop the removal.
  if (!RemovePortFolders(name, &status, entry)) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%d-%X", 0x301, static_cast<int>(status), GetLastError()));
  }
  if (!DeletPortEntry(name, list)) return true;

  MonitorKey ports(t);
  if (LONG r = ports.Open(MonitorKeyPath(t->PortKind, u"\\Port"), 1); r != 0) {
    // The label joins the step and the error in hex: access denied (5) on opening the key gives
    // "302-5", on deleting it "303-5".
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%X", 0x302, static_cast<unsigned>(r)));
    SetLastError(static_cast<DWORD>(r));
    return false;
  }
  if (LONG e = t->RegOps->RegDeleteKeyOp(t, ports.get(), name); e != 0) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%X", 0x303, static_cast<unsigned>(e)));
    SetLastError(static_cast<DWORD>(e));
    return false;
  }
  return true;
}

// ---- the job block ------------------------------------------------------------

void BindJobBlock(PortInfo* port) {
  // Needs port->Job to be set. The pointers taken here lead into that block, so FreeJobBlock must
  // clear them when the block goes.
  JobBlock& job = *port->Job;
  port->MsgRec = &job.MsgRec;
  port->LoadParam = &job.LoadParam;
  port->LibWork = &job.LibWork;
  port->PageList = &job.LibWork.PageGroups;
  port->PageArea = &job.PageArea;
  port->CountArea = &job.CountArea;
  // The event strings point at live buffers, not copies: a later write to the printer name or job
  // ID text shows up in events without binding again.
  port->EventStrings[0] = port->CodeText;
  port->EventStrings[1] = job.MsgRec.Text(SndMsg::PrinterName);
  port->EventStrings[2] = job.MsgRec.Text(SndMsg::DocumentName);
  port->EventStrings[3] = port->JobIdText;
  // Until a job fills these buffers, events show the unknown text in them instead of leftovers.
  CopyText(port->CodeText, 16, kUnknown);
  CopyText(job.MsgRec.Text(SndMsg::PrinterName), 260, kUnknown);
  CopyText(job.MsgRec.Text(SndMsg::DocumentName), 256, kUnknown);
  CopyText(port->JobIdText, 10, kUnknown);
}

void FreeJobBlock(PortInfo* port) {
  // The borrowed pointers are cleared before the block they lead into is destroyed. Running this
  // on a port without a job block is harmless, so a failed open and a close can share it.
  port->MsgRec = nullptr;
  port->LoadParam = nullptr;
  port->LibWork = nullptr;
  port->PageList = nullptr;
  port->PageArea = nullptr;
  port->CountArea = nullptr;
  port->JobWorkArea = nullptr;
  for (auto& s : port->EventStrings) s = nullptr;
  port->Job.reset();
  port->PrinterInfo.reset();  // the job printer's information, read for its messages
  // With the flags at 0, the next OpenPort does a full open.
  port->OpenFlags = 0;
}

// ---- entry points ------------------------------------------------------------

// The body of the entry point below its exception barrier.
static BOOL DoOpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  auto* mon = static_cast<LocalMonInfo*>(hMonitor);
  // The lock is held for the whole open, so the port can't leave the list between the lookup and
  // its setup, and two opens of one port can't both build a job block.
  std::lock_guard lock(MonitorLock());
  if (!mon || !pHandle || !pName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PortInfo* port = mon->PortList.Find(TextOf(pName));
  if (!port) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  // A second open returns the same handle and leaves the running job block alone. The extra flag
  // is traced and cleared by DoEndDocPort.
  if (port->OpenFlags & OpenFlags::Open) {
    port->OpenFlags |= OpenFlags::OpenedAgain;
    *pHandle = port;
    return TRUE;
  }
  Trc(port, "Called OpenPort");
  BOOL result = FALSE;
  DWORD error = 0;
  try {
    // The block and the kind's part of it stand or fall together: a failure of either leaves Job
    // null, which is tested once below.
    port->Job = std::make_unique<JobBlock>();
    if (!port->InitializeOwnInfo(KindRequest::JobPart)) port->Job.reset();
  } catch (const std::bad_alloc&) {
    port->Job.reset();
  }
  if (!port->Job) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    std::u16string code = Fmt("%d", static_cast<int>(error));
    const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
    static constexpr char kText[] = "Can't get memory OpenPort  ";
    // The text is logged as raw event data with its size, 27 characters and the terminator; the
    // assertion pins that length.
    static_assert(sizeof kText == 28);
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, sizeof kText, strings, kText, &err);
  } else {
    // Everything the watch thread may read is in place before the kind's
    // job resources start it.
    BindJobBlock(port);
    port->OsKind = GetOsKind();
    // Clearing the last error first means that a nonzero value after a failure comes from this
    // step. If the step sets none, the open reports ERROR_NOT_ENOUGH_MEMORY.
    SetLastError(0);
    if (!port->InitializeOwnInfo(KindRequest::OpenJob)) {
      error = GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
      FreeJobBlock(port);
    } else {
      result = TRUE;
    }
  }
  TrcFormat(port, "OpenPort Return => %04d", result ? 1 : 0);
  if (result) {
    port->OpenFlags = OpenFlags::Open;
    *pHandle = port;
  } else {
    // Set after the trace call, which could change the last error the spooler is to read.
    SetLastError(error);
  }
  return result;
}

// Returns 0 for a port that has its job block and is either of kind 3 or has both Thread and
// JobCont. Otherwise it pauses and restarts the job, logs the event, and returns a nonzero error
// even when the restart worked, so the caller gives up this start.
DWORD CheckPortReady(PortInfo* port, const char16_t* printerName, DWORD jobId) {
  if (!port || !printerName) return ERROR_INVALID_PARAMETER;
  if (port->Job && (port->PortKind == 3 || (port->Thread && port->JobCont))) return ERROR_SUCCESS;
  DWORD err = 0;
  SpoolPrinter opened;
  std::vector<BYTE> info;
  // The chain stops at the first failing step and keeps its error in `err`. Failures of GetJob
  // further down are traced but not returned, as they cost only the document name in the report.
  if (!opened.Open(printerName)) {
    err = GetLastError();
    TrcFormat(port, "OpenPrinter => %04d", err);
  } else if (HANDLE printer = opened.get(); !SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_PAUSE)) {
    err = GetLastError();
    TrcFormat(port, "SetJob(PAUSE) => %04d", err);
  } else if (!SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_RESTART)) {
    err = GetLastError();
    TrcFormat(port, "SetJob(RESTART) => %04d", err);
  } else {
    const char16_t* document = nullptr;
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // which yields the size needed. Any other outcome leaves the document name null.
    if (GetJobW(printer, jobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      TrcFormat(port, "GetJob(GetSize) => %04d", GetLastError());
    } else {
      // At least one whole structure is allocated, so the memcpy below stays in bounds even if a
      // smaller size was reported.
      info.assign(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)), 0);
      if (!GetJobW(printer, jobId, 1, info.data(), static_cast<DWORD>(info.size()), &needed)) {
        TrcFormat(port, "GetJob(GetInfo) => %04d", GetLastError());
      } else {
        JOB_INFO_1W ji;
        std::memcpy(&ji, info.data(), sizeof ji);
        // The name points into `info`, which is declared outside these branches so that it lives
        // until the trace and the event have used it.
        document = reinterpret_cast<const char16_t*>(ji.pDocument);
      }
    }
    auto header = LocationHeader(0x24, 2, 0x0D, 1);
    TrcErrDump(port, jobId, printerName, document, u"STDPORT-ORD", header.data(), 8, kEvent1000);
    // Eight hex digits with leading zeros: job 12 becomes "0000000c".
    std::u16string jobText = Fmt("%08x", jobId);
    const char16_t* strings[3] = {printerName, document ? document : kUnknown, jobText.c_str()};
    DWORD reportError = 0;
    if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, strings, nullptr, &reportError) != EventResult::Written) {
      std::string line = "ReportEvent(2000) is failed : %04d ";
      TrcFormat(port, line.c_str(), reportError);
    }
  }
  // A port that is not ready never answers 0: without a failed step of the
  // restart, the error is that the port has no job resources.
  constexpr DWORD kNoJobResources = 12;  // ERROR_INVALID_ACCESS
  return err != 0 ? err : kNoJobResources;
}

// The body of the entry point below its exception barrier.
static BOOL DoStartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD jobId, DWORD level, LPBYTE pDocInfo) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The time is read before the lock is requested, so the PRE-CS stamp leaves out the wait for it.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::unique_lock lock(MonitorLock());
  // DoEndDocPort makes the matching call with kMaySleep.
  SetExecutionStateByName(port->OsKind, kKeepAwake);
  std::u16string marker = u"StartKlor ";
  char16_t ver[64] = {};
  GetOsVerText(ver, 64);
  marker += TextOf(ver, 64);
  marker += u' ';
  marker += TextOf(MonitorVersionTexts().VersionLevel, 16);
  marker += u' ';
  marker += TextOf(MonitorVersionTexts().UpdateLevel, 16);
  marker += u'[';
  marker += MonitorName(port->PortKind);
  marker += u"] ";
  marker += TextOf(port->PortName);
  std::string line = ktr::WideToAnsi(marker);
  auto append = [&line](std::string_view s) {
    // Keeps the line within 255 bytes: at 250 bytes, 5 more fit and the rest of the piece is cut;
    // at 255 the room is 0 and nothing is added.
    const std::size_t room = 255 - std::min<std::size_t>(line.size(), 255);
    line.append(s.substr(0, room));
  };
  line.resize(ktr::AnsiCutLength(line, 255));
  append("\n");
  append(Pad33("StartDocPort is called"));
  if (!port->IsLocal) append("(Cluster) ");
  char pre[64];
  std::snprintf(pre, sizeof pre, "PRE-CS %02d:%02d:%02d:%03d\n", now.wHour, now.wMinute, now.wSecond,
                now.wMilliseconds);
  append(Pad33(pre));
  TrcOut(port, line.c_str(), 0, TrcKind::LongStamp, 0);

  // The check runs under the lock because it reads the job block that open and close replace.
  if (const DWORD error = CheckPortReady(port, reinterpret_cast<const char16_t*>(pPrinterName), jobId)) {
    TrcFormat(port, "StartDocPort:%04d", 0);
    lock.unlock();
    // Comes after the trace and the unlock so that neither can change the error the spooler reads.
    SetLastError(error);
    return FALSE;
  }
  // The worker runs without the monitor lock, so calls for other ports are not held up while it
  // works.
  lock.unlock();
  EngineOf(*port).StartDocWorker(*port, reinterpret_cast<const char16_t*>(pPrinterName), jobId, level, pDocInfo);
  TrcFormat(port, "StartDocPort:%04d", 1);
  return TRUE;
}

// The body of the entry point below its exception barrier.
static BOOL DoWritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TrcFormat(port, "WritePort is called (%04d)SIZE", cbBuf);
  // Starts at 0, so a worker that leaves the count alone reports nothing written.
  DWORD written = 0;
  EngineOf(*port).WritePortWorker(*port, pBuffer, cbBuf, &written);
  if (pcbWritten) *pcbWritten = written;
  char fmt[64];
  // The format is built in two passes: "%%04d" survives the first as "%04d" and takes the count in
  // TrcFormat. For 512 bytes the trace reads "WritePort:0001,*pcbWritten:0512".
  std::snprintf(fmt, sizeof fmt, "WritePort:%04d,*pcbWritten:%%04d", 1);
  TrcFormat(port, fmt, written);
  return TRUE;
}

// The body of the entry point below its exception barrier.
static BOOL DoReadPort(HANDLE hPort, LPBYTE, DWORD, LPDWORD) {
  // Nothing is read: the buffer and the count are left untouched, and a null handle merely skips
  // the trace.
  auto* port = static_cast<PortInfo*>(hPort);
  if (port) Trc(port, "ReadPort is called");
  return TRUE;
}

// The body of the entry point below its exception barrier.
static BOOL DoEndDocPort(HANDLE hPort) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Trc(port, "EndDocPort is called");
  EngineOf(*port).EndDocWorker(*port);
  TrcFormat(port, "EndDocPort:%04d", 1);
  {
    // OpenFlags is also changed by DoOpenPort under this lock. It is taken after the worker has
    // finished, so the worker runs without it.
    std::lock_guard lock(MonitorLock());
    if (port->OpenFlags & OpenFlags::OpenedAgain) {
      // Clearing the flag reports a repeated open once, at the end of the document during which it
      // happened.
      port->OpenFlags &= ~OpenFlags::OpenedAgain;
      Trc(port, "!!! OpenPort() Called Mutiple!!!");
    }
  }
  Trc(port, "EndKlor ", TrcKind::NoStamp);
  SetExecutionStateByName(port->OsKind, kMaySleep);
  return TRUE;
}

// The body of the entry point below its exception barrier.
static BOOL DoClosePort(HANDLE hPort) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ktr::CriticalSection& lock = MonitorLock();
  {
    std::lock_guard guard(lock);
    Trc(port, "ClosePort is called");
  }
  // The kind's close stops the port's watch thread, which may need the
  // monitor lock: it runs without it.
  if (port->Job) port->InitializeOwnInfo(KindRequest::CloseJob);
  // The form saves of the port's last jobs are written before it goes.
  WaitRecoverySaves();
  std::lock_guard guard(lock);
  // The job's parts go, but the PortInfo stays in the monitor's list, so it can still be traced
  // below and opened again later.
  FreeJobBlock(port);
  Trc(port, "ClosePort Normal End");
  return TRUE;
}

// ---- the entry points with their exception barrier ------------------------------

BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  // The lambda captures by reference, so the handle is written straight to the caller's variable.
  // FALSE is the result handed to the barrier for the case of an exception.
  return EntryBarrier("OpenPort", FALSE, [&] { return DoOpenPort(hMonitor, pName, pHandle); });
}

// The start, write, end and close bodies catch nothing themselves, so an exception leaving a
// kind's worker travels up to this barrier. Locks held by guards are released on the way.
BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD jobId, DWORD level, LPBYTE pDocInfo) {
  return EntryBarrier("StartDocPort", FALSE,
                      [&] { return DoStartDocPort(hPort, pPrinterName, jobId, level, pDocInfo); });
}

BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  return EntryBarrier("WritePort", FALSE, [&] { return DoWritePort(hPort, pBuffer, cbBuf, pcbWritten); });
}

BOOL ReadPort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbRead) {
  return EntryBarrier("ReadPort", FALSE, [&] { return DoReadPort(hPort, pBuffer, cbBuf, pcbRead); });
}

BOOL EndDocPort(HANDLE hPort) {
  return EntryBarrier("EndDocPort", FALSE, [&] { return DoEndDocPort(hPort); });
}

BOOL ClosePort(HANDLE hPort) {
  return EntryBarrier("ClosePort", FALSE, [&] { return DoClosePort(hPort); });
}

}  // namespace ktr::mon
