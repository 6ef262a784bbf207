// Message-control slots in a running service: a sender's START takes a slot
// with its mailslot and thread, END gives it back, a stop ends every slot.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_msgctl.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/testing/temp_root.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

using ktr::msg::MslotClass;
using ktr::msg::MslotCode;
using Bytes = std::vector<BYTE>;
namespace fs = std::filesystem;

// Limit in milliseconds for the service's start, its stop and other events that the tests wait
// for.
constexpr DWORD kBound = 60000;
constexpr DWORD kReadWait = 30000;  // no reply of the service may take longer

using Control = testing::TestControl;

std::string SlotName(DWORD n) {
  char name[64];
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(n));
  return name;
}

// A mailslot can be opened only while it exists, so trying to open it is the test; the handle is
// closed again at once so that it does not stay behind.
bool SlotMailslotExists(DWORD n) {
  HANDLE h = nullptr;
  if (KLOR_OpenMailslot(SlotName(n).c_str(), &h) != 0) return false;
  KLOR_CloseMailslot(h);
  return true;
}

// A sender: its own inbox, START and END to "svc_main.req".
class Sender {
 public:
  // The inbox must exist before START is sent, because the service opens it by name to reply. The
  // service's main mailslot is opened here too, so a Sender can be made only after StartService.
  explicit Sender(std::string inbox) : inbox_(std::move(inbox)) {
    EXPECT_EQ(KLOR_CreateMailslot(inbox_.c_str(), kReadWait, &read_), 0u);
    EXPECT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main_), 0u);
  }
  ~Sender() {
    KLOR_CloseMailslot(read_);
    KLOR_CloseMailslot(main_);
  }
  void Write(HANDLE h, const Bytes& m) {
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(h, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  }
  // The argument chooses the kind of message the conversation is for: 1 gives the slot the mask
  // 0x1000000, 2 gives 0x2000000 and 0 gives none.
  void Start(WORD argument, const std::string& host = "senderhost") {
    const auto payload = ktr::msg::EncodeStartPayload(inbox_, host);
    Write(main_, *ktr::msg::BuildMslotMessage(0x1000, argument, 48, 2, payload));
  }
  void StartNameOnly() {
    Bytes payload(2);
    // The length field counts the terminating zero of the name, hence the + 1. Nothing follows the
    // name, so the payload has no host part.
    ktr::bytes::PutLe16(payload.data(), static_cast<WORD>(inbox_.size() + 1));
    payload.insert(payload.end(), inbox_.begin(), inbox_.end());
    payload.push_back(0);
    Write(main_, *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, payload));
  }
  void End(DWORD slot) {
    Write(main_, ktr::msg::MakeWordMessage(MslotCode::End, 0, MslotClass::SNDMG, MslotClass::SMAIN, slot));
  }
  Bytes Read() {
    Bytes buf(8192);
    DWORD got = 0;
    const DWORD rc = KLOR_ReadMailslot(read_, buf.data(), static_cast<DWORD>(buf.size()), &got);
    EXPECT_EQ(rc, 0u) << "no reply came";
    // A failed read is reported and then gives an empty message, which cannot equal an expected
    // reply, so the caller's comparison fails as well.
    buf.resize(rc == 0 ? got : 0);
    return buf;
  }
  // Reads the START reply: the slot number (0 when none was given).
  DWORD StartedSlot() {
    const Bytes r = Read();
    // A START reply is 28 bytes long, 16 of header and 12 of body, and the slot number is the
    // first word of the body. A message of another size counts as no slot.
    if (r.size() != 28) return 0;
    return ktr::bytes::GetLe32(r.data() + 16);
  }
  const std::string& inbox() const { return inbox_; }

 private:
  std::string inbox_;
  HANDLE read_ = nullptr;
  HANDLE main_ = nullptr;
};

// The expected replies are built as whole messages and compared byte for byte, so header fields
// such as the class are checked too. This one comes from the slot's own thread, hence SMSGC; a
// refusal comes from the main thread under SMAIN.
Bytes StartRep(DWORD slot) { return ktr::msg::MakeStartReply(MslotClass::SMSGC, slot, 0, 0x1F); }
Bytes EndReply() { return ktr::msg::MakeWordMessage(MslotCode::EndReply, 0, MslotClass::SMSGC, MslotClass::SNDMG, 0); }
// The error is 0 when the service is stopped, or the code that a failing engine returned.
Bytes SvcStp(DWORD error) {
  return ktr::msg::MakeWordMessage(MslotCode::SvcStp, 0, MslotClass::SMSGC, MslotClass::SNDMG, error);
}

