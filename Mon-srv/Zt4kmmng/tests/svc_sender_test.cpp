// The operator-message road with the real programs: the service program
// under the service control, the sender ktrsndwa started on a shared record
// filled the way a port monitor fills it, and a notification client that
// answers. The answer comes back into the record as the monitor reads it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Mon-srv/Zt4kmmng/tests/alarm_pages.h"
#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "Mon-srv/Zt4kmmng/tests/mscp_client.h"
#include "Mon-srv/Zt4kmmng/tests/notice_client.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ipc/file_mapping.h"
#include "platform/net/net.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace zt4k {
namespace {

using namespace ktr::ntcpeer;
using ktr::sndmsg::SndMsgRec;
using ktr::testing::WaitUntil;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
namespace fs = std::filesystem;

constexpr DWORD kBound = 60000;

DWORD RunTool(std::vector<std::string> args) {
  auto p = ktr::Process::Start(ktr::testing::BinDir() / "ktrsc", args);
  if (!p.Valid() || p.Wait(kBound) != WAIT_OBJECT_0) return 9999;
  return p.ExitCode();
}

// The record a monitor hands over for one message that wants an answer,
// for the client at 127.0.0.1, in the named mapping of a thread id.
class SharedRecord {
 public:
  explicit SharedRecord(const std::string& tid, std::u16string_view client = u"127.0.0.1") {
    mapping_ = ktr::FileMapping::Create("KTRMAPFILE." + tid, ktr::sndmsg::kRecordSize);
    EXPECT_TRUE(mapping_.Valid());
    view_ = mapping_.Map(ktr::MapAccess::Write);
    EXPECT_TRUE(view_.Valid());
    SndMsgRec& r = Rec();
    r.SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    r.SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    r.SetText(Ofs::UserName, Width::UserName, u"alice");
    r.SetWord(Ofs::ErrKind, 3000);
    r.SetWord(Ofs::AllPage, 20);
    r.SetWord(Ofs::StpPage, 4);
    r.SetWord(Ofs::LogKind, 2);
    r.SetHalf(Ofs::NonNMsg, 1);
    r.SetText(Ofs::PrtClt, Width::Host, client);
    r.SetText(Ofs::MsgClt1, Width::Host, client);
    std::strcpy(reinterpret_cast<char*>(r.Bytes + Ofs::MsgText), "Paper out");
  }
  SndMsgRec& Rec() { return *reinterpret_cast<SndMsgRec*>(view_.Data().data()); }

 private:
  ktr::FileMapping mapping_;
  ktr::MappedView view_;
};

class SenderRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ktr::winsock::WSAStartup(ktr::winsock::MAKEWORD(2, 2), &wsa_), 0);
    HKEY key = nullptr;
    ASSERT_TRUE(zt4k::testing::InstallAlarmPages());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD port = 0;
    RegSetValueExA(key, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4);
    const std::string logPath = "C:\\KTR\\SvcLog";
    RegSetValueExA(key, "LogPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(logPath.c_str()),
                   static_cast<DWORD>(logPath.size() + 1));
    RegCloseKey(key);
    fs::create_directories(ktr::MapWindowsPath(logPath));
    ASSERT_EQ(RunTool({"create", kServiceName, (ktr::testing::BinDir() / "Zt4kmmng").string()}), 0u);
  }
  void TearDown() override {
    RunTool({"stop", kServiceName});
    RunTool({"delete", kServiceName});
    ktr::winsock::WSACleanup();
  }
  void SetDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  void StartService() {
    ASSERT_EQ(RunTool({"start", kServiceName}), 0u);
    ASSERT_TRUE(WaitUntil([] {
      HANDLE h = nullptr;
      if (KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &h) != 0) return false;
      KLOR_CloseMailslot(h);
      return true;
    }));
    port_ = static_cast<USHORT>(
        std::strtoul(ktr::testing::ReadFile(ktr::RuntimeDir() / kListenPortFile).c_str(), nullptr, 10));
    ASSERT_NE(port_, 0);
  }
  std::unique_ptr<NoticeClient> Client() {
    ClientOptions o;
    o.port = port_;
    auto c = std::make_unique<NoticeClient>(o);
    EXPECT_TRUE(c->Connected());
    const auto r = c->Open();
    EXPECT_TRUE(r && r->status == 0);
    return c;
  }
  ktr::Process StartSender(const std::string& tid) {
    const std::string args[] = {tid};
    return ktr::Process::Start(ktr::testing::BinDir() / "ktrsndwa", args);
  }
  // The next notice the client is shown (summaries pass by).
  static std::optional<Notice> NextNotice(NoticeClient& c) {
    for (int i = 0; i < 4; ++i) {
      const auto e = c.Wait();
      if (!e) return std::nullopt;
      if (e->kind == Event::Kind::Notice) return e->notice;
    }
    return std::nullopt;
  }

  ktr::winsock::WSADATA wsa_{};
  USHORT port_ = 0;
};

