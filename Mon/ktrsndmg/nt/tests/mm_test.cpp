// ktrsndmg: the dialog's parameter text and answer, and the program against
// the message manager's stand-ins in the install folder (library, base
// process, dialog program, cancel program), with a shared record made as the
// monitor makes it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_mm.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "outside/msgmgr/msgmgr.h"
#include "outside/pstd/pstd.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/sync/sync.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::snd;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// Unlike a merely zeroed record, this one is also marked as having its detail part, as the shared
// record in Prepare is.
std::unique_ptr<SndMsgRec> NewRecord() {
  auto rec = std::make_unique<SndMsgRec>();
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  rec->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
  return rec;
}

// The source literals are UTF-8 while the dialog texts are in the ANSI code page, so expected
// texts go through the same conversion before they are compared or measured.
std::string Sjis(const char* utf8) { return ktr::Utf8ToAnsi(utf8); }

// ---- the dialog's parameter text and answer ------------------------------------------

TEST(DialogParameters, LinesInOrderWithTheJobTextsMadeSafe) {
  auto rec = NewRecord();
  SenderRecord record(*rec);
  rec->SetText(Ofs::PrinterName, Width::PrinterName, u"GR,Printer");
  // Commas separate choices and line breaks end a line, so both are taken out of job texts. This
  // name becomes "reportS:DF:1) x" and can no longer start a line or an entry of its own.
  rec->SetText(Ofs::DocumentName, Width::DocumentName, u"report\r\nS:D,F:1) x");
  rec->SetWord(Ofs::StpPage, 4);
  rec->SetWord(Ofs::AllPage, 20);
  rec->SetWord(Ofs::RestartPage, 5);
  rec->SetText(Ofs::ChgPrtName, Width::ChgPrtNameEntry, u"GR2");
  // The entries lie one after another, so an offset of two entries is choice 3. Choice 2 stays
  // empty and leaves only its comma, which keeps the number before each text equal to its place in
  // the record.
  rec->SetText(Ofs::ChgPrtName + 2 * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, u"GR\n4,b");
  SendParams params;
  params.Owner = "al\nice";
  EXPECT_EQ(BuildDialogParameters(record, params),
            "P:GRPrinter\nD:reportS:DF:1) x\nU:alice\nC:4 / 20\nR:5\nS:C,H,D,T\nF:" + Sjis("（変更しない）") +
                ",1) GR2,,3) GR4b,,,,,\n");

  // The notice's pages, the hold that starts again, and an empty document.
  rec->SetWord(Ofs::NoticeActive, 1);
  // The notice adds a B and an E line ahead of F, with the to-the-end value printed as a plain
  // unsigned number. RespMsgSkip adds a bare Y line at the end, and an empty document name is
  // replaced by a fixed title.
  rec->SetWord(Ofs::NoticeFromPage, 3);
  rec->SetWord(Ofs::NoticeToPage, ktr::sndmsg::kNoticeToEnd);
  rec->SetWord(Ofs::RespMsgSkip, 1);
  rec->Clear(Ofs::DocumentName, Width::DocumentName);
  rec->Clear(Ofs::ChgPrtName, 8 * Width::ChgPrtNameEntry);
  EXPECT_EQ(BuildDialogParameters(record, params),
            "P:GRPrinter\nD:" + Sjis("無題") + "\nU:alice\nC:4 / 20\nR:5\nS:C,H,D,T\nB:3\nE:4294967295\nF:" +
                Sjis("（変更しない）") + ",,,,,,,,\nY:\n");
}

TEST(DialogParameters, ChoicesThatDoNotFitAreCutToOneShareNeverInsideACharacter) {
  auto rec = NewRecord();
  SenderRecord record(*rec);
  rec->SetText(Ofs::PrinterName, Width::PrinterName, u"P");
  const std::u16string longChoice(200, u'漢');  // 400 bytes in Shift-JIS
  for (std::size_t n = 0; n < 8; ++n)
    rec->SetText(Ofs::ChgPrtName + n * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, longChoice);
  SendParams params;
  params.Owner = "o";
  const std::string text = BuildDialogParameters(record, params);
  const std::string head = "P:P\nD:" + Sjis("無題") + "\nU:o\nC:0 / 0\nR:0\nS:C,H,D,T\nF:" + Sjis("（変更しない）");
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Each choice gets ((1,024 - the text so far) / 8) - 5 bytes, cut to whole
  // double-byte characters.
  std::size_t share = (1024 - head.size()) / 8 - 5;
  share -= share % 2;
  std::string line = head;
  for (int n = 1; n <= 8; ++n) {
    line += "," + std::to_string(n) + ") ";
    for (std::size_t k = 0; k < share / 2; ++k) line += Sjis("漢");
  }
  EXPECT_EQ(text, line + "\n");
  EXPECT_LE(text.size(), 1024u);
}

