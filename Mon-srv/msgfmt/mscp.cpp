/*
 * Reads and builds MSCP packets: a header in network byte order, then a payload laid out by
 * command and subcommand. A received packet goes through MscpGetHeader and then MscpDecodeRequest,
 * which rewrites the payload in little-endian host order. Link commands carry a whole mailslot
 * message that decoding copies untouched; MscpSwapRequest and MscpSwapReply reverse its number
 * fields in place. Responses start in BuildMscpPacket, and MscpBuildResponse then adjusts the
 * parts of the payload that depend on byte order. Nothing is kept between calls; each cursor or
 * Swapper lives for one walk over one buffer.
 */
#include "Mon-srv/msgfmt/mscp.h"

#include <algorithm>
#include <optional>

#include "Mon-srv/msgfmt/mslot_msg.h"

namespace ktr::mscp {

// The fields lie at offsets 0, 4, 8 and 14, the time bytes copied as they are. GetHostMessageId
// and Swapper::MsgId follow the same layout, so the three must change together.
void PutHostMessageId(const MessageId& id, std::span<BYTE, kMessageIdSize> out) {
  bytes::PutLe32(out.data(), id.slotWord);
  bytes::PutLe32(out.data() + 4, id.serial);
  std::memcpy(out.data() + 8, id.time.data(), id.time.size());
  bytes::PutLe16(out.data() + 14, id.milliseconds);
}

MessageId GetHostMessageId(std::span<const BYTE, kMessageIdSize> in) {
  MessageId id;
  id.slotWord = bytes::GetLe32(in.data());
  id.serial = bytes::GetLe32(in.data() + 4);
  std::memcpy(id.time.data(), in.data() + 8, id.time.size());
  id.milliseconds = bytes::GetLe16(in.data() + 14);
  return id;
}

// The switch has no default, so a compiler can warn when a new command is not listed here. A
// number outside the list falls through to false.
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

// Each negative result names the field that failed, and out is written only when all of them were
// read.
int MscpGetHeader(std::span<const BYTE> received, MscpHeader& out) {
  MscpReadCursor c(received);
  MscpHeader h;
  if (c.GetLong(h.total) != 0) return -1;
  // The total counts the header as well, so the caller passes exactly one whole packet; a partial
  // packet or two joined ones give -2.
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
  // The first test protects the subtraction: with maxPacket below the header size it would wrap to
  // a huge number and admit nearly any length.
  if (maxPacket < kHeaderSize || payloadLength > maxPacket - kHeaderSize) return kErrorBadLength;
  return 0;
}

// For a response without payload: the total is the header alone, and option and payload length are
// 0.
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
  // The buffer is sized for the whole packet before the cursor writes into it. The header fields
  // take 4 + 4 x 2 + 4 = 16 bytes, and the total covers header and payload.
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
  // The client's value goes back with its lowest bit flipped and the others unchanged: 2 becomes
  // 3, 3 becomes 2. BuildMscpPacket copies the payload as bytes, so both numbers are put in
  // network order here.
  bytes::PutBe32(payload, clientEnv ^ 1u);
  bytes::PutBe32(payload + 4, timeOutSeconds);
  return BuildMscpPacket(static_cast<WORD>(MscpCommand::Open), subCommand, kServerLevel, status, payload);
}

int MscpPutItem(MscpCursor& c, WORD type, std::span<const BYTE> value) {
  // The length word counts itself and the value, so a value may have at most 65,533 bytes. The
  // room for the whole item is checked first, so a refused item leaves nothing half written. A
  // value of 6 bytes gets length 8 and takes 10 bytes.
  if (value.size() > 0xFFFF - 2 || 4 + value.size() > c.remaining()) return kCursorOverrun;
  c.PutShort(type);
  c.PutShort(static_cast<WORD>(value.size() + 2));
  return c.PutBytes(value);
}

int MscpPutTextItem(MscpCursor& c, WORD type, std::u16string_view text) {
  // The limits of MscpPutItem, in bytes: three characters give 3 x 2 + 2 = 8 as the length.
  if (text.size() * 2 > 0xFFFF - 2 || 4 + text.size() * 2 > c.remaining()) return kCursorOverrun;
  c.PutShort(type);
  c.PutShort(static_cast<WORD>(text.size() * 2 + 2));
  return c.PutShorts(text);
}

