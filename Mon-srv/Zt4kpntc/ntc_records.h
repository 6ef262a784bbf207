// The notification library's records and blocks as the caller sees them,
// laid out from what the session decoded: the notice record with its texts,
// and the blocks of the message list, the detail and the request list.
#pragma once
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"

namespace ktr::ntc {

// The texts a notice record points into; they live in the handle until the
// next receive.
struct NoticeTexts {
  std::u16string product, text, printer, document, owner;
  std::array<std::u16string, kMaxChoices> choices;
};

// Answer style of a message: 1 when "operation" is among its buttons, else
// 2 (always 2 for a notice).
BYTE AnswerStyleOf(const PushedMessage& m);
// The number of choices a message offers (its choice items less "no change").
DWORD ChoiceCountOf(const PushedMessage& m);
// Buttons counted in a list: every code but 0 and 5.
BYTE ButtonCountOf(const std::array<BYTE, 8>& codes);

void FillNotice(const PushedMessage& m, NoticeTexts& texts, KLORPNTC_NOTICE& out);

// A UUID given as its 16 bytes in memory (u32, u16, u16 little-endian, 8 bytes).
mscp::Uuid UuidOf(const uint8_t* bytes16);

// A block handed to the caller; the registry owns it until KlorPntcFreeInfo.
struct InfoBlock {
  virtual ~InfoBlock() = default;
};
struct ListBlock : InfoBlock {
  KLORPNTC_LIST head{};
  std::vector<KLORPNTC_LIST_ENTRY> entries;
  std::deque<std::u16string> texts;
};
struct DetailBlock : InfoBlock {
  KLORPNTC_DETAIL head{};
  std::deque<std::u16string> texts;
};
struct RequestListBlock : InfoBlock {
  KLORPNTC_REQUEST_LIST head{};
  std::vector<KLORPNTC_REQUEST_ENTRY> entries;
  std::deque<std::u16string> texts;
};

std::unique_ptr<ListBlock> MakeListBlock(const MessageList& list);
std::unique_ptr<DetailBlock> MakeDetailBlock(const MessageDetail& detail);
std::unique_ptr<RequestListBlock> MakeRequestListBlock(const RequestList& list);

}  // namespace ktr::ntc
