// The port functions and the port information page's rules against the GR
// monitor in the spooler daemon: what the page loads, what it stores, what
// it refuses with which message, and what the monitor then holds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MonEnv/ktrmonui/port_info_page.h"
#include "MonEnv/ktrmonui/tests/ui_daemon.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"

namespace ktrmonui {
namespace {

using namespace test;
using namespace PortInfo;
using ktr::utiltest::ReadDword;
using ktr::utiltest::ReadText;

// The message texts are written out in full, line breaks included, because the tests compare them
// with the shown boxes for equality.
constexpr char kNameInvalid[] = "ポート名の指定が正しくありません。\n有効なポート名を入力してください。";
// The length message gives the range of 6 to 32 characters, so the five letters of "abcde" fall
// just below it.
constexpr char kNameLength[] = "ポート名の指定が正しくありません。\n6～32(文字)の範囲で入力してください。";
constexpr char kNameInUse[] = "このポート名は、既に使用されています。\n有効な新しいポート名を入力してください。";
constexpr char kAddressInvalid[] = "アドレスの指定が正しくありません。\n有効なアドレスを入力してください。";
constexpr char kHostInvalid[] = "ホスト名の指定が正しくありません。\n有効なホスト名を入力してください。";

// The page's address edit on this computer's template.
int AddressEdit(const PageRules& page) { return page.Ctl().Active(HostEdit) ? HostEdit : Ipv4Edit; }

using PortInfoPageThroughTheSpooler = GrMonitorDaemon;

// A full add through the spooler: the sheet fills the record, the port function sends it to the
// monitor, and the registry shows what the monitor kept.
TEST_F(PortInfoPageThroughTheSpooler, AddingAPortStoresWhatWasEntered) {
  RecordingBoxes boxes;
  // The function given to RulesSheet plays the user. It gets the page and the attempt number,
  // counted from 0; returning true presses OK and returning false cancels. Without a third value
  // the sheet makes one attempt.
  RulesSheet sheet{boxes, [](PageRules& page, int) {
                     Controls& c = page.Ctl();
                     // A new port starts with no name and the first printer in the list.
                     EXPECT_TRUE(c.Text(NameEdit).empty());
                     EXPECT_EQ(c.Selected(PrinterList), u"プリンタ１");
                     EXPECT_EQ(c[NameEdit].maxLength, 32);
                     c[NameEdit].text = u"GRPORT02";
                     c[AddressEdit(page)].text = u"127.0.0.22";
                     // The list index counts from 0 and the stored logical printer from 1, so
                     // index 2 is read back as LogicalPrint 3.
                     c[PrinterList].index = 2;
                     return true;
                   }};
  char16_t* added = nullptr;
  ASSERT_TRUE(AddPortUI(nullptr, nullptr, kGrMonitor, &added, sheet.Runner(), boxes)) << GetLastError();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::u16string(added), u"GRPORT02");
  // The name comes back in memory that the caller owns and must release with free.
  std::free(added);
  EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
  // One pass through the sheet was enough, so OK was not refused on the way.
  EXPECT_EQ(sheet.sheet.shows, 1);
  EXPECT_EQ(Ports(), (std::vector<std::string>{"GRBASE01", "GRPORT02"}));
  EXPECT_EQ(ReadText(PortKey(u"GRPORT02"), u"IP Address"), u"127.0.0.22");
  EXPECT_EQ(ReadDword(PortKey(u"GRPORT02"), u"LogicalPrint"), 3u);
  // Added again: the monitor says it has it, with no message.
  RecordingBoxes again;
  RulesSheet second{again, [](PageRules& page, int) {
                      page.Ctl()[NameEdit].text = u"GRPORT03";
                      page.Ctl()[AddressEdit(page)].text = u"127.0.0.23";
                      return true;
                    }};
  // The caller may pass null for the added name; the port is created all the same.
  ASSERT_TRUE(AddPortUI(nullptr, nullptr, kGrMonitor, nullptr, second.Runner(), again));
  EXPECT_EQ(ReadText(PortKey(u"GRPORT03"), u"IP Address"), u"127.0.0.23");
}

TEST_F(PortInfoPageThroughTheSpooler, AServerNameIsWholeWhileTheSheetRunsAndItsHostNameReachesTheMonitor) {
  // The first port of a monitor names the server in its common values.
  const std::u16string common = std::u16string(kGrKey) + u"\\Common";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, common.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // The value must exist before it can be deleted with success. Once it is gone, what is read back
  // at the end can only have been written by this add.
  ASSERT_EQ(RegDeleteValueW(key, u"ClusterServerName"), ERROR_SUCCESS);
  RegCloseKey(key);
  RecordingBoxes boxes;
  std::u16string during;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     // Copied while the sheet is open, because the record lives inside the port
                     // function and cannot be read after it returns.
                     during = page.Rec().Text(Ofs::ClusterServerName, Width::ClusterServerName);
                     page.Ctl()[NameEdit].text = u"GRPORT04";
                     page.Ctl()[AddressEdit(page)].text = u"127.0.0.24";
                     return true;
                   }};
  ASSERT_TRUE(AddPortUI(u"\\\\localhost", nullptr, kGrMonitor, nullptr, sheet.Runner(), boxes)) << GetLastError();
  // The record holds the server name with its leading backslashes, while the monitor receives the
  // bare host name: "\\localhost" in the sheet, "localhost" in the common values.
  EXPECT_EQ(during, u"\\\\localhost");
  EXPECT_EQ(ReadText(common, u"ClusterServerName"), u"localhost");
  EXPECT_EQ(ReadText(PortKey(u"GRPORT04"), u"IP Address"), u"127.0.0.24");
}

