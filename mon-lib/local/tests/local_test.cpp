// The local port kind: the library choice by driver name, the device
// wrappers and the synthetic replies against the device library stand-ins,
// the reply classes and the error mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "mon-lib/entry.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/profile.h"
#include "mon-lib/protocol/np_reply.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/lptdev/lptdev.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/base/codepage.h"
#include "platform/base/byte_order.h"
#include "platform/spooler/winspool.h"
#include "platform/testing/helpers.h"

namespace {

using namespace ktr::local;
using ktr::mon::PortInfo;
namespace P = ktr::protocol;

// ChooseDevLib returns a reference to a row even for an empty or unmatched name, and that row is
// RB2WMWC.DLL. Text after the matched name is ignored: "HALVERN MW-836E PS" gives the same row as
// "HALVERN MW-836E", while dropping the final E falls through to the default.
TEST(DevLibTable, ChoosesTheLibraryByTheDriversName) {
  struct Case {
    std::u16string driver;
    std::u16string_view library;
    // Set 1 goes with MW836ECC.DLL alone; the other two libraries share set 0. A library file
    // standing under another's name therefore fails to bind, as ALibraryWithoutAnEntryIsNotBound
    // shows.
    int set;
  } cases[] = {
      {u"HALVERN MW-836E PS", u"MW836ECC.DLL", 1},
      {u"HALVERN MW-836E", u"MW836ECC.DLL", 1},
      {u"HALVERN MW-836", u"RB2WMWC.DLL", 0},  // the prefix's first 14 characters only
      {u"QLTESCP (MW-2210)", u"RB2WWSC.DLL", 0},
      {u"qltescp (mw-2210)", u"RB2WMWC.DLL", 0},  // compared with case
      {u"Generic Text Only", u"RB2WMWC.DLL", 0},
      {u"", u"RB2WMWC.DLL", 0},
  };
  for (const Case& c : cases) {
    const DevLibRow& row = ChooseDevLib(c.driver);
    EXPECT_EQ(row.Library, c.library) << ktr::WideToUtf8(c.driver);
    EXPECT_EQ(row.EntrySet, c.set) << ktr::WideToUtf8(c.driver);
  }
}

// A local port's parallel port and PCODE file by its name.
TEST(LocalPorts, ThePortNameGivesTheDeviceAndThePcodeFile) {
  ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
  // Only the numbers 1 to 3 have a device of their own. MW_LPT4 and a name of another form fall
  // back to LPT1:, and the PCODE name falls back with them to MW_LPT1 instead of keeping the
  // port's own name.
  for (const auto& [name, device, pcode] : {std::tuple{u"MW_LPT1", u"LPT1:", u"MW_LPT1"},
                                            std::tuple{u"MW_LPT2", u"LPT2:", u"MW_LPT2"},
                                            std::tuple{u"MW_LPT3", u"LPT3:", u"MW_LPT3"},
                                            std::tuple{u"MW_LPT4", u"LPT1:", u"MW_LPT1"},
                                            std::tuple{u"Printer1", u"LPT1:", u"MW_LPT1"}}) {
    SCOPED_TRACE(ktr::WideToUtf8(name));
    EXPECT_EQ(DeviceOfPort(name), device);
    PortInfo port{name};
    port.PortKind = kLocalPortKind;
    EXPECT_EQ(ktr::mon::PcodeFileName(&port), pcode);
  }
}

// The rows fix which bit wins when several are set. 0x40000000 with 0x04000000 needs the operator,
// but adding 0x00000100 to the first word makes it a fault, and 0x40000080 with 0x01000000 is
// Bit7, not Error. 0x40000000 with an empty second word is a fault too, so both words must be
// looked at.
TEST(ReplyClass, SenseWordsGiveTheClass) {
  struct Case {
    std::uint32_t f2, f3;
    ReplyClass cls;
    // True in one row only: 0x00000100 together with 0x40000000 and 0x04000000. The same bit alone
    // is a plain fault that clears nothing.
    bool clears;
  } cases[] = {
      {0x40000000, 0x04000000, ReplyClass::Operator, false},  // start pending, needs the operator
      {0x40000000, 0x01000000, ReplyClass::Error, false},     // start pending, an error to report
      {0x80000000, 0x00000000, ReplyClass::Busy, false},
      {0x00000100, 0x00000000, ReplyClass::Fault, false},
      {0x00001000, 0x00000000, ReplyClass::Fault, false},
      {0x40000400, 0x08000000, ReplyClass::Fault, false},
      {0x40001000, 0x08000000, ReplyClass::Fault, false},
      {0x40000100, 0x04000000, ReplyClass::Fault, true},  // the session is gone
      {0x40020000, 0x04000000, ReplyClass::Operator, false},
      {0x40000000, 0x00000000, ReplyClass::Fault, false},
      {0x40000080, 0x01000000, ReplyClass::Bit7, false},
      {0x00000020, 0x00000000, ReplyClass::Bit5, false},
      {0x00000000, 0x00000000, ReplyClass::Normal, false},
  };
  for (const Case& c : cases) {
    // It starts as true so that ClassifySense has to write false itself; if it left the flag
    // untouched, twelve of the thirteen rows would fail.
    bool clears = true;
    EXPECT_EQ(ClassifySense(c.f2, c.f3, &clears), c.cls) << std::hex << c.f2 << " " << c.f3;
    EXPECT_EQ(clears, c.clears) << std::hex << c.f2 << " " << c.f3;
  }
}

// One status code can lead to different messages, by the library kind, the detail bytes and the
// pending start. Code 0x40A0 with '?' is 3010, but 5000 on the MW-836E; with '_' it is 1002 while
// a start is pending and 5000 otherwise.
TEST(ErrorMapping, DeviceStatusGivesTheOperatorMessage) {
  struct Case {
    bool is836E;
    std::uint16_t code;
    std::uint8_t d1, d2;
    bool startPending;
    // The value of the mark before the call. On the MW-836E it decides code 0x0403: 1002 when the
    // mark was set, 1001 when it was not.
    bool seen;
    // False for a status without a message. Code 0x36A2 with details 0x0F 0x04 is mapped to 1080,
    // yet 0x0F 0x05 is not, so a known code alone is not enough.
    bool mapped;
    DWORD msg, sub;
  } cases[] = {
      {false, 0x40A0, '?', 0x01, false, false, true, 3010, 0},
      {true, 0x40A0, '?', 0x01, false, false, true, 5000, 0},
      {true, 0x40A0, 0xDA, 0, false, false, true, 4000, 0},
      {false, 0x40A0, '_', 0x01, true, false, true, 1002, 0},
      {false, 0x40A0, '_', 0x01, false, false, true, 5000, 0},
      {false, 0x3A00, 0x01, 0x01, false, false, true, 1060, 0},  // paper out
      {false, 0x3A00, '6', 3, false, false, true, 1074, 0},
      {false, 0x3A00, 'H', 2, false, false, true, 1075, 0},
      {false, 0x0401, 'B', 0, false, false, true, 1120, 2},
      {false, 0x0403, '9', 0, false, false, true, 1010, 0},
      {false, 0x3B05, 'F', 0, false, false, true, 1024, 0},
      {false, 0x0500, 0, 0, false, false, true, 2000, 0},
      {true, 0x0403, 0, 0, false, true, true, 1002, 0},
      {true, 0x0403, 0, 0, false, false, true, 1001, 0},
      {true, 0x15A9, 0, 2, false, false, true, 1010, 12},
      {true, 0x1A58, 0, 0x34, false, false, true, 1067, 3},
      {true, 0x3A00, 0x91, 0x20, false, false, true, 1061, 6},
      {true, 0x3A00, 0x01, 0x05, false, false, true, 1060, 9},
      {true, 0x36A2, 0x0F, 0x04, false, false, true, 1080, 4},
      {true, 0x5000, 0, 0, true, false, true, 1002, 0},
      {true, 0x5000, 0, 0, false, false, true, 2000, 0},
      {true, 0x36A2, 0x0F, 0x05, false, false, false, 0, 0},
      {false, 0x1234, 0, 0, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    bool seen = c.seen;
    // The 99s are neither message nor sub-number in the table. The unmapped rows expect 0 and 0,
    // so MapDevStatus must reset the message even when it returns false.
    DevErrorMessage m{99, 99};
    EXPECT_EQ(MapDevStatus(c.is836E, c.code, c.d1, c.d2, c.startPending, &seen, &m), c.mapped) << std::hex << c.code;
    EXPECT_EQ(m.Message, c.msg) << std::hex << c.code << " " << int(c.d1);
    EXPECT_EQ(m.SubNumber, c.sub) << std::hex << c.code << " " << int(c.d1);
    if (c.is836E && c.code == 0x0403) EXPECT_FALSE(seen);  // the mark is used once
  }
}

// ---- the device library stand-ins -------------------------------------------------

std::filesystem::path BinDir() {
  const char* bin = std::getenv("KTR_BIN_DIR");
  return bin ? std::filesystem::path(bin) : std::filesystem::path();
}

void SetText(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text) {
  HKEY key = nullptr;
  // A view need not end in a null character, but the registry calls take null-terminated strings,
  // so the three texts are copied first.
  std::u16string p(keyPath), n(name), t(text);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  // The size is in bytes and counts the terminating null: "C:\KTR" has 6 characters and is stored
  // as (6 + 1) * 2 = 14 bytes.
  RegSetValueExW(key, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                 static_cast<DWORD>((t.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}

// The device library `file` placed in the install folder as `asName`.
void PlaceDevice(std::string_view file, std::string_view asName) {
  const std::filesystem::path install = ktr::MapWindowsPath(std::string_view("C:\\KTR"));
  std::filesystem::create_directories(install);
  // create_symlink fails when the name is already taken, so the old link goes first. This lets a
  // test put a different library under a name that Start has already placed; only the link is
  // removed, not the library it points to.
  std::filesystem::remove(install / asName);
  std::filesystem::create_symlink(BinDir() / "outside" / file, install / asName);
}

// The script belongs to one library and replaces an earlier one. The stream is a temporary, so the
// file is closed and complete when the function returns. The tests that use a script write it
// before they load the library.
void WriteScript(std::string_view library, std::string_view text) {
  std::filesystem::create_directories(ktr::outside::Folder());
  std::ofstream(ktr::lptdev::ScriptFile(library), std::ios::binary) << text;
}

// The setup is in Start and not in SetUp because a test first chooses its driver and may write a
// script. Start leaves out LoadDevLib, so a test can still exchange a library file between the two
// calls.
class DeviceTest : public ::testing::Test {
 protected:
  void Start(std::u16string driver, std::u16string printerName = u"Local Printer") {
    ktr::mon::SetMonitorProfile(ktr::mon::MonitorProfile::LanLocal);
    SetText(ktr::kInstallKeyW, u"Directory", u"C:\\KTR");
    for (const char* lib : {"MW836ECC", "RB2WWSC", "RB2WMWC"})
      PlaceDevice(std::string(lib) + ".so", std::string(lib) + ".so");
    // The spooler's own copy of the monitor holds the port.
    const std::u16string monitorKey = std::u16string(ktr::spooler::kMonitorsKey) + u"\\KTR/MW Local Port";
    // The monitor and port keys are written before Engine::Start, since AddPrinterW below names
    // MW_LPT1 as the port of the new printer.
    SetText(monitorKey, u"Driver", u"mwlocalm.dll");
    SetText(monitorKey + u"\\Port\\MW_LPT1", u"MsgAddress", u"");
    DWORD error = 0;
    spooler_ = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler_) << error;
    PRINTER_INFO_2W info{};
    // PRINTER_INFO_2W takes pointers to writable text, so these are local strings rather than
    // literals; the driver and printer names come in by value for the same reason.
    std::u16string portName = u"MW_LPT1", type = u"RAW";
    info.pPrinterName = printerName.data();
    info.pPortName = portName.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer_, nullptr) << GetLastError();

    port_.PortName = u"MW_LPT1";
    port_.Engine = &TheLocalKindEngine();
    // The order matters: the job block must exist before BindJobBlock and before its Kind is
    // filled in, and JobOf, used below for the device and printer names, needs that Kind.
    port_.Job = std::make_unique<ktr::mon::JobBlock>();
    ktr::mon::BindJobBlock(&port_);
    port_.Job->Kind = TheLocalKindEngine().NewJobState();
    ASSERT_TRUE(TheLocalKindEngine().OpenJobResources(port_));
    port_.PrinterName = printerName;
    ASSERT_TRUE(port_.PrinterHandle.Open(printerName.c_str()));
    // The poll test finds this number again as the text "00000007" at byte 36 of the reply.
    port_.JobId = 7;
    port_.Port().TrcOn = 2;
    CopyText(JobOf(&port_).Io.DeviceName, 16, u"LPT1:");
    CopyText(JobOf(&port_).Io.PrinterName, 260, printerName);
  }
  void TearDown() override {
    // The guard covers a Start that stopped early and a job that was reset by hand. The result of
    // FreeDevLib is not looked at, because it is false for a test that never loaded a library.
    if (port_.Job && port_.Job->Kind) FreeDevLib(JobOf(&port_).Binding);
    port_.PrinterHandle.reset();
    // The handle is closed but not set to null, so whoever calls TearDown by hand must clear
    // printer_ before it runs again.
    if (printer_) ClosePrinter(printer_);
  }
  static void CopyText(char16_t* to, std::size_t n, std::u16string_view s) { ktr::mon::CopyText(to, n, s); }

  LocalJobState& Job() { return JobOf(&port_); }
  // The parser is chosen by the request kind, so kind must be that of the last request sent. The
  // Data of the result points into the job's ReplyBuffer and is not a copy; read it before the
  // next LocalPrtSendRecv.
  P::NP_REPLY Parse(DWORD kind) {
    P::NP_REPLY reply;
    EXPECT_EQ(P::PrtParserOf(kind)(std::span<const std::uint8_t>(Job().WorkArea.ReplyBuffer), reply, Job().ReplyLength),
              0);
    return reply;
  }
  std::string PortBytes() { return ktr::testing::ReadFile(ktr::lptdev::PortFile("LPT1:")); }

  // Members are destroyed in reverse order, so the spooler engine, declared first, outlives port_
  // and the printer handle it holds.
  std::unique_ptr<ktr::spooler::Engine> spooler_;
  HANDLE printer_ = nullptr;
  PortInfo port_{u"MW_LPT1"};
};

TEST_F(DeviceTest, TheAsgnReplyIsThePrinterInformationOfThisComputer) {
  for (const auto& [driver, model] : {std::pair{u"Generic Text Only", "MW-XXX          "},
                                      std::pair{u"HALVERN MW-836E", "MW-836E         "}}) {
    SCOPED_TRACE(ktr::WideToUtf8(driver));
    // Both drivers run in one fixture, so the state of the previous round is taken down by hand:
    // library and handles first, then the engine, then the job. In the first round there is
    // nothing to free. Clearing printer_ keeps the handle from being closed twice.
    TearDown();
    spooler_.reset();
    printer_ = nullptr;
    port_.Job.reset();
    Start(driver, u"Local " + std::u16string(driver));
    ASSERT_TRUE(LoadDevLib(&port_)) << ktr::WideToUtf8(Job().Binding.ErrorText);
    ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
    const P::NP_REPLY reply = Parse(P::PRT_REQ_ASGN);
    ASSERT_EQ(reply.DataLength, 84u);
    EXPECT_EQ(reply.FlagInfo, 0x80000000u);
    P::NP_PRTINFO info;
    P::PrtParsePrtInfo(reply.DataPart(), info, reply.DataLength);
    const std::uint32_t here = FirstLocalIPv4();
    std::uint32_t reported = 0;
    // The four address bytes are copied unchanged, so FirstLocalIPv4 has to give the address in
    // the same byte order as the reply carries it.
    std::memcpy(&reported, info.Address.data(), 4);
    EXPECT_EQ(reported, here);
    EXPECT_EQ(std::string(info.ModelName.data(), 16), model);
    EXPECT_EQ(info.PrinterType, 0x81);
    EXPECT_EQ(info.BufferSize, 4608u);
    EXPECT_EQ(info.EffBufferSize, 4608u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Data) + 20, 16), "HALVERN         ");
    EXPECT_TRUE(Job().Io.Flags & DevFlags::Open);
  }
}

TEST_F(DeviceTest, APollReplyCarriesTheDevicesSenseAndStatus) {
  // The script acts on POLL only, so the INIT before it still shows a device in order. The two
  // FlagInfo values, 0x80000000 and 0xA0000000, differ by the bit 0x20000000 that comes with the
  // sense and status.
  WriteScript("RB2WMWC", "at ICTL/POLL paper-out\n");
  Start(u"Generic Text Only");
  ASSERT_TRUE(LoadDevLib(&port_));
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
  // A device in order: no sense bytes, so no status in the flags.
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Init));
  EXPECT_EQ(Parse(P::PRT_REQ_ICTL).FlagInfo, 0x80000000u);
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Poll10));
  const P::NP_REPLY reply = Parse(P::PRT_REQ_ICTL);
  const std::uint8_t* r = Job().WorkArea.ReplyBuffer.data();
  // The status data is 28 bytes long, which leaves 64 bytes of the 92 for the rest of the reply.
  EXPECT_EQ(Job().ReplyLength, 92u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r) + 8, 8), "ICTLPOLL");
  EXPECT_EQ(reply.FlagInfo, 0xA0000000u);
  EXPECT_EQ(reply.ReplyFlag1, 0x40000000u);
  EXPECT_EQ(reply.ReplyFlag2, 0x04000000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r) + 36, 8), "00000007");
  EXPECT_EQ(ktr::bytes::GetBe32(r + 44), 0xC0000000u);
  ASSERT_EQ(reply.DataLength, 28u);
  // A status item, high byte first: identifier 0x1002, length 4, code 0x3A00, details 0x01 and
  // 0x01. It takes 2 + 2 + 4 = 8 bytes, so the next item, 0x1030, starts at offset 8. ErrorMapping
  // gives message 1060 for the same code and details.
  const std::uint8_t item[8] = {0x10, 0x02, 0x00, 0x04, 0x3A, 0x00, 0x01, 0x01};
  EXPECT_EQ(std::memcmp(reply.Data, item, 8), 0);
  EXPECT_EQ(ktr::bytes::GetBe16(reply.Data + 8), 0x1030);
  // The class of the reply: the operator is needed; the status maps to paper out.
  bool clears = false;
  EXPECT_EQ(ClassifySense(reply.ReplyFlag1, reply.ReplyFlag2, &clears), ReplyClass::Operator);
}

