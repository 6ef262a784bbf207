// The configuration commands through the spooler: the spooler's engine runs
// in this test process and loads ktrgrmon.so; the tool side opens the
// monitor's Xcv interface and sends the commands with XcvDataW.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "mon-lib/recovery.h"
#include "mon-lib/xcv/xcv.h"
#include "mon-lib/xcv/xcv_record.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;
using namespace ktr::xcv;
using ktr::mon::kBusyText;
using ktr::mon::kNameInUseText;

namespace {

// The status starts at a value no command is expected to answer, so a call that never sets it
// cannot pass for a success.
struct Answer {
  DWORD status = 0xFFFFFFFF;
  DWORD needed = 0;
  std::vector<BYTE> out;
};

// Views the bytes in place: writes through the reference change the vector, which must hold a
// whole record and outlive the reference.
PortConfigRecord& Rec(std::vector<BYTE>& bytes) { return *reinterpret_cast<PortConfigRecord*>(bytes.data()); }
// Chosen for a temporary vector. It copies the record, so the result stays good after the vector
// is gone.
PortConfigRecord Rec(std::vector<BYTE>&& bytes) {
  PortConfigRecord r;
  std::memcpy(r.Bytes, bytes.data(), kConfigRecordSize);
  return r;
}

// Runs each command along the whole way a tool's call takes: OpenPrinterW, the spooler's engine,
// the loaded monitor. Ports and Common values are written before the engine starts, because the
// monitor takes up its ports then.
class XcvInSpooler : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    // GR01 has no numbers of its own and follows the Common key; with GR02 it forms the pair the
    // override tests compare.
    for (const char16_t* name : {u"GR01", u"GR02"}) SetValue(PortKey(name), u"IP Address", u"127.0.0.10");
    // GR02 takes its printer port number from its own key.
    SetValue(PortKey(u"GR02"), u"Port Number", u"9500");
    SetValue(CommonKey(), u"Port Number", u"9313");
    DWORD error = 0;
    engine = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(engine) << error;
    admin = Open(SERVER_ACCESS_ADMINISTER);
    ASSERT_NE(admin, nullptr);
  }
  void TearDown() override {
    // The handle belongs to the running engine, so it is closed before the engine goes.
    if (admin) ClosePrinter(admin);
    engine.reset();
  }

  // Access 0 passes no defaults at all, which gives a handle without administer rights.
  HANDLE Open(ACCESS_MASK access) {
    std::u16string name = u",XcvMonitor KTR Network GRPort";
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, access ? &defaults : nullptr)) return nullptr;
    return h;
  }
  Answer Xcv(HANDLE h, std::u16string command, std::vector<BYTE> in, DWORD outSize) {
    Answer a;
    a.out.assign(outSize, 0);
    // XcvDataW returning true only says that the call reached the monitor; the monitor's own
    // answer is in status. Empty vectors go as null pointers, as a tool would send them.
    EXPECT_TRUE(XcvDataW(h, command.c_str(), in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                         a.out.empty() ? nullptr : a.out.data(), outSize, &a.needed, &a.status))
        << GetLastError();
    return a;
  }
  Answer Xcv(std::u16string command, std::vector<BYTE> in, DWORD outSize) {
    return Xcv(admin, std::move(command), std::move(in), outSize);
  }
  // The record a dialog starts from: a new port's defaults, or the port's settings.
  std::vector<BYTE> Filled(DWORD operation, std::u16string_view port = u"") {
    // The name is set for an add too, where it is normally empty and the test puts its own in
    // afterwards.
    std::vector<BYTE> in(kConfigRecordSize, 0);
    Rec(in).SetWord(Ofs::Operation, operation);
    Rec(in).SetWord(Ofs::FillMode, 1);
    Rec(in).SetWord(Ofs::DetailBase, 1584);
    Rec(in).SetText(Ofs::PortName, Width::PortName, port);
    Answer a = Xcv(u"SetConfigInitDlg", in, kConfigRecordSize);
    EXPECT_EQ(a.status, 0u);
    return a.out;
  }
  std::vector<std::u16string> PortNames() {
    DWORD needed = 0, count = 0;
    // The first call has no buffer and only asks for the size, so its result is not checked.
    EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
    // The buffer consists of 64-bit units to align the pointers in PORT_INFO_1W; the added unit
    // covers the remainder of the division.
    std::vector<std::uint64_t> buf(needed / 8 + 1);
    EXPECT_TRUE(EnumPortsW(nullptr, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count));
    std::vector<std::u16string> names;
    // The names are copied out because pName points into memory that ends with this function.
    for (DWORD i = 0; i < count; ++i) names.emplace_back(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName);
    // Sorted, so that the tests do not depend on the order in which the spooler lists its ports.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::u16string Text(std::u16string_view key, std::u16string_view name) {
    std::u16string t;
    return ReadText(key, name, t) ? t : u"<none>";
  }

  std::unique_ptr<ktr::spooler::Engine> engine;
  HANDLE admin = nullptr;
};

// Follows a new port from the default record to the spooler's list and the registry. It also pins
// how values are stored: TrcSize as decimal text, LogicalPrint as a number, the port number and
// reset time in the Common key only.
TEST_F(XcvInSpooler, AddPortCreatesTheListedPortAndItsRegistryValues) {
  std::vector<BYTE> rec = Filled(kOperationAdd);
  EXPECT_EQ(Rec(rec).Word(Ofs::PortNumber), 9313u);
  EXPECT_EQ(Rec(rec).Word(Ofs::TrcSize), 5120u);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR10");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.20");
  Rec(rec).SetWord(Ofs::LogicalPrint, 2);
  Rec(rec).SetText(ChgPrtOfs(1), Width::ChgPrtSlot, u"127.0.0.21");
  Answer a = Xcv(u"AddPort", rec, 520);
  // On failure the output buffer holds the monitor's message, so it is printed with the assertion.
  ASSERT_EQ(a.status, 0u) << std::string(a.out.begin(), a.out.end());
  EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"GR01", u"GR02", u"GR10"}));

  const std::u16string key = PortKey(u"GR10");
  DWORD n = 0;
  EXPECT_EQ(Text(key, u"TrcSize"), u"5120");  // a number kept as decimal text
  EXPECT_TRUE(ReadDword(key, u"LogicalPrint", n) && n == 2);
  EXPECT_EQ(Text(key, u"IP Address"), u"127.0.0.20");
  EXPECT_EQ(Text(key, u"ChgPrtName1"), u"127.0.0.21");
  EXPECT_EQ(Text(key, u"ChgPrtName4"), u"<none>");  // an empty slot is not written for a new port
  EXPECT_TRUE(ReadDword(key, u"SoftNupCount", n) && n == 1);
  EXPECT_TRUE(ReadDword(key, u"HardNupCount", n) && n == 1);
  EXPECT_EQ(Text(key, u"Port Number"), u"<none>");  // the Common key holds it
  EXPECT_EQ(Text(CommonKey(), u"Port Number"), u"9313");
  EXPECT_EQ(Text(CommonKey(), u"ResetTime"), u"300");

  // The same name in another case is in use.
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"gr10");
  // The record is sent again with only the name changed to "gr10". 183 is ERROR_ALREADY_EXISTS,
  // and the message replaces the empty output of a success.
  Answer again = Xcv(u"AddPort", rec, 520);
  EXPECT_EQ(again.status, 183u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(again.out.data())), kNameInUseText);
}

