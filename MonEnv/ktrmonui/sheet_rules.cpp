/*
 * Makes the decisions that concern the whole property sheet rather than one page. The functions
 * work from the port record or control id they are given and keep no state between calls;
 * RestoreAllPages is the only one that changes the record. A topic found by HelpTopicOf has the
 * form BuildHelpPath takes to point into the help file. Failures and missing texts reach the user
 * through Boxes.
 */
#include "MonEnv/ktrmonui/sheet_rules.h"

#include <utility>

#include "MonEnv/ktrmonui/pages/page_defaults.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktrmonui {

// The first matching case picks the templates, so a kVersion14 port gets 122 and 123 even when its
// Ipv6 flag is set.
std::optional<SheetLayout> ChooseSheet(const PortUiRecord& rec) {
  const WORD kind = rec.KindWord();
  if (kind > 4) return std::nullopt;
  SheetLayout s;
  if (rec.Kind() == PortKind::Local)
    s.templates = {117, 118, 112, 119, 120, 115, 0};
  else if (rec.monitorVersion == kVersion14)
    s.templates = {122, 111, 112, 113, 114, 115, 123};
  else if (rec.HasUiFlag(UiFlag::Ipv6))
    s.templates = {110, 111, 112, 113, 114, 115, 116};
  else
    s.templates = {122, 111, 112, 113, 114, 115, 116};
  // Kinds 0 and 1 have seven pages, kinds 3 and 4 six, and kind 2 has seven only up to kVersion15.
  // With six, the seventh template is filled in but not used.
  if (kind <= 1)
    s.pages = 7;
  else if (kind == 2)
    s.pages = rec.monitorVersion <= kVersion15 ? 7 : 6;
  else
    s.pages = 6;
  return s;
}

std::u16string SheetTitle(const PortUiRecord& rec, bool withPortName) {
  std::u16string title = rec.IsNew() ? u"ポート追加 - " : u"ポート設定 - ";
  title += rec.MonitorName();
  if (withPortName && !rec.PortName().empty()) {
    title += u" （";
    title += rec.PortName();
    title += u"）";
  }
  return title;
}

namespace {

// Appends what fits of `piece` within 259 characters.
void AppendFitting(std::u16string& path, std::u16string_view piece) {
  // One less than 260, which leaves room for a terminating null.
  constexpr std::size_t kMax = 259;
  // A path of 250 characters takes only the first 9 of the piece. The size test also keeps the
  // unsigned subtraction from wrapping.
  if (path.size() < kMax) path.append(piece.substr(0, kMax - path.size()));
}

// An initializer_list only refers to its elements. They live as long as the table because it is
// brace-initialised at namespace scope; a row assigned from a temporary list would be left
// dangling.
struct HelpRow {
  DWORD topic;
  std::initializer_list<int> controls;
};

// By topic; the first row of a control wins.
const HelpRow kHelpRows[] = {
    {21, {103, 1122, 106}}, {22, {104, 1123}}, {104, {107}}, {113, {108}}, {114, {109}}, {115, {124, 125}},
    {23, {105, 1124}}, {24, {742}}, {25, {102}}, {26, {602, 9}}, {27, {1125, 1145, 1156, 1157}},
    {28, {405, 211, 741}}, {29, {406, 212, 407, 730}}, {30, {408, 213}}, {31, {400, 1146}}, {32, {401, 201}},
    {33, {402, 202}}, {34, {300}}, {35, {301}}, {36, {217}}, {37, {303}}, {38, {1126}}, {39, {1158, 1159}},
    {40, {1127}}, {42, {414}}, {110, {218}}, {111, {219}}, {41, {214}}, {112, {404, 207, 413}}, {43, {409, 215}},
    {44, {731}}, {45, {1128}}, {46, {208}}, {47, {209}}, {48, {210}}, {49, {732}}, {50, {1129}}, {51, {204}},
    {52, {205}}, {53, {206}}, {54, {216}}, {55, {410, 1144}}, {56, {411, 745}}, {57, {412, 744}}, {58, {747}},
    {59, {746}}, {60, {1130}}, {61, {801, 704}}, {62, {804}}, {63, {701}}, {105, {702}}, {106, {703}},
    {109, {805}}, {64, {802, 707, 803, 725}}, {65, {815, 705}}, {107, {817, 708, 821, 726}},
    {66, {818, 710, 822, 728}}, {108, {819, 709, 823, 727}}, {67, {820, 711, 824, 729}}, {68, {816, 706}},
    {72, {1131}}, {73, {810, 712, 714}}, {74, {713}}, {75, {811, 715, 812, 720}}, {88, {748}},
    {76, {813, 716, 717}}, {77, {1132, 723, 1140, 721}}, {78, {814, 718, 719}}, {79, {1133, 724, 1141, 722}},
    {80, {1134}}, {81, {901, 903, 904, 902}}, {83, {739, 740}}, {82, {1142}}, {84, {905, 908}}, {85, {906}},
    {86, {907}}, {89, {914, 915}}, {90, {917, 916, 925}}, {101, {918, 919}}, {102, {920, 921, 922}},
    {103, {923, 924}}, {87, {910, 911, 912}},
};

}  // namespace