// A printed-page count run past its range starts again at 0 and is traced
// as that count.
TEST_F(DeviceTest, APageCountPastItsRangeStartsAgainAtZero) {
  Start(u"Generic Text Only");
  port_.Port().TrcOn = 1;
  CopyText(port_.Port().TrcFile, 260, u"C:\\KTR\\TRC\\LPT1.LOG");
  const std::filesystem::path trace = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\TRC\\LPT1.LOG"));
  std::filesystem::create_directories(trace.parent_path());
  ASSERT_TRUE(LoadDevLib(&port_));
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Poll10));
  // The printer's page counter stands at 2 pages on, the count at its top.
  const P::NP_REPLY reply = Parse(P::PRT_REQ_ICTL);
  // The offset of reply.Data is applied to the buffer again to get a pointer that can be written
  // through; the 8 skips the status item. The count lies 4 bytes into the 0x1030 item, high byte
  // first, and must be changed before LocalPrtEvalReply reads the buffer.
  std::uint8_t* counters = Job().WorkArea.ReplyBuffer.data() + (reply.Data - Job().WorkArea.ReplyBuffer.data()) + 8;
  ASSERT_EQ(ktr::bytes::GetBe16(counters), 0x1030);
  ktr::bytes::PutBe32(counters + 4, 2);
  // The largest signed 32-bit value. Two more pages would give -2147483647 if the sum simply
  // wrapped; the expected count is 0, with no remainder carried over.
  port_.State.PrintedPages = 0x7FFFFFFF;
  LocalPrtEvalReply(&port_, P::PRT_REQ_ICTL);
  EXPECT_EQ(port_.State.PrintedPages, 0u);
  const std::string text = ktr::testing::ReadFile(trace);
  EXPECT_NE(text.find("PageCounter : 0000000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("PageCounter : -"), std::string::npos) << text;
}

TEST_F(DeviceTest, APartialWriteLeavesTheRestForTheRtry) {
  WriteScript("RB2WMWC", "at WRT partial 1000\n");
  Start(u"Generic Text Only");
  ASSERT_TRUE(LoadDevLib(&port_));
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
  std::string data(4096, '\0');
  // The step of 7 runs through all 256 byte values before repeating, so lost or repeated bytes
  // show up in the comparison. Byte 0 is 3, and byte 1000, where the second write begins, is 7003
  // mod 256 = 91.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Job().Send.PrintData = reinterpret_cast<const std::uint8_t*>(data.data());
  Job().Send.PrintLength = 4096;
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_WRT, 0));
  EXPECT_EQ(Job().Io.Written, 1000u);
  // 4096 - 1000 = 3096 bytes stay with the job, and the RTRY sends them without being given the
  // print data again.
  EXPECT_EQ(Job().Io.PendingLength, 3096u);
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Rtry));
  EXPECT_EQ(Job().Io.PendingLength, 0u);
  // Nothing pending: an RTRY calls no device entry.
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Rtry));
  EXPECT_EQ(Parse(P::PRT_REQ_ICTL).DataLength, 28u);
  // The end of the job prints the page: every byte once, in order.
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Term));
  EXPECT_EQ(PortBytes(), data);
  const std::string log = ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC"));
  // The first write asks for 4096 bytes and gets 1000 taken, the second gets its whole 3096. Term1
  // follows directly, which shows that the second RTRY reached no device entry.
  EXPECT_NE(log.find("Write\t1\t4096\t0\t1000\t1\nWrite\t1\t3096\t0\t3096\t1\nTerm1"), std::string::npos) << log;
}

