// The message store on real files in the system root: sizes from the
// setting, the bytes of every record, a reopen as after a restart, the ring,
// and files that are short, damaged or in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/Zt4kmmng/tests/store_test_data.h"
#include "platform/base/byte_order.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

// The path stays in Windows form because MsgStore::Open takes it that way. The tests' own file
// calls pass it through MapWindowsPath first.
constexpr const char* kLogPath = "C:\\KTR\\SvcLog";

// Returns the bytes from offset on, cut at the end of the file, so a short file gives a short
// result and the comparison fails. An offset at or past the end gives an empty result; without
// that check, substr would throw for an offset past the end.
Bytes ReadFile(const char* name, std::size_t offset = 0, std::size_t length = SIZE_MAX) {
  const std::string all = ktr::testing::ReadFile(ktr::MapWindowsPath(std::string(kLogPath) + "\\" + name));
  if (offset >= all.size()) return {};
  const std::string part = all.substr(offset, length);
  return Bytes(part.begin(), part.end());
}

void PatchFile(const char* name, std::size_t offset, const Bytes& bytes) {
  // Opening with both in and out keeps the file's contents and length; out alone would empty it.
  // The patch therefore changes just the given bytes, and the file must already exist.
  std::fstream f(ktr::MapWindowsPath(std::string(kLogPath) + "\\" + name),
                 std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// This overload of file_size throws when the file is missing, so a file that was not made fails
// the test.
std::uintmax_t FileSize(const char* name) {
  return fs::file_size(ktr::MapWindowsPath(std::string(kLogPath) + "\\" + name));
}

// Shared ground for the store tests: one folder, one way to open it, and the step and error that
// the last Open reported.
class Store : public ::testing::Test {
 protected:
  // Open does not make the folder itself: OpenFailuresGiveTheirStep expects an error for one that
  // is missing.
  void SetUp() override { fs::create_directories(ktr::MapWindowsPath(kLogPath)); }
  // The host name "ownhost" matters later: a store that has lost its requester table books its
  // messages under it.
  bool Open(MsgStore& s, DWORD sizeKb) { return s.Open(kLogPath, sizeKb, "ownhost", step_, error_); }
  // The serials of the entries in ring order, oldest first.
  std::vector<DWORD> RingOrder(const MsgStore& s) {
    const StoreHeader h = s.Header();
    const DWORD n = s.Capacity();
    // The header holds the newest entry as a byte offset, and entries are 80 bytes long, so offset
    // 240 means entry 3.
    const DWORD newest = h.newestOffset / 80;
    std::vector<DWORD> out;
    // The walk starts one past the newest entry, where the oldest one is in a full ring, and ends
    // on the newest at k = n. In a ring that is partly filled the unused entries are skipped, so
    // the order still holds.
    for (DWORD k = 1; k <= n; ++k) {
      const MsgIndexEntry e = s.Entry((newest + k) % n);
      if (e.InUse()) out.push_back(e.messageId.serial);
    }
    return out;
  }
  DWORD step_ = 0, error_ = 0;
};

TEST_F(Store, CapacityComesFromTheSetting) {
  struct Case {
    DWORD sizeKb, capacity;
  };
  // A message takes 80 + 1024 + 80 + 160 = 1344 bytes over the four files. 1024 KB is 1048576
  // bytes, and 1048576 / 1344 gives 780; 6 KB gives 4. 87000 KB would give 66285, more than a
  // two-byte record number can hold, and the result is 0 rather than a capped count.
  const Case cases[] = {{1024, 780}, {6, 4}, {2, 1}, {1, 0}, {0, 0}, {86000, 65523}, {87000, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) EXPECT_EQ(StoreCapacity(c.sizeKb), c.capacity) << c.sizeKb;
  const StoreFileSizes sz = StoreSizes(780);
  // The index has a 64-byte header: 64 + 80 * 780 = 62464. The message file has none: 1024 * 780 =
  // 798720. The two tables have 32 bytes each in front of their entries, which gives 62432 and
  // 124832.
  EXPECT_EQ(sz.index, 62464u);
  EXPECT_EQ(sz.info, 798720u);
  EXPECT_EQ(sz.req, 62432u);
  EXPECT_EQ(sz.identity, 124832u);
}

TEST_F(Store, AFreshStoreOfTheDefaultSizeHasItsFilesAndHeader) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 1024)) << step_ << " " << error_;
  EXPECT_TRUE(s.Rebuilt());
  EXPECT_EQ(s.Capacity(), 780u);
  EXPECT_EQ(FileSize(kStoreIndexFile), 62464u);
  EXPECT_EQ(FileSize(kStoreInfoFile), 798720u);
  EXPECT_EQ(FileSize(kStoreReqFile), 62432u);
  EXPECT_EQ(FileSize(kStoreIdentityFile), 124832u);
  // Numbers are little-endian. Offset 8 holds the index file's size (0xF400 = 62464), offset 12
  // the capacity (0x30C = 780) and offset 16 the entry size. Offset 24 is the last entry's offset,
  // 80 * 779 = 0xF370; offset 20 has the same value while the store is empty and goes to 0 with
  // the first message. Offset 28 is the newest entry's offset, offset 36 the message file's size.
  const Bytes header = {'W', 'I', 'N', 'I', 0x44, 0x58, 0x10, 0x30, 0x00, 0xF4, 0x00, 0x00, 0x0C, 0x03, 0, 0,  //
                        80,  0,   0,   0,   0x70, 0xF3, 0,    0,    0x70, 0xF3, 0,    0,    0,    0,    0, 0,  //
                        0,   0,   0,   0,   0x00, 0x30, 0x0C, 0,    0,    4,    0,    0,    0x0C, 0x03, 0, 0,  //
                        0,   0,   0,   0,   0,    0,    0,    0,    0,    4,    0,    0,    0,    0,    0, 0};
  EXPECT_EQ(ReadFile(kStoreIndexFile, 0, 64), header);
  // Record numbers start at 1 and are given to the entries before any message arrives. An unused
  // entry therefore already owns a record, and 0 can count as damage.
  EXPECT_EQ(ReadFile(kStoreIndexFile, 64, 4), (Bytes{0, 0, 1, 0})) << "entry 0 owns record 1";
  EXPECT_EQ(ReadFile(kStoreIndexFile, 64 + 80 * 779, 4), (Bytes{0, 0, 0x0C, 0x03})) << "entry 779 owns record 780";
  const Bytes table = {0, 0, 0, 0, 0x0C, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ReadFile(kStoreReqFile, 0, 12), table);
  EXPECT_EQ(ReadFile(kStoreIdentityFile, 0, 12), table);
  EXPECT_TRUE(RingOrder(s).empty());
}

