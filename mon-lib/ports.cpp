// The port list and the spooler's per-port entry points.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "mon-lib/entry.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/keepawake.h"
#include "mon-lib/msgtext/msgtext.h"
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

constexpr std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Writes a one-conversion format padded so that it comes out at 33 characters.
void TrcFormat(PortInfo* port, const char* format, DWORD value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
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

PortInfo* FindByName(PortInfo* head, std::u16string_view name) {
  for (PortInfo* p = head; p; p = p->Next)
    if (EqualsNoCase(TextOf(p->PortName), name)) return p;
  return nullptr;
}

// Reads the DWORD `name` of the product key into `out`; a missing value keeps it.
void ReadProductWord(HKEY key, const char16_t* name, DWORD* out, const char* label) {
  DWORD type = 0, value = 0, size = 4;
  LSTATUS r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (r == ERROR_SUCCESS)
    *out = value;
  else if (r != ERROR_FILE_NOT_FOUND)
    ReportRegReadError(label, static_cast<DWORD>(r));
}

void FillFromRecord(PortInfo* e, const PortSetupRecord& rec) {
  PortSetting& d = e->Port();
  const PortSetting& s = rec.Port;
  CopyText(d.IPAddress, 256, TextOf(s.IPAddress, 256));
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
  e->Common().RespMsgSkip = 2;
  e->Common().MsgPrtNameEmphasis = 2;
}

void ReadProductKey(PortInfo* e) {
  HKEY key = nullptr;
  LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE, &key);
  if (r != ERROR_SUCCESS) {
    ReportRegReadError("Can't open Product-Key", static_cast<DWORD>(r));
  } else {
    ReadProductWord(key, u"RespMsgSkip", &e->Common().RespMsgSkip, "Can't read RespMsgSkip");
    ReadProductWord(key, u"MsgPrtNameEmphasis", &e->Common().MsgPrtNameEmphasis, "Can't read MsgPrtNameEmphasis");
    RegCloseKey(key);
  }
  if (e->Common().MsgPrtNameEmphasis == 1) {
    e->Port().MsgContents = 1;
    e->Common().MsgContents = 1;
  }
}

void ReadPortAddress(PortInfo* e) {
  std::u16string path = MonitorKeyPath(e->PortKind, u"\\Port\\") + std::u16string(TextOf(e->PortName));
  DWORD depth = 2;
  REGKEY key = e->RegOps->RegCreateKeyGet(e, path.data(), &depth);
  if (!key) {
    const DWORD error = depth;
    char text[48] = {};
    std::snprintf(text, sizeof text, "PNREG OPENFALT %d", static_cast<int>(error));
    auto block = TextBlock(text, 48);
    std::u16string code = Fmt("%d", static_cast<int>(error));
    const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 48, strings, block.data(), &err);
    return;
  }
  for (DWORD index = 0;; ++index) {
    char16_t name[261] = {};
    BYTE data[522] = {};
    DWORD nameChars = 260, dataBytes = 520, type = 0;
    if (e->RegOps->RegEnumValueOp(e, key, index, name, &nameChars, &type, data, &dataBytes) != 0) break;
    if (TextOf(name, 261) == u"IP Address") {
      std::memset(e->Port().IPAddress, 0, sizeof e->Port().IPAddress);
      CopyText(e->Port().IPAddress, 256,
               TextOf(reinterpret_cast<const char16_t*>(data), std::min<DWORD>(dataBytes, 520) / 2));
      break;
    }
  }
  DWORD err = 0;
  e->RegOps->RegCloseKeyOp(e, key, &err);
}

}  // namespace

// ---- template and entries ---------------------------------------------------------

// The template carries the library's fields only; room is left for a kind
// that writes its part at request 0.
PortTemplate::PortTemplate() : port(static_cast<PortInfo*>(std::calloc(1, PortInfo::KindPartOffset() + 4096))) {}
PortTemplate::~PortTemplate() { std::free(port); }

void FreePortEntry(PortInfo* port) {
  if (!port) return;
  CloseTraceFile(port);
  FreeMsgPrinterInfo(port);
  std::free(port->PrinterName);
  std::free(port);
}