TEST_F(DeviceTest, ALibraryWithoutAnEntryIsNotBound) {
  // The MW-836E's library has none of the MWmpp entries.
  Start(u"Generic Text Only");
  // This must come after Start, which places the right library under this name, and before
  // LoadDevLib opens it.
  PlaceDevice("MW836ECC.so", "RB2WMWC.so");
  EXPECT_FALSE(LoadDevLib(&port_));
  // The first part tells which step failed, the second is the Windows error in hexadecimal: 0x7F
  // is 127, the procedure was not found. The same text must also reach the port's CodeText.
  EXPECT_EQ(ktr::WideToUtf8(Job().Binding.ErrorText), "0A11-0000007F");
  EXPECT_EQ(ktr::WideToUtf8(port_.CodeText), "0A11-0000007F");
  EXPECT_TRUE(port_.State.SessionFlags & LocalFlags::DevLibUnusable);
  // The library already loaded is released at the end of the document.
  EXPECT_TRUE(FreeDevLib(Job().Binding));
  // A binding that holds no library cannot release one.
  EXPECT_FALSE(FreeDevLib(Job().Binding));
  EXPECT_EQ(ktr::WideToUtf8(Job().Binding.ErrorText).substr(0, 5), "0AF0-");
}

TEST_F(DeviceTest, TheBindingStopsAtTheFirstMissingEntry) {
  // A library without MWmppPoll (nor MWmppClose after it): Poll's code,
  // and Close is not looked up.
  Start(u"Generic Text Only");
  PlaceDevice("RB2WMWC_NOPOLL.so", "RB2WMWC.so");
  EXPECT_FALSE(LoadDevLib(&port_));
  // Poll's own code shows that the search stopped there; going on to the missing Close would have
  // left a later code in the text.
  EXPECT_EQ(ktr::WideToUtf8(Job().Binding.ErrorText), "0A17-0000007F");
  EXPECT_TRUE(port_.State.SessionFlags & LocalFlags::DevLibUnusable);
}

