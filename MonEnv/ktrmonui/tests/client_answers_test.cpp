// The port functions and the XcvData client over a scripted monitor, on
// the manual clock: each answer a monitor may give (busy, refused, an
// error of its own, a failed call), what is then sent, shown and returned,
// and how long the user is kept waiting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>

#include "MonEnv/ktrmonui/entry.h"
#include "MonEnv/ktrmonui/pages/operation_page.h"
#include "MonEnv/ktrmonui/port_info_page.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "MonEnv/ktrmonui/tests/scripted_spooler.h"
#include "MonEnv/ktrmonui/tests/test_boxes.h"
#include "MonEnv/ktrmonui/xcv_client.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"

// An allocation of this many bytes through the nothrow form fails while
// set: the client's blocks when memory is short.
namespace {
// Zero switches the fault off. The value must go back to 0 right after the call under test, since
// the replaced operator below reads it for the whole program.
std::size_t g_failNothrowSize = 0;
}
// This replaces the global nothrow form for the whole test program. The throwing form stays as it
// is, so strings, vectors and the test framework keep their memory while the fault is on.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The size must match exactly: it is no limit, so larger and smaller blocks are still given out.
  if (g_failNothrowSize != 0 && size == g_failNothrowSize) return nullptr;
  try {
    // The block comes from the ordinary form, so the ordinary delete can free it. That form throws
    // when memory is short, and an exception leaving this noexcept function would end the program,
    // hence the catch that turns it into null.
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace ktrmonui {
namespace {

using test::RecordingBoxes;
using test::RecordingSheet;
using test::ScriptedSpooler;
using test::XcvAnswer;
using namespace PortInfo;

constexpr char kRegistryText[] =
    "処理中に異常が発生しました。レジストリの異常が考えられます。\n当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
    "（詳細コード：615-5）";
constexpr char kNameInUse[] = "このポート名は、既に使用されています。\n有効な新しいポート名を入力してください。";

// The box text expected for an error of the call itself. The cases that stay busy to the end
// expect it too, with the busy code as its number.
std::string Spooler(int error) { return Format(Text::kSpooler, error); }

// The call goes through and the monitor reports this status. In CallFails it is the other way
// round: the status stays 0 and the error belongs to the call, so a client that looks at the
// status alone would take it for success.
XcvAnswer Status(DWORD status) { return {status, 0, {}}; }
XcvAnswer CallFails(DWORD error) { return {0, error, {}}; }
// A status with a text in the output (the 520-byte text of "AddPort").
XcvAnswer StatusWithText(DWORD status, std::u16string text) {
  // The text is captured by value because the lambda runs later, when the scripted monitor
  // answers. The output is zeroed first, which gives the copied text its terminator. The size is
  // not compared, so the text must be shorter than the output.
  return {status, 0, [text](BYTE* out, DWORD size) {
            std::memset(out, 0, size);
            std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
          }};
}
std::vector<XcvAnswer> Repeat(XcvAnswer a, std::size_t n) { return std::vector<XcvAnswer>(n, a); }
// The list is taken by value, so the caller's own list is not changed. Five busy answers and a
// closing 0 make a script of six, answered in that order.
std::vector<XcvAnswer> Then(std::vector<XcvAnswer> first, XcvAnswer last) {
  first.push_back(last);
  return first;
}

// A monitor's record of an existing port, as "SetConfigInitDlg" mode 1
// returns it.
XcvAnswer ExistingRecord() {
  // The mode is read from the output block itself, so the answer depends on the client handing in
  // its record there as well. With another mode the block is left as it came, which lets the same
  // script serve a new port with its defaults.
  return {0, 0, [](BYTE* out, DWORD size) {
            auto* rec = reinterpret_cast<xcv::PortConfigRecord*>(out);
            if (size >= xcv::kConfigRecordOldSize && rec->Word(Ofs::FillMode) == 1) {
              rec->SetText(Ofs::IPv4Address, Width::IPv4Address, u"127.0.0.14");
              rec->SetWord(Ofs::LogicalPrint, 5);
              rec->SetText(Ofs::SpoolDir, Width::SpoolDir, u"C:\\KTR\\work");
              rec->SetWord(Ofs::ResetTime, 300);
              rec->SetWord(Ofs::PortNumber, 9313);
            }
            // A block of the old size keeps its address in IPv4Address alone. Just the full size
            // gets a printer host too, and with a different address, so a test can tell which
            // field was used.
            if (size == xcv::kConfigRecordSize && rec->Word(Ofs::FillMode) == 1)
              rec->SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.15");
          }};
}

// The record a call carried (zero beyond what was sent).
xcv::PortConfigRecord Sent(const test::XcvCallSeen& call) {
  xcv::PortConfigRecord rec{};
  // The smaller of the two sizes is copied, so a short record is not read past its end. After a
  // send of 12160 bytes the rest of the record keeps the zeros from its initialisation.
  std::memcpy(rec.Bytes, call.in.data(), std::min(call.in.size(), sizeof rec.Bytes));
  return rec;
}

// The sheet: the user names a new port and presses OK.
int NamingSheet(HWND, PortUiRecord& rec) {
  rec.SetText(Ofs::PortName, Width::PortName, u"GRPORT01");
  // A fill mode other than 0 together with the return value 1 is how the sheets in these tests
  // report a finished OK. PortInfoRun::Run below derives its own return value from the same word.
  rec.SetWord(Ofs::FillMode, 1);
  return 1;
}

TEST(PortFunctionAnswers, AddPortByTheMonitorsAnswer) {
  struct Case {
    const char* what;
    std::vector<XcvAnswer> answers;
    BOOL result;
    DWORD error;
    std::vector<std::string> boxes;
    std::size_t sends;
    // There is one wait between two sends, so the waits are the sends less one: six sends give 200
    // + 5 * 100 = 700 ms.
    ULONGLONG slept;  // with the 200 ms before OpenPrinter
  };
  // Status 183 is handed on as the last error without a box, so the caller learns of it there. The
  // other failures have been shown to the user already and come back as ERROR_CANCELLED. The
  // endless case has a single busy answer in its script and relies on that answer being repeated;
  // no wait follows the last try.
  const Case cases[] = {
      {"added", {Status(0)}, TRUE, 0, {}, 1, 200},
      {"refused on this computer", {Status(87)}, FALSE, ERROR_CANCELLED, {Text::kPrintServer}, 1, 200},
      {"the port exists", {Status(183)}, FALSE, 183, {}, 1, 200},
      {"busy five times", Then(Repeat(Status(170), 5), Status(0)), TRUE, 0, {}, 6, 700},
      {"the monitor's own error", {StatusWithText(1013, u"ポートを登録できませんでした。")}, FALSE, ERROR_CANCELLED,
       {"ポートを登録できませんでした。"}, 1, 200},
      {"the call fails", {CallFails(1722)}, FALSE, ERROR_CANCELLED, {Spooler(1722)}, 1, 200},
      // Never for ever: the bound ends it as a failure of the spooler.
      {"busy without end", {Status(170)}, FALSE, ERROR_CANCELLED, {Spooler(170)}, kBusyRetries,
       200 + (kBusyRetries - 1) * kBusyRetryMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    // The clock is declared first, so it outlives the object that puts it in place. Both must
    // exist before the function runs, or the waits would not be counted in Slept.
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"AddPort"] = c.answers;
    RecordingBoxes boxes;
    // It starts as null so that the failing cases can show that nothing was stored through the
    // pointer.
    char16_t* added = nullptr;
    // The successful cases expect 0 as the last error, so an error left by the case before has to
    // be cleared.
    SetLastError(0);
    EXPECT_EQ(AddPortUI(nullptr, nullptr, u"KTR Network GRPort", &added, &NamingSheet, boxes), c.result);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(boxes.Texts(), c.boxes);
    EXPECT_EQ(clock.Slept(), c.slept);
    const auto sends = spooler.Of(u"AddPort");
    // This ends the test on a mismatch, because the lines below index the first send.
    ASSERT_EQ(sends.size(), c.sends);
    EXPECT_EQ(sends[0].in.size(), xcv::kConfigRecordSize);
    EXPECT_EQ(sends[0].outSize, 520u);
    EXPECT_EQ(spooler.opened, std::vector<std::u16string>{u",XcvMonitor KTR Network GRPort"});
    // The scripted monitor hands out its own address as the handle. A list with exactly that one
    // entry shows that the handle was closed, and closed once, on the failing paths too.
    EXPECT_EQ(spooler.closed, std::vector<HANDLE>{&spooler});
    if (c.result) {
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(std::u16string(added), u"GRPORT01");
    } else {
      EXPECT_EQ(added, nullptr);
    }
    // The name is a malloc block that passes to the caller, who frees it. On failure the pointer
    // is null, which free accepts.
    std::free(added);
  }
}

TEST(PortFunctionAnswers, ConfigurePortByTheMonitorsAnswer) {
  struct Case {
    const char* what;
    XcvAnswer answer;
    BOOL result;
    std::vector<std::string> boxes;
    bool sheetRan;
  };
  // Just the low byte of the two-byte answer is written. The kind comes out as 2 because the high
  // byte is expected to be zero before the call.
  const XcvAnswer lanOption{0, 0, [](BYTE* out, DWORD) { out[0] = 2; }};
  const Case cases[] = {
      {"the kind", lanOption, TRUE, {}, true},
      {"refused on this computer", Status(87), FALSE, {Text::kPrintServer}, false},
      {"another error", Status(5), FALSE,
       {"表示情報獲得処理中に異常が発生しました。\n当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
        "（詳細コード：901-5）"},
       false},
      {"the call fails", CallFails(1722), FALSE, {Spooler(1722)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"ConfigurePort"] = {c.answer};
    RecordingBoxes boxes;
    // No case yields 0xFFFF as a kind, so it cannot be mistaken for one that the sheet was given.
    WORD kind = 0xFFFF;
    bool ran = false;
    // The kind is taken inside the sheet, which shows that the monitor's answer is in the record
    // before the sheet starts. With a refusal or a failed call the sheet must not start at all.
    SheetRunner sheet = [&](HWND, PortUiRecord& rec) {
      ran = true;
      kind = rec.KindWord();
      rec.SetWord(Ofs::FillMode, 1);
      return 1;
    };
    EXPECT_EQ(ConfigurePortUI(nullptr, nullptr, u"LANPORT1", sheet, boxes), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    }
    EXPECT_EQ(boxes.Texts(), c.boxes);
    EXPECT_EQ(ran, c.sheetRan);
    if (ran) {
      EXPECT_EQ(kind, 2);
    }
    const auto sent = spooler.Of(u"ConfigurePort");
    ASSERT_EQ(sent.size(), 1u);
    // The question has no input: the port is known from the handle, which was opened under its
    // name. The answer is a single WORD.
    EXPECT_TRUE(sent[0].in.empty());
    EXPECT_EQ(sent[0].outSize, 2u);
    // Configuring opens the port itself, while adding opens the monitor, since the new port does
    // not exist yet.
    EXPECT_EQ(spooler.opened, std::vector<std::u16string>{u",XcvPort LANPORT1"});
    EXPECT_EQ(spooler.closed, std::vector<HANDLE>{&spooler});
  }
}

TEST(PortFunctionAnswers, DeletePortWaitsOutABusyMonitorAndSendsNoOutput) {
  struct Case {
    const char* what;
    std::vector<XcvAnswer> answers;
    BOOL result;
    DWORD error;
    std::size_t sends;
    ULONGLONG slept;  // with the 200 ms after OpenPrinter
  };
  // Three busy answers cost three waits, 200 + 3 * 100 = 500 ms. Both a status and a failed call
  // come back unchanged as the last error: status 1 gives 1, and a call that fails with 1801 gives
  // 1801.
  const Case cases[] = {
      {"deleted", {Status(0)}, TRUE, 0, 1, 200},
      {"busy three times", Then(Repeat(Status(170), 3), Status(0)), TRUE, 0, 4, 500},
      {"in use", {Status(1)}, FALSE, 1, 1, 200},
      {"the call fails", {CallFails(1801)}, FALSE, 1801, 1, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"DeletePort"] = c.answers;
    RecordingBoxes boxes;
    SetLastError(0);
    EXPECT_EQ(DeletePortUI(nullptr, nullptr, u"GRPORT01", boxes), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Deleting tells its failures through the last error alone. For the same failed call, adding
    // and configuring show a box and return ERROR_CANCELLED.
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(clock.Slept(), c.slept);
    const auto sent = spooler.Of(u"DeletePort");
    ASSERT_EQ(sent.size(), c.sends);
    // The length 9 is given explicitly to take in the terminator after the eight characters, so 18
    // bytes are compared. Without it the comparison would miss a name sent without its end.
    const std::u16string name(u"GRPORT01", 9);  // with its terminator
    EXPECT_EQ(sent[0].in, std::vector<BYTE>(reinterpret_cast<const BYTE*>(name.data()),
                                            reinterpret_cast<const BYTE*>(name.data() + name.size())));
    // The null pointer is checked apart from the size, because a size of 0 could also come with a
    // pointer to a buffer.
    EXPECT_TRUE(sent[0].outNull);
    EXPECT_EQ(sent[0].outSize, 0u);
    EXPECT_EQ(spooler.closed, std::vector<HANDLE>{&spooler});
  }
}

// The port kind the sheet gets from the monitor's name (a name the UI does
// not know: the GR kind's 0).
TEST(PortFunctionAnswers, AddPortTakesTheKindFromTheMonitorsName) {
  const std::pair<const char16_t*, WORD> cases[] = {
      {u"KTR Network GRPort", 0},      {u"KTR Network Port", 1},        {u"KTR/MW LanOption Port", 2},
      {u"KTR/MW Local Port", 3},       {u"KTR/MW Network ESCPPort", 4}, {u"KTR Network Printer", 0},
  };
  for (const auto& [monitor, kind] : cases) {
    SCOPED_TRACE(ktr::WideToUtf8(monitor));
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    // Nothing is scripted here, so the handshake and "AddPort" get the scripted monitor's own
    // default answers, and these let the function succeed.
    ScriptedSpooler spooler;
    RecordingBoxes boxes;
    // The first and last names give kind 0, so the start value must differ from 0 to show that the
    // sheet really ran.
    WORD seen = 0xFFFF;
    SheetRunner sheet = [&](HWND h, PortUiRecord& rec) {
      seen = rec.KindWord();
      return NamingSheet(h, rec);
    };
    // The pointer for the added name is null here: a caller that does not want the name back still
    // gets its port.
    EXPECT_TRUE(AddPortUI(nullptr, nullptr, monitor, nullptr, sheet, boxes)) << GetLastError();
    EXPECT_EQ(seen, kind);
    EXPECT_EQ(spooler.opened, std::vector<std::u16string>{u",XcvMonitor " + std::u16string(monitor)});
    EXPECT_EQ(spooler.closed, std::vector<HANDLE>{&spooler});
  }
}

// A monitor whose status answer names no computer: the function stops with
// the network message and its detail, shows no sheet, and gives the handle
// back.
TEST(PortFunctionAnswers, AStatusAnswerWithoutAHostName) {
  // The functions share this message and differ in the detail alone: 700 for adding, 710 for
  // deleting and 720 for configuring, each followed by 0 because no error code is behind it.
  const std::string network =
      "表示情報獲得処理中に異常が発生しました。ネットワーク環境の異常が考えられます。\n"
      "ネットワーク環境を修復した後、処理を再開してください。\n"
      "繰り返し同じ異常が発生する場合は、当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
      "（詳細コード：";
  struct Case {
    const char* what;
    // The functions take different arguments, so each is wrapped to the same shape. DeletePortUI
    // has no sheet, and its wrapper drops that argument.
    std::function<BOOL(Boxes&, const SheetRunner&)> run;
    std::string box;
  };
  const Case cases[] = {
      {"AddPortUI",
       [](Boxes& b, const SheetRunner& s) { return AddPortUI(nullptr, nullptr, u"KTR Network GRPort", nullptr, s, b); },
       network + "700-0）"},
      {"ConfigurePortUI",
       [](Boxes& b, const SheetRunner& s) { return ConfigurePortUI(nullptr, nullptr, u"GRPORT01", s, b); },
       network + "720-0）"},
      {"DeletePortUI", [](Boxes& b, const SheetRunner&) { return DeletePortUI(nullptr, nullptr, u"GRPORT01", b); },
       network + "710-0）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    // The default status answer takes its computer name from this field. Emptying it leaves the
    // call and its status successful, so the missing name is the one thing wrong.
    spooler.host.clear();
    RecordingBoxes boxes;
    bool ran = false;
    SheetRunner sheet = [&](HWND h, PortUiRecord& rec) {
      ran = true;
      return NamingSheet(h, rec);
    };
    SetLastError(0);
    EXPECT_FALSE(c.run(boxes, sheet));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.box});
    EXPECT_FALSE(ran);
    // The handshake must be the single command sent. Any further one would mean that the function
    // went on with a monitor it could not place.
    std::vector<std::u16string> sent;
    for (const auto& call : spooler.calls) sent.push_back(call.command);
    EXPECT_EQ(sent, std::vector<std::u16string>{u"GetXcvStatus"});
    EXPECT_EQ(spooler.closed, std::vector<HANDLE>{&spooler});
  }
}

// A monitor of version 0x16 on the computer "HOST1".
StatusAsker Host1Monitor() {
  // The version stands in the top byte of the flags word, so 0x16 is written as 0x16000000.
  // Returning true says that the call went through, and the status of 0 says that the monitor
  // answered it.
  return [](DWORD& status, xcv::XcvStatusInfo& answer) {
    answer = {};
    answer.SetWord(xcv::StatusOfs::Flags, 0x16000000);
    answer.SetText(xcv::StatusOfs::HostName, xcv::kHostNameWidth, u"HOST1");
    status = 0;
    return true;
  };
}

TEST(StatusHandshake, AFailedLocalHostNameIsToldWithItsDetail) {
  const std::string network =
      "表示情報獲得処理中に異常が発生しました。ネットワーク環境の異常が考えられます。\n"
      "ネットワーク環境を修復した後、処理を再開してください。\n"
      "繰り返し同じ異常が発生する場合は、当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n"
      "（詳細コード：";
  struct Case {
    PortFunction function;
    const char16_t* server;
    DWORD result;
    int asked;
    std::string box;
  };
  // The detail joins the function's number and the error of the host name source. These numbers,
  // 701 and 721, are one above those for a monitor that gives no name, so the two causes can be
  // told apart.
  const Case cases[] = {
      {PortFunction::Add, u"\\\\PRTSV", ERROR_CANCELLED, 1, network + "701-10093）"},
      {PortFunction::Configure, u"\\\\PRTSV", ERROR_CANCELLED, 1, network + "721-10093）"},
      // Without a server name, and for DeletePortUI, it is not read.
      {PortFunction::Add, nullptr, 0, 0, ""},
      {PortFunction::Delete, u"\\\\PRTSV", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.function) << (c.server ? " with a server" : ""));
    RecordingBoxes boxes;
    PortUiRecord rec;
    int asked = 0;
    // The source counts its calls, so a case can show that the name was not asked for at all,
    // which the result alone would not reveal.
    HostNameSource failing = [&](std::u16string&, int& error) {
      ++asked;
      error = 10093;
      return false;
    };
    EXPECT_EQ(StatusHandshake(c.function, c.server, rec, Host1Monitor(), boxes, failing), c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(boxes.Texts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    // A handshake that fails must leave no flags behind in the record. For the successful cases
    // the flags are not looked at here.
    if (c.result) {
      EXPECT_EQ(rec.UiFlags(), 0u);
    }
  }
}

// A monitor that predates "GetXcvStatus" cannot name its computer: on a
// server it is another computer than this one, and a failed local host
// name is still told.
TEST(StatusHandshake, AMonitorWithoutTheHandshakeOnAServer) {
  struct Case {
    const char16_t* server;
    bool hostKnown;
    DWORD result;
    DWORD flags;
    std::size_t boxes;
  };
  // The middle case differs from the first in the local name alone: the monitor counts as remote
  // when that name can be read, and the handshake fails with a box when it cannot. Without a
  // server no flag is set.
  const Case cases[] = {
      {u"\\\\PRTSV", true, 0, UiFlag::RemoteMonitor, 0},
      {u"\\\\PRTSV", false, ERROR_CANCELLED, 0, 1},
      {nullptr, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.server ? "server" : "local") << " host known " << c.hostKnown);
    RecordingBoxes boxes;
    PortUiRecord rec;
    StatusAsker old = [](DWORD& status, xcv::XcvStatusInfo& answer) {
      answer = {};
      answer.SetWord(xcv::StatusOfs::Flags, 0x16000000);  // as sent: not answered
      status = 87;
      return true;
    };
    // The name is filled in even when the source reports failure, so the handshake has to go by
    // the return value and not by whether there is a name.
    HostNameSource here = [&](std::u16string& name, int& error) {
      name = u"HOST1";
      error = c.hostKnown ? 0 : 10093;
      return c.hostKnown;
    };
    EXPECT_EQ(StatusHandshake(PortFunction::Configure, c.server, rec, old, boxes, here), c.result);
    EXPECT_EQ(rec.UiFlags(), c.flags);
    // The block still holds 0x16000000 when status 87 comes back. A version of 0 shows that this
    // leftover is not taken for an answer.
    EXPECT_EQ(rec.monitorVersion, 0u);
    EXPECT_EQ(boxes.shown.size(), c.boxes);
  }
}

// The port information page of a port as the sheet runs it, over the
// scripted monitor: created, then OK.
struct PortInfoRun {
  // The boxes are held by reference and must outlive the run. The port function gets the same
  // object, so its boxes and those of the page end up in one list, in order.
  explicit PortInfoRun(RecordingBoxes& b) : boxes(b) {}
  RecordingBoxes& boxes;
  RecordingSheet sheet;
  // What the user does between the creation of the page and OK. The default changes nothing.
  std::function<void(PortInfoPage&)> user = [](PortInfoPage&) {};
  int Run(HWND, PortUiRecord& rec) {
    // The layout is chosen from the record as the port function prepared it, and it is used
    // without a check, so the record must be one for which ChooseSheet has a layout.
    const auto layout = ChooseSheet(rec);
    PortInfoPage page(PageEnv{rec, boxes, sheet, layout->templates[0]}, kPortInfoPage);
    sheet.created[kPortInfoPage] = true;
    if (!page.Create()) return 0;
    user(page);
    if (!page.Ok()) return 0;
    // An accepted OK alone is not enough: the fill mode decides whether the sheet reports a result
    // to the port function.
    return rec.Word(Ofs::FillMode) != 0 ? 1 : 0;
  }
  SheetRunner Runner() {
    // The runner keeps a pointer to this object, so the object has to live until the port function
    // has returned.
    return [this](HWND parent, PortUiRecord& rec) { return Run(parent, rec); };
  }
};

TEST(XcvClientAnswers, RecordsTravelInTheSizeOfTheMonitorsVersion) {
  struct Case {
    const char* what;
    XcvAnswer status;
    DWORD size;
  };
  const XcvAnswer v14{0, 0, [](BYTE* out, DWORD) {
                        auto* info = reinterpret_cast<xcv::XcvStatusInfo*>(out);
                        info->SetWord(xcv::StatusOfs::Flags, 0x14000000);
                        info->SetText(xcv::StatusOfs::HostName, xcv::kHostNameWidth, u"HOST1");
                      }};
  // A monitor without the handshake gives no version, yet gets the full record of 12712 bytes. The
  // old size of 12160 is kept for a monitor that states version 0x14.
  const Case cases[] = {
      {"version 0x14000000", v14, static_cast<DWORD>(xcv::kConfigRecordOldSize)},
      {"a monitor without the handshake", Status(87), static_cast<DWORD>(xcv::kConfigRecordSize)},
      {"version 0x16000000", {}, static_cast<DWORD>(xcv::kConfigRecordSize)},
  };
  static_assert(xcv::kConfigRecordOldSize == 12160 && xcv::kConfigRecordSize == 12712);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    // The last case has an empty answer, and scripting it would replace the default status answer
    // with a blank one. Leaving the script alone lets the scripted monitor state its own version.
    if (c.status.fill || c.status.status) spooler.script[u"GetXcvStatus"] = {c.status};
    // One script serves both runs below: the existing port asks with mode 1 and gets the record
    // filled, while the new port's record is left with its defaults.
    spooler.script[u"SetConfigInitDlg"] = {ExistingRecord()};
    RecordingBoxes boxes;
    // An existing port: its record, the current values on OK and the write.
    PortInfoRun configure(boxes);
    configure.user = [](PortInfoPage& page) { page.Ctl()[PrinterList].index = 1; };
    ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRPORT01", configure.Runner(), boxes)) << GetLastError();
    EXPECT_EQ(configure.sheet.foregrounds, 1);
    EXPECT_EQ(configure.sheet.shows, 1);
    // A new port: the defaults, then "AddPort".
    PortInfoRun add(boxes);
    add.user = [](PortInfoPage& page) {
      page.Ctl()[NameEdit].text = u"GRPORT02";
      // The version decides which address field is active, so the text goes to whichever the page
      // offers. The check at the end of the loop looks for it in the matching record field.
      page.Ctl()[page.Ctl().Active(HostEdit) ? HostEdit : Ipv4Edit].text = u"127.0.0.16";
    };
    ASSERT_TRUE(AddPortUI(nullptr, nullptr, u"KTR Network GRPort", nullptr, add.Runner(), boxes)) << GetLastError();
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    std::vector<std::u16string> commands;
    for (const auto& call : spooler.calls) {
      // These commands carry blocks of their own or none, so the size of the port record does not
      // apply to them.
      if (call.command == u"GetXcvStatus" || call.command == u"ConfigurePort" || call.command == u"PortExists")
        continue;
      commands.push_back(call.command);
      EXPECT_EQ(call.in.size(), c.size) << ktr::WideToUtf8(call.command);
      // "AddPort" takes the record in but answers with a text of 520 bytes, so just its input
      // follows the version.
      if (call.command != u"AddPort") {
        EXPECT_EQ(call.outSize, c.size) << ktr::WideToUtf8(call.command);
      }
    }
    // The first three commands belong to the existing port and the last two to the new one. A new
    // port reads no current values and is written by "AddPort" alone.
    EXPECT_EQ(commands, (std::vector<std::u16string>{u"SetConfigInitDlg", u"GetDlgItemServer", u"WrtRegAll",
                                                     u"SetConfigInitDlg", u"AddPort"}));
    // The address went to the field of the version.
    const auto added = spooler.Of(u"AddPort");
    ASSERT_EQ(added.size(), 1u);
    const xcv::PortConfigRecord whole = Sent(added[0]);
    if (c.size == xcv::kConfigRecordOldSize)
      EXPECT_EQ(whole.TextView(Ofs::IPv4Address, Width::IPv4Address), u"127.0.0.16");
    else
      EXPECT_EQ(whole.TextView(Ofs::PrinterHost, Width::PrinterHost), u"127.0.0.16");
  }
}

// OK on an existing port's information page when the monitor cannot tell
// the port's current values or refuses the write: the page keeps the sheet
// open with the monitor's message (the user then cancels) and the function
// fails; nothing is written that the user was not told about.
TEST(PortInfoPageOk, AWriteNotMadeKeepsTheSheetOpenAndTheFunctionFails) {
  // Status 1013 comes with a text inside the record, so the box must show that text and not one of
  // the client's own.
  const XcvAnswer ownText{1013, 0, [](BYTE* out, DWORD) {
                            reinterpret_cast<xcv::PortConfigRecord*>(out)->SetText(
                                Ofs::ResultText, Width::ResultText, u"レジストリに書き込めませんでした。");
                          }};
  struct Case {
    const char* what;
    const char16_t* command;  // the command that answers `answer`
    XcvAnswer answer;
    bool closed;
    std::vector<std::u16string> sent;
    std::vector<std::string> boxes;
  };
  // When the current values cannot be read, the list of commands ends there: no write may follow,
  // since the page would not know what it is changing.
  const Case cases[] = {
      {"written", u"WrtRegAll", Status(0), true, {u"SetConfigInitDlg", u"GetDlgItemServer", u"WrtRegAll"}, {}},
      {"the write refused", u"WrtRegAll", ownText, false, {u"SetConfigInitDlg", u"GetDlgItemServer", u"WrtRegAll"},
       {"レジストリに書き込めませんでした。"}},
      {"the write's call fails", u"WrtRegAll", CallFails(1722), false,
       {u"SetConfigInitDlg", u"GetDlgItemServer", u"WrtRegAll"}, {Spooler(1722)}},
      {"the current values unknown", u"GetDlgItemServer", ownText, false, {u"SetConfigInitDlg", u"GetDlgItemServer"},
       {"レジストリに書き込めませんでした。"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"SetConfigInitDlg"] = {ExistingRecord()};
    spooler.script[c.command] = {c.answer};
    RecordingBoxes boxes;
    RecordingSheet sheet;
    // Empty means that OK was not reached, for instance because the page could not be created. A
    // plain bool would make that look like a refused OK.
    std::optional<bool> closed;
    SheetRunner runner = [&](HWND, PortUiRecord& rec) {
      const auto layout = ChooseSheet(rec);
      PortInfoPage page(PageEnv{rec, boxes, sheet, layout->templates[0]}, kPortInfoPage);
      sheet.created[kPortInfoPage] = true;
      if (!page.Create()) return 0;
      page.Ctl()[PrinterList].index = 2;
      closed = page.Ok();
      if (*closed) return rec.Word(Ofs::FillMode) != 0 ? 1 : 0;
      // The sheet stayed: the user cancels it.
      rec.cancelled |= 1;
      // With 0 and the cancelled mark the port function sees an ordinary cancel, which is why the
      // last error below is ERROR_CANCELLED and no second box is expected.
      return 0;
    };
    SetLastError(0);
    EXPECT_EQ(ConfigurePortUI(nullptr, nullptr, u"GRPORT01", runner, boxes), c.closed ? TRUE : FALSE);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, c.closed);
    if (!c.closed) {
      EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    }
    // The page must refuse the OK by its return value and leave the sheet alone; cancelling is up
    // to the user.
    EXPECT_EQ(sheet.cancels, 0);
    EXPECT_EQ(boxes.Texts(), c.boxes);
    std::vector<std::u16string> sent;
    for (const auto& call : spooler.calls)
      if (call.command != u"GetXcvStatus" && call.command != u"ConfigurePort") sent.push_back(call.command);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(XcvClientAnswers, PortExistsByTheMonitorsAnswer) {
  // This command reports in two places: the status of the call and an error word inside the block.
  // Busy is status 1 with 122 in the block here, not the status 170 of the other commands.
  auto answer = [](DWORD status, DWORD exists, DWORD error) {
    return XcvAnswer{status, 0, [exists, error](BYTE* out, DWORD) {
                       auto* block = reinterpret_cast<xcv::PortExistsRecord*>(out);
                       block->SetWord(xcv::ExistsOfs::Exists, exists);
                       block->SetWord(xcv::ExistsOfs::Error, error);
                     }};
  };
  struct Case {
    const char* what;
    std::vector<XcvAnswer> answers;
    bool accepted;
    std::string box;
    int beeps;
    bool inRecord;  // the text is also the record's message text
    std::size_t asks;
    ULONGLONG slept;
  };
  // Three busy answers and a free one make four questions and three waits, 300 ms. When the
  // monitor stays busy, the box carries 122 from the block and not the status 1. A name in use is
  // an input mistake: it beeps and leaves the record's message text empty.
  const Case cases[] = {
      {"free", {answer(0, 0, 0)}, true, "", 0, false, 1, 0},
      {"in use", {answer(0, 1, 0)}, false, kNameInUse, 1, false, 1, 0},
      {"refused on this computer", {answer(87, 0, 0)}, false, Text::kPrintServer, 0, true, 1, 0},
      {"busy three times", Then(Repeat(answer(1, 0, 122), 3), answer(0, 0, 0)), true, "", 0, false, 4, 300},
      {"another error", {answer(1, 0, 5)}, false, kRegistryText, 0, true, 1, 0},
      {"the call fails", {CallFails(1722)}, false, Spooler(1722), 0, true, 1, 0},
      {"busy without end", {answer(1, 0, 122)}, false, Spooler(122), 0, true, kBusyRetries,
       (kBusyRetries - 1) * kBusyRetryMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"PortExists"] = c.answers;
    RecordingBoxes boxes;
    RecordingSheet sheet;
    PortUiRecord rec;
    // No port function runs here, so the handle, the version and the server name that it would
    // have put into the record are set by hand.
    rec.xcv = &spooler;
    rec.monitorVersion = kVersion16;
    rec.server = u"\\\\PRTSV";
    rec.hasServer = true;
    PortInfoPage page(PageEnv{rec, boxes, sheet, 122}, kPortInfoPage);
    // The page gets a printer, a name and an address so that its check gets as far as asking the
    // monitor about the name.
    page.Ctl()[PrinterList].items = {u"プリンタ１"};
    page.Ctl()[PrinterList].index = 0;
    page.Ctl()[NameEdit].text = u"GRPORT03";
    page.Ctl()[Ipv4Edit].text = u"127.0.0.17";
    const auto refused = page.Check(CheckMode::Ok);
    EXPECT_EQ(!refused, c.accepted);
    if (refused) {
      // An empty result accepts the input; otherwise it holds the control at fault. The name field
      // is at fault just for a name in use. For a monitor that failed no control is to blame, so
      // it is 0.
      EXPECT_EQ(*refused, c.box == kNameInUse ? NameEdit : 0);
    }
    EXPECT_EQ(boxes.Texts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    EXPECT_EQ(boxes.beeps, c.beeps);
    EXPECT_EQ(ktr::WideToUtf8(rec.Text(Ofs::ResultText, Width::ResultText)), c.inRecord ? c.box : "");
    EXPECT_EQ(clock.Slept(), c.slept);
    const auto asked = spooler.Of(u"PortExists");
    ASSERT_EQ(asked.size(), c.asks);
    for (const auto& call : asked) {
      ASSERT_EQ(call.in.size(), xcv::kPortExistsSize);
      ASSERT_EQ(call.outSize, xcv::kPortExistsSize);
      xcv::PortExistsRecord block;
      std::memcpy(block.Bytes, call.in.data(), xcv::kPortExistsSize);
      EXPECT_EQ(block.TextView(xcv::ExistsOfs::ServerName, 520), u"\\\\PRTSV");
      EXPECT_EQ(block.TextView(xcv::ExistsOfs::PortName, 520), u"GRPORT03");
      // The busy answers leave 122 in the block. Without the clearing, a later free answer that
      // does not touch the word could be read as busy again.
      EXPECT_EQ(block.Word(xcv::ExistsOfs::Error), 0u) << "cleared before each call";
    }
    // The name moves into the record on acceptance alone, so a refused name leaves the record
    // without one.
    EXPECT_EQ(rec.PortName(), c.accepted ? u"GRPORT03" : u"");
  }
}

TEST(XcvClientAnswers, RecordCommandsByTheMonitorsAnswer) {
  using Command = std::function<int(PortUiRecord&, Boxes&)>;
  // The three commands differ in their arguments but share the way answers are handled, so each is
  // wrapped to one shape and run through the same five cases.
  const std::pair<const char16_t*, Command> commands[] = {
      {u"SetConfigInitDlg", [](PortUiRecord& r, Boxes& b) { return UiSetConfigInitDlg(r, 1, b); }},
      {u"GetDlgItemServer",
       [](PortUiRecord& r, Boxes& b) {
         DlgItemServer out;
         return UiGetDlgItemServer(r, out, 255, 1, b);
       }},
      {u"WrtRegAll", [](PortUiRecord& r, Boxes& b) { return UiWrtRegAll(r, b); }},
  };
  const XcvAnswer ownText{1013, 0, [](BYTE* out, DWORD) {
                            reinterpret_cast<xcv::PortConfigRecord*>(out)->SetText(
                                Ofs::ResultText, Width::ResultText, u"レジストリに書き込めませんでした。");
                          }};
  struct Case {
    const char* what;
    std::vector<XcvAnswer> answers;
    int result;
    std::string box;
    std::size_t sends;
    ULONGLONG slept;
  };
  // The functions return 1 for success and 0 for a failure that has been shown. Two busy answers
  // give three sends and two waits, 200 ms.
  const Case cases[] = {
      {"done", {Status(0)}, 1, "", 1, 0},
      {"busy twice", Then(Repeat(Status(170), 2), Status(0)), 1, "", 3, 200},
      {"refused on this computer", {Status(87)}, 0, Text::kPrintServer, 1, 0},
      {"the monitor's own error", {ownText}, 0, "レジストリに書き込めませんでした。", 1, 0},
      {"the call fails", {CallFails(1722)}, 0, Spooler(1722), 1, 0},
  };
  for (const auto& [command, run] : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ktr::WideToUtf8(command) + ": " + c.what);
      ktr::ManualClock clock;
      ktr::ScopedTestClock scoped(clock);
      ScriptedSpooler spooler;
      spooler.script[command] = c.answers;
      RecordingBoxes boxes;
      PortUiRecord rec;
      rec.xcv = &spooler;
      rec.SetWord(Ofs::Operation, 1);
      rec.SetText(Ofs::PortName, Width::PortName, u"GRPORT01");
      EXPECT_EQ(run(rec, boxes), c.result);
      EXPECT_EQ(boxes.Texts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
      EXPECT_EQ(clock.Slept(), c.slept);
      const auto sent = spooler.Of(command);
      ASSERT_EQ(sent.size(), c.sends);
      // Every try sends the record as it is, not what the last answer left.
      for (const auto& s : sent) EXPECT_EQ(Sent(s).TextView(Ofs::ResultText, Width::ResultText), u"");
    }
    // No memory for the block: its message, and nothing is sent.
    ScriptedSpooler spooler;
    RecordingBoxes boxes;
    PortUiRecord rec;
    rec.xcv = &spooler;
    // The fault is armed after the objects above are built and taken back before the first check,
    // so that it can hit just the record block of the command. The result is kept in a variable
    // for that reason.
    g_failNothrowSize = sizeof(xcv::PortConfigRecord);
    const int result = run(rec, boxes);
    g_failNothrowSize = 0;
    EXPECT_EQ(result, 0) << ktr::WideToUtf8(command);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{Text::kNoMemory});
    EXPECT_TRUE(spooler.calls.empty());
  }
}

TEST(XcvClientAnswers, ChangedAddressQuestion) {
  // The answer is a bare DWORD and not a block, so exactly four bytes are written.
  auto word = [](DWORD w) { return XcvAnswer{0, 0, [w](BYTE* out, DWORD) { std::memcpy(out, &w, 4); }}; };
  struct Case {
    const char* what;
    std::vector<XcvAnswer> answers;
    DWORD result;
    std::size_t asks;
  };
  // The function has no boxes to show anything in, so a monitor that could not tell gives the same
  // 0 as an unchanged address.
  const Case cases[] = {
      {"changed", {word(1)}, 1, 1},
      {"not changed", {word(0)}, 0, 1},
      {"busy twice", Then(Repeat(Status(170), 2), word(1)), 1, 3},
      // A monitor that could not tell leaves nothing to return to.
      {"unknown port", {Status(1)}, 0, 1},
      {"the call fails", {CallFails(1722)}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ktr::ManualClock clock;
    ktr::ScopedTestClock scoped(clock);
    ScriptedSpooler spooler;
    spooler.script[u"ChgIPDelete"] = c.answers;
    PortUiRecord rec;
    rec.xcv = &spooler;
    rec.SetText(Ofs::PortName, Width::PortName, u"GRPORT01");
    EXPECT_EQ(UiChgIPDelete(rec), c.result);
    const auto asked = spooler.Of(u"ChgIPDelete");
    ASSERT_EQ(asked.size(), c.asks);
    ASSERT_EQ(asked[0].in.size(), xcv::kChgIPDeleteSize);
    xcv::ChgIPDeleteRecord block;
    std::memcpy(block.Bytes, asked[0].in.data(), xcv::kChgIPDeleteSize);
    EXPECT_EQ(block.TextView(xcv::ChgIPOfs::PortName, 520), u"GRPORT01");
    // A switch of 0 keeps this a mere question. The return to the configured address is requested
    // later, through the record that OK writes.
    EXPECT_EQ(block.Word(xcv::ChgIPOfs::DeleteSwitch), 0u);
    // These are the output bytes as they went into the call: a DWORD of 1, whatever the answer
    // then is. The failing cases still return 0, so the result must not be read from the output
    // unless the call and its status are good.
    EXPECT_EQ(asked[0].out, (std::vector<BYTE>{1, 0, 0, 0}));
    EXPECT_EQ(clock.Slept(), (c.asks - 1) * kBusyRetryMs);
  }
}

// "元に戻す(&V)" on the operation management page: offered when the monitor
// says the port prints to a changed address; pressed, OK writes the record
// with the request to return to the configured one.
TEST(XcvClientAnswers, ReturningToTheConfiguredAddress) {
  // The record from ExistingRecord names this directory as its spool directory, so it has to exist
  // when the pages check and write that record.
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\work")));
  const PageFactory* operation = FindPage(kOperationPage);
  ASSERT_NE(operation, nullptr);
  for (const DWORD changed : {1u, 0u}) {
    SCOPED_TRACE(changed);
    ScriptedSpooler spooler;
    spooler.script[u"SetConfigInitDlg"] = {ExistingRecord()};
    spooler.script[u"ChgIPDelete"] = {{0, 0, [changed](BYTE* out, DWORD) { std::memcpy(out, &changed, 4); }}};
    RecordingBoxes boxes;
    bool offered = false;
    // Both pages work on one record and one sheet, as they would side by side in a real sheet, so
    // the mark set by one page reaches the write made by the other.
    SheetRunner sheet = [&](HWND, PortUiRecord& rec) {
      RecordingSheet control;
      const auto layout = ChooseSheet(rec);
      PortInfoPage info(PageEnv{rec, boxes, control, layout->templates[0]}, kPortInfoPage);
      control.created[kPortInfoPage] = true;
      if (!info.Create()) return 0;
      auto page = operation->makeRules(PageEnv{rec, boxes, control, layout->templates[kOperationPage]});
      control.created[kOperationPage] = true;
      if (!page->Create()) return 0;
      // The button is active just when the monitor answered 1. It is pressed in that case alone,
      // so the run with 0 shows an OK without any request.
      offered = page->Ctl().Active(pages::Op::kRestoreAddress);
      if (offered) page->Press(pages::Op::kRestoreAddress);
      // Both pages are checked before either gets its OK, and the chain stops at the first
      // refusal. Otherwise one page could act on OK while the other still holds input it would
      // reject.
      if (!info.Check(CheckMode::Leave).has_value() && !page->Check(CheckMode::Leave).has_value() && info.Ok() &&
          page->Ok())
        return rec.Word(Ofs::FillMode) != 0 ? 1 : 0;
      return 0;
    };
    ASSERT_TRUE(ConfigurePortUI(nullptr, nullptr, u"GRPORT01", sheet, boxes)) << GetLastError();
    EXPECT_EQ(offered, changed == 1);
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0].text;
    const auto written = spooler.Of(u"WrtRegAll");
    ASSERT_EQ(written.size(), 1u) << "the operation management page writes the record, once";
    const xcv::PortConfigRecord sent = Sent(written[0]);
    // The mask singles out one bit, so other changes marked by the pages do not disturb the
    // comparison: 0x4000 after the button was pressed, 0 when it was not offered.
    EXPECT_EQ(sent.Word(Ofs::ChangeMaskB) & xcv::MaskB::DeleteChangedAddress, changed ? 0x4000u : 0u);
    EXPECT_EQ(sent.Word(Ofs::DetailBase), 1584u);
  }
}

}  // namespace
}  // namespace ktrmonui
