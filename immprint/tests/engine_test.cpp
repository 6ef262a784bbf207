// The command engine against the printer simulator: the conversation's
// requests, the reply decoding and its recovery, the transport failures with
// their events and error records, and the waits.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "immprint/tests/fixture.h"
#include "mon-lib/protocol/np_records.h"
#include "platform/base/byte_order.h"
#include "platform/net/net.h"
#include "platform/testing/helpers.h"

namespace ktr::imm::testing {
namespace {

// Runs the command engine directly on sessions and checks what went over the wire and what the
// session kept. With a simulator, the script sets how the printer answers, the session is made for
// its port, and the requests, job data, events and error record are compared after the calls.
// Tests of request building and reply decoding need no printer: they work on the request and reply
// buffers inside the session. RawPrinter takes the simulator's place for a reply that is too
// large.
sim::Script Parse(std::string_view text) { return sim::ParseScript(text); }

// Jobs count from 1 here. A job that does not exist gives empty bytes, so the comparison fails
// instead of indexing past the list.
Bytes Payload(const sim::PrinterSimulator& sim, std::size_t job) {
  const auto jobs = sim.Jobs();
  if (jobs.size() < job) return {};
  const std::string data = ktr::testing::ReadFile(jobs[job - 1].dataFile);
  return Bytes(data.begin(), data.end());
}

TEST(ImmEngine, ADocumentGoesThroughTheConversationInOrder) {
  auto sim = StartSimulator();
  auto s = MakeSession(sim->Port());
  ASSERT_TRUE(ImmStartConversation(*s));
  EXPECT_TRUE(s->Has(Flag::DocStarted | Flag::AsgnDone | Flag::InitDone | Flag::OpenDone | Flag::IcgDone));
  EXPECT_EQ(s->Scan.PayloadLimit, 32640u) << "the simulator's buffer of 32,768 bytes less 128";
  const Bytes a = Filled(30000), b = Filled(40000, 5);
  DWORD taken = 0;
  ImmResetScanner(*s);
  // The first record fits into one WRT, and its type 0x10 brings the TERM after it. The second has
  // 40,000 bytes against a limit of 32,640 and goes out as 32,640 + 7,360, which is why two WRT
  // requests follow the TERM.
  const Bytes stream = Join({DataRecord(0x10, 1, 0x30, a), Record(0, 0x30, b)});
  ASSERT_TRUE(ImmWriteData(*s, stream, &taken));
  EXPECT_EQ(taken, stream.size());
  ASSERT_TRUE(ImmEndConversation(*s));
  // Ending the conversation clears the state flags completely, so the session can start another
  // document.
  EXPECT_EQ(s->Flags.load(), 0u);
  const std::vector<std::string> expected = {"ASGN", "ICTL INIT", "OPEN", "ICTL ICG", "WRT",
                                             "ICTL TERM", "WRT", "WRT", "CLOS", "RELS"};
  EXPECT_EQ(Names(*sim), expected);
  // The indices below follow the list of expected names: 1 is INIT, 2 OPEN, 4 the first WRT, 5
  // TERM, 6 and 7 the split record.
  const auto log = sim->Log();
  for (const auto& r : log) EXPECT_EQ(r.requestId, "IMMD0001");
  EXPECT_EQ(log[1].word1, 0u);
  EXPECT_EQ(log[2].word1, 0x10000u) << "OPEN of a session without a job id";
  EXPECT_EQ(log[4].word1, 0xC000F100u);
  EXPECT_EQ(log[4].flagInfo, 0x80000000u);
  EXPECT_EQ(log[5].flagInfo, 0x1000000u) << "the immediate end after a type-0x10 record";
  EXPECT_EQ(log[6].word1, 0xC000FA00u) << "a type-0x30 body";
  EXPECT_EQ(log[6].dataLength, 32640u);
  EXPECT_EQ(log[7].dataLength, 40000u - 32640u);
  // Byte-exact at the printer: the class-1 payload's prefix, then the data.
  Bytes expectedData = {0xF1, 0x00};
  expectedData.insert(expectedData.end(), a.begin(), a.end());
  expectedData.insert(expectedData.end(), b.begin(), b.end());
  EXPECT_EQ(Payload(*sim, 1), expectedData);
}

TEST(ImmEngine, AsgnCarriesTheSystemsIdentityAndAJobIdNamesTheRequests) {
  auto sim = StartSimulator();
  auto s = MakeSession(sim->Port(), 0x1234);
  // Building fills the session's request buffer without sending, so the ASGN can be examined
  // before there is a connection. The body starts behind the 64-byte header.
  ASSERT_TRUE(ImmBuildRequest(*s, ASGN, 0));
  const std::uint8_t* d = s->Tr.Request.data() + 64;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 5), "WINNT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 16), 12), "2010BPPNLP01");
  EXPECT_EQ(bytes::GetBe32(d + 36), 0xFF00012Cu);
  EXPECT_EQ(bytes::GetBe32(s->Tr.Request.data() + 16), 0x80000000u);
  ASSERT_TRUE(ImmStartConversation(*s));
  ASSERT_TRUE(ImmEndConversation(*s));
  // The job id is written in hex with eight digits, and each request of the conversation carries
  // it.
  for (const auto& r : sim->Log()) EXPECT_EQ(r.requestId, "00001234");
  EXPECT_EQ(sim->Log()[2].word1, 0u) << "OPEN with a job id";
}

TEST(ImmEngine, RequestWordsAndWaits) {
  // WRT words by record code, sub-code and position.
  const struct {
    // The position sets the top two bits of the status word: 1 gives 0x8, 2 gives 0x0, 3 gives 0x4
    // and 4 gives 0xC as the first digit. The row with sub-code 'c' is the exception: at position
    // 2 it still has 0xC. Code 0x80 is sent as F100 and 0x81 as F500, while 0x10, 0x30, 0x32 and
    // 0x40 become the low byte after F3.
    std::uint8_t code, sub;
    int position;
    std::uint32_t flags, status;
  } wrt[] = {{0x10, 0, 4, 0x80000000, 0xC000F310}, {0x30, 0, 4, 0x80000000, 0xC000F330},
             {0x32, 0, 4, 0x80000000, 0xC000F332}, {0x40, 0, 4, 0x80000000, 0xC000F340},
             {0xF5, 0, 1, 0x80000000, 0x8000F500}, {0x81, 0, 2, 0x80000000, 0x0000F500},
             {0xF1, 0, 3, 0x80000000, 0x4000F100}, {0x80, 0, 4, 0x80000000, 0xC000F100},
             {0xF1, 'a', 1, 0x82000000, 0x8000F100}, {0xF5, 'c', 2, 0x82000000, 0xC000FB00},
             {0xF1, 'b', 4, 0x80000000, 0xC000FA00},
             {0xF1, 0x82, 4, 0x80000000, kN2 ? 0xC000FC00u : 0xC000F100u}};
  for (const auto& c : wrt) {
    const WrtWords w = ImmWrtWords(c.code, c.sub, c.position);
    EXPECT_EQ(w.Flags, c.flags) << int(c.code) << " " << int(c.sub);
    EXPECT_EQ(w.Status, c.status) << int(c.code) << " " << int(c.sub);
  }
  // The POLL wait from the receive time-out.
  auto s = MakeSession(1);
  // The wait asked of the printer stays at least 120 seconds below the receive time-out in these
  // rows, so the answer can arrive before the library gives up: 300 gives 180, and 1000 gives 280.
  // The values sit next to the steps, such as 299 with 90 and 300 with 180.
  for (auto [t, wait] : {std::pair{300u, 180u}, {179u, 30u}, {299u, 90u}, {900u, 180u}, {1000u, 280u}}) {
    s->Tr.RecvTimeout = t;
    ASSERT_TRUE(ImmBuildRequest(*s, ICTL, Ictl::Poll));
    EXPECT_EQ(bytes::GetBe32(s->Tr.Request.data() + 64), wait) << t;
  }
  // The payload limit from the printer's buffer size.
  for (auto [size, limit] : {std::pair{4096u, 3968u}, {32768u, 32640u}, {4095u, 4480u}, {32769u, 4480u}}) {
    // Sizes from 4,096 to 32,768 give the size less 128, so 4,096 becomes 3,968. One byte outside
    // either end, the size is not used and the limit is 4,480.
    s->PrtInfo.BufferSize = size;
    EXPECT_EQ(PayloadLimitOf(*s), limit) << size;
  }
}

// A reply header with the flag words, into the session's reply buffer.
void PutReply(ImmSession& s, std::string_view command, std::uint32_t f, std::uint32_t s1, std::uint32_t s2,
              const Bytes& data = {}) {
  std::uint8_t* r = s.Tr.Reply.data();
  // Only the header is cleared; decoding must go by the length fields, as older bytes may remain
  // behind the data.
  std::fill(r, r + 64, 0);
  bytes::PutBe32(r, static_cast<std::uint32_t>(64 + data.size()));
  std::memcpy(r + 8, command.data(), 4);
  // The command is two fields of four characters: "ICTLREAD" fills both, "OPEN" gets spaces in the
  // second. The text must therefore have four or eight characters, which is why WRT is passed with
  // a trailing space.
  std::memcpy(r + 12, command.size() > 4 ? command.data() + 4 : "    ", 4);
  bytes::PutBe32(r + 16, f);
  bytes::PutBe32(r + 20, s1);
  bytes::PutBe32(r + 24, s2);
  // The data length here and the total length at offset 0 have to agree with each other and with
  // Received, or the reply would not stand for one that arrived whole.
  bytes::PutBe32(r + 60, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(r + 64, data.data(), data.size());
  s.Tr.Received = static_cast<std::uint32_t>(64 + data.size());
}

TEST(ImmEngine, ReplyDecodingTable) {
  // Several rows differ in a single bit to show which one decides: 0x80 gives 6 and 0xA0 gives 7;
  // 0x80000000 gives 1 and 10 once 0x40 is added. With 0x40000000 in the first status word the
  // second one chooses: 0x1000000 gives 2, 0x4000000 gives 3, and zero gives 4.
  const struct {
    std::uint32_t f, s1, s2;
    int result;
  } cases[] = {
      {0, 0, 0, 0},
      {0x20000000, 0x80000000, 0, 1},
      {0x20000000, 0x80000040, 0, 10},
      {0x20000000, 0x80, 0, 6},
      {0x20000000, 0xA0, 0, 7},
      {0x20000000, 0x100, 0, 4},
      {0x20000000, 0x2000, 0, 4},
      {0x20000000, 0x40000000, 0x1000000, 2},
      {0x20000000, 0x40000800, 0x4000000, 3},
      {0x20000000, 0x40000000, 0x4000000, 3},
      {0x20000000, 0x40000400, 0x8000000, 4},
      {0x20000000, 0x40000000, 0, 4},
      {0x10000000, 0, 0, 5},
      {0x1000000, 0, 0, 4},
  };
  for (const auto& c : cases) {
    // A new session for each row, so an error record left by the row before cannot make this one
    // pass.
    auto s = MakeSession(1);
    // The data is one item 0x1002 of length 5. Its first four bytes, 12 34 07 08, should open the
    // error record, followed by the two status words in big-endian order and four zeros.
    PutReply(*s, "WRT ", c.f, c.s1, c.s2, {0x10, 0x02, 0, 5, 0x12, 0x34, 7, 8, 0});
    EXPECT_EQ(ImmDecodeReply(*s, WRT), c.result) << std::hex << c.f << " " << c.s1 << " " << c.s2;
    if (c.f & 0x10000000) {
      EXPECT_EQ(s->ErrorRecord, (std::array<std::uint8_t, 16>{0x2A})) << "status not available";
    } else {
      const std::array<std::uint8_t, 16> expected = {0x12, 0x34, 7, 8, std::uint8_t(c.s1 >> 24), std::uint8_t(c.s1 >> 16),
                                                     std::uint8_t(c.s1 >> 8), std::uint8_t(c.s1), std::uint8_t(c.s2 >> 24),
                                                     std::uint8_t(c.s2 >> 16), std::uint8_t(c.s2 >> 8), std::uint8_t(c.s2), 0, 0, 0, 0};
      EXPECT_EQ(s->ErrorRecord, expected) << "the printer-status form";
    }
  }
  // A reply that reports an error writes event 400 with its data; a CLOS reply does not.
  auto s = MakeSession(1);
  // The rows above may have written events of their own, so the count is taken as a base.
  const std::size_t before = Events(kEvent400).size();
  PutReply(*s, "CLOS", 0x1000000, 0, 0, {1, 2, 3, 4});
  EXPECT_EQ(ImmDecodeReply(*s, CLOS), 4);
  EXPECT_EQ(Events(kEvent400).size(), before);
  PutReply(*s, "OPEN", 0x1000000, 0, 0, {1, 2, 3, 4});
  EXPECT_EQ(ImmDecodeReply(*s, OPEN), 4);
  const auto events = Events(kEvent400);
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().Data, (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(events.back().StringUtf8(0), WideToUtf8(kPrinter));
  // Items are walked within the data: a 0x1010 of length 6 steps 8 bytes, read data is kept.
  PutReply(*s, "ICTLREAD", 0, 0, 0, {0x10, 0x10, 0, 6, 9, 9, 9, 9, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c'});
  EXPECT_EQ(ImmDecodeReply(*s, ICTL), 0);
  // The walk goes from offset 0 over the 0x1010 item to offset 8, where kind 2 and length 3 are
  // read as 32-bit values, followed by the three bytes kept.
  EXPECT_EQ(s->Read.Kind, 2u);
  EXPECT_EQ(s->Read.Bytes, (Bytes{'a', 'b', 'c'}));
  // An item that claims more than the data holds is not read past the data.
  PutReply(*s, "ICTLREAD", 0, 0, 0, {0, 0, 0, 1, 0, 0, 0x10, 0, 'x'});
  EXPECT_EQ(ImmDecodeReply(*s, ICTL), 0);
  // The item claims 0x1000 bytes and one is there. The reply still decodes with result 0, and the
  // kind 2 kept from the reply before is gone.
  EXPECT_EQ(s->Read.Kind, 0u);
  // A reply that cannot be parsed: error (6, 1), result 9.
  PutReply(*s, "OPEN", 0, 0, 0);
  // The header names OPEN while a reply to WRT is expected; that mismatch alone makes the reply
  // unusable.
  EXPECT_EQ(ImmDecodeReply(*s, WRT), 9);
  EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{6, 1}));
}

TEST(ImmEngine, AReplyAskingForAPollIsPolledByModelAndRetried) {
  for (const char* model : {"SIMPRT-1", "R2247X"}) {
    // These flag words are the ones that decode to result 1. The conversation must answer with
    // POLL and RTRY and then go on with OPEN as if INIT had succeeded at once.
    auto sim = StartSimulator(Parse(std::string("model ") + model + "\nat ICTL/INIT flags 0x20000000 0x80000000 0\n"));
    auto s = MakeSession(sim->Port());
    ASSERT_TRUE(ImmStartConversation(*s)) << model;
    const auto log = sim->Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2].Name(), "ICTL POLL");
    EXPECT_EQ(log[3].Name(), "ICTL RTRY");
    EXPECT_EQ(log[4].Name(), "OPEN");
    ImmEndConversation(*s);
  }
  // The POLL's wait: 2 seconds for the R2247 models, else 10 (read from the exchange log).
  for (auto [model, wait] : {std::pair{"SIMPRT-1", 10u}, {"R2247X", 2u}}) {
    auto s = MakeSession(1);
    // No conversation ran here, so the model name that the printer would have supplied is put in
    // by hand.
    std::strncpy(s->PrtInfo.ModelName.data(), model, 16);
    ASSERT_TRUE(ImmBuildRequest(*s, ICTL, Ictl::PollModel));
    EXPECT_EQ(bytes::GetBe32(s->Tr.Request.data() + 64), wait);
  }
}

TEST(ImmEngine, TransportFailuresGiveTheirEventsAndErrorRecords) {
  TestClock clock;
  {
    auto sim = StartSimulator(Parse("at OPEN silence\n"));
    auto s = MakeSession(sim->Port());
    EXPECT_FALSE(ImmStartConversation(*s));
    // No answer is recorded as (2, 0xFFFF) with event 301 and no data; a dropped connection,
    // below, as (2, 0xFFFE) with event 302, whose data is that code in little-endian order.
    EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{2, 0xFFFF}));
    EXPECT_TRUE(s->Broken());
    const auto events = Events(kEvent301);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].Data.empty());
    EXPECT_EQ(events[0].StringUtf8(2), "IMMD0001");
    // A broken connection sends neither CLOS nor RELS.
    const std::size_t before = sim->Log().size();
    EXPECT_TRUE(ImmEndConversation(*s));
    EXPECT_EQ(sim->Log().size(), before);
  }
  {
    auto sim = StartSimulator(Parse("at ICTL/ICG drop\n"));
    auto s = MakeSession(sim->Port());
    EXPECT_FALSE(ImmStartConversation(*s));
    EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{2, 0xFFFE}));
    const auto events = Events(kEvent302);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data, (std::vector<BYTE>{0xFE, 0xFF, 0, 0}));
  }
  {
    // A printer that stops half-way through a reply does not hold the session.
    auto sim = StartSimulator(Parse("at ASGN partial 70\n"));
    auto s = MakeSession(sim->Port());
    EXPECT_FALSE(ImmStartConversation(*s));
    // Part of a reply counts as no reply: the result is the same as for silence.
    EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{2, 0xFFFF}));
  }
}

