// Operator message texts: the message-text file and its three lists shared by
// the ports of a monitor, the assembly of a message's main and class texts,
// the labels of the button-name file and the text of a warning notice.
//
// Every text here is ANSI (code page 932) bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/monitor.h"

namespace ktr::mon {

// ---- the lists ----------------------------------------------------------------

struct MsgItem {
  std::uint8_t Letter = 0;  // 0: unused
  std::uint16_t Number = 0;
};

struct MsgEntry {
  std::int32_t MsgNo = 0;
  std::array<char, 8> DetailLetters{};
  std::array<char, 8> PadLetters{};
  std::array<MsgItem, 8> Items{};
  std::string Text;
};

// A pad or an extension section.
struct PadEntry {
  std::uint8_t Letter = 0;
  std::int32_t Number = 0;
  std::string Text;
};
using ExtEntry = PadEntry;

inline constexpr std::size_t kMsgEntryBase = 64;
inline constexpr std::size_t kPadEntryBase = 16;
// Longest text a section keeps.
inline constexpr std::size_t kSectionTextMax = 2047;
inline constexpr std::size_t kUnlimitedRoom = static_cast<std::size_t>(-1);

// The three lists with the room each has left (an entry is stored only when
// it fits; the room then shrinks by its size rounded up to 8 bytes).
struct MsgTextLists {
  std::vector<MsgEntry> MsgList;
  std::vector<PadEntry> PadList;
  std::vector<ExtEntry> ExtList;
  std::size_t MsgRoom = kUnlimitedRoom;
  std::size_t PadRoom = kUnlimitedRoom;
  std::size_t ExtRoom = kUnlimitedRoom;
};

// Kinds of a section: a message ("[1000]"), a pad text (a letter and
// digits), an extension ("X" and digits).
enum class SectionKind { None, Message, Pad, Extension };

struct ParseTarget {
  MsgTextLists* Lists = nullptr;
  // out: the stored entry's size (before rounding) and kind.
  std::size_t StoredSize = 0;
  SectionKind StoredKind = SectionKind::None;
};

// Reads the next section of `text`. True with one section stored in its list
// and *consumed the bytes up to and with its closing quote; false at the end
// of the text, at a section cut off by the end, or when its list has no room.
bool ParseMsgSection(std::string_view text, ParseTarget& target, std::size_t* consumed);

// Parses a whole message-text file into `lists` (in file order) until the
// first section that is not stored.
void ParseMsgFile(std::string_view text, MsgTextLists& lists);

// The message-text file of a port kind: "KTRMSG.INI" for kind 4, else "KTRMSG2.INI".
std::u16string_view MsgFileName(WORD portKind);

// The product folder ("PathName" of the KTRMNNTS key), 0 or the registry error.
DWORD ReadProductPath(std::u16string& folder);

// Loads the monitor's message-text file into the shared lists of `share`
// (its MsgList, which holds the message, pad and extension lists). 0, or the
// Windows error of the failing step (lists empty).
DWORD LoadMsgFile(MonShareInfo& share, WORD portKind);
// Releases the shared lists (with the last port).
void FreeMsgLists(MonShareInfo& share);
const MsgTextLists* SharedMsgLists(const MonShareInfo& share);

// The monitor's first port: the message texts and the error maps loaded into
// the shared information, each failure reported as event 1001
// ("MSGERR OPENFALT %d", "ERRMAP FALT %d-%x"); the port is set up anyway.
void LoadSharedTexts(MonShareInfo& share, WORD portKind);
// The last port: both released.
void FreeSharedTexts(MonShareInfo& share);

// ---- load parameters ----------------------------------------------------------

// The port kind engine's texts for a message are the LoadParamArea of the
// port (monitor.h).

// ---- assembly ----------------------------------------------------------------------

// Fills MsgText and MsgText2 of the port's record.
void GetMsgText(PortInfo* port);
void BuildMsgText(SndMsgRec& rec, const MsgTextLists* lists, std::u16string_view msgFilePath, PortInfo* port);
// Removes every "%s" from the ninth on.
void CutExtraPlaceholders(std::string& text);
void ExpandMsgItems(PortInfo* port, const MsgTextLists* lists, const std::array<MsgItem, 8>& items,
                    const MsgTextLists* portFile, std::string& text, std::size_t room);
void AddMsgDetail(const SndMsgRec& rec, std::string& text, std::size_t room, const std::array<char, 8>& letters);

// The fallback text of a message without its section (ANSI, without LF).
const std::string& MsgFallbackText();

// ---- labels ---------------------------------------------------------------------------

struct NoticeLineValues {
  std::string Owner;           // at most 111 bytes
  std::string PrinterDisplay;  // at most 255 bytes
  std::string Document;        // at most 255 bytes
};

// Label codes.
inline constexpr DWORD kLabelTerminal = 0x20;
inline constexpr DWORD kLabelPrinter = 0x30;
inline constexpr DWORD kLabelDocument = 0x40;
inline constexpr DWORD kLabelOwner = 0x60;

// Appends the label of `code` (and for 0x20, 0x30, 0x40, 0x60 its value and an LF).
void GetBtnName(DWORD code, const SndMsgRec& rec, std::string& out, const NoticeLineValues* values);

// The text of a warning status notice: the message text and the printer,
// document and owner lines, every "%" doubled (at most 2,047 bytes).
void MakeWarnNoticeText(PortInfo* port, char* output /* 2,048 bytes */);

}  // namespace ktr::mon
