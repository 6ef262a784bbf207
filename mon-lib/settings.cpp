/*
 * Fills a port's common and port settings from the registry, on top of built-in defaults.
 * ReadRegAll runs the stages in order: SetDefaults, the Common key, then the port's own key, so a
 * later stage replaces what an earlier one stored. EnumValues hands each registry value to a
 * callback, which looks its name up in a table of store functions; these convert the data and
 * write one or more fields of the PortInfo. Numeric limits sit in one range table that the
 * defaults, the readers and HoldToRanges share. A value that is missing or refused leaves its
 * field as the earlier stage left it.
 */
#include "mon-lib/settings.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "mon-lib/events.h"
#include "mon-lib/handles.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ktr::mon {

// ---- the settings' ranges ---------------------------------------------------------

namespace {

// For settings whose valid choices are 1 and 2; `otherwise` need not be one of them, as
// NoResendCtrlData falls back to 0.
DWORD Keep12(DWORD v, DWORD otherwise) { return (v == 1 || v == 2) ? v : otherwise; }
// Both bounds are inclusive. The comparison is unsigned, so a negative number read from text
// arrives as a very large one and gives `otherwise`.
DWORD Within(DWORD v, DWORD low, DWORD high, DWORD otherwise) { return (v >= low && v <= high) ? v : otherwise; }
DWORD NotZero(DWORD v, DWORD otherwise) { return v == 0 ? otherwise : v; }

// A row holds the registry name, the member it limits in the common or the port settings (null
// where it has none) and the function that maps a raw number to an accepted one. Holding a result
// again does not change it, so a value may pass through twice. For Msgkind, 1 becomes 0x83, 2
// becomes 0x80, and 0x185 keeps its low byte, 0x85. ResetTime turns 59 into 300 but keeps 60.
constexpr SettingRange kRanges[] = {
    {u"ResetTime", &CommonSetting::ResetTime, nullptr, [](DWORD v) { return v < 60 ? DWORD{300} : v; }},
    {u"Auto Continue Time", &CommonSetting::AutoContinueTime, nullptr,
     [](DWORD v) { return Within(v, 1, 86400, 300); }},
    {u"Msgkind", nullptr, &PortSetting::Msgkind,
     [](DWORD v) { return (v & 0x80) ? (v & 0xFF) : (v == 1 ? DWORD{0x83} : DWORD{0x80}); }},
    {u"MsgButton", nullptr, &PortSetting::MsgButton, [](DWORD v) { return Within(v, 1, 10, 1); }},
    {u"ExAutoRetry3000Interval", nullptr, &PortSetting::ExAutoRetry3000Interval,
     [](DWORD v) { return NotZero(v, 300); }},
    {u"ExAutoRetry3020Interval", nullptr, &PortSetting::ExAutoRetry3020Interval,
     [](DWORD v) { return NotZero(v, 300); }},
    {u"ContSendJobMax", nullptr, &PortSetting::ContSendJobMax,
     [](DWORD v) { return static_cast<std::int32_t>(v) < 1 ? DWORD{10} : v; }},
    {u"NoResendCtrlData", nullptr, &PortSetting::NoResendCtrlData, [](DWORD v) { return Keep12(v, 0); }},
    {u"RecFileAttribute", nullptr, &PortSetting::RecFileAttribute, [](DWORD v) { return Keep12(v, 2); }},
    {u"ExAutoRetryPurge", nullptr, &PortSetting::ExAutoRetryPurge, [](DWORD v) { return Keep12(v, 2); }},
    {u"JobAttribute", nullptr, &PortSetting::JobAttribute, [](DWORD v) { return Keep12(v, 1); }},
    {u"PaperOutRecovery", nullptr, &PortSetting::PaperOutRecovery, [](DWORD v) { return v > 1 ? DWORD{0} : v; }},
    {u"BannerPrint", nullptr, &PortSetting::BannerPrint, [](DWORD v) { return v & 3; }},
    {u"BannerFont", nullptr, &PortSetting::BannerFont, [](DWORD v) { return Keep12(v, 1); }},
    {u"BannerChSize", nullptr, &PortSetting::BannerChSize,
     [](DWORD v) {
       // A size that is not in the list becomes 12, not its nearest neighbour: 22 gives 12, not 20
       // or 24.
       for (DWORD ok : {7u, 8u, 9u, 10u, 12u, 14u, 16u, 20u, 24u})
         if (v == ok) return v;
       return DWORD{12};
     }},
    {u"BannerCPI", nullptr, &PortSetting::BannerCPI, [](DWORD v) { return NotZero(v, 12); }},
    {u"BannerLPI", nullptr, &PortSetting::BannerLPI, [](DWORD v) { return NotZero(v, 5); }},
    {u"BannerPriority", nullptr, &PortSetting::BannerPriority, [](DWORD v) { return Keep12(v, 1); }},
    {u"Banner2UP", nullptr, &PortSetting::Banner2UP, [](DWORD v) { return Keep12(v, 2); }},
    {u"SoftNupCount", nullptr, &PortSetting::SoftNupCount, [](DWORD v) { return Within(v, 1, 16, 1); }},
    {u"HardNupCount", nullptr, &PortSetting::HardNupCount, [](DWORD v) { return Within(v, 1, 16, 1); }},
    {u"R22XXPrtPaperWidth", nullptr, &PortSetting::R22XXPrtPaperWidth, [](DWORD v) { return Within(v, 65, 195, 0); }},
};

// Port values that ports of kind kJKind do not have; KindHasValue consults the list for that kind
// alone.
constexpr std::u16string_view kGrOnlyValues[] = {u"BannerPaperSetting", u"BannerPaperSize", u"BannerPaperFeed",
                                                 u"PaperOutRecovery", u"Banner2UP"};
constexpr WORD kJKind = 1;

}  // namespace

