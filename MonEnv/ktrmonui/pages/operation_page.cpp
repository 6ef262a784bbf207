/*
 * Moves the recovery folder, watch time, port number and fallback printers between the working
 * record and the page's controls, and checks them on the way back. Create fills the page through
 * LoadAs, which asks the monitor for defaults when the mode calls for them and then shows the
 * record with Display. Check stores each accepted field in the record, and Ok sends an existing
 * port's record to the monitor after Check has passed. Folders are judged in their Windows form
 * and mapped to this computer's paths only for directory tests; WindowsFolderOf converts a browsed
 * folder the other way. The folder dialog and the drive type answer are process-wide hooks.
 */
#include "MonEnv/ktrmonui/pages/operation_page.h"

#include <algorithm>
#include <system_error>

#include "MonEnv/ktrmonui/pages/page_defaults.h"
#include "MonEnv/ktrmonui/pages/page_util.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/spooler/spoolclient.h"

namespace ktrmonui::pages {

namespace fs = std::filesystem;
using namespace Op;

namespace {

constexpr DWORD kDefaultPort = 9313, kDefaultWatch = 300;
// The record holds 1 or 2 here, not 1 or 0. Display ticks the box only for 1, so a record word of
// 0 shows as not kept.
constexpr DWORD kKeepFallback = 1, kDropFallback = 2;
constexpr DWORD kPortValuePort = 0x1, kPortValueWatch = 0x10;
constexpr std::size_t kNameChars = 255;

// The limit of 8 must match the eight record slots that ClearFallbackNames, Display and Check walk
// through.
const NameList kPrinterList{kPrinters, kList, kAdd, kDelete, 8, OpText::kPrintersFull, OpText::kPrinterEmpty,
                            OpText::kPrinterListed, OpText::kConfirmDelete};

// The static is built on first use, so a chooser can be set even during static initialization. It
// stays empty until then, which BrowseRecoveryFolder tests before calling it.
FolderChooser& Chooser() {
  static FolderChooser chooser;
  return chooser;
}

DriveTypeOf& Hook() {
  static DriveTypeOf hook;
  return hook;
}

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
// The backslash is required: "C:\" passes, but "C:" and "C:/work" do not. Callers rely on this
// when they cut the first three characters as the root.
bool HasDriveRoot(std::u16string_view f) { return f.size() >= 3 && IsLetter(f[0]) && f[1] == u':' && f[2] == u'\\'; }
// "\\" and at least one more "\" after those two characters.
bool IsNetworkPath(std::u16string_view f) {
  // The search starts after the leading pair, so "\\server\share" passes and "\\server" alone does
  // not.
  return f.size() > 2 && f[0] == u'\\' && f[1] == u'\\' && f.find(u'\\', 2) != std::u16string_view::npos;
}

void ClearFallbackNames(PortUiRecord& rec) {
  for (int slot = 1; slot <= 8; ++slot) rec.config.Clear(xcv::ChgPrtOfs(slot), Width::ChgPrtSlot);
}

// What both first displays set after the monitor's answer.
void FinishDefaults(PortUiRecord& rec) {
  // Callers come here only after the monitor has answered. The new and local tests stand first so
  // that UiChgIPDelete is asked only about an existing port of the full kind.
  rec.SetWord(Ofs::ChgPrtValid, kDropFallback);
  if (!rec.IsNew() && !rec.IsLocal() && UiChgIPDelete(rec) == 1)
    rec.Or(Ofs::ChangeMaskB, xcv::MaskB::DeleteChangedAddress);
}

}  // namespace

bool SetOperationDefaults(PortUiRecord& rec, Boxes& boxes) {
  const bool ok = UiSetConfigInitDlg(rec, 4, boxes) != 0;
  if (!rec.IsLocal()) {
    rec.SetWord(Ofs::PortNumber, kDefaultPort);
    rec.SetWord(Ofs::ResetTime, kDefaultWatch);
    ClearFallbackNames(rec);
  }
  if (ok) FinishDefaults(rec);
  return ok;
}

void SetFolderChooser(FolderChooser chooser) { Chooser() = std::move(chooser); }

void SetDriveTypeHook(DriveTypeOf hook) { Hook() = std::move(hook); }

DriveType GetDriveTypeOf(std::u16string_view root) {
  // A hook that has been set decides alone; none of the rules below are applied.
  if (Hook()) return Hook()(root);
  // This must come before the drive test, which a network path fails and which would report it as
  // NoRoot.
  if (IsNetworkPath(root)) return DriveType::Remote;
  if (!HasDriveRoot(root)) return DriveType::NoRoot;
  std::error_code ec;
  // Only the root is looked up, so "D:\data" asks about "D:\". With the error code a failed lookup
  // gives NoRoot instead of an exception.
  return fs::is_directory(ktr::MapWindowsPath(root.substr(0, 3)), ec) ? DriveType::Fixed : DriveType::NoRoot;
}

// Works on the path's text alone. Below the system root, "drives/c/Work" becomes "C:\Work" and
// "unc/srv/share/a" becomes "\\srv\share\a".
std::u16string WindowsFolderOf(const fs::path& chosen) {
  const fs::path root = ktr::SystemRoot();
  // Folding ".." away first keeps a path such as "drives/../other" from counting as a place below
  // drives.
  const fs::path p = chosen.lexically_normal();
  auto under = [&](const fs::path& base, fs::path& rest) {
    const fs::path rel = p.lexically_relative(base);
    // An empty result or a leading ".." means the path lies outside the base. The base itself
    // gives ".", which the callers' own tests then turn down.
    if (rel.empty() || *rel.begin() == "..") return false;
    rest = rel;
    return true;
  };
  fs::path rest;
  std::u16string out;
  auto append = [&](const fs::path& rel, bool skipFirst) {
    bool first = true;
    for (const fs::path& part : rel) {
      if (part == ".") continue;
      if (first && skipFirst) {
        first = false;
        continue;
      }
      first = false;
      // After "C:\" the text already ends in a backslash, so none is added before the first folder
      // name.
      if (!out.empty() && out.back() != u'\\') out += u'\\';
      out += U16(part.string());
    }
  };
  if (under(root / "drives", rest)) {
    const std::string letter = rest.begin()->string();
    if (letter.size() != 1 || !IsLetter(static_cast<char16_t>(letter[0]))) return {};
    out = U16(letter);
    out[0] = static_cast<char16_t>(out[0] >= u'a' ? out[0] - 32 : out[0]);
    out += u":\\";
    append(rest, true);
    return out;
  }
  if (under(root / "unc", rest)) {
    // A share needs at least a server and a share name, so a single part gives the empty result.
    if (std::distance(rest.begin(), rest.end()) < 2) return {};
    out = u"\\\\";
    bool first = true;
    for (const fs::path& part : rest) {
      if (!first) out += u'\\';
      first = false;
      out += U16(part.string());
    }
    return out;
  }
  return {};
}

std::vector<std::u16string> OperationPage::SpoolerPrinters(const PortUiRecord& rec) {
  // The copy gives the call a writable name buffer, and it must live until both EnumPrintersW
  // calls are done.
  std::u16string server = rec.server;
  LPWSTR name = nullptr;
  DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  if (rec.hasServer && !server.empty()) {
    flags = PRINTER_ENUM_NAME | PRINTER_ENUM_REMOTE;
    name = server.data();
  }
  DWORD needed = 0, count = 0;
  std::vector<std::u16string> names;
  // The first call has no buffer and only reports the size needed; a size of 0 means there is
  // nothing to list.
  EnumPrintersW(flags, name, 2, nullptr, 0, &needed, &count);
  if (needed == 0) return names;
  std::vector<BYTE> buffer(needed);
  // The list can grow between the two calls and make this one fail; the result is then empty, not
  // partial.
  if (!EnumPrintersW(flags, name, 2, buffer.data(), needed, &needed, &count)) return names;
  // The name pointers lead into the buffer, so the names are copied out before it is freed.
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i)
    if (info[i].pPrinterName) names.emplace_back(reinterpret_cast<const char16_t*>(info[i].pPrinterName));
  return names;
}