TEST_F(SenderRoad, EachAnswerOfTheOperatorLandsInTheRecordAsItsReplyWord) {
  StartService();
  const struct {
    const char* what;
    Answer answer;
    DWORD reply;
    DWORD restartPage;
    DWORD pageKind;
  } cases[] = {{"continue", Answer::Continue(), 10000, 0, 1},
               {"delete", Answer::Delete(), 10001, 0, 0},
               {"hold", Answer::Hold(), 10003, 0, 0},
               {"restart from a page", Answer::RestartFrom(7), 10005, 7, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Client();
    const std::string tid = std::to_string(61000 + ++n);
    SharedRecord record(tid);
    ktr::Process sender = StartSender(tid);
    ASSERT_TRUE(sender.Valid());
    const auto notice = NextNotice(*client);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->text.find(u"Paper out"), std::u16string::npos);
    EXPECT_EQ(client->Reply(*notice, c.answer), 0);
    ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(sender.ExitCode(), 0u);
    const SndMsgRec& r = record.Rec();
    EXPECT_EQ(r.Word(Ofs::Reply), c.reply);
    EXPECT_EQ(r.Int(Ofs::SndResult), 0);
    EXPECT_EQ(r.Word(Ofs::PageKind), c.pageKind);
    EXPECT_EQ(r.Word(Ofs::RestartPage), c.restartPage);
    EXPECT_EQ(client->CloseSession(), 0);
  }
}

// The message finds no client: the service holds it (the sender posts "J"),
// the client that connects later takes it over and answers.
TEST_F(SenderRoad, AMessageHeldForAClientThatComesLaterIsAnswered) {
  StartService();
  SharedRecord record("62001");
  ktr::Process sender = StartSender("62001");
  ASSERT_TRUE(sender.Valid());
  ASSERT_TRUE(WaitUntil([&] { return record.Rec().Int(Ofs::SndResult) == 74; })) << "held: letter J";
  auto client = Client();
  const auto notice = NextNotice(*client);
  ASSERT_TRUE(notice);
  EXPECT_EQ(client->Reply(*notice, Answer::Hold()), 0);
  ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(record.Rec().Word(Ofs::Reply), 10003u);
  EXPECT_EQ(sender.ExitCode(), 74u) << "the result stays the letter of the held delivery";
}

// The cancel program asks the waiting sender to withdraw the message: the
// client is told, the cancel program gets its answer, the sender ends 54.
TEST_F(SenderRoad, ACancelDuringTheWaitWithdrawsTheMessageFromTheClient) {
  StartService();
  auto client = Client();
  SharedRecord record("63001");
  HANDLE can = nullptr;
  ASSERT_EQ(KLOR_CreateMailslot("\\\\.\\mailslot\\zt4kktr\\63001.can", 30000, &can), 0u);
  ktr::Process sender = StartSender("63001");
  ASSERT_TRUE(sender.Valid());
  const auto notice = NextNotice(*client);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(client->SendWait());
  HANDLE inbox = nullptr;
  ASSERT_EQ(KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kktr\\63001.snd", &inbox), 0u);
  const auto request = *ktr::msg::BuildMslotMessage(0xF000, 0, 63, 48, {});
  DWORD written = 0;
  ASSERT_EQ(KLOR_WriteMailslot(inbox, request.data(), static_cast<DWORD>(request.size()), &written), 0u);
  KLOR_CloseMailslot(inbox);
  // The wait may first be answered by the summary that follows a push.
  const auto cancel = client->ReadPastSummaries();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->kind, Event::Kind::Cancel);
  EXPECT_EQ(cancel->cancelled, notice->id);
  std::vector<BYTE> answer(64);
  DWORD got = 0;
  ASSERT_EQ(KLOR_ReadMailslot(can, answer.data(), static_cast<DWORD>(answer.size()), &got), 0u);
  EXPECT_EQ(ktr::bytes::GetLe16(answer.data() + 4), 0xF001);
  EXPECT_EQ(ktr::bytes::GetLe16(answer.data() + 6), 0) << "withdrawn";
  KLOR_CloseMailslot(can);
  ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(sender.ExitCode(), 54u);
  EXPECT_EQ(record.Rec().Word(Ofs::Reply), 0u) << "no reply word for a withdrawn message";
}

