// A peer on a loopback address for the targets whose parser reads what a
// remote end of MSCP sends: it takes the connections made to it one after
// the other, reads each request whole (its 16-byte header gives the payload
// length) and answers it with the next piece of the script, which may be
// anything: whole packets, several, a part of one, garbage. A side under
// test that waits for more than it got (an answer that was not one) gets
// the next piece after a moment of silence. Once the script is used up the
// peer closes the connection, so that the side under test meets the end at
// once instead of waiting for more.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/loopback_listener.h"
#include "platform/net/net.h"

namespace ktr::fuzz {

class ScriptedPeer {
 public:
  // Listens on `address` (an IPv4 loopback address), on a port of its own.
  explicit ScriptedPeer(const char* address = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  // The answers for what comes next: the rest of the input, pieces of a
  // 16-bit length and their bytes. A connection in hand is dropped.
  void Script(Input& in);
  // Requests read since the script was given.
  std::size_t Requests();

 private:
  void Serve();

  ktr::net::WinsockSession winsock_;
  LoopbackListener listener_;
  std::mutex mu_;
  ktr::net::UniqueSocket conn_;                    // mu_
  std::vector<std::vector<std::uint8_t>> pieces_;  // mu_
  std::size_t next_ = 0;                           // mu_
  std::size_t requests_ = 0;                       // mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ktr::fuzz
