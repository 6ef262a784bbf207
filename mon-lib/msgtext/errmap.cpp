// Printer error-code mapping (see errmap.h).
#include "mon-lib/msgtext/errmap.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "mon-lib/conn/conn.h"
#include "mon-lib/msgtext/errmap_rules.h"
#include "mon-lib/msgtext/msgtext.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"

namespace ktr::mon {
namespace {

using protocol::NP_STATUS;
using protocol::ProtocolWorkArea;
using rules::ErrCodeRow;
using rules::RuleEntry;

// Turns a printer status, a code with four detail bytes, into an ErrKind and SubKind pair and
// writes it to the port's message record. MapPrtErrCode is the port-level entry; MapPrinterStatus
// picks a source by model prefix first and by printer type second. The sources are hand-written
// switches that share SharedRows, rule tables run by ApplyRules or LookupErrCodeTable, and two
// error-map files. LoadErrMap has to fill the share's tables before the file-driven printer types
// can be mapped; until then they yield 7000.
constexpr DWORD kReplyFlag2Bit = 0x08000000u;
constexpr DWORD kFamilyBit = 0x00400000u;
// With the terminating null this makes 260 characters.
constexpr std::size_t kMaxPathChars = 259;
constexpr DWORD kPathTooLong = 206;
// ParseRecord reads columns 0 to 31, so no record may be shorter than this.
constexpr DWORD kMinRecLen = 32;
// When both the status and a record carry this tag, LookupErrMap accepts the record without
// comparing anything else.
constexpr std::uint16_t kTagAnyRecord = 0x1004;

// A model shorter than the prefix compares unequal, while an empty prefix fits every model.
bool StartsWith(std::string_view model, std::string_view prefix) { return model.substr(0, prefix.size()) == prefix; }

// "A|B|C": whether the model begins with any of them.
bool StartsWithAny(std::string_view model, std::string_view list) {
  while (!list.empty()) {
    const std::size_t bar = list.find('|');
    // For the last entry bar is npos, so substr takes all that is left.
    if (StartsWith(model, list.substr(0, bar))) return true;
    if (bar == std::string_view::npos) break;
    // A trailing bar leaves the list empty and ends the loop, so it does not act as an empty
    // prefix that would match everything.
    list.remove_prefix(bar + 1);
  }
  return false;
}

// The matching row with the most fixed detail bytes wins, wherever it stands in the table. For
// details 01-03, a row fixing only D[0]=1 counts 1 and a row fixing 1 and 3 counts 2, so the
// second is taken. On a tie the earlier row stays.
ErrPair ApplyRules(std::span<const RuleEntry> table, const ProtocolWorkArea& wa, std::string_view model) {
  const RuleEntry* best = nullptr;
  // Starts below zero so that a row with no fixed detail bytes, count 0, can still be chosen as
  // the code's fallback.
  int bestCount = -1;
  for (const RuleEntry& e : table) {
    if (e.Code != wa.Status.Code) continue;
    int count = 0;
    bool match = true;
    for (int k = 0; k < 4; ++k) {
      // A negative entry means the byte is not compared and does not add to the row's rank.
      if (e.D[k] < 0) continue;
      ++count;
      if (wa.Status.Detail[k] != e.D[k]) match = false;
    }
    if (match && count > bestCount) {
      best = &e;
      bestCount = count;
    }
  }
  if (!best) return {};
  // The alternative pair applies when either the model list or the reply flag fits; both are
  // optional, and null or zero turns a test off.
  if ((best->AltModels && StartsWithAny(model, best->AltModels)) || (best->AltFlag && (wa.ReplyFlag2 & best->AltFlag)))
    return {best->AltKind, best->AltSub};
  return {best->Kind, best->Sub};
}

// The rows that all rule sets share; `defaults` selects the exceptions of
// the routine for printers without a rule of their own.
bool SharedRows(const ProtocolWorkArea& wa, std::string_view model, bool defaults, ErrPair& out) {
  // True means the code is settled here even if out was not written. Code 0x2A00 with first detail
  // 0x09 returns true with out untouched, so callers pass a fresh pair and skip their own switch.
  const auto& d = wa.Status.Detail;
  switch (wa.Status.Code) {
    case 0x0500:
      out = {2000, 0};
      return true;
    case 0x2000:
      out = {4000, 2};
      return true;
    case 0x2A00:
      if (d[0] == 0x03) out = {3000, 0};
      else if (d[0] == 0x06 || (defaults && (d[0] == 0x04 || d[0] == 0x05))) out = {4000, 6};
      return true;
    case 0x2C00:
      if (d[0] == 0xD1) out = {4000, 3};
      else if (d[0] == 0xD2 || d[0] == 0xD3) out = {4000, 4};
      return true;
    case 0x1A00:
      if (!defaults || d[0] == 0xD0) out = {4000, 1};
      return true;
    case 0xA802:
      if (!defaults) out = {4000, 5};
      else if (d[0] == 0x07) out = (d[1] == 0x03 && StartsWith(model, "R2247FT")) ? ErrPair{5030, 0} : ErrPair{4000, 5};
      return true;
    case 0x0403:
      // Returning false hands the code back to MapErrDefault, which splits it further by detail
      // bytes.
      if (defaults) return false;
      out = {1001, 0};
      return true;
    case 0x3600:
      if (defaults) return false;
      out = {1030, 0};
      return true;
    case 0x3B05:
      if (defaults) return false;
      out = {1020, 0};
      return true;
    default:
      return false;
  }
}

struct ErrCodeModel {
  std::string_view ModelPrefix;
  std::span<const ErrCodeRow> Rows;
  // Decides which detail byte LookupErrCodeTable compares last for rows with a MatchLen of 3 or
  // more.
  DWORD MatchMode;
};

// Prefixes are literal, so the XX in the second one is no wildcard. MapPrinterStatus also passes
// that exact text as the model to select this group.
const ErrCodeModel kErrCodeModels[] = {
    {"KTR6125", rules::kKtr6125Rows, 2},
    {"KTR61XX", rules::kKtr61xxRows, 2},
};

// ---- error-map files ----

bool Hex(char c, std::uint8_t& v) {
  if (c >= '0' && c <= '9') v = static_cast<std::uint8_t>(c - '0');
  else if (c >= 'A' && c <= 'F') v = static_cast<std::uint8_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') v = static_cast<std::uint8_t>(c - 'a' + 10);
  else return false;
  return true;
}

// Needs a field of exactly two characters, which ParseRecord's slices supply. "3A" gives 3 << 4 |
// 10 = 0x3A.
bool ByteField(std::string_view f, std::uint8_t& out) {
  // Only capital XX is the wildcard; "xx" fails as hex and the whole record is dropped.
  if (f == "XX") {
    out = kErrMapAny;
    return true;
  }
  std::uint8_t h = 0, l = 0;
  if (!Hex(f[0], h) || !Hex(f[1], l)) return false;
  out = static_cast<std::uint8_t>(h << 4 | l);
  return true;
}

// Callers pass four digits, so the 32-bit result cannot overflow.
bool HexWord(std::string_view f, std::uint32_t& out) {
  out = 0;
  for (char c : f) {
    std::uint8_t v = 0;
    if (!Hex(c, v)) return false;
    out = out << 4 | v;
  }
  return true;
}

// Decimal, unlike the tag: "0034" gives 34. A blank in the field rejects the record.
bool DecWord(std::string_view f, std::uint32_t& out) {
  out = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

// Splits a fixed-column line of at least 32 characters. "3A00010100011060" followed by "0000KTR6
// XXXX" gives code 3A-00, details 01-01, tag 0x0001, message 1060, sub number 0, prefix "KTR6" and
// wildcards for the last two details. On failure r may be half filled, so the caller must discard
// it.
bool ParseRecord(std::string_view line, ErrMapRecord& r) {
  if (!ByteField(line.substr(0, 2), r.CodeHigh) || !ByteField(line.substr(2, 2), r.CodeLow) ||
      !ByteField(line.substr(4, 2), r.Detail0) || !ByteField(line.substr(6, 2), r.Detail1) ||
      !HexWord(line.substr(8, 4), r.Tag) || !DecWord(line.substr(12, 4), r.MsgNo) ||
      !DecWord(line.substr(16, 4), r.SubNo) || !ByteField(line.substr(28, 2), r.Detail2) ||
      !ByteField(line.substr(30, 2), r.Detail3))
    return false;
  const std::string_view prefix = line.substr(20, 8);
  r.ModelPrefix.fill('\0');
  std::size_t keep = prefix.size();
  // Blanks pad a short prefix and are cut off. A field starting with '0' is kept whole, which
  // preserves the "00000000" marker that LookupErrMap compares. An all-blank field becomes an
  // empty prefix and fits every model.
  if (prefix[0] != '0') keep = std::min(keep, prefix.find(' '));
  std::copy_n(prefix.begin(), keep, r.ModelPrefix.begin());
  return true;
}

bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto f = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

// Reads the header through the profile API, then the records through a shared open of the same
// file. On failure it returns the error code and sets detail to the stage that failed.
DWORD LoadOneMap(const std::u16string& folder, std::u16string_view name, ErrMapTable& table, DWORD& waitedTotal,
                 DWORD* detail) {
  const std::u16string path = folder + u"\\" + std::u16string(name);
  table.FileName.clear();
  table.FileVer.clear();
  // Cleared up front so that each failure exit leaves no records, which LookupErrMap takes as not
  // loaded.
  table.Records.clear();
  char16_t buf[261] = {};
  GetPrivateProfileStringW(u"HEADER", u"FILENAME", u"", buf, 261, path.c_str());
  table.FileName = buf;
  // Room for eight characters and the null; a longer version text is cut.
  char16_t ver[9] = {};
  GetPrivateProfileStringW(u"HEADER", u"FILEVER", u"", ver, 9, path.c_str());
  table.FileVer = ver;
  // A missing entry gives 32, and smaller values are raised to the minimum so that the column
  // slices stay in range.
  table.RecLen = std::max<UINT>(GetPrivateProfileIntW(u"HEADER", u"RECLEN", 32, path.c_str()), kMinRecLen);
  // Upper limit on accepted records, 50 when the header gives none.
  table.RecNum = GetPrivateProfileIntW(u"HEADER", u"RECNUM", 50, path.c_str());
  if (path.size() > kMaxPathChars) {
    *detail = kErrMapDetailOpen;
    return kPathTooLong;
  }

  SharedFile file;
  DWORD waited = 0;
  // Both files draw on one waiting budget, so the second gets only what the first left. The
  // comparison keeps the unsigned subtraction from wrapping below zero.
  const DWORD budget = waitedTotal < kErrMapRetryTotalMs ? kErrMapRetryTotalMs - waitedTotal : 0;
  DWORD r = OpenSharedRetry(file, MapWindowsPath(std::u16string_view(path)), GENERIC_READ, FILE_SHARE_READ,
                            OPEN_EXISTING, kShareRetryIntervalMs, budget, &waited);
  waitedTotal += waited;
  if (r != ERROR_SUCCESS) {
    *detail = kErrMapDetailOpen;
    return r;
  }
  ULONGLONG size = 0;
  if ((r = file.Size(size)) != ERROR_SUCCESS) {
    *detail = kErrMapDetailSize;
    return r;
  }
  // The records' room as the system computes it, in 32 bits.
  const std::uint64_t recBytes = (std::uint64_t{table.RecNum} + 1) * table.RecLen;
  // With the defaults this is (50 + 1) * 32 = 1632 bytes. The figure only serves this check; the
  // actual storage is sized in ParseErrMapText.
  if (recBytes > 0xFFFFFFFFull) {
    *detail = kErrMapDetailRecords;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (size >= 0x7FFFFFFFull) {
    *detail = kErrMapDetailBuffer;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  DWORD got = 0;
  r = file.Read(std::as_writable_bytes(std::span(bytes.data(), static_cast<std::size_t>(size))), got);
  if (r != ERROR_SUCCESS) {
    *detail = kErrMapDetailRead;
    return r;
  }
  file.Close();
  // Cuts the buffer to what was really read, so neither the spare null nor the rest of a short
  // read reaches the parser.
  bytes.resize(got);
  ParseErrMapText(bytes, table);
  return 0;
}

}  // namespace

// ---- error-map files ----------------------------------------------------------------

void ParseErrMapText(std::string_view text, ErrMapTable& table) {
  // RecLen and RecNum must already be set in the table, since they steer the parsing; the header
  // lines in the text are not interpreted here.
  table.Records.clear();
  // Records kept in memory are bounded by the lines the file holds.
  const std::size_t recLen = std::max<DWORD>(table.RecLen, kMinRecLen);
  // The extra one is for the end record.
  table.Records.reserve(std::min<std::size_t>(table.RecNum, text.size() / recLen) + 1);
  std::size_t pos = text.find("[ERRMAP]");
  // Records begin on the line after the section name; without the section only the end record is
  // stored.
  if (pos != std::string_view::npos) pos = text.find('\n', pos);
  if (pos != std::string_view::npos) {
    ++pos;
    std::size_t count = 0;
    // Only accepted records count towards RecNum; skipped lines do not use it up.
    while (count < table.RecNum) {
      // pos is at most the text size, because it is one past a line feed that was found, so the
      // subtraction cannot wrap.
      if (text.size() - pos < recLen) break;
      const std::size_t lf = text.find('\n', pos);
      if (lf == std::string_view::npos) break;
      std::string_view line = text.substr(pos, lf - pos);
      pos = lf + 1;
      // Accepts both CRLF and LF line ends; the carriage return must go before the length test.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() != recLen) continue;
      // The closing line stops the reading, so lines after it are ignored even if RecNum is not
      // reached.
      if (line == std::string_view("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")) break;
      ErrMapRecord rec;
      if (!ParseRecord(line, rec)) continue;
      table.Records.push_back(rec);
      ++count;
    }
  }
  // Appended in every case, so a parsed table is never empty. LookupErrMap relies on it both to
  // recognise a loaded file and when it subtracts one from the size.
  ErrMapRecord end;
  end.ModelPrefix.fill(static_cast<char>(0xFF));
  table.Records.push_back(end);
}

// Replaces the share's maps. It stops at the first failure, so if the first file fails the second
// is not tried, and its table stays without records.
DWORD LoadErrMap(MonShareInfo& share, DWORD* detail) {
  DWORD ignored = 0;
  // Gives the callees a valid target, so they can write detail without testing it.
  if (!detail) detail = &ignored;
  *detail = 0;
  FreeErrMap(share);
  // Stays in place even when loading fails; lookups then find no records and give 7000.
  share.ErrMapTables = std::make_unique<ErrMaps>();
  ErrMaps* kept = share.ErrMapTables.get();

  std::u16string folder;
  if (DWORD r = ReadProductPath(folder); r != 0) {
    *detail = kErrMapDetailRegistry;
    return r;
  }
  DWORD waited = 0;
  if (DWORD r = LoadOneMap(folder, kErrMapFile1, kept->Table[0], waited, detail); r != 0) return r;
  if (DWORD r = LoadOneMap(folder, kErrMapFile2, kept->Table[1], waited, detail); r != 0)
    return r;
  return 0;
}

DWORD LoadErrMap(PortInfo* port, DWORD* detail) {
  if (!port || !port->MonInfo) return ERROR_INVALID_PARAMETER;
  return LoadErrMap(port->MonInfo->ShareInfo, detail);
}

// Destroys the tables, so a pointer obtained earlier from SharedErrMaps must not be used
// afterwards. LoadErrMap calls this too.
void FreeErrMap(MonShareInfo& share) { share.ErrMapTables.reset(); }

// The share keeps ownership; the result is null before the first load and after FreeErrMap.
const ErrMaps* SharedErrMaps(const MonShareInfo& share) { return share.ErrMapTables.get(); }

// Selects the table by the FILENAME entry read from its header, not by the path it was loaded
// from, then returns the first fitting record. Narrow records therefore have to stand before
// wildcard ones in the file.
ErrPair LookupErrMap(const ErrMaps* maps, std::u16string_view fileName, const NP_STATUS& status,
                     std::string_view model) {
  const ErrMapTable* table = nullptr;
  bool second = false;
  if (maps) {
    for (std::size_t t = 0; t < maps->Table.size(); ++t)
      if (EqualsNoCaseAscii(maps->Table[t].FileName, fileName)) {
        table = &maps->Table[t];
        // Only the second table's records are also compared on the third and fourth detail bytes.
        second = t == 1;
        break;
      }
  }
  // A table whose file did not load has no records at all (not even the end
  // record); a loaded file without records gives 4010 below.
  if (!table || table->Records.empty()) return {7000, 0};
  // The wildcard counts on the record's side only.
  const auto fits = [](std::uint8_t field, std::uint8_t value) { return field == kErrMapAny || field == value; };
  // Leaves out the end record; the table was checked to be non-empty, so the subtraction is sound.
  const std::size_t n = std::min<std::size_t>(table->Records.size() - 1, table->RecNum);
  for (std::size_t i = 0; i < n; ++i) {
    const ErrMapRecord& r = table->Records[i];
    bool match;
    if (status.Tag == kTagAnyRecord && r.Tag == kTagAnyRecord) {
      match = true;
    } else {
      // The prefix ends at its first null, or at the array's end when it fills the array.
      const std::string_view prefix(r.ModelPrefix.data(),
                                    std::find(r.ModelPrefix.begin(), r.ModelPrefix.end(), '\0') - r.ModelPrefix.begin());
      // The code is compared in halves: 0x3A00 is tested as 0x3A and 0x00, each of which may be a
      // wildcard. The prefix "00000000" stands for every model.
      match = r.Tag == status.Tag && fits(r.CodeHigh, static_cast<std::uint8_t>(status.Code >> 8)) &&
              fits(r.CodeLow, static_cast<std::uint8_t>(status.Code)) && fits(r.Detail0, status.Detail[0]) &&
              fits(r.Detail1, status.Detail[1]) &&
              (!second || (fits(r.Detail2, status.Detail[2]) && fits(r.Detail3, status.Detail[3]))) &&
              (prefix == "00000000" || StartsWith(model, prefix));
    }
    if (match) return {r.MsgNo, r.SubNo};
  }
  return {4010, 0};
}

// ---- built-in rules -------------------------------------------------------------------

ErrPair MapErrDefault(const ProtocolWorkArea& wa, std::string_view model) {
  ErrPair p;
  // Codes settled by the shared rows never reach the switch below; 0x0403 and 0x3B05 do, because
  // defaults is true.
  if (SharedRows(wa, model, true, p)) return p;
  const auto& d = wa.Status.Detail;
  const bool family = (wa.PrinterFamily & kFamilyBit) != 0;
  switch (wa.Status.Code) {
    case 0x0401:
      if (d[0] == 0x01 && d[1] == 0x01) return {1060, 0};
      // Must precede the general 0x09 block and returns on every path. Details 09-01-02 give
      // 1120/1 on a KTR31 but 1010/0 on other models.
      if (d[0] == 0x09 && StartsWith(model, "KTR31")) {
        if (d[1] == 0x01 && d[2] == 0x00) return {1010, 0};
        if (d[1] == 0x01 && d[2] == 0x01) return {1120, 6};
        if (d[1] == 0x02) return {1120, 7};
        return {1120, 1};
      }
      if (d[0] == 0x09) {
        if (d[1] == 0x01 && d[2] == 0x02) return {1010, 0};
        // These models, or the family bit, get 1010 for any third byte; others fall to 1120/1
        // unless that byte is 0x02.
        if (d[1] == 0x01 && (StartsWithAny(model, "R2247MT|MW-340M|KTR370") || family)) return {1010, 0};
        if (d[1] == 0x01) return {1120, 1};
        if (d[1] == 0x02) return {1120, 5};
        return {};
      }
      if (d[0] == 0x11 && d[1] == 0x01) return {1120, 2};
      return {};
    case 0x0403:
      if (d[0] == 0x08 && d[1] == 0x06) return {1010, 8};
      if (d[0] == 0x0D && d[1] == 0x0A) return {1010, 6};
      if (d[0] == 0x6A && d[1] == 0x01) return {1010, 7};
      if (d[0] == 0x90 && d[1] == 0x00) return d[2] == 0x01 ? ErrPair{1029, 0} : d[2] == 0x02 ? ErrPair{1076, 0} : ErrPair{1001, 0};
      if (d[0] == 0x90 && d[1] == 0x01) return {1069, 0};
      return {};
    case 0x3A00:
      if (d[0] == 0x01 && d[1] == 0x01) return {1060, 0};
      if (d[0] == 0x01 && d[1] == 0x03) return {1022, 0};
      if (d[0] == 0x01 && d[1] == 0x04) return {1023, 0};
      if (d[0] == 0x02 && d[1] == 0x01) return {1068, 0};
      if (d[0] == 0x34) return {1001, 0};
      return {};
    case 0x3B04:
      if (d[0] == 0x10 && d[1] == 0x01) return {1020, 0};
      return {};
    case 0x3B05:
      if (d[0] == 0x10 && d[1] == 0x01) return d[2] == 0x03 ? ErrPair{1026, 0} : ErrPair{1020, 0};
      if (d[0] == 0x10 && d[1] == 0x04) return {1021, 0};
      return {};
    case 0x3B06:
      if (d[1] == 0x01 && (d[0] == 0x0B || d[0] == 0x0C || d[0] == 0x0E)) return {1120, 4};
      if (d[1] == 0x01 && d[0] == 0x0D) return {1120, 3};
      return {};
    case 0x40A0:
      if (d[0] == 0x85 && d[1] == 0x01 && StartsWithAny(model, "R2247ST|R2247FT")) return {5020, 0};
      // Tested after the R2247ST and R2247FT line, so for 85-01 those two get 5020 even when the
      // family bit is set.
      if (d[0] == 0x85 && (d[1] == 0x01 || d[1] == 0x0B) && (StartsWithAny(model, "R2247MT|MW-340M|KTR31") || family))
        return {5050, 0};
      // All other combinations are split by the third byte alone: zero gives 5000, anything else
      // 5010.
      return d[2] == 0 ? ErrPair{5000, 0} : ErrPair{5010, 0};
    default:
      return {};
  }
}

ErrPair MapErrR2278NT(const ProtocolWorkArea& wa, std::string_view model) {
  ErrPair p;
  // With defaults false, the shared rows also settle 0x0403, 0x3600 and 0x3B05, so these need no
  // case below.
  if (SharedRows(wa, model, false, p)) return p;
  const auto& d = wa.Status.Detail;
  switch (wa.Status.Code) {
    case 0x40A0:
      return {5010, 0};
    case 0x40A2:
      return {5000, 0};
    case 0x15A7:
      return {1080, 1};
    case 0x15A8:
      // The second detail byte, 1 to 3, is used directly as the sub number.
      if (d[0] == 0x0D && d[1] >= 0x01 && d[1] <= 0x03) return {1062, d[1]};
      return {};
    case 0x15A9:
      if (d[0] != 0x07) return {};
      switch (d[1]) {
        case 0x01: return {1010, 4};
        case 0x02: return {1010, 5};
        case 0x20: return {1010, 1};
        case 0x40: return {1010, 2};
        case 0x80: return {1010, 3};
        default: return {};
      }
    case 0x15AA:
      return {1080, 3};
    case 0x15AC:
      return {2040, 0};
    case 0x36A2:
      return {1080, 2};
    case 0x3A00:
      if (d[0] == 0x01 && d[1] >= 0x01 && d[1] <= 0x04) return {1060, d[1]};
      // Details 0x11 to 0x13 become sub numbers 1 to 3: 0x12 is 18, and 18 - 16 = 2.
      if (d[0] == 0x01 && d[1] >= 0x11 && d[1] <= 0x13) return {1061, static_cast<DWORD>(d[1] - 16)};
      return {};
    case 0x3BA6:
      if (d[0] == 0x02 && d[1] >= 0x01 && d[1] <= 0x03) return {2033, d[1]};
      // Catches second bytes outside 1 to 3, so the range test has to come first.
      if (d[0] == 0x02) return {2033, 4};
      return {};
    default:
      return {};
  }
}

ErrPair MapErrR2278S(const ProtocolWorkArea& wa, std::string_view model) {
  ErrPair p;
  if (SharedRows(wa, model, false, p)) return p;
  const auto& d = wa.Status.Detail;
  switch (wa.Status.Code) {
    case 0x40A0:
    case 0x40A2:
      return {5000, 0};
    case 0x15A4:
      return {1052, 0};
    case 0x15A8:
      if (d[0] == 0x0D && (d[1] == 0x01 || d[1] == 0x02)) return {1067, d[1]};
      return {};
    case 0x15A9:
      return {1010, 0};
    case 0x15AB:
      return {2041, 0};
    case 0x36A2:
      return {1080, 4};
    case 0x3A00:
      // Sub numbers 5 and 6 continue after the 1 to 4 that MapErrR2278NT uses under 1060.
      if (d[0] == 0x01 && d[1] == 0x01) return {1060, 5};
      if (d[0] == 0x01 && d[1] == 0x02) return {1060, 6};
      return {};
    case 0x3BA6:
      // Shifts 1 to 5 onto 5 to 9, clear of the 1 to 4 that MapErrR2278NT gives under 2033.
      if (d[0] == 0x02 && d[1] >= 0x01 && d[1] <= 0x05) return {2033, static_cast<DWORD>(d[1] + 4)};
      return {};
    default:
      return {};
  }
}

ErrPair MapErrR2278KT(const ProtocolWorkArea& wa, std::string_view model) {
  // The table-driven routines do not call SharedRows, so their tables must hold the common codes
  // themselves.
  return ApplyRules(rules::kMapErrR2278KT, wa, model);
}
ErrPair MapErrR2278RT(const ProtocolWorkArea& wa, std::string_view model) {
  return ApplyRules(rules::kMapErrR2278RT, wa, model);
}
ErrPair MapErrR2273(const ProtocolWorkArea& wa, std::string_view model) {
  return ApplyRules(rules::kMapErrR2273, wa, model);
}

// The model text only selects the group; within it the first fitting row wins, unlike the ranking
// in ApplyRules, so row order matters.
ErrPair LookupErrCodeTable(const ProtocolWorkArea& wa, std::string_view modelText) {
  const ErrCodeModel* group = nullptr;
  for (const ErrCodeModel& m : kErrCodeModels)
    if (StartsWith(modelText, m.ModelPrefix)) {
      group = &m;
      break;
    }
  if (!group) return {};
  const NP_STATUS& s = wa.Status;
  for (const ErrCodeRow& row : group->Rows) {
    // A zero code is the group's catch-all: it matches any status, and rows placed after it are
    // never reached.
    if (row.Code == 0) return {row.ErrKind, row.SubKind};
    if (row.Code != s.Code) continue;
    bool match = true;
    // MatchLen 0 accepts the code alone; 1 and 2 compare that many leading detail bytes.
    switch (row.MatchLen) {
      case 0:
        break;
      case 1:
        match = s.Detail[0] == row.Detail[0];
        break;
      case 2:
        match = s.Detail[0] == row.Detail[0] && s.Detail[1] == row.Detail[1];
        break;
      default:
        // Mode 2 compares the fourth byte and skips the third.
        match = s.Detail[0] == row.Detail[0] && s.Detail[1] == row.Detail[1] &&
                (group->MatchMode == 2 ? s.Detail[3] == row.Detail[3] : s.Detail[2] == row.Detail[2]);
        break;
    }
    if (match) return {row.ErrKind, row.SubKind};
  }
  return {};
}

// The order of the prefix tests matters, because longer names must be tried before the shorter
// ones that contain them.
ErrPair MapPrinterStatus(const ProtocolWorkArea& wa, std::string_view model, const ErrMaps* maps) {
  ErrPair p;
  bool fromTable = false;
  if (StartsWith(model, "R2278NT")) {
    p = MapErrR2278NT(wa, model);
  } else if (StartsWith(model, "R2278S")) {
    p = MapErrR2278S(wa, model);
  } else if (StartsWithAny(model, "R2273|KTR6105|KTR6158")) {
    p = MapErrR2273(wa, model);
  } else if (StartsWith(model, "KTR673") && model.size() >= 8 && model[7] == 'T') {
    // "KTR6730T" has its 'T' at index 7 and lands here, while "KTR6730" goes on to the KTR67 test
    // below. The length check keeps the index in range.
    p = MapErrR2278RT(wa, model);
  } else if (StartsWithAny(model, "R2278KT|R2278P|KTR67")) {
    p = MapErrR2278KT(wa, model);
  } else if (StartsWithAny(model, "R2278RT|KTR6255|KTR62|KTR609")) {
    p = MapErrR2278RT(wa, model);
  } else if (StartsWithAny(model, "KTR6125|KTR61XX")) {
    p = LookupErrCodeTable(wa, model);
    fromTable = true;
  } else {
    // The printer type is consulted only when no model prefix above decided.
    switch (wa.PrtInfo.PrinterType) {
      case 0x80:
      case 0x90:
        if (StartsWithAny(model, "KTR610|KTR615|TQ8310")) {
          p = MapErrR2273(wa, model);
        } else {
          // Passes the group's own prefix instead of the model, so that printers with other names
          // use these rows.
          p = LookupErrCodeTable(wa, "KTR61XX");
          fromTable = true;
        }
        break;
      case 0x81:
        p = MapErrR2278KT(wa, model);
        break;
      case 0x91:
        p = MapErrR2278RT(wa, model);
        break;
      case 0xA0:
      case 0xB0:
        p = LookupErrMap(maps, kErrMapFile1, wa.Status, model);
        break;
      case 0xC1:
        p = LookupErrMap(maps, kErrMapFile2, wa.Status, model);
        break;
      default:
        p = MapErrDefault(wa, model);
        break;
    }
  }
  // For table results the reply flag decides between 5000 and 5010, whichever of the two the row
  // held; the sub number is kept.
  if (fromTable && (p.ErrKind == 5000 || p.ErrKind == 5010)) p.ErrKind = (wa.ReplyFlag2 & kReplyFlag2Bit) ? 5000 : 5010;
  // Applied last, to the finished pair. No prefix test above names KTR64, so its pair comes from
  // the printer-type switch.
  if (StartsWith(model, "KTR64") && p.ErrKind == 2100 && p.SubKind == 34) p.SubKind = 48;
  return p;
}

std::u16string ErrDetailCodeText(const NP_STATUS& status) {
  char buf[32];
  // Lower-case hex without leading zeros: code 0x3A00 with details 01 and 03 gives "3a00-1-3".
  // Three 32-bit values need at most 26 characters, so the buffer suffices.
  std::snprintf(buf, sizeof(buf), "%x-%x-%x", static_cast<unsigned>(status.Code), static_cast<unsigned>(status.Detail[0]),
                static_cast<unsigned>(status.Detail[1]));
  std::u16string out;
  for (const char* c = buf; *c; ++c) out += static_cast<char16_t>(*c);
  return out;
}

void MapPrtErrCode(PortInfo* port, std::string_view modelName) {
  if (!port || !port->MsgRec) return;
  SndMsgRec& rec = *port->MsgRec;
  // Zeroed before the work area is looked up, so that a port without one does not keep the pair of
  // an earlier message.
  rec.SetWord(SndMsg::ErrKind, 0);
  rec.SetWord(SndMsg::SubKind, 0);
  const JobWorkArea* wa = WorkAreaOf(port);
  if (!wa) return;
  // A null here matters only for the file-driven printer types, which then get 7000; the built-in
  // rules work without maps.
  const ErrMaps* maps = nullptr;
  if (port->MonInfo) maps = SharedErrMaps(port->MonInfo->ShareInfo);
  const ErrPair p = MapPrinterStatus(*wa, modelName, maps);
  rec.SetWord(SndMsg::ErrKind, p.ErrKind);
  rec.SetWord(SndMsg::SubKind, p.SubKind);
  rec.SetText(SndMsg::DetailCode, ktr::sndmsg::Width::DetailCode, ErrDetailCodeText(wa->Status));
}

namespace {
// Pairs model prefixes with family values. Of these, 0x00500000 and 0x00510000 contain kFamilyBit,
// while KTR37's 0x00310000 does not, and MapErrDefault names KTR370 separately beside the bit.
constexpr protocol::NP_MODELFAMILY kModelFamilyTable[] = {
    {"MW-210", 0x00001000},  {"MW-240", 0x00001000},  {"MW-270", 0x00001000},  {"MW836EL", 0x00000030},
    {"MW-19", 0x00000050},   {"MW417RT", 0x00000050}, {"R2273", 0x50000000},   {"KTR61", 0x50000000},
    {"R2278", 0x30000000},   {"KTR62", 0x30000000},   {"KTR67", 0x30000000},   {"R2247MT", 0x00500000},
    {"MW-340M", 0x00500000}, {"KTR31", 0x00510000},   {"KTR34", 0x00510000},   {"KTR37", 0x00310000},
    {"R2247ST", 0x00900000}, {"R2247PT", 0x00900000}, {"R2247FT", 0x00900000},
};
}  // namespace

// The span refers to a constant array with static storage, so callers may keep it.
std::span<const protocol::NP_MODELFAMILY> ModelFamilyTable() { return kModelFamilyTable; }

}  // namespace ktr::mon
