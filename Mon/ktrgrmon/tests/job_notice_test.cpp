// A GR job's reports to the outside services from its start to its end,
// against their stand-ins (which log every call with its arguments): the
// job's status notice with the job-attribute notice of its header, the
// document manager's record, the print-status service and the printed log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/gr_banner.h"
#include "engine/gr_kind.h"
#include "engine/gr_notice.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/tests/standin_log.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"
#include "platform/profile/profile.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
namespace fs = std::filesystem;
namespace SndMsg = ktr::mon::SndMsg;
namespace Pending = ktr::mon::Pending;
using Lines = std::vector<std::string>;

namespace {

constexpr char kPstd[] = "YP9DPSTD";
constexpr char kPspr[] = "ZT4KPSPR";
constexpr char kDmgr[] = "WN6HRAPI";
constexpr char kBrel[] = "QSRVBREL";

// The calls a stand-in logged, the fields of a logged call and the
// stand-ins' settings.
Lines Calls(std::string_view library, std::string_view entry = {}) {
  return ktr::outside::testing::LoggedCalls(library, entry);
}
using ktr::outside::testing::TabFields;

void Setting(std::string_view library, const char* key, const std::string& value) {
  ASSERT_TRUE(ktr::outside::testing::SetSetting(library, key, value));
}

// The status words of the job's status notices, in order.
Lines NoticeStatuses() {
  Lines words;
  for (const std::string& line : Calls(kPstd, "PrStatusSendExD")) words.push_back(TabFields(line).at(3));
  return words;
}

// The service codes the print-status service was called with, in order.
Lines PsprCodes() {
  Lines codes;
  for (const std::string& line : Calls(kPspr, "PsprSvcCom")) codes.push_back(TabFields(line).at(1));
  return codes;
}

class GrJobNotices : public GrJobFixture {
 protected:
  // The stand-ins placed where the monitor finds them (before it starts),
  // the job started on a port whose print-status setting asks for the
  // service, its header applied by its first data.
  void Begin(std::vector<std::pair<std::u16string, DWORD>> portNumbers = {}, std::u16string relsDelay = {},
             const std::string& moreScript = {}) {
    std::error_code ec;
    const fs::path install = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR"));
    for (const ktr::outside::StandInPlace& place : ktr::outside::StandIns()) {
      if (place.file != "YP9DPSTD.so" && place.file != "ZT4KPSPR.so" && place.file != "QSRVBREL.so" &&
          place.file.rfind("WN6H", 0) != 0)
        continue;
      ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), place, install, ec))
          << place.file << ": " << ec.message();
    }
    portNumbers.push_back({u"PsprStatus", ktr::mon::PsprSetting::Used});
    StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n" + moreScript, .trace = true, .relsDelay = relsDelay,
              .monitorFolder = true, .portNumbers = portNumbers});
  }
  std::string JobText() const { return std::to_string(job_); }
  // The print-status service's job ends (kind 6, its mark) and closes (kind
  // 4), in order, as "kind:mark", with ":job id" when `withJob`.
  Lines PsprEnds(bool withJob) {
    Lines ended;
    for (const std::string& line : Calls(kPspr, "PsprSvcCom")) {
      const Lines f = TabFields(line);
      if (f.at(1) == "6" || f.at(1) == "4") ended.push_back(f.at(1) + ":" + f.at(3) + (withJob ? ":" + f.at(5) : ""));
    }
    return ended;
  }
  // EndDocPort.
  void EndDoc() {
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
  std::string Trace() {
    return ktr::testing::ReadFile(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR02\\KTRTRC.LOG")));
  }
  // The event texts of the notices that failed (event 1000 "%04x-%08x").
  Lines NoticeEvents() {
    Lines texts;
    for (const MonEvent& e : EventsWithCode(1000))
      if (!e.strings.empty() && e.strings[0].size() == 13 && e.strings[0][4] == u'-')
        texts.push_back(ktr::WideToUtf8(e.strings[0]));
    return texts;
  }
};

const std::string kPages = "page one\fpage two\f";

// Two jobs of two pages on a kept conversation (release delay 30 s, the
// printer counting the pages it prints, accounting on): the first ended,
// the second written and not yet ended.
class GrQueuedJobNotices : public GrJobNotices {
 protected:
  void BeginTwoQueuedJobs(HANDLE* spooling, DWORD* second) {
    Begin({}, u"30", "pages form-feed\n");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ktr::mon::ContSendActive(port_));
    port_->Common().LogOn = 1;
    FirstThenNextJob(Header("%%%=PjI,JOB,SJIS\n") + kPages, u"second.prn", Header("%%%=PjI,JOB,SJIS\n") + kPages,
                     spooling, second);
  }
};

