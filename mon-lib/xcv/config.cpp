// The port configuration record as the monitor fills and compares it.
#include <cstring>
#include <string>
#include <vector>

#include "mon-lib/handles.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/xcv/xcv.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr::mon {
using namespace ktr::xcv;

namespace {

// Taken when the Common key gave no "Port Number" and the port has no number of its own to keep.
constexpr DWORD kDefaultPortNumber = 9313;
constexpr DWORD kDefaultResetTime = 300;
// Offered to new ports of kind 0 to 3 only; PutNewPortDefaults leaves the list empty for the
// higher kinds.
constexpr char16_t kDefaultFormChk[] =
    u"A3,A4,B5,B4,A4 Small,A5,B4 (ISO),B4 (JIS),B5 (JIS),Letter,Letter Small,Legal";

// Decimal text read as a signed 32-bit number, as atoi does.
std::int32_t Atoi(std::u16string_view t) {
  // Leading blanks are skipped: the space and the control characters 9 to 13, the set isspace
  // knows in the C locale.
  std::size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || (t[i] >= u'\t' && t[i] <= u'\r'))) ++i;
  bool negative = false;
  // One sign at most is taken, so "+-5" stops at the "-" and gives 0.
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  // The sum is unsigned because it may overflow: it then wraps by rule, where a signed sum would
  // be undefined. "4294967297" gives 1.
  std::uint32_t n = 0;
  // The first character that is no digit ends the number, so "12ab" gives 12, and text without
  // digits gives 0.
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) n = n * 10 + static_cast<std::uint32_t>(t[i] - u'0');
  // Negation is done unsigned too: for "-2", 0 - 2 is 0xFFFFFFFE, which the cast turns into -2.
  return static_cast<std::int32_t>(negative ? 0u - n : n);
}

// A null list counts as a list without the port, so callers have one null case to handle.
PortInfo* FindPort(const PortList* list, std::u16string_view name) { return list ? list->Find(name) : nullptr; }

// Each call sets the field anew, so when several steps of a command fail, the text of the last one
// stands.
void SetResult(ConfigWork& w, std::u16string_view text) { w.Rec.SetText(Ofs::ResultText, Width::ResultText, text); }

// What the enumeration of the Common key found.
struct CommonSeen {
  // A flag is set only when the value was taken into the record, not when it was merely seen. A
  // mode-3 fill therefore leaves PortNumber and ResetTime false even if the key holds them.
  bool PortNumber = false, SpoolDir = false, ResetTime = false;
};

