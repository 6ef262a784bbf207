// MSCP: the message service's protocol over TCP. A packet is a 16-byte
// big-endian header and a payload; every field is read and written through a
// bounded cursor, so a short or lying packet can never move a read or write
// past its buffer.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/types.h"

namespace ktr::mscp {

inline constexpr WORD kDefaultPort = 9929;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxPacket = 8192;          // what the service accepts, header included
inline constexpr std::size_t kLibraryMaxPacket = 4096;   // what the libraries and the gateway accept
inline constexpr std::size_t kMaxOpenItems = 1024;       // open-request items the service decodes
inline constexpr std::size_t kSendAreaSize = 12288;      // a session's send area
inline constexpr WORD kServerLevel = 0x1005;             // option word of the open response
inline constexpr DWORD kErrorBadLength = 24;             // over-long packet (ERROR_BAD_LENGTH)

// Result of a cursor step that would pass the limit.
inline constexpr int kCursorOverrun = -2;

enum class MscpCommand : WORD {
  Open = 1,
  Close = 2,
  Notice = 3,
  Write = 4,
  Poll = 10,
  LinkStart = 0x1001,
  LinkEnd = 0x1002,
  LinkRslt = 0x1003,
  LinkSndm = 0x1004,
  ServerForward = 0x2005,
};

// Status words of responses.
inline constexpr WORD kStatusOk = 0;
inline constexpr WORD kStatusDuplicateClient = 2;
inline constexpr WORD kStatusNoPanel = 4;
inline constexpr WORD kStatusBadItem = 0x10;
inline constexpr WORD kStatusSessionState = 0x11;
inline constexpr WORD kStatusNoNoticeWritten = 0x22;
inline constexpr WORD kStatusRegistrationFailed = 0x8000;

// True for the commands a client may send to the service.
bool MscpIsKnownRequest(WORD command);

// The header in host form.
struct MscpHeader {
  DWORD total = kHeaderSize;  // 16 + payload length
  WORD command = 0;
  WORD subCommand = 0;
  WORD option = 0;
  WORD status = 0;  // the parameter in a request
  DWORD payloadLength = 0;

  bool operator==(const MscpHeader&) const = default;
};

// Message id: u32 slot word, u32 serial, six time bytes, u16 milliseconds.
struct MessageId {
  DWORD slotWord = 0;
  DWORD serial = 0;
  std::array<BYTE, 6> time{};
  WORD milliseconds = 0;

  bool operator==(const MessageId&) const = default;
};

// A message id in host form: the same fields little-endian, as decoded
// payloads carry it and the message store keeps it.
inline constexpr std::size_t kMessageIdSize = 16;
void PutHostMessageId(const MessageId& id, std::span<BYTE, kMessageIdSize> out);
MessageId GetHostMessageId(std::span<const BYTE, kMessageIdSize> in);

// A UUID in its host layout: u32, u16, u16 and eight bytes as they stand.
struct Uuid {
  DWORD data1 = 0;
  WORD data2 = 0;
  WORD data3 = 0;
  std::array<BYTE, 8> data4{};

  bool operator==(const Uuid&) const = default;
};

// The codec's working record over a buffer: every get and put first checks
// that used + the field's size fits the limit, else returns -2 and moves nothing.
template <class B>
class BasicMscpCursor {
  static constexpr bool kWritable = !std::is_const_v<B>;

 public:
  explicit BasicMscpCursor(std::span<B> buffer) : base_(buffer.data()), limit_(buffer.size()) {}

  std::size_t used() const { return used_; }
  std::size_t limit() const { return limit_; }
  std::size_t remaining() const { return limit_ - used_; }
  B* current() const { return base_ + used_; }

