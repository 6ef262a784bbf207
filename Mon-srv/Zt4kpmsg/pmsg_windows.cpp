/*
 * Turns notice records, typed field texts and option bits into plain values: strings, button
 * codes, reply records and rectangles. A notice comes in through NoticeData::FromRecord, which
 * takes over its texts, so an OperationModel built from it no longer needs the record. Edits then
 * move that model's absolute page, and Press combines page, copy, file and destination into a
 * reply or the text that refuses it. The free functions depend on their arguments alone; lasting
 * state sits in OperationModel and PanelState. Nothing here locks, so a caller that shares one of
 * these objects between threads must guard it.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_windows.h"

#include <climits>
#include <cstdio>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg {
namespace {

// A null pointer gives an empty string. Otherwise units are copied up to the terminating zero,
// which the record must supply because no length bounds the loop.
std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

constexpr long long kMaxPage = 2147483647;

std::u16string Format(const char* format, unsigned a, unsigned b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return Utf16(buf);
}

}  // namespace

NoticeData NoticeData::FromRecord(const KLORPNTC_NOTICE& n) {
  NoticeData d;
  d.head = n;
  d.product = Str(n.Product);
  d.text = Str(n.Text);
  d.printer = Str(n.Printer);
  d.document = Str(n.Document);
  d.owner = Str(n.Owner);
  // At most eight choices are taken, whatever the record counts. A null choice is kept as an empty
  // string, so later choices do not change their number.
  for (uint32_t i = 0; i < n.ChoiceCount && i < 8; ++i) d.choices.push_back(Str(n.Choices[i]));
  // The copied pointers still lead into the caller's record. Clearing them makes the owned strings
  // the one source of the texts once that record is gone.
  d.head.Product = d.head.Text = d.head.Printer = d.head.Document = d.head.Owner = nullptr;
  d.head.Reserved2 = nullptr;
  for (auto& c : d.head.Choices) c = nullptr;
  return d;
}

std::u16string Dec(unsigned long long value) { return Utf16(std::to_string(value)); }

// The width is a minimum: Pad(20, 4) gives "0020", while Pad(12345, 4) keeps all five digits.
std::u16string Pad(unsigned value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*u", width, value);
  return Utf16(buf);
}

std::u16string MessageBody(unsigned number, std::u16string_view head, std::u16string_view text) {
  std::u16string out = number == 0 ? u"    " : Pad(number, 4);
  out += u'\t';
  out += head;
  out += u"\r\n\r\n";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The test looks back in the input, not in the output, so "a\n\nb" gets a carriage return
    // before both feeds and an existing "\r\n" passes unchanged.
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) out += u'\r';
    out += text[i];
  }
  return out;
}

std::optional<std::u16string> PrinterOfText(std::u16string_view text) {
  std::size_t at = 0;
  // `at` may equal the size when the text ends in a line feed. The last line is then empty and the
  // search ends there; substr would throw for a larger start.
  while (at <= text.size()) {
    const std::size_t end = text.find(u'\n', at);
    std::u16string_view line = text.substr(at, end == std::u16string_view::npos ? std::u16string_view::npos : end - at);
    // Without this a label followed by just a carriage return would count as a printer name, and
    // real names would carry the return into the title.
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    if (line.starts_with(kPrinterNameLabel)) {
      std::u16string_view value = line.substr(kPrinterNameLabel.size());
      if (!value.empty()) return std::u16string(value.substr(0, 32));
    }
    if (end == std::u16string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::u16string TitleWithPrinter(std::u16string_view base, std::u16string_view text) {
  std::u16string title(base);
  if (const auto printer = PrinterOfText(text)) title += u" - " + *printer;
  return title;
}

IconKind IconOf(BYTE classByte) {
  if (classByte == 2) return IconKind::Exclamation;
  if (classByte == 3 || classByte == 4) return IconKind::Information;
  return IconKind::Error;
}

// Codes {1, 4, 3} with default 4 fill slots 2 to 4, giving {0, 0, 1, 4, 3} and focus 3. With
// `appendList` they become four codes from slot 1: {0, 1, 4, 3, 5} and focus 2.
ButtonSlots LayoutButtons(BYTE count, const BYTE (&codes)[8], BYTE defaultCode, bool appendList) {
  std::vector<BYTE> given(codes, codes + std::min<BYTE>(count, 8));
  if (appendList && given.size() < 8 && (given.empty() || given.back() != 5)) given.push_back(5);
  ButtonSlots slots;
  // The comparison comes first because the subtraction is unsigned and would wrap for more than
  // five codes.
  std::size_t slot = given.size() >= 5 ? 0 : 5 - given.size();
  for (BYTE code : given) {
    if (slot >= slots.codes.size()) break;
    // A skipped code does not advance the slot: {1, 9, 3} starts at slot 2 and ends as {0, 0, 1,
    // 3, 0}.
    if (code < 1 || code > 8) continue;
    slots.codes[slot++] = code;
  }
  for (std::size_t i = 0; i < slots.codes.size(); ++i) {
    if (slots.codes[i] == 0) continue;
    // The first shown slot is a provisional focus, replaced if the default code turns up further
    // on. Hidden slots are passed over, so a default of 0 matches nothing.
    if (slots.focus < 0) slots.focus = static_cast<int>(i);
    if (slots.codes[i] == defaultCode) {
      slots.focus = static_cast<int>(i);
      break;
    }
  }
  return slots;
}

// Form 1 carries the button alone; the form with page, copy and file comes from
// OperationModel::Press.
ReplyRecord PlainReply(BYTE code) {
  ReplyRecord r;
  r.form = 1;
  r.button = code;
  return r;
}

std::optional<long long> ParseWhole(std::u16string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Catches both an empty text and a sign with no digits after it.
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    value = value * 10 + (text[i] - u'0');
    // Checking after each digit keeps the value below 10^12, so the multiplication cannot overflow
    // however long the text is. 99999999999 still passes, and leading zeros do no harm.
    if (value > 99999999999LL) return std::nullopt;  // longer than the fields take
  }
  return negative ? -value : value;
}

// The page proposed is the one after the last printed: 12 printed gives 13. The sum is made in
// long long so that a full DWORD cannot wrap to 0 before the cap applies.
OperationModel::OperationModel(const NoticeData& n)
    : base_(n.PagesPrinted()),
      absolute_(static_cast<DWORD>(std::min<long long>(n.PagesPrinted() + 1ll, kMaxPage))),
      copyCount_(n.CopyCount()),
      currentCopy_(n.CurrentCopy()),
      fileCount_(n.FileCount()),
      currentFile_(n.CurrentFile()),
      totalPages_(n.TotalPages()),
      byte8_(n.head.HeadByte8),
      notice_(n) {}

std::u16string OperationModel::PagesPrintedText() const { return Format("%u / %u", base_, totalPages_); }
std::u16string OperationModel::CopiesPrintedText() const { return Format("%u / %u", currentCopy_, copyCount_); }
std::u16string OperationModel::FilesPrintedText() const { return Format("%u / %u", currentFile_, fileCount_); }

std::u16string OperationModel::HeaderText() const {
  return u"プリンタ名：" + notice_.printer + u"\r\n文書名　　：" + notice_.document + u"\r\n所有者　　：" +
         notice_.owner + u"\r\n";
}

std::vector<std::u16string> OperationModel::Destinations() const {
  // The leading entry shifts the choices by one, so a choice's list index equals its number.
  std::vector<std::u16string> out{std::u16string(kNoChange)};
  out.insert(out.end(), notice_.choices.begin(), notice_.choices.end());
  return out;
}

std::u16string OperationModel::RelativeText() const {
  // Widened before subtracting so that going back gives a negative number: with 12 pages printed,
  // page 10 shows "-2", page 12 "0" and page 13 "+1".
  const long long relative = static_cast<long long>(absolute_) - base_;
  return relative > 0 ? u"+" + Dec(static_cast<unsigned long long>(relative)) : Utf16(std::to_string(relative));
}

void OperationModel::Step(long long delta) {
  long long next = static_cast<long long>(absolute_) + delta;
  if (next > kMaxPage) next = delta < 0 ? 1 : kMaxPage;
  // Stepping down from page 1 stays at 1. The result is in range, which is why a mark left by a
  // bad entry can be cleared below.
  if (next <= 0) next = 1;
  absolute_ = static_cast<DWORD>(next);
  invalidField_ = Field::None;
}

// The entry counts from the pages printed: with 12 printed, "-11" gives page 1 and "-12" is
// refused. A refused entry leaves the last good page in place and sets just the mark; a good entry
// in either page field clears it.
void OperationModel::EditRelative(std::u16string_view text) {
  const auto value = ParseWhole(text);
  const long long absolute = value ? static_cast<long long>(base_) + *value : 0;
  if (!value || absolute <= 0 || absolute > kMaxPage) {
    invalidField_ = Field::Relative;
    return;
  }
  invalidField_ = Field::None;
  absolute_ = static_cast<DWORD>(absolute);
}

void OperationModel::EditAbsolute(std::u16string_view text) {
  const auto value = ParseWhole(text);
  if (!value || *value <= 0 || *value > kMaxPage) {
    invalidField_ = Field::Absolute;
    return;
  }
  invalidField_ = Field::None;
  absolute_ = static_cast<DWORD>(*value);
}

OperationModel::Outcome OperationModel::Press(BYTE code, std::u16string_view copyText, std::u16string_view fileText,
                                              DWORD destination) const {
  Outcome out;
  // These defaults stand when a field's text is not a number: at copy 2 of 5, "abc" gives copy 3.
  // With a count of 0 the text is not even read.
  long long copy = currentCopy_ + 1ll, file = currentFile_ + 1ll;
  if (copyCount_ != 0)
    if (const auto v = ParseWhole(copyText)) copy = *v;
  if (fileCount_ != 0)
    if (const auto v = ParseWhole(fileText)) file = *v;
  // Continue, test print and, unless `byte8_` is 1, hold are checked; other buttons send the
  // fields unchecked.
  const bool checked = code == 1 || code == 6 || (code == 4 && byte8_ != 1);
  if (checked) {
    auto range = [](std::u16string_view format, DWORD count) {
      std::u16string text(format);
      text.replace(text.find(u"%u"), 2, Dec(count));
      return text;
    };
    // Copy, file and page are tested in this order and the first failure wins, so one box and one
    // focus come back. Counts of 0 and 1 are not tested, matching the groups that are enabled from
    // 2.
    if (copyCount_ > 1 && (copy < 1 || copy > copyCount_)) {
      out.box = range(kCopyRangeFormat, copyCount_);
      out.focus = Outcome::Focus::Copy;
      return out;
    }
    if (fileCount_ > 1 && (file < 1 || file > fileCount_)) {
      out.box = range(kFileRangeFormat, fileCount_);
      out.focus = Outcome::Focus::File;
      return out;
    }
    // The mark is asked, not the page, because `absolute_` still holds the last good value after a
    // bad entry.
    if (PageInvalid()) {
      out.box = std::u16string(kPageRangeText);
      out.focus = Outcome::Focus::Page;
      return out;
    }
  }
  ReplyRecord r;
  r.form = 2;
  r.button = code;
  r.withParameters = 1;
  r.page = absolute_;
  r.copy = static_cast<DWORD>(copy);
  r.file = static_cast<DWORD>(file);
  r.destination = destination;
  out.reply = r;
  return out;
}

std::u16string ListPage::CountText() const {
  // An empty first page reads "0 ～ 0"; first 21 with 20 items reads "21 ～ 40".
  const DWORD from = count == 0 ? first - 1 : first;
  const DWORD to = first + count - 1;
  return Dec(from) + u" ～ " + Dec(to) + u" 件 （ " + Dec(total) + u" 件中 ）";
}

std::optional<DWORD> ListPage::PreviousFirst() const {
  if (first <= kPageSize) return std::nullopt;
  return first - kPageSize;
}

std::optional<DWORD> ListPage::NextFirst() const {
  // With 45 messages, the page from 21 leads to 41, and the page from 41 has no successor.
  if (total < first + kPageSize) return std::nullopt;
  return first + kPageSize;
}

std::u16string ShortTime(const uint8_t* t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%02u %02u:%02u:%02u", t[0], t[1], t[2], t[3], t[4], t[5]);
  return Utf16(buf);
}

std::u16string TrimIdeographic(std::u16string_view text) {
  while (!text.empty() && text.front() == u'\x3000') text.remove_prefix(1);
  while (!text.empty() && text.back() == u'\x3000') text.remove_suffix(1);
  return std::u16string(text);
}

// The first call applies whatever it says, since the state starts at -1. After that, repeating a
// state reports no change, and switching off is ignored unless `onlyDisplayed` holds.
PanelState::Change PanelState::Set(bool on, bool onlyDisplayed) {
  if (on && state_ != 1) {
    state_ = 1;
    return {true, true};
  }
  if (!on && state_ != 0 && (onlyDisplayed || state_ == -1)) {
    state_ = 0;
    return {true, false};
  }
  return {};
}

std::u16string_view PanelState::TrayTip() const { return On() ? kTipWithMessages : kTipNoMessages; }

SettingsSwitches SettingsSwitches::From(const PanelOptions& o) {
  return {(o.panel & kPanelToTray) != 0, (o.panel & kPanelBeep) != 0, (o.panel & kPanelAutoStart) != 0,
          (o.panel & kPanelAutoMinimised) != 0, (o.button & kButtonShowList) != 0};
}

PanelOptions SettingsSwitches::Apply(const PanelOptions& o) const {
  PanelOptions out = o;
  // The four bits are cleared first, or a switch turned off would keep its old bit.
  out.panel &= ~0xFu;
  out.panel |= (toTray ? kPanelToTray : 0) | (beep ? kPanelBeep : 0) | (autoStart ? kPanelAutoStart : 0) |
               (startMinimised ? kPanelAutoMinimised : 0);
  out.button = (o.button & ~kButtonShowList) | (listButton ? kButtonShowList : 0);
  return out;
}

ListStep StepInList(std::optional<int> selected, const ListPage& page, bool down) {
  const int count = static_cast<int>(page.count);
  if (count <= 0) return {ListStep::Kind::Missing, 0};
  // An index outside the page counts as no selection. Down then picks the second item if there is
  // one, as though the first had been selected.
  if (!selected || *selected < 0 || *selected >= count) return {ListStep::Kind::Select, down && count > 1 ? 1 : 0};
  if (!down) {
    if (*selected > 0) return {ListStep::Kind::Select, *selected - 1};
    if (page.PreviousFirst()) return {ListStep::Kind::PreviousPage, 0};
    return {};
  }
  if (*selected + 1 < count) return {ListStep::Kind::Select, *selected + 1};
  if (page.NextFirst()) return {ListStep::Kind::NextPage, 0};
  return {};
}

DetailArrows DetailArrowsAt(DWORD position, DWORD total) { return {position > 1, position < total}; }

// Left and top come last so that they win when the rectangle is larger than the area: 50 to 170 in
// an area of 0 to 100 moves to -20 to 100, then to 0 to 120.
ScreenRect KeepInside(ScreenRect r, const ScreenRect& area) {
  auto shift = [&r](LONG dx, LONG dy) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
  };
  if (r.right > area.right) shift(area.right - r.right, 0);
  if (r.bottom > area.bottom) shift(0, area.bottom - r.bottom);
  if (r.left < area.left) shift(area.left - r.left, 0);
  if (r.top < area.top) shift(0, area.top - r.top);
  return r;
}

ScreenRect PlacePanel(const std::optional<Placement>& saved, LONG width, LONG height, const ScreenRect& area) {
  // The saved size serves just to tell a usable placement; the panel gets the width and height
  // passed in.
  if (saved && saved->right > saved->left && saved->bottom > saved->top)
    return KeepInside({saved->left, saved->top, saved->left + width, saved->top + height}, area);
  return {area.right - width, area.bottom - height, area.right, area.bottom};
}

ScreenRect ScaleForDisplay(const ScreenRect& r, LONG oldWidth, LONG oldHeight, LONG newWidth, LONG newHeight,
                           const ScreenRect& area) {
  auto scale = [](LONG v, LONG to, LONG from) {
    if (from <= 0) return v;
    const long long num = static_cast<long long>(v) * to;
    // Rounded up: the division truncates, which is already upwards below zero.
    long long q = num / from;
    // From width 1024 to 1280, 101 gives 126.25 and becomes 127, while -101 becomes -126. An old
    // size of 0 or less leaves the value unscaled.
    if (num % from != 0 && num > 0) ++q;
    return static_cast<LONG>(q);
  };
  const LONG left = scale(r.left, newWidth, oldWidth), top = scale(r.top, newHeight, oldHeight);
  return KeepInside({left, top, left + r.Width(), top + r.Height()}, area);
}

DWORD HelpTopicOf(DWORD id) {
  switch (id) {
    case 1401: return 420;
    case 1402: return 421;
    case 1403: return 422;
    case 1404: return 423;
    case 1405: case 1406: return 424;
    case 1407: return 440;
    case 1408: return 441;
    case 1602: return 460;
    case 1601: return 461;
    case 1603: case 1604: return 481;
    case 1605: return 482;
    case 1606: case 1607: return 483;
    case 1608: return 484;
    case 1107: case 1108: return 327;
    default: return 0;
  }
}

}  // namespace zt4kpmsg
