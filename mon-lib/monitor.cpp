// The monitor context, the locks, the registry operations and InitializePrintMonitor2.
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "mon-lib/barrier.h"
#include "mon-lib/entry.h"
#include "mon-lib/events.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/msgtext/msgtext.h"
#include "mon-lib/recovery.h"
#include "mon-lib/start.h"
#include "mon-lib/trace.h"
#include "mon-lib/xcv/xcv.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"
#include "platform/sync/file_release.h"

namespace ktr::mon {
using ktr::winsock::WSACleanup;
namespace {

// Carries the monitor's life from load to shutdown and gives its ports their way to the registry.
// InitializePrintMonitor2 builds a context, has MonitorStart fill its port list, and hands the
// context to the spooler as a handle along with the function table. EnumPorts reads the list
// through that handle, and Shutdown takes the handle back, removes the ports and frees the
// context. The list is shared, so these three work under the monitor lock. Registry calls go
// through a second table, whose functions reach the spooler's registry functions through a port's
// context.
DWORD g_monitorLockError = 0;
DWORD g_xcvLockError = 0;


// Null when the port, its context or the init record is missing; the registry operations turn that
// into ERROR_INVALID_PARAMETER, or false for the existence check. pMonitorReg needs no check here
// because DoInitializePrintMonitor2 refuses an init record without it.
MONITORINIT* InitOf(PortInfo* p) {
  return (p && p->MonInfo) ? p->MonInfo->MonitorInit : nullptr;
}

LONG RegCreateKeyOpImpl(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth) {
  MONITORINIT* mi = InitOf(p);
  if (!mi || !path || !key || !depth) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  // The depth says how many trailing components lie below the spooler's registry root. CutRegPath
  // sets it to 0, so a caller that repeats the call must set it again, even after a failure.
  char16_t* sub = CutRegPath(path, depth);
  ktr::spooler::PrinterSelfScope self;
  return mi->pMonitorReg->fpCreateKey(mi->hckRegistryRoot, sub, 0, MONITOR_KEY_ALL_ACCESS, nullptr, key,
                                      nullptr, mi->hSpooler);
}

LONG RegOpenKeyOpImpl(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth) {
  MONITORINIT* mi = InitOf(p);
  if (!mi || !path || !key || !depth) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  char16_t* sub = CutRegPath(path, depth);
  ktr::spooler::PrinterSelfScope self;
  return mi->pMonitorReg->fpOpenKey(mi->hckRegistryRoot, sub, MONITOR_KEY_READ, key, mi->hSpooler);
}

LONG RegEnumKeyOpImpl(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars, void* lastWrite) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  return mi->pMonitorReg->fpEnumKey(key, index, name, nameChars, static_cast<PFILETIME>(lastWrite), mi->hSpooler);
}

LONG RegEnumValueOpImpl(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars, DWORD* type,
                        BYTE* data, DWORD* dataBytes) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  return mi->pMonitorReg->fpEnumValue(key, index, name, nameChars, type, data, dataBytes, mi->hSpooler);
}

// Answers the key itself instead of an error code. As a null key can't say what went wrong, the
// error replaces the caller's depth, which is 0 after a success. A null depth is refused by
// RegCreateKeyOpImpl, hence the check before writing to it.
REGKEY RegCreateKeyGetImpl(PortInfo* p, char16_t* path, DWORD* depth) {
  REGKEY key = nullptr;
  LONG r = RegCreateKeyOpImpl(p, path, 0, 0, &key, depth);
  if (r != 0) {
    if (depth) *depth = static_cast<DWORD>(r);
    return nullptr;
  }
  return key;
}

LONG RegCloseKeyOpImpl(PortInfo* p, REGKEY key) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  ktr::spooler::PrinterSelfScope self;
  return mi->pMonitorReg->fpCloseKey(key, mi->hSpooler);
}

