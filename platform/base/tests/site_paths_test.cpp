// Where the system's programs take their files and code from, shown with the
// programs themselves as a site runs them (ktrsetup, the spooler daemon with
// the GR port monitor, the printer simulator, the message service under the
// service control): a setting that names a folder without its drive stays
// inside the system root or is refused with the setting's event, the
// configuration commands check every path they store, and no writer follows
// a symbolic link out of the root or into a program.
//
// Each test's site is a root of its own inside the test's root; the folder
// beside it ("elsewhere") stands for the rest of the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "e2e/site.h"
#include "mon-lib/xcv/xcv_record.h"
#include "outside/install.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using ktr::e2e::Site;
using ktr::testing::ReadFile;

constexpr char kMonitorKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network GRPort";
const std::string kPortKey = std::string(kMonitorKey) + "\\Port\\GRPORT1";
constexpr char kMonitorObject[] = ",XcvMonitor KTR Network GRPort";
constexpr DWORD kMonitorEvent1000 = 0xC00603E8;
// A printer that prints every job whole, one page a form feed.
constexpr char kPlainPrinter[] = "pages form-feed\nmodel KTR-GR7\n";
// The printer runs out of paper at the job's second write, until the host
// opens its conversation anew.
constexpr char kPaperOutPrinter[] = "pages form-feed\nmodel KTR-GR7\nat WRT#2 paper-out until ICTL/INIT\n";

class SitePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_ = ktr::SystemRoot();
    elsewhere_ = outer_ / "elsewhere";
    fs::create_directories(elsewhere_);
    // This process reads the site's registry and event log directly.
    setenv("KTR_ROOT", (outer_ / "site").c_str(), 1);
    site_ = std::make_unique<Site>(outer_ / "site");
    ASSERT_TRUE(site_->Install());
  }
  void TearDown() override {
    if (HasFailure() && site_) std::cout << site_->Trail();
    site_.reset();
    setenv("KTR_ROOT", outer_.c_str(), 1);
  }

  // A Windows path without its drive that, from whatever current folder
  // a program runs in, climbs to `folder` outside the site's root.
  static std::string Climbing(const fs::path& folder) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "..\\";
    for (const fs::path& name : folder.relative_path()) text += name.string() + "\\";
    text.pop_back();
    return text;
  }

  void Set(const std::string& key, const std::string& name, const std::string& type, const std::string& data) {
    const auto r = site_->Run("ktrreg", {"add", key, "/v", name, "/t", type, "/d", data, "/f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // Prints a small job of three pages and waits until the spooler is done
  // with it; its last status.
  std::optional<std::string> PrintAndWait(const std::string& document) {
    const fs::path file = site_->Root() / (document + ".prn");
    std::ofstream(file, std::ios::binary) << "page one\f" << "page two\f" << "page three\f";
    const unsigned job = site_->Print(file, document);
    EXPECT_NE(job, 0u);
    std::optional<std::string> status;
    ktr::testing::WaitUntil([&] {
      status = site_->JobStatus(job);
      if (!status || *status == "printed" || *status == "deleted") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
    return status;
  }

  // The monitor's events 1000 whose second insertion string is `text`: a
  // refused setting names what it refused there.
  std::vector<ktr::eventlog::Record> MonitorEventsNaming(const std::string& text) {
    ktr::eventlog::Filter filter;
    filter.source = u"KTR Print Monitor";
    filter.eventId = kMonitorEvent1000;
    std::vector<ktr::eventlog::Record> found;
    for (auto& r : ktr::eventlog::ReadRecords(filter))
      if (r.StringUtf8(1) == text) found.push_back(std::move(r));
    return found;
  }
  static std::string Label(const ktr::eventlog::Record& r) {
    const char* text = reinterpret_cast<const char*>(r.Data.data());
    return std::string(text, strnlen(text, r.Data.size()));
  }

  fs::path outer_;
  fs::path elsewhere_;
  std::unique_ptr<Site> site_;
};

// ---- settings that name a folder without its drive --------------------------

TEST_F(SitePaths, TheStatusNoticeLibraryIsNotLoadedFromAComponentFolderOutsideTheRoot) {
  // The status-notice library (a stand-in that logs every call it gets)
  // lies outside the root, and its component key names that folder by
  // climbing there from the spooler's current folder.
  const fs::path evil = elsewhere_ / "evil";
  fs::create_directories(evil);
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "YP9DPSTD.so", evil / "YP9DPSTD.so");
  const std::string component = Climbing(evil);
  Set(std::string("HKLM\\") + ktr::pstd::kComponentKey, ktr::pstd::kComponentValue, "REG_SZ", component);
  ASSERT_NE(site_->StartPrinter(kPlainPrinter), 0);
  ASSERT_TRUE(site_->StartSpooler({}));

  EXPECT_EQ(PrintAndWait("notices"), "printed");
  EXPECT_EQ(ReadFile(site_->Root() / "outside" / "YP9DPSTD.log"), "") << "the library outside the root was loaded";
  const auto refused = MonitorEventsNaming(component);
  ASSERT_EQ(refused.size(), 1u) << "one event for the refused folder, not one a notice";
  EXPECT_EQ(Label(refused[0]), "ComponentPath");
  EXPECT_EQ(refused[0].StringUtf8(0), "161");
}

TEST_F(SitePaths, TheServiceDoesNotRewriteAlarmPagesOutsideTheRoot) {
  const fs::path pages = elsewhere_ / "web" / "alarmer";
  fs::create_directories(pages);
  const std::string script = "var SERVERPORT = \"9929\";\n";
  const std::string page = "<PARAM NAME=serverPort VALUE=\"9929\">\n";
  std::ofstream(pages / "default.js", std::ios::binary) << script;
  std::ofstream(pages / "default.htm", std::ios::binary) << page;
  std::ofstream(pages / "default2.htm", std::ios::binary) << page;
  Set("HKLM\\SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", "ComponentPath", "REG_SZ",
      Climbing(elsewhere_ / "web"));

  ASSERT_EQ(site_->Run("ktrsc", {"create", zt4k::kServiceName, "Zt4kmmng"}).exitCode, 0);
  const auto start = site_->Run("ktrsc", {"start", zt4k::kServiceName});
  site_->Run("ktrsc", {"stop", zt4k::kServiceName});
  site_->Run("ktrsc", {"delete", zt4k::kServiceName});
  EXPECT_NE(start.exitCode, 0) << "the service started with alarm pages it cannot rewrite";
  for (const char* name : {"default.js", "default.htm", "default2.htm"})
    EXPECT_EQ(ReadFile(pages / name), std::string_view(name).ends_with(".js") ? script : page) << name;
  // The start failure event: reason 10 (the alarm pages), the path refused.
  ktr::eventlog::Filter filter;
  filter.eventId = zt4k::kEvtStartFailed;
  const auto events = ktr::eventlog::ReadRecords(filter);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].StringUtf8(0), "0000000a");
  EXPECT_EQ(events[0].StringUtf8(2), "000000a1");
}

// ---- the paths a configuration command stores -------------------------------

TEST_F(SitePaths, WrtRegAllOfANewPortsRecordChecksItsPathsAsAddPortDoes) {
  ASSERT_NE(site_->StartPrinter(kPlainPrinter), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  namespace Ofs = ktr::xcv::Ofs;
  namespace Width = ktr::xcv::Width;
  const auto stored = site_->Run("ktrreg", {"query", kPortKey, "/v", "TrcFile"});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  struct Case {
    std::size_t ofs, width;
    const char16_t* text;
  };
  for (const Case& c : {Case{Ofs::TrcFile, Width::TrcFile, u"..\\..\\..\\trace.log"},
                        Case{Ofs::NomLogFile, Width::NomLogFile, u"logs\\nom.log"},
                        Case{Ofs::LogDir, Width::LogDir, u"\\acct"}}) {
    SCOPED_TRACE(ktr::WideToUtf8(c.text));
    // The record of the port as the monitor fills it, stored as a new port's.
    auto record = std::make_unique<ktr::xcv::ByteRecord<ktr::xcv::kConfigRecordSize>>();
    std::memset(record->Bytes, 0, sizeof record->Bytes);
    record->SetWord(Ofs::FillMode, 1);
    record->SetText(Ofs::PortName, Width::PortName, u"GRPORT1");
    const fs::path in = site_->Root() / "wrtreg-in.bin", out = site_->Root() / "wrtreg-out.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(record->Bytes), sizeof record->Bytes);
    const auto size = std::to_string(ktr::xcv::kConfigRecordSize);
    ASSERT_EQ(site_->Run("ktrprint", {"xcv", kMonitorObject, "SetConfigInitDlg", in.string(), "--out", size,
                                      "--out-file", out.string()})
                  .exitCode,
              0);
    const std::string filled = ReadFile(out);
    ASSERT_EQ(filled.size(), ktr::xcv::kConfigRecordSize);
    std::memcpy(record->Bytes, filled.data(), filled.size());
    record->SetWord(Ofs::Operation, ktr::xcv::kOperationAdd);
    record->SetText(c.ofs, c.width, c.text);
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(record->Bytes), sizeof record->Bytes);
    const auto r = site_->Run("ktrprint", {"xcv", kMonitorObject, "WrtRegAll", in.string(), "--out", size});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("87"), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(site_->Run("ktrreg", {"query", kPortKey, "/v", "TrcFile"}).out, stored.out) << "nothing stored";
  const auto common = site_->Run("ktrreg", {"query", std::string(kMonitorKey) + "\\Common"});
  EXPECT_EQ(common.out.find("\\acct"), std::string::npos) << common.out;
}

// ---- writers and symbolic links ----------------------------------------------

TEST_F(SitePaths, ATraceNamedAfterALinkIsNotWrittenThroughIt) {
  // A trace file inside the root that is a link to a file elsewhere.
  const fs::path target = elsewhere_ / "target.txt";
  std::ofstream(target, std::ios::binary) << "not a trace";
  fs::create_symlink(target, site_->Root() / "drives" / "c" / "KTR" / "decoy");
  ASSERT_NE(site_->StartPrinter(kPlainPrinter), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  ASSERT_EQ(site_->Run("ktrprint", {"stop"}).exitCode, 0);
  Set(kPortKey, "TrcFile", "REG_SZ", "C:\\KTR\\decoy");
  Set(kPortKey, "TrcOn", "REG_DWORD", "3");
  ASSERT_EQ(site_->Run("ktrprint", {"start"}).exitCode, 0);

  EXPECT_EQ(PrintAndWait("traced"), "printed");
  EXPECT_EQ(ReadFile(target), "not a trace");
}

TEST_F(SitePaths, NoWriterFollowsTheLinksOfTheInstallFolder) {
  // ktrsetup links the built programs and libraries into the install folder;
  // an open to write any of them is refused, so that no log, trace or record
  // file named after one of them changes a program.
  const fs::path install = site_->Root() / "drives" / "c" / "KTR";
  int links = 0;
  for (const auto& entry : fs::directory_iterator(install)) {
    if (!entry.is_symlink()) continue;
    ++links;
    SCOPED_TRACE(entry.path().string());
    const auto before = fs::last_write_time(entry.path());
    ktr::SharedFile f;
    EXPECT_EQ(f.Open(entry.path(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS),
              ERROR_CANT_ACCESS_FILE);
    EXPECT_EQ(fs::last_write_time(entry.path()), before);
  }
  EXPECT_GT(links, 10) << "the programs are linked";
}

// ---- programs and libraries named by settings --------------------------------

TEST_F(SitePaths, TheSenderIsNotStartedFromAnInstallFolderOutsideTheRoot) {
  // In place of the sender, a program that leaves its mark when it runs.
  const fs::path evil = elsewhere_ / "evil";
  fs::create_directories(evil);
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "ktrcanwa", evil / "ktrsndwa");
  ASSERT_NE(site_->StartPrinter(kPaperOutPrinter), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  const std::string directory = Climbing(evil);
  Set(std::string("HKLM\\") + ktr::kInstallKey, ktr::kInstallDirectoryValue, "REG_SZ", directory);

  const fs::path file = site_->Root() / "paper-out.prn";
  std::ofstream(file, std::ios::binary) << std::string(40000, 'x') << "\f" << std::string(40000, 'y') << "\f";
  ASSERT_NE(site_->Print(file, "paper out"), 0u);
  const fs::path ran = site_->Root() / "outside" / "ktrcanwa.log";
  ktr::testing::WaitUntil([&] { return fs::exists(ran) || !MonitorEventsNaming(directory).empty(); });
  EXPECT_FALSE(fs::exists(ran)) << "the program outside the root ran: " << ReadFile(ran);
  const auto refused = MonitorEventsNaming(directory);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(Label(refused[0]), "Directory");
  EXPECT_EQ(refused[0].StringUtf8(0), "161");
}

}  // namespace
