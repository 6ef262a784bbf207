// The engine running in the test's own process, as in the daemon: the client
// functions act on it directly, and the monitor's calls back into the spooler
// stay in the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"

namespace {
using namespace ktr::spooler;

TEST(SpoolerEngine, ClientFunctionsActDirectlyInTheSpoolersProcess) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kMonitorsKey) + u"\\MonI";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  std::u16string driver = u"ktrtestmon.dll", name = u"MonI";
  ASSERT_EQ(RegSetValueExW(key, kDriverValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(driver.c_str()),
                           static_cast<DWORD>((driver.size() + 1) * 2)), 0);
  ASSERT_EQ(RegSetValueExW(key, u"TestName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), 10), 0);
  RegCloseKey(key);

  EXPECT_EQ(JobChangeStamp(), 0u) << "no spooler in this process: every status read asks";
  DWORD err = 0;
  auto engine = Engine::Start(Engine::Options{}, err);
  ASSERT_TRUE(engine) << err;
  EXPECT_EQ(Engine::Local(), engine.get());
  EXPECT_FALSE(SpoolerRunning());  // no daemon: the calls below never leave the process

  // A port added through the Xcv interface for a client: the monitor writes
  // the registry as the spooler, between RevertToPrinterSelf and ImpersonatePrinterClient.
  std::u16string object = u",XcvMonitor MonI";
  PRINTER_DEFAULTSW admin{nullptr, nullptr, SERVER_ACCESS_ADMINISTER};
  HANDLE xcv = nullptr;
  ASSERT_TRUE(OpenPrinterW(object.data(), &xcv, &admin)) << GetLastError();
  ClearIdentityTrace();
  std::u16string port = u"I1";
  DWORD needed = 0, status = 99;
  {
    ClientScope asClient(4242);
    ASSERT_TRUE(XcvDataW(xcv, u"AddPort", reinterpret_cast<PBYTE>(port.data()), 6, nullptr, 0, &needed, &status));
    EXPECT_EQ(CurrentIdentity().clientUid, 4242u);
  }
  EXPECT_EQ(status, 0u);
  ClosePrinter(xcv);
  std::vector<std::string> order;
  for (auto& e : IdentityTrace()) order.push_back(e.what + (e.asSelf ? "/self" : "/client"));
  std::vector<std::string> expected = {"RevertToPrinterSelf/self", "CreateKey/self", "CloseKey/self",
                                       "ImpersonatePrinterClient/client"};
  EXPECT_EQ(order, expected);

  PRINTER_INFO_2W info{};
  std::u16string printerName = u"Local", drv = u"D";
  info.pPrinterName = printerName.data();
  info.pPortName = port.data();
  info.pDriverName = drv.data();
  HANDLE printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(printer, nullptr) << GetLastError();
  std::u16string doc = u"in process";
  DOC_INFO_1W di{doc.data(), nullptr, nullptr};
  const std::uint64_t beforeJob = JobChangeStamp();
  EXPECT_NE(beforeJob, 0u);
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u);
  // The change stamp moves with every change of a job and only then: a
  // monitor may keep a status it read until the stamp moves.
  const std::uint64_t started = JobChangeStamp();
  EXPECT_NE(started, beforeJob);
  EXPECT_FALSE(GetJobW(printer, job, 1, nullptr, 0, &needed));
  EXPECT_EQ(JobChangeStamp(), started) << "reading a job changes nothing";
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_PAUSE));
  const std::uint64_t paused = JobChangeStamp();
  EXPECT_NE(paused, started);
  ASSERT_TRUE(SetJobW(printer, job, 0, nullptr, JOB_CONTROL_RESUME));
  EXPECT_NE(JobChangeStamp(), paused);
  BYTE data[3] = {1, 2, 3};
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer, data, 3, &written));
  ASSERT_TRUE(EndDocPrinter(printer));
  // The test monitor ends the job with "sent to printer" in its EndDocPort.
  DWORD lastError = 0;
  ktr::testing::WaitUntil([&] {
    return !GetJobW(printer, job, 1, nullptr, 0, &needed) && (lastError = GetLastError()) == ERROR_INVALID_PARAMETER;
  });
  EXPECT_EQ(lastError, ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(DeletePrinter(printer));
  ClosePrinter(printer);
  engine->Stop();
  EXPECT_EQ(Engine::Local(), nullptr);
  SetLastError(0);
  HANDLE again = nullptr;
  EXPECT_FALSE(OpenPrinterW(printerName.data(), &again, nullptr));
  EXPECT_EQ(GetLastError(), 1722u);
}
}  // namespace
