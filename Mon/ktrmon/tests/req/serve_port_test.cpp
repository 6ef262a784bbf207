// The printer's pattern and resource requests on a J port's conversation:
// a session built with the printer simulator playing a J printer, the
// request answered from the stand-in resource service, and the LOAD the
// printer receives, byte for byte.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include "engine/j_conv.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/events.h"
#include "mon-lib/jobstate_bits.h"
#include "engine/j_kind.h"
#include "engine/req/req_port.h"
#include "engine/req/req_serve.h"
#include "mon-lib/conn/tests/conn_fixture.h"

namespace ktr::j::reqtest {
namespace {

using namespace ktr::mon::testing;
using Mode = sim::PrinterSimulator::Mode;
namespace ErrFlags = ktr::mon::Pending;

class JPortServeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    MarkEvents();
    port_.Aim(u"127.0.0.1", printer_.Port(), 30);
    ASSERT_EQ(JPrtSocketTransfer(port_.get(), 1), 1);
    ASSERT_EQ(JPrtRunCommand(port_.get(), kJRunReassign), 2u);  // ASGN, INIT, OPEN, QURY
  }
  // The printer's request list in a context, as the reply decoding copies it.
  static void List(RequestContext& ctx, const std::vector<std::uint8_t>& entries, std::uint16_t count) {
    ctx.RequestList.fill(0);
    ctx.RequestList[0] = static_cast<std::uint8_t>(count >> 8);
    ctx.RequestList[1] = static_cast<std::uint8_t>(count);
    std::copy(entries.begin(), entries.end(), ctx.RequestList.begin() + 2);
    ctx.EntryCount = count;
    ctx.CopiedBytes = static_cast<std::uint16_t>(2 + entries.size());
    ctx.ItemLength = static_cast<std::uint16_t>(ctx.CopiedBytes + 4);
  }

  ConnPort port_{ConnPortOptions{&TheJKindEngine()}};
  SimPrinter printer_{"model KTR61\nprinter-type 0x81\n", "127.0.0.1", Mode::J};
  ktr::net::WinsockSession winsock_;
};

TEST_F(JPortServeTest, APatternRequestIsOneLoadOfTheRowsPatternsAndItsReplyIsEvaluated) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  JJobState& j = JobOf(port_.get());
  List(j.CgContext, {0, 0, 0x00, 0x11, 0xB0, 0xA2, 0, 0, 0x00, 0x11, 0xB0, 0xA1}, 2);
  ASSERT_EQ(JServeCgRequest(port_.get()), 1u);
  const auto loads = printer_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subCommand, "CGDT");
  EXPECT_EQ(loads[0].word1, 0xC0800000u);
  std::vector<std::uint8_t> data = {0x00, 0x02, 0xC0, 0, 0x00, 0x11, 0xB0, 0xA2};
  const auto a2 = Pattern(0xB0, 0xA2, 128), a1 = Pattern(0xB0, 0xA1, 128);
  data.insert(data.end(), a2.begin(), a2.end());
  data.insert(data.end(), {0xC0, 0, 0x00, 0x11, 0xB0, 0xA1});
  data.insert(data.end(), a1.begin(), a1.end());
  EXPECT_EQ(loads[0].data, data);
  // The reply machine evaluates the LOAD's reply; the session with the service stays.
  EXPECT_EQ(JPrtRunCommand(port_.get(), ktr::protocol::PRT_REQ_LOAD), 1u);
  EXPECT_EQ(j.CgSession.ConnState, 3);
  EXPECT_EQ(CountStarting(Requests(), "DEVCON\tKTR0000000007"), 1);
}

TEST_F(JPortServeTest, AResourceRequestOfNoNamesConnectsAndDisconnectsOnly) {
  JJobState& j = JobOf(port_.get());
  List(j.DataContext, {}, 0);
  EXPECT_EQ(JServeResourceRequest(port_.get()), 1u);
  EXPECT_TRUE(printer_->Loads().empty());
  const auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].substr(0, 6), "DEVCON");
  EXPECT_EQ(r[1].substr(0, 6), "DISCON");
  EXPECT_EQ(j.ResourceSession.ConnState, 0);
}