// The operators' messages are nobody else's to read.
TEST_F(Store, TheStoresFilesAreTheServicesAccountsAlone) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6)) << step_ << " " << error_;
  for (const char* name : {kStoreIndexFile, kStoreInfoFile, kStoreReqFile, kStoreIdentityFile}) {
    const fs::path file = ktr::MapWindowsPath(std::string(kLogPath) + "\\" + name);
    // Masking with perms::all and comparing for equality makes any group, other or execute bit
    // fail the test, not just a missing owner bit.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(Store, AStoredMessageHasTheExactBytesOfItsEntryRecordAndTables) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));
  ClientIdentity id;
  id.present = true;
  id.kind = 1;
  id.guid = UUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  id.name = u"PC-A";
  StoreBlock b = Block(7, kKindWantsAnswer, "SenderHost", 3);
  // The slot word is set with a high byte so that the entry's bytes 16 to 19 show the whole word
  // stored, not just slot 3.
  b.messageId.slotWord = 0x1000003;
  b.routeKind = 2;
  // A value other than 0 goes in, so the check below proves that a successful call sets the error
  // to 0.
  DWORD error = 99;
  ASSERT_TRUE(s.StoreMsg(&id, 0x0A000001, 0x0A000002, b, error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(b.requesterIndex, 0u);

  Bytes entry = {0x81, 2, 1, 0, 0x01, 0, 0, 0x0A, 0x02, 0, 0, 0x0A, 0, 0, 0, 0,
                 0x03, 0, 0, 0x01, 7, 0, 0, 0, 26, 12, 17, 21, 4, 7, 0x02, 0x01};
  // The message data is split: its first 12 bytes go into the index entry at offset 32, and the
  // rest goes into the message file. Whoever rebuilds a message needs both parts.
  const Bytes head(b.data.begin(), b.data.begin() + 12);
  entry.insert(entry.end(), head.begin(), head.end());
  entry.insert(entry.end(), {1, 0, 0, 0});     // identity entry 0 referenced
  entry.insert(entry.end(), 32, 0);            // answer time, reserved, summary (QS word 0)
  ASSERT_EQ(entry.size(), 80u);
  // The files are read while the store is still open, so StoreMsg must have written its bytes by
  // the time it returns, without waiting for Close.
  EXPECT_EQ(ReadFile(kStoreIndexFile, 64, 80), entry);
  EXPECT_EQ(ReadFile(kStoreIndexFile, 20, 12), (Bytes{0, 0, 0, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0}))
      << "no longer empty; entry 0 is the newest";

  Bytes record(4);
  // A record starts with a four-byte count of the data behind it. The count leaves out itself and
  // the 12 bytes kept in the index entry.
  ktr::bytes::PutLe32(record.data(), static_cast<DWORD>(b.data.size() - 12));
  record.insert(record.end(), b.data.begin() + 12, b.data.end());
  EXPECT_EQ(ReadFile(kStoreInfoFile, 0, record.size()), record);
  // The rest of the 1024-byte record must be zero.
  EXPECT_EQ(ReadFile(kStoreInfoFile, record.size(), 1024 - record.size()), Bytes(1024 - record.size(), 0));

  // The leading 1 is the number of messages that refer to this host. The 11 is one more than the
  // ten letters of "SenderHost".
  Bytes req = {1, 0, 11, 0, 0, 0, 0, 0, 'S', 'e', 'n', 'd', 'e', 'r', 'H', 'o', 's', 't'};
  req.resize(80, 0);
  // In both tables the second number of the header is the capacity, 4, and the third is the count
  // of entries in use, now 1.
  EXPECT_EQ(ReadFile(kStoreReqFile, 0, 12), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(ReadFile(kStoreReqFile, 32, 80), req);

  // The first three fields of the GUID are stored little-endian and its last eight bytes in order;
  // the name follows at offset 32 in UTF-16.
  Bytes ident = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3, 4, 5, 6, 7, 8,
                 'P', 0, 'C', 0, '-', 0, 'A', 0};
  ident.resize(160, 0);
  EXPECT_EQ(ReadFile(kStoreIdentityFile, 0, 12), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(ReadFile(kStoreIdentityFile, 32, 160), ident);

  // The same block again (it has reached a session since): nothing changes.
  b.receivedCount = 1;
  ASSERT_TRUE(s.StoreMsg(&id, 0, 0, b, error));
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{7}));

  // The answer: summary from bytes 16 to 31 of the answer record, once.
  Bytes answer(32, 0);
  // Each byte from 16 on equals its own position, so a summary taken from the wrong place would
  // show. The first half stays zero.
  for (int i = 16; i < 32; ++i) answer[i] = static_cast<BYTE>(i);
  ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), b));
  MsgIndexEntry e = s.Entry(0);
  EXPECT_FALSE(e.Pending());
  EXPECT_EQ(Bytes(e.answerSummary.begin(), e.answerSummary.end()), Bytes(answer.begin() + 16, answer.end()));
  EXPECT_NE(e.answerTime[1], 0) << "a month was set";
  Bytes other(32, 0xEE);
  // The second answer also returns true although it changes nothing, so the return value does not
  // tell whether this answer was the one recorded.
  ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(other.data(), 32), b));
  EXPECT_EQ(ReadFile(kStoreIndexFile, 64 + 64, 16), Bytes(answer.begin() + 16, answer.end()))
      << "only the first answer of a block counts, and it is in the file";
}

