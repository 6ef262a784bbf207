// The utility commands' protocol client against the printer simulator over
// loopback: the requests it sends, the recovery from busy replies, and the
// result and detail words of each outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Mon/Utility/EXE/PrtClient/prt_client.h"
#include "Mon/Utility/tests/util_testing.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"

namespace ktr::util {
namespace {

namespace fs = std::filesystem;
using sim::PrinterSimulator;
using ktr::testing::ReadFile;

// GoogleTest builds a fresh fixture for each test, so settings and words start from their
// defaults. Start overwrites the host, port and trace path, so a test that needs other values for
// these sets them after Start and before Create.
class Client : public ::testing::Test {
 protected:
  // Asks for port 0 and reads the real one back, so tests need no fixed free port. Calling it
  // again, as the transport test does in its loop, replaces the simulator but keeps the other
  // settings in config.
  void Start(const std::string& script) {
    sim_ = ktr::utiltest::StartPrinter(script, "127.0.0.1", 0);
    config.host = "127.0.0.1";
    config.port = sim_->Port();
    config.tracePath = u"C:\\trace\\bpptrc.log";
    fs::create_directories(TraceFile().parent_path());
  }
  // The local result and detail hide the fixture's members, so making a session leaves those
  // untouched. The check is EXPECT_TRUE because an ASSERT macro returns without a value and cannot
  // be used in a function that returns a pointer.
  std::unique_ptr<Session> Create() {
    std::unique_ptr<Session> s;
    std::uint32_t result = 0, detail = 0;
    EXPECT_TRUE(CreateSession(s, config, result, detail));
    return s;
  }
  // Must name the same Windows path as Start puts in config.tracePath, since the tests look here
  // for what the client wrote there.
  fs::path TraceFile() { return ktr::MapWindowsPath(std::string_view("C:\\trace\\bpptrc.log")); }

  SessionConfig config;
  std::unique_ptr<PrinterSimulator> sim_;
  // Overwritten by successive client calls: after ClosePrinterSession they hold the outcome of the
  // close, so the words of an open must be checked before it.
  std::uint32_t result = 0, detail = 0;
};

TEST_F(Client, OpensWithAsgnInitOpenAndClosesWithClosRels) {
  Start("model TQ9000\nbuffer-size 8192\n");
  config.logicalPrinter = 3;
  auto s = Create();
  PrinterInfo info;
  ASSERT_TRUE(OpenPrinterSession(*s, 0, &info, result, detail));
  EXPECT_EQ(result, kResultNormal);
  EXPECT_EQ(info.model, "TQ9000");
  EXPECT_EQ(info.bufferSize, 8192u);
  EXPECT_EQ(info.byte7, 0x81);
  ASSERT_TRUE(ClosePrinterSession(*s, result, detail));
  EXPECT_EQ(result, kResultNormal);
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "CLOS", "RELS"}));
  // The logical printer is checked on every logged request, because it has to travel with the
  // whole conversation and not just with ASGN.
  for (const auto& r : sim_->Log()) {
    EXPECT_EQ(r.logicalPrinter, 3u) << r.Name();
    EXPECT_EQ(r.requestId, "00000000");
  }
  const auto log = sim_->Log();
  // The log is in sending order, so by the command list above index 0 is ASGN and index 2 is OPEN.
  EXPECT_EQ(log[0].flagInfo, 0x80000000u);
  EXPECT_EQ(log[0].dataLength, 40u);
  EXPECT_EQ(log[2].word1, 0u);  // OPEN of printer type 1
  // All five commands share one TCP connection; a reconnect between opening and closing would
  // raise this count.
  EXPECT_EQ(sim_->Connections(), 1u);
}

TEST_F(Client, OpenModeWordFollowsThePrinterKind) {
  Start("");
  // Pairs of kind byte and expected OPEN word. Kind 5 expects 0, the same word as kind 0, so a
  // kind can be accepted without setting any mode bits.
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> cases = {
      {0, 0}, {1, 0x10000}, {3, 0x1000000}, {6, 0xF000000}, {8, 0x81000000}, {5, 0}};
  for (const auto& [kind, word] : cases) {
    auto s = Create();
    ASSERT_TRUE(OpenPrinterSession(*s, kind, nullptr, result, detail));
    ClosePrinterSession(*s, result, detail);
    const auto log = sim_->Log();
    // The sessions share one simulator, so its log grows with each pass; searching from the end
    // finds the OPEN of the current pass. Both iterators must come from the one local log, and the
    // ASSERT below guards the dereference.
    const auto open = std::find_if(log.rbegin(), log.rend(), [](const auto& r) { return r.Name() == "OPEN"; });
    ASSERT_NE(open, log.rend());
    EXPECT_EQ(open->word1, word) << "kind " << int(kind);
  }
}

