// The firewall exception decisions against the stand-in of Zt4kfwml, which
// keeps its exceptions in a file of the system root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmenv/menv_firewall.h"
#include "Mon-srv/Zt4kmenv/tests/menv_test_util.h"
#include "outside/common/standin.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4kmenv {
namespace {
namespace fs = std::filesystem;
using testutil::RecordedBoxes;
using testutil::SetDword;

constexpr char kFw[] = "Zt4kfwml";

void Setting(const char* key, const char* value) {
  ASSERT_TRUE(WritePrivateProfileStringA(kFw, key, value, ktr::outside::SettingsPath(kFw).c_str()));
}

fs::path ExceptionsFile() { return ktr::outside::Folder() / "Zt4kfwml.exceptions"; }

// Replaces the whole file; each exception is one line of tab-separated fields.
void Exceptions(const std::string& lines) { std::ofstream(ExceptionsFile(), std::ios::trunc) << lines; }

std::string Words(const char* format, unsigned d1, unsigned d2, unsigned e) { return Format(format, d1, d2, e); }

// One row: the state arranged beforehand, the ports handed in, the queued answers, then the exact
// boxes and file contents expected.
struct Case {
  const char* name;
  std::function<void()> arrange;
  DWORD port;          // "PortNumber" stored now
  DWORD previousPort;  // handed by the apply (0: unchanged)
  std::vector<BoxAnswer> answers;
  std::vector<std::string> boxes;
  std::string exceptions;  // the file afterwards
};

// Lets gtest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MenvFirewall : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const fs::path system = ktr::MapWindowsPath(std::string_view("C:\\Windows\\System32"));
    fs::create_directories(system);
    // create_symlink throws when the link already exists, so each test relies on starting with a
    // fresh system root.
    fs::create_symlink(ktr::testing::BinDir() / "outside" / "Zt4kfwml.so", system / "Zt4kfwml.so");
  }
};

const char kOurs[] = "QSメッセージ";

TEST_P(MenvFirewall, Decides) {
  const Case& c = GetParam();
  c.arrange();
  SetDword(kServiceKey, "PortNumber", c.port);
  RecordedBoxes boxes;
  boxes.answers.assign(c.answers.begin(), c.answers.end());
  ConfigureFirewall(nullptr, c.previousPort, boxes);
  // Compares the full list in order, so an extra, missing or swapped box fails the case.
  EXPECT_EQ(boxes.Texts(), c.boxes);
  EXPECT_EQ(ktr::testing::ReadFile(ExceptionsFile()), c.exceptions);
  // Every session the library opened it also closed.
  const std::string log = ktr::testing::ReadFile(ktr::outside::LogPath(kFw));
  const bool opened = log.find("KlorFwInitialize") != std::string::npos && log.find("\t1\t00000000") != std::string::npos;
  // The comparison works both ways: an opened session needs a cleanup, and one that never opened
  // must not have any.
  EXPECT_EQ(log.find("KlorFwCleanup") != std::string::npos, opened) << log;
}

const std::string kQuestion = kTextFwQuestion;