// A printed job: its notice starts with the job's printer, document and id,
// and the senders are told it runs; the document manager's record is opened
// and marked printing, then follows the pages the printer counted; the
// print-status service is told of the start, the printing and its progress.
// At the end: the printing and print-end notices, the notice's end, the
// record marked printed and closed, the service's "printed" end and its job
// end.
TEST_F(GrJobNotices, APrintedJobIsReportedFromItsStartToItsEnd) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  const Lines start = Calls(kPstd, "PrStatusNoticeStartExD");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], "PrStatusNoticeStartExD\tGR Printer\tinvoice.prn\t" + JobText() + "\t2\t0\t1:1:4294967295");
  EXPECT_EQ(port_->NoticeState.NoticeFlags, ktr::mon::NoticeFlag::Running);
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::NoticeActive), 1u);
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::NoticeFromPage), 1u);
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::NoticeToPage), 0xFFFFFFFFu);
  // The document manager's record of the job, opened and marked printing.
  const Lines opened = Calls(kDmgr);
  ASSERT_EQ(opened.size(), 3u) << ::testing::PrintToString(opened);
  EXPECT_EQ(TabFields(opened[0]).at(0), "DmgrOpenDB");
  EXPECT_EQ(opened[1], "DmgrSelect\t1\t/HV検索キー=\"GR Printer\" /スプールNO=" + JobText() + "\t1");
  EXPECT_EQ(opened[2], "DmgrUpdate\t1\t/動作=印刷中 /内部ページ=1\t1");
  EXPECT_EQ(port_->DmgrState, ktr::mon::DmgrFlag::RecordOpen | ktr::mon::DmgrFlag::UpdatesEnabled);
  // The print-status service: start (with the job's names), printing, progress.
  EXPECT_EQ(PsprCodes(), (Lines{"3", "5", "9"}));
  const Lines pspr = Calls(kPspr);
  ASSERT_FALSE(pspr.empty());
  const Lines first = TabFields(pspr[0]);
  EXPECT_EQ(first.at(5), JobText());
  EXPECT_EQ(first.at(12), "GR Printer");
  EXPECT_EQ(first.at(13), "invoice.prn");
  EXPECT_EQ(port_->NoticeState.PsprFlags & ktr::mon::kPsprActive, ktr::mon::kPsprActive);

  Write(Header("%%%=PjI,JOB,SJIS\n") + kPages, {4096});
  ASSERT_FALSE(HasFatalFailure());
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());

  // The job-attribute notice, then printing and print end.
  const Lines statuses = NoticeStatuses();
  ASSERT_GE(statuses.size(), 3u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.front(), "00000000");
  EXPECT_EQ(statuses[statuses.size() - 2], "00000400");
  EXPECT_EQ(statuses.back(), "10000000");
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD"), (Lines{"PrStatusNoticeEndD\tGR Printer\t" + JobText() + "\t0"}));
  EXPECT_EQ(port_->NoticeState.NoticeFlags, 0u);
  // The record is marked printed and closed.
  // Between them, the record follows the pages the printer counted (the
  // page after the last one printed).
  const Lines dmgr = Calls(kDmgr);
  ASSERT_EQ(dmgr.size(), 7u) << ::testing::PrintToString(dmgr);
  EXPECT_EQ(dmgr[3], "DmgrUpdate\t1\t/内部ページ=2\t1");
  EXPECT_EQ(dmgr[4], "DmgrSelect\t1\t/HV検索キー=\"GR Printer\" /スプールNO=" + JobText() + "\t1");
  EXPECT_EQ(dmgr[5], "DmgrUpdate\t1\t/動作=印刷完\t1");
  EXPECT_EQ(dmgr[6], "DmgrCloseDB\t1\t1");
  EXPECT_EQ(port_->DmgrState & ktr::mon::DmgrFlag::RecordOpen, 0u);
  // The service's end: printed (0x80), then the end of its job.
  const Lines codes = PsprCodes();
  ASSERT_GE(codes.size(), 5u);
  EXPECT_EQ(codes[codes.size() - 2], "6");
  EXPECT_EQ(codes.back(), "4");
  const Lines endCall = TabFields(Calls(kPspr)[codes.size() - 2]);
  EXPECT_EQ(endCall.at(3), "00000080");
  EXPECT_EQ(port_->NoticeState.PsprFlags & ktr::mon::kPsprActive, 0u);
  // The spooler's job ended as printed.
  EXPECT_EQ(SpoolStatus() & JOB_STATUS_PAUSED, 0u);
  EXPECT_TRUE(NoticeEvents().empty());
  // The printed log of the job: its names and the sheet the printer counted.
  const Lines logged = Calls(kBrel, "BrelAddPrintedLogData");
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(Calls(kBrel));
  const Lines record = TabFields(logged[0]);
  char host[256] = {};
  ASSERT_EQ(ktr::winsock::gethostname(host, sizeof host), 0);
  EXPECT_EQ(record.at(4), host);
  EXPECT_EQ(record.at(6), JobText());
  EXPECT_EQ(record.at(7), "invoice.prn");
  EXPECT_EQ(record.at(12), "1") << logged[0];
}