// Values are separated by commas or line breaks. Only the first letter after S counts, and an
// unknown or absent one gives 10005, the same word as C. The sign of R picks the page kind: none
// gives 1, plus gives 2 and minus gives 3, with the page stored without its sign.
TEST(DialogAnswer, KeysSetReplyPageAndChosenText) {
  const struct {
    const char* answer;  // UTF-8
    DWORD reply, pageKind, restartPage;
    std::u16string chosen;
  } cases[] = {
      {"S:T,R:+12", 10004, 2, 12, u""},
      {"S:C,R:-3,F:2) GR2", 10005, 3, 3, u"GR2"},
      {"R:7\nS:H\n", 10003, 1, 7, u""},
      {"S:D,F:（変更しない）", 10001, 9, 99, u""},
      {"F:8) last,S:Delete", 10001, 9, 99, u"eighth"},
      {"S:X", 10005, 9, 99, u""},
      {"", 10005, 9, 99, u""},
      {"XS:H,F:9) none,F:1) first", 10005, 9, 99, u""},  // keys only at a value's start; no choice 9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto rec = NewRecord();
    // 9 and 99 are marks that no answer here produces, so finding them afterwards proves that an
    // answer without an R value leaves both fields alone.
    rec->SetWord(Ofs::PageKind, 9);
    rec->SetWord(Ofs::RestartPage, 99);
    rec->SetText(Ofs::ChgPrtName + Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, u"GR2");
    // The chosen text is taken from the record by number and not from the answer, so "F:8) last"
    // must yield "eighth". Entry 1 is left empty, which is why "F:1) first" yields nothing.
    rec->SetText(Ofs::ChgPrtName + 7 * Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, u"eighth");
    ParseDialogAnswer(Sjis(c.answer), *rec);
    EXPECT_EQ(rec->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(rec->Word(Ofs::PageKind), c.pageKind);
    EXPECT_EQ(rec->Word(Ofs::RestartPage), c.restartPage);
    EXPECT_EQ(rec->TextView(Ofs::ChgAddress, Width::ChgAddress), c.chosen);
  }
}

// ---- the program against the manager's stand-ins --------------------------------------

std::vector<std::string> LogLines(std::string_view name) {
  std::ifstream in(ktr::outside::LogPath(name), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SetSetting(const char* name, const char* key, const std::string& utf8) {
  const std::string file = ktr::outside::SettingsPath(name).string();
  ASSERT_TRUE(WritePrivateProfileStringA(name, key, ktr::Utf8ToAnsi(utf8).c_str(), file.c_str()));
}

fs::path InstallDir() { return ktr::MapWindowsPath(std::string_view("C:\\KTR")); }

// Field `n` (from 0) of a tab-separated log line.
std::string Field(const std::string& line, std::size_t n) {
  // Steps past `n` tabs; a line with too few fields gives an empty text. For the last field no
  // further tab is found, and the oversized length is cut by substr to the rest of the line.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at = line.find('\t', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return line.substr(at, line.find('\t', at) - at);
}

class ManagerSender : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char dir[] = "C:\\KTR";
    // The size includes the closing zero, as a REG_SZ value should be stored with it.
    ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir),
              ERROR_SUCCESS);
    RegCloseKey(key);
    for (const auto& place : ktr::outside::StandIns()) {
      if (place.folder.empty() && place.file != "VC8SST00.so" && place.file != "ktrdlg" && place.file != "ktrcanmg")
        continue;
      std::error_code ec;
      ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), place, InstallDir(), ec)) << place.file;
    }
    // The base process goes by a name of this test's own, so that base
    // processes of tests running beside it do not count.
    baseName_ = "TLB" + std::to_string(GetCurrentProcessId());
    const std::string ini = "C:\\KTR\\KTRSTRS.INI";
    ASSERT_TRUE(WritePrivateProfileStringA("MSG", "TLOWNM", (baseName_ + ".EXE").c_str(), ini.c_str()));
    Prepare();
  }
  void TearDown() override {
    // The base process is a real child and would outlive the test if it were not ended here.
    StopBase();
    view_ = ktr::MappedView();
    mapping_.Close();
  }
  // A fresh record for the next run.
  void Prepare() {
    // The mapping name depends only on the process id and so is the same on each call. The old
    // view and mapping are let go first so that the next record does not share memory with the
    // last one.
    view_ = ktr::MappedView();
    mapping_.Close();
    // Counting down from a high number keeps the names of test processes running side by side
    // apart, as each has its own process id.
    tid_ = std::to_string(4000000000u - static_cast<unsigned>(GetCurrentProcessId()));
    mapping_ = ktr::FileMapping::Create(ktr::sndmsg::kMapNamePrefix + tid_, ktr::sndmsg::kRecordSize);
    ASSERT_TRUE(mapping_.Valid());
    view_ = mapping_.Map(ktr::MapAccess::Write);
    ASSERT_TRUE(view_.Valid());
    // This points into view_, so it is valid only until the next Prepare or TearDown; a copy of it
    // must not be kept across either.
    rec_ = reinterpret_cast<SndMsgRec*>(view_.Data().data());
    fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01")));
    rec_->SetText(Ofs::PortName, Width::PortName, u"GR01");
    rec_->SetText(Ofs::LogFolder, Width::LogFolder, u"C:\\SPOOL");
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"report.prn");
    rec_->SetText(Ofs::UserName, Width::UserName, u"alice");
    rec_->SetText(Ofs::PrtClt, Width::Host, u"127.0.0.2");
    rec_->SetText(Ofs::MsgClt1, Width::Host, u"127.0.0.3");
    // One entry past the start is choice 2, which the dialog cases pick as "2) GR2".
    rec_->SetText(Ofs::ChgPrtName + Width::ChgPrtNameEntry, Width::ChgPrtNameEntry, u"GR2");
    rec_->SetWord(Ofs::ReplyMsgSendTo, 1);
    rec_->SetWord(Ofs::ErrKind, 3000);
    rec_->SetWord(Ofs::MsgClassNo, 300);
    rec_->SetWord(Ofs::JobID, 12);
    rec_->SetWord(Ofs::LogKind, 3);
    rec_->SetHalf(Ofs::NonNMsg, 1);
    // Starting from the no-result value lets a later 0 prove that the sender wrote it.
    // CancelProgramEndsTheAnswerWait also uses this change as its signal.
    rec_->SetInt(Ofs::SndResult, ktr::sndmsg::kNoResult);
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec_->SetWord(Ofs::DetailSize, ktr::sndmsg::kDetailSizeValue);
    rec_->SetWord(Ofs::DeliveryState, ktr::sndmsg::kDeliveryPending);
    // The message texts are single-byte strings in the record, unlike the names above, so they are
    // copied in directly and not through SetText.
    std::strcpy(reinterpret_cast<char*>(rec_->Bytes + Ofs::MsgText), "Paper out");
    std::strcpy(reinterpret_cast<char*>(rec_->Bytes + Ofs::MsgText2), "Sent to the operator");
    std::error_code ec;
    fs::remove(ktr::outside::LogPath("VC8SST00"), ec);
    fs::remove(ktr::outside::SettingsPath("VC8SST00"), ec);
  }
  // The manager's mapping as its base process keeps it, here held by the test.
  void HoldMapping(const std::string& folder = "C:\\KTR\\") {
    managerMap_ = ktr::FileMapping::Create(ktr::msgmgr::kMappingName, ktr::msgmgr::kMappingSize);
    ASSERT_TRUE(managerMap_.Valid());
    ktr::MappedView v = managerMap_.Map(ktr::MapAccess::Write);
    ASSERT_TRUE(v.Valid());
    // Only the view ends with this function; managerMap_ keeps the mapping itself open for the
    // sender to find.
    std::memcpy(v.Data().data(), folder.data(), folder.size());
  }
  // The base process itself (it keeps the mapping), under this test's name.
  void StartBase() {
    const fs::path link = InstallDir() / baseName_;
    if (!fs::exists(link)) fs::create_symlink(ktr::testing::BinDir() / "outside" / "TLBASE", link);
    const std::vector<std::string> args = {"C:\\KTR"};
    base_ = ktr::Process::Start(link, args);
    ASSERT_TRUE(base_.Valid());
    // The first log line tells that the process is up. The wait is for exactly one line, so a
    // caller that starts the base again must first delete the old log.
    ASSERT_TRUE(ktr::testing::WaitUntil([] { return LogLines("TLBASE").size() == 1; }));
  }
  void StopBase() {
    if (!base_.Valid()) return;
    // The empty file is the signal to end, and termination follows only if the process has not
    // gone within 60 seconds. The file stays behind, so it has to be removed before another start.
    std::ofstream(ktr::outside::Folder() / "TLBASE.stop");
    if (base_.Wait(60000) != WAIT_OBJECT_0) base_.Terminate(1);
    base_ = ktr::Process();
  }
  // The sender's one argument is the number in the mapping name, by which it opens the same record
  // as rec_.
  ktr::testing::ProgramResult Run() { return ktr::testing::RunProgram(ktr::testing::BinDir() / "ktrsndmg", {tid_}); }
  std::string Log() const {
    return ktr::testing::ReadFile(ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01\\ktrmsg.log")));
  }
  std::vector<std::string> Sends() const {
    std::vector<std::string> out;
    // The log also holds the environment calls, so only lines that begin with the send function's
    // name count. Refused sends are included.
    for (const auto& line : LogLines("VC8SST00"))
      if (line.rfind("MsgmiSendMessage_d", 0) == 0) out.push_back(line);
    return out;
  }

  std::string tid_;
  std::string baseName_;
  ktr::FileMapping mapping_;
  ktr::MappedView view_;
  ktr::FileMapping managerMap_;
  ktr::Process base_;
  SndMsgRec* rec_ = nullptr;
};

