// Test helper: a bare client of the simulator that lays requests out by hand.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/posix_socket.h"

namespace ktr::sim::testing {

inline std::uint32_t BE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t BE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}
inline void PutText(std::vector<std::uint8_t>& v, const std::string& s, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) v.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}

// A request: 64-byte header, then the data.
inline std::vector<std::uint8_t> MakeRequest(const std::string& command, const std::string& sub,
                                             std::uint32_t flagInfo = 0, std::uint32_t word1 = 0,
                                             const std::vector<std::uint8_t>& data = {},
                                             const std::string& requestId = "0000000a",
                                             std::uint32_t logicalPrinter = 1) {
  std::vector<std::uint8_t> v;
  Put32(v, static_cast<std::uint32_t>(64 + data.size()));
  Put32(v, 0);
  PutText(v, command, 4);
  PutText(v, sub, 4);
  Put32(v, flagInfo);
  Put32(v, word1);
  Put32(v, 0);
  Put32(v, 0);
  Put32(v, logicalPrinter);
  PutText(v, requestId, 8);
  PutText(v, "", 16);
  Put32(v, static_cast<std::uint32_t>(data.size()));
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

struct RawReply {
  bool closed = false;  // the simulator closed the connection before a whole reply
  std::vector<std::uint8_t> bytes;
  std::string Command() const { return std::string(bytes.begin() + 8, bytes.begin() + 12); }
  std::string SubCommand() const { return std::string(bytes.begin() + 12, bytes.begin() + 16); }
  std::uint32_t Word(std::size_t at) const { return BE32(bytes.data() + at); }
  std::vector<std::uint8_t> Data() const { return std::vector<std::uint8_t>(bytes.begin() + 64, bytes.end()); }
};

class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& address = "127.0.0.1") : fd_(ConnectTcp(address, port)) {}
  int Fd() const { return fd_.get(); }
  void Send(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(SendAll(fd_.get(), bytes)); }
  // Reads one reply by its data length (bounded to 1 MiB for the test's sake).
  RawReply Read() {
    RawReply r;
    r.bytes.resize(64);
    if (!Ready() || !RecvExact(fd_.get(), r.bytes)) {
      r.closed = true;
      return r;
    }
    const std::uint32_t length = BE32(r.bytes.data() + 60);
    if (length > (1u << 20)) return r;
    r.bytes.resize(64 + length);
    if (!RecvExact(fd_.get(), std::span(r.bytes).subspan(64))) r.closed = true;
    return r;
  }
  RawReply Exchange(const std::vector<std::uint8_t>& request) {
    Send(request);
    return Read();
  }
  // Reads exactly n bytes; fewer when the connection closes first.
  std::vector<std::uint8_t> ReadBytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (!Ready() || !RecvExact(fd_.get(), out)) out.clear();
    return out;
  }
  // True when the simulator closed the connection (a read gives end of file).
  bool ClosedByPeer() {
    std::uint8_t byte;
    return !Ready() || !RecvExact(fd_.get(), std::span(&byte, 1));
  }
  // Every wait for the simulator has a bound: a simulator that never answers fails the test.
  bool Ready() {
    if (WaitReadable(fd_.get(), 10000)) return true;
    ADD_FAILURE() << "the simulator sent nothing within 10 seconds";
    return false;
  }

 private:
  UniqueFd fd_;
};

}  // namespace ktr::sim::testing
