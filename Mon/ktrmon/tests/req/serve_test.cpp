// The printer's character-pattern and resource requests answered from the
// stand-in service: the LOAD requests as the printer gets them, the
// sessions opened and ended, and the service's failures with their events
// and operator messages.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/req/req_load.h"
#include "engine/req/req_serve.h"

namespace ktr::j::reqtest {
namespace {

using namespace ktr::j::req;

// The J conversation as far as a request needs it: each LOAD laid into the
// bytes the printer would get, the operator answering as told.
class Host : public ReqServeHost {
 public:
  // The arguments pass through LoadRequest, so a test compares complete request bytes rather than
  // the parameters. The last flag is not an argument of LoadRequest and is kept in lasts, index
  // for index with loads. The result is 1 for every LOAD, so no test here sees a send fail.
  std::uint32_t SendLoad(std::uint32_t subKind, std::span<const std::uint8_t> data, std::uint8_t position,
                         bool last) override {
    loads.push_back(LoadRequest(subKind, position, data));
    lasts.push_back(last);
    return 1;
  }
  // The message is recorded before the answer runs, so a test can check it whatever the answer
  // does. With no answer set the result is 0, which ends the request with 0 in the test of the
  // stopped service.
  int ConversePoll(const ServeMessage& m) override {
    messages.push_back(m);
    return answer ? answer(m) : 0;
  }
  // Handed out by reference: the code under test changes the same mode that a test's answer sets,
  // as when 8 turns into 3.
  DWORD& RecoveryMode() override { return mode; }
  // This and the other fixed answers below keep socket errors, release delays and the continuous
  // rule out of play, so the failures come from the service or the entry.
  bool SockError() override { return false; }
  void AddErrFlags(DWORD f) override { errFlags |= f; }
  void LinkCleanup() override { ++cleanups; }
  bool ReleaseDelay() override { return false; }
  bool ContinuousRuleApplies() override { return false; }
  std::uint32_t ContinuousRuleResult() override { return 0; }
  void Event(DWORD id, std::span<const std::uint8_t, kServeEventDataSize> d) override {
    // The explicit length 4 keeps zero bytes in the tag and stops the copy there, since the event
    // data need not end in a zero.
    events.push_back({id, std::string(reinterpret_cast<const char*>(d.data()), 4)});
  }

