// The operator conversations with what stands around them: the status
// notice library (YP9DPSTD) and the print-status service (ZT4KPSPR), whose
// stand-ins log every call, the event log of a message that reached nobody,
// and the page figures of a job whose copies the monitor makes. The sender
// is the stand-in ktrconv_reply_peer, which answers from a scripted list.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/converse/tests/sender_pace.h"
#include "mon-lib/events.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/periphery/tests/standin_fixture.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "platform/base/time.h"
#include "platform/ipc/file_mapping.h"
#include "platform/registry/registry.h"

namespace {

using namespace ktr::mon;
using ktr::periphtest::SetSetting;
namespace Ofs = ktr::sndmsg::Ofs;

constexpr char kPstd[] = "YP9DPSTD";
constexpr char kPspr[] = "ZT4KPSPR";

void SetText(const char16_t* path, const char16_t* name, std::u16string_view value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  const std::u16string v(value);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>((v.size() + 1) * 2));
  RegCloseKey(key);
}

// The page total engine, noting what the conversations hand over to the kind.
class NotingEngine : public ktr::periphtest::PageTotalEngine {
 public:
  std::vector<std::string> calls;
  void TakeRestartPages(PortInfo&, DWORD printedPages) override {
    calls.push_back("restart " + std::to_string(printedPages));
  }
  void TakePageCounters(PortInfo& port) override {
    calls.push_back("counters " + std::to_string(port.State.PrintedPages));
  }
  void AdvanceCopyCounters(PortInfo&) override { calls.push_back("copy"); }
};

class ConverseAround : public ::testing::Test {
 protected:
  void SetUp() override {
    SetText(ktr::kInstallKeyW, u"Directory", u"C:\\KTR");
    jp.port.Engine = &engine;
    engine.total = 10;
    rec().SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec().SetWord(Ofs::DetailSize, ktr::sndmsg::kDetailSizeValue);
    rec().SetText(Ofs::PortName, ktr::sndmsg::Width::PortName, u"GR01");
    rec().SetWord(Ofs::ErrKind, 3000);
    rec().SetWord(Ofs::StpPage, 2);
    rec().SetWord(Ofs::RestartPage, 3);
    jp.state.PrintedPages = 2;
    jp.cs.MsgJobCnt = 2;  // a sender that cannot be started ends the conversation
  }
  void TearDown() override { unsetenv("KTR_CONVPEER_REPLIES"); }

  SndMsgRec& rec() { return jp.rec(); }
  // The job's status notice runs (the library answers its warnings with `answer`).
  void StartNotice(const char* answer) {
    ASSERT_TRUE(ktr::periphtest::PlaceStandIn("YP9DPSTD.so"));
    SetSetting(kPstd, "SendEx", answer);
    PpnStart(&jp.port, u"PRN1", 12, 0, document);
    ASSERT_EQ(jp.port.NoticeState.NoticeFlags & NoticeFlag::Running, NoticeFlag::Running);
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> w;
    for (const std::string& line : ktr::periphtest::StandInLog(kPstd))
      if (line.rfind("PrStatusSendExD\t", 0) == 0 && line.find("/Quillstream/NX") != std::string::npos) w.push_back(line);
    return w;
  }
  int SenderStarts() {
    int n = 0;
    std::ifstream(ktr::SystemRoot() / "convpeer.count") >> n;
    return n;
  }

  ktr::ManualClock clock{100000, ktr::montest::kGoldenTimeMs};
  ktr::ScopedTestClock scope{clock};
  ktr::periphtest::JobPort jp;
  // The senders catch up with each wait of the monitor before its clock moves.
  ktr::convtest::SenderPace pace{clock, &jp.port};
  NotingEngine engine;
  char16_t document[256] = u"report.txt";
};

// ---- the status notices --------------------------------------------------------

