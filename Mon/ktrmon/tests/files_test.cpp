// The J kind's write-size log and dump file: the runs of WritePort sizes,
// the dump's bytes, its owner-only files, and the failures that leave no
// partial dump behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/j_files.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;
using namespace ktr::mon::testing;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

class JPort : public ConnPort {
 public:
  // The monitor's working folder, as the monitor makes it when it starts.
  JPort() : ConnPort(ConnPortOptions{&TheJKindEngine()}) { fs::create_directories(Log().parent_path()); }
  SendControl& Send() { return JobOf(get()).Send; }
  fs::path Dump() { return ktr::MapWindowsPath(DumpFilePath(get())); }
  fs::path Log() { return ktr::MapWindowsPath(LogFilePath(get())); }
  Bytes DumpBytes() {
    const std::string text = ktr::testing::ReadFile(Dump());
    return Bytes(text.begin(), text.end());
  }
  void Call(std::size_t size) {
    const Bytes data(size, 0x41);
    ASSERT_EQ(JWriteLog(get(), Send(), nullptr, data, 1), 1);
  }
};

void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Le16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
Bytes Head(std::uint64_t logSize) {
  Bytes b;
  Le32(b, 0x00004010);
  Le32(b, static_cast<std::uint32_t>(logSize));
  Le32(b, static_cast<std::uint32_t>(logSize >> 32));
  return b;
}
void Entry(Bytes& b, std::uint32_t size, std::uint16_t count) {
  Le32(b, size);
  Le16(b, count);
}

class JFilesTest : public ConnTest {};

TEST_F(JFilesTest, RunsOfWritePortSizesAreLoggedAndDumpedWithTheCurrentData) {
  JPort port;
  for (std::size_t n : {4096, 4096, 4096}) port.Call(n);
  EXPECT_EQ(port.Send().LogFill, 0u);
  port.Call(100);
  // The run of three ends with the fourth call.
  ASSERT_EQ(port.Send().LogFill, 6u);
  EXPECT_EQ(Bytes(port.Send().LogBuffer.begin(), port.Send().LogBuffer.begin() + 6), (Bytes{0, 0x10, 0, 0, 3, 0}));

  // The parser failed on the fourth call's data: the dump holds the log and
  // that call's data (there is no record file).
  const Bytes current = {0xF1, 0x00, 0x07, 0xEE};
  ASSERT_EQ(JWriteLog(port.get(), port.Send(), nullptr, current, 2), 1);
  Bytes expected = Head(12);
  Entry(expected, 4096, 3);
  Entry(expected, 100, 1);
  expected.insert(expected.end(), current.begin(), current.end());
  EXPECT_EQ(port.DumpBytes(), expected);
  // The log went into the dump; the temporary file is gone until the next flush.
  EXPECT_FALSE(fs::exists(port.Log()));
  EXPECT_EQ(port.Send().LogFill, 0u);
}

TEST_F(JFilesTest, ADumpAfterTheFirstCallHoldsOneEntryAndWithoutRecordFileUseNoData) {
  JPort port;
  const Bytes data = {1, 2, 3, 4, 5};
  ASSERT_EQ(JWriteLog(port.get(), port.Send(), nullptr, data, 1), 1);
  ASSERT_EQ(JWriteLog(port.get(), port.Send(), nullptr, data, 2), 1);
  Bytes expected = Head(6);
  Entry(expected, 5, 1);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(port.DumpBytes(), expected);

  // A job whose record file was given up dumps the header and the log only.
  JPort given;
  given.MarkRecordFileGivenUpByTheKind();
  ASSERT_EQ(JWriteLog(given.get(), given.Send(), nullptr, data, 1), 1);
  ASSERT_EQ(JWriteLog(given.get(), given.Send(), nullptr, data, 3), 1);
  Bytes head = Head(6);
  Entry(head, 5, 1);
  EXPECT_EQ(given.DumpBytes(), head);
}

TEST_F(JFilesTest, ARunEndsAt65535CallsAndAFullBufferGoesToTheTemporaryFile) {
  JPort port;
  for (int i = 0; i < 70000; ++i) port.Call(7);
  // One full run is in the buffer; the rest of the calls make the current run.
  EXPECT_EQ(port.Send().LogFill, 6u);
  EXPECT_EQ(port.Send().LogCount, 70000u - 65535u);
  // 700 runs of alternating sizes fill the buffer (682 entries) and spill.
  for (int i = 0; i < 700; ++i) port.Call(i % 2 ? 9 : 8);
  EXPECT_TRUE(fs::exists(port.Log()));
  const Bytes record = {9, 9, 9};
  ASSERT_EQ(JWriteLog(port.get(), port.Send(), nullptr, record, 2), 1);
  const Bytes dump = port.DumpBytes();
  // 702 entries: {7, 65535}, {7, 4465}, then the 700 runs of one call.
  ASSERT_EQ(dump.size(), 12u + 702 * 6 + record.size());
  Bytes first;
  Entry(first, 7, 65535);
  Entry(first, 7, 4465);
  Entry(first, 8, 1);
  EXPECT_EQ(Bytes(dump.begin(), dump.begin() + 12), Head(702 * 6));
  EXPECT_EQ(Bytes(dump.begin() + 12, dump.begin() + 30), first);
  EXPECT_EQ(Bytes(dump.end() - 3, dump.end()), record);
}

