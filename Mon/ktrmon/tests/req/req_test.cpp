// The client of the local resource service: the requests it writes, byte for
// byte, and the sessions it holds with the stand-in service "ktrreq" (under
// the service control, in the test's root): rows and resources pumped into
// output blocks, every failure with its class, step and code, the look-up of
// the service and its fallback port, and the peer's account.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include <cstring>

#include "engine/req/req_session.h"
#include "platform/base/sha1.h"
#include "platform/ipc/tcp_peer.h"

namespace ktr::j::reqtest {
namespace {

using namespace ktr::j::req;

std::string Hex(std::span<const std::uint8_t> b) { return ktr::ToHex(std::as_bytes(b)); }

TEST(ReqWireTest, RequestsAsTheClientWritesThem) {
  std::array<std::uint8_t, kSendBufSize> buf;
  // The buffer starts non-zero, so the zeros expected below prove that the builder writes its
  // padding itself.
  buf.fill(0xEE);
  ASSERT_EQ(BuildDevCon(buf, 26), kDevConSize);
  // The first two bytes hold the length without the first four: 64 bytes in all, 64 - 4 = 60 =
  // 0x3c. The name's length, 13 = 0x0d, stands before a 48-byte field: 13 bytes of name and 35
  // zeros.
  EXPECT_EQ(Hex(std::span(buf).first(kDevConSize)), "003c0101" "00000060" "00000002" "0000000d"
                                                     "4b5452303030303030303032" "36" + std::string(2 * 35, '0'));

  std::array<std::uint8_t, 8> name;
  std::uint32_t size = 0;
  // The name is eight characters without a terminator, so the string is built from the array's two
  // ends. The size is the bytes of one pattern, without the 4-byte prefix it has in a served row.
  ASSERT_TRUE(PatternName(0x00, 0x11, name, size));
  EXPECT_EQ(std::string(name.begin(), name.end()), "XXXXA130");
  EXPECT_EQ(size, 128u);
  buf.fill(0xEE);
  ASSERT_EQ(BuildRscReq(buf, 0x00c0ffee, kKindRange, name, {0xB0, 0xA1, 0xB0, 0xFE}), kRscReqSize);
  // Again the length leaves out four bytes: 92 - 4 = 88 = 0x58. The 8-byte name is padded to 48, a
  // text of 10 bytes is padded to 16, and the four range bytes close the message at offset 88.
  EXPECT_EQ(Hex(std::span(buf).first(kRscReqSize)),
            "00580101" "0000002e" "00c0ffee" "00000001" "00000008" "5858585841313330" + std::string(80, '0') +
                "0000000a" "313937302f30312f3031" + std::string(12, '0') + "b0a1b0fe");

  const std::vector<std::uint8_t> form = {'F', 'O', 'R', 'M', '0', '1', ' ', ' '};
  ASSERT_EQ(BuildRscReq(buf, 7, kKindResource, form, {0, 0, 0, 0}), kRscReqSize);
  // Offsets 8 to 27 hold the handle, the kind, the name's length and the name. The blanks belong
  // to the name and count in its length of 8.
  EXPECT_EQ(Hex(std::span(buf).subspan(8, 20)), "000000070000000200000008464f524d30312020");
  // A resource has no range of rows, so the caller passes zeros and they stand where a pattern
  // request has its range.
  EXPECT_EQ(Hex(std::span(buf).subspan(88, 4)), "00000000");

  ASSERT_EQ(BuildShort(buf, ReqCode::DISCON, 0x00c0ffee), kShortSize);
  // A short message is 12 bytes with a length of 8. Only the code and the handle differ between
  // the three requests; the literal is split at an odd place but joins to whole bytes.
  EXPECT_EQ(Hex(std::span(buf).first(kShortSize)), "00080101000000220" "0c0ffee");
  ASSERT_EQ(BuildShort(buf, ReqCode::NXTDWN, 0x01020304), kShortSize);
  EXPECT_EQ(Hex(std::span(buf).first(kShortSize)), "000801010000004001020304");
  ASSERT_EQ(BuildShort(buf, ReqCode::RSCDWN, 0), kShortSize);
  EXPECT_EQ(Hex(std::span(buf).first(kShortSize)), "00080101000000" "2f00000000");
}

TEST(ReqWireTest, PatternNamesOfFontAndSizeCodes) {
  struct Case {
    std::uint8_t font, size;
    const char* name;
    std::uint32_t bytes;
  };
  // Size code 0x11 gives names ending in 30 and 128 bytes, while 0x01 and 0x00 both give 24 and 72
  // bytes. Setting bit 0x08 of the font code turns the A into a B, as 0x22 and 0x2A show.
  const Case cases[] = {{0x00, 0x11, "XXXXA130", 128}, {0x20, 0x01, "XXXXA224", 72}, {0x22, 0x00, "XXXXA624", 72},
                        {0x08, 0x11, "XXXXB130", 128}, {0x2A, 0x01, "XXXXB624", 72}, {0x21, 0x11, "XXXXA430", 128}};
  for (const Case& c : cases) {
    std::array<std::uint8_t, 8> name;
    std::uint32_t bytes = 0;
    ASSERT_TRUE(PatternName(c.font, c.size, name, bytes)) << int(c.font);
    EXPECT_EQ(std::string(name.begin(), name.end()), c.name);
    EXPECT_EQ(bytes, c.bytes);
  }
  std::array<std::uint8_t, 8> name;
  std::uint32_t bytes = 0;
  // Either code alone can make the name fail: first an unknown font with a known size, then a
  // known font with an unknown size.
  EXPECT_FALSE(PatternName(0x05, 0x11, name, bytes));
  EXPECT_FALSE(PatternName(0x00, 0x12, name, bytes));
}

// The entry as the printer lists it: flags 0, 0, font, size, row, column.
std::array<std::uint8_t, 6> Entry(std::uint8_t font, std::uint8_t size, std::uint8_t row, std::uint8_t column,
                                  std::uint8_t flags = 0) {
  return {flags, 0, font, size, row, column};
}

// One session whose list and buffers are members of the fixture, so they last as long as the
// session uses them. A test fills the session through one of the two helpers before it connects,
// because the connect already checks the output capacity.
class ReqClientTest : public ServiceTest {
 protected:
  // A session as the printer's character-pattern request sets it up.
  void CgSession(const std::vector<std::array<std::uint8_t, 6>>& entries, std::uint32_t outCap = 4096) {
    list_.clear();
    for (const auto& e : entries) list_.insert(list_.end(), e.begin(), e.end());
    s_.DeviceNo = 26;
    s_.EntryCount = static_cast<std::uint16_t>(entries.size());
    // The length includes the two count bytes that precede the entries in the printer's list,
    // although list_ itself leaves them out: four entries give 2 + 24 = 26.
    s_.ListLength = static_cast<std::uint32_t>(2 + list_.size());
    // The session refers to list_ and marks served entries in it. The list must therefore be
    // filled first, and set here again whenever it is rebuilt, since the vector may have moved its
    // bytes.
    s_.EntryList = list_;
    s_.OutCap = outCap;
    s_.OutBuf = out_;
    s_.RowBuf = row_;
  }
  // Takes the name as the printer sends it, in EBCDIC. Neither a list length nor a row buffer is
  // set here, unlike for patterns.
  void ResourceSession(const std::vector<std::uint8_t>& ebcdicName, std::uint16_t count, std::uint32_t outCap = 4480) {
    list_ = ebcdicName;
    s_.DeviceNo = 26;
    s_.EntryCount = count;
    s_.EntryList = list_;
    s_.OutCap = outCap;
    s_.OutBuf = out_;
  }
  // The code is cut to 16 bits to fit the array; compare s_.ErrCode itself where a code may be
  // larger.
  std::array<std::uint16_t, 3> Error() const { return {s_.ErrClass, s_.ErrStep, static_cast<std::uint16_t>(s_.ErrCode)}; }