TEST_F(Store, ReopenKeepsTheMessagesAndClosesThoseStillWaiting) {
  {
    MsgStore s;
    ASSERT_TRUE(Open(s, 6));
    DWORD error = 0;
    StoreBlock answered = Block(1, kKindWantsAnswer);
    StoreBlock waiting = Block(2, kKindWantsAnswer, "senderB");
    StoreBlock notice = Block(3, kKindNotice, "SENDERA");
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 2, answered, error));
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 2, waiting, error));
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 2, notice, error));
    EXPECT_EQ(notice.requesterIndex, 0u) << "the host compares without regard to case";
    EXPECT_EQ(waiting.requesterIndex, 1u);
    Bytes answer(32, 0);
    // Byte 17 of the answer becomes answerSummary[1], the reply code, because the summary starts
    // at byte 16. The reopened store must still show this 1.
    answer[17] = 1;
    ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), answered));
    // A second store cannot open the files while this one has them.
    MsgStore second;
    // Both stores are alive here, so the refusal comes from the first one holding the files. They
    // are released when the block ends, and the Open after it depends on that.
    EXPECT_FALSE(Open(second, 6));
    EXPECT_EQ(step_, 1u);
    EXPECT_EQ(error_, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  MsgStore s;
  ASSERT_TRUE(Open(s, 6)) << step_ << " " << error_;
  EXPECT_FALSE(s.Rebuilt());
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 2, 3}));
  struct Expected {
    DWORD entry;
    BYTE replyCode;
    bool hasTime;
  };
  // Entry 0 keeps its real answer. Entries 1 and 2 were waiting and are closed by the reopen: they
  // get kReplyClosed but no answer time, which tells them apart from an answered message.
  for (const Expected& x : {Expected{0, 1, true}, Expected{1, kReplyClosed, false}, Expected{2, kReplyClosed, false}}) {
    const MsgIndexEntry e = s.Entry(x.entry);
    EXPECT_FALSE(e.Pending()) << x.entry;
    EXPECT_EQ(e.answerSummary[1], x.replyCode) << x.entry;
    EXPECT_EQ(e.answerTime != decltype(e.answerTime){}, x.hasTime) << x.entry;
  }
  EXPECT_EQ(s.ReqHeader().inUse, 2u);
  // Messages 1 and 3 share host entry 0, since "SENDERA" matched it, so the count read back from
  // the file is 2.
  EXPECT_EQ(s.ReqHost(0).refCount, 2u);
  const auto record = s.Record(s.Entry(1).recordNumber);
  // The block is made without "senderB", so the comparison relies on the host not being part of
  // the message data.
  const Bytes data = Block(2, kKindWantsAnswer).data;
  EXPECT_EQ(Bytes(record.begin(), record.end()), Bytes(data.begin() + 12, data.end()));
  // The files must be free before the next store opens them with another size.
  s.Close();

  // Another size empties the store.
  MsgStore bigger;
  ASSERT_TRUE(Open(bigger, 12));
  EXPECT_TRUE(bigger.Rebuilt());
  EXPECT_EQ(bigger.Capacity(), 9u);
  EXPECT_TRUE(RingOrder(bigger).empty());
  EXPECT_EQ(FileSize(kStoreIndexFile), 80u * 9 + 64);
}

