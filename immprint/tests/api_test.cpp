// The exports: sessions opened through the spooler's printer, the calling
// order, the error record's forms, the trace's call lines, and a document
// printed end to end by the small application through each library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "immprint/tests/fixture.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace ktr::imm::testing {
namespace {

// Drives the exported port calls against a simulated printer and checks their results, the 16-byte
// error record, the events and the trace. SetUp starts the simulator first because its port number
// goes into the monitor keys, and brings up the spooler after that, since sessions are opened by
// printer name. The open helpers collect the handles, which TearDown closes while simulator and
// spooler still exist. The end-to-end test at the bottom works without this fixture: it runs the
// command-line programs as child processes and compares the bytes and request ids that the
// simulator recorded.
class ImmApi : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = StartSimulator();
    WriteMonitorKeys(sim->Port());
    spooler = std::make_unique<Spooler>();
    // A fatal failure in SetUp skips the test body, so no test opens a port without a working
    // spooler.
    ASSERT_TRUE(spooler->ok);
  }
  void TearDown() override {
    // Closing here rather than in the tests also covers a body that an ASSERT ended early.
    for (HANDLE h : opened) ImmClosePort(h);
  }
  // Failures are reported with EXPECT because ASSERT needs a void function; the caller gets null
  // back and has to check it before using the handle.
  HANDLE OpenWide(DWORD job, const ImmDocInfo* doc = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(ImmOpenPort(&h, kPrinter, job, doc), 1);
    if (h != nullptr) opened.push_back(h);
    return h;
  }
  // Opens through the narrow-string overload with job 0 and no document info, so the session takes
  // a generated request id.
  HANDLE OpenAnsi() {
    const std::string ansi = WideToAnsi(kPrinter);
    HANDLE h = nullptr;
    EXPECT_EQ(ImmOpenPort(&h, ansi.c_str(), 0, nullptr), 1);
    if (h != nullptr) opened.push_back(h);
    return h;
  }
  std::array<std::uint8_t, 16> LastError(HANDLE h) {
    std::array<std::uint8_t, 16> r{};
    DWORD n = 0;
    EXPECT_EQ(ImmGetLastError(h, r.data(), 16, &n), 1);
    EXPECT_EQ(n, 16u);
    return r;
  }
  std::unique_ptr<sim::PrinterSimulator> sim;
  std::unique_ptr<Spooler> spooler;
  std::vector<HANDLE> opened;
};

// Builds the error record for an error found by the library itself: class in bytes 0 to 3 and
// detail in bytes 4 to 7, both little-endian, and 1 in byte 15. LibraryForm(6, 1) is 06 00 00 00
// 01 00 00 00, seven zeros, 01. The printer-status form has 0 in byte 15, which tells the two
// apart.
std::array<std::uint8_t, 16> LibraryForm(DWORD cls, DWORD detail) {
  std::array<std::uint8_t, 16> r{};
  bytes::PutLe32(r.data(), cls);
  bytes::PutLe32(r.data() + 4, detail);
  r[15] = 1;
  return r;
}

