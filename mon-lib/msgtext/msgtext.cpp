// Operator message texts (see msgtext.h).
#include "mon-lib/handles.h"
#include "mon-lib/msgtext/msgtext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "mon-lib/events.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/spooler/winspool.h"

namespace ktr::mon {
namespace {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

constexpr char16_t kTextsProductKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion";
// The size is in bytes, so it covers 260 UTF-16 units of the path.
constexpr DWORD kPathNameMaxBytes = 520;
// Windows paths of the system hold at most 260 characters with the terminator.
constexpr std::size_t kMaxPathChars = 259;
// ERROR_FILENAME_EXCED_RANGE: the product folder is too long for a file path.
constexpr DWORD kPathTooLong = 206;
// Upper limit of the waits in milliseconds, handed to OpenSharedRetry for one file.
constexpr DWORD kMsgFileRetryTotalMs = 30000;

constexpr std::size_t kMainRoom = Width::MsgText;    // 2,048
constexpr std::size_t kClassRoom = Width::MsgText2;  // 512
// Both limits count ANSI bytes, not characters: the first bounds one pad text put into a "%s"
// place, the second the whole detail block of a message.
constexpr std::size_t kPadSlotMax = 127;
constexpr std::size_t kDetailPartMax = 511;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t Round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Index just past the line end at or after i (or n).
std::size_t SkipLine(std::string_view t, std::size_t i) {
  while (i < t.size() && t[i] != '\n') ++i;
  return i < t.size() ? i + 1 : i;
}

// The cache key is the pointer, not the characters, so callers must pass string literals or other
// storage that never changes. Map nodes do not move, so a returned reference stays valid as more
// texts are added, until the thread ends.
const std::string& Ansi(const char* utf8) {
  // The built-in texts, converted once each.
  static thread_local std::map<const char*, std::string> cache;
  auto it = cache.find(utf8);
  if (it == cache.end()) it = cache.emplace(utf8, Utf8ToAnsi(utf8)).first;
  return it->second;
}

// Appends `add` to `text` so that the text keeps at most `maxLen` bytes,
// never splitting a double-byte character.
void AppendBounded(std::string& text, std::string_view add, std::size_t maxLen) {
  // Without this test a text already past the limit would make maxLen - text.size() wrap round to
  // a huge length.
  if (text.size() >= maxLen) return;
  text.append(add.substr(0, AnsiCutLength(add, maxLen - text.size())));
}

std::string CutAnsi(std::string_view s, std::size_t maxLen) { return std::string(s.substr(0, AnsiCutLength(s, maxLen))); }

// Reads a whole shared file with the sharing-violation retries of the message texts.
DWORD ReadSharedFile(std::u16string_view windowsPath, DWORD totalMs, std::string& out) {
  SharedFile file;
  DWORD r = OpenSharedRetry(file, MapWindowsPath(windowsPath), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                            kShareRetryIntervalMs, totalMs);
  if (r != ERROR_SUCCESS) return r;
  ULONGLONG size = 0;
  if ((r = file.Size(size)) != ERROR_SUCCESS) return r;
  if (size > 0x7FFFFFFFull) return ERROR_NOT_ENOUGH_MEMORY;
  try {
    out.assign(static_cast<std::size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::size_t got = 0;
  // One read may deliver less than was asked for, so reading goes on until the buffer is full. A
  // read of 0 bytes means the file ended sooner than its size said, and the resize below drops the
  // unread tail.
  while (got < out.size()) {
    DWORD n = 0;
    r = file.Read(std::as_writable_bytes(std::span(out.data() + got, out.size() - got)), n);
    if (r != ERROR_SUCCESS) {
      out.clear();
      return r;
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return ERROR_SUCCESS;
}

// A template with its "%s" places filled from `slots` (empty texts without
// slots) and "%%" made "%"; other "%" sequences stay as they are.
std::string FormatTemplate(std::string_view tmpl, const std::array<std::string, 8>* slots, std::size_t maxLen) {
  // With the first slot "A", "%s-%%-%d" becomes "A-%-%d". A place beyond the eighth, or with no
  // slots given, yields nothing. The length limit is applied once, to the finished text.
  std::string out;
  std::size_t slot = 0;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      if (slots && slot < slots->size()) out += (*slots)[slot];
      ++slot;
      i += 2;
    } else if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out += '%';
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return CutAnsi(out, maxLen);
}

// Searches in list order, so the first of several entries with the same number is returned. The
// pointer goes into the vector and holds only while the list is unchanged.
const MsgEntry* FindMsg(const std::vector<MsgEntry>& list, std::int32_t no) {
  for (const MsgEntry& e : list)
    if (e.MsgNo == no) return &e;
  return nullptr;
}

// The caller passes the letter already in upper case; the stored letter is raised here, because
// the parser keeps it as written in the file.
const PadEntry* FindPad(const std::vector<PadEntry>& list, char upperLetter, std::int32_t number) {
  for (const PadEntry& e : list)
    if (Upper(static_cast<char>(e.Letter)) == upperLetter && e.Number == number) return &e;
  return nullptr;
}

// At most width - 1 bytes are copied, so the last byte of the field stays as Clear left it and the
// text cannot run into the next field.
void WriteAnsiField(SndMsgRec& rec, std::size_t offset, std::size_t width, std::string_view text) {
  rec.Clear(offset, width);
  const std::size_t n = AnsiCutLength(text, width - 1);
  std::memcpy(rec.Bytes + offset, text.data(), n);
}

std::array<char, 8> UpperLetters(const std::array<char, 8>& letters) {
  std::array<char, 8> u{};
  for (std::size_t i = 0; i < letters.size(); ++i) u[i] = Upper(letters[i]);
  return u;
}

// Letters are stored from index 0 on and a zero ends them, so the first one tells whether there
// are any.
bool HasLetters(const std::array<char, 8>& letters) { return letters[0] != '\0'; }

// The install folder's Windows path (ANSI), false when it cannot be read.
bool ReadInstallFolder(std::string& folder) {
  RegKey key;
  if (key.OpenA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, KEY_QUERY_VALUE) != 0) return false;
  char buf[kMaxPathChars + 2] = {};
  DWORD type = 0;
  // The query gets one byte less than the buffer holds. A registry string may be stored without a
  // terminator, and the last byte then still ends it.
  DWORD size = sizeof(buf) - 1;
  const LSTATUS r = RegQueryValueExA(key.get(), ktr::kInstallDirectoryValue, nullptr, &type,
                                     reinterpret_cast<BYTE*>(buf), &size);
  if (r != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  folder.assign(buf, strnlen(buf, sizeof(buf)));
  return true;
}

// An empty result with *folderRead false means that no label file can be asked for. Callers test
// the flag, not the path.
std::string BtnNameFilePathAnsi(bool* folderRead) {
  std::string folder;
  *folderRead = ReadInstallFolder(folder);
  if (!*folderRead) return {};
  std::string path = folder + "\\ktrbtnnm.ini";
  // A folder too long for the path counts as a failed read.
  if (AnsiToWide(path).size() > kMaxPathChars) {
    *folderRead = false;
    return {};
  }
  return path;
}

// Size is the buffer size given to the profile call and includes the terminator, so a row with 20
// yields at most 19 bytes of label and a row with 2 a single byte.
struct BtnLabelRow {
  DWORD Code;
  const char* Section;
  const char* Key;
  const char* Label;  // UTF-8 here, ANSI when used
  DWORD Size;
};

// The first row also serves a code that is not in the table, so its place matters. Section and Key
// say where the label file can replace the built-in label.
constexpr BtnLabelRow kBtnLabelTable[] = {
    {0x20, "15", "15", "管理端末  ：", 20}, {0x30, "12", "12", "プリンタ名：", 20},
    {0x40, "13", "13", "文書名    ：", 20},   {0x60, "14", "14", "所有者    ：", 20},
    {0x100, "1", "1", "続行", 14},            {0x110, "2", "2", "操作", 14},
    {0x120, "3", "3", "削除", 14},            {0x130, "4", "4", "保留", 14},
    {0x101, "1", "SC", "C", 2},               {0x111, "2", "SC", "E", 2},
    {0x121, "3", "SC", "D", 2},               {0x131, "4", "SC", "H", 2},
};

// Only the low byte of the field counts, and a record without the detail part gives mode 0, which
// selects the plain printer name.
DWORD NameModeOf(const SndMsgRec& rec) { return rec.HasDetail() ? (rec.Word(Ofs::NameMode) & 0xFF) : 0; }

}  // namespace

// ---- the file -----------------------------------------------------------------

bool ParseMsgSection(std::string_view text, ParseTarget& target, std::size_t* consumed) {
  // Each call stores at most one section. *consumed stays 0 unless a section was stored, so a
  // caller must not advance after false.
  if (consumed) *consumed = 0;
  target.StoredSize = 0;
  target.StoredKind = SectionKind::None;
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) return false;
    // Anything outside a section that does not begin with "[" is skipped to the line end. This
    // also passes over the rest of a line after a closing quote.
    if (text[i] != '[') {
      i = SkipLine(text, i);
      continue;
    }
    ++i;
    // The head: digits (a message), or one letter and digits (X: an
    // extension, any other letter: a pad text); blanks inside are skipped.
    SectionKind kind = SectionKind::None;
    char letter = 0;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    bool bad = false;
    bool closed = false;
    while (i < n) {
      const char c = text[i];
      if (c == ']') {
        closed = true;
        ++i;
        break;
      }
      if (IsBlank(c)) {
        ++i;
        continue;
      }
      if (IsDigit(c)) {
        if (kind == SectionKind::None) kind = SectionKind::Message;
        // Digits past this count are still counted but no longer change the value. The arithmetic
        // is unsigned, so a long number wraps modulo 2^32 instead of overflowing a signed type.
        const std::size_t keep = kind == SectionKind::Message ? 32 : 31;
        if (digits < keep) value = value * 10u + static_cast<std::uint32_t>(c - '0');
        ++digits;
      } else if (IsLetter(c) && kind == SectionKind::None) {
        letter = c;
        kind = (c == 'X' || c == 'x') ? SectionKind::Extension : SectionKind::Pad;
      } else {
        // A letter after the first digit, a second letter or any other sign spoils the head: "[A
        // 12]" is pad A number 12, while "[12A]" is refused.
        bad = true;
        break;
      }
      ++i;
    }
    if (!closed && !bad) return false;  // cut off by the end
    // A spoiled or numberless head costs only the rest of its line, and the search for a "[" goes
    // on. A head cut off by the end of the text stops the parse instead.
    if (bad || kind == SectionKind::None || digits == 0) {
      i = SkipLine(text, i);
      continue;
    }

    // The field line, up to the opening quote.
    MsgEntry msg;
    msg.MsgNo = static_cast<std::int32_t>(value);
    int field = 0;
    std::size_t fieldLen = 0;
    std::size_t item = 0;
    std::uint32_t itemNumber = 0;
    std::size_t itemDigits = 0;
    // Stores the collected number if the current item has a letter. An empty place between two
    // dashes therefore uses up no item, but the digit state is reset either way.
    auto closeItem = [&] {
      if (item < msg.Items.size() && msg.Items[item].Letter != 0) {
        msg.Items[item].Number = static_cast<std::uint16_t>(itemNumber);
        ++item;
      }
      itemNumber = 0;
      itemDigits = 0;
    };
    // Commas separate the fields. For a message line S,AB,,X12-X3," the detail letter is S, the
    // pad letters are A and B, the third field is ignored and the items are X 12 and X 3. For pads
    // and extensions everything up to the quote is passed over.
    while (i < n && text[i] != '"') {
      const char c = text[i++];
      if (kind != SectionKind::Message || IsBlank(c)) continue;
      if (c == ',') {
        if (field == 3) closeItem();
        ++field;
        fieldLen = 0;
        continue;
      }
      switch (field) {
        case 0:
          // Letters beyond the eighth are dropped; the length still counts on, so they cannot
          // overwrite earlier ones.
          if (fieldLen < 8) msg.DetailLetters[fieldLen] = c;
          ++fieldLen;
          break;
        case 1:
          if (fieldLen < 8) msg.PadLetters[fieldLen] = c;
          ++fieldLen;
          break;
        case 3:
          if (c == '-') {
            closeItem();
          } else if (IsLetter(c)) {
            if (item < msg.Items.size() && msg.Items[item].Letter == 0)
              msg.Items[item].Letter = static_cast<std::uint8_t>(c);
          } else if (IsDigit(c)) {
            if (itemDigits < 31) itemNumber = itemNumber * 10u + static_cast<std::uint32_t>(c - '0');
            ++itemDigits;
          }
          break;
        default:
          break;  // the unused field and any further fields
      }
    }
    if (i >= n) return false;
    ++i;

    // The text, up to the closing quote.
    std::string body;
    while (i < n && text[i] != '"') {
      const char c = text[i++];
      // Dropping CR turns CR LF into LF, and it also puts a backslash at the line end directly
      // before the LF, which the continuation test below depends on.
      if (c == '\r') continue;
      if (c == '\n' && !body.empty() && body.back() == '\\') {
        body.pop_back();  // a line continuation
        continue;
      }
      // Text beyond the limit is discarded, but the scan still runs to the closing quote so that
      // the next section is found.
      if (body.size() < kSectionTextMax) body += c;
    }
    if (i >= n) return false;
    ++i;

    MsgTextLists& lists = *target.Lists;
    std::size_t* room = kind == SectionKind::Message ? &lists.MsgRoom : kind == SectionKind::Pad ? &lists.PadRoom : &lists.ExtRoom;
    const std::size_t size = (kind == SectionKind::Message ? kMsgEntryBase : kPadEntryBase) + body.size();
    // A section that does not fit is not stored, and the false result also ends ParseMsgFile's
    // loop, so later sections are not read either.
    if (size > *room) return false;
    // The room shrinks by the size rounded up to 8. With 13 bytes left and a section of 13, the
    // rounded 16 would wrap the unsigned counter, so min takes it to 0.
    if (*room != kUnlimitedRoom) *room -= std::min(*room, Round8(size));
    if (kind == SectionKind::Message) {
      msg.Text = std::move(body);
      lists.MsgList.push_back(std::move(msg));
    } else {
      PadEntry e;
      e.Letter = static_cast<std::uint8_t>(letter);
      e.Number = static_cast<std::int32_t>(value);
      e.Text = std::move(body);
      (kind == SectionKind::Pad ? lists.PadList : lists.ExtList).push_back(std::move(e));
    }
    target.StoredSize = size;
    target.StoredKind = kind;
    if (consumed) *consumed = i;
    return true;
  }
}

// Each call sees only the text after the last stored section. The first false ends the loop, and
// the sections stored up to then stay in the lists.
void ParseMsgFile(std::string_view text, MsgTextLists& lists) {
  ParseTarget target{&lists};
  std::size_t pos = 0;
  std::size_t consumed = 0;
  while (pos < text.size() && ParseMsgSection(text.substr(pos), target, &consumed)) pos += consumed;
}

std::u16string_view MsgFileName(WORD portKind) { return portKind == 4 ? u"KTRMSG.INI" : u"KTRMSG2.INI"; }

DWORD ReadProductPath(std::u16string& folder) {
  RegKey key;
  LSTATUS r = key.Open(HKEY_LOCAL_MACHINE, kTextsProductKey, KEY_QUERY_VALUE);
  if (r != 0) return static_cast<DWORD>(r);
  // One unit more than the query may fill. The search for the terminator is bounded by the size
  // returned, so a value stored without one is taken whole.
  char16_t buf[kPathNameMaxBytes / 2 + 1] = {};
  DWORD type = 0;
  DWORD size = kPathNameMaxBytes;
  r = RegQueryValueExW(key.get(), u"PathName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (r != 0) return static_cast<DWORD>(r);
  folder.assign(buf, std::find(buf, buf + size / 2, u'\0'));
  return 0;
}

// The old lists go first, so after a failure the monitor has none, and pointers from
// SharedMsgLists are invalid from here on. New lists are put in place only once the file has been
// read and parsed.
DWORD LoadMsgFile(MonShareInfo& share, WORD portKind) {
  FreeMsgLists(share);
  std::u16string folder;
  if (DWORD r = ReadProductPath(folder); r != 0) return r;
  const std::u16string path = folder + u"\\" + std::u16string(MsgFileName(portKind));
  if (path.size() > kMaxPathChars) return kPathTooLong;

  // The defaults also come back when the file cannot be opened; that error is reported by
  // ReadSharedFile below. The counts in the file can raise the minimums of 160, 160 and 20 but not
  // lower them.
  UINT msgNum = GetPrivateProfileIntW(u"NUM", u"MSGNUM", 160, path.c_str());
  UINT padNum = GetPrivateProfileIntW(u"NUM", u"PADNUM", 160, path.c_str());
  UINT extNum = GetPrivateProfileIntW(u"NUM", u"EXTNUM", 20, path.c_str());
  msgNum = std::max<UINT>(msgNum, 160);
  padNum = std::max<UINT>(padNum, 160);
  extNum = std::max<UINT>(extNum, 20);

  std::string bytes;
  if (DWORD r = ReadSharedFile(path, kMsgFileRetryTotalMs, bytes); r != 0) return r;
  auto lists = std::make_unique<MsgTextLists>();
  // Each room is the given number of entry heads plus the file length for the texts. Rounding each
  // entry up to 8 draws on the same room.
  lists->MsgRoom = std::size_t{msgNum} * kMsgEntryBase + bytes.size();
  lists->PadRoom = std::size_t{padNum} * kPadEntryBase + bytes.size();
  lists->ExtRoom = std::size_t{extNum} * kPadEntryBase + bytes.size();
  ParseMsgFile(bytes, *lists);
  share.MsgList = std::move(lists);
  return 0;
}

void FreeMsgLists(MonShareInfo& share) { share.MsgList.reset(); }

namespace {
// Event 1001 with the location header of the port set-up and the text in a
// 40-byte zero-filled block.
void ReportLoadFailure(BYTE step, const std::u16string& text) {
  const auto header = LocationHeader(0x23, 3, 1, step);
  const std::vector<std::byte> block = TextBlock(WideToAnsi(text), 40);
  // 48 bytes leave 8 for the header beside the 40-byte block. The copies check nothing, so a
  // longer header or block needs a larger array.
  std::byte data[48] = {};
  std::copy(header.begin(), header.end(), data);
  std::copy(block.begin(), block.end(), data + header.size());
  const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, sizeof(data), strings, data, &err);
}
}  // namespace

// The two loads are independent: a failed message file does not keep the error maps from loading.
// Failures go to the event log and not to the caller; error 2 with detail 0x10001 reads "ERRMAP
// FALT 2-10001".
void LoadSharedTexts(MonShareInfo& share, WORD portKind) {
  if (DWORD r = LoadMsgFile(share, portKind); r != 0)
    ReportLoadFailure(1, Fmt("MSGERR OPENFALT %d", static_cast<int>(r)));
  DWORD detail = 0;
  if (DWORD r = LoadErrMap(share, &detail); r != 0)
    ReportLoadFailure(2, Fmt("ERRMAP FALT %d-%x", static_cast<int>(r), static_cast<unsigned>(detail)));
}

void FreeSharedTexts(MonShareInfo& share) {
  FreeMsgLists(share);
  FreeErrMap(share);
}

// The share keeps ownership. The result is null before a successful load, and it must not be used
// across a LoadMsgFile or FreeMsgLists call.
const MsgTextLists* SharedMsgLists(const MonShareInfo& share) { return share.MsgList.get(); }

// ---- assembly ---------------------------------------------------------------------

const std::string& MsgFallbackText() { return Ansi("（メッセージ本文を表示できません。）"); }

void CutExtraPlaceholders(std::string& text) {
  int count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      if (++count > 8) {
        // The index stays where it is after the erase, because the following bytes have moved into
        // this place. Of ten "%s" the last two are removed, matching the eight slots.
        text.erase(i, 2);
        continue;
      }
      i += 2;
    } else {
      ++i;
    }
  }
}