TEST_F(JFilesTest, WithARecordFileTheDumpHoldsItWholeAndTheFilesAreTheMonitorsAlone) {
  JPort port;
  const fs::path recPath = ktr::SystemRoot() / "j.rec";
  ktr::SharedFile rec;
  ASSERT_EQ(rec.Open(recPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), ERROR_SUCCESS);
  Bytes content(10000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  DWORD written = 0;
  ASSERT_EQ(rec.Write(std::as_bytes(std::span(content)), written), ERROR_SUCCESS);
  for (int i = 0; i < 700; ++i) port.Call(i % 2 ? 1 : 2);  // the temporary file exists
  struct stat st {};
  ASSERT_EQ(::stat(port.Log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(JWriteLog(port.get(), port.Send(), &rec, Bytes{1}, 2), 1);
  const Bytes dump = port.DumpBytes();
  ASSERT_GE(dump.size(), content.size());
  EXPECT_EQ(Bytes(dump.end() - static_cast<std::ptrdiff_t>(content.size()), dump.end()), content);
  ASSERT_EQ(::stat(port.Dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record file's pointer is left at its end.
  ULONGLONG pos = 0;
  ASSERT_EQ(rec.Seek(0, FILE_CURRENT, &pos), ERROR_SUCCESS);
  EXPECT_EQ(pos, content.size());
}

TEST_F(JFilesTest, AFullDiskTurnsLoggingOffWithItsEventAndLeavesNoPartialDump) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  JPort port;
  for (int i = 0; i < 700; ++i) port.Call(i % 2 ? 1 : 2);
  ASSERT_EQ(port.Send().LogState, LogFileState::Open);
  // The disk of the temporary file is full from now on.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, port.Send().LogFile->Descriptor()), 0);
  ::close(full);
  MarkEvents();
  for (int i = 0; i < 700; ++i) JWriteLog(port.get(), port.Send(), nullptr, Bytes(i % 2 ? 1 : 2), 1);
  EXPECT_EQ(port.Send().LogState, LogFileState::Off);
  EXPECT_STREQ(port.Send().LogError.data(), "2W");
  const auto events = EventsOf(kEvent1001);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_GE(events[0].Data.size(), 16u);
  EXPECT_EQ(std::string(events[0].Data.begin() + 8, events[0].Data.begin() + 11), "D2W");
  std::uint32_t error = 0;
  std::memcpy(&error, events[0].Data.data() + 12, 4);
  EXPECT_EQ(error, 112u);
  // Logging is off for the job: no dump follows, the temporary file is gone.
  EXPECT_EQ(JWriteLog(port.get(), port.Send(), nullptr, Bytes{1}, 2), 0);
  EXPECT_FALSE(fs::exists(port.Dump()));
  EXPECT_FALSE(fs::exists(port.Log()));

  // A record file that cannot be read back: the dump is not left half-written.
  JPort other;
  const fs::path recPath = ktr::SystemRoot() / "w.rec";
  ktr::SharedFile writeOnly;
  ASSERT_EQ(writeOnly.Open(recPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS), ERROR_SUCCESS);
  other.Call(3);
  MarkEvents();
  EXPECT_EQ(JWriteLog(other.get(), other.Send(), &writeOnly, Bytes{1}, 2), 0);
  EXPECT_FALSE(fs::exists(other.Dump()));
  const auto readFailed = EventsOf(kEvent1001);
  ASSERT_EQ(readFailed.size(), 1u);
  ASSERT_GE(readFailed[0].Data.size(), 16u);
  EXPECT_EQ(std::string(readFailed[0].Data.begin() + 8, readFailed[0].Data.begin() + 11), "D4R");
  // Logging is off for the rest of that job too: nothing is logged, no
  // later dump is tried, and so no second event.
  EXPECT_EQ(other.Send().LogState, LogFileState::Off);
  EXPECT_EQ(JWriteLog(other.get(), other.Send(), nullptr, Bytes{1}, 1), 0);
  EXPECT_EQ(JWriteLog(other.get(), other.Send(), nullptr, Bytes{1}, 2), 0);
  EXPECT_FALSE(fs::exists(other.Dump()));
  EXPECT_EQ(EventsOf(kEvent1001).size(), 1u);
}

}  // namespace
}  // namespace ktr::j