TEST_F(ImmApi, BothNameEncodingsFindThePrinterAndNameTheRequests) {
  HANDLE wide = OpenWide(0x2A);
  HANDLE ansi1 = OpenAnsi();
  HANDLE ansi2 = OpenAnsi();
  ASSERT_TRUE(wide && ansi1 && ansi2);
  // A job id becomes eight lower-case hex digits, 0x2A giving "0000002a"; sessions with job 0 are
  // numbered IMMD0001, IMMD0002 in the order they are opened.
  EXPECT_EQ(static_cast<ImmSession*>(wide)->RequestId, "0000002a");
  EXPECT_FALSE(static_cast<ImmSession*>(wide)->JobKey);
  EXPECT_EQ(static_cast<ImmSession*>(ansi1)->RequestId, "IMMD0001");
  EXPECT_EQ(static_cast<ImmSession*>(ansi2)->RequestId, "IMMD0002");
  for (HANDLE h : {wide, ansi1}) {
    EXPECT_EQ(static_cast<ImmSession*>(h)->PrinterName, kPrinter);
    EXPECT_EQ(static_cast<ImmSession*>(h)->Config.PortName, kPort);
  }
  // An unknown printer: no handle, event 1000 "OpenPrinter".
  HANDLE none = nullptr;
  EXPECT_EQ(ImmOpenPort(&none, u"No Such Printer", 1, nullptr), 0);
  EXPECT_EQ(none, nullptr);
  const auto events = Events(kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  // The event data is compared as a C string, so the text in it has to end with a zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(events[0].Data.data())), "OpenPrinter");
  EXPECT_EQ(ImmOpenPort(nullptr, kPrinter, 1, nullptr), 0);
  EXPECT_EQ(ImmOpenPort(&none, nullptr, 1, nullptr), 0);
}

// The marker is the suffix 1, 9, 9, 6. The cases cover the full suffix, one with a wrong first
// character, one with just its last two characters, and a name shorter than the marker, which must
// not be read before its start.
TEST_F(ImmApi, TheDocumentNameLosesTheMarkerOnlyWhenAllFourCharactersAreThere) {
  const struct {
    std::u16string given, kept;
  } cases[] = {{std::u16string(u"Report") + u"\u0001\u0009\u0009\u0006", u"Report"},
               {std::u16string(u"Report") + u"\u0002\u0009\u0009\u0006", std::u16string(u"Report") + u"\u0002\u0009\u0009\u0006"},
               {std::u16string(u"Tab") + u"\u0009\u0006", std::u16string(u"Tab") + u"\u0009\u0006"},
               {u"Ab", u"Ab"}};
  for (const auto& c : cases) {
    ImmDocInfo info{sizeof(ImmDocInfo), c.given.c_str(), nullptr, nullptr, 0};
    HANDLE h = OpenWide(7, &info);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(static_cast<ImmSession*>(h)->DocumentName, c.kept);
    EXPECT_EQ(static_cast<ImmSession*>(h)->EventStrings[1], c.kept);
  }
  // Without document info the event strings still need a name, so "Unknown" stands in, followed by
  // the job id in eight digits.
  HANDLE h = OpenWide(7);
  EXPECT_EQ(static_cast<ImmSession*>(h)->EventStrings[1], u"Unknown");
  EXPECT_EQ(static_cast<ImmSession*>(h)->EventStrings[2], u"00000007");
}

TEST_F(ImmApi, CallOrderAndArgumentChecks) {
  HANDLE h = OpenWide(1);
  ASSERT_NE(h, nullptr);
  // Starts at a value that is not the answer, so the 16 expected below must have been written by
  // the call.
  DWORD n = 5;
  std::array<std::uint8_t, 16> buffer{};
  // A buffer that is too short gives 2 and the needed size, unlike the plain failure 0 for a null
  // buffer.
  EXPECT_EQ(ImmGetLastError(h, buffer.data(), 15, &n), 2);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(ImmGetLastError(h, nullptr, 16, &n), 0);
  EXPECT_EQ(ImmWritePort(h, nullptr, 0, &n), 1) << "a length of 0, even before the document";
  EXPECT_EQ(n, 0u);
  // Ending a document that was never started is an order error, recorded as (1, 0).
  EXPECT_EQ(ImmEndDocPort(h), 0);
  EXPECT_EQ(LastError(h), LibraryForm(1, 0));
  const Bytes rec = Join({SkipRecord(), DataRecord(0, 1, 0x30, Filled(4))});
  EXPECT_EQ(ImmWritePort(h, rec.data(), static_cast<DWORD>(rec.size()), &n), 0);
  EXPECT_EQ(LastError(h), LibraryForm(1, 0));
  // The null count pointer is reported as (3, 0) although no document is started either: arguments
  // are checked before the calling order. The null read buffer below behaves the same way.
  EXPECT_EQ(ImmWritePort(h, rec.data(), static_cast<DWORD>(rec.size()), nullptr), 0);
  EXPECT_EQ(LastError(h), LibraryForm(3, 0));
  EXPECT_EQ(ImmWaitPort(h, 0), 0);
  EXPECT_EQ(LastError(h), LibraryForm(1, 0));
  EXPECT_EQ(ImmReadPort(h, buffer.data(), 16, &n), 0);
  EXPECT_EQ(LastError(h), LibraryForm(1, 0));
  EXPECT_EQ(ImmReadPort(h, nullptr, 16, &n), 0);
  EXPECT_EQ(LastError(h), LibraryForm(3, 0));
  // These two calls succeed without a started document.
  EXPECT_EQ(ImmLoadCG(h), 1);
  EXPECT_EQ(ImmGetFaultCode(h), 1);
  // The five calls that take just a handle share one signature, so one loop can check that each
  // refuses null.
  for (auto* fn : {&ImmClosePort, &ImmStartDocPort, &ImmEndDocPort, &ImmLoadCG, &ImmGetFaultCode})
    EXPECT_EQ((*fn)(nullptr), 0);
}

TEST_F(ImmApi, ADocumentEndsWithThePrinterStatusInTheErrorRecord) {
  HANDLE h = OpenAnsi();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ImmStartDocPort(h), 1);
  // The skip record has to lead the stream; a data record at the very start is a scan error.
  const Bytes doc = Join({SkipRecord(), DataRecord(0x10, 1, 0x30, Filled(1000))});
  DWORD n = 0;
  ASSERT_EQ(ImmWritePort(h, doc.data(), static_cast<DWORD>(doc.size()), &n), 1);
  EXPECT_EQ(n, doc.size());
  EXPECT_EQ(LastError(h)[15], 0) << "the printer-status form after a successful command";
  // No read data in the last reply: (1, 1); the scanner starts again at a record boundary.
  std::array<std::uint8_t, 8> small{};
  EXPECT_EQ(ImmReadPort(h, small.data(), small.size(), &n), 0);
  EXPECT_EQ(LastError(h), LibraryForm(1, 1));
  // The failed read does not fail the session: waiting and ending the document still work.
  EXPECT_EQ(ImmWaitPort(h, 0), 1);
  ASSERT_EQ(ImmEndDocPort(h), 1);
  EXPECT_EQ(Names(*sim).back(), "RELS");
  // A started document again in the same session.
  ASSERT_EQ(ImmStartDocPort(h), 1);
  ASSERT_EQ(ImmEndDocPort(h), 1);
  // Each start and end pair counts as a job at the printer, even the second one, which carried no
  // data.
  EXPECT_EQ(sim->Jobs().size(), 2u);
}