// Follows the four entries through two replacements with waiting messages in the way, then a full
// ring, then a reopen. A replacement looks from the oldest entry on for one that no longer waits,
// and moves the waiting ones it passed up by one entry.
TEST_F(Store, TheRingOverwritesTheOldestAnsweredMessageAndNeverOneThatWaits) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));  // four messages
  DWORD error = 0;
  std::vector<StoreBlock> blocks;
  for (DWORD i = 1; i <= 4; ++i) blocks.push_back(Block(i, kKindWantsAnswer, i % 2 ? "hostOdd" : "hostEven"));
  for (auto& b : blocks) ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b, error));
  Bytes answer(32, 0);
  answer[17] = 1;
  // 1 and 2 still wait; 3 and 4 are answered.
  ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), blocks[2]));
  ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), blocks[3]));

  StoreBlock fifth = Block(5, kKindWantsAnswer, "hostNew");
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, fifth, error));
  // Messages 1 to 4 were in entries 0 to 3. Message 3 in entry 2 goes, 2 moves from entry 1 to 2
  // and 1 from entry 0 to 1. Entry 0 is then free for message 5 and becomes the newest.
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 2, 4, 5})) << "3 left, the waiting ones moved up";
  const WORD record3 = 3;
  EXPECT_EQ(s.Entry(0).messageId.serial, 5u);
  EXPECT_EQ(s.Entry(0).recordNumber, record3) << "the new message took the record of the one it replaced";
  EXPECT_EQ(ReadFile(kStoreIndexFile, 64 + 2, 2), (Bytes{3, 0}));
  EXPECT_EQ(s.ReqHost(0).refCount, 1u) << "hostOdd lost message 3";

  StoreBlock sixth = Block(6, kKindWantsAnswer, "hostNew");
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, sixth, error));
  // The oldest is now entry 1. Messages 1 and 2 wait there and in entry 2, so 4 in entry 3 goes.
  // They move to entries 2 and 3, and message 6 takes entry 1.
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 2, 5, 6})) << "4 left";
  EXPECT_EQ(s.ReqHeader().inUse, 3u) << "hostOdd (1), hostEven (2) and hostNew (5, 6)";
  EXPECT_EQ(s.ReqHost(1).refCount, 1u);

  // Every entry waits: nothing is stored.
  StoreBlock seventh = Block(7, kKindWantsAnswer);
  EXPECT_FALSE(s.StoreMsg(nullptr, 1, 1, seventh, error));
  // Failure here carries kStoreFull, while a closed store also returns false but with error 0.
  EXPECT_EQ(error, kStoreFull);
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 2, 5, 6}));

  // A waiting notice whose control block can be reclaimed makes room.
  MsgStore& store = s;
  // The callback would agree to give up message 2, but that one wants an answer, so the store
  // stays full.
  store.SetReclaimNotice([](const MsgIndexEntry& e) { return e.messageId.serial == 2; });
  EXPECT_FALSE(s.StoreMsg(nullptr, 1, 1, seventh, error)) << "2 is no notice";
  s.Close();

  // On disk after a reopen: the same order, nothing waits any more.
  MsgStore again;
  ASSERT_TRUE(Open(again, 6));
  EXPECT_EQ(RingOrder(again), (std::vector<DWORD>{1, 2, 5, 6}));
  EXPECT_EQ(again.ReqHost(0).refCount, 1u) << "the counts released by the messages that left are in the file";
  EXPECT_EQ(again.ReqHost(1).refCount, 1u);
  EXPECT_EQ(again.ReqHost(2).refCount, 2u);
  EXPECT_EQ(again.ReqHeader().inUse, 3u);
  StoreBlock eighth = Block(8, kKindNotice);
  ASSERT_TRUE(again.StoreMsg(nullptr, 1, 1, eighth, error));
  // The reopen closed the messages that waited, so the oldest one, 1, can be replaced at once.
  EXPECT_EQ(RingOrder(again), (std::vector<DWORD>{2, 5, 6, 8}));
}

