// The event message file of the system's event sources ("KTR Print Monitor"
// of the port monitors, the message service's own source and the spooler
// daemon's "ktrspoold"): the text of each event they write, by its full
// identifier,
// with the insertion strings each reporter passes (platform/eventlog/
// message_file.h). Binary data, where an event carries it, is shown by the
// reader beside the text.
#include <cstdint>
#include <type_traits>

#include "platform/eventlog/message_file.h"

namespace {

struct EventMessage {
  std::uint32_t id;
  const char* text;
};

constexpr EventMessage kMessages[] = {
    // KTR Print Monitor: the reporters pass the label or code of the fault,
    // then the printer, the document and the job (or "unknown" for each).
    {0xC004012C, "Windows Sockets を開始できませんでした。ポートモニタは読み込まれません。(%1 %2 %3)"},
    {0xC004012D,
     "プリンタとの通信が時間切れになったか、自動再試行の回数または時間を超えました。"
     "プリンタ: %1 文書: %2 ジョブ: %3"},
    {0xC004012E, "プリンタとの通信でエラーが起きました(エラー番号はデータ)。プリンタ: %1 文書: %2 ジョブ: %3"},
    {0xC0050190, "プリンタが異常を知らせたため、印刷を中断しました(状態はデータ)。プリンタ: %1 文書: %2 ジョブ: %3"},
    {0xC00601F4,
     "オペレータメッセージ %1 をメッセージマネージャへ送れませんでした。プリンタ: %2 文書: %3 ジョブ: %4"},
    {0xC00601F6,
     "オペレータメッセージ %1 をメッセージサービスへ送れませんでした。プリンタ: %2 文書: %3 ジョブ: %4"},
    {0xC0060258, "文書管理のライブラリを使えません: %1"},
    {0xC00602BC, "印刷実績ログに記録できませんでした(%1)。プリンタ: %2 文書: %3 ジョブ: %4"},
    {0xC00603E8, "ポートモニタの処理に失敗しました: %1 プリンタ: %2 文書: %3 ジョブ: %4"},
    {0xC00603E9, "記録ファイルまたはエラー回復の設定を書けませんでした(内容はデータ)。%1 %2 %3"},
    {0xC00603EA, "ジョブの開始と終了が対応していません。プリンタ: %1 文書: %2 ジョブ: %3"},
    {0xC00603EB, "設定を確認してください: %1 %2 %3 %4"},
    {0xC00607D0, "ジョブを印刷できませんでした。プリンタ: %1 文書: %2 ジョブ: %3"},
    // Message Service(ZT4K): values in hexadecimal, session numbers, hosts and addresses.
    {0x400203E8, "メッセージサービスを開始しました。"},
    {0x400203E9, "メッセージサービスを停止します。"},
    {0x400204B0, "メッセージを通知しました(%1 %2 %3)。"},
    {0x400204B2, "メッセージの取り消しを通知しました(%1 %2 %3)。"},
    {0x400204BA, "応答を待つメッセージを解放しました(%1 %2 %3)。"},
    {0x800207D1, "セッション %1 から応答がありません(%3 %4、%2 %5)。"},
    {0x800207D2, "空いているセッションがないため接続を受け付けませんでした(%3 %4、%1 %2 %5)。"},
    {0x800207D3, "サービスの識別子を保存できませんでした(%1 %2 %3)。"},
    {0x800407D0, "メッセージの保存ファイルを開けませんでした(%1 %2 %3)。"},
    {0xC0060BB8, "メッセージサービスを開始できませんでした(理由 %1、エラー %2)。"},
    {0xC0060FA0, "メッセージサービスの処理で障害が起きました(%1、エラー %2)。"},
    {0xC0061388, "メッセージサービスの開始処理に失敗しました(%1、エラー %2、内容はデータ)。"},
    {0xC0061389, "通信で障害が起きました(%1 %2、%3 %4、内容はデータ)。"},
    // ktrspoold: where a fault came from, the port and what was thrown; the
    // files of damaged state, where they went and why.
    {0xC0000001, "ポートモニタの %1 で例外が起きました。ポート: %2 内容: %3"},
    {0xC0000002, "ジョブの処理(%1)で例外が起きました。ポート: %2 内容: %3"},
    {0xC0000003, "レジストリの保存ファイル %1 を読めないため、スプーラを開始しませんでした(読んだキー: %2、エラー番号はデータ)。"},
    {0x80000004, "ジョブ %1 を印刷せず、記録とデータを %2 へ移しました(理由: %3)。"},
    {0x80000005, "プリンタの一覧 %1 を読めなかったため、前の写し %2 を読みました(読めなかった一覧の移動先: %3)。"},
    {0xC0000006, "プリンタの一覧 %1 も前の写し %2 も完全には読めませんでした。読めた分の一覧で動作します。"},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* KtrEventMessageText(std::uint32_t eventId) {
  for (const EventMessage& m : kMessages)
    if (m.id == eventId) return m.text;
  return nullptr;
}

static_assert(std::is_same_v<decltype(&KtrEventMessageText), EventMessageTextProc>);
