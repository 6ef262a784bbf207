// The GR monitor inside the spooler: the spooler's engine runs in this test
// process, loads ktrgrmon.so by its registered name and drives it; the
// client functions of this process act on that engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/gr_block.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/byte_order.h"
#include "platform/base/root.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace fs = std::filesystem;
using namespace ktr::grtest;

namespace {

using ktr::testing::ReadFile;
using ktr::testing::WaitUntil;

// Each test gets a spooler engine of its own in this process. SetUp writes the registry first and
// starts the engine after it, because a monitor sets up its ports from the Port keys when it
// starts. The tests then work either through the spooler's client calls or through a
// StaticMonitor, a second monitor whose functions they call directly while the engine supplies the
// printers and jobs.
class InSpooler : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProduct();
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    for (const char16_t* name : {u"GR01", u"GR02"}) {
      SetValue(PortKey(name), u"IP Address", u"127.0.0.10");
      // Two of the tests look for lines in a port's KTRTRC.LOG, so the trace setting has to be in
      // place before the engine loads the monitor.
      SetValue(PortKey(name), u"TrcOn", 3);
    }
    DWORD error = 0;
    engine = ktr::spooler::Engine::Start({}, error);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a running
    // engine without checking the pointer.
    ASSERT_TRUE(engine) << error;
  }
  // A test may already have stopped the engine to complete the trace; resetting the empty pointer
  // again does nothing.
  void TearDown() override { engine.reset(); }

  // Adds a RAW printer on the port and returns its handle, which the caller closes. The strings
  // are taken by value because PRINTER_INFO_2W holds pointers to writable text, and they live
  // until the call returns. A failure is recorded here but does not end the test, so the callers
  // assert on the handle.
  HANDLE AddPrinter(std::u16string name, std::u16string port) {
    PRINTER_INFO_2W info{};
    std::u16string driver = u"KTR GR", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(h, nullptr) << GetLastError();
    return h;
  }
  // Reads a job at level 1. The result is nullopt when GetJobW fails, be it because the job is
  // gone or because its data needs more than 8192 bytes. The string pointers in the returned
  // structure lead into buf, so buf must outlive it, and a second call with the same buffer makes
  // them stale.
  std::optional<JOB_INFO_1W> Job(HANDLE printer, DWORD id, std::vector<BYTE>& buf) {
    buf.assign(8192, 0);
    DWORD needed = 0;
    if (!GetJobW(printer, id, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return std::nullopt;
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info;
  }
  // Turns the monitor's Windows path into the host's file; GR01 gives
  // C:\KTR\COMP\KTRMON\GR01\KTRTRC.LOG, so each port has its own trace.
  fs::path TraceOf(std::u16string_view port) {
    return ktr::MapWindowsPath(u"C:\\KTR\\COMP\\KTRMON\\" + std::u16string(port) + u"\\KTRTRC.LOG");
  }
  // Held by pointer so that a test can stop the spooler before its own end and then read what the
  // stop wrote.
  std::unique_ptr<ktr::spooler::Engine> engine;
};

TEST_F(InSpooler, EnumPortsListsTheRegisteredPortsWithExactSizes) {
  for (DWORD level : {1u, 2u}) {
    DWORD needed = 0, count = 0;
    SetLastError(0);
    // The size query: with no buffer the call has to fail with error 122, buffer too small, and
    // still report the bytes it needs.
    EXPECT_FALSE(EnumPortsW(nullptr, level, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), 122u);
    ASSERT_GT(needed, 0u);
    // Elements of eight bytes give the records and their pointers the alignment they need. The
    // division is rounded up by the extra element: 100 bytes give 13 elements, or 104 bytes.
    std::vector<std::uint64_t> buf(needed / 8 + 1);
    DWORD again = 0;
    // One byte less than reported must fail and name the same size again. Together with the
    // success at exactly that size below, this shows that the reported size is neither too large
    // nor too small.
    EXPECT_FALSE(EnumPortsW(nullptr, level, reinterpret_cast<LPBYTE>(buf.data()), needed - 1, &again, &count));
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(again, needed);
    ASSERT_TRUE(EnumPortsW(nullptr, level, reinterpret_cast<LPBYTE>(buf.data()), needed, &again, &count));
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < count; ++i) {
      if (level == 1) {
        names.emplace_back(reinterpret_cast<PORT_INFO_1W*>(buf.data())[i].pName);
      } else {
        const PORT_INFO_2W& r = reinterpret_cast<PORT_INFO_2W*>(buf.data())[i];
        names.emplace_back(r.pPortName);
        EXPECT_EQ(std::u16string(r.pMonitorName), u"KTR Network GRPort");
      }
    }
    // The test sets no rule for the order in which ports are listed, so the names are sorted
    // first. Comparing the whole list also catches a port that is missing, foreign or listed
    // twice.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"GR01", u"GR02"})) << "level " << level;
  }
}