// ktrsndsv reaches the service over MSCP (the record's server host and
// port): its gateway's linkage session carries the conversation, the answer
// comes back through it, and a cancel goes the same way.
TEST_F(SenderRoad, TheRemoteSenderGoesThroughALinkageSession) {
  StartService();
  {
    auto client = Client();
    SharedRecord record("65001");
    record.Rec().SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"127.0.0.1");
    record.Rec().SetWord(Ofs::MsgSvrPort, port_);
    const std::string args[] = {"65001"};
    ktr::Process sender = ktr::Process::Start(ktr::testing::BinDir() / "ktrsndsv", args);
    ASSERT_TRUE(sender.Valid());
    const auto notice = NextNotice(*client);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->text.find(u"Paper out"), std::u16string::npos);
    EXPECT_EQ(client->Reply(*notice, Answer::RestartFrom(12)), 0);
    ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(sender.ExitCode(), 0u);
    EXPECT_EQ(record.Rec().Word(Ofs::Reply), 10005u);
    EXPECT_EQ(record.Rec().Word(Ofs::RestartPage), 12u);
    EXPECT_EQ(client->CloseSession(), 0);
  }
  {
    auto client = Client();
    SharedRecord record("65002");
    record.Rec().SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"127.0.0.1");
    record.Rec().SetWord(Ofs::MsgSvrPort, port_);
    HANDLE can = nullptr;
    ASSERT_EQ(KLOR_CreateMailslot("\\\\.\\mailslot\\zt4kktr\\65002.can", 60000, &can), 0u);
    const std::string args[] = {"65002"};
    ktr::Process sender = ktr::Process::Start(ktr::testing::BinDir() / "ktrsndsv", args);
    ASSERT_TRUE(sender.Valid());
    const auto notice = NextNotice(*client);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(client->SendWait());
    HANDLE inbox = nullptr;
    ASSERT_EQ(KLOR_OpenMailslot("\\\\.\\mailslot\\zt4kktr\\65002.snd", &inbox), 0u);
    const auto request = *ktr::msg::BuildMslotMessage(0xF000, 0, 63, 48, {});
    DWORD written = 0;
    ASSERT_EQ(KLOR_WriteMailslot(inbox, request.data(), static_cast<DWORD>(request.size()), &written), 0u);
    KLOR_CloseMailslot(inbox);
    const auto cancel = client->ReadPastSummaries();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->kind, Event::Kind::Cancel);
    std::vector<BYTE> answer(64);
    DWORD got = 0;
    ASSERT_EQ(KLOR_ReadMailslot(can, answer.data(), static_cast<DWORD>(answer.size()), &got), 0u);
    EXPECT_EQ(ktr::bytes::GetLe16(answer.data() + 6), 0) << "withdrawn";
    KLOR_CloseMailslot(can);
    ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(sender.ExitCode(), 54u);
  }
}

// 2,000 idle connections from one address (127.0.0.2) hold no more than its
// share of the sessions: every other connection from there is closed at
// once (with one event for all of them). The client of a panel registered
// on this computer is served all the same, from that very address, and a
// client from another address too; the sender's message reaches the
// panel's client within the normal waits, and its answer comes back into
// the record.
TEST_F(SenderRoad, AnIdleFloodFromOneAddressShutsOutNeitherAPanelNorOtherAddresses) {
  constexpr std::size_t kFlood = 2000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kFlood + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kFlood + 256) << "this test needs descriptors for its connections";
  SetDword("OpenTimeOut", 3600);  // the flood stays while it is counted
  SetDword("EventLogMode", 7);
  StartService();
  std::vector<std::unique_ptr<testing::MscpClient>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<testing::MscpClient>(port_, ktr::winsock::AF_INET, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  ktr::testing::Child panel(ktr::testing::TestProgramDir() / "ktrntcclient",
                            {"--port", std::to_string(port_), "--source", "127.0.0.2", "--panel", "--answer",
                             "continue"});
  ASSERT_TRUE(panel.WaitForOutput("OPEN status=0"));
  SharedRecord record("64001", u"127.0.0.2");
  ktr::Process sender = StartSender("64001");
  ASSERT_TRUE(sender.Valid());
  ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(sender.ExitCode(), 0u);
  EXPECT_EQ(record.Rec().Word(Ofs::Reply), 10000u) << "continue";
  const auto answered = panel.Wait();
  EXPECT_EQ(answered.exitCode, 0) << answered.out;
  EXPECT_NE(answered.out.find("NOTICE serial="), std::string::npos) << answered.out;

  auto other = Client();  // from 127.0.0.1
  EXPECT_EQ(other->CloseSession(), 0);
  std::size_t closed = 0;
  for (auto& c : flood) closed += c->ClosedNow() ? 1 : 0;
  EXPECT_EQ(closed, kFlood - kSessionsPerSource);
  testing::MscpClient more(port_, ktr::winsock::AF_INET, "127.0.0.2");
  EXPECT_TRUE(more.ClosedByPeer()) << "the address holds its share";
  std::size_t refusals = 0;
  ktr::eventlog::Filter f;
  f.source = u"Message Service(ZT4K)";
  for (const auto& r : ktr::eventlog::ReadRecords(f)) refusals += r.EventID == kEvtNoSessionSlot ? 1 : 0;
  EXPECT_EQ(refusals, 1u);
}

TEST_F(SenderRoad, WithTheServiceDownTheSenderEndsWith61) {
  SharedRecord record("64001");
  ktr::Process sender = StartSender("64001");
  ASSERT_TRUE(sender.Valid());
  ASSERT_EQ(sender.Wait(kBound), WAIT_OBJECT_0);
  EXPECT_EQ(sender.ExitCode(), 61u);
  EXPECT_EQ(record.Rec().Int(Ofs::SndResult), 61);
}

}  // namespace
}  // namespace zt4k
