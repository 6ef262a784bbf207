// The sheet's rules without a display: pages and templates by kind, version
// and IPv6; titles; help topics and the help path; the port-name and
// address checks; the status handshake over scripted monitor answers.
#include <gtest/gtest.h>

#include "MonEnv/ktrmonui/entry.h"
#include "MonEnv/ktrmonui/port_info_page.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "MonEnv/ktrmonui/tests/scripted_spooler.h"
#include "MonEnv/ktrmonui/tests/test_boxes.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "Mon/Utility/tests/util_testing.h"
#include "mon-lib/env.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace ktrmonui {
namespace {

using test::RecordingBoxes;

// Fills in just the kind, the monitor version and the status flags. Everything else keeps the
// record's defaults, so a test that needs a port name, an operation or a monitor sets it
// afterwards.
PortUiRecord Record(WORD kind, DWORD version, DWORD flags = 0) {
  PortUiRecord rec;
  rec.SetKind(kind);
  rec.monitorVersion = version;
  rec.SetWord(Ofs::StatusFlags, flags);
  return rec;
}

TEST(PropertySheet, PagesAndTemplatesByKindVersionAndIpv6) {
  struct Case {
    WORD kind;
    DWORD version;
    DWORD flags;
    int pages;
    // Template ids in page order. Only the first `pages` entries of a row are compared.
    std::array<int, 7> templates;
  };
  // The lists differ in few places: `ipv6` swaps the first page of `network` (110 for 122), `old`
  // swaps the last (123 for 116), and `local` has six pages, so its closing 0 is never compared.
  const std::array<int, 7> network = {122, 111, 112, 113, 114, 115, 116};
  const std::array<int, 7> ipv6 = {110, 111, 112, 113, 114, 115, 116};
  const std::array<int, 7> old = {122, 111, 112, 113, 114, 115, 123};
  const std::array<int, 7> local = {117, 118, 112, 119, 120, 115, 0};
  // The page count depends on kind and version together: kind 2 loses the seventh page at
  // kVersion16 but keeps it at kVersion15, kVersion14 and 0, while kind 0 keeps seven at
  // kVersion16.
  const Case cases[] = {
      {0, kVersion16, 0, 7, network},
      {0, kVersion16, UiFlag::Ipv6, 7, ipv6},
      {0, kVersion14, UiFlag::Ipv6, 7, old},  // the old version wins over IPv6
      {1, kVersion15, 0, 7, network},
      {1, 0, 0, 7, network},                   // a monitor that predates the handshake
      {2, kVersion16, 0, 6, network},
      {2, kVersion16, UiFlag::Ipv6, 6, ipv6},
      {2, kVersion15, 0, 7, network},
      {2, kVersion14, 0, 7, old},
      {2, 0, 0, 7, network},
      {3, kVersion16, UiFlag::Ipv6, 6, local},  // local whatever the rest
      {3, kVersion14, 0, 6, local},
      {4, kVersion16, 0, 6, network},
      {4, kVersion16, UiFlag::Ipv6, 6, ipv6},
  };
  for (const Case& c : cases) {
    // The hex mode stays on in the stream, so the flags print in hex as well; the kind comes
    // before it and prints in decimal.
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " version " << std::hex << c.version << " flags "
                                    << c.flags);
    const auto layout = ChooseSheet(Record(c.kind, c.version, c.flags));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->pages, c.pages);
    for (int i = 0; i < c.pages; ++i) EXPECT_EQ(layout->templates[static_cast<std::size_t>(i)], c.templates[static_cast<std::size_t>(i)]) << i;
  }
  // A kind without a sheet gives an empty result, which is why the loop above asserts the layout
  // before reading it.
  EXPECT_FALSE(ChooseSheet(Record(5, kVersion16)));
}

