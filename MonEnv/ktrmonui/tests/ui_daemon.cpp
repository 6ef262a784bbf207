/*
 * Runs the tests' spooler daemon and plays the sheet without a display. The fixture writes the
 * registry first, then starts the daemon, waits until it answers and has the monitor itself add
 * port GRBASE01. RulesSheet gives the port functions a runner that builds the port page over their
 * record, lets the test's callback act as the user and returns the sheet's result. The record
 * carries the outcome back, including the cancelled bit.
 */
#include "MonEnv/ktrmonui/tests/ui_daemon.h"

#include <algorithm>

#include "MonEnv/ktrmonui/port_info_page.h"
#include "MonEnv/ktrmonui/sheet_rules.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/codepage.h"
#include "platform/spooler/spoolclient.h"
#include "platform/sync/sync.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktrmonui::test {

std::u16string PortKey(std::u16string_view port, std::u16string_view monitor) {
  return u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\" + std::u16string(monitor) + u"\\Port\\" +
         std::u16string(port);
}

std::vector<std::string> Ports() {
  DWORD needed = 0, count = 0;
  EnumPortsW(nullptr, 1, nullptr, 0, &needed, &count);
  // Eight-byte elements align the structures and their pointers; needed / 8 + 1 rounds up, so 20
  // bytes get 3 elements and 0 bytes still get one.
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  std::vector<std::string> names;
  if (!EnumPortsW(nullptr, 1, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count)) return names;
  for (DWORD i = 0; i < count; ++i)
    names.push_back(ktr::WideToUtf8(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName));
  std::sort(names.begin(), names.end());
  return names;
}

void GrMonitorDaemon::SetUp() {
  using namespace ktr::utiltest;
  SetInstallDirectory();
  SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath", u"C:\\KTR\\COMP");
  SetText(kGrKey, u"Driver", u"ktrgrmon.dll");
  // The monitor's common values as an installation has them.
  SetText(std::u16string(kGrKey) + u"\\Common", u"Port Number", u"9313");
  SetText(std::u16string(kGrKey) + u"\\Common", u"ResetTime", u"300");
  // A computer with the message service and the document manager: every
  // linkage kind is usable, so OK asks no question.
  SetText(kMessageServiceKey, u"ComponentPath", u"C:\\KTR");
  SetText(kDocumentManagerKeys[0], u"Path", u"C:\\KTR");
  SetText(kDocumentManagerKeys[1], u"Path", u"C:\\KTR");
  daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(daemon_.Valid());
  // A started process is not yet a spooler that answers, and OpenPrinterW below needs one.
  ASSERT_TRUE(ktr::testing::WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
  // The port the tests configure, made by the monitor from its own defaults
  // for a new port: address 127.0.0.10, logical printer 5.
  std::u16string open = std::u16string(u",XcvMonitor ") + kGrMonitor;
  HANDLE xcv = nullptr;
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
  ASSERT_TRUE(OpenPrinterW(open.data(), &xcv, &defaults));
  xcv::PortConfigRecord rec{};
  // Mode 1 asks for the whole record. The same buffer is input and output, so the answer replaces
  // rec and the three fields set below sit on the monitor's defaults.
  rec.SetWord(Ofs::FillMode, 1);
  DWORD needed = 0, status = 0;
  auto* bytes = reinterpret_cast<BYTE*>(rec.Bytes);
  ASSERT_TRUE(XcvDataW(xcv, u"SetConfigInitDlg", bytes, sizeof rec, bytes, sizeof rec, &needed, &status));
  ASSERT_EQ(status, 0u);
  rec.SetText(Ofs::PortName, Width::PortName, u"GRBASE01");
  rec.SetText(Ofs::PrinterHost, Width::PrinterHost, u"127.0.0.10");
  rec.SetWord(Ofs::LogicalPrint, 5);
  BYTE out[520] = {};
  ASSERT_TRUE(XcvDataW(xcv, u"AddPort", bytes, sizeof rec, out, sizeof out, &needed, &status));
  ASSERT_EQ(status, 0u);
  ClosePrinter(xcv);
}

void GrMonitorDaemon::TearDown() {
  // gtest runs TearDown even after a fatal failure in SetUp, when there may be no daemon to stop.
  if (daemon_.Valid()) {
    ktr::spooler::ShutdownSpooler();
    EXPECT_EQ(daemon_.Wait(60000), WAIT_OBJECT_0);
  }
}

// The runner captures this, so the RulesSheet must outlive it. With tries at 1 a single refused OK
// ends as a cancel; an accepted one returns 1 or 0 by the fill mode and leaves the cancelled bit
// alone.
SheetRunner RulesSheet::Runner() {
  return [this](HWND, PortUiRecord& rec) {
    const auto layout = ChooseSheet(rec);
    if (!layout) return 0;
    PortInfoPage page(PageEnv{rec, boxes, sheet, layout->templates[0]}, kPortInfoPage);
    ++created;
    sheet.created[kPortInfoPage] = true;
    bool ended = page.Create() && sheet.cancels == 0;
    for (int attempt = 0; ended && attempt < tries; ++attempt) {
      if (!user(page, attempt)) break;
      if (page.Ok()) return rec.Word(Ofs::FillMode) != 0 ? 1 : 0;
    }
    page.Cancel();
    rec.cancelled |= 1;
    return 0;
  };
}

}  // namespace ktrmonui::test
