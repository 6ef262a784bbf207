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