// Follows one job along the whole path: the client calls spool it, the engine's worker drives the
// monitor's port functions, and the trace shows afterwards which of them ran.
TEST_F(InSpooler, APrinterOnAGrPortOpensSendsAndClosesItsPort) {
  HANDLE printer = AddPrinter(u"GR Printer", u"GR01");
  ASSERT_NE(printer, nullptr);
  std::u16string doc = u"report.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u) << GetLastError();
  std::vector<BYTE> data(5000, 0x41);
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer, data.data(), static_cast<DWORD>(data.size()), &written));
  ASSERT_TRUE(EndDocPrinter(printer));
  std::vector<BYTE> buf;
  // The monitor ends the job in the spooler: the printer's address cannot
  // be reached, so the job fails and is held (paused) for the operator.
  EXPECT_TRUE(WaitUntil([&] {
    // The worker runs beside the test, so the job is polled. A job that can no longer be read
    // counts as ended too.
    const auto j = Job(printer, job, buf);
    return !j || (j->Status & JOB_STATUS_PAUSED);
  }));
  ClosePrinter(printer);
  engine.reset();  // the spooler closes the ports it opened when it stops
  const std::string trace = ReadFile(TraceOf(u"GR01"));
  // Only the presence of these lines is checked, not their order. The two ClosePort lines depend
  // on the engine having been stopped above, before the trace was read.
  for (const char* line : {"Called OpenPort", "OpenPort Return => 0001", "StartDocPort is called",
                           "StartDocPort:0001", "WritePort is called", "EndDocPort is called", "EndKlor",
                           "ClosePort is called", "ClosePort Normal End"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  EXPECT_NE(trace.find("[KTR Network GRPort] GR01"), std::string::npos);
}

TEST_F(InSpooler, StartDocPortOnAPortThatIsNotReadyPausesAndRestartsTheJob) {
  // A job of the spooler, still being spooled so that the spooler's own
  // worker leaves it alone.
  HANDLE printer = AddPrinter(u"GR Printer", u"GR02");
  ASSERT_NE(printer, nullptr);
  std::u16string doc = u"waiting.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  // The document is started but not ended until the last lines of the test, which keeps the job in
  // the spooling state while the monitor is called directly.
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u);

  // A port of this monitor that the spooler did not open: no job block.
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* port = monitor.Port(u"GR02");
  ASSERT_NE(port, nullptr);
  std::u16string printerName = u"GR Printer";
  // Cleared so that the code checked after the call cannot be left over from an earlier one.
  SetLastError(0);
  // The port is passed straight in without an OpenPort before it. StartDocPort has to refuse it,
  // yet still act on the spooler's job and write its event.
  EXPECT_FALSE(ktr::mon::StartDocPort(port, printerName.data(), job, 1, nullptr));
  EXPECT_EQ(GetLastError(), 12u);

  std::vector<BYTE> buf;
  auto info = Job(printer, job, buf);
  ASSERT_TRUE(info);
  // Either bit is enough for this check, because the mask is only compared with zero.
  EXPECT_NE(info->Status & (JOB_STATUS_PAUSED | JOB_STATUS_RESTART), 0u);

  auto events = EventsWithCode(2000);
  ASSERT_EQ(events.size(), 1u);
  // The low 16 bits are the event's code, 0x07D0 = 2000; the two top bits mark it as an error,
  // which agrees with type 1 below.
  EXPECT_EQ(events[0].id, 0xC00607D0u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::u16string>{u"GR Printer", u"waiting.prn", ktr::grtest::U16([job] {
                                           char t[16];
                                           // The event names the job by eight hexadecimal digits
                                           // padded with zeros, so job 26 reads 0000001a. The 16
                                           // characters of the buffer hold them and the closing
                                           // null.
                                           std::snprintf(t, sizeof t, "%08x", job);
                                           return std::string(t);
                                         }())}));
  EXPECT_TRUE(events[0].data.empty());
  // The error dump went before it.
  bool dump = false;
  // Other events with code 1000 may stand in the log, so one that has both the label and eight
  // bytes of data is enough.
  for (const auto& e : EventsWithCode(1000))
    dump = dump || (!e.strings.empty() && e.strings[0] == u"STDPORT-ORD" && e.data.size() == 8);
  EXPECT_TRUE(dump);
  EXPECT_NE(ReadFile(TraceOf(u"GR02")).find("!!!! Error - STDPORT-ORD"), std::string::npos);
  EndDocPrinter(printer);
  ClosePrinter(printer);
}

}  // namespace

