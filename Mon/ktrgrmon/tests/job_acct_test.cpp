// A GR job's accounting records, read back from the logs the monitor wrote:
// the record at the job's end (printed, deleted, held) in the job accounting
// log and the port's message accounting log, the record of a stretch of the
// job that an operator's decision ends, and the outcome letters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/periphery/acct.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/net/net.h"
#include "platform/spooler/spoolclient.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
namespace Decision = ktr::mon::Decision;
using Lines = std::vector<std::string>;

namespace {

constexpr std::size_t kBlock = 3968;

// The log's records (each ends with a line feed and nothing else).
Lines Records(const std::string& text) {
  Lines lines;
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  EXPECT_EQ(from, text.size()) << "a record without its line feed";
  EXPECT_EQ(text.find('\r'), std::string::npos);
  return lines;
}

class GrJobAcct : public GrJobFixture {
 protected:
  // The job started on a port whose accounting logs are on, its session
  // open and its first data written; with `paperForm` the data name a paper
  // form the port (FormCode 4) asks the operator for, answered `answer`.
  void Begin(const std::string& paperForm = {}, const char* answer = nullptr, std::u16string logDir = {}) {
    StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n",
              .formCode = paperForm.empty() ? 0u : 4u,
              .monitorFolder = true});
    ASSERT_FALSE(HasFatalFailure());
    port_->Common().LogOn = 1;
    port_->Port().JobLogOn = 1;
    ktr::mon::CopyText(port_->Common().LogDir, 256, logDir);
    ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
    ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
    if (answer) ktr::convtest::InstallReplyPeer(answer);
    const std::string header = paperForm.empty() ? "" : Header("%%%=PjI,JOB,SJIS\nFRM=" + paperForm + "\n");
    data_ = header + Body(kBlock - header.size());
    Write(data_, {data_.size()});
    ASSERT_FALSE(HasFatalFailure());
  }
  void EndDoc() {
    ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
    ended_ = true;
  }
  std::string JobLog() { return ktr::testing::ReadFile(ktr::MapWindowsPath(JobLogPath())); }
  std::string PortLog() {
    const std::u16string folder = ktr::mon::MonitorFolder(port_) + u"\\GR02";
    return ktr::testing::ReadFile(ktr::MapWindowsPath(ktr::mon::AcctLogPath(folder, 1)));
  }
  std::u16string JobLogPath() { return ktr::mon::AcctLogPath(ktr::mon::MonitorFolder(port_), 0); }
  // The spooler's user of the job.
  std::string JobUser() {
    DWORD needed = 0;
    GetJobW(printer_, job_, 1, nullptr, 0, &needed);
    if (needed < sizeof(JOB_INFO_1W)) return {};
    std::vector<BYTE> buf(needed);
    if (!GetJobW(printer_, job_, 1, buf.data(), needed, &needed)) return {};
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    return info.pUserName ? ktr::WideToUtf8(info.pUserName) : std::string();
  }
  // The whole record of this job: its texts, the two time stamps, the page
  // total, one page group {pages, sheets, images, 1 a side, no paper size,
  // 1 copy, letter F, no printer codes, bytes sent} and the outcome letter.
  std::string Pattern(const std::string& user, const std::string& group, char letter) {
    char host[256] = {};
    EXPECT_EQ(ktr::winsock::gethostname(host, sizeof host), 0);
    const std::string stamp = "[A-Z][a-z]{2}:[A-Z][a-z]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}:[0-9]{4}";
    return Quote(user) + ",,,," + stamp + "," + stamp + ",GR Printer," + Quote(host) + ",invoice\\.prn," +
           std::to_string(job_) + ",,,,,1," + group + "," + std::string(1, letter);
  }
  static std::string Quote(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
      out += c;
    }
    return out;
  }
  // The accounting writers' events 1001 (20 bytes, labels "A", "AR", "JR").
  static std::vector<MonEvent> AcctEvents() {
    std::vector<MonEvent> out;
    for (const MonEvent& e : EventsWithCode(1001))
      if (e.data.size() == 20 && (e.data[8] == 'A' || (e.data[8] == 'J' && e.data[9] == 'R'))) out.push_back(e);
    return out;
  }
  static std::string Dump(const std::vector<MonEvent>& events) {
    std::string out;
    for (const MonEvent& e : events) {
      for (BYTE b : e.data) out += std::to_string(b) + " ";
      for (const auto& t : e.strings) out += "[" + ktr::WideToUtf8(t) + "]";
      out += "\n";
    }
    return out;
  }
  std::string data_;
};

// A printed job: one record in the job accounting log and the same in the
// port's message accounting log, its group counting the bytes sent, its
// outcome "O".
TEST_F(GrJobAcct, APrintedJobsRecordGoesToBothLogs) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  const std::string user = JobUser();
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  const Lines job = Records(JobLog());
  ASSERT_EQ(job.size(), 1u) << JobLog();
  // One page, counted by the printer on one sheet.
  const std::string group = "1,1,1,1,0,0,1,F,,," + std::to_string(data_.size());
  EXPECT_TRUE(std::regex_match(job[0], std::regex(Pattern(user, group, 'O')))) << job[0];
  const Lines port = Records(PortLog());
  ASSERT_EQ(port.size(), 1u);
  // The same record but for the moment it was written.
  EXPECT_TRUE(std::regex_match(port[0], std::regex(Pattern(user, group, 'O')))) << port[0];
  EXPECT_TRUE(AcctEvents().empty()) << Dump(AcctEvents());
}