std::span<const SettingRange> SettingRanges() { return kRanges; }

// Tells whether a port kind uses a value. A name that neither rule mentions counts as present, so
// true does not mean that the name is a known setting.
bool KindHasValue(WORD portKind, std::u16string_view name) {
  if (name == u"R22XXPrtPaperWidth") return portKind == kJKind;
  if (portKind != kJKind) return true;
  for (std::u16string_view gr : kGrOnlyValues)
    if (gr == name) return false;
  return true;
}

// The name must match a row exactly. A name without a row returns the value unchanged, so a
// misspelt name in a caller would silently drop the limit.
DWORD HoldToRange(std::u16string_view name, DWORD value) {
  for (const SettingRange& r : kRanges)
    if (r.name == name) return r.hold(value);
  return value;
}

// Applies the table in place to settings already in memory, with the same limits as the registry
// readers. It does not look at the port kind.
void HoldToRanges(CommonSetting& common, PortSetting& port) {
  for (const SettingRange& r : kRanges) {
    // A null member pointer must not be applied to an object, hence the test before each use.
    if (r.common) common.*r.common = r.hold(common.*r.common);
    if (r.port) port.*r.port = r.hold(port.*r.port);
  }
}

namespace {

constexpr DWORD kNameChars = 260;
// Room for 1040 UTF-16 units; only FormChk reads past the 520-byte cap.
constexpr DWORD kDataBytes = 2080;
// Has to stay above the largest refusal limit given to StoreText, now 518 bytes. A value of 2000
// bytes is then seen as 520 and still refused; with a cap of 518 it would pass as fitting.
constexpr DWORD kCheckCap = 520;

// One value as enumerated: its type and data (the size for checks capped).
struct Value {
  DWORD type;
  // Points into the buffer of EnumValues, which is cleared and refilled for the next value, so it
  // must not be kept after the callback returns.
  const BYTE* data;
  DWORD size;      // capped at 520
  DWORD fullSize;  // as returned (FormChk)
};

// `size` counts bytes; the division drops an odd last byte.
std::u16string_view TextData(const Value& v, DWORD size) {
  return TextOf(reinterpret_cast<const char16_t*>(v.data), size / 2);
}

bool IsText(const Value& v) { return v.type == REG_SZ || v.type == REG_EXPAND_SZ; }
// Declared early because NumberText and Dword call each other. The calls cannot loop: one passes
// on only REG_DWORD data, the other only text types.
DWORD Dword(const Value& v);

// Decimal text read as a signed 32-bit number, as atoi does. A number that
// an administrator stored as a REG_DWORD is taken as the number it is (read
// as text its bytes would give a number nobody wrote, or none).
DWORD NumberText(const Value& v) {
  // A REG_DWORD with fewer than 4 bytes does not qualify and goes through the text path below.
  if (v.type == REG_DWORD && v.size >= 4) return Dword(v);
  std::u16string_view t = TextData(v, v.size);
  std::size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || t[i] == u'\t' || t[i] == u'\n' || t[i] == u'\r' || t[i] == u'\v' ||
                          t[i] == u'\f'))
    ++i;
  bool negative = false;
  // Takes at most one sign and steps past it; in "-+5" the digit loop meets the plus sign at once
  // and the result is 0.
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
  std::uint32_t n = 0;
  // Stops at the first character that is not a digit, so "12ab" gives 12 and an empty text 0. The
  // unsigned arithmetic wraps on overflow: "4294967297" gives 1.
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) n = n * 10 + static_cast<std::uint32_t>(t[i] - u'0');
  // Negation is done unsigned to stay defined for any n; "-1" becomes 0xFFFFFFFF.
  return negative ? static_cast<DWORD>(0u - n) : n;
}
// A switch or selector: its REG_DWORD, or the number that a text value
// stored in its place spells (not the codes of its first characters).
DWORD Word(const Value& v) {
  // Cut to 16 bits like the binary form, so "65537" gives 1 in both.
  if (IsText(v)) return NumberText(v) & 0xFFFF;
  // Takes the low 16 bits, low byte first. Data shorter than two bytes is still readable, since
  // EnumValues clears the buffer before each value and the absent bytes count as 0.
  return static_cast<DWORD>(v.data[0] | (v.data[1] << 8));
}
DWORD Dword(const Value& v) {
  if (IsText(v)) return NumberText(v);
  DWORD d;
  // Copied because a byte buffer should not be read through a DWORD pointer. Four bytes are there
  // even for shorter data, the rest being zero.
  std::memcpy(&d, v.data, 4);
  return d;
}