#include "platform/process/process.h"
#include "platform/testing/temp_root.h"

namespace {

// The same through the spooler daemon: another process loads the monitor and
// this one is its client over the spooler's socket.
TEST(InSpoolerDaemon, PortsListedAndAJobSentThroughTheMonitor) {
  // This test has no fixture, so it writes the registry itself. The values must be there before
  // the daemon starts, since its monitor sets up the ports from them.
  InstallProduct();
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
  SetValue(PortKey(u"GR01"), u"TrcOn", 3);
  ktr::Process daemon = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
  ASSERT_TRUE(daemon.Valid());
  // A started process need not be ready to serve yet; the client calls below can only work once
  // the spooler answers.
  ASSERT_TRUE(WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));

  DWORD needed = 0, count = 0;
  EXPECT_FALSE(EnumPortsW(nullptr, 2, nullptr, 0, &needed, &count));
  EXPECT_EQ(GetLastError(), 122u);
  std::vector<std::uint64_t> buf(needed / 8 + 1);
  // The size goes in by value and the result comes back through the pointer, so using one variable
  // for both is sound.
  ASSERT_TRUE(EnumPortsW(nullptr, 2, reinterpret_cast<LPBYTE>(buf.data()), needed, &needed, &count));
  // Has to be fatal, as the first record is read right after it.
  ASSERT_EQ(count, 1u);
  const PORT_INFO_2W& port = reinterpret_cast<PORT_INFO_2W*>(buf.data())[0];
  EXPECT_EQ(std::u16string(port.pPortName), u"GR01");
  EXPECT_EQ(std::u16string(port.pMonitorName), u"KTR Network GRPort");
  EXPECT_EQ(port.fPortType, 1u);