// Runs the service in this process and looks at it from two sides: through mailslots, as a sender
// does, and straight into its slots under its lock. The settings are written in SetUp, so a test
// that needs another value writes it before StartService.
class MsgCtlSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa_), 0);
    HKEY key = nullptr;
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD port = 0;  // the service takes a free port
    RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
    const std::string logPath = "C:\\KTR\\SvcLog";
    RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                   static_cast<DWORD>(logPath.size() + 1));
    RegCloseKey(key);
    fs::create_directories(ktr::MapWindowsPath(logPath));
  }
  void TearDown() override {
    // Still joinable means that the test did not reach StopService; the thread has to end before
    // the fixture's members that it uses are destroyed.
    if (service_.joinable()) {
      control_.Send(kCtrlStop);
      service_.join();
    }
    ktr::winsock::WSACleanup();
  }
  // Starts the service (with an engine when given) and waits for its main mailslot.
  void StartService(MsgCtlEngine* engine = nullptr) {
    // The service uses the engine until it stops. A test whose engine is a local variable
    // therefore calls StopService before the engine goes out of scope.
    engine_ = engine;
    // exit_ is written on the service's thread, so it may be read only after the join in
    // StopService.
    service_ = std::thread([this] { exit_ = ServiceMain(control_, {engine_, nullptr}); });
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    ASSERT_NE(ctx_, nullptr);
    HANDLE probe = nullptr;
    // The running signal does not yet promise the main mailslot, and a Sender made before that
    // exists could not open it.
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &probe) == 0; }));
    KLOR_CloseMailslot(probe);
  }
  void StopService() {
    control_.Send(kCtrlStop);
    ASSERT_EQ(control_.stopped_.Wait(kBound), WAIT_OBJECT_0);
    service_.join();
  }
  // The slot as the service holds it, read under its lock.
  template <class F>
  auto WithSlot(DWORD n, F f) {
    // The callback runs with the service's lock held, so it should be short and must not wait for
    // the service. Its result is returned by value and is therefore complete before the lock is
    // released.
    std::lock_guard lock(ctx_->ReqHandleSection);
    return f(*SlotByNumber(*ctx_, n));
  }
  // The main loop handles each mail in order: this START's reply comes only
  // after everything written before it. Its own slot is given back at once.
  void Barrier() {
    // Needs a free slot, and takes the first one, for a moment. A test that calls this must not
    // count on that slot staying untouched meanwhile.
    Sender s("\\\\.\\mailslot\\zt4kktr\\barrier.snd");
    s.Start(0);
    const DWORD n = s.StartedSlot();
    ASSERT_NE(n, 0u);
    s.End(n);
    ASSERT_EQ(s.Read(), EndReply());
    // Without this wait the caller could still see the barrier's own slot in use and take it for
    // one that a START before it had taken.
    WaitFree(n);
  }
  // A session thread's mail to a message-control slot.
  void WriteToSlot(DWORD n, const Bytes& mail) {
    // Works only while slot n is taken, since its mailslot comes and goes with it.
    HANDLE slot = nullptr;
    ASSERT_EQ(KLOR_OpenMailslot(SlotName(n).c_str(), &slot), 0u);
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(slot, mail.data(), static_cast<DWORD>(mail.size()), &written), 0u);
    KLOR_CloseMailslot(slot);
  }
  // The END reply comes from the slot's thread; the main thread frees the
  // slot once that thread has ended.
  void WaitFree(DWORD n) {
    ASSERT_TRUE(ktr::testing::WaitUntil([&] { return !WithSlot(n, [](MsgCtlSlot& s) { return s.inUse; }); })) << n;
  }

  ktr::winsock::WSADATA wsa_{};
  Control control_;
  std::thread service_;
  // The start value differs from the 0 of a good end, so a service that never returned cannot pass
  // for a success.
  DWORD exit_ = 0xFFFF;
  ServiceContext* ctx_ = nullptr;
  MsgCtlEngine* engine_ = nullptr;
};

