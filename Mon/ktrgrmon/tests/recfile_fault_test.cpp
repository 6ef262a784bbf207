// A record file that cannot be written any more: the failure is reported
// (event 1001 "RW" with the error), the operator is told (400 a full disk,
// 401 any other failure), the record file is given up and the job goes on
// printing; on a port that keeps its conversation the failing job's own
// record file is deleted and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
namespace fs = std::filesystem;

namespace {

struct FaultCase {
  const char* name;
  bool keptConversation;  // the port's release delay is set
  bool diskFull;          // the disk is full, else the file refuses writing
  DWORD error;
  DWORD notice;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class GrRecFileFault : public GrJobFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The file under the open record file stops taking data: a full disk
  // (the system's always-full device) or a file open for reading only. No
  // operation of these tests fills a disk or takes a file's rights away.
  void BreakRecordFile(bool diskFull) {
    ASSERT_NE(port_->RecFile, nullptr);
    ktr::SharedFile& f = port_->RecFile->File;
    const DWORD e = diskFull ? f.Open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)
                             : f.Open(port_->RecFile->Path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_EQ(e, 0u);
  }
  // The message the stand-in sender was given last.
  DWORD LastNotice() {
    const std::string rec = ktr::testing::ReadFile(ktr::SystemRoot() / "convpeer.rec");
    if (rec.size() < ktr::sndmsg::kRecordSize) return 0;
    return ktr::bytes::GetLe32(reinterpret_cast<const std::uint8_t*>(rec.data()) + ktr::sndmsg::Ofs::ErrKind);
  }
  std::string Unsent() {
    const ktr::gr::GrPortPart& part = ktr::gr::Part(port_);
    const auto& send = ktr::gr::LayoutOf(port_).Data->Send;
    if (!send.BlockBuffer) return {};
    return std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()) + part.SendPos, part.SendLen);
  }
};

TEST_P(GrRecFileFault, TheRecordFileIsGivenUpAndTheJobPrintsOn) {
  const FaultCase& c = GetParam();
  StartJob({.script = "", .relsDelay = c.keptConversation ? u"30" : u"", .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ktr::mon::ContSendActive(port_), c.keptConversation);
  const std::string job = Header("%%%=PjI,JOB,SJIS\nMSG=01,Rec,fault\n") + Body(20000);
  Write(job.substr(0, 5000), {5000});
  ASSERT_FALSE(HasFatalFailure());
  const std::u16string name = ktr::gr::RecFileName(port_);
  ASSERT_FALSE(name.empty());
  const fs::path path = ktr::MapWindowsPath(name);
  ASSERT_TRUE(fs::exists(path));
  if (c.keptConversation) {
    ASSERT_NE(port_->JobCont->Last, nullptr);
    ASSERT_EQ(ktr::mon::TextOf(port_->JobCont->Last->RecFileName, 260), name);
  }
  // Another job's record file beside it.
  const fs::path other = path.parent_path() / "GR0299999.rec";
  std::ofstream(other, std::ios::binary) << "another job's pages";
  const std::size_t eventsBefore = EventsWithCode(1001).size();

  BreakRecordFile(c.diskFull);
  ASSERT_FALSE(HasFatalFailure());
  Write(job.substr(5000), {4096});
  ASSERT_FALSE(HasFatalFailure());
  // The job's data are gathered and written in large pieces: the failure
  // shows at the write of what was gathered (a reader's flush, or the end).
  ktr::gr::FlushRecFile(port_);

  const auto events = EventsWithCode(1001);
  ASSERT_EQ(events.size(), eventsBefore + 1) << "one failed write is reported, later data are not written";
  const auto& raw = events.back().data;
  ASSERT_GE(raw.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data()) + 8, 2), "RW");
  DWORD error = 0;
  std::memcpy(&error, raw.data() + 12, 4);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(LastNotice(), c.notice);
  EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::GivenUp);
  EXPECT_EQ(port_->RecFile, nullptr);
  EXPECT_EQ(port_->State.Pending & ktr::mon::Pending::AbortJob, 0u) << "the job prints on";
  const std::string sent = PrinterData() + Unsent();
  EXPECT_TRUE(sent == job) << "the printer has the whole job";
  if (c.keptConversation) {
    EXPECT_FALSE(fs::exists(path)) << "the failing job's own record file is deleted";
    EXPECT_EQ(port_->JobCont->Last->RecFileName[0], u'\0');
  }
  EXPECT_EQ(ktr::testing::ReadFile(other), "another job's pages") << "no other job's record file is touched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrRecFileFault,
    ::testing::Values(FaultCase{"DiskFull", false, true, ERROR_DISK_FULL, 400},
                      FaultCase{"AccessDenied", false, false, ERROR_ACCESS_DENIED, 401},
                      FaultCase{"DiskFullKeptConversation", true, true, ERROR_DISK_FULL, 400},
                      FaultCase{"AccessDeniedKeptConversation", true, false, ERROR_ACCESS_DENIED, 401}),
    [](const auto& info) { return std::string(info.param.name); });

