#include "platform/spooler/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/registry/registry.h"
#include "platform/spooler/bytes.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/spoolerrors.h"

namespace ktr::spooler {
namespace {
// Never more clients at once than this, whatever the descriptors allow.
constexpr std::size_t kConnectionCeiling = 1024;
// Descriptors a connection may take with it: its socket, the data file of a
// submission and the registry files of its thread.
constexpr rlim_t kDescriptorsPerConnection = 5;
// Descriptors kept for everything else: the printers' job files, the monitors.
constexpr rlim_t kOtherDescriptors = 256;
// A refused client gets its answer within this time, or goes without.
constexpr std::chrono::milliseconds kRefusalSend{1000};

// Where the daemon's own settings are.
constexpr char16_t kSpoolerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print";

// A REG_DWORD above 0 of the spooler's key, or nothing.
std::optional<DWORD> Setting(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpoolerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof value;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value == 0) return std::nullopt;
  return value;
}

// One client's connection: who calls, the handles it opened (under the
// numbers the daemon gave them) and a handler for each operation.
class Session {
 public:
  Session(Engine& engine, const Caller& caller) : engine_(engine), caller_(caller) {}
  // What the client left open goes with its connection.
  ~Session() {
    for (auto& [id, h] : handles_) engine_.Close(h);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The answer to one request: its error code and, on success, its reply.
  std::vector<BYTE> Answer(std::span<const BYTE> request);

  bool shutdownRequested() const { return shutdownRequested_; }
  // A client that holds a handle may take its time between calls.
  bool holdsHandles() const { return !handles_.empty(); }

 private:
  // Decodes the request, runs the operation, encodes its reply.
  template <class Request, DWORD (Session::*Act)(const Request&, typename Request::Reply&)>
  static DWORD Handle(Session& s, ByteReader& in, ByteWriter& out) {
    Request request;
    if (!wire::Decode(in, request)) return ERROR_INVALID_PARAMETER;
    typename Request::Reply reply;
    const DWORD err = (s.*Act)(request, reply);
    if (err == ERROR_SUCCESS) wire::Encode(out, reply);
    return err;
  }
  struct Entry {
    wire::Op op;
    DWORD (*handle)(Session&, ByteReader&, ByteWriter&);
  };
  static const Entry kHandlers[];

  HandlePtr Find(DWORD id) const {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
  }
  DWORD Keep(HandlePtr h) {
    const DWORD id = nextId_++;
    handles_[id] = std::move(h);
    return id;
  }

  DWORD Ping(const wire::PingRequest&, wire::NoReply&) { return ERROR_SUCCESS; }

  DWORD Open(const wire::OpenRequest& q, wire::HandleReply& a) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, q.desiredAccess.value_or(0)};
    HandlePtr h;
    const DWORD err = engine_.Open(q.name, q.desiredAccess ? &defaults : nullptr, caller_, h);
    if (err == ERROR_SUCCESS) a.handle = Keep(std::move(h));
    return err;
  }

  DWORD Close(const wire::CloseRequest& q, wire::NoReply&) {
    HandlePtr h = Find(q.handle);
    if (!h) return ERROR_INVALID_HANDLE;
    handles_.erase(q.handle);
    return engine_.Close(h);
  }

  DWORD XcvData(const wire::XcvDataRequest& q, wire::XcvDataReply& a) {
    if (q.outputSize > wire::kMaxXcvBuffer) return ERROR_INVALID_PARAMETER;
    HandlePtr h = Find(q.handle);
    if (!h) return ERROR_INVALID_HANDLE;
    std::vector<BYTE> input = q.input;
    a.output.assign(q.outputSize, 0);
    return engine_.XcvData(h, q.command, input, a.output, a.needed, a.status);
  }