TEST_F(MsgCtlSlots, StartTakesTheFirstFreeSlotAndEndGivesItBack) {
  StartService();
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  Sender b("\\\\.\\mailslot\\zt4kktr\\b.snd");
  a.Start(1, "hostA");
  ASSERT_EQ(a.Read(), StartRep(1));
  b.Start(2, "hostB");
  ASSERT_EQ(b.Read(), StartRep(2));
  EXPECT_TRUE(SlotMailslotExists(1));
  EXPECT_TRUE(SlotMailslotExists(2));
  WithSlot(1, [](MsgCtlSlot& s) {
    EXPECT_TRUE(s.inUse);
    // Each START argument has its own bit: 1 sets bit 24 and 2 sets bit 25.
    EXPECT_EQ(s.kindMask, 0x1000000u);
    EXPECT_EQ(s.hostName, "hostA");
  });
  WithSlot(2, [](MsgCtlSlot& s) { EXPECT_EQ(s.kindMask, 0x2000000u); });

  a.End(1);
  ASSERT_EQ(a.Read(), EndReply());
  // The END reply alone does not free the slot. Without the wait the next START could find slot 1
  // still taken and get slot 3.
  WaitFree(1);
  EXPECT_FALSE(SlotMailslotExists(1)) << "the slot's mailslot went with it";
  EXPECT_TRUE(SlotMailslotExists(2));

  Sender c("\\\\.\\mailslot\\zt4kktr\\c.snd");
  c.Start(0);
  EXPECT_EQ(c.Read(), StartRep(1)) << "the freed slot is the first free one again";
  // Slot 1 held 0x1000000 before; a mask of 0 shows that taking a slot again sets it anew and
  // leaves nothing of the last conversation.
  WithSlot(1, [](MsgCtlSlot& s) { EXPECT_EQ(s.kindMask, 0u); });
  StopService();
  EXPECT_EQ(exit_, 0u);
}

TEST_F(MsgCtlSlots, StartWithOnlyTheNameUsesTheServicesOwnHostName) {
  StartService();
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  a.StartNameOnly();
  ASSERT_EQ(a.Read(), StartRep(1));
  const std::string own = ctx_->ownHostName;
  // Two empty names would be equal too, so the comparison means something only when the service
  // has a name.
  ASSERT_FALSE(own.empty());
  WithSlot(1, [&](MsgCtlSlot& s) { EXPECT_EQ(s.hostName, own); });
}

TEST_F(MsgCtlSlots, StopEndsEverySlotWithSvcStpZero) {
  StartService();
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  Sender b("\\\\.\\mailslot\\zt4kktr\\b.snd");
  a.Start(0);
  ASSERT_EQ(a.Read(), StartRep(1));
  b.Start(0);
  ASSERT_EQ(b.Read(), StartRep(2));
  StopService();
  EXPECT_EQ(exit_, 0u);
  // The inboxes belong to the senders, so the last messages can still be read after the service
  // has ended.
  EXPECT_EQ(a.Read(), SvcStp(0));
  EXPECT_EQ(b.Read(), SvcStp(0));
  EXPECT_FALSE(SlotMailslotExists(1));
  EXPECT_FALSE(SlotMailslotExists(2));
}

TEST_F(MsgCtlSlots, StartsThatCannotBeServedAreAnsweredOrDropped) {
  StartService();
  // A sender whose inbox is gone gets nothing and takes no slot.
  {
    // This inbox does exist. It serves the START with the foreign class below, which then can fail
    // only because of its class and not for want of a place to reply to.
    Sender gone("\\\\.\\mailslot\\zt4kktr\\gone.snd");
    HANDLE main = nullptr;
    ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main), 0u);
    const auto payload = ktr::msg::EncodeStartPayload("\\\\.\\mailslot\\zt4kktr\\nobody.snd", "h");
    const auto m = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, payload);
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(main, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
    // A name that is no mailslot, a payload that lies about the name length,
    // and START with a foreign class: all dropped.
    const auto notSlot = ktr::msg::EncodeStartPayload("/tmp/x", "h");
    auto m2 = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, notSlot);
    ASSERT_EQ(KLOR_WriteMailslot(main, m2.data(), static_cast<DWORD>(m2.size()), &written), 0u);
    // The length field says 255 bytes, but only two follow it.
    Bytes lying = {0xFF, 0x00, 'a', 0};
    auto m3 = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, lying);
    ASSERT_EQ(KLOR_WriteMailslot(main, m3.data(), static_cast<DWORD>(m3.size()), &written), 0u);
    // Class 62 in place of the 48 that a sender uses; the rest of the message is well formed.
    auto m4 = *ktr::msg::BuildMslotMessage(0x1000, 0, 62, 2, ktr::msg::EncodeStartPayload(gone.inbox(), "h"));
    ASSERT_EQ(KLOR_WriteMailslot(main, m4.data(), static_cast<DWORD>(m4.size()), &written), 0u);
    KLOR_CloseMailslot(main);
  }
  // None of these messages brings a reply to wait for. The barrier's reply shows that the main
  // loop has passed them all; without it the slots could be checked before the messages were read.
  Barrier();
  // A START wrongly served would have taken one of the first free slots, so looking at the first
  // three is enough to see it.
  for (DWORD n = 1; n <= 3; ++n) WithSlot(n, [n](MsgCtlSlot& s) { EXPECT_FALSE(s.inUse) << n; });
}