TEST_F(ConverseAround, AReceiverThatTakesTheJobHoldsItBeforeAnybodyIsAsked) {
  ktr::convtest::InstallReplyPeer("10000");
  ASSERT_NO_FATAL_FAILURE(StartNotice("1"));
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  EXPECT_EQ(jp.state.Decision, Decision::Hold);
  EXPECT_EQ(SenderStarts(), 0) << "nobody was asked";
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The warning of message 3000: its status word, the message and its product.
  EXPECT_NE(warnings[0].find("\t00000200\t"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\t3000/0/Quillstream/NX\t"), std::string::npos) << warnings[0];
}

TEST_F(ConverseAround, AReceiverThatTakesTheJobDuringTheWaitWithdrawsTheMessageAndHoldsTheJob) {
  // The sender keeps its message up (letter 'J') until the cancel program withdraws it.
  ktr::convtest::InstallReplyPeer("0");
  ASSERT_NO_FATAL_FAILURE(StartNotice("0"));
  int passes = 0;
  pace.Also([&](DWORD ms) {
    // Once the message is up the receiver takes the job at its next warning.
    if (ms == kConversePassMs && ++passes == 3) SetSetting(kPstd, "SendEx", "1");
  });
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  EXPECT_EQ(jp.state.Decision, Decision::Hold);
  EXPECT_EQ(SenderStarts(), 1);
  // The warning at the opening, and the ones of the wait (2,000 ms apart).
  EXPECT_GE(Warnings().size(), 2u);
  EXPECT_GT(passes, 3) << "held by a warning of the wait, after the receiver changed its answer";
}

TEST_F(ConverseAround, AFailedMessageWithHeldJobsToDeleteTellsTheNoticeReceiver) {
  // No sender in the install folder: the message reaches nobody.
  ASSERT_NO_FATAL_FAILURE(StartNotice("0"));
  rec().SetWord(Ofs::ErrKind, 102);
  jp.ps.MsgJobHoldToDel = 1;
  EXPECT_FALSE(ReleaseMsgArea(&jp.port));
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("\t102/0/Quillstream/NX\t"), std::string::npos) << warnings[0];
  EXPECT_EQ(ktr::periphtest::MonitorEvents(kEvent500).size(), 1u);
}

// ---- the print-status service --------------------------------------------------

TEST_F(ConverseAround, ThePrintStatusServiceIsToldOfTheMessage) {
  ASSERT_TRUE(ktr::periphtest::PlaceStandIn("ZT4KPSPR.so"));
  ASSERT_TRUE(CallPsprSvc(nullptr, PsprCall::Bind, 0, &jp.mon));
  jp.ps.PsprStatus = PsprSetting::Used;
  ASSERT_TRUE(CallPsprSvc(&jp.port, PsprCall::JobStart, 0));
  ktr::convtest::InstallReplyPeer("10000");
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  std::vector<std::string> codes;
  for (const std::string& line : ktr::periphtest::StandInLog(kPspr)) {
    const auto f = ktr::periphtest::TabFields(line);
    codes.push_back(f.at(1));
    // Call kind 8: the message number and its event bits.
    if (f.at(1) == "8") {
      EXPECT_EQ(f.at(3), "00000002") << line;
      EXPECT_EQ(f.at(6), "3000") << line;
    }
  }
  // The start, the message, then the page progress of the continue.
  EXPECT_EQ(codes, (std::vector<std::string>{"3", "8", "9"}));
  CallPsprSvc(nullptr, PsprCall::Release, 0, &jp.mon);
}

// ---- a message that reached nobody ---------------------------------------------

TEST_F(ConverseAround, AFailedSenderStartIsReportedByItsLinkage) {
  // The message service is installed, so that the linkage bits stand.
  SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"Version", u"1");
  const struct {
    DWORD msgkind;
    DWORD event;
    const char16_t* text;
  } cases[] = {{0x84, kEvent502, u"3000-00(Web)"}, {0x88, kEvent502, u"3000-00"}, {0x80, kEvent500, u"3000-00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgkind);
    jp.ps.Msgkind = c.msgkind;
    const std::size_t before = ktr::periphtest::MonitorEvents(c.event).size();
    EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::NoDecision);
    const auto events = ktr::periphtest::MonitorEvents(c.event);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().Strings.at(0), c.text);
    EXPECT_EQ(events.back().Strings.at(1), u"PRN1");
    EXPECT_EQ(events.back().Data.size(), ktr::sndmsg::Width::LaunchArea) << "the launch area as data";
  }
}

TEST_F(ConverseAround, AMessageWhoseMappingCannotBeMadeIsReportedWithItsErrorRecord) {
  SetText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"Version", u"1");
  jp.ps.Msgkind = 0x84;
  ktr::convtest::InstallReplyPeer("10000");
  // A mapping of the name is still open (an earlier message's sender has it).
  ktr::FileMapping earlier = ktr::FileMapping::Create(SndMsgMapName(&jp.port, GetCurrentThreadId()), 12672);
  ASSERT_TRUE(earlier.Valid());
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::NoDecision);
  EXPECT_EQ(SenderStarts(), 0);
  const auto events = ktr::periphtest::MonitorEvents(kEvent502);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Strings.at(0), u"3000-00(Web)");
  ASSERT_GE(events[0].Data.size(), 8u);
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.begin() + 3), "GMF");
  EXPECT_EQ(events[0].Data[3], 2) << "the name existed";
  EXPECT_EQ(events[0].Data[4], 183);
}