// Runs all the cases in one open sheet, one case per attempt, and calls the page's check directly
// to see the refusal before OK is pressed.
TEST_F(PortInfoPageThroughTheSpooler, NewPortNamesAndAddressesAreRefusedWithTheirMessages) {
  struct Case {
    std::u16string name, address;
    std::string text;  // empty: accepted
    // The control that gets the focus after a refusal. 0 stands for the address edit, whose number
    // depends on the template and is known only once the page exists.
    int focus;
  };
  // Names are compared without regard to case, so "grbase01" clashes with the existing GRBASE01.
  // An empty name gets the general message, not the one about length. Each address case uses a
  // name that passes, so that the address is what gets refused.
  const Case cases[] = {
      {u"GRBASE01", u"127.0.0.30", kNameInUse, NameEdit},
      {u"grbase01", u"127.0.0.30", kNameInUse, NameEdit},
      {u"com3", u"127.0.0.30", kNameInvalid, NameEdit},
      {u"LPT5", u"127.0.0.30", kNameInvalid, NameEdit},
      {u"FILE", u"127.0.0.30", kNameInvalid, NameEdit},
      {u"......", u"127.0.0.30", kNameInvalid, NameEdit},
      {u"abcde", u"127.0.0.30", kNameLength, NameEdit},
      {u"", u"127.0.0.30", kNameInvalid, NameEdit},
      {u"GRPORT09", u"1.2.3", kAddressInvalid, 0},
      {u"GRPORT09", u"300.1.1.1", kAddressInvalid, 0},
      {u"GRPORT09", u"", kAddressInvalid, 0},
      {u"GRPORT09", u"127.0.0.30", "", 0},
  };
  RecordingBoxes boxes;
  std::size_t next = 0;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     const Case& c = cases[next];
                     SCOPED_TRACE(ktr::WideToUtf8(c.name) + " " + ktr::WideToUtf8(c.address));
                     page.Ctl()[NameEdit].text = c.name;
                     page.Ctl()[AddressEdit(page)].text = c.address;
                     // Returning true presses OK, which checks the same entry again and shows its
                     // message a second time. The record of boxes is therefore emptied before each
                     // case, and so is the count of beeps.
                     boxes.shown.clear();
                     boxes.beeps = 0;
                     // The check returns the control to focus when it refuses and nothing when it
                     // accepts.
                     const auto refused = page.Check(CheckMode::Ok);
                     if (c.text.empty()) {
                       EXPECT_FALSE(refused);
                       EXPECT_TRUE(boxes.shown.empty());
                     } else if (!refused) {
                       ADD_FAILURE() << "accepted";
                     } else {
                       EXPECT_EQ(*refused, c.focus ? c.focus : AddressEdit(page));
                       EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.text});
                       EXPECT_EQ(boxes.beeps, 1);
                     }
                     ++next;
                     // True while cases remain, so the refused OK leads to the next attempt. After
                     // the last case, the accepted one, it is false and cancels the sheet; no port
                     // is created even though the entry was good.
                     return next < std::size(cases);
                   },
                   static_cast<int>(std::size(cases))};
  EXPECT_FALSE(AddPortUI(nullptr, nullptr, kGrMonitor, nullptr, sheet.Runner(), boxes));
  // Cancelling is reported as a failure with ERROR_CANCELLED, which lets a caller tell it from an
  // error of the spooler.
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(next, std::size(cases));
  // An accepted check writes nothing to the monitor by itself.
  EXPECT_EQ(Ports(), std::vector<std::string>{"GRBASE01"});
}

