// A J job started on a port of the monitor in this process, with the job of
// the spooler in this process: the job's identity in the sender record, the
// accounting and the print-status record.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "tests/host_stream.h"
#include "tests/j_monitor.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
using namespace ktr::jtest;
using ktr::mon::PortInfo;
namespace SndMsg = ktr::mon::SndMsg;

namespace {

// Calls StartDocPort through the monitor's function table against a live spooler engine, then
// reads the port's own fields to see what the call did. The fixture sets up the registry, spooler,
// printer and spooler job first, then starts the linked monitor and opens J02, so the job id given
// to the port is a real one. One test follows a job that starts; the other follows one whose
// printer name cannot be opened. Both finish with EndDocPort, so the port is out of its job before
// TearDown closes it.
constexpr char16_t kPrinter[] = u"J Printer";

class JJobStart : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    // J01 is the spooler's (its own copy of the monitor); J02 the port of
    // the monitor in this process.
    SetValue(kJMonitorKey, u"Driver", u"ktrmon.dll");
    SetValue(JPortKey(u"J01"), u"IP Address", u"127.0.0.10");
    SetValue(JPortKey(u"J02"), u"IP Address", u"127.0.0.11");
    SetValue(JPortKey(u"J02"), u"TrcOn", 3);
    DWORD error = 0;
    // The port values must be in the registry by now: the printer added below names J01, and the
    // linked monitor reads the same key when it starts.
    spooler = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler) << error;
    PRINTER_INFO_2W info{};
    std::u16string printerName = kPrinter, spoolerPort = u"J01", driver = u"KTR J", type = u"RAW";
    // The structure only borrows these pointers, so the strings are named locals that live past
    // the AddPrinterW call.
    info.pPrinterName = printerName.data();
    info.pPortName = spoolerPort.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer, nullptr) << GetLastError();
    // A job still being spooled, so that the spooler's own worker leaves it alone.
    std::u16string doc = u"ledger.dat";
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    // The return value is the job id, 0 on failure. StartDoc passes this id on to the port.
    job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(monitor.Start());
    std::u16string name = u"J02";
    ASSERT_TRUE(monitor.table()->pfnOpenPort(monitor.mon(), name.data(), &handle));
    // The handle pfnOpenPort returns is the PortInfo itself, which lets the tests look at the
    // port's state directly.
    port = static_cast<PortInfo*>(handle);
  }
  // gtest runs this even after a fatal failure in SetUp, hence the null checks. The port is closed
  // while the monitor still runs, and the engine goes last because the printer handle is closed
  // against it.
  void TearDown() override {
    if (handle) {
      EXPECT_TRUE(monitor.table()->pfnClosePort(handle));
    }
    monitor.Stop();
    if (printer) ClosePrinter(printer);
    spooler.reset();
  }
  // The name given here, port-doc, differs from the spooler job's ledger.dat on purpose, so a test
  // can tell which of the two ended up in the records.
  bool StartDoc(std::u16string target) {
    std::u16string doc = u"port-doc", type = u"RAW";
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    return monitor.table()->pfnStartDocPort(handle, target.data(), job, 1, reinterpret_cast<LPBYTE>(&di));
  }
  std::u16string RecText(std::size_t ofs, std::size_t chars) {
    return std::u16string(ktr::mon::TextOf(port->MsgRec->Text(ofs), chars));
  }

  std::unique_ptr<ktr::spooler::Engine> spooler;
  StaticJMonitor monitor;
  HANDLE printer = nullptr;
  HANDLE handle = nullptr;
  PortInfo* port = nullptr;
  DWORD job = 0;
};

std::u16string HostName() {
  char host[256] = {};
  ktr::winsock::gethostname(host, sizeof host);
  return ktr::Utf8ToWide(host);
}

TEST_F(JJobStart, TheJobsIdentityIsTheSpoolers) {
  ASSERT_TRUE(StartDoc(kPrinter));
  ASSERT_NE(port->MsgRec, nullptr);
  EXPECT_EQ(RecText(SndMsg::PrinterName, 260), kPrinter);
  EXPECT_EQ(RecText(SndMsg::DocumentName, 256), u"ledger.dat");  // the spooler's name of the job
  EXPECT_EQ(port->MsgRec->Word(SndMsg::JobID), job);
  EXPECT_EQ(port->MsgRec->Word(SndMsg::AllPage), 1u);  // 0 pages count as 1
  // The id is kept as eight lower-case hex digits with leading zeros: job 26 would read 0000001a.
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port->JobIdText, 10)), ktr::Utf8ToWide([&] {
              char t[16];
              std::snprintf(t, sizeof t, "%08x", static_cast<unsigned>(job));
              return std::string(t);
            }()));
  // The job's client is this machine, the spooler's: in the messages and the accounting.
  EXPECT_EQ(RecText(SndMsg::PrtClt, 256), HostName());
  ASSERT_NE(port->LibWork, nullptr);
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(port->LibWork->AcctClient, 262)), HostName());
  EXPECT_EQ(port->LibWork->JobLetter, u'O');
  // The print-status record.
  const ktr::j::JJobState& j = ktr::j::JobOf(port);
  EXPECT_EQ(j.Pspr.Kind, 8u);
  EXPECT_EQ(j.Pspr.JobId, job);
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(j.Pspr.DocumentName, 256)), u"ledger.dat");
  EXPECT_EQ(std::u16string(ktr::mon::TextOf(j.Pspr.LocalHost, 256)), HostName());
  EXPECT_EQ(j.Parse.BlockCap, ktr::j::kDefaultBlockCap);
  EXPECT_EQ(j.Parse.HeadByte, 8);
  const DWORD started = ktr::mon::SessionFlags::Started | ktr::mon::SessionFlags::NoDataYet;
  // Comparing with the whole mask requires both bits; a test for non-zero would pass with just one
  // of them.
  EXPECT_EQ(port->State.SessionFlags & started, started);
  EXPECT_EQ(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  const std::string trace = ktr::testing::ReadFile(
      ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\J02\\KTRTRC.LOG"));
  EXPECT_NE(trace.find("My thread is 0x"), std::string::npos) << trace;

  EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
}

// StartDocPort still returns TRUE here; the failure shows only in the port's state, as AbortJob
// set, Started clear and no printer name.
TEST_F(JJobStart, APrinterThatCannotBeOpenedFailsTheJobButNotTheCall) {
  const std::size_t before = EventsWithCode(1000).size();
  ASSERT_TRUE(StartDoc(u"No Such Printer"));
  EXPECT_NE(port->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  EXPECT_EQ(port->State.SessionFlags & ktr::mon::SessionFlags::Started, 0u);
  EXPECT_FALSE(port->PrinterName.has_value());
  const auto events = EventsWithCode(1000);
  ASSERT_GT(events.size(), before);
  bool labelled = false;
  std::string seen;
  for (std::size_t i = before; i < events.size(); ++i)
    for (const auto& s : events[i].strings) {
      // rfind from position 0 matches only at the start of the string, so this is a prefix test.
      // One labelled string among the new events is enough.
      labelled |= s.rfind(u"STD-OP-", 0) == 0;
      seen += ktr::WideToUtf8(s) + "|";
    }
  EXPECT_TRUE(labelled) << seen;
  DWORD written = 0;
  BYTE data[3] = {1, 2, 3};
  EXPECT_TRUE(monitor.table()->pfnWritePort(handle, data, 3, &written));
  // The failed job's data are reported as fully written, 3 of 3 bytes, so the caller sees no write
  // error.
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
}

}  // namespace
