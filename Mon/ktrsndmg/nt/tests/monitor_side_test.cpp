// The monitor's side of the senders: the record's mapping, the choice and
// start of the sender from the install folder, the wait for its result, the
// cancel program, and the fill routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/tests/mscp_peer.h"
#include "Mon/ktrsndmg/nt/tests/service_peer.h"
#include "mon-lib/sndmsg/sndmsg.h"
#include "mon-lib/tests/port_fixture.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::mon;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// Creates the key if it is missing, so a test can write into an empty registry. The view is copied
// into a string because the registry wants a terminated text, and the size counts that terminator:
// "x" is stored as (1 + 1) * 2 = 4 bytes.
void SetText(HKEY root, const char16_t* path, const char16_t* name, std::u16string_view value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  const std::u16string v(value);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The numeric counterpart of SetText, fixed to the local machine's root; the 4 is the size in
// bytes that a REG_DWORD must have.
void SetNumber(const char16_t* path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(key);
}

std::string MsgTextOf(const SndMsgRec& rec) { return std::string(rec.AnsiView(Ofs::MsgText, Width::MsgText)); }

// Two records are in play: rec_ is the port's own, and map_ holds the shared copy that the started
// programs see. SetupSndMsgMap makes the copy, so inputs go into rec_ before that call, and
// results are read through View() after it.
class MonitorSide : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is zeroed because a field that a test does not set must read as 0 or as an empty
    // text; several tests count on MsgKind and MsgId being 0.
    rec_ = std::make_unique<SndMsgRec>();
    std::memset(rec_->Bytes, 0, sizeof rec_->Bytes);
    tp_.port.MsgRec = rec_.get();
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec_->SetWord(Ofs::DetailSize, ktr::sndmsg::kDetailSizeValue);
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    // Other tests depend on this message number: it gives the class number 300 and the "No:3000"
    // in the trace lines. The log kind of 2 differs from the 1 that the settings test expects to
    // replace it.
    rec_->SetWord(Ofs::ErrKind, 3000);
    rec_->SetWord(Ofs::LogKind, 2);
    // The name of the mapping ends in the number of the calling thread, so the expected names hold
    // only while set-up and start are called on the thread that runs the test.
    tid_ = std::to_string(GetCurrentThreadId());
  }
  // The wait bound, the failure reporter and the environment variable live outside the fixture
  // object. Left as a test set them, they would carry over into the tests that follow.
  void TearDown() override {
    SetSenderWaitBound(kDefaultSenderWaitBoundMs);
    SetMapFailureReporter(nullptr);
    unsetenv("KTR_SNDPEER_MODE");
    tp_.port.PrinterInfo.reset();
  }
  // The real programs in the install folder, as the set-up command puts them
  // (with `outside`, also the stand-ins of the other products).
  void InstallSystem(bool outside = false) {
    std::vector<std::string> none = {"--dir", "C:\\KTR"};
    if (outside) none.push_back("--outside");
    // The set-up command runs as a process of its own. That the wait succeeds says only that it
    // ended, so the exit code is checked too before a test relies on the folder's contents.
    ktr::Process setup = ktr::Process::Start(ktr::testing::BinDir() / "ktrsetup", none);
    ASSERT_TRUE(setup.Valid());
    ASSERT_EQ(setup.Wait(60000), WAIT_OBJECT_0);
    ASSERT_EQ(setup.ExitCode(), 0u);
  }
  // A stand-in under every sender and cancel program name in "C:\PEER".
  void InstallPeers(const char* mode) {
    SetText(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, u"Directory", u"C:\\PEER");
    const fs::path dir = ktr::MapWindowsPath(std::string_view("C:\\PEER"));
    fs::create_directories(dir);
    const fs::path peer = ktr::testing::BinDir().parent_path() / "tests" / "ktrsnd_stuck_peer";
    ASSERT_TRUE(fs::exists(peer)) << peer;
    // The five names are links to one program, which reports the name it was started under. Links
    // already there are kept, so calling this again on the same folder does no harm.
    for (const char* name : {"ktrsndsv", "ktrsndwa", "ktrsndmg", "ktrcanwa", "ktrcanmg"})
      if (!fs::exists(dir / name)) fs::create_symlink(peer, dir / name);
    // Started programs inherit the environment, so the mode has to be set before the launch. The
    // tests use "exit:N" to end with code N, "post:N" to post N and stay alive, and "stuck" to
    // give no answer.
    setenv("KTR_SNDPEER_MODE", mode, 1);
  }
  // Rec() is null after a failed set-up, so this may be called only once SetupSndMsgMap has
  // returned 1 and before the mapping is released.
  SndMsgRec& View() { return *map_.Rec(); }

  ktr::montest::TestPort tp_;
  std::unique_ptr<SndMsgRec> rec_;
  SndMsgMap map_;
  std::string tid_;
};

// ---- the mapping -------------------------------------------------------------

