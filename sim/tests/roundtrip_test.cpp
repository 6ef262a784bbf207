// The monitor's codec against the printer simulator over a real loopback
// socket: the codec's requests as the simulator reads them, the simulator's
// replies as the codec reads them. The two are written apart, so each checks
// the other's reading of the protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mon-lib/protocol/np_reply.h"
#include "mon-lib/protocol/np_request.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"
#include "sim/printer_sim.h"
#include "sim/tests/sim_client.h"

namespace ktr::protocol {
namespace {

using sim::PrinterSimulator;

// Puts composed requests through a running simulator and compares the reply as the codec parses it
// with the request as the simulator logged it, and in one test with the job data it kept. A test
// calls Start with a script, connects a CodecPeer to the port the simulator took, and exchanges
// requests one at a time; Received carries the raw reply and the verdict on its announced length.
// Start has to come first, because the port is read from sim_. Work area contents carry over
// between replies and script faults hang on request counts, so the order of the steps is part of
// each test.
struct Received {
  bool ok = false;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(NP_REPLY_BUFFER_SIZE);
  std::uint32_t length = 0;
  // Stays 0 also when no header arrived at all, so a 0 means an accepted length only together with
  // ok, or where the header is known to have come.
  int lengthCheck = 0;
};

// The codec's side of one exchange: the header, the announced length checked
// against the reply buffer, then the data part.
class CodecPeer {
 public:
  explicit CodecPeer(std::uint16_t port) : fd_(sim::ConnectTcp("127.0.0.1", port)) {}

  // The assertion leaves only this function when it fails: Compose still goes on to Receive, whose
  // wait is bounded.
  void Send(std::span<const std::uint8_t> request) { ASSERT_TRUE(sim::SendAll(fd_.get(), request)); }

  Received Receive() {
    Received r;
    if (!sim::WaitReadable(fd_.get(), 10000)) {
      ADD_FAILURE() << "no reply within 10 seconds";
      return r;
    }
    if (!sim::RecvExact(fd_.get(), std::span(r.buffer).first(NP_HEADER_SIZE))) return r;
    std::uint32_t dataLength = 0;
    // The announced length comes off the wire and sizes the next read, so it is checked before
    // subspan uses it. A length such as 0xFFFFFFFF would otherwise ask for a span far past the end
    // of the buffer.
    r.lengthCheck = PrtCheckReplyLength(std::span(r.buffer).first(NP_HEADER_SIZE), r.buffer.size(), &dataLength);
    if (r.lengthCheck != 0) return r;
    if (!sim::RecvExact(fd_.get(), std::span(r.buffer).subspan(NP_HEADER_SIZE, dataLength))) return r;
    r.length = NP_HEADER_SIZE + dataLength;
    r.ok = true;
    return r;
  }

  // PrtComposeRequest reports success as 1, unlike PrtBuildIctl below, which reports it as 0. Only
  // the first length bytes of the request buffer are sent; the rest is unused room.
  Received Compose(const NP_COMPOSE_INPUT& in, std::uint32_t type, std::uint32_t sub) {
    std::vector<std::uint8_t> request(NP_REQ_BUFFER_SIZE);
    std::uint32_t length = 0;
    EXPECT_EQ(PrtComposeRequest(in, type, sub, request, &length, nullptr), 1);
    Send(std::span(request).first(length));
    return Receive();
  }

  int Fd() const { return fd_.get(); }