// Enumerates the Common key's values into the record. `take` selects the
// values: 0 all of the add fill, 2 the mode-2 fill, 3 the mode-3 fill.
// False on failure with ResultText set.
bool ReadCommonInto(ConfigWork& w, int take, bool portNumberToo, bool resetTimeToo, CommonSeen& seen) {
  // w.Entry must be set even when a port is being added: its PortKind chooses the key path and its
  // RegOps the registry functions used below.
  PortInfo* t = w.Entry;
  MonitorKey common(t);
  if (LONG e = common.Create(MonitorKeyPath(t->PortKind, u"\\Common"), 1); e != 0) {
    // The code names the step and the second number the registry error: a Create that fails with 5
    // ends its message in "502-5".
    SetResult(w, RegistryMessage(0x502, static_cast<DWORD>(e)));
    return false;
  }
  const REGKEY key = common.get();
  PortConfigRecord& r = w.Rec;
  for (DWORD index = 0;; ++index) {
    // The buffers are zeroed and one character longer than the sizes passed (127 of 128
    // characters, 520 of 522 bytes), so a text stays terminated even when it fills them. They and
    // the sizes are set again for each value, because the call writes the sizes it found back.
    char16_t name[128] = {};
    BYTE data[522] = {};
    DWORD nameChars = 127, dataBytes = 520, type = 0;
    const LONG e = t->RegOps->RegEnumValueOp(t, key, index, name, &nameChars, &type, data, &dataBytes);
    // A value too long for the record is passed over; the values behind it
    // are still read.
    if (e == static_cast<LONG>(ERROR_MORE_DATA)) continue;
    // The normal end is the error for no more values. Another error ends the loop in the same way,
    // and what was read so far stays in the record.
    if (e != 0) break;
    // The returned lengths are cut to the buffer sizes before they are used as view lengths.
    dataBytes = std::min<DWORD>(dataBytes, 520);
    const std::u16string_view n = TextOf(name, std::min<DWORD>(nameChars, 127));
    const std::u16string_view text = TextOf(reinterpret_cast<const char16_t*>(data), dataBytes / 2);
    // Only the low 16 bits of a number are taken, low byte first: the bytes 02 00 01 00 give 2. A
    // value without data gives 0, as the buffer was zeroed.
    const DWORD word = static_cast<DWORD>(data[0] | (data[1] << 8));
    // Value names are compared exactly, case included. SpoolDir stands first because every kind of
    // fill takes it.
    if (n == u"SpoolDir") {
      r.SetText(Ofs::SpoolDir, Width::SpoolDir, text, 259);
      seen.SpoolDir = true;
    } else if (n == u"Port Number" && (take == 0 || (take == 2 && portNumberToo))) {
      r.SetInt(Ofs::PortNumber, Atoi(text));
      seen.PortNumber = true;
    } else if (n == u"ResetTime" && (take == 0 || (take == 2 && resetTimeToo))) {
      r.SetInt(Ofs::ResetTime, Atoi(text));
      seen.ResetTime = true;
    } else if (take != 0) {
      // A partial fill ends here for all other values. This includes a "Port Number" or
      // "ResetTime" that the branches above turned down because of the mode or the port's own
      // override.
      continue;
    } else if (n == u"LogSize") {
      r.SetInt(Ofs::LogSize, Atoi(text));
    } else if (n == u"Auto Continue Time") {
      const std::int32_t v = Atoi(text);
      // Accepts 1 second to 86400, one day; anything else becomes 300. A stored "0" therefore
      // fills the record with 300.
      r.SetInt(Ofs::AutoContinueTime, (v >= 1 && v <= 86400) ? v : 300);
    } else if (n == u"LogDir") {
      r.Clear(Ofs::LogDir, Width::LogDir);
      // A folder of more than 494 bytes is dropped, not cut, since a cut path would name another
      // folder. 250 characters with their terminator are 502 bytes and leave the field empty.
      if (dataBytes <= 494) r.SetText(Ofs::LogDir, Width::LogDir, text);
    } else if (n == u"LogOn") {
      r.SetWord(Ofs::LogOn, word);
    } else if (n == u"Auto Continue ON") {
      r.SetWord(Ofs::AutoContinueON, word);
    } else if (n == u"KTRimlib Use KTRreq") {
      r.SetWord(Ofs::KTRimlibUseKTRreq, word);
    } else if (n == u"MsgJobCnt") {
      r.SetWord(Ofs::MsgJobCnt, word);
    } else if (n == u"MsgDisp1200") {
      r.SetWord(Ofs::MsgDisp1200, word);
    } else if (n == u"PpnJobNormalEnd") {
      r.SetWord(Ofs::PpnJobNormalEnd, word);
    } else if (n == u"PpnPrintingHold") {
      r.SetWord(Ofs::PpnPrintingHold, word);
    } else if (n == u"ExAutoRetryPurge") {
      r.SetWord(Ofs::ExAutoRetryPurge, word);
    }
  }
  // A failed close fails the whole fill, although the record already holds the values that were
  // read.
  if (LONG e = common.Close(); e != 0) {
    SetResult(w, RegistryMessage(0x503, static_cast<DWORD>(e)));
    return false;
  }
  return true;
}

// Used when the Common key names no folder, and by the mode-4 fill, which does not look at the
// key.
void SetDefaultSpoolDir(PortConfigRecord& r) { r.SetText(Ofs::SpoolDir, Width::SpoolDir, DefaultBaseFolder(), 259); }

