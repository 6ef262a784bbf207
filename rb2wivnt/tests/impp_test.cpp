// The library against the spooler daemon, printers of the test monitor and
// the stand-ins of the special printer's drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "outside/common/standin.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/ipc/named_event.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/printer_data.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "rb2wivnt/impp.h"

namespace rb2wivnt {
namespace {
namespace fs = std::filesystem;
using ktr::testing::WaitUntil;

constexpr char kDriver[] = "R2247MTD";
// Not a real window, only a number to look for: the driver's log must show it as 1234.
const HWND kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x1234});

// The byte count takes in the terminator, so the 12 characters of "Special Test" are stored as 26
// bytes. A failed ASSERT leaves this helper only, not the function that called it.
void SetSz(HKEY key, const std::u16string& name, const std::u16string& value) {
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            0);
}

// Each port is an empty subkey under Ports, and creating it creates Ports as well if that is still
// absent.
void RegisterTestMonitor(const std::vector<std::u16string>& ports) {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(ktr::spooler::kMonitorsKey) + u"\\Special Test";
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  SetSz(key, ktr::spooler::kDriverValue, u"ktrtestmon.dll");
  SetSz(key, u"TestName", u"Special Test");
  for (const auto& p : ports) {
    HKEY pk = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, (u"Ports\\" + p).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &pk, nullptr), 0);
    RegCloseKey(pk);
  }
  RegCloseKey(key);
}

// The structure takes pointers to writable strings, so the local strings must live until
// AddPrinterW has returned. The driver's file name goes in as printer data, apart from
// pDriverName, which is the same for each printer here.
void AddPrinter(const std::string& name, const std::string& port, bool direct, const std::string& driver) {
  std::u16string n = ktr::Utf8ToWide(name), p = ktr::Utf8ToWide(port), d = u"KTR Special", type = u"RAW";
  PRINTER_INFO_2W info{};
  info.pPrinterName = n.data();
  info.pPortName = p.data();
  info.pDriverName = d.data();
  info.pDatatype = type.data();
  // The direct attribute matters to Impp_Open: the queued printer "Spooled" has the same driver
  // file as SP1 and is still refused as not supported.
  info.Attributes = direct ? PRINTER_ATTRIBUTE_DIRECT : PRINTER_ATTRIBUTE_QUEUED;
  HANDLE h = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ASSERT_NE(h, nullptr) << GetLastError();
  std::string value = driver;
  ASSERT_EQ(SetPrinterDataA(h, const_cast<LPSTR>("SPLUserModePrinterDriver"), REG_SZ,
                            reinterpret_cast<LPBYTE>(value.data()), static_cast<DWORD>(value.size() + 1)),
            0u);
  ClosePrinter(h);
}

void Setting(const char* key, const std::string& value) {
  ASSERT_TRUE(WritePrivateProfileStringA(kDriver, key, value.c_str(), ktr::outside::SettingsPath(kDriver).c_str()));
}

// Splits each log line at its tabs and keeps empty fields, so field numbers stay fixed. Every line
// gives at least one field, which is why LogOf may read l[0]. A log that can't be opened gives no
// lines, and tests that expect no entries rely on that.
std::vector<std::vector<std::string>> Log() {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(ktr::outside::LogPath(kDriver));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) f.push_back(line.substr(at, tab - at));
    f.push_back(line.substr(at));
    lines.push_back(f);
  }
  return lines;
}

// Keeps the log's order, so back() is the latest entry. The entry's name stays in field 0 and its
// values start at field 1.
std::vector<std::vector<std::string>> LogOf(const std::string& entry) {
  std::vector<std::vector<std::string>> out;
  for (auto& l : Log())
    if (l[0] == entry) out.push_back(l);
  return out;
}

