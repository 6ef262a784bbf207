// The printer simulator on its own: its script, its replies, the job data
// and exchange log it keeps, and each fault its script can show, through a
// bare client over a real loopback socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/root.h"
#include "platform/base/sha1.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "sim/printer_sim.h"
#include "sim/tests/sim_client.h"

// Sends requests laid out by hand to a simulator and checks its replies at their byte offsets,
// without the monitor's codec. A test starts the simulator from script text, a Script or its
// Options, connects a Client to its port, exchanges requests, and then compares the replies with
// what the simulator recorded in its log, its jobs, its loads and its files. Requests are counted
// over all connections and many faults are tied to those counts, so the order of sends decides
// which request meets which fault. The script parser is tested without a socket, and the last test
// runs the simulator as a separate process.
extern char** environ;

namespace ktr::sim {
namespace {

using testing::BE16;
using testing::BE32;
using testing::Client;
using testing::MakeRequest;
using testing::RawReply;

using ktr::testing::ReadFile;

// A string literal passed here ends at its first zero byte, so data containing zeros are given as
// byte lists instead.
std::vector<std::uint8_t> Bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

class SimTest : public ::testing::Test {
 protected:
  // Goes through ParseScript, which throws std::invalid_argument on a bad line, so a mistyped
  // script fails the test before any simulator is started.
  void StartWith(const std::string& scriptText) { StartWith(ParseScript(scriptText)); }
  void StartWith(Script script) {
    PrinterSimulator::Options options;
    options.folder = ktr::SystemRoot() / "sim";
    options.script = std::move(script);
    // A second call in the same test replaces the simulator and its request count, so that "at 1"
    // applies again.
    sim_ = std::make_unique<PrinterSimulator>(std::move(options));
    sim_->Start();
  }
  // Meaningful only after StartWith or an explicit Start, since sim_ is empty until then.
  std::uint16_t Port() const { return sim_->Port(); }

