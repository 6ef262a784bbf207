// The daemon's side of the socket: takes connections in the runtime folder,
// learns each caller's user id from the connection itself, and answers the
// client functions through the engine.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/ipc/local_socket.h"
#include "platform/spooler/engine.h"

namespace ktr::spooler {

class Server {
 public:
  // onShutdown runs when an administrator asks the daemon to stop.
  Server(Engine& engine, std::function<void()> onShutdown);
  ~Server();  // Stop()
  // Listens on the daemon's socket; the socket file is open to every local
  // account (each call is checked against the caller's user id).
  DWORD Start();
  void Stop();

 private:
  void AcceptLoop();
  void Serve(UniqueFd connection);

  Engine& engine_;
  std::function<void()> onShutdown_;
  ipc::BoundSocket listener_;
  UniqueFd stopRead_;   // readable once the server stops
  UniqueFd stopWrite_;
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> connections_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // finished ones are joined as new clients come
  std::atomic<bool> stopping_{false};
};

}  // namespace ktr::spooler
