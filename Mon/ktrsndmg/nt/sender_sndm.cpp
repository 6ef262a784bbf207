/*
 * Builds the binary request that sends one operator message to a list of destinations.
 * BuildSndmRequest first settles the routing part, dropping destinations that cannot be used, and
 * measures it. BuildSndmRecord then fills the room that is left with a head, a button list, typed
 * UTF-16 items and a page block, and the two parts are encoded and wrapped as one mailslot
 * message. The button helpers turn the shared record's settings into a pattern, the pattern into a
 * 12-byte list, and a pressed button into a reply word. Lengths and offsets inside the record
 * count from their own field, so the order of writing matters.
 */
#include "Mon/ktrsndmg/nt/sender_sndm.h"

#include <algorithm>
#include <cstring>

#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sndm.h"
#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "Mon/ktrsndmg/nt/sender_text.h"
#include "platform/base/codepage.h"
#include "platform/net/net.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
using ktr::bytes::PutLe16;
using ktr::bytes::PutLe32;

namespace {

constexpr BYTE kItemProduct = 212;
constexpr BYTE kItemText = 213;
constexpr BYTE kItemButtonLabel = 214;
constexpr BYTE kItemJob = 215;
constexpr BYTE kItemChoices = 216;
constexpr std::size_t kPageBlock = 44;
// The 12-byte button list follows these 16 bytes, so the first item starts at offset 28.
constexpr std::size_t kHead = 16;
constexpr std::size_t kChoiceCount = 8;
constexpr std::size_t kChoiceChars = 50;
constexpr std::size_t kTextCutFrom = 511;   // bytes: longer texts are cut
constexpr std::size_t kTextChars = 1023;    // characters kept of a long text
constexpr std::size_t kTextWide = 1024;     // UTF-16 characters converted at most
constexpr std::size_t kLabelCompare = 16;   // bytes compared with the built-in label
constexpr std::size_t kLabelChars = 8;
constexpr std::size_t kApplicationOwner = 16;
constexpr std::size_t kOwnerChars = 56;

// Indexed by pattern number, 0 to 9. The flag tells whether the choice list is offered, and the
// buttons go into the record in the order given here.
const std::array<ButtonPattern, 10> kPatterns = {{
    {true, {Button::Continue, Button::Operate, Button::Delete}},
    {false, {Button::Hold, Button::Delete}},
    {false, {Button::Continue, Button::Hold, Button::Delete}},
    {false, {Button::Continue, Button::Delete}},
    {false, {Button::Delete}},
    {true, {Button::Continue, Button::Operate, Button::Hold, Button::Delete}},
    {false, {Button::Continue, Button::Hold}},
    {true, {Button::Operate, Button::Hold, Button::Delete}},
    {false, {Button::Continue}},
    {false, {Button::Hold}},
}};
// MsgBtnFlag 1 to 10 to a pattern.
constexpr int kFlagPattern[11] = {0, 0, 2, 5, 3, 6, 7, 1, 8, 9, 4};

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// The first `chars` characters of a cp932 text (a double-byte character
// counting as one).
std::string FirstChars(std::string_view text, std::size_t chars) {
  // A lead byte that ends the text has no second byte and counts as one, so the position never
  // passes the end.
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n)
    at += (IsLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size()) ? 2 : 1;
  return std::string(text.substr(0, at));
}

// The text in UTF-16; a text that does not convert gives none.
bool ToWide(std::string_view ansi, std::u16string& out) {
  out = ktr::AnsiToWide(ansi);
  return ansi.empty() || !out.empty();
}

// Appends one item: type, sub number, a 16-bit length, then the text with its ending zero. The
// length counts itself but not the two bytes before it: "OK" takes 6 bytes of text, gets length 8
// and fills 10 bytes in all.
void PutItem(std::vector<BYTE>& out, BYTE type, BYTE sub, std::u16string_view text) {
  const std::size_t bytes = 2 * (text.size() + 1);
  const std::size_t at = out.size();
  out.resize(at + 4 + bytes, 0);
  out[at] = type;
  out[at + 1] = sub;
  PutLe16(out.data() + at + 2, static_cast<WORD>(bytes + 2));
  for (std::size_t i = 0; i < text.size(); ++i) PutLe16(out.data() + at + 4 + 2 * i, text[i]);
}

// Must agree with what PutItem appends, because the room for the choices is worked out with it: 2
// characters give 10 bytes.
std::size_t ItemSize(std::size_t chars) { return 4 + 2 * (chars + 1); }