TEST_F(JPortServeTest, AResourceIsLoadedAsOvrd) {
  std::vector<std::uint8_t> file(21, 0x11);
  file.resize(21 + 300, 0x22);
  WriteServed("res/FORM01%20%20", file);
  JJobState& j = JobOf(port_.get());
  List(j.DataContext, {0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40}, 1);
  EXPECT_EQ(JServeResourceRequest(port_.get()), 1u);
  const auto loads = printer_->Loads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].subCommand, "OVRD");
  EXPECT_EQ(loads[0].word1, 0xC0800000u);
  EXPECT_EQ(loads[0].data.size(), 2u + 47 + 300);
}

// A RELS sent while the release delay holds the printer for the next job
// ends the session with the service first; without the delay it stays for
// the job's next request.
TEST_F(JPortServeTest, ARelsUnderTheReleaseDelayEndsThePatternSessionFirst) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  JJobState& j = JobOf(port_.get());
  for (const bool delay : {false, true}) {
    SCOPED_TRACE(delay ? "release delay" : "no delay");
    List(j.CgContext, {0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1);
    ASSERT_EQ(JServeCgRequest(port_.get()), 1u);
    ASSERT_EQ(JPrtRunCommand(port_.get(), ktr::protocol::PRT_REQ_LOAD), 1u);
    ASSERT_EQ(j.CgSession.ConnState, 3);
    port_.Settings().PrtRelsDelayTime = delay ? 10 : 0;
    port_->Thread->Status = ktr::mon::WatchState::Idle;
    const std::size_t before = Requests().size();
    ASSERT_EQ(SendPage(port_.get(), ktr::protocol::PRT_REQ_RELS, 0), 1);
    const auto r = Requests();
    if (!delay) {
      EXPECT_EQ(r.size(), before);
      EXPECT_EQ(j.CgSession.ConnState, 3);
    } else {
      ASSERT_EQ(r.size(), before + 1);
      EXPECT_EQ(r.back().substr(0, 6), "DISCON");
      EXPECT_EQ(j.CgSession.ConnState, 0);
      EXPECT_EQ(j.CgSession.Socket, -1);
    }
    // The printer is assigned again for the next round.
    if (!delay) ASSERT_EQ(JPrtRunCommand(port_.get(), kJRunReassign), 2u);
  }
}

// A block of the job in the parser state, for a "WRT " the printer's reply may ask in.
void SetBlock(PortInfo* port) {
  static std::uint8_t block[] = {0xF1, 0x00, 0x03};
  JParseState& parse = *JobOf(port).CurrentParse;
  parse.BlockPtr = block;
  parse.BlockFill = sizeof block;
  parse.BlockKind = 0xF1;
}

std::vector<std::string> NamesAfter(const sim::PrinterSimulator& printer, std::size_t n) {
  std::vector<std::string> out;
  for (const auto& r : printer.Log())
    if (r.number > n) out.push_back(r.Name());
  return out;
}

