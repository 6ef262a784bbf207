// The daemon's side of the socket: takes connections in the runtime folder,
// learns each caller's user id from the connection itself, and answers the
// client functions through the engine.
//
// Every client that connects gets an answer: it is served, or, when the
// daemon already serves as many clients as it takes (or as many of the
// caller's account as one account may hold), told RPC_S_SERVER_TOO_BUSY at
// once and disconnected, which the client functions retry for a while. A
// connection that holds no handle and sends no request for `silentWait` is
// dropped, so that idle clients do not keep others out; one that holds
// handles stays as long as its client wants, within its account's share.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/ipc/local_socket.h"
#include "platform/spooler/engine.h"

namespace ktr::spooler {

struct ServerLimits {
  // Clients served at once, by every account together.
  std::size_t connections = 1024;
  // Of those, the most one account other than an administrator's may hold.
  std::size_t perAccount = 128;
  // The most all such accounts together may hold: the rest is kept for
  // administrators, whom no other account can shut out.
  std::size_t othersTogether = 768;
  // How long a connection that holds no handle may stay silent.
  std::chrono::milliseconds silentWait{10000};

  // The limits for this process: the connections that its descriptors allow
  // (at most 1024; the soft descriptor limit is raised to the hard one
  // first), an eighth of them for one account and three quarters for the
  // other accounts together; the settings "ClientWait" (seconds) and
  // "ConnectionsPerAccount" under HKLM "SYSTEM\CurrentControlSet\Control\Print"
  // replace the wait and the share when they hold a REG_DWORD above 0.
  static ServerLimits ForThisProcess();
};

class Server {
 public:
  // onShutdown runs when an administrator asks the daemon to stop.
  Server(Engine& engine, std::function<void()> onShutdown, ServerLimits limits = ServerLimits::ForThisProcess());
  ~Server();  // Stop()
  // Listens on the daemon's socket; the socket file is open to every local
  // account (each call is checked against the caller's user id).
  DWORD Start();
  void Stop();

 private:
  struct Peer {
    unsigned uid = 0;
    bool admin = false;
  };
  void AcceptLoop();
  // True when a connection of this peer may be served now; counts it then.
  bool Admit(const Peer& peer);  // mu_ held
  void Leave(const Peer& peer);  // mu_ held
  void Serve(UniqueFd connection, Peer peer);
  void JoinFinished();  // mu_ held

  Engine& engine_;
  std::function<void()> onShutdown_;
  const ServerLimits limits_;
  ipc::BoundSocket listener_;
  UniqueFd stopRead_;   // readable once the server stops
  UniqueFd stopWrite_;
  std::thread acceptor_;
  std::mutex mu_;
  std::map<int, Peer> connections_;       // served connections by descriptor
  std::map<unsigned, std::size_t> byAccount_;  // served connections of each account other than an administrator's
  std::size_t others_ = 0;                // their sum
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new clients come
  std::atomic<bool> stopping_{false};
};

}  // namespace ktr::spooler