TEST_F(Store, AMoveRoundTheEndOfTheRingKeepsTheOrder) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));
  DWORD error = 0;
  Bytes answer(32, 0);
  // A failed ASSERT in a lambda leaves just the lambda, and the test goes on after it.
  const auto answered = [&](StoreBlock& b) {
    ASSERT_TRUE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), b));
  };
  std::vector<StoreBlock> b;
  for (DWORD i = 1; i <= 7; ++i) b.push_back(Block(i, kKindWantsAnswer));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b[i], error));
  answered(b[0]);
  // The oldest message is already answered, so nothing has to move: 5 goes into entry 0 and takes
  // over record 1. In the same way 6 goes into entry 1 below.
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b[4], error));  // replaces 1 in place
  answered(b[1]);
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b[5], error));  // replaces 2 in place
  answered(b[4]);
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{3, 4, 5, 6}));
  // 3 and 4 wait at the end of the ring; 5, at its start, is answered.
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b[6], error));
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{3, 4, 6, 7}));
  const std::vector<DWORD> byEntry = {s.Entry(0).messageId.serial, s.Entry(1).messageId.serial,
                                      s.Entry(2).messageId.serial, s.Entry(3).messageId.serial};
  // Before this store the entries held 5, 6, 3, 4 with entry 1 the newest. The search passes 3 and
  // 4 in entries 2 and 3, wraps round and finds 5 in entry 0. So 4 moves from entry 3 to 0, 3 from
  // entry 2 to 3, and 7 takes entry 2 with record 1, which 5 had taken over from 1.
  EXPECT_EQ(byEntry, (std::vector<DWORD>{4, 6, 7, 3}));
  EXPECT_EQ(s.Entry(2).recordNumber, 1u) << "the record of message 5";
  s.Close();
  MsgStore again;
  ASSERT_TRUE(Open(again, 6));
  EXPECT_EQ(RingOrder(again), (std::vector<DWORD>{3, 4, 6, 7})) << "the moved index is in the file";
}

TEST_F(Store, AWaitingNoticeIsTakenWhenItsBlockCanBeReclaimed) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));
  DWORD error = 0;
  std::vector<StoreBlock> blocks = {Block(1, kKindWantsAnswer), Block(2, kKindNotice), Block(3, kKindWantsAnswer),
                                    Block(4, kKindWantsAnswer)};
  for (auto& b : blocks) ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b, error));
  std::vector<DWORD> asked;
  // The callback notes each serial it is asked about and agrees every time. The list then shows
  // that message 1, older but wanting an answer, was passed over without asking.
  s.SetReclaimNotice([&](const MsgIndexEntry& e) {
    asked.push_back(e.messageId.serial);
    return true;
  });
  StoreBlock fifth = Block(5, kKindWantsAnswer);
  ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, fifth, error));
  EXPECT_EQ(asked, (std::vector<DWORD>{2})) << "only the notice is offered for reclaiming";
  // Message 2 leaves entry 1, message 1 moves there from entry 0, and 5 takes entry 0.
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 3, 4, 5}));
}