// The second argument asks for the port's name in the title. The name is added only if there is
// one: the empty name adds no brackets even with true. Operation picks the adding or setting
// wording, and the kind picks the monitor's name.
TEST(PropertySheet, TitlesOfNewAndExistingPorts) {
  PortUiRecord rec = Record(0, kVersion16);
  EXPECT_EQ(SheetTitle(rec, true), u"ポート追加 - KTR Network GRPort");
  rec.SetText(Ofs::PortName, Width::PortName, u"GRPORT01");
  EXPECT_EQ(SheetTitle(rec, false), u"ポート追加 - KTR Network GRPort");
  EXPECT_EQ(SheetTitle(rec, true), u"ポート追加 - KTR Network GRPort （GRPORT01）");
  rec.SetWord(Ofs::Operation, 1);
  rec.SetKind(3);
  EXPECT_EQ(SheetTitle(rec, true), u"ポート設定 - KTR/MW Local Port （GRPORT01）");
  EXPECT_EQ(std::string(kPageTitles[5]), "    保守    ");
}

TEST(PropertySheet, HelpTopicsFirstRowWins) {
  // Several controls may share a topic, as 103, 1122 and 106 share 21. A control that is not in
  // the help table gives 0.
  const std::pair<int, DWORD> table[] = {{103, 21}, {1122, 21}, {106, 21}, {9, 26}, {602, 26}, {742, 24},
                                         {730, 29}, {1159, 39}, {413, 112}, {925, 90}, {912, 87}, {705, 65},
                                         {1126, 38}, {1134, 80}, {0, 0}, {1, 0}, {5000, 0}};
  for (auto [control, topic] : table) EXPECT_EQ(HelpTopicOf(control), topic) << control;
}

TEST(PropertySheet, HelpPathFromTheInstallFolder) {
  // The order matters: the first check needs the install folder still unset, and the later ones
  // build on the folder set just before them.
  PortUiRecord rec = Record(0, kVersion16);
  EXPECT_EQ(BuildHelpPath(rec, std::nullopt), u"\\ktrmon.chm");  // no install key: an empty folder
  ktr::utiltest::SetInstallDirectory(u"C:\\KTR");
  EXPECT_EQ(BuildHelpPath(rec, std::nullopt), u"C:\\KTR\\ktrmon.chm");
  // The topic is padded to eight digits, so 21 becomes HID00000021. Without a topic the path ends
  // at the help file.
  EXPECT_EQ(BuildHelpPath(rec, 21), u"C:\\KTR\\ktrmon.chm::/_RESOURCE/HID00000021.htm");
  // Kind 3 has a help file of its own, in the same folder.
  rec.SetKind(3);
  EXPECT_EQ(BuildHelpPath(rec, 113), u"C:\\KTR\\mwlocalm.chm::/_RESOURCE/HID00000113.htm");
  // A folder that fills the path leaves no room for the rest.
  ktr::utiltest::SetInstallDirectory(u"C:\\" + std::u16string(300, u'x'));
  // The folder alone has 303 characters; the result is cut at 259 instead of growing or failing.
  EXPECT_EQ(BuildHelpPath(rec, 113).size(), 259u);
}

TEST(PortInformationPage, PortNameChecks) {
  // 0 accepts the name. Device names give -1 in either letter case, and before length counts:
  // "lpt1" is -1, not -3. Only the whole name is compared, so "LPT1.x" passes. The -3 rows have
  // five characters and the accepted ones six or more. Empty names, dots alone, an underscore and
  // Japanese letters give -2.
  const std::pair<std::u16string, int> table[] = {
      {u"", -2},        {u"LPT5", -1},     {u"lpt1", -1},       {u"com3", -1},       {u"FILE", -1},
      {u"file", -1},    {u"COM10", -3},    {u"abcde", -3},      {u"......", -2},     {u"abc_de", -2},
      {u"ポート名前です", -2}, {u"GRPORT01", 0}, {u"a.b-c1", 0}, {u"..a...", 0}, {u"LPT1.x", 0},
  };
  for (const auto& [name, result] : table) EXPECT_EQ(CheckUiPortName(name), result) << ktr::WideToUtf8(name);
}