// The address a new port's printer has is checked before the port is made:
// a numeric address unless "IPAddressKind" says a host name.
TEST_F(XcvInSpooler, AddPortTakesOnlyAPrinterAddressThePortCanReach) {
  struct Case {
    std::u16string host;
    DWORD kind;
    bool taken;
  } const cases[] = {
      {u"127.0.0.1", 0, true},        {u"::1", 0, true},           {u"localhost", 1, true},
      {u"fe80::1%lo", 0, true},       {u"fe80::1%", 0, false},     {u"::1%a b", 0, false},
      {u"printer-01.example", 1, true}, {u"127.0.0.9", 1, true},   {u"999.1.2.3", 0, false},
      {u"not an address", 0, false},  {u"", 0, false},             {u"localhost", 0, false},
      {u"127.0.0", 0, false},         {u"010.0.0.1", 0, false},    {u"999.1.2.3", 1, false},
      {u"not an address", 1, false},  {u"", 1, false},             {u"-printer.example", 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ktr::WideToUtf8(c.host) + " kind " + std::to_string(c.kind));
    // Names are numbered by row, so the port list at the end shows which rows were taken: GRA1 to
    // GRA4, GRA7 and GRA8.
    const std::u16string name = u"GRA" + ktr::Utf8ToWide(std::to_string(++n));
    std::vector<BYTE> rec = Filled(kOperationAdd);
    Rec(rec).SetText(Ofs::PortName, Width::PortName, name);
    Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, c.host);
    Rec(rec).SetWord(Ofs::IPAddressKind, c.kind);
    Answer a = Xcv(u"AddPort", rec, 520);
    const std::u16string said(reinterpret_cast<const char16_t*>(a.out.data()));
    if (c.taken) {
      EXPECT_EQ(a.status, 0u) << ktr::WideToUtf8(said);
      // The address must be stored as it was typed, zone included.
      EXPECT_EQ(Text(PortKey(name), u"IP Address"), c.host);
      DWORD kind = 9;
      EXPECT_TRUE(ReadDword(PortKey(name), u"IPAddressKind", kind) && kind == c.kind);
      continue;
    }
    // 1 means that the record was understood but a field refused; 87 is kept for sizes, names and
    // paths that break the rules.
    EXPECT_EQ(a.status, 1u);
    // The message names the field, the value and, for a numeric address, the
    // setting that lets a host name be used.
    EXPECT_NE(said.find(u"\"IP Address\""), std::u16string::npos) << ktr::WideToUtf8(said);
    if (!c.host.empty()) {
      EXPECT_NE(said.find(u"\"" + c.host + u"\""), std::u16string::npos) << ktr::WideToUtf8(said);
    }
    // Only a refusal under kind 0 points to the setting, since with kind 1 it is already on.
    if (!c.host.empty() && c.kind == 0) {
      EXPECT_NE(said.find(u"\"IPAddressKind\""), std::u16string::npos) << ktr::WideToUtf8(said);
    }
    // The needed size counts bytes and includes the terminator: a message of 50 characters needs
    // 102.
    EXPECT_EQ(a.needed, (said.size() + 1) * 2);
    // A refused port must leave no key behind.
    EXPECT_FALSE(KeyExists(PortKey(name)));
  }
  EXPECT_EQ(PortNames(),
            (std::vector<std::u16string>{u"GR01", u"GR02", u"GRA1", u"GRA2", u"GRA3", u"GRA4", u"GRA7", u"GRA8"}));
}

// A port name becomes a registry key, a folder and a record's text: names
// with a path in them, or too long for the record, are refused by their rule.
TEST_F(XcvInSpooler, AddPortRefusesNamesThatBreakTheRules) {
  // Each row breaks one rule and looks for the piece of the message that names it. The lengths 115
  // and 300 lie just over the limit of 114 and far beyond it.
  struct Case {
    std::u16string name;
    std::u16string rule;  // a piece of the message that names the rule
  } const cases[] = {
      {u"GR..1", u"\"..\""},           {u"..", u"\"..\""},        {u"GR/1", u"\"/\""},
      {u"GR\\1", u"\"\\\""},         {u"GR:1", u"\":\""},       {u"GR\t1", u"制御文字"},
      {u"", u"指定されていません"},     {std::u16string(115, u'P'), u"114 文字以内"},
      {std::u16string(300, u'P'), u"114 文字以内"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ktr::WideToUtf8(c.name.substr(0, 20)) + " (" + std::to_string(c.name.size()) + ")");
    std::vector<BYTE> rec = Filled(kOperationAdd);
    // A name longer than the field fills it to its end, without a terminator.
    std::memcpy(rec.data() + Ofs::PortName, c.name.data(), std::min<std::size_t>(c.name.size() * 2, Width::PortName));
    // A good address is given, so the name is the only reason for a refusal.
    Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.1");
    Answer a = Xcv(u"AddPort", rec, 520);
    EXPECT_EQ(a.status, 1u);
    const std::u16string said(reinterpret_cast<const char16_t*>(a.out.data()));
    EXPECT_NE(said.find(u"\"PortName\""), std::u16string::npos) << ktr::WideToUtf8(said);
    EXPECT_NE(said.find(c.rule), std::u16string::npos) << ktr::WideToUtf8(said);
  }
  // Checked once after all rows: none of them may have added a port.
  EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"GR01", u"GR02"}));
  // The longest name taken.
  std::vector<BYTE> rec = Filled(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, std::u16string(114, u'P'));
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.1");
  // 114 characters are still accepted, so the limit itself is included.
  EXPECT_EQ(Xcv(u"AddPort", rec, 520).status, 0u);
}

// A configured port's new address is checked as a new port's is; a refused
// one leaves the port as it was.
TEST_F(XcvInSpooler, WrtRegAllRefusesABadAddressAndKeepsThePortsOwn) {
  // The rows build on each other: an accepted row changes the port, and the next one starts from
  // there. The fifth row needs the host name stored by the fourth, because going back to kind 0 is
  // refused only while the port has a name.
  struct Case {
    std::u16string host;  // empty: the record's address is not marked as changed
    DWORD kind;
    DWORD mask;
    DWORD status;
  } const cases[] = {
      {u"999.1.2.3", 0, MaskD::PrinterHost, 1},
      {u"", 0, MaskD::PrinterHost, 1},
      {u"printer.example", 1, MaskD::PrinterHost, 1},  // the kind was not marked: still 0
      {u"printer.example", 1, MaskD::PrinterHost | MaskD::IPAddressKind, 0},
      {u"", 0, MaskD::IPAddressKind, 1},  // back to addresses while the port has a name
      {u"127.0.0.20", 0, MaskD::PrinterHost | MaskD::IPAddressKind, 0},
  };
  // What the port should hold at this point; only accepted rows move these values on.
  std::u16string current = u"127.0.0.10";
  DWORD currentKind = 0;
  DWORD trcSize = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(ktr::WideToUtf8(c.host) + " mask " + std::to_string(c.mask));
    // The size is new in every row (1536, 2048 and so on), so a value found in the registry shows
    // which record wrote it.
    trcSize += 512;  // a change of each record, written only with the record
    std::vector<BYTE> rec = Filled(kOperationConfigure, u"GR01");
    Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, c.host);
    Rec(rec).SetWord(Ofs::IPAddressKind, c.kind);
    // The address and its kind count as changed only through these bits. In the third row the kind
    // is sent but not marked, so the name is judged under the stored kind 0 and refused.
    Rec(rec).SetWord(Ofs::ChangeMaskD, c.mask);
    Rec(rec).SetWord(Ofs::TrcSize, trcSize);
    Answer a = Xcv(u"WrtRegAll", rec, kConfigRecordSize);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 0) {
      if (c.mask & MaskD::PrinterHost) current = c.host;
      if (c.mask & MaskD::IPAddressKind) currentKind = c.kind;
    } else {
      const std::u16string said(Rec(a.out).TextView(Ofs::ResultText, Width::ResultText));
      EXPECT_NE(said.find(u"\"IP Address\""), std::u16string::npos) << ktr::WideToUtf8(said);
      // The size in the refused record was valid, so finding it would mean that the port was
      // written in part.
      EXPECT_NE(Text(PortKey(u"GR01"), u"TrcSize"), ktr::Utf8ToWide(std::to_string(trcSize)));  // nothing written
    }
    EXPECT_EQ(Text(PortKey(u"GR01"), u"IP Address"), current);
    // A new fill reads the running port, which must agree with the registry after a refusal as
    // well as after a success.
    std::vector<BYTE> now = Filled(kOperationConfigure, u"GR01");
    EXPECT_EQ(Rec(now).TextView(Ofs::PrinterHost, Width::PrinterHost), current);
    EXPECT_EQ(Rec(now).Word(Ofs::IPAddressKind), currentKind);
  }
}