// The port's folder is a file: the record file cannot be made, the
// operator is told (401), and the job prints without it.
TEST_F(GrRecFileFault, ARecordFileThatCannotBeMadeIsToldAndTheJobPrintsWithoutIt) {
  StartJob({.script = ""});
  ASSERT_FALSE(HasFatalFailure());
  const fs::path folder = ktr::MapWindowsPath(ktr::mon::MonitorFolder(port_));
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::ofstream(folder, std::ios::binary) << "not a folder";
  const std::string job = Header("%%%=PjI,JOB,SJIS\nMSG=01,Rec,none\n") + Body(9000);
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_->RecFile, nullptr);
  EXPECT_EQ(port_->State.RecFileFlags, ktr::gr::RecFileFlags::GivenUp);
  EXPECT_EQ(LastNotice(), ktr::gr::kNoticeNoRecFile);
  EXPECT_EQ(port_->State.Pending & ktr::mon::Pending::AbortJob, 0u);
  EXPECT_TRUE(PrinterData() + Unsent() == job);
}

}  // namespace

namespace {

// The record file of a job is made at its first data: with the port's
// MsgPrtStart 1 the operator gets the print-start notice (1) as it is made;
// the port's RecFileAttribute chooses the file's normal attribute (1) or
// the temporary one (else), beside sequential reading and, without a kept
// conversation, deletion with its handle (the port's trace shows the
// flags, which this platform's files do not keep).
struct StartCase {
  const char* name;
  DWORD msgPrtStart;
  DWORD attribute;
  const char* relsDelay;
  const char* flags;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
class RecordFileStart : public GrJobFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RecordFileStart, TheNoticeAndTheFlagsFollowThePortsSettings) {
  const StartCase& c = GetParam();
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\n";
  o.trace = true;
  o.portNumbers = {{u"MsgPrtStart", c.msgPrtStart}, {u"RecFileAttribute", c.attribute}};
  if (*c.relsDelay) o.relsDelay = ktr::Utf8ToWide(c.relsDelay);
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  Write(Body(3000) + "\f", {4096});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<DWORD> notices;
  {
    std::ifstream in(ktr::SystemRoot() / "convpeer.messages");
    for (DWORD n = 0; in >> n;) notices.push_back(n);
  }
  EXPECT_EQ(notices, c.msgPrtStart == 1 ? std::vector<DWORD>{1} : std::vector<DWORD>{});
  const std::string trace = ktr::testing::ReadFile(
      ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\COMP\\KTRMON\\GR02\\KTRTRC.LOG")));
  EXPECT_NE(trace.find(std::string("RecFile flags ") + c.flags), std::string::npos) << trace.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RecordFileStart,
    ::testing::Values(StartCase{"TemporaryWithNotice", 1, 0, "", "0C000100"},
                      StartCase{"NormalWithoutNotice", 0, 1, "", "0C000080"},
                      StartCase{"KeptConversation", 1, 1, "30", "08000080"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
