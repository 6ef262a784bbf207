/*
 * Plays the server's end of an MSCP connection over a real TCP socket, one step at a time as a
 * test calls for it. A script goes through Accept, which fills conn_, then TakeOpen, and after
 * that reads, sends and pushes, with Drop closing the connection. Reads check the size of a packet
 * before decoding its header, while raw sends go out unchecked so that malformed packets can be
 * produced. PushPayload and HostId build the same message identity in its two byte orders. Nothing
 * here locks conn_, so the thread that runs a script must be joined before another one uses the
 * service.
 */
#include "Mon-srv/Zt4kpntc/tests/fake_service.h"

#include <chrono>

#include "platform/base/byte_order.h"

namespace ktr::ntctest {

using namespace ktr::winsock;

namespace {

// This bounds one wait for data and starts again with the next one, so a packet that arrives in
// pieces can take longer in all.
constexpr DWORD kBoundMs = 60000;

void Be16(Bytes& b, WORD v) { bytes::AppendBe16(b, v); }
void Be32(Bytes& b, DWORD v) { bytes::AppendBe32(b, v); }
// The length counts itself, the characters and the closing zero, but not the type and sub bytes:
// "Paper out" has 9 characters, so it says 22 and the item takes 24 bytes.
void TextItem(Bytes& b, BYTE type, BYTE sub, const std::u16string& t) {
  b.push_back(type);
  b.push_back(sub);
  Be16(b, static_cast<WORD>(2 * t.size() + 4));
  for (char16_t c : t) Be16(b, static_cast<WORD>(c));
  Be16(b, 0);
}

bool ReadExact(SOCKET s, BYTE* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (net::WaitSocket(s, net::Readiness::kRead, kBoundMs) != 1) return false;
    const int got = recv(s, reinterpret_cast<char*>(out + done), static_cast<int>(n - done), 0);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Bytes PushPayload(const PushSpec& s) {
  Bytes p;
  Be32(p, s.slotWord);
  Be32(p, s.serial);
  p.insert(p.end(), {26, 5, 17, 9, 30, 12});
  Be16(p, 500);
  // The data head: the type byte 0 and sub-number 0, its length, the notice
  // flag, the class byte, the message number, three bytes and the push flag.
  p.insert(p.end(), {0, 0});
  // The same rule as for text items: 2 for the length word itself and 8 for the bytes from the
  // notice flag to the push flag.
  Be16(p, 10);
  p.push_back(s.noticeFlag);
  p.push_back(s.classByte);
  Be16(p, s.number);
  p.insert(p.end(), s.headBytes.begin(), s.headBytes.end());
  p.push_back(s.pushFlag);
  Bytes main;
  TextItem(main, 212, 0, s.product);
  TextItem(main, 213, 0, s.text);
  p.insert(p.end(), {1, 0});
  Be16(p, static_cast<WORD>(14 + main.size()));
  p.insert(p.end(), s.buttons.begin(), s.buttons.end());
  p.insert(p.end(), {s.defaultButton, 0, 0, 0});
  p.insert(p.end(), main.begin(), main.end());
  // A notice ends after the main block, so printer, document, owner, pages and choices of the spec
  // are not sent.
  if (s.noticeFlag == 1) return p;
  Bytes sub;
  TextItem(sub, 215, 1, s.printer);
  TextItem(sub, 215, 3, s.document);
  TextItem(sub, 215, 4, s.owner);
  // Sub-number 0 is the "no change" entry and the given choices follow from 1. Two choices thus
  // make three items, and the count written below is 3; without choices it is 0.
  if (!s.choices.empty()) {
    TextItem(sub, 216, 0, u"（変更しない）");
    for (std::size_t i = 0; i < s.choices.size(); ++i) TextItem(sub, 216, static_cast<BYTE>(i + 1), s.choices[i]);
  }
  p.insert(p.end(), {2, 0});
  Be16(p, static_cast<WORD>(42 + sub.size()));
  for (DWORD w : s.pageWords) Be32(p, w);
  p.insert(p.end(), s.choiceButtons.begin(), s.choiceButtons.end());
  p.insert(p.end(), {s.choiceDefault, 0, 0, 0});
  Be16(p, static_cast<WORD>(s.choices.empty() ? 0 : s.choices.size() + 1));
  Be16(p, 0);
  p.insert(p.end(), sub.begin(), sub.end());
  return p;
}

// Holds the values of PushPayload's first 16 bytes with the numbers turned to little-endian: slot
// word 0x2000001 is 02 00 00 01 in the packet and 01 00 00 02 here. The time bytes and the 500 are
// written out in both functions and have to change together.
std::array<BYTE, 16> HostId(const PushSpec& s) {
  std::array<BYTE, 16> id{};
  bytes::PutLe32(id.data(), s.slotWord);
  bytes::PutLe32(id.data() + 4, s.serial);
  const BYTE time[6] = {26, 5, 17, 9, 30, 12};
  std::copy(std::begin(time), std::end(time), id.begin() + 8);
  bytes::PutLe16(id.data() + 14, 500);
  return id;
}

FakeService::FakeService(bool bothFamilies) {
  if (bothFamilies) {
    auto l = net::ListenOnAllAddresses(0);
    port_ = l.port;
    for (auto& s : l.sockets) listeners_.push_back(std::move(s));
    return;
  }
  net::UniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  SOCKADDR_IN a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure leaves listeners_ empty and the port 0, which Listening() reports.
  if (!s || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) return;
  int len = sizeof a;
  // The bind asked for port 0, so the port the system chose has to be read back.
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listeners_.push_back(std::move(s));
}

FakeService::~FakeService() = default;

std::optional<int> FakeService::Accept() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& l : listeners_) {
      // The short wait lets the loop take turns between the IPv4 and IPv6 listeners.
      if (net::WaitSocket(l.get(), net::Readiness::kRead, 20) != 1) continue;
      SOCKADDR_STORAGE peer{};
      int len = sizeof peer;
      SOCKET s = accept(l.get(), reinterpret_cast<sockaddr*>(&peer), &len);
      if (s == INVALID_SOCKET) return std::nullopt;
      conn_.reset(s);
      return peer.ss_family;
    }
  }
  return std::nullopt;
}

