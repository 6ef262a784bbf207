/*
 * Brings the monitor up. MonitorStart creates the base folder and the registry keys, sets up a
 * port for each key below "\Port", settles the unique id, runs the printer-code conversion, starts
 * Winsock and then binds the optional libraries. The port list has to be filled first, because the
 * id change, the conversion and the document manager binding all walk it. Failures go to the event
 * log; some end the start, while a failed id, conversion or document manager binding does not. The
 * document manager's state lives in one file-wide binding, and registering the event source is a
 * separate call.
 */
#include "mon-lib/start.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mon-lib/chgaddr.h"
#include "mon-lib/entry.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/handles.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/recovery.h"
#include "mon-lib/settings.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"
#include "platform/base/uuid.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"

namespace ktr::mon {
using ktr::winsock::WSADATA;
using ktr::winsock::WSAStartup;
namespace {

// MAX_PATH without its terminator, so lengths in characters can be compared with it directly.
constexpr std::size_t kMaxPath = 259;

void Report1000(std::u16string_view label) { ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1000, label); }

// The error goes into the event text as hexadecimal, the place into its 8 bytes of raw data.
// Callers use one pair `a`, `b` per function and change `step`, so the step is what tells two
// failures in one function apart.
void Report1003(DWORD error, BYTE a, BYTE b, BYTE step) {
  auto header = LocationHeader(0x23, a, b, step);
  std::u16string code = Fmt("%X", error);
  const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1003, 0, 4, 8, strings, header.data(), &err);
}

// Reads a REG_SZ value through the registry operations into a text.
LONG QueryText(PortInfo* t, REGKEY key, const char16_t* name, DWORD maxBytes, DWORD* type, std::u16string& out) {
  // Two zero bytes beyond what the query may fill keep the text terminated even if the stored
  // value has no terminator. `size` comes back in bytes, hence the halving.
  std::vector<BYTE> data(maxBytes + 2);
  DWORD size = maxBytes;
  LONG r = t->RegOps->RegQueryValueOp(t, key, name, type, data.data(), &size);
  if (r == 0) out = std::u16string(TextOf(reinterpret_cast<const char16_t*>(data.data()), size / 2));
  return r;
}

// Shared by the functions below. Binding fills it, unbinding replaces it with an empty one, and
// the accessors read it without a lock of their own.
DmgrBinding g_dmgr;

// The three libraries, below the system folder, in the order of the report text.
constexpr std::u16string_view kDmgrLibraries[] = {u"\\WN6HRAPI.DLL", u"\\WN6HTRC.DLL",
                                                  u"\\spool\\prtprocs\\w32x86\\WN6HPPOA.DLL"};

// Event 600: the libraries' load errors, then the step and the error of a
// missing entry ("    " and 0 when a library did not load): 48 characters.
void ReportDmgrBinding(WORD kind, const DWORD (&errors)[3], const char* step, DWORD stepError) {
  // Four groups of 12 characters, each a four-character tag and eight hex digits, give the 48
  // passed on below. A step name must therefore stay four characters long, blanks included.
  char text[64];
  std::snprintf(text, sizeof text, "RAPI%08XTRC %08XPPOA%08X%s%08X", errors[0], errors[1], errors[2], step,
                stepError);
  std::u16string label = u"INIT-LDDMGR-" + std::u16string(MonitorName(kind));
  ReportLabel(EVENTLOG_WARNING_TYPE, kEvent600, label, text, 48);
}

}  // namespace