TEST(PortInformationPage, DottedIpv4Texts) {
  const std::pair<std::u16string, bool> table[] = {
      {u"127.0.0.1", true}, {u"999.999.999.999", true}, {u"1.2.3", false},  {u"1.2.3.4.5", false},
      {u".1.2.3", false},   {u"1.2.3.4.", false},       {u"1..2.3", false}, {u"1234.1.1.1", false},
      {u"a.b.c.d", false},  {u"", false},               {u"::1", false},    {u"1.2.3.04", true},
  };
  for (const auto& [text, ok] : table) EXPECT_EQ(IsDottedIPv4Text(text), ok) << ktr::WideToUtf8(text);
}

// A monitor's answers to "GetXcvStatus", in order.
struct ScriptedMonitor {
  struct Answer {
    DWORD status;
    DWORD word;
    std::u16string host;
  };
  // Needs at least one entry, because the asker falls back on the last one.
  std::vector<Answer> answers;
  // Goes on counting after the script has run out, so it gives the number of asks and not a
  // position in the script.
  std::size_t asked = 0;
  // The returned function holds a pointer to this object, which must outlive it. It reports every
  // ask as carried out; a failure of the monitor is played through `status`.
  StatusAsker Asker() {
    return [this](DWORD& status, xcv::XcvStatusInfo& info) {
      // Past the end the last answer repeats, so a single entry plays a monitor whose state never
      // changes.
      const Answer& a = answers[std::min(asked, answers.size() - 1)];
      ++asked;
      status = a.status;
      // Cleared first, so that nothing from an earlier ask survives in the fields the script does
      // not set.
      info = {};
      info.SetWord(xcv::StatusOfs::Flags, a.word);
      info.SetText(xcv::StatusOfs::HostName, xcv::kHostNameWidth, a.host);
      return true;
    };
  }
};

TEST(StatusHandshake, OutcomesByFunctionAndStatusWord) {
  const std::string several = "同時に複数のポート追加画面またはポート設定画面を表示することはできません。";
  const std::string deleting = "ポート設定画面表示中のためポートの削除はできません。";
  const std::string server = Text::kPrintServer;
  struct Case {
    PortFunction function;
    DWORD status, word;
    DWORD result;
    // Counts the first ask too: four asks are one plus three repeats, with a 70 ms pause before
    // each repeat, 210 ms in all.
    std::size_t asks;
    std::string box;
    ULONGLONG slept;  // the pauses between the repeats, in ms
  };
  // The top byte of the word is the version: 0x13 and 0x17 are refused at once with the print
  // server box. The low bits mean different things by function: 0x100 alone stops Delete but not
  // Add, and 0x1 alone stops Configure but not Delete.
  const Case cases[] = {
      {PortFunction::Add, 0, 0x16080000, 0, 1, "", 0},
      {PortFunction::Add, 87, 0, 0, 1, "", 0},  // predates the command: goes on, no version
      {PortFunction::Add, 0, 0x13000000, ERROR_CANCELLED, 1, server, 0},
      {PortFunction::Configure, 0, 0x17000000, ERROR_CANCELLED, 1, server, 0},
      {PortFunction::Add, 0, 0x16000101, ERROR_CANCELLED, 4, several, 210},
      {PortFunction::Configure, 0, 0x15000001, ERROR_CANCELLED, 1, several, 0},
      {PortFunction::Add, 0, 0x16000100, 0, 1, "", 0},
      {PortFunction::Delete, 0, 0x16000100, ERROR_CANCELLED, 4, deleting, 210},
      {PortFunction::Delete, 0, 0x16000001, 0, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.function) << " word " << std::hex << c.word);
    ktr::ManualClock clock;
    // In place before the handshake runs, so its pauses are counted on this clock and can be
    // compared exactly.
    ktr::ScopedTestClock scoped(clock);
    ScriptedMonitor monitor;
    // The host name must not be empty here: an empty one is refused for a reason of its own and
    // would hide the outcome under test.
    monitor.answers = {{c.status, c.word, u"HOST1"}};
    RecordingBoxes boxes;
    PortUiRecord rec;
    EXPECT_EQ(StatusHandshake(c.function, nullptr, rec, monitor.Asker(), boxes), c.result);
    EXPECT_EQ(monitor.asked, c.asks);
    EXPECT_EQ(clock.Slept(), c.slept);
    EXPECT_EQ(boxes.Texts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
  }
}