// A text value: refused (event, field unchanged) when longer than refuseBytes.
void StoreText(char16_t* field, std::size_t capacity, const Value& v, DWORD refuseBytes, const char* label,
               std::size_t maxChars = 0x7FFFFFFF) {
  // The limit is in bytes, not characters, and is tested before the field is touched, so a refused
  // value leaves the default or the Common key's text in force.
  if (v.size > refuseBytes) {
    ReportRegReadError(label, 0);
    return;
  }
  std::u16string_view t = TextData(v, v.size);
  // Clears the whole field, so no tail of a longer earlier text remains. `capacity` must be the
  // field's true length in UTF-16 units.
  std::memset(field, 0, capacity * 2);
  // Leaves at least one unit for the terminator: an IP Address of 512 bytes passes the check with
  // 256 units and is cut to 255. SpoolDir is held shorter still, to 220.
  CopyText(field, capacity, t.substr(0, std::min(maxChars, capacity - 1)));
}

// One limit for the default and for both keys, so they cannot drift apart.
DWORD ResetTimeLimit(DWORD v) { return HoldToRange(u"ResetTime", v); }

using Store = void (*)(PortInfo*, const Value&);
// Ties a registry name to its store function. Store is a plain function pointer, so the lambdas in
// the tables can capture nothing and get the port and the value as arguments.
struct Entry {
  std::u16string_view name;
  Store store;
};