TEST_F(MonitorSide, MappingCarriesACopyWithTheNameToShow) {
  // A status length and the word behind it are given values other than zero, so that the clearing
  // checked at the end cannot be mistaken for the zeroed start.
  rec_->SetWord(Ofs::StatusLength, 8);
  rec_->SetWord(Ofs::StatusLength + 4, 0x1234);
  rec_->SetWord(Ofs::JobID, 42);
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  EXPECT_EQ(SndMsgMapName(&tp_.port, GetCurrentThreadId()), "KTRMAPFILE." + tid_);
  // The sender opens the same name.
  ktr::FileMapping other = ktr::FileMapping::Open("KTRMAPFILE." + tid_, ktr::MapAccess::Read);
  ASSERT_TRUE(other.Valid());
  EXPECT_EQ(View().Word(Ofs::JobID), 42u);
  EXPECT_EQ(View().TextView(Ofs::PrinterName, Width::PrinterName), u"GR Printer");
  // No printer data is attached to the port here, so the name to show falls back on the record's
  // own printer name and both fields agree.
  EXPECT_EQ(View().TextView(Ofs::RealPrinterName, Width::RealPrinterName), u"GR Printer");
  // The printer status goes with this one message: the view has it, the port's record no more.
  EXPECT_EQ(View().Word(Ofs::StatusLength), 8u);
  EXPECT_EQ(rec_->Word(Ofs::StatusLength), 0u);
  EXPECT_EQ(rec_->Word(Ofs::StatusLength + 4), 0u);
}

TEST_F(MonitorSide, MappingNameByOsKind) {
  // The prefix appears in the two rows whose top bit is set: 0x80000000 and 0xA0000000 get it,
  // 0x20000000 and 0 do not. The thread number follows in decimal.
  const struct {
    DWORD osKind;
    std::string prefix;
  } cases[] = {{0x20000000, ""}, {0, ""}, {0x80000000, "GLOBAL\\"}, {0xA0000000, "GLOBAL\\"}};
  for (const auto& c : cases) {
    tp_.port.OsKind = c.osKind;
    EXPECT_EQ(SndMsgMapName(&tp_.port, 4711), c.prefix + "KTRMAPFILE.4711") << c.osKind;
  }
}

TEST_F(MonitorSide, NameToShowByNameMode) {
  // The three texts differ, so the shown name tells which field was picked: mode 0 takes the
  // printer name, 1 the comment, 2 the location. 0x0102 acts like 2, so its upper byte plays no
  // part, and the unknown mode 7 falls back on the printer name. An empty comment is shown as
  // empty and not replaced.
  PRINTER_INFO_2W info2{};
  PRINTER_INFO_2W* info = &info2;
  static char16_t name[] = u"Real GR";
  static char16_t empty[] = u"";
  static char16_t location[] = u"Floor 3";
  info->pPrinterName = name;
  info->pComment = empty;
  info->pLocation = location;
  tp_.port.PrinterInfo = ktr::mon::PrinterInfoBlock::Of(info2);
  const struct {
    DWORD nameMode;
    std::u16string_view shown;
  } cases[] = {{0, u"Real GR"}, {1, u""}, {2, u"Floor 3"}, {0x0102, u"Floor 3"}, {7, u"Real GR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameMode);
    rec_->SetWord(Ofs::NameMode, c.nameMode);
    ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
    EXPECT_EQ(View().TextView(Ofs::PrinterName, Width::PrinterName), c.shown);
    // Whatever name is shown, the record's printer name is kept beside it in this second field.
    EXPECT_EQ(View().TextView(Ofs::RealPrinterName, Width::RealPrinterName), u"GR Printer");
    // Rounds on one thread use the same mapping name, and a name that still exists is refused.
    // Without this release the next round's set-up would return 0.
    map_.Release();
  }
}

TEST_F(MonitorSide, MappingThatExistsIsNotReusedAndReported) {
  // Static, so that the reporter can reach it without a capture. As it outlives the test body, it
  // is emptied before use.
  static std::vector<std::byte> reported;
  reported.clear();
  SetMapFailureReporter([](PortInfo*, std::span<const std::byte> record) {
    reported.assign(record.begin(), record.end());
  });
  // This object holds the name for the rest of the test, so both attempts below meet an existing
  // mapping.
  ktr::FileMapping earlier = ktr::FileMapping::Create("KTRMAPFILE." + tid_, 12672);
  ASSERT_TRUE(earlier.Valid());
  EXPECT_EQ(CreateSndMsgMap(map_, &tp_.port), SndMsgMapResult::NameExists);
  // 183 is the system's ERROR_ALREADY_EXISTS. Windows still hands out a handle in that case, so
  // the error code is what tells an old mapping from a new one.
  EXPECT_EQ(map_.LastError, 183u);
  EXPECT_EQ(SetupSndMsgMap(map_, &tp_.port), 0);
  EXPECT_EQ(map_.Rec(), nullptr);
  const std::string name = "KTRMAPFILE." + tid_;
  // The report has a head of 8 bytes: the letters "GMF", one byte for the result and four for the
  // error, lowest byte first. The mapping's name follows without a terminator, which is why the
  // size is exactly 8 plus its length.
  ASSERT_EQ(reported.size(), 8 + name.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reported.data()), 3), "GMF");
  EXPECT_EQ(reported[3], std::byte{2});
  EXPECT_EQ(reported[4], std::byte{183});
  EXPECT_EQ(reported[5], std::byte{0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reported.data()) + 8, name.size()), name);
}

TEST_F(MonitorSide, FailureRecordTextIsCut) {
  // The error's four bytes are all different, which shows their order: 0x01020304 is stored as 4,
  // 3, 2, 1, so index 4 holds 4 and index 7 holds 1. Of the 5000 letters 4096 remain behind the
  // head of 8.
  const auto record = MapFailureRecord(SndMsgMapResult::ViewFailed, 0x01020304, std::string(5000, 't'));
  ASSERT_EQ(record.size(), 8u + 4096u);
  EXPECT_EQ(record[3], std::byte{3});
  EXPECT_EQ(record[4], std::byte{4});
  EXPECT_EQ(record[7], std::byte{1});
}