TEST_F(DeviceTest, CloseWithoutOpenCallsNoEntry) {
  Start(u"Generic Text Only");
  ASSERT_TRUE(LoadDevLib(&port_));
  // Closing a device that was never opened counts as success. The empty log is checked before
  // DevOpen, since later calls write to the same log.
  EXPECT_TRUE(DevClose(&port_));
  EXPECT_EQ(ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC")), "");
  ASSERT_TRUE(DevOpen(&port_));
  ASSERT_TRUE(DevClose(&port_));
  const std::string log = ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC"));
  EXPECT_NE(log.find("Open\tLPT1:\tLocal Printer\t1\t1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Close\t1\t1\n"), std::string::npos) << log;
}

// A device whose Open reports the open as pending: the ASGN gets a status
// reply (no printer information), and the next POLL opens the device again;
// the printer information comes with the RTRY that follows.
TEST_F(DeviceTest, AnOpenPendingIsOpenedAgainByThePoll) {
  // The status is limited to one use, so the second Open finds the device in order.
  WriteScript("RB2WMWC", "at ASGN status 0x1002 0x40A0 0x3F 0x01 for 1\n");
  Start(u"Generic Text Only");
  ASSERT_TRUE(LoadDevLib(&port_));
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
  EXPECT_EQ(Parse(P::PRT_REQ_ASGN).DataLength, 28u);
  // Both flags are masked together to check that exactly one is set: OpenPending now, Open after
  // the poll.
  EXPECT_EQ(Job().Io.Flags & (DevFlags::OpenPending | DevFlags::Open), DevFlags::OpenPending);
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Poll10));
  EXPECT_EQ(Job().Io.Flags & (DevFlags::OpenPending | DevFlags::Open), DevFlags::Open);
  const std::string log = ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC"));
  EXPECT_NE(log.find("Open\tLPT1:\tLocal Printer\t1\t1\nOpen\tLPT1:\tLocal Printer\t2\t1\n"), std::string::npos)
      << log;
  // The poll request is used up by opening the device again; the library's Poll entry is not
  // called in that round.
  EXPECT_EQ(log.find("Poll"), std::string::npos) << log;
  // With this mark the RTRY answers with the 84 bytes of printer information; without it, an RTRY
  // with nothing pending gives the 28 bytes of status seen in the partial write test.
  port_.State.Pending |= ktr::mon::Pending::PrinterInfoWanted;
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ICTL, LocalIctl::Rtry));
  EXPECT_EQ(Parse(P::PRT_REQ_ICTL).DataLength, 84u);
}