// Values of the Common key.
const std::vector<Entry>& CommonEntries() {
  // Built on the first call and shared by all ports. Some values here go to the port settings too,
  // or only there: the Common key then supplies the default that the port's own key may replace.
  static const std::vector<Entry> entries = {
      {u"Port Number", [](PortInfo* p, const Value& v) { p->Common().PortNumber = NumberText(v); }},
      {u"SpoolDir", [](PortInfo* p, const Value& v) { StoreText(p->Common().SpoolDir, 256, v, 440, "SpoolDir", 220); }},
      {u"ResetTime", [](PortInfo* p, const Value& v) { p->Common().ResetTime = ResetTimeLimit(NumberText(v)); }},
      {u"LogOn", [](PortInfo* p, const Value& v) { p->Common().LogOn = Word(v); }},
      {u"LogDir", [](PortInfo* p, const Value& v) { StoreText(p->Common().LogDir, 256, v, 494, "LogDir", 247); }},
      {u"LogSize", [](PortInfo* p, const Value& v) { p->Common().LogSize = NumberText(v); }},
      {u"Auto Continue ON", [](PortInfo* p, const Value& v) { p->Common().AutoContinueON = Word(v); }},
      {u"Auto Continue Time",
       [](PortInfo* p, const Value& v) {
         DWORD n = NumberText(v);
         // 0 and anything above 86400 become 300.
         p->Common().AutoContinueTime = HoldToRange(u"Auto Continue Time", n);
       }},
      {u"KTRimlib Use KTRreq", [](PortInfo* p, const Value& v) { p->Common().KTRimlibUseKTRreq = Word(v); }},
      {u"MsgJobCnt", [](PortInfo* p, const Value& v) { p->Common().MsgJobCnt = Word(v); }},
      {u"MsgDisp1200", [](PortInfo* p, const Value& v) { p->Common().MsgDisp1200 = Word(v); }},
      {u"PpnJobNormalEnd", [](PortInfo* p, const Value& v) { p->Common().PpnJobNormalEnd = Word(v); }},
      {u"ClusterServerName",
       [](PortInfo* p, const Value& v) {
         // No refusal limit applies here, unlike SpoolDir and LogDir; the 520-byte cap bounds the
         // text to 260 units.
         std::memset(p->Common().ClusterServerName, 0, sizeof p->Common().ClusterServerName);
         CopyText(p->Common().ClusterServerName, 260, TextData(v, v.size));
       }},
      {u"PpnPrintingHold", [](PortInfo* p, const Value& v) { p->Port().PpnPrintingHold = Word(v); }},
      {u"MsgContents", [](PortInfo* p, const Value& v) { p->Port().MsgContents = p->Common().MsgContents = Dword(v); }},
      {u"MsgAction", [](PortInfo* p, const Value& v) { p->Port().MsgAction = p->Common().MsgAction = Dword(v); }},
      {u"ExAutoRetryMsgDispInterval",
       [](PortInfo* p, const Value& v) {
         // Sets both copies. A value of the same name in the port key later replaces the port's
         // copy alone, and the common one keeps this number.
         p->Port().ExAutoRetryMsgDispInterval = p->Common().ExAutoRetryMsgDispInterval = NumberText(v);
       }},
      {u"ExAutoRetry3000MsgDispInterval",
       [](PortInfo* p, const Value& v) {
         p->Port().ExAutoRetry3000MsgDispInterval = p->Common().ExAutoRetry3000MsgDispInterval = NumberText(v);
       }},
      {u"ExAutoRetry3020MsgDispInterval",
       [](PortInfo* p, const Value& v) {
         p->Port().ExAutoRetry3020MsgDispInterval = p->Common().ExAutoRetry3020MsgDispInterval = NumberText(v);
       }},
      {u"ExAutoRetryPurge", [](PortInfo* p, const Value& v) { p->Port().ExAutoRetryPurge = HoldToRange(u"ExAutoRetryPurge", Word(v)); }},
      {u"NoResendCtrlData", [](PortInfo* p, const Value& v) { p->Port().NoResendCtrlData = HoldToRange(u"NoResendCtrlData", Word(v)); }},
      {u"RecFileAttribute", [](PortInfo* p, const Value& v) { p->Port().RecFileAttribute = HoldToRange(u"RecFileAttribute", Word(v)); }},
  };
  return entries;
}