// The operator's decision at a message: a hold or a delete marks the job
// ("H", "C") and writes no record of its own; a restart from a page marks
// it "R" and writes the record of the stretch before it, after which the
// job counts anew ("O") to its end.
struct LetterCase {
  const char* name;
  const char* answer;
  Lines letters;  // the outcome letters of the job log's records, in order
};
void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.name; }
class GrJobAcctLetters : public GrJobAcct, public ::testing::WithParamInterface<LetterCase> {};

TEST_P(GrJobAcctLetters, FollowTheOperatorsDecision) {
  const LetterCase& c = GetParam();
  Begin("A3", c.answer);
  ASSERT_FALSE(HasFatalFailure());
  const std::string user = JobUser();
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  const Lines job = Records(JobLog());
  ASSERT_EQ(job.size(), c.letters.size()) << JobLog();
  for (std::size_t i = 0; i < job.size(); ++i) {
    ASSERT_FALSE(job[i].empty());
    EXPECT_EQ(std::string(1, job[i].back()), c.letters[i]) << job[i];
    EXPECT_TRUE(std::regex_match(job[i], std::regex(Pattern(user, "[0-9]+,[0-9]+,[0-9]+,1,0,0,1,F,,,[0-9]+",
                                                            c.letters[i][0]))))
        << job[i];
  }
  // The port's message accounting log holds the same records.
  const Lines port = Records(PortLog());
  ASSERT_EQ(port.size(), job.size());
  for (std::size_t i = 0; i < job.size(); ++i) EXPECT_EQ(port[i].back(), job[i].back());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GrJobAcctLetters,
    ::testing::Values(LetterCase{"Hold", "10003", {"H"}}, LetterCase{"Delete", "10001", {"C"}},
                      LetterCase{"RestartFromPage", "10005", {"R", "O"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A job the spooler deletes while it prints ends "P".
TEST_F(GrJobAcct, AJobDeletedInTheSpoolerEndsP) {
  Begin();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(SetJobW(printer_, job_, 0, nullptr, JOB_CONTROL_DELETE));
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  const Lines job = Records(JobLog());
  ASSERT_EQ(job.size(), 1u) << JobLog();
  EXPECT_EQ(job[0].back(), 'P') << job[0];
}

// A LogDir that cannot take the log: event 1001 "A" (kind 2, sub-kind 1,
// step 2) and the record goes to the working folder.
TEST_F(GrJobAcct, AFailingLogDirFallsBackToTheWorkingFolder) {
  // A file where the folder should be: the log cannot be made in it.
  const std::u16string notAFolder = u"C:\\KTR\\NOTADIR";
  {
    const auto path = ktr::MapWindowsPath(std::u16string_view(notAFolder));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  Begin({}, nullptr, notAFolder);
  ASSERT_FALSE(HasFatalFailure());
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Records(JobLog()).size(), 1u);
  const auto events = AcctEvents();
  ASSERT_EQ(events.size(), 1u) << Dump(events);
  const std::vector<BYTE>& raw = events[0].data;
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(raw[0], 'N');
  EXPECT_EQ(raw[1], 'X');
  EXPECT_EQ(raw[4], 2);
  EXPECT_EQ(raw[5], 1);
  EXPECT_EQ(raw[6], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + 8), 2), std::string("A\0", 2));
  std::int32_t result;
  std::memcpy(&result, raw.data() + 12, 4);
  EXPECT_EQ(result, ktr::mon::AcctLogResult::OpenFailed);
}

// A job that gets no data: event 1002 (warning, label "StartEnd") with the
// job's names, the spooler job ended as printed, and its accounting record.
TEST_F(GrJobAcct, AJobWithoutDataIsReportedAndEndsNormally) {
  StartJob({.script = "model KTR-GR7\nbuffer-size 4096\n", .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  port_->Common().LogOn = 1;
  EndDoc();
  ASSERT_FALSE(HasFatalFailure());
  const auto events = EventsWithCode(1002);
  ASSERT_EQ(events.size(), 1u) << Dump(events);
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(events[0].strings.size(), 3u);
  EXPECT_EQ(events[0].strings[0], u"GR Printer");
  EXPECT_EQ(events[0].strings[1], u"invoice.prn");
  const std::vector<BYTE>& raw = events[0].data;
  ASSERT_EQ(raw.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()), 2), "NX");
  EXPECT_EQ(raw[4], 2);
  EXPECT_EQ(raw[5], 1);
  EXPECT_EQ(raw[6], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + 8), 8), "StartEnd");
  // Printed: the spooler no longer holds the job (or is removing it).
  DWORD needed = 0;
  GetJobW(printer_, job_, 1, nullptr, 0, &needed);
  if (needed >= sizeof(JOB_INFO_1W)) {
    std::vector<BYTE> buf(needed);
    ASSERT_TRUE(GetJobW(printer_, job_, 1, buf.data(), needed, &needed));
    JOB_INFO_1W info;
    std::memcpy(&info, buf.data(), sizeof info);
    EXPECT_NE(info.Status & JOB_STATUS_DELETING, 0u) << std::hex << info.Status;
    EXPECT_EQ(info.Status & JOB_STATUS_PAUSED, 0u) << std::hex << info.Status;
  }
  const Lines job = Records(JobLog());
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0].back(), 'O');
}

}  // namespace