std::size_t OperationPage::FolderLimit() { return Rec().HasUiFlag(UiFlag::Cluster) ? 140 : 200; }

const char* OperationPage::TooLongText() { return FolderLimit() == 140 ? OpText::kTooLong140 : OpText::kTooLong200; }

bool OperationPage::Create() {
  Controls& c = Ctl();
  Rec().Or(Ofs::ResultFlags, SheetBit::OperationCreated);
  if (Rec().HasUiFlag(UiFlag::RemoteMonitor))
    for (int id : {kFolder, kBrowse, kPrinters, kAdd, kList}) c[id].enabled = false;
  c[kFolder].maxLength = 220;
  c[kDelete].enabled = false;
  c[kRestoreAddress].enabled = false;
  if (!Local()) {
    std::vector<std::u16string> printers = SpoolerPrinters(Rec());
    // The combo box is sorted, as a sorted list sorts: case does not count.
    std::stable_sort(printers.begin(), printers.end(),
                     [](const std::u16string& a, const std::u16string& b) { return LessIgnoringCase(a, b); });
    c[kPrinters].items = std::move(printers);
    c[kWatch].maxLength = 4;
    c[kPort].maxLength = 5;
    c[kPrinters].maxLength = 255;
  }
  bool loaded;
  // An existing port shows its record, and so does a new port whose reload bit is set. Any other
  // new port starts from the monitor's defaults, which would overwrite what the record holds.
  if (!Rec().IsNew() || (Rec().Word(Ofs::ResultFlags) & ReloadBit(kOperationPage)))
    loaded = Load(LoadMode::Display);
  else
    loaded = LoadMode1();
  if (!loaded) {
    Sheet().PressCancel();  // the failed query has shown its message
    return false;
  }
  const std::size_t limit = FolderLimit();
  // The tighter length applies only if the stored folder fits it. With a limit of 200, a stored
  // folder of 210 characters leaves the field at 220, and Check applies the limit later.
  if (Rec().Text(Ofs::SpoolDir, Width::SpoolDir).size() < limit + 1) c[kFolder].maxLength = static_cast<int>(limit);
  return true;
}