// ---- the sender ----------------------------------------------------------------

TEST_F(MonitorSide, RealSendersAnswerInTheRecord) {
  InstallSystem();
  // No message manager, no local service, and a remote server that refuses
  // the connection (nobody listens on port 0).
  const struct {
    const char* name;
    std::uint8_t msgKind;
    std::u16string_view host;
    DWORD result;
  } cases[] = {{"ktrsndmg", 0, u"", 71}, {"ktrsndwa", 0x08, u"", 61}, {"ktrsndsv", 0x04, u"127.0.0.1", 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->SetByte(Ofs::MsgKind, c.msgKind);
    rec_->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, c.host);
    ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
    DWORD code = 0;
    // The return value says whether the code is 0: these senders fail, so the call returns 0 and
    // hands the reason out through the code. The same number must also appear in SndResult and
    // LaunchCode.
    EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
    EXPECT_EQ(code, c.result);
    EXPECT_EQ(View().Word(Ofs::SndResult), c.result);
    // Stage 1 marks the start of a sender; the cancel program's start puts 2 in the same field.
    EXPECT_EQ(View().Word(Ofs::LaunchStage), 1u);
    EXPECT_EQ(View().Word(Ofs::LaunchOk), 0u);
    EXPECT_EQ(View().Word(Ofs::LaunchCode), c.result);
    EXPECT_EQ(View().Word(Ofs::MsgClassNo), 300u);
    // The sender posts its final result just before it ends: the monitor
    // either saw it end or keeps its handle.
    if (map_.Sender.Valid()) {
      EXPECT_EQ(View().Word(Ofs::SndProcess), map_.Sender.Id());
      EXPECT_EQ(map_.Sender.Wait(60000), WAIT_OBJECT_0);
      EXPECT_EQ(map_.Sender.ExitCode(), c.result);
    } else {
      EXPECT_EQ(View().Word(Ofs::SndProcess), 0u);
    }
    // The handle is given up before the next round, so that the Valid() check there speaks of that
    // round's own sender.
    map_.Sender = ktr::Process();
    map_.Release();
  }
}

// ktrsndwa from the install folder against a stand-in of the message
// service: the operator's answer ends up in the monitor's view of the record.
TEST_F(MonitorSide, ServiceAnswerReachesTheRecordThroughKtrsndwa) {
  InstallSystem();
  ktr::sndtest::PeerScript script;
  script.kind = 1;
  script.sub = 1;
  script.page = 3;
  // The peer has to be up before the sender starts, since the real ktrsndwa looks for the service
  // as soon as it runs; without one it ends with 61, as the test above shows.
  ktr::sndtest::ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  rec_->SetByte(Ofs::MsgKind, 0x08);
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 99;
  // The return value is left unchecked because the sender may have ended by now or may have posted
  // 0 while the conversation goes on.
  StartSndProcess(map_, &code, &tp_.port);
  // A sender that is still running can still change the record, so its end is awaited before the
  // answer is read.
  if (map_.Sender.Valid()) {
    ASSERT_EQ(map_.Sender.Wait(60000), WAIT_OBJECT_0);
    EXPECT_EQ(map_.Sender.ExitCode(), 0u);
  }
  EXPECT_EQ(View().Int(Ofs::SndResult), 0);
  EXPECT_EQ(View().Word(Ofs::Reply), 10000u);
  EXPECT_EQ(View().Word(Ofs::RestartPage), 3u);
  EXPECT_EQ(View().Word(Ofs::PageKind), 1u);
  EXPECT_EQ(View().Int(Ofs::MsgId), 0) << "cleared when the sender ends";
  // The conversation went all the way: START, SNDM to the slot, END.
  EXPECT_FALSE(peer.Seen().sndm.empty());
  // The END message is 20 bytes long and carries the slot number at offset 16, which ties it to
  // the session that the peer handed out.
  ASSERT_EQ(peer.Seen().end.size(), 20u);
  EXPECT_EQ(ktr::sndtest::Get32(peer.Seen().end, 16), ktr::sndtest::ServicePeer::kSlot);
  map_.Sender = ktr::Process();
  map_.Release();
}