TEST_F(ConverseAround, ASenderThatLostItsServiceIsReportedAndTheMessageSentAgain) {
  ktr::convtest::InstallReplyPeer("10009,10000");
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  EXPECT_EQ(jp.state.Decision, Decision::Continue);
  EXPECT_EQ(SenderStarts(), 2);
  const auto events = ktr::periphtest::MonitorEvents(kEvent500);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Strings.at(0), u"3000-00");
}

// ---- the copies the monitor makes ------------------------------------------------

TEST_F(ConverseAround, TheAnswerOfACopyCountsWithinThatCopy) {
  const struct {
    const char* name;
    DWORD copyNo, printed, stp, restart;
    const char* reply;
    DWORD printedAfter, copyNoAfter, stpAfter;
  } cases[] = {
      // The third copy of ten pages stopped at its fifth page: the message
      // offers page 6 of the copy; the job resumes at page 26 of the whole.
      {"continue in the third copy", 2, 25, 5, 6, "10000", 25, 2, 5},
      {"restart at the copy's page 3", 2, 25, 5, 6, "10005@3", 22, 2, 5},
      // The first copy: the message's pages are the job's.
      {"the first copy", 0, 7, 1, 2, "10000", 7, 0, 7},
      // At a copy's boundary the copy number moves on.
      {"at the end of the first copy", 1, 20, 0, 1, "10000", 20, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jp.port.CopyCount = 3;
    jp.port.CopyNo = c.copyNo;
    jp.state.PrintedPages = c.printed;
    rec().SetWord(Ofs::AllPage, 10);
    rec().SetWord(Ofs::StpPage, c.stp);
    rec().SetWord(Ofs::RestartPage, c.restart);
    ktr::convtest::InstallReplyPeer(c.reply);
    EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
    EXPECT_EQ(jp.state.PrintedPages, c.printedAfter);
    EXPECT_EQ(jp.port.CopyNo, c.copyNoAfter);
    EXPECT_EQ(rec().Word(Ofs::StpPage), c.stpAfter);
  }
}

TEST_F(ConverseAround, TheKindTakesTheConversationsPages) {
  ktr::convtest::InstallReplyPeer("10004@5");
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"restart 4", "counters 4"}));
  engine.calls.clear();
  ktr::convtest::InstallReplyPeer("10001");
  EXPECT_EQ(PrtMsgConverse(&jp.port), ConverseResult::Decided);
  EXPECT_TRUE(engine.calls.empty()) << "a delete hands nothing over";
  // The reprint page of the poll routine moves the kind's copy counters on.
  rec().SetWord(Ofs::ErrKind, 1100);
  ktr::convtest::InstallReplyPeer("10003");
  EXPECT_EQ(PrtMsgConversePoll(&jp.port), ConverseResult::Decided);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"copy"}));
}

TEST_F(ConverseAround, AKeptConversationWhosePrinterLostTheDataResumesItsJobAtTheMessagesPage) {
  jp.ps.PrtRelsDelayTime = 10;
  jp.port.Thread = std::make_unique<ThreadControl>();
  jp.port.Thread->Status = WatchState::Poll;
  jp.port.JobCont = std::make_unique<JobContBase>();
  auto slot = std::make_unique<ContJobEntry>();
  ContJobEntry* cur = slot.get();
  jp.port.JobCont->Slots.push_back(std::move(slot));
  jp.port.JobCont->Head = jp.port.JobCont->Cur = jp.port.JobCont->Last = cur;
  jp.port.JobCont->PrintedPage = 30;  // the pages of the conversation's finished jobs
  cur->Flags = ContJobFlags::InProgress | ContJobFlags::CopiesPaged;
  cur->MsgRec.SetWord(Ofs::AllPage, 10);
  jp.state.PrintedPages = 47;
  rec().SetWord(Ofs::AllPage, 10);
  rec().SetByte(Ofs::DataPurge, 1);
  // No printer to poll: the loop ends at once, its pages set.
  EXPECT_EQ(PrtMsgConverseXfer(&jp.port), ConverseXferResult::NoDecision);
  EXPECT_EQ(cur->ResumePage, 8u) << "page 7 of the copy printed: the copy resumes at its page 8";
  jp.port.Thread.reset();
}

}  // namespace