// Must run before ReadCommonInto, whose values replace some of these defaults, LogOn and LogSize
// among them. PortKind must already be in the record, as it decides the form list.
void PutNewPortDefaults(PortConfigRecord& r) {
  struct W {
    std::size_t ofs;
    DWORD value;
  };
  static constexpr W kWords[] = {
      {Ofs::LogicalPrint, 1}, {Ofs::FormCode, 3}, {Ofs::TrcOn, 2}, {Ofs::TrcSize, 5120}, {Ofs::NomLogOn, 1},
      {Ofs::NomLogSize, 256}, {Ofs::MsgCtl, 1}, {Ofs::MsgPrtEnd, 2}, {Ofs::MsgPrtStart, 2}, {Ofs::LogOn, 2},
      {Ofs::LogSize, 512}, {Ofs::Msgkind, 0x83}, {Ofs::AutoContinueON, 2}, {Ofs::AutoContinueTime, 300},
      {Ofs::MsgJobCnt, 2}, {Ofs::ChgPrtValid, 2}, {Ofs::MsgPrtResp, 3}, {Ofs::MsgButton, 1}, {Ofs::ExAutoRetry, 1},
      {Ofs::ExAutoRetryMsgDisp, 1}, {Ofs::ExAutoRetryHIDE3010, 1}, {Ofs::ExAutoRetryTimeOut, 0},
      {Ofs::ExAutoRetry3000, 2}, {Ofs::ExAutoRetry3000MsgDisp, 1}, {Ofs::ExAutoRetry3000Interval, 300},
      {Ofs::ExAutoRetry3000Times, 0}, {Ofs::ExAutoRetry3020, 2}, {Ofs::ExAutoRetry3020MsgDisp, 1},
      {Ofs::ExAutoRetry3020Interval, 300}, {Ofs::ExAutoRetry3020Times, 0}, {Ofs::MsgLogOn, 1},
      {Ofs::MsgLogSize, 512}, {Ofs::JobLogOn, 1}, {Ofs::JobLogSize, 512}, {Ofs::KTRimlibUseKTRreq, 2},
      {Ofs::PpnJobNormalEnd, 1}, {Ofs::MsgJobHoldToDel, 2}, {Ofs::NoRecoveryErr, 1}, {Ofs::PrtRelsDelayTime, 0},
      {Ofs::MsgDisp1200, 1}, {Ofs::PortKeyOverrides, 0}, {Ofs::PpnPrintingHold, 1}, {Ofs::BannerPrint, 0},
      {Ofs::ExAutoRetryPurge, 2}, {Ofs::JobAttribute, 1}, {Ofs::IPAddressKind, 0}, {Ofs::BannerPaperSetting, 0},
      {Ofs::BannerPaperOrientation, 0}, {Ofs::BannerPaperFeed, 0},
  };
  for (const W& w : kWords) r.SetWord(w.ofs, w.value);
  r.Clear(Ofs::MsgAddress, Width::MsgAddress);
  const WORD kind = r.Half(Ofs::PortKind);
  r.SetText(Ofs::FormChk, Width::FormChk, kind <= 3 ? std::u16string_view(kDefaultFormChk) : std::u16string_view());
  r.Clear(Ofs::PrinterHost, Width::PrinterHost);
  r.SetText(Ofs::BannerPaperSize, Width::BannerPaperSize, u"A4");
}