TEST_F(JPortServeTest, ThePrintersOwnRequestsAreAnsweredByTheReplyMachineLoadByLoad) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  // A resource of 5,000 bytes behind its 21-byte head: two LOADs.
  std::vector<std::uint8_t> file(21, 0);
  for (std::size_t i = 0; i < 21; ++i) file[i] = static_cast<std::uint8_t>(0x10 + i);
  file[15] = 0xF1;
  for (std::size_t i = 0; i < 5000; ++i) file.push_back(static_cast<std::uint8_t>(i * 7));
  WriteServed("res/FORM01%20%20", file);
  // The printer lacks two patterns of one row and a form; it asks in its reply to the first WRT.
  printer_->SetScript(sim::ParseScript("model KTR61\nprinter-type 0x81\nlacks-pattern 0x00 0x11 0xB0A5 0xB0A1\n"
                                       "lacks-resource FORM01\nat WRT#1 ask\n"));
  SetBlock(port_.get());
  const std::size_t seen = printer_->Log().size();
  ASSERT_EQ(SendPage(port_.get(), ktr::protocol::PRT_REQ_WRT, 0), 1);
  // Patterns, then (asked in the reply to their LOAD) the form; the last reply asks nothing.
  EXPECT_EQ(JPrtRunCommand(port_.get(), ktr::protocol::PRT_REQ_WRT), 1u);
  EXPECT_EQ(NamesAfter(*printer_, seen), (std::vector<std::string>{"WRT", "LOAD CGDT", "LOAD OVRD", "LOAD OVRD"}));

  const auto loads = printer_->Loads();
  ASSERT_EQ(loads.size(), 3u);
  // One LOAD of both patterns, in the order of the printer's list.
  std::vector<std::uint8_t> cg = {0x00, 0x02, 0xC0, 0, 0x00, 0x11, 0xB0, 0xA1};
  const auto a1 = Pattern(0xB0, 0xA1, 128), a5 = Pattern(0xB0, 0xA5, 128);
  cg.insert(cg.end(), a1.begin(), a1.end());
  cg.insert(cg.end(), {0xC0, 0, 0x00, 0x11, 0xB0, 0xA5});
  cg.insert(cg.end(), a5.begin(), a5.end());
  EXPECT_EQ(loads[0].word1, 0xC0800000u);
  EXPECT_EQ(loads[0].data, cg);
  // The form: the count, its two heads (from the resource head's bytes), then its bytes over two LOADs.
  std::vector<std::uint8_t> ovrd = {0x00, 0x01, 0xC0, 0, 0, 0, 0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40,
                                    0, 0, 0, 0, 0x01, 0, 0, 0};
  ovrd.insert(ovrd.end(), {0, 0, 0, 0, file[11], file[12], file[13], file[14], 0, 0, 0x00});
  ovrd.insert(ovrd.end(), 9, 0);
  ovrd.insert(ovrd.end(), {0xC1, 0x00, 0x01, file[9], file[10], 0, 0});
  ovrd.insert(ovrd.end(), file.begin() + 21, file.end());
  EXPECT_EQ(loads[1].word1, 0x80800000u);
  EXPECT_EQ(loads[2].word1, 0x40800000u);
  EXPECT_EQ(loads[1].data.size(), 4480u);
  std::vector<std::uint8_t> sent = loads[1].data;
  sent.insert(sent.end(), loads[2].data.begin(), loads[2].data.end());
  EXPECT_EQ(sent, ovrd);

  // The printer holds what it asked for, byte for byte.
  const sim::jside::Received got = printer_->JReceived();
  EXPECT_TRUE(got.faults.empty());
  ASSERT_EQ(got.patterns.size(), 2u);
  EXPECT_EQ(got.patterns.at({0x00, 0x11, 0xB0A1}), a1);
  EXPECT_EQ(got.patterns.at({0x00, 0x11, 0xB0A5}), a5);
  ASSERT_EQ(got.resources.count("FORM01"), 1u);
  EXPECT_EQ(got.resources.at("FORM01"), std::vector<std::uint8_t>(file.begin() + 21, file.end()));

  // One row fetched for both patterns (its 12,408 bytes in four blocks); the
  // pattern session ended when the resource's was opened.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "DEVCON\tKTR0000000007\t0", "RSCREQ\t1\tXXXXA130\tb0a1b0fe\t00c0ffee\t0",
                            "NXTDWN\t00c0ffee\t0", "NXTDWN\t00c0ffee\t0", "NXTDWN\t00c0ffee\t0",
                            "DISCON\t00c0ffee\t0", "DEVCON\tKTR0000000007\t0",
                            "RSCREQ\t2\tFORM01%20%20\t00000000\t00c0ffee\t0", "NXTDWN\t00c0ffee\t0",
                            "DISCON\t00c0ffee\t0"}));
  JJobState& j = JobOf(port_.get());
  EXPECT_EQ(j.CgSession.ConnState, 0);
  EXPECT_EQ(j.ResourceSession.ConnState, 0);
  EXPECT_EQ(port_.State().Pending, 0u);
}

