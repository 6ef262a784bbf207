// The settings against the registry: defaults, reading, writing and a
// failed write; the page rules; the service stop and start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/menv_rules.h"
#include "Mon-srv/Zt4kmenv/menv_service.h"
#include "Mon-srv/Zt4kmenv/menv_settings.h"
#include "Mon-srv/Zt4kmenv/tests/menv_test_util.h"
#include "platform/process/process.h"
#include "platform/service/service.h"
#include "platform/testing/temp_root.h"

namespace zt4kmenv {
namespace {
using testutil::GetDword;
using testutil::RecordedBoxes;
using testutil::SetDword;

// Covers the three sources of a value: the companion alone (PortNumber), companion and value
// together (LogFileSize), and neither (MsgMngFileSize).
TEST(MenvSettings, DefaultsReadAndAnUnchangedApplyWritesNothing) {
  SetDword(kServiceKey, "Default PortNumber", 10000);
  SetDword(kServiceKey, "Default LogFileSize", 2048);
  SetDword(kServiceKey, "LogFileSize", 4096);
  SettingsRecord r;
  RecordedBoxes boxes;
  ASSERT_TRUE(ReadEnvReg(r, boxes));
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(r[V::PortNumber].stored, 10000u);
  EXPECT_EQ(r[V::PortNumber].edited, 10000u);
  EXPECT_EQ(r[V::PortNumber].def, 10000u);
  EXPECT_EQ(r[V::LogFileSize].def, 2048u);
  EXPECT_EQ(r[V::LogFileSize].stored, 4096u);
  EXPECT_EQ(r[V::MsgMngFileSize].stored, 1024u) << "built in";
  EXPECT_EQ(r[V::LogMode].stored, 0xC0000001u);
  EXPECT_EQ(r.confirmedStoreSize, 1024u);
  EXPECT_FALSE(r.clientInstalled);

  std::vector<std::string> written;
  // Notes the name and then really writes, so both the calls made and the registry contents can be
  // checked.
  const ValueWriter recorder = [&](HKEY key, const char* name, DWORD value) {
    written.push_back(name);
    return WriteDword(key, name, value);
  };
  ASSERT_TRUE(WrtEnvReg(r, boxes, recorder));
  EXPECT_TRUE(written.empty()) << "nothing changed, nothing written";
  // The record says 10000, but that came from the companion, so the value itself must still be
  // absent.
  EXPECT_FALSE(GetDword(kServiceKey, "PortNumber")) << "defaults are never written";

  r[V::PortNumber].edited = 9930;
  r[V::Mode].edited = 3;
  ASSERT_TRUE(WrtEnvReg(r, boxes, recorder));
  // The names follow the order of enum V, not the order of the edits.
  EXPECT_EQ(written, (std::vector<std::string>{"PortNumber", "Mode"}));
  EXPECT_EQ(GetDword(kServiceKey, "PortNumber"), 9930u);
  EXPECT_EQ(r[V::PortNumber].stored, 9930u);
}

TEST(MenvSettings, AFailedWriteKeepsTheOldValueAndIsReported) {
  SettingsRecord r;
  RecordedBoxes boxes;
  ASSERT_TRUE(ReadEnvReg(r, boxes));
  // The three edits surround the failing one: MsgMngFileSize is written before PortNumber and
  // ClientEnv after it, which shows that the loop goes on past a failure.
  r[V::MsgMngFileSize].edited = 2048;
  r[V::PortNumber].edited = 9930;
  r[V::ClientEnv].edited = 11;
  const ValueWriter failingPort = [](HKEY key, const char* name, DWORD value) -> LSTATUS {
    if (std::string(name) == "PortNumber") return 1021;  // ERROR_KEY_DELETED
    return WriteDword(key, name, value);
  };
  EXPECT_FALSE(WrtEnvReg(r, boxes, failingPort)) << "the firewall step must not follow";
  // 0x603 is PortNumber's write code from the table, so the box ends in 603-1021.
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{RegistryBoxText(0x603, 1021)});
  EXPECT_EQ(boxes.shown[0].title, kSheetTitle);
  EXPECT_EQ(GetDword(kServiceKey, "MsgMngFileSize"), 2048u);
  EXPECT_EQ(GetDword(kServiceKey, "ClientEnv"), 11u);
  EXPECT_FALSE(GetDword(kServiceKey, "PortNumber"));
  EXPECT_EQ(r[V::PortNumber].stored, 9929u) << "the old value stays stored";
  // The next apply writes it again.
  boxes.shown.clear();
  // Uses the default writer now. Only PortNumber still differs from its stored value, so it is the
  // one value written.
  EXPECT_TRUE(WrtEnvReg(r, boxes));
  EXPECT_EQ(GetDword(kServiceKey, "PortNumber"), 9930u);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(MenvSettings, TheClientsValuesOnlyWhenTheClientIsInstalled) {
  // The key opens, but without the mark the client counts as not installed, and its values are
  // neither read nor written.
  SetDword(kClientKey, "ErrLogSize", 512);  // a key without "Default TrcLogSize"
  SettingsRecord r;
  RecordedBoxes boxes;
  ASSERT_TRUE(ReadEnvReg(r, boxes));
  EXPECT_FALSE(r.clientInstalled);
  EXPECT_EQ(r[V::ErrLogSize].stored, 1024u) << "not read";
  r[V::ErrLogSize].edited = 2000;
  ASSERT_TRUE(WrtEnvReg(r, boxes));
  EXPECT_EQ(GetDword(kClientKey, "ErrLogSize"), 512u) << "not written";

  // Serves twice: it marks the client as installed, and it is TrcLogSize's default, so 333 also
  // becomes the stored value.
  SetDword(kClientKey, "Default TrcLogSize", 333);
  // Reading again resets the record, which drops the pending 2000 and sets the client flag that
  // WrtEnvReg relies on.
  ASSERT_TRUE(ReadEnvReg(r, boxes));
  EXPECT_TRUE(r.clientInstalled);
  EXPECT_EQ(r[V::ErrLogSize].stored, 512u);
  EXPECT_EQ(r[V::TrcLogSize].stored, 333u);
  r[V::ErrLogSize].edited = 2000;
  ASSERT_TRUE(WrtEnvReg(r, boxes));
  EXPECT_EQ(GetDword(kClientKey, "ErrLogSize"), 2000u);
}

// Checks both sides of each limit: sizes from 32 to 10240, ports from 1 to 65535 and waits from 10
// to 180. A refused field is reported by its control number and one box.
TEST(MenvRules, FieldBounds) {
  struct Case {
    const char* name;
    Page111Fields f111;
    std::optional<int> wrong;
    const char* box;
  };
  const Page111Fields good = {"1024", "9929", "1024", true, false, false, 0xC0000001};
  // Starts from a copy of the good fields, so only the changed one can cause the result.
  auto with = [&](auto change) {
    Page111Fields f = good;
    change(f);
    return f;
  };
  // The last row pairs a size of 31 with log mode 0: the size is not checked when no log is kept.
  const Case cases[] = {
      {"size 31", with([](auto& f) { f.storeSize = "31"; }), kStoreSize, kTextStoreSize},
      {"size 10241", with([](auto& f) { f.storeSize = "10241"; }), kStoreSize, kTextStoreSize},
      {"size text", with([](auto& f) { f.storeSize = "1k"; }), kStoreSize, kTextStoreSize},
      {"port 0", with([](auto& f) { f.port = "0"; }), kPort, kTextPort},
      {"port 65536", with([](auto& f) { f.port = "65536"; }), kPort, kTextPort},
      {"port 65535", with([](auto& f) { f.port = "65535"; }), std::nullopt, nullptr},
      {"port 1", with([](auto& f) { f.port = "1"; }), std::nullopt, nullptr},
      {"log size 31", with([](auto& f) { f.logSize = "31"; }), kLogSize, kTextLogSize},
      {"log size 10240", with([](auto& f) { f.logSize = "10240"; }), std::nullopt, nullptr},
      {"log size 31 without a log", with([](auto& f) { f.logSize = "31"; f.logMode = 0; }), std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRecord r;
    // A fresh record has 1024 confirmed, equal to the good size, so no confirmation box mixes into
    // the results.
    ResetToBuiltIn(r);
    RecordedBoxes boxes;
    EXPECT_EQ(CheckPage111(r, c.f111, boxes), c.wrong);
    EXPECT_EQ(boxes.Texts(), c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
  }
  struct WaitCase {
    const char* wait;
    bool ok;
  } waits[] = {{"9", false}, {"10", true}, {"180", true}, {"181", false}, {"1000", false}};
  for (const WaitCase& w : waits) {
    SCOPED_TRACE(w.wait);
    SettingsRecord r;
    ResetToBuiltIn(r);
    RecordedBoxes boxes;
    // Takes the other fields from the record, leaving the wait as the only one that can be wrong.
    Page112Fields f = FieldsOf112(r);
    f.wait = w.wait;
    EXPECT_EQ(CheckPage112(r, f, boxes).has_value(), !w.ok);
    if (!w.ok) {
      EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kTextWait});
    }
  }
}

// The second round starts from the 32 confirmed in the first, so 10240 counts as a new change and
// is asked about again.
TEST(MenvRules, AChangedStoreSizeIsConfirmedOnce) {
  SettingsRecord r;
  ResetToBuiltIn(r);
  RecordedBoxes boxes;
  Page111Fields f = FieldsOf111(r);
  for (const char* size : {"32", "10240"}) {
    f.storeSize = size;
    boxes.shown.clear();
    // Queues a single answer: the first check is cancelled, and the next one, with the queue used
    // up, gets OK.
    boxes.answers = {BoxAnswer::Cancel};
    EXPECT_EQ(CheckPage111(r, f, boxes), kStoreSize) << "Cancel returns to the field";
    ASSERT_EQ(boxes.Texts(), std::vector<std::string>{kTextStoreChanged});
    EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_EQ(CheckPage111(r, f, boxes), std::nullopt) << "OK takes " << size;
    // The confirmed size moves only on OK; the next check compares with it and therefore stays
    // quiet.
    EXPECT_EQ(r.confirmedStoreSize, static_cast<DWORD>(std::stoul(size)));
    boxes.shown.clear();
    EXPECT_EQ(CheckPage111(r, f, boxes), std::nullopt);
    EXPECT_TRUE(boxes.shown.empty()) << "not asked again";
  }
}

TEST(MenvRules, BitsAndDefaults) {
  SettingsRecord r;
  ResetToBuiltIn(r);
  r[V::Mode].edited = 1;
  r[V::ClientEnv].edited = 0x3F;
  // Has to undo both edits: Mode goes from 1 back to 2, and ClientEnv from 0x3F back to 10, which
  // is 0x0A with bits 1 and 3 set.
  RestorePage113(r);
  const Page113Fields f = FieldsOf113(r);
  EXPECT_FALSE(f.multipleClients);
  EXPECT_TRUE(f.waitForClient);  // 301
  EXPECT_FALSE(f.startPanel);
  EXPECT_TRUE(f.buzzer);      // 501
  EXPECT_TRUE(f.listButton);  // 503
  EXPECT_FALSE(f.oldestFirst) << "507";
  EXPECT_FALSE(f.printerName) << "510";
  // Rebuilt from the boxes: bits without a box become 0; QSMode keeps its other bits.
  r[V::ClientEnv].edited = 0xFF;
  TakePage113(r, f);
  // Two of the boxes are checked, so 0xFF shrinks to 0x0A; the old bits are not merged in.
  EXPECT_EQ(r[V::ClientEnv].edited, 0x0Au);
  r[V::QSMode].edited = 0x6;
  RecordedBoxes boxes;
  Page112Fields f112 = FieldsOf112(r);
  f112.multiUser = true;
  ASSERT_EQ(CheckPage112(r, f112, boxes), std::nullopt);
  // Here the old bits are kept: 0x6 with bit 0 added for the multi-user box gives 0x7.
  EXPECT_EQ(r[V::QSMode].edited, 0x7u);
  EXPECT_EQ(HelpTopicOf(213), 502u);
  EXPECT_EQ(HelpTopicOf(505), 32u);
  // A control without a topic gives 0.
  EXPECT_EQ(HelpTopicOf(700), 0u);
}

// The service control against the real message service program.
class MenvService : public ::testing::Test {
 protected:
  static DWORD Tool(const std::vector<std::string>& args) { return testutil::ServiceTool(args); }
  void Install() { testutil::CreateMessageService(kServiceName); }
  // Runs after failed assertions too. The results are ignored because the service may be stopped
  // already or never have been installed.
  void TearDown() override {
    Tool({"stop", kServiceName});
    Tool({"delete", kServiceName});
  }
};

TEST_F(MenvService, StopWaitsUntilStoppedAndStartRunsItAgain) {
  Install();
  ASSERT_EQ(Tool({"start", kServiceName}), 0u);
  ServiceRestart restart;
  const ServiceResult stopped = restart.Stop();
  ASSERT_EQ(stopped.result, 0) << stopped.error;
  // The state is read without any waiting, so Stop itself must have waited for the service to end.
  EXPECT_EQ(QueryMsgServiceState(), SERVICE_STOPPED) << "stopped when Stop returns";
  const ServiceResult started = restart.Restart();
  ASSERT_EQ(started.result, 0) << started.error;
  EXPECT_EQ(QueryMsgServiceState(), SERVICE_RUNNING);
  // A start while it runs fails (-6, shown as 206).
  EXPECT_EQ(StartMsgService().result, -6);
}

// Install is left out on purpose for this test, so the stop fails with -3.
TEST_F(MenvService, AFailedStopLeavesTheServiceAsItWasFound) {
  ServiceRestart restart;
  EXPECT_EQ(restart.Stop().result, -3) << "no such service";
  EXPECT_TRUE(restart.StopFailed());
  // A real attempt to start could not give 0 with no service there, so this result shows that the
  // failed stop suppressed the start.
  EXPECT_EQ(restart.Restart().result, 0) << "nothing to start";
}

}  // namespace
}  // namespace zt4kmenv