// Under the release delay every queued job ends its own reports when the
// port ends it: its status notice, its document-manager record (each job
// keeps its own), its print-status job, its accounting record and its
// printed log, each under the job's own printer and job id.
TEST_F(GrQueuedJobNotices, UnderTheReleaseDelayEachQueuedJobEndsItsOwnReports) {
  HANDLE spooling = nullptr;
  DWORD second = 0;
  BeginTwoQueuedJobs(&spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  const MONITOR2& t = *monitor_.table();
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  // The port ends what is still queued.
  ASSERT_TRUE(t.pfnClosePort(handle_));
  port_ = nullptr;
  ClosePrinter(spooling);

  const std::string first = JobText(), next = std::to_string(second);
  // Each job's notice ended once, under its own id.
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD"),
            (Lines{"PrStatusNoticeEndD\tGR Printer\t" + first + "\t0", "PrStatusNoticeEndD\tGR Printer\t" + next + "\t0"}));
  // Each job's record: opened at its start, marked printed and closed at
  // its end, in its own context.
  Lines selects, ends;
  for (const std::string& line : Calls(kDmgr)) {
    if (line.rfind("DmgrSelect\t", 0) == 0) selects.push_back(line);
    if (line.rfind("DmgrUpdate\t", 0) == 0 && line.find("/動作=印刷完") != std::string::npos) ends.push_back(line);
  }
  const std::string selectFirst = "DmgrSelect\t1\t/HV検索キー=\"GR Printer\" /スプールNO=" + first + "\t1";
  const std::string selectNext = "DmgrSelect\t2\t/HV検索キー=\"GR Printer\" /スプールNO=" + next + "\t1";
  EXPECT_EQ(std::count(selects.begin(), selects.end(), selectFirst), 2) << ::testing::PrintToString(Calls(kDmgr));
  EXPECT_EQ(std::count(selects.begin(), selects.end(), selectNext), 2) << ::testing::PrintToString(Calls(kDmgr));
  // The two records in two contexts (the stand-in numbers them), each
  // marked printed and closed in its own.
  EXPECT_EQ(ends, (Lines{"DmgrUpdate\t1\t/動作=印刷完\t1", "DmgrUpdate\t2\t/動作=印刷完\t1"}));
  EXPECT_EQ(Calls(kDmgr, "DmgrCloseDB"), (Lines{"DmgrCloseDB\t1\t1", "DmgrCloseDB\t2\t1"}));
  // The pages the printer counted reach each job's own record, numbered
  // within the job: the page after the last one printed, rising to the page
  // after its second (the second job's pages do not go on from the first's).
  for (const std::string context : {"1", "2"}) {
    std::vector<int> pages;
    for (const std::string& line : Calls(kDmgr, "DmgrUpdate")) {
      const Lines f = TabFields(line);
      const std::string key = "/内部ページ=";
      if (f.at(1) == context && f.at(2).rfind(key, 0) == 0) pages.push_back(std::stoi(f.at(2).substr(key.size())));
    }
    ASSERT_FALSE(pages.empty()) << context << ::testing::PrintToString(Calls(kDmgr));
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end())) << context << ::testing::PrintToString(pages);
    EXPECT_EQ(pages.back(), 3) << context << ::testing::PrintToString(Calls(kDmgr));
  }
  // Each job's print-status job: started, ended "printed" (0x80), then over.
  EXPECT_EQ(PsprEnds(true), (Lines{"6:00000080:" + first, "4:00000000:" + first, "6:00000080:" + next,
                          "4:00000000:" + next}));
  // Each job's accounting record and printed log.
  const std::string log = MonitorAcctLog();
  std::istringstream in(log);
  Lines jobIds;
  for (std::string line; std::getline(in, line);) {
    const Lines f = [&] {
      Lines fields(1);
      for (char c : line) {
        if (c == ',') fields.emplace_back(); else fields.back() += c;
      }
      return fields;
    }();
    ASSERT_GE(f.size(), 10u) << line;
    jobIds.push_back(f[9] + ":" + f.back());
  }
  EXPECT_EQ(jobIds, (Lines{first + ":O", next + ":O"})) << log;
  Lines logged;
  for (const std::string& line : Calls(kBrel, "BrelAddPrintedLogData")) logged.push_back(TabFields(line).at(6));
  EXPECT_EQ(logged, (Lines{first, next}));
}