std::string Hex(const std::vector<BYTE>& b) {
  std::string s;
  char x[3];
  for (BYTE c : b) {
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// The escapes a command got, as the driver logged them (command, request bytes from 4 on).
std::vector<std::string> Escapes(const std::string& command) {
  std::vector<std::string> out;
  for (auto& l : LogOf("Escape"))
    if (l[1] == command) out.push_back(l[2]);
  return out;
}

// Runs a spooler daemon and a set of printers for each test. Tests drive the library through dc_,
// then read the driver's log to see what reached it. The log adds up over a test, so tests either
// look at the last entry or compare counts from before and after a call.
class SpecialPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path system = ktr::MapWindowsPath(std::string_view("C:\\Windows\\System32"));
    fs::create_directories(system);
    // create_symlink throws when the link is already there, so each test needs a system folder
    // without these links.
    for (const char* d : {"R2247MTD", "MW340M6D", "KTR34N6D"})
      fs::create_symlink(ktr::testing::BinDir() / "outside" / (std::string(d) + ".so"), system / (std::string(d) + ".so"));
    RegisterTestMonitor({u"KTRSP01", u"KTRSP02", u"KTRSP03", u"KTRSP04", u"KTRSP05", u"KTRSP06", u"KTRSP07"});
    daemon_ = ktr::Process::Start(ktr::testing::BinDir() / "ktrspoold", std::vector<std::string>{});
    ASSERT_TRUE(daemon_.Valid());
    // AddPrinter needs a spooler that answers, so no printer is added before this wait succeeds.
    ASSERT_TRUE(WaitUntil([] { return ktr::spooler::SpoolerRunning(); }));
    AddPrinter("SP1", "KTRSP01", true, "R2247MTD.DLL");
    // A second printer on SP1's port, for the port-in-use test. Its driver name is in lower case
    // and the peer still opens it, so the library's driver check has to ignore case.
    AddPrinter("SP1 again", "KTRSP01", true, "r2247mtd.dll");
    // With SP1 this makes six ports, one more than the slot table holds.
    for (int i = 2; i <= 6; ++i) AddPrinter("SP" + std::to_string(i), "KTRSP0" + std::to_string(i), true, "R2247MTD.DLL");
    AddPrinter("Spooled", "KTRSP07", false, "R2247MTD.DLL");
    AddPrinter("Other driver", "KTRSP07", true, "UNIDRV.DLL");
    doc_.cbSize = sizeof doc_;
    doc_.lpszDocName = "Job";
  }
  // Runs after a failed assertion too, even one in SetUp, hence both checks. The document is
  // closed while the daemon still runs.
  void TearDown() override {
    if (dc_) Impp_Close(dc_);
    if (daemon_.Valid()) {
      daemon_.Terminate(0);
      daemon_.Wait(10000);
    }
  }

  WORD Open(const char* printer, DWORD mode) { return Impp_Open(kWindow, &dc_, printer, &doc_, mode); }
  // Clears dc_ so that TearDown doesn't close the same document again.
  WORD Close() {
    const WORD rc = Impp_Close(dc_);
    dc_ = nullptr;
    return rc;
  }

  ktr::Process daemon_;
  DOCINFOA doc_{};
  HDC dc_ = nullptr;
};

TEST_F(SpecialPrinter, AHandshakeDocumentRelaysTheDriversStatusBlocks) {
  Setting("StatusBlocks", "2");
  // This block is 6 bytes long and the next one the full 60. The short one shows below how the
  // rest of a block is filled.
  Setting("StatusBlock.1", "0200aabbccdd");
  Setting("StatusBlock.2", "0300" + std::string(116, 'e'));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);  // a second document in the process relays again
    ASSERT_EQ(Open("SP1", 0), kImppOk);
    // The device context got the mode, the flag and the window in the DEVMODE.
    EXPECT_EQ(LogOf("Enable").back(), (std::vector<std::string>{"Enable", "SP1", "KTRSP01", "364", "1", "0", "1234"}));
    EXPECT_EQ(LogOf("StartDoc").back(), (std::vector<std::string>{"StartDoc", "Job", "01090906"}));
    // The log holds both rounds, so round 2 waits for four entries and then reads numbers 2 and 3.
    // The wait is needed because the handshake's thread relays the blocks on its own time.
    ASSERT_TRUE(WaitUntil([&] { return LogOf("Relayed").size() == static_cast<size_t>(2 * round); }));
    const auto relayed = LogOf("Relayed");
    // 12 digits and 108 zeros make 120 hex digits, the 60 bytes of a status block.
    EXPECT_EQ(relayed[2 * round - 2][1], "0200aabbccdd" + std::string(108, '0'));
    EXPECT_EQ(relayed[2 * round - 1][1], "0300" + std::string(116, 'e'));
    EXPECT_EQ(Close(), kImppOk);
    // The close ends the handshake's thread: the port's library event,
    // which the thread holds while it runs, goes with it.
    EXPECT_TRUE(WaitUntil([] { return !ktr::NamedEvent::Open("KTRLIB_EVENT_KTRSP01").Valid(); }))
        << "the handshake's thread ended";
    // 0 is the normal end; after a failed command the same field is 1.
    EXPECT_EQ(LogOf("EndDoc").back()[1], "0");
  }
  // Command 16 asked for the status area, command 1 began each document.
  EXPECT_EQ(Escapes("16").size(), 2u);
  EXPECT_EQ(Escapes("1").size(), 2u);
}

