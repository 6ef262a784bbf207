/*
 * Tests mailslots through the reader and writer classes, which return error codes, and through the
 * HANDLE functions, which return a BOOL and set the last error. A reader has to create the name
 * before a writer can open it, and messages then come out whole, in order and with their sender.
 * Asking for the slot's state takes messages from the socket into a queue in the reader, so
 * several tests read both with and without asking first. Writers in other processes are
 * ktr_ipc_child, whose exit code is its result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/ipc/mailslot.h"
#include "platform/ipc/tests/child.h"
#include "platform/ipc/tests/message_pattern.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using ktr::MailslotReader;
using ktr::MailslotMessage;
using ktr::MailslotWriter;
using namespace ktr::testing;

namespace {

// Shared by many of the tests. Those that open it as a HANDLE close it themselves, since a handle
// has no destructor to free the name at the end of the test.
const std::string kSlot = "\\\\.\\mailslot\\Quillstream\\ZT4K\\Service";

// Views the caller's characters without copying them, so the string has to live until the call
// that takes the span returns.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A folder that cannot be opened counts as empty. For /proc/self/fd the count includes the
// descriptor the iteration itself holds; it is in each count alike, so differences between counts
// are exact.
size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(Mailslot, OpeningAMissingNameGivesNotFoundAndCreatesNothing) {
  const fs::path dir = ktr::RuntimeDir() / "mailslot";
  // The mailslot folder may not exist yet, which gives 0. What counts is that the failed opens
  // leave the number as it was.
  const size_t before = FilesIn(dir);
  MailslotWriter w;
  EXPECT_EQ(w.Open(kSlot), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(w.Valid());
  EXPECT_EQ(RunChild({"slot-write", kSlot, "a", "1"}), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FilesIn(dir), before);
  SetLastError(0);
  EXPECT_EQ(OpenMailslotForWrite(kSlot), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Nothing was brought into being: the name is free for its creator.
  MailslotReader r;
  // Succeeds just when no reader holds the name, so a failed open cannot have claimed it.
  EXPECT_EQ(r.Create(kSlot, 0, 0), ERROR_SUCCESS);
}

TEST(Mailslot, NamesAreCaseInsensitiveAndMustBeMailslotPaths) {
  MailslotReader r;
  ASSERT_EQ(r.Create("\\\\.\\mailslot\\Ktr\\Msg\\Reply", 0, 0), ERROR_SUCCESS);
  MailslotWriter w;
  ASSERT_EQ(w.Open("\\\\.\\MAILSLOT\\ktr\\MSG\\reply"), ERROR_SUCCESS);
  ASSERT_EQ(w.Write(Bytes("hi")), ERROR_SUCCESS);
  EXPECT_EQ(r.Info().messageCount, 1u);

  // Two-byte characters are not letters: "\x83\x41" and "\x83\x61" differ.
  MailslotReader katakana;
  ASSERT_EQ(katakana.Create("\\\\.\\mailslot\\\x83\x41", 0, 0), ERROR_SUCCESS);
  // 0x41 and 0x61 are "A" and "a" as single bytes. Lowering the name byte by byte would turn the
  // first name into the second, and this open would wrongly succeed.
  EXPECT_EQ(MailslotWriter().Open("\\\\.\\mailslot\\\x83\x61"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(MailslotWriter().Open("\\\\.\\MailSlot\\\x83\x41"), ERROR_SUCCESS);

  // In turn: nothing at all, the prefix with no name after it, another kind of object, the prefix
  // without its leading "\\.\", and a slot on another machine. Reader and writer must agree on
  // each.
  for (const char* bad : {"", "\\\\.\\mailslot\\", "\\\\.\\pipe\\x", "mailslot\\x", "\\\\server\\mailslot\\x"}) {
    MailslotReader other;
    EXPECT_EQ(other.Create(bad, 0, 0), ERROR_INVALID_NAME) << bad;
    EXPECT_EQ(MailslotWriter().Open(bad), ERROR_INVALID_NAME) << bad;
  }
  // A long path still works, beyond what a socket address holds.
  const std::string longName = "\\\\.\\mailslot\\" + std::string(150, 'q') + "\\" + std::string(40, 'z');
  // The name has 13 + 150 + 1 + 40 = 204 characters, against the 108 bytes a socket address has
  // for its path.
  MailslotReader longSlot;
  ASSERT_EQ(longSlot.Create(longName, 0, 0), ERROR_SUCCESS);
  MailslotWriter longWriter;
  ASSERT_EQ(longWriter.Open(longName), ERROR_SUCCESS);
  EXPECT_EQ(longWriter.Write(Bytes("long")), ERROR_SUCCESS);
  EXPECT_EQ(longSlot.Info().nextSize, 4u);
}

TEST(Mailslot, WorksUnderARootDeeperThanASocketAddress) {
  ktr::testing::DeepRoot deep;
  // Makes sure that the folder alone is already too long for a socket address, or the test would
  // prove nothing.
  ASSERT_GT((ktr::SystemRoot() / "run" / "mailslot").string().size(), 108u);
  MailslotReader r;
  ASSERT_EQ(r.Create("\\\\.\\mailslot\\ktr\\deep", 0, 0), ERROR_SUCCESS);
  MailslotWriter w;
  ASSERT_EQ(w.Open("\\\\.\\mailslot\\ktr\\deep"), ERROR_SUCCESS);
  ASSERT_EQ(w.Write(Bytes("deep")), ERROR_SUCCESS);
  MailslotMessage m;
  ASSERT_EQ(r.Read(m), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size()), "deep");
  EXPECT_EQ(m.sender.processId, static_cast<DWORD>(::getpid()));
  r.Close();
  // The name must go on close under a deep root too, where the path cannot be used directly as an
  // address.
  EXPECT_EQ(MailslotWriter().Open("\\\\.\\mailslot\\ktr\\deep"), ERROR_FILE_NOT_FOUND);
}

TEST(Mailslot, AnEmptySlotTimesOutWithSemTimeoutAndTheTimeOutCanChange) {
  HANDLE slot = CreateMailslot(kSlot, 0, 0, false);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[64];
  // Starts at a value no read here gives, so the 0 expected below shows that a failed read sets
  // the count.
  DWORD read = 99;
  // A wait of no time and one of 30 ms must end in the same error; the second pass also proves
  // that the time-out can be changed on an open slot.
  for (DWORD timeout : {0u, 30u}) {
    ASSERT_TRUE(SetMailslotInfo(slot, timeout));
    DWORD current = 0;
    // Null pointers stand for the values the caller does not ask for.
    ASSERT_TRUE(GetMailslotInfo(slot, nullptr, nullptr, nullptr, &current));
    EXPECT_EQ(current, timeout);
    SetLastError(0);
    EXPECT_FALSE(ReadMailslot(slot, buffer, sizeof buffer, &read));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << timeout;
    EXPECT_EQ(read, 0u);
  }
  EXPECT_TRUE(CloseMailslot(slot));
}

TEST(Mailslot, AWaitingReadWakesForAMessage) {
  MailslotReader r;
  ASSERT_EQ(r.Create(kSlot, 0, MAILSLOT_WAIT_FOREVER), ERROR_SUCCESS);
  EXPECT_EQ(r.Info().readTimeout, MAILSLOT_WAIT_FOREVER);
  // Started after the create, as the child would otherwise find no name and exit with an error,
  // leaving the read below to wait forever.
  ktr::Process writer = StartChild({"slot-write", kSlot, "late", "1"});
  ktr::MailslotMessage m;
  ASSERT_EQ(r.Read(m), ERROR_SUCCESS);
  EXPECT_EQ(m.data, PatternMessage("late", 0));
  // The id is the child's, so it tells which process wrote and not merely which one reads.
  EXPECT_EQ(m.sender.processId, writer.Id());
  ASSERT_EQ(writer.Wait(kWaitBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(writer.ExitCode(), 0u);
}

// A reader waiting in Read gets every message, in order, while another
// thread asks for the mailslot's state all the while: a message taken aside
// for the count never stays behind a reader that waits on the socket.
TEST(Mailslot, AWaitingReaderGetsEveryMessageInOrderWhileAnotherThreadAsksForItsState) {
  MailslotReader r;
  // A bounded wait, so that a message left behind fails the test with a time-out instead of
  // hanging it.
  ASSERT_EQ(r.Create(kSlot, 0, kWaitBoundMs), ERROR_SUCCESS);
  constexpr int kCount = 300;
  // Shared by all three threads: it ends the asker's loop and, when the reader gives up early, the
  // writer's as well.
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done) (void)r.Info();
  });
  std::thread writer([&] {
    MailslotWriter w;
    if (w.Open(kSlot) != ERROR_SUCCESS) return;
    for (int i = 0; i < kCount && !done; ++i) EXPECT_EQ(w.Write(PatternMessage("i", i)), ERROR_SUCCESS) << i;
  });
  for (int i = 0; i < kCount; ++i) {
    MailslotMessage m;
    const DWORD rc = r.Read(m);
    // Records the failure and breaks, where an ASSERT would return from the test with both threads
    // still joinable, and their destructors would then end the process.
    if (rc != ERROR_SUCCESS) {
      ADD_FAILURE() << "message " << i << ": " << rc;
      break;
    }
    if (m.data != PatternMessage("i", i)) {
      ADD_FAILURE() << "message " << i << " out of order";
      break;
    }
  }
  // Has to come before the joins: the asker has no other end.
  done = true;
  asker.join();
  writer.join();
}

TEST(Mailslot, ASmallBufferGivesInsufficientBufferAndKeepsTheMessage) {
  HANDLE slot = CreateMailslot(kSlot, 0, 0, false);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  HANDLE w = OpenMailslotForWrite(kSlot);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  // 17 bytes against a buffer of 16: one byte short is enough for the refusal.
  const std::string first(17, 'x'), second = "second";
  DWORD written = 0;
  ASSERT_TRUE(WriteMailslot(w, first.data(), static_cast<DWORD>(first.size()), &written));
  EXPECT_EQ(written, first.size());
  ASSERT_TRUE(WriteMailslot(w, second.data(), static_cast<DWORD>(second.size()), &written));

  char small[16];
  DWORD read = 5;
  SetLastError(0);
  EXPECT_FALSE(ReadMailslot(slot, small, sizeof small, &read));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(read, 0u);
  DWORD maxSize = 1, next = 0, count = 0;
  // Created with 0, so the maximum reads back as 0, for no limit of its own. The refused read took
  // nothing: both messages are counted and the next one still has 17 bytes.
  ASSERT_TRUE(GetMailslotInfo(slot, &maxSize, &next, &count, nullptr));
  EXPECT_EQ(maxSize, 0u);
  EXPECT_EQ(next, 17u);
  EXPECT_EQ(count, 2u);

  char big[17];
  ASSERT_TRUE(ReadMailslot(slot, big, sizeof big, &read));
  EXPECT_EQ(std::string(big, read), first);
  // The second message fits the small buffer, so the read that succeeds here also shows that the
  // refusal did not disturb the order.
  ASSERT_TRUE(ReadMailslot(slot, small, sizeof small, &read));
  EXPECT_EQ(std::string(small, read), second);
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  // An empty message has size 0, so an empty slot needs a value of its own to be told apart from
  // it.
  EXPECT_EQ(next, MAILSLOT_NO_MESSAGE);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(CloseMailslot(w));
  EXPECT_TRUE(CloseMailslot(slot));
}

// An empty message is a message: counted, and read as empty whether the
// reader takes it from the queue (where it waits once the state was asked)
// or from the socket, into a buffer, into none, or whole.
TEST(Mailslot, AnEmptyMessageIsReadAsEmpty) {
  HANDLE slot = CreateMailslot(kSlot, 0, 0, false);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  HANDLE w = OpenMailslotForWrite(kSlot);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD written = 7;
  ASSERT_TRUE(WriteMailslot(w, nullptr, 0, &written));
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(WriteMailslot(w, "after", 5, &written));
  ASSERT_TRUE(WriteMailslot(w, nullptr, 0, &written));
  DWORD next = 1, count = 0;
  // Asking the state moves all three messages to the queue, so the next three reads are served
  // from there. A next size of 0 with a count of 3 means that an empty message is first.
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(count, 3u);
  char buf[16];
  DWORD read = 9;
  ASSERT_TRUE(ReadMailslot(slot, nullptr, 0, &read));  // queued, into no buffer
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(ReadMailslot(slot, buf, sizeof buf, &read));
  EXPECT_EQ(std::string(buf, read), "after");
  read = 9;
  ASSERT_TRUE(ReadMailslot(slot, buf, sizeof buf, &read));  // queued, into a buffer
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(WriteMailslot(w, nullptr, 0, &written));
  read = 9;
  ASSERT_TRUE(ReadMailslot(slot, buf, sizeof buf, &read));  // from the socket (or the queue)
  EXPECT_EQ(read, 0u);
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(CloseMailslot(w));
  EXPECT_TRUE(CloseMailslot(slot));

  MailslotReader reader;
  ASSERT_EQ(reader.Create(kSlot, 0, 0), 0u);
  MailslotWriter writer;
  ASSERT_EQ(writer.Open(kSlot), 0u);
  // The first pass reads without asking the state and the second asks first, so both ways to a
  // whole-message read are taken.
  for (bool queued : {false, true}) {
    ASSERT_EQ(writer.Write({}), 0u);
    if (queued) {
      EXPECT_EQ(reader.Info().messageCount, 1u);
    }
    MailslotMessage whole;
    // Filled beforehand, so that a read which left the old contents alone would show three bytes
    // instead of none.
    whole.data.resize(3);
    ASSERT_EQ(reader.Read(whole), 0u) << queued;
    EXPECT_TRUE(whole.data.empty());
  }
}

// A mailslot costs its reader no thread of its own: one thread of the
// process serves them all while their readers are away, and each holds two
// descriptors (its socket and its creator's lock). Messages that come while
// nobody reads still find room, many more than the kernel holds for one
// socket, in every mailslot.
TEST(Mailslot, ReadersShareOneDrainerAndHoldTwoDescriptorsEach) {
  MailslotReader first;  // the drainer starts with the first mailslot of the process
  ASSERT_EQ(first.Create(kSlot, 0, 0), 0u);
  // Counted after the first slot exists, so the shared thread and that slot's descriptors are part
  // of the baseline.
  const auto threads = FilesIn("/proc/self/task");
  const auto fds = FilesIn("/proc/self/fd");
  constexpr int kSlots = 40;
  constexpr int kMessages = 200;
  std::vector<MailslotReader> readers(kSlots);
  std::vector<MailslotWriter> writers(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    const std::string name = kSlot + std::to_string(i);
    ASSERT_EQ(readers[i].Create(name, 0, 0), 0u);
    ASSERT_EQ(writers[i].Open(name), 0u);
  }
  EXPECT_EQ(FilesIn("/proc/self/task"), threads);
  // 40 slots add 40 * 2 descriptors for readers and 40 for writers, 120 in all, and no thread.
  EXPECT_EQ(FilesIn("/proc/self/fd"), fds + 3 * kSlots) << "two for each reader, one for each writer";
  // Writes one message to each slot in turn, 40 * 200 = 8000 in all, before anything is read, so
  // all slots fill side by side and not one after another.
  for (int m = 0; m < kMessages; ++m) {
    for (int i = 0; i < kSlots; ++i) {
      const std::string text = std::to_string(i) + ":" + std::to_string(m);
      ASSERT_EQ(writers[i].Write(Bytes(text)), 0u) << text;
    }
  }
  for (int i = 0; i < kSlots; ++i) {
    for (int m = 0; m < kMessages; ++m) {
      // The longest text is "39:199", six bytes, so 32 are ample.
      std::byte buf[32];
      DWORD got = 0;
      ASSERT_EQ(readers[i].Read(buf, got), 0u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got), std::to_string(i) + ":" + std::to_string(m));
    }
    EXPECT_EQ(readers[i].Info().messageCount, 0u);
  }
  // Destroying the objects has to give back all 120 descriptors; `first` stays open and is in the
  // baseline.
  readers.clear();
  writers.clear();
  EXPECT_EQ(FilesIn("/proc/self/fd"), fds);
}

// A reader that has just read is left to come back for a moment; one that
// then stays away has its messages kept all the same, round after round,
// many more than the kernel holds for its socket (a writer would otherwise
// find no room and fail after its wait).
TEST(Mailslot, AReaderThatReadAndStaysAwayHasItsMessagesKept) {
  MailslotReader reader;
  ASSERT_EQ(reader.Create(kSlot, 0, 0), 0u);
  MailslotWriter writer;
  ASSERT_EQ(writer.Open(kSlot), 0u);
  constexpr int kMessages = 300;  // (the kernel holds ten of them)
  // In round 0 the reader has not read yet; in rounds 1 and 2 it has only just stopped, the case
  // in which its messages are at first left for it to fetch.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int m = 0; m < kMessages; ++m) {
      const std::string text = std::to_string(round) + ":" + std::to_string(m);
      ASSERT_EQ(writer.Write(Bytes(text)), 0u) << text;
    }
    for (int m = 0; m < kMessages; ++m) {
      std::byte buf[32];
      DWORD got = 0;
      ASSERT_EQ(reader.Read(buf, got), 0u);
      // The round is part of the text, so a message kept over from an earlier round would be
      // noticed, as would one out of order.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got), std::to_string(round) + ":" + std::to_string(m));
    }
    EXPECT_EQ(reader.Info().messageCount, 0u);
  }
}

TEST(Mailslot, TwoWriterProcessesMessagesArriveWholeInOrderWithTheirSenders) {
  constexpr int kEach = 12;
  MailslotReader r;
  ASSERT_EQ(r.Create(kSlot, 0, kWaitBoundMs), ERROR_SUCCESS);
  ktr::Process a = StartChild({"slot-write", kSlot, "alpha", std::to_string(kEach)});
  ktr::Process b = StartChild({"slot-write", kSlot, "beta", std::to_string(kEach)});
  ASSERT_TRUE(a.Valid() && b.Valid());
  // Maps each tag to the process that writes it, to check that a message's sender and its contents
  // belong together.
  const std::map<std::string, DWORD> pids = {{"alpha", a.Id()}, {"beta", b.Id()}};
  // One counter for each writer, starting at 0 on first use: the two writers may interleave
  // freely, but the messages of each must keep their order.
  std::map<std::string, int> nextIndex;
  // As large as the message limit, so no read here can fail for want of room.
  std::vector<std::byte> buffer(ktr::kMailslotMessageLimit);
  for (int i = 0; i < 2 * kEach; ++i) {
    DWORD read = 0;
    ktr::MailslotSender sender;
    ASSERT_EQ(r.Read(buffer, read, &sender), ERROR_SUCCESS);
    // The tag ends at the first colon, within the first bytes; the rest of the pattern is left to
    // the memcmp below.
    std::string text(reinterpret_cast<const char*>(buffer.data()), std::min<DWORD>(read, 16));
    std::string tag = text.substr(0, text.find(':'));
    // Stops on an unknown tag before it can add a counter or make pids.at throw.
    ASSERT_TRUE(pids.count(tag)) << text;
    const int index = nextIndex[tag]++;
    std::vector<std::byte> expected = PatternMessage(tag, index);
    ASSERT_EQ(read, expected.size()) << tag << " " << index;
    EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), read), 0) << tag << " " << index;
    EXPECT_EQ(sender.processId, pids.at(tag));
    EXPECT_EQ(sender.userId, static_cast<DWORD>(::getuid()));
  }
  EXPECT_EQ(nextIndex["alpha"], kEach);
  EXPECT_EQ(nextIndex["beta"], kEach);
  for (ktr::Process* p : {&a, &b}) {
    ASSERT_EQ(p->Wait(kWaitBoundMs), WAIT_OBJECT_0);
    EXPECT_EQ(p->ExitCode(), 0u);
  }
}

// A reader that reads with a buffer too small for some messages gets each
// of those whole from a larger buffer next, every message in its order and
// with its sender, however they were taken from the socket.
TEST(Mailslot, AReaderWithASmallBufferGetsLongMessagesWholeAndInOrder) {
  constexpr int kCount = 24;  // every pattern size three times
  constexpr size_t kSmall = 3001;
  MailslotReader r;
  ASSERT_EQ(r.Create(kSlot, 0, kWaitBoundMs), ERROR_SUCCESS);
  ktr::Process writer = StartChild({"slot-write", kSlot, "s", std::to_string(kCount)});
  std::vector<std::byte> small(kSmall), big(ktr::kMailslotMessageLimit);
  int longOnes = 0;
  for (int i = 0; i < kCount; ++i) {
    const std::vector<std::byte> expected = PatternMessage("s", i);
    DWORD read = 0;
    ktr::MailslotSender sender;
    DWORD rc = r.Read(small, read, &sender);
    std::span<const std::byte> got(small.data(), read);
    // The refused message stays first in line: its size is asked, then the same message is read
    // into the large buffer. `got` is pointed at whichever buffer holds it, and the checks after
    // the block serve both ways.
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      ++longOnes;
      EXPECT_GT(expected.size(), kSmall) << i;
      EXPECT_EQ(read, 0u);
      EXPECT_EQ(r.Info().nextSize, expected.size()) << i;
      rc = r.Read(big, read, &sender);
      got = std::span<const std::byte>(big.data(), read);
    }
    ASSERT_EQ(rc, ERROR_SUCCESS) << i;
    ASSERT_EQ(read, expected.size()) << i;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << i;
    EXPECT_EQ(sender.processId, writer.Id());
  }
  EXPECT_EQ(longOnes, 9) << "three each of 12 KiB, 40000 bytes and the limit";
  ASSERT_EQ(writer.Wait(kWaitBoundMs), WAIT_OBJECT_0);
  EXPECT_EQ(writer.ExitCode(), 0u);
}

TEST(Mailslot, CountsEveryWrittenMessageExactly) {
  HANDLE slot = CreateMailslot(kSlot, 0, 0, false);
  ASSERT_NE(slot, INVALID_HANDLE_VALUE);
  // More messages than the kernel queues for one socket.
  constexpr int kCount = 40;
  // The child has written everything and ended before the first count, so the messages must find
  // room without a read and outlast their writer.
  ASSERT_EQ(RunChild({"slot-write", kSlot, "n", std::to_string(kCount)}), 0u);
  DWORD next = 0, count = 0;
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  EXPECT_EQ(count, static_cast<DWORD>(kCount));
  EXPECT_EQ(next, PatternMessage("n", 0).size());
  ktr::MailslotMessage m;
  MailslotReader* unused = nullptr;
  (void)unused;
  std::vector<std::byte> buffer(ktr::kMailslotMessageLimit);
  DWORD read = 0;
  ASSERT_TRUE(ReadMailslot(slot, buffer.data(), static_cast<DWORD>(buffer.size()), &read));
  ASSERT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  // One read takes exactly one message: 40 becomes 39, and the next size moves from message 0 to
  // message 1.
  EXPECT_EQ(count, static_cast<DWORD>(kCount - 1));
  EXPECT_EQ(next, PatternMessage("n", 1).size());
  EXPECT_TRUE(CloseMailslot(slot));
}

TEST(Mailslot, MessagesAboveTheSlotsMaximumAreNotDelivered) {
  MailslotReader r;
  ASSERT_EQ(r.Create(kSlot, 100, 0), ERROR_SUCCESS);
  MailslotWriter w;
  ASSERT_EQ(w.Open(kSlot), ERROR_SUCCESS);
  // The slot's own maximum is applied without telling the writer: 101 bytes are reported as
  // written but dropped, while 100 are delivered.
  EXPECT_EQ(w.Write(Bytes(std::string(101, 'a'))), ERROR_SUCCESS);
  EXPECT_EQ(w.Write(Bytes(std::string(100, 'b'))), ERROR_SUCCESS);
  EXPECT_EQ(w.Write({}), ERROR_SUCCESS);
  // One byte over the general limit is different: the write itself fails, whatever the slot's
  // maximum is.
  std::vector<std::byte> tooBig(ktr::kMailslotMessageLimit + 1);
  EXPECT_EQ(w.Write(tooBig), ERROR_INVALID_PARAMETER);
  ktr::MailslotInfo info = r.Info();
  EXPECT_EQ(info.maxMessageSize, 100u);
  // Of the four writes, the 100 bytes and the empty message are left. A next size of 100 shows
  // that the dropped message was not kept at the front.
  EXPECT_EQ(info.messageCount, 2u);
  EXPECT_EQ(info.nextSize, 100u);
  ktr::MailslotMessage m;
  ASSERT_EQ(r.Read(m), ERROR_SUCCESS);
  EXPECT_EQ(m.data.size(), 100u);
  ASSERT_EQ(r.Read(m), ERROR_SUCCESS);
  EXPECT_TRUE(m.data.empty()) << "an empty write is an empty message";
}

// A writer finds its reader gone by writing, or by looking (ReaderPresent)
// without writing; a new reader of the same name is not the writer's reader.
TEST(Mailslot, AWriteAfterTheReaderHasGoneFailsWithNotFound) {
  // The reader closes its slot.
  {
    MailslotReader r;
    ASSERT_EQ(r.Create(kSlot, 0, 0), ERROR_SUCCESS);
    MailslotWriter w;
    ASSERT_EQ(w.Open(kSlot), ERROR_SUCCESS);
    ASSERT_EQ(w.Write(Bytes("before")), ERROR_SUCCESS);
    EXPECT_TRUE(w.ReaderPresent());
    EXPECT_EQ(r.Info().messageCount, 1u) << "looking writes nothing";
    r.Close();
    EXPECT_FALSE(w.ReaderPresent());
    EXPECT_EQ(w.Write(Bytes("after")), ERROR_FILE_NOT_FOUND);
    // The failure is lasting: a writer does not look for another reader after the first refusal.
    EXPECT_EQ(w.Write(Bytes("again")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(MailslotWriter().Open(kSlot), ERROR_FILE_NOT_FOUND);
  }
  // The reader's process is killed: its socket file stays behind.
  const std::string ready = ReadyFile();
  ktr::Process reader = StartChild({"slot-hold", kSlot, ready});
  ASSERT_TRUE(AwaitReady(reader, ready));
  MailslotWriter w;
  ASSERT_EQ(w.Open(kSlot), ERROR_SUCCESS);
  ASSERT_EQ(w.Write(Bytes("to the living")), ERROR_SUCCESS);
  // Kept apart from `w` and not written through after the kill, so that looking alone, with no
  // failed write before it, has to find the reader gone.
  MailslotWriter looker;
  ASSERT_EQ(looker.Open(kSlot), ERROR_SUCCESS);
  EXPECT_TRUE(looker.ReaderPresent());
  Kill(reader);
  EXPECT_FALSE(looker.ReaderPresent()) << "the killed reader's file stays behind";
  EXPECT_EQ(w.Write(Bytes("to the dead")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(MailslotWriter().Open(kSlot), ERROR_FILE_NOT_FOUND);
  // The name is free again for a new reader, and that one gets new writers.
  MailslotReader next;
  // The create must get past the socket file the killed reader left under this name.
  ASSERT_EQ(next.Create(kSlot, 0, 0), ERROR_SUCCESS);
  EXPECT_FALSE(looker.ReaderPresent()) << "a new reader of the name is not the old handle's";
  EXPECT_EQ(w.Write(Bytes("old handle")), ERROR_FILE_NOT_FOUND) << "an old handle stays with the dead slot";
  MailslotWriter fresh;
  ASSERT_EQ(fresh.Open(kSlot), ERROR_SUCCESS);
  EXPECT_TRUE(fresh.ReaderPresent());
  // A reader that closed and one that created the name again in the same
  // process: the file was removed in between.
  next.Close();
  // Here the earlier reader closed properly, so `fresh` must see through a name that was removed
  // and made anew, not a leftover file.
  MailslotReader third;
  ASSERT_EQ(third.Create(kSlot, 0, 0), ERROR_SUCCESS);
  EXPECT_FALSE(fresh.ReaderPresent());
  EXPECT_FALSE(MailslotWriter().ReaderPresent()) << "a writer that never opened has no reader";
  // The handle form.
  HANDLE h = OpenMailslotForWrite(kSlot);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MailslotReaderPresent(h));
  third.Close();
  EXPECT_FALSE(MailslotReaderPresent(h));
  // The handle form reports an absent reader as FALSE with this error, which tells it from FALSE
  // for a wrong handle.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseMailslot(h);
}

TEST(Mailslot, CreatingANameWithALiveReaderGivesAlreadyExists) {
  MailslotReader r;
  ASSERT_EQ(r.Create(kSlot, 0, 0), ERROR_SUCCESS);
  MailslotReader second;
  EXPECT_EQ(second.Create(kSlot, 0, 0), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(second.Valid());
  // The refusal has to work across processes as well as between two readers of one process.
  EXPECT_EQ(RunChild({"slot-create", kSlot}), ERROR_ALREADY_EXISTS);
  // The failed creates did not disturb the live slot.
  MailslotWriter w;
  // A create that replaced the socket before noticing the live reader would send this message
  // elsewhere, and the count below would be 0.
  ASSERT_EQ(w.Open(kSlot), ERROR_SUCCESS);
  ASSERT_EQ(w.Write(Bytes("still here")), ERROR_SUCCESS);
  EXPECT_EQ(r.Info().messageCount, 1u);
  r.Close();
  EXPECT_EQ(RunChild({"slot-create", kSlot}), ERROR_SUCCESS);
}

TEST(Mailslot, TheSocketModeSaysWhichAccountsMayWrite) {
  struct Case {
    bool anyAccount;
    mode_t mode;
  } cases[] = {{false, 0600}, {true, 0666}};
  for (const Case& c : cases) {
    // Ends with each pass, which frees the name for the create of the next one.
    MailslotReader r;
    ASSERT_EQ(r.Create(kSlot, 0, 0, c.anyAccount), ERROR_SUCCESS);
    const fs::path dir = ktr::RuntimeDir() / "mailslot";
    bool found = false;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // The folder holds more than sockets, such as lock files, whose modes are not in question
      // here.
      if (!S_ISSOCK(st.st_mode)) continue;
      found = true;
      EXPECT_EQ(st.st_mode & 0777, c.mode) << e.path();
    }
    // Without it the loop would pass having checked nothing, if no socket had been there.
    EXPECT_TRUE(found);
    struct stat dirSt {};
    ASSERT_EQ(::stat(dir.c_str(), &dirSt), 0);
    EXPECT_EQ(dirSt.st_mode & 0777, 0755u) << "other accounts reach the any-account slots";
  }
}

TEST(Mailslot, HandleFunctionsRefuseUnknownAndWrongHandles) {
  // Closing a null handle is allowed and does nothing, unlike closing INVALID_HANDLE_VALUE below.
  EXPECT_TRUE(CloseMailslot(nullptr));
  HANDLE slot = CreateMailslot(kSlot, 0, 0, false);
  HANDLE w = OpenMailslotForWrite(kSlot);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD n = 0;
  // The calls run in order while the table is built, with both handles still open; the loop below
  // then checks their stored results.
  struct Check {
    const char* what;
    BOOL result;
  } checks[] = {
      {"read from a write handle", ReadMailslot(w, buffer, sizeof buffer, &n)},
      {"write to a read handle", WriteMailslot(slot, "x", 1, &n)},
      {"info of a write handle", GetMailslotInfo(w, nullptr, nullptr, nullptr, nullptr)},
      {"reader of a read handle", MailslotReaderPresent(slot)},
      {"unknown handle", SetMailslotInfo(reinterpret_cast<HANDLE>(0x1234), 0)},
      {"invalid handle", CloseMailslot(INVALID_HANDLE_VALUE)},
  };
  for (const Check& c : checks) EXPECT_FALSE(c.result) << c.what;
  // One wrong call is made again on its own, since the rows of the table would each have
  // overwritten the last error of the row before.
  SetLastError(0);
  EXPECT_FALSE(WriteMailslot(slot, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseMailslot(w));
  // A closed handle is unknown from then on, so a second close is refused rather than taken for a
  // success.
  EXPECT_FALSE(CloseMailslot(w)) << "closed twice";
  EXPECT_TRUE(CloseMailslot(slot));
}

}  // namespace