// Under the release delay a queued job that the spooler deleted ends
// cancelled in its own reports: its notice's last status is "cancelled",
// the print-status service hears "deleted" (0x100), and its accounting
// record ends "P"; the job before it ends printed.
TEST_F(GrQueuedJobNotices, UnderTheReleaseDelayAQueuedJobDeletedInTheSpoolerEndsCancelled) {
  HANDLE spooling = nullptr;
  DWORD second = 0;
  BeginTwoQueuedJobs(&spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  const MONITOR2& t = *monitor_.table();
  ASSERT_TRUE(SetJobW(printer_, second, 0, nullptr, JOB_CONTROL_DELETE));
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  ASSERT_TRUE(t.pfnClosePort(handle_));
  port_ = nullptr;
  ClosePrinter(spooling);

  const std::string first = JobText(), next = std::to_string(second);
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD"),
            (Lines{"PrStatusNoticeEndD\tGR Printer\t" + first + "\t0", "PrStatusNoticeEndD\tGR Printer\t" + next + "\t0"}));
  // The last status of each job's notice.
  std::string lastFirst, lastNext;
  for (const std::string& line : Calls(kPstd, "PrStatusSendExD")) {
    const Lines f = TabFields(line);
    (f.at(2) == first ? lastFirst : lastNext) = f.at(3);
  }
  EXPECT_EQ(lastFirst, "10000000");
  EXPECT_EQ(lastNext, "00001000");
  EXPECT_EQ(PsprEnds(true), (Lines{"6:00000080:" + first, "4:00000000:" + first, "6:00000100:" + next,
                          "4:00000000:" + next}));
  const std::string log = MonitorAcctLog();
  std::istringstream in(log);
  Lines letters;
  for (std::string line; std::getline(in, line);) letters.push_back(line.substr(line.rfind(',') + 1));
  EXPECT_EQ(letters, (Lines{"O", "P"})) << log;
}

// Under the release delay a job the spooler paused while its notice runs
// breaks the kept conversation off at its end: the printer is let go
// (CLOS, RELS) within EndDocPort, a printing notice is forced out, and the
// job ends held: paused and restarted in the spooler while its notice runs,
// the print-status service told "held" (0x1), its accounting record "D".
// A job the spooler deleted before its end ends at once, its data never
// reaching the printer, cancelled ("P").
struct BreakOffCase {
  const char* name;
  DWORD command;        // what a user did to the spooler job before its end
  bool dataSent;        // the job's data reached the printer
  const char* psprEnd;  // the print-status service's end mark
  const char* letter;   // the accounting record's outcome letter
  bool forcedNotice;    // a printing notice forced out at the break-off
  Lines pageUpdates;    // the record's page updates within EndDocPort
};
void PrintTo(const BreakOffCase& c, std::ostream* os) { *os << c.name; }
class GrJobBreakOff : public GrJobNotices, public ::testing::WithParamInterface<BreakOffCase> {};

