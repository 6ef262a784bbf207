// The message client's own texts: window titles, box messages, button and
// menu texts. They are the system's Japanese texts and stay as they stand.
#pragma once
#include <string_view>

#include "platform/base/types.h"

namespace zt4kpmsg {

inline constexpr std::u16string_view kPanelTitle = u"QSメッセージ通知パネル";
inline constexpr std::u16string_view kBoxTitle = u"QSメッセージ";
inline constexpr std::u16string_view kMsgWindowTitle = u"QSメッセージ ウィンドウ";
inline constexpr std::u16string_view kOperationTitle = u"QSメッセージ 操作";
inline constexpr std::u16string_view kListTitle = u"QSメッセージ一覧";
inline constexpr std::u16string_view kDetailTitle = u"QSメッセージ　詳細情報";
inline constexpr std::u16string_view kSwitchTitle = u"QSメッセージ管理サーバ切替え";
inline constexpr std::u16string_view kRegistrationTitle = u"QSメッセージ管理サーバ登録";
inline constexpr std::u16string_view kSettingsTitle = u"QSメッセージ動作環境";
inline constexpr std::u16string_view kVersionTitle = u"バージョン情報 QSメッセージクライアント";
inline constexpr std::u16string_view kTipWithMessages = u"QSメッセージ通知パネル : メッセージがあります";
inline constexpr std::u16string_view kTipNoMessages = u"QSメッセージ通知パネル : メッセージはありません";
inline constexpr std::u16string_view kNoChange = u"（変更しない）";
inline constexpr std::u16string_view kAllPrinterServers = u"全印刷サーバのメッセージを表示する";
inline constexpr std::u16string_view kPrinterNameLabel = u"プリンタ名：";
inline constexpr std::u16string_view kStatusServerLabel = u"QSメッセージ管理サーバ：";
inline constexpr std::u16string_view kStatusAutoUpdate = u"自動更新中";
inline constexpr std::u16string_view kStatusReplying = u"通知メッセージ応答処理中";
inline constexpr std::u16string_view kNotAvailable = u"N/A";
inline constexpr std::u16string_view kManualMode = u"手動";
inline constexpr std::u16string_view kAutomaticMode = u"自動";

// Messages of the boxes and their numbers.
inline constexpr DWORD kMsgNoDisplayInfo = 1;
inline constexpr DWORD kMsgAlreadyRunning = 10;
inline constexpr DWORD kMsgServerTooOldToOperate = 20;
inline constexpr DWORD kMsgDisconnected = 1000;
inline constexpr DWORD kMsgServerTooOld = 1001;
inline constexpr DWORD kMsgNameNotResolved = 1002;
inline constexpr DWORD kMsgCommunication = 1010;
inline constexpr DWORD kMsgCommunicationData = 1020;
inline constexpr DWORD kMsgMessageData = 1030;
inline constexpr DWORD kMsgListData = 1031;
inline constexpr DWORD kMsgVersionRegistry = 1100;
inline constexpr DWORD kMsgSystemCall = 2000;
inline constexpr DWORD kMsgInternal = 2001;
inline constexpr DWORD kMsgServiceMissing = 2010;

// The box text of a message number ("対処不可能な異常を検出しました。" for
// every number without a text of its own).
std::u16string_view MessageText(DWORD number);

// Texts of the input checks of the dialogs.
inline constexpr std::u16string_view kCopyRangeFormat = u"部数指定が正しくありません。\n指定可能範囲は、1 ～ %u です。";
inline constexpr std::u16string_view kFileRangeFormat =
    u"ファイル指定が正しくありません。\n指定可能範囲は、1 ～ %u です。";
inline constexpr std::u16string_view kPageRangeText =
    u"ページ指定が正しくありません。\n指定可能範囲は、絶対ページで 1 ～ 2147483647 です。";
inline constexpr std::u16string_view kBadServerName =
    u"QSメッセージ管理サーバ名の指定が正しくありません。\n有効なQSメッセージ管理サーバ名を入力してください。";
inline constexpr std::u16string_view kTooManyServers = u"登録可能最大数を超えるため、追加することができません。";
inline constexpr std::u16string_view kServerListed =
    u"このQSメッセージ管理サーバ名は、すでに登録されています。\n有効な新しいQSメッセージ管理サーバ名を入力してください。";
inline constexpr std::u16string_view kDeleteAllSelected = u"選択している項目をすべて削除しますか？";

// Button codes of the message window and the operation dialog.
enum class ButtonCode : BYTE {
  Continue = 1,
  Operation = 2,
  Delete = 3,
  Hold = 4,
  List = 5,
  TestPrint = 6,
  Cancel = 7,
  Ok = 8,
};
// The button's text; empty for a code outside 1 to 8.
std::u16string_view ButtonText(BYTE code);
// The text of a release or end reason code (1 "続行", 3 "削除", 4 "保留",
// 6 "テストプリント", 8 "OK", 9 "返答取消し", any other "N/A").
std::u16string_view ReasonText(DWORD code);
inline constexpr DWORD kReasonWithdrawn = 9;
inline constexpr std::u16string_view kReasonCommunication = u"通信エラー";
inline constexpr std::u16string_view kReasonSystem = u"システムエラー";
inline constexpr std::u16string_view kReasonPanelEnd = u"パネル終了";

// printf-style formatting into UTF-16 (the formats hold %u, %d, %s with a
// UTF-16 argument given as std::u16string_view, %02u, %04u and %08x).
std::u16string Utf16(std::string_view ascii);

}  // namespace zt4kpmsg