// A new port may add values the Common key lacks but not replace those it has, as other ports
// share them: LogOn stays 1 although the record says 2, while the missing LogDir is written.
TEST_F(XcvInSpooler, AddPortKeepsCommonValuesThatExist) {
  SetValue(CommonKey(), u"LogOn", 1);
  std::vector<BYTE> rec = Filled(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR11");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.11");
  Rec(rec).SetWord(Ofs::LogOn, 2);
  Rec(rec).SetText(Ofs::LogDir, Width::LogDir, u"C:\\LOGS");
  ASSERT_EQ(Xcv(u"AddPort", rec, 520).status, 0u);
  DWORD n = 0;
  EXPECT_TRUE(ReadDword(CommonKey(), u"LogOn", n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(Text(CommonKey(), u"LogDir"), u"C:\\LOGS");
}

// 87 is ERROR_INVALID_PARAMETER. Sizes must match exactly, one byte more or less is refused, and
// so is the older record size. Command names are exact too: another case or a trailing blank makes
// an unknown name.
TEST_F(XcvInSpooler, WrongSizesAndUnknownNamesAnswer87) {
  struct Case {
    std::u16string command;
    std::size_t in, out;
  };
  const Case cases[] = {
      {u"AddPort", kConfigRecordSize - 1, 520},
      {u"AddPort", kConfigRecordOldSize, 520},
      {u"SetConfigInitDlg", kConfigRecordSize, kConfigRecordSize - 1},
      {u"WrtRegAll", kConfigRecordSize + 1, kConfigRecordSize},
      {u"GetDlgItemServer", 100, kConfigRecordSize},
      {u"ConfigurePort", 0, 4},
      {u"PortExists", kPortExistsSize - 1, kPortExistsSize},
      {u"ChgIPDelete", kChgIPDeleteSize, 8},
      {u"DeletePort", 0, 0},
      {u"addport", kConfigRecordSize, 520},
      {u"AddPort ", kConfigRecordSize, 520},
  };
  for (const Case& c : cases) {
    // The input is all zeros; the size or the name alone has to decide the answer.
    std::vector<BYTE> in(c.in, 0);
    EXPECT_EQ(Xcv(c.command, in, static_cast<DWORD>(c.out)).status, 87u)
        << std::string(c.command.begin(), c.command.end()) << " " << c.in << "/" << c.out;
  }
}

// 122 is ERROR_INSUFFICIENT_BUFFER. "KtrmonUI.dll" has 12 characters, so with its terminator it
// needs 26 bytes and 25 is one too few.
TEST_F(XcvInSpooler, ShortOutputsAnswer122WithTheNeededSize) {
  Answer ui = Xcv(u"MonitorUI", {}, 25);
  EXPECT_EQ(ui.status, 122u);
  EXPECT_EQ(ui.needed, 26u);
  ui = Xcv(u"MonitorUI", {}, 26);
  EXPECT_EQ(ui.status, 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ui.out.data())), u"KtrmonUI.dll");

  // The input size chooses the form of the status answer: 516 bytes ask for the full record and 4
  // for the flags alone, and the needed size follows that choice.
  Answer s = Xcv(u"GetXcvStatus", std::vector<BYTE>(516, 0), 300);
  EXPECT_EQ(s.status, 122u);
  EXPECT_EQ(s.needed, 516u);
  s = Xcv(u"GetXcvStatus", std::vector<BYTE>(4, 0), 2);
  EXPECT_EQ(s.status, 122u);
  EXPECT_EQ(s.needed, 4u);
}

// The short answer is compared as a whole word, the full one flag by flag, since parts of it
// depend on the system the test runs on.
TEST_F(XcvInSpooler, GetXcvStatusShortAndFullAnswers) {
  Answer s = Xcv(u"GetXcvStatus", std::vector<BYTE>(4, 0), 4);
  ASSERT_EQ(s.status, 0u);
  DWORD word = 0;
  std::memcpy(&word, s.out.data(), 4);
  EXPECT_EQ(word, 0x16000101u);

  s = Xcv(u"GetXcvStatus", std::vector<BYTE>(516, 0), 516);
  ASSERT_EQ(s.status, 0u);
  const auto& info = *reinterpret_cast<const XcvStatusInfo*>(s.out.data());
  const DWORD flags = info.Word(StatusOfs::Flags);
  EXPECT_EQ(flags & 0xFF000000, 0x16000000u);
  // FullAnswer tells the two forms apart; the short word above does not have it.
  EXPECT_TRUE(flags & XcvFlag::FullAnswer);
  EXPECT_TRUE(flags & XcvFlag::NoDocumentManager);  // no document-manager keys here
  EXPECT_FALSE(flags & XcvFlag::Cluster);
  EXPECT_FALSE(flags & XcvFlag::MessageService);
  // The host name differs between machines, so the test asks only that there is one.
  EXPECT_FALSE(info.TextView(StatusOfs::HostName, kHostNameWidth).empty());

  // The message service installed, a web message server elsewhere.
  CreateKey(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4");
  // The keys are made while the monitor is running, so the second query passes only if the
  // registry is looked at for each request.
  SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL", u"WebMessageServer", u"web-elsewhere");
  s = Xcv(u"GetXcvStatus", std::vector<BYTE>(516, 0), 516);
  const DWORD more = reinterpret_cast<const XcvStatusInfo*>(s.out.data())->Word(StatusOfs::Flags);
  EXPECT_TRUE(more & XcvFlag::MessageService);
  EXPECT_TRUE(more & XcvFlag::WebMessageServer);
}

// Changes fields that end up in different places: some under the port's key, the port number in
// the Common key. It then checks the registry and the running ports separately.
TEST_F(XcvInSpooler, WrtRegAllStoresChangesAndTheRunningPortTakesThem) {
  std::vector<BYTE> rec = Filled(kOperationConfigure, u"GR01");
  EXPECT_EQ(Rec(rec).TextView(Ofs::PrinterHost, Width::PrinterHost), u"127.0.0.10");
  Rec(rec).SetWord(Ofs::TrcSize, 2048);
  Rec(rec).SetWord(Ofs::PortNumber, 9400);
  Rec(rec).SetWord(Ofs::MsgButton, 4);
  Rec(rec).SetWord(Ofs::PrtRelsDelayTime, 30);
  Rec(rec).SetText(ChgPrtOfs(4), Width::ChgPrtSlot, u"127.0.0.44");
  Answer a = Xcv(u"WrtRegAll", rec, kConfigRecordSize);
  ASSERT_EQ(a.status, 0u);
  const PortConfigRecord& out = Rec(a.out);
  // The record changes PrtRelsDelayTime, and the answer has to carry the pending-delay flag for
  // it.
  EXPECT_EQ(out.Word(Ofs::ResultFlags) & kResultDelayPending, kResultDelayPending);
  // The marks made while the record was compared must not come back, or a tool that sends the
  // answer again would repeat the changes.
  EXPECT_EQ(out.Word(Ofs::ChangeMaskB), 0u);
  EXPECT_EQ(out.Word(Ofs::ChangeMaskC), 0u);
  EXPECT_EQ(out.Word(Ofs::ChangeMaskD), 0u);

  const std::u16string key = PortKey(u"GR01");
  DWORD n = 0;
  EXPECT_EQ(Text(key, u"TrcSize"), u"2048");
  EXPECT_TRUE(ReadDword(key, u"MsgButton", n) && n == 4);
  EXPECT_EQ(Text(key, u"PrtRelsDelayTime"), u"30");
  EXPECT_EQ(Text(key, u"ChgPrtName4"), u"127.0.0.44");
  EXPECT_EQ(Text(key, u"MsgCtl"), u"<none>");  // unchanged values are not written
  // GR01 has no port-key override: the number goes to Common, and every
  // port without an override takes it; GR02 keeps its own.
  EXPECT_EQ(Text(CommonKey(), u"Port Number"), u"9400");
  EXPECT_EQ(Text(key, u"Port Number"), u"<none>");

  // This fill copies the running port's settings, so it shows that the change was taken up without
  // a restart.
  std::vector<BYTE> now = Filled(kOperationConfigure, u"GR01");
  EXPECT_EQ(Rec(now).Word(Ofs::TrcSize), 2048u);
  EXPECT_EQ(Rec(now).Word(Ofs::MsgButton), 4u);
  EXPECT_EQ(Rec(now).Word(Ofs::PortNumber), 9400u);
  EXPECT_EQ(Rec(now).Word(Ofs::PrtRelsDelayTime), 30u);
  std::vector<BYTE> other = Filled(kOperationConfigure, u"GR02");
  // GR02 reads its number from its own key, so the new Common number 9400 must not reach it.
  EXPECT_EQ(Rec(other).Word(Ofs::PortNumber), 9500u);
  EXPECT_EQ(Rec(other).Word(Ofs::PortKeyOverrides) & 0x01, 0x01u);
}

// The counterpart for a port with an override: the new number stays in its own key, and Common and
// GR01 keep 9313.
TEST_F(XcvInSpooler, WrtRegAllWritesAnOverriddenNumberToThePortKeyOnly) {
  std::vector<BYTE> rec = Filled(kOperationConfigure, u"GR02");
  Rec(rec).SetWord(Ofs::PortNumber, 9600);
  ASSERT_EQ(Xcv(u"WrtRegAll", rec, kConfigRecordSize).status, 0u);
  EXPECT_EQ(Text(PortKey(u"GR02"), u"Port Number"), u"9600");
  EXPECT_EQ(Text(CommonKey(), u"Port Number"), u"9313");
  EXPECT_EQ(Rec(Filled(kOperationConfigure, u"GR02")).Word(Ofs::PortNumber), 9600u);
  EXPECT_EQ(Rec(Filled(kOperationConfigure, u"GR01")).Word(Ofs::PortNumber), 9313u);
}

TEST_F(XcvInSpooler, WrtRegAllOfAnUnknownPortAnswers1WithTheBusyText) {
  std::vector<BYTE> rec = Filled(kOperationConfigure, u"GR01");
  // The name is changed after a valid fill, so the record is sound in everything but the port it
  // names.
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GONE");
  Answer a = Xcv(u"WrtRegAll", rec, kConfigRecordSize);
  EXPECT_EQ(a.status, 1u);
  EXPECT_EQ(Rec(a.out).TextView(Ofs::ResultText, Width::ResultText), kBusyText);
}

// The port is looked up during the fill and not found, which gives step 0x504 with error 0, hence
// "504-0" behind the text for display data.
TEST_F(XcvInSpooler, ConfigureFillOfAnUnknownPortGivesTheDisplayMessage) {
  std::vector<BYTE> in(kConfigRecordSize, 0);
  Rec(in).SetWord(Ofs::Operation, kOperationConfigure);
  Rec(in).SetWord(Ofs::FillMode, 1);
  Rec(in).SetText(Ofs::PortName, Width::PortName, u"NOPE");
  Answer a = Xcv(u"SetConfigInitDlg", in, kConfigRecordSize);
  EXPECT_EQ(a.status, 1u);
  const std::u16string_view text = Rec(a.out).TextView(Ofs::ResultText, Width::ResultText);
  EXPECT_NE(text.find(u"表示情報獲得処理中"), std::u16string_view::npos);
  EXPECT_NE(text.find(u"504-0"), std::u16string_view::npos);
}

// The monitor answers 0 for a name it does not have; the spooler, which
// knows the monitor's ports, refuses to delete such a port before the
// monitor sees it.
TEST_F(XcvInSpooler, DeletePortRemovesPortAndKeyAndTheSpoolerRefusesAnUnknownName) {
  std::u16string name = u"GR02";
  // The name is sent as bytes with its terminator: (4 + 1) * 2, 10 bytes.
  std::vector<BYTE> in(reinterpret_cast<const BYTE*>(name.c_str()),
                       reinterpret_cast<const BYTE*>(name.c_str()) + (name.size() + 1) * 2);
  EXPECT_EQ(Xcv(u"DeletePort", in, 520).status, 0u);
  EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"GR01"}));
  // Deleting must remove the registry key as well, or the port would be back after the next start.
  EXPECT_FALSE(KeyExists(PortKey(u"GR02")));
  std::vector<BYTE> out(520);
  DWORD needed = 0, status = 0;
  // Cleared first, so the error read afterwards comes from this call.
  SetLastError(0);
  // Here the call itself fails, unlike the refusals elsewhere, where it succeeds and status holds
  // the monitor's answer.
  EXPECT_FALSE(XcvDataW(admin, u"DeletePort", in.data(), static_cast<DWORD>(in.size()), out.data(), 520, &needed,
                        &status));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_PORT);
}