std::optional<Request> FakeService::Read() {
  BYTE head[16];
  if (!conn_ || !ReadExact(conn_.get(), head, 16)) return std::nullopt;
  Request r;
  const DWORD length = bytes::GetBe32(head + 12);
  // The length comes from the peer, so it is bounded before the buffer grows to it.
  if (length > 1 << 20) return std::nullopt;
  Bytes packet(head, head + 16);
  packet.resize(16 + length);
  if (!ReadExact(conn_.get(), packet.data() + 16, length)) return std::nullopt;
  if (mscp::MscpGetHeader(packet, r.header) != 0) return std::nullopt;
  r.payload.assign(packet.begin() + 16, packet.end());
  return r;
}

// Data still arriving is thrown away until the connection ends. A receive error counts as closed
// too, and so does having no connection.
bool FakeService::ClosedByClient() {
  if (!conn_) return true;
  char b[256];
  for (;;) {
    if (net::WaitSocket(conn_.get(), net::Readiness::kRead, kBoundMs) != 1) return false;
    const int got = recv(conn_.get(), b, sizeof b, 0);
    if (got <= 0) return true;
  }
}

bool FakeService::Send(const Bytes& packet) {
  return conn_ &&
         net::SendAll(conn_.get(), std::span(reinterpret_cast<const char*>(packet.data()), packet.size())) ==
             static_cast<int>(packet.size());
}

bool FakeService::Send(WORD command, WORD sub, WORD option, WORD status, const Bytes& payload) {
  return Send(mscp::BuildMscpPacket(command, sub, option, status, payload));
}

bool FakeService::AnswerOpen(WORD status, WORD option, DWORD timeOut) {
  Bytes p;
  Be32(p, 11);
  Be32(p, timeOut);
  return Send(1, 0x2000, option, status, p);
}

std::optional<Request> FakeService::TakeOpen(WORD status, WORD option) {
  auto r = Read();
  if (!r || r->header.command != 1) return std::nullopt;
  Bytes p;
  Be32(p, 11);
  Be32(p, 60);
  if (!Send(1, r->header.subCommand & ~0x1000, option, status, p)) return std::nullopt;
  return r;
}

// Other requests on the way are read and dropped, 64 at the most, so a script cannot look for them
// afterwards.
std::optional<Request> FakeService::ReadUntil(WORD command, WORD sub) {
  for (int i = 0; i < 64; ++i) {
    auto r = Read();
    if (!r) return std::nullopt;
    if (r->header.command == command && r->header.subCommand == sub) return r;
  }
  return std::nullopt;
}

bool FakeService::Push(const PushSpec& spec, WORD sub) { return Send(3, sub, 0, 0, PushPayload(spec)); }

void FakeService::Drop() { conn_.reset(); }

}  // namespace ktr::ntctest
