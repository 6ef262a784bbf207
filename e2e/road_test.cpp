// The operator-message road end to end, each piece a program of its own as
// a site runs it: the printer simulator runs out of paper during a job, the
// GR port monitor in the spooler daemon starts its sender, the sender hands
// the message to the message service, the service delivers it to a
// notification client, and the client's answer goes back the same way and
// steers the job. What the printer printed (its record of pages) and what
// the spooler did with the job are compared with what the answer says.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/road.h"
#include "e2e/site.h"
#include "platform/base/root.h"
#include "platform/testing/helpers.h"

namespace ktr::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The notification clients: the test client speaking MSCP itself, and the
// test applications on the two notification libraries.
enum class Client { Mscp, Pntc, Mntc };

const char* ClientName(Client c) {
  switch (c) {
    case Client::Mscp: return "ktrntcclient";
    case Client::Pntc: return "ktrpntcapp";
    case Client::Mntc: return "ktrmntcapp";
  }
  return "";
}

// The linkage that brings a port's messages to the client: the test client
// opens a plain session itself; the application on Zt4kpntc registers a
// message client's panel and connects where the service's notice says; the
// application on ZT4KMNTC takes the application messages of its printer.
Linkage LinkageOf(Client c) {
  switch (c) {
    case Client::Mscp: return Linkage::Web;
    case Client::Pntc: return Linkage::Qs;
    case Client::Mntc: return Linkage::Application;
  }
  return Linkage::Web;
}

// What the client prints for the message it got and for its answer.
struct ClientLines {
  std::string message;
  std::string answered;
};
ClientLines LinesOf(Client c) {
  switch (c) {
    case Client::Mscp: return {"NOTICE serial=", "ANSWER status=0"};
    case Client::Pntc: return {"NOTICE event=1 ", "ANSWER result=0 "};
    case Client::Mntc: return {"MESSAGE number=", "ANSWER result=0 "};
  }
  return {};
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<Site>(ktr::SystemRoot());
    ASSERT_TRUE(site_->Install());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cout << site_->Trail();
      if (peer_) std::cout << "==== the second computer ====\n" << peer_->Trail();
    }
    site_.reset();
    peer_.reset();
  }

  // The service, the printer and the spooler of this computer.
  void StartSite(const MessageRoute& route = {}, const std::string& script = kPaperOutScript) {
    ASSERT_NE(site_->StartService(), 0);
    ASSERT_NE(site_->StartPrinter(script), 0);
    ASSERT_TRUE(site_->StartSpooler(route));
  }

  // The client, started and ready for a message: its session is open (or
  // its panel registered) with the service on `port`.
  std::unique_ptr<testing::Child> StartClient(Client c, std::uint16_t port, const std::string& answer,
                                              const Site& where, std::vector<std::string> args = {}) {
    args.push_back("--answer");
    args.push_back(answer);
    if (c == Client::Pntc) {
      args.push_back("--panel");
    } else {
      args.push_back("--port");
      args.push_back(std::to_string(port));
    }
    if (c == Client::Mntc) {
      args.push_back("--filter");
      args.push_back(kPrinter);
    }
    auto child = where.Start(TestProgramDir() / ClientName(c), args);
    const bool ready = c == Client::Mscp ? child->WaitForOutput("OPEN status=0", kRoadBound)
                                         : child->WaitForError("READY", kRoadBound);
    EXPECT_TRUE(ready) << ClientName(c) << " did not open its session";
    return child;
  }

  unsigned PrintJob(const TestJob& job) {
    const fs::path file = site_->Root() / "road-job.prn";
    std::ofstream(file, std::ios::binary) << job.Data();
    return site_->Print(file, "road job");
  }

  // Waits until the job's spooler status is one of `ends` (nullopt: the job
  // has left the queue); the status it has then.
  std::optional<std::string> WaitJob(unsigned job, const std::vector<std::optional<std::string>>& ends) {
    std::optional<std::string> status;
    testing::WaitUntil(
        [&] {
          status = site_->JobStatus(job);
          for (const auto& e : ends)
            if (e == status) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        },
        kRoadBound);
    return status;
  }

  std::unique_ptr<Site> site_;
  std::unique_ptr<Site> peer_;  // a second computer, for the remote route
};