bool OperationPage::LoadMode1() { return LoadAs(1); }
bool OperationPage::Load(LoadMode mode) { return LoadAs(static_cast<int>(mode)); }

// Modes 1 and 2 refresh the record from the monitor before showing it; any other mode shows the
// record as it stands.
bool OperationPage::LoadAs(int mode) {
  PortUiRecord& rec = Rec();
  bool ok = true;
  if (mode == 1) {
    // A new port's first display: the monitor's defaults of the port number,
    // watch time and folder (the local kind: the folder only).
    ok = UiSetConfigInitDlg(rec, Local() ? 3 : 2, Box()) != 0;
    if (!Local()) ClearFallbackNames(rec);
    if (ok) FinishDefaults(rec);
  } else if (mode == 2) {
    ok = SetOperationDefaults(rec, Box());
  }
  if (!ok) {
    // After a failed query only the folder is shown again; the other controls keep their contents.
    Ctl()[kFolder].text = std::u16string(rec.Text(Ofs::SpoolDir, Width::SpoolDir));
    return false;
  }
  Display();
  return true;
}

void OperationPage::Display() {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  c[kFolder].text = std::u16string(rec.Text(Ofs::SpoolDir, Width::SpoolDir));
  if (Local()) return;
  c[kWatch].text = Decimal(rec.Word(Ofs::ResetTime));
  c[kPort].text = Decimal(rec.Word(Ofs::PortNumber));
  const DWORD own = rec.Word(Ofs::PortKeyOverrides);
  c[kWatchMark].visible = (own & kPortValueWatch) != 0;
  c[kPortMark].visible = (own & kPortValuePort) != 0;
  c[kPrinters].text.clear();
  c[kDelete].enabled = false;
  Control& list = c[kList];
  list.items.clear();
  list.index = -1;
  // Empty slots are skipped, which closes gaps: names in slots 1 and 3 become the first two rows,
  // and Check stores them in slots 1 and 2.
  for (int slot = 1; slot <= 8; ++slot) {
    const std::u16string_view name = rec.Text(xcv::ChgPrtOfs(slot), Width::ChgPrtSlot);
    if (!name.empty()) list.items.emplace_back(name);
  }
  c[kKeep].checked = rec.Word(Ofs::ChgPrtValid) == kKeepFallback;
  // The button is offered only while the return to the port's own address is possible and not yet
  // requested.
  if (!rec.IsNew())
    c[kRestoreAddress].enabled =
        !(rec.Word(Ofs::ChangeMaskB) & xcv::MaskB::DeleteChangedAddress) && UiChgIPDelete(rec) == 1;
}

