// The port property sheet's rules: which pages and templates a port gets,
// the titles, restore all, the help file and its topics, the version texts.
#pragma once
#include <array>
#include <optional>
#include <string>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/page.h"
#include "MonEnv/ktrmonui/ui_record.h"

namespace ktrmonui {

// The page titles by entry.
inline constexpr std::array<const char*, kPageCount> kPageTitles = {
    "ポート情報", "運用管理", "メッセージ通知", "用紙交換メッセージ", "リトライ動作", "    保守    ", "固有設定"};

struct SheetLayout {
  int pages = 0;                        // the first `pages` entries of the table
  std::array<int, kPageCount> templates{};  // the template of each entry
};
// The sheet of a port: nullopt for a kind above 4 (no sheet).
std::optional<SheetLayout> ChooseSheet(const PortUiRecord& rec);

// "ポート設定 - " or "ポート追加 - ", the monitor name, and " （port）" when
// asked and the record has a port name.
std::u16string SheetTitle(const PortUiRecord& rec, bool withPortName);

// The help file: the install folder, "\mwlocalm.chm" or "\ktrmon.chm", and
// the topic's page; at most 260 characters.
std::u16string BuildHelpPath(const PortUiRecord& rec, std::optional<DWORD> topic);
// The help topic of a control (0: none).
DWORD HelpTopicOf(int control);

// Restore all, after the port information page's own defaults: every other
// page's defaults into the record and the six reload bits set. false when a
// query failed (its message shown, the sheet's Cancel pressed).
bool RestoreAllPages(PortUiRecord& rec, Boxes& boxes, SheetControl& sheet);

// The version dialog's texts: the monitor name and the version line; when
// the record has no version text the monitor's message is shown first.
struct VersionTexts {
  std::u16string monitorName;
  std::u16string version;
};
VersionTexts PrepareVersion(const PortUiRecord& rec, Boxes& boxes);

}  // namespace ktrmonui
