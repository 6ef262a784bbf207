// A small port monitor for the spooler's tests. It records every call it gets
// in <root>/testmon/<name>.log and every job's data in
// <root>/testmon/<port>-<job>.data. Its ports are the subkeys of "Ports"
// below its monitor key (read through the spooler's registry functions);
// its name is the key's "TestName" value.
//
// Tests steer it with <root>/testmon/actions, one "<call> <verb> [args]" a
// line, each used once by the next call of that name ("<call>#<n>": by the
// n-th call of that name since the monitor was loaded):
//   setjob <command>        SetJobW on the job with that command
//   pages <total> <printed> SetJobW level 1 with those page figures
//   fail                    the call answers FALSE (error 12)
//   throw                   the call throws std::runtime_error
//   hold <name>             the call logs "<call> holds" and waits until the file
//                           <root>/testmon/<name> exists (at most two minutes)
// and with <root>/testmon/nosent: EndDocPort does not mark the job sent to
// the printer.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/spooler/records.h"
#include "platform/spooler/spoolclient.h"

using namespace ktr::spooler;

namespace {

// Answers the spooler's port monitor calls by logging them, storing job data in files and obeying
// scripted actions. InitializePrintMonitor2 makes a Monitor and hands out g_table; the spooler
// passes that Monitor back as hMonitor. The port and Xcv handles borrow a pointer to it, so they
// must be closed before Shutdown deletes it. A job runs through OpenPort, StartDocPort, WritePort,
// EndDocPort and ClosePort. This mutex guards the log and action files; it is not recursive, so
// Log must not be called while it is held.
std::mutex g_mu;

struct Monitor {
  MONITORINIT init;
  std::string name;
};

// One open port, made by OpenPort and deleted by ClosePort. The printer and job stay empty until
// StartDocPort fills them in, and data is null outside a document.
struct PortHandle {
  Monitor* monitor;
  std::u16string port;
  std::u16string printer;
  DWORD job = 0;
  std::FILE* data = nullptr;
};

struct XcvHandle {
  Monitor* monitor;
  std::u16string object;
  ACCESS_MASK granted;
};

std::filesystem::path Dir() {
  auto d = ktr::SystemRoot() / "testmon";
  std::filesystem::create_directories(d);
  return d;
}

// Opens and closes the file for each line, so a test reading the log from another process sees a
// line once its call has logged it.
void Log(const Monitor* m, const std::string& line) {
  std::lock_guard lock(g_mu);
  std::ofstream out(Dir() / (m->name + ".log"), std::ios::app);
  out << line << "\n";
}

std::string Who() {
  ThreadIdentity id = CurrentIdentity();
  return " imp=" + std::to_string(id.impersonating ? 1 : 0) + " uid=" + std::to_string(id.clientUid);
}

// Takes the actions for a call out of the action file.
std::vector<std::vector<std::string>> TakeActions(const std::string& call) {
  std::lock_guard lock(g_mu);
  static std::map<std::string, int> calls;
  // The count goes up even when there is no action file, so it covers the calls since the load. At
  // the third WritePort, nth is "WritePort#3"; a plain "WritePort" line matches too, and that one
  // call takes both.
  const std::string nth = call + "#" + std::to_string(++calls[call]);
  auto path = Dir() / "actions";
  std::ifstream in(path);
  if (!in) return {};
  std::vector<std::string> keep;
  std::vector<std::vector<std::string>> taken;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty() && (w[0] == call || w[0] == nth)) {
      w[0] = call;
      taken.push_back(w);
      continue;
    }
    keep.push_back(line);
  }
  in.close();
  // Rewritten without the taken lines while the lock is held, so two port threads cannot both take
  // one action. The kept lines stay in order.
  std::ofstream out(path, std::ios::trunc);
  for (auto& k : keep) out << k << "\n";
  return taken;
}