void ExpandMsgItems(PortInfo* port, const MsgTextLists* lists, const std::array<MsgItem, 8>& items,
                    const MsgTextLists* portFile, std::string& text, std::size_t room) {
  // One byte of the room is kept for the terminator, so room must be at least 1.
  const std::size_t limit = room - 1;
  const LoadParamArea* params = port ? port->LoadParam : nullptr;
  for (const MsgItem& item : items) {
    // Items are filled from the front, so the first one without a letter ends the list.
    if (item.Letter == 0) break;
    const char L = Upper(static_cast<char>(item.Letter));
    const std::int32_t number = item.Number;
    // An extension text in the port's own file takes precedence over the shared one with the same
    // letter and number.
    const PadEntry* ext = portFile ? FindPad(portFile->ExtList, L, number) : nullptr;
    if (!ext && lists) ext = FindPad(lists->ExtList, L, number);
    if (L == 'X') {
      if (ext && text.size() < limit) AppendBounded(text, ext->Text, limit);
      if (params) {
        for (const LoadParamEntry& p : params->Entries) {
          // After the extension text comes the first load-parameter entry of kind 1 with the
          // item's number; further matches are ignored.
          if (p.Kind != 1 || static_cast<std::int32_t>(p.Number) != number) continue;
          if (text.size() < limit) AppendBounded(text, p.Text, limit);
          break;
        }
      }
    }
    // Every item ends its line, even when no text was found for it or its letter is not X.
    if (text.size() < limit) text += '\n';
  }
}