bool OperationPage::CheckRecoveryFolder(std::u16string_view folder, CheckMode mode) {
  auto folderError = [&] {
    Box().Refuse(OpText::kFolder);
    return false;
  };
  if (folder.empty()) return folderError();
  // The questions about the kind of disk belong to OK and to a folder marked as changed; the tests
  // after this block run in every mode.
  if (mode == CheckMode::Ok && (Rec().Word(Ofs::ResultFlags) & SheetBit::FolderChanged)) {
    bool answeredYes = false;
    auto ask = [&](const char* text) {
      // The answer is remembered so that a network path, already confirmed below, is not asked
      // about again when its drive type comes back as Remote.
      answeredYes = Box().AskYes(BoxIcon::Warning, text);
      return answeredYes;
    };
    std::u16string_view root;
    const bool driveRoot = HasDriveRoot(folder);
    if (driveRoot) {
      root = folder.substr(0, 3);
    } else if (IsNetworkPath(folder)) {
      root = folder;
      if (!ask(OpText::kNotLocalDisk)) return false;
    } else {
      return folderError();
    }
    switch (GetDriveTypeOf(root)) {
      case DriveType::Unknown:
      case DriveType::CdRom:
        return folderError();
      case DriveType::Removable:
      case DriveType::Remote:
        if (!answeredYes && !ask(OpText::kNotLocalDisk)) return false;
        break;
      // NoRoot also lands here and passes on to the directory test, which refuses a drive that
      // does not exist.
      default:
        if (Rec().HasUiFlag(UiFlag::DriveRootQuestion) && !Rec().HasUiFlag(UiFlag::RemoteMonitor) && driveRoot) {
          // Starting at the backslash, "C:\" leaves only separators, periods or blanks and counts
          // as the bare root, while "C:\Work" does not.
          const std::u16string_view after = folder.substr(2);
          const bool onlyRoot = after.find_first_not_of(u"\\/. ") == std::u16string_view::npos;
          if (onlyRoot && !ask(OpText::kNotLocalFolder)) return false;
        }
    }
  }
  std::error_code ec;
  // Repeated because the block above is skipped in other modes and for an unchanged folder.
  if (!HasDriveRoot(folder) && !IsNetworkPath(folder)) return folderError();
  // The file system takes a name without its trailing periods and blanks.
  std::u16string_view name = folder;
  while (name.size() > 3 && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  if (!fs::is_directory(ktr::MapWindowsPath(name), ec)) return folderError();
  // The length counts the folder as typed, trailing periods included; exactly the limit is still
  // accepted.
  if (folder.size() > FolderLimit()) {
    Box().Refuse(TooLongText());
    return false;
  }
  return true;
}

// Returns the control to focus on refusal, or nothing when all is accepted. Fields are stored as
// they pass, so a refused port number leaves the new folder and watch time in the record.
std::optional<int> OperationPage::Check(CheckMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  if (!rec.HasUiFlag(UiFlag::RemoteMonitor)) {
    std::u16string folder(c.Text(kFolder).substr(0, 259));
    if (!CheckRecoveryFolder(folder, mode)) return kFolder;
    while (!folder.empty() && (folder.back() == u'.' || folder.back() == u' ')) folder.pop_back();
    // Compared after trimming, so "C:\Work." does not count as a change from a stored "C:\Work".
    if (folder != rec.Text(Ofs::SpoolDir, Width::SpoolDir)) {
      rec.Or(Ofs::ResultFlags, SheetBit::FolderChanged);
      rec.SetText(Ofs::SpoolDir, Width::SpoolDir, folder);
    }
  }
  if (Local()) return std::nullopt;
  const auto watch = ReadNumberIn(c.Text(kWatch), 60, 7200, true);
  if (!watch) return RefuseField(Box(), OpText::kWatch, kWatch);
  rec.SetWord(Ofs::ResetTime, *watch);
  const auto port = ReadNumberIn(c.Text(kPort), 5001, 32767, true);
  if (!port) return RefuseField(Box(), OpText::kPort, kPort);
  rec.SetWord(Ofs::PortNumber, *port);
  // All slots are emptied first; otherwise a list cut from three names to one would leave the old
  // second and third in the record.
  ClearFallbackNames(rec);
  const std::vector<std::u16string> names = ListedNames(c, kPrinterList, kNameChars);
  for (std::size_t i = 0; i < names.size() && i < 8; ++i)
    rec.SetText(xcv::ChgPrtOfs(static_cast<int>(i) + 1), Width::ChgPrtSlot, names[i]);
  rec.SetWord(Ofs::ChgPrtValid, c.Checked(kKeep) ? kKeepFallback : kDropFallback);
  return std::nullopt;
}

bool OperationPage::Ok() {
  PortUiRecord& rec = Rec();
  // The bit means the record is newer than the controls. Without this reload, Check would write
  // the old control contents over it.
  if (rec.Word(Ofs::ResultFlags) & ReloadBit(kOperationPage)) {
    rec.Clear(Ofs::ResultFlags, ReloadBit(kOperationPage));
    Load(LoadMode::Display);
  }
  if (const auto refused = Check(CheckMode::Ok)) {
    Focus(*refused);
    return false;
  }
  // A write that the monitor refused keeps the sheet open (its message has
  // been shown): nothing is reported as done that the monitor did not take.
  if (!rec.IsNew() && !UiWrtRegAll(rec, Box())) return false;
  // Set only after the write, so a refused write leaves these words as they were for the next try.
  // A new port gets here without a write.
  rec.SetWord(Ofs::FillMode, 1);
  rec.Clear(Ofs::ResultFlags, SheetBit::TopByte);
  return true;
}

// An empty folder fails both form tests and gets the cannot-create message. An accepted one goes
// only into the edit; the record waits for Check, which also asks the questions about network
// paths.
std::optional<std::string> OperationPage::TakeBrowsedFolder(std::u16string_view folder) {
  const bool usable = (HasDriveRoot(folder) || IsNetworkPath(folder)) && [&] {
    const DriveType t = GetDriveTypeOf(HasDriveRoot(folder) ? folder.substr(0, 3) : folder);
    return t != DriveType::Unknown && t != DriveType::CdRom;
  }();
  if (!usable) return std::string(OpText::kCannotCreate);
  if (folder.size() > FolderLimit()) return std::string(TooLongText());
  Ctl()[kFolder].text = std::u16string(folder);
  return std::nullopt;
}

bool OperationPage::BrowseRecoveryFolder(std::string& message) {
  constexpr unsigned kNoFolderDialog = 0x401, kNoDrivesFolder = 0x402;
  if (!Chooser()) {
    message = Format(Text::kDisplayInfo, kNoFolderDialog, 0);
    return false;
  }
  std::error_code ec;
  const fs::path drives = ktr::DrivesDir();
  if (!fs::is_directory(drives, ec)) {
    message = Format(Text::kDisplayInfo, kNoDrivesFolder, 0);
    return false;
  }
  const std::optional<fs::path> chosen = Chooser()(OpText::kBrowseTitle, drives);
  if (!chosen) return true;  // cancelled
  if (std::optional<std::string> refused = TakeBrowsedFolder(WindowsFolderOf(*chosen))) {
    message = std::move(*refused);
    return false;
  }
  return true;
}

void OperationPage::Command(int control) {
  Controls& c = Ctl();
  switch (control) {
    case kRestore:
      if (!Load(LoadMode::Defaults)) Sheet().PressCancel();
      else Focus(kRestore);
      break;
    case kBrowse: {
      std::string message;
      if (!BrowseRecoveryFolder(message)) {
        Box().Refuse(message);
        Focus(kBrowse);
      }
      break;
    }
    case kAdd:
      Focus(AddName(c, Box(), kPrinterList));
      break;
    case kDelete:
      DeleteName(c, Box(), kPrinterList);
      break;
    case kRestoreAddress:
      // This only marks the request in the record; for an existing port it goes out with the write
      // in Ok.
      Rec().Or(Ofs::ChangeMaskB, xcv::MaskB::DeleteChangedAddress);
      c[kRestoreAddress].enabled = false;
      break;
    default:
      break;
  }
}

void OperationPage::Changed(int control) {
  Controls& c = Ctl();
  // Find may give no control, so it is tested before the index; an index of -1 means no selection.
  if (control == kList) c[kDelete].enabled = c.Find(kList) && c.Find(kList)->index >= 0;
}

std::unique_ptr<PageRules> MakeOperationPage(PageEnv env) { return std::make_unique<OperationPage>(env); }

}  // namespace ktrmonui::pages