PortInfo* SetupPort(const char16_t* name, PortSetupRecord* record, DWORD mode, DWORD* error) {
  if (error) *error = 0;
  if (!name || !record || !record->Entry) {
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
  PortInfo* tmpl = record->Entry;
  const std::size_t entrySize = Align8(static_cast<std::size_t>(tmpl->InitializeOwnInfo(tmpl, 1)));
  const std::size_t nameChars = ((portName.size() + 1) & ~std::size_t{3}) + 4;
  std::size_t off = entrySize;
  const std::size_t nameOff = off;
  off = Align8(off + nameChars * 2);
  const std::size_t connOff = off;
  off = Align8(off + sizeof(ConnInfo));
  const std::size_t stateOff = off;
  off = Align8(off + sizeof(JobState));
  const std::size_t settingsOff = off;
  off = Align8(off + sizeof(Settings));
  const std::size_t portSetOff = off;
  off = Align8(off + sizeof(PortSetting));
  const std::size_t commonOff = off;
  off = Align8(off + sizeof(CommonSetting));
  const std::size_t formChkOff = off;
  off = Align8(off + kFormChkChars * 2);
  const std::size_t extraOff = off;
  off = Align8(off + sizeof(ExtraSetting));

  auto* base = static_cast<std::byte*>(std::calloc(1, off));
  if (!base) {
    if (mode == kSetupFromXcv) {
      std::u16string text = u"ポート追加／設定の初期化処理で異常が発生しました。\n（詳細コード：" +
                            Fmt("%d-%d", 257, static_cast<int>(ERROR_NOT_ENOUGH_MEMORY)) + u"）";
      CopyText(record->ResultText, 512, text);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* e = reinterpret_cast<PortInfo*>(base);
  if (DocumentManagerInUse()) e->DmgrState = 2;
  e->PortName = reinterpret_cast<char16_t*>(base + nameOff);
  std::memcpy(e->PortName, portName.data(), portName.size() * 2);
  e->Size = static_cast<DWORD>(off);
  e->Next = nullptr;
  e->Signature = kPortSignature;
  e->Conn = reinterpret_cast<ConnInfo*>(base + connOff);
  e->State = reinterpret_cast<JobState*>(base + stateOff);
  e->Settings_ = reinterpret_cast<Settings*>(base + settingsOff);
  e->Settings_->Port = reinterpret_cast<PortSetting*>(base + portSetOff);
  e->Settings_->Common = reinterpret_cast<CommonSetting*>(base + commonOff);
  e->Settings_->Extra = reinterpret_cast<ExtraSetting*>(base + extraOff);
  e->Settings_->Port->FormChk = reinterpret_cast<char16_t*>(base + formChkOff);
  e->ErrInfo = e->Settings_->Extra->ErrInfo;

  tmpl->InitializeOwnInfo(e, 0);
  e->MonInfo = tmpl->MonInfo;
  e->IsLocal = tmpl->IsLocal;
  record->Entry = e;

  FillFromRecord(e, *record);
  SetFixedValues(e);
  ReadProductKey(e);
  ReadPortAddress(e);

  ktr::CriticalSection& lock = MonitorLock();
  if (mode == kSetupFromXcv) {
    if (!lock.TryEnter()) {
      if (error) *error = ERROR_BUSY;
      record->Entry = tmpl;
      FreePortEntry(e);
      return nullptr;
    }
  } else {
    lock.Enter();
  }
  if (!record->ListHead) {
    // The monitor's first port loads the shared message texts and error maps.
    if (e->MonInfo) LoadSharedTexts(e->MonInfo->ShareInfo, e->PortKind);
    record->ListHead = e;
  } else {
    PortInfo* last = nullptr;
    for (PortInfo* p = record->ListHead; p; p = p->Next) {
      if (EqualsNoCase(TextOf(p->PortName), portName)) {
        if (error) *error = ERROR_ALREADY_EXISTS;
        lock.Leave();
        record->Entry = tmpl;
        FreePortEntry(e);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
      }
      last = p;
    }
    last->Next = e;
  }
  PortSetting& ps = e->Port();
  CommonSetting& cs = e->Common();
  if (TextOf(ps.TrcFile, 260).empty() && !TextOf(cs.SpoolDir, 256).empty()) {
    std::u16string path(TextOf(cs.SpoolDir, 256));
    if (!e->IsLocal && !TextOf(cs.ClusterServerName, 260).empty())
      path += u"\\" + std::u16string(TextOf(cs.ClusterServerName, 260)) + u"_CLS";
    path += u"\\" + std::u16string(portName) + u"\\KTRTRC.LOG";
    if (path.size() < 260) CopyText(ps.TrcFile, 260, path);
  }
  lock.Leave();
  return e;
}

DWORD DeletPortEntry(const char16_t* name, PortInfo** head) {
  if (!name || !head) return 0;
  PortInfo* prev = nullptr;
  PortInfo* p = *head;
  while (p && !EqualsNoCase(TextOf(p->PortName), TextOf(name))) {
    prev = p;
    p = p->Next;
  }
  if (!p) return 0;
  if (prev)
    prev->Next = p->Next;
  else
    *head = p->Next;
  if (!*head && p->MonInfo) {
    FreeSharedTexts(p->MonInfo->ShareInfo);
  }
  FreePortEntry(p);
  return 1;
}

BOOL RemovePort(const char16_t* name, PortInfo** head) {
  if (!name || !head || !*head) return TRUE;
  PortInfo* entry = FindByName(*head, TextOf(name));
  if (!entry) return TRUE;
  PortTemplate tmpl;
  PortInfo* t = tmpl.get();
  if (!t) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  t->InitializeOwnInfo = entry->InitializeOwnInfo;
  t->InitializeOwnInfo(t, 0);
  t->MonInfo = entry->MonInfo;
  t->IsLocal = entry->IsLocal;

  DWORD status = 0;
  if (!RemovePortFolders(name, &status, entry)) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%d-%X", 0x301, static_cast<int>(status), GetLastError()));
  }
  if (!DeletPortEntry(name, head)) return TRUE;

  std::u16string path = MonitorKeyPath(t->PortKind, u"\\Port");
  DWORD depth = 1;
  REGKEY key = nullptr;
  LONG r = t->RegOps->RegOpenKeyOp(t, path.data(), 0, 0, &key, &depth);
  if (r != 0) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%X", 0x302, static_cast<unsigned>(r)));
    SetLastError(static_cast<DWORD>(r));
    return FALSE;
  }
  DWORD err = 0;
  if (!t->RegOps->RegDeleteKeyOp(t, key, name, &err)) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("%X-%X", 0x303, err));
    SetLastError(err);
    DWORD ignored = 0;
    t->RegOps->RegCloseKeyOp(t, key, &ignored);
    return FALSE;
  }
  t->RegOps->RegCloseKeyOp(t, key, &err);
  return TRUE;
}