// What Start's status makes of the start: a start still pending (sense
// rewritten to need the operator, or on the MW-836E to report an error),
// the MW-836E's start code 0x0403, or a start done.
struct StartCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::u16string driver;
  const char* library;
  const char* status;  // code and detail bytes
  bool pendingBefore;
  // Only these two flags are compared; others in Io.Flags, such as Open, are masked out.
  DWORD flagsAfter;    // start pending and start code 0x0403 seen
  std::uint32_t sense0, sense1;
};
class DevStartTest : public DeviceTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DevStartTest, TheStartStatusSetsThePendingStartAndTheSense) {
  const StartCase& c = GetParam();
  // Code0403On836E and Code5000Elsewhere differ in what they expect although the script differs
  // only in the status, so the sense words are the work of the OPEN request and not of the script.
  WriteScript(c.library, std::string("at OPEN status 0x1002 ") + c.status + " flags 0x20000000 0 0 for 1\n");
  Start(c.driver);
  ASSERT_TRUE(LoadDevLib(&port_)) << ktr::WideToUtf8(Job().Binding.ErrorText);
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_ASGN, 0));
  // Set after the ASGN and just before the OPEN, to see what the OPEN does with a start already
  // pending: code 0x0403 on the MW-836E keeps it and adds its own mark, while code 0x5000 on the
  // other library ends it.
  if (c.pendingBefore) Job().Io.Flags |= DevFlags::StartPending;
  ASSERT_TRUE(LocalPrtSendRecv(&port_, P::PRT_REQ_OPEN, 0));
  EXPECT_EQ(Job().Io.Flags & (DevFlags::StartPending | DevFlags::Start0403Seen), c.flagsAfter);
  const P::NP_REPLY reply = Parse(P::PRT_REQ_OPEN);
  EXPECT_EQ(reply.ReplyFlag1, c.sense0);
  EXPECT_EQ(reply.ReplyFlag2, c.sense1);
}
// The second sense word decides the later class: 0x04000000 makes ClassifySense return Operator,
// 0x01000000 makes it return Error. Code 0x5000 leaves a start pending only on the MW-836E.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DevStartTest,
    ::testing::Values(
        StartCase{"Underscore", u"Generic Text Only", "RB2WMWC", "0x40A0 0x5F 0x01", false, DevFlags::StartPending,
                  0x40000000, 0x04000000},
        StartCase{"FA", u"Generic Text Only", "RB2WMWC", "0x40A0 0xFA 0x01", false, DevFlags::StartPending, 0x40000000,
                  0x04000000},
        StartCase{"UnderscoreOn836E", u"HALVERN MW-836E", "MW836ECC", "0x40A0 0x5F 0x01", false,
                  DevFlags::StartPending, 0x40000000, 0x04000000},
        StartCase{"Code5000On836E", u"HALVERN MW-836E", "MW836ECC", "0x5000 0 0", false, DevFlags::StartPending,
                  0x40000000, 0x01000000},
        StartCase{"Code0403On836E", u"HALVERN MW-836E", "MW836ECC", "0x0403 0 0", true,
                  DevFlags::StartPending | DevFlags::Start0403Seen, 0x40000000, 0x01000000},
        StartCase{"Code5000Elsewhere", u"Generic Text Only", "RB2WMWC", "0x5000 0 0", true, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, AFailedDeviceCallIsReportedWithItsCode) {
  // Only the INIT is dropped, so DevOpen still succeeds and the failure belongs to DevInit alone.
  // The second part of its text, 0x48F, is Windows error 1167, the device is not connected.
  WriteScript("RB2WMWC", "at ICTL/INIT drop\n");
  Start(u"Generic Text Only");
  ASSERT_TRUE(LoadDevLib(&port_));
  ASSERT_TRUE(DevOpen(&port_));
  EXPECT_FALSE(DevInit(&port_));
  EXPECT_EQ(ktr::WideToUtf8(Job().Binding.ErrorText), "0A33-0000048F");
}

}  // namespace