// Appends to out, so items read before an error remain there. Values are turned to host order,
// while item.length keeps the received number, two more than the value's size. One to three bytes
// left at the end are ignored.
int MscpGetItems(std::span<const BYTE> payload, std::vector<MscpItem>& out) {
  MscpReadCursor c(payload);
  while (c.remaining() >= 4) {
    MscpItem item;
    c.GetShort(item.type);
    c.GetShort(item.length);
    // A length below 2 would make the subtraction wrap, as the length counts its own two bytes.
    if (item.length < 2 || item.length - 2u > c.remaining()) return kCursorOverrun;
    const std::size_t n = item.length - 2u;
    item.value.resize(n);
    BYTE* v = item.value.data();
    std::size_t done = 0;
    // A UUID is reversed by field (4, 2 and 2 bytes, the last 8 as they are), not as a row of
    // shorts. Bytes behind the first 16 are copied unchanged, as is a UUID value that is too
    // short.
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
      // Other values are taken as 16-bit units: with n = 5 two shorts are converted and byte 4 is
      // left for the copy below.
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
  // The limit is cut to the buffer, so a length declared in the message cannot lead the walk out
  // of it.
  void SetLimit(std::size_t l) { limit_ = std::min(l, buf_.size()); }
  bool overrun() const { return overrun_; }

  std::optional<WORD> S16() {
    if (!Need(2)) return std::nullopt;
    BYTE* p = buf_.data() + pos_;
    // The value returned is in host order in both directions. To host, 00 10 becomes 10 00 and is
    // read after the swap as 0x0010; to network, 10 00 is read as 0x0010 before it becomes 00 10.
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
  // The whole length is checked first, so the S16 calls cannot fail halfway. An odd last byte is
  // passed over unswapped.
  bool Text(std::size_t n) {
    if (!Need(n)) return false;
    for (std::size_t i = 0; i + 2 <= n; i += 2) S16();
    pos_ += n % 2;
    return true;
  }
  // The optionals are tested for presence, not value, so a field of 0 does not stop the chain.
  bool MsgId() { return S32() && S32() && Raw(6) && S16(); }
  // Moves forward only, since going back would swap fields a second time and undo them. Callers
  // pass limit() + 1 on purpose to record an overrun and get false.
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
    // Comparing with the remaining room avoids a sum that could wrap; it relies on pos_ never
    // passing limit_.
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
  // From here the walk ends with the declared payload, so bytes behind the message keep their
  // order.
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
    // An item must end inside its block, not just inside the message. Length 8 means its own two
    // bytes and three characters.
    if (*len < 2 || s.pos() + (*len - 2u) > end) return s.Seek(s.limit() + 1);
    if (!s.Text(*len - 2u)) return false;
  }
  return true;
}

// The SNDM request: its routing part, then the blocks of the message record.
bool SwapSndm(Swapper& s) {
  // The routing length is counted from here, the slot number included.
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
  // The length must stay inside the message and cover at least the 4 + 4 + 1 + 1 + 2 = 12 bytes
  // already read.
  if (*routingLength > s.limit() - start || routingEnd < s.pos()) return s.Seek(s.limit() + 1);
  for (WORD i = 0; i < *count; ++i) {
    // Bit 0x02 selects typed destinations, whose length counts the value alone, unlike the
    // record's text items. Without it each destination is one 32-bit number.
    if (*flags & 0x02) {
      if (!s.S16()) return false;  // type
      auto len = s.S16();
      if (!len) return false;
      if (!s.Text(*len)) return false;  // type 16 is UTF-16, the others equally 16-bit wide or raw
    } else if (!s.S32()) {
      return false;
    }
  }
  // The tail is optional twice: six raw bytes if they fit before routingEnd, then the two numbers
  // if their 2 + 4 bytes fit as well.
  if ((*flags & 0x01) && s.pos() + 6 <= routingEnd) {
    s.Raw(6);
    if (s.pos() + 6 <= routingEnd) {
      s.S16();  // owner length
      s.S32();  // receiving-host address
    }
  }
  // Skips the rest of the routing part unswapped. It fails when the destinations have already run
  // past that part, as Seek does not go back.
  if (!s.Seek(routingEnd)) return false;
  // Message record blocks: u8 kind, u8, u16 length of what follows.
  while (s.pos() + 4 <= s.limit()) {
    const std::size_t blockStart = s.pos();
    auto kind = s.Byte();
    s.Raw(1);
    auto len = s.S16();
    if (!kind || !len) return false;
    // The block's length counts its own two bytes and what follows them.
    std::size_t blockEnd = std::min(s.limit(), blockStart + 2 + *len);
    switch (*kind) {
      case 0:
        // The head block's length word counts itself and its eight bytes.
        if (!(s.Raw(2) && s.S16() && s.Raw(4))) return false;
        // The end is taken from the fields just read, so a head block has 4 + 8 = 12 bytes
        // whatever its length word says.
        blockEnd = s.pos();
        break;
      case 1:
        if (!s.Raw(12)) return false;
        if (!SwapRecordTextItems(s, blockEnd)) return false;
        break;
      case 2:
        // The fixed part is six numbers, 12 raw bytes and two shorts, 40 bytes in all, before the
        // text items.
        for (int i = 0; i < 6; ++i)
          if (!s.S32()) return false;
        if (!(s.Raw(12) && s.S16() && s.S16())) return false;
        if (!SwapRecordTextItems(s, blockEnd)) return false;
        break;
      // An unknown kind is skipped by its length with its content left alone.
      default:
        break;
    }
    // Passes the few bytes that are too short for another item. A block whose fixed fields went
    // beyond its declared end is an overrun.
    if (!s.Seek(blockEnd)) return false;
  }
  return true;
}

int Result(const Swapper& s) { return s.overrun() ? kCursorOverrun : 0; }

}  // namespace