// ---- the operator's answers ------------------------------------------------

enum class Outcome {
  Printed,    // the job prints whole once the paper is back, and ends printed
  Deleted,    // the job ends deleted in the spooler; its last pages never print
  Held,       // the job is held (paused) in the spooler; resumed, it prints whole
  Restarted,  // the pages from the answer's page on print again, then the job ends printed
};

struct AnswerCase {
  const char* name;
  Client client;
  const char* answer;
  Outcome outcome;
  int restartPage = 0;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answers : public Road, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ThePrintersMessageReachesTheClientAndItsAnswerSteersTheJob) {
  const AnswerCase& c = GetParam();
  MessageRoute route;
  route.linkage = LinkageOf(c.client);
  ASSERT_NO_FATAL_FAILURE(StartSite(route));
  auto client = StartClient(c.client, site_->ServicePort(), c.answer, *site_);
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);

  // The client gets the printer's message and answers it.
  const auto said = client->Wait(kRoadBound);
  EXPECT_EQ(said.exitCode, 0) << said.out << said.err;
  const ClientLines lines = LinesOf(c.client);
  EXPECT_NE(said.out.find(lines.message), std::string::npos) << said.out;
  EXPECT_NE(said.out.find(kPrinter), std::string::npos) << "the message names the printer\n" << said.out;
  EXPECT_NE(said.out.find(lines.answered), std::string::npos) << said.out;

  switch (c.outcome) {
    case Outcome::Printed: {
      EXPECT_EQ(WaitJob(id, {"printed", std::nullopt}), "printed");
      EXPECT_EQ(Numbers(site_->PrintedPages(job)), Numbers(Range(1, kPages)))
          << "every page once, in order, once the paper is back";
      break;
    }
    case Outcome::Deleted: {
      EXPECT_EQ(WaitJob(id, {"deleted", "printed", std::nullopt}), "deleted");
      const auto printed = site_->PrintedPages(job);
      EXPECT_FALSE(printed.empty()) << "the pages before the paper ran out were printed";
      EXPECT_EQ(Numbers(printed), Numbers(Range(1, static_cast<int>(printed.size()))))
          << "the pages before the paper ran out, and no page after the answer";
      EXPECT_LT(printed.size(), static_cast<std::size_t>(kPages));
      break;
    }
    case Outcome::Held: {
      const auto status = WaitJob(id, {"paused", "printed", "deleted", std::nullopt});
      EXPECT_EQ(status, "paused");
      const auto before = site_->PrintedPages(job);
      EXPECT_FALSE(before.empty());
      EXPECT_EQ(Numbers(before), Numbers(Range(1, static_cast<int>(before.size()))));
      EXPECT_LT(before.size(), static_cast<std::size_t>(kPages)) << "held before its end";
      // The operator releases the job in the spooler: it goes again and
      // prints to its end, from a page at or before the first one missing.
      ASSERT_EQ(site_->JobCommand("resume", id), 0);
      EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
      const auto after = site_->PrintedPages(job);
      ASSERT_GT(after.size(), before.size());
      const std::vector<int> rest(after.begin() + static_cast<long>(before.size()), after.end());
      EXPECT_LE(rest.front(), static_cast<int>(before.size()) + 1) << Numbers(after);
      EXPECT_EQ(Numbers(rest), Numbers(Range(rest.front(), kPages))) << Numbers(after);
      break;
    }
    case Outcome::Restarted: {
      EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
      const auto printed = site_->PrintedPages(job);
      // The pages before the paper ran out, then the answer's page and every
      // page after it.
      std::size_t again = 0;
      for (std::size_t i = 1; i < printed.size(); ++i)
        if (printed[i] == c.restartPage && printed[i - 1] >= c.restartPage) again = i;
      ASSERT_NE(again, 0u) << "page " << c.restartPage << " printed again: " << Numbers(printed);
      EXPECT_EQ(Numbers(std::vector<int>(printed.begin(), printed.begin() + static_cast<long>(again))),
                Numbers(Range(1, static_cast<int>(again))));
      EXPECT_EQ(Numbers(std::vector<int>(printed.begin() + static_cast<long>(again), printed.end())),
                Numbers(Range(c.restartPage, kPages)));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Road, Answers,
    ::testing::Values(AnswerCase{"MscpContinue", Client::Mscp, "continue", Outcome::Printed},
                      AnswerCase{"MscpDelete", Client::Mscp, "delete", Outcome::Deleted},
                      AnswerCase{"MscpHold", Client::Mscp, "hold", Outcome::Held},
                      AnswerCase{"MscpRestartFromPage2", Client::Mscp, "restart:2", Outcome::Restarted, 2},
                      AnswerCase{"PntcContinue", Client::Pntc, "continue", Outcome::Printed},
                      AnswerCase{"PntcRestartFromPage1", Client::Pntc, "restart:1", Outcome::Restarted, 1},
                      AnswerCase{"MntcDelete", Client::Mntc, "delete", Outcome::Deleted},
                      AnswerCase{"MntcHold", Client::Mntc, "hold", Outcome::Held}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ---- the message service down ------------------------------------------

// No message service runs on this computer: the sender cannot hand the
// message over and ends with 61. The monitor cannot ask anybody: it holds
// the job in the spooler, visibly (event 502, the message of a port whose
// messages go to the message service, with the sender's launch record; the
// event log's reader words it). Once the service runs, the operator resumes
// the job, which then prints whole.
TEST_F(Road, WithTheServiceDownTheSenderEndsWith61AndTheJobIsHeld) {
  ASSERT_NE(site_->StartPrinter(kPaperOutScript), 0);
  ASSERT_TRUE(site_->StartSpooler({}));
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(WaitJob(id, {"paused", "printed", "deleted", std::nullopt}), "paused");
  EXPECT_EQ(SenderResults(site_->SenderLog()), std::vector<int>{61});
  EXPECT_NE(site_->MonitorTrace().find("Sender failed code:61"), std::string::npos);
  const std::string events = site_->EventLog();
  EXPECT_NE(events.find(" id 502 "), std::string::npos) << "the failed message is in the event log\n" << events;
  EXPECT_NE(events.find("text: オペレータメッセージ 1060-01(Web) をメッセージサービスへ送れませんでした。プリンタ: " +
                        std::string(kPrinter)),
            std::string::npos)
      << events;
  const auto before = site_->PrintedPages(job);
  EXPECT_LT(before.size(), static_cast<std::size_t>(kPages));

  ASSERT_NE(site_->StartService(), 0);
  ASSERT_EQ(site_->JobCommand("resume", id), 0);
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", std::nullopt}), "printed");
  const auto after = site_->PrintedPages(job);
  ASSERT_GT(after.size(), before.size());
  const std::vector<int> rest(after.begin() + static_cast<long>(before.size()), after.end());
  EXPECT_EQ(Numbers(rest), Numbers(Range(rest.front(), kPages))) << Numbers(after);
}

// The service stops while the client has the message up: the sender ends
// with 61 (the service gone), and the monitor, its message gone with the
// service, keeps the job and asks the printer for its state until the
// printer is in order again. The operator ends the job in the spooler.
//
// The service is stopped only once the monitor waits for the answer. The
// sender posts 0 (under way) as soon as the service has taken the message,
// and the monitor looks at that word every 300 ms; a sender that ends with
// 61 before the monitor looked is, for the monitor, a sender that could not
// deliver its message at all (the job held, as with the service down).
TEST_F(Road, TheServiceStoppingDuringTheWaitEndsTheSenderWith61AndTheJobWaitsForThePrinter) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  auto client = StartClient(Client::Mscp, site_->ServicePort(), "none", *site_, {"--notices", "2"});
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  const auto polls = [&] {
    const std::string log = site_->ExchangeLog();
    std::size_t n = 0;
    for (auto at = log.find("ICTL/POLL"); at != std::string::npos; at = log.find("ICTL/POLL", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(client->WaitForOutput("NOTICE serial=", kRoadBound));
  // The monitor sends one POLL before it starts the sender; the next one
  // comes from its wait, after the sender told it the message is under way.
  ASSERT_TRUE(testing::WaitUntil([&] { return polls() >= 2; }, kRoadBound)) << site_->ExchangeLog();
  ASSERT_TRUE(site_->StopService());
  ASSERT_TRUE(testing::WaitUntil([&] { return !SenderResults(site_->SenderLog()).empty(); }, kRoadBound));
  // The sender whose message was up ends with 61. The printer is still out
  // of paper, so the monitor may have started the sender again meanwhile
  // (as many times as it polled before this look): with the service gone
  // each such sender ends with 61 too.
  const std::vector<int> results = SenderResults(site_->SenderLog());
  EXPECT_EQ(results.front(), 61);
  EXPECT_EQ(std::count(results.begin(), results.end(), 61), static_cast<std::ptrdiff_t>(results.size()))
      << ::testing::PrintToString(results);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return site_->MonitorTrace().find("Sender lost its service") != std::string::npos; }, kRoadBound));
  EXPECT_EQ(site_->MonitorTrace().find("Sender failed code:"), std::string::npos) << site_->MonitorTrace();
  // The monitor goes on asking the printer, which is still out of paper.
  const std::size_t seen = polls();
  EXPECT_TRUE(testing::WaitUntil([&] { return polls() > seen; }, kRoadBound));
  EXPECT_EQ(site_->JobStatus(id), "printing");
  EXPECT_LT(site_->PrintedPages(job).size(), static_cast<std::size_t>(kPages));
  ASSERT_EQ(site_->JobCommand("cancel", id), 0);
  EXPECT_EQ(WaitJob(id, {"deleted", "printed", std::nullopt}), "deleted");
}

// ---- a sender or the service lost during the wait ----------------------------

// The printer is out of paper and holds the job's data purged (the port's
// automatic retry is off for purged data): it does not come back by itself.
// The sender that has the message up is killed: the monitor raises the
// message again with a new sender, and the operator's answer to it steers
// the job as any answer does.
TEST_F(Road, AKilledSendersMessageIsRaisedAgainAndItsAnswerEndsTheJob) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  auto watcher = StartClient(Client::Mscp, site_->ServicePort(), "none", *site_);
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(watcher->WaitForOutput("NOTICE serial=", kRoadBound));
  std::vector<int> senders;
  ASSERT_TRUE(testing::WaitUntil([&] { return (senders = site_->ProcessesOf("ktrsndwa")).size() == 1; }, kRoadBound));
  // The operator's client is there before the message comes again.
  auto client = StartClient(Client::Mscp, site_->ServicePort(), "continue", *site_, {"--notices", "2"});
  ASSERT_EQ(::kill(senders[0], SIGKILL), 0);
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", "paused", std::nullopt}), "printed");
  EXPECT_EQ(Numbers(site_->PrintedPages(job)), Numbers(Range(1, kPages))) << "every page once, in order";
  const std::string trace = site_->MonitorTrace();
  EXPECT_NE(trace.find("Message raised again"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Reply(PRT   "), std::string::npos) << "the answer to the new message decided\n" << trace;
}

// The message service is killed while the message is up and started again
// by the service control: the sender's conversation went with the service
// (the sender finds so at its next look for the service's slot, within 30
// s), the monitor raises the message again (a new sender, to the new
// service), and the operator's answer to it steers the job.
TEST_F(Road, AMessageOfAKilledServiceIsRaisedAgainWhenTheServiceIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  auto watcher = StartClient(Client::Mscp, site_->ServicePort(), "none", *site_);
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(watcher->WaitForOutput("NOTICE serial=", kRoadBound));
  const int service = site_->ServiceProcess();
  ASSERT_NE(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return site_->ServiceProcess() == 0 && site_->ServiceStopped(); }, kRoadBound));
  watcher.reset();
  ASSERT_NE(site_->StartService(), 0) << "the service control starts it again";
  auto client = StartClient(Client::Mscp, site_->ServicePort(), "continue", *site_, {"--notices", "2"});
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", "paused", std::nullopt}), "printed");
  EXPECT_EQ(Numbers(site_->PrintedPages(job)), Numbers(Range(1, kPages))) << "every page once, in order";
  const std::string trace = site_->MonitorTrace();
  EXPECT_NE(trace.find("Message raised again"), std::string::npos) << trace;
  // The message that went with the service is in the event log.
  EXPECT_NE(site_->EventLog().find(" id 502 "), std::string::npos);
}

// ---- a cancel in the spooler during the wait ------------------------------

// The job is cancelled in the spooler while its message is up: the monitor
// withdraws the message (the client is told), and the job ends deleted.
TEST_F(Road, ACancelOfTheJobDuringTheWaitWithdrawsTheMessage) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  auto client = StartClient(Client::Mscp, site_->ServicePort(), "none", *site_, {"--notices", "2"});
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(client->WaitForOutput("NOTICE serial=", kRoadBound));
  ASSERT_EQ(site_->JobCommand("cancel", id), 0);
  // The client's second event is the withdrawal of its notice.
  const auto said = client->Wait(kRoadBound);
  EXPECT_EQ(said.exitCode, 0) << said.out << said.err;
  const auto notice = said.out.find("NOTICE serial=");
  ASSERT_NE(notice, std::string::npos) << said.out;
  const std::string serial = said.out.substr(notice + 14, said.out.find(' ', notice + 14) - notice - 14);
  EXPECT_NE(said.out.find("CANCEL serial=" + serial + "\n"), std::string::npos) << said.out;
  EXPECT_EQ(said.out.find("ANSWER"), std::string::npos) << said.out;
  EXPECT_EQ(WaitJob(id, {"deleted", "printed", std::nullopt}), "deleted");
  EXPECT_LT(site_->PrintedPages(job).size(), static_cast<std::size_t>(kPages));
  const auto results = SenderResults(site_->SenderLog());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0], 61) << "the sender withdrew its message; its service stayed";
}

