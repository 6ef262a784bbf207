// The GR monitor's data path for a page-split job (second emulation, framed
// ESC Q data) beside a plain memory copy of the same bytes, measured in one
// run:
//
//   monitor  the job written through the monitor's WritePort in buffers of
//            one size (4 KiB to 64 KiB), from StartDocPort to the return of
//            EndDocPort: header, page splitter, job data scanner, record
//            file, "WRT " exchanges with the printer simulator over
//            loopback TCP;
//   copy     the same bytes copied with memcpy in buffers of the same size.
//
// The monitor runs in this process as the spooler hosts it (the monitor
// library with the GR kind engine, started through InitializePrintMonitor2
// on the registry store, its port aimed at the printer simulator, the job
// one of the in-process spooler), in a fresh system root of its own. It
// prints, per buffer size, both rates and the ratio monitor/copy, and checks
// that the printer got the job byte for byte.
//
//   gr_data_path_bench [--mib 32] [--sizes 4,16,64] [--runs 3]
//
// Sizes are in KiB; every size runs `runs` times and the median ratio is shown.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/monitor_host.h"
#include "tests/static_monitor.h"
#include "bench/figures.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "sim/printer_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ktr::grtest;

// One page of GR data: state commands, positioned text lines with
// double-byte characters, a raster image, a form feed.
std::string Page(std::mt19937& rng, int page) {
  std::string out = "\x1BQ1;2!D\x1BQ0;100 G\x1C(\x61\x71\x1BQ1 A";
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "\x1BQ2;%d/s", page % 7 + 1);
  out += cmd;
  std::uniform_int_distribution<int> ascii(0x21, 0x7E);
  std::uniform_int_distribution<int> any(0, 255);
  for (int line = 0; line < 48; ++line) {
    std::snprintf(cmd, sizeof cmd, "\x1B[%d;%df", line + 1, 10);
    out += cmd;
    for (int i = 0; i < 60; ++i) out.push_back(static_cast<char>(ascii(rng)));
    for (int i = 0; i < 10; ++i) {
      out.push_back(static_cast<char>(0x82));
      out.push_back(static_cast<char>(0xA0 + i));
    }
    out += "\x0D\x0A";
  }
  out += "\x1BQ512 V";
  for (int i = 0; i < 1536; ++i) out.push_back(static_cast<char>(any(rng)));
  out.push_back('\x0C');
  return out;
}

std::string Frame(char kind, const std::string& data) {
  char head[32];
  std::snprintf(head, sizeof head, "\x1BQ%c;%08zu/a", kind, data.size() + 10);
  return head + data;
}

// A page-split job of about `bytes`: the job-attribute header naming the
// second emulation, a setup frame, a kind "9" frame, then page blocks.
std::string MakeJob(std::size_t bytes) {
  const std::string text = "%%%=PjI,JOB,SJIS\nEMU=FNP\n";
  std::string job = "\x1BQ0;" + std::to_string(text.size()) + "/`" + text;
  job += Frame('1', "\x1BQ1;0240!C\x1BQ240!A");
  job += Frame('9', "\x1BQ2!D resident");
  std::mt19937 rng(20261218);
  for (int page = 0; job.size() < bytes; ++page) job += Frame('2', Page(rng, page));
  return job;
}