  DWORD GetPrinter(const wire::GetPrinterRequest& q, wire::PrinterReply& a) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.GetPrinter(h, a.printer) : ERROR_INVALID_HANDLE;
  }

  DWORD EnumPrinters(const wire::EnumPrintersRequest& q, wire::PrintersReply& a) {
    return engine_.EnumPrinters(q.flags, q.name ? &*q.name : nullptr, a.printers);
  }

  DWORD EnumPorts(const wire::EnumPortsRequest& q, wire::PortsReply& a) {
    return engine_.EnumPorts(q.server ? &*q.server : nullptr, a.ports);
  }

  DWORD GetJob(const wire::GetJobRequest& q, wire::JobReply& a) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.GetJob(h, q.jobId, a.job) : ERROR_INVALID_HANDLE;
  }

  DWORD EnumJobs(const wire::EnumJobsRequest& q, wire::JobsReply& a) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.EnumJobs(h, q.first, q.count, a.jobs) : ERROR_INVALID_HANDLE;
  }

  DWORD SetJob(const wire::SetJobRequest& q, wire::NoReply&) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.SetJob(h, q.jobId, q.change ? &*q.change : nullptr, q.command) : ERROR_INVALID_HANDLE;
  }

  DWORD AddPrinter(const wire::AddPrinterRequest& q, wire::HandleReply& a) {
    HandlePtr h;
    const DWORD err = engine_.AddPrinter(q.server ? &*q.server : nullptr, q.printer, caller_, h);
    if (err == ERROR_SUCCESS) a.handle = Keep(std::move(h));
    return err;
  }

  DWORD DeletePrinter(const wire::DeletePrinterRequest& q, wire::NoReply&) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.DeletePrinter(h) : ERROR_INVALID_HANDLE;
  }

  DWORD StartDoc(const wire::StartDocRequest& q, wire::JobIdReply& a) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.StartDoc(h, q.document, q.datatype, a.jobId) : ERROR_INVALID_HANDLE;
  }

  DWORD Write(const wire::WriteRequest& q, wire::WrittenReply& a) {
    if (q.data.size() > wire::kMaxWritePiece) return ERROR_INVALID_PARAMETER;
    HandlePtr h = Find(q.handle);
    return h ? engine_.Write(h, q.data, a.written) : ERROR_INVALID_HANDLE;
  }

  DWORD EndDoc(const wire::EndDocRequest& q, wire::NoReply&) {
    HandlePtr h = Find(q.handle);
    return h ? engine_.EndDoc(h) : ERROR_INVALID_HANDLE;
  }

  DWORD AddMonitor(const wire::AddMonitorRequest& q, wire::NoReply&) {
    return engine_.AddMonitor(q.name, q.library, caller_);
  }

  DWORD WaitForChange(const wire::WaitForChangeRequest& q, wire::StampReply& a) {
    if (!Find(q.handle)) return ERROR_INVALID_HANDLE;
    a.stamp = engine_.WaitForChange(q.seen, std::min(q.timeoutMs, wire::kMaxChangeWaitMs));
    return ERROR_SUCCESS;
  }

  DWORD Shutdown(const wire::ShutdownRequest&, wire::NoReply&) {
    if (!caller_.admin) return ERROR_ACCESS_DENIED;
    shutdownRequested_ = true;
    return ERROR_SUCCESS;
  }

  Engine& engine_;
  const Caller caller_;
  std::map<DWORD, HandlePtr> handles_;
  DWORD nextId_ = 1;
  bool shutdownRequested_ = false;
};

const Session::Entry Session::kHandlers[] = {
    {wire::Op::Ping, &Handle<wire::PingRequest, &Session::Ping>},
    {wire::Op::Open, &Handle<wire::OpenRequest, &Session::Open>},
    {wire::Op::Close, &Handle<wire::CloseRequest, &Session::Close>},
    {wire::Op::XcvData, &Handle<wire::XcvDataRequest, &Session::XcvData>},
    {wire::Op::GetPrinter, &Handle<wire::GetPrinterRequest, &Session::GetPrinter>},
    {wire::Op::EnumPrinters, &Handle<wire::EnumPrintersRequest, &Session::EnumPrinters>},
    {wire::Op::EnumPorts, &Handle<wire::EnumPortsRequest, &Session::EnumPorts>},
    {wire::Op::GetJob, &Handle<wire::GetJobRequest, &Session::GetJob>},
    {wire::Op::EnumJobs, &Handle<wire::EnumJobsRequest, &Session::EnumJobs>},
    {wire::Op::SetJob, &Handle<wire::SetJobRequest, &Session::SetJob>},
    {wire::Op::AddPrinter, &Handle<wire::AddPrinterRequest, &Session::AddPrinter>},
    {wire::Op::DeletePrinter, &Handle<wire::DeletePrinterRequest, &Session::DeletePrinter>},
    {wire::Op::StartDoc, &Handle<wire::StartDocRequest, &Session::StartDoc>},
    {wire::Op::Write, &Handle<wire::WriteRequest, &Session::Write>},
    {wire::Op::EndDoc, &Handle<wire::EndDocRequest, &Session::EndDoc>},
    {wire::Op::AddMonitor, &Handle<wire::AddMonitorRequest, &Session::AddMonitor>},
    {wire::Op::Shutdown, &Handle<wire::ShutdownRequest, &Session::Shutdown>},
    {wire::Op::WaitForChange, &Handle<wire::WaitForChangeRequest, &Session::WaitForChange>},
};

std::vector<BYTE> Session::Answer(std::span<const BYTE> request) {
  ByteReader in(request);
  const auto op = static_cast<wire::Op>(in.U16());
  ByteWriter reply;
  DWORD err = ERROR_INVALID_PARAMETER;  // also for an operation nobody knows
  if (in.ok()) {
    for (const Entry& e : kHandlers) {
      if (e.op == op) {
        err = e.handle(*this, in, reply);
        break;
      }
    }
  }
  ByteWriter answer;
  answer.U32(err);
  if (err == ERROR_SUCCESS) answer.bytes().insert(answer.bytes().end(), reply.bytes().begin(), reply.bytes().end());
  return std::move(answer.bytes());
}

}  // namespace