// The letters must already be in upper case, and their order is the order of the lines. A letter
// without a case adds nothing. The block is built and bounded by itself before it goes into what
// is left of the message's room.
void AddMsgDetail(const SndMsgRec& rec, std::string& text, std::size_t room, const std::array<char, 8>& letters) {
  std::string part = "\n";
  for (std::size_t k = 0; k < letters.size() && letters[k] != '\0'; ++k) {
    std::string line;
    switch (letters[k]) {
      case 'S': {
        bool folderRead = false;
        const std::string path = BtnNameFilePathAnsi(&folderRead);
        std::string label;
        if (folderRead) {
          char16_t buf[32] = {};
          const std::u16string builtIn = Utf8ToWide("詳細コード：");
          // The built-in label comes back when the file or the key is missing. When the install
          // folder cannot be read the label stays empty, and the line shows just the code in its
          // brackets.
          GetPrivateProfileStringW(u"11", u"11", builtIn.c_str(), buf, 32, AnsiToWide(path).c_str());
          label = WideToAnsi(buf);
        }
        line = "( " + label + WideToAnsi(rec.TextView(Ofs::DetailCode, Width::DetailCode)) + " )\n";
        if (k == 0) part.clear();  // "( " takes the place of the leading LF
        break;
      }
      case 'C':
        line = Ansi("用紙名    ：") + WideToAnsi(rec.TextView(Ofs::PaperName, Width::PaperName)) + "\n";
        break;
      case 'L':
        line = Ansi("オーバレイ名：") + std::string(rec.AnsiView(Ofs::OvlName, Width::OvlName)) + "\n";
        break;
      case 'V':
        line = Ansi("オーバレイ名：") + std::string(rec.AnsiView(Ofs::OvlCheckName, Width::OvlCheckName)) + "\n";
        break;
      case 'D':
        line = Ansi("ダンプファイル名：") + WideToAnsi(rec.TextView(Ofs::PortName, Width::PortName)) + ".DMP\n";
        break;
      default:
        break;
    }
    AppendBounded(part, line, kDetailPartMax);
  }
  AppendBounded(text, part, room - 1);
}