// Runs the actions of a call; false when one of them is "fail".
bool RunActions(const std::string& call, PortHandle* p) {
  bool ok = true;
  // The matching actions have all left the file before the first one runs. After a fail the rest
  // still run; a throw drops them.
  for (auto& a : TakeActions(call)) {
    if (a.size() >= 2 && a[1] == "fail") {
      ok = false;
      continue;
    }
    if (a.size() >= 2 && a[1] == "throw") {
      Log(p->monitor, call + " throws");
      throw std::runtime_error("the test monitor's " + call + " throws");
    }
    if (a.size() >= 3 && a[1] == "hold") {
      // A port that takes its time: the test looks at the spooler meanwhile.
      Log(p->monitor, call + " holds");
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      // Waits without holding g_mu, so other ports can go on logging. When the time runs out, the
      // call goes on as if the file had come.
      while (!std::filesystem::exists(Dir() / a[2]) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    HANDLE h = nullptr;
    std::u16string printer = p->printer;
    // The remaining verbs reach the job as a client would, on a printer handle of their own. They
    // need the printer name and job number that StartDocPort stores.
    if (!OpenPrinterW(printer.data(), &h, nullptr)) {
      Log(p->monitor, call + " OpenPrinter failed " + std::to_string(GetLastError()));
      continue;
    }
    if (a.size() >= 3 && a[1] == "setjob") {
      BOOL r = SetJobW(h, p->job, 0, nullptr, static_cast<DWORD>(std::stoul(a[2])));
      Log(p->monitor, call + " SetJob " + a[2] + " => " + std::to_string(r ? 0 : GetLastError()));
    } else if (a.size() >= 4 && a[1] == "pages") {
      std::vector<BYTE> buf(4096);
      DWORD needed = 0;
      if (GetJobW(h, p->job, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) {
        JOB_INFO_1W info;
        // The copied record still has string pointers into buf, so buf must live until SetJobW
        // returns.
        std::memcpy(&info, buf.data(), sizeof info);
        info.TotalPages = static_cast<DWORD>(std::stoul(a[2]));
        info.PagesPrinted = static_cast<DWORD>(std::stoul(a[3]));
        // In Win32 a Position of 0 asks for no change of the job's place in the queue.
        info.Position = 0;
        BOOL r = SetJobW(h, p->job, 1, reinterpret_cast<LPBYTE>(&info), 0);
        Log(p->monitor, call + " SetJob pages => " + std::to_string(r ? 0 : GetLastError()));
      }
    }
    ClosePrinter(h);
  }
  return ok;
}

// Reads the registry afresh at each call, so a port added or deleted through XcvDataPort shows in
// the next EnumPorts or OpenPort. A missing "Ports" key gives an empty list.
std::vector<std::u16string> Ports(Monitor* m) {
  std::vector<std::u16string> out;
  HANDLE key = nullptr;
  if (m->init.pMonitorReg->fpOpenKey(m->init.hckRegistryRoot, u"Ports", 0x20019, &key, m->init.hSpooler) != 0)
    return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Goes in as the room in characters and comes back as the name's length, so it must be set
    // again for each key.
    DWORD cch = 256;
    if (m->init.pMonitorReg->fpEnumKey(key, i, name, &cch, nullptr, m->init.hSpooler) != 0) break;
    out.emplace_back(name, cch);
  }
  m->init.pMonitorReg->fpCloseKey(key, m->init.hSpooler);
  return out;
}

BOOL EnumPorts(HANDLE hMonitor, LPWSTR, DWORD Level, LPBYTE pPorts, DWORD cbBuf, LPDWORD pcbNeeded,
               LPDWORD pcReturned) {
  auto* m = static_cast<Monitor*>(hMonitor);
  *pcReturned = 0;
  if (Level != 1 && Level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  std::vector<PortView> views;
  for (auto& p : Ports(m)) views.push_back(PortView{p, FromUtf8(m->name), FromUtf8(m->name + " (test)"), PORT_TYPE_WRITE});
  DWORD err = PackPorts(Level, views, pPorts, cbBuf, *pcbNeeded);
  if (err) {
    SetLastError(err);
    return FALSE;
  }
  *pcReturned = static_cast<DWORD>(views.size());
  return TRUE;
}

BOOL OpenPort(HANDLE hMonitor, LPWSTR pName, PHANDLE pHandle) {
  auto* m = static_cast<Monitor*>(hMonitor);
  std::u16string name = FromWide(pName);
  Log(m, "OpenPort " + ToUtf8(name));
  // The handle keeps the registry's spelling of the name, not the caller's, so log lines and data
  // file names agree.
  for (auto& p : Ports(m))
    if (SameName(p, name)) {
      *pHandle = new PortHandle{m, p, {}, 0, nullptr};
      return TRUE;
    }
  SetLastError(ERROR_UNKNOWN_PORT);
  return FALSE;
}

BOOL StartDocPort(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, LPBYTE pDocInfo) {
  auto* p = static_cast<PortHandle*>(hPort);
  DOC_INFO_1W doc{};
  if (Level == 1 && pDocInfo) std::memcpy(&doc, pDocInfo, sizeof doc);
  // Printer and job are set before the actions run, because setjob and pages use both.
  p->printer = FromWide(pPrinterName);
  p->job = JobId;
  Log(p->monitor, "StartDocPort " + ToUtf8(p->port) + " printer=" + ToUtf8(p->printer) +
                      " job=" + std::to_string(JobId) + " level=" + std::to_string(Level) +
                      " doc=" + ToUtf8(FromWide(doc.pDocName)) + " type=" + ToUtf8(FromWide(doc.pDatatype)) + Who());
  if (!RunActions("StartDocPort", p)) {
    SetLastError(12);
    return FALSE;
  }
  // Comes after the actions, so a failed start creates no file. Job 7 on T1 goes to "T1-7.data";
  // "wb" empties an existing file, so a job sent again replaces its earlier data.
  auto file = Dir() / (ToUtf8(p->port) + "-" + std::to_string(JobId) + ".data");
  p->data = std::fopen(file.c_str(), "wb");
  return TRUE;
}

BOOL WritePort(HANDLE hPort, LPBYTE pBuffer, DWORD cbBuf, LPDWORD pcbWritten) {
  auto* p = static_cast<PortHandle*>(hPort);
  Log(p->monitor, "WritePort " + ToUtf8(p->port) + " " + std::to_string(cbBuf));
  // The actions run before the data is stored: a failed write adds nothing to the file and reports
  // 0 bytes.
  if (!RunActions("WritePort", p)) {
    *pcbWritten = 0;
    SetLastError(12);
    return FALSE;
  }
  if (p->data && cbBuf) std::fwrite(pBuffer, 1, cbBuf, p->data);
  *pcbWritten = cbBuf;
  return TRUE;
}

BOOL ReadPort(HANDLE, LPBYTE, DWORD, LPDWORD) { return TRUE; }

BOOL EndDocPort(HANDLE hPort) {
  auto* p = static_cast<PortHandle*>(hPort);
  // Closing flushes the data before the job is marked as sent, so a test that then sees it printed
  // can read the file.
  if (p->data) std::fclose(p->data);
  p->data = nullptr;
  Log(p->monitor, "EndDocPort " + ToUtf8(p->port) + Who());
  RunActions("EndDocPort", p);
  if (!std::filesystem::exists(Dir() / "nosent")) {
    HANDLE h = nullptr;
    if (OpenPrinterW(p->printer.data(), &h, nullptr)) {
      SetJobW(h, p->job, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER);
      ClosePrinter(h);
    }
  }
  return TRUE;
}

BOOL ClosePort(HANDLE hPort) {
  auto* p = static_cast<PortHandle*>(hPort);
  Log(p->monitor, "ClosePort " + ToUtf8(p->port));
  delete p;
  return TRUE;
}

BOOL XcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv) {
  auto* m = static_cast<Monitor*>(hMonitor);
  char access[16];
  std::snprintf(access, sizeof access, "0x%X", GrantedAccess);
  Log(m, "XcvOpenPort object=" + ToUtf8(FromWide(pszObject)) + " access=" + access + Who());
  *phXcv = new XcvHandle{m, FromWide(pszObject), GrantedAccess};
  return TRUE;
}

// Returns the status itself, not TRUE or FALSE with a last error. Whoami and Echo set the needed
// size before checking the buffer, so a caller with too small a buffer learns what to ask for.
DWORD XcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
                  DWORD cbOutputData, PDWORD pcbOutputNeeded) {
  auto* x = static_cast<XcvHandle*>(hXcv);
  Monitor* m = x->monitor;
  std::u16string command = FromWide(pszDataName);
  Log(m, "XcvDataPort " + ToUtf8(command) + " in=" + std::to_string(cbInputData) + Who());
  if (command == u"Whoami") {
    // The access granted and whom the call runs for.
    *pcbOutputNeeded = 12;
    if (cbOutputData < 12) return ERROR_INSUFFICIENT_BUFFER;
    ThreadIdentity id = CurrentIdentity();
    DWORD words[3] = {x->granted, id.impersonating ? 1u : 0u, id.clientUid};
    std::memcpy(pOutputData, words, sizeof words);
    return 0;
  }
  if (command == u"OpenForeign") {
    // A key that is not below the monitor's own: the spooler refuses it.
    HANDLE key = nullptr;
    HANDLE machine = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x80000002u));
    *pcbOutputNeeded = 0;
    return static_cast<DWORD>(
        m->init.pMonitorReg->fpOpenKey(machine, u"SYSTEM", 0x20019, &key, m->init.hSpooler));
  }
  if (command == u"Echo") {
    *pcbOutputNeeded = cbInputData;
    if (cbOutputData < cbInputData) return ERROR_INSUFFICIENT_BUFFER;
    if (cbInputData) std::memcpy(pOutputData, pInputData, cbInputData);
    return 0;
  }
  if (command == u"AddPort" || command == u"DeletePort") {
    // XcvOpenPort accepts a handle with fewer rights, so the two commands that change the registry
    // check here.
    if (!(x->granted & SERVER_ACCESS_ADMINISTER)) return ERROR_ACCESS_DENIED;
    // The name is UTF-16 with its terminator, so one character already takes 4 bytes. "T2" comes
    // as 6 bytes, read as three characters and then cut at the zero.
    if (cbInputData < 4 || cbInputData % 2) return ERROR_INVALID_PARAMETER;
    std::u16string port(reinterpret_cast<const char16_t*>(pInputData), cbInputData / 2);
    port = port.c_str();
    // Registry work runs as the spooler itself.
    HANDLE token = RevertToPrinterSelf();
    // Logged after the revert, so it shows the identity the registry work runs under; the first
    // line shows the caller's.
    Log(m, "Xcv " + ToUtf8(command) + " registry" + Who());
    const MONITORREG* reg = m->init.pMonitorReg;
    LONG rc;
    std::u16string path = u"Ports\\" + port;
    if (command == u"AddPort") {
      HANDLE key = nullptr;
      DWORD disposition = 0;
      rc = reg->fpCreateKey(m->init.hckRegistryRoot, path.c_str(), 0, 0xF003F, nullptr, &key, &disposition,
                            m->init.hSpooler);
      if (rc == 0) {
        reg->fpCloseKey(key, m->init.hSpooler);
        // Creating a key that is there already succeeds with disposition 2; this turns a duplicate
        // port into an error.
        if (disposition == 2) rc = ERROR_ALREADY_EXISTS;
      }
    } else {
      rc = reg->fpDeleteKey(m->init.hckRegistryRoot, path.c_str(), m->init.hSpooler);
    }
    // Puts the client's identity back on success and failure alike. A return added between the
    // revert and this line would leave the thread running as the spooler.
    if (token) ImpersonatePrinterClient(token);
    *pcbOutputNeeded = 0;
    return static_cast<DWORD>(rc);
  }
  return ERROR_INVALID_PARAMETER;
}

