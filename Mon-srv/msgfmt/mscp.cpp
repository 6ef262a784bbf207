#include "Mon-srv/msgfmt/mscp.h"

#include <algorithm>
#include <optional>

#include "Mon-srv/msgfmt/mslot_msg.h"

namespace ktr::mscp {

bool MscpIsKnownRequest(WORD command) {
  switch (static_cast<MscpCommand>(command)) {
    case MscpCommand::Open:
    case MscpCommand::Close:
    case MscpCommand::Notice:
    case MscpCommand::Write:
    case MscpCommand::Poll:
    case MscpCommand::LinkStart:
    case MscpCommand::LinkEnd:
    case MscpCommand::LinkRslt:
    case MscpCommand::LinkSndm:
    case MscpCommand::ServerForward:
      return true;
  }
  return false;
}

int MscpGetHeader(std::span<const BYTE> received, MscpHeader& out) {
  MscpReadCursor c(received);
  MscpHeader h;
  if (c.GetLong(h.total) != 0) return -1;
  if (h.total != received.size()) return -2;
  if (c.GetShort(h.command) != 0) return -3;
  if (c.GetShort(h.subCommand) != 0) return -4;
  if (c.GetShort(h.option) != 0) return -5;
  if (c.GetShort(h.status) != 0) return -6;
  if (c.GetLong(h.payloadLength) != 0) return -7;
  out = h;
  return 0;
}

DWORD MscpCheckPayloadLength(DWORD payloadLength, std::size_t maxPacket) {
  if (maxPacket < kHeaderSize || payloadLength > maxPacket - kHeaderSize) return kErrorBadLength;
  return 0;
}

void MscpPutRspHeader(WORD command, WORD subCommand, WORD status, std::span<BYTE, kHeaderSize> out) {
  MscpCursor c(out);
  c.PutLong(kHeaderSize);
  c.PutShort(command);
  c.PutShort(subCommand);
  c.PutShort(0);
  c.PutShort(status);
  c.PutLong(0);
}

std::vector<BYTE> BuildMscpPacket(WORD command, WORD subCommand, WORD option, WORD status,
                                  std::span<const BYTE> payload) {
  std::vector<BYTE> out(kHeaderSize + payload.size());
  MscpCursor c(out);
  c.PutLong(static_cast<DWORD>(out.size()));
  c.PutShort(command);
  c.PutShort(subCommand);
  c.PutShort(option);
  c.PutShort(status);
  c.PutLong(static_cast<DWORD>(payload.size()));
  c.PutBytes(payload);
  return out;
}

std::vector<BYTE> BuildOpenResponse(WORD subCommand, DWORD clientEnv, DWORD timeOutSeconds, WORD status) {
  BYTE payload[8];
  bytes::PutBe32(payload, clientEnv ^ 1u);
  bytes::PutBe32(payload + 4, timeOutSeconds);
  return BuildMscpPacket(static_cast<WORD>(MscpCommand::Open), subCommand, kServerLevel, status, payload);
}

int MscpPutItem(MscpCursor& c, WORD type, std::span<const BYTE> value) {
  if (value.size() > 0xFFFF - 2 || 4 + value.size() > c.remaining()) return kCursorOverrun;
  c.PutShort(type);
  c.PutShort(static_cast<WORD>(value.size() + 2));
  return c.PutBytes(value);
}

int MscpPutTextItem(MscpCursor& c, WORD type, std::u16string_view text) {
  if (text.size() * 2 > 0xFFFF - 2 || 4 + text.size() * 2 > c.remaining()) return kCursorOverrun;
  c.PutShort(type);
  c.PutShort(static_cast<WORD>(text.size() * 2 + 2));
  return c.PutShorts(text);
}

int MscpGetItems(std::span<const BYTE> payload, std::vector<MscpItem>& out) {
  MscpReadCursor c(payload);
  while (c.remaining() >= 4) {
    MscpItem item;
    c.GetShort(item.type);
    c.GetShort(item.length);
    if (item.length < 2 || item.length - 2u > c.remaining()) return kCursorOverrun;
    const std::size_t n = item.length - 2u;
    item.value.resize(n);
    BYTE* v = item.value.data();
    std::size_t done = 0;
    if (item.type == kItemTypeUuid && n >= 16) {
      Uuid u;
      c.GetUuid(u);
      bytes::PutLe32(v, u.data1);
      bytes::PutLe16(v + 4, u.data2);
      bytes::PutLe16(v + 6, u.data3);
      std::copy(u.data4.begin(), u.data4.end(), v + 8);
      done = 16;
      c.GetBytes(std::span<BYTE>(v + done, n - done));
    } else if (item.type == kItemTypeUuid) {
      c.GetBytes(std::span<BYTE>(v, n));
    } else {
      for (; done + 2 <= n; done += 2) {
        WORD w = 0;
        c.GetShort(w);
        bytes::PutLe16(v + done, w);
      }
      c.GetBytes(std::span<BYTE>(v + done, n - done));  // an odd last byte stays as it is
    }
    out.push_back(std::move(item));
  }
  return 0;
}

namespace {

using msg::MslotCode;

// Walks an embedded mailslot message and reverses the byte order of each
// number field in place. Lengths that steer the walk are taken in host order:
// after the swap when converting to host order, before it when converting to
// network order, so the two directions are exact inverses.
class Swapper {
 public:
  Swapper(std::span<BYTE> buf, SwapDirection dir) : buf_(buf), limit_(buf.size()), dir_(dir) {}