// Damaged files never leave the service without a store: it is built anew,
// with the messages that can still be read, and the damage is reported.
TEST_F(Store, DamagedFilesAreBuiltAnewAroundWhatCanStillBeRead) {
  // The store is local to the lambda and gives up its files on return. The damage is then done to
  // closed files, as it would be between two runs of the service.
  auto storeThree = [&] {
    MsgStore s;
    ASSERT_TRUE(Open(s, 6));
    DWORD error = 0;
    for (DWORD serial : {1u, 2u, 3u}) {
      StoreBlock b = Block(serial, kKindWantsAnswer, serial == 2 ? "senderB" : "senderA");
      ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, b, error));
    }
  };
  auto path = [](const char* name) { return ktr::MapWindowsPath(std::string(kLogPath) + "\\" + name); };
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<DWORD> kept;  // serials, oldest first
    // No value means that the store must report no damage.
    std::optional<DWORD> step;
  };
  // Damage to the index or message file's length loses every message; damage to a table or to the
  // header's numbers loses none, as entries and records are still there. A bad record number costs
  // one message. In the case of two entries with one record, entry 0 is made to claim record 3,
  // which message 3 owns: message 3 stays and 1 is dropped.
  const Case cases[] = {
      {"nothing damaged", [] {}, {1, 2, 3}, std::nullopt},
      {"index cut short", [&] { fs::resize_file(path("wmsgix"), 100); }, {}, kDamagedIndexFile},
      {"index cut inside its header", [&] { fs::resize_file(path("wmsgix"), 10); }, {}, kDamagedIndexFile},
      {"message file cut short", [&] { fs::resize_file(path("wmsginf"), 1000); }, {}, kDamagedInfoFile},
      {"requester file cut short", [&] { fs::resize_file(path("wmreqinf"), 40); }, {1, 2, 3}, kDamagedRequesterFile},
      {"identity file cut short", [&] { fs::resize_file(path("wmuuid"), 40); }, {1, 2, 3}, kDamagedIdentityFile},
      // (a table made anew from a file longer than it is emptied first)
      {"requester file too long", [&] { fs::resize_file(path("wmreqinf"), 5000); }, {1, 2, 3},
       kDamagedRequesterFile},
      {"identity file too long", [&] { fs::resize_file(path("wmuuid"), 5000); }, {1, 2, 3}, kDamagedIdentityFile},
      {"capacity in the header too large", [] { PatchFile(kStoreIndexFile, 12, {0x00, 0x01, 0, 0}); }, {1, 2, 3},
       kDamagedHeader},
      {"newest offset past the last entry", [] { PatchFile(kStoreIndexFile, 28, {0xF0, 0x10, 0, 0}); }, {1, 2, 3},
       kDamagedHeader},
      {"record number 0 in an entry", [] { PatchFile(kStoreIndexFile, 64 + 2, {0, 0}); }, {2, 3}, kDamagedEntries},
      {"record number past the table", [] { PatchFile(kStoreIndexFile, 64 + 80 + 2, {9, 0}); }, {1, 3},
       kDamagedEntries},
      {"two entries with one record", [] { PatchFile(kStoreIndexFile, 64 + 2, {3, 0}); }, {2, 3}, kDamagedEntries},
      {"an unused entry without a record", [] { PatchFile(kStoreIndexFile, 64 + 80 * 3 + 2, {0, 0}); }, {1, 2, 3},
       kDamagedEntries},
      {"an empty identity file is made anew", [&] { fs::resize_file(path("wmuuid"), 0); }, {1, 2, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so nothing left by the case before can change the
    // result.
    fs::remove_all(ktr::MapWindowsPath(kLogPath));
    fs::create_directories(ktr::MapWindowsPath(kLogPath));
    storeThree();
    c.damage();
    MsgStore s;
    ASSERT_TRUE(Open(s, 6)) << c.what << ": " << step_ << " " << error_;
    // This is an ASSERT because the lines below read the damage whenever a step is expected.
    ASSERT_EQ(s.Damage().has_value(), c.step.has_value()) << c.what;
    if (c.step) {
      EXPECT_EQ(s.Damage()->step, *c.step) << c.what;
      EXPECT_EQ(s.Damage()->error, static_cast<DWORD>(ERROR_INVALID_DATA)) << c.what;
    }
    EXPECT_EQ(RingOrder(s), c.kept) << c.what;
    // Whatever was cut or lengthened, all four files must have their full size for four messages
    // again: 384, 4096, 352 and 672 bytes.
    EXPECT_EQ(FileSize(kStoreIndexFile), 64u + 80 * 4) << c.what;
    EXPECT_EQ(FileSize(kStoreInfoFile), 1024u * 4) << c.what;
    EXPECT_EQ(FileSize(kStoreReqFile), 32u + 80 * 4) << c.what;
    EXPECT_EQ(FileSize(kStoreIdentityFile), 32u + 160 * 4) << c.what;
    // What is kept reads as it was stored, and the requester counts are those of what is kept.
    DWORD refs = 0;
    for (DWORD i = 0; i < 4; ++i) refs += s.ReqHost(i).refCount;
    // Each kept message refers to one host entry, so the counts must add up to the number kept. A
    // dropped message that still counted would hold its host entry in use.
    EXPECT_EQ(refs, c.kept.size()) << c.what;
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      // The kept messages are expected without gaps from entry 0 on, oldest first, even when the
      // one lost was in the middle.
      const MsgIndexEntry e = s.Entry(static_cast<DWORD>(k));
      EXPECT_EQ(e.messageId.serial, c.kept[k]) << c.what;
      const Bytes data = Block(c.kept[k], kKindWantsAnswer).data;
      const auto record = s.Record(e.recordNumber);
      EXPECT_EQ(Bytes(record.begin(), record.end()), Bytes(data.begin() + 12, data.end())) << c.what;
    }
    // Every record once, and the ring goes on from what is kept.
    std::vector<WORD> records;
    for (DWORD i = 0; i < 4; ++i) records.push_back(s.Entry(i).recordNumber);
    std::sort(records.begin(), records.end());
    // A record owned by two entries would let one message overwrite another's data, and a record
    // owned by none would be lost room. The numbers must therefore be 1 to 4, each once, unused
    // entries included.
    EXPECT_EQ(records, (std::vector<WORD>{1, 2, 3, 4})) << c.what;
    StoreBlock next = Block(9, kKindNotice);
    DWORD error = 0;
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, next, error)) << c.what;
    // At most three messages were kept in four entries, so message 9 finds a free one and pushes
    // nothing out.
    std::vector<DWORD> after = c.kept;
    after.push_back(9);
    EXPECT_EQ(RingOrder(s), after) << c.what;
    s.Close();
    MsgStore again;
    ASSERT_TRUE(Open(again, 6)) << c.what;
    // The damage is reported by the Open that found it and not again, since the files were put
    // right on disk.
    EXPECT_FALSE(again.Damage()) << c.what << ": the store built anew is whole";
    EXPECT_EQ(RingOrder(again), after) << c.what;
  }
}

