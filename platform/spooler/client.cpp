// The client functions. When the spooler engine runs in this process (the
// daemon, with its monitors) they call it directly; otherwise they send the
// call to the daemon over its socket and lay the answer out in the caller's
// buffers here.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"

using namespace ktr::spooler;

namespace {

// How long a caller waits for the daemon's answer to one call.
constexpr std::chrono::seconds kReplyWait{120};

// Holds one of two shapes: `local` set with both numbers 0, or `local` null with the daemon's
// number and its connection. Whether `local` is set decides which path each call takes.
struct ClientHandle {
  HandlePtr local;           // when the engine runs in this process
  DWORD remote = 0;          // the daemon's number for the handle
  unsigned long long connection = 0;  // the connection the number belongs to
};

// Guards the table and the counter below. It is held for table work only, never across a call to
// the engine or the daemon.
std::mutex g_handlesMu;
std::map<std::uintptr_t, ClientHandle> g_handles;
std::uintptr_t g_nextHandle = 0x5000;

// Handle values are plain counters, not addresses: the first is 0x5008, the next 0x5010. A closed
// value is not handed out again, so a stale handle fails the lookup instead of reaching a newer
// printer.
HANDLE AddHandle(ClientHandle h) {
  std::lock_guard lock(g_handlesMu);
  g_nextHandle += 8;
  g_handles[g_nextHandle] = std::move(h);
  return reinterpret_cast<HANDLE>(g_nextHandle);
}

// Copies the entry out so the lock is free again before the slow part of a call. A null or unknown
// handle is simply not in the table and gives false.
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

// Null means that nobody wants to be told. The counter beside it is a tally that orders no other
// data, so relaxed access is enough for it.
std::atomic<void (*)(unsigned)> g_busyNotice{nullptr};
std::atomic<std::uint64_t> g_busyAnswers{0};

// The first pause after a busy answer and the longest; each pause is drawn
// between half and the whole of its step, so that clients turned away
// together do not come back together.
constexpr std::chrono::milliseconds kFirstBusyPause{10};
// Doubling from 10 ms gives steps of 10, 20, 40, 80, 160, 320 and then 500 ms, where it stays.
constexpr std::chrono::milliseconds kLongestBusyPause{500};
// A request that could not be sent may still have met the daemon's refusal,
// which it wrote before it closed: it is looked for this long.
constexpr std::chrono::seconds kRefusalWait{1};

// The one connection of this process to the daemon; calls take turns on it.
class Connection {
 public:
  // Sends a request and receives its answer (the error code and what
  // follows). RPC_S_SERVER_UNAVAILABLE when the daemon cannot be reached or
  // the connection broke; RPC_S_SERVER_TOO_BUSY when it turned this process
  // away for all of kBusyRetryBound.
  // The request is `request` followed by `tail` (the data of a write, sent
  // from the caller's buffer).
  DWORD Call(std::span<const BYTE> request, std::span<const BYTE> tail, std::vector<BYTE>& answer,
             unsigned long long& connection) {
    // Held for the whole exchange, pauses included, so that requests and answers of different
    // threads cannot mix on the stream. The busy bound starts once the lock is held: time spent
    // waiting for another thread's call does not use it up.
    std::lock_guard lock(mu_);
    const auto busyUntil = std::chrono::steady_clock::now() + ktr::spooler::kBusyRetryBound;
    auto step = kFirstBusyPause;
    bool noticed = false;
    // Only a broken connection raises `attempt`; busy answers have their own limit in time and
    // loop without counting.
    for (int attempt = 0;;) {
      bool fresh = false;
      // A connection kept from an earlier call that the daemon has let go
      // since (it lets clients go that sit silent without a handle; one that
      // restarted knows none) is not used.
      if (fd_ && PeerClosed()) Drop();
      if (!fd_) {
        if (!Connect()) return RPC_S_SERVER_UNAVAILABLE;
        fresh = true;
      }
      // Set before sending, and again on each pass, so the caller learns the connection that
      // carried the last try.
      connection = generation_;
      // A failed send does not end the pass, because the refusal may already be waiting to be
      // read. In that case any other answer is discarded further down, where `sent` is required
      // too.
      const bool sent = wire::SendMessage(fd_.get(), request, tail);
      const bool received =
          wire::ReceiveMessage(fd_.get(), answer, ktr::ipc::DeadlineIn(sent ? kReplyWait : kRefusalWait));
      // Only the first answer on a new connection can be a refusal. On a kept connection the same
      // four bytes are handed back as the daemon's answer to this request.
      if (received && fresh && IsRefusal(answer)) {
        // Turned away at the door: nothing of the request was done.
        Drop();
        g_busyAnswers.fetch_add(1, std::memory_order_relaxed);
        // The time is checked only after a refusal, so a pause that ran right up to the bound is
        // still followed by one last try.
        const auto now = std::chrono::steady_clock::now();
        if (now >= busyUntil) return RPC_S_SERVER_TOO_BUSY;
        // The notice is given at most once per call, at the first refusal. It runs with `mu_`
        // held, so the function must not itself make a call that goes to the daemon: it would wait
        // for this lock forever.
        if (!noticed) {
          noticed = true;
          if (auto notice = g_busyNotice.load())
            notice(static_cast<unsigned>(ktr::spooler::kBusyRetryBound.count()));
        }
        // Cut to the time that is left, so the sleep does not aim past the bound. With a step of
        // 40 ms the draw is between 20 and 40 ms, and with 15 ms left it becomes 15.
        const auto pause = std::min<std::chrono::steady_clock::duration>(Jitter(step), busyUntil - now);
        std::this_thread::sleep_for(pause);
        step = std::min(step * 2, kLongestBusyPause);
        continue;
      }
      // Success here means only that an answer arrived with room for its error code. The code
      // itself may still be an error, which Remote() reads.
      if (received && sent && answer.size() >= 4) return ERROR_SUCCESS;
      // The daemon may have let a kept connection go just as the request
      // came, unread: one new connection is tried for a call that holds no
      // handle. A connection that stays open without an answer, or a new one
      // that fails, is the end (the request may have been done).
      const bool closed = PeerClosed();
      // The state of the peer is read before this line because the check needs the open
      // descriptor. Dropping also keeps a late answer to this request from being taken for the
      // answer to the next one.
      Drop();
      // A retry needs all of these: a kept connection, no remote handles, and a peer that has
      // closed. Handle numbers belong to their connection, so a process holding some gets the
      // error instead. The second pass always starts on a new connection, so its failure ends the
      // call.
      if (fresh || holdsHandles_ || !closed || ++attempt >= 2) return RPC_S_SERVER_UNAVAILABLE;
    }
  }
  // Takes the same lock as Call(), so it waits for a running exchange to finish.
  unsigned long long generation() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void NoteHandles(bool holds) {
    std::lock_guard lock(mu_);
    holdsHandles_ = holds;
  }

