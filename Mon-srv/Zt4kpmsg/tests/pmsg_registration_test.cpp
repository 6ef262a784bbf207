// The registration thread against a stand-in for the service's panel
// mailslot: the record it writes, the records it takes, the forged ones it
// drops, and its registration again after the service came back.
#include "Mon-srv/Zt4kpmsg/pmsg_registration.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/process/process.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"

namespace zt4kpmsg {
namespace {

using ktr::testing::WaitUntil;

// Plays both ends of the panel's registration in one process. The fixture owns the mailslot that
// the registration thread writes to, and it answers through the client mailslot that the thread
// reads. The thread reports through the hooks, which fill counters and vectors, so a test waits
// with WaitUntil and takes lock_ before it looks at the vectors or changes the session. The usual
// order is Start, then one ReadService for each record expected, then writes to the client. A
// record left unread would be returned by the next ReadService in place of the one expected there.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = PanelSession{GetCurrentProcessId(), 7, 1, 0, u"alice"};
    OpenServiceSlot();
    Registration::Hooks hooks;
    // Returns a copy made under the lock, so a test can change session_ while the thread is
    // running.
    hooks.session = [this] {
      std::lock_guard guard(lock_);
      return session_;
    };
    hooks.registered = [this] {
      ++registered_;
      return true;
    };
    hooks.serverNotice = [this](const ServerNotice& n) {
      std::lock_guard guard(lock_);
      notices_.push_back(n);
      return true;
    };
    hooks.uniqueId = [this](const std::array<BYTE, 16>& id) {
      std::lock_guard guard(lock_);
      ids_.push_back(id);
    };
    // This process stands in for the service.
    hooks.writerIsService = [](const KLOR_SENDER& w) { return w.processId == GetCurrentProcessId(); };
    hooks.fatal = [this](const ErrorReport&) { ++fatal_; };
    reg_ = std::make_unique<Registration>(hooks);
  }
  // reg_ must be reset here: it is declared before the counters, the lock and the vectors, so
  // implicit destruction would end those first, while the hooks still refer to them. The service
  // mailslot is closed afterwards, so a last record still has somewhere to go.
  void TearDown() override {
    reg_.reset();
    KLOR_CloseMailslot(service_);
  }
  // Also used in mid-test to bring the service back. The ASSERT leaves only this function, not the
  // calling test.
  void OpenServiceSlot() {
    ASSERT_EQ(KLOR_CreateMailslot_AllowAnyAccess(ktr::msg::kSvcPanelSlot, ktr::testing::kWaitBoundMs, &service_), 0u);
  }
  // Takes one record. A timeout and a read error both give an empty vector, so callers can't tell
  // them apart.
  std::vector<BYTE> ReadService(DWORD timeout) {
    KLOR_SetMailslotInfo(service_, timeout);
    std::vector<BYTE> b(4096);
    DWORD got = 0;
    if (KLOR_ReadMailslot(service_, b.data(), static_cast<DWORD>(b.size()), &got) != 0) return {};
    b.resize(got);
    return b;
  }
  // The writer is this process, which the writerIsService hook accepts as the service.
  void WriteClient(const std::vector<BYTE>& record) {
    HANDLE h = nullptr;
    ASSERT_EQ(KLOR_OpenMailslot(ClientMailslotName(GetCurrentProcessId()).c_str(), &h), 0u);
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(h, record.data(), static_cast<DWORD>(record.size()), &written), 0u);
    KLOR_CloseMailslot(h);
  }
  // The payload is a 24-byte head that starts with its own length, then the word 0x1001, the
  // name's length in bytes and the name in UTF-16LE. For "srvA" the length word is 8 and the
  // payload 24 + 2 + 2 + 8 = 36 bytes.
  static std::vector<BYTE> NoticeRecord(const std::u16string& name) {
    std::vector<BYTE> p(24);
    ktr::bytes::PutLe16(p.data(), 24);
    ktr::bytes::AppendLe16(p, 0x1001);
    ktr::bytes::AppendLe16(p, static_cast<WORD>(2 * name.size()));
    ktr::bytes::AppendUtf16Le(p, name);
    return *ktr::msg::BuildMslotMessage(0x3001, 0, 16, 64, p);
  }
  // Must not be called with lock_ held, because std::mutex is not recursive.
  std::size_t Notices() {
    std::lock_guard guard(lock_);
    return notices_.size();
  }

  PanelSession session_;
  HANDLE service_ = nullptr;
  std::unique_ptr<Registration> reg_;
  std::atomic<int> registered_{0}, fatal_{0};
  std::mutex lock_;
  std::vector<ServerNotice> notices_;
  std::vector<std::array<BYTE, 16>> ids_;
};