  int GetLong(DWORD& v) {
    if (!Fits(4)) return kCursorOverrun;
    v = bytes::GetBe32(current());
    used_ += 4;
    return 0;
  }
  int GetShort(WORD& v) {
    if (!Fits(2)) return kCursorOverrun;
    v = bytes::GetBe16(current());
    used_ += 2;
    return 0;
  }
  // Copies out.size() bytes unchanged.
  int GetBytes(std::span<BYTE> out) {
    if (!Fits(out.size())) return kCursorOverrun;
    if (!out.empty()) std::memcpy(out.data(), current(), out.size());
    used_ += out.size();
    return 0;
  }
  // n bytes of UTF-16 text, n/2 code units; the whole count is checked first.
  int GetShorts(std::size_t n, std::u16string& out) {
    if (n % 2 != 0 || !Fits(n)) return kCursorOverrun;
    out.resize(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) out[i] = static_cast<char16_t>(bytes::GetBe16(current() + 2 * i));
    used_ += n;
    return 0;
  }
  int GetMsgId(MessageId& id) {
    if (!Fits(16)) return kCursorOverrun;
    const BYTE* p = current();
    id.slotWord = bytes::GetBe32(p);
    id.serial = bytes::GetBe32(p + 4);
    std::memcpy(id.time.data(), p + 8, 6);
    id.milliseconds = bytes::GetBe16(p + 14);
    used_ += 16;
    return 0;
  }
  int GetUuid(Uuid& u) {
    if (!Fits(16)) return kCursorOverrun;
    const BYTE* p = current();
    u.data1 = bytes::GetBe32(p);
    u.data2 = bytes::GetBe16(p + 4);
    u.data3 = bytes::GetBe16(p + 6);
    std::memcpy(u.data4.data(), p + 8, 8);
    used_ += 16;
    return 0;
  }
  int Skip(std::size_t n) {
    if (!Fits(n)) return kCursorOverrun;
    used_ += n;
    return 0;
  }

  int PutLong(DWORD v)
    requires kWritable
  {
    if (!Fits(4)) return kCursorOverrun;
    bytes::PutBe32(current(), v);
    used_ += 4;
    return 0;
  }
  int PutShort(WORD v)
    requires kWritable
  {
    if (!Fits(2)) return kCursorOverrun;
    bytes::PutBe16(current(), v);
    used_ += 2;
    return 0;
  }
  int PutBytes(std::span<const BYTE> in)
    requires kWritable
  {
    if (!Fits(in.size())) return kCursorOverrun;
    if (!in.empty()) std::memcpy(current(), in.data(), in.size());
    used_ += in.size();
    return 0;
  }
  int PutShorts(std::u16string_view text)
    requires kWritable
  {
    if (!Fits(text.size() * 2)) return kCursorOverrun;
    for (std::size_t i = 0; i < text.size(); ++i) bytes::PutBe16(current() + 2 * i, static_cast<WORD>(text[i]));
    used_ += text.size() * 2;
    return 0;
  }
  int PutMsgId(const MessageId& id)
    requires kWritable
  {
    if (!Fits(16)) return kCursorOverrun;
    BYTE* p = current();
    bytes::PutBe32(p, id.slotWord);
    bytes::PutBe32(p + 4, id.serial);
    std::memcpy(p + 8, id.time.data(), 6);
    bytes::PutBe16(p + 14, id.milliseconds);
    used_ += 16;
    return 0;
  }
  int PutUuid(const Uuid& u)
    requires kWritable
  {
    if (!Fits(16)) return kCursorOverrun;
    BYTE* p = current();
    bytes::PutBe32(p, u.data1);
    bytes::PutBe16(p + 4, u.data2);
    bytes::PutBe16(p + 6, u.data3);
    std::memcpy(p + 8, u.data4.data(), 8);
    used_ += 16;
    return 0;
  }

 private:
  bool Fits(std::size_t n) const { return n <= limit_ - used_; }