// "gr01" must be found, since port names are matched without regard to case. The command succeeds
// either way; the answer is in the Exists field.
TEST_F(XcvInSpooler, PortExistsAsksTheSpoolersPortList) {
  struct Case {
    std::u16string name;
    DWORD exists;
  };
  for (const Case& c : {Case{u"gr01", 1}, Case{u"GR03", 0}}) {
    std::vector<BYTE> in(kPortExistsSize, 0);
    reinterpret_cast<PortExistsRecord*>(in.data())->SetText(ExistsOfs::PortName, 520, c.name);
    Answer a = Xcv(u"PortExists", in, kPortExistsSize);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(reinterpret_cast<const PortExistsRecord*>(a.out.data())->Word(ExistsOfs::Exists), c.exists);
  }
}

TEST_F(XcvInSpooler, ChgIPDeleteAsksAndDeletesTheChangedAddressFile) {
  const fs::path file = ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\GR01\\ChangedAddress");
  // Sends one request and returns the status with the answer word. Switch 0 only asks whether the
  // file is there, 1 also deletes it.
  auto ask = [&](DWORD deleteSwitch, std::u16string port = u"GR01") {
    std::vector<BYTE> in(kChgIPDeleteSize, 0);
    auto* r = reinterpret_cast<ChgIPDeleteRecord*>(in.data());
    r->SetText(ChgIPOfs::PortName, 520, port);
    r->SetWord(ChgIPOfs::DeleteSwitch, deleteSwitch);
    Answer a = Xcv(u"ChgIPDelete", in, 4);
    DWORD word = 0xFFFF;
    std::memcpy(&word, a.out.data(), 4);
    return std::pair{a.status, word};
  };
  // No file yet: the status is a success and the word 0.
  EXPECT_EQ(ask(0), (std::pair<DWORD, DWORD>{0, 0}));
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "x";
  // Asking reports the file and must leave it in place.
  EXPECT_EQ(ask(0), (std::pair<DWORD, DWORD>{0, 1}));
  EXPECT_TRUE(fs::exists(file));
  // The word says that the file was there before the deletion, so it is 1 although the file is
  // gone afterwards.
  EXPECT_EQ(ask(1), (std::pair<DWORD, DWORD>{0, 1}));
  EXPECT_FALSE(fs::exists(file));
  // An unknown port is an error, not an answer of "no file".
  EXPECT_EQ(ask(0, u"NOPE").first, 1u);
}

// 5 is ERROR_ACCESS_DENIED. The record has no printer address, which would otherwise answer 1, so
// a 5 also shows that access is checked before the content.
TEST_F(XcvInSpooler, ChangingCommandsNeedAdministerAccess) {
  HANDLE reader = Open(0);
  ASSERT_NE(reader, nullptr);
  // The default record is fetched with the administer handle; only the calls that name the reader
  // use the other one.
  std::vector<BYTE> rec = Filled(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR12");
  EXPECT_EQ(Xcv(reader, u"AddPort", rec, 520).status, 5u);
  std::u16string name = u"GR01";
  std::vector<BYTE> del(reinterpret_cast<const BYTE*>(name.c_str()),
                        reinterpret_cast<const BYTE*>(name.c_str()) + 10);
  EXPECT_EQ(Xcv(reader, u"DeletePort", del, 0).status, 5u);
  // Both the refused add and the refused delete must leave the list as it was.
  EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"GR01", u"GR02"}));
  // Reading commands stay open to it.
  EXPECT_EQ(Xcv(reader, u"GetXcvStatus", std::vector<BYTE>(516, 0), 516).status, 0u);
  ClosePrinter(reader);
}

// A folder that climbs upwards, is relative or holds a control character answers 87. These records
// have no printer address, so the path check must come before the address check, which would
// answer 1.
TEST_F(XcvInSpooler, RecordPathsOutsideTheRulesAreRefused) {
  const std::u16string bad[] = {u"..\\x", u"C:\\KTR\\..\\..\\etc", u"relative", u"C:\\a\x01"};
  for (const std::u16string& dir : bad) {
    std::vector<BYTE> rec = Filled(kOperationAdd);
    Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR13");
    Rec(rec).SetText(Ofs::SpoolDir, Width::SpoolDir, dir);
    EXPECT_EQ(Xcv(u"AddPort", rec, 520).status, 87u);
  }
  // Hosts that look like paths answer 87 as well, where other bad addresses such as "not an
  // address" answer 1.
  for (const std::u16string host : {u"../../x", u"..", u"a\\b"}) {
    std::vector<BYTE> rec = Filled(kOperationAdd);
    Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR13");
    Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, host);
    EXPECT_EQ(Xcv(u"AddPort", rec, 520).status, 87u);
  }
  EXPECT_EQ(PortNames(), (std::vector<std::u16string>{u"GR01", u"GR02"}));
  // An IPv6 printer address is an address, not a path.
  std::vector<BYTE> rec = Filled(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR14");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"0:0:0:0:0:0:0:1");
  EXPECT_EQ(Xcv(u"AddPort", rec, 520).status, 0u);
  // The long form is stored as given, not shortened to "::1".
  EXPECT_EQ(Text(PortKey(u"GR14"), u"IP Address"), u"0:0:0:0:0:0:0:1");
}