  ReqSession s_;
  std::vector<std::uint8_t> list_;
  // The vector has the full buffer size whatever capacity a test chooses; OutCap alone sets the
  // limit the pump must keep.
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kOutBufSize);
  std::vector<std::uint8_t> row_ = std::vector<std::uint8_t>(kRowBufSize);
};

TEST_F(ReqClientTest, ARowIsFetchedOnceForAllItsEntries) {
  Set("BlockSize", "4000");  // a row of 94 x 132 bytes comes in four blocks
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  WriteServed("cg/XXXXA130_b1a1b1fe", Row(0xB1, 128));
  // The entry of row 0xB1 stands between entries of row 0xB0 on purpose: a client that fetched in
  // plain list order would have to ask for 0xB0 twice.
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1), Entry(0x00, 0x11, 0xB1, 0xC3), Entry(0x00, 0x11, 0xB0, 0xFE),
             Entry(0x00, 0x11, 0xB0, 0xA5)});
  ASSERT_EQ(ReqConnect(s_), 0) << s_.ErrClass << "/" << s_.ErrStep;
  EXPECT_EQ(s_.ConnState, 3);
  // The handle comes from the service's answer to DEVCON, and the later requests must carry it, as
  // the log lines below show.
  EXPECT_EQ(s_.DeviceHandle, 0x00c0ffeeu);
  ASSERT_EQ(ReqPumpCg(s_), 0) << s_.ErrClass << "/" << s_.ErrStep << "/" << s_.ErrCode;

  // The count, then the entries of the first row in list order, then the other row's.
  std::vector<std::uint8_t> want = {0x00, 0x04};
  for (auto [row, column] : {std::pair{0xB0, 0xA1}, {0xB0, 0xFE}, {0xB0, 0xA5}, {0xB1, 0xC3}}) {
    // An entry goes out with flags 0xC0, whereas in the caller's list only bit 0x80 is checked as
    // the mark for served.
    const auto e = Entry(0x00, 0x11, static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column), 0xC0);
    want.insert(want.end(), e.begin(), e.end());
    const auto p = Pattern(static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column), 128);
    want.insert(want.end(), p.begin(), p.end());
  }
  EXPECT_EQ(Hex(OutBytes(s_)), Hex(want));
  // Every entry of the list is marked served.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list_[i * 6] & 0x80, 0x80);

  const auto r = Requests();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0], "DEVCON\tKTR0000000026\t0");
  EXPECT_EQ(CountStarting(r, "RSCREQ\t1\tXXXXA130\tb0a1b0fe\t00c0ffee\t0"), 1);
  EXPECT_EQ(CountStarting(r, "RSCREQ\t1\tXXXXA130\tb1a1b1fe\t00c0ffee\t0"), 1);
  // 94 x 132 = 12,408 bytes make three blocks of 4,000 and one of 408. RSCREQ brings the first, so
  // a row needs three NXTDWN and two rows need six.
  EXPECT_EQ(CountStarting(r, "NXTDWN\t00c0ffee"), 6);  // three further blocks of each row

  ASSERT_TRUE(ReqEndSession(s_));
  EXPECT_EQ(s_.ConnState, 0);
  EXPECT_EQ(Requests().back(), "DISCON\t00c0ffee\t0");
}