TEST_F(Store, OpenFailuresGiveTheirStep) {
  MsgStore s;
  EXPECT_FALSE(Open(s, 1)) << "a setting too small for one message";
  // With 1 KB the capacity is 0 and Open fails at step 20. Step 1 is also what a file in use
  // gives, so there the error code tells the two apart.
  EXPECT_EQ(step_, 20u);
  EXPECT_FALSE(s.Open("C:\\KTR\\NoSuchFolder", 6, "own", step_, error_));
  EXPECT_EQ(step_, 1u);
  EXPECT_EQ(error_, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  StoreBlock b = Block(1, 0);
  DWORD error = 5;
  EXPECT_FALSE(s.StoreMsg(nullptr, 0, 0, b, error)) << "a closed store stores nothing";
  EXPECT_EQ(error, 0u);
  Bytes answer(32, 0);
  EXPECT_FALSE(s.StoreMsgAnswered(std::span<const BYTE, 32>(answer.data(), 32), b));
}

TEST_F(Store, TheSlotsHostStandsInForAnEmptyHostAndLongDataIsCut) {
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));
  std::vector<DWORD> askedSlots;
  s.SetSlotHostName([&](DWORD slot) {
    askedSlots.push_back(slot);
    return std::string("slothost");
  });
  StoreBlock b = Block(1, kKindWantsAnswer, "", 0x2000005);
  b.data.resize(1500, 0x41);
  DWORD error = 0;
  ASSERT_TRUE(s.StoreMsg(nullptr, 0, 0, b, error));
  // The callback is given slot 5, without the high byte of 0x2000005, and is asked once.
  EXPECT_EQ(askedSlots, (std::vector<DWORD>{5}));
  EXPECT_EQ(s.ReqHost(0).name, "slothost");
  // Of the 1500 bytes, 12 go to the index entry and 1488 are left for the record. A record has
  // 1024 bytes, 4 of them for the count, so 1020 fit (0x3FC).
  EXPECT_EQ(ReadFile(kStoreInfoFile, 0, 4), (Bytes{0xFC, 0x03, 0, 0})) << "1,020 bytes kept of 1,488";
  EXPECT_EQ(s.Record(1).size(), 1020u);
}