// The button setting is an index from 0 into the list that the pattern gives: index 1 of pattern 2
// is hold, but pattern 9 has hold at index 0. Hold answers 10003, or 10010 when RespMsgSkip is
// set.
TEST_F(ManagerSender, PressedButtonGivesItsReplyWord) {
  HoldMapping();
  const struct {
    int pattern;
    int button;
    DWORD holdRestart;
    DWORD reply;
    const char* buttons;  // as the manager got them
  } cases[] = {
      {2, 0, 0, 10000, "1:C:続行;1:H:保留;0:D:削除"},
      {2, 1, 0, 10003, "1:C:続行;1:H:保留;0:D:削除"},
      {2, 1, 1, 10010, "1:C:続行;1:H:保留;0:D:削除"},
      {2, 2, 0, 10001, "1:C:続行;1:H:保留;0:D:削除"},
      {9, 0, 1, 10010, "1:H:保留"},
      {4, 0, 0, 10001, "0:D:削除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pattern) + "/" + std::to_string(c.button));
    Prepare();
    rec_->SetHalf(Ofs::BtnPtn, static_cast<WORD>(c.pattern));
    rec_->SetWord(Ofs::RespMsgSkip, c.holdRestart);
    SetSetting("VC8SST00", "Button", std::to_string(c.button));
    const auto r = Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(rec_->Int(Ofs::SndResult), 0);
    EXPECT_EQ(rec_->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(rec_->Int(Ofs::MsgId), 0) << "cleared at the end";
    EXPECT_EQ(rec_->Word(Ofs::DeliveryState), 0u);
    EXPECT_EQ(rec_->Word(Ofs::PassFlag), 1u) << "a plain message";
    const auto sends = Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Field(sends[0], 1), "3874");
    EXPECT_EQ(Field(sends[0], 2), "3000");
    EXPECT_EQ(Field(sends[0], 4), "Quillstream/NX");
    EXPECT_EQ(Field(sends[0], 5), "1");
    EXPECT_EQ(Field(sends[0], 6), c.buttons);
    EXPECT_EQ(Field(sends[0], 9), "Paper out\\n" + ktr::AnsiToUtf8(Sjis("プリンタ名：")) + "GR Printer\\n" +
                                      ktr::AnsiToUtf8(Sjis("文書名    ：")) + "report.prn\\n" +
                                      ktr::AnsiToUtf8(Sjis("所有者    ：")) + "alice\\n");
  }
  // The environment of the destination that took it: the job's client first.
  const auto env = LogLines("VC8SST00").front();
  // Field 2 is the host the call is for and field 6 tells the kind of destination. ReplyMsgSendTo
  // is 1 in a prepared record, which puts the job's client ahead of the message clients.
  EXPECT_EQ(env, "MsgmiSetEnv_d\t0\t127.0.0.2\talice\tGR Printer\t12\t0x4\t127.0.0.2\t0");
  const std::string log = Log();
  const std::string lines[] = {
      "ReqenvHost = 127.0.0.2" + std::string(22, ' ') + "\r\nMsgmSetEnv call" + std::string(29, ' '),
      "MsgmSetEnv rtn [0000]                       ",
      "MsgmSendMessage [REPLY] call                ",
      "MsgmSendMessage rtn [0001]                  ",
      "msgrtn  = 0000                              ",
      "MsgmReceiveMessage call                     ",
      "MsgmReceiveMessage rtn [0000]               ",
      "Reply = 00010001, RestartPage = 0000, PageKind = 0\r\nKTRSNDMG END [0000]",
  };
  // The sender's log is not cleared between the cases, so it holds all six runs. The search moves
  // only forwards, which checks the order of the steps; the last text, with reply 10001, first
  // appears in a run where delete was pressed.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

// A choice-list message: the operation button opens the dialog, whose answer
// sets the reply word, the restart page and the chosen printer.
TEST_F(ManagerSender, DialogAnswerOfAChoiceListMessage) {
  HoldMapping();
  const struct {
    const char* answer;
    DWORD reply, pageKind, restartPage;
    std::u16string chosen;
  } cases[] = {
      {"S:T,R:+12", 10004, 2, 12, u""},
      {"S:C,R:-3,F:2) GR2", 10005, 3, 3, u"GR2"},
      {"S:D,F:（変更しない）", 10001, 0, 5, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Prepare();
    SetSetting("VC8SST00", "Dialog", "1");
    SetSetting("VC8SST00", "Button", "1");  // pattern 0: continue, operation, delete
    // This page must survive an answer without an R value, as the third case checks with 5 and
    // page kind 0.
    rec_->SetWord(Ofs::RestartPage, 5);
    SetSetting("ktrdlg", "Answer", c.answer);
    EXPECT_EQ(Run().exitCode, 0);
    EXPECT_EQ(rec_->Word(Ofs::Reply), c.reply);
    EXPECT_EQ(rec_->Word(Ofs::PageKind), c.pageKind);
    EXPECT_EQ(rec_->Word(Ofs::RestartPage), c.restartPage);
    EXPECT_EQ(rec_->TextView(Ofs::ChgAddress, Width::ChgAddress), c.chosen);
    EXPECT_EQ(rec_->Word(Ofs::PassFlag), 3u) << "a choice list";
    const auto sends = Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Field(sends[0], 5), "3");
    EXPECT_EQ(Field(sends[0], 6), "1:C:続行;5:E:操作;0:D:削除");
    EXPECT_EQ(Field(sends[0], 7), "ktrdlg.exe");
  }
  // The dialog was given the parameter text the manager got.
  const auto dialog = LogLines("ktrdlg");
  // One line for each of the three cases, as Prepare does not delete the dialog's log. The record
  // fields behind the parameter text are the same in each case, so the first dialog line can be
  // compared with the last run's send.
  ASSERT_EQ(dialog.size(), 3u);
  EXPECT_EQ(Field(dialog[0], 1), "P:GR Printer\\nD:report.prn\\nU:alice\\nC:0 / 0\\nR:5\\nS:C,H,D,T\\nF:（変更しない）,,2) GR2,,,,,,\\n");
  EXPECT_EQ(Field(dialog[0], 1), Field(Sends()[0], 8));
}

// The reply word tells how far a run got: 0 when no message was put up, 10009 when the wait for an
// answer failed, and 10008 when an answer came that fits no button. The process can return only 8
// bits, so -5 comes back as 256 - 5 = 251 while the record keeps the full value.
TEST_F(ManagerSender, FailuresGiveTheirResults) {
  const struct {
    const char* name;
    bool mapping;
    bool base;
    std::vector<std::pair<const char*, const char*>> settings;
    int result;      // in the record
    int exitCode;    // its low 8 bits
    DWORD reply;
    int baseState;   // 0: not checked
  } cases[] = {
      {"no manager: base process not running", false, false, {}, 71, 71, 0, 1},
      {"every destination refuses: base process running", false, true, {{"Send", "-4"}}, 71, 71, 0, 2},
      {"environment refused", true, false, {{"SetEnv", "5"}}, -5, 251, 0, 0},
      {"answer wait failed with 1", true, false, {{"Receive", "1"}}, 53, 53, 10009, 0},
      {"message withdrawn", true, false, {{"Receive", "-10"}}, 54, 54, 10009, 0},
      {"answer wait failed otherwise", true, false, {{"Receive", "-7"}}, 52, 52, 10009, 0},
      {"an answer that names no button", true, false, {{"Button", "7"}}, 52, 52, 10008, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    // Whatever manager the last case left is taken down first. The stop file and the old base log
    // go as well, since a new base process would otherwise end at once or never match the one-line
    // wait in StartBase.
    managerMap_.Close();
    StopBase();
    std::error_code ec;
    fs::remove(ktr::outside::Folder() / "TLBASE.stop", ec);
    fs::remove(ktr::outside::LogPath("TLBASE"), ec);
    if (c.mapping) HoldMapping();
    if (c.base) StartBase();
    // This has to follow Prepare, which deletes the settings file.
    for (const auto& [key, value] : c.settings) SetSetting("VC8SST00", key, value);
    const auto r = Run();
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(rec_->Int(Ofs::SndResult), c.result);
    EXPECT_EQ(rec_->Int(Ofs::FinalResult), c.result);
    EXPECT_EQ(rec_->Word(Ofs::Reply), c.reply);
    // The base process is looked at only when no destination took the message: 1 means not running
    // and 2 running. Otherwise the field keeps its 0.
    EXPECT_EQ(rec_->Half(Ofs::TlowProcState), c.baseState);
    EXPECT_EQ(rec_->Word(Ofs::TlowProcError), 0u);
    const std::string log = Log();
    if (c.baseState == 1) {
      EXPECT_NE(log.find(" TALLOW Process (OFF)                        "), std::string::npos);
    }
    if (c.baseState == 2) {
      EXPECT_NE(log.find(" TALLOW Process (ON)                         "), std::string::npos);
    }
    if (c.result == -5) {
      EXPECT_NE(log.find("KTRSNDMG END [-005]"), std::string::npos);
    }
    // Each case must find only its own lines, or a TALLOW line from an earlier run could satisfy
    // the search.
    fs::remove(ktr::MapWindowsPath(std::string_view("C:\\SPOOL\\GR01\\ktrmsg.log")), ec);
  }
}

// The second destination takes the message when the first refuses it; each
// destination's results are kept by what it is.
TEST_F(ManagerSender, NextDestinationWhenOneRefuses) {
  HoldMapping();
  // The host in the key limits the refusal to that destination, whereas a plain "Send" key applies
  // to all of them.
  SetSetting("VC8SST00", "Send.127.0.0.2", "-1");
  EXPECT_EQ(Run().exitCode, 0);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 10000u);
  const auto envs = LogLines("VC8SST00");
  // Each destination takes two lines, its environment call and then its send, so the second
  // destination starts at index 2.
  ASSERT_GE(envs.size(), 4u);
  EXPECT_EQ(Field(envs[0], 2), "127.0.0.2");
  EXPECT_EQ(Field(envs[0], 6), "0x4") << "the job's client";
  EXPECT_EQ(Field(envs[2], 2), "127.0.0.3");
  EXPECT_EQ(Field(envs[2], 6), "0x1") << "a message client";
  // The job's client (class 32): refused; the message client (class 16): message id 1.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec_->Bytes + 7972)), "127.0.0.2");
  EXPECT_EQ(rec_->Int(7972 + 16), 0);
  EXPECT_EQ(rec_->Int(7972 + 20), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec_->Bytes + 7924)), "127.0.0.3");
  EXPECT_EQ(rec_->Int(7924 + 20), 1);
}

