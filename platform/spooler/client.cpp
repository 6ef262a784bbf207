// The client functions. When the spooler engine runs in this process (the
// daemon, with its monitors) they call it directly; otherwise they send the
// call to the daemon over its socket and lay the answer out in the caller's
// buffers here.
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"

using namespace ktr::spooler;
using wire::Op;

namespace {

// How long a caller waits for the daemon's answer to one call.
constexpr std::chrono::seconds kReplyWait{120};

struct ClientHandle {
  HandlePtr local;           // when the engine runs in this process
  DWORD remote = 0;          // the daemon's number for the handle
  unsigned long long connection = 0;  // the connection the number belongs to
};

std::mutex g_handlesMu;
std::map<std::uintptr_t, ClientHandle> g_handles;
std::uintptr_t g_nextHandle = 0x5000;

HANDLE AddHandle(ClientHandle h) {
  std::lock_guard lock(g_handlesMu);
  g_nextHandle += 8;
  g_handles[g_nextHandle] = std::move(h);
  return reinterpret_cast<HANDLE>(g_nextHandle);
}

bool FindHandle(HANDLE h, ClientHandle& out) {
  std::lock_guard lock(g_handlesMu);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == g_handles.end()) return false;
  out = it->second;
  return true;
}

void DropHandle(HANDLE h) {
  std::lock_guard lock(g_handlesMu);
  g_handles.erase(reinterpret_cast<std::uintptr_t>(h));
}

// The one connection of this process to the daemon; calls take turns on it.
class Connection {
 public:
  // Sends a request and receives its answer; a reader positioned after the
  // error code. The error is RPC_S_SERVER_UNAVAILABLE when the daemon cannot
  // be reached or the connection broke.
  DWORD Call(ByteWriter& request, std::vector<BYTE>& answer, unsigned long long& connection) {
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_ && !Connect()) return RPC_S_SERVER_UNAVAILABLE;
      connection = generation_;
      if (wire::SendMessage(fd_.get(), request.bytes()) &&
          wire::ReceiveMessage(fd_.get(), answer, ktr::ipc::DeadlineIn(kReplyWait))) {
        if (answer.size() < 4) {
          Drop();
          return RPC_S_SERVER_UNAVAILABLE;
        }
        return ERROR_SUCCESS;
      }
      bool fresh = justConnected_;
      Drop();
      // A connection left from a daemon that has since restarted fails on
      // first use: one new connection is tried, for calls that hold no handle.
      if (fresh || holdsHandles_) return RPC_S_SERVER_UNAVAILABLE;
    }
    return RPC_S_SERVER_UNAVAILABLE;
  }
  unsigned long long generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void NoteHandles(bool holds) {
    std::lock_guard lock(mu_);
    holdsHandles_ = holds;
  }

 private:
  bool Connect() {
    fd_ = ktr::ipc::ConnectLocal(wire::SocketDir(), wire::kSocketName, ktr::ipc::SocketKind::Stream,
                                 ktr::ipc::DeadlineIn(kReplyWait));
    if (!fd_) return false;
    ++generation_;
    justConnected_ = true;
    return true;
  }
  void Drop() {
    fd_.reset();
    justConnected_ = false;
  }
  std::mutex mu_;
  ktr::UniqueFd fd_;
  unsigned long long generation_ = 0;
  bool justConnected_ = false;
  bool holdsHandles_ = false;
};

Connection& Daemon() {
  static Connection* c = new Connection;  // lives as long as the process
  return *c;
}

ByteWriter Request(Op op) {
  ByteWriter w;
  w.U16(static_cast<WORD>(op));
  return w;
}

// Runs a request; on success `r` reads the results.
DWORD Remote(ByteWriter& request, std::vector<BYTE>& answer, unsigned long long* connection = nullptr) {
  unsigned long long gen = 0;
  DWORD err = Daemon().Call(request, answer, gen);
  if (connection) *connection = gen;
  if (err != ERROR_SUCCESS) return err;
  ByteReader r(answer);
  return r.U32();
}

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

BOOL Done(DWORD err) {
  if (err != ERROR_SUCCESS) return Fail(err);
  return TRUE;
}

// A remote handle's number, or an error when its connection is gone.
DWORD RemoteId(const ClientHandle& h, DWORD& id) {
  if (h.connection != Daemon().generation()) return ERROR_INVALID_HANDLE;
  id = h.remote;
  return ERROR_SUCCESS;
}

ByteReader Results(const std::vector<BYTE>& answer) {
  ByteReader r(answer);
  r.U32();
  return r;
}

