// The spooler under load: every client that connects is served or told
// "busy, try again", never a false "not running"; a client that connects and
// says nothing is let go; one account, however many connections it holds,
// keeps no other account out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/byte_order.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/spoolclient.h"
#include "platform/spooler/spoolerrors.h"
#include "platform/spooler/tests/client_processes.h"
#include "platform/spooler/tests/tool_fixture.h"
#include "platform/testing/helpers.h"

namespace {

using namespace ktr::spooler::testing;
namespace fs = std::filesystem;

constexpr int kPorts = 4;

// A spooler with the test monitor's ports T1..T4 and a printer on each
// (P1 on T1 ...), stopped after the test.
class SpoolerUnderLoad : public ::testing::Test {
 protected:
  void StartSpooler() {
    RegisterTestMonitor();
    for (int k = 2; k <= kPorts; ++k) {
      ASSERT_TRUE(AddTestPort("T" + std::to_string(k)));
    }
    ASSERT_EQ(Ktrprint({"add-monitor", "MonT", "ktrtestmon.dll"}).exitCode, 0);
    const ktr::testing::ProgramResult started = Ktrprint({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    running_ = true;
    for (int k = 1; k <= kPorts; ++k) {
      const auto added = Ktrprint({"add-printer", Printer(k), "T" + std::to_string(k)});
      ASSERT_EQ(added.exitCode, 0) << added.err;
    }
  }
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(Ktrprint({"stop"}).exitCode, 0);
    }
  }
  static std::string Printer(int k) { return "P" + std::to_string(k); }
  static fs::path Folder(const std::string& name) {
    const fs::path f = ktr::SystemRoot() / name;
    fs::create_directories(f);
    return f;
  }
  // Waits until no printer has a job left.
  static bool QueuesEmpty() {
    return ktr::testing::WaitUntil([] {
      for (int k = 1; k <= kPorts; ++k)
        if (!Ktrprint({"jobs", Printer(k)}).out.empty()) return false;
      return true;
    });
  }
  bool running_ = false;
};

// A job's data that name it, so that a job printed in another's place shows.
std::string JobText(const std::string& name) {
  std::string text;
  while (text.size() < 3000) text += name + " line " + std::to_string(text.size()) + "\n";
  return text;
}

unsigned JobIdOf(const std::string& out) { return static_cast<unsigned>(std::stoul(out)); }

// A client process forked from the test that submits a job through the
// client functions, as `ktrprint print` does: it opens its printer and
// starts its job, says so on `ready`, waits until the test closes `go`,
// sends its data and ends the job, and tells the outcome on `report`. A
// fork of the test costs little memory beside a program of its own under
// the sanitizers, so that hundreds can be held at once.
struct ForkedReport {
  std::int32_t index = -1;
  std::uint32_t job = 0;
  std::uint32_t error = 0;
};
// `others` are the test's own ends of those pipes, closed in the client
// (the test's closing of `go` must be the last).
pid_t ForkClient(int index, const std::string& printer, const std::string& text, int ready, int go, int report,
                 std::initializer_list<int> others) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (int fd : others) ::close(fd);
  ForkedReport r;
  r.index = index;
  std::u16string name(printer.begin(), printer.end()), doc = u"held", type = u"RAW";
  HANDLE h = nullptr;
  if (!OpenPrinterW(name.data(), &h, nullptr)) {
    r.error = GetLastError();
  } else {
    DOC_INFO_1W di{doc.data(), nullptr, type.data()};
    r.job = StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&di));
    if (!r.job) r.error = GetLastError();
  }
  if (r.error == 0) {
    (void)!::write(ready, "r", 1);
    char b;
    (void)!::read(go, &b, 1);
    DWORD written = 0;
    if (!WritePrinter(h, const_cast<char*>(text.data()), static_cast<DWORD>(text.size()), &written) ||
        written != text.size() || !EndDocPrinter(h))
      r.error = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
    ClosePrinter(h);
  }
  (void)!::write(report, &r, sizeof r);
  ::_exit(0);
}