BOOL XcvClosePort(HANDLE hXcv) {
  auto* x = static_cast<XcvHandle*>(hXcv);
  Log(x->monitor, "XcvClosePort" + Who());
  delete x;
  return TRUE;
}

VOID Shutdown(HANDLE hMonitor) {
  auto* m = static_cast<Monitor*>(hMonitor);
  Log(m, "Shutdown");
  delete m;
}

// Entries are matched to calls by position, so a new function must go into its own slot; null
// marks a call this monitor does not offer.
MONITOR2 g_table = {
    sizeof(MONITOR2), EnumPorts, OpenPort,  nullptr, StartDocPort, WritePort, ReadPort, EndDocPort,
    ClosePort,        nullptr,   nullptr,   nullptr, nullptr,      nullptr,   nullptr,  XcvOpenPort,
    XcvDataPort,      XcvClosePort, Shutdown, nullptr, nullptr,    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT pMonitorInit,
                                                                                   PHANDLE phMonitor) {
  auto* m = new Monitor{*pMonitorInit, "Test Monitor"};
  WCHAR name[128] = {};
  // Keeps back the last of the 128 characters (254 of 256 bytes), so name stays zero-terminated
  // even when the value fills the room.
  DWORD cb = sizeof(name) - 2, type = 0;
  if (pMonitorInit->pMonitorReg->fpQueryValue(pMonitorInit->hckRegistryRoot, u"TestName", &type,
                                              reinterpret_cast<PBYTE>(name), &cb, pMonitorInit->hSpooler) == 0)
    m->name = ToUtf8(name);
  *phMonitor = m;
  Log(m, "InitializePrintMonitor2 bLocal=" + std::to_string(pMonitorInit->bLocal));
  return &g_table;
}
