// The payloads of the notification libraries' MSCP conversation: what a
// client writes (the open items, the answer, the message change, the query
// requests) and what it reads of the service's answers (a pushed message,
// the message list, the detail of one message, the request list). Every
// number on the wire is big-endian; decoded values are in host form. The
// decoders read through the bounded cursor and never look past the payload
// they are given: a field that does not fit makes the payload undecodable.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/types.h"

namespace ktr::ntc {

// Sub-commands of the open (command 1) and close (command 2).
inline constexpr WORD kOpenOlderLibrary = 0x1000;      // notice session of the older library
inline constexpr WORD kOpenNoticeQueryKind = 0x2000;   // notice session of the query kind
inline constexpr WORD kOpenQuery = 0x2001;             // query session

// Items of the open request.
enum class OpenItem : WORD { UserName = 1, AddressText = 2, Identity = 4, LocalAddress = 5, TerminalName = 6 };

// Sub-commands of command 3 as the service answers a wait (3/0).
inline constexpr WORD kReady = 0;
inline constexpr WORD kPushEmpty = 1;
inline constexpr WORD kPushNew = 2;
inline constexpr WORD kPushSummary = 3;
inline constexpr WORD kPushCancel = 4;
inline constexpr WORD kPushChosen = 5;
// Sub-commands of command 3 in a query session.
inline constexpr WORD kQueryList = 0x1000;
inline constexpr WORD kQueryDetail = 0x1001;
inline constexpr WORD kQueryRequestList = 0x2000;
inline constexpr WORD kQueryReplyNotices = 0x3000;
// Sub-commands of command 4.
inline constexpr WORD kWriteAnswer = 0;
inline constexpr WORD kWriteChange = 1;
// Response status of a query answer that has nothing to say, and of a
// detail or answer whose message is gone.
inline constexpr WORD kStatusEmpty = 1;
inline constexpr WORD kStatusGone = 3;

// Text item types of a message.
inline constexpr BYTE kItemProduct = 212;
inline constexpr BYTE kItemText = 213;
inline constexpr BYTE kItemNames = 215;   // sub 1 printer, 2 or 3 document, 4 or 5 owner
inline constexpr BYTE kItemChoice = 216;  // sub n: choice n (sub 0 "no change")
inline constexpr BYTE kItemRequester = 217;

// Button codes.
inline constexpr BYTE kButtonContinue = 1;
inline constexpr BYTE kButtonOperation = 2;
inline constexpr BYTE kButtonChoice = 6;
inline constexpr BYTE kButtonChoiceListMark = 7;
inline constexpr BYTE kButtonAcknowledge = 8;
inline constexpr BYTE kButtonBareAcknowledge = 10;  // an acknowledgement that is no answer

inline constexpr std::size_t kMaxChoices = 8;
// The text a decoded message keeps in all, in UTF-16 units.
inline constexpr std::size_t kMaxMessageText = 8192;

// --- What a client writes ----------------------------------------------------

struct OpenRequest {
  std::u16string userName;
  std::u16string addressText;
  std::optional<mscp::Uuid> identity;
  std::u16string localAddress;
  std::u16string terminalName;
};
// Items 1, 2, (4), 5, 6, each only when not empty; none when the items do
// not fit in a packet.
std::optional<std::vector<BYTE>> BuildOpenItems(const OpenRequest& request);

// The write operation (4/0): 36 bytes.
inline constexpr std::size_t kAnswerPayloadSize = 36;
struct AnswerPayload {
  mscp::MessageId id;
  BYTE form = 1;        // 1 a button of the message, 2 one of its choice list
  BYTE button = 0;
  BYTE noticeFlag = 0;  // the message's: 1 a notice
  DWORD page = 0;
  DWORD page2 = 0;
  WORD choice = 0;
  DWORD page3 = 0;
};
std::array<BYTE, kAnswerPayloadSize> BuildAnswerPayload(const AnswerPayload& a);
// The decoded form of the same 36 bytes (for the libraries' tests and traces).
std::optional<AnswerPayload> DecodeAnswerPayload(std::span<const BYTE> payload);

// The message change (4/1): 20 bytes.
inline constexpr std::size_t kChangePayloadSize = 20;
std::array<BYTE, kChangePayloadSize> BuildChangePayload(const mscp::MessageId& id, DWORD change);

// The message list and notice reply requests (3/0x1000, 3/0x3000).
struct ListRequest {
  DWORD kind = 0;
  DWORD word1 = 0;
  DWORD textFlag = 0;  // 1: the text item follows
  DWORD word3 = 0;
  WORD textType = 0;
  std::u16string text;
};
std::vector<BYTE> BuildListRequest(const ListRequest& request);
// The detail request (3/0x1001): u32 and the message id.
inline constexpr std::size_t kDetailRequestSize = 20;
std::array<BYTE, kDetailRequestSize> BuildDetailRequest(DWORD word, const mscp::MessageId& id);

// --- What a client reads -------------------------------------------------------

// A pushed message (command 3, sub-command 2 or 5).
struct PushedMessage {
  mscp::MessageId id;
  BYTE noticeFlag = 0;  // 1 a notice, 0 a message that wants an answer
  BYTE classByte = 0;
  WORD messageNumber = 0;
  std::array<BYTE, 3> headBytes{};  // data head bytes 8, 9 and 10
  BYTE pushFlag = 0;                // data head byte 11 (bit 7: more notices wait)
  std::array<BYTE, 8> buttons{};
  BYTE defaultButton = 0;
  std::u16string product, text, printer, document, owner;
  std::array<std::u16string, kMaxChoices> choices;  // choice n at n - 1
  bool hasPagePart = false;
  std::array<DWORD, 6> pageWords{};
  std::array<BYTE, 8> choiceButtons{};
  BYTE choiceDefault = 0;
  WORD choiceItems = 0;  // "no change" and the choices
};
// Minimum payload: the id, the head part and the button part's head and list.
inline constexpr std::size_t kMinPushPayload = 44;
// 0, or -1 when the payload is not a pushed message (a part's type, length
// or item that does not fit).
int DecodePushedMessage(std::span<const BYTE> payload, PushedMessage& out);

// The status of a summary push (3/3) with its payload: flags and count.
struct PushSummary {
  DWORD flags = 0;
  DWORD count = 0;
};
std::optional<PushSummary> DecodePushSummary(std::span<const BYTE> payload);

// The data head, answer summary and answer time of a stored message, each
// in its host form (little-endian fields).
using DataHead = std::array<BYTE, 12>;
using AnswerSummary = std::array<BYTE, 16>;
using AnswerTime = std::array<BYTE, 8>;

// The message list and the notice reply (3/0x1000): a 16-byte head of four
// u32 and 192 bytes per entry, exactly.
inline constexpr std::size_t kListHeadSize = 16;
inline constexpr std::size_t kListEntrySize = 192;
inline constexpr std::size_t kListNameChars = 20;
inline constexpr std::size_t kListTextChars = 50;
struct ListEntry {
  mscp::MessageId id;
  DataHead head{};
  AnswerSummary summary{};
  AnswerTime answerTime{};
  std::u16string name;  // 20 characters
  std::u16string text;  // 50 characters
};
struct MessageList {
  std::array<DWORD, 4> words{};  // matches, entries, first record number, reserved
  std::vector<ListEntry> entries;
};
// 0, or -1 when the length is not 16 + 192 x entries.
int DecodeMessageList(std::span<const BYTE> payload, MessageList& out);

// The detail of one message (3/0x1001): 52 bytes and the detail items.
inline constexpr std::size_t kDetailFixedSize = 52;
struct MessageDetail {
  mscp::MessageId id;
  DataHead head{};
  AnswerSummary summary{};
  AnswerTime answerTime{};
  std::u16string product, text;
  bool hasRequester = false;
  WORD requesterIndex = 0;
  std::u16string requester;
};
int DecodeMessageDetail(std::span<const BYTE> payload, MessageDetail& out);

// The request list (3/0x2000): u32 count, three u32, then per host {u16
// index, u16 length counting itself, UTF-16 name}.
struct RequestListEntry {
  WORD index = 0;
  std::u16string name;
};
struct RequestList {
  std::array<DWORD, 4> words{};  // count, largest item length, reserved, reserved
  std::vector<RequestListEntry> entries;
};
int DecodeRequestList(std::span<const BYTE> payload, RequestList& out);

// Host forms of the data head, answer summary and answer time from their wire forms.
DataHead DataHeadFromWire(std::span<const BYTE, 12> wire);
AnswerSummary SummaryFromWire(std::span<const BYTE, 16> wire);
AnswerTime AnswerTimeFromWire(std::span<const BYTE, 8> wire);

}  // namespace ktr::ntc