  std::size_t pos() const { return pos_; }
  std::size_t limit() const { return limit_; }
  void SetLimit(std::size_t l) { limit_ = std::min(l, buf_.size()); }
  bool overrun() const { return overrun_; }

  std::optional<WORD> S16() {
    if (!Need(2)) return std::nullopt;
    BYTE* p = buf_.data() + pos_;
    const WORD before = bytes::GetLe16(p);
    std::swap(p[0], p[1]);
    pos_ += 2;
    return dir_ == SwapDirection::ToHost ? bytes::GetLe16(p) : before;
  }
  std::optional<DWORD> S32() {
    if (!Need(4)) return std::nullopt;
    BYTE* p = buf_.data() + pos_;
    const DWORD before = bytes::GetLe32(p);
    std::reverse(p, p + 4);
    pos_ += 4;
    return dir_ == SwapDirection::ToHost ? bytes::GetLe32(p) : before;
  }
  bool Raw(std::size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  }
  std::optional<BYTE> Byte() {
    if (!Need(1)) return std::nullopt;
    return buf_[pos_++];
  }
  bool Text(std::size_t n) {
    if (!Need(n)) return false;
    for (std::size_t i = 0; i + 2 <= n; i += 2) S16();
    pos_ += n % 2;
    return true;
  }
  bool MsgId() { return S32() && S32() && Raw(6) && S16(); }
  bool Seek(std::size_t p) {
    if (p < pos_ || p > limit_) {
      overrun_ = true;
      return false;
    }
    pos_ = p;
    return true;
  }

 private:
  bool Need(std::size_t n) {
    if (n > limit_ - pos_) {
      overrun_ = true;
      return false;
    }
    return true;
  }

