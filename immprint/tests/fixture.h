// What the immediate print library's tests share: a printer simulator, the
// monitor's registry keys for a port, a session made ready to talk to the
// simulator, the spooler with a printer on that port, record builders and
// the events the library wrote.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "immprint/imm.h"
#include "immprint/session.h"
#include "platform/base/codepage.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "sim/printer_sim.h"

namespace ktr::imm::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char16_t kPort[] = u"IMMPORT1";
inline constexpr char16_t kPrinter[] = u"即時印刷 Printer";

// Registry values of the monitor's keys.
void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& text);
void SetWord(const std::u16string& key, const std::u16string& name, DWORD value);
void DeleteValue(const std::u16string& key, const std::u16string& name);
std::u16string PortKey(std::u16string_view port = kPort);
std::u16string CommonKey();

// The port's keys for a printer at 127.0.0.1:<port> ("ResetTime" 60).
void WriteMonitorKeys(std::uint16_t port, std::u16string_view portName = kPort);

// A running simulator in the test's root.
std::unique_ptr<sim::PrinterSimulator> StartSimulator(sim::Script script = {});

// A session as ImmOpenPort leaves it, for the simulator at `port`.
std::unique_ptr<ImmSession> MakeSession(std::uint16_t port, DWORD jobId = 0);

// Registers the spooler's test monitor with the port kPort.
void RegisterTestMonitor();

// The spooler (its engine in this process) with the printer kPrinter on kPort.
class Spooler {
 public:
  Spooler();
  ~Spooler();
  bool ok = false;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records of the caller's stream.
Bytes Record(std::uint8_t flag, std::uint8_t type, const Bytes& body);
Bytes SkipRecord();  // the 0xF0 record a stream starts with
Bytes EndRecord();   // 0xF1
// An ordinary record with a sub-record header of the class, framing and selector.
Bytes DataRecord(std::uint8_t type, std::uint8_t cls, std::uint8_t framing, const Bytes& data,
                 std::uint8_t selector = 0, std::uint8_t byte5 = 0);
Bytes Control(std::string_view keyword);
Bytes Join(std::initializer_list<Bytes> parts);
Bytes Filled(std::size_t n, std::uint8_t seed = 1);

// The library's events with this identifier.
std::vector<eventlog::Record> Events(DWORD eventId);
// The 16-byte error record as a library error: class and detail.
std::pair<DWORD, DWORD> LibraryError(const ImmSession& s);

// The WRT data the simulator received, in order.
std::vector<sim::LoggedRequest> Requests(const sim::PrinterSimulator& sim);
std::vector<std::string> Names(const sim::PrinterSimulator& sim);

// A test clock for the time-outs, in place for the life of the object.
class TestClock {
 public:
  TestClock() { SetTestClock(&clock); }
  ~TestClock() { SetTestClock(nullptr); }
  ManualClock clock{1000, 1700000000000};
};

}  // namespace ktr::imm::testing
