// The J kind's record file: made at the job's first data after the printer
// session is opened, holding exactly the job's data as WritePort handed them
// over, readable by the monitor's account only; a write that fails on a full
// disk or a refused file is reported with its disk or access texts, told to
// the operator and gives the file up (deleted, never left as if whole); a
// file that cannot be made is told and the job prints without it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_files.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/folders.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;
using namespace ktr::mon::testing;
using Mode = sim::PrinterSimulator::Mode;
namespace fs = std::filesystem;

struct JPrinter : SimPrinter {
  explicit JPrinter(const std::string& script = "model KTR61\nprinter-type 0x81\n")
      : SimPrinter(script, "127.0.0.1", Mode::J) {}
};

// A J port with job 7 started and its monitor folder made, aimed at a printer.
class JRecPort : public ConnPort {
 public:
  JRecPort() : ConnPort(ConnPortOptions{&TheJKindEngine()}) {
    fs::create_directories(Folder());
  }
  fs::path Folder() { return ktr::MapWindowsPath(MonitorFolder(get())); }
  // The record file's name as the monitor makes it: port, job id, ".rec".
  fs::path RecPath() { return Folder() / "GR0100007.rec"; }
  JJobState& Job() { return JobOf(get()); }
};

std::string Data(std::size_t size, unsigned seed) {
  std::string d(size, '\0');
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return d;
}
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

std::string RawText(const ktr::eventlog::Record& e) {
  return std::string(reinterpret_cast<const char*>(e.Data.data()), e.Data.size());
}
// The record file's events (event 1001 of the J kind's file module; the
// senders' own events 1001 are left out).
std::vector<ktr::eventlog::Record> RecFileEvents() {
  std::vector<ktr::eventlog::Record> out;
  for (auto& e : EventsOf(kEvent1001))
    if (e.Data.size() >= 8 && e.Data[3] == 0x31 && e.Data[4] == 5) out.push_back(e);
  return out;
}
DWORD RawError(const ktr::eventlog::Record& e) {
  DWORD error = 0;
  std::memcpy(&error, e.Data.data() + 12, 4);
  return error;
}

class JRecFileTest : public ConnTest {};