// The slot goes with the port, not with the printer's name. While this process holds KTRSP01, the
// peer gets 7 (kImppPortInUse) through another printer on that port and 0 through SP2 on its own
// port. After the close the first port opens again.
TEST_F(SpecialPrinter, OnePortOneHandleAcrossProcesses) {
  const fs::path peer = ktr::testing::TestProgramDir() / "rb2wivnt_peer";
  ASSERT_EQ(Open("SP1", kModeNoHandshake), kImppOk);
  // Another printer on the same port, from another process.
  EXPECT_EQ(ktr::testing::RunProgram(peer, {"SP1 again", "once"}).out, "7\n");
  EXPECT_EQ(ktr::testing::RunProgram(peer, {"SP2", "once"}).out, "0\n");
  EXPECT_EQ(Close(), kImppOk);
  EXPECT_EQ(ktr::testing::RunProgram(peer, {"SP1 again", "once"}).out, "0\n");
}

// Five peers fill the table, so the sixth port gets kImppNoSlot. A peer in hold mode never calls
// Impp_Close; its slot can only come back through ClaimSlot's check of whether the owner still
// runs.
TEST_F(SpecialPrinter, ASixthPortFindsNoSlotUntilAHolderEnds) {
  const fs::path peer = ktr::testing::TestProgramDir() / "rb2wivnt_peer";
  std::vector<std::unique_ptr<ktr::testing::Child>> holders;
  for (int i = 1; i <= 5; ++i) {
    holders.push_back(std::make_unique<ktr::testing::Child>(peer, std::vector<std::string>{"SP" + std::to_string(i), "hold"}));
    // Each peer prints its result after Impp_Open returns, so this line proves that its slot is
    // taken before the next peer starts.
    ASSERT_TRUE(holders.back()->WaitForOutput("0\n")) << i;
  }
  EXPECT_EQ(Open("SP6", kModeNoHandshake), kImppNoSlot);
  // A holder that ends leaves its slot behind; the next claim frees it.
  holders.front().reset();
  EXPECT_EQ(Open("SP6", kModeNoHandshake), kImppOk);
}

// Each refused open must fail before a device context is made, which the empty Enable log proves.
// One accepted open follows, to show how the mode is stored.
TEST_F(SpecialPrinter, OpenArguments) {
  HDC dc = nullptr;
  struct Case {
    const char* name;
    HDC* out;
    const char* printer;
    bool doc;
    DWORD mode;
    WORD result;
  } cases[] = {
      {"no out pointer", nullptr, "SP1", true, 0, kImppBadArgument},
      {"no printer", &dc, nullptr, true, 0, kImppBadArgument},
      {"empty printer", &dc, "", true, 0, kImppBadArgument},
      {"no document", &dc, "SP1", false, 0, kImppBadArgument},
      {"mode 2", &dc, "SP1", true, 2, kImppBadArgument},
      {"mode 0x10000", &dc, "SP1", true, 0x10000, kImppBadArgument},
      {"unknown printer", &dc, "Nobody", true, 0, kImppBadArgument},
      {"spooled", &dc, "Spooled", true, 0, kImppNotSupported},
      {"another driver", &dc, "Other driver", true, 0, kImppNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Impp_Open(kWindow, c.out, c.printer, c.doc ? &doc_ : nullptr, c.mode), c.result);
  }
  EXPECT_TRUE(LogOf("Enable").empty()) << "no device context was made";
  // 0x8001 is kept as 0x8000.
  ASSERT_EQ(Open("SP1", 0x8001), kImppOk);
  EXPECT_EQ(LogOf("Enable").back()[5], "8000");
  EXPECT_EQ(LogOf("StartDoc").back(), (std::vector<std::string>{"StartDoc", "Job", "-"}));
  // The handle was never given out by Impp_Open, so no open slot matches it, although SP1 is open
  // at this point.
  EXPECT_EQ(Impp_Close(reinterpret_cast<HDC>(std::uintptr_t{0x77})), kImppUnknownHandle);
}

