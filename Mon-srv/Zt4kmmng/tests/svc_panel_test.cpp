// Client panel registrations in the running service (in this process): the
// table, the unique-id record, and the check that only the client itself
// registers or unregisters its panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/tests/panel_record.h"
#include "Mon-srv/Zt4kmmng/tests/test_control.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/session/session.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4k {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
// Limit for the waits on the service's events and on the writer process. A wait ends as soon as
// its object is signalled, so a large value costs time only when something has failed.
constexpr DWORD kBound = 60000;

// A flag of 1 registers and 0 unregisters. The defaults of the tests are this process's own pid,
// session and user, and a refused case changes one of them.
Bytes Registration(DWORD flag, DWORD pid, DWORD session, DWORD console, DWORD address, std::u16string_view user,
                   std::size_t payloadCut = 0) {
  return testing::PanelRegistration(flag, pid, session, console, address, user, payloadCut);
}

// Turns a binary record into text that can travel as a command-line argument: two lowercase digits
// per byte, so {0x0A, 0xFF} becomes "0aff". The three-byte buffer holds the two digits and the
// terminating NUL.
std::string Hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (BYTE c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Runs ServiceMain on a thread of this process, so the tests can compare what the client sees in
// own_ with the service's table in ctx_. Records go in through panel_.
class Panels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa_), 0);
    HKEY key = nullptr;
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The settings are stored before the service thread starts, so that its first look at the key
    // finds them.
    const DWORD port = 0;
    RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
    const std::string path = "C:\\KTR\\SvcLog";
    RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>(path.size() + 1));
    RegCloseKey(key);
    fs::create_directories(ktr::MapWindowsPath(path));
    pid_ = GetCurrentProcessId();
    // The service checks the claimed client against the writer, so accepted records need this
    // process's real session and user name.
    session_ = ktr::session::CurrentSessionId();
    user_ = ktr::AnsiToWide(ktr::session::UserName());
    char name[64];
    std::snprintf(name, sizeof name, "\\\\.\\mailslot\\zt4kpmsg\\%u.clt", static_cast<unsigned>(pid_));
    // The slot carries this process's id in its name and must exist before the first registration,
    // because the unique id is delivered to it. The 30000 is the read timeout that bounds ReadOwn.
    ASSERT_EQ(KLOR_CreateMailslot(name, 30000, &own_), 0u);
    service_ = std::thread([this] { ServiceMain(control_); });
    ASSERT_EQ(control_.running_.Wait(kBound), WAIT_OBJECT_0);
    ctx_ = CurrentContext();
    // The panel slot is polled separately from the running state; the probe handle is closed
    // again, and the lasting writer is opened only after a probe has succeeded.
    ASSERT_TRUE(ktr::testing::WaitUntil([] {
      HANDLE h = nullptr;
      const bool up = KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &h) == 0;
      KLOR_CloseMailslot(h);
      return up;
    }));
    ASSERT_EQ(KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &panel_), 0u);
  }
  void TearDown() override {
    KLOR_CloseMailslot(panel_);
    control_.Send(kCtrlStop);
    control_.stopped_.Wait(kBound);
    // A thread that was never started, after an early failure in SetUp, is not joinable, and
    // joining it would throw. The join comes before own_ and Winsock are released, as the service
    // may use both until it ends.
    if (service_.joinable()) service_.join();
    KLOR_CloseMailslot(own_);
    ktr::winsock::WSACleanup();
  }
  void Write(const Bytes& m) {
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(panel_, m.data(), static_cast<DWORD>(m.size()), &written), 0u);
  }
  // From another process.
  DWORD WriteFromOther(const Bytes& m) {
    const std::string args[] = {ktr::msg::kSvcPanelSlot, Hex(m)};
    auto p = ktr::Process::Start(ktr::testing::BinDir().parent_path() / "tests" / "zt4kmmng_writer", args);
    // 9999 marks a writer that did not start or finish. An exit code of 0 does not mean that the
    // service accepted the record; only the table shows that.
    if (!p.Valid() || p.Wait(kBound) != WAIT_OBJECT_0) return 9999;
    return p.ExitCode();
  }
  std::vector<PanelEntry> Table() {
    // The service's threads change the table while the tests run, so a copy is taken under its
    // lock and compared afterwards without holding it.
    std::lock_guard lock(ctx_->PanelInfoSection);
    std::vector<PanelEntry> out(ctx_->panels.begin(), ctx_->panels.end());
    return out;
  }
  bool TableSize(std::size_t n) {
    return ktr::testing::WaitUntil([&] { return Table().size() == n; });
  }
  // The panel thread handles one record after another: once a registration
  // of a fresh console flag has its entry (which stays), everything written
  // before it is done.
  void Barrier(DWORD console) {
    // The flag must not be registered yet, since a repeat adds no entry and the wait would fail.
    // Earlier accepted records must already be in the table, or the count starts too low. The
    // final read removes the barrier's own unique id from the slot.
    const std::size_t before = Table().size();
    Write(Registration(1, pid_, session_, console, 0, user_));
    ASSERT_TRUE(TableSize(before + 1));
    ASSERT_TRUE(ReadOwn());
  }
  std::optional<Bytes> ReadOwn() {
    Bytes b(1024);
    DWORD got = 0;
    if (KLOR_ReadMailslot(own_, b.data(), static_cast<DWORD>(b.size()), &got) != 0) return std::nullopt;
    b.resize(got);
    return b;
  }
  bool EventWithLabel(std::string_view label) {
    ktr::eventlog::Filter f;
    f.source = u"Message Service(ZT4K)";
    for (const auto& r : ktr::eventlog::ReadRecords(f)) {
      const std::string data(reinterpret_cast<const char*>(r.Data.data()), r.Data.size());
      // The label is searched for in the raw event data, which need not end in a NUL, hence the
      // copy with an explicit size.
      if (r.EventID == kEvtThreadFailure && data.find(label) != std::string::npos) return true;
    }
    return false;
  }

  ktr::winsock::WSADATA wsa_{};
  testing::TestControl control_;
  std::thread service_;
  ServiceContext* ctx_ = nullptr;
  HANDLE own_ = nullptr;
  HANDLE panel_ = nullptr;
  DWORD pid_ = 0, session_ = 0;
  std::u16string user_;
};