TEST_F(ReqClientTest, AnEntryMarkedServedIsNeitherFetchedNorServed) {
  WriteServed("cg/XXXXA130_b1a1b1fe", Row(0xB1, 128));
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1, 0x80), Entry(0x00, 0x11, 0xB1, 0xA1)});
  ASSERT_EQ(ReqConnect(s_), 0);
  ASSERT_EQ(ReqPumpCg(s_), 0);
  // Two count bytes, then one entry of 6 bytes and its pattern of 128.
  EXPECT_EQ(s_.OutLen, 2u + 134u);
  // Offset 6 is the row byte of the first entry sent: 2 for the count, then flags, a zero, font
  // and size.
  EXPECT_EQ(OutBytes(s_)[6], 0xB1);
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ"), 1);
}

TEST_F(ReqClientTest, ASmallOutputBufferTakesTheEntriesOverSeveralCalls) {
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1), Entry(0x00, 0x11, 0xB0, 0xA2), Entry(0x00, 0x11, 0xB0, 0xA3)}, 256);
  ASSERT_EQ(ReqConnect(s_), 0);
  // 2 + 134 bytes fit a 256-byte buffer, a second entry does not.
  std::vector<int> results;
  std::vector<std::size_t> lengths;
  for (int call = 0; call < 3; ++call) {
    results.push_back(ReqPumpCg(s_));
    lengths.push_back(s_.OutLen);
    ASSERT_GE(results.back(), 0);
    if (call == 1) {
      EXPECT_EQ(OutBytes(s_)[0], 0xC0);  // no count behind the first block
    }
  }
  // Result 1 means that entries are left and the pump must be called again; 0 means that the list
  // is done.
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
  // With the count, a second entry would need 136 + 134 = 270 bytes, more than 256. The later
  // blocks have no count and so are 134 bytes long.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{136, 134, 134}));
  EXPECT_EQ(Hex(OutBytes(s_).subspan(6)), Hex(Pattern(0xB0, 0xA3, 128)));
  // The fetched row outlasts the calls, so the second and third take their patterns from it
  // without a new request.
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ"), 1);
}