 private:
  // The daemon's "busy" to a new connection: its error alone.
  static bool IsRefusal(const std::vector<BYTE>& answer) {
    // A normal reply may also be four bytes long when it carries an error alone, so the code has
    // to match as well as the length.
    return answer.size() == 4 && ktr::bytes::GetLe32(answer.data()) == RPC_S_SERVER_TOO_BUSY;
  }
  // Uses `random_`, which has no lock of its own, so it may be called only with `mu_` held. A step
  // of 10 ms gives 5 to 10 ms, both ends included.
  std::chrono::milliseconds Jitter(std::chrono::milliseconds step) {
    std::uniform_int_distribution<long long> pick(step.count() / 2, step.count());
    return std::chrono::milliseconds(pick(random_));
  }
  bool Connect() {
    fd_ = ktr::ipc::ConnectLocal(wire::SocketDir(), wire::kSocketName, ktr::ipc::SocketKind::Stream,
                                 ktr::ipc::DeadlineIn(kReplyWait));
    if (!fd_) return false;
    // Counted only when connecting worked. The first connection is number 1, and 0 means that
    // there has been none yet.
    ++generation_;
    return true;
  }
  void Drop() { fd_.reset(); }
  // The daemon has closed its end (nothing is left to read but the end).
  bool PeerClosed() const {
    BYTE b;
    // Peeking leaves a waiting byte in place for the next receive, and MSG_DONTWAIT keeps the
    // check from blocking. An open but quiet connection gives EAGAIN and counts as open, as do
    // waiting data and an interrupted call; 0 is the end of the stream.
    const ssize_t n = ::recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  std::mutex mu_;
  ktr::UniqueFd fd_;
  unsigned long long generation_ = 0;
  bool holdsHandles_ = false;
  // Seeded from the process id and the clock, so that processes started together draw different
  // pauses.
  std::minstd_rand random_{static_cast<std::uint_fast32_t>(::getpid()) ^
                           static_cast<std::uint_fast32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
};

// Never deleted, so code that runs while the process exits can still make calls. The first use
// creates it, and the language makes that step thread-safe.
Connection& Daemon() {
  static Connection* c = new Connection;  // lives as long as the process
  return *c;
}

// Runs a request at the daemon: 0 with its reply, the daemon's error, or
// RPC_S_SERVER_UNAVAILABLE when the daemon cannot be reached or answers
// with a malformed reply. `connection` gets the connection it went over.
template <class Request>
DWORD Remote(const Request& request, typename Request::Reply& reply, unsigned long long* connection = nullptr) {
  std::vector<BYTE> answer;
  unsigned long long gen = 0;
  const wire::GatheredRequest gathered = wire::GatherRequest(request);
  // There are two layers of failure: Call() reports trouble with the connection, and the first
  // four bytes of the answer carry the daemon's own result. An answer starting 05 00 00 00 returns
  // 5, and the rest is not decoded, so `reply` stays as it was.
  DWORD err = Daemon().Call(gathered.head, gathered.tail, answer, gen);
  if (connection) *connection = gen;
  if (err != ERROR_SUCCESS) return err;
  ByteReader r(answer);
  err = r.U32();
  if (err != ERROR_SUCCESS) return err;
  return wire::Decode(r, reply) ? ERROR_SUCCESS : RPC_S_SERVER_UNAVAILABLE;
}

// For requests whose reply holds nothing the caller needs. It is still decoded, so a malformed one
// counts as a failure.
template <class Request>
DWORD Remote(const Request& request) {
  typename Request::Reply reply;
  return Remote(request, reply);
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// Success leaves the thread's last error untouched, as callers should look at it only after a
// failure.
BOOL Done(DWORD err) {
  if (err != ERROR_SUCCESS) return Fail(err);
  return TRUE;
}

// A remote handle's number, or an error when its connection is gone.
DWORD RemoteId(const ClientHandle& h, DWORD& id) {
  // The daemon numbers handles per connection, so a number from an earlier one could mean nothing
  // or another printer. A handle opened on connection 1 is refused once the process is on
  // connection 2.
  if (h.connection != Daemon().generation()) return ERROR_INVALID_HANDLE;
  id = h.remote;
  return ERROR_SUCCESS;
}

// Must run after a remote handle was added or removed, since it scans the table as it stands. The
// table lock is released before NoteHandles(), which may wait for a long exchange; lookups in
// other threads go on meanwhile.
void RefreshHoldsHandles() {
  bool holds = false;
  {
    std::lock_guard lock(g_handlesMu);
    for (auto& [k, h] : g_handles)
      if (!h.local) holds = true;
  }
  Daemon().NoteHandles(holds);
}

// Shared by the wide and the ANSI form of GetPrinter, which differ only in how they lay the view
// out.
DWORD FetchPrinter(const ClientHandle& h, PrinterView& v) {
  if (h.local) {
    Engine* e = Engine::Local();
    return e ? e->GetPrinter(h.local, v) : ERROR_INVALID_HANDLE;
  }
  wire::GetPrinterRequest request;
  if (DWORD err = RemoteId(h, request.handle)) return err;
  wire::PrinterReply reply;
  if (DWORD err = Remote(request, reply)) return err;
  v = std::move(reply.printer);
  return ERROR_SUCCESS;
}

// A call that takes nothing but the handle: the engine's own function in the
// daemon's process, the daemon's operation on the handle's number elsewhere.
template <wire::Op op>
BOOL HandleOnlyCall(const ClientHandle& h, DWORD (Engine::*local)(const HandlePtr&)) {
  if (h.local) {
    Engine* e = Engine::Local();
    return Done(e ? (e->*local)(h.local) : ERROR_INVALID_HANDLE);
  }
  // The operation is part of the request's type, so the compiler cannot check it against `local`.
  // Callers must pass a pair that means the same action, such as Op::Close with Engine::Close.
  wire::HandleRequest<op> request;
  if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
  return Done(Remote(request));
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
  wire::OpenRequest request;
  request.name = name;
  // Of the defaults only the access mask goes to the daemon, whereas the local engine gets the
  // whole record.
  if (pDefault) request.desiredAccess = pDefault->DesiredAccess;
  wire::HandleReply reply;
  unsigned long long gen = 0;
  // The connection number comes from the very exchange that opened the handle. Asking for it
  // afterwards could give a later connection if another thread reconnected in between.
  if (DWORD err = Remote(request, reply, &gen)) return Fail(err);
  *phPrinter = AddHandle(ClientHandle{nullptr, reply.handle, gen});
  RefreshHoldsHandles();
  return TRUE;
}

BOOL OpenPrinterA(LPSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSA pDefault) {
  std::u16string name = ktr::AnsiToWide(pPrinterName ? pPrinterName : "");
  // Only the access mask is carried over; data type and device mode are passed as null. A null
  // name also stays null below instead of turning into an empty one.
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
  // The single view is passed as a list of one, so the packing code is the same as for an
  // enumeration. The size needed is stored even when packing fails, which lets the caller allocate
  // and call again.
  DWORD err = PackPrintersAnsi(Level, std::span<const PrinterView>(&v, 1), pPrinter, cbBuf, needed);
  *pcbNeeded = needed;
  return Done(err);
}

BOOL ClosePrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  // The entry goes first and whatever the outcome, so the handle is invalid for the caller even if
  // closing fails. `h` is a copy and still carries what the call below needs.
  DropHandle(hPrinter);
  if (!h.local) RefreshHoldsHandles();
  return HandleOnlyCall<wire::Op::Close>(h, &Engine::Close);
}

BOOL XcvDataW(HANDLE hXcv, PCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
              DWORD cbOutputData, PDWORD pcbOutputNeeded, PDWORD pdwStatus) {
  ClientHandle h;
  if (!FindHandle(hXcv, h)) return Fail(ERROR_INVALID_HANDLE);
  // A null buffer is accepted only with a size of 0; the other pointers are required.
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
  // These limits belong to the messages, so they apply only on the way to the daemon.
  if (cbInputData > wire::kMaxXcvBuffer || cbOutputData > wire::kMaxXcvBuffer)
    return Fail(ERROR_INVALID_PARAMETER);
  wire::XcvDataRequest request;
  if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
  request.command = command;
  request.input.assign(pInputData, pInputData + cbInputData);
  request.outputSize = cbOutputData;
  wire::XcvDataReply reply;
  if (DWORD err = Remote(request, reply)) return Fail(err);
  // The size comes from outside the process, and the copy below would overrun the caller's buffer
  // if it were larger. The copy is skipped for an empty output because the buffer may then be
  // null.
  if (reply.output.size() > cbOutputData) return Fail(RPC_S_SERVER_UNAVAILABLE);
  if (!reply.output.empty()) std::memcpy(pOutputData, reply.output.data(), reply.output.size());
  *pcbOutputNeeded = reply.needed;
  *pdwStatus = reply.status;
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
    // The pointer keeps "no name given" apart from an empty name; the request does the same by
    // leaving its field unset.
    if (DWORD err = e->EnumPrinters(Flags, Name ? &name : nullptr, views)) return Fail(err);
  } else {
    wire::EnumPrintersRequest request;
    request.flags = Flags;
    if (Name) request.name = name;
    wire::PrintersReply reply;
    if (DWORD err = Remote(request, reply)) return Fail(err);
    views = std::move(reply.printers);
  }
  DWORD needed = 0;
  // The count stays 0 unless the records were really laid out, so a caller with too small a buffer
  // does not walk entries that are not there.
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
    // As with printers, an absent server name is passed as null and not as an empty string.
    if (DWORD err = e->EnumPorts(pName ? &name : nullptr, views)) return Fail(err);
  } else {
    wire::EnumPortsRequest request;
    if (pName) request.server = name;
    wire::PortsReply reply;
    if (DWORD err = Remote(request, reply)) return Fail(err);
    views = std::move(reply.ports);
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
    wire::GetJobRequest request;
    if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
    request.jobId = JobId;
    wire::JobReply reply;
    if (DWORD err = Remote(request, reply)) return Fail(err);
    v = std::move(reply.job);
  }
  DWORD needed = 0;
  // Packed as a list of one, with the size reported on failure too.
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
    // The engine or the daemon applies the range of jobs, so the count returned below is that of
    // the views received, which need not equal NoJobs.
    if (DWORD err = e->EnumJobs(h.local, FirstJob, NoJobs, views)) return Fail(err);
  } else {
    wire::EnumJobsRequest request;
    if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
    request.first = FirstJob;
    request.count = NoJobs;
    wire::JobsReply reply;
    if (DWORD err = Remote(request, reply)) return Fail(err);
    views = std::move(reply.jobs);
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
  // Level and `pJob` are read only when no command is given. Without a command, level 0 leaves
  // nothing to do and is a bad parameter, while level 3, for example, is a bad level.
  if (Command == 0) {
    if (Level != 1 && Level != 2) return Fail(Level == 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_LEVEL);
    change = JobChangeFromRecord(Level, pJob);
    if (!change) return Fail(ERROR_INVALID_PARAMETER);
  }
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return Fail(ERROR_INVALID_HANDLE);
    // `change` is empty when a command was given, and the engine then gets null.
    return Done(e->SetJob(h.local, JobId, change ? &*change : nullptr, Command));
  }
  wire::SetJobRequest request;
  if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
  request.jobId = JobId;
  request.command = Command;
  request.change = std::move(change);
  return Done(Remote(request));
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
  // Copied because a byte pointer promises no alignment for the record. The strings are still
  // behind the caller's pointers and are taken into the view next.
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
  wire::AddPrinterRequest request;
  if (pName) request.server = server;
  request.printer = v;
  wire::HandleReply reply;
  unsigned long long gen = 0;
  if (DWORD err = Remote(request, reply, &gen)) {
    SetLastError(err);
    return nullptr;
  }
  // Tied to the connection that created it, as in OpenPrinterW, and added before the recount so
  // that the recount sees it.
  HANDLE out = AddHandle(ClientHandle{nullptr, reply.handle, gen});
  RefreshHoldsHandles();
  return out;
}

