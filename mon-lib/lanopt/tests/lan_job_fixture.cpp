/*
 * Builds LAN-option job streams byte by byte and runs them through a spooler engine in the test
 * process against a printer simulator. Start brings the parts up in order of need: the simulator,
 * the registry settings holding its port number, the engine, then the printer. Submit hands a
 * whole stream to the spooler as one document; the test then polls Status until the job is gone
 * and reads the simulator's log for what was sent.
 */
#include "mon-lib/lanopt/tests/lan_job_fixture.h"

#include <cstring>

#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/root.h"
#include "platform/spooler/spoolclient.h"
#include "tests/monitor_host.h"

namespace ktr::lantest {

using namespace ktr::grtest;

std::u16string LanPortKey(std::u16string_view port) {
  return std::u16string(kLanMonitorKey) + u"\\Port\\" + std::u16string(port);
}

// The length goes high byte first and counts its own two bytes: kind 2 with body "P1" gives 00 02
// 00 04 50 31. A body can therefore hold at most 65533 bytes.
Bytes Record(std::uint8_t kind, std::string_view body) {
  const std::size_t l = body.size() + 2;
  Bytes r = {0x00, kind, static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l & 0xFF)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes JobHeader(std::string_view pcode, std::uint16_t nup, std::uint16_t copies, std::string_view clientAddress) {
  // Both replaces swap equal numbers of bytes, so the body stays at 86 and the later offsets hold.
  // Overlong texts are cut, and byte 80 stays zero even behind a 15-character address.
  std::string h(86, '\0');
  h[0] = 2;
  h.replace(1, std::min<std::size_t>(pcode.size(), 64), pcode.substr(0, 64));
  h.replace(65, std::min<std::size_t>(clientAddress.size(), 15), clientAddress.substr(0, 15));
  h[81] = 1;
  h[82] = static_cast<char>(nup >> 8);
  h[83] = static_cast<char>(nup);
  h[84] = static_cast<char>(copies >> 8);
  h[85] = static_cast<char>(copies);
  return Record(0xFF, h);
}

LanJob MakeJob(int pages, std::size_t pageSize, const std::string& tag, std::string_view pcode) {
  LanJob job;
  job.stream = JobHeader(pcode);
  for (int n = 1; n <= pages; ++n) {
    const std::string start = "P" + std::to_string(n);
    // The form feed counts towards `pageSize`: with tag "A" and size 300, "A1:" is filled up to
    // 299 bytes and the form feed makes 300. The printed page also has "P1" in front, 302 bytes in
    // all.
    std::string data = tag + std::to_string(n) + ":";
    while (data.size() + 1 < pageSize) data += static_cast<char>('a' + data.size() % 26);
    data += '\f';
    const Bytes a = Record(0x02, start), b = Record(0x00, data);
    job.stream.insert(job.stream.end(), a.begin(), a.end());
    job.stream.insert(job.stream.end(), b.begin(), b.end());
    job.pages.push_back(start + data);
    job.bodies.push_back(start);
    job.bodies.push_back(data);
  }
  return job;
}

HANDLE AddLanPrinter(std::u16string name, std::u16string port) {
  PRINTER_INFO_2W info{};
  std::u16string driver = u"KTR LAN", type = u"RAW";
  info.pPrinterName = name.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pDatatype = type.data();
  return AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
}

void LanSpooler::Start(const std::string& script, const char* replies,
                       std::vector<std::pair<std::u16string, DWORD>> portNumbers,
                       std::vector<std::pair<std::u16string, std::u16string>> portTexts) {
  ktr::sim::PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.mode = ktr::sim::PrinterSimulator::Mode::Lan;
  options.script = ktr::sim::ParseScript("pages form-feed\n" + script);
  sim_ = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
  sim_->Start();
  InstallProduct();
  if (replies) ktr::convtest::InstallReplyPeer(replies);
  SetValue(kLanMonitorKey, u"Driver", u"mwlanmon.dll");
  SetValue(LanPortKey(u"LAN01"), u"IP Address", u"127.0.0.1");
  SetValue(LanPortKey(u"LAN01"), u"Port Number", U16(std::to_string(sim_->Port())));
  SetValue(LanPortKey(u"LAN01"), u"ResetTime", u"300");
  // The caller's values are set after the defaults above, and before the engine starts.
  for (const auto& [name, value] : portNumbers) SetValue(LanPortKey(u"LAN01"), name.c_str(), value);
  for (const auto& [name, value] : portTexts) SetValue(LanPortKey(u"LAN01"), name.c_str(), value);
  DWORD error = 0;
  engine_ = ktr::spooler::Engine::Start({}, error);
  // A failed ASSERT leaves only Start, so the calling test has to check HasFatalFailure before it
  // goes on.
  ASSERT_TRUE(engine_) << error;
  printer_ = AddLanPrinter(u"LAN Printer", u"LAN01");
  ASSERT_NE(printer_, nullptr) << GetLastError();
}

void LanSpooler::TearDown() {
  // The null checks cover a Start that stopped halfway. The simulator goes last, so the engine
  // keeps its peer until it is down.
  if (printer_) ClosePrinter(printer_);
  engine_.reset();
  if (sim_) sim_->Stop();
}

DWORD LanSpooler::Submit(const Bytes& data, const std::u16string& document) {
  std::u16string doc = document, type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD job = StartDocPrinterW(printer_, 1, reinterpret_cast<LPBYTE>(&di));
  // EXPECT is used because ASSERT cannot leave a function that returns a value; after a failure
  // here the calls below still run.
  EXPECT_NE(job, 0u) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WritePrinter(printer_, const_cast<std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()), &written));
  EXPECT_TRUE(EndDocPrinter(printer_));
  return job;
}

DWORD LanSpooler::Status(DWORD job) {
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  // Any failure of GetJobW reads as "gone", which is what the tests wait for.
  if (!GetJobW(printer_, job, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return ~DWORD{0};
  JOB_INFO_1W info;
  std::memcpy(&info, buf.data(), sizeof info);
  return info.Status;
}

std::vector<std::string> LanSpooler::Commands() const {
  std::vector<std::string> names;
  for (const auto& r : sim_->Log()) names.push_back(r.Name());
  return names;
}

std::vector<ktr::sim::LoggedRequest> LanSpooler::Writes() const {
  std::vector<ktr::sim::LoggedRequest> w;
  for (const auto& r : sim_->Log())
    if (r.Name() == "WRT") w.push_back(r);
  return w;
}

}  // namespace ktr::lantest