  std::unique_ptr<PrinterSimulator> sim_;
};

// The status item and counters of a reply's data part, read by hand.
struct Items {
  std::uint16_t statusTag = 0, statusCode = 0;
  std::uint8_t d0 = 0, d1 = 0;
  std::uint32_t pages = 0;
};
// Expects a 9-byte status item followed by a 20-byte counters item, 29 bytes in all. The page
// count lies 4 bytes into the counters, at offset 13.
Items ReadItems(const std::vector<std::uint8_t>& data) {
  Items items;
  EXPECT_GE(data.size(), 9u + 20u);
  // The expectation above records a failure but does not stop the function, so this return keeps
  // the reads below inside the data; the caller gets zeros.
  if (data.size() < 29) return items;
  items.statusTag = BE16(data.data());
  items.statusCode = BE16(data.data() + 4);
  items.d0 = data[6];
  items.d1 = data[7];
  // Byte 8 counts further detail bytes. In the long form it is 2 and the counters move back by as
  // many, so the fixed offset 9 holds for the short form only.
  EXPECT_EQ(data[8], 0) << "short status form";
  EXPECT_EQ(BE16(data.data() + 9), 0x1030);
  items.pages = BE32(data.data() + 9 + 4);
  return items;
}

TEST(SimScript, TextFormReadsPrinterAndFaults) {
  const Script s = ParseScript(
      "# a printer\n"
      "model KTR6125\n"
      "printer-type 0xB0\n"
      "type-detail 16\n"
      "buffer-size 8192\n"
      "pages-per-write 2\n"
      "fonts 3\n"
      "item-0104 1\n"
      "at WRT#2 paper-out for 3   # comment after a trigger with an occurrence\n"
      "at ICTL/POLL clear\n"
      "at 7 drop\n"
      "at 8 status 0x1004 0x40A0 0x85 0x01 0x02 0x03 flags 0x20000000 0x40000000 0x08000000\n"
      "at OPEN#2 delay 150\n"
      "at RELS silence\n"
      "at 9 bad-length 0xFFFFFFFF\n"
      "at 10 partial 30\n"
      "at 11 truncate 20\n"
      "at 12 flags 0x01000000 0 0\n"
      "at page 4 cover-open\n");
  EXPECT_EQ(s.model, "KTR6125");
  EXPECT_EQ(s.printerType, 0xB0);
  EXPECT_EQ(s.typeDetail, 16);
  EXPECT_EQ(s.bufferSize, 8192u);
  EXPECT_EQ(s.pagesPerWrite, 2u);
  EXPECT_EQ(s.fonts, 3);
  EXPECT_EQ(s.item0104, 1u);
  // One fault for each "at" line, in the order of the text, whatever kind of trigger it has; the
  // page trigger on the last line is therefore index 10.
  ASSERT_EQ(s.faults.size(), 11u);
  EXPECT_EQ(s.faults[10].at.page, 4u);
  EXPECT_EQ(s.faults[10].status.code, 0x0403);
  // Commands are held padded to the four characters they have in a request header, so the WRT of
  // the script matches the wire form directly.
  EXPECT_EQ(s.faults[0].at.command, "WRT ");
  EXPECT_EQ(s.faults[0].at.occurrence, 2u);
  EXPECT_EQ(s.faults[0].action, Action::Status);
  EXPECT_EQ(s.faults[0].status.code, 0x3A00);
  EXPECT_EQ(s.faults[0].replies, 3u);
  EXPECT_EQ(s.faults[1].at.subCommand, "POLL");
  EXPECT_EQ(s.faults[1].action, Action::Clear);
  EXPECT_EQ(s.faults[2].at.request, 7u);
  EXPECT_EQ(s.faults[2].action, Action::Drop);
  EXPECT_EQ(s.faults[3].status.tag, 0x1004);
  EXPECT_TRUE(s.faults[3].status.longForm);
  EXPECT_EQ(s.faults[3].status.detail, (std::array<std::uint8_t, 4>{0x85, 0x01, 0x02, 0x03}));
  EXPECT_EQ(s.faults[3].flags.replyFlag2, 0x08000000u);
  // Without "for" the count is 0, which does not mean no replies: the status stands until
  // something clears or replaces it.
  EXPECT_EQ(s.faults[3].replies, 0u);
  EXPECT_EQ(s.faults[4].value, 150u);
  EXPECT_EQ(s.faults[5].action, Action::Silence);
  // The value has to keep all 32 bits, since the largest length is one of the lies a script can
  // tell.
  EXPECT_EQ(s.faults[6].value, 0xFFFFFFFFu);
  EXPECT_EQ(s.faults[7].action, Action::Partial);
  EXPECT_EQ(s.faults[8].action, Action::Truncate);
  EXPECT_EQ(s.faults[9].flags.flagInfo, 0x01000000u);
}

TEST(SimScript, ErrorsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"model X\nbogus 1\n", "line 2"},
      {"at 0 drop\n", "line 1"},
      {"\n\nat WRT#x drop\n", "line 3"},
      {"at 3 explode\n", "unknown action"},
      {"at 3 delay\n", "missing delay"},
      {"printer-type 300\n", "bad printer type"},
      {"at 3 paper-out for 0\n", "at least one"},
      {"at 3 drop now\n", "unexpected"},
      {"at TOOLONG drop\n", "bad trigger"},
  };
  for (auto [text, expected] : cases) {
    // Only std::invalid_argument is caught; an exception of another type leaves the loop and fails
    // the test.
    try {
      ParseScript(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(SimTest, AsgnReplyCarriesThePrinterInformationBlock) {
  StartWith("model KTR6125\nprinter-type 0xB0\ntype-detail 0x10\nbuffer-size 8192\n");
  Client c(Port());
  // The request id and logical printer differ from the defaults of MakeRequest, so the echo checks
  // cannot be met by a reply with fixed values.
  const RawReply r = c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40), "0000002a", 3));
  ASSERT_FALSE(r.closed);
  EXPECT_EQ(r.Command(), "ASGN");
  EXPECT_EQ(r.SubCommand(), "    ");
  EXPECT_EQ(r.Word(0), 64u + 84u);
  EXPECT_EQ(r.Word(32), 3u) << "logical printer echoed";
  EXPECT_EQ(std::string(r.bytes.begin() + 36, r.bytes.begin() + 44), "0000002a");
  EXPECT_EQ(r.Word(60), 84u);
  const auto info = r.Data();
  ASSERT_EQ(info.size(), 84u);
  // Offsets within the block: the type at 7, the IPv4 address at 8 to 11, the type detail at 12,
  // the model from 36 and the two buffer sizes at 76 and 80. The model is read as a C string, so
  // it must end with a zero byte.
  EXPECT_EQ(info[7], 0xB0);
  EXPECT_EQ(info[12], 0x10);
  EXPECT_EQ(std::vector<std::uint8_t>(info.begin() + 8, info.begin() + 12), (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data() + 36)), "KTR6125");
  EXPECT_EQ(BE32(info.data() + 76), 8192u);
  EXPECT_EQ(BE32(info.data() + 80), 8192u);
}

