// A J port moved to an alternative printer: which printers it takes (the
// first port of this monitor in the alternative printer's port list, its
// driver), where the job goes then
// (the simulator plays both printers), the operator's message 3100 for a
// move that cannot be made, the paper bookkeeping and the printed log of
// the printer left, and the port back on its own printer.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <memory>
#include <string>
#include <vector>

#include "engine/j_switch.h"
#include "engine/req/cg_preload.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/chgprt.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/recovery.h"
#include "outside/install.h"
#include "outside/tests/standin_log.h"
#include "platform/base/paths.h"
#include "tests/j_job_fixture.h"
#include "tests/printer_blocks.h"

using namespace ktr::jtest;

namespace {

constexpr char16_t kAlt[] = u"Alt Printer";

Bytes Pages(int pages) {
  Stream s;
  s.Lead();
  for (int p = 0; p < pages; ++p) s.Code1(Filler(1500 + 41 * static_cast<std::size_t>(p)), kOnly, 0x02);
  s.End();
  return s.bytes();
}

std::u16string Text(const char16_t* field, std::size_t n) { return std::u16string(ktr::mon::TextOf(field, n)); }

class JSwitching : public JJobFlow {
 protected:
  // Port J03 of this monitor serves the alternative printer, played by a
  // second simulator; J02 names the alternative printer first among its
  // eight. `own`: the script of J02's printer.
  void StartBoth(const std::string& own, const char* replies, DWORD chgPrtValid = 2,
                 std::u16string altAddress = u"127.0.0.1", std::u16string productFolder = u"C:\\KTR") {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "alt";
    options.mode = ktr::sim::PrinterSimulator::Mode::J;
    alt = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    alt->Start();
    SetValue(JPortKey(u"J03"), u"IP Address", altAddress);
    SetValue(JPortKey(u"J03"), u"Port Number", U16(std::to_string(alt->Port())));
    SetValue(JPortKey(u"J03"), u"ResetTime", u"300");
    SetValue(JPortKey(u"J03"), u"ChgPrtName1", u"Third Printer");
    SetValue(JPortKey(u"J02"), u"ChgPrtName1", kAlt);
    Start({.script = own,
           .replies = replies,
           .portNumbers = {{u"ChgPrtValid", chgPrtValid}},
           .productFolder = productFolder});
  }
  HANDLE AddAlternative(std::u16string name, std::u16string ports, std::u16string driver) {
    std::u16string type = u"RAW";
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    info.pPortName = ports.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h) added.push_back(h);
    return h;
  }
  // The next job on the same printer and port (the one before has ended).
  void NextJob() {
    std::u16string doc = u"second.dat", type = u"RAW", name = kPrinter;
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    ASSERT_TRUE(OpenPrinterW(name.data(), &second, nullptr)) << GetLastError();
    added.push_back(second);
    job = StartDocPrinterW(second, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(job, 0u) << GetLastError();
    std::u16string target = kPrinter;
    ASSERT_TRUE(monitor.table()->pfnStartDocPort(handle, target.data(), job, 1, reinterpret_cast<LPBYTE>(&di)));
    ended = false;
  }
  std::string PrintedAt(const ktr::sim::PrinterSimulator& s) {
    const auto jobs = s.Jobs();
    return jobs.empty() ? std::string() : ktr::testing::ReadFile(jobs.back().dataFile);
  }
  void TearDown() override {
    JJobFlow::TearDown();
    for (HANDLE h : added) ClosePrinter(h);
    if (alt) alt->Stop();
  }

  std::unique_ptr<ktr::sim::PrinterSimulator> alt;
  std::vector<HANDLE> added;
  std::error_code placeError;
  HANDLE second = nullptr;
};

struct ListCase {
  const char* name;
  const char16_t* ports;  // the alternative printer's port list
  const char16_t* found;  // the port of this monitor taken (none: nullptr)
};

class JSwitchPortList : public JSwitching, public ::testing::WithParamInterface<ListCase> {};

// The first port of the list that this monitor serves is taken; a port of
// another monitor is stepped over, and an empty name between two commas
// ends the list.
TEST_P(JSwitchPortList, TheFirstPortOfThisMonitorIsTaken) {
  const ListCase& c = GetParam();
  StartBoth("", nullptr);
  ASSERT_FALSE(HasFatalFailure());
  std::u16string ports = c.ports, name = kAlt;
  PRINTER_INFO_2W info{};
  info.pPrinterName = name.data();
  info.pPortName = ports.data();
  const PortInfo* found = ktr::mon::FindAlternativePort(port, info);
  if (!c.found) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->PortName, c.found);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, JSwitchPortList,
                         ::testing::Values(ListCase{"ItsOwnPort", u"J03", u"J03"},
                                           ListCase{"AnotherMonitorsPortFirst", u"GR01,J03", u"J03"},
                                           ListCase{"TheFirstOfTwo", u"J03,J02", u"J03"},
                                           ListCase{"ADoubledComma", u"GR01,,J03", nullptr},
                                           ListCase{"NoPortOfThisMonitor", u"GR01", nullptr},
                                           ListCase{"NoPortAtAll", u"", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DriverCase {
  const char* name;
  const char16_t* driver;  // the alternative printer's driver
  bool moves;
};

class JSwitchDriver : public JSwitching, public ::testing::WithParamInterface<DriverCase> {};

// A printer of the same driver takes the job: its port's printer becomes
// the job's target and the message record names it and its port's
// alternative printers. A printer of another driver changes nothing. The
// restore takes the port's own values back.
TEST_P(JSwitchDriver, OnlyAPrinterOfTheSameDriverTakesTheJob) {
  const DriverCase& c = GetParam();
  StartBoth("", nullptr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(AddAlternative(kAlt, u"J03", c.driver), nullptr);
  ktr::mon::ConnSnapshot& t = port->Job->Target;
  const DWORD ownPort = t.TargetPortNumber;
  ASSERT_EQ(ownPort, sim->Port());
  const std::u16string ownName = Text(port->MsgRec->Text(ktr::mon::SndMsg::PrinterName), 260);

  EXPECT_EQ(ktr::j::JChgPrtOnFault(port, kAlt), c.moves ? 1u : 0u);
  EXPECT_EQ(t.TargetPortNumber, c.moves ? alt->Port() : ownPort);
  EXPECT_EQ(Text(port->MsgRec->Text(ktr::mon::SndMsg::PrinterName), 260), c.moves ? std::u16string(kAlt) : ownName);
  EXPECT_EQ(Text(port->MsgRec->Text(ktr::mon::SndMsg::ChgPrtName), 256),
            c.moves ? std::u16string(u"Third Printer") : std::u16string(kAlt));
  EXPECT_EQ(port->State.Pending & ktr::mon::ErrFlags::AbortJob, 0u);
  // ChgPrtValid 2: the move is for this job only, no changed-address file.
  EXPECT_FALSE(ktr::mon::ExistChangedAddress(port));

  ktr::j::JRestorePrinter(port);
  EXPECT_EQ(t.TargetPortNumber, ownPort);
  EXPECT_EQ(Text(port->MsgRec->Text(ktr::mon::SndMsg::ChgPrtName), 256), std::u16string(kAlt));
}

INSTANTIATE_TEST_SUITE_P(Drivers, JSwitchDriver,
                         ::testing::Values(DriverCase{"TheSameDriver", u"KTR J", true},
                                           DriverCase{"AnotherDriver", u"KTR GR", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class JSwitchAndBack : public JSwitching, public ::testing::WithParamInterface<DWORD> {};

// The own printer drops the connection at the job's first request; the
// operator answers message 3020 with the alternative printer: the job is
// printed whole there. The next job goes to the port's own printer again,
// or, with ChgPrtValid 1 (the move kept in the changed-address file), to
// the alternative printer too.
TEST_P(JSwitchAndBack, TheJobIsPrintedAtTheAlternativePrinter) {
  const DWORD chgPrtValid = GetParam();
  StartBoth("at ASGN#1 drop\n", "10005:Alt Printer,10000", chgPrtValid);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(AddAlternative(kAlt, u"J03", u"KTR J"), nullptr);
  const Bytes first = Pages(3);
  Write(first, 4096);
  End();
  EXPECT_EQ(PrintedAt(*alt), SentBytes(first)) << Joined(Requests());
  EXPECT_TRUE(sim->Jobs().empty() || PrintedAt(*sim).empty());
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 3020u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 3100u), 0);
  EXPECT_TRUE(EndedAsPrinted()) << std::hex << SpoolStatus();
  EXPECT_EQ(ktr::mon::ExistChangedAddress(port), chgPrtValid == 1);

  const std::size_t altJobs = alt->Jobs().size();
  NextJob();
  ASSERT_FALSE(HasFatalFailure());
  const Bytes second = Pages(2);
  Write(second, 4096);
  End();
  const auto& went = chgPrtValid == 1 ? *alt : *sim;
  EXPECT_EQ(PrintedAt(went), SentBytes(second));
  EXPECT_EQ(alt->Jobs().size(), chgPrtValid == 1 ? altJobs + 1 : altJobs);
}

INSTANTIATE_TEST_SUITE_P(ChgPrtValid, JSwitchAndBack, ::testing::Values(DWORD{2}, DWORD{1}),
                         [](const auto& info) { return info.param == 1 ? std::string("Kept") : std::string("ForTheJob"); });

// A printer of another driver cannot take the job: the operator is asked
// with message 3100, and the job ends as the answer says (deleted); the
// alternative printer never hears of it.
TEST_F(JSwitching, ARefusedSwitchAsksMessage3100) {
  StartBoth("at ASGN#1 drop\n", "10005:Alt Printer,10001");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(AddAlternative(kAlt, u"J03", u"Other Driver"), nullptr);
  Write(Pages(3), 4096);
  End();
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], 3020u);
  EXPECT_EQ(asked[1], 3100u);
  EXPECT_EQ(alt->Connections(), 0u);
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == kGone || (status & JOB_STATUS_DELETING)) << std::hex << status;
  EXPECT_EQ(status == kGone ? 0u : status & JOB_STATUS_PRINTED, 0u);
}

// The pattern preload is checked for the printer the job moves to: its
// section of the definition file wants patterns that cannot be fetched (no
// resource service runs), which is message 6050; the operator's delete
// fails the move and the job, which stays aimed at its own printer.
TEST_F(JSwitching, AFailedPreloadForTheNewPrinterFailsTheMove) {
  namespace reqtest = ktr::j::reqtest;
  reqtest::WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.3]\r\nCGNAME=MINK\r\n");
  std::filesystem::create_directories(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  StartBoth("", "10001", 2, u"127.0.0.3", reqtest::kInfFolder);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(AddAlternative(kAlt, u"J03", u"KTR J"), nullptr);
  const DWORD ownPort = port->Job->Target.TargetPortNumber;
  EXPECT_EQ(ktr::j::JChgPrtOnFault(port, kAlt), 0u);
  const std::vector<DWORD> asked = ktr::mon::MessagesAsked(port);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 6050u);
  EXPECT_NE(port->State.Pending & ktr::mon::ErrFlags::AbortJob, 0u);
  EXPECT_EQ(port->Job->Target.TargetPortNumber, ownPort);
  EXPECT_EQ(Text(port->Job->Target.TargetAddress, 256), u"127.0.0.1");
  EXPECT_FALSE(ktr::j::req::CgBusyHeldBy(port->MonInfo->ShareInfo, port));
}

// The move keeps the paper the printer left holds for it in the recovery
// store and takes the paper the store has for the new printer as the one
// wanted, loaded and kept; the job's pages on the printer left go into the
// printed log before the move.
TEST_F(JSwitching, TheMoveKeepsThePaperOfThePrinterLeftAndTakesTheNewPrinters) {
  ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed("QSRVBREL.so"),
                           ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR")), placeError));
  StartBoth("", nullptr, 2, u"127.0.0.3");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(AddAlternative(kAlt, u"J03", u"KTR J"), nullptr);
  const std::u16string folder(ktr::mon::TextOf(port->Common().SpoolDir, 256));
  using Paper = std::array<std::uint8_t, ktr::j::kPaperRecordSize>;
  // A paper code as the store keeps it: kind 1, the name in UTF-16.
  auto paper = [](const char* name) {
    Paper p{};
    p[0] = 1;
    for (std::size_t i = 0; name[i] != 0; ++i) p[1 + 2 * i] = static_cast<std::uint8_t>(name[i]);
    return p;
  };
  auto stored = [&](const char16_t* address) {
    Paper p{};
    if (ktr::mon::ReadRecoveryIni(port, folder.c_str(), address))
      std::memcpy(p.data(), port->State.PrinterCode, p.size());
    return p;
  };
  // The new printer's paper, as a job on it left it.
  std::byte detail[16] = {};
  ASSERT_TRUE(ktr::mon::AddRecoveryPort(port, folder.c_str(), u"127.0.0.3", detail));
  const Paper theirs = paper("B4PAPER1");
  std::memcpy(port->State.PrinterCode, theirs.data(), theirs.size());
  ASSERT_TRUE(ktr::mon::WriteRecoveryIni(port, folder.c_str(), u"127.0.0.3"));
  // What the own printer holds now, and pages the printer counted there.
  ktr::j::JParseState& s = *ktr::j::JobOf(port).CurrentParse;
  const Paper ours = paper("A4PAPER2");
  s.LoadedPaper = s.WantedPaper = ours;
  port->JobWorkArea->PrinterFamily = ktr::j::kCapsPreload;
  ktr::mon::CountAreaRecord& c = *port->CountArea;
  c.PaperIndex = 1;
  c.Sides = c.PageFactor = c.PagesPerSide = c.PageCopies = 1;
  c.LogPrintedPages = 2;

  ASSERT_EQ(ktr::j::JChgPrtOnFault(port, kAlt), 1u);
  EXPECT_EQ(s.WantedPaper, theirs);
  EXPECT_EQ(s.LoadedPaper, theirs);
  EXPECT_EQ(ktr::j::Part(port).KeptPaper, theirs);
  EXPECT_EQ(stored(u"127.0.0.1"), ours);
  EXPECT_EQ(stored(u"127.0.0.3"), theirs);
  const auto records = ktr::outside::testing::LoggedCalls("QSRVBREL", "BrelAddPrintedLogData");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ktr::outside::testing::TabFields(records[0])[11], "2");
  EXPECT_EQ(c.LogPrintedPages, 0u);  // the new printer's stretch starts again
}

}  // namespace
