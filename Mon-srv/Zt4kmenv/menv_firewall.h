// The Windows Firewall exception of the service's port, kept through the
// firewall helper Zt4kfwml after a successful apply.
#pragma once
#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "platform/base/types.h"

namespace zt4kmenv {

inline constexpr char kExceptionName[] = "QSメッセージ";
inline constexpr char kFirewallLibrary[] = "Zt4kfwml.dll";

// GetSvcPortNumber: "PortNumber", else "Default PortNumber", of the service key.
// False after its box.
bool GetSvcPortNumber(DWORD& port, Boxes& boxes);

// The exception work: `previousPort` is the port stored before an apply
// that changed it, else 0. Its failures show boxes and never stop the sheet.
void ConfigureFirewall(void* window, DWORD previousPort, Boxes& boxes);

inline constexpr char kTextFwQuestion[] =
    "QSメッセージを使用するためには、Windows ファイアウォールの例外登録が必要です。\n\nWindows ファイアウォールの例外を登録しますか？";
inline constexpr char kTextFwLookup[] =
    "Windows ファイアウォールの例外を参照できません。\n詳細コード：%04x-%04x-%08x\n"
    "処理の終了後、Windows ファイアウォールを確認し、必要な場合には例外を設定してください。";
inline constexpr char kTextFwDelete[] =
    "Windows ファイアウォールの例外削除処理に失敗しました。\n詳細コード：%04x-%04x-%08x\n"
    "アンインストール終了後、Windows ファイアウォールの例外を確認してください。";
inline constexpr char kTextFwSet[] =
    "Windows ファイアウォールの例外を設定できません。\n詳細コード：%04x-%04x-%08x\n"
    "処理の終了後、Windows ファイアウォールを確認し、必要な場合には例外を設定してください。";
inline constexpr char kTextFwConflict[] =
    "Windows ファイアウォールの例外に、ポート‘TCP %d （%s）’を追加できません。\n同じポートのエントリ‘TCP %d （%s）’が既に存在します。\n"
    "処理の終了後、Windows ファイアウォールの例外を確認してください。";
inline constexpr char kTextFwCancel[] =
    "Windows ファイアウォールの例外設定がキャンセルされました。\n処理の終了後、Windows ファイアウォールの設定を確認し、例外を設定してください。";
inline constexpr char kTextFwWeb[] =
    "Webメッセージクライアントから QSメッセージ管理サーバへ接続を行う場合は、Windows ファイアウォールの例外設定で Web "
    "サーバー (HTTP) を有効にする必要があります。";
inline constexpr char kTextPortRead[] = "レジストリの参照処理に失敗したため処理を中止します。\nエラー詳細 = %04d, %04d, %04u";

}  // namespace zt4kmenv