TEST_F(SimTest, KeepsEachJobsDataAndLogsTheExchange) {
  StartWith("pages-per-write 2\n");
  Client c(Port());
  // The fourth byte, 12, is the number of bytes that follow it. The simulator is expected to take
  // job id "12" and document name "AB" from this item.
  std::vector<std::uint8_t> item = {0x22, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x02, '1', '2',
                                    0x00, 0x02, 0x00, 0x02, 'A', 'B'};
  c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40)));
  c.Exchange(MakeRequest("ICTL", "INIT"));
  c.Exchange(MakeRequest("OPEN", "    ", 0x01000000, 0x80000000, item));
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("hello ")));
  const RawReply second = c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("world")));
  c.Exchange(MakeRequest("CLOS", "    "));
  // A second OPEN on the same connection, after the CLOS, begins a new job with a file of its own.
  // It carries no item.
  c.Exchange(MakeRequest("OPEN", "    ", 0x01000000));
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("job two")));
  c.Exchange(MakeRequest("CLOS", "    "));
  const RawReply rels = c.Exchange(MakeRequest("RELS", "    "));

  // The counter runs on over the writes of the job: two writes at two pages each make 4.
  EXPECT_EQ(ReadItems(second.Data()).pages, 4u) << "two pages a write";
  EXPECT_EQ(rels.Word(60), 0u) << "RELS is answered by the header alone";
  const auto jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(ReadFile(jobs[0].dataFile), "hello world");
  EXPECT_EQ(jobs[0].dataFile.filename(), "1.dat");
  EXPECT_EQ(jobs[0].jobId, "12");
  EXPECT_EQ(jobs[0].documentName, "AB");
  EXPECT_TRUE(jobs[0].closed);
  EXPECT_EQ(ReadFile(jobs[1].dataFile), "job two");
  EXPECT_EQ(jobs[1].bytes, 7u);
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"ASGN", "ICTL INIT", "OPEN", "WRT", "WRT", "CLOS", "OPEN",
                                                       "WRT", "CLOS", "RELS"}));
  const std::string log = ReadFile(sim_->LogFile());
  // The line starts with the connection number and the request number: this is the fourth request
  // of connection 1. The command keeps its padding here, unlike in Commands(), and len is 6 for
  // "hello " with its trailing space.
  EXPECT_NE(log.find("1 4 WRT /     flag=80000000 word1=c0000000 lp=1 id=0000000a len=6 reply"), std::string::npos)
      << log;
  EXPECT_NE(log.find("1 10 RELS/    "), std::string::npos) << log;
}

// A printer told to keep only the count and digest of each job's data shows
// the digest of exactly the bytes it got, in order, while the job is open and
// once it is closed, and keeps no data file.
TEST_F(SimTest, WithDigestOnlyAJobKeepsTheCountAndDigestOfItsData) {
  // The options are filled in by hand because StartWith sets only the folder and the script.
  PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.jobData = PrinterSimulator::JobData::Digest;
  sim_ = std::make_unique<PrinterSimulator>(std::move(options));
  sim_->Start();
  auto sha256 = [](const std::vector<std::uint8_t>& data) {
    // The buffer has room for the longest digest OpenSSL knows; only the length it reports, 32
    // bytes for SHA-256, goes into the hex text.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr), 1);
    return ktr::ToHex(std::as_bytes(std::span<const unsigned char>(md, length)));
  };
  // Parts of several sizes, large ones among them, so that the writer takes
  // some together; every byte value occurs.
  std::vector<std::uint8_t> sent;
  Client c(Port());
  c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40)));
  c.Exchange(MakeRequest("OPEN", "    ", 0x01000000));
  for (std::size_t size : {std::size_t{11}, std::size_t{65000}, std::size_t{1}, std::size_t{300000}, std::size_t{4096}}) {
    std::vector<std::uint8_t> part(size);
    // The value depends on the position in the whole job, because sent grows only after the part
    // is filled. As 7 is odd, any 256 neighbouring positions give all 256 byte values, and a lost
    // or repeated part would change the digest.
    for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<std::uint8_t>((sent.size() + i) * 7 + size);
    sent.insert(sent.end(), part.begin(), part.end());
    c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, part));
  }
  // Asked for while the job is open, after 369108 bytes. Taking this digest must not end the
  // running one, as the job goes on below.
  auto jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].bytes, sent.size());
  EXPECT_EQ(jobs[0].digest, sha256(sent)) << "the digest of what came so far, the job still open";
  EXPECT_EQ(ReadFile(jobs[0].sumFile), std::to_string(sent.size()) + " " + sha256(sent) + "\n");
  EXPECT_TRUE(jobs[0].dataFile.empty());
  // The digest writer runs at the serving thread's priority: a serving
  // thread whose queue of parts is full waits for it.
  EXPECT_EQ(ktr::testing::ThreadsBelowCallersPriority(), 0);

  const std::vector<std::uint8_t> last = Bytes("the end");
  sent.insert(sent.end(), last.begin(), last.end());
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, last));
  c.Exchange(MakeRequest("CLOS", "    "));
  c.Exchange(MakeRequest("OPEN", "    ", 0x01000000));
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("hello world")));
  c.Exchange(MakeRequest("CLOS", "    "));
  jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // Covers all 369115 bytes, so the digest read in the middle has not disturbed the running
  // computation.
  EXPECT_EQ(jobs[0].digest, sha256(sent));
  EXPECT_EQ(ReadFile(jobs[0].sumFile), std::to_string(sent.size()) + " " + sha256(sent) + "\n");
  // The published form of SHA-256 for "hello world", written out so that this check does not rest
  // on the lambda above. It also shows that the second job started from a fresh digest.
  EXPECT_EQ(jobs[1].digest, "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(ReadFile(jobs[1].sumFile), "11 b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\n");
  EXPECT_EQ(jobs[1].sumFile.filename(), "2.sum");
  EXPECT_FALSE(std::filesystem::exists(ktr::SystemRoot() / "sim" / "1.dat"));
  EXPECT_FALSE(std::filesystem::exists(ktr::SystemRoot() / "sim" / "2.dat"));
}

