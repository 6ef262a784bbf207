// The message notification page ("メッセージ通知", template 112): the message
// linkage kind, where reply messages go, their reply choices and the notices
// of the print requester; and the paper change message page ("用紙交換メッセ
// ージ", template 113, 119 for the local kind) with its exempt paper names.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages {

namespace Msg {
enum : int {
  kLinkageLabel = 1158, kLinkage = 1159, kReplyGroup = 1127, kDestLabel = 414,
  kThisComputer = 218, kGivenComputer = 219, kRequester = 214,
  kComputerLabel = 404, kComputer1 = 207, kComputer2 = 413, kChoiceLabel = 409, kChoices = 215,
  kReplyPopup = 731, kNoticeGroup = 1128, kStopNotice = 208, kStartNotice = 209, kEndNotice = 210,
  kNoticePopup = 732, kRestore = 1129,
};
inline constexpr int kTemplate = 112;
}  // namespace Msg

namespace Paper {
enum : int {
  kNever = 204, kOnChange = 205, kAfterOtherHost = 206, kAlways = 216,
  kGroup = 410, kNameLabel = 411, kName = 745, kAdd = 747, kListLabel = 412, kList = 744, kDelete = 746,
  kRestore = 1130,
};
inline constexpr int kTemplateFull = 113, kTemplateLocal = 119;
inline constexpr std::size_t kMaxNames = 16, kNameChars = 64, kFormChkChars = 1039;
}  // namespace Paper

namespace MsgText {
inline constexpr char kLinkagePanel[] = "メッセージ連携（到着通知パネル）";
inline constexpr char kLinkageQs[] = "QSメッセージ連携";
inline constexpr char kLinkageWeb[] = "Webメッセージ連携";
inline constexpr std::array<const char*, 10> kChoices = {
    "続行、操作、削除      ", "続行、保留、削除      ", "続行、操作、保留、削除", "続行、削除            ",
    "続行、保留            ", "操作、保留、削除      ", "保留、削除            ", "続行                  ",
    "保留                  ", "削除                  "};
inline constexpr char kNoComputer[] = "指定コンピュータを入力してください。";
inline constexpr char kQsUnusable[] = "QSメッセージ連携が指定されていますが、使用できない環境です。\n指定を見直しますか？";
inline constexpr char kWebUnusable[] = "Webメッセージ連携が指定されていますが、使用できない環境です。\n指定を見直しますか？";
inline constexpr char kPanelUnusable[] =
    "メッセージ連携（到着通知パネル）が指定されていますが、使用できない環境です。\n指定を見直しますか？";
inline constexpr char kPapersFull[] = "用紙名は既に16個登録されているため、追加することはできません。";
inline constexpr char kPaperEmpty[] = "用紙名が間違っています。\n有効な用紙名を入力してください。";
inline constexpr char kPaperListed[] = "この用紙名は、既に登録されています。\n有効な新しい用紙名を入力してください。";
inline constexpr char kConfirmDelete[] = "%s を削除してもよろしいですか。";
inline constexpr char16_t kDefaultFormChk[] =
    u"A3,A4,B5,B4,A4 Small,A5,B4 (ISO),B4 (JIS),B5 (JIS),Letter,Letter Small,Legal";
}  // namespace MsgText

// `Msgkind` bits.
namespace Kind {
inline constexpr DWORD ReplyPopup = 0x1, NoticePopup = 0x2, Web = 0x4, Qs = 0x8, Always = 0x80;
}

// CheckLinkageAvailable: 1 go on, 0 the user wants to review the setting.
int CheckLinkageAvailable(PortUiRecord& rec, DWORD linkageBits, Boxes& boxes);

// The comma list of `FormChk` and its names: at most 16, each cut to 64
// characters, empty pieces skipped; joined, cut to 1,039 characters.
std::vector<std::u16string> SplitPaperNames(std::u16string_view list);
std::u16string JoinPaperNames(const std::vector<std::u16string>& names);
std::u16string_view DefaultFormChk(const PortUiRecord& rec);

class MessagePage : public PageRules {
 public:
  explicit MessagePage(PageEnv env) : PageRules(env, kMessagePage) {}
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  void Command(int control) override;

 private:
  bool QsWebList() { return Rec().HasUiFlag(UiFlag::QsAndWebOnly); }
};

class PaperPage : public PageRules {
 public:
  explicit PaperPage(PageEnv env) : PageRules(env, kPaperPage) {}
  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  void Command(int control) override;
  void Changed(int control) override;
  int RestoreButton() const override { return Paper::kRestore; }
  // Whether the exempt-name group is shown for this kind and monitor.
  bool GroupShown();

 private:
  bool KeepsList();  // kinds 1 and 4 leave `FormChk` alone
  void EnableGroup(bool on, bool withDelete);
};

std::unique_ptr<PageRules> MakeMessagePage(PageEnv env);
std::unique_ptr<PageRules> MakePaperPage(PageEnv env);

}  // namespace ktrmonui::pages
