// A GR port's conversation with the printer simulator on the port's real job
// work area: the port is set up by the monitor's start from its registry key,
// opened and started through the MONITOR2 table (the printer and its job are
// the in-process spooler's), and the library's printer conversation then runs
// on the areas the GR kind laid out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/net/net.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/spoolclient.h"
#include "sim/printer_sim.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"
#include "tests/static_monitor.h"

using namespace ktr::grtest;
using ktr::mon::JobWorkArea;
using ktr::mon::PortInfo;
namespace SessionFlags = ktr::mon::SessionFlags;
namespace Pending = ktr::mon::Pending;

namespace {

using Names = std::vector<std::string>;
constexpr DWORD kOpenFlags =
    SessionFlags::Assigned | SessionFlags::FileOpen | SessionFlags::Started | SessionFlags::Connected;

class GrConversation : public GrJobFixture {
 protected:
  // `script`: the simulator's printer and faults.
  void Begin(const std::string& script) {
    StartJob({.script = script,
              .replyPeer = false,
              .trace = true,
              .document = kDocument,
              .checkPort = true,
              .checkAreasReleased = true});
  }

  JobWorkArea& Work() { return *ktr::mon::WorkAreaOf(port_); }
  ktr::gr::DataCtl& Data() { return *ktr::gr::LayoutOf(port_).Data; }
  Names Requests() const {
    Names names;
    for (const auto& r : sim_->Log()) names.push_back(r.Name());
    return names;
  }
  // Connects the port to its job's printer target and opens the conversation.
  void OpenConversation() {
    ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1) << port_->Conn.SockError;
    ASSERT_EQ(ktr::mon::PrtRunCommand(port_, ktr::mon::kRunFirstOpen), ktr::mon::RunResult::Rebuilt);
  }

  static constexpr char16_t kDocument[] = u"invoice.prn";
};

TEST_F(GrConversation, TheFirstOpenFillsTheGrPortsWorkAreaAndItsSendBlockReachesThePrinter) {
  Begin("model KTR-GR7\nprinter-type 0x81\nbuffer-size 8192\npages-per-write 2\n");
  ASSERT_FALSE(HasFatalFailure());

  // The port's job work area is the one the GR kind keeps in its job
  // structures, with its send block; the page and count areas are the job
  // block's.
  const ktr::gr::GrJobLayout l = ktr::gr::LayoutOf(port_);
  ASSERT_EQ(port_->JobWorkArea, l.WorkArea);
  EXPECT_EQ(l.WorkArea->SendBlock, &l.Data->Send);
  ktr::mon::PageAreaRecord* const pageArea = &port_->Job->PageArea;
  ktr::mon::CountAreaRecord* const countArea = &port_->Job->CountArea;
  EXPECT_EQ(port_->PageArea, pageArea);
  EXPECT_EQ(port_->CountArea, countArea);
  EXPECT_EQ(l.Data->InBuf, l.InBuf);
  EXPECT_EQ(l.Data->MoveBuf, l.MoveBuf);
  EXPECT_EQ(l.Data->InBufSize, 32768u);
  // The job start took the printer target from the port's settings and
  // opened the spooler's job.
  EXPECT_EQ(port_->Job->Target.TargetPortNumber, sim_->Port());
  EXPECT_EQ(port_->Job->Target.TargetResetTime, 300u);
  EXPECT_EQ(port_->State.Pending, 0u);

  OpenConversation();
  EXPECT_EQ(Requests(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(port_->State.SessionFlags & kOpenFlags, kOpenFlags);
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_EQ(Work().PrtInfo.Model(), "KTR-GR7");
  EXPECT_EQ(Work().PrtInfo.PrinterType, 0x81);
  EXPECT_EQ(Work().PrtInfo.BufferSize, 8192u);
  EXPECT_EQ(Work().PrtInfo.EffBufferSize, 8192u);
  EXPECT_EQ(Work().PrinterFamily, 0x30000000u);
  // Every request carried the spooler job's identifier.
  char requestId[16];
  std::snprintf(requestId, sizeof requestId, "%08x", job_);
  for (const auto& r : sim_->Log()) EXPECT_EQ(r.requestId, requestId) << r.Name();
  auto jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);

  // Data put into the send block go out in a WRT; the job begins with a
  // banner page (the engine's page-area flag), which the page counting of
  // the reply books as an extra page in the port's count area.
  pageArea->Flags = ktr::mon::PageAreaFlags::FrontBanner;
  const std::string data = "\x1b" "E page one\f page two\f";
  Data().Send.PrintData = reinterpret_cast<const std::uint8_t*>(data.data());
  Data().Send.PrintLength = static_cast<DWORD>(data.size());
  ASSERT_EQ(ktr::mon::PrtSendRecv(port_, ktr::protocol::PRT_REQ_WRT, 0), 1);
  EXPECT_EQ(ktr::mon::PrtRunCommand(port_, ktr::protocol::PRT_REQ_WRT), ktr::mon::RunResult::GoOn);
  jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  std::ifstream in(jobs[0].dataFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_EQ(port_->State.PrintedPages, 1u);
  EXPECT_EQ(countArea->ExtraPages, 1);
  EXPECT_EQ(pageArea->CountedPages, 2);

  // The end of the session: CLOS and RELS, evaluated on the same areas.
  ktr::gr::ReleasePrinter(port_);
  EXPECT_EQ(Requests(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "WRT", "CLOS", "RELS"}));
  EXPECT_EQ(port_->State.SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen), 0u);
  EXPECT_EQ(port_->State.Pending, 0u);
  EXPECT_TRUE(sim_->Jobs()[0].closed);
  EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
}