// Binding has two levels. DmgrBound becomes 1 once the three libraries and the four database
// entries are there; DocumentManagerInUse also needs the enable entry, which is kept only if the
// call to it returned 1 for a kind that writes records. Port kind 0 stands in when `t` is null.
void BindDocumentManager(PortInfo* t, PortList& list) {
  UnbindDocumentManager();  // a binding left from an earlier start is not leaked
  const WORD kind = t ? t->PortKind : 0;
  char16_t system[MAX_PATH + 1] = {};
  // A result of 0 means failure and one above MAX_PATH is the size that would have been needed;
  // neither is the length of a text in the buffer, so both give an empty folder.
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  const std::u16string folder(system, length <= MAX_PATH ? length : 0);
  // Same order as kDmgrLibraries, since one index picks the path, the module and the error slot
  // that ends up in the report.
  LoadedLibrary* modules[3] = {&g_dmgr.Rapi, &g_dmgr.Trc, &g_dmgr.Ppoa};
  DWORD errors[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::u16string path = folder + std::u16string(kDmgrLibraries[i]);
    *modules[i] = LoadedLibrary(LoadLibraryW(path.c_str()));
    errors[i] = *modules[i] ? 0 : GetLastError();
  }
  if (!g_dmgr.Rapi || !g_dmgr.Trc || !g_dmgr.Ppoa) {
    // None of them at all: the document manager is not installed.
    if (errors[0] == ERROR_MOD_NOT_FOUND && errors[1] == ERROR_MOD_NOT_FOUND && errors[2] == ERROR_MOD_NOT_FOUND)
      return;
    // Reached with a partial set, or when a library failed for another reason than being absent.
    // That is worth an event, unlike a machine without the product.
    ReportDmgrBinding(kind, errors, "    ", 0);
    return;
  }
  struct Lookup {
    const char* name;
    const char* step;
    FARPROC* entry;
  };
  // The entries are collected in locals and copied only after all four were found, so the shared
  // binding does not show a partly filled set of database functions.
  FARPROC open = nullptr, close = nullptr, select = nullptr, update = nullptr;
  const Lookup lookups[] = {{"DmgrOpenDB", "OPEN", &open},
                            {"DmgrCloseDB", "CLOS", &close},
                            {"DmgrSelect", "SLCT", &select},
                            {"DmgrUpdate", "UPDT", &update}};
  for (const Lookup& l : lookups) {
    *l.entry = GetProcAddress(g_dmgr.Rapi.get(), l.name);
    if (!*l.entry) {
      ReportDmgrBinding(kind, errors, l.step, GetLastError());
      return;
    }
  }
  g_dmgr.DmgrOpenDB = reinterpret_cast<ktr::dmgr::PFN_DmgrOpenDB>(open);
  g_dmgr.DmgrCloseDB = reinterpret_cast<ktr::dmgr::PFN_DmgrCloseDB>(close);
  g_dmgr.DmgrSelect = reinterpret_cast<ktr::dmgr::PFN_DmgrSelect>(select);
  g_dmgr.DmgrUpdate = reinterpret_cast<ktr::dmgr::PFN_DmgrUpdate>(update);
  // Set before the optional entry is looked up: without DmgrEnableQuillstream the database
  // functions still count as bound, but DocumentManagerInUse answers false.
  g_dmgr.DmgrBound = 1;
  g_dmgr.DmgrEnableQuillstream =
      reinterpret_cast<ktr::dmgr::PFN_DmgrEnableQuillstream>(GetProcAddress(g_dmgr.Ppoa.get(), "DmgrEnableQuillstream"));
  if (!g_dmgr.DmgrEnableQuillstream) return;

  // Kinds 0 and 2 write records, kinds 1 and 3 do not.
  const DWORD enable = (kind == 0 || kind == 2) ? 1 : 0;
  const std::u16string name(MonitorName(kind));
  // Kinds 1 and 3 make the call too, with 0, and then drop the entry, so for them the document
  // manager stays bound but not in use. The ports' DmgrState changes only when enabling was
  // accepted.
  if (g_dmgr.DmgrEnableQuillstream(name.c_str(), enable) == 1 && enable == 1) {
    for (PortInfo& p : list) p.DmgrState = 2;
  } else {
    g_dmgr.DmgrEnableQuillstream = nullptr;
  }
}

const DmgrBinding& DocumentManager() { return g_dmgr; }
bool DocumentManagerInUse() { return g_dmgr.DmgrBound == 1 && g_dmgr.DmgrEnableQuillstream != nullptr; }
DWORD DmgrBound() { return g_dmgr.DmgrBound; }