void RefreshHoldsHandles() {
  bool holds = false;
  {
    std::lock_guard lock(g_handlesMu);
    for (auto& [k, h] : g_handles)
      if (!h.local) holds = true;
  }
  Daemon().NoteHandles(holds);
}

DWORD FetchPrinter(const ClientHandle& h, PrinterView& v) {
  if (h.local) {
    Engine* e = Engine::Local();
    return e ? e->GetPrinter(h.local, v) : ERROR_INVALID_HANDLE;
  }
  DWORD id = 0;
  if (DWORD err = RemoteId(h, id)) return err;
  ByteWriter w = Request(Op::GetPrinter);
  w.U32(id);
  std::vector<BYTE> answer;
  if (DWORD err = Remote(w, answer)) return err;
  ByteReader r = Results(answer);
  if (!wire::Get(r, v)) return RPC_S_SERVER_UNAVAILABLE;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

BOOL OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault) {
  if (!phPrinter) return Fail(ERROR_INVALID_PARAMETER);
  *phPrinter = nullptr;
  std::u16string name = FromWide(pPrinterName);
  if (Engine* e = Engine::Local()) {
    HandlePtr h;
    DWORD err = e->Open(name, pDefault, Caller::Self(), h);
    if (err != ERROR_SUCCESS) return Fail(err);
    *phPrinter = AddHandle(ClientHandle{h, 0, 0});
    return TRUE;
  }
  ByteWriter w = Request(Op::Open);
  w.Str(name);
  w.U8(pDefault ? 1 : 0);
  w.U32(pDefault ? pDefault->DesiredAccess : 0);
  std::vector<BYTE> answer;
  unsigned long long gen = 0;
  DWORD err = Remote(w, answer, &gen);
  if (err != ERROR_SUCCESS) return Fail(err);
  ByteReader r = Results(answer);
  DWORD id = r.U32();
  if (!r.ok()) return Fail(RPC_S_SERVER_UNAVAILABLE);
  *phPrinter = AddHandle(ClientHandle{nullptr, id, gen});
  RefreshHoldsHandles();
  return TRUE;
}

BOOL OpenPrinterA(LPSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSA pDefault) {
  std::u16string name = ktr::AnsiToWide(pPrinterName ? pPrinterName : "");
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, pDefault ? pDefault->DesiredAccess : 0};
  return OpenPrinterW(pPrinterName ? name.data() : nullptr, phPrinter, pDefault ? &defaults : nullptr);
}

BOOL GetPrinterA(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbNeeded) return Fail(ERROR_INVALID_PARAMETER);
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  PrinterView v;
  if (DWORD err = FetchPrinter(h, v)) return Fail(err);
  DWORD needed = 0;
  DWORD err = PackPrintersAnsi(Level, std::span<const PrinterView>(&v, 1), pPrinter, cbBuf, needed);
  *pcbNeeded = needed;
  return Done(err);
}

// A call that takes nothing but the handle: the engine's own function in the
// daemon's process, the daemon's operation on the handle's number elsewhere.
static BOOL HandleOnlyCall(const ClientHandle& h, DWORD (Engine::*local)(const HandlePtr&), Op op) {
  if (h.local) {
    Engine* e = Engine::Local();
    return Done(e ? (e->*local)(h.local) : ERROR_INVALID_HANDLE);
  }
  DWORD id = 0;
  if (DWORD err = RemoteId(h, id)) return Fail(err);
  ByteWriter w = Request(op);
  w.U32(id);
  std::vector<BYTE> answer;
  return Done(Remote(w, answer));
}

BOOL ClosePrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  DropHandle(hPrinter);
  if (!h.local) RefreshHoldsHandles();
  return HandleOnlyCall(h, &Engine::Close, Op::Close);
}