// The two check modes differ for an untouched new port: Leave lets the user look at other pages
// first, while OK needs a name.
TEST_F(PortInfoPageThroughTheSpooler, LeavingANewPortWithNothingEnteredIsAllowedButOkRefusesIt) {
  RecordingBoxes boxes;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     EXPECT_FALSE(page.Check(CheckMode::Leave));
                     EXPECT_TRUE(boxes.shown.empty());
                     return true;
                   }};
  EXPECT_FALSE(AddPortUI(nullptr, nullptr, kGrMonitor, nullptr, sheet.Runner(), boxes));
  // The single attempt is used up by the refused OK, so the sheet ends as if cancelled.
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kNameInvalid});
}

TEST_F(PortInfoPageThroughTheSpooler, AnExistingPortLoadsAndOnlyTheLogicalPrinterChanges) {
  RecordingBoxes boxes;
  // Compared with null afterwards and not read through, since the record is gone when
  // ConfigurePortUI returns.
  PortUiRecord* seen = nullptr;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     seen = &page.Rec();
                     Controls& c = page.Ctl();
                     EXPECT_EQ(c.Text(NameEdit), u"GRBASE01");
                     // The name of an existing port is shown but cannot be edited.
                     EXPECT_FALSE(c[NameEdit].enabled);
                     EXPECT_EQ(c.Text(AddressEdit(page)), u"127.0.0.10");
                     EXPECT_EQ(c.Selected(PrinterList), u"プリンタ５");
                     // The host-or-address form has radio buttons as well, and a port stored with
                     // an address must come up with the address button checked.
                     if (c.Active(HostEdit)) EXPECT_TRUE(c.Checked(AddressRadio));
                     // Index 1 is the second printer, so LogicalPrint goes from 5 to 2.
                     c[PrinterList].index = 1;
                     return true;
                   }};
  const DWORD before = ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint").value_or(0);
  EXPECT_EQ(before, 5u);
  // The sheet's result is read inside the runner, where the record lives.
  SheetRunner runner = [&, inner = sheet.Runner()](HWND parent, PortUiRecord& rec) {
    // The sheet has to run first: the page's check on OK puts the change masks into the record,
    // and they are examined before the port function goes on.
    const int r = inner(parent, rec);
    // Equality and not a bit test: the logical printer is the one change marked, so untouched
    // fields such as the address are not sent as changed.
    EXPECT_EQ(rec.Word(Ofs::ChangeMaskB), xcv::MaskB::LogicalPrint);
    EXPECT_EQ(rec.Word(Ofs::ChangeMaskD), 0u);
    EXPECT_EQ(rec.Word(Ofs::FillMode), 1u);
    return r;
  };
  ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", runner, boxes)) << GetLastError();
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(sheet.sheet.titles, std::vector<bool>{});  // the rules alone set no title
  EXPECT_EQ(ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint"), 2u);
  // The address was left as loaded and keeps its value in the registry.
  EXPECT_EQ(ReadText(PortKey(u"GRBASE01"), u"IP Address"), u"127.0.0.10");
}

