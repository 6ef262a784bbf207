// The J kind's client of the local resource service over whatever a service
// answers: DEVCON, then the character-pattern or the resource pump called
// until its request is placed or fails, then the end of the session, against
// a loopback peer that sends the input's bytes and closes. Every answer ends
// in a result of the pumps; no length of an answer reaches past a buffer,
// and an output block never outgrows the capacity it was given.
//
// Input: u8 flags (bit 0: a resource request, else character patterns; bit
// 1: the smallest output buffer, 256 bytes), u8 entry count (at most 8),
// the entries (6 bytes each; for a resource the 8-byte name), then the
// service's bytes.
#include "platform/net/net.h"  // first: the socket names

#include <cstdint>
#include <vector>

#include "engine/req/req_session.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "platform/base/time.h"

namespace {

namespace ws = ktr::winsock;
using namespace ktr::j::req;

constexpr std::size_t kMostServiceBytes = 32 * 1024;

struct World {
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::net::WinsockSession winsock;
  // The pauses between not-ready answers and on closing take no time.
  ktr::ManualClock clock{1000, 0};
  ktr::ScopedTestClock scope{clock};
  ktr::net::UniqueSocket listener;
  ws::sockaddr_in address{};
  World() {
    listener = ktr::net::UniqueSocket(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
    address.sin_family = ws::AF_INET;
    address.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
    int len = sizeof address;
    FUZZ_CHECK(ws::bind(listener.get(), reinterpret_cast<ws::sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(ws::listen(listener.get(), 4) == 0);
    FUZZ_CHECK(ws::getsockname(listener.get(), reinterpret_cast<ws::sockaddr*>(&address), &len) == 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = ktr::fuzz::Lasting<World>();
  ktr::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  const bool resource = flags & 1;
  const std::uint8_t count = static_cast<std::uint8_t>(in.U8() % 9);
  const auto listBytes = in.Bytes(resource ? kResourceNameSize : count * kCgEntrySize);
  std::vector<std::uint8_t> list(listBytes.begin(), listBytes.end());
  list.resize(resource ? kResourceNameSize : count * kCgEntrySize);
  const auto service = in.Bytes(kMostServiceBytes);

  // The service's end: everything it says is sent at once, then it closes.
  ktr::net::UniqueSocket client(ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0));
  FUZZ_CHECK(ws::connect(client.get(), reinterpret_cast<ws::sockaddr*>(&w.address), sizeof w.address) == 0);
  ktr::net::UniqueSocket peer(ws::accept(w.listener.get(), nullptr, nullptr));
  FUZZ_CHECK(peer.valid());
  FUZZ_CHECK(ktr::net::SendAll(peer.get(), {reinterpret_cast<const char*>(service.data()), service.size()}) ==
             static_cast<int>(service.size()));
  ws::shutdown(peer.get(), ws::SD_SEND);

  std::vector<std::uint8_t> out(kOutBufSize), row(kRowBufSize);
  ReqSession s;
  s.DeviceNo = 26;
  s.EntryCount = count;
  s.EntryList = list;
  s.OutCap = (flags & 2) ? kOutCapMin : (resource ? 4480 : 4096);
  s.OutBuf = out;
  s.RowBuf = row;
  s.Socket = client.release();
  s.ConnState = 1;  // connected: the look-up and the peer's account are not the input's
  if (ReqConnect(s) == 0) {
    FUZZ_CHECK(s.ConnState == 3);
    for (int call = 0; call < 64; ++call) {
      const int r = resource ? ReqPumpResource(s) : ReqPumpCg(s);
      FUZZ_CHECK(r == -1 || r == 0 || r == 1);
      if (r < 0) {
        FUZZ_CHECK(s.ErrClass != 0);
        break;
      }
      FUZZ_CHECK(s.OutLen <= s.OutCap && s.OutLen + s.OutRoom <= s.OutCap);
      FUZZ_CHECK(s.CarryPtr + s.CarryLeft <= kRecvBufSize);
      if (r == 0) break;
    }
  } else {
    FUZZ_CHECK(s.ErrClass != 0 && s.ConnState == 0);
  }
  ReqEndSession(s);
  FUZZ_CHECK(s.ConnState == 0 && !s.SendBuf && !s.RecvBuf);
  return 0;
}