// The monitor linked into this process, its lock held by another thread.
class XcvBusy : public ::testing::Test {
 protected:
  // The monitor's functions are called directly, so the returned number is the monitor's own and
  // no spooler stands between.
  void SetUp() override {
    InstallProduct();
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
    ASSERT_TRUE(monitor.Start());
    ASSERT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), u"", SERVER_ACCESS_ADMINISTER, &h));
  }
  void TearDown() override {
    // The holder thread must be let go and joined first: destroying a thread that can still be
    // joined ends the program.
    Release();
    monitor.table()->pfnXcvClosePort(h);
  }
  // Returns only when the other thread owns the monitor's lock. held is set after the lock was
  // taken, so a caller woken by it can rely on every later command finding the lock busy.
  void Hold() {
    holder = std::thread([this] {
      std::lock_guard lock(ktr::mon::MonitorLock());
      {
        std::lock_guard g(m);
        held = true;
      }
      cv.notify_all();
      std::unique_lock g(m);
      // The lock is kept for as long as this wait lasts; the predicate guards against waking
      // without a release.
      cv.wait(g, [this] { return release; });
    });
    std::unique_lock g(m);
    cv.wait(g, [this] { return held; });
  }
  void Release() {
    // Without a running holder this does nothing, so TearDown may call it after the test already
    // has.
    if (!holder.joinable()) return;
    {
      std::lock_guard g(m);
      release = true;
    }
    cv.notify_all();
    holder.join();
  }
  // Passes no output buffer: a delete answers through its return value alone.
  DWORD Delete(std::u16string name) {
    DWORD needed = 0;
    return monitor.table()->pfnXcvDataPort(h, u"DeletePort", reinterpret_cast<PBYTE>(name.data()),
                                           static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0, &needed);
  }

  StaticMonitor monitor;
  HANDLE h = nullptr;
  std::thread holder;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
};

// 170 is ERROR_BUSY. A single busy answer is normal, so an event is written only once 600 in a row
// are exceeded, and the 602nd attempt must not write another.
TEST_F(XcvBusy, ATakenLockAnswers170AndThe601stAttemptIsReported) {
  Hold();
  // ASSERT ends the loop at the first wrong answer instead of reporting up to 600 of them.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(Delete(u"GR01"), 170u);
  EXPECT_TRUE(EventsWithCode(1003).empty());
  EXPECT_EQ(Delete(u"GR01"), 170u);
  auto events = EventsWithCode(1003);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(0), u"DELPORT-RETRY");
  EXPECT_EQ(Delete(u"GR01"), 170u);
  EXPECT_EQ(EventsWithCode(1003).size(), 1u);

  // The configuration commands say so in the record.
  std::vector<BYTE> rec(kConfigRecordSize, 0), out(kConfigRecordSize, 0);
  // A command with a record as output can explain itself: it answers 170 too, and puts the busy
  // text into ResultText.
  DWORD needed = 0;
  EXPECT_EQ(monitor.table()->pfnXcvDataPort(h, u"SetConfigInitDlg", rec.data(), kConfigRecordSize, out.data(),
                                            kConfigRecordSize, &needed),
            170u);
  EXPECT_EQ(Rec(out).TextView(Ofs::ResultText, Width::ResultText), kBusyText);
  // The commands that take no lock still answer.
  EXPECT_EQ(monitor.table()->pfnXcvDataPort(h, u"MonitorUI", nullptr, 0, out.data(), 26, &needed), 0u);

  Release();
  // The lock is free again and the name unknown: the monitor itself answers 0 for it, and that
  // success resets the count without deleting GR01.
  EXPECT_EQ(Delete(u"NOPE"), 0u);
  EXPECT_NE(monitor.Port(u"GR01"), nullptr);
  // A success started the count again: another 600 busy answers report nothing.
  release = false;
  held = false;
  Hold();
  for (int i = 0; i < 600; ++i) ASSERT_EQ(Delete(u"GR01"), 170u);
  // Still the one event from the first round.
  EXPECT_EQ(EventsWithCode(1003).size(), 1u);
}

// The monitor owns its handles in a list in the order of opening. Closing one must remove that
// entry alone and leave the other object at its address, as the caller's handle is that address.
TEST_F(XcvBusy, HandlesJoinAndLeaveTheMonitorsList) {
  HANDLE second = nullptr;
  ASSERT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), nullptr, 0, &second));
  const auto& list = monitor.mon()->XcvList;
  ASSERT_EQ(list.size(), 2u);
  ktr::mon::XcvPortInfo* first = list[0].get();
  ASSERT_EQ(first, h);
  EXPECT_EQ(list[1].get(), second);
  EXPECT_EQ(first->Signature, 0x00005843u);
  // The second handle was opened with a null name, which is kept as an empty text.
  EXPECT_TRUE(static_cast<ktr::mon::XcvPortInfo*>(second)->ObjectName.empty());
  EXPECT_TRUE(monitor.table()->pfnXcvClosePort(second));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get(), first);
}

}  // namespace

namespace {

// Calls the monitor in this process without a spooler, so that registry failures can be injected
// and the port's objects looked at directly.
class XcvDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
    ASSERT_TRUE(monitor.Start());
    ASSERT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), u"", SERVER_ACCESS_ADMINISTER, &h));
  }
  void TearDown() override {
    // Injected failures are lifted before the handle is closed, so they cannot reach the clean-up.
    ClearFaults();
    monitor.table()->pfnXcvClosePort(h);
  }
  // Sends a copy and receives into rec, which afterwards holds the monitor's answer, so a test
  // that needs the sent record again must keep its own copy.
  DWORD Record(const char16_t* command, std::vector<BYTE>& rec) {
    std::vector<BYTE> in = rec;
    DWORD needed = 0;
    return monitor.table()->pfnXcvDataPort(h, command, in.data(), kConfigRecordSize, rec.data(), kConfigRecordSize,
                                           &needed);
  }
  // The name is GR01 for an add as well; tests that go on to add a port replace it.
  std::vector<BYTE> Fill(DWORD operation) {
    std::vector<BYTE> rec(kConfigRecordSize, 0);
    Rec(rec).SetWord(Ofs::Operation, operation);
    Rec(rec).SetWord(Ofs::FillMode, 1);
    Rec(rec).SetWord(Ofs::DetailBase, 1584);
    Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR01");
    EXPECT_EQ(Record(u"SetConfigInitDlg", rec), 0u);
    return rec;
  }
  StaticMonitor monitor;
  HANDLE h = nullptr;
};

TEST_F(XcvDirect, APortKeyThatCannotBeOpenedAnswers1013WithItsDetailCode) {
  std::vector<BYTE> rec = Fill(kOperationConfigure);
  Rec(rec).SetWord(Ofs::TrcSize, 999);
  // From here on, creating or opening a key whose path matches this text fails with error 5.
  FailCreateKey(u"Port\\GR01", 5);
  EXPECT_EQ(Record(u"WrtRegAll", rec), 1013u);
  const std::u16string_view text = Rec(rec).TextView(Ofs::ResultText, Width::ResultText);
  EXPECT_NE(text.find(u"レジストリの異常"), std::u16string_view::npos);
  // 0x66F lies 0x3F above the DetailBase of the record, which is 1584 or 0x630; the 5 is the
  // injected error.
  EXPECT_NE(text.find(u"66F-5"), std::u16string_view::npos);
  // Nothing of the port was written or taken.
  std::u16string t;
  EXPECT_FALSE(ReadText(PortKey(u"GR01"), u"TrcSize", t));
  // The running port must not be ahead of the registry: if the change cannot be stored, it is not
  // taken over either.
  EXPECT_NE(monitor.Port(u"GR01")->Port().TrcSize, 999u);
}

// The row without install values must come first, because the values written by later rows stay in
// the registry.
TEST_F(XcvDirect, VersionLevelsOfTheFill) {
  struct Case {
    const char16_t* version;  // null: no install values at all
    DWORD flags;
    const char16_t* detail;
  };
  const Case cases[] = {
      {nullptr, 0, u"0552-2"},
      {u"V28L00", Status::VersionRead | Status::UpdateRead | Status::NewVersion, nullptr},
      {u"V05L10", Status::VersionRead | Status::UpdateRead, nullptr},
      {u"V00L00", Status::VersionRead | Status::UpdateRead | Status::NewVersion, nullptr},
  };
  const std::u16string key = u"SOFTWARE\\Halvern\\Install\\Quillstream/NX";
  for (const Case& c : cases) {
    if (c.version) {
      SetValue(key, u"VersionLevel", c.version);
      SetValue(key, u"UpdateFromOldVer", 0);
      SetValue(key, u"UpdateLevel", u"U01");
    }
    std::vector<BYTE> rec = Fill(kOperationAdd);
    const std::u16string label = c.version ? c.version : u"none";
    // The flags are compared as a whole, so a flag too many fails as well as one too few.
    EXPECT_EQ(Rec(rec).Word(Ofs::StatusFlags), c.flags) << std::string(label.begin(), label.end());
    const std::u16string_view text = Rec(rec).TextView(Ofs::ResultText, Width::ResultText);
    if (c.detail) {
      EXPECT_NE(text.find(c.detail), std::u16string_view::npos);
      EXPECT_TRUE(Rec(rec).TextView(Ofs::VersionLevel, Width::VersionLevel).empty());
    } else {
      EXPECT_TRUE(text.empty());
      EXPECT_EQ(Rec(rec).TextView(Ofs::VersionLevel, Width::VersionLevel), c.version);
    }
    // Checked in every row, also the one without install values: a missing version must not keep
    // the rest of the record from being filled.
    EXPECT_EQ(Rec(rec).Word(Ofs::PortNumber), 9313u);
    EXPECT_EQ(Rec(rec).Word(Ofs::Msgkind), 0x83u);
  }
}

}  // namespace