LONG RegSetValueOpImpl(PortInfo* p, REGKEY key, const char16_t* name, const char16_t* text, DWORD number,
                       DWORD textBytes) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  ktr::spooler::PrinterSelfScope self;
  // A nonzero number wins over a text, and number 0 without a text is stored as the DWORD 0.
  // textBytes leaves out the terminator: for "LPT" the caller gives 6, and 8 bytes are written.
  if (number == 0 && text)
    return mi->pMonitorReg->fpSetValue(key, name, 1 /*REG_SZ*/, reinterpret_cast<const BYTE*>(text), textBytes + 2,
                                       mi->hSpooler);
  BYTE data[4];
  std::memcpy(data, &number, 4);
  return mi->pMonitorReg->fpSetValue(key, name, 4 /*REG_DWORD*/, data, 4, mi->hSpooler);
}

LONG RegDeleteKeyOpImpl(PortInfo* p, REGKEY key, const char16_t* subkey) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  ktr::spooler::PrinterSelfScope self;
  return mi->pMonitorReg->fpDeleteKey(key, subkey, mi->hSpooler);
}

bool RegValueExistsOpImpl(PortInfo* p, REGKEY key, const char16_t* name) {
  MONITORINIT* mi = InitOf(p);
  if (!mi || !name) return false;
  for (DWORD index = 0;; ++index) {
    char16_t buf[128] = {};
    // Set afresh for each index, because the enumeration uses it both for the room in buf and for
    // the length of the name it found.
    DWORD chars = 128;
    DWORD type = 0;
    DWORD dataBytes = 0;
    LONG r = mi->pMonitorReg->fpEnumValue(key, index, buf, &chars, &type, nullptr, &dataBytes, mi->hSpooler);
    if (r != 0) return false;
    if (TextOf(buf, 128) == TextOf(name)) return true;
  }
}

// Takes no lock itself. The entry still belongs to the list, so the caller must hold the monitor
// lock for as long as it uses the pointer.
PortInfo* FindPortEntryImpl(PortInfo* p, const char16_t* name) {
  if (!p || !p->MonInfo || !name) return nullptr;
  return p->MonInfo->PortList.Find(TextOf(name));
}

LONG RegQueryValueOpImpl(PortInfo* p, REGKEY key, const char16_t* name, DWORD* type, BYTE* data,
                         DWORD* dataBytes) {
  MONITORINIT* mi = InitOf(p);
  if (!mi) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  return mi->pMonitorReg->fpQueryValue(key, name, type, data, dataBytes, mi->hSpooler);
}

// Filled by position, in the order of the members of RegOpsTable. The create and open operations
// have the same signature, so the compiler would not notice if they were swapped.
RegOpsTable g_regOps = {RegCreateKeyOpImpl,
                        RegOpenKeyOpImpl,
                        RegEnumKeyOpImpl,
                        RegEnumValueOpImpl,
                        RegCreateKeyGetImpl,
                        RegCloseKeyOpImpl,
                        RegSetValueOpImpl,
                        RegDeleteKeyOpImpl,
                        RegValueExistsOpImpl,
                        FindPortEntryImpl,
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        RegQueryValueOpImpl,
                        nullptr};