// The resource's name in EBCDIC ("FORM01" and two blanks) and as the service gets it.
const std::vector<std::uint8_t> kFormEbcdic = {0xC6, 0xD6, 0xD9, 0xD4, 0xF0, 0xF1, 0x40, 0x40};

std::vector<std::uint8_t> ResourceFile(std::size_t dataBytes) {
  std::vector<std::uint8_t> f(kResourceHeadSize);
  // Each head byte tells its offset, so a field copied from the wrong place shows in the
  // comparison. Byte 15 is then set apart, because the value 0xF1 is translated and not copied.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(0x30 + i);
  f[15] = 0xF1;
  // The step of 7 runs through all 256 values before it repeats, so a byte lost or doubled at a
  // block's edge shifts everything behind it and is seen.
  for (std::size_t i = 0; i < dataBytes; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
  return f;
}

TEST_F(ReqClientTest, AResourceIsPlacedBehindItsTwoHeadsAcrossBlocksAndCalls) {
  Set("BlockSize", "3000");
  const std::vector<std::uint8_t> file = ResourceFile(6000);  // 6,021 bytes: three blocks
  WriteServed("res/FORM01%20%20", file);
  // The count of 3 is only passed on into the output; the list holds one name, and the pump
  // reports 0 after that one resource.
  ResourceSession(kFormEbcdic, 3);
  ASSERT_EQ(ReqConnect(s_), 0);

  std::vector<std::uint8_t> got;
  std::vector<int> results;
  do {
    // The blocks of 3,000 bytes and the output of 4,480 end at different places, so data must be
    // carried over both edges. The output is 2 + 47 + 6,000 = 6,049 bytes: 4,480 and then 1,569.
    results.push_back(ReqPumpResource(s_));
    ASSERT_GE(results.back(), 0) << s_.ErrClass << "/" << s_.ErrStep << "/" << s_.ErrCode;
    const auto o = OutBytes(s_);
    got.insert(got.end(), o.begin(), o.end());
  } while (results.back() == 1 && results.size() < 10);
  EXPECT_EQ(results, (std::vector<int>{1, 0}));  // 4,480 bytes, then the rest
  // The index has moved past the finished name, so a further call would turn to the next one.
  EXPECT_EQ(s_.EntryIndex, 1u);

  std::vector<std::uint8_t> want = {0x00, 0x03};
  want.insert(want.end(), {0xC0, 0, 0, 0});
  want.insert(want.end(), kFormEbcdic.begin(), kFormEbcdic.end());
  want.insert(want.end(), {0, 0, 0, 0, 0x01, 0, 0, 0});
  // Head bytes 11 to 14 are copied unchanged, and the final zero is what byte 15 becomes.
  want.insert(want.end(), {0, 0, 0, 0, file[11], file[12], file[13], file[14], 0, 0, 0x00});  // 0xF1: 0
  want.insert(want.end(), 9, 0);
  want.insert(want.end(), {0xC1, 0x00, 0x01, file[9], file[10], 0, 0});
  want.insert(want.end(), file.begin() + kResourceHeadSize, file.end());
  EXPECT_EQ(Hex(got), Hex(want));
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ\t2\tFORM01%20%20\t00000000"), 1);
  EXPECT_EQ(CountStarting(Requests(), "NXTDWN"), 2);
}

TEST_F(ReqClientTest, AResourceOfCountZeroBeginsWithCountOne) {
  WriteServed("res/FORM01%20%20", ResourceFile(10));
  ResourceSession(kFormEbcdic, 0);
  ASSERT_EQ(ReqConnect(s_), 0);
  ASSERT_EQ(ReqPumpResource(s_), 0);
  EXPECT_EQ(OutBytes(s_)[0], 0x00);
  EXPECT_EQ(OutBytes(s_)[1], 0x01);
  // The two heads take 47 bytes together, the count before them 2, and the resource's own 21-byte
  // head is not sent on.
  EXPECT_EQ(s_.OutLen, 2u + 47u + 10u);
}

// Failures of the exchanges: what the service does, the call that meets it,
// and the class, step and code it leaves.
struct FailureCase {
  const char* what;
  std::map<std::string, std::string> settings;
  // The exchange that must fail. For the calls other than kConnect the session is opened first,
  // and that must succeed.
  enum Call { kConnect, kPumpCg, kPumpResource, kDisconnect } call;
  // In class 11 the step's hundreds tell the request: 1 DEVCON, 2 DISCON, 3 RSCREQ, 5 NXTDWN. The
  // rest tells the failure: 05 connection closed, 09 status, 10 marker, 11 reply code. A status
  // refused at RSCREQ is thus 309.
  std::uint16_t errClass, errStep;
  std::uint32_t errCode;
};

// GoogleTest finds this by argument-dependent look-up and prints the case by its name instead of
// as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class ReqFailureTest : public ReqClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReqFailureTest, LeavesItsClassStepAndCode) {
  const FailureCase& c = GetParam();
  Set("BlockSize", "4000");
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  WriteServed("res/FORM01%20%20", ResourceFile(5000));
  if (c.call == FailureCase::kPumpResource) {
    ResourceSession(kFormEbcdic, 1);
  } else {
    CgSession({Entry(0x00, 0x11, 0xB0, 0xA1)});
  }
  // A status asked for the answers of a later request is set once the session is open.
  for (const auto& [k, v] : c.settings) {
    // Other settings must be in place before the connect, since Drop counts requests from DEVCON
    // on: 2 means the RSCREQ that follows it.
    if (k.rfind("Status.", 0) != 0 || c.call == FailureCase::kConnect) Set(k, v);
  }
  if (c.call != FailureCase::kConnect) {
    ASSERT_EQ(ReqConnect(s_), 0);
    // Writes the whole set again, now with the Status entries held back above; they take effect at
    // the next request.
    for (const auto& [k, v] : c.settings) Set(k, v);
  }
  int rc = 0;
  switch (c.call) {
    case FailureCase::kConnect: rc = ReqConnect(s_); break;
    case FailureCase::kPumpCg: rc = ReqPumpCg(s_); break;
    case FailureCase::kPumpResource:
      rc = ReqPumpResource(s_);
      // The output of 2 + 47 + 5,000 bytes exceeds the 4,480 of one call, so a first call may
      // rightly return 1 before the failure is met.
      if (rc == 1) rc = ReqPumpResource(s_);
      break;
    case FailureCase::kDisconnect: rc = ReqDisConnect(s_); break;
  }
  EXPECT_EQ(rc, -1) << c.what;
  EXPECT_EQ(s_.ErrClass, c.errClass) << c.what;
  EXPECT_EQ(s_.ErrStep, c.errStep) << c.what;
  EXPECT_EQ(s_.ErrCode, c.errCode) << c.what;
  // No download may stay marked as running after a failure, or the next use of the session would
  // start in the middle of one.
  EXPECT_EQ(s_.Downloading, 0) << c.what;
  if (c.call == FailureCase::kConnect) {
    EXPECT_EQ(s_.ConnState, 0) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReqFailureTest,
    ::testing::Values(
        FailureCase{"marker", {{"Marker", "514"}}, FailureCase::kConnect, 11, 110, 0x0202},
        FailureCase{"reply code", {{"ReplyCode", "153"}}, FailureCase::kConnect, 11, 111, 153},
        FailureCase{"DEVCON status", {{"Status.DEVCON", "7"}}, FailureCase::kConnect, 11, 109, 7},
        FailureCase{"dropped at DEVCON", {{"Drop", "1"}}, FailureCase::kConnect, 11, 105, kCodeClosed},
        FailureCase{"dropped at RSCREQ", {{"Drop", "2"}}, FailureCase::kPumpCg, 11, 305, kCodeClosed},
        FailureCase{"dropped at NXTDWN", {{"Drop", "3"}}, FailureCase::kPumpCg, 11, 505, kCodeClosed},
        FailureCase{"RSCREQ status", {{"Status.RSCREQ", "5"}}, FailureCase::kPumpCg, 11, 309, 5},
        FailureCase{"NXTDWN status", {{"Status.NXTDWN", "6"}}, FailureCase::kPumpResource, 11, 509, 6},
        FailureCase{"DISCON status", {{"Status.DISCON", "3"}}, FailureCase::kDisconnect, 11, 209, 3},
        FailureCase{"not ready for the first block", {{"NotReady", "-1"}}, FailureCase::kPumpCg, 3, 13, 1},
        FailureCase{"not ready for a later block", {{"NotReadyNext", "-1"}}, FailureCase::kPumpCg, 3, 13, 2},
        FailureCase{"resource not ready", {{"NotReady", "-1"}}, FailureCase::kPumpResource, 3, 13, 1},
        FailureCase{"header length beyond the buffer", {{"BadLength", "1"}}, FailureCase::kPumpCg, 2, 412, 0xFFFF},
        FailureCase{"block length beyond the message", {{"BadLength", "2"}}, FailureCase::kPumpCg, 2, 413, 5000},
        FailureCase{"header too short for a block", {{"BadLength", "3"}}, FailureCase::kPumpResource, 2, 412, 20}),
    [](const ::testing::TestParamInfo<FailureCase>& i) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, and the
      // names must differ: "DEVCON status" becomes "DEVCON_status".
      std::string n = i.param.what;
      for (char& ch : n) {
        // The cast is needed because isalnum is undefined for a negative char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(ReqClientTest, NinetyNotReadyAnswersAreWaitedOutTwoSecondsApart) {
  Set("NotReady", "89");  // the 90th answer brings the block
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128));
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1)});
  ASSERT_EQ(ReqConnect(s_), 0);
  // Read after the connect, so that only the pauses of the pump are counted.
  const ULONGLONG before = clock_.Slept();
  ASSERT_EQ(ReqPumpCg(s_), 0) << s_.ErrClass << "/" << s_.ErrStep;
  // There is a pause after each of the 89 refusals and none after the 90th answer, which brings
  // the block. RSCREQ itself is repeated, hence 90 in the log.
  EXPECT_EQ(clock_.Slept() - before, 89u * kNotReadyPauseMs);
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ"), 90);
}