TEST_F(JRecFileTest, TheFirstDataOpenTheSessionAndTheFileHoldsExactlyTheJobsData) {
  JPrinter printer;
  JRecPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  port.Settings().MsgPrtStart = 1;
  port.Settings().PrivateFunc = 0x10000;
  port.State().PrintedPages = 2;  // an earlier conversation printed two pages
  // WritePort calls of many sizes, one of them larger than a write of the
  // writer's, the last one small.
  const std::vector<std::string> calls = {Data(4096, 1), Data(1, 2), Data(300000, 3), Data(70000, 4), Data(17, 5)};
  ASSERT_TRUE(JPrepareRecFile(port.get(), Bytes(calls[0]), static_cast<DWORD>(calls[0].size())));
  EXPECT_EQ(printer.Names(), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(port.ErrKind(), kNoticePrintStart) << "the operator learns that the job begins";
  ASSERT_NE(port->RecFile, nullptr);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::Open);
  EXPECT_EQ(ktr::MapWindowsPath(RecFileName(port.get())), port.RecPath());
  struct stat st {};
  ASSERT_EQ(::stat(port.RecPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the job's data are the monitor's alone";

  // The parser starts the job afresh: the printer's block size, the page
  // after those printed, and the resend point sought (PrivateFunc 0x10000).
  const JParseState& s = port.Job().Parse;
  EXPECT_EQ(port.Job().CurrentParse, &port.Job().Parse);
  EXPECT_EQ(s.BlockCap, PrtBlockSizeOf(port.Job().WorkArea.PrtInfo.EffBufferSize));
  EXPECT_EQ(s.StagingCap, kParseBufferSize);
  EXPECT_EQ(s.RestartPage, 3u);
  EXPECT_EQ(s.ResendMode, 1);
  EXPECT_EQ(port.Job().ResendState, 1);
  EXPECT_EQ(s.WantedPaper, s.LoadedPaper);

  for (std::size_t i = 1; i < calls.size(); ++i)
    JCheckRecFileDisk(port.get(), Bytes(calls[i]), static_cast<DWORD>(calls[i].size()));
  std::string all;
  for (const std::string& c : calls) all += c;
  ktr::SharedFile* file = RecFileForReading(port.get());
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ktr::testing::ReadFile(port.RecPath()) == all) << "the job's data, no more, no less, in order";

  // A reader leaves the file's position anywhere: later data go at its end.
  ASSERT_EQ(file->Seek(10, FILE_BEGIN), ERROR_SUCCESS);
  const std::string more = Data(5000, 6);
  JCheckRecFileDisk(port.get(), Bytes(more), static_cast<DWORD>(more.size()));
  ASSERT_NE(RecFileForReading(port.get()), nullptr);
  EXPECT_TRUE(ktr::testing::ReadFile(port.RecPath()) == all + more);
  EXPECT_TRUE(RecFileEvents().empty());

  // The end of the job closes the file, which goes with its handle.
  CloseRecFile(port.get());
  EXPECT_EQ(port->RecFile, nullptr);
  EXPECT_EQ(port.State().RecFileFlags & RecFileFlags::Open, 0u);
  EXPECT_FALSE(fs::exists(port.RecPath()));
}

TEST_F(JRecFileTest, AnOpenSessionIsKeptAndWithoutTheResendSettingNoResendPointIsSought) {
  JPrinter printer;
  JRecPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  ASSERT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
  ASSERT_NE(JPrtRunCommand(port.get(), kJRunReassign), 0u);
  const std::size_t requests = printer.Names().size();
  port.State().PrintedPages = 4;
  const std::string data = Data(100, 7);
  ASSERT_TRUE(JPrepareRecFile(port.get(), Bytes(data), static_cast<DWORD>(data.size())));
  EXPECT_EQ(printer.Names().size(), requests) << "the open session is not built again";
  EXPECT_EQ(port.Job().Parse.RestartPage, 5u);
  EXPECT_EQ(port.Job().Parse.ResendMode, 0);
  EXPECT_EQ(port.Job().ResendState, 0);
  ASSERT_NE(RecFileForReading(port.get()), nullptr);
  EXPECT_EQ(ktr::testing::ReadFile(port.RecPath()), data);
}

struct WriteFault {
  const char* name;
  bool diskFull;  // the disk is full, else the file refuses writing
  DWORD error;
  DWORD notice;
  const char* text;    // the first situation text begins so
  std::size_t pieces;  // situation texts: the disk's figures, or the folder's and the file's access
};
void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }

class JRecFileWriteFault : public JRecFileTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(JRecFileWriteFault, IsReportedToldAndGivesTheFileUp) {
  const WriteFault& c = GetParam();
  if (c.diskFull && !fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  JPrinter printer;
  JRecPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  const std::string first = Data(4096, 9);
  ASSERT_TRUE(JPrepareRecFile(port.get(), Bytes(first), static_cast<DWORD>(first.size())));
  ASSERT_NE(port->RecFile, nullptr);
  // The file under the open record file stops taking data: the system's
  // always-full device, or the file opened for reading only.
  ktr::SharedFile& f = port->RecFile->File;
  ASSERT_EQ(c.diskFull ? f.Open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)
                       : f.Open(port.RecPath(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING),
            ERROR_SUCCESS);
  MarkEvents();
  const std::string large = Data(kRecFileWriteBytes, 10);
  JCheckRecFileDisk(port.get(), Bytes(large), static_cast<DWORD>(large.size()));
  FlushRecFile(port.get());

  const auto events = RecFileEvents();
  ASSERT_EQ(events.size(), 1u) << "one failed write is reported";
  const std::string raw = RawText(events[0]);
  ASSERT_GE(raw.size(), 16u);
  EXPECT_EQ(raw.substr(0, 8), std::string("NX\0\x31\x05\x01\x01\0", 8)) << "the J file module, the record file, a write";
  EXPECT_EQ(raw.substr(8, 4), std::string("RW\0\0", 4));
  EXPECT_EQ(RawError(events[0]), c.error);
  // The file's name and a zero byte, then the situation texts.
  const std::string name = ktr::WideToAnsi(MonitorFolder(port.get())) + "\\GR0100007.rec";
  ASSERT_GE(raw.size(), 16 + name.size() + 1);
  EXPECT_EQ(raw.substr(16, name.size() + 1), name + std::string(1, '\0'));
  const std::string texts = raw.substr(16 + name.size() + 1);
  EXPECT_EQ(texts.rfind(c.text, 0), 0u) << texts;
  EXPECT_EQ(static_cast<std::size_t>(std::count(texts.begin(), texts.end(), '\0')), c.pieces) << texts;
  EXPECT_EQ(texts.back(), '\0');
  EXPECT_LE(raw.size(), 4096u);

  EXPECT_EQ(port.ErrKind(), c.notice);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::GivenUp);
  EXPECT_EQ(port->RecFile, nullptr);
  EXPECT_FALSE(fs::exists(port.RecPath())) << "no partial file passes for the job's data";
  EXPECT_EQ(port.State().Pending & Pending::AbortJob, 0u) << "the job prints on";
  // Later data are not written anywhere and nothing more is reported.
  JCheckRecFileDisk(port.get(), Bytes(large), static_cast<DWORD>(large.size()));
  FlushRecFile(port.get());
  EXPECT_EQ(RecFileEvents().size(), 1u);
  EXPECT_FALSE(fs::exists(port.RecPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JRecFileWriteFault,
    ::testing::Values(WriteFault{"DiskFull", true, ERROR_DISK_FULL, kNoticeDiskFull, "RecfileSize:", 1},
                      WriteFault{"AccessDenied", false, ERROR_ACCESS_DENIED, kNoticeNoRecFile, "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JRecFileTest, AFileThatCannotBeMadeIsReportedTwiceToldAndTheJobPrintsWithoutIt) {
  JPrinter printer;
  JRecPort port;
  port.Aim(u"127.0.0.1", printer.Port());
  // The monitor's folder is a file: nothing can be made in it (the
  // folder comes back for the tests after this one).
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
  const std::string data = Data(3000, 11);
  ASSERT_TRUE(JPrepareRecFile(port.get(), Bytes(data), static_cast<DWORD>(data.size())));
  const auto events = RecFileEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(RawText(events[0]).substr(0, 12), std::string("NX\0\x31\x05\x02\x01\0RC\0\0", 12));
  EXPECT_EQ(RawText(events[1]).substr(0, 12), std::string("NX\0\x31\x05\x02\x02\0RO\0\0", 12));
  EXPECT_EQ(RawError(events[0]), RawError(events[1]));
  EXPECT_NE(RawError(events[0]), 0u);
  EXPECT_EQ(port.ErrKind(), kNoticeNoRecFile);
  EXPECT_EQ(port.State().RecFileFlags, RecFileFlags::GivenUp);
  EXPECT_EQ(port->RecFile, nullptr);
  EXPECT_EQ(port.State().Pending & Pending::AbortJob, 0u) << "the job prints without its record file";
  EXPECT_EQ(port.Job().CurrentParse, &port.Job().Parse) << "the parser is ready for the job's data";
  JCheckRecFileDisk(port.get(), Bytes(data), static_cast<DWORD>(data.size()));
  EXPECT_EQ(RecFileEvents().size(), 2u);
  EXPECT_EQ(RecFileForReading(port.get()), nullptr);
}

}  // namespace
}  // namespace ktr::j
