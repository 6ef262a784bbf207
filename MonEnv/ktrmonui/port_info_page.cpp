/*
 * Moves a port's name, printer address and logical printer between the working record and the
 * page's controls, and checks them on the way back. Create sets up the controls and lets Load fill
 * them; Ok runs Check, which stores the accepted values, and then compares the record with the
 * monitor's current values to set change bits. Load also records in loopbackFamilies which
 * loopback addresses the computer knows, and CheckAddress relies on it, so Load must run before
 * Check. A refusal travels upwards as a control id for Focus, while nullopt means accepted.
 */
#include "MonEnv/ktrmonui/port_info_page.h"

#include <algorithm>
#include <array>

#include "MonEnv/ktrmonui/sheet_rules.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "mon-lib/env.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"

namespace ktrmonui {

using namespace PortInfo;

namespace {

// Position plus one is the number kept in LogicalPrint. Create fills the list from here and Check
// looks the selected text up again, so the order must not change.
const std::array<std::u16string, 8> kPrinters = {u"プリンタ１", u"プリンタ２", u"プリンタ３", u"プリンタ４",
                                                 u"プリンタ５", u"プリンタ６", u"プリンタ７", u"プリンタ８"};
const std::array<std::u16string, 3> kLocalPorts = {u"MW_LPT1", u"MW_LPT2", u"MW_LPT3"};

constexpr char kNameInvalid[] = "ポート名の指定が正しくありません。\n有効なポート名を入力してください。";
constexpr char kNameLength[] = "ポート名の指定が正しくありません。\n6～32(文字)の範囲で入力してください。";
constexpr char kNameInUse[] = "このポート名は、既に使用されています。\n有効な新しいポート名を入力してください。";
// Takes a hexadecimal and then a decimal argument; CheckExists passes them in that order.
constexpr char kRegistry[] =
    "処理中に異常が発生しました。レジストリの異常が考えられます。\n当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
    "（詳細コード：%X-%d）";
constexpr char kHostInvalid[] = "ホスト名の指定が正しくありません。\n有効なホスト名を入力してください。";
constexpr char kAddressInvalid[] = "アドレスの指定が正しくありません。\n有効なアドレスを入力してください。";

// Folds ASCII letters only; full-width letters stay as they are.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return Upper(x) == Upper(y);
         });
}

FamilyProbe g_familyProbe = nullptr;

// The copy supplies the terminating null that a string_view does not promise and c_str() needs.
int Family(std::u16string_view text) {
  if (g_familyProbe) return g_familyProbe(text);
  const std::u16string z(text);
  return ktr::mon::ProbeAddrFamily(z.c_str());
}

bool IsIpv4Address(std::u16string_view text) { return Family(text) == 2 && IsDottedIPv4Text(text); }

// Blanks here include the full-width space. The result points into the caller's text, and a text
// of blanks only comes back empty.
std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t' || s.front() == u'　')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'　')) s.remove_suffix(1);
  return s;
}

}  // namespace

void SetFamilyProbe(FamilyProbe probe) { g_familyProbe = probe; }

// Reserved names are compared before the length, so "lpt1" gives -1 rather than -3, while "LPT10"
// is not reserved and gives -3 for its five characters. The upper limit of 32 is not tested here;
// Create sets it on the edit control.
int CheckUiPortName(std::u16string_view name) {
  if (name.empty()) return -2;
  static const std::array<std::u16string_view, 19> kReserved = {
      u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9", u"COM1",
      u"COM2", u"COM3", u"COM4", u"COM5", u"COM6", u"COM7", u"COM8", u"COM9", u"FILE"};
  for (std::u16string_view r : kReserved)
    if (EqualsNoCase(name, r)) return -1;
  if (name.size() < 6) return -3;
  for (char16_t c : name) {
    const bool ok = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'-' ||
                    c == u'.';
    if (!ok) return -2;
  }
  // Periods pass the character loop, so a name such as "......" has to be caught separately.
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c == u'.'; })) return -2;
  return 0;
}