// The reply of a conversation goes only to a sender's inbox under
// "\\.\mailslot\zt4kktr\" without "..", or to a linkage session's own
// mailslot when the service itself relays the START.
TEST_F(MsgCtlSlots, StartsNamingAReplyMailslotOutsideTheSendersInboxesAreDropped) {
  StartService();
  // Begins with the permitted prefix, so a check of the prefix alone would let it through.
  const std::string dotted = "\\\\.\\mailslot\\zt4kktr\\..\\evil.snd";
  const std::string session = "\\\\.\\mailslot\\zt4kklor\\svc_msgsnd.077";
  HANDLE dottedRead = nullptr, sessionRead = nullptr;
  // Both mailslots are created so that a wrongly sent reply would arrive and be counted, instead
  // of failing for want of a target.
  ASSERT_EQ(KLOR_CreateMailslot(dotted.c_str(), 0, &dottedRead), 0u);
  ASSERT_EQ(KLOR_CreateMailslot(session.c_str(), 0, &sessionRead), 0u);
  HANDLE main = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main), 0u);
  const auto m = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, ktr::msg::EncodeStartPayload(dotted, "h"));
  DWORD written = 0;
  ASSERT_EQ(KLOR_WriteMailslot(main, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  KLOR_CloseMailslot(main);
  // A session's mailslot named by another process.
  const auto other = *ktr::msg::BuildMslotMessage(0x1000, 0, 48, 2, ktr::msg::EncodeStartPayload(session, "h"));
  std::string hex;
  char two[3];
  // Two hex digits and the terminating zero fill the three bytes. The message holds zero bytes,
  // which a command-line argument cannot carry, so it travels as text.
  for (BYTE b : other) std::snprintf(two, sizeof two, "%02x", b), hex += two;
  const std::string args[] = {ktr::msg::kSvcMainSlot, hex};
  // The service runs in this process, so a START written from here could pass for one it relays
  // itself. A separate program makes it a foreign one.
  auto writer = ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "zt4kmmng_writer", args);
  ASSERT_TRUE(writer.Valid());
  // The writer has to be finished before the barrier is sent, or its START could come after the
  // barrier and not be covered by it.
  ASSERT_EQ(writer.Wait(kBound), WAIT_OBJECT_0);
  ASSERT_EQ(writer.ExitCode(), 0u);
  Barrier();
  for (HANDLE h : {dottedRead, sessionRead}) {
    DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
    ASSERT_EQ(KLOR_GetMailslotInfo(h, &maxSize, &next, &waiting, &timeout), 0u);
    EXPECT_EQ(waiting, 0u) << "no reply was written there";
    KLOR_CloseMailslot(h);
  }
  WithSlot(1, [](MsgCtlSlot& s) { EXPECT_FALSE(s.inUse); });
}

TEST_F(MsgCtlSlots, EndedRecordsFreeOnlyASlotWhoseThreadReportedItsEnd) {
  StartService();
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  a.Start(0);
  ASSERT_EQ(a.Read(), StartRep(1));
  // Records naming no slot, a free slot, and a running slot whose thread has
  // not ended: each frees nothing (the last would otherwise hang the loop).
  HANDLE main = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main), 0u);
  // 0 and 1025 lie outside the slots, 7 is a free one, and 1 is running with its thread still
  // alive.
  for (DWORD n : {0u, 1025u, 7u, 1u}) {
    const auto m = ktr::msg::MakeEndedRecord(MslotClass::SMSGC, MslotClass::SMAIN, n, 0);
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(main, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  }
  KLOR_CloseMailslot(main);
  Sender b("\\\\.\\mailslot\\zt4kktr\\b.snd");
  b.Start(0);
  EXPECT_EQ(b.Read(), StartRep(2)) << "slot 1 is still taken";
  EXPECT_TRUE(SlotMailslotExists(1));
  // A normal END still gets its reply, so the false record did not disturb the running thread of
  // slot 1.
  a.End(1);
  EXPECT_EQ(a.Read(), EndReply());
}