// A printer of our own for replies the simulator does not send.
class RawPrinter {
 public:
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname reads back.
  // The socket already listens when the constructor returns, so a client may connect before the
  // thread reaches accept. The thread holds its own copy of serve, because the parameter is gone
  // by then.
  explicit RawPrinter(std::function<void(int)> serve) {
    namespace ws = ktr::winsock;
    listen_ = ws::socket(ws::AF_INET, ws::SOCK_STREAM, 0);
    ws::sockaddr_in a{};
    a.sin_family = ws::AF_INET;
    a.sin_addr.s_addr = ws::htonl(ws::INADDR_LOOPBACK);
    int len = sizeof a;
    ws::bind(listen_, reinterpret_cast<ws::sockaddr*>(&a), sizeof a);
    ws::listen(listen_, 1);
    ws::getsockname(listen_, reinterpret_cast<ws::sockaddr*>(&a), &len);
    port = ws::ntohs(a.sin_port);
    thread_ = std::thread([this, serve] {
      const int c = ktr::winsock::accept(listen_, nullptr, nullptr);
      if (c >= 0) {
        serve(c);
        ktr::winsock::closesocket(c);
      }
    });
  }
  // Joins first, since the thread may still be using the listening socket. The join returns only
  // after a client has connected and serve has ended, so a test must connect or it hangs here.
  ~RawPrinter() {
    thread_.join();
    ktr::winsock::closesocket(listen_);
  }
  std::uint16_t port = 0;

