// The end of a GR job through EndDocPort against the printer simulator: the
// end banner only for a job whose spooler status is known, and a job without
// data queued behind a job the kept conversation still prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/gr_banner.h"
#include "engine/gr_kind.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/paths.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;
namespace SndMsg = ktr::mon::SndMsg;

namespace {

const std::string kTrailerFrame = std::string("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
// The end banner's marker line, as the printer receives it (UTF-8).
const std::string kEndMarker = "≪ＪＯＢ　ＥＮＤ≫";

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

// A page-split job with two pages whose header asks for the end banner.
std::string EndBannerJob() {
  return Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nBNR=END\nDCH=240\n") + Frame('1', "\x1bQ1;0240!C") +
         Frame('2', Body(4000)) + Frame('2', Body(1500)) + kTrailerFrame;
}

struct StatusCase {
  const char* name;
  std::u16string relsDelay;  // the port's release delay ("": none)
  bool banner;               // the end banner is printed
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class GrEndBannerStatus : public GrJobFixture, public ::testing::WithParamInterface<StatusCase> {};

// The end banner needs the spooler's view of the job. Without the release
// delay the job's status is read (this fixture's job is still spooling);
// under the release delay the job is neither paused, deleted nor restarted,
// and (being spooled, not printed by the spooler) not printing either: its
// status counts as unknown, event 1003 (warning) tells so with the port's
// names and the location of the check, and the job's data go whole, with
// their trailer, without the banner.
TEST_P(GrEndBannerStatus, TheEndBannerFollowsOnlyAKnownSpoolerStatus) {
  const StatusCase& c = GetParam();
  StartJob({.script = "buffer-size 4608\n", .relsDelay = c.relsDelay});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::ContSendActive(port_), !c.relsDelay.empty());
  const std::string job = EndBannerJob();
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;

  const std::string got = PrinterData();
  const std::size_t at = got.find(job.substr(0, 40));
  ASSERT_NE(at, std::string::npos);
  const std::string body = job.substr(0, job.size() - kTrailerFrame.size());
  ASSERT_EQ(got.compare(at, body.size(), body), 0) << "the job's data go whole";
  const std::string end = got.substr(at + body.size());
  EXPECT_EQ(end.find(kEndMarker) != std::string::npos, c.banner);
  if (c.banner) {
    EXPECT_EQ(end.substr(end.size() - ktr::gr::kJobTrailer.size()), ktr::gr::kJobTrailer);
  } else {
    EXPECT_EQ(end, kTrailerFrame) << "the job's own last frame follows its data unchanged";
  }

  const std::vector<MonEvent> events = EventsWithCode(1003);
  if (c.banner) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  const MonEvent& e = events[0];
  EXPECT_EQ(e.id, 0xC00603EBu);
  EXPECT_EQ(e.type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(e.strings.size(), 4u);
  EXPECT_FALSE(e.strings[0].empty());
  EXPECT_EQ(e.strings[0].find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos)
      << "the system error in hexadecimal";
  EXPECT_EQ(e.strings[1], kPrinter);
  EXPECT_EQ(e.strings[2], u"invoice.prn");
  // The location record: module 0x15, kind 2, sub-kind 1, step 5.
  ASSERT_EQ(e.data.size(), 20u);
  EXPECT_EQ(e.data[3], 0x15);
  EXPECT_EQ(e.data[4], 2);
  EXPECT_EQ(e.data[5], 1);
  EXPECT_EQ(e.data[6], 5);
}

INSTANTIATE_TEST_SUITE_P(Cases, GrEndBannerStatus,
                         ::testing::Values(StatusCase{"StatusRead", u"", true},
                                           StatusCase{"ReleaseDelayNotPrinting", u"30", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under the release delay a job that got no data, queued behind a job the
// kept conversation still prints (the printer counts no pages, so the first
// job stays current): event 1002 names the empty job itself, and afterwards
// the port's messages and events are the current job's again.
TEST_F(GrJobFixture, AJobWithoutDataBehindAPrintingJobLeavesThePortOnThePrintingJob) {
  StartJob({.script = "buffer-size 4096\n", .relsDelay = u"30"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  const MONITOR2& t = *monitor_.table();
  Write(Header("%%%=PjI,JOB,SJIS\n") + "page one\fpage two\f", {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(t.pfnEndDocPort(handle_));

  HANDLE spooling = nullptr;
  DWORD second = 0;
  StartNextJob(u"empty.prn", &spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::TextOf(port_->MsgRec->Text(SndMsg::DocumentName), 64), u"empty.prn");
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  ClosePrinter(spooling);

  const std::vector<MonEvent> events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].strings.size(), 3u);
  EXPECT_EQ(events[0].strings[1], u"empty.prn");
  ASSERT_NE(port_->JobCont->Cur, nullptr);
  EXPECT_EQ(port_->JobCont->Cur->JobId, job_);
  EXPECT_EQ(port_->MsgRec, &port_->JobCont->Cur->MsgRec);
  EXPECT_EQ(ktr::mon::TextOf(port_->MsgRec->Text(SndMsg::DocumentName), 64), u"invoice.prn");
  EXPECT_EQ(std::u16string(port_->EventStrings[2]), u"invoice.prn");
}

}  // namespace

namespace {

// Under the release delay a job the spooler deleted or paused before its
// end, queued behind a job whose end the printer has not confirmed yet: the
// kept conversation is broken off (CLOS, RELS), opened again for the
// earlier job, which is sent again from its record file; the later job's
// data never reach the printer.
struct QueuedBreakOffCase {
  const char* name;
  DWORD command;  // what a user did to the later job before its end
};
void PrintTo(const QueuedBreakOffCase& c, std::ostream* os) { *os << c.name; }
class GrQueuedBreakOff : public GrJobFixture, public ::testing::WithParamInterface<QueuedBreakOffCase> {};

TEST_P(GrQueuedBreakOff, TheEarlierJobIsSentAgainAndTheLaterJobNever) {
  StartJob({.script = "buffer-size 4096\n", .relsDelay = u"30"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  const MONITOR2& t = *monitor_.table();
  const std::string first = Header("%%%=PjI,JOB,SJIS\n") + "first page one\ffirst page two\f";
  HANDLE spooling = nullptr;
  DWORD second = 0;
  FirstThenNextJob(first, u"second.prn", Header("%%%=PjI,JOB,SJIS\n") + "SECOND JOB ONLY\f", &spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(SetJobW(printer_, second, 0, nullptr, GetParam().command));
  const std::size_t before = sim_->Log().size();
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  ClosePrinter(spooling);

  std::vector<std::string> sent;
  const auto log = sim_->Log();
  for (std::size_t i = before; i < log.size(); ++i) sent.push_back(log[i].Name());
  const auto clos = std::find(sent.begin(), sent.end(), "CLOS");
  ASSERT_NE(clos, sent.end()) << ::testing::PrintToString(sent);
  ASSERT_LT(clos + 1, sent.end());
  EXPECT_EQ(*(clos + 1), "RELS") << ::testing::PrintToString(sent);
  const auto asgn = std::find(clos, sent.end(), "OPEN");
  ASSERT_NE(asgn, sent.end()) << "the conversation is opened again: " << ::testing::PrintToString(sent);
  EXPECT_NE(std::find(asgn, sent.end(), "WRT"), sent.end()) << ::testing::PrintToString(sent);
  // The print file opened again holds the earlier job whole; no print file
  // holds the deleted job's data.
  const auto jobs = sim_->Jobs();
  ASSERT_GE(jobs.size(), 2u);
  EXPECT_NE(ktr::testing::ReadFile(jobs.back().dataFile).find(first.substr(first.find("first page one"))),
            std::string::npos)
      << "the earlier job goes again";
  for (const auto& j : jobs) EXPECT_EQ(ktr::testing::ReadFile(j.dataFile).find("SECOND JOB ONLY"), std::string::npos);
  // Once the earlier job is done the kept conversation ends the later one
  // as the spooler left it: a deleted job leaves the queue, a paused one
  // stays there paused.
  auto status = [&] { return SpoolStatus(second); };
  if (GetParam().command == JOB_CONTROL_DELETE) {
    EXPECT_TRUE(ktr::testing::WaitUntil([&] { return status() == ~DWORD{0}; })) << std::hex << status();
  } else {
    EXPECT_NE(status() & JOB_STATUS_PAUSED, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, GrQueuedBreakOff,
                         ::testing::Values(QueuedBreakOffCase{"Deleted", JOB_CONTROL_DELETE},
                                           QueuedBreakOffCase{"Paused", JOB_CONTROL_PAUSE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The paper runs out as the printer ends a page-split job whose end banner
// went behind its two pages (the banner is the printer's third page, not
// the job's), so the operator is offered the page after the job's last one.
// A restart from that very page (10005) finds nothing of the job left to
// send, but the banner page behind the job is wanted again: it goes once
// more, behind the frames the job replays ahead of a page, with the job's
// trailer last, and the job ends printed. A restart from a page the
// operator moved past it is no banner's page: the operator is told that
// nothing was left to print (1200), and no banner follows.
struct RepeatCase {
  const char* name;
  const char* replies;
  bool bannerAgain;
  std::vector<DWORD> messages;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }
class GrEndBannerAgain : public GrJobFixture, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(GrEndBannerAgain, AfterARestartAtTheBannersPage) {
  const RepeatCase& c = GetParam();
  GrJobOptions o;
  o.script = "buffer-size 4608\npages form-feed\nat ICTL/TERM#1 paper-out until ICTL/INIT\n";
  o.replies = c.replies;
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nBNR=END\nDCH=240\n");
  const std::string kept = Frame('9', "\x1bQ2!D kept setup");
  const std::string pages = Frame('2', Body(600) + "\f") + Frame('2', Body(700) + "\f");
  const std::string job = header + Frame('1', "\x1bQ1;0240!C") + kept + pages + kTrailerFrame;
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;

  EXPECT_EQ(ktr::mon::MessagesAsked(port_), c.messages);
  const auto jobs = sim_->Jobs();
  ASSERT_GE(jobs.size(), 2u) << "the print file is opened again for the restart";
  // The first print file: the job, then its end banner and trailer.
  const std::string first = ktr::testing::ReadFile(jobs[jobs.size() - 2].dataFile);
  ASSERT_EQ(first.rfind(header, 0), 0u);
  EXPECT_NE(first.find(pages), std::string::npos);
  EXPECT_NE(first.find(kEndMarker), std::string::npos);
  // The print file of the restart: no page of the job.
  const std::string again = PrinterData();
  EXPECT_EQ(again.find(pages.substr(0, 40)), std::string::npos);
  EXPECT_EQ(again.find(Body(600).substr(0, 40)), std::string::npos);
  if (!c.bannerAgain) {
    EXPECT_EQ(again.find(kEndMarker), std::string::npos);
    return;
  }
  // The replayed frames, the banner page and the trailer.
  ASSERT_EQ(again.rfind(header + kept, 0), 0u) << ::testing::PrintToString(again.substr(0, 80));
  const std::size_t banner = again.find(kEndMarker);
  ASSERT_NE(banner, std::string::npos);
  EXPECT_NE(again.find("invoice.prn"), std::string::npos);
  ASSERT_GT(again.size(), ktr::gr::kJobTrailer.size());
  EXPECT_EQ(again.substr(again.size() - ktr::gr::kJobTrailer.size()), ktr::gr::kJobTrailer);
  EXPECT_EQ(again.find(ktr::gr::kEndOfJobMark), again.size() - ktr::gr::kEndOfJobMark.size())
      << "the job ends once, behind the banner";
  // The banner page came out of the printer again.
  std::size_t bannerPages = 0;
  for (const auto& page : sim_->Printed())
    if (page.bytes.find(kEndMarker) != std::string::npos) ++bannerPages;
  EXPECT_EQ(bannerPages, 2u);
}

// A printer whose paper runs out at every end of the job, and an operator
// who restarts at the banner's page each time: the end banner is printed
// again a bounded number of times, and a job whose banner is still owed
// after the last round did not print whole: it ends held, not printed.
TEST_F(GrJobFixture, AnEndBannerStillOwedAfterTheLastRoundHoldsTheJob) {
  GrJobOptions o;
  o.script = "buffer-size 4608\npages form-feed\n";
  std::string replies;
  for (int n = 1; n <= 16; ++n) {
    o.script += "at ICTL/TERM#" + std::to_string(n) + " paper-out until ICTL/INIT\n";
    replies += "10005@2,";
  }
  replies += "10000";
  o.replies = replies.c_str();
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string job = Header("%%%=PjI,JOB,SJIS\nEMU=FNP\nBNR=END\nDCH=240\n") + Frame('1', "\x1bQ1;0240!C") +
                          Frame('2', Body(600) + "\f") + kTrailerFrame;
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_EQ(ktr::mon::MessagesAsked(port_).size(), 16u) << ::testing::PrintToString(ktr::mon::MessagesAsked(port_));
  const auto log = sim_->Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.Name() == "ICTL TERM"; }), 16);
  EXPECT_NE(SpoolStatus() & JOB_STATUS_PAUSED, 0u) << std::hex << SpoolStatus();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GrEndBannerAgain,
    ::testing::Values(RepeatCase{"RestartAtTheOfferedPage", "10005@3,10000", true, {1060}},
                      RepeatCase{"RestartMovedPastIt", "10005@5,10000", false, {1060, 1200}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Banner pages of queued jobs under the release delay, counted by a
// printer whose pages come out a while after their data (a page ends at a
// form feed and comes out three requests later): a banner page is no page
// of its job, and a job that ends with a banner page is done only once that
// page is out. Each job's spooler entry was printed by the spooler (nothing
// was left in it) and is kept, so the monitor knows how the spooler sees
// the job and prints its end banner.
class GrQueuedBannerPages : public GrJobFixture {
 protected:
  // A page-split job of two pages, each ending with a form feed.
  static std::string Job(const char* bnr, const std::string& name) {
    return Header(std::string("%%%=PjI,JOB,SJIS\nEMU=FNP\nBNR=") + bnr + "\nDCH=240\n") +
           Frame('1', "\x1bQ1;0240!C") + Frame('2', name + " one " + Body(500) + "\f") +
           Frame('2', name + " two " + Body(500) + "\f") + kTrailerFrame;
  }
  // The records of the port's accounting log, oldest first.
  std::vector<std::string> AcctLines() {
    const std::string log = MonitorAcctLog();
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(log.substr(at, nl - at));
    return lines;
  }
  // The spooler prints the job's (empty) entry and keeps it.
  void SpoolerPrints(HANDLE spooling, DWORD job) {
    ASSERT_TRUE(EndDocPrinter(spooling)) << GetLastError();
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return (SpoolStatus(job) & JOB_STATUS_PRINTED) != 0; }))
        << std::hex << SpoolStatus(job);
  }
};

// The fields of an accounting record.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (std::size_t c; (c = line.find(',', at)) != std::string::npos; at = c + 1) f.push_back(line.substr(at, c - at));
  f.push_back(line.substr(at));
  return f;
}

// The first job (front and end banner) ends only after its end-banner page
// came out, the watch thread polling the printer: its accounting record
// has its two pages, and four page images, the banner pages among them, and
// is marked as a job with banners. The job queued behind it (front banner
// only) counts its two pages and three images; the printer's first page of
// it, its banner, is no page of it.
TEST_F(GrQueuedBannerPages, BannerPagesAreNoJobPagesAndTheEndBannerIsWaitedFor) {
  StartJob({.script = "buffer-size 4608\npages form-feed\nprint-lag 3\n",
            .relsDelay = u"30",
            .attributes = PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS,
            .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  port_->Common().LogOn = 1;
  const MONITOR2& t = *monitor_.table();
  SpoolerPrints(printer_, job_);
  ASSERT_FALSE(HasFatalFailure());
  Write(Job("BOTH", "first"), {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return AcctLines().size() == 1; }));
  // The job's four pages were out before it ended, its end banner last.
  const auto printed = sim_->Printed();
  ASSERT_GE(printed.size(), 4u);
  EXPECT_NE(printed[0].bytes.find("invoice.prn"), std::string::npos) << "the front banner";
  EXPECT_NE(printed[1].bytes.find("first one"), std::string::npos);
  EXPECT_NE(printed[2].bytes.find("first two"), std::string::npos);
  EXPECT_NE(printed[3].bytes.find(kEndMarker), std::string::npos);

  HANDLE spooling = nullptr;
  DWORD second = 0;
  StartNextJob(u"second.prn", &spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  SpoolerPrints(spooling, second);
  ASSERT_FALSE(HasFatalFailure());
  Write(Job("FRONT", "second"), {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  ClosePrinter(spooling);
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return AcctLines().size() == 2; }));

  // Behind the document: the job id, four fields, the job's total pages,
  // then its page group: pages, sheets, images; the banner mark last.
  struct Want {
    const char* document;
    const char* pages;
    const char* images;
  };
  const Want want[] = {{"invoice.prn", "2", "4"}, {"second.prn", "2", "3"}};
  const std::vector<std::string> lines = AcctLines();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].document);
    const std::vector<std::string> f = Fields(lines[i]);
    const auto doc = std::find(f.begin(), f.end(), want[i].document);
    ASSERT_NE(doc, f.end()) << lines[i];
    ASSERT_GE(f.end() - doc, 10) << lines[i];
    EXPECT_EQ(*(doc + 7), want[i].pages) << lines[i];
    EXPECT_EQ(*(doc + 9), want[i].images) << lines[i];
    EXPECT_EQ(f.back(), "B") << lines[i];
  }
}

// A job whose end banner could not go (the spooler's view of the job is
// not known: its entry is still being spooled, event 1003) is not held up
// waiting for a banner page that never comes: it ends with its two pages.
TEST_F(GrQueuedBannerPages, AnEndBannerThatDidNotGoIsNotWaitedFor) {
  StartJob({.script = "buffer-size 4608\npages form-feed\nprint-lag 3\n",
            .relsDelay = u"30",
            .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  port_->Common().LogOn = 1;
  Write(Job("END", "only"), {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_EQ(EventsWithCode(1003).size(), 1u);
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return AcctLines().size() == 1; }));
  const std::vector<std::string> f = Fields(AcctLines()[0]);
  const auto doc = std::find(f.begin(), f.end(), "invoice.prn");
  ASSERT_GE(f.end() - doc, 10);
  EXPECT_EQ(*(doc + 7), "2");
  EXPECT_EQ(*(doc + 9), "2");
  for (const auto& page : sim_->Printed()) EXPECT_EQ(page.bytes.find(kEndMarker), std::string::npos);
}

}  // namespace