bool IsDottedIPv4Text(std::u16string_view text) {
  int groups = 0, digits = 0;
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      if (++digits > 3) return false;
    } else if (c == u'.') {
      // Catches a leading period and two periods in a row.
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

// An old version takes the IPv4 edit even when the Ipv6 flag is set. Create, Load and CheckAddress
// all ask here, so they agree on which edit holds the address.
bool PortInfoPage::HostForm() const { return !Rec().OldVersion() && Rec().HasUiFlag(UiFlag::Ipv6); }

std::optional<int> PortInfoPage::Refuse(int control, const char* text) {
  Box().Refuse(text);
  return control;
}

// Clears the change masks first, since Ok only adds bits to them. If the configuration query
// fails, the sheet is cancelled before any control is set up. Otherwise the lists are filled
// before Load, which selects entries in them, and the sheet is shown last.
bool PortInfoPage::Create() {
  PortUiRecord& rec = Rec();
  Sheet().BringToFront();
  for (std::size_t ofs : {Ofs::ChangeMaskA, Ofs::ChangeMaskB, Ofs::ChangeMaskC, Ofs::ChangeMaskD, Ofs::ResultFlags})
    rec.SetWord(ofs, 0);
  if (!UiSetConfigInitDlg(rec, 1, Box())) {
    Sheet().PressCancel();
    return false;
  }
  Controls& c = Ctl();
  // The controls of the other templates are not on this one.
  const bool local = rec.IsLocal(), host = HostForm();
  for (int id : {NameEdit}) c[id].visible = !local;
  for (int id : {NameList}) c[id].visible = local;
  for (int id : {KindLabel, AddressRadio, HostRadio, HostLabel, HostEdit}) c[id].visible = !local && host;
  for (int id : {Ipv4Label, Ipv4Edit}) c[id].visible = !local && !host;
  if (!local) {
    c[NameEdit].maxLength = 32;
    // 15 characters are just enough for 255.255.255.255.
    c[host ? HostEdit : Ipv4Edit].maxLength = host ? 255 : 15;
  }
  c[PrinterList].items.assign(kPrinters.begin(), kPrinters.end());
  if (local) c[NameList].items.assign(kLocalPorts.begin(), kLocalPorts.end());
  const bool ok = Load(rec.IsNew() ? LoadMode::Defaults : LoadMode::Display);
  Sheet().ShowSheet();
  return ok;
}

// Defaults mode first resets the record and then goes on to fill the controls from it, as Display
// mode does. An existing port therefore keeps its name through a restore, because the name is read
// back from the record.
bool PortInfoPage::Load(LoadMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool local = rec.IsLocal(), host = HostForm();
  if (mode == LoadMode::Defaults) {
    if (!local) {
      if (rec.OldVersion()) {
        // In the host form the address is cleared only while its edit is enabled, so an address
        // the user cannot edit survives a restore.
        rec.config.Clear(Ofs::IPv4Address, Width::IPv4Address);
      } else if (!rec.HasUiFlag(UiFlag::Ipv6) || c[HostEdit].enabled) {
        rec.config.Clear(Ofs::PrinterHost, Width::PrinterHost);
        rec.SetWord(Ofs::IPAddressKind, 0);
      }
    }
    rec.SetWord(Ofs::LogicalPrint, 1);
  }
  // 2 and 23 are the families the probe gives for IPv4 and IPv6. CheckAddress later reads the
  // stored bits instead of probing the loopback again.
  rec.loopbackFamilies = (Family(u"127.0.0.1") == 2 ? kLoopbackIpv4 : 0) | (Family(u"::1") == 23 ? kLoopbackIpv6 : 0);
  const bool ipv6Here = rec.loopbackFamilies & kLoopbackIpv6;
  if (!rec.IsNew()) {
    if (local) {
      c.Select(NameList, rec.PortName());
      c[NameList].enabled = false;
    } else {
      c[NameEdit].text = rec.PortName();
      c[NameEdit].enabled = false;
      if (rec.OldVersion()) {
        c[Ipv4Edit].text = rec.Text(Ofs::IPv4Address, Width::IPv4Address);
      } else if (host) {
        const std::u16string_view address = rec.Text(Ofs::PrinterHost, Width::PrinterHost);
        c[HostEdit].text = address;
        const DWORD kind = rec.Word(Ofs::IPAddressKind);
        c.CheckRadio({AddressRadio, HostRadio}, kind == 1 ? HostRadio : AddressRadio);
        // Without an IPv6 loopback, host names cannot be chosen. The address stays editable only
        // if it is stored as an address and is empty or IPv4. The edit's own enabled state is part
        // of the test, so once disabled here it is not enabled again by a later pass through this
        // branch.
        if (!ipv6Here) {
          c[HostRadio].enabled = false;
          const int family = Family(address);
          const bool ipv4 = address.empty() || family == 2 || (family == 0 && IsDottedIPv4Text(address));
          const bool editable = kind == 0 && c[HostEdit].enabled && ipv4;
          for (int id : {HostLabel, HostEdit, KindLabel, AddressRadio}) c[id].enabled = editable;
        }
      } else {
        c[Ipv4Edit].text = rec.Text(Ofs::PrinterHost, Width::PrinterHost);
      }
    }
    // A stored 3 selects index 2. A 9 is out of range and becomes 1, giving index 0. A 0 also
    // shows index 0, but the record keeps it until Check writes 1.
    if (rec.Word(Ofs::LogicalPrint) > 8) rec.SetWord(Ofs::LogicalPrint, 1);
    const DWORD n = rec.Word(Ofs::LogicalPrint);
    c[PrinterList].index = n >= 1 ? static_cast<int>(n - 1) : 0;
  } else {
    if (local) {
      c.Select(NameList, kLocalPorts[0]);
    } else {
      c[NameEdit].text.clear();
      c[host ? HostEdit : Ipv4Edit].text.clear();
      if (host) {
        c.CheckRadio({AddressRadio, HostRadio}, AddressRadio);
        c[HostRadio].enabled = ipv6Here;
      }
    }
    c[PrinterList].index = 0;
  }
  return true;
}

// Asks the monitor through one block that serves as both input and output. A name in use returns
// the id of the name control; the failures return 0, which still refuses the name.
std::optional<int> PortInfoPage::CheckExists(std::u16string_view name) {
  PortUiRecord& rec = Rec();
  xcv::PortExistsRecord block{};
  block.SetText(xcv::ExistsOfs::ServerName, 520, rec.hasServer ? std::u16string_view(rec.server) : u"");
  block.SetText(xcv::ExistsOfs::PortName, 520, name);
  // Shown as the monitor's own message: in the record's message text, with
  // no beep and no move of the focus.
  auto fail = [&](const std::string& text) -> std::optional<int> {
    rec.SetText(Ofs::ResultText, Width::ResultText, ktr::Utf8ToWide(text));
    Box().Error(text);
    return 0;
  };
  for (unsigned tries = 0;; ++tries) {
    // The previous answer is still in the block on a retry, so its error must be cleared before
    // the next call.
    block.SetWord(xcv::ExistsOfs::Error, 0);
    DWORD status = 0;
    if (!XcvCall(rec.xcv, u"PortExists", reinterpret_cast<BYTE*>(block.Bytes), xcv::kPortExistsSize,
                 reinterpret_cast<BYTE*>(block.Bytes), xcv::kPortExistsSize, status))
      return fail(Format(Text::kSpooler, static_cast<int>(GetLastError())));
    if (status == xcv::kXcvBadParameter) return fail(Text::kPrintServer);
    const DWORD error = block.Word(xcv::ExistsOfs::Error);
    // A short-buffer error is treated as busy: wait and ask again, up to kBusyRetries calls in
    // all, with no wait after the last.
    if (status != xcv::kXcvOk && error == xcv::kXcvShortBuffer) {
      if (tries + 1 >= kBusyRetries) return fail(Format(Text::kSpooler, static_cast<int>(xcv::kXcvShortBuffer)));
      Sleep(kBusyRetryMs);
      continue;
    }
    if (status != xcv::kXcvOk) return fail(Format(kRegistry, 0x615u, static_cast<int>(error)));
    if (block.Word(xcv::ExistsOfs::Exists) != 0) return Refuse(rec.IsLocal() ? NameList : NameEdit, kNameInUse);
    return std::nullopt;
  }
}

// The stored address is cleared before the checks, so after a refusal the record holds none.
// Leaving the page with an empty edit is accepted, but on OK an empty text goes on to the checks.
std::optional<int> PortInfoPage::CheckAddress(CheckMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool host = HostForm();
  const int edit = host ? HostEdit : Ipv4Edit;
  if (rec.OldVersion())
    rec.config.Clear(Ofs::IPv4Address, Width::IPv4Address);
  else
    rec.config.Clear(Ofs::PrinterHost, Width::PrinterHost);
  std::u16string text(c.Text(edit));
  if (mode == CheckMode::Leave && text.empty()) return std::nullopt;
  const bool ipv6Here = rec.loopbackFamilies & kLoopbackIpv6;
  if (rec.OldVersion()) {
    if (Family(text) == 0 || !IsDottedIPv4Text(text)) return Refuse(edit, kAddressInvalid);
    rec.SetText(Ofs::IPv4Address, Width::IPv4Address, text.substr(0, 15));
    return std::nullopt;
  }
  if (host && ipv6Here) {
    if (c.Checked(HostRadio)) {
      text = TrimBlanks(text);
      if (text.empty()) return Refuse(edit, kHostInvalid);
    } else {
      const int family = Family(text);
      if (!(family == 23 || (family == 2 && IsDottedIPv4Text(text)))) return Refuse(edit, kAddressInvalid);
    }
    // The kind is written only when IPv6 is available; otherwise the record keeps the kind it had.
    rec.SetWord(Ofs::IPAddressKind, c.Checked(HostRadio) ? 1 : 0);
  } else if (host) {
    // Only an address the user can change is checked: a host name kept
    // from a computer with IPv6 stays as it is.
    if (c.Active(HostEdit) && !IsIpv4Address(text)) return Refuse(edit, kAddressInvalid);
  } else {
    if (!IsIpv4Address(text)) return Refuse(edit, kAddressInvalid);
  }
  rec.SetText(Ofs::PrinterHost, Width::PrinterHost, text.substr(0, 255));
  return std::nullopt;
}

// For a new port the monitor is asked before the spelling is checked, so a name already taken is
// reported as in use first. Leaving with an empty name skips both checks and stores the empty
// name. An existing port's name is not touched.
std::optional<int> PortInfoPage::Check(CheckMode mode) {
  PortUiRecord& rec = Rec();
  Controls& c = Ctl();
  const bool local = rec.IsLocal();
  if (rec.IsNew()) {
    const std::u16string name(local ? c.Selected(NameList) : c.Text(NameEdit));
    if (!(mode == CheckMode::Leave && name.empty() && !local)) {
      if (auto refused = CheckExists(name)) return refused;
      if (!local) {
        const int r = CheckUiPortName(name);
        if (r == -3) return Refuse(NameEdit, kNameLength);
        if (r < 0) return Refuse(NameEdit, kNameInvalid);
      }
    }
    rec.SetText(Ofs::PortName, Width::PortName, name);
  }
  if (!local)
    if (auto refused = CheckAddress(mode)) return refused;
  const std::u16string_view printer = c.Selected(PrinterList);
  auto it = std::find(kPrinters.begin(), kPrinters.end(), printer);
  // The third entry gives 3; a text not found in the list gives 1.
  rec.SetWord(Ofs::LogicalPrint, it == kPrinters.end() ? 1 : static_cast<DWORD>(it - kPrinters.begin() + 1));
  return std::nullopt;
}

bool PortInfoPage::Ok() {
  PortUiRecord& rec = Rec();
  if (auto refused = Check(CheckMode::Ok)) {
    Focus(*refused);
    return false;
  }
  // Without a linkage check this step is skipped. A refusal stops here, before any change bit is
  // set or anything is written.
  if (LinkageCheck check = FindLinkageCheck()) {
    if (!check(rec, rec.Word(Ofs::Msgkind), Box())) {
      Sheet().ShowPage(112, 1159);
      return false;
    }
  }
  // Check has already stored the controls' values, so the record is the new state and `current`
  // the monitor's. Only differing fields get a bit, in the mask that belongs to the field.
  if (!rec.IsNew()) {
    DlgItemServer current;
    // A monitor that cannot tell the port's current values has shown why;
    // the sheet stays rather than closing as if the change had been made.
    if (!UiGetDlgItemServer(rec, current, 255, 1, Box())) return false;
    if (!rec.IsLocal()) {
      if (rec.OldVersion()) {
        if (rec.Text(Ofs::IPv4Address, Width::IPv4Address) != current.text) rec.Or(Ofs::ChangeMaskB, xcv::MaskB::IPv4Address);
      } else {
        if (rec.Text(Ofs::PrinterHost, Width::PrinterHost) != current.text)
          rec.Or(Ofs::ChangeMaskD, xcv::MaskD::PrinterHost);
        if (rec.Word(Ofs::IPAddressKind) != current.addressKind) rec.Or(Ofs::ChangeMaskD, xcv::MaskD::IPAddressKind);
      }
    }
    if (rec.Word(Ofs::LogicalPrint) != current.logicalPrinter) rec.Or(Ofs::ChangeMaskB, xcv::MaskB::LogicalPrint);
  }
  // A new port is not written here: only its result flags and fill mode are prepared.
  if (!Sheet().PageCreated(kOperationPage)) {
    // A write the monitor refused keeps the sheet open with its message:
    // closing would tell the user the change was made.
    if (!rec.IsNew() && !UiWrtRegAll(rec, Box())) return false;
    rec.Clear(Ofs::ResultFlags, SheetBit::TopByte);
    rec.SetWord(Ofs::FillMode, 1);
  }
  return true;
}

void PortInfoPage::Command(int control) {
  if (control == RestoreAll) {
    // Resets this page's own fields; RestoreAllPages covers the others.
    Load(LoadMode::Defaults);
    RestoreAllPages(Rec(), Box(), Sheet());
    Focus(RestoreAll);
  } else if (control == Version) {
    Sheet().ShowVersion();
  } else if (control == Help) {
    Sheet().ShowHelp(0);
  }
}

std::unique_ptr<PageRules> MakePortInfoPage(PageEnv env) { return std::make_unique<PortInfoPage>(env, kPortInfoPage); }

}  // namespace ktrmonui
