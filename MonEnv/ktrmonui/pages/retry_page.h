// The retry behaviour page ("リトライ動作"; template 114, 120 for the local
// kind, which has no second class): what the monitor does on errors the
// printer resumes from by itself, while waiting to acquire the printer, and
// on power-off or line failures.
#pragma once
#include <memory>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages {

namespace Retry {
enum : int {
  kClass1Label = 801, kClass1 = 704, kNoInUseMsg = 804, kRetry1Undelivered = 701,
  kWatchLabel = 802, kWatch = 707, kWatchUpDown = 725, kWatchUnit = 803,
  kClass2Label = 815, kClass2 = 705, kRetry2Undelivered = 702,
  kInterval2Label = 817, kInterval2 = 708, kInterval2UpDown = 726, kInterval2Unit = 821,
  kTimes2Label = 819, kTimes2 = 709, kTimes2UpDown = 727, kTimes2Unit = 823,
  kClass3Label = 816, kClass3 = 706, kRetry3Undelivered = 703, kNonResumable = 805,
  kInterval3Label = 818, kInterval3 = 710, kInterval3UpDown = 728, kInterval3Unit = 822,
  kTimes3Label = 820, kTimes3 = 711, kTimes3UpDown = 729, kTimes3Unit = 824,
  kRestore = 1131,
};
inline constexpr int kTemplateFull = 114, kTemplateLocal = 120;
}  // namespace Retry

namespace RetryText {
inline constexpr char kFollow[] = "返答メッセージからの指示に従う      ";
inline constexpr char kNotify[] = "返答メッセージを通知し自動リトライ  ";
inline constexpr char kSilent[] = "返答メッセージを通知せず自動リトライ";
inline constexpr char kWatch[] = "復旧監視時間の設定が正しくありません。\n0～1440の範囲で指定してください。";
inline constexpr char kIntervalTimes[] =
    "リトライ間隔またはリトライ回数の設定が正しくありません。\n以下の範囲で指定してください。\n  リトライ間隔：1～600\n  "
    "リトライ回数：0～999";
}  // namespace RetryText

class RetryPage : public PageRules {
 public:
  explicit RetryPage(PageEnv env) : PageRules(env, kRetryPage) {}
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  void Command(int control) override { Changed(control); }
  void Changed(int control) override;  // OnRetryChoice
  int RestoreButton() const override { return Retry::kRestore; }

 private:
  enum class Action { Follow, Notify, Silent };
  // The action of a position in the class 1 list (which holds "follow" only
  // with ExAutoRetryPurge 1), and the other way round (-1: not offered).
  Action Class1Action(int position);
  int Class1Position(Action a);
  DWORD Purge();
  void EnableClass2(bool interval, bool times);
  void EnableClass3(bool interval, bool times);
  void ResetFollowEdits(int interval, int times, std::size_t intervalOfs, std::size_t timesOfs);
};

std::unique_ptr<PageRules> MakeRetryPage(PageEnv env);

}  // namespace ktrmonui::pages