// The member's name is also the registry name, so renaming a PortSetting member that is listed
// through these macros changes which registry value is read. Values with a limit or with a space
// in their name are written out instead.
#define KTR_WORD(field) {u## #field, [](PortInfo* p, const Value& v) { p->Port().field = Word(v); }}
// Keeps all 32 bits, where KTR_WORD keeps 16.
#define KTR_NUM(field) {u## #field, [](PortInfo* p, const Value& v) { p->Port().field = NumberText(v); }}
// Differs from KTR_NUM for binary types other than REG_DWORD: the first four bytes are taken as
// the number instead of being parsed as digits.
#define KTR_DWORD(field) {u## #field, [](PortInfo* p, const Value& v) { p->Port().field = Dword(v); }}
// `cap` counts UTF-16 units and `refuse` counts bytes.
#define KTR_TEXT(field, cap, refuse) \
  {u## #field, [](PortInfo* p, const Value& v) { StoreText(p->Port().field, cap, v, refuse, #field); }}

// Values of the port key (besides "ChgPrtName<n>").
const std::vector<Entry>& PortEntries() {
  // Names are matched exactly and the first match wins, so a name should appear once. Two entries,
  // "Port Number" and "ResetTime", write to the common settings, which is why the port key has to
  // be read after the Common key.
  static const std::vector<Entry> entries = {
      {u"IP Address", [](PortInfo* p, const Value& v) { StoreText(p->Port().IPAddress, 256, v, 512, "IP Address"); }},
      KTR_WORD(LogicalPrint),
      KTR_WORD(FormCode),
      KTR_WORD(TrcOn),
      KTR_TEXT(TrcFile, 260, 518),
      KTR_NUM(TrcSize),
      KTR_WORD(NomLogOn),
      KTR_TEXT(NomLogFile, 256, 512),
      KTR_NUM(NomLogSize),
      KTR_TEXT(MsgAddress, 260, 512),
      KTR_TEXT(MsgAddress2, 260, 512),
      KTR_WORD(MsgCtl),
      KTR_WORD(MsgPrtEnd),
      KTR_WORD(MsgPrtStart),
      {u"Msgkind", [](PortInfo* p, const Value& v) { p->Port().Msgkind = HoldToRange(u"Msgkind", Word(v)); }},
      {u"FormChk",
       [](PortInfo* p, const Value& v) {
         // Uses the full size, up to 2080 bytes, as this text may exceed the 520-byte cap; what
         // does not fit is cut, not refused.
         std::memset(p->Port().FormChk, 0, kFormChkChars * 2);
         CopyText(p->Port().FormChk, kFormChkChars, TextData(v, v.fullSize).substr(0, kFormChkChars - 1));
       }},
      KTR_WORD(ChgPrtValid),
      {u"MsgButton",
       [](PortInfo* p, const Value& v) {
         DWORD n = Word(v);
         p->Port().MsgButton = HoldToRange(u"MsgButton", n);
       }},
      KTR_WORD(MsgPrtResp),
      KTR_WORD(ExAutoRetry),
      KTR_WORD(ExAutoRetryMsgDisp),
      KTR_WORD(ExAutoRetryHIDE3010),
      KTR_NUM(ExAutoRetryTimeOut),
      KTR_WORD(ExAutoRetry3000),
      KTR_WORD(ExAutoRetry3000MsgDisp),
      {u"ExAutoRetry3000Interval",
       [](PortInfo* p, const Value& v) {
         DWORD n = NumberText(v);
         p->Port().ExAutoRetry3000Interval = HoldToRange(u"ExAutoRetry3000Interval", n);
       }},
      KTR_NUM(ExAutoRetry3000Times),
      KTR_WORD(ExAutoRetry3020),
      KTR_WORD(ExAutoRetry3020MsgDisp),
      {u"ExAutoRetry3020Interval",
       [](PortInfo* p, const Value& v) {
         DWORD n = NumberText(v);
         p->Port().ExAutoRetry3020Interval = HoldToRange(u"ExAutoRetry3020Interval", n);
       }},
      KTR_NUM(ExAutoRetry3020Times),
      KTR_WORD(MsgLogOn),
      KTR_NUM(MsgLogSize),
      KTR_WORD(JobLogOn),
      KTR_NUM(JobLogSize),
      KTR_WORD(MsgJobHoldToDel),
      KTR_WORD(NoRecoveryErr),
      {u"PrtRelsDelayTime",
       [](PortInfo* p, const Value& v) { p->Port().PrtRelsDelayTime = p->Port().PrtRelsDelayTimeConf = NumberText(v); }},
      {u"ContSendJobMax",
       [](PortInfo* p, const Value& v) {
         // The limit compares as signed, so "-5" gives 10 just as "0" does, while large positive
         // numbers are kept.
         p->Port().ContSendJobMax = HoldToRange(u"ContSendJobMax", NumberText(v));
       }},
      KTR_WORD(DelaySupportPrt),
      KTR_WORD(FinishPrtRecovery),
      KTR_TEXT(MsgFilePath, 260, 512),
      {u"NoResendCtrlData", [](PortInfo* p, const Value& v) { p->Port().NoResendCtrlData = HoldToRange(u"NoResendCtrlData", Word(v)); }},
      KTR_WORD(IPAddressKind),
      KTR_DWORD(PrivateFunc),
      KTR_NUM(ExAutoRetryMsgDispInterval),
      KTR_NUM(ExAutoRetry3000MsgDispInterval),
      KTR_NUM(ExAutoRetry3020MsgDispInterval),
      KTR_DWORD(MsgContents),
      KTR_DWORD(MsgAction),
      KTR_DWORD(PsprStatus),
      KTR_NUM(PsprPupInterval),
      KTR_NUM(PsprLogSize),
      KTR_WORD(PpnPrintingHold),
      {u"BannerPrint", [](PortInfo* p, const Value& v) { p->Port().BannerPrint = HoldToRange(u"BannerPrint", Dword(v)); }},
      {u"BannerFont", [](PortInfo* p, const Value& v) { p->Port().BannerFont = HoldToRange(u"BannerFont", Word(v)); }},
      {u"BannerChSize", [](PortInfo* p, const Value& v) { p->Port().BannerChSize = HoldToRange(u"BannerChSize", NumberText(v)); }},
      {u"BannerCPI",
       [](PortInfo* p, const Value& v) {
         DWORD n = NumberText(v);
         p->Port().BannerCPI = HoldToRange(u"BannerCPI", n);
       }},
      {u"BannerLPI",
       [](PortInfo* p, const Value& v) {
         DWORD n = NumberText(v);
         p->Port().BannerLPI = HoldToRange(u"BannerLPI", n);
       }},
      {u"BannerPriority", [](PortInfo* p, const Value& v) { p->Port().BannerPriority = HoldToRange(u"BannerPriority", Word(v)); }},
      {u"ExAutoRetryPurge", [](PortInfo* p, const Value& v) { p->Port().ExAutoRetryPurge = HoldToRange(u"ExAutoRetryPurge", Word(v)); }},
      {u"JobAttribute", [](PortInfo* p, const Value& v) { p->Port().JobAttribute = HoldToRange(u"JobAttribute", Word(v)); }},
      KTR_WORD(BannerPaperSetting),
      KTR_TEXT(BannerPaperSize, 8, 16),
      KTR_WORD(BannerPaperOrientation),
      KTR_WORD(BannerPaperFeed),
      {u"PaperOutRecovery",
       [](PortInfo* p, const Value& v) {
         // Word cuts to 16 bits before the limit applies; 2 and above then become 0.
         DWORD n = Word(v);
         p->Port().PaperOutRecovery = HoldToRange(u"PaperOutRecovery", n);
       }},
      {u"Banner2UP", [](PortInfo* p, const Value& v) { p->Port().Banner2UP = HoldToRange(u"Banner2UP", Word(v)); }},
      {u"SoftNupCount",
       [](PortInfo* p, const Value& v) {
         DWORD n = Dword(v);
         p->Port().SoftNupCount = HoldToRange(u"SoftNupCount", n);
       }},
      {u"HardNupCount",
       [](PortInfo* p, const Value& v) {
         DWORD n = Dword(v);
         p->Port().HardNupCount = HoldToRange(u"HardNupCount", n);
       }},
      {u"RecFileAttribute", [](PortInfo* p, const Value& v) { p->Port().RecFileAttribute = HoldToRange(u"RecFileAttribute", Word(v)); }},
      {u"R22XXPrtPaperWidth",
       [](PortInfo* p, const Value& v) { p->Port().R22XXPrtPaperWidth = HoldToRange(u"R22XXPrtPaperWidth", Dword(v)); }},
      {u"Port Number",
       [](PortInfo* p, const Value& v) {
         p->Common().PortNumber = NumberText(v);
         // Records that the port's own key set the number, which the common field alone cannot
         // show.
         p->Extra().PortKeyOverrides |= Override::PortNumber;
       }},
      {u"ResetTime",
       [](PortInfo* p, const Value& v) {
         p->Common().ResetTime = ResetTimeLimit(NumberText(v));
         p->Extra().PortKeyOverrides |= Override::ResetTime;
       }},
  };
  return entries;
}
#undef KTR_WORD
#undef KTR_NUM
#undef KTR_DWORD
#undef KTR_TEXT

// Slot 1..8 of a "ChgPrtName<n>" name, or 0.
int ChgPrtSlot(std::u16string_view name) {
  constexpr std::u16string_view prefix = u"ChgPrtName";
  // Exactly one character may follow the prefix: "ChgPrtName3" gives 3, while "ChgPrtName10" and
  // "ChgPrtName9" give 0.
  if (name.size() != prefix.size() + 1 || name.substr(0, prefix.size()) != prefix) return 0;
  char16_t d = name.back();
  return (d >= u'1' && d <= u'8') ? d - u'0' : 0;
}

// Enumerates the key's values; false when the enumeration failed.
template <typename F>
bool EnumValues(PortInfo* port, REGKEY key, const char* failLabel, F&& each) {
  // The two spare bytes are never offered to the read, so even data that fills the buffer is
  // followed by a zero UTF-16 unit.
  std::vector<BYTE> data(kDataBytes + 2);
  for (DWORD index = 0;; ++index) {
    char16_t name[kNameChars + 1] = {};
    // Both sizes are in-out arguments that the call overwrites with the actual lengths, so they
    // are set again for each value.
    DWORD nameChars = kNameChars;
    DWORD dataBytes = kDataBytes;
    DWORD type = 0;
    // Without this a short value would be followed by bytes of the previous one, which Word and
    // Dword could read as part of the number.
    std::fill(data.begin(), data.end(), 0);
    LONG r = port->RegOps->RegEnumValueOp(port, key, index, name, &nameChars, &type, data.data(), &dataBytes);
    if (r == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) return true;
    // Any other error ends the whole enumeration after one event; values already handed to the
    // callback stay stored.
    if (r != 0) {
      ReportRegReadError(failLabel, static_cast<DWORD>(r));
      return false;
    }
    // Clamps the returned size, so no view built from it can reach past the buffer.
    Value v{type, data.data(), std::min(dataBytes, kCheckCap), std::min(dataBytes, kDataBytes)};
    each(std::u16string_view(name, std::min(nameChars, kNameChars)), v);
  }
}

// Has to run before the keys are read, as it overwrites unconditionally. Fields it does not name,
// such as PortNumber and Msgkind, keep what the port already holds.
void SetDefaults(PortInfo* p) {
  CommonSetting& c = p->Common();
  // The receive time-out is limited like a value read: without "ResetTime" in
  // the registry a 0 would make every printer exchange time out at once.
  c.ResetTime = ResetTimeLimit(0);
  c.AutoContinueON = 2;
  c.AutoContinueTime = 300;
  c.MsgJobCnt = 2;
  c.MsgDisp1200 = 1;
  c.PpnJobNormalEnd = 1;
  c.ExAutoRetryMsgDispInterval = c.ExAutoRetry3000MsgDispInterval = c.ExAutoRetry3020MsgDispInterval = 0;
  c.MsgContents = 0;
  c.MsgAction = 0;
  PortSetting& s = p->Port();
  s.ChgPrtValid = 2;
  s.MsgButton = 1;
  s.MsgPrtResp = 3;
  s.ExAutoRetry = 1;
  s.ExAutoRetryMsgDisp = 1;
  s.ExAutoRetryHIDE3010 = 1;
  s.ExAutoRetryTimeOut = 0;
  s.ExAutoRetry3000 = 2;
  s.ExAutoRetry3000MsgDisp = 1;
  s.ExAutoRetry3000Interval = 300;
  s.ExAutoRetry3000Times = 0;
  // The four 3020 defaults last only when the port key cannot be opened; otherwise ReadPortReg
  // replaces the missing ones with the 3000 settings.
  s.ExAutoRetry3020 = 2;
  s.ExAutoRetry3020MsgDisp = 1;
  s.ExAutoRetry3020Interval = 300;
  s.ExAutoRetry3020Times = 0;
  s.MsgLogOn = 1;
  s.MsgLogSize = 512;
  s.JobLogOn = 1;
  s.JobLogSize = 512;
  s.MsgJobHoldToDel = 2;
  s.NoRecoveryErr = 1;
  // The store function for PrtRelsDelayTime also sets this pair together.
  s.PrtRelsDelayTime = s.PrtRelsDelayTimeConf = 0;
  s.ContSendJobMax = 10;
  s.DelaySupportPrt = 3;
  s.FinishPrtRecovery = 1;
  s.PrivateFunc = 0x1000;
  s.NoResendCtrlData = 0;
  s.ExAutoRetryMsgDispInterval = s.ExAutoRetry3000MsgDispInterval = s.ExAutoRetry3020MsgDispInterval = 0;
  s.MsgContents = s.MsgAction = s.PsprStatus = s.PsprPupInterval = s.PsprLogSize = 0;
  s.PpnPrintingHold = 1;
  s.BannerPrint = 0;
  s.BannerFont = 1;
  s.BannerChSize = 12;
  s.BannerCPI = 12;
  s.BannerLPI = 5;
  s.BannerPriority = 1;
  s.ExAutoRetryPurge = 2;
  s.JobAttribute = 1;
  // Ports of a kind without this value keep the field untouched.
  if (KindHasValue(p->PortKind, u"BannerPaperSize")) CopyText(s.BannerPaperSize, 8, u"A4");
  s.PaperOutRecovery = 0;
  // Cleared so that a new read does not keep the mark of a port key value that has since been
  // removed.
  p->Extra().PortKeyOverrides = 0;
}

}  // namespace

