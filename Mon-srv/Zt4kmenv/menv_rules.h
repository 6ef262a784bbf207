// The rules of the sheet's three pages, without widgets: what a page's
// fields must hold when it is left or applied, the defaults it puts back,
// and how the boxes become the values' bits.
#pragma once
#include <optional>
#include <string>

#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "Mon-srv/Zt4kmenv/menv_settings.h"

namespace zt4kmenv {

inline constexpr DWORD kSizeMin = 32, kSizeMax = 10240;
inline constexpr DWORD kPortMin = 1, kPortMax = 65535;
inline constexpr DWORD kWaitMin = 10, kWaitMax = 180;
inline constexpr DWORD kLogModes[] = {0xC0000001, 0xC0000002, 0};

// Control ids of the fields that a check puts the focus on.
enum Control : int {
  kStoreSize = 201, kPort = 205, kLogSize = 212, kWait = 309,
  kErrLogSize = 317, kTrcLogSize = 323, kMsgLogSize = 329,
};

// What the widgets of page 111 hold.
struct Page111Fields {
  std::string storeSize, port, logSize;
  bool eventError = false, eventWarning = false, eventInformation = false;
  std::optional<DWORD> logMode;  // the chosen item's value; none selected
};
struct Page112Fields {
  std::string wait;
  bool multiUser = false;
  bool errLog = false, trcLog = false, msgLog = false;
  std::string errLogSize, trcLogSize, msgLogSize;
};
struct Page113Fields {
  bool multipleClients = false, waitForClient = false;           // 300, 301: Mode bits 0, 1
  bool startPanel = false, buzzer = false, listButton = false;   // 500, 501, 503: ClientEnv bits 0, 1, 3
  bool oldestFirst = false, printerName = false;                 // 508, 511: bits 4, 5
};

// The field whose text is wrong (it gets the focus), or none.
using CheckResult = std::optional<int>;

// A decimal number of at most `maxDigits` digits.
std::optional<DWORD> ParseNumber(const std::string& text, size_t maxDigits);

// Leaving page 111 (and applying the sheet): the message store size (with
// the question when it differs from the size last confirmed), the port,
// the event-log bits, the log mode and, with a log mode other than 0, the
// log size. A wrong field shows its box (after a beep) and is the result.
CheckResult CheckPage111(SettingsRecord& record, const Page111Fields& fields, Boxes& boxes);
CheckResult CheckPage112(SettingsRecord& record, const Page112Fields& fields, Boxes& boxes);
void TakePage113(SettingsRecord& record, const Page113Fields& fields);

// "標準に戻す(&R)": the defaults into the edited values of the page's values.
void RestorePage111(SettingsRecord& record);
void RestorePage112(SettingsRecord& record);
void RestorePage113(SettingsRecord& record);

// The widgets' states from the edited values.
Page111Fields FieldsOf111(const SettingsRecord& record);
Page112Fields FieldsOf112(const SettingsRecord& record);
Page113Fields FieldsOf113(const SettingsRecord& record);

// Context help topics by control id (0: none).
DWORD HelpTopicOf(int control);

// The texts of the field boxes.
inline constexpr char kTextStoreSize[] =
    "QSメッセージ情報管理ファイルサイズの設定に誤りがあります。\n32～10240の範囲で指定してください。\n";
inline constexpr char kTextStoreChanged[] =
    "QSメッセージ情報管理ファイルサイズが変更されました。\nQSメッセージ情報管理ファイルの内容が初期化されます。\nよろしいですか？\n";
inline constexpr char kTextPort[] = "TCP/IPポート番号の設定に誤りがあります。\n1～65535の範囲で指定してください。\n";
inline constexpr char kTextLogSize[] = "ログのサイズの設定に誤りがあります。\n32～10240の範囲で指定してください。\n";
inline constexpr char kTextWait[] = "応答待ち合わせ時間の設定に誤りがあります。\n10～180の範囲で指定してください。\n";

}  // namespace zt4kmenv