// The counterpart of the printer change: here the address is replaced and the logical printer
// keeps its 5.
TEST_F(PortInfoPageThroughTheSpooler, AChangedAddressReachesTheMonitor) {
  RecordingBoxes boxes;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     page.Ctl()[AddressEdit(page)].text = u"127.0.0.11";
                     return true;
                   }};
  ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes)) << GetLastError();
  EXPECT_EQ(ReadText(PortKey(u"GRBASE01"), u"IP Address"), u"127.0.0.11");
  EXPECT_EQ(ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint"), 5u);
}

// A write that the monitor refuses must not close the sheet. OK fails on the first attempt with
// one error box, and the second attempt cancels.
TEST_F(PortInfoPageThroughTheSpooler, AWriteTheMonitorRefusesKeepsTheSheetOpenAndTheFunctionFails) {
  RecordingBoxes boxes;
  int attempts = 0;
  bool hostForm = false;
  RulesSheet sheet{boxes, [&](PageRules& page, int attempt) {
                     attempts = attempt + 1;
                     Controls& c = page.Ctl();
                     if (attempt > 0) return false;  // the user gives up: Cancel
                     // Decides how to provoke the refusal. Host names can be entered just where
                     // the template has the host edit and its radio button; on the IPv4 template
                     // the port is deleted instead.
                     hostForm = c.Active(HostEdit) && c.Active(HostRadio);
                     if (hostForm) {
                       // A host name the monitor will not take.
                       c.CheckRadio({AddressRadio, HostRadio}, HostRadio);
                       // The page itself accepts this name, so the refusal comes from the monitor
                       // when OK writes it.
                       c[HostEdit].text = u"bad/host";
                     } else {
                       // The port goes away under the sheet.
                       ktr::utiltest::SetText(PortKey(u"GRBASE01"), u"IP Address", u"127.0.0.10");
                       std::u16string open = u",XcvPort GRBASE01";
                       HANDLE h = nullptr;
                       // Deleting a port through XcvData needs a handle opened with administer
                       // access to the server.
                       PRINTER_DEFAULTSW d{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
                       EXPECT_TRUE(OpenPrinterW(open.data(), &h, &d));
                       std::u16string name = u"GRBASE01";
                       DWORD needed = 0, status = 0;
                       BYTE out[520] = {};
                       // The input size is in bytes and counts the terminating null: 8 characters
                       // and the null are 9 units of 2 bytes, which makes 18.
                       EXPECT_TRUE(XcvDataW(h, u"DeletePort", reinterpret_cast<BYTE*>(name.data()), 18, out, 520,
                                            &needed, &status));
                       // XcvDataW returning true says only that the call got through; the
                       // monitor's own result is in the status.
                       EXPECT_EQ(status, 0u);
                       ClosePrinter(h);
                       // Printer 1 in place of 5 gives OK a change to write to the port that has
                       // gone.
                       c[PrinterList].index = 0;
                     }
                     return true;
                   },
                   2};
  EXPECT_FALSE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(attempts, 2);  // OK was refused and the sheet stayed
  // Two attempts but one box: the refused write shows its error, and cancelling shows nothing.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Error);
  EXPECT_FALSE(boxes.shown[0].text.empty());
  // The monitor refuses the host name in "WrtRegAll" (a path character).
  if (hostForm) EXPECT_EQ(boxes.shown[0].text, Text::kPrintServer);
}

TEST_F(PortInfoPageThroughTheSpooler, AHostNameOfBlanksIsRefused) {
  RecordingBoxes boxes;
  bool hostForm = false;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     Controls& c = page.Ctl();
                     hostForm = c.Active(HostRadio);
                     // Cancelling is enough here, as the test is skipped on a computer without the
                     // host form.
                     if (!hostForm) return false;  // no IPv6 here: no host names
                     // The radio button decides how the edit is read, so it must be set to host
                     // name before the text is checked.
                     c.CheckRadio({AddressRadio, HostRadio}, HostRadio);
                     c[HostEdit].text = u"   ";
                     // Blanks count as no name and are refused even when the page is only left,
                     // with the focus going back to the host edit.
                     EXPECT_EQ(page.Check(CheckMode::Leave), std::optional<int>(HostEdit));
                     // Blanks around a name are cut off before it is stored, so the record gets
                     // "localhost".
                     c[HostEdit].text = u" localhost ";
                     EXPECT_FALSE(page.Check(CheckMode::Leave));
                     EXPECT_EQ(page.Rec().Text(Ofs::PrinterHost, Width::PrinterHost), u"localhost");
                     // Kind 1 marks the stored text as a host name, and the same value is found in
                     // the registry after the write.
                     EXPECT_EQ(page.Rec().Word(Ofs::IPAddressKind), 1u);
                     return true;
                   }};
  const BOOL ok = ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes);
  // Whether the host form exists is known only after the sheet has run, so the skip comes before
  // the result is judged.
  if (!hostForm) GTEST_SKIP() << "\"::1\" is no IPv6 address here";
  ASSERT_TRUE(ok) << GetLastError();
  // One box for the blank name; neither the second check nor the OK added another.
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kHostInvalid});
  EXPECT_EQ(ReadText(PortKey(u"GRBASE01"), u"IP Address"), u"localhost");
  EXPECT_EQ(ReadDword(PortKey(u"GRBASE01"), u"IPAddressKind"), 1u);
}