  B* base_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

using MscpCursor = BasicMscpCursor<BYTE>;
using MscpReadCursor = BasicMscpCursor<const BYTE>;

// Header check over the bytes received; the first failure decides:
// -1 total unreadable, -2 total differs from the bytes received, -3 command,
// -4 sub-command, -5 option word, -6 parameter/status, -7 payload length; 0 good.
int MscpGetHeader(std::span<const BYTE> received, MscpHeader& out);

// Before a payload length read from a header is used: 0 when 16 + length fits
// in maxPacket, else error 24. Checked as length <= maxPacket - 16, so a
// length near 2^32 cannot wrap the sum into a small number.
DWORD MscpCheckPayloadLength(DWORD payloadLength, std::size_t maxPacket = kMaxPacket);

// Writes a 16-byte header: total 16, option 0, payload length 0.
void MscpPutRspHeader(WORD command, WORD subCommand, WORD status, std::span<BYTE, kHeaderSize> out);

// A whole packet: header {16 + length, command, sub-command, option, status,
// length} and the payload as given.
std::vector<BYTE> BuildMscpPacket(WORD command, WORD subCommand, WORD option, WORD status,
                                  std::span<const BYTE> payload);

// The 24-byte open response: option word 0x1005, payload {ClientEnv with bit 0
// inverted, TimeOut in seconds}.
std::vector<BYTE> BuildOpenResponse(WORD subCommand, DWORD clientEnv, DWORD timeOutSeconds, WORD status);

// Items: u16 type, u16 length counting itself and the value, value.
int MscpPutItem(MscpCursor& c, WORD type, std::span<const BYTE> value);
int MscpPutTextItem(MscpCursor& c, WORD type, std::u16string_view text);

// One decoded item; value in host order (UTF-16 units little-endian, a UUID
// in its host layout, raw bytes as they stand).
struct MscpItem {
  WORD type = 0;
  WORD length = 0;
  std::vector<BYTE> value;
};
inline constexpr WORD kItemTypeUuid = 4;
// Decodes an item list; stops when fewer than 4 bytes remain. An item whose
// length is below 2 or runs past the payload gives -2 (items decoded so far stay).
int MscpGetItems(std::span<const BYTE> payload, std::vector<MscpItem>& out);

// Byte-order conversion of embedded mailslot messages (linkage sessions whose
// peer sends in network byte order). Converting to network order and back
// gives the original. Returns 0, or -2 when a field runs past the message
// (the fields before it stay converted).
enum class SwapDirection { ToHost, ToNetwork };
int MscpSwapRequest(std::span<BYTE> message, SwapDirection direction);
int MscpSwapReply(std::span<BYTE> message, SwapDirection direction);

}  // namespace ktr::mscp

namespace ktr::mscp {

// A request's payload as the service hands it on: the same fields in host
// byte order. `decoded` is false for requests whose payload the service does
// not decode (they go on without payload).
struct DecodedRequest {
  bool decoded = false;
  std::vector<BYTE> payload;
};

// Decodes by command and sub-command: open items (the first 1,024 bytes),
// 3/0 (the option word and a 0 word), 3/0x1000 and 0x3000 (four u32 and an
// optional text item), 3/0x1001, 3/0x2001, 4/0 (32 or 36 bytes), 4/1, the
// server-to-server forward 0x2005, and the linkage requests (their embedded
// mailslot message as it came). 0, or -2 when a field runs past the payload.
int MscpDecodeRequest(const MscpHeader& header, std::span<const BYTE> payload, DecodedRequest& out);

// The server-to-server forward (command 0x2005) in host form.
struct SvrInfo {
  MessageId messageId;
  WORD port = 0;
  WORD relayMode = 0;
  DWORD receivingHost = 0;
  std::u16string serverName;  // item 0x1001
  std::u16string owner;       // item 0x1002 (absent: empty)
  bool hasUniqueId = false;   // item 0x1003
  Uuid uniqueId;
};
int MscpGetSvrInfo(std::span<const BYTE> payload, SvrInfo& out);

}  // namespace ktr::mscp

namespace ktr::mscp {

// A response as the session frame sends it: header {16 + length, command,
// sub-command, option word, status, length} and the payload; for command
// 0x2005 the first 16 payload bytes (a UUID in its host layout) go out in
// network order; for the linkage commands the payload is a reply mailslot
// message, converted to network order when the peer asked for it.
std::vector<BYTE> MscpBuildResponse(WORD command, WORD subCommand, WORD option, WORD status,
                                    std::span<const BYTE> payload, bool peerInNetworkOrder);

}  // namespace ktr::mscp