TEST_F(MsgCtlSlots, TheStartBeyondTheLastSlotGetsSlotZeroAndStatusTen) {
  StartService();
  Sender a("\\\\.\\mailslot\\zt4kktr\\many.snd");
  // One inbox serves all the conversations. Reading each reply before the next START checks that
  // the slots are given out in rising order.
  for (DWORD n = 1; n <= kMsgCtlSlotCount; ++n) {
    a.Start(0);
    ASSERT_EQ(a.Read(), StartRep(n));
  }
  a.Start(2);
  // Slot 0 and status 10 tell the sender that no slot was free.
  EXPECT_EQ(a.Read(), ktr::msg::MakeStartReply(MslotClass::SMAIN, 0, 10, 0, 2))
      << "from the main thread, with the START's argument";
  // With all slots taken, ending one in the middle leaves exactly one free, so the next START must
  // get number 513.
  a.End(513);
  EXPECT_EQ(a.Read(), EndReply());
  WaitFree(513);
  a.Start(0);
  EXPECT_EQ(a.Read(), StartRep(513));
  StopService();
  // The slots' threads end independently, but their messages are identical, so only the number of
  // them matters and not the order.
  for (DWORD n = 1; n <= kMsgCtlSlotCount; ++n) ASSERT_EQ(a.Read(), SvcStp(0)) << n;
}

// An engine whose handling of the sender's message fails.
class FailingEngine : public MsgCtlEngine {
 public:
  // Runs on the slot's thread while the test reads the results on its own, hence the lock. The
  // value returned is not 0, so the slot thread ends the conversation and passes it on: 1450
  // reappears as the error of the SvcStp message.
  DWORD SndMsg(MsgCtlSlot& slot, std::span<BYTE> mail) override {
    std::lock_guard lock(mutex_);
    seen_.assign(mail.begin(), mail.end());
    kindMask_ = slot.kindMask;
    return 1450;
  }
  std::mutex mutex_;
  Bytes seen_;
  DWORD kindMask_ = 0;
};

TEST_F(MsgCtlSlots, AFailingHandlerEndsTheConversationWithSvcStpAndFreesTheSlot) {
  FailingEngine engine;
  StartService(&engine);
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  a.Start(1);
  ASSERT_EQ(a.Read(), StartRep(1));
  HANDLE slot = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot(SlotName(1).c_str(), &slot), 0u);
  // Five arbitrary bytes stand in the payload; the engine is expected to get them unparsed, so
  // they need not form a real request.
  const Bytes sndm = *ktr::msg::BuildMslotMessage(0x1010, 1, 48, 16, Bytes{1, 2, 3, 4, 5});
  DWORD written = 0;
  ASSERT_EQ(KLOR_WriteMailslot(slot, sndm.data(), static_cast<DWORD>(sndm.size()), &written), 0u);
  KLOR_CloseMailslot(slot);
  EXPECT_EQ(a.Read(), SvcStp(1450));
  {
    std::lock_guard lock(engine.mutex_);
    EXPECT_EQ(engine.seen_, sndm) << "the engine got the sender's message as written";
    EXPECT_EQ(engine.kindMask_, 0x1000000u);
  }
  WaitFree(1);  // on the slot-ended record
  EXPECT_FALSE(SlotMailslotExists(1));
  // The engine is a local variable of this test, so the service has to stop before the test
  // returns.
  StopService();
}

// Mail from a session thread carries the message's kind bits in its first
// word; the slot thread clears them before the engine sees it.
class RecordingEngine : public MsgCtlEngine {
 public:
  DWORD RcvAnswer(MsgCtlSlot&, std::span<BYTE> mail) override {
    std::lock_guard lock(mutex_);
    // The span only views the caller's buffer, so the bytes are copied. The event is set after the
    // copy, so whoever wakes on it finds the mail complete.
    seen_.assign(mail.begin(), mail.end());
    got_.Set();
    return 0;
  }
  std::mutex mutex_;
  Bytes seen_;
  ktr::Event got_{ktr::EventReset::Manual};
};