 private:
  int listen_ = -1;
  std::thread thread_;
};

TEST(ImmEngine, AReplyBodyOverTheBufferIsAParseErrorAndNeverStored) {
  // Declared before the printer, so that Winsock is started before the first socket call and
  // outlives the printer's destructor.
  ktr::net::WinsockSession winsock;
  RawPrinter printer([](int c) {
    std::uint8_t request[128];
    // Takes the whole ASGN request, header and 40 bytes of body, before answering.
    ktr::winsock::recv(c, reinterpret_cast<char*>(request), 64 + 40, ktr::winsock::MSG_WAITALL);
    Bytes reply(64 + 5000, 0x5A);
    bytes::PutBe32(reply.data(), 64 + 5000);
    std::memcpy(reply.data() + 8, "ASGN    ", 8);
    bytes::PutBe32(reply.data() + 60, 5000);
    ktr::net::SendAll(c, std::span(reinterpret_cast<const char*>(reply.data()), reply.size()));
    char end;
    // Blocks until the session closes its side. The connection thus stays up while the reply is
    // judged, and a hang-up cannot be the cause of the error.
    ktr::winsock::recv(c, &end, 1, 0);
  });
  auto s = MakeSession(printer.port);
  ASSERT_TRUE(ImmSocketTransfer(*s, kConnect));
  EXPECT_FALSE(ImmSendCommand(*s, ASGN, 0));
  EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{6, 1}));
  // Just the header was accepted; the 5,000 bytes were refused by the announced length, before any
  // of them was stored.
  EXPECT_EQ(s->Tr.Received, 64u);
  // Closing ends the printer thread's last recv, which the join in its destructor waits for.
  ImmSocketTransfer(*s, kClose);
}