// Replaces the whole binding at once, so the flag and the function pointers go together with the
// libraries they point into.
void UnbindDocumentManager() { g_dmgr = DmgrBinding{}; }

// Writes the message file and the supported types for the event source, then checks the two lock
// errors. `code` tells the failing part in the label: -1 the key, -4 the install folder or path
// length, -2 the message file value, -3 the types value.
bool SetEventSourceReg() {
  int code = 0;
  RegKey eventKey;
  LSTATUS error = eventKey.Create(HKEY_LOCAL_MACHINE, kEventSourceKey, KEY_ALL_ACCESS);
  if (error != ERROR_SUCCESS) {
    code = -1;
  } else {
    // The install folder with room for a full path; a folder that leaves no
    // room for the message file's name is refused.
    char16_t folder[kMaxPath + 2] = {};
    RegKey install;
    error = install.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_QUERY_VALUE);
    if (error == ERROR_SUCCESS) {
      // The size offered is 518 bytes while the zeroed buffer has 522, so two characters remain
      // zero behind the longest value accepted.
      DWORD type = 0, size = kMaxPath * 2;
      error = RegQueryValueExW(install.get(), u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
    }
    // The appended name has 13 characters, so a folder of up to 246 passes the limit of 259 below.
    // The path is built before the read error is looked at, but is used only if there was none.
    std::u16string path = std::u16string(TextOf(folder, kMaxPath)) + u"\\ktrevmsg.dll";
    if (error != ERROR_SUCCESS) {
      code = -4;
    } else if (path.size() > kMaxPath) {
      error = 206;  // the file name is too long
      code = -4;
    } else if ((error = RegSetValueExW(eventKey.get(), u"EventMessageFile", 0, REG_EXPAND_SZ,
                                       reinterpret_cast<const BYTE*>(path.c_str()),
                                       static_cast<DWORD>((path.size() + 1) * 2))) != ERROR_SUCCESS) {
      code = -2;
    } else {
      // Bits 1, 2 and 4 stand for error, warning and information events.
      DWORD seven = 7;
      error = RegSetValueExW(eventKey.get(), u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
      if (error != ERROR_SUCCESS) code = -3;
    }
  }
  if (code < 0) {
    Report1000(Fmt("INIT-ADDS-%X (%d)", static_cast<unsigned>(error), code));
    return false;
  }
  // The lock errors are looked at last: a non-zero one fails the call although the registry values
  // have been written by then.
  if (MonitorLockError()) {
    Report1000(Fmt("INIT-CS-%X", MonitorLockError()));
    return false;
  }
  if (XcvLockError()) {
    Report1000(Fmt("INIT-CS-XCV-%X", XcvLockError()));
    return false;
  }
  return true;
}

// Keeps the stored id if it is a non-empty REG_SZ and the stored server name equals the current
// one, ignoring case; otherwise it makes a new one. True is returned in both cases. `oldId` is
// written only when a new id has replaced a stored one, so the caller clears it first and tests
// its first character.
bool CreateMonUniqueId(PortInfo* t, const RegOpsTable* reg, char16_t* oldId) {
  BYTE step = 0;
  DWORD error = 0;
  bool replacing = false;
  std::u16string oldText;
  if (!t || !t->MonInfo) {
    Report1003(ERROR_INVALID_PARAMETER, 6, 4, 1);
    return false;
  }
  MONITORINIT* init = t->MonInfo->MonitorInit;
  // Without a server name the comparison runs against an empty text, which matches a ServerName
  // stored empty by an earlier start.
  std::u16string server = (init && init->pszServerName) ? std::u16string(TextOf(init->pszServerName)) : u"";
  MonShareInfo& share = t->MonInfo->ShareInfo;

  MonitorKey common(t);
  if (LONG e = common.Create(MonitorKeyPath(t->PortKind, u"\\Common"), 1); e != 0) {
    Report1003(static_cast<DWORD>(e), 6, 4, 3);
    return false;
  }
  const REGKEY key = common.get();
  DWORD type = 0;
  std::u16string stored;
  LONG r = QueryText(t, key, u"UniqueId", 80, &type, stored);
  if (r == 0) {
    std::u16string storedServer;
    DWORD serverType = 0;
    if (type == REG_SZ && !stored.empty() &&
        QueryText(t, key, u"ServerName", 520, &serverType, storedServer) == 0 && EqualsNoCase(storedServer, server)) {
      UUID id{};
      const auto converted = ktr::UuidFromString(stored, id);
      if (converted == 0) {
        share.UniqueId = id;
        CopyText(share.UniqueIdText, 40, std::u16string_view(stored).substr(0, 39));
        return true;
      }
      // A stored text that is no UUID stays as the site left it: the
      // monitor runs with a zero id and says so.
      Report1003(static_cast<DWORD>(converted), 6, 4, 4);
      return false;
    }
    // A value was read but cannot be kept: wrong type, empty, or stored for another server. Its
    // first 39 characters are saved, which fit the 40-character buffers with a terminator.
    replacing = true;
    oldText = stored.substr(0, 39);
  }
  UUID id{};
  std::u16string text;
  LONG err = 0;
  // Each branch runs only if the ones before it succeeded, so `step` names the first failure. Any
  // non-zero result of UuidCreate counts as one.
  if (UuidCreate(&id) != 0) {
    step = 5;
    error = ERROR_NOT_ENOUGH_MEMORY;
  } else if ((text = ktr::UuidToWideString(id)).empty()) {
    step = 6;
    error = ERROR_NOT_ENOUGH_MEMORY;
  } else if ((err = reg->RegSetValueOp(t, key, u"UniqueId", text.c_str(), 0,
                                       static_cast<DWORD>(text.size() * 2))) != 0) {
    step = 7;
    error = static_cast<DWORD>(err);
  } else if ((err = reg->RegSetValueOp(t, key, u"ServerName", server.c_str(), 0,
                                       static_cast<DWORD>(server.size() * 2))) != 0) {
    step = 8;
    error = static_cast<DWORD>(err);
  }
  // Closed by hand because a failing close is reported as a step of its own; after an earlier
  // failure the first step is kept.
  if (!step && (err = common.Close()) != 0) {
    step = 9;
    error = static_cast<DWORD>(err);
  }
  if (step) {
    // The high bit marks a failure while replacing: step 7 is reported as 0x87 instead of 0x07.
    Report1003(error, 6, 4, static_cast<BYTE>(step + (replacing ? 0x80 : 0)));
    return false;
  }
  // The shared id is set only after the registry steps succeeded, so a failure leaves it as it
  // was.
  share.UniqueId = id;
  CopyText(share.UniqueIdText, 40, text);
  if (replacing && oldId) CopyText(oldId, 40, oldText);
  return true;
}

// Deletes the port's trace and log files, then takes the port out of the count in the PCODE file
// named after its address. That file begins with "PORTNUM=n"; it is deleted when the last port
// leaves and otherwise rewritten with n - 1. Nothing to clean, such as no address or no file,
// counts as success. `port` must not be null.
bool CleanOldPortFiles(const char16_t* baseFolder, const char16_t* portName, DWORD* status, PortInfo* port) {
  if (status) *status = 0;
  std::u16string folder = MonitorFolder(port, TextOf(baseFolder)) + u"\\PCODE\\";
  // Kind 3 uses the port name as the address; for the others it stays empty until the loop meets
  // the "IP Address" value.
  std::u16string address = port->PortKind == 3 ? std::u16string(TextOf(portName)) : std::u16string();

  MonitorKey portKey(port);
  if (portKey.Create(MonitorKeyPath(port->PortKind, u"\\Port\\") + std::u16string(TextOf(portName)), 2) != 0)
    return false;
  const REGKEY key = portKey.get();
  for (DWORD index = 0;; ++index) {
    // One character more than is offered to the call, so the name stays terminated at full length.
    char16_t name[261] = {};
    BYTE data[262] = {};
    DWORD nameChars = 260, dataBytes = 260, type = 0;
    if (port->RegOps->RegEnumValueOp(port, key, index, name, &nameChars, &type, data, &dataBytes) != 0) break;
    std::u16string_view n = TextOf(name, 261);
    std::u16string_view text = TextOf(reinterpret_cast<const char16_t*>(data), dataBytes / 2);
    if (n == u"IP Address" && port->PortKind != 3) {
      address = std::u16string(text);
    } else if ((n == u"TrcFile" || n == u"NomLogFile") && !text.empty()) {
      // Only files inside the monitor's own working folders are removed.
      if (InsideWorkingFolders(port, text)) {
        ktr::DeleteSharedFile(ktr::MapWindowsPath(text));
        // The backup twin has the same name cut at its first dot: "KTRTRC.LOG" gives "KTRTRC.OLD".
        // The search starts behind the last separator, so a dot in a folder name does not cut the
        // path; a name without a dot just gets the ending.
        std::u16string twin(text);
        std::size_t sep = twin.find_last_of(u"\\/");
        std::size_t dot = twin.find(u'.', sep == std::u16string::npos ? 0 : sep + 1);
        if (dot != std::u16string::npos) twin.resize(dot);
        twin += u".OLD";
        // The twin is a path derived here, so it has to pass the folder check itself.
        if (InsideWorkingFolders(port, twin)) ktr::DeleteSharedFile(ktr::MapWindowsPath(twin));
      }
    }
  }
  if (portKey.Close() != 0) return false;
  // The address becomes a file name below PCODE, so one that fails the name check ends here before
  // a path is built from it.
  if (address.empty() || !IsSafeFileName(address)) return true;
  std::filesystem::path file = ktr::MapWindowsPath(folder + address);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return true;
  ktr::SharedFile f;
  // Opened with no sharing, because the count is read, lowered and written back and another opener
  // in between could lose a change. A busy file is retried for up to 30000 ms.
  if (ktr::OpenSharedRetry(f, file, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, ktr::kShareRetryIntervalMs,
                           30000) != ERROR_SUCCESS)
    return false;
  char buf[512];
  DWORD got = 0;
  if (f.Read(std::as_writable_bytes(std::span(buf, sizeof buf)), got) != ERROR_SUCCESS) return false;
  std::string_view content(buf, got);
  if (content.substr(0, 8) != "PORTNUM=") return false;
  std::size_t lf = content.find('\n');
  // At most 15 characters up to the line end are taken; "PORTNUM=3\n" has its line end at 9, so 9
  // - 8 = 1 digit. Text that is no number yields 0 and leads to deletion, as 1 does.
  std::string_view digits = content.substr(8, std::min<std::size_t>(15, (lf == std::string_view::npos ? got : lf) - 8));
  int count = std::atoi(std::string(digits).c_str());
  if (count - 1 <= 0) {
    // The handle allows no sharing, so it has to be closed before the file can be deleted.
    f.Close();
    return ktr::DeleteSharedFile(file) == ERROR_SUCCESS;
  }
  std::string rest;
  if (lf != std::string_view::npos) {
    // the whole rest of the file, not only what the first read held
    ULONGLONG size = 0;
    f.Size(size);
    rest.assign(content.substr(lf + 1));
    if (size > got) {
      std::string more(static_cast<std::size_t>(size - got), '\0');
      DWORD extra = 0;
      f.Read(std::as_writable_bytes(std::span(more.data(), more.size())), extra);
      rest.append(more.data(), extra);
    }
  }
  std::string out = "PORTNUM=" + std::to_string(count - 1) + "\n" + rest;
  DWORD written = 0;
  // The new text can be shorter than the old: going from 10 to 9 saves one byte. Without the cut
  // at the end the last old byte would remain in the file.
  if (f.Seek(0, FILE_BEGIN) != ERROR_SUCCESS ||
      f.Write(std::as_bytes(std::span(out.data(), out.size())), written) != ERROR_SUCCESS || written != out.size() ||
      f.SetEnd() != ERROR_SUCCESS)
    return false;
  return true;
}

// Converts the ports once: a REG_DWORD PcodeFileVer of at least 1 ends the call early. A port that
// fails does not stop the others.
void SetPcodeFileVer(PortInfo* t, PortList& list, const RegOpsTable* reg) {
  std::u16string path = MonitorKeyPath(t->PortKind, u"\\Common");
  MonitorKey common(t);
  if (LONG e = common.Create(path, 1); e != 0) {
    Report1003(static_cast<DWORD>(e), 6, 6, 2);
    return;
  }
  const REGKEY key = common.get();
  DWORD type = 0, value = 0, size = 4;
  LONG r = reg->RegQueryValueOp(t, key, u"PcodeFileVer", &type, reinterpret_cast<BYTE*>(&value), &size);
  if (r == 0 && type == REG_DWORD && value >= 1) return;
  for (PortInfo& port : list) {
    PortInfo* p = &port;
    // The conversion reads the printer code of the port's address through a
    // job block of its own, lent to the port for the time.
    auto job = std::make_unique<JobBlock>();
    job->MsgRec = SndMsgRec{};
    ConnSnapshot& target = job->Target;
    // The new job block starts without a target, so the port's address, print and reset settings
    // are copied in before ReadPcodeFile runs.
    std::memcpy(target.TargetAddress, p->Port().IPAddress, sizeof target.TargetAddress);
    target.TargetLogicalPrint = p->Port().LogicalPrint;
    target.TargetPortNumber = p->Common().PortNumber;
    target.TargetResetTime = p->Common().ResetTime;
    target.TargetAddrKind = p->Port().IPAddressKind;
    std::unique_ptr<JobBlock> saved = std::move(p->Job);
    p->Job = std::move(job);
    // Slots 1 to 3 hold the placeholder only during the conversion and are set to null afterwards;
    // slot 0 is left alone.
    for (int i = 1; i < 4; ++i) p->EventStrings[i] = kUnknown;
    ReadPcodeFile(p);
    std::array<std::byte, 16> detail{};
    if (!AddRecoveryPort(p, p->Common().SpoolDir, p->Port().IPAddress, detail.data())) {
      // The mark fills bytes 8 to 11 of the 16 bytes of event data, without a terminator.
      std::memcpy(detail.data() + 8, "PCT1", 4);
      const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
      DWORD e = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, detail.data(), &e);
    } else {
      WriteRecoveryIni(p, p->Common().SpoolDir, p->Port().IPAddress);
    }
    DWORD status = 0;
    // Runs after the read because it may delete the PCODE file. With two ports on one address and
    // "PORTNUM=2", the first lowers the count to 1 and the second removes the file. The result is
    // ignored, so a file that cannot be cleaned does not hold up the rest.
    CleanOldPortFiles(p->Common().SpoolDir, p->PortName.c_str(), &status, p);
    p->Job = std::move(saved);
    for (int i = 1; i < 4; ++i) p->EventStrings[i] = nullptr;
  }
  // Written after the loop, so a start broken off midway goes through the ports again next time.
  if (LONG e = reg->RegSetValueOp(t, key, u"PcodeFileVer", nullptr, 1, 0); e != 0) {
    Report1003(static_cast<DWORD>(e), 6, 6, 3);
    return;
  }
  if (LONG e = common.Close(); e != 0) Report1003(static_cast<DWORD>(e), 6, 6, 4);
}

