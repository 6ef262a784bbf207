// A J job on a port of the monitor in this process: the simulator playing a
// J printer, the spooler in this process with its printer and a job still
// being spooled, the monitor started with port J02 aimed at the simulator,
// and the job started there through StartDocPort.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/testing/spooling_job.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "tests/host_stream.h"
#include "tests/j_monitor.h"
#include "tests/monitor_host.h"

namespace ktr::jtest {

using namespace ktr::grtest;
using namespace ktr::j::test;
using ktr::mon::PortInfo;

inline constexpr char16_t kPrinter[] = u"J Printer";
inline constexpr DWORD kGone = ~DWORD{0};

struct JobOptions {
  std::string script{};                 // the simulator's printer and faults
  DWORD attributes = 0;                 // the spooler printer's attributes
  std::u16string document = u"ledger.dat";
  const char* replies = nullptr;        // the stand-in sender's answers (none: no sender)
  std::vector<std::pair<std::u16string, DWORD>> portNumbers{};
  std::vector<std::pair<std::u16string, std::u16string>> portTexts{};
  std::u16string resetTime = u"300";
  std::u16string productFolder = u"C:\\KTR";  // "PathName": where the pattern definition file lies
};

class JJobFlow : public ::testing::Test {
 protected:
  void Start(const JobOptions& o = {}) {
    ktr::sim::PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.mode = ktr::sim::PrinterSimulator::Mode::J;
    options.script = ktr::sim::ParseScript(o.script);
    sim = std::make_unique<ktr::sim::PrinterSimulator>(std::move(options));
    sim->Start();
    InstallProduct();
    if (o.replies) ktr::convtest::InstallReplyPeer(o.replies);
    SetValue(kJMonitorKey, u"Driver", u"ktrmon.dll");
    // The product folder, where the character-pattern definition file would lie (none: no preload).
    SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion", u"PathName", o.productFolder);
    SetValue(JPortKey(u"J01"), u"IP Address", u"127.0.0.10");
    SetValue(JPortKey(u"J02"), u"IP Address", u"127.0.0.1");
    SetValue(JPortKey(u"J02"), u"Port Number", U16(std::to_string(sim->Port())));
    SetValue(JPortKey(u"J02"), u"ResetTime", o.resetTime);
    SetValue(JPortKey(u"J02"), u"TrcOn", 3);
    for (const auto& [name, value] : o.portNumbers) SetValue(JPortKey(u"J02"), name.c_str(), value);
    for (const auto& [name, value] : o.portTexts) SetValue(JPortKey(u"J02"), name.c_str(), value);
    DWORD error = 0;
    spooler = ktr::spooler::Engine::Start({}, error);
    ASSERT_TRUE(spooler) << error;
    const auto made =
        ktr::spooler::testing::AddPrinterWithSpoolingJob(kPrinter, u"J01", u"KTR J", o.attributes, o.document);
    printer = made.printer;
    ASSERT_NE(printer, nullptr) << GetLastError();
    job = made.job;
    ASSERT_NE(job, 0u);
    std::u16string type = u"RAW";
    ASSERT_TRUE(monitor.Start());
    std::u16string name = u"J02";
    ASSERT_TRUE(monitor.table()->pfnOpenPort(monitor.mon(), name.data(), &handle));
    port = static_cast<PortInfo*>(handle);
    std::u16string portDoc = o.document;
    DOC_INFO_1W pd{portDoc.data(), nullptr, type.data()};
    std::u16string target = kPrinter;
    ASSERT_TRUE(monitor.table()->pfnStartDocPort(handle, target.data(), job, 1, reinterpret_cast<LPBYTE>(&pd)));
  }
  void TearDown() override {
    if (handle) {
      if (!ended) EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
      EXPECT_TRUE(monitor.table()->pfnClosePort(handle));
    }
    monitor.Stop();
    if (printer) ClosePrinter(printer);
    spooler.reset();
    if (sim) sim->Stop();
  }
  void Write(const Bytes& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
      DWORD written = 0;
      ASSERT_TRUE(monitor.table()->pfnWritePort(handle, part.data(), static_cast<DWORD>(n), &written));
      ASSERT_EQ(written, n);
    }
  }
  void End() {
    ended = true;
    EXPECT_TRUE(monitor.table()->pfnEndDocPort(handle));
  }
  DWORD SpoolStatus() {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    if (!GetJobW(printer, job, 1, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return kGone;
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.Status;
  }
  // Sent to the printer, then cancelled: the job, still being spooled here,
  // is gone or on its way out, never paused.
  bool EndedAsPrinted() {
    const DWORD status = SpoolStatus();
    return status == kGone || ((status & JOB_STATUS_DELETING) && !(status & JOB_STATUS_PAUSED));
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> names;
    for (const auto& r : sim->Log()) names.push_back(r.Name());
    return names;
  }
  std::size_t Count(const std::string& name) {
    const auto names = Requests();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  std::string Printed() {
    const auto jobs = sim->Jobs();
    return jobs.empty() ? std::string() : ktr::testing::ReadFile(jobs.back().dataFile);
  }
  static std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += n + " ";
    return s;
  }

  ktr::net::WinsockSession winsock;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim;
  std::unique_ptr<ktr::spooler::Engine> spooler;
  StaticJMonitor monitor;
  HANDLE printer = nullptr;
  HANDLE handle = nullptr;
  PortInfo* port = nullptr;
  DWORD job = 0;
  bool ended = false;
};

}  // namespace ktr::jtest