TEST(StatusHandshake, AScreenThatClosesWhileAskedAgainLetsTheSecondGoOn) {
  ktr::ManualClock clock;
  ktr::ScopedTestClock scoped(clock);
  ScriptedMonitor monitor;
  // The first two answers are busy and the third is free, so there are two pauses of 70 ms. The
  // IPv6 bit is only in the third word, which shows that the record is filled from the last
  // answer.
  monitor.answers = {{0, 0x16000101, u"HOST1"}, {0, 0x16000101, u"HOST1"}, {0, 0x16800000, u"HOST1"}};
  RecordingBoxes boxes;
  PortUiRecord rec;
  EXPECT_EQ(StatusHandshake(PortFunction::Configure, nullptr, rec, monitor.Asker(), boxes), 0u);
  EXPECT_EQ(monitor.asked, 3u);
  EXPECT_EQ(clock.Slept(), 140u);
  EXPECT_EQ(rec.monitorVersion, kVersion16);
  EXPECT_TRUE(rec.HasUiFlag(UiFlag::Ipv6));
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(StatusHandshake, StatusBitsBecomeUserInterfaceFlags) {
  ScriptedMonitor monitor;
  monitor.answers = {{0, 0x16FF0000, u"HOST1"}};
  RecordingBoxes boxes;
  PortUiRecord rec;
  rec.SetWord(Ofs::StatusFlags, 0x10);  // a bit already there stays
  ASSERT_EQ(StatusHandshake(PortFunction::Add, nullptr, rec, monitor.Asker(), boxes), 0u);
  // The eight bits of 0x00FF0000 arrive as eight flags, 0x2000 up to 0x100000. The comparison is
  // exact, so a stray extra flag fails as well.
  EXPECT_EQ(rec.UiFlags(), 0x10u | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000);
}

// The call succeeds with a good version, yet an empty host name alone cancels the function, with a
// box that carries the detail code.
TEST(StatusHandshake, EmptyHostNameAndTheRemoteMonitorBit) {
  {
    ScriptedMonitor monitor;
    monitor.answers = {{0, 0x16000000, u""}};
    RecordingBoxes boxes;
    PortUiRecord rec;
    EXPECT_EQ(StatusHandshake(PortFunction::Configure, nullptr, rec, monitor.Asker(), boxes), ERROR_CANCELLED);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_NE(boxes.shown[0].text.find("（詳細コード：720-0）"), std::string::npos) << boxes.shown[0].text;
  }
  std::u16string here;
  int error = 0;
  ASSERT_TRUE(GetLocalHostName(here, error));
  std::u16string shouted = here;
  // Changes only the ASCII letters, enough to make a name that differs from this computer's in
  // case alone.
  for (auto& ch : shouted)
    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
  // The same computer in other letters is no other computer.
  for (auto [host, remote] : {std::pair{shouted, false}, std::pair{here + u"x", true}}) {
    ScriptedMonitor monitor;
    monitor.answers = {{0, 0x16000000, host}};
    RecordingBoxes boxes;
    PortUiRecord rec;
    // The server name is the same in both rounds, so only the host name the monitor reports can
    // decide the flag.
    ASSERT_EQ(StatusHandshake(PortFunction::Add, u"\\\\server", rec, monitor.Asker(), boxes), 0u);
    EXPECT_EQ(rec.HasUiFlag(UiFlag::RemoteMonitor), remote) << ktr::WideToUtf8(host);
  }
}

TEST(PropertySheet, XcvOpenNames) {
  // Without a server the name starts at the comma; with one, the server and a backslash come
  // before it.
  EXPECT_EQ(BuildXcvOpenName(nullptr, u"GRPORT01", u"XcvPort"), u",XcvPort GRPORT01");
  EXPECT_EQ(BuildXcvOpenName(u"\\\\PRTSV", u"KTR Network GRPort", u"XcvMonitor"),
            u"\\\\PRTSV\\,XcvMonitor KTR Network GRPort");
}

}  // namespace
}  // namespace ktrmonui