// ktrsndwa tells the monitor that its message is under way as soon as the
// service has taken it: StartSndProcess returns while the sender still waits
// for the operator, so that the monitor can run its own wait; the monitor's
// cancel program (ktrcanwa from the install folder) then has the message
// withdrawn, and the sender's end leaves its result over the posted 0.
TEST_F(MonitorSide, KtrsndwaPostsUnderWayAndTheCancelProgramWithdrawsTheMessage) {
  InstallSystem(true);
  ktr::sndtest::PeerScript script;
  script.answerRslt = false;  // the operator does not answer
  ktr::sndtest::ServicePeer peer(script);
  ASSERT_TRUE(peer.Ok());
  rec_->SetByte(Ofs::MsgKind, 0x08);
  rec_->SetHalf(Ofs::NonNMsg, 1);
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  DWORD code = 99;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 1) << "under way: the sender posted 0";
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(View().Word(Ofs::LaunchOk), 1u);
  ASSERT_TRUE(map_.Sender.Valid()) << "the sender goes on waiting for the answer";
  EXPECT_EQ(View().Word(Ofs::SndProcess), map_.Sender.Id());
  EXPECT_EQ(View().Int(Ofs::SndResult), 0);
  // The message number has to be in the shared record by now: StartCanProcess passes it to the
  // cancel program and starts nothing while it is 0.
  EXPECT_EQ(View().Int(Ofs::MsgId), static_cast<int>(ktr::sndtest::ServicePeer::kMessageId));
  EXPECT_TRUE(peer.Seen().end.empty()) << "the session is still open";
  StartCanProcess(map_);
  // The cancel program reports in the same launch fields as the sender, so the sender's stage and
  // code are overwritten here and have to be checked before this call.
  EXPECT_EQ(View().Word(Ofs::LaunchStage), 2u);
  EXPECT_EQ(View().Word(Ofs::LaunchCode), 0u);
  // The cancel program has ended by now, but the sender is a separate process that still has to
  // notice the withdrawal. Its result is final only once it has ended.
  ASSERT_EQ(map_.Sender.Wait(60000), WAIT_OBJECT_0);
  // 54 is what the sender ends with when its message was withdrawn, on this local route and on the
  // remote one alike.
  EXPECT_EQ(map_.Sender.ExitCode(), 54u);
  EXPECT_EQ(View().Int(Ofs::SndResult), 54);
  EXPECT_EQ(View().Word(Ofs::Reply), 0u);
  EXPECT_EQ(View().Int(Ofs::MsgId), 0);
  const auto seen = peer.Seen();
  // The size is asserted before the slot is read at offset 16, so that a short or missing message
  // ends the test instead of being read past its end.
  ASSERT_EQ(seen.canm.size(), 36u) << "the CANM with the message reference";
  EXPECT_EQ(ktr::sndtest::Get32(seen.canm, 16), ktr::sndtest::ServicePeer::kSlot);
  EXPECT_EQ(seen.end.size(), 20u) << "and the END";
  map_.Sender = ktr::Process();
  map_.Release();
}

// The remote route end to end: the monitor starts ktrsndsv, which reaches a
// stand-in remote service through its gateway; while the operator has not
// answered, the monitor's cancel program (ktrcanwa from the install folder)
// has the message withdrawn.
TEST_F(MonitorSide, CancelProgramWithdrawsARemoteMessage) {
  InstallSystem(true);
  ktr::sndtest::MscpScript script;
  script.replyWait = 60;
  // The peer takes the message but never answers the request for the operator's reply, so the
  // sender is kept waiting until the cancel program steps in.
  script.rslt = ktr::sndtest::Act::Silence;
  ktr::sndtest::MscpPeer peer(script);
  ASSERT_TRUE(peer.Ok());
  rec_->SetByte(Ofs::MsgKind, 0x04);
  rec_->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, u"127.0.0.1");
  // The peer is asked for its port, so the test does not depend on a fixed number being free.
  rec_->SetWord(Ofs::MsgSvrPort, peer.Port());
  rec_->SetText(Ofs::PrtClt, Width::Host, u"127.0.0.2");
  rec_->SetHalf(Ofs::NonNMsg, 1);
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 99;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 1) << "under way: the sender posted 0";
  ASSERT_TRUE(map_.Sender.Valid());
  EXPECT_EQ(View().Int(Ofs::MsgId), static_cast<int>(ktr::sndtest::MscpPeer::kMessageId));
  // A posted message number does not yet mean that the sender has asked for the answer. The test
  // polls until the peer has seen command 0x1003; cancelling earlier would exercise another state,
  // and the order checked at the end would not be certain.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] {
    for (const auto& r : peer.Seen())
      if (r.command == 0x1003) return true;
    return false;
  })) << "the answer is awaited";
  StartCanProcess(map_);
  EXPECT_EQ(View().Word(Ofs::LaunchStage), 2u);
  EXPECT_EQ(View().Word(Ofs::LaunchCode), 0u);
  ASSERT_EQ(map_.Sender.Wait(60000), WAIT_OBJECT_0);
  EXPECT_EQ(map_.Sender.ExitCode(), 54u);
  EXPECT_EQ(View().Int(Ofs::SndResult), 54);
  EXPECT_EQ(View().Word(Ofs::Reply), 0u);
  EXPECT_EQ(View().Int(Ofs::MsgId), 0);
  const auto seen = peer.Seen();
  // The two last commands are counted from the end, so the number of earlier ones does not matter.
  // The size comes first because size() - 2 is unsigned and would wrap for a shorter list.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].sub, 0x2001) << "the CANM";
  EXPECT_EQ(seen.back().command, 0x1002) << "and the END";
  map_.Sender = ktr::Process();
  map_.Release();
}

