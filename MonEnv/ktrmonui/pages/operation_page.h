// The operation management page ("運用管理"; template 111, 118 for the local
// kind): the error-recovery work folder, the printer disconnect watch time,
// the printer's TCP port and up to eight fallback printers. When it has been
// created, its OK writes an existing port's record to the monitor.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages {

namespace Op {
enum : int {
  kGroup = 1125, kFolderLabel = 405, kFolder = 211, kBrowse = 741,
  kWatchLabel = 406, kWatch = 212, kWatchUpDown = 730, kWatchUnit = 407, kWatchMark = 1156,
  kPortLabel = 408, kPort = 213, kPortMark = 1157,
  kFallbackGroup = 400, kPrintersLabel = 401, kPrinters = 201, kAdd = 300,
  kListLabel = 402, kList = 202, kDelete = 301, kKeep = 217, kRestoreAddress = 303, kRestore = 1126,
};
inline constexpr int kTemplateFull = 111, kTemplateLocal = 118;
}  // namespace Op

namespace OpText {
inline constexpr char kFolder[] =
    "エラー回復用作業ディレクトリの指定が正しくありません。\n既存のディレクトリ名を指定してください。";
inline constexpr char kNotLocalDisk[] =
    "エラー回復作業ディレクトリにローカルディスク以外が選択されました。\n正常に動作しない可能性があります。設定を有効にしますか？";
inline constexpr char kNotLocalFolder[] =
    "エラー回復作業ディレクトリにローカルフォルダ以外が選択されました。\n正常に動作しない可能性があります。設定を有効にしますか？";
inline constexpr char kTooLong140[] = "指定されたフォルダは長すぎます。\n140(文字)以内で指定してください。";
inline constexpr char kTooLong200[] = "指定されたフォルダは長すぎます。\n200(文字)以内で指定してください。";
inline constexpr char kCannotCreate[] =
    "指定されたフォルダにファイルを作成することはできません。\n有効なフォルダを指定してください。";
inline constexpr char kWatch[] =
    "プリンタ切断監視時間の設定値が正しくありません。\n60～7200(秒)の範囲で指定してください。";
inline constexpr char kPort[] = "プリンタポート番号の設定値が正しくありません。\n5001～32767の範囲で指定してください。";
inline constexpr char kPrintersFull[] = "プリンタ名は既に8個登録されているため、追加することはできません。";
inline constexpr char kPrinterEmpty[] = "プリンタ名が間違っています。\n有効なプリンタ名を入力してください。";
inline constexpr char kPrinterListed[] =
    "このプリンタ名は、既に登録されています。\n有効な新しいプリンタ名を入力してください。";
inline constexpr char kConfirmDelete[] = "%s を削除してもよろしいですか。";
inline constexpr char kBrowseTitle[] = "フォルダを指定して下さい。";
}  // namespace OpText

// Drive types, as the folder checks tell them apart.
enum class DriveType { Unknown = 0, NoRoot = 1, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };
// The drive type of a root ("C:\") or of a network path. Here a drive
// letter is a fixed disk when the system root has that drive, and every
// network path is remote; a test may put another answer in its place.
using DriveTypeOf = std::function<DriveType(std::u16string_view root)>;
void SetDriveTypeHook(DriveTypeOf hook);
DriveType GetDriveTypeOf(std::u16string_view root);

// A folder chosen in the folder dialog (a path of this computer) as the
// monitor reads folders: "X:\..." for a drive of the system root,
// "\\server\share\..." for a network share; empty for any other place.
std::u16string WindowsFolderOf(const std::filesystem::path& chosen);

// The folder dialog ("参照(&U)..."): the folder chosen below `start`, or
// nothing when the user cancelled. The widgets put the Qt dialog here;
// without one the browse button fails with its message (0x401), as it does
// when the drives folder is not there to start from (0x402).
using FolderChooser =
    std::function<std::optional<std::filesystem::path>(const char* title, const std::filesystem::path& start)>;
void SetFolderChooser(FolderChooser chooser);

class OperationPage : public PageRules {
 public:
  explicit OperationPage(PageEnv env) : PageRules(env, kOperationPage) {}

  bool Create() override;
  bool Load(LoadMode mode) override;
  std::optional<int> Check(CheckMode mode) override;
  bool Ok() override;
  void Command(int control) override;
  void Changed(int control) override;

  // LoadOperationPage with the first-display mode of a new port as well.
  bool LoadMode1();
  // CheckRecoveryFolder: the message has been shown when it refuses.
  bool CheckRecoveryFolder(std::u16string_view folder, CheckMode mode);
  // The folder the browse dialog gave (a Windows path, empty when it names
  // no place the monitor can use): into the edit, or the message that
  // refuses it.
  std::optional<std::string> TakeBrowsedFolder(std::u16string_view folder);
  // BrowseRecoveryFolder: the folder dialog, its choice into the edit; true
  // also when the user cancelled. false: `message` says why it failed (the
  // page shows it with a beep and focuses the browse button).
  bool BrowseRecoveryFolder(std::string& message);
  std::size_t FolderLimit();
  // The too-long message of that limit.
  const char* TooLongText();
  bool Local() { return Rec().IsLocal(); }

  // The printers offered in the combo box (EnumPrinters level 2).
  static std::vector<std::u16string> SpoolerPrinters(const PortUiRecord& rec);

 private:
  bool LoadAs(int mode);
  void Display();
};

std::unique_ptr<PageRules> MakeOperationPage(PageEnv env);

}  // namespace ktrmonui::pages