  std::vector<std::vector<std::uint8_t>> loads;
  std::vector<bool> lasts;
  std::vector<ServeMessage> messages;
  std::vector<std::pair<DWORD, std::string>> events;
  // Empty unless a test sets it; calling an empty std::function throws, hence the check in
  // ConversePoll.
  std::function<int(const ServeMessage&)> answer;
  DWORD mode = 0, errFlags = 0;
  int cleanups = 0;
};

class ServeTest : public ServiceTest {
 protected:
  // Puts the count, high byte first, before the entries. The bytes and buffers belong to the
  // fixture, so they outlive the returned request; the next call overwrites item_.
  ServeRequest Request(const std::vector<std::uint8_t>& entries, std::uint16_t count) {
    item_ = {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    item_.insert(item_.end(), entries.begin(), entries.end());
    ServeRequest r;
    // The length counts four bytes more than Item holds: two 6-byte entries make 2 + 12 = 14 bytes
    // and a length of 18.
    r.ItemLength = static_cast<std::uint16_t>(item_.size() + 4);
    r.EntryCount = count;
    r.Item = item_;
    r.OutBuf = out_;
    r.RowBuf = row_;
    r.DeviceNo = 26;
    return r;
  }
  // Both sessions last for the whole test, so a second request meets the state the first one left.
  ReqSession cg_, resource_;
  Host host_;
  std::vector<std::uint8_t> item_, out_ = std::vector<std::uint8_t>(kOutBufSize),
                                   row_ = std::vector<std::uint8_t>(kRowBufSize);
};

TEST_F(ServeTest, APatternRequestThatFitsOneBufferIsOneLoadWithPosition0xC0) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  // B0A2 is asked for before B0A1, so the expected data show that patterns follow the order of the
  // request, not of the codes.
  const std::vector<std::uint8_t> entries = {0, 0, 0x00, 0x11, 0xB0, 0xA2, 0, 0, 0x00, 0x11, 0xB0, 0xA1};
  EXPECT_EQ(ServeCgRequest(cg_, Request(entries, 2), host_), 1u);
  ASSERT_EQ(host_.loads.size(), 1u);
  EXPECT_EQ(host_.lasts, std::vector<bool>{true});
  const std::vector<std::uint8_t>& load = host_.loads[0];
  // Each pattern takes 6 + 128 = 134 bytes, so the data are 2 + 268 = 270 (0x10E, the header's
  // last four bytes) and the whole LOAD is 334 (0x14E, its first four).
  ASSERT_EQ(load.size(), 64u + 2 + 2 * 134);
  const std::uint8_t header[64] = {
      0x00, 0x00, 0x01, 0x4E, 0, 0, 0, 0, 'L', 'O', 'A', 'D', 'C', 'G', 'D', 'T',  //
      0x80, 0x00, 0x00, 0x00, 0xC0, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,      //
      0x00, 0x00, 0x00, 0x01, '0', '0', '0', '0', '0', '0', '1', 'a', 0, 0, 0, 0,  //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x0E};
  EXPECT_EQ(std::memcmp(load.data(), header, 64), 0);
  std::vector<std::uint8_t> data = {0x00, 0x02, 0xC0, 0, 0x00, 0x11, 0xB0, 0xA2};
  const auto a2 = Pattern(0xB0, 0xA2, 128), a1 = Pattern(0xB0, 0xA1, 128);
  data.insert(data.end(), a2.begin(), a2.end());
  data.insert(data.end(), {0xC0, 0, 0x00, 0x11, 0xB0, 0xA1});
  data.insert(data.end(), a1.begin(), a1.end());
  EXPECT_EQ(std::vector<std::uint8_t>(load.begin() + 64, load.end()), data);
  // The session stays for the job's next request, cleared.
  EXPECT_EQ(cg_.ConnState, 3);
  EXPECT_EQ(cg_.ErrClass, 0);
  EXPECT_EQ(CountStarting(Requests(), "DISCON"), 0);
}

TEST_F(ServeTest, ZeroResourcesGiveDevconAndDisconOnlyAndEndAnOpenPatternSession) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  ASSERT_EQ(ServeCgRequest(cg_, Request({0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1), host_), 1u);
  // Drops the pattern LOAD, so that the check for no loads speaks of the resource request alone.
  host_.loads.clear();
  EXPECT_EQ(ServeResourceRequest(resource_, cg_, Request({}, 0), host_), 1u);
  EXPECT_TRUE(host_.loads.empty());
  EXPECT_EQ(cg_.ConnState, 0);
  EXPECT_EQ(resource_.ConnState, 0);
  std::vector<std::string> r;
  for (const std::string& l : Requests()) {
    // NXTDWN requests are left out, so the order checked below does not depend on how many the
    // download took.
    if (l.rfind("NXTDWN", 0) != 0) r.push_back(l);
  }
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].substr(0, 6), "DEVCON");
  EXPECT_EQ(r[1].substr(0, 6), "RSCREQ");
  EXPECT_EQ(r[2].substr(0, 6), "DISCON");  // the pattern session, first
  EXPECT_EQ(r[3].substr(0, 6), "DEVCON");
  EXPECT_EQ(r[4].substr(0, 6), "DISCON");
}

TEST_F(ServeTest, AResourceIsLoadedAsOvrdAndItsSessionEnded) {
  std::vector<std::uint8_t> file(21, 0x11);
  file.resize(21 + 100, 0x22);
  WriteServed("res/FORM01%20%20", file);
  // The eight bytes are FORM01 and two blanks in EBCDIC; the blanks appear as %20 in the served
  // file's name.
  EXPECT_EQ(ServeResourceRequest(resource_, cg_, Request({0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40}, 1), host_),
            1u);
  ASSERT_EQ(host_.loads.size(), 1u);
  const auto& load = host_.loads[0];
  EXPECT_EQ(std::string(load.begin() + 8, load.begin() + 16), "LOADOVRD");
  EXPECT_EQ(load[20], 0xC0);  // one LOAD: first and last
  EXPECT_EQ(load[21], 0x80);
  // The 100 bytes after the file's first 21 are counted in full, which makes 213 bytes with what
  // precedes them.
  EXPECT_EQ(load.size(), 64u + 2 + 47 + 100);
  EXPECT_EQ(resource_.ConnState, 0);
  EXPECT_EQ(Requests().back().substr(0, 6), "DISCON");
}

TEST_F(ServeTest, AFailingDisconTurnsASuccessfulResourceRequestIntoZero) {
  // Just the closing request is made to fail, so the 0 below comes from ending the session.
  Set("Status.DISCON", "4");
  std::vector<std::uint8_t> file(30, 0x33);
  WriteServed("res/FORM01%20%20", file);
  EXPECT_EQ(ServeResourceRequest(resource_, cg_, Request({0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40}, 1), host_),
            0u);
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0], (std::pair<DWORD, std::string>{kEvent420, "RQCL"}));
  // A failure at the close is reported as an event and is not put to the operator.
  EXPECT_TRUE(host_.messages.empty());
}