BOOL XcvDataW(HANDLE hXcv, PCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
              DWORD cbOutputData, PDWORD pcbOutputNeeded, PDWORD pdwStatus) {
  ClientHandle h;
  if (!FindHandle(hXcv, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pszDataName || !pcbOutputNeeded || !pdwStatus || (cbInputData && !pInputData) ||
      (cbOutputData && !pOutputData))
    return Fail(ERROR_INVALID_PARAMETER);
  std::u16string command = FromWide(pszDataName);
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    DWORD needed = 0, status = 0;
    DWORD err = e->XcvData(h.local, command, std::span<BYTE>(pInputData, cbInputData),
                           std::span<BYTE>(pOutputData, cbOutputData), needed, status);
    if (err != ERROR_SUCCESS) return Fail(err);
    *pcbOutputNeeded = needed;
    *pdwStatus = status;
    return TRUE;
  }
  if (cbInputData > wire::kMaxXcvBuffer || cbOutputData > wire::kMaxXcvBuffer)
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD id = 0;
  if (DWORD err = RemoteId(h, id)) return Fail(err);
  ByteWriter w = Request(Op::XcvData);
  w.U32(id);
  w.Str(command);
  w.Blob(std::span<const BYTE>(pInputData, cbInputData));
  w.U32(cbOutputData);
  std::vector<BYTE> answer;
  DWORD err = Remote(w, answer);
  if (err != ERROR_SUCCESS) return Fail(err);
  ByteReader r = Results(answer);
  std::vector<BYTE> out = r.Blob();
  DWORD needed = r.U32();
  DWORD status = r.U32();
  if (!r.ok() || out.size() > cbOutputData) return Fail(RPC_S_SERVER_UNAVAILABLE);
  if (!out.empty()) std::memcpy(pOutputData, out.data(), out.size());
  *pcbOutputNeeded = needed;
  *pdwStatus = status;
  return TRUE;
}

BOOL GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbNeeded) return Fail(ERROR_INVALID_PARAMETER);
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  PrinterView v;
  if (DWORD err = FetchPrinter(h, v)) return Fail(err);
  DWORD needed = 0;
  DWORD err = PackPrinters(Level, std::span<const PrinterView>(&v, 1), pPrinter, cbBuf, needed);
  *pcbNeeded = needed;
  return Done(err);
}

BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned) {
  if (!pcbNeeded || !pcReturned) return Fail(ERROR_INVALID_PARAMETER);
  *pcReturned = 0;
  *pcbNeeded = 0;
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  std::vector<PrinterView> views;
  std::u16string name = FromWide(Name);
  if (Engine* e = Engine::Local()) {
    if (DWORD err = e->EnumPrinters(Flags, Name ? &name : nullptr, views)) return Fail(err);
  } else {
    ByteWriter w = Request(Op::EnumPrinters);
    w.U32(Flags);
    w.U8(Name ? 1 : 0);
    w.Str(name);
    std::vector<BYTE> answer;
    if (DWORD err = Remote(w, answer)) return Fail(err);
    ByteReader r = Results(answer);
    DWORD count = r.U32();
    if (count > wire::kMaxViews) return Fail(RPC_S_SERVER_UNAVAILABLE);
    views.resize(count);
    for (auto& v : views)
      if (!wire::Get(r, v)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  DWORD needed = 0;
  DWORD err = PackPrinters(Level, views, pPrinterEnum, cbBuf, needed);
  *pcbNeeded = needed;
  if (err != ERROR_SUCCESS) return Fail(err);
  *pcReturned = static_cast<DWORD>(views.size());
  return TRUE;
}

BOOL EnumPortsW(LPWSTR pName, DWORD Level, LPBYTE pPort, DWORD cbBuf, LPDWORD pcbNeeded,
                LPDWORD pcReturned) {
  if (!pcbNeeded || !pcReturned) return Fail(ERROR_INVALID_PARAMETER);
  *pcReturned = 0;
  *pcbNeeded = 0;
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  std::vector<PortView> views;
  std::u16string name = FromWide(pName);
  if (Engine* e = Engine::Local()) {
    if (DWORD err = e->EnumPorts(pName ? &name : nullptr, views)) return Fail(err);
  } else {
    ByteWriter w = Request(Op::EnumPorts);
    w.U8(pName ? 1 : 0);
    w.Str(name);
    std::vector<BYTE> answer;
    if (DWORD err = Remote(w, answer)) return Fail(err);
    ByteReader r = Results(answer);
    DWORD count = r.U32();
    if (count > wire::kMaxViews) return Fail(RPC_S_SERVER_UNAVAILABLE);
    views.resize(count);
    for (auto& v : views)
      if (!wire::Get(r, v)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  DWORD needed = 0;
  DWORD err = PackPorts(Level, views, pPort, cbBuf, needed);
  *pcbNeeded = needed;
  if (err != ERROR_SUCCESS) return Fail(err);
  *pcReturned = static_cast<DWORD>(views.size());
  return TRUE;
}

BOOL GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf, LPDWORD pcbNeeded) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbNeeded) return Fail(ERROR_INVALID_PARAMETER);
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  JobView v;
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    if (DWORD err = e->GetJob(h.local, JobId, v)) return Fail(err);
  } else {
    DWORD id = 0;
    if (DWORD err = RemoteId(h, id)) return Fail(err);
    ByteWriter w = Request(Op::GetJob);
    w.U32(id);
    w.U32(JobId);
    std::vector<BYTE> answer;
    if (DWORD err = Remote(w, answer)) return Fail(err);
    ByteReader r = Results(answer);
    if (!wire::Get(r, v)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  DWORD needed = 0;
  DWORD err = PackJobs(Level, std::span<const JobView>(&v, 1), pJob, cbBuf, needed);
  *pcbNeeded = needed;
  return Done(err);
}

BOOL EnumJobsW(HANDLE hPrinter, DWORD FirstJob, DWORD NoJobs, DWORD Level, LPBYTE pJob, DWORD cbBuf,
               LPDWORD pcbNeeded, LPDWORD pcReturned) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pcbNeeded || !pcReturned) return Fail(ERROR_INVALID_PARAMETER);
  *pcReturned = 0;
  *pcbNeeded = 0;
  if (Level != 1 && Level != 2) return Fail(ERROR_INVALID_LEVEL);
  std::vector<JobView> views;
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    if (DWORD err = e->EnumJobs(h.local, FirstJob, NoJobs, views)) return Fail(err);
  } else {
    DWORD id = 0;
    if (DWORD err = RemoteId(h, id)) return Fail(err);
    ByteWriter w = Request(Op::EnumJobs);
    w.U32(id);
    w.U32(FirstJob);
    w.U32(NoJobs);
    std::vector<BYTE> answer;
    if (DWORD err = Remote(w, answer)) return Fail(err);
    ByteReader r = Results(answer);
    DWORD count = r.U32();
    if (count > wire::kMaxViews) return Fail(RPC_S_SERVER_UNAVAILABLE);
    views.resize(count);
    for (auto& v : views)
      if (!wire::Get(r, v)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  }
  DWORD needed = 0;
  DWORD err = PackJobs(Level, views, pJob, cbBuf, needed);
  *pcbNeeded = needed;
  if (err != ERROR_SUCCESS) return Fail(err);
  *pcReturned = static_cast<DWORD>(views.size());
  return TRUE;
}

