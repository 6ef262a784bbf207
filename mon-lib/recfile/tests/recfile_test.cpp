// The library's record file writer as every port kind uses it: a piece lent
// from the caller's buffer is written as it was when lent, even when the
// caller reuses its buffer after the loan; a failed write and a creation
// that fails are reported with the kind's event head, call the kind's hook
// and leave no file behind, a file kept past its job included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"

namespace ktr::mon {
namespace {

using namespace ktr::mon::testing;
namespace fs = std::filesystem;

int givenUpCalls = 0;
void CountGivenUp(PortInfo*) { ++givenUpCalls; }
std::array<std::byte, 8> TestHead(BYTE subKind, BYTE step) { return LocationHeader(0x77, 5, subKind, step); }

constexpr RecFileKind kTestKind{.EventHead = TestHead, .OwnerOnly = true, .GivenUp = CountGivenUp};

class RecPort : public ConnPort {
 public:
  RecPort() { fs::create_directories(Folder()); }
  fs::path Folder() { return ktr::MapWindowsPath(MonitorFolder(get())); }
  fs::path RecPath() { return Folder() / "GR0100007.rec"; }
};

std::string Data(std::size_t size, unsigned seed) {
  std::string d(size, '\0');
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return d;
}
std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The writer's events (the kind's module), without the senders' own.
std::vector<ktr::eventlog::Record> KindEvents() {
  std::vector<ktr::eventlog::Record> out;
  for (auto& e : EventsOf(kEvent1001))
    if (e.Data.size() >= 16 && e.Data[3] == 0x77) out.push_back(e);
  return out;
}
std::string Head(const ktr::eventlog::Record& e) { return std::string(e.Data.begin(), e.Data.begin() + 12); }

class RecFileWriter : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    givenUpCalls = 0;
  }
};

TEST_F(RecFileWriter, ALentPieceIsWrittenAsItWasLentAndGatheredPiecesInTheirOrder) {
  RecPort port;
  ASSERT_TRUE(CreateRecordFile(port.get(), kTestKind, true));
  struct stat st {};
  ASSERT_EQ(::stat(port.RecPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an owner-only kind's file";
  const std::string small1 = Data(1000, 1), small2 = Data(77, 2);
  std::string lent = Data(3 * kRecFileWriteBytes + 5, 3);
  const std::string lentAsLent = lent;
  const std::string after = Data(kRecFileWriteBytes + 9, 4);
  AppendRecFile(port.get(), Bytes(small1), true);
  AppendRecFile(port.get(), Bytes(small2), true);
  AppendRecFile(port.get(), Bytes(lent), true);
  // The loan ends and the caller's buffer is used for something else at
  // once: what the writer had not written yet was copied.
  EndRecFileLoan(port.get());
  std::fill(lent.begin(), lent.end(), 'x');
  AppendRecFile(port.get(), Bytes(after), true);
  ASSERT_NE(RecFileForReading(port.get()), nullptr);
  EXPECT_TRUE(ktr::testing::ReadFile(port.RecPath()) == small1 + small2 + lentAsLent + after);
  EXPECT_TRUE(KindEvents().empty());
  EXPECT_EQ(givenUpCalls, 0);
  CloseRecFile(port.get());
  EXPECT_FALSE(fs::exists(port.RecPath())) << "a delete-on-close file goes with its handle";
}

TEST_F(RecFileWriter, AFailedWriteGivesAKeptFileUpAndRemovesIt) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  RecPort port;
  // A file kept past its job (as a kept conversation keeps it).
  ASSERT_TRUE(CreateRecordFile(port.get(), kTestKind, false));
  const std::string first = Data(500, 5);
  AppendRecFile(port.get(), Bytes(first));
  FlushRecFile(port.get());
  ASSERT_EQ(ktr::testing::ReadFile(port.RecPath()), first);
  ASSERT_EQ(port->RecFile->File.Open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            ERROR_SUCCESS);
  MarkEvents();
  AppendRecFile(port.get(), Bytes(Data(kRecFileWriteBytes, 6)));
  FlushRecFile(port.get());
  const auto events = KindEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Head(events[0]), std::string("NX\0\x77\x05\x01\x01\0RW\0\0", 12)) << "the kind's head, a write";
  EXPECT_EQ(givenUpCalls, 1);
  EXPECT_EQ(port.ErrKind(), kNoticeDiskFull);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::GivenUp);
  EXPECT_EQ(port->RecFile, nullptr);
  EXPECT_FALSE(fs::exists(port.RecPath())) << "the part written does not pass for the job's data";
  EXPECT_EQ(RecFileForReading(port.get()), nullptr);
}