TEST_F(Client, ABusyReplyIsAnsweredWithPollThenRtry) {
  // The three words are flagInfo, replyFlag1 and replyFlag2. 0x20000000 with 0x80000000 is reply
  // class 1 in the ReplyClasses rows, the class that POLL and RTRY answer.
  Start("at ICTL/INIT flags 0x20000000 0x80000000 0\n");
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  EXPECT_EQ(result, kResultNormal);
  // One POLL and RTRY pair settles the busy reply, and the run goes on to OPEN without sending
  // INIT again.
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"ASGN", "ICTL INIT", "ICTL POLL", "ICTL RTRY", "OPEN"}));
  const auto log = sim_->Log();
  EXPECT_EQ(log[2].dataLength, 4u);
  EXPECT_EQ(log[2].flagInfo, 0x80000000u);
}

TEST_F(Client, APrinterThatStaysBusyEndsTheRunAfterTheCap) {
  Start("at ICTL/INIT status 0x1002 0x3A00 1 1 flags 0x20000000 0x80000000 0\n");
  auto s = Create();
  // The open returns true although OPEN was not reached: the return value says that the
  // conversation held, and only the result word tells whether the printer is ready. Callers have
  // to check both.
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  EXPECT_NE(result, kResultNormal);
  EXPECT_EQ(result, 0x20010100u);  // the condition the printer reports, by table A
  // The detail packs the status item as status, d6 and d7: 0x3A00 in the upper half, then 1 and 1,
  // gives 0x3A000101.
  EXPECT_EQ(detail, 0x3A000101u);
  const auto commands = sim_->Commands();
  // std::count returns a signed number while the limit is unsigned, hence the cast, which avoids a
  // mixed-sign comparison.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ICTL POLL"), static_cast<long>(kBusyCycleLimit));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "OPEN"), 0);
}

TEST_F(Client, PrinterConditionsGiveTheirResultAndDetailWords) {
  // The condition comes with the reply to OPEN here, with no busy run before it, and yields the
  // same two words as the capped run above.
  Start("at OPEN paper-out for 1\n");
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  EXPECT_EQ(result, 0x20010100u);
  EXPECT_EQ(detail, 0x3A000101u);
}

TEST_F(Client, TransportFailuresGiveTheCommunicationResultWithTheirError) {
  struct Case {
    const char* script;
    std::uint32_t detail;
  };
  // A silent printer and a closed connection must stay distinguishable by the detail. A reply cut
  // after 30 bytes counts as closed, not as a time-out, because the connection ends while the
  // client still waits for the rest.
  for (const Case& c : {Case{"at ICTL/INIT silence\n", kTransportTimeout}, Case{"at OPEN drop\n", kTransportClosed},
                        Case{"at OPEN truncate 30\n", kTransportClosed}}) {
    Start(c.script);
    // One second instead of the default 300 keeps the silence case short.
    config.recvTimeout = 1;
    auto s = Create();
    EXPECT_FALSE(OpenPrinterSession(*s, 0, nullptr, result, detail)) << c.script;
    EXPECT_EQ(result, kResultComm) << c.script;
    EXPECT_EQ(detail, c.detail) << c.script;
    sim_->Stop();
  }
}

TEST_F(Client, NoPrinterListeningIsRefused) {
  Start("");
  // The port is taken while the simulator still runs; once it is stopped nothing listens there, so
  // the connect itself fails.
  config.port = sim_->Port();
  sim_->Stop();
  auto s = Create();
  EXPECT_FALSE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  EXPECT_EQ(result, kResultComm);
  // 10061 is the Winsock number for a refused connection (WSAECONNREFUSED), so the detail is the
  // socket error itself and not one of the client's own transport codes.
  EXPECT_EQ(detail, 10061u);
}