// The rows also fix the order of the steps. With port 10000 and previous port 9929, the old
// exception is deleted before the question, so a delete failure shows its own box and no question.
// A conflict with another program's exception shows up only after the user said Yes, and that
// exception stays untouched. Of the two initialisation errors, 0x800706D9 stays quiet while
// 0x80004005 still asks and then reports the lookup failure. A failed set leaves the earlier line
// with its last field 5 as it was.
INSTANTIATE_TEST_SUITE_P(
    Zt4kmenv, MenvFirewall,
    ::testing::Values(
        Case{"NoFirewallIsQuiet", [] { Setting("Firewall", "0"); }, 9929, 0, {}, {}, ""},
        Case{"NoFirewallServiceIsQuiet", [] { Setting("Firewall", "0"); Setting("InitError", "0x800706D9"); }, 9929, 0,
             {}, {}, ""},
        Case{"AnotherInitFailureAsksAndShowsTheLookupFailure",
             [] { Setting("Firewall", "0"); Setting("InitError", "0x80004005"); }, 9929, 0, {BoxAnswer::Yes},
             {kQuestion, Words(kTextFwLookup, 0x10, 0x20, 0x80004005)}, ""},
        Case{"NewExceptionAddedWithTheWebNote", [] {}, 9929, 0, {BoxAnswer::Yes},
             {kQuestion, kTextFwWeb}, std::string("9929\t6\t") + kOurs + "\t-1\n"},
        Case{"TheAnswerNoAddsNothing", [] {}, 9929, 0, {BoxAnswer::No}, {kQuestion}, ""},
        Case{"OursAlreadyThereNeedsNothing", [] { Exceptions(std::string("9929\t6\t") + kOurs + "\t-1\n"); }, 9929, 0,
             {}, {}, std::string("9929\t6\t") + kOurs + "\t-1\n"},
        Case{"OursChangedByTheUserIsOfferedAgainAndReplaced",
             [] { Exceptions(std::string("9929\t6\t") + kOurs + "\t0\n"); }, 9929, 0, {BoxAnswer::Yes}, {kQuestion},
             std::string("9929\t6\t") + kOurs + "\t0\n"},
        Case{"APortChangeDeletesOursAndAddsTheNewPort",
             [] { Exceptions(std::string("9929\t6\t") + kOurs + "\t-1\n"); Setting("DialogState", "-1"); }, 10000, 9929,
             {BoxAnswer::Yes}, {kQuestion, kTextFwWeb}, std::string("10000\t6\t") + kOurs + "\t-1\n"},
        Case{"AnotherProgramsExceptionOnThePortIsAConflict", [] { Exceptions("9929\t6\tWeb Server\t0\n"); }, 9929, 0,
             {BoxAnswer::Yes},
             {kQuestion, Format(kTextFwConflict, 9929, kOurs, 9929, "Web Server")}, "9929\t6\tWeb Server\t0\n"},
        Case{"ACancelledDialogLeavesTheNote", [] { Setting("Dialog", "0"); }, 9929, 0, {BoxAnswer::Yes},
             {kQuestion, kTextFwCancel}, ""},
        Case{"AFailedReplacementPutsThePreviousBack",
             [] { Exceptions(std::string("9929\t6\t") + kOurs + "\t5\n"); Setting("SetError", "0x80070005"); }, 9929, 0,
             {BoxAnswer::Yes}, {kQuestion, Words(kTextFwSet, 0x10, 0x20, 0x80070005)},
             std::string("9929\t6\t") + kOurs + "\t5\n"},
        Case{"ADeleteFailureStops",
             [] { Exceptions(std::string("9929\t6\t") + kOurs + "\t-1\n"); Setting("DeleteError", "0x80070005"); }, 10000,
             9929, {}, {Words(kTextFwDelete, 0x10, 0x20, 0x80070005)}, std::string("9929\t6\t") + kOurs + "\t-1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a readable port there is nothing to decide on, so the single box expected shows that no
// question follows.
TEST(MenvFirewallPort, AnUnreadablePortStopsWithItsBox) {
  RecordedBoxes boxes;
  ConfigureFirewall(nullptr, 0, boxes);  // no service key at all
  ASSERT_EQ(boxes.shown.size(), 1u);
  // The closing 2 is ERROR_FILE_NOT_FOUND, as neither the key nor a value exists yet.
  EXPECT_EQ(boxes.shown[0].text, Format(kTextPortRead, -7000, 1, 2u));
  EXPECT_EQ(boxes.shown[0].icon, BoxIcon::Error);
  // Only the companion is stored, so the port has to come from the default, the same fallback that
  // ReadEnvRegPair uses.
  SetDword(kServiceKey, "Default PortNumber", 10000);
  DWORD port = 0;
  EXPECT_TRUE(GetSvcPortNumber(port, boxes));
  EXPECT_EQ(port, 10000u);
}

}  // namespace
}  // namespace zt4kmenv