// "%d) " and the choice text.
std::u16string ChoiceLine(std::size_t n, std::u16string_view text) {
  std::u16string line;
  for (char c : std::to_string(n) + ") ") line.push_back(static_cast<char16_t>(c));
  line += text;
  return line;
}

// A UTF-16 text cut so that no surrogate pair is split.
std::u16string CutWide(std::u16string_view text, std::size_t chars) {
  if (text.size() <= chars) return std::u16string(text);
  // A high surrogate in last place would lose its partner, so the result is then one unit shorter
  // than asked.
  if (chars > 0 && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) --chars;
  return std::u16string(text.substr(0, chars));
}

}  // namespace

// A pattern number of 1 to 9 in the record wins. Otherwise the flag is mapped, so flag 3 gives
// pattern 5; anything else falls back to pattern 0.
int ChooseButtonPattern(const SndMsgRec& rec) {
  const auto btnPtn = static_cast<std::int16_t>(rec.Half(Ofs::BtnPtn));
  if (btnPtn >= 1 && btnPtn <= 9) return btnPtn;
  const DWORD flag = rec.Word(Ofs::MsgBtnFlag);
  if (flag >= 1 && flag <= 10) return kFlagPattern[flag];
  return 0;
}

const ButtonPattern& PatternOf(int pattern) {
  return kPatterns[static_cast<std::size_t>(pattern >= 0 && pattern <= 9 ? pattern : 0)];
}

std::int32_t ButtonReplyWord(BYTE button) {
  switch (button) {
    case Button::Continue:
      return 10000;
    case Button::Delete:
      return 10001;
    case Button::Hold:
      return 10003;
    case Button::Operate:
      return kOperateReply;
    default:
      return 0;
  }
}

// Bytes 0 to 3 hold the buttons, byte 4 the mark of the choice list's own buttons, and byte 8 the
// default button. The default goes by a fixed priority and not by position: Operate, Hold, Delete
// gives Operate. A list with none of the four, such as Acknowledge alone, keeps its first button.
std::array<BYTE, 12> ButtonList(const std::vector<BYTE>& buttons, bool choiceListOwn) {
  std::array<BYTE, 12> list{};
  for (std::size_t i = 0; i < buttons.size() && i < 4; ++i) list[i] = buttons[i];
  if (choiceListOwn) list[4] = 7;
  auto has = [&](BYTE b) { return std::find(buttons.begin(), buttons.end(), b) != buttons.end(); };
  BYTE def = buttons.empty() ? 0 : buttons[0];
  for (BYTE b : {Button::Continue, Button::Operate, Button::Hold, Button::Delete}) {
    if (has(b)) {
      def = b;
      break;
    }
  }
  list[8] = def;
  return list;
}