ServerLimits ServerLimits::ForThisProcess() {
  ServerLimits limits;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur != RLIM_INFINITY) {
      const rlim_t usable = files.rlim_cur > kOtherDescriptors + kDescriptorsPerConnection
                                ? (files.rlim_cur - kOtherDescriptors) / kDescriptorsPerConnection
                                : 1;
      limits.connections = static_cast<std::size_t>(std::min<rlim_t>(usable, kConnectionCeiling));
    }
  }
  limits.perAccount = std::max<std::size_t>(1, limits.connections / 8);
  limits.othersTogether = std::max<std::size_t>(1, limits.connections - limits.connections / 4);
  if (const auto wait = Setting(u"ClientWait")) limits.silentWait = std::chrono::seconds(*wait);
  if (const auto share = Setting(u"ConnectionsPerAccount"))
    limits.perAccount = std::min<std::size_t>(*share, limits.othersTogether);
  return limits;
}

Server::Server(Engine& engine, std::function<void()> onShutdown, ServerLimits limits)
    : engine_(engine), onShutdown_(std::move(onShutdown)), limits_(limits) {}

Server::~Server() { Stop(); }

DWORD Server::Start() {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return ktr::WinErrorFromErrno(errno);
  stopRead_.reset(stop[0]);
  stopWrite_.reset(stop[1]);
  // The lock of the daemon is held: a socket file left here is stale.
  listener_ = ipc::BoundSocket::Bind(wire::SocketDir(), wire::kSocketName, ipc::SocketKind::Stream, 0666);
  if (!listener_.valid()) return ktr::WinErrorFromErrno(errno);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return ERROR_SUCCESS;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (stopWrite_) {
    char b = 1;
    (void)!::write(stopWrite_.get(), &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& [fd, peer] : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& wk : workers_)
    if (wk.thread.joinable()) wk.thread.join();
  workers_.clear();
  listener_.Close();
  stopRead_.reset();
  stopWrite_.reset();
}

bool Server::Admit(const Peer& peer) {
  if (stopping_ || connections_.size() >= limits_.connections) return false;
  if (peer.admin) return true;
  std::size_t& mine = byAccount_[peer.uid];
  if (mine >= limits_.perAccount || others_ >= limits_.othersTogether) {
    if (mine == 0) byAccount_.erase(peer.uid);
    return false;
  }
  ++mine;
  ++others_;
  return true;
}

void Server::Leave(const Peer& peer) {
  if (peer.admin) return;
  auto it = byAccount_.find(peer.uid);
  if (it == byAccount_.end()) return;
  --others_;
  if (--it->second == 0) byAccount_.erase(it);
}

void Server::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {
// The answer a client gets when it is not served now: the error alone, sent
// without waiting on a client that does not read.
void RefuseBusy(int fd) {
  BYTE answer[4];
  bytes::PutLe32(answer, RPC_S_SERVER_TOO_BUSY);
  wire::SendMessage(fd, answer, {}, ipc::DeadlineIn(kRefusalSend));
}
}  // namespace

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return;
    UniqueFd connection = listener_.Accept();
    if (!connection) continue;
    const std::optional<ipc::PeerCredentials> credentials = ipc::PeerOf(connection.get());
    Peer peer;
    peer.uid = credentials ? static_cast<unsigned>(credentials->userId) : 65534u;
    peer.admin = credentials && IsAdministratorUid(peer.uid);
    std::lock_guard lock(mu_);
    JoinFinished();
    if (!Admit(peer)) {
      RefuseBusy(connection.get());
      continue;  // closed here
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const int fd = connection.release();  // the worker's from here on
    std::thread worker;
    try {
      worker = std::thread([this, fd, peer, done] {
        Serve(UniqueFd(fd), peer);
        done->store(true);
      });
    } catch (const std::system_error&) {
      // No thread to serve it: told busy like any client beyond the limits.
      Leave(peer);
      const UniqueFd refused(fd);
      RefuseBusy(fd);
      continue;
    }
    connections_[fd] = peer;
    workers_.push_back(Worker{std::move(worker), done});
  }
}

void Server::Serve(UniqueFd connection, Peer peer) {
  const int fd = connection.get();
  Caller caller;
  caller.remote = true;
  caller.uid = peer.uid;
  caller.admin = peer.admin;
  {
    Session session(engine_, caller);
    // One buffer serves every request of the connection: a write's data are
    // handed to the engine from where they were received.
    wire::MessageBuffer request;
    while (!stopping_) {
      const ipc::Deadline next = session.holdsHandles() ? ipc::kNoDeadline : ipc::DeadlineIn(limits_.silentWait);
      if (!wire::ReceiveMessage(fd, request, next, stopRead_.get())) break;
      const bool sent = wire::SendMessage(fd, session.Answer(request.bytes()));
      if (session.shutdownRequested()) {
        // The stop itself waits until the answer is sent: stopping closes
        // every connection, this one with it.
        if (onShutdown_) onShutdown_();
        break;
      }
      if (!sent) break;
    }
  }
  std::lock_guard lock(mu_);
  connections_.erase(fd);
  Leave(peer);
  connection.reset();
}

}  // namespace ktr::spooler