TEST_F(Client, AHostNameIsRefusedUnlessTheConfigurationAllowsIt) {
  Start("");
  config.host = "localhost";
  auto s = Create();
  EXPECT_FALSE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  EXPECT_EQ(result, kResultComm);
  // The place code shows that the failure came while turning the host text into an address, before
  // any connection was tried.
  EXPECT_EQ(s->place, kPlaceResolve);
  config.hostName = true;
  // The changed setting is passed in through a new session; the first one was made while names
  // were still refused.
  auto named = Create();
  EXPECT_TRUE(OpenPrinterSession(*named, 0, nullptr, result, detail));
  EXPECT_EQ(result, kResultNormal);
}

TEST_F(Client, ClosingAfterABrokenConversationSendsNeitherClosNorRels) {
  Start("at LOAD drop\n");
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  const std::vector<std::uint8_t> chunk(100, 0x11);
  EXPECT_FALSE(SendOverlayChunk(*s, chunk, kChunkOnly, result, detail));
  EXPECT_EQ(result, kResultComm);
  EXPECT_EQ(detail, kTransportClosed);
  ClosePrinterSession(*s, result, detail);
  // LOAD is in the list because the simulator received it before dropping the connection. Nothing
  // follows it, as a close over a broken connection has no one to tell.
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "LOAD OVRD"}));
}

TEST_F(Client, LoadChunksCarryTheirKindAndSequenceBits) {
  Start("");
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  const std::vector<std::uint8_t> a{1, 2, 3}, b{4, 5};
  ASSERT_TRUE(SendLoadChunk(*s, LoadKind::Overlay, a, kChunkFirst, result, detail));
  ASSERT_TRUE(SendLoadChunk(*s, LoadKind::Overlay, b, kChunkMiddle, result, detail));
  ASSERT_TRUE(SendLoadChunk(*s, LoadKind::Overlay, a, kChunkLast, result, detail));
  ASSERT_TRUE(SendLoadChunk(*s, LoadKind::FontData, b, kChunkOnly, result, detail));
  ASSERT_TRUE(SendLoadChunk(*s, LoadKind::FontErase, a, kChunkOnly, result, detail));
  EXPECT_EQ(result, kResultNormal);
  const auto loads = sim_->Loads();
  ASSERT_EQ(loads.size(), 5u);
  // The word joins sequence bits and a kind bit: 0x80000000 marks the first chunk, 0x40000000 the
  // last, both together a single chunk, and neither a middle one. Overlay adds 0x00400000, font
  // data 0x00200000 and erase 0x00100000, so a lone font data chunk is 0xC0000000 + 0x00200000 =
  // 0xC0200000.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"OVRD", 0x80400000}, {"OVRD", 0x00400000}, {"OVRD", 0x40400000}, {"CGDT", 0xC0200000}, {"CGDT", 0xC0100000}};
  for (std::size_t i = 0; i < loads.size(); ++i) {
    EXPECT_EQ(loads[i].subCommand, expected[i].first) << i;
    EXPECT_EQ(loads[i].word1, expected[i].second) << i;
  }
  EXPECT_EQ(loads[0].data, a);
  EXPECT_EQ(loads[1].data, b);
  EXPECT_EQ(loads[3].data, b);
  EXPECT_EQ(loads[4].data, a);
}

TEST_F(Client, TheFontQueryReturnsTheRegisteredFonts) {
  Start("font MINCHO.TTE 0\nfont GOTHIC.TTE 1\n");
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 8, nullptr, result, detail));
  FontList list;
  // The query value doubles as the tag of the item that answers it, so 0x0850 is expected back in
  // list.tag.
  ASSERT_TRUE(QueryPrinterFonts(*s, 0x0850, list, result, detail));
  EXPECT_EQ(result, kResultNormal);
  EXPECT_EQ(list.tag, 0x0850);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].Name(), "MINCHO.TTE");
  EXPECT_EQ(list.entries[0].flag, 0);
  EXPECT_EQ(list.entries[1].Name(), "GOTHIC.TTE");
  EXPECT_EQ(list.entries[1].flag, 1);
  const auto log = sim_->Log();
  // The session is still open at this point, so the query is the last request in the log.
  EXPECT_EQ(log.back().Name(), "ICTL QURY");
  EXPECT_EQ(log.back().dataLength, 4u);
  EXPECT_EQ(log.back().flagInfo, 0x80000000u);
}