  std::span<BYTE> buf_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  SwapDirection dir_;
  bool overrun_ = false;
};

struct SwappedHeader {
  WORD code;
  WORD payloadLength;
};

std::optional<SwappedHeader> SwapHeader(Swapper& s) {
  WORD words[8];
  for (auto& w : words) {
    auto v = s.S16();
    if (!v) return std::nullopt;
    w = *v;
  }
  s.SetLimit(msg::kMslotHeaderSize + words[7]);
  return SwappedHeader{words[2], words[7]};
}

// Text items of the message record: u8 type, u8 sub-number, u16 length
// (counting itself and the UTF-16 value).
bool SwapRecordTextItems(Swapper& s, std::size_t end) {
  while (s.pos() + 4 <= end) {
    if (!s.Raw(2)) return false;
    auto len = s.S16();
    if (!len) return false;
    if (*len < 2 || s.pos() + (*len - 2u) > end) return s.Seek(s.limit() + 1);
    if (!s.Text(*len - 2u)) return false;
  }
  return true;
}

// The SNDM request: its routing part, then the blocks of the message record.
bool SwapSndm(Swapper& s) {
  const std::size_t start = s.pos();
  if (!s.S32()) return false;  // slot number
  auto routingLength = s.S32();
  if (!routingLength) return false;
  if (!s.Raw(1)) return false;  // several destinations
  auto flags = s.Byte();
  if (!flags) return false;
  auto count = s.S16();
  if (!count) return false;
  const std::size_t routingEnd = start + *routingLength;
  if (*routingLength > s.limit() - start || routingEnd < s.pos()) return s.Seek(s.limit() + 1);
  for (WORD i = 0; i < *count; ++i) {
    if (*flags & 0x02) {
      if (!s.S16()) return false;  // type
      auto len = s.S16();
      if (!len) return false;
      if (!s.Text(*len)) return false;  // type 16 is UTF-16, the others equally 16-bit wide or raw
    } else if (!s.S32()) {
      return false;
    }
  }
  if ((*flags & 0x01) && s.pos() + 6 <= routingEnd) {
    s.Raw(6);
    if (s.pos() + 6 <= routingEnd) {
      s.S16();  // owner length
      s.S32();  // receiving-host address
    }
  }
  if (!s.Seek(routingEnd)) return false;
  // Message record blocks: u8 kind, u8, u16 length of what follows.
  while (s.pos() + 4 <= s.limit()) {
    const std::size_t blockStart = s.pos();
    auto kind = s.Byte();
    s.Raw(1);
    auto len = s.S16();
    if (!kind || !len) return false;
    std::size_t blockEnd = std::min(s.limit(), blockStart + 4 + *len);
    switch (*kind) {
      case 0:
        // The head block's length word counts itself and its eight bytes.
        if (!(s.Raw(2) && s.S16() && s.Raw(4))) return false;
        blockEnd = s.pos();
        break;
      case 1:
        if (!s.Raw(12)) return false;
        if (!SwapRecordTextItems(s, blockEnd)) return false;
        break;
      case 2:
        for (int i = 0; i < 6; ++i)
          if (!s.S32()) return false;
        if (!(s.Raw(12) && s.S16() && s.S16())) return false;
        if (!SwapRecordTextItems(s, blockEnd)) return false;
        break;
      default:
        break;
    }
    if (!s.Seek(blockEnd)) return false;
  }
  return true;
}

int Result(const Swapper& s) { return s.overrun() ? kCursorOverrun : 0; }

}  // namespace

int MscpSwapRequest(std::span<BYTE> message, SwapDirection direction) {
  if (message.size() < msg::kMslotHeaderSize) return 0;
  Swapper s(message, direction);
  auto h = SwapHeader(s);
  if (!h) return Result(s);
  switch (static_cast<MslotCode>(h->code)) {
    case MslotCode::Start:
      s.S16();  // the length of the inbox name
      break;
    case MslotCode::End:
      s.S32();
      break;
    case MslotCode::Canm:
      s.MsgId();
      break;
    case MslotCode::Sndm:
      if (h->payloadLength >= 16) SwapSndm(s);
      break;
    default:
      break;
  }
  return Result(s);
}

int MscpSwapReply(std::span<BYTE> message, SwapDirection direction) {
  if (message.size() < msg::kMslotHeaderSize) return 0;
  Swapper s(message, direction);
  auto h = SwapHeader(s);
  if (!h) return Result(s);
  const WORD n = h->payloadLength;
  switch (static_cast<MslotCode>(h->code)) {
    case MslotCode::EndReply:
      s.S32();
      break;
    case MslotCode::StartRep:
      if (n >= 12) (void)(s.S32() && s.S32() && s.S16() && s.S16());
      break;
    case MslotCode::SndmReply:
      if (n >= 28 && s.limit() >= msg::kMslotHeaderSize + 28) {
        const bool hasItems = (message[msg::kMslotHeaderSize + 25] & 0x01) != 0;
        if (!(s.MsgId() && s.S32() && s.S32() && s.Raw(4))) break;
        // Items {u16 type, u16 length counting itself, UTF-16 value}.
        while (hasItems && s.pos() + 4 <= s.limit()) {
          s.S16();
          auto len = s.S16();
          if (!len) break;
          if (*len < 2 || !s.Text(*len - 2u)) {
            s.Seek(s.limit() + 1);
            break;
          }
        }
      }
      break;
    case MslotCode::CanmReply:
      if (n >= 20) (void)(s.MsgId() && s.S32());
      break;
    case MslotCode::RsltReply:
      if (n >= 36) {
        if (s.MsgId() && s.S32() && s.Raw(4) && s.S32() && s.S32() && s.S16() && s.S16() && n >= 40) s.S32();
      }
      break;
    default:
      break;
  }
  return Result(s);
}

}  // namespace ktr::mscp