namespace {

// The failure comes while the values are being written, when the port is already partly made. List
// and key must both be as before, or the same name could not be added again.
TEST_F(XcvDirect, APortThatCannotBeStoredIsNotLeftInTheList) {
  std::vector<BYTE> rec = Fill(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR20");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.20");
  FailSetValue(u"TrcFile", 5);
  // in is sent twice, first with the fault and then without, so only the fault can explain the
  // different answers.
  std::vector<BYTE> in = rec, out(520, 0);
  DWORD needed = 0;
  EXPECT_EQ(monitor.table()->pfnXcvDataPort(h, u"AddPort", in.data(), kConfigRecordSize, out.data(), 520, &needed),
            1u);
  const std::u16string text(reinterpret_cast<const char16_t*>(out.data()));
  EXPECT_NE(text.find(u"22E-5"), std::u16string::npos);  // 512 + 0x2E, registry error 5
  EXPECT_EQ(monitor.Port(u"GR20"), nullptr);
  EXPECT_FALSE(KeyExists(PortKey(u"GR20")));
  ClearFaults();
  // The second attempt must not meet leftovers of the first, which would answer 183.
  EXPECT_EQ(monitor.table()->pfnXcvDataPort(h, u"AddPort", in.data(), kConfigRecordSize, out.data(), 520, &needed),
            0u);
  EXPECT_NE(monitor.Port(u"GR20"), nullptr);
}

// A port opened through the monitor is in use, so deleting it answers 1 and keeps it. Once it is
// closed, the same request succeeds.
TEST_F(XcvDirect, AnOpenPortIsNotDeleted) {
  HANDLE port = nullptr;
  std::u16string name = u"GR01";
  ASSERT_TRUE(monitor.table()->pfnOpenPort(monitor.mon(), name.data(), &port));
  DWORD needed = 0;
  auto remove = [&] {
    return monitor.table()->pfnXcvDataPort(h, u"DeletePort", reinterpret_cast<PBYTE>(name.data()), 10, nullptr, 0,
                                           &needed);
  };
  EXPECT_EQ(remove(), 1u);
  EXPECT_NE(monitor.Port(u"GR01"), nullptr);
  monitor.table()->pfnClosePort(port);
  EXPECT_EQ(remove(), 0u);
  EXPECT_EQ(monitor.Port(u"GR01"), nullptr);
}

// The working folder holds files the port still needs. A new SpoolDir must bring along the
// changed-address file, the printer's recovery entry and a trace path that was the default one.
TEST_F(XcvDirect, AMovedWorkingFolderTakesTheChangedAddressAndTheDefaultTrace) {
  const std::u16string oldPort = u"C:\\KTR\\COMP\\KTRMON\\GR01";
  ASSERT_EQ(ktr::mon::TextOf(monitor.Port(u"GR01")->Port().TrcFile), oldPort + u"\\KTRTRC.LOG");
  const fs::path changed = ktr::MapWindowsPath(oldPort + u"\\ChangedAddress");
  fs::create_directories(changed.parent_path());
  std::ofstream(changed, std::ios::binary) << "moved";
  ktr::mon::PortInfo* before = monitor.Port(u"GR01");
  // Worked out before the change, because the path depends on the folder and address the port has
  // at this moment.
  const fs::path oldRecovery = ktr::MapWindowsPath(
      ktr::mon::RecoveryFilePath(before, before->Common().SpoolDir, before->Port().IPAddress));
  // Makes sure that the file exists at first, as its absence at the end would otherwise prove
  // nothing.
  ASSERT_TRUE(fs::exists(oldRecovery));
  std::vector<BYTE> rec = Fill(kOperationConfigure);
  Rec(rec).SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\NEWSPOOL");
  EXPECT_EQ(Record(u"WrtRegAll", rec), 0u);
  std::u16string t;
  EXPECT_TRUE(ReadText(CommonKey(), u"SpoolDir", t));
  EXPECT_EQ(t, u"C:\\NEWSPOOL");
  // The port is looked up again after the change instead of relying on the earlier pointer.
  ktr::mon::PortInfo* p = monitor.Port(u"GR01");
  EXPECT_EQ(ktr::mon::TextOf(p->Common().SpoolDir), u"C:\\NEWSPOOL");
  EXPECT_EQ(ktr::mon::TextOf(p->Port().TrcFile), u"C:\\NEWSPOOL\\GR01\\KTRTRC.LOG");
  std::ifstream copied(ktr::MapWindowsPath(u"C:\\NEWSPOOL\\GR01\\ChangedAddress"), std::ios::binary);
  std::string content;
  copied >> content;
  // The content is compared, since an empty file of the right name would not be a copy.
  EXPECT_EQ(content, "moved");
  // The printer's recovery entry moved with the port; the old folder keeps
  // the port's folder with its logs.
  EXPECT_TRUE(fs::exists(ktr::MapWindowsPath(ktr::mon::RecoveryFilePath(p, u"C:\\NEWSPOOL", p->Port().IPAddress))));
  EXPECT_FALSE(fs::exists(oldRecovery));
  EXPECT_TRUE(fs::exists(ktr::MapWindowsPath(oldPort)));
}

// A record sent back just as it was filled must compare equal in every field. A difference between
// filling and comparing would show up here as a write that fails.
TEST_F(XcvDirect, AnUnchangedRecordWritesNothing) {
  std::vector<BYTE> rec = Fill(kOperationConfigure);
  // Any write would fail: an unchanged record must not write at all.
  for (const char16_t* value : {u"TrcSize", u"TrcOn", u"MsgCtl", u"SpoolDir", u"Port Number", u"ResetTime"}) {
    FailSetValue(value, 5);
    // The answer overwrites the buffer it is given, so each round sends a copy of the same filled
    // record.
    std::vector<BYTE> copy = rec;
    EXPECT_EQ(Record(u"WrtRegAll", copy), 0u) << std::string(value, value + 3);
    EXPECT_EQ(Rec(copy).Word(Ofs::ChangeMaskA), 0u);
  }
}

// Fill mode 1 gives the printer's address and leaves the message destination alone; mode 2 clears
// the destination. "gr01" shows that the port is found without regard to case.
TEST_F(XcvDirect, GetDlgItemServerGivesTheAddressOrClearsTheDestination) {
  std::vector<BYTE> rec(kConfigRecordSize, 0);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"gr01");
  Rec(rec).SetWord(Ofs::FillMode, 1);
  Rec(rec).SetWord(Ofs::Operation, kOperationConfigure);
  Rec(rec).SetText(Ofs::MsgAddress, Width::MsgAddress, u"kept");
  EXPECT_EQ(Record(u"GetDlgItemServer", rec), 0u);
  EXPECT_EQ(Rec(rec).TextView(Ofs::PrinterHost, Width::PrinterHost), u"127.0.0.10");
  EXPECT_EQ(Rec(rec).TextView(Ofs::MsgAddress, Width::MsgAddress), u"kept");
  // The record goes on from the first answer, so "kept" is still in it for mode 2 to clear.
  Rec(rec).SetWord(Ofs::FillMode, 2);
  EXPECT_EQ(Record(u"GetDlgItemServer", rec), 0u);
  EXPECT_TRUE(Rec(rec).TextView(Ofs::MsgAddress, Width::MsgAddress).empty());
  Rec(rec).SetWord(Ofs::FillMode, 1);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"NOPE");
  EXPECT_EQ(Record(u"GetDlgItemServer", rec), 1u);

  // Preset to 0xFF, so the zeros afterwards must have been written by the command.
  std::vector<BYTE> kind(2, 0xFF);
  DWORD needed = 0;
  EXPECT_EQ(monitor.table()->pfnXcvDataPort(h, u"ConfigurePort", nullptr, 0, kind.data(), 2, &needed), 0u);
  EXPECT_EQ(kind, (std::vector<BYTE>{0, 0}));
}

}  // namespace