// A job's data are in its file for whoever asks for the jobs after a WRT's
// reply, whatever their size; the exchange log file is current once a reply
// to anything but a WRT has come; requests that come together are answered
// in order; memory keeps the latest requests only, the file every one.
TEST_F(SimTest, DataAreInTheFileAsAnsweredAndMemoryKeepsTheLatestRequests) {
  PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim";
  options.keptRequests = 4;
  sim_ = std::make_unique<PrinterSimulator>(std::move(options));
  sim_->Start();
  Client c(Port());
  c.Exchange(MakeRequest("OPEN", "    ", 0x01000000));
  // Calls Jobs() on each read, not once: after a WRT reply, asking for the jobs is what guarantees
  // that the file holds the data.
  auto data = [&] { return ReadFile(sim_->Jobs().at(0).dataFile); };
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("first ")));
  EXPECT_EQ(data(), "first ");
  const std::string big(40000, 'x');
  c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes(big)));
  EXPECT_EQ(data(), "first " + big);
  // Two requests in one send.
  std::vector<std::uint8_t> both = MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("two"));
  const std::vector<std::uint8_t> clos = MakeRequest("CLOS", "    ");
  both.insert(both.end(), clos.begin(), clos.end());
  // The simulator may receive both requests in one read, so it has to keep what lies beyond the
  // first and answer it as a request of its own.
  c.Send(both);
  EXPECT_EQ(c.Read().Command(), "WRT ");
  EXPECT_EQ(c.Read().Command(), "CLOS");
  // Once the CLOS is answered the file is whole, for a reader of the file alone too.
  EXPECT_EQ(ReadFile(ktr::SystemRoot() / "sim" / "1.dat"), "first " + big + "two");
  auto lines = [&] {
    const std::string text = ReadFile(sim_->LogFile());
    return std::count(text.begin(), text.end(), '\n');
  };
  // OPEN, three WRTs and CLOS make five lines. The count is exact because the last reply belonged
  // to a CLOS and not to a WRT.
  EXPECT_EQ(lines(), 5) << ReadFile(sim_->LogFile());
  c.Exchange(MakeRequest("RELS", "    "));
  EXPECT_EQ(lines(), 6);
  // Waits on the number of requests ever received, which goes on to 6 although only four are kept
  // in memory.
  EXPECT_TRUE(sim_->WaitForRequests(6, std::chrono::seconds(60)));
  const std::vector<LoggedRequest> kept = sim_->Log();
  ASSERT_EQ(kept.size(), 4u);
  // Of requests 1 to 6 the latest four remain, so the oldest one kept is number 3, the WRT with
  // 40000 bytes.
  EXPECT_EQ(kept.front().number, 3u);
  EXPECT_EQ(sim_->Commands(), (std::vector<std::string>{"WRT", "WRT", "CLOS", "RELS"}));
  EXPECT_TRUE(sim_->Jobs().at(0).closed);
  // The limit on kept requests does not touch the jobs: the count still takes in the first write,
  // 6 + 40000 + 3 bytes.
  EXPECT_EQ(sim_->Jobs().at(0).bytes, 6u + big.size() + 3u);
}

