// The rules of the client's windows, apart from any toolkit: what the
// message window shows and which buttons it lays out, the operation
// dialog's page, copy and file fields, the message list's paging, the
// panel's has-messages state and the settings dialog's switches. The
// widgets only show what these give and hand the operator's input back.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_records.h"
#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "platform/base/types.h"

namespace zt4kpmsg {

// A copy of a notice record with its texts owned (the record's pointers are cleared).
struct NoticeData {
  KLORPNTC_NOTICE head{};
  std::u16string product, text, printer, document, owner;
  std::vector<std::u16string> choices;  // the output destinations, choice 1 first

  static NoticeData FromRecord(const KLORPNTC_NOTICE& notice);
  bool IsInformation() const { return head.NoticeFlag == 1; }
  // The flag byte whose value 0x80 opens the message window at once (head byte +6).
  bool OpensAtOnce() const { return head.HeadByte6 == 0x80; }
  // The page words: 0 total pages, 1 pages printed, 2 file count, 3 current
  // file, 4 copy count, 5 current copy.
  DWORD TotalPages() const { return head.PageWords[0]; }
  DWORD PagesPrinted() const { return head.PageWords[1]; }
  DWORD FileCount() const { return head.PageWords[2]; }
  DWORD CurrentFile() const { return head.PageWords[3]; }
  DWORD CopyCount() const { return head.PageWords[4]; }
  DWORD CurrentCopy() const { return head.PageWords[5]; }
};

// printf-like helpers for the few formats of the windows.
std::u16string Dec(unsigned long long value);
std::u16string Pad(unsigned value, int width);  // "%0*u"

// "%04u\t%s\r\n\r\n" (or "    \t%s\r\n\r\n" for number 0) and the text with
// every lone line feed made a carriage return and line feed.
std::u16string MessageBody(unsigned number, std::u16string_view head, std::u16string_view text);
// The printer name of a message text: the value of the first line that
// begins with "プリンタ名：" and is not empty, at most 32 characters.
std::optional<std::u16string> PrinterOfText(std::u16string_view text);
// "<base> - <printer>" when the text names a printer, else the base title.
std::u16string TitleWithPrinter(std::u16string_view base, std::u16string_view text);

enum class IconKind { Exclamation, Information, Error };
IconKind IconOf(BYTE classByte);

// The five button slots: a code per slot, 0 for a hidden slot.
struct ButtonSlots {
  std::array<BYTE, 5> codes{};
  int focus = -1;  // the slot of the default code, else the first shown
};
// c codes go to the last c slots (the first 5 - c hidden); a code outside 1
// to 8 is skipped and leaves a slot hidden at the end; with more than five
// codes the first five valid ones are shown. `appendList` adds code 5 when
// fewer than 8 codes are given and the last is not 5.
ButtonSlots LayoutButtons(BYTE count, const BYTE (&codes)[8], BYTE defaultCode, bool appendList);

ReplyRecord PlainReply(BYTE code);

// The operation dialog's fields and checks.
class OperationModel {
 public:
  explicit OperationModel(const NoticeData& notice);

  // Dialog 209 (copies and files) or 203 (pages only).
  bool HasCopiesOrFiles() const { return copyCount_ != 0 || fileCount_ != 0; }
  bool CopyGroupEnabled() const { return copyCount_ >= 2; }
  bool FileGroupEnabled() const { return fileCount_ >= 2; }
  std::u16string PagesPrintedText() const;  // "%u / %u"
  std::u16string CopiesPrintedText() const;
  std::u16string FilesPrintedText() const;
  std::u16string HeaderText() const;        // printer, document and owner lines
  std::vector<std::u16string> Destinations() const;  // "（変更しない）" first

  // Page fields.
  std::u16string AbsoluteText() const { return Dec(absolute_); }
  std::u16string RelativeText() const;
  DWORD Absolute() const { return absolute_; }
  bool PageInvalid() const { return invalidField_ != Field::None; }
  enum class Field { None, Relative, Absolute };
  Field InvalidField() const { return invalidField_; }
  // The up-down moved the absolute page by `delta`.
  void Step(long long delta);
  // The operator edited a field: an entry that is not a whole decimal
  // number, or that makes the absolute page 0 or less, marks the field invalid.
  void EditRelative(std::u16string_view text);
  void EditAbsolute(std::u16string_view text);

  // Copy and file fields as typed (default: current + 1).
  std::u16string CopyText() const { return Dec(currentCopy_ + 1ull); }
  std::u16string FileText() const { return Dec(currentFile_ + 1ull); }