TEST_F(RecFileWriter, AFileThatCannotBeMadeIsReportedForBothTriesToldAndGivenUp) {
  RecPort port;
  fs::remove_all(port.Folder());
  std::ofstream(port.Folder(), std::ios::binary) << "not a folder";
  struct FolderBack {
    fs::path folder;
    ~FolderBack() {
      std::error_code ec;
      fs::remove(folder, ec);
      fs::create_directories(folder, ec);
    }
  } back{port.Folder()};
  EXPECT_EQ(StartJobRecordFile(port.get(), kTestKind, true), RecFileStart::WithoutFile);
  const auto events = KindEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Head(events[0]), std::string("NX\0\x77\x05\x02\x01\0RC\0\0", 12));
  EXPECT_EQ(Head(events[1]), std::string("NX\0\x77\x05\x02\x02\0RO\0\0", 12));
  EXPECT_EQ(givenUpCalls, 1);
  EXPECT_EQ(port.ErrKind(), kNoticeNoRecFile);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::GivenUp);
  // Later data go nowhere.
  AppendRecFile(port.get(), Bytes(Data(kRecFileWriteBytes, 7)));
  FlushRecFile(port.get());
  EXPECT_EQ(KindEvents().size(), 2u);
}

// A full disk whose figures cannot be read (the folder is gone): a kind that
// tells zero figures gives them before the failure's text, the others the
// failure's text alone; an error that is not a full disk tells nothing.
TEST_F(RecFileWriter, UnknownFiguresOfAFullDiskAreToldAsTheKindAsks) {
  RecPort port;
  fs::remove_all(port.Folder());
  struct FolderBack {
    fs::path folder;
    ~FolderBack() { fs::create_directories(folder); }
  } back{port.Folder()};
  constexpr RecFileKind kZeroFigures{.EventHead = TestHead, .ZeroFiguresWhenUnknown = true};
  struct Case {
    const RecFileKind* kind;
    DWORD error;
    std::vector<std::string> texts;
  };
  const std::string failed = "GetDiskFreeSpaceEx() failed:" + std::to_string(ENOENT);
  for (const Case& c : {Case{&kZeroFigures, ERROR_DISK_FULL, {"AvailDisk:0  TotalDisk:0  FreeDisk:0", failed}},
                        Case{&kTestKind, ERROR_DISK_FULL, {failed}}, Case{nullptr, ERROR_DISK_FULL, {failed}},
                        Case{&kZeroFigures, ERROR_PATH_NOT_FOUND, {}}})
    EXPECT_EQ(RecFileSituation(port.get(), c.error, nullptr, c.kind), c.texts) << (c.kind == &kZeroFigures);
}

// After two failed tries on a port that keeps its conversation: a kind that
// asks for it lets the queued jobs finish and tries once more (two more
// events) whatever the failure was; the others only after a full disk.
TEST_F(RecFileWriter, TheTryAfterTheQueuedJobsFollowsTheKindsRule) {
  constexpr RecFileKind kAnyFailure{.EventHead = TestHead, .DischargeAfterAnyFailure = true};
  for (const RecFileKind* kind : {&kTestKind, &kAnyFailure}) {
    RecPort port;
    port.Settings().PrtRelsDelayTime = 30;
    port->Thread = std::make_unique<ThreadControl>();
    port->JobCont = std::make_unique<JobContBase>();
    port->Thread->Status = WatchState::Idle;
    ASSERT_TRUE(ContSendActive(port.get()));
    fs::remove_all(port.Folder());
    std::ofstream(port.Folder(), std::ios::binary) << "not a folder";
    struct FolderBack {
      fs::path folder;
      ~FolderBack() {
        std::error_code ec;
        fs::remove(folder, ec);
        fs::create_directories(folder, ec);
      }
    } back{port.Folder()};
    MarkEvents();
    EXPECT_EQ(StartJobRecordFile(port.get(), *kind, false), RecFileStart::WithoutFile);
    std::size_t library = 0;
    for (auto& e : EventsOf(kEvent1001))
      if (e.Data.size() >= 16 && e.Data[3] == 0x22) ++library;
    EXPECT_EQ(KindEvents().size(), 2u);
    EXPECT_EQ(library, kind == &kAnyFailure ? 2u : 0u);
    EXPECT_EQ(port.ErrKind(), kNoticeNoRecFile);
  }
}

}  // namespace
}  // namespace ktr::mon
