/*
 * Plays the client side of a notice session over one TCP socket, turning calls into big-endian
 * packets and incoming packets into events. The constructor connects; after that Open, then waits
 * and answers, then CloseSession is the expected order. Each request goes through BuildPacket and
 * Send, each response through Read, and ReadEvent sorts pushed packets by sub-command, passing
 * notices to DecodeNotice. The socket is the only state that changes between calls, and failures
 * come back as false or an empty optional.
 */
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"

#include <cstring>
#include <span>

#include "platform/net/net.h"

namespace ktr::ntcpeer {

using namespace ktr::winsock;

namespace {

void Be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Be32(Bytes& b, std::uint32_t v) {
  Be16(b, static_cast<std::uint16_t>(v >> 16));
  Be16(b, static_cast<std::uint16_t>(v));
}
// Does no bounds check: the caller must know that at + 1 lies inside the buffer.
std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return (static_cast<std::uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}
// Stops at the first zero unit or after the given bytes, whichever comes first. An odd last byte
// is ignored: 5 bytes give at most two characters.
std::u16string Text(const Bytes& b, std::size_t at, std::size_t bytes) {
  std::u16string out;
  for (std::size_t k = 0; k + 2 <= bytes; k += 2) {
    const char16_t c = static_cast<char16_t>(Get16(b, at + k));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Text items of a pushed message: u8 type, u8 sub-number, u16 length
// (counting itself and the value), UTF-16 value; from `at` to `end`.
void ReadItems(const Bytes& b, std::size_t at, std::size_t end, Notice& n) {
  while (at + 4 <= end) {
    const std::uint8_t type = b[at];
    const std::uint8_t subNumber = b[at + 1];
    const std::uint16_t length = Get16(b, at + 2);
    // The length counts its own two bytes, so 2 means an empty value and less is malformed. A bad
    // or overlong item ends the walk, but fields already filled stay in the notice.
    if (length < 2 || at + 2 + length > end) return;
    const std::size_t value = at + 4, valueBytes = length - 2u;
    switch (type) {
      case 0xD4:
        n.product = Text(b, value, valueBytes);
        break;
      case 0xD5:
        n.text = Text(b, value, valueBytes);
        break;
      case 0xD7:
        if (subNumber == 1) n.printer = Text(b, value, valueBytes);
        break;
      case 0xD9:
        // u16 requester index, u16 length, the host name.
        if (valueBytes >= 4) n.requesterHost = Text(b, value + 4, valueBytes - 4);
        break;
      default:
        break;
    }
    // Skips the type and sub-number bytes plus the counted length. With length 6 the value has 4
    // bytes and the next item starts 8 further on. Since length is at least 2, the loop always
    // advances.
    at += 2 + length;
  }
}

}  // namespace

Bytes BuildPacket(std::uint16_t command, std::uint16_t sub, std::uint16_t option, const Bytes& payload,
                  std::uint16_t param) {
  Bytes b;
  // The total includes the 16 header bytes, while the last header field counts the payload alone:
  // a 20-byte payload gives 36 and 20.
  Be32(b, static_cast<std::uint32_t>(16 + payload.size()));
  Be16(b, command);
  Be16(b, sub);
  Be16(b, option);
  Be16(b, param);
  Be32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::uint32_t WireId::SlotWord() const {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}
std::uint32_t WireId::Serial() const {
  return (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) | (std::uint32_t{bytes[6]} << 8) | bytes[7];
}

std::optional<Notice> DecodeNotice(std::uint16_t sub, const Bytes& p) {
  // id (16), data head (12), main item head (4) and its 12-byte button list.
  if (p.size() < 16 + 12 + 16) return std::nullopt;
  Notice n;
  n.sub = sub;
  std::memcpy(n.id.bytes.data(), p.data(), 16);
  const std::size_t head = 16;
  n.noticeFlag = p[head + 4];
  n.messageNumber = Get16(p, head + 6);
  n.pushFlag = p[head + 11];
  const std::size_t main = head + 12;
  const std::size_t mainLength = Get16(p, main + 2);
  // The main item's length is counted from its own field at main + 2, hence the 2 added here. A
  // length of 50 with main at 28 ends the block at 80. The clamp keeps an overlong length from
  // leading reads past the payload.
  const std::size_t mainEnd = std::min(p.size(), main + 2 + mainLength);
  std::memcpy(n.buttons.data(), p.data() + main + 4, 4);
  ReadItems(p, main + 16, mainEnd, n);
  // The page block: u8 2, u8 0, u16 length, six u32, 12 bytes, two u16, sub-items.
  const std::size_t page = mainEnd;
  // The block is optional. Without all 44 fixed bytes or the leading 2, the notice is still
  // returned, with hasPageBlock false and zero page counts.
  if (page + 44 <= p.size() && p[page] == 2) {
    n.hasPageBlock = true;
    n.allPage = Get32(p, page + 4);
    n.stpPage = Get32(p, page + 8);
    const std::size_t pageEnd = std::min(p.size(), page + 2 + Get16(p, page + 2));
    // Fills the same notice, so a printer name found here replaces one from the main items.
    ReadItems(p, page + 44, pageEnd, n);
  }
  return n;
}

// Any failure leaves fd_ at -1, which Connected() reports; nothing is thrown for it. Only the
// first address found is tried.
NoticeClient::NoticeClient(ClientOptions options) : options_(std::move(options)) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(options_.port);
  if (getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return;
  SOCKET s = socket(list->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET && !options_.source.empty()) {
    addrinfo* from = nullptr;
    // The source address must be of the same family as the service's, or the bind could not work.
    // Port "0" lets the system choose the local port.
    hints.ai_family = list->ai_family;
    const bool bound = getaddrinfo(options_.source.c_str(), "0", &hints, &from) == 0 && from &&
                       bind(s, from->ai_addr, static_cast<int>(from->ai_addrlen)) == 0;
    if (from) freeaddrinfo(from);
    if (!bound) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  if (s != INVALID_SOCKET &&
      ktr::net::ConnectWithTimeout(s, list->ai_addr, static_cast<int>(list->ai_addrlen), options_.waitMs) == 0) {
    const DWORD wait = options_.waitMs;
    // Bounds each later receive, so a silent service makes Read fail instead of blocking forever.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    fd_ = s;
  } else if (s != INVALID_SOCKET) {
    closesocket(s);
  }
  freeaddrinfo(list);
}

NoticeClient::~NoticeClient() { Drop(); }

// May be called repeatedly: resetting fd_ keeps the destructor from closing the socket twice.
void NoticeClient::Drop() {
  if (fd_ >= 0) closesocket(fd_);
  fd_ = -1;
}

bool NoticeClient::Send(const Bytes& packet) {
  if (fd_ < 0) return false;
  return ktr::net::SendAll(fd_, std::span(reinterpret_cast<const char*>(packet.data()), packet.size())) ==
         static_cast<int>(packet.size());
}

std::optional<Packet> NoticeClient::Read() {
  if (fd_ < 0) return std::nullopt;
  Bytes h(16);
  if (ktr::net::RecvAll(fd_, std::span(reinterpret_cast<char*>(h.data()), 16)) != 16) return std::nullopt;
  Packet p;
  p.total = Get32(h, 0);
  p.command = Get16(h, 4);
  p.sub = Get16(h, 6);
  p.option = Get16(h, 8);
  p.status = Get16(h, 10);
  const std::uint32_t length = Get32(h, 12);
  // Checks the two lengths against each other before allocating. After a refusal here the payload
  // is still unread, so the stream no longer stands at the start of a packet and the session
  // cannot go on.
  if (length > 65536 || p.total != 16 + length) return std::nullopt;
  p.payload.resize(length);
  if (length && ktr::net::RecvAll(fd_, std::span(reinterpret_cast<char*>(p.payload.data()), length)) !=
                    static_cast<int>(length))
    return std::nullopt;
  return p;
}

// Waits up to the receive timeout and takes one byte if data is there, so call it only when no
// further packet is to be read. A timeout gives false.
bool NoticeClient::ClosedByPeer() {
  if (fd_ < 0) return true;
  char c;
  return recv(fd_, &c, 1, 0) == 0;
}

std::optional<Packet> NoticeClient::Open() {
  Bytes items;
  auto text = [&](std::uint16_t type, std::u16string_view t) {
    Be16(items, type);
    // The length counts itself: a three-character name gives 8. The identity's 18 below is
    // likewise 2 + 16.
    Be16(items, static_cast<std::uint16_t>(2 + 2 * t.size()));
    for (char16_t c : t) Be16(items, static_cast<std::uint16_t>(c));
  };
  if (!options_.user.empty()) text(1, options_.user);
  if (options_.identity) {
    Be16(items, 4);
    Be16(items, 18);
    items.insert(items.end(), options_.identity->begin(), options_.identity->end());
  }
  if (!Send(BuildPacket(1, options_.sub, 0, items))) return std::nullopt;
  return Read();
}

bool NoticeClient::SendWait() { return Send(BuildPacket(3, 0, 0, {})); }

// An empty result means that no packet could be read. A packet that is unknown or too short to
// decode still comes back as Kind::Other, or as a summary with zero counts, with the raw packet
// attached.
std::optional<Event> NoticeClient::ReadEvent() {
  auto p = Read();
  if (!p) return std::nullopt;
  Event e;
  e.packet = *p;
  if (p->command != 3) return e;
  switch (p->sub) {
    case 1:
      e.kind = Event::Kind::Empty;
      break;
    case 2:
    case 5:
      if (auto n = DecodeNotice(p->sub, p->payload)) {
        e.kind = Event::Kind::Notice;
        e.notice = *n;
      }
      break;
    case 3:
      e.kind = Event::Kind::Summary;
      e.option = p->option;
      if (p->payload.size() >= 8) e.counts = {Get32(p->payload, 0), Get32(p->payload, 4)};
      break;
    case 4:
      if (p->payload.size() >= 16) {
        e.kind = Event::Kind::Cancel;
        std::memcpy(e.cancelled.bytes.data(), p->payload.data(), 16);
      }
      break;
    default:
      break;
  }
  return e;
}

std::optional<Event> NoticeClient::ReadPastSummaries() {
  // The bound ends the loop with an empty result if the service keeps answering with summaries.
  for (int i = 0; i < 8; ++i) {
    auto e = ReadEvent();
    if (!e || e->kind != Event::Kind::Summary) return e;
    if (!SendWait()) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Event> NoticeClient::Wait() {
  if (!SendWait()) return std::nullopt;
  return ReadEvent();
}

std::optional<std::uint16_t> NoticeClient::Reply(const Notice& notice, const Answer& a) {
  // The answer names its notice by the id exactly as received and echoes its notice flag; the
  // payload is always 36 bytes.
  Bytes p(notice.id.bytes.begin(), notice.id.bytes.end());
  p.push_back(a.form);
  p.push_back(a.button);
  p.push_back(0);
  p.push_back(notice.noticeFlag);
  Be32(p, a.page);
  Be32(p, a.page2);
  Be16(p, a.choice);
  Be16(p, 0);
  Be32(p, a.page3);
  if (!Send(BuildPacket(4, 0, 0, p))) return std::nullopt;
  // A notice push may cross the answer: the answer's response is the one of command 4.
  for (;;) {
    // Packets of other commands read here are dropped, not queued, so a push that crosses the
    // answer is not seen by a later ReadEvent.
    auto r = Read();
    if (!r) return std::nullopt;
    if (r->command == 4) return r->status;
  }
}

std::optional<std::uint16_t> NoticeClient::Change(const Notice& notice, std::uint32_t how) {
  Bytes p(notice.id.bytes.begin(), notice.id.bytes.end());
  Be32(p, how);
  if (!Send(BuildPacket(4, 1, 0, p))) return std::nullopt;
  // Skips crossing pushes as Reply does; both requests are answered under command 4, so only one
  // may be outstanding at a time.
  for (;;) {
    auto r = Read();
    if (!r) return std::nullopt;
    if (r->command == 4) return r->status;
  }
}

std::optional<std::uint16_t> NoticeClient::CloseSession() {
  // A query-kind session closes with its own sub-command; 0 and 0x1000 both close with 0. The
  // socket itself stays open until Drop or the destructor.
  if (!Send(BuildPacket(2, options_.sub & 0x2000 ? 0x2000 : 0, 0, {}))) return std::nullopt;
  for (;;) {
    auto r = Read();
    if (!r) return std::nullopt;
    if (r->command == 2) return r->status;
  }
}

}  // namespace ktr::ntcpeer