void BuildMsgText(SndMsgRec& rec, const MsgTextLists* lists, std::u16string_view msgFilePath, PortInfo* port) {
  rec.Clear(Ofs::MsgText, Width::MsgText);
  rec.Clear(Ofs::MsgText2, Width::MsgText2);

  std::int32_t mainNo = rec.Int(Ofs::ErrKind);
  if (mainNo == 0) {
    // The replacement number goes into the record too, so whoever reads the record later sees the
    // number that the text belongs to.
    rec.SetWord(Ofs::ErrKind, 4010);
    mainNo = 4010;
  }
  // The second text belongs to a class of messages: 1 and 100 to 103 are their own class, 1100,
  // 1110 and 1111 share 200, and the rest, such as 4010, use 300.
  std::int32_t classNo = 300;
  if (mainNo == 1 || (mainNo >= 100 && mainNo <= 103))
    classNo = mainNo;
  else if (mainNo == 1100 || mainNo == 1110 || mainNo == 1111)
    classNo = 200;

  // The port's own file, searched first.
  std::unique_ptr<MsgTextLists> portFile;
  // Both pointers may lead into portFile's list, so portFile must live, with its list unchanged,
  // until both texts are built.
  const MsgEntry* mainSec = nullptr;
  const MsgEntry* classSec = nullptr;
  if (!msgFilePath.empty()) {
    std::string bytes;
    // A file that cannot be read is no error here; the shared lists then supply the sections.
    if (ReadSharedFile(msgFilePath, kMsgFileRetryTotalMs, bytes) == 0) {
      portFile = std::make_unique<MsgTextLists>();
      ParseMsgFile(bytes, *portFile);
      for (const MsgEntry& e : portFile->MsgList) {
        if (e.MsgNo == mainNo) mainSec = &e;
        if (e.MsgNo == classNo) classSec = &e;
        if (mainSec && classSec) break;
      }
    }
  }
  if (lists) {
    // Each section falls back separately, so one text may come from the port's file and the other
    // from the shared lists.
    if (!mainSec) mainSec = FindMsg(lists->MsgList, mainNo);
    if (!classSec) classSec = FindMsg(lists->MsgList, classNo);
  }
  const std::int32_t subKind = rec.Int(Ofs::SubKind);

  std::string mainText;
  if (mainSec) {
    std::array<std::string, 8> slots;
    const std::array<char, 8> pads = UpperLetters(mainSec->PadLetters);
    // The pad letter and the sub-code together select the text: with letters "AB" and sub-code 3,
    // pads A 3 and B 3 fill the first two "%s" places. A pad that is not found leaves its place
    // empty.
    for (std::size_t s = 0; s < pads.size() && pads[s] != '\0'; ++s) {
      const auto earlier = std::find(pads.begin(), pads.begin() + s, pads[s]);
      if (earlier != pads.begin() + s) {
        // A repeated letter has the same sub-code and so the same text; it is copied without
        // another search.
        slots[s] = slots[earlier - pads.begin()];
        continue;
      }
      const PadEntry* pad = portFile ? FindPad(portFile->PadList, pads[s], subKind) : nullptr;
      if (!pad && lists) pad = FindPad(lists->PadList, pads[s], subKind);
      if (pad) slots[s] = CutAnsi(pad->Text, kPadSlotMax);
    }
    std::string tmpl = mainSec->Text;
    CutExtraPlaceholders(tmpl);
    std::size_t total = tmpl.size();
    for (const std::string& s : slots) total += s.size();
    // When the template and slots together reach 2,048 bytes, all slots are left out so that the
    // message's own wording keeps the space. A template of 1,900 bytes with two slots of 100 makes
    // 2,100, so its "%s" places become empty.
    mainText = FormatTemplate(tmpl, total < kMainRoom ? &slots : nullptr, kMainRoom - 1);
    if (mainText.size() < kMainRoom - 1) mainText += '\n';
    ExpandMsgItems(port, lists, mainSec->Items, portFile.get(), mainText, kMainRoom);
    const std::array<char, 8> detail = UpperLetters(mainSec->DetailLetters);
    if (HasLetters(detail)) AddMsgDetail(rec, mainText, kMainRoom, detail);
  } else {
    mainText = MsgFallbackText() + "\n";
  }
  WriteAnsiField(rec, Ofs::MsgText, Width::MsgText, mainText);

  std::string classText;
  if (classSec) {
    std::string tmpl = CutAnsi(classSec->Text, kClassRoom - 1);
    CutExtraPlaceholders(tmpl);
    // The class text takes no pad texts; its "%s" places are simply removed.
    classText = FormatTemplate(tmpl, nullptr, kClassRoom - 1);
    if (classText.size() < kClassRoom - 1) classText += '\n';
    ExpandMsgItems(port, lists, classSec->Items, portFile.get(), classText, kClassRoom);
    const std::array<char, 8> detail = UpperLetters(classSec->DetailLetters);
    if (HasLetters(detail)) AddMsgDetail(rec, classText, kClassRoom, detail);
  } else {
    classText = CutAnsi(MsgFallbackText() + "\n", kClassRoom - 1);
  }
  WriteAnsiField(rec, Ofs::MsgText2, Width::MsgText2, classText);

  // The load-parameter texts of this message are done with.
  if (LoadParamArea* params = port ? port->LoadParam : nullptr) {
    // This must come after both texts, since each may print the same entry through ExpandMsgItems.
    // Entries of kind 1 without the low bit of Owned are kept for later messages.
    for (LoadParamEntry& p : params->Entries)
      if (p.Kind == 1 && (p.Owned & 1)) p = LoadParamEntry{};
  }
}