TEST_F(Client, AFailedAllocationGivesTheNoSessionResultWithTheSystemError) {
  // The allocator is set through a free function, not on a session, so it outlasts this test
  // unless reset. The check after it is an EXPECT, so that a failure still reaches the reset.
  SetSessionAllocator([] { return std::unique_ptr<Session>(); });
  std::unique_ptr<Session> s;
  EXPECT_FALSE(CreateSession(s, config, result, detail));
  SetSessionAllocator(nullptr);
  EXPECT_EQ(result, kResultNoSession);
  // 8 is the Windows error ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_EQ(detail, 8u);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(CreateSession(s, config, result, detail));
  EXPECT_EQ(FreeSession(s), 1);
  EXPECT_EQ(FreeSession(s), 1);  // a freed (null) session is allowed
}

TEST_F(Client, TheTraceHoldsTheExchangesWithDumpsCutAtLevelOne) {
  Start("");
  const std::vector<std::uint8_t> chunk(1000, 0x41);
  for (std::uint32_t level : {1u, 3u, 0u}) {
    // Without the removal, the dump lines or the mere existence of an earlier level's file would
    // decide the checks of the next level.
    fs::remove(TraceFile());
    config.traceLevel = level;
    auto s = Create();
    ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
    ASSERT_TRUE(SendOverlayChunk(*s, chunk, kChunkOnly, result, detail));
    ClosePrinterSession(*s, result, detail);
    if (level == 0) {
      EXPECT_FALSE(fs::exists(TraceFile()));
      continue;
    }
    const std::string trace = ReadFile(TraceFile());
    EXPECT_NE(trace.find("SOCKETPOINT(send)     -> "), std::string::npos);
    EXPECT_NE(trace.find("SOCKETPOINT(recv)     -> "), std::string::npos);
    EXPECT_NE(trace.find("ADDRESS. 0 . . . 4 . . . 8 . . . C . . .    ASCII..........."), std::string::npos);
    // The LOAD request is 1,064 bytes: 128 of them at level 1, all at level 3.
    const bool full = trace.find("00000410 ") != std::string::npos;
    // 0x410 is offset 1,040, inside the 1,064-byte request but far past the first 128 bytes, so
    // that dump line can appear only in an uncut dump.
    EXPECT_EQ(full, level == 3) << level;
  }
}

TEST_F(Client, TheTraceMovesAFullFileToItsOldName) {
  Start("");
  config.traceSize = 1;  // 512 - 128 bytes
  auto s = Create();
  ASSERT_TRUE(OpenPrinterSession(*s, 0, nullptr, result, detail));
  ClosePrinterSession(*s, result, detail);
  // A single open and close writes more than this small limit, enough to force the move; the
  // current file then holds only what came after it.
  EXPECT_TRUE(fs::exists(ktr::MapWindowsPath(std::string_view("C:\\trace\\bpptrc.log.old"))));
  EXPECT_LT(fs::file_size(TraceFile()), 1500u);
}

// ---- result tables ------------------------------------------------------------------

struct Row {
  // Type and model together choose the table. In these rows the model matters only for type 18,
  // where "TQ9000" goes to table D but "TQ8300" shares table B with "XP100".
  std::uint32_t type;
  const char* model;
  std::uint16_t tag, status;
  std::uint8_t d6, d7;
  std::uint32_t result;
};