TEST_F(ImmApi, AScanErrorIsEvent1002WithTheScannersRecord) {
  HANDLE h = OpenWide(3);
  ASSERT_EQ(ImmStartDocPort(h), 1);
  const Bytes bad = DataRecord(0, 1, 0x30, Filled(4));  // no 0xF0 record first
  DWORD n = 0;
  EXPECT_EQ(ImmWritePort(h, bad.data(), static_cast<DWORD>(bad.size()), &n), 0);
  EXPECT_EQ(LastError(h), LibraryForm(6, 1));
  const auto events = Events(kEvent1002);
  ASSERT_EQ(events.size(), 1u);
  // The data is read as little-endian 32-bit words, six in 24 bytes; the first, second and last
  // are checked.
  ASSERT_EQ(events[0].Data.size(), 24u);
  EXPECT_EQ(bytes::GetLe32(events[0].Data.data()), 1u);
  EXPECT_EQ(bytes::GetLe32(events[0].Data.data() + 4), 2u);
  EXPECT_EQ(bytes::GetLe32(events[0].Data.data() + 20), 2u);
  // The scanner was reset to a record boundary and the session failed: a
  // retry record clears the failure, and the same record is taken now.
  EXPECT_EQ(ImmWritePort(h, bad.data(), static_cast<DWORD>(bad.size()), &n), 0);
  // Sending the bad record again has just failed, so the failure lasts until a retry record
  // arrives. LINE RETRY clears it by polling the printer, after which the same bytes pass without
  // a leading 0xF0 record, because the scanner now stands at a record boundary instead of the
  // start of the stream.
  const Bytes retry = Control("LINE RETRY");
  EXPECT_EQ(ImmWritePort(h, retry.data(), static_cast<DWORD>(retry.size()), &n), 1);
  EXPECT_EQ(Names(*sim).back(), "ICTL POLL");
  EXPECT_EQ(ImmWritePort(h, bad.data(), static_cast<DWORD>(bad.size()), &n), 1);
  EXPECT_EQ(Names(*sim).back(), "WRT");
  ImmEndDocPort(h);
}