// ---- the remote route ----------------------------------------------------

// The port's messages go to the message service of another computer: the
// sender ktrsndsv carries the conversation over MSCP to that service, whose
// client answers; the job prints whole.
TEST_F(Road, TheRemoteRouteThroughKtrsndsvReachesTheClientOfASecondService) {
  peer_ = std::make_unique<Site>(site_->Root() / "p");
  ASSERT_TRUE(peer_->Install());
  const std::uint16_t peerPort = peer_->StartService();
  ASSERT_NE(peerPort, 0);
  ASSERT_NE(site_->StartPrinter(kPaperOutScript), 0);
  MessageRoute route;
  route.remotePort = peerPort;
  ASSERT_TRUE(site_->StartSpooler(route));
  auto client = StartClient(Client::Mscp, peerPort, "continue", *peer_);
  const TestJob job = MakeJob(kPages, kPageSize);
  const unsigned id = PrintJob(job);
  ASSERT_NE(id, 0u);
  const auto said = client->Wait(kRoadBound);
  EXPECT_EQ(said.exitCode, 0) << said.out << said.err;
  EXPECT_NE(said.out.find("NOTICE serial="), std::string::npos) << said.out;
  EXPECT_NE(said.out.find("ANSWER status=0"), std::string::npos) << said.out;
  EXPECT_EQ(WaitJob(id, {"printed", "deleted", "paused", std::nullopt}), "printed");
  EXPECT_EQ(Numbers(site_->PrintedPages(job)), Numbers(Range(1, kPages)));
  EXPECT_EQ(SenderResults(site_->SenderLog()), std::vector<int>{0});
  // The sender of the remote route names the service it went to.
  EXPECT_NE(site_->SenderLog().find("QSMsgServer = 127.0.0.1 (" + std::to_string(peerPort) + ")"), std::string::npos)
      << "the remote sender ktrsndsv carried the message";
}

}  // namespace
}  // namespace ktr::e2e