// Without NonNMsg the job's client hears where the message went: nothing more
// when it took the message itself (72), else a notice of the second text.
TEST_F(ManagerSender, JobClientIsToldWhereTheMessageWent) {
  HoldMapping();
  const struct {
    const char* name;
    DWORD replyTo;
    const char* refused;
    int result;
    std::size_t sends;
  } cases[] = {
      {"the client took it", 1, nullptr, 72, 1},
      {"a message client took it: notice to the client", 0, nullptr, 0, 2},
      {"the notice refused", 1, "127.0.0.2", 73, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    rec_->SetHalf(Ofs::NonNMsg, 0);
    rec_->SetWord(Ofs::ReplyMsgSendTo, c.replyTo);
    if (c.refused) SetSetting("VC8SST00", (std::string("Send.") + c.refused).c_str(), "-1");
    const auto r = Run();
    EXPECT_EQ(r.exitCode, c.result);
    EXPECT_EQ(rec_->Word(Ofs::Reply), 10000u) << "answered all the same";
    EXPECT_EQ(rec_->Word(Ofs::DeliveryState), static_cast<DWORD>(c.result));
    const auto sends = Sends();
    ASSERT_EQ(sends.size(), c.sends);
    if (c.sends > 1) {
      const std::string& notice = sends.back();
      EXPECT_EQ(Field(notice, 1), "2850");
      // The notice carries MsgClassNo here, where the message itself carried ErrKind, 3000.
      EXPECT_EQ(Field(notice, 2), "300") << "the message class";
      EXPECT_EQ(Field(notice, 5), "0") << "no buttons";
      EXPECT_EQ(Field(notice, 9).rfind("Sent to the operator\\n", 0), 0u) << Field(notice, 9);
    }
  }
}

// The status notice library says whether the job's client saw the message
// that a message client took: then nothing more goes to the client (72);
// else a notice whose host label names the host the library gave.
TEST_F(ManagerSender, StatusLibraryDecidesTheNoticeToTheJobsClient) {
  HoldMapping();
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::pstd::kComponentKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const char folder[] = "C:\\JX5";
  ASSERT_EQ(RegSetValueExA(key, ktr::pstd::kComponentValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                           sizeof folder),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const fs::path jx5 = ktr::MapWindowsPath(std::string_view("C:\\JX5"));
  fs::create_directories(jx5);
  // The library is found through the component key's folder, which is separate from the install
  // folder, so it needs a link of its own there.
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "YP9DPSTD.so", jx5 / "YP9DPSTD.so");
  const struct {
    const char* name;
    const char* result;
    const char* host;
    int exitCode;
    std::size_t sends;
  } cases[] = {
      {"the client saw it", "1", "", 72, 1},
      {"undecided, the host is the client's address", "0", "127.0.0.2", 72, 1},
      {"undecided, another host", "0", "opshost", 0, 2},
      {"the library failed", "-5", "", 0, 2},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    rec_->SetHalf(Ofs::NonNMsg, 0);
    rec_->SetWord(Ofs::ReplyMsgSendTo, 0);  // a message client first
    SetSetting("YP9DPSTD", "NeedNotice", c.result);
    SetSetting("YP9DPSTD", "Host", c.host);
    EXPECT_EQ(Run().exitCode, c.exitCode);
    EXPECT_EQ(rec_->Word(Ofs::DeliveryState), static_cast<DWORD>(c.exitCode));
    const auto pstd = LogLines("YP9DPSTD");
    // The log of this library is not cleared by Prepare, so one more line for each case proves
    // that a run asks it exactly once.
    ASSERT_EQ(pstd.size(), ++calls);
    EXPECT_EQ(pstd.back(), std::string("PrNeedSendNoticeMessageD\t12\tGR Printer\t127.0.0.2\t256\t") + c.host + "\t" +
                               c.result);
    const auto sends = Sends();
    ASSERT_EQ(sends.size(), c.sends);
    if (std::string(c.host) == "opshost") {
      EXPECT_EQ(Field(sends.back(), 9), "Sent to the operator\\n" + ktr::AnsiToUtf8(Sjis("管理端末  ：")) +
                                            "opshost\\n" + ktr::AnsiToUtf8(Sjis("プリンタ名：")) + "GR Printer\\n" +
                                            ktr::AnsiToUtf8(Sjis("文書名    ：")) + "report.prn\\n");
    }
  }
}

// ErrKind 100 sends one notice to the job's client, and 400 makes a first pass with code 3874 and
// a second with 2850. The second is skipped when the first reached the client with NonNMsg at 0
// (72), or when nobody took it (71). The delivery word takes the result only when the second pass
// is made; the other cases expect 9999.
TEST_F(ManagerSender, NoticePassesByTheirResults) {
  HoldMapping();
  const struct {
    const char* name;
    DWORD errKind;
    short nonN;
    std::vector<std::pair<const char*, const char*>> settings;
    int result;
    std::vector<std::string> codes;  // of the sends that were taken or tried
    DWORD delivery;
  } cases[] = {
      {"notice to the client", 100, 1, {}, 0, {"2850"}, 9999},
      {"notice to the client refused", 100, 1, {{"Send", "-1"}}, 73, {"2850"}, 9999},
      {"two passes", 400, 1, {}, 0, {"3874", "2850"}, 0},
      {"first pass reached the client", 400, 0, {}, 72, {"3874"}, 9999},
      {"second pass refused", 400, 0, {{"Send.127.0.0.2", "-1"}}, 73, {"3874", "3874", "2850"}, 73},
      {"first pass refused everywhere", 400, 1, {{"Send", "-1"}}, 71, {"3874", "3874", "3874"}, 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare();
    rec_->SetWord(Ofs::ErrKind, c.errKind);
    rec_->SetHalf(Ofs::NonNMsg, static_cast<WORD>(c.nonN));
    for (const auto& [key, value] : c.settings) SetSetting("VC8SST00", key, value);
    EXPECT_EQ(Run().exitCode, c.result);
    EXPECT_EQ(rec_->Word(Ofs::DeliveryState), c.delivery);
    std::vector<std::string> codes;
    for (const auto& s : Sends()) {
      codes.push_back(Field(s, 1));
      EXPECT_EQ(Field(s, 5), "0") << "a notice has no buttons";
    }
    EXPECT_EQ(codes, c.codes);
    // Each send is preceded by an environment call for its destination, so there are at least two
    // lines for each code.
    EXPECT_TRUE(LogLines("VC8SST00").size() >= 2 * codes.size());
  }
}

// The cancel program that the monitor starts ends the manager's wait.
TEST_F(ManagerSender, CancelProgramEndsTheAnswerWait) {
  HoldMapping();
  SetSetting("VC8SST00", "Hold", "1");
  ktr::testing::Child sender(ktr::testing::BinDir() / "ktrsndmg", {tid_});
  // The record starts without a result, so a 0 here means the message has been taken and its id
  // can be read. Cancelling earlier would have no id to name.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return rec_->Int(Ofs::SndResult) == 0; }));
  // The id is read while the sender still waits, because the sender sets the field back to 0 when
  // it ends.
  const int id = rec_->Int(Ofs::MsgId);
  EXPECT_EQ(id, 1);
  const auto cancel = ktr::testing::RunProgram(InstallDir() / "ktrcanmg", {std::to_string(id), tid_});
  EXPECT_EQ(cancel.exitCode, 0);
  // The same result and reply as for a withdrawn message in FailuresGiveTheirResults, 54 and
  // 10009.
  EXPECT_EQ(sender.Wait().exitCode, 54);
  EXPECT_EQ(rec_->Int(Ofs::SndResult), 54);
  EXPECT_EQ(rec_->Word(Ofs::Reply), 10009u);
  EXPECT_EQ(rec_->Int(Ofs::MsgId), 0);
}

// The library is loaded from the install folder of the install key only: a
// library in the folder that the mapping names is never loaded.
TEST_F(ManagerSender, LibraryComesOnlyFromTheInstallFolder) {
  const fs::path other = ktr::MapWindowsPath(std::string_view("C:\\OTHER"));
  fs::create_directories(other);
  fs::create_symlink(ktr::testing::BinDir() / "outside" / "VC8SST00.so", other / "VC8SST00.so");
  // A usable library now lies only in the folder that the mapping names. If the sender followed
  // that name the run would succeed, so 71 and an empty library log show that it does not.
  fs::remove(InstallDir() / "VC8SST00.so");
  HoldMapping("C:\\OTHER\\");
  EXPECT_EQ(Run().exitCode, 71);
  EXPECT_TRUE(LogLines("VC8SST00").empty()) << "nothing was loaded";
  EXPECT_EQ(rec_->Half(Ofs::TlowProcState), 1);
}

}  // namespace