// Returns the finished record, or an empty vector when a text does not convert, which the caller
// takes as failure. Only the choice texts are shortened to fit the room, so the result can still
// be larger than it.
std::vector<BYTE> BuildSndmRecord(const SenderRecord& record, const SendParams& params, const SndmBuildInput& in,
                                  std::size_t room) {
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  const bool application = rec.Byte(Ofs::AplMsg) & 1;
  const BYTE linkage = rec.Byte(Ofs::MsgKind);
  const ButtonPattern& pattern = PatternOf(in.pattern);
  const std::vector<BYTE> buttons = in.answerWanted ? pattern.buttons : std::vector<BYTE>{Button::Acknowledge};
  const bool choices = in.answerWanted && pattern.choiceList;

  std::vector<BYTE> out(kHead + 12, 0);
  PutLe16(out.data(), 0);
  PutLe16(out.data() + 2, 10);
  out[4] = in.answerWanted ? 0 : 1;
  out[5] = rec.Byte(Ofs::MsgSendMode);
  PutLe16(out.data() + 6, static_cast<WORD>(in.number));
  // Either linkage bit ends up as 0x80: bit 0 counts for a message that wants an answer, bit 1 for
  // a notice.
  out[8] = in.answerWanted ? static_cast<BYTE>((linkage & 0x01) << 7) : static_cast<BYTE>((linkage & 0x02) << 6);
  out[9] = 1;
  out[10] = (application || in.answerWanted) ? 2 : 1;
  // Written low byte first, this sets byte 11 to 0 and byte 12 to 1.
  PutLe16(out.data() + 11, 0x0100);
  out[13] = 0;
  const auto list = ButtonList(buttons);
  std::memcpy(out.data() + kHead, list.data(), list.size());

  // The texts before the page block.
  PutItem(out, kItemProduct, 0, u"Quillstream/NX");
  std::string text = in.text;
  if (text.size() > kTextCutFrom) text = FirstChars(text, kTextChars);
  std::u16string wide;
  if (!ToWide(text, wide)) return {};
  PutItem(out, kItemText, 0, CutWide(wide, kTextWide));

  static constexpr struct {
    DWORD label;
    BYTE button;
    const char* builtIn;
  } kLabels[] = {{Label::Continue, Button::Continue, "続行"},
                 {Label::Operate, Button::Operate, "操作"},
                 {Label::Delete, Button::Delete, "削除"},
                 {Label::Hold, Button::Hold, "保留"}};
  for (const auto& l : kLabels) {
    if (std::find(buttons.begin(), buttons.end(), l.button) == buttons.end()) continue;
    const std::string label = LookupButtonLabel(l.label, record);
    // The label is compared in the ANSI code page, so the built-in one is converted first. An item
    // is written only for a label that differs within the first 16 bytes.
    const std::string builtIn = ktr::Utf8ToAnsi(l.builtIn);
    // A label the file does not give (no install folder) leaves the built-in one.
    if (label.empty() || label.substr(0, kLabelCompare) == builtIn.substr(0, kLabelCompare)) continue;
    std::u16string wideLabel;
    if (!ToWide(label, wideLabel)) return {};
    PutItem(out, kItemButtonLabel, l.button, CutWide(wideLabel, kLabelChars));
  }

  std::u16string printer, document, owner;
  if (!ToWide(params.Printer, printer)) return {};
  if (!ToWide(params.Document, document)) return {};
  if (document.empty()) document = u"無題";
  if (application) {
    if (!ToWide(params.Owner, owner)) return {};
  } else {
    // This name is already UTF-16 in the record, so unlike the application's owner it needs no
    // conversion that could fail.
    const std::u16string_view full = rec.TextView(Ofs::UserName, Width::UserName);
    owner = CutWide(full, kOwnerChars);
  }
  // The job's names: the service's store and message lists read them from
  // behind the page block, where a message that is answered (or an
  // application's) carries them; a notice is pushed without that part, so
  // its names stay in front of it.
  const bool namesBehindPages = out[10] == 2;
  auto putJobItems = [&] {
    PutItem(out, kItemJob, 1, printer);
    PutItem(out, kItemJob, 3, document);
    PutItem(out, kItemJob, 4, owner);
  };
  if (!namesBehindPages) putJobItems();
  const std::size_t pageAt = out.size();
  // The offset counts from its own place at byte 14: a page block at 100 is stored as 86. It can
  // be written only now, when the items in front of the block are complete.
  PutLe16(out.data() + 14, static_cast<WORD>(pageAt - 14));

  out.resize(pageAt + kPageBlock, 0);
  PutLe16(out.data() + pageAt, 2);
  if (in.answerWanted) {
    PutLe32(out.data() + pageAt + 4, rec.Word(Ofs::AllPage));
    PutLe32(out.data() + pageAt + 8, rec.Word(Ofs::StpPage));
  }
  if (namesBehindPages) putJobItems();

  if (choices) {
    // These 12 bytes fill the page block from 28 up to 40, where the count of choices follows.
    const auto own = ButtonList({Button::Continue, Button::Delete, Button::Hold, Button::Choice}, true);
    std::memcpy(out.data() + pageAt + 28, own.data(), own.size());
    std::vector<std::u16string> texts;
    for (std::size_t n = 0; n < kChoiceCount; ++n) {
      const std::u16string_view t =
          rec.TextView(Ofs::ChgPrtName + n * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry);
      // Empty entries are skipped and the rest numbered without gaps: with only the first and
      // third filled, they appear as 1 and 2.
      if (!t.empty()) texts.push_back(CutWide(t, kChoiceChars));
    }
    const std::u16string unchanged = u"（変更しない）";
    auto total = [&]() {
      std::size_t size = out.size() + ItemSize(unchanged.size());
      for (std::size_t n = 0; n < texts.size(); ++n) size += ItemSize(ChoiceLine(n + 1, texts[n]).size());
      return size;
    };
    if (total() > room && !texts.empty()) {
      // Each choice gets the same share of what is left.
      std::size_t fixed = out.size() + ItemSize(unchanged.size());
      for (std::size_t n = 0; n < texts.size(); ++n) fixed += ItemSize(ChoiceLine(n + 1, u"").size());
      const std::size_t left = room > fixed ? room - fixed : 0;
      // A character takes two bytes, hence the second division: 200 bytes left for 4 choices give
      // 25 characters each. What a short text does not use is not passed on to the others. The
      // test for empty texts above keeps the divisor from being zero.
      const std::size_t share = left / texts.size() / 2;
      for (auto& t : texts) t = CutWide(t, share);
    }
    // Counts the "unchanged" entry too, so three choices give 4.
    PutLe16(out.data() + pageAt + 40, static_cast<WORD>(1 + texts.size()));
    PutItem(out, kItemChoices, 0, unchanged);
    for (std::size_t n = 0; n < texts.size(); ++n)
      PutItem(out, kItemChoices, static_cast<BYTE>(n + 1), ChoiceLine(n + 1, texts[n]));
  }
  // The part's length counts itself, as the head's and the buttons' do.
  PutLe16(out.data() + pageAt + 2, static_cast<WORD>(out.size() - (pageAt + 2)));
  return out;
}