BOOL DeletePrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  // The handle stays in the table: the caller still has to close it with ClosePrinter.
  return HandleOnlyCall<wire::Op::DeletePrinter>(h, &Engine::DeletePrinter);
}

// Returns the job number, with 0 for failure, so errors are set by hand here instead of through
// Fail().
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
    wire::StartDocRequest request;
    err = RemoteId(h, request.handle);
    if (err == ERROR_SUCCESS) {
      request.document = name;
      request.datatype = type;
      wire::JobIdReply reply;
      err = Remote(request, reply);
      jobId = reply.jobId;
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
  wire::WriteRequest request;
  if (DWORD err = RemoteId(h, request.handle)) return Fail(err);
  DWORD done = 0;
  // The body runs once even for an empty buffer, so a write of 0 bytes still reaches the daemon
  // and has its handle checked there.
  do {
    DWORD piece = std::min<DWORD>(cbBuf - done, wire::kMaxWritePiece);
    // The request only refers to the caller's buffer, which must stay unchanged until the exchange
    // is over.
    request.data = std::span<const BYTE>(data + done, piece);
    wire::WrittenReply reply;
    // Earlier pieces are already with the daemon, so their total is reported along with the error.
    if (DWORD err = Remote(request, reply)) {
      *pcWritten = done;
      return Fail(err);
    }
    // A larger count would carry `done` past the end of the buffer and make the next `cbBuf -
    // done` wrap around.
    if (reply.written > piece) return Fail(RPC_S_SERVER_UNAVAILABLE);
    done += reply.written;
    // A short write ends the loop as a success with the smaller count: if a piece of 100 bytes is
    // answered with 60, those 60 are added and the caller must send the rest.
    if (reply.written < piece) break;
  } while (done < cbBuf);
  *pcWritten = done;
  return TRUE;
}