// Fills the record from the settings the running port holds, not from the registry. PortKind is
// read from the record, so the tool must have sent it.
void CopyPortIntoRecord(PortConfigRecord& r, PortInfo* p) {
  PortSetting& s = p->Port();
  CommonSetting& c = p->Common();
  r.SetText(Ofs::PortName, Width::PortName, TextOf(p->PortName));
  // For kind 3 the address and its kind are not touched: the record keeps what the tool sent in
  // these fields.
  if (r.Half(Ofs::PortKind) != 3) {
    r.SetText(Ofs::PrinterHost, Width::PrinterHost, TextOf(s.IPAddress, 256), 255);
    r.SetWord(Ofs::IPAddressKind, s.IPAddressKind);
  }
  // This corrects the port's own setting, as s is a reference into the port: a 9 becomes 1 for the
  // running port as well as in the record.
  if (s.LogicalPrint > 8) s.LogicalPrint = 1;
  r.SetWord(Ofs::LogicalPrint, s.LogicalPrint);
  r.SetText(Ofs::MsgAddress, Width::MsgAddress, TextOf(s.MsgAddress, 260), 259);
  r.SetText(Ofs::MsgAddress2, Width::MsgAddress2, TextOf(s.MsgAddress2, 260), 259);
  r.SetWord(Ofs::Msgkind, s.Msgkind);
  r.SetWord(Ofs::MsgCtl, s.MsgCtl);
  r.SetWord(Ofs::MsgPrtStart, s.MsgPrtStart);
  r.SetWord(Ofs::MsgPrtEnd, s.MsgPrtEnd);
  r.SetWord(Ofs::FormCode, s.FormCode);
  r.SetText(Ofs::FormChk, Width::FormChk, TextOf(s.FormChk, kFormChkChars), 1039);
  // The whole block is cleared before the eight slots are written, so no old text is left between
  // or behind them.
  r.Clear(Ofs::ChgPrtName, Width::ChgPrtName);
  for (int slot = 1; slot <= 8; ++slot)
    r.SetText(ChgPrtOfs(slot), Width::ChgPrtSlot, TextOf(s.ChgPrtName[slot - 1], 256), 255);
  r.SetText(Ofs::SpoolDir, Width::SpoolDir, TextOf(c.SpoolDir, 256), 259);
  r.SetWord(Ofs::ResetTime, c.ResetTime);
  r.SetWord(Ofs::PortNumber, c.PortNumber);
  struct W {
    std::size_t ofs;
    DWORD PortSetting::*field;
  };
  // Settings that are copied as they are. A new numeric setting needs a row here to reach the
  // dialog, and one in CompareConfig to have a change of it noticed.
  static const W kWords[] = {
      {Ofs::TrcOn, &PortSetting::TrcOn},
      {Ofs::TrcSize, &PortSetting::TrcSize},
      {Ofs::ChgPrtValid, &PortSetting::ChgPrtValid},
      {Ofs::MsgPrtResp, &PortSetting::MsgPrtResp},
      {Ofs::MsgButton, &PortSetting::MsgButton},
      {Ofs::ExAutoRetry, &PortSetting::ExAutoRetry},
      {Ofs::ExAutoRetryMsgDisp, &PortSetting::ExAutoRetryMsgDisp},
      {Ofs::ExAutoRetryHIDE3010, &PortSetting::ExAutoRetryHIDE3010},
      {Ofs::ExAutoRetryTimeOut, &PortSetting::ExAutoRetryTimeOut},
      {Ofs::ExAutoRetry3000, &PortSetting::ExAutoRetry3000},
      {Ofs::ExAutoRetry3000MsgDisp, &PortSetting::ExAutoRetry3000MsgDisp},
      {Ofs::ExAutoRetry3000Interval, &PortSetting::ExAutoRetry3000Interval},
      {Ofs::ExAutoRetry3000Times, &PortSetting::ExAutoRetry3000Times},
      {Ofs::ExAutoRetry3020, &PortSetting::ExAutoRetry3020},
      {Ofs::ExAutoRetry3020MsgDisp, &PortSetting::ExAutoRetry3020MsgDisp},
      {Ofs::ExAutoRetry3020Interval, &PortSetting::ExAutoRetry3020Interval},
      {Ofs::ExAutoRetry3020Times, &PortSetting::ExAutoRetry3020Times},
      {Ofs::MsgLogOn, &PortSetting::MsgLogOn},
      {Ofs::MsgLogSize, &PortSetting::MsgLogSize},
      {Ofs::JobLogOn, &PortSetting::JobLogOn},
      {Ofs::JobLogSize, &PortSetting::JobLogSize},
      {Ofs::PrtRelsDelayTime, &PortSetting::PrtRelsDelayTimeConf},
      {Ofs::BannerPrint, &PortSetting::BannerPrint},
      {Ofs::BannerPaperSetting, &PortSetting::BannerPaperSetting},
      {Ofs::BannerPaperOrientation, &PortSetting::BannerPaperOrientation},
      {Ofs::BannerPaperFeed, &PortSetting::BannerPaperFeed},
      {Ofs::JobAttribute, &PortSetting::JobAttribute},
      {Ofs::ExAutoRetryPurge, &PortSetting::ExAutoRetryPurge},
  };
  for (const W& w : kWords) r.SetWord(w.ofs, s.*(w.field));
  // Tells the tool which numbers come from the port's own key instead of the Common key.
  r.SetWord(Ofs::PortKeyOverrides, p->Extra().PortKeyOverrides);
  r.SetText(Ofs::BannerPaperSize, Width::BannerPaperSize, TextOf(s.BannerPaperSize, 8), 7);
}

