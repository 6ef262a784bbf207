// A spooler daemon with the GR monitor and one port, for the tests that run
// the port functions and the pages' rules against a real monitor.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MonEnv/ktrmonui/entry.h"
#include "MonEnv/ktrmonui/tests/test_boxes.h"
#include "platform/process/process.h"

namespace ktrmonui::test {

inline constexpr char16_t kGrMonitor[] = u"KTR Network GRPort";
inline constexpr char16_t kGrKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";
inline constexpr char16_t kMessageServiceKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4";
inline constexpr const char16_t* kDocumentManagerKeys[] = {u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\CT00",
                                                           u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\ST00"};
inline constexpr char16_t kLanOptionMonitor[] = u"KTR/MW LanOption Port";
inline constexpr char16_t kLocalMonitor[] = u"KTR/MW Local Port";
// A port's key below its monitor's (the GR monitor's unless named).
std::u16string PortKey(std::u16string_view port, std::u16string_view monitor = kGrMonitor);
// The ports the spooler lists, sorted.
std::vector<std::string> Ports();

class GrMonitorDaemon : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ktr::Process daemon_;
};

// A sheet without a display: the page's rules run over `rec` as the Qt
// sheet runs them; `user` is what the user does between the load and OK
// (false: the user cancels). The sheet stays open while OK is refused and
// `user` is asked again, up to `tries` times.
struct RulesSheet {
  RecordingBoxes& boxes;
  std::function<bool(PageRules& page, int attempt)> user;
  int tries = 1;
  RecordingSheet sheet;
  int created = 0;
  SheetRunner Runner();
};

}  // namespace ktrmonui::test