TEST_F(ImmApi, TheTraceNamesEveryCall) {
  // The trace values must be in place before the port is opened, as the line for ImmOpenPort
  // itself is expected in the file.
  SetWord(PortKey(), u"TrcOn", 3);
  SetText(PortKey(), u"TrcFile", u"C:\\TRC\\IMM.LOG");
  // The library puts "IM" before the extension, so IMM.LOG in the settings becomes IMMIM.LOG on
  // disk.
  const std::filesystem::path file = MapWindowsPath(u"C:\\TRC\\IMMIM.LOG");
  std::filesystem::create_directories(file.parent_path());
  HANDLE h = OpenWide(9);
  ASSERT_EQ(ImmStartDocPort(h), 1);
  const Bytes doc = Join({SkipRecord(), DataRecord(0x00, 1, 0x30, Filled(20))});
  DWORD n = 0;
  ImmWritePort(h, doc.data(), static_cast<DWORD>(doc.size()), &n);
  ImmWaitPort(h, 0);
  std::array<std::uint8_t, 16> r{};
  ImmGetLastError(h, r.data(), 16, &n);
  ImmReadPort(h, r.data(), 16, &n);
  ImmLoadCG(h);
  ImmGetFaultCode(h);
  ImmEndDocPort(h);
  // The file is read while the handle is still open, so the lines have to reach it without waiting
  // for ImmClosePort.
  const std::string trace = ktr::testing::ReadFile(file);
  // Trailing spaces are part of the match, which pins the column width; the order of the lines is
  // not checked.
  for (const char* line :
       {"ImmOpenPort is called            ", "ImmStartDocPort is called        ", "ImmWritePort is called           ",
        "---------- RAW-DATA is ----------", "ImmWaitPort is calling           ", "ImmGetLastError is called        ",
        "--------- Error Code is ---------", "ImmReadPort is called            ", "ImmLoadCG is called              ",
        "ImmGetFaultCode is called        ", "ImmEndDocPort is called          ", "socket_Normal                    ",
        "IP-ADDRESS is 127.000.000.001    ", "send_Normal                      ", "recv_Normal                      ",
        "ADDRESS. 0 . . . 4 . . . 8 . . . C . . .    ASCII...........\n"})
    EXPECT_NE(trace.find(line), std::string::npos) << line;
}

// The small application against a spooler daemon, through each library.
TEST(ImmEndToEnd, TheApplicationPrintsADocumentThroughEitherLibrary) {
  auto sim = StartSimulator();
  WriteMonitorKeys(sim->Port());
  RegisterTestMonitor();
  const auto bin = ktr::testing::BinDir();
  // Runs one program to its end and returns its exit code and output, so the steps below follow
  // each other strictly.
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    ktr::testing::Child child(bin / program, args);
    return child.Wait();
  };
  ASSERT_EQ(run("ktrprint", {"start"}).exitCode, 0);
  const std::string printer = WideToUtf8(kPrinter);
  const auto added = run("ktrprint", {"add-printer", printer, WideToUtf8(kPort)});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  const Bytes data = Filled(50000, 3);
  // The 50,000 data bytes are split 20,000 to 30,000 around a TERM control record, so the job must
  // survive an end command in its middle.
  const Bytes doc = Join({SkipRecord(), DataRecord(0x00, 1, 0x30, Bytes(data.begin(), data.begin() + 20000)),
                          Control("TERM"), DataRecord(0x10, 1, 0x30, Bytes(data.begin() + 20000, data.end())),
                          EndRecord()});
  const std::filesystem::path file = SystemRoot() / "doc.imm";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(doc.data()), static_cast<std::streamsize>(doc.size()));
  // Each of the two data records puts F1 00 before its payload, while the skip, control and end
  // records add nothing: 2 + 20,000 + 2 + 30,000 = 50,004 bytes.
  Bytes expected = {0xF1, 0x00};
  expected.insert(expected.end(), data.begin(), data.begin() + 20000);
  expected.insert(expected.end(), {0xF1, 0x00});
  expected.insert(expected.end(), data.begin() + 20000, data.end());
  std::size_t job = 0;
  for (const char* library : {"KTRIMMN2", "KTRIMMON"}) {
    for (const char* jobId : {"0", "77"}) {
      const auto r = run("ktrimmprint", {"--library", library, "--job", jobId, "--piece", "1000", "--document", "doc",
                                         printer, file.string()});
      EXPECT_EQ(r.exitCode, 0) << library << " " << r.err;
      ++job;
      const auto jobs = sim->Jobs();
      // The simulator keeps its jobs across the four runs, so the count grows by one each time and
      // the newest is last.
      ASSERT_EQ(jobs.size(), job);
      const std::string got = ktr::testing::ReadFile(jobs.back().dataFile);
      EXPECT_EQ(Bytes(got.begin(), got.end()), expected) << library << " " << jobId;
      // Job 77 is 0x4D, hence "0000004d"; job 0 gets IMMD0001 in both libraries, as numbering
      // starts anew with each run of the program.
      EXPECT_EQ(jobs.back().requestId, std::string(jobId) == "0" ? "IMMD0001" : "0000004d");
    }
  }
  EXPECT_EQ(run("ktrprint", {"stop"}).exitCode, 0);
}

}  // namespace
}  // namespace ktr::imm::testing