TEST(ResultTables, EachPrinterTypeMapsItsStatusRows) {
  // Near-equal rows pin the boundaries. In table D, status 0x3A00 with d6 1 gives 0x20010100 for
  // d7 1 but 0x20070000 for d7 2, and the same status under tag 0x1005 instead of 0x1002 is
  // unknown.
  const std::vector<Row> rows = {
      // table A (types 1 and 2)
      {1, "", 0x1002, 0x0403, 0, 0, 0x20010000},
      {1, "", 0x1002, 0x0500, 0, 0, kResultComm},
      {2, "", 0x1002, 0x15AF, 0, 0, 0x20070000},
      {1, "", 0x1002, 0x15A8, 0x30, 0, 0x20010200},
      {1, "", 0x1002, 0x2A00, 3, 0, 0x20040000},
      {1, "", 0x1002, 0x2A00, 4, 0, 0x20040100},
      {1, "", 0x1002, 0x2C00, 0xD1, 0, 0x20030200},
      {1, "", 0x1002, 0x2C00, 0xD2, 0, 0x20030300},
      {1, "", 0x1002, 0x40A2, 0, 0, 0x20020000},
      {1, "", 0x1002, 0xA802, 0, 0, 0x20030400},
      {1, "", 0x1002, 0x36A2, 0, 0, kResultUnknownStatus},
      {1, "", 0x1002, 0x15B0, 0, 0, kResultUnknownStatus},
      // table B (type 18, other models, and "TQ83")
      {18, "XP100", 0x1002, 0x15B0, 0, 0, 0x20070000},
      {18, "TQ8300", 0x1002, 0x15A8, 0x30, 0, 0x20070000},
      {18, "XP100", 0x1002, 0x15A8, 0x0D, 4, 0x20010100},
      {18, "XP100", 0x1002, 0x15A8, 0x0D, 0x71, 0x20010900},
      {18, "XP100", 0x1002, 0x15A8, 0x0D, 5, 0x20010200},
      {18, "XP100", 0x1002, 0x36A2, 0, 0, 0x20080000},
      {18, "XP100", 0x1002, 0x0500, 0, 0, kResultComm},
      {18, "XP100", 0x1002, 0x3A00, 0, 0, 0x20010100},
      // table C (other types)
      {0, "", 0x1002, 0x0500, 0, 0, kResultUnknownStatus},
      {3, "", 0x1002, 0x36A2, 0, 0, 0x20010700},
      {0, "", 0x1002, 0x3A00, 0x91, 0, 0x20010300},
      {0, "", 0x1002, 0x3A00, 0x90, 0, 0x20010100},
      {0, "", 0x1002, 0x40A0, 0x82, 2, 0x20020200},
      {0, "", 0x1002, 0x40A0, 0x82, 1, 0x20020100},
      {0, "", 0x1002, 0x40A0, 0x88, 1, 0x20020500},
      {0, "", 0x1002, 0x40A0, 0x88, 2, 0x20020600},
      {0, "", 0x1002, 0x40A0, 0x88, 3, 0x20020700},
      {0, "", 0x1002, 0x40A0, 0x8B, 0, 0x20020900},
      {0, "", 0x1002, 0x40A0, 0x99, 0, 0x20020000},
      {0, "", 0x1002, 0x40A2, 0, 0, kResultUnknownStatus},
      {0, "", 0x1002, 0x2A00, 3, 0, 0x20040000},
      // table D (type 18, "TQ" but not "TQ83")
      {18, "TQ9000", 0x1004, 0x1234, 0, 0, 0x20020000},
      {18, "TQ9000", 0x1005, 0x2C00, 0xD1, 0, 0x20030200},
      {18, "TQ9000", 0x1005, 0x3A00, 0, 0, kResultUnknownStatus},
      {18, "TQ9000", 0x1006, 0x2A00, 3, 0, 0x20040000},
      {18, "TQ9000", 0x1002, 0x0500, 0, 0, kResultComm},
      {18, "TQ9000", 0x1002, 0x8000, 0, 0, 0x20010000},
      {18, "TQ9000", 0x1002, 0x3A00, 1, 2, 0x20070000},
      {18, "TQ9000", 0x1002, 0x3A00, 1, 1, 0x20010100},
      {18, "TQ9000", 0x1002, 0x3A00, 5, 4, 0x20010600},
      {18, "TQ9000", 0x1002, 0x3A00, 8, 5, 0x20070000},
      {18, "TQ9000", 0x1002, 0x3A00, 13, 84, 0x20010600},
      {18, "TQ9000", 0x1002, 0x3A00, 13, 113, 0x20010900},
      {18, "TQ9000", 0x1002, 0x3A00, 13, 7, 0x20070000},
      {18, "TQ9000", 0x1002, 0x3A00, 33, 0, 0x20010800},
      {18, "TQ9000", 0x1002, 0x3A00, 106, 0, 0x20010600},
      {18, "TQ9000", 0x1002, 0x3A00, 107, 0, kResultUnknownStatus},
  };
  for (const Row& r : rows) {
    StatusItem st;
    st.tag = r.tag;
    st.status = r.status;
    st.d6 = r.d6;
    st.d7 = r.d7;
    // Expecting rather than asserting lets the remaining rows run after a mismatch. The int casts
    // in the message print d6 and d7 as numbers, since a stream would show a uint8_t as a
    // character.
    EXPECT_EQ(ConditionResult(r.type, r.model, st), r.result)
        << std::hex << "type " << r.type << " " << r.model << " tag " << r.tag << " status " << r.status << " d6 "
        << int(r.d6) << " d7 " << int(r.d7);
  }
}