 private:
  ktr::UniqueFd fd_;
};

class RoundTrip : public ::testing::Test {
 protected:
  // May be called again within a test: the assignment to sim_ destroys the earlier simulator, and
  // the new one counts its requests from 1, so a trigger such as "at 1" works afresh.
  void Start(const std::string& script) {
    PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.script = sim::ParseScript(script);
    sim_ = std::make_unique<PrinterSimulator>(std::move(options));
    sim_->Start();
  }
  std::unique_ptr<PrinterSimulator> sim_;
};

using ktr::testing::ReadFile;

TEST_F(RoundTrip, EveryComposedRequestIsReadAndAnswered) {
  Start("model KTR6125\nprinter-type 0xB0\nbuffer-size 16384\nfonts 12\nitem-0104 1\n");
  CodecPeer peer(sim_->Port());
  NP_COMPOSE_INPUT in;
  in.TargetLogicalPrint = 4;
  // Comes back as text: the simulator's log and the parsed reply both show it as the eight
  // lower-case hex digits "1234abcd".
  in.ConvJobId = 0x1234abcd;
  in.UniqueId = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  in.JobId = 305419896;
  in.DocumentName = "Quarterly report";
  in.JobAttribute = 2;
  in.RecvTimeout = 300;
  // The literal is split after the escape because E is a hex digit: written in one piece, "\x1bE"
  // would be read as a single, longer escape. The span below only views this string, so it has to
  // outlive the loop.
  const std::string page = "\x1b" "E page one\f";
  in.PrintData = std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  const std::uint8_t overlay[] = {1, 2, 3, 4, 5, 6, 7};
  in.LoadData = overlay;
  in.LoadSequence = 1;

  ProtocolWorkArea area;
  struct Step {
    const char* name;  // as the simulator logs it
    std::uint32_t type, sub;
    std::uint32_t flagInfo, word1, dataLength;
  };
  // The expected header words and data lengths follow from the input above. For OPEN, the 9 is the
  // number of digits in 305419896 and the 16 the length of "Quarterly report", 37 bytes in all
  // with the three fours. ASGN has to precede OPEN, and WRT has to stand between OPEN and CLOS for
  // its page to land in the job. Both kinds of poll reach the printer as ICTL POLL with four bytes
  // of data.
  const Step steps[] = {
      {"ASGN", PRT_REQ_ASGN, 0, 0x80000000, 0, 40},
      {"ICTL INIT", PRT_REQ_ICTL, NP_ICTL_INIT, 0, 0, 0},
      {"OPEN", PRT_REQ_OPEN, 0, 0x01000000, 0x80000000, 4 + 4 + 9 + 4 + 16},
      {"ICTL QURY", PRT_REQ_ICTL, NP_ICTL_QURY, 0x80000000, 0, 8},
      {"LOAD OVRD", PRT_REQ_LOAD, NP_LOAD_OVRD, 0x80000000, 0x80200000, 7},
      {"WRT", PRT_REQ_WRT, 0, 0x80000000, 0xC0000000, static_cast<std::uint32_t>(page.size())},
      {"ICTL POLL", PRT_REQ_ICTL, NP_ICTL_POLL, 0x80000000, 0, 4},
      {"ICTL POLL", PRT_REQ_ICTL, NP_COMPOSE_POLL10, 0x80000000, 0, 4},
      {"ICTL RTRY", PRT_REQ_ICTL, NP_ICTL_RTRY, 0, 0, 0},
      {"ICTL TERM", PRT_REQ_ICTL, NP_ICTL_TERM, 0, 0, 0},
      {"CLOS", PRT_REQ_CLOS, 0, 0, 0, 0},
      {"RELS", PRT_REQ_RELS, 0, 0, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Received r = peer.Compose(in, step.type, step.sub);
    ASSERT_TRUE(r.ok);
    NP_REPLY reply;
    ASSERT_EQ(PrtParserOf(step.type)(r.buffer, reply, r.length), 0);
    EXPECT_EQ(std::string(reply.RequestId.data(), 8), "1234abcd");
    EXPECT_EQ(reply.LogicalPrinter, 4u);
    EXPECT_EQ(reply.FlagInfo, 0u);
    // The data part of a reply depends on the request: ASGN brings one fixed-size information
    // block, RELS is not decoded any further, and the others bring a list of tagged items.
    if (step.type == PRT_REQ_ASGN) {
      ASSERT_EQ(reply.DataLength, NP_PRTINFO_SIZE);
      ASSERT_EQ(PrtParsePrtInfo(reply.DataPart(), area.PrtInfo, reply.DataLength), 0);
      // What the printer said about itself decides the OPEN request's document item.
      in.PrinterType = area.PrtInfo.PrinterType;
      in.TypeDetail = area.PrtInfo.TypeDetail;
    } else if (step.type != PRT_REQ_RELS) {
      // Cleared before each decode, so that the tag checked below must have come from this reply
      // and not from the one before.
      area.Status = NP_STATUS{};
      PrtDecodeItemList(reply, area, nullptr);
      EXPECT_EQ(area.Status.Tag, NP_ITEM_STATUS);
      EXPECT_EQ(area.Status.Code, 0);
      EXPECT_EQ(area.Counters.Tag, NP_ITEM_COUNTERS);
    }

    // With one client that waits for each reply, the last log entry is the request just composed.
    const sim::LoggedRequest logged = sim_->Log().back();
    EXPECT_EQ(logged.Name(), step.name);
    EXPECT_EQ(logged.flagInfo, step.flagInfo);
    EXPECT_EQ(logged.word1, step.word1);
    EXPECT_EQ(logged.dataLength, step.dataLength);
    EXPECT_EQ(logged.logicalPrinter, 4u);
    EXPECT_EQ(logged.requestId, "1234abcd");
    EXPECT_EQ(logged.outcome, "reply");
  }

  EXPECT_EQ(area.PrtInfo.Model(), "KTR6125");
  EXPECT_EQ(area.PrtInfo.BufferSize, 16384u);
  EXPECT_EQ(area.PrtInfo.EffBufferSize, 16384u);
  EXPECT_EQ(area.PrtInfo.Address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(area.FontList.Count, NP_FONTLIST_MAX) << "12 fonts sent, 10 kept";
  EXPECT_EQ(std::string(area.FontList.Entries[0].Name.data()), "SIMFONT1");
  EXPECT_EQ(area.Flag0104, 1);
  EXPECT_EQ(area.Counters.Count[0], 1u) << "one page after one write";

  const auto log = sim_->Log();
  // The first entry is the ASGN request. The integer fields of UniqueId must go out high byte
  // first to give 1 to 16 in order; 0x01020304 written low byte first would begin 4, 3, 2, 1.
  EXPECT_EQ(log.front().uniqueId,
            (std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  const auto jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].jobId, "305419896");
  EXPECT_EQ(jobs[0].documentName, "Quarterly report");
  EXPECT_EQ(ReadFile(jobs[0].dataFile), page);
  EXPECT_TRUE(jobs[0].closed);
}

TEST_F(RoundTrip, BuilderOnlyRequestsAreReadByThePrinter) {
  Start("");
  CodecPeer peer(sim_->Port());
  struct Case {
    const char* name;
    NP_ICTL_PARAM param;
    std::uint32_t word1;
  };
  // Value does not always travel in the same place: word1 stays 0 for READ although Value is 77,
  // while for LOG the 0xABCD turns up in word1.
  auto ictl = [](std::uint32_t kind, std::uint32_t value, std::uint32_t dataLength) {
    NP_ICTL_PARAM p;
    p.Kind = kind;
    p.Value = value;
    p.DataLength = dataLength;
    p.LogicalPrinter = 2;
    p.RequestId = "00000000";
    return p;
  };
  const Case cases[] = {{"ICTL READ", ictl(NP_ICTL_READ, 77, 4), 0},
                        {"ICTL ICG", ictl(NP_ICTL_ICG, 0, 0), 0},
                        {"IOCL LOG", ictl(NP_ICTL_LOG, 0xABCD, 4), 0xABCD}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> request(128);
    std::uint32_t length = 0;
    ASSERT_EQ(PrtBuildIctl(c.param, request, &length), 0) << c.name;
    peer.Send(std::span(request).first(length));
    const Received r = peer.Receive();
    ASSERT_TRUE(r.ok) << c.name;
    NP_REPLY reply;
    // The simulator logs this request under the command IOCL, not ICTL, so its reply only has to
    // arrive whole and is not given to the ICTL parser.
    if (c.param.Kind != NP_ICTL_LOG) {
      EXPECT_EQ(PrtParseIctl(r.buffer, reply, r.length), 0) << c.name;
    }
    const sim::LoggedRequest logged = sim_->Log().back();
    EXPECT_EQ(logged.Name(), c.name);
    EXPECT_EQ(logged.word1, c.word1) << c.name;
    EXPECT_EQ(logged.logicalPrinter, 2u) << c.name;
    EXPECT_EQ(logged.requestId, "00000000") << c.name;
  }

  // "CGDT" data placed behind the header by the caller reach the printer as they are.
  std::vector<std::uint8_t> request(NP_REQ_BUFFER_SIZE);
  const std::uint8_t glyphs[] = {0xA1, 0xA2, 0xA3};
  std::copy(std::begin(glyphs), std::end(glyphs), request.begin() + NP_HEADER_SIZE);
  NP_COMPOSE_INPUT in;
  // LoadData points into the buffer that is being composed, so the source of the data and their
  // destination are the same bytes.
  in.LoadData = std::span<const std::uint8_t>(request.data() + NP_HEADER_SIZE, 3);
  in.LoadSequence = 2;
  std::uint32_t length = 0;
  ASSERT_EQ(PrtComposeRequest(in, PRT_REQ_LOAD, NP_LOAD_CGDT, request, &length, nullptr), 1);
  peer.Send(std::span(request).first(length));
  const Received r = peer.Receive();
  ASSERT_TRUE(r.ok);
  NP_REPLY reply;
  EXPECT_EQ(PrtParseLoad(r.buffer, reply, r.length), 0);
  EXPECT_EQ(sim_->Log().back().Name(), "LOAD CGDT");
  EXPECT_EQ(sim_->Log().back().dataLength, 3u);
  // The top bit is clear for sequence 2; the overlay sent with sequence 1 in the first test had it
  // set, as 0x80200000.
  EXPECT_EQ(sim_->Log().back().word1, 0x00200000u);
}

TEST_F(RoundTrip, PrinterConditionsAsTheCodecRatesThem) {
  // "for 2" covers the WRT reply and the first poll. The second poll then sets a status with no
  // count, which still stands at the third poll.
  Start("at WRT#1 paper-out for 2\nat ICTL/POLL#2 status 0x1004 0x40A0 0x85 0x01 0x00 0x01 flags 0x01000000 0 0\n");
  CodecPeer peer(sim_->Port());
  NP_COMPOSE_INPUT in;
  const std::uint8_t data[] = {'x'};
  in.PrintData = data;
  ProtocolWorkArea area;

  struct Step {
    std::uint32_t type, sub;
    std::uint16_t code;
    int result;
  };
  // paper out (status changed: 3), the same status again (5), a release condition (2).
  const Step steps[] = {{PRT_REQ_WRT, 0, 0x3A00, 3},
                        {PRT_REQ_ICTL, NP_ICTL_POLL, 0x3A00, 5},
                        {PRT_REQ_ICTL, NP_ICTL_POLL, 0x40A0, 2},
                        {PRT_REQ_ICTL, NP_ICTL_POLL, 0x40A0, 2}};
  int n = 0;
  for (const Step& step : steps) {
    ++n;
    const Received r = peer.Compose(in, step.type, step.sub);
    ASSERT_TRUE(r.ok) << n;
    NP_REPLY reply;
    ASSERT_EQ(PrtParserOf(step.type)(r.buffer, reply, r.length), 0) << n;
    PrtDecodeItemList(reply, area, nullptr);
    EXPECT_EQ(area.Status.Code, step.code) << n;
    EXPECT_EQ(PrtReplyResult(reply.FlagInfo, reply.ReplyFlag1, reply.ReplyFlag2,
                             PrtStatusUnchanged(area.Status, area.PrevStatus))
                  .Result,
              step.result)
        << n;
    // Moved on only after the reply has been rated. Done earlier, the status would be compared
    // with itself, and the first paper-out would no longer count as a change.
    area.PrevStatus = area.Status;
    area.PrevCounters = area.Counters;
  }
  EXPECT_EQ(area.Status.Tag, NP_ITEM_STATUS4);
  EXPECT_EQ(area.Status.Detail, (std::array<std::uint8_t, 4>{0x85, 0x01, 0x00, 0x01}));
}

TEST_F(RoundTrip, BrokenRepliesAreRefusedByTheCodec) {
  struct Case {
    const char* script;
    int lengthCheck;  // of the announced length
    int parseCheck;   // of the parser over what arrived, when the length passed
  };
  // 0xFFFFFFC0 is the length that wraps: adding the 64 bytes of the header gives 0 in 32 bits, so
  // a check on the plain sum would let it through. With length 0 only the header is read, and the
  // parser finds that it holds fewer bytes than the total announces.
  const Case cases[] = {
      {"at 1 bad-length 4545\n", NPERR_CHKPROTLEN, 0},
      {"at 1 bad-length 0xFFFFFFFF\n", NPERR_CHKPROTLEN, 0},
      {"at 1 bad-length 0xFFFFFFC0\n", NPERR_CHKPROTLEN, 0},
      {"at 1 bad-length 0\n", 0, NPERR_CHKPROTLEN},  // ProtLength still counts the data part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Start(c.script);
    CodecPeer peer(sim_->Port());
    Received r = peer.Compose(NP_COMPOSE_INPUT{}, PRT_REQ_ICTL, NP_ICTL_INIT);
    EXPECT_EQ(r.lengthCheck, c.lengthCheck);
    if (c.lengthCheck == 0) {
      ASSERT_TRUE(r.ok);
      NP_REPLY reply;
      EXPECT_EQ(PrtParseIctl(r.buffer, reply, r.length), c.parseCheck);
    }
    // The peer is still connected here, so Stop has to finish without waiting for the client to
    // hang up.
    sim_->Stop();
  }

  // A printer that closes the connection part way through a reply.
  Start("at 2 truncate 40\nat 3 drop\n");
  // Request 1 is answered whole. Request 2 gets 40 bytes, fewer than a header, so Receive fails on
  // its first read. That closes the connection, and request 3 needs a new one; the count runs on
  // across connections, so "at 3" meets it.
  CodecPeer peer(sim_->Port());
  EXPECT_TRUE(peer.Compose(NP_COMPOSE_INPUT{}, PRT_REQ_ICTL, NP_ICTL_INIT).ok);
  EXPECT_FALSE(peer.Compose(NP_COMPOSE_INPUT{}, PRT_REQ_ICTL, NP_ICTL_INIT).ok);
  CodecPeer again(sim_->Port());
  EXPECT_FALSE(again.Compose(NP_COMPOSE_INPUT{}, PRT_REQ_OPEN, 0).ok);
  EXPECT_EQ(sim_->Log().back().outcome, "drop");
}

}  // namespace
}  // namespace ktr::protocol