TEST_F(PortInfoPageThroughTheSpooler, AChangedReleaseDelayIsWrittenWithItsWarning) {
  RecordingBoxes boxes;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     // Changed in the record directly, as this page is given no control for it
                     // here. Adding 30 to the loaded value makes it differ whatever that value
                     // was.
                     page.Rec().SetWord(Ofs::PrtRelsDelayTime, page.Rec().Word(Ofs::PrtRelsDelayTime) + 30);
                     return true;
                   }};
  ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes)) << GetLastError();
  // The warning does not stop the write: the function succeeds and this is its one box.
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
  EXPECT_EQ(boxes.shown[0].text, Text::kDelayChanged);
}

TEST_F(PortInfoPageThroughTheSpooler, ASpoolerThatStopsUnderTheSheetIsTold) {
  RecordingBoxes boxes;
  RulesSheet sheet{boxes, [&](PageRules& page, int attempt) {
                     // The first OK finds no spooler and is refused, so the second attempt has to
                     // cancel to end the sheet.
                     if (attempt > 0) return false;
                     EXPECT_TRUE(ktr::spooler::ShutdownSpooler());
                     // Waits until the daemon has really exited, up to 60 seconds; otherwise the
                     // OK that follows might still reach it.
                     EXPECT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
                     page.Ctl()[PrinterList].index = 0;
                     return true;
                   },
                   2};
  EXPECT_FALSE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  ASSERT_EQ(boxes.shown.size(), 1u);
  // Searching from position 0 and expecting 0 tests how the text begins. The remainder holds a
  // detail code, so its label is looked for separately and the code is left open.
  EXPECT_EQ(boxes.shown[0].text.rfind("ポートの操作中に異常が発生しました。\n印刷スプーラ サービスが開始されていないか", 0), 0u)
      << boxes.shown[0].text;
  EXPECT_NE(boxes.shown[0].text.find("（詳細コード："), std::string::npos);
  // The process has ended and been waited for, so the fixture is left with an empty one.
  daemon_ = ktr::Process();
}