TEST_F(MonitorSide, ProgramChosenByLinkageAndServer) {
  InstallPeers("exit:0");
  // With aplMsg 0, kinds without the bits 0x04 and 0x08 go to ktrsndmg even if a host is set, as
  // 0x03 with "web1" shows. Kind 0x04 takes ktrsndsv with a host and ktrsndwa without. Either of
  // the two switches sends linkage back to ktrsndmg: 0x0C with "web1" and emphasis 1 ends there.
  // With aplMsg 1 the host alone decides, and the skip switch changes nothing.
  const struct {
    std::uint8_t aplMsg, msgKind;
    std::u16string_view host;
    DWORD respMsgSkip, emphasis;
    const char* program;
  } cases[] = {
      {0, 0x00, u"", 0, 0, "ktrsndmg"},         {0, 0x08, u"", 0, 0, "ktrsndwa"},
      {0, 0x04, u"", 0, 0, "ktrsndwa"},         {0, 0x04, u"web1", 0, 0, "ktrsndsv"},
      {1, 0x00, u"", 0, 0, "ktrsndwa"},         {1, 0x00, u"web1", 0, 0, "ktrsndsv"},
      {0, 0x08, u"", 1, 0, "ktrsndmg"},         {0, 0x0C, u"web1", 0, 1, "ktrsndmg"},
      {1, 0x08, u"", 1, 0, "ktrsndwa"},         {0, 0x03, u"web1", 0, 0, "ktrsndmg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " kind " + std::to_string(c.msgKind));
    // The record and the port's settings keep their values between rounds, so each round sets all
    // five inputs anew.
    rec_->SetByte(Ofs::AplMsg, c.aplMsg);
    rec_->SetByte(Ofs::MsgKind, c.msgKind);
    rec_->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, c.host);
    tp_.cs.RespMsgSkip = c.respMsgSkip;
    tp_.cs.MsgPrtNameEmphasis = c.emphasis;
    ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
    DWORD code = 99;
    EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 1);
    EXPECT_EQ(code, 0u);
    // The thread number is the sender's one argument; it is enough to rebuild the name of the
    // mapping and open the record.
    EXPECT_EQ(MsgTextOf(View()), std::string(c.program) + " " + tid_);
    EXPECT_EQ(View().Word(Ofs::SndProcess), 0u);
    EXPECT_EQ(View().Word(Ofs::LaunchOk), 1u);
    EXPECT_EQ(View().Word(Ofs::LaunchCode), 0u);
    EXPECT_FALSE(map_.Sender.Valid());
    map_.Release();
  }
}

TEST_F(MonitorSide, PostedLetterLeavesTheSenderRunning) {
  InstallPeers("post:74");
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 0;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, 74u);
  ASSERT_TRUE(map_.Sender.Valid());
  EXPECT_EQ(View().Word(Ofs::SndProcess), map_.Sender.Id());
  EXPECT_EQ(View().Word(Ofs::LaunchCode), 74u);
  EXPECT_FALSE(map_.Sender.HasEnded());
  map_.Sender.Terminate(1);
  map_.Sender.Wait(60000);
}

TEST_F(MonitorSide, SenderExitCodeBecomesTheCode) {
  // Here the code comes from the process's end instead of a posted letter: 63 arrives unchanged,
  // and the process number is back at 0.
  InstallPeers("exit:63");
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 0;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, 63u);
  EXPECT_EQ(View().Word(Ofs::SndProcess), 0u);
  EXPECT_EQ(View().Word(Ofs::LaunchOk), 0u);
  EXPECT_EQ(View().Word(Ofs::LaunchCode), 63u);
}

TEST_F(MonitorSide, StuckSenderIsEndedAfterTheBound) {
  InstallPeers("stuck");
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  // The wait runs on a clock the test controls, so the bound of 3000 ms passes without real
  // waiting, and Slept() shows that the launcher did wait it out.
  ktr::ManualClock clock(1000, 1797427228123);
  DWORD pid = 0;
  // The process number is in the record only during the wait and is 0 afterwards, so it is caught
  // while the launcher sleeps.
  clock.SetSleepHook([&](DWORD) { pid = View().Word(Ofs::SndProcess); });
  ktr::ScopedTestClock scope(clock);
  SetSenderWaitBound(3000);
  DWORD code = 0;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, LaunchCode::NoAnswer);
  EXPECT_EQ(View().Word(Ofs::LaunchCode), LaunchCode::NoAnswer);
  EXPECT_EQ(View().Word(Ofs::LaunchError), ERROR_TIMEOUT);
  EXPECT_EQ(View().Word(Ofs::SndProcess), 0u);
  EXPECT_FALSE(map_.Sender.Valid());
  EXPECT_GE(clock.Slept(), 3000u);
  // Without this check a sender that never started would pass as well, since 0 is not found among
  // the running processes either.
  ASSERT_NE(pid, 0u);
  // The zeroed MsgKind selects ktrsndmg. The search is for this one process number, because other
  // programs of that name may be running.
  const auto running = ktr::FindProcessesByName("ktrsndmg");
  EXPECT_EQ(std::find(running.begin(), running.end(), pid), running.end());
}

TEST_F(MonitorSide, LauncherFailures) {
  // No install key at all: code 200 with the registry's error.
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 0;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, LaunchCode::NoInstallDir);
  EXPECT_EQ(View().Word(Ofs::LaunchError), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(View().Word(Ofs::LaunchCode), LaunchCode::NoInstallDir);
  // The record started zeroed, so the -1000 was written on the way to the start. It remains
  // because no sender ran to replace it.
  EXPECT_EQ(View().Int(Ofs::SndResult), -1000);
  map_.Release();
  // An install folder without the program: code 100.
  SetText(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, u"Directory", u"C:\\EMPTY");
  // The folder must exist but stay empty, so that the failure concerns the missing program and not
  // the registry value. The same system error as above then comes with a different launch code.
  fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\EMPTY")));
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, LaunchCode::CreateFailed);
  EXPECT_EQ(View().Word(Ofs::LaunchError), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(View().Word(Ofs::LaunchStage), 1u);
}