// ---- job control ---------------------------------------------------------------

// ThreadControlOpen and ThreadControlClose are the job control's (jobctl/).

// ---- entry points ------------------------------------------------------------

BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  auto* mon = static_cast<LocalMonInfo*>(hMonitor);
  std::lock_guard lock(MonitorLock());
  if (!mon || !pHandle || !pName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PortInfo* port = FindByName(mon->PortList, TextOf(pName));
  if (!port) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  if (port->OpenFlags & OpenFlags::Open) {
    port->OpenFlags |= OpenFlags::OpenedAgain;
    *pHandle = port;
    return TRUE;
  }
  Trc(port, "Called OpenPort");
  BOOL result = FALSE;
  DWORD error = 0;
  const int kindSize = port->InitializeOwnInfo(port, 2);
  const std::size_t size = sizeof(JobBlock) + static_cast<std::size_t>(std::max(kindSize, 0)) + kKindDataBuffers;
  auto* job = kindSize < 0 ? nullptr : static_cast<JobBlock*>(std::calloc(1, size));
  if (!job) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    std::u16string code = Fmt("%d", static_cast<int>(error));
    const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
    static constexpr char kText[] = "Can't get memory OpenPort  ";
    static_assert(sizeof kText == 28);
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, sizeof kText, strings, kText, &err);
  } else {
    port->Job = job;
    port->MsgRec = &job->MsgRec;
    job->MsgRec.SetWord(SndMsg::DetailPtr, static_cast<DWORD>(SndMsg::Detail));
    job->MsgRec.SetWord(SndMsg::DetailSize, SndMsg::DetailSizeValue);
    port->LoadParam = &job->LoadParam;
    port->LibWork = &job->LibWork;
    SetLastError(0);
    if (port->InitializeOwnInfo(port, 3) == -1) {
      error = GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
      std::free(job);
      port->Job = nullptr;
      port->MsgRec = nullptr;
      port->LoadParam = nullptr;
      port->LibWork = nullptr;
    } else {
      port->EventStrings[0] = port->CodeText;
      port->EventStrings[1] = job->MsgRec.Text(SndMsg::PrinterName);
      port->EventStrings[2] = job->MsgRec.Text(SndMsg::DocumentName);
      port->EventStrings[3] = port->JobIdText;
      CopyText(port->CodeText, 16, kUnknown);
      CopyText(job->MsgRec.Text(SndMsg::PrinterName), 260, kUnknown);
      CopyText(job->MsgRec.Text(SndMsg::DocumentName), 256, kUnknown);
      CopyText(port->JobIdText, 10, kUnknown);
      GetOsKind(&port->OsKind);
      result = TRUE;
    }
  }
  TrcFormat(port, "OpenPort Return => %04d", result ? 1 : 0);
  if (result) {
    port->OpenFlags = OpenFlags::Open;
    *pHandle = port;
  } else {
    SetLastError(error);
  }
  return result;
}