  PRINTER_INFO_2W info{};
  std::u16string name = u"GR Printer", portName = u"GR01", driver = u"KTR GR", type = u"RAW";
  info.pPrinterName = name.data();
  info.pPortName = portName.data();
  info.pDriverName = driver.data();
  info.pDatatype = type.data();
  HANDLE printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(printer, nullptr) << GetLastError();
  std::u16string doc = u"daemon.prn";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u);
  BYTE data[64] = {};
  DWORD written = 0;
  ASSERT_TRUE(WritePrinter(printer, data, sizeof data, &written));
  ASSERT_TRUE(EndDocPrinter(printer));
  std::vector<BYTE> jobBuf(8192);
  // The job ends in the spooler: held (paused) after the failure at the
  // printer's unreachable address.
  EXPECT_TRUE(WaitUntil([&] {
    DWORD n = 0;
    // A failed read ends the wait as well: a job that has left the queue is over.
    if (!GetJobW(printer, job, 1, jobBuf.data(), static_cast<DWORD>(jobBuf.size()), &n)) return true;
    JOB_INFO_1W j;
    std::memcpy(&j, jobBuf.data(), sizeof j);
    return (j.Status & JOB_STATUS_PAUSED) != 0;
  }));
  ClosePrinter(printer);
  // The order matters for the trace: the printer is closed, the daemon is told to stop, and its
  // exit is awaited. Only then is the ClosePort line sure to be in the file read below.
  ASSERT_TRUE(ktr::spooler::ShutdownSpooler());
  EXPECT_EQ(daemon.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(daemon.ExitCode(), 0u);
  const std::string trace =
      ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR01\\KTRTRC.LOG")));
  // The byte count in the WritePort line is decimal with four digits: the 64 bytes written above
  // appear as 0064.
  for (const char* line : {"Called OpenPort", "StartDocPort:0001", "WritePort:0001,*pcbWritten:0064",
                           "EndDocPort:0001", "ClosePort Normal End"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

}  // namespace

namespace {

// Calls the monitor's functions in the spooler's order on a job the engine knows: OpenPort,
// StartDocPort, WritePort, EndDocPort, ClosePort. Between the calls it looks into the port to see
// what each has filled in, changed or given back.
TEST_F(InSpooler, JobWorkersFillTheSenderRecordAndEndTheJobInTheSpooler) {
  HANDLE printer = AddPrinter(u"GR Printer", u"GR02");
  ASSERT_NE(printer, nullptr);
  std::u16string doc = u"worker.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u);

  // Written before the monitor below starts, so that StartDocPort can put it into the record,
  // where it is read back as MsgClt1.
  SetValue(PortKey(u"GR02"), u"MsgAddress", u"OPERATOR1");
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* port = monitor.Port(u"GR02");
  HANDLE h = nullptr;
  std::u16string name = u"GR02", printerName = u"GR Printer";
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  ASSERT_TRUE(ktr::mon::StartDocPort(h, printerName.data(), job, 1, reinterpret_cast<LPBYTE>(&di)));
  ktr::mon::SndMsgRec& rec = *port->MsgRec;
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::PrinterName)), u"GR Printer");
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::DocumentName)), u"worker.prn");
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::MsgClt1)), u"OPERATOR1");
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::PortName)), u"GR02");
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::LogFolder)), u"C:\\KTR\\COMP\\KTRMON");
  // The name depends on the account that runs the test, so only its presence can be checked; for
  // the time below it is the length.
  EXPECT_FALSE(std::u16string(rec.Text(ktr::mon::SndMsg::UserName)).empty());
  EXPECT_EQ(std::u16string(rec.Text(ktr::mon::SndMsg::SubmitTime)).size(), 8u);
  EXPECT_EQ(rec.Word(ktr::mon::SndMsg::JobID), job);
  EXPECT_GE(rec.Word(ktr::mon::SndMsg::AllPage), 1u);
  EXPECT_EQ(port->JobId, job);
  EXPECT_EQ(port->PrinterName.value_or(u""), u"GR Printer");
  EXPECT_EQ(std::u16string(port->Job->Target.TargetAddress), u"127.0.0.10");
  EXPECT_EQ(port->State.SessionFlags & 0x28u, 0x28u);  // started, no data yet
  // This bit marks a job that is to be ended, as the test with the unknown printer shows. A good
  // start must leave it clear.
  EXPECT_EQ(port->State.Pending & 0x1u, 0u);

  BYTE data[10] = {};
  DWORD written = 0;
  ASSERT_TRUE(ktr::mon::WritePort(h, data, sizeof data, &written));
  EXPECT_EQ(written, 10u);
  // The first data clears 0x20, the bit that stood for no data yet.
  EXPECT_EQ(port->State.SessionFlags & 0x20u, 0u);
  ASSERT_TRUE(ktr::mon::EndDocPort(h));
  EXPECT_FALSE(port->PrinterHandle);  // the job's printer handle is given back
  EXPECT_TRUE(ktr::mon::ClosePort(h));
  EndDocPrinter(printer);
  ClosePrinter(printer);
}