TEST_F(JPortServeTest, TheServiceDownIsMessage6050AndTheOperatorsDeleteStopsTheJob) {
  scope_.reset();  // the operator's answer comes from a sender process
  ASSERT_EQ(RunServiceTool({"stop", "ktrreq"}), 0u);
  printer_->SetScript(sim::ParseScript("lacks-pattern 0x00 0x11 0xB0A1\nat WRT#1 ask\n"));
  ktr::convtest::InstallReplyPeer("10001");
  SetBlock(port_.get());
  ASSERT_EQ(SendPage(port_.get(), ktr::protocol::PRT_REQ_WRT, 0), 1);
  const std::uint32_t connections = printer_->Connections();
  EXPECT_EQ(JPrtRunCommand(port_.get(), ktr::protocol::PRT_REQ_WRT), 0u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_.get()), (std::vector<DWORD>{6050}));
  const auto opened = EventsOf(req::kEvent410);
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(opened[0].Data.size(), 32u);
  EXPECT_EQ(std::string(opened[0].Data.begin(), opened[0].Data.begin() + 4), "RQOP");
  EXPECT_EQ(opened[0].Data[4], 10);  // class 10: the service cannot be reached
  EXPECT_TRUE(printer_->Loads().empty());
  // The pattern request that ends the job takes the printer link anew.
  EXPECT_TRUE(printer_->WaitForConnections(connections + 1, std::chrono::seconds(30)));
}

TEST_F(JPortServeTest, APreloadFetchesThePatternFileAndTheSessionLoadsItAfterItsOpen) {
  SetPathName(kInfFolder);
  std::filesystem::create_directories(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.1]\r\nCGNAME=MINK\r\n");
  // 40 records: a block of 34 and one of 6.
  const std::vector<std::uint8_t> file = PatternFile(40);
  WriteServed("cg/1_41a170fe", file);
  JJobState& j = JobOf(port_.get());
  ASSERT_EQ(JCgPreloadCheck(port_.get()), 0);
  ASSERT_EQ(JCgFetchFonts(port_.get()), 1);
  EXPECT_EQ(j.CgPreloadState[0], 1);
  EXPECT_EQ(testing::ReadFile(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG\\MINK"))),
            std::string(file.begin(), file.end()));

  // The session built again loads the patterns after its OPEN (the ICG first).
  const std::size_t seen = printer_->Log().size();
  EXPECT_EQ(JPrtRunCommand(port_.get(), kJRunReopen), 2u);
  EXPECT_EQ(NamesAfter(*printer_, seen), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "ICTL ICG",
                                                                   "ICTL QURY", "LOAD CGDT", "LOAD CGDT"}));
  const auto loads = printer_->Loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].word1, 0x80400000u);
  EXPECT_EQ(loads[1].word1, 0x40400000u);
  std::vector<std::uint8_t> want = {0xC0, 0x00, 0x00, 0x11};
  for (std::size_t r = 0; r < 40; ++r)
    want.insert(want.end(), file.begin() + static_cast<long>(r * 132 + 2), file.begin() + static_cast<long>(r * 132 + 132));
  std::vector<std::uint8_t> sent = loads[0].data;
  sent.insert(sent.end(), loads[1].data.begin(), loads[1].data.end());
  EXPECT_EQ(loads[0].data.size(), 4u + 34 * 130);
  EXPECT_EQ(sent, want);
  // The update is registered for the printer and the request flag cleared.
  EXPECT_EQ(IniValue(u"127.0.0.1", u"REGDATE_MINK"), u"2021/04/01-10:20:30");
  EXPECT_EQ(j.CgPreloadState[0], 0);
  EXPECT_EQ(port_.State().Pending, 0u);
  // The next job finds the printer's patterns current: nothing is fetched or loaded.
  ASSERT_EQ(JCgPreloadCheck(port_.get()), 0);
  ASSERT_EQ(JCgFetchFonts(port_.get()), 1);
  EXPECT_EQ(j.CgPreloadState[0], 0);
}