BOOL CheckPortReady(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD* error) {
  if (!port || !printerName) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (port->Job && (port->PortKind == 3 || (port->Thread && port->JobCont))) return TRUE;
  DWORD err = 0;
  HANDLE printer = nullptr;
  std::vector<BYTE> info;
  auto* name = const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(printerName));
  if (!OpenPrinterW(name, &printer, nullptr)) {
    err = GetLastError();
    printer = nullptr;
    TrcFormat(port, "OpenPrinter => %04d", err);
  } else if (!SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_PAUSE)) {
    err = GetLastError();
    TrcFormat(port, "SetJob(PAUSE) => %04d", err);
  } else if (!SetJobW(printer, jobId, 0, nullptr, JOB_CONTROL_RESTART)) {
    err = GetLastError();
    TrcFormat(port, "SetJob(RESTART) => %04d", err);
  } else {
    const char16_t* document = nullptr;
    DWORD needed = 0;
    if (GetJobW(printer, jobId, 1, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      TrcFormat(port, "GetJob(GetSize) => %04d", GetLastError());
    } else {
      info.assign(std::max<DWORD>(needed, sizeof(JOB_INFO_1W)), 0);
      if (!GetJobW(printer, jobId, 1, info.data(), static_cast<DWORD>(info.size()), &needed)) {
        TrcFormat(port, "GetJob(GetInfo) => %04d", GetLastError());
      } else {
        JOB_INFO_1W ji;
        std::memcpy(&ji, info.data(), sizeof ji);
        document = reinterpret_cast<const char16_t*>(ji.pDocument);
      }
    }
    auto header = LocationHeader(0x24, 2, 0x0D, 1);
    TrcErrDump(port, jobId, printerName, document, u"STDPORT-ORD", header.data(), 8, kEvent1000);
    if (err == 0) err = 12;  // the port has no job resources
    std::u16string jobText = Fmt("%08x", jobId);
    const char16_t* strings[3] = {printerName, document ? document : kUnknown, jobText.c_str()};
    DWORD reportError = 0;
    if (WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent2000, 0, 3, 0, strings, nullptr, &reportError) != kEventWritten) {
      std::string line = "ReportEvent(2000) is failed : %04d ";
      TrcFormat(port, line.c_str(), reportError);
    }
  }
  if (printer) ClosePrinter(printer);
  if (error) *error = err;
  return FALSE;
}

BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD jobId, DWORD level, LPBYTE pDocInfo) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SYSTEMTIME now{};
  GetLocalTime(&now);
  ktr::CriticalSection& lock = MonitorLock();
  lock.Enter();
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

  DWORD error = 0;
  if (!CheckPortReady(port, reinterpret_cast<const char16_t*>(pPrinterName), jobId, &error)) {
    TrcFormat(port, "StartDocPort:%04d", 0);
    lock.Leave();
    SetLastError(error);
    return FALSE;
  }
  lock.Leave();
  if (Engine().StartDocWorker)
    Engine().StartDocWorker(port, reinterpret_cast<const char16_t*>(pPrinterName), jobId, level, pDocInfo);
  TrcFormat(port, "StartDocPort:%04d", 1);
  return TRUE;
}

BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TrcFormat(port, "WritePort is called (%04d)SIZE", cbBuf);
  DWORD written = 0;
  if (Engine().WritePortWorker) Engine().WritePortWorker(port, pBuffer, cbBuf, &written);
  if (pcbWritten) *pcbWritten = written;
  char fmt[64];
  std::snprintf(fmt, sizeof fmt, "WritePort:%04d,*pcbWritten:%%04d", 1);
  TrcFormat(port, fmt, written);
  return TRUE;
}

BOOL ReadPort(HANDLE hPort, LPBYTE, DWORD, LPDWORD) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (port) Trc(port, "ReadPort is called");
  return TRUE;
}

BOOL EndDocPort(HANDLE hPort) {
  auto* port = static_cast<PortInfo*>(hPort);
  if (!port) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Trc(port, "EndDocPort is called");
  if (Engine().EndDocWorker) Engine().EndDocWorker(port);
  TrcFormat(port, "EndDocPort:%04d", 1);
  {
    std::lock_guard lock(MonitorLock());
    if (port->OpenFlags & OpenFlags::OpenedAgain) {
      port->OpenFlags &= ~OpenFlags::OpenedAgain;
      Trc(port, "!!! OpenPort() Called Mutiple!!!");
    }
  }
  Trc(port, "EndKlor ", TrcKind::NoStamp);
  SetExecutionStateByName(port->OsKind, kMaySleep);
  return TRUE;
}

BOOL ClosePort(HANDLE hPort) {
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
  if (port->Job) port->InitializeOwnInfo(port, 4);
  std::lock_guard guard(lock);
  std::free(port->Job);
  port->Job = nullptr;
  FreeMsgPrinterInfo(port);  // the job printer's information, read for its messages
  port->LibWork = nullptr;
  port->LoadParam = nullptr;
  port->MsgRec = nullptr;
  port->OpenFlags = 0;
  for (auto& s : port->EventStrings) s = nullptr;
  Trc(port, "ClosePort Normal End");
  return TRUE;
}

}  // namespace ktr::mon
