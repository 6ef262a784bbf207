// The pages against the monitors in the spooler daemon, through the XcvData
// client: what a new port's pages get from the GR monitor, and an existing
// port edited on every page, written with "WrtRegAll" and read back as the
// monitor then holds it; the J monitor for the network kind's reduced pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MonEnv/ktrmonui/pages/maintenance_pages.h"
#include "MonEnv/ktrmonui/pages/message_pages.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/pages/page_util.h"
#include "MonEnv/ktrmonui/pages/retry_page.h"
#include "MonEnv/ktrmonui/pages/tests/pages_daemon.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/spooler/spoolclient.h"

namespace ktrmonui::pages {
namespace {

using ktrmonui::test::RecordingBoxes;
using ktrmonui::test::RecordingSheet;

// The working record of one port function, over an Xcv handle of its own.
class Session {
 public:
  // An existing port is opened by its own name, a new one through its monitor. The name is built
  // in a local string because OpenPrinterW takes a writable pointer. A failed open is only
  // remembered; the test has to ask Opened() before it goes on.
  Session(std::u16string_view object, bool existing, PortKind kind, std::u16string_view port = u"") {
    std::u16string name = std::u16string(existing ? u",XcvPort " : u",XcvMonitor ") + std::u16string(object);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, 1};
    ok_ = OpenPrinterW(reinterpret_cast<LPWSTR>(name.data()), &rec.xcv, &defaults);
    rec.monitorVersion = kVersion16;
    rec.SetWord(Ofs::Operation, existing ? 1 : 0);
    rec.SetKind(static_cast<WORD>(kind));
    rec.SetText(Ofs::PortName, Width::PortName, port);
  }
  ~Session() {
    if (rec.xcv) ClosePrinter(rec.xcv);
  }
  bool Opened() const { return ok_; }
  // What the port information page loads first: the whole record.
  bool LoadAll() {
    // The monitor's answer is written into the whole record, so the operation and the kind are
    // kept aside and put back. The pages decide by these two what they show.
    const DWORD operation = rec.Word(Ofs::Operation);
    const WORD kind = rec.KindWord();
    if (!UiSetConfigInitDlg(rec, 1, boxes)) return false;
    rec.SetWord(Ofs::Operation, operation);
    rec.SetKind(kind);
    return true;
  }
  template <typename Page>
  std::unique_ptr<Page> Make(int templateId) {
    // The page works on this session's record, boxes and sheet, not on copies, so that tests can
    // look at them afterwards. The session must therefore outlive its pages; declaring it first in
    // each test ensures that.
    return std::make_unique<Page>(PageEnv{rec, boxes, sheet, templateId});
  }

  PortUiRecord rec;
  RecordingBoxes boxes;
  RecordingSheet sheet;