TEST_F(JPortServeTest, APreloadThatCannotReachTheServiceIsMessage6050AndTheOperatorsDeleteEndsTheJob) {
  scope_.reset();  // the operator's answer comes from a sender process
  SetPathName(kInfFolder);
  std::filesystem::create_directories(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.1]\r\nCGNAME=MINK\r\n");
  ASSERT_EQ(RunServiceTool({"stop", "ktrreq"}), 0u);
  ktr::convtest::InstallReplyPeer("10001");
  ASSERT_EQ(JCgPreloadCheck(port_.get()), 0);
  EXPECT_EQ(JCgFetchFonts(port_.get()), 0);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_.get()), (std::vector<DWORD>{6050}));
  EXPECT_NE(port_.State().Pending & ErrFlags::AbortJob, 0u);
  EXPECT_EQ(JobOf(port_.get()).CgPreloadState[0], 0);
  // The event names the session's error behind its code; the half-made file is gone.
  const auto events = EventsOf(ktr::mon::kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_GE(events[0].Data.size(), 12u);
  EXPECT_EQ(std::string(events[0].Data.begin(), events[0].Data.begin() + 8), "RQLDOP  ");
  std::uint32_t code = 0;
  std::memcpy(&code, events[0].Data.data() + 8, 4);
  ASSERT_EQ(events[0].Strings.size(), 5u);
  char text[16];
  std::snprintf(text, sizeof text, "%04X", code);
  EXPECT_EQ(events[0].Strings[4], std::u16string(text, text + std::strlen(text)));
  EXPECT_FALSE(std::filesystem::exists(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG\\MINK"))));
}

TEST_F(JPortServeTest, ALoadLostToABrokenLinkIsMessage3020AndTheOperatorDecides) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  // The operator's answers come from a sender process: on the real clock.
  scope_.reset();
  JJobState& j = JobOf(port_.get());
  // The printer drops the connection instead of answering the LOAD; the
  // operator continues: the session is to be opened again (result 3).
  printer_->SetScript(sim::ParseScript("at LOAD#1 drop\n"));
  ktr::convtest::InstallReplyPeer("10000");
  port_.State().Switched = 1;
  List(j.CgContext, {0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1);
  EXPECT_EQ(JServeCgRequest(port_.get()), 3u);
  const auto lost = EventsOf(ktr::mon::kEvent302);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].Data.size(), 4u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_.get()), (std::vector<DWORD>{3020}));
  EXPECT_EQ(port_.ErrKind(), 3020u);
  EXPECT_EQ(port_.State().Switched, 0u);
  EXPECT_EQ(port_.State().Pending & (ErrFlags::AbortJob | ErrFlags::ConnectionBroken), 0u);
  EXPECT_EQ(port_.Conn().SockError, 0u);

  // Opened again, the same loss; the operator deletes the job: it stops with a broken link.
  ASSERT_EQ(JPrtRunCommand(port_.get(), kJRunReopen), 2u);
  printer_->SetScript(sim::ParseScript("at LOAD#2 drop\n"));
  ktr::convtest::InstallReplyPeer("10001");
  MarkEvents();
  List(j.CgContext, {0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1);
  EXPECT_EQ(JServeCgRequest(port_.get()), 0u);
  EXPECT_EQ(EventsOf(ktr::mon::kEvent302).size(), 1u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_.get()), (std::vector<DWORD>{3020, 3020}));
  EXPECT_EQ(port_.State().Pending & (ErrFlags::AbortJob | ErrFlags::ConnectionBroken),
            ErrFlags::AbortJob | ErrFlags::ConnectionBroken);
}

}  // namespace
}  // namespace ktr::j::reqtest