// What the release sends depends on how far the session got; a lost
// connection sends nothing more.
TEST_F(GrConversation, ReleaseSendsWhatTheSessionHolds) {
  // The printer says in the reply to the first poll that it closed the
  // print file itself.
  Begin("model KTR-GR7\nat ICTL/POLL#1 flags 0x20000000 0x40000100 0x04000000\n");
  ASSERT_FALSE(HasFatalFailure());
  enum class Session { Open, FileClosedByPrinter, ConnectedOnly, Broken };
  struct Case {
    Session session;  // how far the session got
    DWORD flags;      // session flags left before the release
    DWORD pending;    // pending bits before the release
    Names sent;       // requests of the release
  };
  const Case cases[] = {
      {Session::Open, SessionFlags::Assigned | SessionFlags::FileOpen, 0, {"CLOS", "RELS"}},
      {Session::FileClosedByPrinter, SessionFlags::Assigned, 0, {"RELS"}},
      {Session::ConnectedOnly, 0, 0, {}},
      {Session::Broken, SessionFlags::Assigned | SessionFlags::FileOpen, Pending::ConnectionBroken, {}},
  };
  for (const Case& c : cases) {
    ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CLOSE);
    if (c.session == Session::ConnectedOnly) {
      ASSERT_EQ(ktr::mon::PrtSocketTransfer(port_, ktr::mon::PRT_SOCK_CONNECT), 1);
    } else {
      OpenConversation();
    }
    if (c.session == Session::FileClosedByPrinter) {
      ASSERT_EQ(ktr::mon::PrtSendRecv(port_, ktr::protocol::PRT_REQ_ICTL, ktr::protocol::NP_COMPOSE_POLL0), 1);
      ktr::mon::PrtDecodeReply(port_, ktr::protocol::PRT_REQ_ICTL);
    }
    if (c.session == Session::Broken) MarkConnectionBrokenWhileTheFileIsOpen();
    ASSERT_EQ(port_->State.SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen | SessionFlags::Connected),
              c.flags | SessionFlags::Connected);
    ASSERT_EQ(port_->State.Pending, c.pending);
    const std::size_t before = sim_->Log().size();
    ktr::gr::ReleasePrinter(port_);
    const Names all = Requests();
    EXPECT_EQ(Names(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent) << c.flags;
    EXPECT_EQ(port_->State.SessionFlags & c.flags & (SessionFlags::Assigned | SessionFlags::FileOpen),
              c.pending ? c.flags : 0u);
    EXPECT_EQ(port_->State.Pending, c.pending);
  }
  EXPECT_TRUE(EventsWithCode(301).empty());
  EXPECT_TRUE(EventsWithCode(302).empty());
}

TEST_F(GrConversation, AConnectionDroppedAtTheCloseEndsTheReleaseWithEvent302) {
  Begin("model KTR-GR7\nat CLOS drop\n");
  ASSERT_FALSE(HasFatalFailure());
  OpenConversation();

  ktr::gr::ReleasePrinter(port_);
  EXPECT_EQ(Requests(), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS"}));
  EXPECT_EQ(port_->State.Pending & (Pending::ConnectionBroken | Pending::AbortJob),
            Pending::ConnectionBroken | Pending::AbortJob);
  // The document flag is gone, the printer is still marked assigned: RELS
  // was not tried on the broken connection.
  EXPECT_EQ(port_->State.SessionFlags & (SessionFlags::Assigned | SessionFlags::FileOpen), SessionFlags::Assigned);
  const auto events = EventsWithCode(302);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{kPrinter, kDocument, ktr::grtest::U16([this] {
                                                              char t[16];
                                                              std::snprintf(t, sizeof t, "%08x", job_);
                                                              return std::string(t);
                                                            }())}));
  ASSERT_EQ(events[0].data.size(), 4u);
  DWORD error = 0;
  std::memcpy(&error, events[0].data.data(), 4);
  EXPECT_EQ(error, port_->Conn.SockError);
  EXPECT_NE(error, 0u);
}

// The block buffer the engine holds in the send block goes with the port's
// job block, and a printer switch to a larger buffer grows it in place of
// the old one, keeping the bytes waiting in it.
TEST_F(GrConversation, TheSendBlocksBlockBufferGrowsWithTheBlockSizeAndIsFreedAtClose) {
  Begin("model KTR-GR7\n");
  ASSERT_FALSE(HasFatalFailure());
  ktr::mon::PrtSendBlock& send = Data().Send;
  send.BlockSize = ktr::mon::PrtBlockSizeOf(4096);
  ASSERT_TRUE(send.BlockBuffer.Allocate(ktr::mon::PrtBlockBufferBytes(send.BlockSize)));
  std::memcpy(send.BlockBuffer.data(), "waiting", 7);

  DWORD error = 1;
  ASSERT_EQ(ktr::mon::PrtResizeSendBlock(port_, ktr::mon::PrtBlockSizeOf(32768), &error), 1);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(send.BlockSize, 32640u);
  EXPECT_EQ(send.BlockBuffer.size(), 2u * 32640 + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(send.BlockBuffer.data()), 7), "waiting");
}

}  // namespace