#include "platform/process/process.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace {

using ktr::testing::WaitUntil;

// The same commands from another process: the spooler daemon loads the
// monitor, this test is its client over the spooler's socket.
// What a person adding a port with `ktrprint xcv` is told when the monitor
// refuses the record: the monitor's own reason, naming the field.
TEST(XcvInSpoolerDaemon, KtrprintShowsWhyAPortIsRefused) {
  InstallProduct();
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  // The daemon is a process of its own, so the registry values above must be written before it
  // starts.
  ktr::Process daemon = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(daemon.Valid());
  // Starting the process does not mean that it already answers; the client calls wait until it
  // does.
  ASSERT_TRUE(WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  const std::string monitor = ",XcvMonitor KTR Network GRPort";
  const fs::path dir = ktr::SystemRoot();
  auto ktrprint = [](const std::vector<std::string>& args) {
    return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrprint", args);
  };
  // All zeros apart from the fill mode, which the monitor is expected to treat as a request for a
  // new port's defaults.
  std::vector<BYTE> templ(kConfigRecordSize, 0);
  Rec(templ).SetWord(Ofs::FillMode, 1);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the program reads it.
  std::ofstream(dir / "template.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(templ.data()), static_cast<std::streamsize>(templ.size()));
  ktr::testing::ProgramResult r = ktrprint({"xcv", monitor, "SetConfigInitDlg", (dir / "template.bin").string(),
                                            "--out", "12712", "--out-file", (dir / "port.bin").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string filled = ktr::testing::ReadFile(dir / "port.bin");
  // The output size given on the command line as text must match the size of the record.
  ASSERT_EQ(filled.size(), kConfigRecordSize);

  struct Case {
    std::u16string name, host;
    std::string says;
  } const cases[] = {
      {u"GRPORT1", u"999.1.2.3", "the monitor says: プリンターのアドレス（\"IP Address\"）\"999.1.2.3\" は IP アドレスではありません。"},
      {u"GR..PORT", u"127.0.0.1", "the monitor says: ポート名（\"PortName\"）\"GR..PORT\" は使用できません。"},
      {std::u16string(300, u'P'), u"127.0.0.1", "ポート名は 114 文字以内で指定してください。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<BYTE> rec(filled.begin(), filled.end());
    // Copied raw, so the name of 300 characters fills its field without a terminator. The shorter
    // names end at the zeros already there.
    std::memcpy(rec.data() + Ofs::PortName, c.name.data(), std::min<std::size_t>(c.name.size() * 2, Width::PortName));
    Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, c.host);
    std::ofstream(dir / "bad.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
    r = ktrprint({"xcv", monitor, "AddPort", (dir / "bad.bin").string()});
    EXPECT_EQ(r.exitCode, 1);
    // The first two rows include the words in front of the message, so they also check that the
    // monitor's reason is passed on unchanged. The last row looks only for the rule.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(KeyExists(PortKey(u"GRPORT1")));

  ASSERT_TRUE(ktr::spooler::ShutdownSpooler());
  // Waits until the daemon has ended, so that it does not run on into the next test.
  EXPECT_EQ(daemon.Wait(60000), WAIT_OBJECT_0);
}

// The life of a port as a separate client sees it: defaults fetched, port added, found, deleted
// and no longer found.
TEST(XcvInSpoolerDaemon, AddQueryAndDeleteAPortFromAClient) {
  InstallProduct();
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
  ktr::Process daemon = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(daemon.Valid());
  ASSERT_TRUE(WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));

  std::u16string name = u",XcvMonitor KTR Network GRPort";
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
  HANDLE h = nullptr;
  ASSERT_TRUE(OpenPrinterW(name.data(), &h, &defaults)) << GetLastError();
  auto xcv = [&](const char16_t* command, std::vector<BYTE> in, DWORD outSize) {
    Answer a;
    a.out.assign(outSize, 0);
    EXPECT_TRUE(XcvDataW(h, command, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                         a.out.empty() ? nullptr : a.out.data(), outSize, &a.needed, &a.status));
    return a;
  };
  std::vector<BYTE> rec(kConfigRecordSize, 0);
  Rec(rec).SetWord(Ofs::FillMode, 1);
  Answer filled = xcv(u"SetConfigInitDlg", rec, kConfigRecordSize);
  ASSERT_EQ(filled.status, 0u);
  // The needed size is reported on success as well, not only when the buffer is too short.
  EXPECT_EQ(filled.needed, kConfigRecordSize);
  rec = filled.out;
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR30");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.30");
  EXPECT_EQ(xcv(u"AddPort", rec, 520).status, 0u);
  // The same record again: the name is now taken, which answers 183.
  EXPECT_EQ(xcv(u"AddPort", rec, 520).status, 183u);

  std::vector<BYTE> exists(kPortExistsSize, 0);
  reinterpret_cast<PortExistsRecord*>(exists.data())->SetText(ExistsOfs::PortName, 520, u"GR30");
  Answer e = xcv(u"PortExists", exists, kPortExistsSize);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(reinterpret_cast<const PortExistsRecord*>(e.out.data())->Word(ExistsOfs::Exists), 1u);

  Answer s = xcv(u"GetXcvStatus", std::vector<BYTE>(516, 0), 516);
  EXPECT_EQ(s.status, 0u);
  // The mask keeps the version byte 0x16 and the full-answer bit 0x00080000; the flags that depend
  // on the system are left out.
  EXPECT_EQ(reinterpret_cast<const XcvStatusInfo*>(s.out.data())->Word(StatusOfs::Flags) & 0xFF080000u,
            0x16080000u);

  std::u16string port = u"GR30";
  std::vector<BYTE> del(reinterpret_cast<const BYTE*>(port.c_str()),
                        reinterpret_cast<const BYTE*>(port.c_str()) + (port.size() + 1) * 2);
  // DeletePort needs no output buffer, so a size of 0 is accepted here.
  EXPECT_EQ(xcv(u"DeletePort", del, 0).status, 0u);
  // The request is the same as before, so only the deletion can have changed the answer.
  e = xcv(u"PortExists", exists, kPortExistsSize);
  EXPECT_EQ(reinterpret_cast<const PortExistsRecord*>(e.out.data())->Word(ExistsOfs::Exists), 0u);
  ClosePrinter(h);

  ASSERT_TRUE(ktr::spooler::ShutdownSpooler());
  EXPECT_EQ(daemon.Wait(60000), WAIT_OBJECT_0);
  // The daemon has to end by itself with 0 after the shutdown request, not merely disappear.
  EXPECT_EQ(daemon.ExitCode(), 0u);
  // The port added through the daemon stayed in the registry until deleted.
  EXPECT_FALSE(KeyExists(PortKey(u"GR30")));
}

}  // namespace

namespace {

// The values are chosen at the edges of the fill: a time of 0 outside its range, a folder over the
// byte limit, and a value of 300 characters (602 bytes) that does not fit the 520-byte buffer.
TEST_F(XcvDirect, AddFillTakesTheCommonValuesAsTheyStand) {
  SetValue(CommonKey(), u"Auto Continue Time", u"0");
  SetValue(CommonKey(), u"ResetTime", u"10");
  SetValue(CommonKey(), u"LogDir", std::u16string(250, u'd'));  // 502 bytes: over the 494 the record takes
  SetValue(CommonKey(), u"ClusterServerName", std::u16string(300, u'c'));  // too long to enumerate: passed over
  SetValue(CommonKey(), u"LogOn", 1);
  std::vector<BYTE> rec = Fill(kOperationAdd);
  EXPECT_EQ(Rec(rec).Word(Ofs::AutoContinueTime), 300u);
  EXPECT_EQ(Rec(rec).Word(Ofs::ResetTime), 10u);  // not limited here: the port's reader limits it
  EXPECT_TRUE(Rec(rec).TextView(Ofs::LogDir, Width::LogDir).empty());
  // Shows that the value too long to read did not keep LogOn from being found.
  EXPECT_EQ(Rec(rec).Word(Ofs::LogOn), 1u);
  EXPECT_EQ(Rec(rec).TextView(Ofs::FormChk, Width::FormChk),
            u"A3,A4,B5,B4,A4 Small,A5,B4 (ISO),B4 (JIS),B5 (JIS),Letter,Letter Small,Legal");
  // The Common key names no folder here, so the default one is filled in.
  EXPECT_EQ(Rec(rec).TextView(Ofs::SpoolDir, Width::SpoolDir), u"C:\\KTR\\COMP\\KTRMON");
}

// Goes through the fill modes with marked start values (1, 2 and "X"), so a field that was not
// filled can be told from one that was.
TEST_F(XcvDirect, PartialFillsByMode) {
  SetValue(PortKey(u"GR01"), u"Port Number", u"9700");
  // The port's own number was written after the monitor had started. The handle is closed and the
  // monitor restarted so that the port takes up the number and its override.
  monitor.table()->pfnXcvClosePort(h);
  monitor.Stop();
  ASSERT_TRUE(monitor.Start());
  ASSERT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), u"", SERVER_ACCESS_ADMINISTER, &h));
  // Written after the restart, so the fill can only get these values by reading the key, not from
  // the running port.
  SetValue(CommonKey(), u"SpoolDir", u"C:\\SPOOL");
  SetValue(CommonKey(), u"Port Number", u"9400");
  SetValue(CommonKey(), u"ResetTime", u"120");
  struct Case {
    DWORD mode, operation;
    DWORD portNumber, resetTime;
    std::u16string spoolDir;
  };
  // In mode 2 the add takes the Common number 9400, while the configure of GR01 keeps 9700 from
  // the port's key. Both take the reset time 120, which the port does not override.
  const Case cases[] = {
      {2, kOperationAdd, 9400, 120, u"C:\\SPOOL"},
      {2, kOperationConfigure, 9700, 120, u"C:\\SPOOL"},  // the port key's number stays
      {3, kOperationConfigure, 1, 2, u"C:\\SPOOL"},       // numbers untouched
      {4, kOperationAdd, 1, 2, u"C:\\KTR\\COMP\\KTRMON"},
      {7, kOperationAdd, 1, 2, u"X"},  // nothing filled
  };
  for (const Case& c : cases) {
    std::vector<BYTE> rec(kConfigRecordSize, 0);
    Rec(rec).SetWord(Ofs::Operation, c.operation);
    Rec(rec).SetWord(Ofs::FillMode, c.mode);
    Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR01");
    Rec(rec).SetWord(Ofs::PortNumber, 1);
    Rec(rec).SetWord(Ofs::ResetTime, 2);
    Rec(rec).SetText(Ofs::SpoolDir, Width::SpoolDir, u"X");
    // The unknown mode 7 is no error either: the record comes back with its start values.
    EXPECT_EQ(Record(u"SetConfigInitDlg", rec), 0u) << c.mode;
    EXPECT_EQ(Rec(rec).Word(Ofs::PortNumber), c.portNumber) << c.mode << "/" << c.operation;
    EXPECT_EQ(Rec(rec).Word(Ofs::ResetTime), c.resetTime) << c.mode << "/" << c.operation;
    EXPECT_EQ(Rec(rec).TextView(Ofs::SpoolDir, Width::SpoolDir), c.spoolDir) << c.mode << "/" << c.operation;
  }
}

}  // namespace

