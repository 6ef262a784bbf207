// GR job data through the monitor's WritePort, as the spooler writes a job
// to a GR port: the job is started on the port with StartDocPort (a job of
// the spooler in this process, still being spooled), written in buffers cut
// as the input says, and ended with EndDocPort; the spooler's job is then dropped. The job-attribute header is
// read across the buffers (held while it is incomplete), the header's
// attributes are applied, the data go to the record file and block by block
// to a well printer on a loopback port. Every WritePort call takes its
// whole buffer.
//
// Input: a 32-bit cut seed, then the job data.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fake_printer.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/splits.h"
#include "mon-lib/folders.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace {

using namespace ktr::grtest;

constexpr char16_t kPrinter[] = u"GR Printer";

struct World {
  // First: every member below reaches the system root.
  const std::filesystem::path& root = ktr::fuzz::Root();
  ktr::fuzz::FakePrinter printer{ktr::fuzz::WellPrinterReply};
  std::unique_ptr<ktr::spooler::Engine> spooler;
  HANDLE spoolPrinter = nullptr;
  StaticMonitor monitor;
  HANDLE handle = nullptr;

  World() {
    InstallProduct();
    // GR01 is the spooler's (its own copy of the monitor, loaded by name);
    // GR02 is the port of the monitor linked in here, aimed at the printer.
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    SetValue(PortKey(u"GR01"), u"IP Address", u"127.0.0.10");
    SetValue(PortKey(u"GR02"), u"IP Address", u"127.0.0.1");
    SetValue(PortKey(u"GR02"), u"Port Number", U16(std::to_string(printer.Port())));
    SetValue(PortKey(u"GR02"), u"ResetTime", u"10");
    DWORD error = 0;
    spooler = ktr::spooler::Engine::Start({}, error);
    FUZZ_CHECK(spooler != nullptr);
    PRINTER_INFO_2W info{};
    std::u16string name = kPrinter, port = u"GR01", driver = u"KTR GR", type = u"RAW";
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pDatatype = type.data();
    spoolPrinter = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
    FUZZ_CHECK(spoolPrinter != nullptr);
    FUZZ_CHECK(monitor.Start());
    std::u16string portName = u"GR02";
    FUZZ_CHECK(monitor.table()->pfnOpenPort(monitor.mon(), portName.data(), &handle));
    FUZZ_CHECK(ktr::mon::CreateFolder(ktr::mon::MonitorFolder(static_cast<ktr::mon::PortInfo*>(handle))));
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  const MONITOR2& t = *w.monitor.table();
  ktr::fuzz::Input in(data, size);
  const std::uint32_t seed = in.U32();
  const std::span<const std::uint8_t> job = in.Rest();

  std::u16string doc = u"fuzz.prn", type = u"RAW";
  DOC_INFO_1W di{doc.data(), nullptr, type.data()};
  // A handle of its own for each job: closing it drops the job, which is never ended.
  std::u16string name = kPrinter;
  HANDLE spoolJob = nullptr;
  FUZZ_CHECK(OpenPrinterW(name.data(), &spoolJob, nullptr));
  const DWORD jobId = StartDocPrinterW(spoolJob, 1, reinterpret_cast<LPBYTE>(&di));
  FUZZ_CHECK(jobId != 0);
  std::u16string printer = kPrinter;
  if (t.pfnStartDocPort(w.handle, printer.data(), jobId, 1, reinterpret_cast<LPBYTE>(&di))) {
    std::size_t at = 0;
    for (std::size_t n : ktr::fuzz::CutSizes(job.size(), seed)) {
      std::vector<BYTE> piece(job.begin() + static_cast<long>(at), job.begin() + static_cast<long>(at + n));
      at += n;
      DWORD written = 0;
      FUZZ_CHECK(t.pfnWritePort(w.handle, piece.data(), static_cast<DWORD>(n), &written));
      FUZZ_CHECK(written == n);
    }
    t.pfnEndDocPort(w.handle);
  }
  ClosePrinter(spoolJob);
  w.printer.Hangup();
  return 0;
}