BOOL SetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD Command) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  std::optional<JobChange> change;
  if (Command == 0) {
    if (Level != 1 && Level != 2) return Fail(Level == 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_LEVEL);
    change = JobChangeFromRecord(Level, pJob);
    if (!change) return Fail(ERROR_INVALID_PARAMETER);
  }
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    return Done(e->SetJob(h.local, JobId, change ? &*change : nullptr, Command));
  }
  DWORD id = 0;
  if (DWORD err = RemoteId(h, id)) return Fail(err);
  ByteWriter w = Request(Op::SetJob);
  w.U32(id);
  w.U32(JobId);
  w.U32(Command);
  w.U8(change ? 1 : 0);
  if (change) {
    wire::Put(w, change->document);
    wire::Put(w, change->statusText);
    wire::Put(w, change->status);
    wire::Put(w, change->priority);
    wire::Put(w, change->position);
    wire::Put(w, change->totalPages);
    wire::Put(w, change->pagesPrinted);
  }
  std::vector<BYTE> answer;
  return Done(Remote(w, answer));
}

HANDLE AddPrinterW(LPWSTR pName, DWORD Level, LPBYTE pPrinter) {
  if (Level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return nullptr;
  }
  if (!pPrinter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  PRINTER_INFO_2W info;
  std::memcpy(&info, pPrinter, sizeof info);
  PrinterView v;
  v.name = FromWide(info.pPrinterName);
  v.port = FromWide(info.pPortName);
  v.driver = FromWide(info.pDriverName);
  v.comment = FromWide(info.pComment);
  v.location = FromWide(info.pLocation);
  v.datatype = FromWide(info.pDatatype);
  v.attributes = info.Attributes;
  v.priority = info.Priority;
  std::u16string server = FromWide(pName);
  if (Engine* e = Engine::Local()) {
    HandlePtr h;
    if (DWORD err = e->AddPrinter(pName ? &server : nullptr, v, Caller::Self(), h)) {
      SetLastError(err);
      return nullptr;
    }
    return AddHandle(ClientHandle{h, 0, 0});
  }
  ByteWriter w = Request(Op::AddPrinter);
  w.U8(pName ? 1 : 0);
  w.Str(server);
  wire::Put(w, v);
  std::vector<BYTE> answer;
  unsigned long long gen = 0;
  DWORD err = Remote(w, answer, &gen);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return nullptr;
  }
  ByteReader r = Results(answer);
  DWORD id = r.U32();
  if (!r.ok()) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  HANDLE out = AddHandle(ClientHandle{nullptr, id, gen});
  RefreshHoldsHandles();
  return out;
}