TEST_F(ReqClientTest, EntriesTheClientRefuses) {
  // A row of only ten columns: a column beyond them is not in the row.
  WriteServed("cg/XXXXA130_b0a1b0fe", Row(0xB0, 128, 10));
  struct Case {
    const char* what;
    std::array<std::uint8_t, 6> entry;
    // Flags and codes are checked before the row is asked for. The column can be judged only
    // against the row received, here 0xA1 to 0xAA, so those two cases cost one request.
    bool fetched;
  };
  const Case cases[] = {
      {"refused flag", Entry(0x00, 0x11, 0xB0, 0xA1, 0x08), false},
      {"byte 1", {0, 1, 0x00, 0x11, 0xB0, 0xA1}, false},
      {"size code 0x00", Entry(0x00, 0x00, 0xB0, 0xA1), false},
      {"font code not named", Entry(0x05, 0x11, 0xB0, 0xA1), false},
      {"column below 0xA1", Entry(0x00, 0x11, 0xB0, 0xA0), true},
      {"column past the row", Entry(0x00, 0x11, 0xB0, 0xB0), true},
  };
  CgSession({cases[0].entry});
  ASSERT_EQ(ReqConnect(s_), 0);
  for (const Case& c : cases) {
    const int fetchesBefore = CountStarting(Requests(), "RSCREQ");
    CgSession({c.entry});
    // Cleared so that the error left by the case before cannot pass for this one's, as the session
    // stays open through the whole loop.
    s_.ErrClass = s_.ErrStep = 0;
    s_.ErrCode = 0;
    s_.ResourceActive = 0;
    EXPECT_EQ(ReqPumpCg(s_), -1) << c.what;
    EXPECT_EQ(s_.ErrClass, 2) << c.what;
    // The error names the refused entry by its own bytes: row and column as the step, the first
    // four bytes as the code.
    EXPECT_EQ(s_.ErrStep, GetU16(c.entry, 4)) << c.what;
    EXPECT_EQ(s_.ErrCode, GetU32(c.entry, 0)) << c.what;
    EXPECT_EQ(CountStarting(Requests(), "RSCREQ") - fetchesBefore, c.fetched ? 1 : 0) << c.what;
  }
}