// The text must end with the opened bracket of the detail code; the code, the error and the
// closing bracket are added here. The error is printed as a signed number.
std::u16string WithDetail(std::u16string_view text, const char* format, DWORD code, DWORD error) {
  std::u16string out(text);
  out += Fmt(format, code, static_cast<int>(error));
  out += u"）";
  return out;
}

}  // namespace

// The step code is printed in upper-case hexadecimal without leading zeros, so 0x66F with error 5
// reads "66F-5".
std::u16string RegistryMessage(DWORD code, DWORD error) {
  return WithDetail(u"処理中に異常が発生しました。レジストリの異常が考えられます。\n当メッセージと操作内容を記録した後、"
                    u"システム管理者に連絡してください。\n（詳細コード：",
                    "%X-%d", code, error);
}
std::u16string DisplayMessage(DWORD code, DWORD error) {
  return WithDetail(u"表示情報獲得処理中に異常が発生しました。\n当メッセージと操作内容を記録した後、"
                    u"システム管理者に連絡してください。\n（詳細コード：",
                    "%X-%d", code, error);
}
// Here the code has four hexadecimal digits: 1362 is 0x552, so a missing value (error 2) reads
// "0552-2".
std::u16string VersionMessage(DWORD code, DWORD error) {
  return WithDetail(u"レジストリの参照処理に失敗したためバージョン情報を正しく表示できません。\n（詳細コード：", "%04x-%d",
                    code, error);
}

// An empty path is judged by the caller's flag alone, since some fields may be left blank.
bool IsSafeRecordPath(std::u16string_view path, bool allowEmpty) {
  if (path.empty()) return allowEmpty;
  // A "/" is refused even in an otherwise absolute path, so a path that passes has only the
  // backslash as separator.
  return ktr::IsAbsoluteWindowsPath(path) && path.find(u'/') == std::u16string_view::npos;
}

// Reads three install values in order and stops at the first that fails, with its message in
// ResultText. It returns nothing because a missing version does not stop the fill; StatusFlags
// tells how far it came.
void GetVersionLevel(ConfigWork& w) {
  PortConfigRecord& r = w.Rec;
  r.Clear(Ofs::VersionLevel, Width::VersionLevel);
  // Opens the key anew for each value. On success data holds exactly the bytes read, at most 520;
  // after a failure its content must not be used.
  auto read = [](const char16_t* name, std::vector<BYTE>& data) -> LSTATUS {
    RegKey key;
    LSTATUS e = key.Open(HKEY_LOCAL_MACHINE, kInstallKey, KEY_READ);
    if (e != ERROR_SUCCESS) return e;
    data.assign(522, 0);
    DWORD type = 0, size = 520;
    e = RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size);
    if (e == ERROR_SUCCESS) data.resize(std::min<DWORD>(size, 520));
    return e;
  };
  std::vector<BYTE> data;
  LSTATUS e = read(u"VersionLevel", data);
  if (e != ERROR_SUCCESS) {
    SetResult(w, VersionMessage(1362, static_cast<DWORD>(e)));
    return;
  }
  // At most 32 bytes are copied over the cleared field, so a shorter value is followed by zeros.
  const std::size_t n = std::min<std::size_t>(data.size(), 32);
  std::memcpy(r.Bytes + Ofs::VersionLevel, data.data(), n);
  DWORD flags = r.Word(Ofs::StatusFlags) | Status::VersionRead;
  const std::u16string_view version = r.TextView(Ofs::VersionLevel, 32);
  // The level is taken from the second and third characters: "V28L00" gives 28. The first
  // character is not checked, and text without two digits there leaves NewVersion unset.
  if (version.size() >= 3 && version[1] >= u'0' && version[1] <= u'9' && version[2] >= u'0' && version[2] <= u'9') {
    const int number = (version[1] - u'0') * 10 + (version[2] - u'0');
    // 28 and above count as new, and so does 0: "V28L00" and "V00L00" set the flag, "V05L10" does
    // not.
    if (number == 0 || number >= 28) flags |= Status::NewVersion;
  }
  // Stored before the next reads, so VersionRead survives if one of them fails.
  r.SetWord(Ofs::StatusFlags, flags);
  e = read(u"UpdateFromOldVer", data);
  if (e != ERROR_SUCCESS) {
    SetResult(w, VersionMessage(1364, static_cast<DWORD>(e)));
    return;
  }
  // Zeroed first, because a value shorter than four bytes would leave old bytes in the upper part
  // of the number.
  r.SetWord(Ofs::UpdateFromOldVer, 0);
  std::memcpy(r.Bytes + Ofs::UpdateFromOldVer, data.data(), std::min<std::size_t>(data.size(), 4));
  e = read(u"UpdateLevel", data);
  if (e != ERROR_SUCCESS) {
    SetResult(w, VersionMessage(1363, static_cast<DWORD>(e)));
    return;
  }
  r.Clear(Ofs::UpdateLevel, Width::UpdateLevel);
  std::memcpy(r.Bytes + Ofs::UpdateLevel, data.data(), std::min<std::size_t>(data.size(), 32));
  // Reached only when the two later values were both read, so UpdateRead vouches for
  // UpdateFromOldVer as well as UpdateLevel.
  r.SetWord(Ofs::StatusFlags, r.Word(Ofs::StatusFlags) | Status::UpdateRead);
}