TEST_F(SimTest, PaperOutIsReportedForItsRepliesAndStopsThePages) {
  StartWith("at WRT#2 paper-out for 2\n");
  Client c(Port());
  c.Exchange(MakeRequest("OPEN", "    "));
  const RawReply first = c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("a")));
  const RawReply out1 = c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("b")));
  // "for 2" counts replies of any kind, so this poll uses up the second one and the next poll
  // finds the printer ready again.
  const RawReply out2 = c.Exchange(MakeRequest("ICTL", "POLL", 0x80000000, 0, {0, 0, 0, 10}));
  const RawReply well = c.Exchange(MakeRequest("ICTL", "POLL", 0x80000000, 0, {0, 0, 0, 10}));

  struct Expect {
    const RawReply* reply;
    std::uint16_t code;
    std::uint32_t f, r1, r2, pages;
  };
  // The page count stays at 1 throughout: the write that met paper-out prints nothing, and its
  // page is not added when the condition ends.
  const Expect expects[] = {{&first, 0, 0, 0, 0, 1},
                            {&out1, 0x3A00, 0x20000000, 0x40000000, 0x04000000, 1},
                            {&out2, 0x3A00, 0x20000000, 0x40000000, 0x04000000, 1},
                            {&well, 0, 0, 0, 0, 1}};
  int n = 0;
  for (const Expect& e : expects) {
    ++n;
    const Items items = ReadItems(e.reply->Data());
    EXPECT_EQ(items.statusTag, 0x1002) << "reply " << n;
    EXPECT_EQ(items.statusCode, e.code) << "reply " << n;
    EXPECT_EQ(e.reply->Word(16), e.f) << "reply " << n;
    EXPECT_EQ(e.reply->Word(20), e.r1) << "reply " << n;
    EXPECT_EQ(e.reply->Word(24), e.r2) << "reply " << n;
    EXPECT_EQ(items.pages, e.pages) << "reply " << n;
  }
  EXPECT_EQ(ReadItems(out1.Data()).d0, 0x01);
}

TEST_F(SimTest, ConditionAtAPageKeepsThatPageFromBeingPrinted) {
  // At one page per write the third write would print page 3, so it is the one that meets the
  // condition. There is no "for", so the condition lasts until the poll, whose own reply already
  // shows status 0.
  StartWith("at page 3 paper-out\nat ICTL/POLL clear\n");
  Client c(Port());
  c.Exchange(MakeRequest("OPEN", "    "));
  std::vector<std::uint16_t> codes;
  std::vector<std::uint32_t> pages;
  for (int i = 0; i < 3; ++i) {
    const Items items = ReadItems(c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("p"))).Data());
    codes.push_back(items.statusCode);
    pages.push_back(items.pages);
  }
  const Items afterClear = ReadItems(c.Exchange(MakeRequest("ICTL", "POLL", 0x80000000, 0, {0, 0, 0, 30})).Data());
  const Items next = ReadItems(c.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("p"))).Data());
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, 0, 0x3A00}));
  EXPECT_EQ(pages, (std::vector<std::uint32_t>{1, 2, 2}));
  EXPECT_EQ(afterClear.statusCode, 0);
  // Page 3 is printed by the write after the clear, and the trigger does not hold it back a second
  // time.
  EXPECT_EQ(next.pages, 3u);
}

TEST_F(SimTest, ListensOnIPv6Too) {
  PrinterSimulator::Options options;
  options.folder = ktr::SystemRoot() / "sim6";
  options.address = "::1";
  sim_ = std::make_unique<PrinterSimulator>(std::move(options));
  // Only a std::system_error from Start counts as a machine without IPv6 loopback and skips the
  // test; a failure after that is a real one.
  try {
    sim_->Start();
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  Client c(Port(), "::1");
  const RawReply r = c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40)));
  ASSERT_EQ(r.Data().size(), 84u);
  EXPECT_EQ(BE32(r.Data().data() + 8), 0u) << "no IPv4 address to report";
}