// Writes event 1000 with the label as its 32-byte data block; a null label becomes an empty one.
// Error 0 stands for a value refused for its length, where no registry call failed.
void ReportRegReadError(const char* label, DWORD error, std::u16string_view refused) {
  auto block = TextBlock(label ? label : "", 32);
  std::u16string code = Fmt("%d", static_cast<int>(error));
  // A view need not end in a zero, so the text is copied; this copy and `code` must outlive the
  // event call, which receives their pointers.
  const std::u16string text(refused);
  const char16_t* strings[4] = {code.c_str(), refused.empty() ? kUnknown : text.c_str(), kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 32, strings, block.data(), &err);
}

// Accepts only an absolute Windows path. On false the event, with the refused path in it, is
// already written, so a caller need not report again.
bool CheckCodePath(const char* valueName, std::u16string_view path) {
  if (ktr::IsAbsoluteWindowsPath(path)) return true;
  ReportRegReadError(valueName, ERROR_BAD_PATHNAME, path);
  return false;
}

// Names that are not in the table are ignored. A failed enumeration is reported but not returned,
// so the settings may then be a mix of read values and defaults.
void ReadCommonReg(PortInfo* port, REGKEY key) {
  EnumValues(port, key, "Common-Key was not success", [port](std::u16string_view name, const Value& v) {
    for (const Entry& e : CommonEntries())
      if (e.name == name) {
        e.store(port, v);
        return;
      }
  });
}

