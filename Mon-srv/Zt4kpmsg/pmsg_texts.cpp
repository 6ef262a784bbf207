#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"

namespace zt4kpmsg {

std::u16string_view MessageText(DWORD number) {
  switch (number) {
    case 1:
      return u"メッセージ表示情報が存在しません。\n最新情報に更新した後、再度実施してください。";
    case 10:
      return u"QSメッセージ通知パネルがすでに起動されています。";
    case 20:
      return u"QSメッセージ管理サーバのバージョンが古いため操作できません。";
    case 1000:
      return u"QSメッセージ管理サーバとの接続が切断されました。\nQSメッセージ管理サーバの状態および接続環境を確認してください。";
    case 1001:
      return u"QSメッセージ管理サーバのバージョンが古いため接続できません。";
    case 1002:
      return u"QSメッセージ管理サーバの名前解決に失敗したため接続できません。\nネットワーク環境を確認してください。\nQSメッセージ管理サーバ：";
    case 1010:
      return u"通信処理中に異常を検出しました。";
    case 1020:
      return u"通信処理中にデータ異常を検出しました。";
    case 1030:
      return u"メッセージデータ異常を検出しました。";
    case 1031:
      return u"メッセージ一覧データ異常を検出しました。";
    case 1100:
      return u"レジストリの参照処理に失敗したためバージョン情報を正しく表示できません。";
    case 2010:
      return u"QSメッセージ通知パネルを使用する場合は、QSメッセージ管理が必要です。\n再インストールを実行し、QSメッセージ管理を追加してください。";
    default:
      return u"対処不可能な異常を検出しました。";
  }
}

std::u16string_view ButtonText(BYTE code) {
  switch (code) {
    case 1: return u"続行(&C)";
    case 2: return u"操作(&O)...";
    case 3: return u"削除(&D)";
    case 4: return u"保留(&H)";
    case 5: return u"一覧(&L)...";
    case 6: return u"ﾃｽﾄﾌﾟﾘﾝﾄ(&T)";
    case 7: return u"操作取消(&X)";
    case 8: return u"OK";
    default: return {};
  }
}

std::u16string_view ReasonText(DWORD code) {
  switch (code) {
    case 1: return u"続行";
    case 3: return u"削除";
    case 4: return u"保留";
    case 6: return u"テストプリント";
    case 8: return u"OK";
    case 9: return u"返答取消し";
    default: return u"N/A";
  }
}

std::u16string Utf16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace zt4kpmsg