struct ClassRow {
  // w3 is flagInfo, w1 is replyFlag1 and w2 is replyFlag2; the order of the fields is the order of
  // ReplyClass's arguments.
  std::uint32_t command, w3, w1, w2;
  int cls;
};

TEST(ReplyClasses, TheFlagWordsGiveTheClass) {
  // Several rows differ by one bit to show which one wins: with 0x40000000 and 0x4000000 the class
  // is 3, but adding 0x400 to the first makes it 4. Likewise 0x40000000 with 0x1000000 is 2, and
  // adding 0x80 makes it 6.
  const std::vector<ClassRow> rows = {
      {5, 0, 0, 0, 0},
      {5, 0x10000000, 0, 0, 5},
      {5, 0x20000000, 0x80000000, 0, 1},
      {5, 0x20000000, 0x80000001, 0, 0},
      {5, 0x20000000, 0x1000, 0, 4},
      {5, 0x20000000, 0x20, 0, 7},
      {5, 0x20000000, 0x80, 0, 6},
      {5, 0x20000000, 0x40000400, 0x4000000, 4},
      {5, 0x20000000, 0x40001000, 0x8000000, 4},
      {5, 0x20000000, 0x40000000, 0x4000000, 3},
      {5, 0x20000000, 0x40020020, 0x4000000, 7},
      {5, 0x20000000, 0x40000000, 0x1000000, 2},
      {5, 0x20000000, 0x40000080, 0x1000000, 6},
      {5, 0x20000000, 0x40000000, 0, 4},
      {2, 0x01000000, 0, 0, 4},
  };
  for (const ClassRow& r : rows) {
    // A new session for each row, because ReplyClass can change the session's flags and one row
    // must not affect the next.
    Session s;
    EXPECT_EQ(ReplyClass(s, r.command, r.w3, r.w1, r.w2), r.cls) << std::hex << r.w3 << " " << r.w1 << " " << r.w2;
  }
  Session s;
  s.fileOpen = s.assigned = true;
  // Bit 0x100 turns what would be class 3 into class 4 and also clears both flags, so the session
  // no longer counts the file as open or the printer as assigned.
  EXPECT_EQ(ReplyClass(s, 5, 0x20000000, 0x40000100, 0x4000000), 4);
  EXPECT_FALSE(s.fileOpen);
  EXPECT_FALSE(s.assigned);
}

TEST(ReplyItems, TheWalkStaysWithinTheDataPart) {
  Session s;
  // A status item in its long form, a 0x1010 item whose length counts its
  // length field, the counters, then a font list cut short.
  const std::vector<std::uint8_t> data = {
      0x10, 0x02, 0x00, 0x07, 0x3A, 0x00, 0x01, 0x02, 0x02, 0xAA, 0xBB,  // status, 11 bytes
      0x10, 0x10, 0x00, 0x04, 0xEE, 0xEE,                                // 0x1010: 2 + 4 bytes
      0x10, 0x30, 0x00, 0x10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
      0x08, 0x50, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x05, 'A', 'B'};
  WalkReplyItems(s, data);
  EXPECT_EQ(s.status.status, 0x3A00);
  EXPECT_EQ(s.status.d6, 1);
  EXPECT_EQ(s.status.d7, 2);
  EXPECT_EQ(s.status.d8, 0xAA);
  EXPECT_EQ(s.counters, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
  // The count is stored as the printer sent it, while entries holds only those that fit: two bytes
  // remain where one entry needs 20. Loops over the fonts must therefore use entries.size(), not
  // count.
  EXPECT_EQ(s.fonts.count, 5);
  EXPECT_TRUE(s.fonts.entries.empty());
}

}  // namespace
}  // namespace ktr::util