// The full fill. An add gets the fixed defaults, then the Common values over them, then defaults
// for what Common lacked; any other operation copies the named port. The version comes first, so a
// later failure replaces its message with the more important one.
bool SetConfigInitAll(ConfigWork& w) {
  GetVersionLevel(w);
  PortConfigRecord& r = w.Rec;
  if (r.Word(Ofs::Operation) == kOperationAdd) {
    PutNewPortDefaults(r);
    CommonSeen seen;
    if (!ReadCommonInto(w, 0, true, true, seen)) return false;
    if (!seen.PortNumber) r.SetWord(Ofs::PortNumber, kDefaultPortNumber);
    if (!seen.ResetTime) r.SetWord(Ofs::ResetTime, kDefaultResetTime);
    if (!seen.SpoolDir) SetDefaultSpoolDir(r);
    return true;
  }
  PortInfo* p = FindPort(w.List, r.TextView(Ofs::PortName, Width::PortName));
  if (!p) {
    SetResult(w, DisplayMessage(0x504, 0));
    return false;
  }
  CopyPortIntoRecord(r, p);
  return true;
}

// Fills only what the mode asks for: 2 the folder and both numbers, 3 the folder from the Common
// key, 4 the default folder. Other modes change nothing and still succeed, though a configure
// needs an existing port in every mode.
bool SetConfigInitPart(ConfigWork& w, DWORD mode) {
  PortConfigRecord& r = w.Rec;
  PortInfo* p = nullptr;
  if (r.Word(Ofs::Operation) == kOperationConfigure) {
    p = FindPort(w.List, r.TextView(Ofs::PortName, Width::PortName));
    if (!p) {
      SetResult(w, RegistryMessage(0x504, 0));
      return false;
    }
  }
  if (mode == 2 || mode == 3) {
    // An add has no port yet and so no overrides: both numbers then come from the Common key.
    const DWORD overrides = p ? p->Extra().PortKeyOverrides : 0;
    const bool portNumber = !(overrides & Override::PortNumber);
    const bool resetTime = !(overrides & Override::ResetTime);
    CommonSeen seen;
    if (!ReadCommonInto(w, static_cast<int>(mode), portNumber, resetTime, seen)) return false;
    if (mode == 2) {
      // Not seen means either that Common lacks the value or that the port overrides it. With 9400
      // in Common and 9700 in the port's key, the record gets 9700.
      if (!seen.PortNumber)
        r.SetWord(Ofs::PortNumber, (p && !portNumber) ? p->Common().PortNumber : kDefaultPortNumber);
      if (!seen.ResetTime)
        r.SetWord(Ofs::ResetTime, (p && !resetTime) ? p->Common().ResetTime : kDefaultResetTime);
    }
    if (!seen.SpoolDir) SetDefaultSpoolDir(r);
  } else if (mode == 4) {
    SetDefaultSpoolDir(r);
  }
  return true;
}