// A message shorter than its header is left as it is with result 0. After kCursorOverrun the
// fields passed so far are already reversed, so the buffer is in mixed order.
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
      // With fewer than 16 payload bytes just the header is swapped, and that is no error.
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
      // The chained results may be dropped, because the Swapper records an overrun itself and
      // Result reports it. The 12 bytes are 4 + 4 + 2 + 2.
      if (n >= 12) (void)(s.S32() && s.S32() && s.S16() && s.S16());
      break;
    case MslotCode::SndmReply:
      // The declared length may exceed the buffer, so the limit is tested too before the direct
      // index below.
      if (n >= 28 && s.limit() >= msg::kMslotHeaderSize + 28) {
        // Byte 25 lies in the four raw bytes behind the message id and two numbers (16 + 4 + 4 =
        // 24). It is not swapped, so it reads the same in both directions.
        const bool hasItems = (message[msg::kMslotHeaderSize + 25] & 0x01) != 0;
        if (!(s.MsgId() && s.S32() && s.S32() && s.Raw(4))) break;
        // Items {u16 type, u16 length of the value in bytes, UTF-16 value}:
        // so the reply's size 36 + 2 (a + b) adds up.
        while (hasItems && s.pos() + 4 <= s.limit()) {
          s.S16();
          auto len = s.S16();
          if (!len) break;
          if (!s.Text(*len)) {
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
      // The fixed fields add up to 16 + 4 + 4 + 4 + 4 + 2 + 2 = 36 bytes; one more number follows
      // from 40 bytes on.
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

namespace ktr::mscp {
namespace {

// Host-order (little-endian) writer for decoded payloads.
struct HostOut {
  std::vector<BYTE> b;
  void u16(WORD v) { bytes::AppendLe16(b, v); }
  void u32(DWORD v) { bytes::AppendLe32(b, v); }
  void raw(std::span<const BYTE> v) { b.insert(b.end(), v.begin(), v.end()); }
  void msgId(const MessageId& id) {
    // Grows the buffer first and takes the pointer afterwards, since resize may move the storage.
    b.resize(b.size() + kMessageIdSize);
    PutHostMessageId(id, std::span<BYTE, kMessageIdSize>(b.data() + b.size() - kMessageIdSize, kMessageIdSize));
  }
  void uuid(const Uuid& u) {
    u32(u.data1);
    u16(u.data2);
    u16(u.data3);
    raw(u.data4);
  }
  void text(std::u16string_view t) { bytes::AppendUtf16Le(b, t); }
};

// Leaves the calling function with the first nonzero code. The do-while makes it a single
// statement, so it can follow an if without braces.
#define KTR_TRY(expr)                      \
  do {                                     \
    if (int rc_ = (expr); rc_ != 0) return rc_; \
  } while (0)

int CopyMsgId(MscpReadCursor& c, HostOut& o) {
  MessageId id;
  KTR_TRY(c.GetMsgId(id));
  o.msgId(id);
  return 0;
}
int CopyLong(MscpReadCursor& c, HostOut& o) {
  DWORD v = 0;
  KTR_TRY(c.GetLong(v));
  o.u32(v);
  return 0;
}
int CopyShort(MscpReadCursor& c, HostOut& o) {
  WORD v = 0;
  KTR_TRY(c.GetShort(v));
  o.u16(v);
  return 0;
}
int CopyRaw(MscpReadCursor& c, HostOut& o, std::size_t n) {
  std::vector<BYTE> v(n);
  KTR_TRY(c.GetBytes(v));
  o.raw(v);
  return 0;
}

// Open items: only the first kMaxOpenItems bytes are decoded; an item that
// runs past the payload itself is an error, one that runs past the decoded
// part only ends the decoding.
int DecodeOpenItems(std::span<const BYTE> payload, HostOut& o) {
  std::size_t at = 0;
  const std::size_t cap = std::min(payload.size(), kMaxOpenItems);
  // at never passes cap, because an item that would do so ends the loop first; the subtraction
  // cannot wrap.
  while (cap - at >= 4) {
    const WORD length = bytes::GetBe16(payload.data() + at + 2);
    // An item takes 2 + length bytes, as the length counts itself but not the type. This test must
    // come before the one against cap, or a broken item would pass as a quiet end.
    if (length < 2 || at + 2 + length > payload.size()) return kCursorOverrun;
    if (at + 2 + length > cap) break;
    std::vector<MscpItem> one;
    KTR_TRY(MscpGetItems(payload.subspan(at, 2 + length), one));
    for (const auto& item : one) {
      o.u16(item.type);
      o.u16(item.length);
      o.raw(item.value);
    }
    at += 2 + length;
  }
  return 0;
}

}  // namespace

// The fields go straight into out, so after an error it may be partly filled. When a text type is
// repeated, the last one stays.
int MscpGetSvrInfo(std::span<const BYTE> payload, SvrInfo& out) {
  MscpReadCursor c(payload);
  KTR_TRY(c.GetMsgId(out.messageId));
  KTR_TRY(c.GetShort(out.port));
  KTR_TRY(c.GetShort(out.relayMode));
  KTR_TRY(c.GetLong(out.receivingHost));
  // Items whose length is the number of value bytes.
  while (c.remaining() >= 4) {
    WORD type = 0, length = 0;
    c.GetShort(type);
    c.GetShort(length);
    if (length > c.remaining()) return kCursorOverrun;
    if (type == 0x1001 || type == 0x1002) {
      std::u16string text;
      // Text is read in whole characters: length 7 gives 6 bytes of text, and the odd byte is
      // skipped next.
      KTR_TRY(c.GetShorts(length & ~1u, text));
      KTR_TRY(c.Skip(length & 1u));
      (type == 0x1001 ? out.serverName : out.owner) = std::move(text);
    } else if (type == 0x1003 && length >= 16) {
      KTR_TRY(c.GetUuid(out.uniqueId));
      out.hasUniqueId = true;
      KTR_TRY(c.Skip(length - 16u));
    } else {
      // Unknown types end here, and so does a unique id under 16 bytes, which leaves hasUniqueId
      // as it was.
      KTR_TRY(c.Skip(length));
    }
  }
  return 0;
}

int MscpDecodeRequest(const MscpHeader& h, std::span<const BYTE> payload, DecodedRequest& out) {
  // out is cleared first and filled at the very end, so an error leaves it empty and not decoded.
  out = DecodedRequest{};
  HostOut o;
  MscpReadCursor c(payload);
  const WORD sub = h.subCommand;
  switch (static_cast<MscpCommand>(h.command)) {
    case MscpCommand::Open:
      KTR_TRY(DecodeOpenItems(payload, o));
      break;
    case MscpCommand::Notice:
      // Here the result comes from the header alone: its option and a zero word, with the payload
      // ignored.
      if (sub == 0) {
        o.u16(h.option);
        o.u16(0);
      } else if (sub == 0x1000 || sub == 0x3000) {
        DWORD words[4];
        for (DWORD& w : words) {
          KTR_TRY(c.GetLong(w));
          o.u32(w);
        }
        // Bit 0 of the third number announces one text item, whose length counts its own two
        // bytes, hence the minus 2 below.
        if (words[2] & 1u) {
          WORD type = 0, length = 0;
          KTR_TRY(c.GetShort(type));
          KTR_TRY(c.GetShort(length));
          if (length < 2) return kCursorOverrun;
          std::u16string text;
          KTR_TRY(c.GetShorts(length - 2u, text));
          o.u16(type);
          o.u16(length);
          o.text(text);
        }
      } else if (sub == 0x1001) {
        KTR_TRY(CopyLong(c, o));
        KTR_TRY(CopyMsgId(c, o));
      } else if (sub == 0x2001) {
        KTR_TRY(CopyMsgId(c, o));
      } else {
        return 0;
      }
      break;
    case MscpCommand::Write:
      if (sub == 0) {
        KTR_TRY(CopyMsgId(c, o));
        KTR_TRY(CopyRaw(c, o, 4));
        KTR_TRY(CopyLong(c, o));
        KTR_TRY(CopyLong(c, o));
        KTR_TRY(CopyShort(c, o));
        KTR_TRY(CopyRaw(c, o, 2));
        // The fields above take 16 + 4 + 4 + 4 + 2 + 2 = 32 bytes; a longer payload must bring one
        // more whole number.
        if (payload.size() > 32) KTR_TRY(CopyLong(c, o));
      } else if (sub == 1) {
        KTR_TRY(CopyMsgId(c, o));
        KTR_TRY(CopyLong(c, o));
      } else {
        return 0;
      }
      break;
    case MscpCommand::ServerForward: {
      SvrInfo info;
      KTR_TRY(MscpGetSvrInfo(payload, info));
      o.msgId(info.messageId);
      o.u16(info.port);
      o.u16(info.relayMode);
      o.u32(info.receivingHost);
      // The items are written anew in a fixed order, whatever order they came in; empty texts and
      // unknown types drop out. Their lengths count the value alone.
      if (!info.serverName.empty()) {
        o.u16(0x1001);
        o.u16(static_cast<WORD>(info.serverName.size() * 2));
        o.text(info.serverName);
      }
      if (!info.owner.empty()) {
        o.u16(0x1002);
        o.u16(static_cast<WORD>(info.owner.size() * 2));
        o.text(info.owner);
      }
      if (info.hasUniqueId) {
        o.u16(0x1003);
        o.u16(16);
        o.uuid(info.uniqueId);
      }
      break;
    }
    case MscpCommand::LinkStart:
    case MscpCommand::LinkEnd:
    case MscpCommand::LinkRslt:
    case MscpCommand::LinkSndm:
      // The embedded mailslot message goes on whole; its byte order is the
      // session's business (MscpSwapRequest).
      o.raw(payload);
      break;
    default:
      // Commands without a decoder, such as Close and Poll, return 0 with decoded still false, so
      // callers must look at both.
      return 0;
  }
  out.decoded = true;
  out.payload = std::move(o.b);
  return 0;
}

#undef KTR_TRY

}  // namespace ktr::mscp

namespace ktr::mscp {

std::vector<BYTE> MscpBuildResponse(WORD command, WORD subCommand, WORD option, WORD status,
                                    std::span<const BYTE> payload, bool peerInNetworkOrder) {
  std::vector<BYTE> packet = BuildMscpPacket(command, subCommand, option, status, payload);
  // A view into the finished packet: the changes below keep the size, so the header's lengths stay
  // right.
  const std::span<BYTE> body(packet.data() + kHeaderSize, payload.size());
  switch (static_cast<MscpCommand>(command)) {
    case MscpCommand::ServerForward:
      if (body.size() >= 16) {
        Uuid u;
        // The payload brings the id in host order. All fields are copied out before PutUuid writes
        // over the same 16 bytes; this happens whatever peerInNetworkOrder says.
        u.data1 = bytes::GetLe32(body.data());
        u.data2 = bytes::GetLe16(body.data() + 4);
        u.data3 = bytes::GetLe16(body.data() + 6);
        std::copy(body.begin() + 8, body.begin() + 16, u.data4.begin());
        MscpCursor c(body.first(16));
        c.PutUuid(u);
      }
      break;
    case MscpCommand::LinkStart:
    case MscpCommand::LinkEnd:
    case MscpCommand::LinkRslt:
    case MscpCommand::LinkSndm:
      // Concerns the embedded message alone; the packet header is in network order for either kind
      // of peer.
      if (peerInNetworkOrder) MscpSwapReply(body, SwapDirection::ToNetwork);
      break;
    default:
      break;
  }
  return packet;
}

}  // namespace ktr::mscp
