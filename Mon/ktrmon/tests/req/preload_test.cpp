// The character-pattern preload: the definition file's table (sections,
// CGNAME masks, CONDITION, dates compared to the minute), the pattern files
// fetched from the stand-in service, their LOAD "CGDT" blocks with the
// position flags and bytes the printer gets, "REGDATE_" written back, and
// the monitor-wide busy mark held by one port at a time.
#include "Mon/ktrmon/tests/req/req_service.h"  // first: the socket names

#include <gtest/gtest.h>

#include <cstring>

#include "engine/req/cg_preload.h"
#include "engine/req/req_load.h"
#include "mon-lib/monitor.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

namespace ktr::j::reqtest {
namespace {

using namespace ktr::j::req;

// This address is both the printer's address given to the preload and the name of its section in
// the definition files below, so the two must stay equal or the reads find no section and return
// 1.
constexpr char16_t kPrinter[] = u"127.0.0.5";

// Leaves out the day of the week and the milliseconds, so two times compare equal whatever those
// fields hold.
auto Key(const SYSTEMTIME& t) { return std::tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond); }


TEST(CgDateTest, DatesParseOrLeaveTheRecordUnset) {
  struct Case {
    const char16_t* text;
    bool ok;
    WORD y, mo, d, h, mi, s;
  };
  const Case cases[] = {
      {u"2021/04/01-10:20:30", true, 2021, 4, 1, 10, 20, 30},
      {u"2021/4/1-9:5:7", true, 2021, 4, 1, 9, 5, 7},
      {u"2021/04/01-10:20/30", true, 2021, 4, 1, 10, 20, 30},  // the last part after any separator
      {u"2021/04/01 10:20:30", false, 0, 0, 0, 0, 0, 0},
      {u"2021/04/01-10:20", false, 0, 0, 0, 0, 0, 0},
      {u"2021/04/01-10:20:30x", false, 0, 0, 0, 0, 0, 0},
      {u"2021/04/01-10:2a:30", false, 0, 0, 0, 0, 0, 0},
      {u"", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The year starts as 99 so that a refused text has to clear the record: the failing cases
    // expect zeros, and a parser that returned false without touching the output would fail here.
    SYSTEMTIME t;
    t.wYear = 99;
    EXPECT_EQ(ParseCgDate(c.text, t), c.ok);
    // SYSTEMTIME has the day of the week between month and day; the 0 in third place fills it.
    EXPECT_EQ(Key(t), Key(SYSTEMTIME{c.y, c.mo, 0, c.d, c.h, c.mi, c.s, 0}));
    EXPECT_EQ(CgDateSet(t), c.ok);
  }
  // Writing pads each part to two digits although reading also takes single ones: 9:5:7 comes back
  // as 09:05:07.
  EXPECT_EQ(FormatCgDate({2021, 4, 0, 1, 9, 5, 7, 0}), u"2021/04/01-09:05:07");
}

// What ReadCgInfoFile makes of one printer section.
struct InfCase {
  const char* what;
  std::u16string section;  // the lines of the printer's section
  // 0 when the section was read, 1 when the file or the printer's section is missing, 2 when the
  // pattern folder's name is too long.
  int result;
  // One bit for each kind: MINK is 0x01, MINNK 0x02 and GOTHNK 0x20, so MINK,GOTHNK gives 0x21.
  // ALL, a missing CGNAME and a list of only unknown names give 0x37, which leaves bit 0x08 out.
  std::uint32_t mask;
  std::uint8_t condition;
};

class CgInfTest : public ::testing::TestWithParam<InfCase> {};

TEST_P(CgInfTest, ReadsThePrintersSection) {
  const InfCase& c = GetParam();
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[Prt127.0.0.5]\r\nCGNAME=GOTHK\r\n" +
           c.section);
  CgPreloadState st;
  DWORD error = 0;
  std::vector<std::string> lines;
  EXPECT_EQ(ReadCgInfoFile(st, kPrinter, kInfPath, kInfFolder, error, [&](const std::string& l) { lines.push_back(l); }),
            c.result)
      << c.what;
  // Only a successful read is held to the state's contents; the case without a section ends here.
  if (c.result != 0) return;
  EXPECT_EQ(st.CgKindMask, c.mask) << c.what;
  EXPECT_EQ(st.CgCondition, c.condition) << c.what;
  EXPECT_EQ(st.CgDir, u"C:\\KTR\\CG");
  EXPECT_EQ(Key(st.CgUpdate), Key(SYSTEMTIME{2021, 4, 0, 1, 10, 20, 30, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgInfTest,
    ::testing::Values(InfCase{"no section for the printer", u"", 1, 0, 0},
                      InfCase{"two kinds", u"[127.0.0.5]\r\nCGNAME=MINK,GOTHNK\r\n", 0, 0x21, 0},
                      InfCase{"ALL ends the list", u"[127.0.0.5]\r\nCGNAME=ALL,MINK\r\n", 0, 0x37, 0},
                      InfCase{"unknown names only", u"[127.0.0.5]\r\nCGNAME=FOO,BAR\r\n", 0, 0x37, 0},
                      InfCase{"no CGNAME", u"[127.0.0.5]\r\nCONDITION=1\r\n", 0, 0x37, 1},
                      InfCase{"names without regard to case", u"[127.0.0.5]\r\nCGNAME=minusr,Gothk\r\n", 0, 0x14, 0},
                      InfCase{"CONDITION 2 counts as 0", u"[127.0.0.5]\r\nCONDITION=2\r\n", 0, 0x37, 0},
                      InfCase{"CONDITION 1", u"[127.0.0.5]\r\nCONDITION=1\r\nCGNAME=MINNK\r\n", 0, 0x02, 1}),
    [](const ::testing::TestParamInfo<InfCase>& i) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so the other
      // characters are replaced. Two descriptions that differ only in such characters would
      // collide.
      std::string n = i.param.what;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(CgInfFileTest, TheFoldersTheRegisteredDatesAndATooLongFolder) {
  WriteInf(u"[cominfo]\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.5]\r\nREGDATE_GOTHNK=2021/4/1-10:20:45\r\n"
           u"REGDATE_MINK=bad\r\n");
  CgPreloadState st;
  DWORD error = 0;
  auto none = [](const std::string&) {};
  ASSERT_EQ(ReadCgInfoFile(st, kPrinter, kInfPath, kInfFolder, error, none), 0);
  EXPECT_EQ(st.CgDir, kInfFolder);  // no CGDIR: the definition file's folder
  // The dates are indexed by the kind's place in the table, not by its mask bit: GOTHNK is entry 4
  // although its bit is 0x20, because 0x08 belongs to no kind of the table.
  EXPECT_EQ(Key(st.CgRegDate[4]), Key(SYSTEMTIME{2021, 4, 0, 1, 10, 20, 45, 0}));
  EXPECT_FALSE(CgDateSet(st.CgRegDate[0]));

  // 3 + 257 makes a folder name of 260 characters, the value of MAX_PATH, which also has to count
  // the ending zero.
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\" + std::u16string(257, u'x') + u"\r\n[127.0.0.5]\r\n");
  EXPECT_EQ(ReadCgInfoFile(st, kPrinter, kInfPath, kInfFolder, error, none), 2);
  std::filesystem::remove(MapWindowsPath(std::u16string_view(kInfPath)));
  EXPECT_EQ(ReadCgInfoFile(st, kPrinter, kInfPath, kInfFolder, error, none), 1);
}

TEST(CgFontKindTest, KindsComeInTableOrderWithTheirFileNames) {
  // 0x21 holds MINK and GOTHNK. Each call takes the lowest kind left, clears its bit in the mask
  // and returns its table index, so a caller loops until kCgNoKind.
  std::uint32_t mask = 0x21;
  std::u16string path = u"C:\\CG";
  EXPECT_EQ(NextFontKind(mask, path), 0u);
  EXPECT_EQ(path, u"C:\\CG\\MINK");
  // The file name is appended to the path passed in, so the caller must put the bare folder back
  // before each call; otherwise the second name would follow the first.
  path = u"C:\\CG";
  EXPECT_EQ(NextFontKind(mask, path), 4u);
  EXPECT_EQ(path, u"C:\\CG\\GOTHNK");
  EXPECT_EQ(NextFontKind(mask, path), kCgNoKind);
  EXPECT_EQ(mask, 0u);
}

// What the J conversation does for the preload, as far as the tests see it:
// the LOAD requests laid into bytes as the printer would get them, the
// messages answered as told.
class RecordingHost : public CgPreloadHost {
 public:
  void Trace(const std::string& line) override { traces.push_back(line); }
  void Event(DWORD id, std::span<const std::uint8_t> data) override {
    // Keeps only the first 8 bytes, the name padded with blanks, and so relies on the event data
    // being at least that long.
    events.push_back({id, std::string(reinterpret_cast<const char*>(data.data()), 8)});
  }
  bool Converse(const CgMessage& m) override {
    messages.push_back(m);
    // Answers true as many times as retries says and false from then on. With the default of 0 the
    // first message is already answered false.
    return retries-- > 0;
  }
  std::uint32_t SendLoad(std::span<const std::uint8_t> data, std::uint8_t position) override {
    loads.push_back(LoadRequest(2, position, data));
    positions.push_back(position);
    return 1;
  }
  void EndJob(bool) override { ++ended; }

  std::vector<std::string> traces;
  std::vector<std::pair<DWORD, std::string>> events;
  std::vector<CgMessage> messages;
  std::vector<std::vector<std::uint8_t>> loads;
  std::vector<std::uint8_t> positions;
  int retries = 0;
  int ended = 0;
};


class CgPreloadTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetPathName(kInfFolder);
    // Share and Owner stay at their defaults here; the tests that look at the busy mark set them.
    job_.PrinterAddress = kPrinter;
    job_.DeviceNo = 26;
    job_.Session = &session_;
    job_.OutBuf = out_;
    std::filesystem::create_directories(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  }
  ReqSession session_;
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(kOutBufSize);
  CgPreloadJob job_;
  RecordingHost host_;
};

TEST_F(CgPreloadTest, AChangedKindIsFetchedLoadedIn30BlocksAndRegistered) {
  Set("BlockSize", "4000");
  // A record is 132 bytes, of which the first 2 are not sent to the printer: 1000 records make a
  // file of 132000 bytes and 130000 bytes of patterns.
  const std::vector<std::uint8_t> file = PatternFile(1000);
  WriteServed("cg/2_71a17ffe", file);
  // MINK was loaded at 10:20:45 of the update of 10:20:30: the same to the minute.
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.5]\r\nCGNAME=MINK,GOTHNK\r\n"
           u"REGDATE_MINK=2021/04/01-10:20:45\r\n");
  CgPreloadState st;
  // The three steps run in this order on one state: the check reads the definition file into it,
  // the fetch brings the files and narrows the mask, the load sends what is left. Mind the
  // results: the check succeeds with 0, the fetch with 1.
  ASSERT_EQ(CgPreloadCheck(st, job_, host_), 0);
  EXPECT_EQ(st.CgKindMask, 0x21u);
  ktr::mon::MonShareInfo share;
  job_.Share = &share;
  // The owner is only an identity, compared by address; any object that outlives the mark will do.
  job_.Owner = &job_;
  ASSERT_EQ(CgFetchFonts(st, job_, host_), 1) << (host_.traces.empty() ? "" : host_.traces.back());
  EXPECT_EQ(st.CgLoadPending, 1);
  EXPECT_EQ(st.CgKindMask, 0x20u);  // MINK is neither fetched nor loaded
  EXPECT_EQ(testing::ReadFile(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG\\GOTHNK"))),
            std::string(file.begin(), file.end()));
  const auto r = Requests();
  EXPECT_EQ(CountStarting(r, "RSCREQ\t1\t2\t71a17ffe\t00c0ffee\t0"), 1);
  EXPECT_EQ(CountStarting(r, "RSCREQ"), 1);
  EXPECT_EQ(CountStarting(r, "DEVCON\tKTR0000000026"), 1);
  EXPECT_EQ(r.back().substr(0, 6), "DISCON");
  EXPECT_EQ(session_.ConnState, 0);
  // The port keeps the mark until the patterns are in its printer.
  EXPECT_TRUE(CgBusyHeldBy(share, &job_));

  ASSERT_EQ(CgLoadPrinter(st, job_, host_), 1u);
  EXPECT_EQ(share.CgPreloadBusy, 0);
  // A block carries up to 34 records: 29 x 34 = 986, and the 14 left over make the thirtieth.
  ASSERT_EQ(host_.loads.size(), 30u);
  std::vector<std::uint8_t> want(30, 0x00);
  // 0x80 marks the first block and 0x40 the last, with 0 between them; a file that fits one block
  // has both, 0xC0.
  want.front() = 0x80;
  want.back() = 0x40;
  EXPECT_EQ(host_.positions, want);
  // The first request, header and head: LOAD "CGDT" of 4 + 34 x 130 bytes.
  const auto& first = host_.loads.front();
  // 4 + 34 x 130 is 4424 (0x1148), and with the 64 bytes of the header 4488 (0x1188); both numbers
  // stand in the header below.
  ASSERT_EQ(first.size(), 64u + 4 + 34 * 130);
  const std::uint8_t header[64] = {
      0x00, 0x00, 0x11, 0x88, 0, 0, 0, 0, 'L', 'O', 'A', 'D', 'C', 'G', 'D', 'T',  //
      0x80, 0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,      //
      0x00, 0x00, 0x00, 0x01, '0', '0', '0', '0', '0', '0', '1', 'a', 0, 0, 0, 0,  //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x11, 0x48};
  EXPECT_EQ(std::memcmp(first.data(), header, 64), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 64, first.begin() + 68),
            (std::vector<std::uint8_t>{0xC0, 0x00, 0x20, 0x11}));
  // Every record's last 130 bytes, in order, over the 30 blocks.
  std::vector<std::uint8_t> sent;
  // The 4-byte head stands only in the first block, so it is skipped there and nowhere else.
  for (std::size_t i = 0; i < host_.loads.size(); ++i)
    sent.insert(sent.end(), host_.loads[i].begin() + 64 + (i == 0 ? 4 : 0), host_.loads[i].end());
  std::vector<std::uint8_t> records;
  for (std::size_t r = 0; r < 1000; ++r)
    records.insert(records.end(), file.begin() + static_cast<long>(r * 132 + 2), file.begin() + static_cast<long>(r * 132 + 132));
  EXPECT_EQ(sent, records);
  EXPECT_EQ(host_.loads.back().size(), 64u + 14 * 130);
  // What is registered is the date of the update, not the time of loading, so the next preload
  // finds the kind current. MINK was not loaded and keeps its own date.
  EXPECT_EQ(IniValue(u"127.0.0.5", u"REGDATE_GOTHNK"), u"2021/04/01-10:20:30");
  EXPECT_EQ(IniValue(u"127.0.0.5", u"REGDATE_MINK"), u"2021/04/01-10:20:45");
  EXPECT_TRUE(host_.messages.empty());
  EXPECT_EQ(host_.ended, 0);
}

TEST_F(CgPreloadTest, ConditionZeroWithoutAnUpdateFetchesAndLoadsNothing) {
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\n[127.0.0.5]\r\nCONDITION=0\r\n");
  CgPreloadState st;
  ASSERT_EQ(CgPreloadCheck(st, job_, host_), 0);
  // Having nothing to do is a success too: the fetch returns 1, and CgLoadPending at 0 tells that
  // there is nothing to load.
  ASSERT_EQ(CgFetchFonts(st, job_, host_), 1);
  EXPECT_EQ(st.CgLoadPending, 0);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CgPreloadTest, ACurrentFileIsKeptAndLoadedUnderConditionOne) {
  // The update is older than the file on disk: nothing is fetched, the kind loads.
  std::filesystem::create_directories(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG")));
  const std::vector<std::uint8_t> file = PatternFile(10);
  std::ofstream(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG\\MINK")), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // REGDATE_MINK equals CGUPDATE, which under condition 0 would drop the kind from the mask;
  // CONDITION=1 has it loaded all the same.
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.5]\r\nCONDITION=1\r\n"
           u"CGNAME=MINK\r\nREGDATE_MINK=2021/04/01-10:20:30\r\n");
  CgPreloadState st;
  ASSERT_EQ(CgPreloadCheck(st, job_, host_), 0);
  ASSERT_EQ(CgFetchFonts(st, job_, host_), 1);
  EXPECT_EQ(st.CgLoadPending, 1);
  EXPECT_TRUE(Requests().empty());
  ASSERT_EQ(CgLoadPrinter(st, job_, host_), 1u);
  ASSERT_EQ(host_.positions, (std::vector<std::uint8_t>{0xC0}));  // the whole file in one block
  EXPECT_EQ(host_.loads[0].size(), 64u + 4 + 10 * 130);
  EXPECT_EQ(host_.loads[0][64 + 2], 0x00);  // a Mincho kind
}

TEST_F(CgPreloadTest, NinetyNotReadyAnswersFailTheFetchWithTheClientsCodes) {
  Set("NotReady", "-1");
  WriteServed("cg/1_41a170fe", PatternFile(5));
  WriteInf(u"[COMINFO]\r\nCGDIR=C:\\KTR\\CG\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.5]\r\nCGNAME=MINK\r\n");
  CgPreloadState st;
  ASSERT_EQ(CgPreloadCheck(st, job_, host_), 0);
  EXPECT_EQ(CgFetchFonts(st, job_, host_), 0);
  // The host answers this message with false, so the fetch gives up: one message, one event, the
  // job ended, and no requests beyond the 90 counted below.
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].Number, 6030u);
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].second, "RQLDCG  ");
  EXPECT_NE(std::find(host_.traces.begin(), host_.traces.end(), "CGLD ReqError(0003-000d-00000001)"),
            host_.traces.end());
  EXPECT_EQ(host_.ended, 1);
  // The file that could not be completed is gone, so that the next preload fetches it.
  EXPECT_FALSE(std::filesystem::exists(MapWindowsPath(std::u16string_view(u"C:\\KTR\\CG\\MINK"))));
  EXPECT_EQ(CountStarting(Requests(), "RSCREQ"), 90);
}