TEST_F(RegistrationTest, RegistersOnceTakesTheServicesRecordsAndUnregistersAtTheEnd) {
  reg_->Start();
  const auto first = ReadService(ktr::testing::kWaitBoundMs);
  ASSERT_EQ(first, BuildPanelRegRecord(session_, true));
  ASSERT_TRUE(WaitUntil([&] { return registered_ == 1; }));

  // The length word takes bytes 0 and 1 and the id starts at byte 4, so the 0xAB put there comes
  // out as byte 0 of the id the hook receives.
  std::vector<BYTE> id(20);
  ktr::bytes::PutLe16(id.data(), 20);
  id[4] = 0xAB;
  WriteClient(*ktr::msg::BuildMslotMessage(0x3002, 0, 16, 64, id));
  WriteClient(NoticeRecord(u"srvA"));
  // The notice was written after the id, so once it has arrived the id is expected to be there too
  // and needs no wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return Notices() == 1; }));
  {
    std::lock_guard guard(lock_);
    ASSERT_EQ(ids_.size(), 1u);
    EXPECT_EQ(ids_[0][0], 0xAB);
    EXPECT_EQ(notices_[0].name, u"srvA");
  }
  // Registered: further rounds write nothing.
  const auto rounds = reg_->Rounds();
  // Two more rounds, because the first increase may belong to a round that was already under way
  // when the count was read.
  ASSERT_TRUE(WaitUntil([&] { return reg_->Rounds() >= rounds + 2; }));
  EXPECT_TRUE(ReadService(0).empty());
  EXPECT_EQ(reg_->RegistrationsWritten(), 1u);

  reg_->Stop();
  // An unregistration is the registration record with its flag byte set to 0; the rest must match.
  auto last = BuildPanelRegRecord(session_, true);
  last[kRegFlagAt] = 0;
  EXPECT_EQ(ReadService(ktr::testing::kWaitBoundMs), last);
  EXPECT_EQ(fatal_, 0);
}

TEST_F(RegistrationTest, RecordsOfAnotherWriterOrOfTheWrongClassAreDropped) {
  reg_->Start();
  // The writes below need the client's mailslot, and they count on it being there once the first
  // registration has been read.
  ASSERT_FALSE(ReadService(ktr::testing::kWaitBoundMs).empty());
  // A second process writes a server notice and a unique id into the client's mailslot.
  auto hex = [](const std::vector<BYTE>& b) {
    std::string s;
    char two[3];
    for (BYTE x : b) {
      std::snprintf(two, sizeof two, "%02x", x);
      s += two;
    }
    return s;
  };
  std::vector<BYTE> id(20);
  ktr::bytes::PutLe16(id.data(), 20);
  const auto forger = ktr::testing::TestProgramDir() / "zt4kpmsg_forger";
  const std::string slot = ClientMailslotName(GetCurrentProcessId());
  EXPECT_EQ(ktr::testing::RunProgram(forger, {slot, hex(NoticeRecord(u"evil"))}).exitCode, 0);
  EXPECT_EQ(ktr::testing::RunProgram(forger, {slot, hex(*ktr::msg::BuildMslotMessage(0x3002, 0, 16, 64, id))}).exitCode,
            0);
  // This process (the service here) writes one of a client's class.
  std::vector<BYTE> wrongClass = NoticeRecord(u"evil2");
  // The writer is accepted this time and only byte 8 differs, so the drop must come from the class
  // check.
  wrongClass[8] = 64;
  WriteClient(wrongClass);
  // Two records from the forger and one of the wrong class.
  ASSERT_TRUE(WaitUntil([&] { return reg_->Dropped() == 3; }));
  // A valid record sent last shows that the thread still reads after the drops, and that no forged
  // notice came before it.
  WriteClient(NoticeRecord(u"good"));
  ASSERT_TRUE(WaitUntil([&] { return Notices() == 1; }));
  std::lock_guard guard(lock_);
  EXPECT_EQ(notices_[0].name, u"good");
  EXPECT_TRUE(ids_.empty());
}