namespace ktrmonui {
namespace {

// A record as the monitor returned it for an existing port, shown and
// stored without a monitor (only a new port's name asks the monitor).
struct ExistingPort {
  PortUiRecord rec;
  RecordingBoxes boxes;
  test::RecordingSheet sheet;
  ExistingPort(WORD kind, DWORD version, DWORD flags) {
    // Replaces the whole record, so it has to come before the fields set below.
    rec = Record(kind, version, flags);
    rec.SetWord(Ofs::Operation, 1);
    rec.SetText(Ofs::PortName, Width::PortName, kind == 3 ? u"MW_LPT2" : u"GRPORT01");
    // The two address fields differ on purpose: the value a page shows tells which field it read.
    rec.SetText(Ofs::IPv4Address, Width::IPv4Address, u"127.0.0.14");
    rec.SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.15");
    rec.SetWord(Ofs::LogicalPrint, 12);  // out of range: shown as the first
  }
};

TEST(PortInformationPage, ByKindAndVersionWithoutAMonitor) {
  using namespace PortInfo;
  struct Case {
    WORD kind;
    DWORD version;
    int edit;  // the address edit shown (0: none)
    // The record field behind that edit; the 0 of the local row is never used to read the record.
    std::size_t field;
  };
  const Case cases[] = {
      {3, kVersion16, 0, 0},                          // local: the port list, no address
      {0, kVersion14, Ipv4Edit, Ofs::IPv4Address},    // old monitors: the IPv4 field
      {1, kVersion16, Ipv4Edit, Ofs::PrinterHost},    // no IPv6 there: the address field in 104
      {2, kVersion15, Ipv4Edit, Ofs::PrinterHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " version " << std::hex << c.version);
    ExistingPort port(c.kind, c.version, 0);
    const int templateId = ChooseSheet(port.rec)->templates[0];
    // The page works on the record, boxes and sheet of `port` itself, so what it stores is checked
    // there, and `port` must outlive it.
    PortInfoPage page(PageEnv{port.rec, port.boxes, port.sheet, templateId}, kPortInfoPage);
    // Load is called here without Create, so the test fills the lists itself, and does it first
    // because Load selects among their items.
    page.Ctl()[PrinterList].items.assign({u"プリンタ１", u"プリンタ２", u"プリンタ３", u"プリンタ４", u"プリンタ５",
                                          u"プリンタ６", u"プリンタ７", u"プリンタ８"});
    page.Ctl()[NameList].items.assign({u"MW_LPT1", u"MW_LPT2", u"MW_LPT3"});
    ASSERT_TRUE(page.Load(LoadMode::Display));
    // Load corrects the record too, not only the display: 12 becomes 1.
    EXPECT_EQ(port.rec.Word(Ofs::LogicalPrint), 1u);
    EXPECT_EQ(page.Ctl().Selected(PrinterList), u"プリンタ１");
    if (c.kind == 3) {
      EXPECT_EQ(page.Ctl().Selected(NameList), u"MW_LPT2");
      EXPECT_FALSE(page.Ctl()[NameList].enabled);
    } else {
      EXPECT_EQ(page.Ctl().Text(NameEdit), u"GRPORT01");
      EXPECT_EQ(page.Ctl().Text(c.edit), c.field == Ofs::IPv4Address ? u"127.0.0.14" : u"127.0.0.15");
      page.Ctl()[c.edit].text = u"127.0.0.99";
    }
    // The index counts from 0 and the record from 1, so 7 is stored as 8.
    page.Ctl()[PrinterList].index = 7;
    // An empty result means the page accepted its contents; a value means it refused them.
    EXPECT_FALSE(page.Check(CheckMode::Ok));
    EXPECT_EQ(port.rec.Word(Ofs::LogicalPrint), 8u);
    if (c.kind != 3) EXPECT_EQ(port.rec.Text(c.field, c.field == Ofs::IPv4Address ? Width::IPv4Address : Width::PrinterHost), u"127.0.0.99");
    // The IPv4 field changes only where the page edits it, with kVersion14; elsewhere it keeps
    // 127.0.0.14.
    EXPECT_EQ(port.rec.Text(Ofs::IPv4Address, Width::IPv4Address), c.field == Ofs::IPv4Address ? u"127.0.0.99" : u"127.0.0.14");
    EXPECT_TRUE(port.boxes.shown.empty());
  }
}

// This computer as one without an IPv6 loopback: "::1" is no address.
int NoIpv6Here(std::u16string_view text) {
  if (text == u"::1") return 0;
  // A view need not end in a null character, so the text is copied before it is passed on as a C
  // string.
  const std::u16string z(text);
  return ktr::mon::ProbeAddrFamily(z.c_str());
}

// The host-or-address form (a monitor's computer with IPv6) on a computer
// without an IPv6 loopback: a host name cannot be entered here; a port
// that has one shows it, with nothing to change, and OK keeps it.
TEST(PortInformationPage, HostNamesOnAComputerWithoutAnIpv6Loopback) {
  using namespace PortInfo;
  // Set before any page is created, because Create records the loopback families it finds in the
  // record.
  SetFamilyProbe(&NoIpv6Here);
  struct Case {
    const char* what;
    bool existing;
    std::u16string address;
    // What the record says the address is: 1 checks the host name radio, 0 the address radio.
    DWORD kind;
    bool editable;  // the address, its label, the kind label and radio 108
  };
  const Case cases[] = {
      {"a host name", true, u"printer01", 1, false},
      {"an IPv6 address", true, u"::2", 0, false},
      {"an IPv4 address", true, u"127.0.0.15", 0, true},
      {"no address", true, u"", 0, true},
      {"a new port", false, u"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExistingPort port(0, kVersion16, UiFlag::Ipv6);
    if (!c.existing) {
      // Undoes the operation and the name that ExistingPort filled in, which turns the record into
      // a new port's.
      port.rec.SetWord(Ofs::Operation, 0);
      port.rec.SetText(Ofs::PortName, Width::PortName, u"");
    }
    port.rec.SetText(Ofs::PrinterHost, Width::PrinterHost, c.address);
    port.rec.SetWord(Ofs::IPAddressKind, c.kind);
    // The monitor hands the record back as it is.
    test::ScriptedSpooler monitor;
    port.rec.xcv = &monitor;
    PortInfoPage page(PageEnv{port.rec, port.boxes, port.sheet, 110}, kPortInfoPage);
    ASSERT_TRUE(page.Create());
    const Controls& ctl = page.Ctl();
    EXPECT_EQ(port.rec.loopbackFamilies, kLoopbackIpv4);
    EXPECT_FALSE(ctl.Active(HostRadio));
    // The radio shows the stored kind even while it is disabled, so a port with a host name is
    // still displayed as one.
    EXPECT_EQ(ctl.Checked(HostRadio), c.kind == 1);
    EXPECT_EQ(ctl.Checked(AddressRadio), c.kind == 0);
    for (int id : {HostLabel, HostEdit, KindLabel, AddressRadio}) EXPECT_EQ(ctl.Active(id), c.editable) << id;
    // A new port has no name yet, and checking one would involve the monitor, so OK is tried on
    // existing ports only.
    if (!c.existing) continue;
    EXPECT_EQ(ctl.Text(HostEdit), c.address);
    // OK stores what is shown: a kept host name is not checked again.
    const auto refused = page.Check(CheckMode::Ok);
    // Of the existing ports only the one with no address is refused. "printer01" and "::2" pass
    // unchanged although they cannot be edited here.
    EXPECT_EQ(refused.has_value(), c.address.empty());
    if (!refused) {
      EXPECT_EQ(port.rec.Text(Ofs::PrinterHost, Width::PrinterHost), c.address);
      EXPECT_EQ(port.rec.Word(Ofs::IPAddressKind), c.kind);
      EXPECT_TRUE(port.boxes.shown.empty());
    }
  }
  // Takes the replacement probe out again, so that later tests do not run with it.
  SetFamilyProbe(nullptr);
}

}  // namespace
}  // namespace ktrmonui