TEST_F(CgPreloadTest, APreloadWaitsBoundedForAnotherPortsMarkAndEndsTheJob) {
  WriteInf(u"[COMINFO]\r\nCGUPDATE=2021/04/01-10:20:30\r\n[127.0.0.5]\r\nCGNAME=MINK\r\n");
  CgPreloadState st;
  ASSERT_EQ(CgPreloadCheck(st, job_, host_), 0);
  ktr::mon::MonShareInfo share;
  int otherPort = 0;
  ASSERT_TRUE(CgBusyAcquire(share, &otherPort, 0));
  job_.Share = &share;
  job_.Owner = &job_;
  job_.BusyBoundMs = 5000;
  // Time is the test clock's, so the wait costs no real time; the difference is taken because the
  // clock may have slept before.
  const ULONGLONG before = clock_.Slept();
  EXPECT_EQ(CgFetchFonts(st, job_, host_), 0);
  EXPECT_EQ(clock_.Slept() - before, 5000u);
  EXPECT_EQ(host_.ended, 1);
  EXPECT_TRUE(CgBusyHeldBy(share, &otherPort));
  // The mark is taken before the service is spoken to: a port that does not get it sends no
  // request and leaves the holder's mark as it was.
  EXPECT_TRUE(Requests().empty());
}

TEST(CgBusyTest, OnlyItsOwnerReleasesTheMarkAndAWaitForItIsBounded) {
  ManualClock clock(1000, 0);
  ScopedTestClock scope(clock);
  ktr::mon::MonShareInfo share;
  int portA = 0, portB = 0;
  ASSERT_TRUE(CgBusyAcquire(share, &portA));
  // A bounded wait that fails uses up its whole bound, 2000 ms here, while a bound of 0 asks once
  // without waiting.
  EXPECT_FALSE(CgBusyAcquire(share, &portB, 2000));
  EXPECT_EQ(clock.Slept(), 2000u);
  CgBusyRelease(share, &portB);  // not B's to release
  EXPECT_TRUE(CgBusyHeldBy(share, &portA));
  CgBusyRelease(share, &portA);
  EXPECT_EQ(share.CgPreloadBusy, 0);
  EXPECT_TRUE(CgBusyAcquire(share, &portB, 0));
  EXPECT_TRUE(CgBusyHeldBy(share, &portB));
}

}  // namespace
}  // namespace ktr::j::reqtest
