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
}  // namespace

using wire::Op;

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

  std::map<DWORD, HandlePtr> handles;
  DWORD nextId = 1;
  auto find = [&](DWORD id) -> HandlePtr {
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : it->second;
  };
  std::vector<BYTE> msg;
  bool shutdownAfterAnswer = false;
  while (!stopping_ && wire::ReceiveMessage(fd, msg, ipc::kNoDeadline, stopRead_.get())) {
    ByteReader r(msg);
    Op op = static_cast<Op>(r.U16());
    ByteWriter w;
    DWORD err = ERROR_SUCCESS;
    ByteWriter results;
    switch (op) {
      case Op::Ping:
        break;
      case Op::Open: {
        std::u16string name = r.Str();
        bool hasDefault = r.U8() != 0;
        DWORD access = r.U32();
        if (!r.ok()) {
          err = ERROR_INVALID_PARAMETER;
          break;
        }
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
        HandlePtr h;
        err = engine_.Open(name, hasDefault ? &defaults : nullptr, caller, h);
        if (err == ERROR_SUCCESS) {
          DWORD id = nextId++;
          handles[id] = h;
          results.U32(id);
        }
        break;
      }
      case Op::Close: {
        DWORD id = r.U32();
        HandlePtr h = find(id);
        if (!h) {
          err = ERROR_INVALID_HANDLE;
          break;
        }
        handles.erase(id);
        err = engine_.Close(h);
        break;
      }
      case Op::XcvData: {
        HandlePtr h = find(r.U32());
        std::u16string command = r.Str();
        std::vector<BYTE> input = r.Blob();
        DWORD cbOut = r.U32();
        if (!r.ok() || cbOut > wire::kMaxXcvBuffer) {
          err = ERROR_INVALID_PARAMETER;
          break;
        }
        if (!h) {
          err = ERROR_INVALID_HANDLE;
          break;
        }
        std::vector<BYTE> output(cbOut);
        DWORD needed = 0, status = 0;
        err = engine_.XcvData(h, command, input, output, needed, status);
        if (err == ERROR_SUCCESS) {
          results.Blob(output);
          results.U32(needed);
          results.U32(status);
        }
        break;
      }
      case Op::GetPrinter: {
        HandlePtr h = find(r.U32());
        PrinterView v;
        err = !h ? ERROR_INVALID_HANDLE : engine_.GetPrinter(h, v);
        if (err == ERROR_SUCCESS) wire::Put(results, v);
        break;
      }
      case Op::EnumPrinters: {
        DWORD flags = r.U32();
        bool hasName = r.U8() != 0;
        std::u16string name = r.Str();
        if (!r.ok()) {
          err = ERROR_INVALID_PARAMETER;
          break;
        }
        std::vector<PrinterView> views;
        err = engine_.EnumPrinters(flags, hasName ? &name : nullptr, views);
        if (err == ERROR_SUCCESS) {
          results.U32(static_cast<DWORD>(views.size()));
          for (auto& v : views) wire::Put(results, v);
        }
        break;
      }
      case Op::EnumPorts: {
        bool hasName = r.U8() != 0;
        std::u16string name = r.Str();
        if (!r.ok()) {
          err = ERROR_INVALID_PARAMETER;
          break;
        }
        std::vector<PortView> views;
        err = engine_.EnumPorts(hasName ? &name : nullptr, views);
        if (err == ERROR_SUCCESS) {
          results.U32(static_cast<DWORD>(views.size()));
          for (auto& v : views) wire::Put(results, v);
        }
        break;
      }
      case Op::GetJob: {
        HandlePtr h = find(r.U32());
        DWORD jobId = r.U32();
        JobView v;
        err = !r.ok() ? ERROR_INVALID_PARAMETER : !h ? ERROR_INVALID_HANDLE : engine_.GetJob(h, jobId, v);
        if (err == ERROR_SUCCESS) wire::Put(results, v);
        break;
      }
      case Op::EnumJobs: {
        HandlePtr h = find(r.U32());
        DWORD first = r.U32();
        DWORD count = r.U32();
        std::vector<JobView> views;
        err = !r.ok() ? ERROR_INVALID_PARAMETER
                      : !h ? ERROR_INVALID_HANDLE : engine_.EnumJobs(h, first, count, views);
        if (err == ERROR_SUCCESS) {
          results.U32(static_cast<DWORD>(views.size()));
          for (auto& v : views) wire::Put(results, v);
        }
        break;
      }
      case Op::SetJob: {
        HandlePtr h = find(r.U32());
        DWORD jobId = r.U32();
        DWORD command = r.U32();
        std::optional<JobChange> change;
        if (r.U8()) {
          change.emplace();
          change->document = wire::GetOptStr(r);
          change->statusText = wire::GetOptStr(r);
          change->status = wire::GetOptU32(r);
          change->priority = wire::GetOptU32(r);
          change->position = wire::GetOptU32(r);
          change->totalPages = wire::GetOptU32(r);
          change->pagesPrinted = wire::GetOptU32(r);
        }
        err = !r.ok() ? ERROR_INVALID_PARAMETER
                      : !h ? ERROR_INVALID_HANDLE
                           : engine_.SetJob(h, jobId, change ? &*change : nullptr, command);
        break;
      }
      case Op::AddPrinter: {
        bool hasServer = r.U8() != 0;
        std::u16string server = r.Str();
        PrinterView v;
        if (!wire::Get(r, v)) {
          err = ERROR_INVALID_PARAMETER;
          break;
        }
        HandlePtr h;
        err = engine_.AddPrinter(hasServer ? &server : nullptr, v, caller, h);
        if (err == ERROR_SUCCESS) {
          DWORD id = nextId++;
          handles[id] = h;
          results.U32(id);
        }
        break;
      }
      case Op::DeletePrinter: {
        HandlePtr h = find(r.U32());
        err = !h ? ERROR_INVALID_HANDLE : engine_.DeletePrinter(h);
        break;
      }
      case Op::StartDoc: {
        HandlePtr h = find(r.U32());
        std::u16string doc = r.Str();
        std::u16string type = r.Str();
        DWORD jobId = 0;
        err = !r.ok() ? ERROR_INVALID_PARAMETER : !h ? ERROR_INVALID_HANDLE : engine_.StartDoc(h, doc, type, jobId);
        if (err == ERROR_SUCCESS) results.U32(jobId);
        break;
      }
      case Op::Write: {
        HandlePtr h = find(r.U32());
        std::vector<BYTE> data = r.Blob();
        DWORD written = 0;
        err = !r.ok() || data.size() > wire::kMaxWritePiece ? ERROR_INVALID_PARAMETER
              : !h                                          ? ERROR_INVALID_HANDLE
                                                            : engine_.Write(h, data, written);
        if (err == ERROR_SUCCESS) results.U32(written);
        break;
      }
      case Op::EndDoc: {
        HandlePtr h = find(r.U32());
        err = !h ? ERROR_INVALID_HANDLE : engine_.EndDoc(h);
        break;
      }
      case Op::AddMonitor: {
        std::u16string name = r.Str();
        std::u16string dll = r.Str();
        err = !r.ok() ? ERROR_INVALID_PARAMETER : engine_.AddMonitor(name, dll, caller);
        break;
      }
      case Op::Shutdown:
        // The stop itself waits until the answer is sent: stopping closes
        // every connection, this one with it.
        if (!caller.admin) err = ERROR_ACCESS_DENIED;
        else shutdownAfterAnswer = true;
        break;
      default:
        err = ERROR_INVALID_PARAMETER;
        break;
    }
    w.U32(err);
    auto& extra = results.bytes();
    w.bytes().insert(w.bytes().end(), extra.begin(), extra.end());
    const bool sent = wire::SendMessage(fd, w.bytes());
    if (shutdownAfterAnswer && onShutdown_) {
      onShutdown_();
      break;
    }
    if (!sent) break;
  }
  // What the client left open goes with its connection.
  for (auto& [id, h] : handles) engine_.Close(h);
  std::lock_guard lock(mu_);
  connections_.erase(fd);
  connection.reset();
}

}  // namespace ktr::spooler
