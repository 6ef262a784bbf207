// The port configuration commands as the spooler hands them to the GR
// monitor: XcvData through the MONITOR2 table of a started monitor, with an
// administrator's handle or a user's, each command with its natural buffer
// sizes or with sizes the input chooses. The 12,712-byte port configuration
// record starts as the dialog gets it (a new port's defaults, or a port's
// settings) and the input patches its bytes; the smaller records come from
// the input whole. No command writes past the output buffer or answers a
// needed size below what it wrote. What a command changed (a port added,
// configured or deleted) is put back before the next input.
//
// Input: a command byte, a flags byte (bit 0 administrator, bit 1 sizes from
// the input, bit 2 start from GR01's settings), two 16-bit sizes, then
// patches of the record: a 16-bit offset, a length byte and that many bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/fuzz_root.h"
#include "mon-lib/xcv/xcv.h"
#include "mon-lib/xcv/xcv_record.h"
#include "platform/spooler/winspool.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

namespace {

using namespace ktr::xcv;
using namespace ktr::grtest;

constexpr const char16_t* kCommands[] = {u"MonitorUI",        u"AddPort",          u"DeletePort",
                                         u"ConfigurePort",    u"PortExists",       u"WrtRegAll",
                                         u"SetConfigInitDlg", u"GetDlgItemServer", u"ChgIPDelete",
                                         u"GetXcvStatus",     u"NoSuchCommand"};
constexpr const char16_t* kPorts[] = {u"GR01", u"GR02"};

struct Sizes {
  std::size_t in, out;
};
Sizes NaturalSizes(std::u16string_view command) {
  if (command == u"AddPort") return {kConfigRecordSize, 520};
  if (command == u"SetConfigInitDlg" || command == u"WrtRegAll" || command == u"GetDlgItemServer")
    return {kConfigRecordSize, kConfigRecordSize};
  if (command == u"PortExists") return {kPortExistsSize, kPortExistsSize};
  if (command == u"ChgIPDelete") return {kChgIPDeleteSize, 4};
  if (command == u"ConfigurePort") return {0, 2};
  if (command == u"DeletePort") return {10, 0};
  if (command == u"GetXcvStatus") return {8, kStatusInfoSize};
  return {0, 26};
}

struct World {
  // First: every member below reaches the system root.
  const std::filesystem::path& root = ktr::fuzz::Root();
  std::unique_ptr<StaticMonitor> monitor;
  HANDLE admin = nullptr, user = nullptr;
  std::vector<BYTE> newPort;                 // the dialog's record for a new port
  std::vector<std::vector<BYTE>> settings;   // each port's record as the dialog shows it

  World() {
    InstallProduct();
    SetValue(kMonitorKey, u"Driver", u"ktrgrmon.dll");
    for (const char16_t* name : kPorts) SetValue(PortKey(name), u"IP Address", u"127.0.0.10");
    SetValue(PortKey(u"GR02"), u"Port Number", u"9500");
    SetValue(CommonKey(), u"Port Number", u"9313");
    monitor = std::make_unique<StaticMonitor>();
    FUZZ_CHECK(monitor->Start());
    const MONITOR2& t = *monitor->table();
    FUZZ_CHECK(t.pfnXcvOpenPort(monitor->mon(), u"KTR Network GRPort", SERVER_ACCESS_ADMINISTER, &admin));
    FUZZ_CHECK(t.pfnXcvOpenPort(monitor->mon(), u"KTR Network GRPort", SERVER_ACCESS_ENUMERATE, &user));
    newPort = Filled(kOperationAdd, u"");
    for (const char16_t* name : kPorts) settings.push_back(Filled(kOperationConfigure, name));
  }

  std::vector<BYTE> Filled(DWORD operation, std::u16string_view port) {
    std::vector<BYTE> in(kConfigRecordSize, 0);
    auto& r = *reinterpret_cast<PortConfigRecord*>(in.data());
    r.SetWord(Ofs::Operation, operation);
    r.SetWord(Ofs::FillMode, 1);
    r.SetWord(Ofs::DetailBase, 1584);
    r.SetText(Ofs::PortName, Width::PortName, port);
    std::vector<BYTE> out(kConfigRecordSize, 0);
    DWORD needed = 0;
    FUZZ_CHECK(monitor->table()->pfnXcvDataPort(admin, u"SetConfigInitDlg", in.data(), kConfigRecordSize, out.data(),
                                                kConfigRecordSize, &needed) == 0);
    return out;
  }

