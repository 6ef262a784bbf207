// The creation of a J job's record file when it fails: both tries are
// reported with the disk's figures when the disk is full; a kept
// conversation then lets its queued jobs finish and tries once more
// whatever the failure was; the operator learns of a full disk (400) or of
// any other failure (401) by the last try's error, and the job prints
// without its record file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/folders.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"

// Last: its macros would change the names of the headers above.
#include <sys/mount.h>

namespace ktr::j {
namespace {

using namespace ktr::mon;
using namespace ktr::mon::testing;
using Mode = sim::PrinterSimulator::Mode;
namespace fs = std::filesystem;

// A disk of its own for a folder, with room for data but no file more: every
// new file there fails as on a full disk.
class DiskWithoutRoom {
 public:
  explicit DiskWithoutRoom(const fs::path& at) : at_(at) {
    mounted_ = ::mount("ktr-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,nr_inodes=8,mode=0700") == 0;
    if (!mounted_) return;
    for (int i = 0; i < 16; ++i) {
      std::ofstream f(at / ("filler" + std::to_string(i)));
      if (!f) break;
    }
  }
  ~DiskWithoutRoom() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A file where the monitor's folder should be: nothing can be made in it.
class FolderIsAFile {
 public:
  explicit FolderIsAFile(const fs::path& at) : at_(at) {
    fs::remove_all(at);
    std::ofstream(at, std::ios::binary) << "not a folder";
  }
  ~FolderIsAFile() {
    std::error_code ec;
    fs::remove(at_, ec);
    fs::create_directories(at_, ec);
  }

 private:
  fs::path at_;
};

std::string RawText(const ktr::eventlog::Record& e) {
  return std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size());
}
DWORD RawError(const ktr::eventlog::Record& e) {
  DWORD error = 0;
  std::memcpy(&error, e.Data.data() + 12, 4);
  return error;
}

struct CreateCase {
  const char* name;
  bool diskFull;  // else the monitor's folder is a file
  bool kept;      // the port keeps its conversation between jobs
  DWORD error;
  DWORD notice;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class JRecFileCreation : public ConnTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(JRecFileCreation, FailsVisiblyAndTheJobPrintsWithoutItsFile) {
  const CreateCase& c = GetParam();
  SimPrinter printer("model KTR61\nprinter-type 0x81\n", "127.0.0.1", Mode::J);
  ConnPort port(ConnPortOptions{&TheJKindEngine()});
  const fs::path folder = ktr::MapWindowsPath(MonitorFolder(port.get()));
  fs::create_directories(folder);
  port.Aim(u"127.0.0.1", printer.Port());
  if (c.kept) {
    // The release delay is in force and the printer can keep its session.
    port.Settings().PrtRelsDelayTime = 30;
    port.Settings().DelaySupportPrt = 0x4;
    port->Thread->Status = WatchState::Idle;
    ASSERT_TRUE(ContSendActive(port.get()));
  }
  ASSERT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
  ASSERT_NE(JPrtRunCommand(port.get(), kJRunReassign), 0u);

  std::unique_ptr<DiskWithoutRoom> disk;
  std::unique_ptr<FolderIsAFile> file;
  if (c.diskFull) {
    disk = std::make_unique<DiskWithoutRoom>(folder);
    if (!disk->mounted()) GTEST_SKIP() << "a disk of its own needs the right to mount one (root where it is allowed)";
  } else {
    file = std::make_unique<FolderIsAFile>(folder);
  }
  MarkEvents();
  const std::string data(3000, 'j');
  ASSERT_TRUE(JPrepareRecFile(port.get(), reinterpret_cast<const BYTE*>(data.data()), 3000));
  ASSERT_EQ(ContSendActive(port.get()), c.kept);

  // The kind's two tries (its file module 0x31), then, with the kept
  // conversation, the library's two after the queued jobs (module 0x22).
  std::vector<std::string> heads;
  std::vector<ktr::eventlog::Record> own;
  for (const auto& e : EventsOf(kEvent1001)) {
    // The record file's events (not the recovery store's).
    if (e.Data.size() < 16 || !((e.Data[3] == 0x31 && e.Data[4] == 5) || (e.Data[3] == 0x22 && e.Data[4] == 3)))
      continue;
    heads.push_back(RawText(e).substr(0, 12));
    EXPECT_EQ(RawError(e), c.error) << heads.back();
    if (e.Data[3] == 0x31) own.push_back(e);
  }
  std::vector<std::string> expected = {std::string("NX\0\x31\x05\x02\x01\0RC\0\0", 12),
                                       std::string("NX\0\x31\x05\x02\x02\0RO\0\0", 12)};
  if (c.kept) {
    expected.push_back(std::string("NX\0\x22\x03\x01\x01\0RC\0\0", 12));
    expected.push_back(std::string("NX\0\x22\x03\x01\x02\0RO\0\0", 12));
  }
  EXPECT_EQ(heads, expected);
  // The kind's events: the file's name, then on a full disk its figures.
  const std::string name = ktr::WideToAnsi(MonitorFolder(port.get())) + "\\GR0100007.rec";
  for (const auto& e : own) {
    const std::string raw = RawText(e);
    ASSERT_GE(raw.size(), 16 + name.size() + 1);
    EXPECT_EQ(raw.substr(16, name.size() + 1), name + std::string(1, '\0'));
    const std::string texts = raw.substr(16 + name.size() + 1);
    if (c.diskFull) {
      EXPECT_EQ(texts.rfind("AvailDisk:", 0), 0u) << texts;
      EXPECT_NE(texts.find("  TotalDisk:262144  FreeDisk:"), std::string::npos) << texts;
    } else {
      EXPECT_TRUE(texts.empty()) << texts;
    }
  }
  EXPECT_EQ(port.ErrKind(), c.notice);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::GivenUp);
  EXPECT_EQ(port->RecFile, nullptr);
  EXPECT_FALSE(fs::exists(folder / "GR0100007.rec"));
  EXPECT_EQ(port.State().Pending & Pending::AbortJob, 0u) << "the job prints without its record file";
  EXPECT_EQ(JobOf(port.get()).CurrentParse, &JobOf(port.get()).Parse) << "the parser is ready for the job's data";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JRecFileCreation,
    ::testing::Values(CreateCase{"FullDisk", true, false, ERROR_DISK_FULL, kNoticeDiskFull},
                      CreateCase{"FullDiskKeptConversation", true, true, ERROR_DISK_FULL, kNoticeDiskFull},
                      CreateCase{"NoFolderKeptConversation", false, true, ERROR_PATH_NOT_FOUND, kNoticeNoRecFile}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ktr::j