TEST_F(ServeTest, TheServiceDownIsMessage6050AndTheOperatorsStopEndsTheJob) {
  ASSERT_EQ(RunServiceTool({"stop", "ktrreq"}), 0u);
  EXPECT_EQ(ServeCgRequest(cg_, Request({0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1), host_), 0u);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].Number, 6050u);
  EXPECT_EQ(host_.events[0], (std::pair<DWORD, std::string>{kEvent410, "RQOP"}));
  EXPECT_EQ(host_.errFlags & 1, 1u);
  EXPECT_EQ(host_.cleanups, 1);
  EXPECT_TRUE(host_.loads.empty());
}

TEST_F(ServeTest, TheOperatorsContinueAfter6030RepeatsTheFailedDownload) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  Set("Status.RSCREQ", "5");
  host_.answer = [&](const ServeMessage& m) {
    EXPECT_EQ(m.Number, 6030u);
    EXPECT_TRUE(m.DownloadFailed);
    // Cleared before the answer returns, or the repeated RSCREQ would be refused again.
    Set("Status.RSCREQ", "0");
    host_.mode = 8;  // becomes 3: try again
    return 1;
  };
  EXPECT_EQ(ServeCgRequest(cg_, Request({0, 0, 0x00, 0x11, 0xB0, 0xA1}, 1), host_), 1u);
  EXPECT_EQ(host_.mode, 3u);
  EXPECT_EQ(host_.events[0], (std::pair<DWORD, std::string>{kEvent410, "RQCG"}));
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ"), 2);
  // One DEVCON against two RSCREQ: the repeat runs on the session already open.
  EXPECT_EQ(CountStarting(Requests(), "DEVCON"), 1);
  ASSERT_EQ(host_.loads.size(), 1u);
}

TEST_F(ServeTest, ARefusedEntryIsMessage6031WithItsStepAndCode) {
  host_.answer = [](const ServeMessage&) { return 0; };
  // The entry's first four bytes are zero here, where the accepted ones have 0x11 in the fourth.
  // B0A1 has its top bit set, so widening it as a signed number gives ffffb0a1, and the zero bytes
  // give the 0 after the dash.
  EXPECT_EQ(ServeCgRequest(cg_, Request({0, 0, 0x00, 0x00, 0xB0, 0xA1}, 1), host_), 0u);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].Number, 6031u);
  // The step as a signed 16-bit number, the code the entry's first four bytes.
  EXPECT_EQ(host_.messages[0].Detail, "ffffb0a1-0");
}

}  // namespace
}  // namespace ktr::j::reqtest