TEST_P(GrJobBreakOff, EndsTheKeptConversationForTheJob) {
  const BreakOffCase& c = GetParam();
  Begin({}, u"30", "pages form-feed\n");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  port_->Common().LogOn = 1;
  // The data stay in the send buffer: the last "WRT " goes at the end. The
  // job asks for an end banner.
  const std::string data = Header("%%%=PjI,JOB,SJIS\nBNR=END\n") + "page one\f";
  Write(data, {data.size()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, c.command));
  const std::size_t before = sim_->Log().size();
  const std::size_t statusesBefore = NoticeStatuses().size();
  const std::size_t dmgrBefore = Calls(kDmgr).size();
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  Lines sent;
  const auto log = sim_->Log();
  for (std::size_t i = before; i < log.size(); ++i) sent.push_back(log[i].Name());
  // The printer is let go within EndDocPort.
  ASSERT_GE(sent.size(), 2u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[sent.size() - 2], "CLOS") << ::testing::PrintToString(sent);
  EXPECT_EQ(sent.back(), "RELS");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "WRT"), c.dataSent ? 1 : 0) << ::testing::PrintToString(sent);
  // The job's notice: a printing notice forced out at the break-off (and
  // again as its hold is ended), then its end.
  const Lines statuses = NoticeStatuses();
  const Lines after(statuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore), statuses.end());
  EXPECT_GE(std::count(after.begin(), after.end(), "00000400"), c.forcedNotice ? 2 : 0)
      << ::testing::PrintToString(after);
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD").size(), 1u);
  EXPECT_EQ(PsprEnds(false), (Lines{std::string("6:") + c.psprEnd, "4:00000000"}));
  EXPECT_EQ(Calls(kDmgr, "DmgrCloseDB").size(), 1u);
  // The record's page updates within EndDocPort. A job deleted in the
  // spooler breaks the conversation off at once, and its record first
  // learns the page the printer reached (the page after the last printed,
  // here the first). A job paused while its notice runs sends its last data
  // (the printer's count moves the record on) and is broken off after them
  // without another page update.
  const Lines dmgr = Calls(kDmgr);
  Lines pageUpdates;
  for (std::size_t i = dmgrBefore; i < dmgr.size(); ++i) {
    const Lines f = TabFields(dmgr[i]);
    if (f.at(0) == "DmgrUpdate" && f.at(2).rfind("/内部ページ=", 0) == 0) pageUpdates.push_back(f.at(2));
  }
  EXPECT_EQ(pageUpdates, c.pageUpdates) << ::testing::PrintToString(dmgr);
  const std::string acct = MonitorAcctLog();
  ASSERT_FALSE(acct.empty());
  EXPECT_EQ(acct.substr(acct.size() - 2), std::string(c.letter) + "\n") << acct;
  // No queued job is left.
  EXPECT_EQ(port_->JobCont->Cur, nullptr);
  // The job's banner choice is marked broken off: its end banner does not
  // follow any more.
  const DWORD banner = ktr::gr::LayoutOf(port_).JobInfo->Flags;
  EXPECT_EQ(banner & (ktr::gr::BannerMode::End | ktr::gr::BannerMode::BrokenOff | ktr::gr::BannerMode::EndPrinted),
            ktr::gr::BannerMode::End | ktr::gr::BannerMode::BrokenOff);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GrJobBreakOff,
    ::testing::Values(BreakOffCase{"PausedWhileTheNoticeRuns", JOB_CONTROL_PAUSE, true, "00000001", "D", true,
                                   {"/内部ページ=2"}},
                      BreakOffCase{"Deleted", JOB_CONTROL_DELETE, false, "00000100", "P", false,
                                   {"/内部ページ=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A job the operator deletes at its paper message ends the notice as
// cancelled and tells the service "deleted"; its record is closed.
TEST_F(GrJobNotices, ADeletedJobIsReportedCancelled) {
  Begin({{u"FormCode", 4}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
  ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
  ktr::convtest::InstallReplyPeer("10001");
  Write(Header("%%%=PjI,JOB,SJIS\nFRM=A3\n") + kPages, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->State.Decision, ktr::mon::Decision::Delete);
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  const Lines statuses = NoticeStatuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "00001000");
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD").size(), 1u);
  const Lines codes = PsprCodes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], "6");
  EXPECT_EQ(TabFields(Calls(kPspr)[codes.size() - 2]).at(3), "00000100");
  EXPECT_EQ(codes.back(), "4");
  const Lines dmgr = Calls(kDmgr);
  ASSERT_FALSE(dmgr.empty());
  EXPECT_EQ(TabFields(dmgr.back()).at(0), "DmgrCloseDB");
  // The spooler's job is cancelled (gone, or going).
  const DWORD status = SpoolStatus();
  EXPECT_TRUE(status == ~DWORD{0} || (status & JOB_STATUS_DELETING)) << std::hex << status;
}

// After the operator's answer to the paper message, a job that goes on
// tells the print-status service where it stands (page progress) before
// its pages go on; a job held or deleted does not.
struct AnsweredCase {
  const char* name;
  const char* reply;
  DWORD decision;  // left for the job (a continue is used up as the job goes on)
  bool progress;
};

void PrintTo(const AnsweredCase& c, std::ostream* os) { *os << c.name; }

class GrJobAnsweredMessage : public GrJobNotices, public ::testing::WithParamInterface<AnsweredCase> {};

TEST_P(GrJobAnsweredMessage, APageProgressFollowsOnlyWhenTheJobGoesOn) {
  const AnsweredCase& c = GetParam();
  Begin({{u"FormCode", 4}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
  ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
  ktr::convtest::InstallReplyPeer(c.reply);
  const std::size_t before = PsprCodes().size();
  Write(Header("%%%=PjI,JOB,SJIS\nFRM=A3\n") + kPages, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(port_->State.Decision, c.decision);
  // The page progress (service code 9) after the job's start.
  const Lines codes = PsprCodes();
  std::vector<std::size_t> progress;
  for (std::size_t i = before; i < codes.size(); ++i)
    if (codes[i] == "9") progress.push_back(i);
  ASSERT_EQ(progress.size(), c.progress ? 1u : 0u) << ::testing::PrintToString(codes);
  if (c.progress) {
    const Lines call = TabFields(Calls(kPspr, "PsprSvcCom")[progress[0]]);
    EXPECT_EQ(call.at(3), "00000010");  // the page-progress event
    EXPECT_EQ(call.at(5), JobText());
  }
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
}

INSTANTIATE_TEST_SUITE_P(Answers, GrJobAnsweredMessage,
                         ::testing::Values(AnsweredCase{"Continue", "10000", 0, true},
                                           AnsweredCase{"Hold", "10003", ktr::mon::Decision::Hold, false},
                                           AnsweredCase{"Delete", "10001", ktr::mon::Decision::Delete, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The job-attribute notice reports the header's n-up and copies as six
// words {1, n-up, 0, copies, 0, 1} under notice kind 4.
struct AttrCase {
  const char* name;
  const char* header;
  const char* words;
};
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }
class GrJobAttrNotice : public GrJobNotices, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(GrJobAttrNotice, CarriesTheHeadersNupAndCopies) {
  const AttrCase& c = GetParam();
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  Write(Header(std::string("%%%=PjI,JOB,SJIS\n") + c.header) + kPages, {4096});
  ASSERT_FALSE(HasFatalFailure());
  const Lines sent = Calls(kPstd, "PrStatusSendExD");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(),
            "PrStatusSendExD\tGR Printer\t" + JobText() + "\t00000000\t4\t" + c.words + "\t24\t-\t-\t0");
  const std::string trace = Trace();
  EXPECT_NE(trace.find("PPN SEND [J] NupInfo = ["), std::string::npos) << trace;
  EXPECT_NE(trace.find("PPN SEND [JOBATTR]     [00]"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, GrJobAttrNotice,
    ::testing::Values(AttrCase{"Nothing", "", "1:1:0:0:0:1"}, AttrCase{"Nup4", "NUP=4\n", "1:4:0:0:0:1"},
                      AttrCase{"OnesCountAsNone", "NUP=1\nCPY=1\n", "1:1:0:0:0:1"},
                      AttrCase{"PrinterCopies", "NUP=2\nCPY=3\n", "1:2:0:3:0:1"},
                      AttrCase{"MonitorCopiesFirst", "MPY=2\nCPY=5\n", "1:1:0:2:0:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice service's answers to the job-attribute notice.
struct AnswerCase {
  const char* name;
  const char* answer;          // the stand-in's result for the status
  DWORD printingHold;          // the port's PpnPrintingHold
  const char* eventText;       // the failed notice's event text (empty: none)
  bool printed;                // the job's data reach the printer
  bool held;                   // the spooler job ends paused
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
class GrJobAttrAnswer : public GrJobNotices, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(GrJobAttrAnswer, DecidesTheNoticeAndTheJob) {
  const AnswerCase& c = GetParam();
  Begin({{u"PpnPrintingHold", c.printingHold}});
  ASSERT_FALSE(HasFatalFailure());
  Setting(kPstd, "SendEx.00000000", c.answer);
  const std::string data = Header("%%%=PjI,JOB,SJIS\n") + kPages;
  Write(data, {4096});
  ASSERT_FALSE(HasFatalFailure());
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(PrinterData(), c.printed ? data : std::string()) << c.name;
  const DWORD status = SpoolStatus();
  EXPECT_EQ((status & JOB_STATUS_PAUSED) != 0, c.held) << std::hex << status;
  if (std::string(c.eventText).empty()) {
    EXPECT_TRUE(NoticeEvents().empty());
  } else {
    EXPECT_EQ(NoticeEvents(), (Lines{c.eventText}));
    // The failed notice ended the job's notice at once: nothing more went.
    EXPECT_EQ(NoticeStatuses(), (Lines{"00000000"}));
  }
  // Every started notice ends once.
  EXPECT_EQ(Calls(kPstd, "PrStatusNoticeEndD").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GrJobAttrAnswer,
    ::testing::Values(AnswerCase{"Sent", "0", 1, "", true, false},
                      AnswerCase{"HoldAndPrintingHold", "1", 1, "", false, true},
                      AnswerCase{"HoldPrintsThenHolds", "1", 0, "", true, true},
                      AnswerCase{"FailedWithError", "-1", 1, "0b51-0000001f", true, false},
                      AnswerCase{"LibraryCode", "-3", 1, "0b53-00000000", true, false},
                      AnswerCase{"OtherAnswer", "7", 1, "0b50-00000000", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With TrcOn 2 (and the traces of that setting asked for) the notice goes
// out without its trace lines.
TEST_F(GrJobNotices, WithTrcOn2TheNoticeGoesWithoutItsTraceLines) {
  Begin({{u"TrcOn", 2}, {u"PrivateFunc", 0x1000}});
  ASSERT_FALSE(HasFatalFailure());
  Write(Header("%%%=PjI,JOB,SJIS\nNUP=2\n") + kPages, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(NoticeStatuses().empty());
  EXPECT_EQ(NoticeStatuses().front(), "00000000");
  const std::string trace = Trace();
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(trace.find("PPN SEND [J]"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("PPN SEND [JOBATTR]"), std::string::npos) << trace;
}

// Without the status-notice library nothing is started, and the senders
// are told no notice runs.
TEST_F(GrJobNotices, APrinterTheSpoolerDoesNotKnowStartsNoNotice) {
  std::error_code ec;
  const fs::path install = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR"));
  for (const ktr::outside::StandInPlace& place : ktr::outside::StandIns())
    if (place.file == "YP9DPSTD.so") {
      ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), place, install, ec));
    }
  StartJob({.script = "model KTR-GR7\n", .startPrinter = u"No Such Printer"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Calls(kPstd, "PrStatusNoticeStartExD").empty());
  EXPECT_EQ(port_->NoticeState.NoticeFlags, 0u);
  EXPECT_EQ(port_->MsgRec->Word(SndMsg::NoticeActive), 0u);
  EXPECT_NE(port_->State.Pending & Pending::AbortJob, 0u);
}

}  // namespace

namespace {

// Under the release delay a job the spooler paused while its notice runs,
// queued behind an earlier job of the kept conversation: its data go, the
// end of the earlier job is asked for (ICTL TERM), and the kept
// conversation is broken off (CLOS, RELS) within EndDocPort with a printing
// notice forced out.
class GrPausedBehindEarlier : public GrJobNotices {
 protected:
  static constexpr char kFirstPages[] = "first page one\ffirst page two\f";
  // The two jobs on a printer that `script` describes; sent_ holds the
  // requests from the paused job's end on.
  void Run(const std::string& script) {
    Begin({}, u"30", script);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ktr::mon::ContSendActive(port_));
    HANDLE spooling = nullptr;
    DWORD second = 0;
    FirstThenNextJob(Header("%%%=PjI,JOB,SJIS\n") + kFirstPages, u"second.prn",
                     Header("%%%=PjI,JOB,SJIS\n") + "second page\f", &spooling, &second);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(port_->NoticeState.NoticeFlags & ktr::mon::NoticeFlag::Running, ktr::mon::NoticeFlag::Running);
    ASSERT_TRUE(SetJobW(printer_, second, 0, nullptr, JOB_CONTROL_PAUSE));
    const std::size_t before = sim_->Log().size();
    filesBefore_ = sim_->Jobs().size();
    statusesBefore_ = NoticeStatuses().size();
    EndDoc();
    ClosePrinter(spooling);
    ASSERT_FALSE(HasFatalFailure());
    const auto log = sim_->Log();
    for (std::size_t i = before; i < log.size(); ++i) sent_.push_back(log[i].Name());
    // The paused job's data went first, then the end of the earlier job was
    // asked for, and the printer was let go.
    const auto term = std::find(sent_.begin(), sent_.end(), "ICTL TERM");
    ASSERT_NE(term, sent_.end()) << ::testing::PrintToString(sent_);
    EXPECT_NE(std::find(sent_.begin(), term, "WRT"), term) << "the paused job's data went first";
    clos_ = std::find(term, sent_.end(), "CLOS");
    ASSERT_NE(clos_, sent_.end()) << ::testing::PrintToString(sent_);
    ASSERT_LT(clos_ + 1, sent_.end());
    EXPECT_EQ(*(clos_ + 1), "RELS") << ::testing::PrintToString(sent_);
    // A printing notice forced out at the break-off.
    const Lines statuses = NoticeStatuses();
    const Lines after(statuses.begin() + static_cast<std::ptrdiff_t>(statusesBefore_), statuses.end());
    EXPECT_GE(std::count(after.begin(), after.end(), "00000400"), 1) << ::testing::PrintToString(after);
  }
  Lines sent_;
  Lines::const_iterator clos_;
  std::size_t filesBefore_ = 0;
  std::size_t statusesBefore_ = 0;
};

// The printer counts the earlier job's pages as they come: the TERM ends it,
// and nothing is left to open the conversation again for.
TEST_F(GrPausedBehindEarlier, AConfirmedEarlierJobEndsAndNothingOpensAgain) {
  Run("");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(std::find(clos_, sent_.cend(), "OPEN"), sent_.cend()) << ::testing::PrintToString(sent_);
  const std::string printed = PrinterData();
  EXPECT_NE(printed.find(kFirstPages), std::string::npos);
  EXPECT_NE(printed.find("second page\f"), std::string::npos);
  // The earlier job's notice was ended as it was ended.
  const Lines ends = Calls(kPstd, "PrStatusNoticeEndD");
  EXPECT_NE(std::find(ends.begin(), ends.end(), "PrStatusNoticeEndD\tGR Printer\t" + JobText() + "\t0"), ends.end())
      << ::testing::PrintToString(ends);
}

// The printer has not confirmed the earlier job's pages when the TERM comes
// (it counts no pages at all): the conversation is opened again for the
// earlier job, which is sent again whole from its record file; the paused
// job's data do not go again.
TEST_F(GrPausedBehindEarlier, AnUnconfirmedEarlierJobGoesAgainOnAConversationOpenedAnew) {
  Run("pages-per-write 0\n");
  ASSERT_FALSE(HasFatalFailure());
  const auto open = std::find(clos_, sent_.cend(), "OPEN");
  ASSERT_NE(open, sent_.cend()) << "the conversation is opened again: " << ::testing::PrintToString(sent_);
  EXPECT_NE(std::find(open, sent_.cend(), "WRT"), sent_.cend()) << ::testing::PrintToString(sent_);
  const auto files = sim_->Jobs();
  ASSERT_GT(files.size(), filesBefore_);
  const std::string again = ktr::testing::ReadFile(files.back().dataFile);
  EXPECT_NE(again.find(kFirstPages), std::string::npos) << again;
  EXPECT_EQ(again.find("second page"), std::string::npos) << again;
}

}  // namespace