// `flags` may be null; bits are only added to it, so the caller has to start it at 0.
void ReadPortReg(PortInfo* port, REGKEY key, DWORD* flags) {
  bool seen3020[4] = {};
  constexpr std::u16string_view k3020[4] = {u"ExAutoRetry3020", u"ExAutoRetry3020MsgDisp", u"ExAutoRetry3020Interval",
                                            u"ExAutoRetry3020Times"};
  EnumValues(port, key, "Port-Key was not success", [&](std::u16string_view name, const Value& v) {
    // Notes which of the four values the key really holds; the stored number cannot tell, since it
    // may equal the default.
    for (int i = 0; i < 4; ++i)
      if (name == k3020[i]) seen3020[i] = true;
    // Numbered names are handled ahead of the table, which has no entries for them.
    if (int slot = ChgPrtSlot(name)) {
      // 512 bytes are 256 units, the length of a slot; a longer value leaves the slot unchanged.
      if (v.size > 512) {
        char label[32];
        std::snprintf(label, sizeof label, "ChgPrtName%d", slot);
        ReportRegReadError(label, 0);
        return;
      }
      char16_t* field = port->Port().ChgPrtName[slot - 1];
      std::memset(field, 0, 256 * 2);
      CopyText(field, 256, TextData(v, v.size));
      return;
    }
    // A value that does not belong to this port kind is skipped without an event, as if it were
    // absent.
    if (!KindHasValue(port->PortKind, name)) return;
    for (const Entry& e : PortEntries())
      if (e.name == name) {
        e.store(port, v);
        // Tested after the store, on the converted number, so text "2" counts as well. The default
        // is also 2 but does not raise the flag: the key must state it.
        if (name == u"ChgPrtValid" && port->Port().ChgPrtValid == 2 && flags) *flags |= kChgPrtValidOffFlag;
        return;
      }
  });
  PortSetting& s = port->Port();
  // Done after the enumeration because values come in no fixed order. With ExAutoRetry3000Interval
  // at 120 and no 3020 interval in the key, the latter becomes 120, not its default of 300.
  if (!seen3020[0]) s.ExAutoRetry3020 = s.ExAutoRetry3000;
  if (!seen3020[1]) s.ExAutoRetry3020MsgDisp = s.ExAutoRetry3000MsgDisp;
  if (!seen3020[2]) s.ExAutoRetry3020Interval = s.ExAutoRetry3000Interval;
  if (!seen3020[3]) s.ExAutoRetry3020Times = s.ExAutoRetry3000Times;
}