// One job through the monitor: seconds from StartDocPort to EndDocPort's
// return; false when a call failed or the printer's data differ.
bool RunMonitor(const std::string& job, std::size_t buffer, double& seconds, std::string& why) {
  ktr::testing::TempRoot root;
  ktr::net::WinsockSession winsock;
  ktr::sim::PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.script = ktr::sim::ParseScript("buffer-size 32768\n");
  ktr::sim::PrinterSimulator sim(std::move(options));
  sim.Start();

  InstallProduct();
  SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
  SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
  SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.1");
  SetValue(PortKey(u"GR02"), u"Port Number", U16(std::to_string(sim.Port())));
  SetValue(PortKey(u"GR02"), u"ResetTime", u"300");
  DWORD error = 0;
  auto spooler = ktr::spooler::Engine::Start({}, error);
  if (!spooler) {
    why = "spooler start " + std::to_string(error);
    return false;
  }
  // The spooler's printer and a job still being spooled, so that the
  // spooler's own worker leaves it to the monitor driven here.
  PRINTER_INFO_2W info{};
  std::u16string printerName = u"GR Printer", port = u"GR01", driver = u"KTR GR", type = u"RAW";
  info.pPrinterName = printerName.data();
  info.pPortName = port.data();
  info.pDriverName = driver.data();
  info.pDatatype = type.data();
  HANDLE printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  if (!printer) {
    why = "AddPrinter " + std::to_string(GetLastError());
    return false;
  }
  std::u16string doc = u"bench.prn";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  const DWORD jobId = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&di));

  bool ok = false;
  {
    StaticMonitor monitor;
    if (!monitor.Start()) {
      why = "monitor start";
    } else {
      const MONITOR2& t = *monitor.table();
      HANDLE handle = nullptr;
      std::u16string name = u"GR02";
      if (!t.pfnOpenPort(monitor.mon(), name.data(), &handle)) {
        why = "OpenPort " + std::to_string(GetLastError());
      } else {
        DOC_INFO_1W portDoc{doc.data(), nullptr, type.data()};
        std::vector<std::uint8_t> piece(buffer);
        const auto t0 = Clock::now();
        ok = t.pfnStartDocPort(handle, printerName.data(), jobId, 1, reinterpret_cast<LPBYTE>(&portDoc));
        for (std::size_t at = 0; ok && at < job.size(); at += buffer) {
          // The spooler hands each call a buffer of its own.
          const std::size_t n = std::min(buffer, job.size() - at);
          std::memcpy(piece.data(), job.data() + at, n);
          DWORD written = 0;
          ok = t.pfnWritePort(handle, piece.data(), static_cast<DWORD>(n), &written) && written == n;
        }
        if (!ok) why = "WritePort " + std::to_string(GetLastError());
        ok = t.pfnEndDocPort(handle) && ok;
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        t.pfnClosePort(handle);
      }
      monitor.Stop();
    }
  }
  ClosePrinter(printer);
  spooler.reset();
  const auto jobs = sim.Jobs();
  sim.Stop();
  if (ok) {
    const std::string got = jobs.empty() ? std::string() : ktr::testing::ReadFile(jobs.back().dataFile);
    if (got != job) {
      ok = false;
      why = "the printer got " + std::to_string(got.size()) + " bytes, not the job's " + std::to_string(job.size());
    }
  }
  return ok;
}

// The same bytes copied in buffers of the same size: seconds for one pass
// (best of a few), each timed over as many passes as make a time long
// enough to measure.
double CopySeconds(const std::string& job, std::size_t buffer) {
  std::vector<char> to(buffer);
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    std::uint64_t sum = 0;
    int passes = 0;
    double s = 0;
    do {
      for (std::size_t at = 0; at < job.size(); at += buffer) {
        const std::size_t n = std::min(buffer, job.size() - at);
        std::memcpy(to.data(), job.data() + at, n);
        sum += static_cast<unsigned char>(to[n - 1]);
      }
      ++passes;
      s = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (s < ktr::bench::kShortestTimed);
    if (sum == 1) std::printf(" ");  // keeps the copies
    best = std::min(best, s / passes);
  }
  return best;
}

std::vector<std::size_t> ParseList(const char* text) {
  std::vector<std::size_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 32;
  std::vector<std::size_t> sizes{4, 16, 64};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") mib = std::stoul(argv[i + 1]);
    else if (a == "--sizes") sizes = ParseList(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: gr_data_path_bench [--mib 32] [--sizes 4,16,64] [--runs 3]\n");
      return 2;
    }
  }
  const std::string job = MakeJob(mib << 20);
  std::printf("page-split job of %.1f MiB through WritePort (scanner and page splitter on) beside memcpy\n",
              static_cast<double>(job.size()) / (1 << 20));
  std::printf("%8s %12s %12s %14s\n", "buffer", "monitor MB/s", "memcpy MB/s", "monitor/memcpy");
  int failures = 0;
  for (const std::size_t kib : sizes) {
    const std::size_t buffer = kib << 10;
    std::vector<std::optional<double>> ratios;
    for (int run = 0; run < runs; ++run) {
      double seconds = 0;
      std::string why;
      if (!RunMonitor(job, buffer, seconds, why)) {
        std::printf("%6zu K  failed: %s\n", kib, why.c_str());
        ++failures;
        continue;
      }
      const double copy = CopySeconds(job, buffer);
      const double mb = static_cast<double>(job.size()) / 1e6;
      // The copy is timed over passes enough; a monitor's time too short
      // to measure gives no figure.
      ratios.push_back(seconds >= ktr::bench::kShortestTimed ? std::optional<double>(copy / seconds) : std::nullopt);
      std::printf("%6zu K %s %12.1f %s\n", kib, ktr::bench::Shown(ktr::bench::Rate(mb, seconds), 12, 1).c_str(),
                  mb / copy, ktr::bench::Shown(ratios.back(), 14, 4).c_str());
    }
    if (const auto median = ktr::bench::Median(ratios))
      std::printf("%6zu K median monitor/memcpy %.4f\n", kib, *median);
  }
  return failures == 0 ? 0 : 1;
}
