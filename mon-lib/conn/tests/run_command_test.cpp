// The reply and status state machine against the printer simulator: the
// opening of a conversation, its rebuilds after a stall, a dropped
// connection, a printer that asks to be assigned again, a reply that cannot
// be parsed, and the printer's status classes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/root.h"

namespace ktr::mon::testing {
namespace {

using protocol::PRT_REQ_ICTL;
using Names = std::vector<std::string>;

class RunCommandTest : public ConnTest {
 protected:
  // A connected port aimed at the simulator.
  void Connect(SimPrinter& printer, DWORD resetTime = 30) {
    port.Aim(u"127.0.0.1", printer.Port(), resetTime);
    ASSERT_EQ(PrtSocketTransfer(port.get(), PRT_SOCK_CONNECT), 1);
  }
  // `kept`, a port that keeps its conversation between jobs, opens the
  // conversation of its job with the printer and finishes the job (its
  // pages are out): the conversation is held without a current job.
  static void HoldWithoutACurrentJob(ConnPort& kept, SimPrinter& printer) {
    kept.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(kept.get(), PRT_SOCK_CONNECT), 1);
    ASSERT_EQ(PrtRunCommand(kept.get(), kRunFirstOpen), RunResult::Rebuilt);
    ASSERT_TRUE(ContSendHasCurrentEntry(kept.get()));
    FinishCurrentJob(kept.get());
    ASSERT_TRUE(ContSendActive(kept.get()));
    ASSERT_FALSE(ContSendHasCurrentEntry(kept.get()));
  }
  ConnPort port;
};

constexpr DWORD kOpenFlags =
    SessionFlags::Assigned | SessionFlags::FileOpen | SessionFlags::Started | SessionFlags::Connected;

TEST_F(RunCommandTest, TheFirstOpenAssignsInitialisesOpensAndQueries) {
  SimPrinter printer("model KTR-SIM9\nprinter-type 0x81\n");
  Connect(printer);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(port.State().SessionFlags, kOpenFlags);
  EXPECT_EQ(port.State().Pending, 0u);
  EXPECT_EQ(port.Work().PrtInfo.Model(), "KTR-SIM9");
  EXPECT_EQ(port.Work().PrtInfo.PrinterType, 0x81);
  EXPECT_EQ(port.Work().PrinterFamily, 0x30000000u);
  EXPECT_TRUE(MessagesAsked(port.get()).empty());
  EXPECT_EQ(printer->Connections(), 1u);
}

TEST_F(RunCommandTest, ReopenOnTheSameConnectionClosesTheFileAndOpensAgain) {
  SimPrinter printer;
  Connect(printer);
  ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunReopen), RunResult::Rebuilt);
  // Reconnect, CLOS (the file is open), switch (reconnect without a new
  // printer), INIT, OPEN, QURY: the printer stays assigned.
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS", "ICTL INIT", "OPEN",
                                    "ICTL QURY"}));
  EXPECT_EQ(printer->Connections(), 3u);
  EXPECT_EQ(port.State().SessionFlags, kOpenFlags);
}

TEST_F(RunCommandTest, AFullRebuildAlsoReleasesAndAssignsAgain) {
  SimPrinter printer;
  Connect(printer);
  ASSERT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  port.MarkPrinterSwitchedByTheOperator();

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFullRebuild), RunResult::Rebuilt);
  EXPECT_EQ(port.State().Switched, 0u);
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS", "RELS", "ASGN", "ICTL INIT",
                                    "OPEN", "ICTL QURY"}));
  EXPECT_EQ(port.State().SessionFlags, kOpenFlags);
}

// The printer does not answer the assign: event 301, message 3020, and the
// operator's continue rebuilds the conversation on a new connection.
TEST_F(RunCommandTest, AStallGivesTheTimeOutEventAndMessage3020ThenARebuild) {
  SimPrinter printer("at 1 silence\n");
  Connect(printer, 1);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{3020}));
  const auto events = EventsOf(kEvent301);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Data.empty());
  EXPECT_EQ(events[0].Strings, (std::vector<std::u16string>{u"SimPrinter", u"report.txt", u"7"}));
  EXPECT_TRUE(EventsOf(kEvent302).empty());
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(printer->Connections(), 2u);
  EXPECT_EQ(port.State().SessionFlags, kOpenFlags);
}