TEST_F(SpoolerUnderLoad, FiveHundredSubmissionsAtOncePrintEachJobOnceAndEachClientsJobsInTheirOrder) {
  // The daemon holds a connection and a data file for each client.
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  if (descriptors.rlim_max != RLIM_INFINITY && descriptors.rlim_max < 4096)
    GTEST_SKIP() << "500 clients at once need a descriptor limit of 4096 (this one's hard limit is "
                 << descriptors.rlim_max << ")";
  StartSpooler();
  const fs::path feeds = Folder("feeds"), files = Folder("jobs"), outputs = Folder("outputs");
  // 480 clients of one job each, all connected at once with their jobs
  // started, until the test lets them go on: 460 forked clients and 20
  // `ktrprint print` reading their jobs from pipes that the test holds back.
  // Among them one `ktrprint` client a port submits 5 jobs one after
  // another. 500 submissions in all.
  constexpr int kForked = 460, kCommands = 20, kSingles = kForked + kCommands, kSequences = kPorts,
                kSequenceJobs = 5;
  struct Submission {
    std::string printer, port, file, text;
    unsigned job = 0;
  };
  std::vector<Submission> singles(kSingles);
  for (int i = 0; i < kSingles; ++i) {
    Submission& s = singles[i];
    const int k = i % kPorts + 1;
    s.printer = Printer(k);
    s.port = "T" + std::to_string(k);
    s.text = JobText("single " + std::to_string(i));
  }
  std::vector<std::vector<Submission>> sequences(kSequences, std::vector<Submission>(kSequenceJobs));
  for (int c = 0; c < kSequences; ++c)
    for (int j = 0; j < kSequenceJobs; ++j) {
      Submission& s = sequences[c][j];
      s.printer = Printer(c + 1);
      s.port = "T" + std::to_string(c + 1);
      s.file = (files / ("sequence-" + std::to_string(c) + "-" + std::to_string(j))).string();
      s.text = JobText("sequence " + std::to_string(c) + " job " + std::to_string(j));
      std::ofstream(s.file, std::ios::binary) << s.text;
    }

  // The forked clients first, while this process has no thread and no
  // connection of its own for them to inherit.
  int ready[2], go[2], report[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<pid_t> forked;
  for (int i = 0; i < kForked; ++i) {
    const pid_t pid =
        ForkClient(i, singles[i].printer, singles[i].text, ready[1], go[0], report[1], {ready[0], go[1], report[0]});
    ASSERT_GT(pid, 0);
    forked.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(report[1]);
  ktr::UniqueFd readyIn(ready[0]), goOut(go[1]), reportIn(report[0]);
  ASSERT_EQ(::fcntl(readyIn.get(), F_SETFL, O_NONBLOCK), 0);
  auto reap = [&] {
    goOut.reset();
    for (pid_t pid : forked) ::waitpid(pid, nullptr, 0);
    forked.clear();
  };
  std::vector<std::unique_ptr<Started>> commands;
  for (int i = kForked; i < kSingles; ++i) {
    Submission& s = singles[i];
    s.file = (feeds / std::to_string(i)).string();
    ASSERT_EQ(::mkfifo(s.file.c_str(), 0600), 0);
    commands.push_back(std::make_unique<Started>(KtrprintPath(), std::vector<std::string>{"print", s.printer, s.file},
                                                 outputs / ("single-" + std::to_string(i))));
  }

  // Every forked client says it holds its job, or reports why it does not.
  std::vector<ForkedReport> reports;
  int holding = 0;
  ktr::testing::WaitUntil(
      [&] {
        char b[64];
        for (ssize_t n; (n = ::read(readyIn.get(), b, sizeof b)) > 0;) holding += static_cast<int>(n);
        pollfd p{reportIn.get(), POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
          ForkedReport r;
          if (::read(reportIn.get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
          reports.push_back(r);
        }
        return holding + static_cast<int>(reports.size()) >= kForked;
      },
      std::chrono::seconds(120));
  for (const ForkedReport& r : reports)
    ADD_FAILURE() << "forked client " << r.index << " did not get its printer and job: error " << r.error;
  EXPECT_EQ(holding, kForked);
  // A `ktrprint` client has its printer open once it opens its pipe: the
  // test's end opens then. A client that ended instead was not served.
  std::vector<ktr::UniqueFd> writers(kCommands);
  ktr::testing::WaitUntil(
      [&] {
        bool all = true;
        for (int i = 0; i < kCommands; ++i) {
          if (writers[i] || commands[i]->Ended()) continue;
          writers[i].reset(::open(singles[kForked + i].file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          all = all && writers[i].valid();
        }
        return all;
      },
      std::chrono::seconds(120));
  int connected = 0;
  for (int i = 0; i < kCommands; ++i) {
    if (!writers[i]) {
      ADD_FAILURE() << "ktrprint client " << i << " did not get its printer: " << commands[i]->err();
      continue;
    }
    ++connected;
  }
  if (holding != kForked || connected != kCommands) reap();
  ASSERT_EQ(holding, kForked);
  ASSERT_EQ(connected, kCommands);

  std::vector<std::thread> sequenceClients;
  std::vector<std::string> sequenceFailures(kSequences);
  for (int c = 0; c < kSequences; ++c)
    sequenceClients.emplace_back([&, c] {
      for (int j = 0; j < kSequenceJobs; ++j) {
        Submission& s = sequences[c][j];
        Started one(KtrprintPath(), {"print", s.printer, s.file},
                    outputs / ("sequence-" + std::to_string(c) + "-" + std::to_string(j)));
        if (one.Wait(std::chrono::seconds(120)) != 0) {
          sequenceFailures[c] = "job " + std::to_string(j) + ": " + one.err();
          return;
        }
        s.job = JobIdOf(one.out());
      }
    });
  // Now every held client sends its job.
  goOut.reset();
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(::fcntl(writers[i].get(), F_SETFL, 0), 0);
    const std::string& text = singles[kForked + i].text;
    ASSERT_EQ(::write(writers[i].get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    writers[i].reset();
  }
  for (auto& t : sequenceClients) t.join();
  for (int c = 0; c < kSequences; ++c) EXPECT_EQ(sequenceFailures[c], "") << "sequence " << c;
  for (ForkedReport r; ::read(reportIn.get(), &r, sizeof r) == static_cast<ssize_t>(sizeof r);) reports.push_back(r);
  reap();
  ASSERT_EQ(reports.size(), static_cast<std::size_t>(kForked));
  for (const ForkedReport& r : reports) {
    EXPECT_EQ(r.error, 0u) << "forked client " << r.index;
    singles[r.index].job = r.job;
  }
  ASSERT_TRUE(ktr::testing::WaitUntil(
      [&] {
        for (auto& c : commands)
          if (!c->Ended()) return false;
        return true;
      },
      std::chrono::seconds(120)));
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_EQ(commands[i]->code(), 0) << "ktrprint client " << i << ": " << commands[i]->err();
    singles[kForked + i].job = JobIdOf(commands[i]->out());
  }
  ASSERT_TRUE(QueuesEmpty());

  // Each port printed its own jobs, each once, one after another, whole.
  const auto records = PortRecords();
  std::map<std::string, std::multiset<unsigned>> submitted;
  for (const auto& s : singles) submitted[s.port].insert(s.job);
  for (const auto& seq : sequences)
    for (const auto& s : seq) submitted[s.port].insert(s.job);
  for (int k = 1; k <= kPorts; ++k) {
    const std::string port = "T" + std::to_string(k);
    SCOPED_TRACE(port);
    ASSERT_EQ(records.count(port), 1u);
    const PortRecord& r = records.at(port);
    EXPECT_TRUE(r.runsApart);
    EXPECT_EQ(std::multiset<unsigned>(r.jobs.begin(), r.jobs.end()), submitted[port]);
    EXPECT_EQ(r.jobs.size(), static_cast<std::size_t>(kSingles / kPorts + kSequenceJobs));
  }
  for (const auto& s : singles) EXPECT_EQ(PrintedData(s.port, s.job), s.text) << s.file;
  // A client's jobs, each submitted once the one before was in, print in that order.
  for (const auto& seq : sequences) {
    const std::vector<unsigned>& order = records.at(seq[0].port).jobs;
    std::vector<std::size_t> places;
    for (const auto& s : seq) {
      EXPECT_EQ(PrintedData(s.port, s.job), s.text) << s.file;
      places.push_back(static_cast<std::size_t>(std::find(order.begin(), order.end(), s.job) - order.begin()));
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << seq[0].port;
  }
}

// --- One account against the others --------------------------------------------

// A raw connection to the daemon, as a client of any account makes one.
int ConnectToDaemon() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (ktr::spooler::wire::SocketDir() / ktr::spooler::wire::kSocketName).string();
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request as one message and reads the answer's error code; -1 when
// the connection ended without one.
long long Exchange(int fd, const std::vector<BYTE>& request) {
  std::vector<BYTE> message(4 + request.size());
  ktr::bytes::PutLe32(message.data(), static_cast<DWORD>(request.size()));
  std::memcpy(message.data() + 4, request.data(), request.size());
  // A refused client may find the daemon gone before its request is in: the
  // answer is read all the same.
  (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  BYTE head[8];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < 8) return -1;
  const DWORD length = ktr::bytes::GetLe32(head);
  const DWORD code = ktr::bytes::GetLe32(head + 4);
  // The rest of a longer answer is not needed.
  for (std::size_t left = length - 4; left > 0;) {
    BYTE skip[256];
    const ssize_t n = ::recv(fd, skip, std::min(left, sizeof skip), 0);
    if (n <= 0) break;
    left -= static_cast<std::size_t>(n);
  }
  return code;
}

// The end of a connection the daemon let go: the peer's close, seen as an
// end of input; false when the bound passed first.
bool ClosedByDaemon(int fd) {
  return ktr::testing::WaitUntil([fd] {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  });
}

TEST_F(SpoolerUnderLoad, AnAccountHoldingItsShareKeepsNeitherTheAdministratorNorAnotherAccountOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  // Other accounts must reach the daemon's socket in this private root.
  ::chmod(ktr::SystemRoot().c_str(), 0755);
  constexpr int kShare = 8, kHeld = kShare + 4;
  constexpr int kNobody = 65534, kOther = 65533;
  ASSERT_TRUE(SetSpoolerSetting(u"ConnectionsPerAccount", kShare));
  ASSERT_TRUE(SetSpoolerSetting(u"ClientWait", 2));
  StartSpooler();
  const fs::path file = ktr::SystemRoot() / "job.txt";
  std::ofstream(file) << JobText("a job");
  ::chmod(file.c_str(), 0644);
  const fs::path outputs = Folder("outputs");
  ::chmod(outputs.c_str(), 0777);

  // The account "nobody" opens more connections than its share, a printer
  // handle on each (so that none is let go for sitting silent), and holds
  // them until the test lets it go.
  ktr::spooler::wire::OpenRequest open;
  open.name = u"P1";
  const std::vector<BYTE> openRequest = ktr::spooler::wire::EncodeRequest(open);
  const std::vector<BYTE> pingRequest = ktr::spooler::wire::EncodeRequest(ktr::spooler::wire::PingRequest{});
  int report[2], release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(report[0]);
    ::close(release[1]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(126);
    std::array<int, kHeld> fds{};
    std::array<long long, kHeld> answers{};
    for (int i = 0; i < kHeld; ++i) {
      fds[i] = ConnectToDaemon();
      answers[i] = fds[i] < 0 ? -2 : Exchange(fds[i], openRequest);
    }
    (void)!::write(report[1], answers.data(), sizeof answers);
    // Waits for the test, then asks on a held connection once more.
    char b;
    (void)!::read(release[0], &b, 1);
    const long long again = answers[0] == 0 ? Exchange(fds[0], pingRequest) : -3;
    (void)!::write(report[1], &again, sizeof again);
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  ktr::UniqueFd fromHolder(report[0]), toHolder(release[1]);
  auto cleanup = [&] {
    toHolder.reset();
    ::waitpid(holder, nullptr, 0);
  };
  std::array<long long, kHeld> answers{};
  ASSERT_EQ(::read(fromHolder.get(), answers.data(), sizeof answers), static_cast<ssize_t>(sizeof answers));
  int served = 0, busy = 0;
  for (long long a : answers) {
    if (a == 0) ++served;
    if (a == ktr::spooler::RPC_S_SERVER_TOO_BUSY) ++busy;
  }
  EXPECT_EQ(served, kShare);
  EXPECT_EQ(busy, kHeld - kShare) << "the rest are told busy, not left without an answer";

  // While it holds its share, the administrator prints, and so does another account.
  Started admin(KtrprintPath(), {"print", "P1", file.string()}, outputs / "admin");
  Started other(KtrprintPath(), {"print", "P2", file.string()}, outputs / "other", kOther);
  EXPECT_EQ(admin.Wait(), 0) << admin.err();
  EXPECT_EQ(other.Wait(), 0) << other.err();
  EXPECT_EQ(admin.err().find("busy"), std::string::npos) << admin.err();

  // A client that connects and says nothing is let go; the held connections
  // (each with a handle) are not, even after that wait.
  // This process's own connection (the client functions') goes silent first.
  ASSERT_TRUE(ktr::spooler::SpoolerRunning());
  const ktr::UniqueFd silent(ConnectToDaemon());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(ClosedByDaemon(silent.get()));
  EXPECT_TRUE(ktr::spooler::SpoolerRunning()) << "a client let go for its silence connects again for its next call";
  ASSERT_EQ(::write(toHolder.get(), "x", 1), 1);
  long long again = -1;
  ASSERT_EQ(::read(fromHolder.get(), &again, sizeof again), static_cast<ssize_t>(sizeof again));
  EXPECT_EQ(again, 0) << "a held connection is still served";

  // The account's own next client is told busy and waits, saying so, until
  // the account lets connections go; then it is served.
  Started waiting(KtrprintPath(), {"print", "P3", file.string()}, outputs / "waiting", kNobody);
  EXPECT_TRUE(ktr::testing::WaitUntil([&] { return waiting.err().find("busy") != std::string::npos; }))
      << waiting.err();
  cleanup();
  EXPECT_EQ(waiting.Wait(), 0) << waiting.err();
  EXPECT_NE(waiting.err().find("trying again for up to 60 s"), std::string::npos) << waiting.err();
  ASSERT_TRUE(QueuesEmpty());
  const auto records = PortRecords();
  ASSERT_EQ(records.count("T2"), 1u);
  EXPECT_EQ(records.at("T2").jobs, std::vector<unsigned>{JobIdOf(other.out())});
  ASSERT_EQ(records.count("T3"), 1u);
  EXPECT_EQ(records.at("T3").jobs, std::vector<unsigned>{JobIdOf(waiting.out())});
}

}  // namespace