TEST_F(Panels, ARegistrationIsAnsweredWithTheUniqueIdOnceAndAnUnregistrationRemovesIt) {
  Write(Registration(1, pid_, session_, 1, 0, user_));
  Write(Registration(1, pid_, session_, 1, 0, user_));
  const auto id = ReadOwn();
  ASSERT_TRUE(id);
  // 36 bytes are a 16-byte header and a 20-byte payload. The id takes the last 16: Data1 at 20,
  // Data2 at 24, Data3 at 26 and Data4 from 28 to 35.
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ(ktr::bytes::GetLe16(id->data()), 36);
  EXPECT_EQ(ktr::bytes::GetLe16(id->data() + 4), 0x3002);
  EXPECT_EQ(ktr::bytes::GetLe16(id->data() + 8), 16);
  EXPECT_EQ(ktr::bytes::GetLe16(id->data() + 10), 64);
  EXPECT_EQ(ktr::bytes::GetLe16(id->data() + 16), 20);
  EXPECT_EQ(ktr::bytes::GetLe32(id->data() + 20), ctx_->uniqueId.Data1) << "the id's binary form";
  EXPECT_EQ(ktr::bytes::GetLe16(id->data() + 24), ctx_->uniqueId.Data2);
  EXPECT_TRUE(std::equal(id->begin() + 28, id->end(), ctx_->uniqueId.Data4));
  // Another console flag is another registration: its unique id is the next record.
  Write(Registration(1, pid_, session_, 0, 0x0A000007, user_));
  const auto second = ReadOwn();
  ASSERT_TRUE(second && second->size() == 36u) << "the same registration twice gave one record";
  ASSERT_TRUE(TableSize(2));
  DWORD maxSize = 0, next = 0, waiting = 0, timeout = 0;
  ASSERT_EQ(KLOR_GetMailslotInfo(own_, &maxSize, &next, &waiting, &timeout), 0u);
  // Had the repeat been answered too, the second read would have taken that record and the id for
  // console flag 0 would still be waiting here.
  EXPECT_EQ(waiting, 0u) << "no second unique id for the repeated registration";
  const auto table = Table();
  EXPECT_EQ(table[0].clientAddress, ctx_->ownIPv4) << "0 stands for this computer";
  EXPECT_EQ(table[1].clientAddress, 0x0A000007u);
  EXPECT_EQ(table[1].console, 0u);
  EXPECT_EQ(ktr::AnsiToWide(table[1].userName), user_);
  // An unregistration does not compare the console flag.
  Write(Registration(0, pid_, session_, 7, 0, user_));
  // Flag 7 was never registered, yet it matches. Each unregistration removes a single entry, so
  // the table goes from 2 to 1 and then to 0.
  ASSERT_TRUE(TableSize(1));
  Write(Registration(0, pid_, session_, 7, 0, user_));
  ASSERT_TRUE(TableSize(0));
}

TEST_F(Panels, RecordsThatAreTooShortOrClaimAnotherClientAreRefused) {
  const std::u16string longName(25, u'x');
  const struct {
    const char* what;
    Bytes record;
  } cases[] = {
      {"26 payload bytes", Registration(1, pid_, session_, 1, 0, user_, 26)},
      {"another session", Registration(1, pid_, session_ + 1, 1, 0, user_)},
      {"another user", Registration(1, pid_, session_, 1, 0, user_ + u"x")},
      {"a name of 25 characters", Registration(1, pid_, session_, 1, 0, longName)},
  };
  for (const auto& c : cases) Write(c.record);
  // The cases all use console flag 1, so flag 5 is fresh. Once its entry exists, all four records
  // have been handled, and both the table and the event log can be checked.
  Barrier(5);
  ASSERT_EQ(Table().size(), 1u) << "only the barrier's own entry";
  EXPECT_TRUE(EventWithLabel("Zt4kSetPanelInfo-Invalid data"));
  EXPECT_TRUE(EventWithLabel("Zt4kSetPanelInfo-Invalid user name"));
  EXPECT_TRUE(EventWithLabel("Zt4kSetPanelInfo-Writer is not the client"));
}

TEST_F(Panels, NoOtherProcessRegistersOrUnregistersAClientsPanel) {
  Write(Registration(1, pid_, session_, 1, 0, user_));
  ASSERT_TRUE(ReadOwn());
  ASSERT_TRUE(TableSize(1));
  // Another process claims to be this client: its unregistration and its
  // registration (which would make the service write to this client's
  // mailslot) are both refused.
  EXPECT_EQ(WriteFromOther(Registration(0, pid_, session_, 1, 0, user_)), 0u);
  EXPECT_EQ(WriteFromOther(Registration(1, pid_, session_, 0, 0, user_)), 0u);
  Barrier(5);
  const auto table = Table();
  ASSERT_EQ(table.size(), 2u) << "the client's own and the barrier's";
  // Flag 1 still being there shows that the foreign unregistration did nothing, and the absence of
  // flag 0 shows the same for the foreign registration.
  EXPECT_EQ(table[0].console, 1u);
  EXPECT_EQ(table[1].console, 5u);
}

}  // namespace
}  // namespace zt4k