TEST_F(RunCommandTest, ADroppedConnectionGivesEvent302WithThePeersClose) {
  SimPrinter printer("at OPEN drop\n");
  Connect(printer);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  const auto events = EventsOf(kEvent302);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].Data.size(), 4u);
  DWORD error = 0;
  std::memcpy(&error, events[0].Data.data(), 4);
  EXPECT_EQ(error, kSockPeerClosed);
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{3020}));
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
}

TEST_F(RunCommandTest, APrinterThatNeverAnswersEndsTheJobWithTheConnectionBroken) {
  SimPrinter printer;
  const RefusingPort closed;
  port.Aim(u"127.0.0.1", closed.Port());

  EXPECT_EQ(PrtRunCommand(port.get(), kRunRebuildLost), RunResult::Stop);
  EXPECT_EQ(port.State().Pending & (Pending::AbortJob | Pending::ConnectionBroken),
            Pending::AbortJob | Pending::ConnectionBroken);
  EXPECT_EQ(port.State().SessionFlags & SessionFlags::Connected, 0u);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_FALSE(asked.empty());
  for (DWORD m : asked) EXPECT_EQ(m, 3020u);
  // One event per failed connect, and one for the switch that could not connect.
  EXPECT_EQ(EventsOf(kEvent302).size(), asked.size() + 1);
}

// The printer asks to be assigned again in its INIT reply while the file is
// still to be opened: it is released and assigned again first.
TEST_F(RunCommandTest, TheReassignStatusReleasesAndAssignsAgainBeforeTheOpen) {
  SimPrinter printer("at ICTL/INIT status 0x1002 0x2C00 0xD2 0 flags 0x20000000 0x40000000 0 for 1\n");
  Connect(printer);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(printer->Connections(), 2u);
  EXPECT_EQ(port.State().SessionFlags, kOpenFlags);
  EXPECT_TRUE(MessagesAsked(port.get()).empty());
}

TEST_F(RunCommandTest, APrinterThatKeepsAskingToBeReassignedIsAProtocolError) {
  SimPrinter printer("at ICTL/INIT status 0x1002 0x2C00 0xD2 0 flags 0x20000000 0x40000000 0\n");
  Connect(printer);

  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Stop);
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), 4010u);
  EXPECT_EQ(port.DetailCode(), u"Prot-0005");
  EXPECT_NE(port.State().Pending & Pending::ConnectionBroken, 0u);
}

// A reply that cannot be parsed: message 4010 with the code being
// dispatched, and a rebuild on continue.
TEST_F(RunCommandTest, AReplyThatCannotBeParsedGivesMessage4010) {
  struct Case {
    const char* script;
    const char16_t* detail;
    Names names;
  };
  const Case cases[] = {
      {"at ICTL/QURY bad-length 5000\n", u"Prot-0005",
       {"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}},
      {"at OPEN bad-length 0x80000000\n", u"Prot-0002",
       {"ASGN", "ICTL INIT", "OPEN", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}},
      {"at ICTL/INIT bad-length 0xFFFFFFC0\n", u"Prot-0005",
       {"ASGN", "ICTL INIT", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}},
  };
  for (const Case& c : cases) {
    SimPrinter printer(c.script);
    ConnPort p;
    p.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(p.get(), PRT_SOCK_CONNECT), 1);
    EXPECT_EQ(PrtRunCommand(p.get(), kRunFirstOpen), RunResult::Rebuilt) << c.script;
    EXPECT_EQ(MessagesAsked(p.get()), (std::vector<DWORD>{4010})) << c.script;
    EXPECT_EQ(p.DetailCode(), c.detail) << c.script;
    EXPECT_EQ(printer.Names(), c.names) << c.script;
    EXPECT_EQ(printer->Connections(), 2u) << c.script;
  }
}

TEST_F(RunCommandTest, AnUnknownCodeIsAProtocolErrorWithThatCode) {
  SimPrinter printer;
  Connect(printer);
  EXPECT_EQ(PrtRunCommand(port.get(), 9), RunResult::Rebuilt);
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{4010}));
  EXPECT_EQ(port.DetailCode(), u"Prot-0009");
  EXPECT_EQ(port.ErrKind(), 4010u);
}