TEST_F(ReqClientTest, AnOutputBufferBelow256BytesOpensNothing) {
  // 255 is the largest capacity refused; the check comes before any message, so the log stays
  // empty.
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1)}, 255);
  EXPECT_EQ(ReqConnect(s_), -1);
  EXPECT_EQ(Error(), (std::array<std::uint16_t, 3>{1, 10, 10}));
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ReqClientTest, ASessionUnusedFor180SecondsIsOpenedAgain) {
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1)});
  ASSERT_EQ(ReqConnect(s_), 0);
  // One millisecond short of the limit the session is kept and nothing is sent. That second
  // connect does not count as use: one more millisecond completes the time since the opening, and
  // the session is closed and opened anew.
  clock_.Advance(kIdleDropMs - 1);
  ASSERT_EQ(ReqConnect(s_), 0);
  EXPECT_EQ(Requests().size(), 1u);
  clock_.Advance(1);
  ASSERT_EQ(ReqConnect(s_), 0);
  const auto r = Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].substr(0, 6), "DISCON");
  EXPECT_EQ(r[2].substr(0, 6), "DEVCON");
}

TEST_F(ReqClientTest, AServiceOfAnotherAccountIsNotTaken) {
  CgSession({Entry(0x00, 0x11, 0xB0, 0xA1)});
  // An account number that differs from the test's own by one. The peer is judged before DEVCON is
  // written, so the service logs no request.
  s_.PeerAccount = ktr::ipc::OwnAccount() + 1;
  s_.PeerAccountSet = true;
  EXPECT_EQ(ReqConnect(s_), -1);
  EXPECT_EQ(s_.ErrClass, 10);
  EXPECT_EQ(s_.ErrStep, 3);
  EXPECT_EQ(s_.ErrCode, 10013u);
  EXPECT_EQ(s_.ConnState, 0);
  EXPECT_TRUE(Requests().empty());
}