void GetMsgText(PortInfo* port) {
  if (!port || !port->MsgRec) return;
  const MsgTextLists* lists = nullptr;
  // Without monitor information the lists stay null, and the text comes from the port's own file
  // or is the fallback text.
  if (port->MonInfo) lists = SharedMsgLists(port->MonInfo->ShareInfo);
  std::u16string_view own;
  own = TextOf(port->Port().MsgFilePath, 260);
  BuildMsgText(*port->MsgRec, lists, own, port);
}

// ---- labels ------------------------------------------------------------------------------

void GetBtnName(DWORD code, const SndMsgRec& rec, std::string& out, const NoticeLineValues* values) {
  // An unknown code keeps the first row, and the switch at the end then follows that row's code
  // and not the one asked for.
  const BtnLabelRow* row = &kBtnLabelTable[0];
  for (const BtnLabelRow& r : kBtnLabelTable)
    if (r.Code == code) {
      row = &r;
      break;
    }
  bool folderRead = false;
  const std::string path = BtnNameFilePathAnsi(&folderRead);
  if (folderRead) {
    const char* section = row->Section;
    if (row->Code == kLabelPrinter) {
      const DWORD mode = NameModeOf(rec);
      // Name modes 1 and 2 read another label, from key 21 in section 21 or key 22 in section 22,
      // so the label fits the kind of name shown. The built-in label is the same for all modes.
      if (mode == 1) section = "21";
      if (mode == 2) section = "22";
    }
    const char* key = row->Code == kLabelPrinter ? section : row->Key;
    std::vector<char> buf(row->Size, '\0');
    GetPrivateProfileStringA(section, key, Ansi(row->Label).c_str(), buf.data(), row->Size, path.c_str());
    // The label is appended, so text already in out is kept. If the folder could not be read the
    // label is missing, but the value and the line end below are still added.
    out += std::string_view(buf.data(), strnlen(buf.data(), buf.size()));
  }
  switch (row->Code) {
    case kLabelTerminal:
      out += '\n';
      break;
    case kLabelPrinter:
      if (values) out += values->PrinterDisplay;
      out += '\n';
      break;
    case kLabelDocument:
      out += (values && !values->Document.empty()) ? values->Document : Ansi("無題");
      out += '\n';
      break;
    case kLabelOwner:
      if (values) out += values->Owner;
      out += '\n';
      break;
    default:
      break;
  }
}