bool MonitorStart(PortInfo* t, PortList& list) {
  const DWORD os = GetOsKind();
  const bool usersAccess = (os & OsKindMask::NoUsersAccess) == 0;
  const std::u16string base = DefaultBaseFolder();
  CreateFolder(base);
  if (usersAccess) SetUsersAccess(base.c_str());

  const RegOpsTable* reg = t->RegOps;
  // Both keys are created before anything opens them, so a first start with no ports finds an
  // empty "\Port" instead of failing. The error is also left in SetLastError for the caller.
  for (auto [below, label] : {std::pair{u"\\Common", "INIT-CCOM-%X"}, std::pair{u"\\Port", "INIT-CPORT-%X"}}) {
    MonitorKey key(t);
    if (LONG r = key.Create(MonitorKeyPath(t->PortKind, below), 1); r != 0) {
      SetLastError(static_cast<DWORD>(r));
      Report1000(Fmt(label, static_cast<unsigned>(r)));
      return false;
    }
  }
  // One record serves all ports and is reset at the top of each round, so nothing from one port
  // reaches the next.
  auto record = std::unique_ptr<PortSetupRecord>(new (std::nothrow) PortSetupRecord());
  if (!record) {
    Report1000(Fmt("INIT-AMEM-%X", ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  MonitorKey ports(t);
  LONG r = ports.Open(MonitorKeyPath(t->PortKind, u"\\Port"), 1);
  if (r != 0) {
    Report1000(Fmt("INIT-OPORT-%X", static_cast<unsigned>(r)));
    return false;
  }
  for (DWORD index = 0;; ++index) {
    char16_t name[261] = {};
    DWORD chars = 260;
    r = reg->RegEnumKeyOp(t, ports.get(), index, name, &chars, nullptr);
    if (r == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    // An enumeration error is reported but ends only the loop; the start goes on with the ports
    // found so far.
    if (r != 0) {
      Report1000(Fmt("INIT-ENUM-%X", static_cast<unsigned>(r)));
      break;
    }
    *record = PortSetupRecord();
    record->Entry = t;
    record->List = &list;
    DWORD error = 0;
    PortInfo* p = SetupPort(name, record.get(), kSetupFromStart, &error);
    if (!p) {
      Report1000(Fmt("INIT-CENT-%X", GetLastError()));
      if (error == ERROR_INVALID_NAME) continue;  // a name that cannot be a folder: that port stays out
      return false;
    }
    ReadRegAll(p, name);
    CommonSetting& c = p->Common();
    // Defaults come after the registry read and fill only empty settings. The base folder must be
    // shorter than 256 characters to leave room for the terminator.
    if (TextOf(c.SpoolDir, 256).empty() && base.size() < 256) CopyText(c.SpoolDir, 256, base);
    const std::u16string monitor = MonitorFolder(p);
    if (CreateFolder(monitor) && usersAccess) SetUsersAccess(monitor.c_str());
    CreateFolder(monitor + u"\\PCODE");
    const std::u16string portFolder = PortFolder(p);
    CreateFolder(portFolder);
    // The appended name has 11 characters, so a port folder of up to 248 still gives a path within
    // 259; for a longer one the trace file stays unset.
    if (TextOf(p->Port().TrcFile, 260).empty() && portFolder.size() + 11 <= kMaxPath)
      CopyText(p->Port().TrcFile, 260, portFolder + u"\\KTRTRC.LOG");
  }
  ports.Close();
  record.reset();

  char16_t oldId[40] = {};
  // `oldId` is non-empty only if a stored id was replaced. The recovery data of each port is then
  // renamed from the old id to the new one; a failed id does not stop the start.
  if (CreateMonUniqueId(t, reg, oldId) && oldId[0]) {
    for (PortInfo& p : list) RenameRecoveryMonitor(&p, oldId, t->MonInfo->ShareInfo.UniqueIdText);
  }
  SetPcodeFileVer(t, list, reg);

  WSADATA data{};
  // Asks for Winsock 2.2. The error is the return value itself, so it goes into the event data
  // directly instead of through GetLastError.
  int ws = WSAStartup(0x0202, &data);
  if (ws != 0) {
    DWORD raw = static_cast<DWORD>(ws);
    const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
    DWORD e = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent300, 0, 3, 4, strings, &raw, &e);
    return false;
  }
  BindDocumentManager(t, list);
  // The print-status service (optional: a missing library leaves it off).
  CallPsprSvc(nullptr, PsprCall::Bind, 0, t->MonInfo);
  VersionTexts& v = MonitorVersionTexts();
  EnumVersionLevel(v.VersionLevel, v.UpdateLevel, &v.UpdateFromOldVer);
  return true;
}

}  // namespace ktr::mon