TEST_F(SimTest, NamedConditionsAndRawStatusUntilCleared) {
  Script script;
  script.At(AtRequest(1), CoverOpen());
  script.At(AtRequest(2), FormChange());
  script.At(AtRequest(3), Offline());
  // Built by hand because the named conditions all use the short status form. The final true
  // selects the long form, which carries all four detail bytes.
  Fault raw;
  raw.status = StatusItem{0x1004, 0x15A9, {0x07, 0x20, 0x01, 0x02}, true};
  raw.flags = FlagWords{0x01000000, 0, 0};
  script.At(AtRequest(4), raw);
  // Request 5 has no entry on purpose: it must repeat the raw status of request 4, which lasts
  // until this clear. Each condition before that replaces the earlier one without a clear between
  // them.
  script.At(AtRequest(6), MakeFault(Action::Clear));
  StartWith(script);
  Client c(Port());
  struct Expect {
    std::uint16_t tag, code;
    std::uint8_t d0;
    std::uint32_t r2;
  };
  const Expect expects[] = {{0x1002, 0x0403, 0x90, 0x04000000}, {0x1002, 0x3B06, 0x0D, 0x01000000},
                            {0x1002, 0x0500, 0x00, 0x04000000}, {0x1004, 0x15A9, 0x07, 0},
                            {0x1004, 0x15A9, 0x07, 0},          {0x1002, 0x0000, 0x00, 0}};
  for (std::size_t i = 0; i < std::size(expects); ++i) {
    const RawReply r = c.Exchange(MakeRequest("ICTL", "POLL", 0x80000000, 0, {0, 0, 0, 30}));
    const auto data = r.Data();
    // ReadItems cannot be used here, since it expects the short form and the fourth and fifth
    // replies are long.
    ASSERT_GE(data.size(), 9u) << i;
    EXPECT_EQ(BE16(data.data()), expects[i].tag) << i;
    EXPECT_EQ(BE16(data.data() + 4), expects[i].code) << i;
    EXPECT_EQ(data[6], expects[i].d0) << i;
    EXPECT_EQ(r.Word(24), expects[i].r2) << i;
    // In the long form byte 8 gives the two further detail bytes, which follow at 9 and 10; the
    // first two stay at 6 and 7 as in the short form.
    if (i == 3) {
      EXPECT_EQ(data[8], 2) << "long form";
      EXPECT_EQ(data[9], 0x01);
      EXPECT_EQ(data[10], 0x02);
      EXPECT_EQ(r.Word(16), 0x01000000u);
    }
  }
}

TEST_F(SimTest, DroppedConnectionAtTheNthRequestThenANewConnectionWorks) {
  StartWith("at 3 drop\n");
  {
    Client c(Port());
    EXPECT_FALSE(c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40))).closed);
    EXPECT_FALSE(c.Exchange(MakeRequest("ICTL", "INIT")).closed);
    // Sent without Exchange, because the expected answer is an end of file and not a reply.
    c.Send(MakeRequest("OPEN", "    "));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  Client again(Port());
  const RawReply r = again.Exchange(MakeRequest("OPEN", "    "));
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.Command(), "OPEN");
  const auto log = sim_->Log();
  // The dropped request is logged like the others, so the OPEN on the new connection is the fourth
  // entry.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].outcome, "drop");
  EXPECT_EQ(log[2].connection, 1u);
  EXPECT_EQ(log[3].connection, 2u);
  EXPECT_EQ(log[3].number, 4u) << "requests are counted over all connections";
  EXPECT_EQ(sim_->Connections(), 2u);
}

TEST_F(SimTest, SilenceLeavesARequestUnansweredOnAnOpenConnection) {
  StartWith("at ASGN silence\n");
  Client c(Port());
  c.Send(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40)));
  // Sent without reading in between: waiting for a reply to ASGN would run into the 10-second
  // bound of the client and record a failure.
  c.Send(MakeRequest("RELS", "    "));
  // The first reply on the connection is the one to RELS: nothing was sent for ASGN.
  const RawReply r = c.Read();
  ASSERT_FALSE(r.closed);
  EXPECT_EQ(r.Command(), "RELS");
  EXPECT_EQ(sim_->Log()[0].outcome, "silence");
}