TEST_F(MonitorSide, NoProgramIsStartedFromAnInstallFolderNamedWithoutItsDrive) {
  InstallPeers("exit:5");
  // The folder of the peers, reached by climbing from any current folder.
  std::u16string climbing;
  // Forty steps up are more than a usual current folder is deep, and further steps at the root
  // stay there. The path then descends again part by part, so /a/b/PEER becomes forty "..\"
  // followed by "a\b\PEER".
  for (int i = 0; i < 40; ++i) climbing += u"..\\";
  for (const fs::path& name : ktr::MapWindowsPath(std::string_view("C:\\PEER")).relative_path())
    climbing += ktr::Utf8ToWide(name.string()) + u"\\";
  // Drops the backslash that the loop leaves after the last part.
  climbing.pop_back();
  SetText(HKEY_LOCAL_MACHINE, ktr::kInstallKeyW, u"Directory", climbing);
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  DWORD code = 0;
  EXPECT_EQ(StartSndProcess(map_, &code, &tp_.port), 0);
  EXPECT_EQ(code, LaunchCode::NoInstallDir) << "as an install folder that cannot be read";
  EXPECT_EQ(View().Word(Ofs::LaunchError), static_cast<DWORD>(ERROR_BAD_PATHNAME));
  // A message number is needed here, because with 0 the cancel program would be skipped before its
  // folder is looked at.
  View().SetInt(Ofs::MsgId, 55);
  EXPECT_FALSE(StartCanProcess(map_));
  EXPECT_EQ(View().Word(Ofs::LaunchCode), LaunchCode::CreateFailed) << "the cancel program could not be started";
  EXPECT_EQ(MsgTextOf(View()), "") << "no peer ran";
  // Each refusal names the folder.
  ktr::eventlog::Filter filter;
  filter.eventId = 0xC00603E8;
  int naming = 0;
  for (const auto& e : ktr::eventlog::ReadRecords(filter)) {
    // The data is raw bytes that need not end in a zero, so strnlen keeps the reading within its
    // size. 161 is the number of ERROR_BAD_PATHNAME, the error seen above.
    const char* label = reinterpret_cast<const char*>(e.Data.data());
    if (e.Strings.size() > 1 && e.Strings[1] == climbing && e.StringUtf8(0) == "161" &&
        std::string(label, strnlen(label, e.Data.size())) == "Directory")
      ++naming;
  }
  // One record comes from the sender's start and one from the cancel program's.
  EXPECT_EQ(naming, 2);
}

TEST_F(MonitorSide, MessageClassAndSendModeByMessageNumber) {
  // Messages 1 and 100 keep their number as class, 1100, 1110 and 1111 fall into 200, and 2000,
  // 3000 and 6012 into 300. The send mode goes in as 7, so the table shows that class 300 leaves
  // it alone while the others set it to 3.
  const struct {
    DWORD errKind, classNo;
    WORD sendMode;
  } cases[] = {{1, 1, 3}, {100, 100, 3}, {1100, 200, 3}, {1110, 200, 3}, {1111, 200, 3},
               {3000, 300, 7}, {2000, 300, 7}, {6012, 300, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errKind);
    rec_->SetWord(Ofs::ErrKind, c.errKind);
    rec_->SetHalf(Ofs::MsgSendMode, 7);
    ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
    DWORD code = 0;
    StartSndProcess(map_, &code, &tp_.port);  // no install folder: nothing starts
    // Class and send mode are settled even though the start itself fails, so this test needs no
    // programs.
    EXPECT_EQ(View().Word(Ofs::MsgClassNo), c.classNo);
    EXPECT_EQ(View().Half(Ofs::MsgSendMode), c.sendMode);
    map_.Release();
  }
}

// ---- the cancel program -----------------------------------------------------------