BOOL DeletePrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  return HandleOnlyCall(h, &Engine::DeletePrinter, Op::DeletePrinter);
}

DWORD StartDocPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pDocInfo) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (Level != 1) {
    SetLastError(ERROR_INVALID_LEVEL);
    return 0;
  }
  if (!pDocInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DOC_INFO_1W doc;
  std::memcpy(&doc, pDocInfo, sizeof doc);
  std::u16string name = FromWide(doc.pDocName);
  std::u16string type = FromWide(doc.pDatatype);
  DWORD jobId = 0;
  DWORD err;
  if (h.local) {
    Engine* e = Engine::Local();
    err = e ? e->StartDoc(h.local, name, type, jobId) : ERROR_INVALID_HANDLE;
  } else {
    DWORD id = 0;
    err = RemoteId(h, id);
    if (err == ERROR_SUCCESS) {
      ByteWriter w = Request(Op::StartDoc);
      w.U32(id);
      w.Str(name);
      w.Str(type);
      std::vector<BYTE> answer;
      err = Remote(w, answer);
      if (err == ERROR_SUCCESS) {
        ByteReader r = Results(answer);
        jobId = r.U32();
        if (!r.ok()) err = RPC_S_SERVER_UNAVAILABLE;
      }
    }
  }
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return 0;
  }
  return jobId;
}

BOOL WritePrinter(HANDLE hPrinter, LPVOID pBuf, DWORD cbBuf, LPDWORD pcWritten) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  if (!pcWritten || (cbBuf && !pBuf)) return Fail(ERROR_INVALID_PARAMETER);
  *pcWritten = 0;
  const BYTE* data = static_cast<const BYTE*>(pBuf);
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    DWORD written = 0;
    DWORD err = e->Write(h.local, std::span<const BYTE>(data, cbBuf), written);
    *pcWritten = written;
    return Done(err);
  }
  DWORD id = 0;
  if (DWORD err = RemoteId(h, id)) return Fail(err);
  DWORD done = 0;
  do {
    DWORD piece = std::min<DWORD>(cbBuf - done, wire::kMaxWritePiece);
    ByteWriter w = Request(Op::Write);
    w.U32(id);
    w.Blob(std::span<const BYTE>(data + done, piece));
    std::vector<BYTE> answer;
    DWORD err = Remote(w, answer);
    if (err != ERROR_SUCCESS) {
      *pcWritten = done;
      return Fail(err);
    }
    ByteReader r = Results(answer);
    DWORD written = r.U32();
    if (!r.ok() || written > piece) return Fail(RPC_S_SERVER_UNAVAILABLE);
    done += written;
    if (written < piece) break;
  } while (done < cbBuf);
  *pcWritten = done;
  return TRUE;
}

BOOL EndDocPrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  return HandleOnlyCall(h, &Engine::EndDoc, Op::EndDoc);
}

BOOL AddMonitorW(LPWSTR pName, DWORD Level, LPBYTE pMonitors) {
  if (Level != 2) return Fail(ERROR_INVALID_LEVEL);
  if (!pMonitors) return Fail(ERROR_INVALID_PARAMETER);
  MONITOR_INFO_2W info;
  std::memcpy(&info, pMonitors, sizeof info);
  std::u16string name = FromWide(info.pName);
  std::u16string dll = FromWide(info.pDLLName);
  (void)pName;
  if (Engine* e = Engine::Local()) return Done(e->AddMonitor(name, dll, Caller::Self()));
  ByteWriter w = Request(Op::AddMonitor);
  w.Str(name);
  w.Str(dll);
  std::vector<BYTE> answer;
  return Done(Remote(w, answer));
}

}  // extern "C"

namespace ktr::spooler {

// For the tool and the tests: asks the daemon to stop (administrators only).
BOOL ShutdownSpooler() {
  ByteWriter w = Request(Op::Shutdown);
  std::vector<BYTE> answer;
  return Done(Remote(w, answer));
}

// For the tool and the tests: true when the daemon answers.
bool SpoolerRunning() {
  ByteWriter w = Request(Op::Ping);
  std::vector<BYTE> answer;
  return Remote(w, answer) == ERROR_SUCCESS;
}

}  // namespace ktr::spooler