BOOL EndDocPrinter(HANDLE hPrinter) {
  ClientHandle h;
  if (!FindHandle(hPrinter, h)) return Fail(ERROR_INVALID_HANDLE);
  return HandleOnlyCall<wire::Op::EndDoc>(h, &Engine::EndDoc);
}

BOOL AddMonitorW(LPWSTR pName, DWORD Level, LPBYTE pMonitors) {
  if (Level != 2) return Fail(ERROR_INVALID_LEVEL);
  if (!pMonitors) return Fail(ERROR_INVALID_PARAMETER);
  MONITOR_INFO_2W info;
  std::memcpy(&info, pMonitors, sizeof info);
  std::u16string name = FromWide(info.pName);
  std::u16string dll = FromWide(info.pDLLName);
  (void)pName;
  // The server name plays no part on either path.
  if (Engine* e = Engine::Local()) return Done(e->AddMonitor(name, dll, Caller::Self()));
  return Done(Remote(wire::AddMonitorRequest{name, dll}));
}

}  // extern "C"

namespace ktr::spooler {

// For the tool and the tests: asks the daemon to stop (administrators only).
BOOL ShutdownSpooler() { return Done(Remote(wire::ShutdownRequest{})); }

DWORD WaitForJobChange(HANDLE printer, DWORD& stamp, DWORD timeoutMs) {
  constexpr DWORD kTimeout = 258;  // WAIT_TIMEOUT
  ClientHandle h;
  if (!FindHandle(printer, h)) return ERROR_INVALID_HANDLE;
  // Kept apart because `stamp` is overwritten with the new value before the two are compared.
  const DWORD seen = stamp;
  // A remote wait holds the process's one connection, so other remote calls queue behind it for as
  // long as it lasts.
  timeoutMs = std::min(timeoutMs, wire::kMaxChangeWaitMs);
  if (h.local) {
    Engine* e = Engine::Local();
    if (!e) return ERROR_INVALID_HANDLE;
    stamp = e->WaitForChange(seen, timeoutMs);
  } else {
    wire::WaitForChangeRequest request;
    if (DWORD err = RemoteId(h, request.handle)) return err;
    request.seen = seen;
    request.timeoutMs = timeoutMs;
    wire::StampReply reply;
    if (DWORD err = Remote(request, reply)) return err;
    stamp = reply.stamp;
  }
  // Coming in with 7 and getting 7 back is a timeout, 258; getting 8 is success, and the caller
  // passes 8 next time. On an error `stamp` is not touched, so the same wait can be repeated.
  return stamp != seen ? ERROR_SUCCESS : kTimeout;
}

// Reads the engine of this process only and does not ask the daemon; without a local engine the
// result is 0.
std::uint64_t JobChangeStamp() {
  const Engine* e = Engine::Local();
  return e ? e->ChangeStamp() : 0;
}

// One function serves the whole process, and a later call replaces it; null turns the notice off.
// It is called on the thread whose request was turned away.
void SetBusyNotice(void (*notice)(unsigned boundSeconds)) { g_busyNotice.store(notice); }

// Counts refusals, not failed calls: a call turned away three times and then served adds 3.
std::uint64_t BusyAnswers() { return g_busyAnswers.load(std::memory_order_relaxed); }

// For the tool and the tests: true when the daemon answers.
bool SpoolerRunning() { return Remote(wire::PingRequest{}) == ERROR_SUCCESS; }

}  // namespace ktr::spooler