TEST_F(MonitorSide, CancelProgramByLinkageWithTheMessageId) {
  InstallPeers("exit:5");
  const struct {
    std::uint8_t msgKind;
    const char* program;
  } cases[] = {{0x00, "ktrcanmg"}, {0x08, "ktrcanwa"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    rec_->SetByte(Ofs::MsgKind, c.msgKind);
    ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
    // Written into the view and not into rec_, because the copy has been made already and the
    // cancel program's arguments come from it: the message number first, then the thread number.
    View().SetInt(Ofs::MsgId, 55);
    StartCanProcess(map_);
    EXPECT_EQ(MsgTextOf(View()), std::string(c.program) + " 55 " + tid_);
    // For the cancel program the launch code is its exit code, so the launcher has waited for it
    // to end.
    EXPECT_EQ(View().Word(Ofs::LaunchCode), 5u);
    EXPECT_EQ(View().Word(Ofs::LaunchStage), 2u);
    map_.Release();
  }
}

TEST_F(MonitorSide, NoCancelWithoutMessageId) {
  InstallPeers("exit:5");
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  // Set to 1 so that an untouched stage can be told from the 2 that a cancel start would write.
  // The message number is still 0 from the zeroed record.
  View().SetWord(Ofs::LaunchStage, 1);
  StartCanProcess(map_);
  EXPECT_EQ(MsgTextOf(View()), "");
  EXPECT_EQ(View().Word(Ofs::LaunchStage), 1u);
}

// ---- fill routines ----------------------------------------------------------------

TEST_F(MonitorSide, MsgLevelLinkageAndApplicationBits) {
  // Bit 0x08 needs the service's key or a remote host: 0x0B without both becomes 0x03. PrivateFunc
  // 0x20000 with the key sets the application byte. An active notice removes 0x0C from the kind,
  // 0x0D becoming 0x01, and clears that byte too, unless PrivateFunc is 0x80000, where the kind
  // stays 0x0D.
  const struct {
    const char* name;
    DWORD msgkind, privateFunc;
    WORD noticeActive;
    bool serviceKey;
    std::u16string_view host;
    std::uint8_t kind, apl;
  } cases[] = {
      {"plain", 0x03, 0, 0, false, u"", 0x03, 0},
      {"QS without the service", 0x0B, 0, 0, false, u"", 0x03, 0},
      {"QS with a remote server", 0x0B, 0, 0, false, u"web1", 0x0B, 0},
      {"QS with the service", 0x0B, 0x20000, 0, true, u"", 0x0B, 1},
      {"notice running drops linkage", 0x0D, 0x20000, 1, true, u"", 0x01, 0},
      {"notice running, linkage kept", 0x0D, 0x80000, 1, true, u"", 0x0D, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serviceKey) SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4", u"x", u"1");
    tp_.ps.Msgkind = c.msgkind;
    tp_.ps.PrivateFunc = c.privateFunc;
    // The record starts each round with old values, so a kind or application byte that GetMsgLevel
    // failed to write would show up in most rows.
    rec_->SetByte(Ofs::MsgKind, 0x0D);
    rec_->SetByte(Ofs::AplMsg, 1);
    rec_->SetHalf(Ofs::NoticeActive, c.noticeActive);
    rec_->SetText(Ofs::MsgSvrHost, Width::MsgSvrHost, c.host);
    GetMsgLevel(&tp_.port);
    EXPECT_EQ(rec_->Byte(Ofs::MsgKind), c.kind);
    EXPECT_EQ(rec_->Byte(Ofs::AplMsg), c.apl);
    // The key is taken away again so that each row alone decides whether it is present.
    if (c.serviceKey) RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4");
  }
}

TEST_F(MonitorSide, MsgLevelSecondDestination) {
  // An empty setting has to clear the old second destination, or messages would go on to a host
  // that is no longer configured.
  rec_->SetText(Ofs::MsgClt2, Width::Host, u"stale");
  GetMsgLevel(&tp_.port);
  EXPECT_EQ(rec_->TextView(Ofs::MsgClt2, Width::Host), u"");
  // The 300 letters are more than the setting's buffer of 260 holds, and what is left is cut again
  // to the record's field: 255 characters arrive.
  CopyText(tp_.ps.MsgAddress2, 260, std::u16string(300, u'm'));
  GetMsgLevel(&tp_.port);
  EXPECT_EQ(rec_->TextView(Ofs::MsgClt2, Width::Host).size(), 255u);
}

TEST_F(MonitorSide, MsgDestCopiesPortSettings) {
  // One setting feeds two fields: the low byte of 0x108 becomes the kind 0x08, and the bit above
  // it shows up as NonNMsg 1.
  tp_.ps.Msgkind = 0x108;
  tp_.ps.MsgCtl = 2;
  tp_.ps.MsgButton = 4;
  tp_.ps.MsgPrtResp = 3;
  tp_.ps.MsgLogOn = 1;
  tp_.ps.MsgLogSize = 64;
  tp_.ps.MsgContents = 2;
  tp_.cs.RespMsgSkip = 1;
  tp_.cs.MsgPrtNameEmphasis = 1;
  tp_.port.PortKind = 3;
  CopyText(tp_.ps.ChgPrtName[0], 256, u"alt1");
  // The names lie in the record in steps of 512 bytes, 256 characters of two bytes each, so slot 7
  // begins at 7 * 512 = 3584. Checking slots 0 and 7 shows that the step is right.
  CopyText(tp_.ps.ChgPrtName[7], 256, u"alt8");
  // A leftover status length that GetMsgDest has to reset to 0, so that old status data is not
  // sent with the next message.
  rec_->SetWord(Ofs::StatusLength, 8);
  GetMsgDest(&tp_.port);
  EXPECT_EQ(MsgPrinterInfo(&tp_.port), nullptr);  // no printer to ask
  EXPECT_EQ(rec_->Half(Ofs::BtnPtn), 5);
  EXPECT_EQ(rec_->TextView(Ofs::ChgPrtName, 512), u"alt1");
  EXPECT_EQ(rec_->TextView(Ofs::ChgPrtName + 7 * 512, 512), u"alt8");
  EXPECT_EQ(rec_->Byte(Ofs::MsgKind), 0x08);
  EXPECT_EQ(rec_->Half(Ofs::NonNMsg), 1);
  EXPECT_EQ(rec_->Word(Ofs::MsgBtnFlag), 4u);
  EXPECT_EQ(rec_->Word(Ofs::ReplyMsgSendTo), 3u);
  EXPECT_EQ(rec_->Word(Ofs::LogKind), 1u);
  EXPECT_EQ(rec_->Word(Ofs::LogSize), 64u);
  EXPECT_EQ(rec_->TextView(Ofs::PortName, Width::PortName), u"GR01");
  EXPECT_EQ(rec_->Half(Ofs::PortKind), 3);
  // The test writes no server settings to the registry, so the port is the default and the host
  // stays empty.
  EXPECT_EQ(rec_->Word(Ofs::MsgSvrPort), 9929u);
  EXPECT_EQ(rec_->TextView(Ofs::MsgSvrHost, Width::MsgSvrHost), u"");
  EXPECT_EQ(rec_->Word(Ofs::NameMode), 2u);
  EXPECT_EQ(rec_->Word(Ofs::StatusLength), 0u);
  EXPECT_EQ(rec_->Word(Ofs::RespMsgSkip), 1u);
  EXPECT_EQ(rec_->Word(Ofs::MsgPrtNameEmphasis), 1u);
}

TEST_F(MonitorSide, MsgDestRemoteServerFromTheRegistry) {
  constexpr char16_t kKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL";
  // Up to 63 characters are kept, 64 to 127 are cut to 63, and 128 give an empty host. As the
  // rounds share one record, the last row also shows that the host of the round before is not left
  // standing.
  const struct {
    std::u16string host;
    std::u16string shown;
  } cases[] = {{u"web1", u"web1"},
               {std::u16string(63, u'a'), std::u16string(63, u'a')},
               {std::u16string(64, u'b'), std::u16string(63, u'b')},
               {std::u16string(127, u'c'), std::u16string(63, u'c')},
               {std::u16string(128, u'd'), u""}};
  SetNumber(kKey, u"PortNumber", 19929);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.size());
    SetText(HKEY_LOCAL_MACHINE, kKey, u"WebMessageServer", c.host);
    GetMsgDest(&tp_.port);
    EXPECT_EQ(rec_->TextView(Ofs::MsgSvrHost, Width::MsgSvrHost), c.shown);
    // The port is read independently of the host: it is taken over even in the round whose host
    // comes out empty.
    EXPECT_EQ(rec_->Word(Ofs::MsgSvrPort), 19929u);
  }
}