// Returns nothing: a key that cannot be opened is reported by an event and ends the read, leaving
// the port with what the stages before it stored.
void ReadRegAll(PortInfo* port, const char16_t* portName) {
  SetDefaults(port);
  {
    MonitorKey common(port);
    if (LONG e = common.Create(MonitorKeyPath(port->PortKind, u"\\Common"), 1); e != 0) {
      ReportRegReadError("Can't open Common-Key", static_cast<DWORD>(e));
      // The port key is not tried either, so the port runs on defaults alone.
      return;
    }
    ReadCommonReg(port, common.get());
  }
  DWORD flags = 0;
  {
    MonitorKey portKey(port);
    if (LONG e = portKey.Create(MonitorKeyPath(port->PortKind, u"\\Port\\") + std::u16string(TextOf(portName)), 2);
        e != 0) {
      ReportRegReadError("Can't open Port-Key", static_cast<DWORD>(e));
      return;
    }
    ReadPortReg(port, portKey.get(), &flags);
  }
  // Comes after both keys so that it wins over a MsgContents value from either of them.
  if (port->Common().MsgPrtNameEmphasis == 1) port->Port().MsgContents = port->Common().MsgContents = 1;
  // Runs only when the port key itself holds ChgPrtValid as 2, and after the key object's scope
  // has ended. The operation is optional, hence the null test.
  if ((flags & kChgPrtValidOffFlag) && port->RegOps->DeleteChangedAddress)
    port->RegOps->DeleteChangedAddress(port, true);
}

}  // namespace ktr::mon