// The look-up alone (no service runs): the services file of the root, or
// the fallback port, always on this computer's loopback addresses.
class ReqLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &wsa_), 0); }
  void TearDown() override { winsock::WSACleanup(); }
  void Services(const std::string& text) {
    const auto p = MapWindowsPath(std::string_view(kServicesFile));
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the look-up reads it.
    std::ofstream(p, std::ios::trunc) << text;
  }
  winsock::WSADATA wsa_{};
  ManualClock clock_{1000, 0};
  // Declared behind clock_, which it refers to: members are built in this order and destroyed in
  // reverse, so the clock outlives its scope.
  ScopedTestClock scope_{clock_};
};

TEST_F(ReqLookupTest, AServiceNameTheFileDoesNotNameFallsBackToPort6670OnLoopback) {
  // Neither near match may count: ktrreqx only begins with the name, and the ktrreq line is for
  // udp.
  Services("echo 7/tcp\nktrreqx 4711/tcp\nktrreq 4712/udp\n");
  ReqSession s;
  std::vector<ReqAddress> found;
  ASSERT_TRUE(ReqLookupService(s, found));
  EXPECT_EQ(s.Lookups, 3);
  // The three attempts sleep 3 ms in total on the manual clock before the fallback port is taken.
  EXPECT_EQ(clock_.Slept(), 3u);
  ASSERT_FALSE(found.empty());
  for (const ReqAddress& a : found) {
    EXPECT_EQ(a.Port, 6670);
    EXPECT_TRUE(a.Text == "127.0.0.1" || a.Text == "::1") << a.Text;
  }
}

