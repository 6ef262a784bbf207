// The spooler daemon of the pages' tests: the GR monitor and beside it the J
// monitor, each with a port that the monitor added from its own defaults
// for a new port (as the port information page adds one): GRPAGE01 and
// JPAGE01.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "MonEnv/ktrmonui/tests/ui_daemon.h"
#include "MonEnv/ktrmonui/ui_record.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/spooler/spoolclient.h"

namespace ktrmonui::pages::test {

inline constexpr char16_t kJMonitor[] = u"KTR Network Port";
inline constexpr char16_t kJKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port";

// "SetConfigInitDlg" mode 1 for a new port, the name and address put in,
// then "AddPort"; true when the monitor took it.
inline bool AddPortWithDefaults(std::u16string_view monitor, std::u16string_view port, std::u16string_view address) {
  std::u16string name = u",XcvMonitor " + std::u16string(monitor);
  PRINTER_DEFAULTSW defaults{nullptr, nullptr, 1};
  HANDLE h = nullptr;
  if (!OpenPrinterW(reinterpret_cast<LPWSTR>(name.data()), &h, &defaults)) return false;
  xcv::PortConfigRecord rec{};
  rec.SetWord(Ofs::FillMode, 1);
  DWORD needed = 0, status = 0;
  BYTE* bytes = reinterpret_cast<BYTE*>(rec.Bytes);
  bool ok = XcvDataW(h, u"SetConfigInitDlg", bytes, sizeof rec, bytes, sizeof rec, &needed, &status) && status == 0;
  if (ok) {
    rec.SetText(Ofs::PortName, Width::PortName, port);
    rec.SetText(Ofs::PrinterHost, Width::PrinterHost, address);
    BYTE out[520] = {};
    ok = XcvDataW(h, u"AddPort", bytes, sizeof rec, out, sizeof out, &needed, &status) && status == 0;
  }
  ClosePrinter(h);
  return ok;
}

class PagesDaemon : public ktrmonui::test::GrMonitorDaemon {
 protected:
  void SetUp() override {
    ktr::utiltest::SetText(kJKey, u"Driver", u"ktrmon.dll");
    ktrmonui::test::GrMonitorDaemon::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AddPortWithDefaults(ktrmonui::test::kGrMonitor, u"GRPAGE01", u"127.0.0.12"));
    ASSERT_TRUE(AddPortWithDefaults(kJMonitor, u"JPAGE01", u"127.0.0.13"));
  }
};

}  // namespace ktrmonui::pages::test
