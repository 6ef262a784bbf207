// Jobs on a local port from StartDocPort to EndDocPort: the monitor library
// linked with the local kind engine, the spooler engine, the device library
// stand-in playing the printer on LPT1 and a stand-in sender answering the
// operator's messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/entry.h"
#include "mon-lib/local/local_kind.h"
#include "outside/common/standin.h"
#include "outside/lptdev/lptdev.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/winspool.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/monitor_host.h"

namespace {

using namespace ktr::local;
using ktr::grtest::LinkedMonitor;

constexpr char16_t kLocalMonitorKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR/MW Local Port";
constexpr char16_t kPrinter[] = u"Local Printer";

std::u16string PortKey(std::u16string_view port) {
  return std::u16string(kLocalMonitorKey) + u"\\Port\\" + std::u16string(port);
}

// ---- the job data: a record stream --------------------------------------------

std::string Record(std::uint8_t type, const std::string& body) {
  std::string r;
  r.push_back('\0');
  r.push_back(static_cast<char>(type));
  const std::size_t n = body.size() + 2;
  r.push_back(static_cast<char>(n >> 8));
  r.push_back(static_cast<char>(n & 0xFF));
  return r + body;
}

// A control record: PCODE kind 2, the PCODE text, an empty client address.
std::string Control(const std::string& pcode) {
  std::string body(96, '\0');
  body[0] = 2;
  std::memcpy(body.data() + 1, pcode.data(), std::min<std::size_t>(pcode.size(), 64));
  return Record(0xFF, body);
}

std::string Text(char c, std::size_t n) {
  std::string s(n, c);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(c + i % 7);
  return s;
}

// The job: a control record, a set-up record, then `pages` pages each of a
// page start and two data records. `printed` gets what the printer must
// print of it: every data byte once, in order.
std::string RecordJob(int pages, std::string* printed) {
  std::string job = Control("A4");
  const std::string setup = "\x1b@SETUP";
  job += Record(0xFE, setup);
  *printed = setup;
  for (int p = 1; p <= pages; ++p) {
    const std::string start = "\x1b" "P" + std::to_string(p);
    const std::string a = Text(static_cast<char>('A' + p), 700), b = Text(static_cast<char>('a' + p), 1500);
    job += Record(0x02, start) + Record(0x00, a) + Record(0x00, b);
    *printed += start + a + b;
  }
  return job;
}

class LocalJob : public ::testing::Test {
 protected:
  struct Options {
    std::string script;
    const char* replies = "10000";
    std::u16string document = u"report.prn";
    DWORD attributes = 0;
  };

  void SetUp() override {
    ktr::grtest::InstallProduct();
    const std::filesystem::path install = ktr::MapWindowsPath(std::string_view("C:\\KTR"));
    std::filesystem::create_directories(install);
    const std::filesystem::path bin = ktr::testing::BinDir();
    std::error_code ec;
    std::filesystem::create_symlink(bin / "outside" / "RB2WMWC.so", install / "RB2WMWC.so", ec);
    ASSERT_FALSE(ec) << ec.message() << " " << bin;
    ktr::grtest::SetValue(kLocalMonitorKey, u"Driver", u"mwlocalm.dll");
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"TrcOn", 2);
    ktr::grtest::SetValue(PortKey(u"MW_LPT1"), u"MsgPrtEnd", 0);
  }