TEST(ImmEngine, AWaitLongerThanTheReceiveTimeOutIsWaitedFor) {
  TestClock clock;
  auto sim = StartSimulator(Parse("at ICTL/POLL hold\n"));
  auto s = MakeSession(sim->Port());
  ASSERT_TRUE(ImmStartConversation(*s));
  const ULONGLONG start = GetTickCount64();
  bool ok = false;
  // The wait blocks, so it needs a thread of its own while this one lets the time pass. ok is read
  // after the join, which makes the plain bool sufficient.
  std::thread waiter([&] { ok = ImmWait(*s, 100); });
  // The printer was told to wait 100 s: its answer after 90 s (more than the
  // 60-second receive time-out) still counts.
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return GetTickCount64() - start >= 90000; }));
  sim->ReleaseHeld();
  waiter.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Events(kEvent301).empty());
  ImmEndConversation(*s);
}

TEST(ImmEngine, ACancelFromAnotherThreadEndsTheWaitWithoutClosingItsSocket) {
  auto sim = StartSimulator(Parse("at ICTL/POLL hold\n"));
  auto s = MakeSession(sim->Port());
  ASSERT_TRUE(ImmStartConversation(*s));
  ImmResetScanner(*s);
  // Starts as true, so the false expected later must come from the wait.
  bool ok = true;
  std::thread waiter([&] { ok = ImmWait(*s, 5); });
  // Four requests open the conversation, so the fifth is the POLL. The flag checked next matters
  // as well: a cancel sent before the session is marked as waiting would not test the interrupted
  // wait.
  ASSERT_TRUE(sim->WaitForRequests(5, std::chrono::milliseconds(60000)));
  ASSERT_TRUE(ktr::testing::WaitUntil([&] { return s->Has(Flag::Waiting); }));
  ImmSession& other = *s;
  DWORD taken = 99;
  EXPECT_TRUE(ImmWriteData(other, Control("CANCEL RETRY"), &taken));
  waiter.join();
  // Released after the join, so it was the cancel and not a late answer that ended the wait.
  sim->ReleaseHeld();
  EXPECT_FALSE(ok);
  EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{16, 0}));
  // The waiting thread has used up the cancel; left set, it could end a later wait.
  EXPECT_FALSE(s->Has(Flag::Cancelled));
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return sim->Connections() == 2; })) << "the waiting thread opened the new connection";
  EXPECT_TRUE(s->ConnState.load() & Conn::Connected);
  // A cancel is not a transport failure and must leave neither of those events.
  EXPECT_TRUE(Events(kEvent301).empty() && Events(kEvent302).empty());
}