// Returns 0 with the message filled, -2 when no destination is usable, and -1 when the record
// cannot be built, the payload exceeds its limit or the wrapping fails. On failure the message
// stays empty.
int BuildSndmRequest(const SenderRecord& record, const SendParams& params, const SndmBuildInput& in,
                     std::vector<BYTE>& message) {
  message.clear();
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  ktr::msg::SndmRequest request;
  ktr::msg::SndmRouting& r = request.routing;
  r.slotWord = in.slotWord;
  r.flags = ktr::msg::kSndmFlagAlways;
  if (in.names) r.flags |= ktr::msg::kSndmFlagNames;
  int reply = in.replyDest;
  int kept = 0;
  for (std::size_t i = 0; i < in.destinations.size(); ++i) {
    // Reply positions count from 1, so 0 can stand for no reply destination.
    const int position = static_cast<int>(i) + 1;
    ktr::msg::SndmDestination d;
    bool ok = !in.destinations[i].empty();
    if (ok && in.names) {
      d.name = ktr::AnsiToWide(in.destinations[i]);
      ok = !d.name.empty();
    } else if (ok) {
      const std::string dotted = HostToAddress(in.destinations[i]);
      ktr::winsock::in_addr a{};
      ok = IsDottedAddress(dotted) && ktr::winsock::inet_pton(ktr::winsock::AF_INET, dotted.c_str(), &a) == 1;
      // The parsed address is in network byte order, while the routing part holds it in host
      // order.
      d.address = ktr::winsock::ntohl(a.s_addr);
    }
    if (!ok) {
      // Left out; a later reply destination moves down with the list, one
      // that is left out itself is no more.
      if (reply == position) reply = 0;
      continue;
    }
    ++kept;
    // The position is renumbered among the kept destinations: if the second of three is dropped, a
    // reply destination of 3 becomes 2.
    if (reply == position) r.replyDestination = static_cast<BYTE>(kept);
    r.destinations.push_back(std::move(d));
  }
  if (r.destinations.empty()) return -2;
  r.several = r.destinations.size() > 1 ? 1 : 0;
  if (r.replyDestination != 0) {
    r.flags |= ktr::msg::kSndmFlagReplyGiven;
    r.receivingHost = in.answerWanted ? in.receivingHost : 0;
    r.owner = ktr::WideToAnsi(rec.TextView(Ofs::UserName, Width::UserName));
    r.owner.resize(ktr::AnsiCutLength(r.owner, ktr::msg::kMaxSndmOwner));
  }
  // The routing part first: the record gets the room that is left.
  request.record.clear();
  // Encoded once with an empty record just to learn its size, so every routing field must be final
  // before this point.
  const std::size_t routingSize = ktr::msg::EncodeSndmPayload(request).size();
  if (routingSize >= kSndmPayloadLimit) return -1;
  request.record = BuildSndmRecord(record, params, in, kSndmPayloadLimit - routingSize);
  if (request.record.empty()) return -1;
  const std::vector<BYTE> payload = ktr::msg::EncodeSndmPayload(request);
  // Checked again because the record may have outgrown the room it was given.
  if (payload.size() > kSndmPayloadLimit) return -1;
  auto built = ktr::msg::BuildMslotMessage(static_cast<WORD>(ktr::msg::MslotCode::Sndm), in.answerWanted ? 0 : 1,
                                           static_cast<WORD>(ktr::msg::MslotClass::SNDMG),
                                           static_cast<WORD>(ktr::msg::MslotClass::SMSGC), payload);
  if (!built) return -1;
  message = std::move(*built);
  return 0;
}

}  // namespace ktr::snd