TEST_F(SimTest, ReplyShapeFaults) {
  struct Case {
    const char* script;
    const char* outcome;
  };
  // bad length: the header says what the script says, the data part is the real one
  {
    StartWith("at 1 bad-length 5000\n");
    Client c(Port());
    c.Send(MakeRequest("ICTL", "INIT"));
    // Read() would believe the 5000 and wait for bytes that never come, so the header and the true
    // 29 data bytes are fetched by their known sizes.
    const auto header = c.ReadBytes(64);
    ASSERT_EQ(header.size(), 64u);
    EXPECT_EQ(BE32(header.data() + 60), 5000u);
    EXPECT_EQ(BE32(header.data()), 64u + 29u) << "the total length stays the true one";
    EXPECT_EQ(c.ReadBytes(29).size(), 29u);
    EXPECT_EQ(sim_->Log()[0].outcome, "reply bad-length 5000");
  }
  // truncate: 30 bytes, then the connection closes
  {
    StartWith("at 1 truncate 30\n");
    Client c(Port());
    c.Send(MakeRequest("ICTL", "INIT"));
    EXPECT_EQ(c.ReadBytes(30).size(), 30u);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // partial: 30 bytes, then nothing more of that reply; the next reply follows them
  {
    StartWith("at 1 partial 30\n");
    Client c(Port());
    c.Send(MakeRequest("ICTL", "INIT"));
    const auto first = c.ReadBytes(30);
    ASSERT_EQ(first.size(), 30u);
    // Bytes 8 to 15 hold the command and the subcommand, and lie well within the 30 that were
    // sent.
    EXPECT_EQ(std::string(first.begin() + 8, first.begin() + 16), "ICTLINIT");
    c.Send(MakeRequest("CLOS", "    "));
    // The client has taken exactly 30 bytes, so this header is read from its start. Any further
    // byte of the broken reply would shift it and spoil the command.
    const RawReply next = c.Read();
    EXPECT_EQ(next.Command(), "CLOS");
  }
}

TEST_F(SimTest, DelayedReplyComesAfterItsDelay) {
  StartWith("at 2 delay 200\n");
  Client c(Port());
  c.Exchange(MakeRequest("ICTL", "INIT"));
  // Taken after the first, undelayed exchange. Only a lower bound is checked, as a busy machine
  // may add any amount to the 200 ms.
  const auto start = std::chrono::steady_clock::now();
  const RawReply r = c.Exchange(MakeRequest("ICTL", "TERM"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.SubCommand(), "TERM");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(sim_->Log()[1].outcome, "reply delay 200");
}

// A held reply goes only when the test lets it go: nothing reaches the host
// before, the reply whole after.
TEST_F(SimTest, HeldReplyWaitsForItsRelease) {
  StartWith("at 2 hold\n");
  Client c(Port());
  c.Exchange(MakeRequest("ICTL", "INIT"));
  c.Send(MakeRequest("ICTL", "TERM"));
  // No reply can tell the test that the request has arrived, so it waits on the simulator's count;
  // the request is logged while its reply is still held.
  ASSERT_TRUE(sim_->WaitForRequests(2, std::chrono::seconds(60)));
  EXPECT_EQ(sim_->Log()[1].outcome, "reply held");
  // A timeout of 0 only asks whether something is already there, so the check itself costs no
  // waiting.
  EXPECT_FALSE(WaitReadable(c.Fd(), 0));
  sim_->ReleaseHeld();
  EXPECT_EQ(c.Read().SubCommand(), "TERM");
}

TEST_F(SimTest, QueryReplyCarriesFontListAndItem0104) {
  StartWith("fonts 2\nitem-0104 1\n");
  Client c(Port());
  const auto data = c.Exchange(MakeRequest("ICTL", "QURY", 0x80000000, 0, {0, 2, 8, 0x50, 1, 4, 0, 0})).Data();
  // Status 9, counters 20, font list 8 plus two entries of 20, and 10 for item 0104: 87 bytes. The
  // font list therefore starts at 29 and the last item at 77.
  ASSERT_EQ(data.size(), 9u + 20u + 8u + 40u + 10u);
  const std::uint8_t* fonts = data.data() + 29;
  EXPECT_EQ(BE16(fonts), 0x0850);
  EXPECT_EQ(BE16(fonts + 6), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fonts + 8)), "SIMFONT1");
  const std::uint8_t* item = fonts + 48;
  EXPECT_EQ(BE16(item), 0x0104);
  EXPECT_EQ(BE16(item + 4), 1);
  EXPECT_EQ(BE32(item + 6), 1u);
}

TEST_F(SimTest, NamedFontsAreTheListAndLoadDataAreKept) {
  StartWith("font MINCHO.TTF 0\nfont GOTHIC.TTE 1\n");
  Client c(Port());
  const auto data = c.Exchange(MakeRequest("ICTL", "QURY", 0x80000000, 0, {0, 2, 8, 0x50, 1, 4, 0, 0})).Data();
  ASSERT_GE(data.size(), 29u + 48u);
  const std::uint8_t* fonts = data.data() + 29;
  EXPECT_EQ(BE16(fonts + 6), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fonts + 8)), "MINCHO.TTF");
  // Each 20-byte entry has its number from the script at byte 17, behind the name. The second
  // entry begins at 28, which is 8 plus 20.
  EXPECT_EQ(fonts[8 + 17], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fonts + 28)), "GOTHIC.TTE");
  EXPECT_EQ(fonts[28 + 17], 1);
  c.Exchange(MakeRequest("LOAD", "CGDT", 0x80000000, 0x80200000, Bytes("first")));
  c.Exchange(MakeRequest("LOAD", "CGDT", 0x80000000, 0x40200000, Bytes("last")));
  // Each LOAD is kept as an entry of its own with its word1; the parts are not joined as the
  // writes of a job are.
  const auto loads = sim_->Loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].subCommand, "CGDT");
  EXPECT_EQ(loads[0].word1, 0x80200000u);
  EXPECT_EQ(std::string(loads[0].data.begin(), loads[0].data.end()), "first");
  EXPECT_EQ(loads[1].word1, 0x40200000u);
  EXPECT_EQ(std::string(loads[1].data.begin(), loads[1].data.end()), "last");
  // The name has 21 characters, more than a whole entry, and is refused instead of being cut
  // short.
  EXPECT_THROW(ParseScript("font ABCDEFGHIJKLMNOPQ.TTF 0\n"), std::invalid_argument);
}