TEST(ImmEngine, ControlRecordsDriveTheRecovery) {
  auto sim = StartSimulator();
  auto s = MakeSession(sim->Port());
  ASSERT_TRUE(ImmStartConversation(*s));
  ImmResetScanner(*s);
  DWORD taken = 0;
  // Returns the last n request names, or fewer if the log is shorter, so a missing request shows
  // up as a failed comparison.
  auto tail = [&](std::size_t n) {
    const std::vector<std::string> names = Names(*sim);
    return std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(std::min(n, names.size())), names.end());
  };
  // A control record is acted on as it comes; the records behind it in the
  // same call wait for the next call, which takes them first.
  ASSERT_TRUE(ImmWriteData(*s, Join({Control("TERM"), Control("IMMEDIATE TERM")}), &taken));
  EXPECT_EQ(tail(1), (std::vector<std::string>{"ICTL TERM"}));
  EXPECT_EQ(sim->Log().back().flagInfo, 0u);
  // From here each call runs the record held before it and holds its own: this one sends the
  // immediate TERM and keeps QUERY, the next sends QURY and keeps PAGE RETRY, and the LINE RETRY
  // call then carries out the PAGE RETRY.
  ASSERT_TRUE(ImmWriteData(*s, Control("QUERY"), &taken));
  EXPECT_EQ(sim->Log().back().flagInfo, 0x1000000u) << "the immediate end, held from the call before";
  ASSERT_TRUE(ImmWriteData(*s, Control("PAGE RETRY"), &taken));
  EXPECT_EQ(tail(1), (std::vector<std::string>{"ICTL QURY"}));
  ASSERT_TRUE(ImmWriteData(*s, Control("LINE RETRY"), &taken));
  EXPECT_EQ(tail(3), (std::vector<std::string>{"ICTL INIT", "OPEN", "ICTL ICG"}));
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return sim->Connections() == 2; })) << "PAGE RETRY: a new connection, no ASGN";
  ASSERT_TRUE(ImmWriteData(*s, DataRecord(0, 1, 0x30, Filled(10)), &taken));
  EXPECT_EQ(tail(1), (std::vector<std::string>{"ICTL POLL"})) << "LINE RETRY polls; the record waits behind it";
  // Two WRT requests for one call: the data record held since the call before, then this one.
  // Nothing is held afterwards, so CANCEL RETRY below acts within its own call.
  ASSERT_TRUE(ImmWriteData(*s, DataRecord(0, 1, 0x30, Filled(10)), &taken));
  EXPECT_EQ(tail(3), (std::vector<std::string>{"ICTL POLL", "WRT", "WRT"}));
  // CANCEL RETRY: a new connection, OPEN and TERM; the next data fail with (1, 16).
  ASSERT_TRUE(ImmWriteData(*s, Control("CANCEL RETRY"), &taken));
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return sim->Connections() == 3; }));
  EXPECT_EQ(tail(2), (std::vector<std::string>{"OPEN", "ICTL TERM"}));
  EXPECT_FALSE(ImmWriteData(*s, DataRecord(0, 1, 0x30, Filled(10)), &taken));
  EXPECT_EQ(LibraryError(*s), (std::pair<DWORD, DWORD>{1, 16}));
  // The 18 bytes are the 10 data bytes and 8 bytes of record framing. They count as taken although
  // the call fails, so the caller must not judge success by the count.
  EXPECT_EQ(taken, 18u) << "the record was scanned, not sent";
  EXPECT_EQ(tail(1), (std::vector<std::string>{"ICTL TERM"}));
  // PAGE RETRY lifts the cancelled state, and the same data then reaches the printer.
  ASSERT_TRUE(ImmWriteData(*s, Control("PAGE RETRY"), &taken));
  ASSERT_TRUE(ImmWriteData(*s, DataRecord(0, 1, 0x30, Filled(10)), &taken));
  EXPECT_EQ(tail(1), (std::vector<std::string>{"WRT"}));
  ImmEndConversation(*s);
}

}  // namespace
}  // namespace ktr::imm::testing