// Checks limits on both sides where it can: bar type 4 takes 31 bytes but not 32, unless option
// bit 0 is set. The document is in handshake mode, so accepted calls do reach the driver and can
// be compared there.
TEST_F(SpecialPrinter, ExportArgumentsInHandshakeMode) {
  ASSERT_EQ(Open("SP1", 0), kImppOk);
  // Longer than the largest length passed below (35), so no call can read past it. The bytes after
  // "123" are zero.
  const BYTE data[40] = {'1', '2', '3'};
  struct Case {
    const char* name;
    std::function<WORD()> call;
    WORD result;
  } cases[] = {
      {"bar type 2 length 11", [&] { return Impp_Write_bar(dc_, 2, 1, 1, 2, 1, 0, 11, data); }, kImppBadArgument},
      {"bar type 2 length 12", [&] { return Impp_Write_bar(dc_, 2, 1, 1, 2, 1, 0, 12, data); }, kImppOk},
      {"bar type 4 bit 0 length 32", [&] { return Impp_Write_bar(dc_, 4, 1, 1, 2, 1, 1, 32, data); }, kImppOk},
      {"bar type 4 length 32", [&] { return Impp_Write_bar(dc_, 4, 1, 1, 2, 1, 0, 32, data); }, kImppBadArgument},
      {"bar type 4 length 31", [&] { return Impp_Write_bar(dc_, 4, 1, 1, 2, 1, 0, 31, data); }, kImppOk},
      {"bar type 1 length 35", [&] { return Impp_Write_bar(dc_, 1, 1, 1, 2, 1, 0, 35, data); }, kImppBadArgument},
      {"bar type 3 length 7", [&] { return Impp_Write_bar(dc_, 3, 1, 1, 2, 1, 0, 7, data); }, kImppOk},
      {"bar type 7", [&] { return Impp_Write_bar(dc_, 7, 1, 1, 2, 1, 0, 7, data); }, kImppBadArgument},
      {"bar options 16", [&] { return Impp_Write_bar(dc_, 3, 1, 1, 2, 1, 16, 7, data); }, kImppBadArgument},
      {"bar no data", [&] { return Impp_Write_bar(dc_, 3, 1, 1, 2, 1, 0, 7, nullptr); }, kImppBadArgument},
      {"feed 0x1", [&] { return Impp_Csf_in(dc_, 0x1); }, kImppBadArgument},
      {"feed 0x8004", [&] { return Impp_Csf_in(dc_, 0x8004); }, kImppOk},
      {"eject 2", [&] { return Impp_Csf_out(dc_, 2); }, kImppBadArgument},
      {"retry 3", [&] { return Impp_Retry(dc_, 3); }, kImppBadArgument},
      {"id length 0", [&] { return Impp_Write_id(dc_, 0, data); }, kImppBadArgument},
      {"id length 11", [&] { return Impp_Write_id(dc_, 11, data); }, kImppBadArgument},
      {"id length 10", [&] { return Impp_Write_id(dc_, 10, data); }, kImppOk},
      {"ocr type 11", [&] { return Impp_Ocr(dc_, 1, 2, "ABC", 11); }, kImppBadArgument},
      {"ocr no text", [&] { return Impp_Ocr(dc_, 1, 2, nullptr, 10); }, kImppBadArgument},
      {"mail code no values", [&] { return Impp_Mail_code(dc_, 1, nullptr); }, kImppBadArgument},
      {"read id kind 2", [&] { BYTE r[12]; return Impp_Read_id(dc_, 2, r); }, kImppBadArgument},
      {"read bar selector 4", [&] { BYTE b[50]; return Impp_Read_bar(dc_, 4, 1, 0, 0, 0, b); }, kImppBadArgument},
      {"read bar type 7", [&] { BYTE b[50]; return Impp_Read_bar(dc_, 0, 7, 0, 0, 0, b); }, kImppBadArgument},
      {"unknown handle", [&] { return Impp_Start_print(reinterpret_cast<HDC>(std::uintptr_t{0x99})); }, kImppUnknownHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // What went to the driver for the accepted calls, byte for byte.
  const std::vector<std::string> bars = Escapes("8");
  // One for each accepted bar call: type 2 with 12 bytes, type 4 with 32 and with 31, and type 3
  // with 7. The refused ones sent nothing.
  ASSERT_EQ(bars.size(), 4u);
  // The type, four values and options are 16-bit words with the low byte first: 2, 1, 1, 2, 1, 0.
  // The length 12 follows as four bytes, 0c000000, then the data. The text stops at the last byte
  // that isn't zero, so the nine zero bytes after "123" don't show.
  EXPECT_EQ(bars[0], "02000100010002000100000" "00c000000" + Hex({'1', '2', '3'}));
  EXPECT_EQ(Escapes("7"), std::vector<std::string>{"0a000000313233"}) << "length 10, the ID bytes at +8";
}

// Calls still return kImppOk without a handshake, so a caller has to look at the first byte: 2
// from Impp_Read_bar and 1 from Impp_Read_id.
TEST_F(SpecialPrinter, OutsideHandshakeModeTheReadsAnswerWithoutTheDriver) {
  ASSERT_EQ(Open("SP1", kModeNoHandshake), kImppOk);
  BYTE buffer[kBarBufferSize] = {};
  EXPECT_EQ(Impp_Read_bar(dc_, 0, 1, 0, 0, 0, buffer), kImppOk);
  EXPECT_EQ(buffer[0], 2);
  BYTE record[kIdRecordSize] = {};
  EXPECT_EQ(Impp_Read_id(dc_, 0, record), kImppOk);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(Impp_Start_print(dc_), kImppOk);
  EXPECT_EQ(Impp_Print(dc_, 0), kImppOk);
  EXPECT_TRUE(LogOf("Escape").empty()) << "nothing was sent";
}

TEST_F(SpecialPrinter, ReadBarCopiesTheReplyAndRefusesALengthBeyondIt) {
  ASSERT_EQ(Open("SP1", 0), kImppOk);
  std::array<BYTE, kBarBufferSize> buffer{};
  // The length byte is 3, so 3 + 1 bytes follow it and five are copied in all. The sixth byte
  // checked below must still be 0.
  Setting("Data.13", "03a1a2a3a4");
  ASSERT_EQ(Impp_Read_bar(dc_, 1, 129, 5, 6, 7, buffer.data()), kImppOk);
  EXPECT_EQ(Hex({buffer.begin(), buffer.begin() + 6}), "03a1a2a3a400");
  // Selector 1, type 129 (0x81) and the values 5, 6 and 7 as 16-bit words, low byte first. The
  // last word shows as 07 because the log leaves out zeros at the end.
  EXPECT_EQ(Escapes("13").back(), "010081000500060007");
  // n = 48 fills the 50 bytes; 49 would run past the reply.
  Setting("Data.13", "30" + std::string(98, 'b'));
  ASSERT_EQ(Impp_Read_bar(dc_, 0, 1, 0, 0, 0, buffer.data()), kImppOk);
  EXPECT_EQ(buffer[49], 0xbb);
  // Without this the 0x30 of the reply before would still be in buffer[0], and the check that
  // nothing was copied would mean nothing.
  buffer.fill(0);
  Setting("Data.13", "31" + std::string(98, 'b'));
  EXPECT_EQ(Impp_Read_bar(dc_, 0, 1, 0, 0, 0, buffer.data()), kImppSystemError);
  EXPECT_EQ(buffer[0], 0) << "nothing copied";
  // Read_id fills the 12-byte record from the reply; the detail word is kept.
  Setting("Data.12", "0102030405060708090a0b0c");
  Setting("Detail.12", "4660");
  BYTE record[kIdRecordSize] = {};
  ASSERT_EQ(Impp_Read_id(dc_, 1, record), kImppOk);
  EXPECT_EQ(Hex({record, record + 12}), "0102030405060708090a0b0c");
  EXPECT_EQ(Impp_GetError(dc_), 4660);
  EXPECT_EQ(Impp_GetVersion(dc_), 0x0100);
}

// Each row gives the five words at the start of a paper block, the DEVMODE values the driver must
// then see, and whether the paper is a special form. Fields "2" sets the paper size alone; "e" is
// 2 + 4 + 8, so length and width are set as well. The last row follows one that left paper 256 and
// still expects 9, so each call starts from the saved settings and not from the previous call's.
TEST_F(SpecialPrinter, PaperCodesChangeTheDevmode) {
  ASSERT_EQ(Open("SP1", 0), kImppOk);
  struct Case {
    WORD code, formMark, width, length, privateSetting;
    const char* fields;  // dmFields after
    const char* paper;
    const char* paperLength;
    const char* paperWidth;
    const char* word238;
    bool special;
  } cases[] = {
      {1, 0, 0, 0, 0, "2", "9", "0", "0", "0", false},
      {10, 0, 0, 0, 0, "2", "8", "0", "0", "0", false},
      {135, 0, 0, 0, 0, "2", "87", "0", "0", "0", false},
      {136, 0, 0, 0, 0, "2", "86", "0", "0", "0", false},
      {257, 0, 0, 0, 0, "2", "45", "0", "0", "100", true},
      {258, 2, 0, 0, 0, "2", "46", "0", "0", "0", true},  // 46 is a special form whatever the bit
      {0x8000, 0, 2100, 2970, 0x33, "e", "256", "2970", "2100", "33", false},
      {0x8000, 1, 0, 0, 0, "e", "256", "0", "0", "100", true},
      {77, 0, 0, 0, 0, "2", "9", "0", "0", "0", false},  // unknown: the saved paper stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    BYTE block[kPaperBlockSize] = {};
    const WORD words[] = {c.code, c.formMark, c.width, c.length, c.privateSetting};
    // The five words take the first 10 of the block's 48 bytes; the rest stays zero.
    std::memcpy(block, words, sizeof words);
    ASSERT_EQ(Impp_Poc(dc_, block), kImppOk);
    EXPECT_EQ(LogOf("Reset").back(),
              (std::vector<std::string>{"Reset", c.fields, c.paper, c.paperLength, c.paperWidth, c.word238}));
    // Impp_Write_id returns kImppOk for a special form too, so only the number of escapes before
    // and after shows whether the ID was sent.
    const size_t before = Escapes("7").size();
    const BYTE id[1] = {'X'};
    EXPECT_EQ(Impp_Write_id(dc_, 1, id), kImppOk);
    EXPECT_EQ(Escapes("7").size(), before + (c.special ? 0 : 1)) << "a special form takes no ID";
  }
  EXPECT_EQ(Impp_Poc(dc_, nullptr), kImppBadArgument);
  EXPECT_EQ(Impp_GetError(dc_), 0);
}

// A failed print leaves two marks. The restart mark makes the next retry begin a page and is then
// cleared; the abort mark stays, so the close aborts the document even though both retries
// succeeded.
TEST_F(SpecialPrinter, AFailedPrintRestartsThePageAtTheRetryAndAbortsTheDocument) {
  ASSERT_EQ(Open("SP1", 0), kImppOk);
  // Set only after the open, because Impp_Open sends command 1 as well to begin the document.
  Setting("Status.1", "5");
  // The driver's status 5 comes back to the caller unchanged.
  EXPECT_EQ(Impp_Print(dc_, 3), 5);
  const size_t pagesBefore = LogOf("Page").size();
  Setting("Status.1", "0");
  EXPECT_EQ(Impp_Retry(dc_, 0), kImppOk);
  ASSERT_EQ(LogOf("Page").size(), pagesBefore + 1);
  EXPECT_EQ(LogOf("Page").back()[1], "start") << "a new page after the restart mark";
  EXPECT_EQ(Impp_Retry(dc_, 0), kImppOk);
  EXPECT_EQ(LogOf("Page").size(), pagesBefore + 1) << "the mark was cleared";
  EXPECT_EQ(Close(), kImppOk);
  EXPECT_EQ(LogOf("EndDoc").back()[1], "1") << "the failed command aborts the document";
}

}  // namespace
}  // namespace rb2wivnt