 private:
  bool ok_ = false;
};

using PagesThroughTheSpooler = test::PagesDaemon;

// Checks that the pages of a port not yet added ask the monitor for its defaults, both when they
// are created and when their restore buttons are pressed.
TEST_F(PagesThroughTheSpooler, ANewPortsPagesGetTheMonitorsDefaults) {
  Session s(ktrmonui::test::kGrMonitor, false, PortKind::Gr);
  ASSERT_TRUE(s.Opened()) << GetLastError();
  ASSERT_TRUE(s.LoadAll()) << (s.boxes.shown.empty() ? "" : s.boxes.shown[0].text);
  // Values the monitor would not give, put in before the pages exist: 9313, 300 and the empty
  // address expected below can then only come from Create.
  s.rec.SetWord(Ofs::PortNumber, 1);
  s.rec.SetWord(Ofs::ResetTime, 1);
  s.rec.SetText(Ofs::MsgAddress, Width::MsgAddress, u"stale");

  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  ASSERT_TRUE(op->Create());
  EXPECT_EQ(s.rec.Word(Ofs::PortNumber), 9313u);
  EXPECT_EQ(s.rec.Word(Ofs::ResetTime), 300u);
  // The folder is the monitor's own choice, so the test asks only that there is one and that the
  // edit shows the same.
  EXPECT_FALSE(s.rec.Text(Ofs::SpoolDir, Width::SpoolDir).empty());
  EXPECT_EQ(op->Ctl().Text(Op::kFolder), s.rec.Text(Ofs::SpoolDir, Width::SpoolDir));
  EXPECT_EQ(op->Ctl().Text(Op::kPort), u"9313");
  EXPECT_EQ(s.rec.Word(Ofs::ChgPrtValid), 2u);
  // The streamed text is evaluated only when the expectation fails, and a refusing Check has shown
  // a box by then, so back() has an element to return.
  EXPECT_EQ(op->Check(CheckMode::Leave), std::nullopt) << s.boxes.Texts().back();

  auto msg = s.Make<MessagePage>(Msg::kTemplate);
  ASSERT_TRUE(msg->Create());
  // The GR monitor's default destination is none (this computer).
  EXPECT_TRUE(s.rec.Text(Ofs::MsgAddress, Width::MsgAddress).empty());
  EXPECT_EQ(msg->Ctl().Text(Msg::kComputer1), s.rec.Text(Ofs::MsgAddress, Width::MsgAddress));
  // The three bits of 0x83 must all be set; the other bits are left open.
  EXPECT_EQ(s.rec.Word(Ofs::Msgkind) & 0x83u, 0x83u);
  EXPECT_TRUE(s.boxes.shown.empty()) << s.boxes.shown[0].text;

  // "標準に戻す(&X)" of the operation page asks the monitor for its folder.
  op->Ctl()[Op::kFolder].text = u"C:\\elsewhere";
  op->Command(Op::kRestore);
  EXPECT_EQ(op->Ctl().Text(Op::kFolder), s.rec.Text(Ofs::SpoolDir, Width::SpoolDir));
  // The sheet was not asked to cancel, so the monitor's answer was accepted.
  EXPECT_EQ(s.sheet.cancels, 0);

  // That of the message page asks it for its destination, and puts back the
  // fixed reply and notice values; the focus stays on the button.
  s.rec.SetText(Ofs::MsgAddress, Width::MsgAddress, u"stale");
  s.rec.SetWord(Ofs::MsgButton, 5);
  s.rec.SetWord(Ofs::MsgPrtResp, 1);
  s.rec.SetWord(Ofs::MsgPrtEnd, 1);
  // Brings the altered record into the controls. The assertion after it proves that "stale" was
  // really shown, so the empty edit later is the work of the restore button.
  ASSERT_TRUE(msg->Load(LoadMode::Display));
  ASSERT_EQ(msg->Ctl().Text(Msg::kComputer1), u"stale");
  int focus = msg->Press(Msg::kRestore);
  // A focus the page asks for separately takes precedence over the one returned by Press; zero
  // means that none was asked for.
  if (const int asked = msg->TakeFocus()) focus = asked;
  EXPECT_EQ(focus, Msg::kRestore);
  EXPECT_TRUE(s.rec.Text(Ofs::MsgAddress, Width::MsgAddress).empty());
  EXPECT_TRUE(msg->Ctl().Text(Msg::kComputer1).empty());
  // The stored button value is the list index plus one: 1 here goes with index 0, and in the next
  // test index 3 is stored as 4.
  EXPECT_EQ(s.rec.Word(Ofs::MsgButton), 1u);
  EXPECT_EQ(msg->Ctl().Find(Msg::kChoices)->index, 0);
  EXPECT_TRUE(msg->Ctl().Checked(Msg::kThisComputer));
  EXPECT_FALSE(msg->Ctl().Checked(Msg::kEndNotice));
  EXPECT_EQ(s.sheet.cancels, 0);
  EXPECT_TRUE(s.boxes.shown.empty()) << s.boxes.shown[0].text;
}

// Edits all six pages over one record, checks each, writes once, and compares with what a second
// session gets from the monitor.
TEST_F(PagesThroughTheSpooler, AnExistingPortEditedOnEveryPageIsWhatTheMonitorThenHolds) {
  namespace fs = std::filesystem;
  // The folder typed into the operation page below has to exist before the page is checked and the
  // port written.
  fs::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\recovery")));
  Session s(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  ASSERT_TRUE(s.Opened()) << GetLastError();
  ASSERT_TRUE(s.LoadAll()) << (s.boxes.shown.empty() ? "" : s.boxes.shown[0].text);
  s.rec.SetWord(Ofs::StatusFlags, s.rec.UiFlags() | UiFlag::MessageService);
  s.sheet.created[kOperationPage] = true;

  // All six share the session's record, so one write at the end carries the edits of every page.
  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  auto msg = s.Make<MessagePage>(Msg::kTemplate);
  auto paper = s.Make<PaperPage>(Paper::kTemplateFull);
  auto retry = s.Make<RetryPage>(Retry::kTemplateFull);
  auto maint = s.Make<MaintenancePage>(Maint::kTemplate);
  auto spec = s.Make<SpecificPage>(Spec::kTemplateFull);
  for (PageRules* p : std::initializer_list<PageRules*>{op.get(), msg.get(), paper.get(), retry.get(), maint.get(),
                                                        spec.get()})
    ASSERT_TRUE(p->Create());
  ASSERT_TRUE(s.boxes.shown.empty()) << s.boxes.shown[0].text;

  Controls& o = op->Ctl();
  o[Op::kFolder].text = u"C:\\KTR\\recovery";
  o[Op::kWatch].text = u"900";
  o[Op::kPort].text = u"9400";
  o[Op::kPrinters].text = u"Fallback One";
  // The typed name enters the list only through the add button; the text alone would not be an
  // entry.
  op->Command(Op::kAdd);
  o[Op::kKeep].checked = true;
  Controls& m = msg->Ctl();
  m.CheckRadio({Msg::kThisComputer, Msg::kGivenComputer, Msg::kRequester}, Msg::kGivenComputer);
  m[Msg::kComputer1].text = u"opdesk";
  m[Msg::kChoices].index = 3;
  m[Msg::kLinkage].index = 1;  // QS linkage
  m[Msg::kStartNotice].checked = true;
  Controls& p = paper->Ctl();
  p.CheckRadio({Paper::kNever, Paper::kOnChange, Paper::kAlways}, Paper::kOnChange);
  // Setting a control from code raises no event, so the test calls Changed itself where a page
  // must react to the choice.
  paper->Changed(Paper::kOnChange);
  p[Paper::kAfterOtherHost].checked = false;
  p[Paper::kName].text = u"Postcard";
  paper->Command(Paper::kAdd);
  Controls& r = retry->Ctl();
  r[Retry::kClass2].index = 1;
  // Position 1 is notify with automatic retry. This call opens the interval and times edits that
  // are filled next, as it would for a user.
  retry->Changed(Retry::kClass2);
  r[Retry::kInterval2].text = u"60";
  r[Retry::kTimes2].text = u"5";
  r[Retry::kWatch].text = u"30";
  Controls& t = maint->Ctl();
  t.CheckRadio({Maint::kTraceOn, Maint::kTraceOff}, Maint::kTraceOn);
  maint->Changed(Maint::kTraceOn);
  t[Maint::kTraceDetail].checked = true;
  t[Maint::kTraceSize].text = u"1000";
  Controls& x = spec->Ctl();
  x[Spec::kDelay].text = u"30";
  x[Spec::kBanner].index = 1;
  spec->Changed(Spec::kBanner);
  x[Spec::kPaperSetting].checked = true;
  x.Select(Spec::kSize, u"B5");
  x[Spec::kDocNotice].checked = true;

  // Check is what moves each page's controls into the record. Every page must pass before the
  // write, or its edits would be missing from it.
  for (PageRules* pg : std::initializer_list<PageRules*>{op.get(), msg.get(), paper.get(), retry.get(), maint.get(),
                                                         spec.get()})
    ASSERT_EQ(pg->Check(CheckMode::Leave), std::nullopt) << pg->Index() << " " << s.boxes.Texts().back();
  // Only the operation page is told of OK; it sends the whole record for all pages.
  ASSERT_TRUE(op->Ok()) << (s.boxes.shown.empty() ? "" : s.boxes.shown.back().text);
  // The changed release delay takes effect at the next start of the computer.
  EXPECT_EQ(s.boxes.Texts(), std::vector<std::string>{Text::kDelayChanged});
  EXPECT_EQ(s.rec.Word(Ofs::FillMode), 1u);

  // What the monitor holds now, as a second screen loads it.
  Session again(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  // This record is filled by the monitor alone and shares nothing with the edited one, so the
  // comparisons below cannot pass on values that were never written.
  ASSERT_TRUE(again.LoadAll());
  const PortUiRecord& h = again.rec;
  EXPECT_EQ(h.Text(Ofs::SpoolDir, Width::SpoolDir), u"C:\\KTR\\recovery");
  EXPECT_EQ(h.Text(xcv::ChgPrtOfs(1), Width::ChgPrtSlot), u"Fallback One");
  EXPECT_EQ(h.Text(Ofs::MsgAddress, Width::MsgAddress), u"opdesk");
  // QS must be set and Web clear; bits outside the mask may have any value.
  EXPECT_EQ(h.Word(Ofs::Msgkind) & (Kind::Qs | Kind::Web), Kind::Qs);
  // A name is added at the end of the list, so the new one is the last.
  EXPECT_EQ(SplitPaperNames(h.Text(Ofs::FormChk, Width::FormChk)).back(), u"Postcard");
  EXPECT_EQ(h.Text(Ofs::BannerPaperSize, Width::BannerPaperSize), u"B5");
  // The words as the record codes them: the 30 typed as watch time is stored unchanged, tracing
  // with detail is 3, and a paper message on change without the other-host tick is 2. The loop
  // reports a wrong word by its offset.
  const std::pair<std::size_t, DWORD> words[] = {
      {Ofs::ResetTime, 900},           {Ofs::PortNumber, 9400},         {Ofs::ChgPrtValid, 1},
      {Ofs::MsgPrtResp, 2},            {Ofs::MsgButton, 4},             {Ofs::MsgPrtStart, 1},
      {Ofs::FormCode, 2},              {Ofs::ExAutoRetry3000, 1},       {Ofs::ExAutoRetry3000Interval, 60},
      {Ofs::ExAutoRetry3000Times, 5},  {Ofs::ExAutoRetryTimeOut, 30},   {Ofs::TrcOn, 3},
      {Ofs::TrcSize, 1000},            {Ofs::PrtRelsDelayTime, 30},     {Ofs::BannerPrint, 1},
      {Ofs::BannerPaperSetting, 1},    {Ofs::JobAttribute, 2},
  };
  for (const auto& [ofs, value] : words) EXPECT_EQ(h.Word(ofs), value) << "record offset " << ofs;
}

// The J monitor's port has pages that hide some controls. What they hide must come back from the
// monitor as it was, while the visible edits are stored.
TEST_F(PagesThroughTheSpooler, TheNetworkKindKeepsWhatItsPagesDoNotShow) {
  Session s(u"JPAGE01", true, PortKind::Network, u"JPAGE01");
  ASSERT_TRUE(s.Opened()) << GetLastError();
  ASSERT_TRUE(s.LoadAll()) << (s.boxes.shown.empty() ? "" : s.boxes.shown[0].text);
  ASSERT_EQ(s.rec.KindWord(), static_cast<WORD>(PortKind::Network));
  // Copied before any page runs, as the value to compare with after the write.
  const std::u16string formChk(s.rec.Text(Ofs::FormChk, Width::FormChk));
  const DWORD delay = s.rec.Word(Ofs::PrtRelsDelayTime);
  s.sheet.created[kOperationPage] = true;
  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  auto paper = s.Make<PaperPage>(Paper::kTemplateFull);
  auto spec = s.Make<SpecificPage>(Spec::kTemplateFull);
  ASSERT_TRUE(op->Create());
  ASSERT_TRUE(paper->Create());
  ASSERT_TRUE(spec->Create());
  // The list is still found but not visible: hidden controls stay in the form, so a test can set
  // one and see that it is ignored.
  EXPECT_FALSE(paper->Ctl().Find(Paper::kList)->visible);
  EXPECT_FALSE(spec->Ctl().Active(Spec::kDelay));
  EXPECT_TRUE(spec->Ctl().Active(Spec::kDocNotice));
  paper->Ctl().CheckRadio({Paper::kNever, Paper::kOnChange, Paper::kAlways}, Paper::kAlways);
  spec->Ctl()[Spec::kDocNotice].checked = true;
  spec->Ctl()[Spec::kDelay].text = u"999";  // hidden: neither checked nor taken
  for (PageRules* pg : std::initializer_list<PageRules*>{op.get(), paper.get(), spec.get()})
    ASSERT_EQ(pg->Check(CheckMode::Leave), std::nullopt) << pg->Index();
  ASSERT_TRUE(op->Ok()) << (s.boxes.shown.empty() ? "" : s.boxes.shown.back().text);

  Session again(u"JPAGE01", true, PortKind::Network, u"JPAGE01");
  ASSERT_TRUE(again.LoadAll());
  // "Always" is stored as 4, where "on change" gave 2 in the test before.
  EXPECT_EQ(again.rec.Word(Ofs::FormCode), 4u);
  EXPECT_EQ(again.rec.Text(Ofs::FormChk, Width::FormChk), formChk);
  EXPECT_EQ(again.rec.Word(Ofs::JobAttribute), 2u);
  // The 999 typed into the hidden edit must not arrive: the delay is still the one read at the
  // start.
  EXPECT_EQ(again.rec.Word(Ofs::PrtRelsDelayTime), delay);
}

// Takes the port away between a passed check and OK, so that the write itself fails.
TEST_F(PagesThroughTheSpooler, AWriteTheMonitorRefusesKeepsTheSheetOpen) {
  Session s(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  ASSERT_TRUE(s.Opened());
  ASSERT_TRUE(s.LoadAll());
  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  ASSERT_TRUE(op->Create());
  // Passes while the port still exists, which leaves the write as the only step that can be
  // refused.
  ASSERT_EQ(op->Check(CheckMode::Leave), std::nullopt);
  // The port is gone when OK writes it: the monitor's message, no success.
  HANDLE server = nullptr;
  // Deleting a port is asked of the monitor, so this needs a handle of its own beside the
  // session's port handle.
  std::u16string name = u",XcvMonitor " + std::u16string(ktrmonui::test::kGrMonitor);
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, 1};
  ASSERT_TRUE(OpenPrinterW(reinterpret_cast<LPWSTR>(name.data()), &server, &defaults));
  std::u16string port = u"GRPAGE01";
  DWORD status = 0, needed = 0;
  BYTE out[520] = {};
  // The size is in bytes and includes the closing null: eight characters plus one, times two, is
  // 18.
  ASSERT_TRUE(XcvDataW(server, u"DeletePort", reinterpret_cast<BYTE*>(port.data()),
                       static_cast<DWORD>((port.size() + 1) * 2), out, sizeof out, &needed, &status));
  ClosePrinter(server);
  // XcvDataW's own result only tells that the call got through; the monitor's verdict is in the
  // status, so both are tested.
  ASSERT_EQ(status, 0u);
  EXPECT_FALSE(op->Ok());
  // One message and no more. Its wording comes from outside this test, so only its presence is
  // required.
  ASSERT_EQ(s.boxes.shown.size(), 1u);
  EXPECT_FALSE(s.boxes.shown[0].text.empty());
}

// A port that prints to a changed address (the monitor's changed-address
// file in the port's folder): "元に戻す(&V)" is offered; pressing it and OK
// has the monitor return the port to its own address (the file is gone).
TEST_F(PagesThroughTheSpooler, APortOnAChangedAddressIsReturnedToItsOwn) {
  namespace fs = std::filesystem;
  Session s(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  ASSERT_TRUE(s.Opened()) << GetLastError();
  ASSERT_TRUE(s.LoadAll());
  const std::u16string folder(s.rec.Text(Ofs::SpoolDir, Width::SpoolDir));
  ASSERT_FALSE(folder.empty());
  // The monitor's folder is a Windows path; it is mapped to the host's file system so that the
  // test can create the file there.
  const fs::path changed = ktr::MapWindowsPath(std::u16string_view(folder + u"\\GRPAGE01\\ChangedAddress"));
  fs::create_directories(changed.parent_path());
  { std::ofstream(changed) << "changed"; }
  s.sheet.created[kOperationPage] = true;
  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  ASSERT_TRUE(op->Create());
  EXPECT_TRUE(op->Ctl().Find(Op::kRestoreAddress)->enabled);
  // Offering the button must not yet ask for the deletion; the bit may be set only once the button
  // is pressed.
  EXPECT_EQ(s.rec.Word(Ofs::ChangeMaskB) & xcv::MaskB::DeleteChangedAddress, 0u);
  EXPECT_TRUE(fs::exists(changed)) << "asking does not delete it";
  op->Command(Op::kRestoreAddress);
  EXPECT_FALSE(op->Ctl().Find(Op::kRestoreAddress)->enabled);
  ASSERT_EQ(op->Check(CheckMode::Leave), std::nullopt) << s.boxes.Texts().back();
  ASSERT_TRUE(op->Ok()) << (s.boxes.shown.empty() ? "" : s.boxes.shown.back().text);
  // The file goes away with the write, not with the button.
  EXPECT_FALSE(fs::exists(changed));

  // Now the port prints to its own address: nothing to return from.
  Session again(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  ASSERT_TRUE(again.LoadAll());
  auto shown = again.Make<OperationPage>(Op::kTemplateFull);
  ASSERT_TRUE(shown->Create());
  EXPECT_FALSE(shown->Ctl().Find(Op::kRestoreAddress)->enabled);

  // The page's defaults of a port on a changed address ask for the return
  // at once, so the button has nothing left to do.
  { std::ofstream(changed) << "changed"; }
  shown->Command(Op::kRestore);
  EXPECT_NE(again.rec.Word(Ofs::ChangeMaskB) & xcv::MaskB::DeleteChangedAddress, 0u);
  // The restore has already set the bit, so pressing this button could add nothing.
  EXPECT_FALSE(shown->Ctl().Find(Op::kRestoreAddress)->enabled);
  EXPECT_EQ(again.sheet.cancels, 0);
}

// The fallback printers offered are the spooler's printers, sorted as a
// sorted list sorts them (without regard to case); the
// local kind's page has no such list.
TEST_F(PagesThroughTheSpooler, TheFallbackChoicesAreTheSpoolersPrinters) {
  std::vector<HANDLE> printers;
  // Added out of order and in mixed case: sorting by plain character codes would put both
  // capitalised names before "alpha printer".
  for (std::u16string name : {u"Zeta Printer", u"alpha printer", u"Beta Printer"}) {
    // The structure only points to the strings, so they are kept in variables that last until
    // AddPrinterW returns.
    PRINTER_INFO_2W info{};
    std::u16string port = u"GRPAGE01", driver = u"KTR GR", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(h, nullptr) << GetLastError();
    printers.push_back(h);
  }
  Session s(u"GRPAGE01", true, PortKind::Gr, u"GRPAGE01");
  ASSERT_TRUE(s.Opened());
  ASSERT_TRUE(s.LoadAll());
  auto op = s.Make<OperationPage>(Op::kTemplateFull);
  ASSERT_TRUE(op->Create());
  // The whole list is compared, so the spooler must hold no printers besides these three.
  EXPECT_EQ(op->Ctl().Find(Op::kPrinters)->items,
            (std::vector<std::u16string>{u"alpha printer", u"Beta Printer", u"Zeta Printer"}))
      << "sorted without regard to case";
  EXPECT_EQ(op->Ctl().Find(Op::kPrinters)->maxLength, 255);
  // The same record is turned into the local kind after the first page was created; the page made
  // next reads the new kind.
  s.rec.SetKind(static_cast<WORD>(PortKind::Local));
  auto local = s.Make<OperationPage>(Op::kTemplateLocal);
  ASSERT_TRUE(local->Create());
  // A form without the control and a form with an empty list both count as offering no printers.
  EXPECT_TRUE(local->Ctl().Find(Op::kPrinters) == nullptr || local->Ctl().Find(Op::kPrinters)->items.empty());
  for (HANDLE h : printers) ClosePrinter(h);
}

}  // namespace
}  // namespace ktrmonui::pages