TEST_F(MsgCtlSlots, SessionMailLosesTheKindBitsBeforeTheEngine) {
  RecordingEngine engine;
  StartService(&engine);
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  a.Start(2);
  ASSERT_EQ(a.Read(), StartRep(1));
  Bytes answer(40, 0);
  // The kind bit 0x2000000 of a START with argument 2, plus a 1 that has to remain once the bit is
  // cleared.
  ktr::bytes::PutLe32(answer.data(), 0x2000001);
  // A mark behind the first word: it shows that only that word is changed.
  answer[4] = 0x77;
  const Bytes mail = *ktr::msg::BuildMslotMessage(0x2080, 0, 32, 16, answer);
  WriteToSlot(1, mail);
  ASSERT_EQ(engine.got_.Wait(kBound), WAIT_OBJECT_0);
  Bytes expected = mail;
  // The payload starts after the 16-byte header, so its first word lies at 16; 0x2000001 without
  // the kind bit is 1.
  ktr::bytes::PutLe32(expected.data() + 16, 1);
  {
    std::lock_guard lock(engine.mutex_);
    EXPECT_EQ(engine.seen_, expected);
  }
  StopService();
  EXPECT_EQ(a.Read(), SvcStp(0));
}

// Measures the stack of the thread that handles a message's answer.
class StackEngine : public MsgCtlEngine {
 public:
  DWORD RcvAnswer(MsgCtlSlot&, std::span<BYTE>) override {
    pthread_attr_t attr;
    std::size_t size = 0;
    // Asks the running thread for its real attributes, so the size is what the system gave and not
    // what was requested. If the call fails the size stays 0, which no case expects.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    // Stored before the event is set, so the test reads the final value after its wait.
    stack_ = size;
    got_.Set();
    return 0;
  }
  std::atomic<std::size_t> stack_{0};
  ktr::Event got_{ktr::EventReset::Manual};
};

// The setting, and the stack the message's thread gets (0: the default one).
struct StackCase {
  DWORD setting;
  std::size_t stack;
  // Gives a readable value in failure messages; without it googletest prints the raw bytes of the
  // struct.
  friend void PrintTo(const StackCase& c, std::ostream* os) { *os << "ThreadStackSize " << c.setting; }
};
class StackSizes : public MsgCtlSlots, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackSizes, TheServicesThreadsRunOnTheStackThatThreadStackSizeSets) {
  // A thread started without any setting gives the default stack size of this system, against
  // which the cases with stack 0 are compared.
  ktr::Thread plain([](ktr::StopToken) { return DWORD{0}; });
  plain.Join();
  const StackCase c = GetParam();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // SetUp has already created the key, and the service has not started yet, so it finds the value
  // when it reads its settings.
  RegSetValueExA(key, "ThreadStackSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.setting), sizeof c.setting);
  RegCloseKey(key);
  StackEngine engine;
  StartService(&engine);
  // A setting that is too large is not cut down to the limit: 0x100001 becomes 0, the same as when
  // none is given.
  EXPECT_EQ(ctx_->settings.ThreadStackSize, c.stack == 0 ? 0u : c.setting);
  Sender a("\\\\.\\mailslot\\zt4kktr\\a.snd");
  a.Start(2);
  ASSERT_EQ(a.Read(), StartRep(1));
  Bytes answer(40, 0);
  // A first word without kind bits is enough here, since the mail only has to bring the slot's
  // thread into RcvAnswer.
  ktr::bytes::PutLe32(answer.data(), 1);
  WriteToSlot(1, *ktr::msg::BuildMslotMessage(0x2080, 0, 32, 16, answer));
  ASSERT_EQ(engine.got_.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(engine.stack_.load(), c.stack == 0 ? plain.StackSize() : c.stack) << std::hex << c.setting;
  StopService();
  EXPECT_EQ(a.Read(), SvcStp(0));
}

// 1 MB is taken as it stands; above it the setting is dropped.
INSTANTIATE_TEST_SUITE_P(Settings, StackSizes,
                         ::testing::Values(StackCase{0x100000, 0x100000}, StackCase{0x100001, 0}, StackCase{0, 0},
                                           StackCase{0x30000, 0x30000}),
                         [](const ::testing::TestParamInfo<StackCase>& info) {
                           // The setting in hex makes the name of each case, such as
                           // Setting100001. Names must differ within the suite and hold only
                           // letters, digits and underscores.
                           char name[32];
                           std::snprintf(name, sizeof name, "Setting%X", static_cast<unsigned>(info.param.setting));
                           return std::string(name);
                         });

}  // namespace
}  // namespace zt4k