// Every context gets this same table, so what differs between monitors has to travel in the
// handles. The order is that of MONITOR2, and a null entry is a function this monitor does not
// offer.
MONITOR2 g_table = {
    88,
    EnumPorts,
    OpenPort,
    nullptr,
    StartDocPort,
    WritePort,
    ReadPort,
    EndDocPort,
    ClosePort,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    XcvOpenPort,  // the configuration commands
    XcvDataPort,
    XcvClosePort,
    Shutdown,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// ---- helpers -------------------------------------------------------------------

std::u16string_view MonitorName(WORD portKind) {
  // A kind outside the table gives an empty name instead of a read past its end: kind 1 is "KTR
  // Network Port", kind 5 is empty.
  return portKind < kPortKindTable.size() ? kPortKindTable[portKind] : std::u16string_view();
}

void CopyText(char16_t* dest, std::size_t capacity, std::u16string_view text) {
  if (!dest || capacity == 0) return;
  // One unit is kept for the terminator: with capacity 4, "ABCDE" becomes "ABC" and a zero. Units
  // behind the terminator keep their old content, and text must not overlap dest.
  std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(dest, text.data(), n * 2);
  dest[n] = u'\0';
}

// The view borrows the caller's memory and must not outlive it. The capacity bounds the scan, so a
// fixed field filled to its last unit without a terminator is not read beyond its end.
std::u16string_view TextOf(const char16_t* text, std::size_t capacity) {
  if (!text) return {};
  std::size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return {text, n};
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only; letters outside ASCII must match exactly.
  auto lower = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

RegOpsTable& RegOps() { return g_regOps; }

// Walks back one backslash per depth step. For "A\B\C" with depth 2 it first cuts before "C", then
// mends that cut and cuts before "B", and at the end mends this one too and returns "B\C". The
// result points into path, which must be writable and must outlive it. With too few backslashes
// the result starts behind the leftmost one, or is the whole path if there is none.
char16_t* CutRegPath(char16_t* path, DWORD* depth) {
  if (!path || !depth) return path;
  std::size_t end = TextOf(path).size();
  char16_t* cut = nullptr;
  while (*depth > 0) {
    --*depth;
    std::size_t i = end;
    std::size_t found = std::u16string_view::npos;
    while (i > 0) {
      --i;
      if (path[i] == u'\\') {
        found = i;
        break;
      }
    }
    // Mends the previous cut before the next one is made, so that at most one backslash is missing
    // at a time.
    if (cut) *cut = u'\\';
    if (found != std::u16string_view::npos) {
      path[found] = u'\0';
      cut = path + found;
      end = found;
    }
  }
  if (!cut) return path;
  *cut = u'\\';
  return cut + 1;
}

// `below` brings its own leading backslash. Kind 1 with "\Port" gives the monitors key followed by
// "\KTR Network Port\Port".
std::u16string MonitorKeyPath(WORD portKind, std::u16string_view below) {
  std::u16string path(kMonitorsPath);
  path += u'\\';
  path += MonitorName(portKind);
  path += below;
  return path;
}

// ---- locks and engine -------------------------------------------------------

ktr::CriticalSection& MonitorLock() {
  // Constructed at the first call, so the lock is ready even for code that runs during static
  // initialization.
  static ktr::CriticalSection lock;
  return lock;
}
ktr::CriticalSection& XcvLock() {
  static ktr::CriticalSection lock;
  return lock;
}
DWORD MonitorLockError() { return g_monitorLockError; }
DWORD XcvLockError() { return g_xcvLockError; }
// The two calls have no other purpose than to construct the locks now instead of at their first
// use.
void LibraryAttach(DWORD monitorLockError, DWORD xcvLockError) {
  MonitorLock();
  XcvLock();
  g_monitorLockError = monitorLockError;
  g_xcvLockError = xcvLockError;
}

// ---- records ---------------------------------------------------------------------

void InitSndMsgRec(SndMsgRec& rec) {
  // An offset within the record, not an address, so it stays right when the record's bytes are
  // copied elsewhere.
  rec.SetWord(SndMsg::DetailPtr, static_cast<DWORD>(SndMsg::Detail));
  rec.SetWord(SndMsg::DetailSize, SndMsg::DetailSizeValue);
}

PrinterInfoBlock::PrinterInfoBlock(std::vector<BYTE> bytes) {
  // The buffer is taken over, not copied, because the record at its start points to texts further
  // on in the same memory. A copied block would still point into the first block's buffer.
  if (bytes.size() >= sizeof(PRINTER_INFO_2W)) bytes_ = std::move(bytes);
}

PrinterInfoBlock PrinterInfoBlock::Of(const PRINTER_INFO_2W& info) {
  std::vector<BYTE> bytes(sizeof info);
  std::memcpy(bytes.data(), &info, sizeof info);
  return PrinterInfoBlock(std::move(bytes));
}

const PRINTER_INFO_2W* PrinterInfoBlock::get() const {
  // A block that was refused as too short, or was reset, holds no bytes and gives null.
  return bytes_.size() >= sizeof(PRINTER_INFO_2W) ? reinterpret_cast<const PRINTER_INFO_2W*>(bytes_.data())
                                                  : nullptr;
}

RecordFile::~RecordFile() {
  Behind.reset();  // its last write ends before the file closes
  // Closed here because the member's own destructor would run only after the removal below.
  File.Close();
  // The data of a large job take a while to free: behind the job's thread.
  if (DeleteOnClose && !Path.empty()) ktr::RemoveFileBehind(Path);
}

// Defined here, where the message and error-map headers are included: the header only declares
// those types, and their owning pointers need them complete.
MonShareInfo::MonShareInfo() = default;
MonShareInfo::~MonShareInfo() = default;

// Members are destroyed in reverse order of declaration, which would take ShareInfo before
// PortList; that is why the destructor below empties the list itself.
LocalMonInfo::LocalMonInfo() = default;
// The ports go before the texts and maps they share.
LocalMonInfo::~LocalMonInfo() { PortList.clear(); }

// ---- InitializePrintMonitor2 ---------------------------------------------------

// The body of the entry point below its exception barrier.
static MONITOR2* DoInitializePrintMonitor2(MONITORINIT* init, HANDLE* phMonitor) {
  if (!SetEventSourceReg()) return nullptr;
  if (!init || !phMonitor || !init->pMonitorReg || !Engine()) {
    // The code is printed in hexadecimal: 87 appears as 57, while the memory failure below ends in
    // 8.
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("INIT-AMEM-LOCALMON-%X", ERROR_INVALID_PARAMETER));
    return nullptr;
  }
  // Owned here until the start has succeeded, so each early return frees the context and the ports
  // already in it.
  std::unique_ptr<LocalMonInfo> mon(new (std::nothrow) LocalMonInfo());
  if (!mon) {
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, Fmt("INIT-AMEM-LOCALMON-%X", ERROR_NOT_ENOUGH_MEMORY));
    return nullptr;
  }
  // Only the pointer is kept. The spooler's record must stay valid as long as the context, since
  // every registry operation reads it.
  mon->MonitorInit = init;

  std::lock_guard lock(MonitorLock());
  PortTemplate tmpl(mon.get());
  tmpl.port.IsLocal = init->bLocal;
  // A kind that does not serve this spooler (a local port on a cluster) keeps
  // its monitor from loading.
  if (!tmpl.Installed) {
    SetLastError(ktr::spooler::ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // Entries the start made before it failed go with the context.
  if (!MonitorStart(tmpl.get(), mon->PortList)) return nullptr;
  *phMonitor = mon.release();
  // From here on the spooler owns the context, until DoShutdown takes it back. The handle is
  // written on success only.
  return &g_table;
}

// The body of the entry point below its exception barrier.
static BOOL DoEnumPorts(HANDLE hMonitor, LPWSTR, DWORD level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
               LPDWORD pcReturned) {
  auto* mon = static_cast<LocalMonInfo*>(hMonitor);
  // Held over both passes, so the list can't change between measuring and filling.
  std::lock_guard lock(MonitorLock());
  // Cleared first, so that a failing call reports no ports.
  if (pcReturned) *pcReturned = 0;
  if (level > 2 || level == 0) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  if (!mon || !pcbNeeded || !pcReturned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = 0;
  for (const PortInfo& p : mon->PortList) {
    const DWORD name = static_cast<DWORD>((TextOf(p.PortName).size() + 1) * 2);
    if (level == 1) {
      needed += sizeof(PORT_INFO_1W) + name;
    } else {
      // Counted twice below, because the monitor name and the description each get their own copy.
      // A port "P1" of kind 1 needs the record plus 6 + 2 * 34 = 74 bytes.
      const DWORD mn = static_cast<DWORD>((MonitorName(p.PortKind).size() + 1) * 2);
      needed += sizeof(PORT_INFO_2W) + name + 2 * mn;
    }
  }
  *pcbNeeded = needed;
  // The size has been stored by now, so the caller can come back with a large enough buffer.
  if (needed > cbBuf) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Without ports the call succeeds even with a null buffer.
  if (needed == 0) return TRUE;
  if (!pPorts) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Records grow upwards from the start and texts downwards from the end. They can't meet, because
  // needed is at most cbBuf.
  BYTE* end = pPorts + cbBuf;
  auto place = [&end](std::u16string_view s) -> LPWSTR {
    const std::size_t bytes = (s.size() + 1) * 2;
    end -= bytes;
    std::memcpy(end, s.data(), s.size() * 2);
    std::memset(end + s.size() * 2, 0, 2);
    return reinterpret_cast<LPWSTR>(end);
  };
  BYTE* rec = pPorts;
  for (const PortInfo& p : mon->PortList) {
    if (level == 1) {
      PORT_INFO_1W info{};
      info.pName = place(TextOf(p.PortName));
      // Built in a local and copied, so the caller's buffer need not be aligned for the record.
      std::memcpy(rec, &info, sizeof info);
      rec += sizeof info;
    } else {
      PORT_INFO_2W info{};
      info.pPortName = place(TextOf(p.PortName));
      info.pMonitorName = place(MonitorName(p.PortKind));
      info.pDescription = place(MonitorName(p.PortKind));
      info.fPortType = PORT_TYPE_WRITE;
      info.Reserved = 0;
      std::memcpy(rec, &info, sizeof info);
      rec += sizeof info;
    }
    ++*pcReturned;
  }
  return TRUE;
}

// The body of the entry point below its exception barrier.
static void DoShutdown(HANDLE hMonitor) {
  // The spooler hands the context back for the last time.
  std::unique_ptr<LocalMonInfo> owned(static_cast<LocalMonInfo*>(hMonitor));
  LocalMonInfo* mon = owned.get();
  if (!mon) return;
  // Done before the lock is taken and before any port is freed.
  WaitRecoverySaves();
  std::unique_lock lock(MonitorLock());
  // Reads the front anew each time, because DeletPortEntry takes the entry out of the list.
  while (PortInfo* p = mon->PortList.front()) {
    TrcOut(p, Pad33("Shurdown Called Start").c_str());
    if (p->Job) {
      // The kind's close stops the port's watch thread, which may need the
      // monitor lock: never wait for it while holding the lock.
      lock.unlock();
      p->InitializeOwnInfo(KindRequest::CloseJob);
      lock.lock();
      FreeJobBlock(p);
    }
    TrcOut(p, Pad33("DeletPortEntry Call").c_str());
    CloseTraceFile(p);
    // A copy, as the entry that owns the name is destroyed during the call.
    const std::u16string name(p->PortName);
    // Stops on failure, since the same front entry would come up again without end. Ports still
    // listed go with the context.
    if (!DeletPortEntry(name.c_str(), mon->PortList)) break;
  }
  WSACleanup();
  UnbindDocumentManager();
  CallPsprSvc(nullptr, PsprCall::Release, 0, mon);
  // Must come before the context is freed, because the Xcv handles are listed in it and point back
  // to it.
  ReleaseXcvHandles(mon);
  // Explicit, so that the context goes while the monitor lock is still held; at the end of the
  // scope the lock, declared later, would be released first.
  owned.reset();
}

// ---- the entry points with their exception barrier ------------------------------

MONITOR2* InitializePrintMonitor2(MONITORINIT* init, HANDLE* phMonitor) {
  // A C++ exception must not unwind into the spooler. The null is cast so that the fallback has
  // the same type as the body's result.
  return EntryBarrier("InitializePrintMonitor2", static_cast<MONITOR2*>(nullptr),
                      [&] { return DoInitializePrintMonitor2(init, phMonitor); });
}

BOOL EnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
               LPDWORD pcReturned) {
  return EntryBarrier("EnumPorts", FALSE,
                      [&] { return DoEnumPorts(hMonitor, pName, level, pPorts, cbBuf, pcbNeeded, pcReturned); });
}

void Shutdown(HANDLE hMonitor) {
  EntryBarrierVoid("Shutdown", [&] { DoShutdown(hMonitor); });
}

}  // namespace ktr::mon