  void StartJob(const Options& o) {
    if (!o.script.empty()) {
      std::filesystem::create_directories(ktr::outside::Folder());
      std::ofstream(ktr::lptdev::ScriptFile("RB2WMWC"), std::ios::binary) << o.script;
    }
    ktr::convtest::InstallReplyPeer(o.replies);
    DWORD error = 0;
    spooler_ = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler_) << error;
    PRINTER_INFO_2W info{};
    std::u16string name = kPrinter, port = u"MW_LPT1", driver = u"Generic Local", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    info.Attributes = o.attributes;
    printer_ = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    ASSERT_NE(printer_, nullptr) << GetLastError();
    std::u16string doc = o.document;
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    job_ = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
    ASSERT_NE(job_, 0u);
    ASSERT_TRUE(monitor_.Start());
    const MONITOR2& t = *monitor_.table();
    std::u16string portName = u"MW_LPT1";
    ASSERT_TRUE(t.pfnOpenPort(monitor_.mon(), portName.data(), &handle_));
    std::u16string target = kPrinter;
    DOC_INFO_1W portDoc{doc.data(), nullptr, type.data()};
    ASSERT_TRUE(t.pfnStartDocPort(handle_, target.data(), job_, 1, reinterpret_cast<LPBYTE>(&portDoc)));
  }

  void Write(const std::string& data, std::size_t piece) {
    const MONITOR2& t = *monitor_.table();
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::string part = data.substr(at, piece);
      DWORD written = 0;
      ASSERT_TRUE(t.pfnWritePort(handle_, reinterpret_cast<LPBYTE>(part.data()), static_cast<DWORD>(part.size()),
                                 &written));
      ASSERT_EQ(written, part.size());
    }
  }
  void End() {
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
  void TearDown() override {
    if (handle_) {
      if (!ended_) monitor_.table()->pfnEndDocPort(handle_);
      monitor_.table()->pfnClosePort(handle_);
    }
    monitor_.Stop();
    if (printer_) ClosePrinter(printer_);
    spooler_.reset();
  }

  // The spooler's status of the job; ~0 when it no longer has it.
  DWORD SpoolStatus() {
    DWORD needed = 0;
    GetJobW(printer_, job_, 1, nullptr, 0, &needed);
    if (needed < sizeof(JOB_INFO_1W)) return ~DWORD{0};
    std::vector<BYTE> buf(needed);
    if (!GetJobW(printer_, job_, 1, buf.data(), needed, &needed)) return ~DWORD{0};
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  std::string Printed() { return ktr::testing::ReadFile(ktr::lptdev::PortFile("LPT1:")); }
  static std::string EventsText() {
    std::string out;
    for (const auto& e : ktr::grtest::Events()) {
      out += std::to_string(e.id & 0xFFFF);
      for (const auto& t : e.strings) out += " " + ktr::WideToUtf8(t);
      out += "\n";
    }
    return out;
  }
  std::string DeviceLog() { return ktr::testing::ReadFile(ktr::outside::LogPath("RB2WMWC")); }
  ktr::mon::PortInfo* Port() { return monitor_.Port(u"MW_LPT1"); }

  LinkedMonitor monitor_{TheLocalKindEngine(), TRUE, u"", kLocalMonitorKey};
  std::unique_ptr<ktr::spooler::Engine> spooler_;
  HANDLE printer_ = nullptr;
  DWORD job_ = 0;
  HANDLE handle_ = nullptr;
  bool ended_ = false;
};

class LocalJobPieces : public LocalJob, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LocalJobPieces, ARecordJobIsPrintedByteForByte) {
  std::string printed;
  const std::string job = RecordJob(3, &printed);
  StartJob({});
  Write(job, GetParam());
  End();
  EXPECT_EQ(Printed(), printed);
  // Ended at the printer and in the spooler: sent to the printer, then cancelled.
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
  EXPECT_NE(DeviceLog().find("Term1\t1\t1\nClose\t1\t1\n"), std::string::npos) << DeviceLog();
}
INSTANTIATE_TEST_SUITE_P(Pieces, LocalJobPieces, ::testing::Values(4096, 1000, 37));

TEST_F(LocalJob, PassThroughDataArePrintedAsTheyCome) {
  const std::string data = "\x1b@plain text job\r\n" + Text('0', 9000) + "\x0c";
  StartJob({});
  Write(data, 4096);
  End();
  EXPECT_EQ(Printed(), data) << DeviceLog() << EventsText();
  EXPECT_EQ(SpoolStatus() & (JOB_STATUS_DELETING | JOB_STATUS_PAUSED), JOB_STATUS_DELETING) << std::hex << SpoolStatus();
}

}  // namespace
