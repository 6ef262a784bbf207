/*
 * Sets up what a test runs against, assembles input streams for the scanner and reads results
 * back. The registry writers get their key from Create, use it once and close it. The record
 * builders all go through Record, which adds the four-byte header, and Join strings finished
 * records into one stream. Spooler registers the monitor before it starts the engine and adds the
 * printer last; its destructor closes the printer before it stops the engine.
 */
#include "immprint/tests/fixture.h"

#include <algorithm>
#include <filesystem>

#include "platform/base/byte_order.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/monitor_host.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::imm::testing {

namespace {
// Opens the key, creating it if absent; the caller must close the handle. A failure is only
// recorded by EXPECT_EQ, so the caller still carries on.
HKEY Create(const std::u16string& key) {
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
  return h;
}
}  // namespace

void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& text) {
  HKEY h = Create(key);
  // The byte count covers the terminating zero at two bytes a character, so "60" is stored as 6
  // bytes.
  RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(h);
}

void SetWord(const std::u16string& key, const std::u16string& name, DWORD value) {
  HKEY h = Create(key);
  RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(h);
}

// The delete's result is dropped, so a value that is already absent is no failure; an absent key
// is created on the way.
void DeleteValue(const std::u16string& key, const std::u16string& name) {
  HKEY h = Create(key);
  RegDeleteValueW(h, name.c_str());
  RegCloseKey(h);
}

std::u16string PortKey(std::u16string_view port) { return std::u16string(kPortKeyPrefix) + std::u16string(port); }
std::u16string CommonKey() { return kCommonKey; }

void WriteMonitorKeys(std::uint16_t port, std::u16string_view portName) {
  SetText(PortKey(portName), u"IP Address", u"127.0.0.1");
  SetWord(PortKey(portName), u"TrcOn", 0);
  // The port number goes under the common key, not the port's own, so a later call for another
  // port name replaces it for both.
  SetText(CommonKey(), u"Port Number", Utf8ToWide(std::to_string(port)));
  SetText(CommonKey(), u"ResetTime", u"60");
}

std::unique_ptr<sim::PrinterSimulator> StartSimulator(sim::Script script) {
  sim::PrinterSimulator::Options o;
  o.folder = SystemRoot() / "sim";
  std::filesystem::create_directories(o.folder);
  o.script = std::move(script);
  auto s = std::make_unique<sim::PrinterSimulator>(std::move(o));
  s->Start();
  return s;
}

std::unique_ptr<ImmSession> MakeSession(std::uint16_t port, DWORD jobId) {
  auto s = std::make_unique<ImmSession>();
  if (kN2) s->CG = std::make_unique<ImmCGWork>();
  s->PrinterName = kPrinter;
  s->JobId = jobId;
  s->JobKey = jobId == 0;
  char id[16];
  // Both forms are eight characters: job 0 gives "IMMD0001", job 26 gives "0000001a".
  std::snprintf(id, sizeof id, jobId == 0 ? "IMMD%04x" : "%08x", jobId == 0 ? 1u : jobId);
  s->RequestId = id;
  s->JobIdText = Utf8ToWide(id);
  s->EventStrings = {s->PrinterName, u"Unknown", s->JobIdText};
  s->Config.PortName = kPort;
  s->Config.PrinterAddress = u"127.0.0.1";
  s->Config.PortNumber = port;
  s->Config.RecvTimeout = 60;
  s->Config.FontWeight = 400;
  s->Tr.RecvTimeout = 60;
  return s;
}

struct Spooler::Impl {
  std::unique_ptr<spooler::Engine> engine;
  HANDLE printer = nullptr;
};

void RegisterTestMonitor() {
  const std::u16string monitor = std::u16string(spooler::kMonitorsKey) + u"\\ImmTest";
  SetText(monitor, spooler::kDriverValue, u"ktrtestmon.dll");
  SetText(monitor, u"TestName", u"ImmTest");
  // The port is just a subkey named after it, with no values inside.
  HKEY port = Create(monitor + u"\\Ports\\" + kPort);
  RegCloseKey(port);
}

Spooler::Spooler() : impl_(std::make_unique<Impl>()) {
  RegisterTestMonitor();
  DWORD err = 0;
  impl_->engine = spooler::Engine::Start(spooler::Engine::Options{}, err);
  // Leaves ok false and the printer null, which the destructor allows for; a test has to check ok
  // itself.
  if (!impl_->engine) return;
  PRINTER_INFO_2W info{};
  // The structure takes non-const pointers, so these are writable copies that must outlive the
  // AddPrinterW call.
  std::u16string name = kPrinter, portName = kPort, driver = u"D";
  info.pPrinterName = name.data();
  info.pPortName = portName.data();
  info.pDriverName = driver.data();
  impl_->printer = AddPrinterW(nullptr, 2, reinterpret_cast<LPBYTE>(&info));
  ok = impl_->printer != nullptr;
}

Spooler::~Spooler() {
  if (impl_->printer != nullptr) ClosePrinter(impl_->printer);
  if (impl_->engine) impl_->engine->Stop();
}

Bytes Record(std::uint8_t flag, std::uint8_t type, const Bytes& body) {
  Bytes r{flag, type, 0, 0};
  // The big-endian length counts its own two bytes and the body: a 3-byte body gives 5. A body
  // over 65,533 bytes would wrap.
  bytes::PutBe16(r.data() + 2, static_cast<std::uint16_t>(body.size() + 2));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes SkipRecord() { return Record(0xF0, 0, {1, 2, 3}); }
Bytes EndRecord() { return Record(0xF1, 0, {}); }

Bytes DataRecord(std::uint8_t type, std::uint8_t cls, std::uint8_t framing, const Bytes& data, std::uint8_t selector,
                 std::uint8_t byte5) {
  std::size_t header = 4;
  if (cls == 11) header = 6;
  // The seventh header byte exists only where the framing is 0x20 or 0x30 and the selector is not
  // 0x40.
  if (cls == 25) header = selector != 0x40 && (framing == 0x20 || framing == 0x30) ? 7 : 6;
  Bytes body(header, 0);
  body[1] = cls;
  body[2] = framing;
  // With a four-byte header, as for class 1, selector and byte5 are silently ignored.
  if (header > 4) body[4] = selector;
  if (header > 5) body[5] = byte5;
  body.insert(body.end(), data.begin(), data.end());
  return Record(0, type, body);
}

Bytes Control(std::string_view keyword) { return Record(0, 0x01, Bytes(keyword.begin(), keyword.end())); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Values wrap at 256 and the step is odd, so 256 consecutive bytes all differ (1, 8, 15 and on)
  // and a shifted slice shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

std::vector<eventlog::Record> Events(DWORD eventId) {
  eventlog::Filter f;
  f.eventId = eventId;
  return eventlog::ReadRecords(f);
}

std::pair<DWORD, DWORD> LibraryError(const ImmSession& s) {
  EXPECT_EQ(s.ErrorRecord[15], 1) << "not the library-error form";
  return {bytes::GetLe32(s.ErrorRecord.data()), bytes::GetLe32(s.ErrorRecord.data() + 4)};
}

std::vector<sim::LoggedRequest> Requests(const sim::PrinterSimulator& sim) { return sim.Log(); }

std::vector<std::string> Names(const sim::PrinterSimulator& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.Log()) out.push_back(r.Name());
  return out;
}

}  // namespace ktr::imm::testing
