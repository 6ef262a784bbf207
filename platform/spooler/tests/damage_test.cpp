// Damaged state is never handled silently: an unreadable registry store
// keeps the spooler from starting, with an error event; a job whose record
// or data cannot be trusted is moved aside with both, with an event; a
// damaged printer list is read from its copy from before its last change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spooler_events.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/helpers.h"

namespace {

using namespace ktr::spooler::testing;
namespace fs = std::filesystem;

using ktr::spooler::kJobMovedAsideEvent;
using ktr::spooler::kPrinterListLostEvent;
using ktr::spooler::kPrinterListRecoveredEvent;
using ktr::spooler::kRegistryUnreadableEvent;

fs::path SpoolFolder() { return ktr::SystemRoot() / "spool"; }
fs::path JobFolder() { return SpoolFolder() / "PRINTERS"; }
fs::path DamagedFolder() { return SpoolFolder() / "DAMAGED"; }

// The id is padded to at least five digits, so id 7 with "SHD" gives "00007.SHD". A longer id is
// written whole: the widest 32-bit one takes ten digits, which fits the buffer with the dot, a
// three-letter extension and the terminator.
std::string JobName(unsigned id, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%05u.%s", id, ext);
  return name;
}

std::vector<ktr::eventlog::Record> Events(DWORD id) {
  return ktr::eventlog::ReadRecords({.source = u"ktrspoold", .eventId = id});
}

// Replaces the whole content. The stream is a temporary that is closed at the end of the
// statement, so the bytes are in the file before the next command starts a daemon that reads them.
void WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A plain TEST, not one on the spooler fixture: the start is expected to fail, so the test itself
// runs the start command and checks at the end that no daemon answers.
TEST(DamagedRegistry, AnUnreadableRegistryStoreKeepsTheSpoolerFromStartingWithAnErrorEvent) {
  // Not a database at all: the store cannot be read.
  WriteBytes(ktr::RegistryDatabasePath(), std::string(8192, '\xA5'));
  const auto started = Ktrprint({"start"});
  EXPECT_EQ(started.exitCode, 1) << started.out << started.err;
  EXPECT_TRUE(Has(started.err, "ended at once")) << started.err;
  const std::string log = ktr::testing::ReadFile(SpoolFolder() / "ktrspoold.log");
  EXPECT_TRUE(Has(log, "the registry store " + ktr::RegistryDatabasePath().string() + " cannot be read")) << log;
  const auto events = Events(kRegistryUnreadableEvent);
  // ASSERT, because the lines below index the first record; with none they would read past the
  // end.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].StringUtf8(0), ktr::RegistryDatabasePath().string());
  EXPECT_EQ(events[0].StringUtf8(1), "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors");
  EXPECT_EQ(events[0].Data.size(), 4u) << "the registry's error as the data";
  EXPECT_FALSE(ktr::spooler::SpoolerRunning());
}

// Submits a job held in the queue; its id, or 0.
unsigned HeldJob(const std::string& printer, const std::string& text) {
  // The file is named after the hash of the text, so jobs with different texts do not overwrite
  // each other's input.
  const fs::path file = ktr::SystemRoot() / ("job-" + std::to_string(std::hash<std::string>{}(text)));
  WriteBytes(file, text);
  // Paused, so that the job is not printed and its record and data are still in the job folder
  // when the test damages them. The command prints the new job's id, which stoul reads.
  const auto r = Ktrprint({"print", printer, file.string(), "--paused"});
  return r.exitCode == 0 ? static_cast<unsigned>(std::stoul(r.out)) : 0;
}

// Restarts the daemon with damage done in between. A derived fixture says what is damaged by
// overriding Damage().
class DamagedJobs : public KtrprintSpooler {
 protected:
  // The order matters: the files are changed only while no daemon runs, so it cannot write over
  // the damage, and the next start is the first to read it. running_ follows each step, so that it
  // still tells the daemon's state when an ASSERT returns early.
  void Restart() {
    ASSERT_EQ(Ktrprint({"stop"}).exitCode, 0);
    running_ = false;
    Damage();
    const auto started = Ktrprint({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    running_ = true;
  }
  virtual void Damage() {}
};

class DamagedJobRecords : public DamagedJobs {
 protected:
  // One way to damage a job and the reason its event must give. The text in `what` also steers the
  // test: a case whose text contains "data" is taken as one that harms the data file, and its data
  // are not compared afterwards.
  struct Case {
    const char* what;
    void (*damage)(const fs::path& record, const fs::path& data);
    const char* reason;
  };
  // Each job's text is longer than the 10 bytes that the shortened data file keeps: for that case
  // it is 42 bytes, so 32 are really lost.
  const std::vector<Case> cases_ = {
      {"garbage in the record", [](const fs::path& r, const fs::path&) { WriteBytes(r, std::string(300, '\xA5')); },
       "the job's record is damaged"},
      {"the record cut short", [](const fs::path& r, const fs::path&) { fs::resize_file(r, fs::file_size(r) / 2); },
       "the job's record is damaged"},
      {"an empty record", [](const fs::path& r, const fs::path&) { fs::resize_file(r, 0); },
       "the job's record is damaged"},
      {"bytes after the record",
       [](const fs::path& r, const fs::path&) { std::ofstream(r, std::ios::binary | std::ios::app) << "more"; },
       "the job's record is damaged"},
      {"the data cut short", [](const fs::path&, const fs::path& d) { fs::resize_file(d, 10); },
       "the job's data are not all there"},
      {"the data gone", [](const fs::path&, const fs::path& d) { fs::remove(d); }, "the job's data are not all there"},
  };
  // Pairs cases_[i] with ids_[i], so the test must have submitted one job per case, in the order
  // of cases_, before it calls Restart().
  void Damage() override {
    for (std::size_t i = 0; i < cases_.size(); ++i)
      cases_[i].damage(JobFolder() / JobName(ids_[i], "SHD"), JobFolder() / JobName(ids_[i], "SPL"));
  }
  // Each case's job and its data.
  std::vector<unsigned> ids_;
  std::vector<std::string> texts_;
};

TEST_F(DamagedJobRecords, AreMovedAsideWithTheirDataAndAnEventNamingThemWhileWholeJobsStay) {
  StartSpooler();
  for (const Case& c : cases_) {
    // The case's name makes each text unique, which gives each job its own input file and lets the
    // comparison below tell one job's data from another's.
    texts_.push_back(std::string("the data of a job with ") + c.what + "\n");
    ids_.push_back(HeldJob("Desk", texts_.back()));
    ASSERT_NE(ids_.back(), 0u) << c.what;
  }
  // The control: a job left undamaged among the damaged ones, which must survive the restart.
  const unsigned whole = HeldJob("Desk", "a whole job\n");
  ASSERT_NE(whole, 0u);
  Restart();

  const std::string listed = Ktrprint({"jobs", "Desk"}).out;
  // Each listed job is a line that starts with its id and a tab. The first id and the count of one
  // line together show that the whole job alone is left.
  EXPECT_EQ(listed.substr(0, listed.find('\t')), std::to_string(whole));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
  const auto events = Events(kJobMovedAsideEvent);
  EXPECT_EQ(events.size(), cases_.size());
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    const Case& c = cases_[i];
    SCOPED_TRACE(c.what);
    const std::string record = JobName(ids_[i], "SHD"), data = JobName(ids_[i], "SPL");
    EXPECT_FALSE(fs::exists(JobFolder() / record));
    EXPECT_FALSE(fs::exists(JobFolder() / data));
    EXPECT_TRUE(fs::exists(DamagedFolder() / record));
    // A damaged record keeps its data beside it, as they were.
    if (std::string(c.what).find("data") == std::string::npos) {
      EXPECT_EQ(ktr::testing::ReadFile(DamagedFolder() / data), texts_[i]);
    }
    // Looked up by record name, so the test does not depend on the order in which the daemon went
    // through the jobs.
    const auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.StringUtf8(0) == record; });
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->EventType, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(it->StringUtf8(1), DamagedFolder().string());
    EXPECT_EQ(it->StringUtf8(2), c.reason);
  }
  // The folder holds users' print data, so it must be open to its owner alone (0700).
  EXPECT_EQ(fs::status(DamagedFolder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Being listed is not enough: the job is released and printed, to show that its record and data
  // still work after the restart.
  ASSERT_EQ(Ktrprint({"resume", "Desk", std::to_string(whole)}).exitCode, 0);
  EXPECT_EQ(Ktrprint({"wait", "Desk", std::to_string(whole), "60"}).exitCode, 0);
  EXPECT_EQ(ktr::testing::ReadFile(ktr::SystemRoot() / "testmon" / ("T1-" + std::to_string(whole) + ".data")),
            "a whole job\n");
}

// The printer list: the test adds "Desk" (the fixture) and then "Hall", so
// that the copy from before the last change holds "Desk" alone; a job is
// held on each.
struct ListCase {
  const char* name;
  // What Damage() does to printers.dat (the first two) and to its copy printers.old (the third).
  bool damageList, removeList, damagePrevious;
  std::string printers;   // listed after the restart, "Desk" or "Desk,Hall" or ""
  DWORD event;            // 0: none
};

// GoogleTest finds this by argument lookup and shows the case's name in its messages instead of
// the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DamagedPrinterList : public DamagedJobs, public ::testing::WithParamInterface<ListCase> {
 protected:
  void Damage() override {
    const ListCase& c = GetParam();
    if (c.damageList) WriteBytes(SpoolFolder() / "printers.dat", std::string(500, '\x5A'));
    if (c.removeList) fs::remove(SpoolFolder() / "printers.dat");
    if (c.damagePrevious) WriteBytes(SpoolFolder() / "printers.old", "KTRPRN");
  }
};

std::string PrinterNames() {
  std::string names;
  std::istringstream lines(Ktrprint({"printers"}).out);
  // Takes the text before the first tab of each line, in listed order, joined by commas: lines for
  // Desk and Hall give "Desk,Hall", and no lines give an empty string.
  for (std::string line; std::getline(lines, line);) names += (names.empty() ? "" : ",") + line.substr(0, line.find('\t'));
  return names;
}

TEST_P(DamagedPrinterList, IsReadFromItsPreviousCopyAndNoJobIsLost) {
  const ListCase& c = GetParam();
  StartSpooler();
  ASSERT_EQ(Ktrprint({"add-printer", "Hall", "T1"}).exitCode, 0);
  ASSERT_EQ(PrinterNames(), "Desk,Hall");
  const unsigned desk = HeldJob("Desk", "Desk's job\n");
  const unsigned hall = HeldJob("Hall", "Hall's job\n");
  ASSERT_TRUE(desk && hall);
  Restart();

  EXPECT_EQ(PrinterNames(), c.printers);
  // A substring search is enough here because neither printer's name contains the other.
  const bool deskListed = c.printers.find("Desk") != std::string::npos;
  const bool hallListed = c.printers.find("Hall") != std::string::npos;
  EXPECT_EQ(Has(Ktrprint({"jobs", "Desk"}).out, std::to_string(desk) + "\tpaused"), deskListed);
  // A job whose printer the list lost is moved aside, not dropped.
  for (auto [job, listed] : {std::pair{desk, deskListed}, std::pair{hall, hallListed}}) {
    SCOPED_TRACE(job);
    // The data must be in exactly one of the two folders. In the case "Damaged" only Desk is
    // listed again, so Desk's file stays in PRINTERS and Hall's is found in DAMAGED.
    EXPECT_EQ(fs::exists(JobFolder() / JobName(job, "SPL")), listed);
    EXPECT_EQ(fs::exists(DamagedFolder() / JobName(job, "SPL")), !listed);
  }
  const auto recovered = Events(kPrinterListRecoveredEvent), lost = Events(kPrinterListLostEvent);
  EXPECT_EQ(recovered.size(), c.event == kPrinterListRecoveredEvent ? 1u : 0u);
  EXPECT_EQ(lost.size(), c.event == kPrinterListLostEvent ? 1u : 0u);
  if (c.event == kPrinterListRecoveredEvent && !recovered.empty()) {
    EXPECT_EQ(recovered[0].StringUtf8(0), (SpoolFolder() / "printers.dat").string());
    EXPECT_EQ(recovered[0].StringUtf8(1), (SpoolFolder() / "printers.old").string());
    // Only a damaged list has a place it was moved to; one that was gone left nothing to move.
    EXPECT_EQ(recovered[0].StringUtf8(2), c.damageList ? (DamagedFolder() / "printers.dat").string() : "");
  }
  if (c.damageList) {
    EXPECT_TRUE(fs::exists(DamagedFolder() / "printers.dat")) << "the damaged list is kept aside";
  }

  // What was read is the list from now on, whole.
  ASSERT_EQ(Ktrprint({"stop"}).exitCode, 0);
  // Stopped and started by hand, since Restart() would call Damage() again and spoil the list that
  // the daemon has just restored.
  running_ = false;
  ASSERT_EQ(Ktrprint({"start"}).exitCode, 0);
  running_ = true;
  EXPECT_EQ(PrinterNames(), c.printers);
  // The log keeps the event of the first recovery, so the count is compared with the earlier one
  // (1 stays 1, 0 stays 0) and not with zero.
  EXPECT_EQ(Events(kPrinterListRecoveredEvent).size(), recovered.size()) << "no second recovery";
}

// The case's name becomes the end of the test's name, so it has to be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPrinterList,
    ::testing::Values(ListCase{"Whole", false, false, false, "Desk,Hall", 0},
                      ListCase{"Damaged", true, false, false, "Desk", kPrinterListRecoveredEvent},
                      ListCase{"GoneBetweenTheRenamesOfAChange", false, true, false, "Desk", kPrinterListRecoveredEvent},
                      ListCase{"DamagedWithItsCopy", true, false, true, "", kPrinterListLostEvent}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

}  // namespace