// A status that no mapping rule knows (these replies carry none): message
// number 0, which the message text shows as 4010.
constexpr DWORD kUnmapped = 0;

// What the printer's flag words in its QURY reply lead to.
TEST_F(RunCommandTest, TheReplysFlagWordsSelectWhatFollows) {
  struct Case {
    const char* flags;  // F R1 R2
    std::vector<DWORD> messages;
    Names after;  // the requests after the first open's QURY
    DWORD event400;
  };
  const Case cases[] = {
      // class 0: nothing further
      {"0 0 0", {}, {}, 0},
      // class 1: printing goes on: one more POLL, then RTRY
      {"0x20000000 0x80000000 0", {}, {"ICTL POLL", "ICTL RTRY"}, 0},
      // class 4 (release whatever the flag words say): CLOS, RELS, the
      // printer message, then a new conversation
      {"0x01000000 0x80000000 0", {kUnmapped}, {"CLOS", "RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}, 1},
      // class 5: message 3010 shown while the printer is polled; the printer
      // answers its first POLL in order ("AUTO"): RTRY prints what it held
      {"0x10000000 0 0", {3010}, {"ICTL POLL", "ICTL RTRY"}, 0},
      // class 2 (R1 0x40000000, R2 0x01000000): the mapped message, the same
      {"0x20000000 0x40000000 0x01000000", {kUnmapped}, {"ICTL POLL", "ICTL RTRY"}, 0},
      // class 4 with R1 0x40000000: the print file counts as open
      {"0x20000000 0x40000400 0x04000000", {kUnmapped}, {"CLOS", "RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}, 1},
      // class 4 where the printer already closed the file and released itself: no CLOS, no RELS
      {"0x20000000 0x40000100 0x04000000", {kUnmapped}, {"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}, 1},
      // class 3 with the job's data to be purged (R2 0x04000000; the port does
      // not retry then): the printer is polled while the message is up, and
      // the operator's continue re-opens
      {"0x20000000 0x40020000 0x04000000", {kUnmapped}, {"ICTL POLL", "CLOS", "ICTL INIT", "OPEN", "ICTL QURY"}, 0},
      // the release bit overrides "printing goes on"
      {"0x21000000 0x80000000 0", {kUnmapped}, {"CLOS", "RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}, 1},
  };
  for (const Case& c : cases) {
    SimPrinter printer(std::string("at ICTL/QURY#1 flags ") + c.flags + "\n");
    ConnPort p;
    p.Aim(u"127.0.0.1", printer.Port());
    ASSERT_EQ(PrtSocketTransfer(p.get(), PRT_SOCK_CONNECT), 1);
    const std::size_t events400 = EventsOf(kEvent400).size();

    const RunResult result = PrtRunCommand(p.get(), kRunFirstOpen);
    EXPECT_EQ(result, RunResult::Rebuilt) << c.flags;
    EXPECT_EQ(MessagesAsked(p.get()), c.messages) << c.flags;
    Names expected = {"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(printer.Names(), expected) << c.flags;
    EXPECT_EQ(EventsOf(kEvent400).size() - events400, c.event400) << c.flags;
  }
}

TEST_F(RunCommandTest, TheStatusOfAStatusReplyGoesToTheMessageRecord) {
  SimPrinter printer("at ICTL/QURY#1 status 0x1002 0x1234 0x56 0x78 flags 0x20000000 0x40000000 0x05000000 for 1\n");
  Connect(printer);
  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  // The status goes with the operator message: the sender's copy has it.
  auto rec = std::make_unique<SndMsgRec>();
  std::ifstream sent(ktr::SystemRoot() / "convpeer.rec", std::ios::binary);
  ASSERT_TRUE(sent.read(reinterpret_cast<char*>(rec->Bytes), sizeof rec->Bytes));
  EXPECT_EQ(rec->Word(SndMsgOfs::StatusLength), 8u);
  EXPECT_EQ(rec->Bytes[SndMsgOfs::DataPurge], std::byte{1});
  EXPECT_EQ(rec->Bytes[SndMsgOfs::PrinterStatus], std::byte{0x56});
  EXPECT_EQ(rec->Bytes[SndMsgOfs::PrinterStatus + 1], std::byte{0x78});
}

TEST_F(RunCommandTest, NoRecoveryErrTurnsAStatusReplyIntoARelease) {
  SimPrinter printer("at ICTL/QURY#1 flags 0x20000000 0x80020000 0\n");
  Connect(printer);
  port.Settings().NoRecoveryErr = 0x2;
  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Rebuilt);
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{kUnmapped}));
  WORD btn = 0;
  std::memcpy(&btn, port.get()->MsgRec->Bytes + SndMsgOfs::BtnPtn, 2);
  EXPECT_EQ(btn, 4);
  // R1 0x20000: no event 400 for this release.
  EXPECT_TRUE(EventsOf(kEvent400).empty());
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS", "RELS", "ASGN", "ICTL INIT",
                                    "OPEN", "ICTL QURY"}));
}

TEST_F(RunCommandTest, AHeldConversationWithoutACurrentJobGoesOn) {
  SimPrinter printer;
  ConnPort kept({.releaseDelay = 30});
  HoldWithoutACurrentJob(kept, printer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(PrtSendRecv(kept.get(), PRT_REQ_ICTL, protocol::NP_COMPOSE_POLL0), 1);
  EXPECT_EQ(PrtRunCommand(kept.get(), PRT_REQ_ICTL), RunResult::GoOn);
  EXPECT_EQ(printer.Names().back(), "ICTL POLL");
}

// While a conversation is held open, a WRT reply asking for a new assign
// re-opens the conversation; printers of type 0x91 are released and assigned
// again as well. (Without a current job the held conversation goes on after
// the first reply evaluated in the rebuild.)
TEST_F(RunCommandTest, TheReassignStatusOfAWrtReplyRebuildsAHeldConversation) {
  struct Case {
    const char* type;
    Names after;
  };
  const Case cases[] = {
      {"0x81", {"CLOS", "ICTL INIT"}},
      {"0x91", {"CLOS", "RELS", "ASGN", "ICTL INIT"}},
  };
  for (const Case& c : cases) {
    SimPrinter printer(std::string("printer-type ") + c.type +
                       "\nat WRT status 0x1002 0x2C00 0xD2 0 flags 0x20000000 0 0 for 1\n");
    ConnPort p({.releaseDelay = 30});
    HoldWithoutACurrentJob(p, printer);
    ASSERT_FALSE(HasFatalFailure()) << c.type;
    static const std::uint8_t data[] = "page one\f";
    p.Send().PrintData = data;
    p.Send().PrintLength = sizeof data - 1;
    ASSERT_EQ(PrtSendRecv(p.get(), protocol::PRT_REQ_WRT, 0), 1) << c.type;

    EXPECT_EQ(PrtRunCommand(p.get(), protocol::PRT_REQ_WRT), RunResult::GoOn) << c.type;
    Names expected = printer.Names();
    ASSERT_GE(expected.size(), 5u);
    expected.erase(expected.begin(), expected.begin() + 5);  // the first open and the WRT
    EXPECT_EQ(expected, c.after) << c.type;
    EXPECT_TRUE(MessagesAsked(p.get()).empty()) << c.type;
    p.Send().PrintData = nullptr;
    p.Send().PrintLength = 0;
  }
}

TEST_F(RunCommandTest, TheRecordFileGivenUpEndsTheRebuildWithARelease) {
  SimPrinter printer;
  Connect(printer);
  port.MarkRecordFileGivenUpByTheKind();
  EXPECT_EQ(PrtRunCommand(port.get(), kRunFirstOpen), RunResult::Stop);
  // The conversation turns the mark into message 6012 and clears it.
  EXPECT_EQ(port.State().SessionFlags & SessionFlags::RecFileGivenUp, 0u);
  // Released each time the rebuild comes round, until the operator stops.
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_GE(asked.size(), 2u);
  for (DWORD m : asked) EXPECT_EQ(m, 6012u);
  EXPECT_EQ(port.State().Decision, Decision::Delete);
  EXPECT_EQ(port.State().SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen), 0u);
}

}  // namespace
}  // namespace ktr::mon::testing