// Marks each field in which the record differs from the running port. Bits are only added, so
// marks the tool made itself are kept. PrinterHost and IPAddressKind are not compared here: a
// change of them counts only if the tool marked it.
void CompareConfig(ConfigWork& w) {
  PortConfigRecord& r = w.Rec;
  PortInfo* p = w.Entry;
  if (r.Word(Ofs::Operation) != kOperationConfigure || !p) return;
  const PortSetting& s = p->Port();
  const CommonSetting& c = p->Common();
  const DWORD overrides = p->Extra().PortKeyOverrides;
  const WORD kind = r.Half(Ofs::PortKind);
  DWORD a = r.Word(Ofs::ChangeMaskA), b = r.Word(Ofs::ChangeMaskB), cm = r.Word(Ofs::ChangeMaskC),
        d = r.Word(Ofs::ChangeMaskD);
  auto text = [&](std::size_t ofs, std::size_t width) { return r.TextView(ofs, width); };
  // Folders and addresses are compared without regard to case, so a change of case alone is no
  // change.
  if (!EqualsNoCase(text(Ofs::SpoolDir, Width::SpoolDir), TextOf(c.SpoolDir, 256))) a |= MaskA::SpoolDir;
  if (kind != 3) {
    if (r.Word(Ofs::ResetTime) != c.ResetTime) {
      // The mask tells where the number belongs: the C bit is for a port with its own value, the A
      // bit for the value shared through the Common key.
      if (overrides & Override::ResetTime)
        cm |= MaskC::ResetTime;
      else
        a |= MaskA::ResetTime;
    }
    if (r.Word(Ofs::PortNumber) != c.PortNumber) {
      if (overrides & Override::PortNumber)
        cm |= MaskC::PortNumber;
      else
        a |= MaskA::PortNumber;
    }
    for (int slot = 1; slot <= 8; ++slot) {
      if (!EqualsNoCase(text(ChgPrtOfs(slot), Width::ChgPrtSlot), TextOf(s.ChgPrtName[slot - 1], 256))) {
        // The slot bits are split over two masks: slots 1 to 3 are in B, slots 4 to 8 in C.
        if (slot <= 3)
          b |= ChgPrtMaskBit(slot);
        else
          cm |= ChgPrtMaskBit(slot);
      }
    }
    if (r.Word(Ofs::ChgPrtValid) != s.ChgPrtValid) b |= MaskB::ChgPrtValid;
  }
  if (!EqualsNoCase(text(Ofs::MsgAddress, Width::MsgAddress), TextOf(s.MsgAddress, 260))) b |= MaskB::MsgAddress;
  if (!EqualsNoCase(text(Ofs::MsgAddress2, Width::MsgAddress2), TextOf(s.MsgAddress2, 260))) b |= MaskB::MsgAddress2;
  // The form list is not compared for kinds 1 and 4. For the others the comparison is exact, case
  // included.
  if (kind != 1 && kind != 4 && text(Ofs::FormChk, Width::FormChk) != TextOf(s.FormChk, kFormChkChars))
    cm |= MaskC::FormChk;
  if (text(Ofs::BannerPaperSize, Width::BannerPaperSize) != TextOf(s.BannerPaperSize, 8)) d |= MaskD::BannerPaperSize;
  struct Row {
    std::size_t ofs;
    DWORD PortSetting::*field;
    DWORD* mask;
    DWORD bit;
  };
  // Each row points at the local mask its bit belongs to, so the masks must outlive the loop and
  // be stored only after it.
  const Row rows[] = {
      {Ofs::Msgkind, &PortSetting::Msgkind, &b, MaskB::Msgkind},
      {Ofs::MsgCtl, &PortSetting::MsgCtl, &b, MaskB::MsgCtl},
      {Ofs::MsgPrtStart, &PortSetting::MsgPrtStart, &b, MaskB::MsgPrtStart},
      {Ofs::MsgPrtEnd, &PortSetting::MsgPrtEnd, &b, MaskB::MsgPrtEnd},
      {Ofs::MsgPrtResp, &PortSetting::MsgPrtResp, &b, MaskB::MsgPrtResp},
      {Ofs::MsgButton, &PortSetting::MsgButton, &b, MaskB::MsgButton},
      {Ofs::FormCode, &PortSetting::FormCode, &b, MaskB::FormCode},
      {Ofs::ExAutoRetry, &PortSetting::ExAutoRetry, &cm, MaskC::ExAutoRetry},
      {Ofs::ExAutoRetryMsgDisp, &PortSetting::ExAutoRetryMsgDisp, &b, MaskB::ExAutoRetryMsgDisp},
      {Ofs::ExAutoRetryHIDE3010, &PortSetting::ExAutoRetryHIDE3010, &b, MaskB::ExAutoRetryHIDE3010},
      {Ofs::ExAutoRetryTimeOut, &PortSetting::ExAutoRetryTimeOut, &b, MaskB::ExAutoRetryTimeOut},
      {Ofs::ExAutoRetry3000, &PortSetting::ExAutoRetry3000, &b, MaskB::ExAutoRetry3000},
      {Ofs::ExAutoRetry3000MsgDisp, &PortSetting::ExAutoRetry3000MsgDisp, &b, MaskB::ExAutoRetry3000MsgDisp},
      {Ofs::ExAutoRetry3000Interval, &PortSetting::ExAutoRetry3000Interval, &b, MaskB::ExAutoRetry3000Interval},
      {Ofs::ExAutoRetry3000Times, &PortSetting::ExAutoRetry3000Times, &b, MaskB::ExAutoRetry3000Times},
      {Ofs::ExAutoRetry3020, &PortSetting::ExAutoRetry3020, &b, MaskB::ExAutoRetry3020},
      {Ofs::ExAutoRetry3020MsgDisp, &PortSetting::ExAutoRetry3020MsgDisp, &b, MaskB::ExAutoRetry3020MsgDisp},
      {Ofs::ExAutoRetry3020Interval, &PortSetting::ExAutoRetry3020Interval, &b, MaskB::ExAutoRetry3020Interval},
      {Ofs::ExAutoRetry3020Times, &PortSetting::ExAutoRetry3020Times, &b, MaskB::ExAutoRetry3020Times},
      {Ofs::TrcOn, &PortSetting::TrcOn, &b, MaskB::TrcOn},
      {Ofs::TrcSize, &PortSetting::TrcSize, &b, MaskB::TrcSize},
      {Ofs::MsgLogOn, &PortSetting::MsgLogOn, &b, MaskB::MsgLogOn},
      {Ofs::JobLogOn, &PortSetting::JobLogOn, &b, MaskB::JobLogOn},
      {Ofs::MsgLogSize, &PortSetting::MsgLogSize, &cm, MaskC::MsgLogSize},
      {Ofs::JobLogSize, &PortSetting::JobLogSize, &cm, MaskC::JobLogSize},
      {Ofs::PrtRelsDelayTime, &PortSetting::PrtRelsDelayTimeConf, &b, MaskB::PrtRelsDelayTime},
      {Ofs::BannerPrint, &PortSetting::BannerPrint, &cm, MaskC::BannerPrint},
      {Ofs::BannerPaperSetting, &PortSetting::BannerPaperSetting, &d, MaskD::BannerPaperSetting},
      {Ofs::BannerPaperOrientation, &PortSetting::BannerPaperOrientation, &d, MaskD::BannerPaperOrientation},
      {Ofs::BannerPaperFeed, &PortSetting::BannerPaperFeed, &d, MaskD::BannerPaperFeed},
      {Ofs::JobAttribute, &PortSetting::JobAttribute, &cm, MaskC::JobAttribute},
  };
  for (const Row& row : rows)
    if (r.Word(row.ofs) != s.*(row.field)) *row.mask |= row.bit;
  r.SetWord(Ofs::ChangeMaskA, a);
  r.SetWord(Ofs::ChangeMaskB, b);
  r.SetWord(Ofs::ChangeMaskC, cm);
  r.SetWord(Ofs::ChangeMaskD, d);
}

}  // namespace ktr::mon