// Control 125 is in the row {124, 125} and gives 115; an id in no row gives 0.
DWORD HelpTopicOf(int control) {
  if (control == 0) return 0;
  for (const HelpRow& row : kHelpRows)
    for (int id : row.controls)
      if (id == control) return row.topic;
  return 0;
}

// If the key or value cannot be read, or is not REG_SZ, the path begins directly with the
// backslash and file name. Without a topic it names the help file alone.
std::u16string BuildHelpPath(const PortUiRecord& rec, std::optional<DWORD> topic) {
  std::u16string path;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    std::u16string value(2048, u'\0');
    // One character less than the buffer is offered, so the last one stays null and c_str() ends
    // even if the stored value has no terminator.
    DWORD type = 0, size = static_cast<DWORD>((value.size() - 1) * sizeof(char16_t));
    if (RegQueryValueExW(key, u"Directory", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
      AppendFitting(path, value.c_str());
    RegCloseKey(key);
  }
  AppendFitting(path, rec.IsLocal() ? u"\\mwlocalm.chm" : u"\\ktrmon.chm");
  if (topic) {
    // Topic 21 gives "::/_RESOURCE/HID00000021.htm", 28 characters. A ten-digit topic gives 30, so
    // the cut at 31 removes nothing.
    const std::string page = Format("::/_RESOURCE/HID%08u.htm", static_cast<unsigned>(*topic)).substr(0, 31);
    AppendFitting(path, ktr::Utf8ToWide(page));
  }
  return path;
}

bool RestoreAllPages(PortUiRecord& rec, Boxes& boxes, SheetControl& sheet) {
  // Each page's own defaults; the two that ask the monitor end it all when
  // they fail (their message shown).
  if (!pages::SetOperationDefaults(rec, boxes) || !pages::SetMessageDefaults(rec, boxes)) {
    sheet.PressCancel();
    return false;
  }
  pages::SetPaperDefaults(rec);
  pages::SetRetryDefaults(rec);
  pages::SetMaintenanceDefaults(rec);
  // Kinds 3 and 4 have no seventh page, so they are left out.
  if (rec.KindWord() <= 2) pages::SetSpecificDefaults(rec);
  // Set last, so a failed query leaves the reload bits as they were.
  rec.Or(Ofs::ResultFlags, SheetBit::AllReload);
  return true;
}

VersionTexts PrepareVersion(const PortUiRecord& rec, Boxes& boxes) {
  VersionTexts t;
  const std::u16string_view version = rec.Text(Ofs::VersionLevel, Width::VersionLevel);
  // The warning does not end the call: the texts are still returned, with an empty version.
  if (version.empty()) boxes.Warning(ktr::WideToUtf8(rec.Text(Ofs::ResultText, Width::ResultText)));
  t.monitorName = rec.MonitorName();
  t.version = version;
  // Version "1.0" with update level "2" becomes "1.0-2".
  if (rec.HasUiFlag(UiFlag::SecondVersion)) {
    t.version += u"-";
    t.version += rec.Text(Ofs::UpdateLevel, Width::UpdateLevel);
  }
  return t;
}

}  // namespace ktrmonui