TEST_F(PortInfoPageThroughTheSpooler, AnUnusableLinkageOnOkAsksAndReviewingGoesToTheMessagePage) {
  // Without the document manager the arrival-notice panel cannot be used.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDocumentManagerKeys[0]), ERROR_SUCCESS);
  const std::string question =
      "メッセージ連携（到着通知パネル）が指定されていますが、使用できない環境です。\n指定を見直しますか？";
  RecordingBoxes boxes;
  // The answers are used in order, one per OK: Yes to the first question keeps the sheet open for
  // a review, and No to the second lets the write go ahead.
  boxes.answers = {BoxAnswer::Yes, BoxAnswer::No};
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     // Set again on the second attempt too, so the linkage is still unusable and
                     // the question comes back.
                     page.Rec().SetWord(Ofs::Msgkind, 0x83);  // panel linkage
                     page.Ctl()[PrinterList].index = 3;
                     return true;
                   },
                   2};
  ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes)) << GetLastError();
  // Yes (review): the message page with the focus on its linkage list; No:
  // remembered, and the port is written.
  EXPECT_EQ(sheet.sheet.shownPages, (std::vector<std::pair<int, int>>{{112, 1159}}));
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{question, question}));
  EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Question);
  // Index 3 is the fourth printer; finding 4 here shows that the port was written after the No.
  EXPECT_EQ(ReadDword(PortKey(u"GRBASE01"), u"LogicalPrint"), 4u);
}

// Deletes the one port there is, then tries again to see how a missing port is reported.
TEST_F(PortInfoPageThroughTheSpooler, DeletingAPort) {
  RecordingBoxes boxes;
  ASSERT_TRUE(DeletePortUI(nullptr, nullptr, u"GRBASE01", boxes)) << GetLastError();
  EXPECT_TRUE(Ports().empty());
  EXPECT_TRUE(boxes.shown.empty());
  // Not there any more: the spooler's own error, no message.
  EXPECT_FALSE(DeletePortUI(nullptr, nullptr, u"GRBASE01", boxes));
  // The exact error belongs to the spooler, so the test asks only that one is set.
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(boxes.shown.empty());
}

// Calls the client functions from inside an open sheet, because they need the record of a port
// that the monitor has opened.
TEST_F(PortInfoPageThroughTheSpooler, TheClientFunctionsAgainstTheMonitor) {
  RecordingBoxes boxes;
  RulesSheet sheet{boxes, [&](PageRules& page, int) {
                     PortUiRecord& rec = page.Rec();
                     // Modes 2 to 4 take back only their parts.
                     rec.SetWord(Ofs::PortNumber, 1);
                     rec.SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\elsewhere");
                     rec.SetWord(Ofs::ResetTime, 7);
                     EXPECT_EQ(UiSetConfigInitDlg(rec, 3, boxes), 1);
                     EXPECT_EQ(rec.Word(Ofs::PortNumber), 1u);
                     EXPECT_NE(rec.Text(Ofs::SpoolDir, Width::SpoolDir), u"C:\\elsewhere");
                     EXPECT_EQ(UiSetConfigInitDlg(rec, 2, boxes), 1);
                     EXPECT_EQ(rec.Word(Ofs::PortNumber), 9313u);
                     EXPECT_EQ(rec.Word(Ofs::ResetTime), 300u);
                     DlgItemServer current;
                     EXPECT_EQ(UiGetDlgItemServer(rec, current, 255, 1, boxes), 1);
                     EXPECT_EQ(current.text, u"127.0.0.10");
                     EXPECT_EQ(current.logicalPrinter, 5u);
                     EXPECT_EQ(UiChgIPDelete(rec), 0u);
                     EXPECT_TRUE(boxes.shown.empty());
                     // Cancels, so nothing done to the record here is written to the port.
                     return false;
                   }};
  EXPECT_FALSE(ConfigurePortUI(nullptr, nullptr, u"GRBASE01", sheet.Runner(), boxes));
  EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
  EXPECT_EQ(sheet.created, 1);
}

TEST_F(PortInfoPageThroughTheSpooler, ConfiguringAPortTheMonitorDoesNotHave) {
  RecordingBoxes boxes;
  // Would press OK if it were asked, but the port cannot be opened and the function fails before
  // any page is made, as the count of 0 shows.
  RulesSheet sheet{boxes, [](PageRules&, int) { return true; }};
  EXPECT_FALSE(ConfigurePortUI(nullptr, nullptr, u"NOSUCH01", sheet.Runner(), boxes));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(sheet.created, 0);
}

}  // namespace
}  // namespace ktrmonui