TEST_F(RegistrationTest, RegistersAgainWithinARoundOfTheServiceComingBack) {
  reg_->Start();
  ASSERT_FALSE(ReadService(ktr::testing::kWaitBoundMs).empty());
  ASSERT_TRUE(WaitUntil([&] { return registered_ == 1; }));
  // The service stops: its panel mailslot goes away; the client's opens fail.
  KLOR_CloseMailslot(service_);
  service_ = nullptr;
  // Two rounds go by without a service; an open that fails must not count as a registration
  // written.
  const auto stopped = reg_->Rounds();
  ASSERT_TRUE(WaitUntil([&] { return reg_->Rounds() >= stopped + 2; }));
  EXPECT_EQ(reg_->RegistrationsWritten(), 1u);
  // It comes back.
  OpenServiceSlot();
  // Read only after the mailslot exists again: if it is 7, the registration must fall in round 8
  // at the latest.
  const auto back = reg_->Rounds();
  const auto record = ReadService(ktr::testing::kWaitBoundMs);
  EXPECT_EQ(record, BuildPanelRegRecord(session_, true));
  ASSERT_TRUE(WaitUntil([&] { return registered_ == 2; })) << "the panel re-reads its settings";
  EXPECT_EQ(reg_->RegistrationsWritten(), 2u);
  // At most one round (500 ms) after the mailslot reappeared.
  EXPECT_LE(reg_->LastRegistrationRound(), back + 1);
}

TEST_F(RegistrationTest, AfterASessionChangeTheOldRecordUnregistersAndTheNewOneRegisters) {
  reg_->Start();
  const auto before = ReadService(ktr::testing::kWaitBoundMs);
  ASSERT_EQ(before, BuildPanelRegRecord(session_, true));
  ASSERT_TRUE(WaitUntil([&] { return registered_ == 1; }));
  // The session is connected from another computer: the panel changes the
  // session block and starts the thread again.
  PanelSession remote;
  {
    std::lock_guard guard(lock_);
    session_.console = 0;
    session_.clientAddress = 0x7F336404u;
    remote = session_;
  }
  reg_->Start();
  // Built from the record read earlier, since session_ already holds the new connection.
  auto unregistration = before;
  unregistration[kRegFlagAt] = 0;
  EXPECT_EQ(ReadService(ktr::testing::kWaitBoundMs), unregistration) << "the service finds the entry it had";
  const auto after = ReadService(ktr::testing::kWaitBoundMs);
  ASSERT_EQ(after, BuildPanelRegRecord(remote, true));
  EXPECT_EQ(ktr::bytes::GetLe32(after.data() + kRegConsoleAt), 0u);
  EXPECT_EQ(ktr::bytes::GetLe32(after.data() + kRegAddressAt), 0x7F336404u);
  ASSERT_TRUE(WaitUntil([&] { return registered_ == 2; }));
  reg_->Stop();
  auto last = after;
  last[kRegFlagAt] = 0;
  EXPECT_EQ(ReadService(ktr::testing::kWaitBoundMs), last);
  EXPECT_EQ(fatal_, 0);
}

TEST(LocalService, NoServiceRunsHere) { EXPECT_EQ(LocalServiceProcessId(), 0u); }

}  // namespace
}  // namespace zt4kpmsg
