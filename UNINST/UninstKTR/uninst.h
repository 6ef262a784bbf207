// tlwuninst: starts a component's setup program from a work copy of its
// setup folder, so that the removal can delete the folder it came from.
// The rules and steps live here, without a display; the program adds the
// message boxes (main.cpp).
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace tlwuninst {

inline constexpr char kBoxTitle[] = "アンインストーラ";
inline constexpr char kComponentKey[] = "SOFTWARE\\Halvern\\KTRTLMSG\\CurrentVersion\\S004";
inline constexpr char kComponentValue[] = "ComponentPath";
inline constexpr char kWorkFolderName[] = "TALLOW_KTRTLMSG_S004";
inline constexpr char kSingleInstanceName[] = "MULTIPLE-EXECUTE";
inline constexpr size_t kMaxOptionPath = 259;  // characters of a "-f1" or "-f2" path
inline constexpr int kExitStarted = 0;
inline constexpr int kExitFailed = -1;

// Texts of the failures (UTF-8 here; the result file holds them in code page 932).
inline constexpr char kTextBadOptions[] = "起動パラメタに誤りがあります。";
inline constexpr char kTextSystemError[] = "[3001]:\nシステムエラーが発生しました。";
inline constexpr char kTextNotNt[] = "未サポートのオペレーティングシステムのため、動作できません。";
inline constexpr char kTextNotAdmin[] = "[3007]:\nシステム管理者権限で起動してください。";
inline constexpr char kTextRunning[] = "インストーラ、アンインストーラまたはアップデートパックが既に起動中です。";
inline constexpr char kTextNoComponent[] = "[3402]:\n削除対象情報を検索中にエラーが発生しました。";
inline constexpr char kTextNoSpace[] =
    "[3407]:\n環境変数TEMPが設定されたドライブには、アンインストール作業に必要な容量がありません。";
inline constexpr char kTextResultOpen[] = "結果ログファイルのオープンに失敗しました。";
inline constexpr char kTextResultWrite[] = "結果ログファイルの書き込みに失敗しました。";

// The command line's options; anything else is ignored.
struct Options {
  bool sms = false;     // "-SMS": wait for setup.exe
  bool silent = false;  // "-s": failures go to the result file
  bool msgDsp = false;  // "MsgDsp": a box when the result file fails
  std::optional<std::string> f1;  // "-f1" path (UTF-8)
  std::optional<std::string> f2;  // "-f2" path: the result file
  bool paramError = false;        // "-f1"/"-f2" without a path, or a path too long
};
Options ParseOptions(std::span<const std::string> args);

// One failure: its message, its location number and its error number.
struct Failure {
  std::string message;
  int location = 0;
  DWORD error = 0;
};

// The text of the result file for a failure (code page 932, line ends as
// Windows' text mode writes them: "\r\n").
std::string ResultFileText(const Failure& failure);

// Shows one error box (caption kBoxTitle, error icon) with a UTF-8 text.
class BoxPresenter {
 public:
  virtual ~BoxPresenter() = default;
  virtual void ErrorBox(const std::string& text) = 0;
};

// Not silent: a box. Silent with a result file: the file (and a box about
// it, with "MsgDsp", when it cannot be written). Silent without one: the
// parameter-error box with "MsgDsp", else nothing.
void ReportUninstallError(const Options& options, const Failure& failure, BoxPresenter& boxes);

// The copy and the removals of a work folder. None follows a symbolic link:
// a link is copied, deleted or marked as the link itself. Subfolders whose
// names begin with "." are left out. Results: 0 or the first Windows error.
DWORD CopyFolderTree(const std::filesystem::path& source, const std::filesystem::path& target);
DWORD DeleteFolderTree(const std::filesystem::path& folder);
// Marks the folder's contents, depth first, for deletion at the next
// restart (folder: its Windows path).
DWORD ScheduleTreeDeletion(const std::string& windowsFolder);

// Makes the work folder: a new folder that only this account may enter;
// a name that exists already (a folder, a file or a link) is refused with
// ERROR_ALREADY_EXISTS.
DWORD CreateWorkFolder(const std::filesystem::path& folder);

// setup.exe's command line: the program's full Windows path, then each
// option given, one blank before each.
std::string BuildSetupCommandLine(const std::string& setupWindowsPath, const Options& options);

// What a run may have chosen for it (tests); the defaults are the program's.
struct LauncherHooks {
  // The work folder's name below the work base: kWorkFolderName and a
  // part no one can guess.
  std::function<std::string()> workFolderName;
};
std::string UniqueWorkFolderName();

// The whole run: kExitStarted or kExitFailed.
int RunLauncher(std::span<const std::string> args, BoxPresenter& boxes, const LauncherHooks& hooks = {});

}  // namespace tlwuninst