TEST_F(ReqLookupTest, TheServicesFileNamesThePort) {
  // Tabs, a comment line and a trailing comment must not disturb the reading; the first look-up
  // already succeeds.
  Services("# services\nktrreq\t\t4711/tcp   # resource service\n");
  ReqSession s;
  std::vector<ReqAddress> found;
  ASSERT_TRUE(ReqLookupService(s, found));
  EXPECT_EQ(s.Lookups, 1);
  ASSERT_FALSE(found.empty());
  for (const ReqAddress& a : found) {
    EXPECT_EQ(a.Port, 4711);
    EXPECT_TRUE(a.Text == "127.0.0.1" || a.Text == "::1") << a.Text;
  }
}

}  // namespace
}  // namespace ktr::j::reqtest

namespace ktr::j::reqtest {
namespace {

// As a site runs it: ktrsetup --outside places the program in the install
// folder, where the service control finds it by its bare name.
TEST(ReqInstalledService, StartsByItsBareNameAndAnswersTheClient) {
  ASSERT_EQ(testing::RunProgram(testing::BinDir() / "ktrsetup", {"--outside"}).exitCode, 0);
  // Written before the start, as in the fixture; this test has no fixture and so does its own
  // set-up and clean-up, on the real clock.
  WriteSettings({{"Port", "0"}});
  ASSERT_EQ(RunServiceTool({"create", "ktrreq", "ktrreq"}), 0u);
  ASSERT_EQ(RunServiceTool({"start", "ktrreq"}), 0u);
  winsock::WSADATA wsa{};
  ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &wsa), 0);
  std::vector<std::uint8_t> out(kOutBufSize);
  ReqSession s;
  s.DeviceNo = 7;
  s.OutCap = 1024;
  s.OutBuf = out;
  EXPECT_EQ(ReqConnect(s), 0);
  // The session ends before WSACleanup, because its socket and the DISCON it sends need Winsock.
  EXPECT_TRUE(ReqEndSession(s));
  winsock::WSACleanup();
  EXPECT_EQ(RunServiceTool({"stop", "ktrreq"}), 0u);
  RunServiceTool({"delete", "ktrreq"});
  const auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  // The device number is written in decimal and filled with zeros to ten digits: 7 gives
  // KTR0000000007.
  EXPECT_EQ(r[0], "DEVCON\tKTR0000000007\t0");
  EXPECT_EQ(r[1].substr(0, 6), "DISCON");
}

}  // namespace
}  // namespace ktr::j::reqtest