// ---- traces ------------------------------------------------------------------

class MonitorTrace : public MonitorSide {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the trace tests use its record and its port.
    MonitorSide::SetUp();
    CopyText(tp_.ps.TrcFile, 260, u"C:\\KTR\\GR01\\KTRTRC.LOG");
    // The port is given the Windows name of the trace file, while the test reads the same file
    // through its mapped path. The folder is made beforehand.
    file_ = ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\GR01\\KTRTRC.LOG"));
    fs::create_directories(file_.parent_path());
    tp_.ps.TrcOn = 1;
  }
  std::string Trace() const { return ktr::testing::ReadFile(file_); }
  fs::path file_;
};

TEST_F(MonitorTrace, ReplyLabelsByResultAndDecision) {
  // Labels fill nine places, the last two for "SW". Result 0 and an exchange's result 1 show no
  // "SW" even when switched is 1; the other rows show it exactly when switched is 1. Decision 2
  // reads as FALT, AUTO or HOLD, depending on the result and on whether it came from the exchange.
  const struct {
    int result, fromExchange;
    DWORD decision, switched;
    const char* labels;
  } cases[] = {
      {0, 0, 13, 1, "RESTRT   "}, {0, 0, 2, 1, "FALT     "},  {1, 1, 2, 1, "AUTO     "},
      {1, 0, 2, 0, "HOLD     "},  {1, 0, 2, 1, "HOLD   SW"}, {1, 0, 3, 0, "TSTPRT   "},
      {1, 0, 4, 1, "DEL    SW"},  {1, 0, 5, 0, "PAGE     "}, {1, 0, 1, 0, "PRT      "},
      {2, 1, 0, 1, "PRT    SW"},
  };
  // Appears in the line padded to ten digits, as 0000000012.
  tp_.state.PrintedPages = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels);
    // Starts each round with no trace, so that a label written by an earlier row cannot satisfy
    // the search.
    fs::remove(file_);
    tp_.state.Decision = c.decision;
    tp_.state.Switched = c.switched;
    TrcReply(&tp_.port, c.result, c.fromExchange);
    EXPECT_NE(Trace().find(std::string("Reply(") + c.labels + ") No:3000 Page:0000000012 "), std::string::npos)
        << Trace();
  }
}

TEST_F(MonitorTrace, BodyLinesUnlessTraceLevelTwo) {
  rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"report.prn");
  rec_->SetText(Ofs::UserName, Width::UserName, u"alice");
  rec_->SetWord(Ofs::JobID, 42);
  // The client line takes its name from the job information, while the other four lines come from
  // the record.
  static char16_t machine[] = u"\\\\CLIENT7";
  JOB_INFO_1W job{};
  job.pMachineName = machine;
  SetMsgBody(&tp_.port, &job);
  const std::string t = Trace();
  for (const char* line : {"  Printer  : GR Printer", "  Document : report.prn", "  User     : alice",
                           "  JobID    : 42", "  Client   : \\\\CLIENT7"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  // The lines of the first call are removed, since otherwise they would still be found after the
  // second.
  fs::remove(file_);
  tp_.ps.TrcOn = 2;
  SetMsgBody(&tp_.port, &job);
  EXPECT_EQ(Trace().find("  Printer  :"), std::string::npos);
}

TEST_F(MonitorTrace, PrinterThatCannotBeAskedIsReportedAndNamesFallBack) {
  rec_->SetWord(Ofs::JobID, 9);
  rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"report.prn");
  GetMsgDest(&tp_.port);
  EXPECT_EQ(MsgPrinterInfo(&tp_.port), nullptr);
  EXPECT_NE(Trace().find("STD-GP-"), std::string::npos);
  // Exactly one event is expected, although both calls above deal with the printer.
  const auto events = ktr::eventlog::ReadRecords({.eventId = kEvent1000});
  ASSERT_EQ(events.size(), 1u);
  // The test does not fix which of the event's strings carries the trace text, so it looks through
  // them all.
  bool named = false;
  for (std::size_t i = 0; i < events[0].Strings.size(); ++i)
    if (events[0].StringUtf8(i).find("STD-GP-") != std::string::npos) named = true;
  EXPECT_TRUE(named);
  // The message then shows the record's printer name.
  ASSERT_EQ(SetupSndMsgMap(map_, &tp_.port), 1);
  EXPECT_EQ(View().TextView(Ofs::PrinterName, Width::PrinterName), u"GR Printer");
}

}  // namespace
