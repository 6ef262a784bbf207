#include "platform/spooler/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/spoolerrors.h"

namespace ktr::spooler {
namespace {
// At most this many clients at once; more are turned away.
constexpr size_t kMaxConnections = 64;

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

Server::Server(Engine& engine, std::function<void()> onShutdown)
    : engine_(engine), onShutdown_(std::move(onShutdown)) {}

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
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& wk : workers_)
    if (wk.thread.joinable()) wk.thread.join();
  workers_.clear();
  listener_.Close();
  stopRead_.reset();
  stopWrite_.reset();
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return;
    UniqueFd connection = listener_.Accept();
    if (!connection) continue;
    std::lock_guard lock(mu_);
    if (connections_.size() >= kMaxConnections || stopping_) continue;  // turned away: closed here
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    connections_.insert(connection.get());
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, c = std::move(connection), done]() mutable {
                                Serve(std::move(c));
                                done->store(true);
                              }),
                              done});
  }
}

void Server::Serve(UniqueFd connection) {
  const int fd = connection.get();
  const std::optional<ipc::PeerCredentials> peer = ipc::PeerOf(fd);
  Caller caller;
  caller.remote = true;
  caller.uid = peer ? static_cast<unsigned>(peer->userId) : 65534u;
  caller.admin = peer && IsAdministratorUid(caller.uid);
  {
    Session session(engine_, caller);
    // One buffer serves every request of the connection: a write's data are
    // handed to the engine from where they were received.
    wire::MessageBuffer request;
    while (!stopping_ && wire::ReceiveMessage(fd, request, ipc::kNoDeadline, stopRead_.get())) {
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
  connection.reset();
}

}  // namespace ktr::spooler