TEST_F(SimTest, ConcurrentConnectionsKeepTheirOwnJobs) {
  StartWith(Script{});
  Client a(Port());
  Client b(Port());
  // Each OPEN is answered before the next is sent, which fixes the order of the jobs: the first
  // belongs to a. The writes then come in the opposite order, so data filed by time of arrival
  // would land in the wrong job.
  a.Exchange(MakeRequest("OPEN", "    ", 0, 0, {}, "00000001"));
  b.Exchange(MakeRequest("OPEN", "    ", 0, 0, {}, "00000002"));
  b.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("from b")));
  a.Exchange(MakeRequest("WRT ", "    ", 0x80000000, 0xC0000000, Bytes("from a")));
  a.Exchange(MakeRequest("CLOS", "    "));
  b.Exchange(MakeRequest("CLOS", "    "));
  const auto jobs = sim_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].requestId, "00000001");
  EXPECT_EQ(ReadFile(jobs[0].dataFile), "from a");
  EXPECT_EQ(ReadFile(jobs[1].dataFile), "from b");
}

TEST_F(SimTest, MalformedRequestsCloseTheConnection) {
  StartWith(Script{});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* outcome;
  };
  auto shortTotal = MakeRequest("ICTL", "INIT");
  // Byte 3 is the low byte of the total length, whose upper bytes are already 0 for a total of 64,
  // so the header now announces 10.
  shortTotal[3] = 10;
  auto disagreeing = MakeRequest("WRT ", "    ", 0, 0, Bytes("abcd"));
  // Byte 63 is the low byte of the data length. A data length of 9 would need a total of 73, but
  // the header still says 68.
  disagreeing[63] = 9;  // data length 9, total 68
  const Case cases[] = {{"total below a header", shortTotal, "bad-request: total length 10"},
                        {"lengths disagree", disagreeing, "bad-request: data length differs from the total"}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    Client client(Port());
    client.Send(c.bytes);
    EXPECT_TRUE(client.ClosedByPeer()) << c.name;
    // The client may see the connection close before the request is in the log, so the test waits
    // for the count. It goes on over both cases because they share one simulator.
    ASSERT_TRUE(sim_->WaitForRequests(++n, std::chrono::seconds(10)));
    EXPECT_EQ(sim_->Log().back().outcome, c.outcome) << c.name;
  }
}

TEST(SimProgram, ListensReportsItsPortAndStopsOnTerm) {
  const auto root = ktr::SystemRoot();
  const auto portFile = root / "port.txt";
  const auto scriptFile = root / "printer.txt";
  std::ofstream(scriptFile) << "model PROGSIM\nprinter-type 0x91\n";
  const std::string program = (ktr::testing::BinDir() / "ktrprtsim").string();
  const std::string folder = (root / "simfiles").string();
  const std::string portArg = portFile.string();
  const std::string scriptArg = scriptFile.string();
  // posix_spawn takes pointers to non-const char, hence the casts. The strings they point into are
  // named locals so that they live until the call, and the null pointer ends the list.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--folder"),
                             const_cast<char*>(folder.c_str()),  const_cast<char*>("--port-file"),
                             const_cast<char*>(portArg.c_str()), const_cast<char*>("--script"),
                             const_cast<char*>(scriptArg.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  std::uint16_t port = 0;
  // The program chooses its port and reports it through this file. While the file is absent or
  // empty the read fails, port stays 0 and the wait goes on.
  ktr::testing::WaitUntil([&] {
    std::ifstream in(portFile);
    return static_cast<bool>(in >> port);
  });
  ASSERT_NE(port, 0) << "no port reported";
  {
    Client c(port);
    const RawReply r = c.Exchange(MakeRequest("ASGN", "    ", 0x80000000, 0, std::vector<std::uint8_t>(40)));
    ASSERT_EQ(r.Data().size(), 84u);
    EXPECT_EQ(r.Data()[7], 0x91);
  }
  // The client went out of scope above, so the program is told to stop with no connection open
  // from this test.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells an orderly exit from death by the signal, which is what SIGTERM does to a program that
  // does not handle it. The exit status has a meaning only in the first case.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read once waitpid has returned, when the process has ended and can write nothing more to the
  // log.
  EXPECT_NE(ReadFile(std::filesystem::path(folder) / "exchange.log").find("ASGN"), std::string::npos);
}

}  // namespace
}  // namespace ktr::sim