  // The reply for a button, or the text of the box that refuses it (and
  // which field gets the focus).
  struct Outcome {
    std::optional<ReplyRecord> reply;
    std::u16string box;
    enum class Focus { None, Copy, File, Page } focus = Focus::None;
  };
  Outcome Press(BYTE code, std::u16string_view copyText, std::u16string_view fileText, DWORD destination) const;

 private:
  DWORD base_, absolute_;
  DWORD copyCount_, currentCopy_, fileCount_, currentFile_, totalPages_;
  BYTE byte8_;
  Field invalidField_ = Field::None;
  NoticeData notice_;
};

// Parses a whole decimal number (an optional sign, then digits, no blanks).
std::optional<long long> ParseWhole(std::u16string_view text);

// The message list's paging.
struct ListPage {
  DWORD total = 0, count = 0, first = 1;
  static constexpr DWORD kPageSize = 20;
  // "%u ～ %u 件 （ %u 件中 ）"
  std::u16string CountText() const;
  bool PreviousEnabled() const { return first > 1; }
  bool NextEnabled() const { return first + count - 1 < total; }
  // The first position of the previous and next page; none when there is none.
  std::optional<DWORD> PreviousFirst() const;
  std::optional<DWORD> NextFirst() const;
};
// The detail window's arrows step through the list window's items: what
// the list window does for a step up (previous) or down (next).
struct ListStep {
  enum class Kind {
    Select,        // select item `index` of this page (its detail follows)
    PreviousPage,  // load the previous page and select its last item
    NextPage,      // load the next page and select its first item
    Missing,       // an empty list: the detail window is handed a missing detail
    Stay,          // nothing before or after: nothing happens
  } kind = Kind::Stay;
  int index = 0;
};
// `selected`: the selected item of the page, none when nothing is selected.
ListStep StepInList(std::optional<int> selected, const ListPage& page, bool down);
// The detail window's arrows for the detail at `position` (1-based) of `total`.
struct DetailArrows {
  bool previous = false, next = false;
};
DetailArrows DetailArrowsAt(DWORD position, DWORD total);

// "%02u/%02u/%02u %02u:%02u:%02u" of six time bytes.
std::u16string ShortTime(const uint8_t* sixBytes);
// A text without ideographic spaces at either end.
std::u16string TrimIdeographic(std::u16string_view text);

// Rectangles of the screen (left, top, right, bottom), for the panel's placement.
struct ScreenRect {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  LONG Width() const { return right - left; }
  LONG Height() const { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};
// A rectangle that sticks out on the right or bottom of the work area is
// shifted left or up by the excess, then one that sticks out on the left or
// top is shifted right or down; its size is kept.
ScreenRect KeepInside(ScreenRect r, const ScreenRect& area);
// The panel's first place: at the saved placement's left and top corner
// (a valid one: not empty), kept inside the work area; otherwise at the
// bottom right corner of the work area.
ScreenRect PlacePanel(const std::optional<Placement>& saved, LONG width, LONG height, const ScreenRect& area);
// The screen's size changed: left and top scale with it (rounded up), the
// size stays, and the rectangle is kept inside the new work area.
ScreenRect ScaleForDisplay(const ScreenRect& r, LONG oldWidth, LONG oldHeight, LONG newWidth, LONG newHeight,
                           const ScreenRect& area);

// The panel's has-messages state: what the widgets do on a change.
class PanelState {
 public:
  struct Change {
    bool changed = false;
    bool flash = false;  // switching on flashes the window once
  };
  // `onlyDisplayed`: the message list holds nothing but the displayed
  // notice and no server reports messages (switching off needs it).
  Change Set(bool on, bool onlyDisplayed);
  bool On() const { return state_ == 1; }
  std::u16string_view TrayTip() const;

 private:
  int state_ = -1;  // unknown at first, so that the first call applies
};

// The settings dialog's switches over the panel options.
struct SettingsSwitches {
  bool toTray = false, beep = false, autoStart = false, startMinimised = false, listButton = false;
  static SettingsSwitches From(const PanelOptions& options);
  // Bits 0 to 3 of QSMsgPanel and bit 0 of QSMsgButton from the switches;
  // the other bits are kept.
  PanelOptions Apply(const PanelOptions& options) const;
};

// The help topic of a control for context help; 0 when it has none.
DWORD HelpTopicOf(DWORD controlId);

}  // namespace zt4kpmsg
