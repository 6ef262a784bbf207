// The maintenance page ("    保守    ", template 115): the port's trace log,
// message log and print job log with their size limits; and the specific
// settings page ("固有設定"; template 116, 123 for monitors of version 0x14):
// the printer release delay, banner pages and the document-name notice, as
// far as the port kind has them.
#pragma once
#include <array>
#include <memory>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages {

namespace Maint {
// Dialog control ids of template 115. They are not in sequence by log, so code reaches them
// through the Log rows rather than by ranges.
enum : int {
  kTraceLabel = 810, kTraceOn = 712, kTraceOff = 714, kTraceDetail = 713,
  kTraceSizeLabel = 811, kTraceSize = 715, kTraceUpDown = 720, kTraceUnit = 812,
  kMsgLabel = 813, kMsgOn = 716, kMsgOff = 717, kMsgDetail = 748,
  kMsgSizeLabel = 1132, kMsgSize = 723, kMsgUpDown = 721, kMsgUnit = 1140,
  kJobLabel = 814, kJobOn = 718, kJobOff = 719,
  kJobSizeLabel = 1133, kJobSize = 724, kJobUpDown = 722, kJobUnit = 1141,
  kRestore = 1134,
};
inline constexpr int kTemplate = 115;
}  // namespace Maint

namespace Spec {
// Ids shared by both templates. The values from kBannerLabel to kCutNote are walked as ranges when
// banner controls are hidden or enabled, so renumbering them changes which controls are affected.
enum : int {
  kDelayLabel = 903, kDelay = 901, kDelayUpDown = 902, kDelayUnit = 904, kNote1 = 739, kNote2 = 740,
  kBannerFrame = 909, kBannerLabel = 914, kBanner = 915, kPaperSetting = 917,
  kSizeLabel = 918, kSize = 919, kOrientLabel = 920, kPortrait = 921, kLandscape = 922,
  kFeedLabel = 923, kFeed = 924, kCutNote = 925,
  // Banner controls of the old form, which stand in for the list and the paper group.
  kOldBannerLabel = 905, kFront = 906, kBack = 907, kOldNote = 908,
  kDocFrame = 913, kDocLabel = 910, kDocNotice = 911, kDocNote = 912,
  kRestore = 1142,
};
inline constexpr int kTemplateFull = 116, kTemplateOld = 123;
}  // namespace Spec

namespace MaintText {
// The ranges named in these messages repeat the limits in the Log rows and in SpecificPage::Check;
// change both together.
inline constexpr char kTraceSize[] = "トレースログサイズの設定が正しくありません。\n1～2097152の範囲で指定してください。";
inline constexpr char kMsgSize[] = "メッセージログサイズの設定が正しくありません。\n1～10240の範囲で指定してください。";
inline constexpr char kJobSize[] = "印刷ジョブログサイズの設定が正しくありません。\n1～10240の範囲で指定してください。";
inline constexpr char kDelay[] = "プリンタ装置解放遅延時間の設定が正しくありません。\n0～300の範囲で指定してください。";
inline constexpr char kNoteGr[] = "注） 当指定はカット紙ページプリンタを使用して印刷する場合のみ有効";
inline constexpr char kNoteLan1[] = "注） 当指定はカット紙ページプリンタ（ＭＷ－８３６Ｅ、ＲＤ－２９４ＰＮを除";
inline constexpr char kNoteLan2[] = "      く）を使用して印刷する場合のみ有効";
// The position is the stored BannerPrint value, with 1 for front, 2 for back and 3 for both, so
// the order must not change.
inline constexpr std::array<const char*, 4> kBanners = {"しない", "前バナー", "後バナー", "前バナー／後バナー"};
// The paper size is stored as this text, not as an index, so rewording an entry would stop stored
// sizes from matching.
inline constexpr std::array<const char*, 6> kSizes = {"A3", "A4", "A5", "B4", "B5", "Letter"};
// Stored by position, with 0 for automatic feed and 1 to 4 for the numbered feeds.
inline constexpr std::array<const char*, 5> kFeeds = {"自動給紙", "給紙口1", "給紙口2", "給紙口3", "給紙口4"};
}  // namespace MaintText

// Keeps no state of its own; what it loads and stores lives in the record and the controls.
class MaintenancePage : public PageRules {
 public:
  explicit MaintenancePage(PageEnv env) : PageRules(env, kMaintenancePage) {}
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  // Clicks and changes take the same path, so Changed must be harmless when it runs twice for one
  // action.
  void Command(int control) override { Changed(control); }
  void Changed(int control) override;
  int RestoreButton() const override { return Maint::kRestore; }
};

// The port kind decides which groups exist, and the template decides how banners are shown.
class SpecificPage : public PageRules {
 public:
  explicit SpecificPage(PageEnv env) : PageRules(env, kSpecificPage) {}
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  void Command(int control) override { Changed(control); }
  void Changed(int control) override;
  int RestoreButton() const override { return Spec::kRestore; }
  // EnableBannerPaper: the paper controls 918 to 925.
  void EnableBannerPaper(bool on);

 private:
  // Tests the template, which is separate from the record's version; Load and Check look at both
  // before touching the paper fields.
  bool OldForm() { return TemplateId() == Spec::kTemplateOld; }
  bool HasDelay();
  bool HasBanner();
  bool HasDocNotice();
};

std::unique_ptr<PageRules> MakeMaintenancePage(PageEnv env);
std::unique_ptr<PageRules> MakeSpecificPage(PageEnv env);

}  // namespace ktrmonui::pages