void MakeWarnNoticeText(PortInfo* port, char* output) {
  // The caller's buffer must hold 2,048 bytes. It is cleared before the checks, so without a port
  // or message record the result is an empty string.
  std::memset(output, 0, kMainRoom);
  if (!port || !port->MsgRec) return;
  const SndMsgRec& rec = *port->MsgRec;

  std::u16string_view name;
  if (const PRINTER_INFO_2W* info = MsgPrinterInfo(port)) {
    const DWORD mode = NameModeOf(rec);
    // A null field of the printer information gives an empty name. The record's printer name is
    // used only when there is no printer information at all.
    const char16_t* p = mode == 1 ? info->pComment : mode == 2 ? info->pLocation : info->pPrinterName;
    if (p) name = TextOf(p);
  } else {
    name = rec.TextView(Ofs::PrinterName, Width::PrinterName);
  }
  NoticeLineValues values;
  // The printer and user names are cut in UTF-16 units before conversion, at 32 and 16, while the
  // document name is cut in ANSI bytes after it.
  values.PrinterDisplay = WideToAnsi(name.substr(0, std::min<std::size_t>(name.size(), 32)));
  values.Owner = WideToAnsi(rec.TextView(Ofs::UserName, Width::UserName).substr(0, 16));
  if (values.Owner.empty()) values.Owner = " ";
  values.Document = CutAnsi(WideToAnsi(rec.TextView(Ofs::DocumentName, Width::DocumentName)), 255);

  std::string lines = "\n";
  for (DWORD code : {kLabelPrinter, kLabelDocument, kLabelOwner}) {
    std::string one;
    GetBtnName(code, rec, one, &values);
    AppendBounded(lines, one, 1023);
  }
  std::string text(rec.AnsiView(Ofs::MsgText, Width::MsgText));
  text = CutAnsi(text, kMainRoom - 1);
  // The message text goes in first and the printer, document and owner lines get the space left,
  // so a long message shortens those lines.
  AppendBounded(text, lines, kMainRoom - 1);

  // Every "%" doubled, so that the text can serve as a format; at the
  // limit the last byte gives way to each inserted "%".
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      ++i;
      continue;
    }
    // At 2,047 bytes one byte leaves the end for each one inserted, so the length never grows past
    // the limit. If the "%" itself was the last byte it is gone and the loop ends, so no single
    // "%" remains.
    if (text.size() >= kMainRoom - 1) {
      text.pop_back();
      if (i >= text.size()) break;
    }
    text.insert(i + 1, 1, '%');
    i += 2;
  }
  // Taking bytes off the end may have left the first half of a double-byte character, which is
  // removed here. At most 2,047 bytes are then copied, and the cleared last byte ends the string.
  text.resize(AnsiCutLength(text, text.size()));
  std::memcpy(output, text.data(), text.size());
}

}  // namespace ktr::mon