// A store made before the requester table existed (no wmreqinf yet): its
// notices get their printer name and every message counts as sent from this
// host.
TEST_F(Store, AStoreWithoutItsRequesterTableIsGivenOne) {
  {
    MsgStore s;
    ASSERT_TRUE(Open(s, 6));
    DWORD error = 0;
    StoreBlock message = Block(1, kKindWantsAnswer, "senderA");
    StoreBlock notice = Block(2, kKindNotice, "senderB");
    notice.data = MessageData(kKindNotice, 102, u"用紙切れ\nプリンタ名：PRN-7");
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, message, error));
    ASSERT_TRUE(s.StoreMsg(nullptr, 1, 1, notice, error));
  }
  // A requester file of length 0 stands for one that has just been created. It is filled without a
  // damage report, whereas a file cut to 40 bytes is reported.
  fs::resize_file(ktr::MapWindowsPath(std::string(kLogPath) + "\\wmreqinf"), 0);
  MsgStore s;
  ASSERT_TRUE(Open(s, 6));
  EXPECT_FALSE(s.Damage());
  EXPECT_EQ(RingOrder(s), (std::vector<DWORD>{1, 2}));
  EXPECT_EQ(s.ReqHeader().inUse, 1u);
  EXPECT_EQ(s.ReqHost(0).name, "ownhost");
  EXPECT_EQ(s.ReqHost(0).refCount, 2u);
  // The notice pointed to host entry 1, for "senderB". The new table has just one entry, so the
  // index in the message must be set back to 0 as well.
  EXPECT_EQ(s.Entry(1).requesterIndex, 0u);
  const std::size_t noticeData = MessageData(kKindNotice, 102, u"用紙切れ\nプリンタ名：PRN-7").size() - 12;
  // The length is taken from the block's data less the 12 bytes in the index entry. The notice
  // grows by 114 bytes; the message that wants an answer, checked next, keeps its length.
  EXPECT_EQ(s.Record(s.Entry(1).recordNumber).size(), noticeData + 114) << "the notice has its printer name";
  EXPECT_EQ(s.Record(s.Entry(0).recordNumber).size(), Block(1, kKindWantsAnswer).data.size() - 12);
}

TEST(StoreRecovery, APrinterNameIsTakenFromTheMessageText) {
  std::array<BYTE, kMsgRecordSize> record{};
  Bytes items;
  PutText(items, kItemProduct, 0, u"Q");
  PutText(items, kItemText, 0, u"用紙切れ\nプリンタ名：PRN-7\n続き");
  Bytes main = {0x01, 0, 0, 0};
  // This length leaves out the first two bytes of the part: the part is 16 bytes plus the items,
  // and 14 plus the items is written.
  ktr::bytes::PutLe16(main.data() + 2, static_cast<WORD>(14 + items.size()));
  main.insert(main.end(), 12, 0);
  main.insert(main.end(), items.begin(), items.end());
  ktr::bytes::PutLe32(record.data(), static_cast<DWORD>(main.size()));
  std::copy(main.begin(), main.end(), record.begin() + 4);
  ASSERT_TRUE(AddPrinterNameItem(record));
  // The new part starts right behind the old data: 4 bytes of count plus the length of the main
  // part.
  const std::size_t at = 4 + main.size();
  EXPECT_EQ(ktr::bytes::GetLe32(record.data()), main.size() + 114);
  // The added part is 114 bytes and gives 112 as its length, again without its first two bytes.
  // Its item at offset 44 follows the same rule: 4 bytes and 33 characters of two bytes are 70,
  // and 68 is written. 44 + 70 makes up the 114.
  EXPECT_EQ(Bytes(record.begin() + at, record.begin() + at + 4), (Bytes{2, 0, 112, 0}));
  EXPECT_EQ(Bytes(record.begin() + at + 44, record.begin() + at + 48), (Bytes{0xD7, 1, 68, 0}));
  std::u16string name;
  for (int i = 0; i < 33; ++i) name.push_back(static_cast<char16_t>(ktr::bytes::GetLe16(record.data() + at + 48 + 2 * i)));
  // The name ends at the line break, so the text after it is left out. It is filled up to 32
  // characters with ideographic spaces and closed by a zero.
  EXPECT_EQ(name, u"PRN-7" + std::u16string(27, u'\u3000') + std::u16string(1, u'\0'));

  // No room for the 114 bytes: the record stays as it is.
  std::array<BYTE, kMsgRecordSize> full{};
  // 1000 + 114 is 1114, more than the 1020 bytes a record holds behind its count.
  ktr::bytes::PutLe32(full.data(), 1000);
  EXPECT_FALSE(AddPrinterNameItem(full));
  EXPECT_EQ(ktr::bytes::GetLe32(full.data()), 1000u);
}

}  // namespace
}  // namespace zt4k