namespace {

// The port number is shared through the Common key, so adding a port with 9800 changes it for the
// running GR01 too, which has none of its own.
TEST_F(XcvDirect, ANewPortsNumberGoesToCommonAndToEveryPortWithoutItsOwn) {
  std::vector<BYTE> rec = Fill(kOperationAdd);
  Rec(rec).SetText(Ofs::PortName, Width::PortName, u"GR21");
  Rec(rec).SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.21");
  Rec(rec).SetWord(Ofs::PortNumber, 9800);
  std::vector<BYTE> out(520, 0);
  DWORD needed = 0;
  ASSERT_EQ(monitor.table()->pfnXcvDataPort(h, u"AddPort", rec.data(), kConfigRecordSize, out.data(), 520, &needed),
            0u);
  std::u16string t;
  EXPECT_TRUE(ReadText(CommonKey(), u"Port Number", t));
  EXPECT_EQ(t, u"9800");
  EXPECT_EQ(monitor.Port(u"GR01")->Common().PortNumber, 9800u);
  EXPECT_EQ(monitor.Port(u"GR21")->Common().PortNumber, 9800u);
}

// The saved changed address is dropped in two cases: when ChgPrtValid changes, or when the tool
// sets the delete bit. Any other write of the record must leave the file alone.
TEST_F(XcvDirect, TheChangedAddressGoesWithANewValidityOrWhenTheToolAsks) {
  const fs::path file = ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\GR01\\ChangedAddress");
  struct Case {
    const char* what;
    bool validity, toolBit;
    bool gone;
  };
  const Case cases[] = {{"unchanged", false, false, false},
                        {"validity changed", true, false, true},
                        {"tool's bit", false, true, true}};
  for (const Case& c : cases) {
    // The file is made anew in each round, as the round before may have deleted it.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "x";
    std::vector<BYTE> rec = Fill(kOperationConfigure);
    // Switches between 1 and 2 from the current value, so the record differs from the port
    // whatever the port holds.
    if (c.validity) Rec(rec).SetWord(Ofs::ChgPrtValid, Rec(rec).Word(Ofs::ChgPrtValid) == 1 ? 2 : 1);
    // The bit must survive the comparison of the record, which adds its own marks to those already
    // there.
    if (c.toolBit) Rec(rec).SetWord(Ofs::ChangeMaskB, MaskB::DeleteChangedAddress);
    EXPECT_EQ(Record(u"WrtRegAll", rec), 0u) << c.what;
    // Compares "no longer there" with the expectation, so one line serves the rows that keep the
    // file and those that lose it.
    EXPECT_EQ(!fs::exists(file), c.gone) << c.what;
  }
}

}  // namespace

namespace {

// Covers both orders: a is closed while the monitor runs, b only after it has stopped, when the
// monitor's list of handles is already gone.
TEST(XcvShutdown, HandlesLeftOpenGoWithTheMonitor) {
  InstallProduct();
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  // Fetched before the shutdown, since the last call needs the function after the monitor has
  // stopped.
  const MONITOR2* table = monitor.table();
  HANDLE a = nullptr, b = nullptr;
  ASSERT_TRUE(table->pfnXcvOpenPort(monitor.mon(), u"", 0, &a));
  ASSERT_TRUE(table->pfnXcvOpenPort(monitor.mon(), u"", 0, &b));
  EXPECT_TRUE(table->pfnXcvClosePort(a));
  monitor.Stop();
  // The spooler closing a handle after the shutdown touches nothing.
  EXPECT_TRUE(table->pfnXcvClosePort(b));
}

}  // namespace

namespace {

// With a server name in the record the question goes to that server's spooler. If it cannot be
// reached, the status is 1 and the record has the error code, so a failure is not mistaken for "no
// such port".
TEST_F(XcvInSpooler, PortExistsOfAnotherServerReportsTheFailedStep) {
  std::vector<BYTE> in(kPortExistsSize, 0);
  auto* r = reinterpret_cast<PortExistsRecord*>(in.data());
  r->SetText(ExistsOfs::ServerName, 520, u"\\\\no-such-server");
  r->SetText(ExistsOfs::PortName, 520, u"GR01");
  Answer a = Xcv(u"PortExists", in, kPortExistsSize);
  EXPECT_EQ(a.status, 1u);
  const auto* o = reinterpret_cast<const PortExistsRecord*>(a.out.data());
  EXPECT_NE(o->Word(ExistsOfs::Error), 0u);
  // Exists must stay 0, for a tool that reads only this field.
  EXPECT_EQ(o->Word(ExistsOfs::Exists), 0u);
}

TEST(XcvCluster, AClusteredSpoolerIsReportedInTheStatus) {
  InstallProduct();
  // The argument FALSE is the only difference from the other monitor tests, and the Cluster flag
  // has to follow from it. The test through the spooler's engine expects the flag to be clear.
  StaticMonitor monitor(FALSE);
  ASSERT_TRUE(monitor.Start());
  HANDLE h = nullptr;
  ASSERT_TRUE(monitor.table()->pfnXcvOpenPort(monitor.mon(), u"", 0, &h));
  std::vector<BYTE> in(516, 0), out(516, 0);
  DWORD needed = 0;
  ASSERT_EQ(monitor.table()->pfnXcvDataPort(h, u"GetXcvStatus", in.data(), 516, out.data(), 516, &needed), 0u);
  EXPECT_TRUE(reinterpret_cast<const XcvStatusInfo*>(out.data())->Word(StatusOfs::Flags) & XcvFlag::Cluster);
  monitor.table()->pfnXcvClosePort(h);
}

}  // namespace
