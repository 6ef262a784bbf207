// A LAN-option job run for real: the spooler's engine in the test process
// loads mwlanmon.so by its registered name and sends the job to the printer
// simulator playing the LAN-option printer.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "sim/printer_sim.h"

namespace ktr::lantest {

inline constexpr char16_t kLanMonitorKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR/MW LanOption Port";
std::u16string LanPortKey(std::u16string_view port);

// The job data stream of the LAN-option driver.
using Bytes = std::vector<std::uint8_t>;
Bytes Record(std::uint8_t kind, std::string_view body);
Bytes JobHeader(std::string_view pcode, std::uint16_t nup = 0, std::uint16_t copies = 1,
                std::string_view clientAddress = {});
// A job of `pages` pages: the header (the job's form `pcode`; empty: the
// form of a port whose PCODE file is new), then per page a page-start record
// and a data record ("<tag>N:" and filler, ending with a form feed).
struct LanJob {
  Bytes stream;
  std::vector<std::string> pages;   // each page's bytes as the printer prints them
  std::vector<std::string> bodies;  // every record body sent, in order
};
LanJob MakeJob(int pages, std::size_t pageSize, const std::string& tag = "", std::string_view pcode = {});

// A spooler printer of the LAN-option driver "KTR LAN" on `port` (null with
// the last error when it cannot be added).
HANDLE AddLanPrinter(std::u16string name, std::u16string port);

class LanSpooler : public ::testing::Test {
 protected:
  // `script`: the simulator's script (in LAN mode); `replies`: the
  // operator's answers through the stand-in sender (null: none installed).
  void Start(const std::string& script, const char* replies = nullptr,
             std::vector<std::pair<std::u16string, DWORD>> portNumbers = {},
             std::vector<std::pair<std::u16string, std::u16string>> portTexts = {});
  void TearDown() override;
  DWORD Submit(const Bytes& data, const std::u16string& document = u"lan.prn");
  // The job's status word; ~0 once the spooler no longer has it.
  DWORD Status(DWORD job);
  std::vector<std::string> Commands() const;
  std::vector<ktr::sim::LoggedRequest> Writes() const;

  ktr::net::WinsockSession winsock_;
  std::unique_ptr<ktr::sim::PrinterSimulator> sim_;
  std::unique_ptr<ktr::spooler::Engine> engine_;
  HANDLE printer_ = nullptr;
};

}  // namespace ktr::lantest