// A printer that cannot be opened does not make StartDocPort fail. The call returns TRUE and sets
// bit 0x1 of Pending, while the started bit 0x8 stays clear; EndDocPort and ClosePort must still
// succeed, so the spooler can go through its usual sequence. No printer is added here, so the name
// cannot be found.
TEST_F(InSpooler, AStartForAPrinterThatCannotBeOpenedMarksTheJobToEnd) {
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* port = monitor.Port(u"GR01");
  HANDLE h = nullptr;
  std::u16string name = u"GR01", printerName = u"No Such Printer";
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  EXPECT_TRUE(ktr::mon::StartDocPort(h, printerName.data(), 77, 1, nullptr));
  EXPECT_EQ(port->State.Pending & 0x1u, 0x1u);
  EXPECT_EQ(port->State.SessionFlags & 0x8u, 0u);
  EXPECT_TRUE(ktr::mon::EndDocPort(h));
  EXPECT_TRUE(ktr::mon::ClosePort(h));
}

}  // namespace

namespace {

TEST_F(InSpooler, PageTotalCopiesAndChangedAddressOfARunningJob) {
  HANDLE printer = AddPrinter(u"GR Printer", u"GR02");
  ASSERT_NE(printer, nullptr);
  std::u16string doc = u"pages.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));
  ASSERT_NE(job, 0u);
  StaticMonitor monitor;
  ASSERT_TRUE(monitor.Start());
  ktr::mon::PortInfo* port = monitor.Port(u"GR02");
  HANDLE h = nullptr;
  std::u16string name = u"GR02", printerName = u"GR Printer";
  ASSERT_TRUE(ktr::mon::OpenPort(monitor.mon(), name.data(), &h));
  ASSERT_TRUE(ktr::mon::StartDocPort(h, printerName.data(), job, 1, nullptr));

  // The spooler counts no pages for this job: the record's page count stands.
  port->MsgRec->SetWord(ktr::mon::SndMsg::AllPage, 5);
  EXPECT_EQ(ktr::gr::GetJobTotalPage(port), 5u);
  // release takes the handle out without closing it, which leaves the port with no printer to ask.
  // The handle must go back afterwards, because the port owns it and the rest of the job works
  // with it.
  HANDLE saved = port->PrinterHandle.release();
  EXPECT_EQ(ktr::gr::GetJobTotalPage(port), 5u);  // no spooler to ask
  port->PrinterHandle.reset(saved);

  struct CopyCase {
    DWORD mpy, copies;
    int multi;
  };
  // A job counts as multi-copy only with both the flag and more than one copy: flag 1 with 2
  // copies gives 1, flag 1 with 1 copy gives 0, and flag 0 with 3 copies gives 0.
  for (CopyCase c : {CopyCase{1, 2, 1}, CopyCase{1, 1, 0}, CopyCase{0, 3, 0}}) {
    ktr::grcat::JobAttrInfo attrs{};
    attrs.MpyFlag = static_cast<std::int32_t>(c.mpy);  // the job-attribute header asks for the copies
    ktr::gr::ApplyJobAttributes(port, 1, attrs);
    // Set after ApplyJobAttributes, so that the case's number stands whatever that call leaves in
    // the field.
    port->CopyCount = c.copies;
    EXPECT_EQ(ktr::gr::IsMultiCopyJob(port), c.multi) << c.mpy << "/" << c.copies;
  }

  ktr::mon::SndMsgRec reply{};
  std::u16string address = u"127.0.0.200";
  // Puts the text where SetChangedAddress looks for it in the reply. The length counts the closing
  // null in UTF-16 units: 11 characters and the null make 24 bytes.
  std::memcpy(reply.Bytes + 5700, address.c_str(), (address.size() + 1) * 2);
  ktr::gr::SetChangedAddress(port, &reply);
  EXPECT_EQ(std::u16string(port->Job->Target.AltPrinterName), address);
  EXPECT_EQ(port->State.Switched, 1u);
  EXPECT_EQ(port->Conn.AltNamePending, 1u);
  EXPECT_EQ(ktr::gr::Part(port).AddrChanged, 1u);

  EXPECT_TRUE(ktr::mon::EndDocPort(h));
  EXPECT_TRUE(ktr::mon::ClosePort(h));
  EndDocPrinter(printer);
  ClosePrinter(printer);
}

// Under the release delay the job's end hands the open conversation to the
// watch thread, which polls the printer until the job's pages are out. Paper
// out at its poll brings the operator's message from that thread; the
// message's page total is the queued job's own as the spooler counts it,
// read by the job's printer name (the port's printer handle is the spooler
// thread's, which closes it once EndDocPort has handed the job over).
class KeptConversation : public GrJobFixture {};

// The script lets the paper run out at the first poll only. The message must therefore come after
// EndDocPort, and the page total in it shows which count was used.
TEST_F(KeptConversation, AMessageFromTheWatchThreadCarriesTheQueuedJobsPageTotal) {
  StartJob({.script = "model KTR-GR7\nbuffer-size 4096\npages form-feed\nat ICTL/POLL#1 paper-out for 1\n",
            .relsDelay = u"30",
            .monitorFolder = true,
            .replies = "10000"});
  // A fatal failure inside a helper only leaves the helper, so the test has to ask for it and stop
  // here itself.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  std::string data;
  // Three pages, each closed by a form feed, which is how the script tells the simulated printer
  // to count them.
  for (int page = 0; page < 3; ++page) data += Body(1000) + "\f";
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  // The spooler counts more pages for the job than its data showed the
  // monitor; its count is the total.
  {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    ASSERT_TRUE(GetJobW(printer_, job_, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed));
    // Seven differs from the three pages sent, so the number in the message tells the spooler's
    // count from the monitor's own.
    reinterpret_cast<JOB_INFO_1W*>(buf.data())->TotalPages = 7;
    ASSERT_TRUE(SetJobW(printer_, job_, 1, buf.data(), 0)) << GetLastError();
  }
  // Marks the end of the log before the job is ended. Entries below this index belong to the job's
  // own run, those from it on to what follows.
  const std::size_t before = sim_->Log().size();
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const auto record = [] { return ReadFile(ktr::SystemRoot() / "convpeer.rec"); };
  // The record is written by another thread, so the test waits until the file has its full size
  // and does not read half a record.
  ASSERT_TRUE(WaitUntil([&] { return record().size() >= ktr::sndmsg::kRecordSize; }));
  std::vector<std::string> names;
  for (const auto& r : sim_->Log()) names.push_back(r.Name());
  ASSERT_GT(names.size(), before);
  // No poll may stand among the earlier entries; otherwise the paper could have run out while the
  // job was still being sent.
  EXPECT_EQ(std::count(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before), "ICTL POLL"), 0)
      << "the paper ran out at the watch thread's poll, after the job's end: " << ::testing::PrintToString(names);
  const std::string rec = record();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rec.data());
  // The page total lies in the record as a little-endian 32-bit number, so it is read by bytes
  // whatever the host's order and alignment.
  EXPECT_EQ(ktr::bytes::GetLe32(bytes + ktr::sndmsg::Ofs::AllPage), 7u);
}

}  // namespace