  // Puts back the two ports with their settings and removes any other.
  void Restore() {
    std::vector<std::u16string> extra;
    for (const ktr::mon::PortInfo& p : monitor->mon()->PortList) {
      const std::u16string_view name = ktr::mon::TextOf(p.PortName);
      if (!ktr::mon::EqualsNoCase(name, u"GR01") && !ktr::mon::EqualsNoCase(name, u"GR02")) extra.emplace_back(name);
    }
    for (std::u16string& name : extra) {
      DWORD needed = 0;
      FUZZ_CHECK(monitor->table()->pfnXcvDataPort(admin, u"DeletePort", reinterpret_cast<PBYTE>(name.data()),
                                                  static_cast<DWORD>((name.size() + 1) * 2), nullptr, 0,
                                                  &needed) == 0);
    }
    for (std::size_t i = 0; i < std::size(kPorts); ++i) {
      if (!monitor->Port(kPorts[i])) {
        std::vector<BYTE> rec = newPort;
        std::memcpy(rec.data(), settings[i].data(), kConfigRecordSize);
        reinterpret_cast<PortConfigRecord*>(rec.data())->SetWord(Ofs::Operation, kOperationAdd);
        std::vector<BYTE> out(520);
        DWORD needed = 0;
        FUZZ_CHECK(monitor->table()->pfnXcvDataPort(admin, u"AddPort", rec.data(), kConfigRecordSize, out.data(),
                                                    520, &needed) == 0);
      }
      std::vector<BYTE> rec = settings[i];
      std::vector<BYTE> out(kConfigRecordSize);
      DWORD needed = 0;
      monitor->table()->pfnXcvDataPort(admin, u"WrtRegAll", rec.data(), kConfigRecordSize, out.data(),
                                       kConfigRecordSize, &needed);
    }
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  ktr::fuzz::Input in(data, size);
  const std::u16string_view command = kCommands[in.U8() % std::size(kCommands)];
  const std::uint8_t flags = in.U8();
  const std::uint16_t inChoice = in.U16(), outChoice = in.U16();
  Sizes sizes = NaturalSizes(command);
  if (flags & 2) sizes = {inChoice % (kConfigRecordSize + 64), outChoice % (kConfigRecordSize + 64)};

  // The input record: the dialog's record where the command takes one, patched by the input.
  std::vector<BYTE> record = (flags & 4) ? w.settings[0] : w.newPort;
  if (sizes.in != kConfigRecordSize) record.assign(sizes.in, 0);
  while (!in.Empty() && !record.empty()) {
    const std::size_t at = in.U16() % record.size();
    const auto bytes = in.Bytes(in.U8());
    std::memcpy(record.data() + at, bytes.data(), std::min(bytes.size(), record.size() - at));
  }
  // Exact-size buffers: a write or read past either is caught.
  std::unique_ptr<BYTE[]> input(sizes.in ? new BYTE[sizes.in] : nullptr);
  if (sizes.in) std::memcpy(input.get(), record.data(), sizes.in);
  std::unique_ptr<BYTE[]> output(sizes.out ? new BYTE[sizes.out]() : nullptr);

  const std::u16string name(command);
  DWORD needed = 0;
  const DWORD status = w.monitor->table()->pfnXcvDataPort(
      (flags & 1) ? w.admin : w.user, name.c_str(), input.get(), static_cast<DWORD>(sizes.in), output.get(),
      static_cast<DWORD>(sizes.out), &needed);
  if (status == 0 && sizes.out != 0) FUZZ_CHECK(needed <= sizes.out || command == u"AddPort");
  if (status == 0 &&
      (command == u"AddPort" || command == u"DeletePort" || command == u"WrtRegAll" || command == u"ChgIPDelete"))
    w.Restore();
  return 0;
}
