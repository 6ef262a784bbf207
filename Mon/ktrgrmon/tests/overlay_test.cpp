// Overlays: the overlay file framed as one region (no lead block, a lead
// block of printer data, a body that fills its last piece exactly), the same
// bytes in the printer's stream and in the record file; the overlay check
// against the overlay library's stand-in (results 0, 5 and 6 and the
// messages 6042 and 6041); and overlay names that would leave the overlay
// folders refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/gr_kind.h"
#include "engine/gr_overlay.h"
#include "engine/gr_recfile.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/spooler/spoolclient.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "outside/common/standin.h"
#include "outside/install.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/eventlog/eventlog.h"
#include "platform/profile/profile.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"
#include "tests/gr_job_fixture.h"
#include "tests/monitor_host.h"

using namespace ktr::grtest;
using namespace ktr::gr;
namespace fs = std::filesystem;

namespace {

// An overlay file: the 136-byte header (the extra header's length at bytes
// 4..7), the extra header, then the lead block and the body.
std::string OverlayFile(const std::string& afterHeaders, std::uint32_t extra = 0) {
  std::string h(136, 'h');
  ktr::bytes::PutLe32(reinterpret_cast<std::uint8_t*>(h.data()) + 4, extra);
  return h + std::string(extra, 'x') + afterHeaders;
}
std::string Body(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 50);
  return s;
}
std::vector<std::uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

const std::string kLeadIn = "%%%=PjI,JOB,SJIS\n";
const std::string kOpen = "\x1bQ240!A\x1bQ1;1!j";
const std::string kClose = "\x1bQ0!j";

TEST(OverlayFraming, WithoutALeadBlockTheWholeBodyIsOneRegion) {
  const std::string body = Body(979, 'a');
  std::vector<std::size_t> pieces;
  DWORD code = 1;
  const auto framed = FrameOverlay(V(OverlayFile(body)), 240, 4480, &pieces, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(S(framed), kOpen + body + kClose);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{kOpen.size() + 979 + kClose.size()}));
  // An extra header is passed over.
  const auto withExtra = FrameOverlay(V(OverlayFile(body, 40)), 240, 4480, nullptr, &code);
  EXPECT_EQ(S(withExtra), kOpen + body + kClose);
}

TEST(OverlayFraming, ALeadBlockOfPrinterDataGoesFirstUnframed) {
  std::string lead = "\x1bQ240!A" + Body(979 - 7, 'L');
  const std::string body = Body(3000, 'b');
  std::vector<std::size_t> pieces;
  DWORD code = 1;
  const auto framed = FrameOverlay(V(OverlayFile(lead + body)), 400, 1024, &pieces, &code);
  const std::string open400 = "\x1bQ400!A\x1bQ1;1!j";
  EXPECT_EQ(S(framed), lead + open400 + body + kClose);
  // The lead in pieces of the block size, then the body in blocks.
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], 979u);
  std::size_t sum = 0;
  for (std::size_t p : pieces) {
    EXPECT_LE(p, 1024u);
    sum += p;
  }
  EXPECT_EQ(sum, framed.size());
}

TEST(OverlayFraming, ABodyThatFillsItsLastPieceExactlySendsTheEndMarkAlone) {
  const DWORD block = 1100;
  const std::string body = Body(block - kOpen.size(), 'e');
  ASSERT_GE(body.size(), 979u);
  std::vector<std::size_t> pieces;
  DWORD code = 1;
  const auto framed = FrameOverlay(V(OverlayFile(body)), 240, block, &pieces, &code);
  EXPECT_EQ(S(framed), kOpen + body + kClose);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{block, kClose.size()}));
}

TEST(OverlayFraming, FilesThatAreNoOverlayFiles) {
  DWORD code = 0;
  EXPECT_TRUE(FrameOverlay(V(std::string(135, 'h')), 240, 4480, nullptr, &code).empty());
  EXPECT_EQ(code, 0x70Cu);
  EXPECT_TRUE(FrameOverlay(V(OverlayFile("", 0).substr(0, 136) + "x"), 240, 4480, nullptr, &code).empty());
  EXPECT_EQ(code, 0x70Eu);
  std::string shortExtra = OverlayFile("", 0);
  ktr::bytes::PutLe32(reinterpret_cast<std::uint8_t*>(shortExtra.data()) + 4, 1000);
  EXPECT_TRUE(FrameOverlay(V(shortExtra), 240, 4480, nullptr, &code).empty());
  EXPECT_EQ(code, 0x70Du);
  EXPECT_TRUE(FrameOverlay(V(OverlayFile(Body(978, 'a'))), 240, 4480, nullptr, &code).empty());
  EXPECT_EQ(code, 0x70Eu);
}

TEST(OverlayNames, OnlyABareNameIsTaken) {
  for (const char16_t* bad : {u"..\\FORM01_240.ovl", u"C:FORM01_240.ovl", u"sub\\FORM01_240.ovl",
                              u"sub/FORM01_240.ovl", u"FORM..01_240.ovl", u"\\\\host\\share\\F_240.ovl", u""})
    EXPECT_FALSE(OverlayNameIsBare(bad)) << ktr::WideToUtf8(bad);
  EXPECT_TRUE(OverlayNameIsBare(u"FORM01_240.ovl"));
}

constexpr char16_t kOvlKey[] = u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\OV00";

class GrOverlay : public GrJobFixture {
 protected:
  void SetUp() override {
    SetValue(kOvlKey, u"CachePath", u"C:\\OVL\\CACHE");
    SetValue(kOvlKey, u"KTROVLF", u"C:\\OVL\\SRC");
    fs::create_directories(Folder("C:\\OVL\\CACHE"));
    fs::create_directories(Folder("C:\\OVL\\SRC"));
    std::error_code ec;
    ASSERT_TRUE(ktr::outside::PlaceStandIn(ktr::testing::BinDir(), ktr::outside::StandInNamed("yp9dovlc.so"),
                                           ktr::InstallDir(), ec))
        << ec.message();
  }
  static fs::path Folder(const std::string& windows) { return ktr::MapWindowsPath(windows); }
  void Setting(const char* key, const char* value) {
    WritePrivateProfileStringA("yp9dovlc", key, value, ktr::outside::SettingsPath("yp9dovlc").c_str());
  }
  std::vector<std::string> LibraryCalls() {
    std::vector<std::string> lines;
    std::ifstream in(ktr::outside::LogPath("yp9dovlc"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The job's header goes through WritePort, which runs the overlay check
  // and sends the overlay.
  void Begin(const std::string& header, const char* replies) {
    StartJob({.script = "", .monitorFolder = true});
    ktr::convtest::InstallReplyPeer(replies);
    Write(Header(kLeadIn + header), {4096});
  }
  bool JobStopped() { return (port_->State.Pending & ktr::mon::Pending::AbortJob) != 0; }
  ktr::grcat::JobAttrInfo& Attrs() { return ktr::gr::Part(port_).Scan->Attr; }
  std::u16string OverlayName() { return std::u16string(ktr::mon::TextOf(Attrs().OverlayName.data(), 260)); }
  // The first insertion strings of the overlay check's events 1000.
  std::vector<std::string> CheckEvents() {
    std::vector<std::string> out;
    for (const auto& e : EventsWithCode(1000)) {
      const std::string s = e.strings.empty() ? std::string() : ktr::WideToUtf8(e.strings[0]);
      if (s.rfind("78", 0) == 0 || s.rfind("79", 0) == 0 || s.rfind("7A", 0) == 0) out.push_back(s);
    }
    return out;
  }
  std::u16string Detail() {
    return std::u16string(port_->MsgRec->TextView(ktr::sndmsg::Ofs::DetailCode, ktr::sndmsg::Width::DetailCode));
  }
  // The record file as a reader finds it: what the job gathered is written first.
  std::string RecordFile() {
    ktr::gr::FlushRecFile(port_);
    const std::u16string name = ktr::gr::RecFileName(port_);
    return name.empty() ? std::string() : ktr::testing::ReadFile(ktr::MapWindowsPath(name));
  }
};

TEST_F(GrOverlay, ACachedOverlayIsUsedWithoutTheLibrary) {
  std::ofstream(Folder("C:\\OVL\\CACHE") / "FORM01_240.ovl") << OverlayFile(Body(979, 'c'));
  Begin("OVD=FORM01_240.ovl\nDCH=240\n", "10001");
  EXPECT_EQ(Attrs().OverlayFlag, 2) << "checked and sent";
  EXPECT_FALSE(JobStopped());
  EXPECT_EQ(OverlayName(), u"C:\\OVL\\CACHE\\FORM01_240.ovl");
  EXPECT_TRUE(LibraryCalls().empty());
  EXPECT_TRUE(CheckEvents().empty());
  EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
}

// The library's results: 0 (the file is made), 5 (a system error), 6 and others.
struct LibCase {
  const char* name;
  const char* result;   // the stand-in's Result setting
  bool sourceFile;      // the overlay's source is in the source folder
  bool ok;
  DWORD message;
  const char16_t* detail;
};
void PrintTo(const LibCase& c, std::ostream* os) { *os << c.name; }
class GrOverlayLibrary : public GrOverlay, public ::testing::WithParamInterface<LibCase> {};

TEST_P(GrOverlayLibrary, AnswersBecomeTheCheckResult) {
  const LibCase& c = GetParam();
  Setting("Result", c.result);
  const std::string source = OverlayFile(Body(979, 's'));
  if (c.sourceFile) std::ofstream(Folder("C:\\OVL\\SRC") / "FORM02", std::ios::binary) << source;
  Begin("OVD=FORM02_400.ovl\nDCH=7\n", "10001");
  EXPECT_EQ(!JobStopped(), c.ok);
  const auto calls = LibraryCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("feOvlEntry_W\tC:\\\\OVL\\\\SRC\\\\FORM02\t400\t", 0), 0u) << calls[0];
  // The missing cache file alone is reported first (position 0x783).
  const auto events = CheckEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "783-0-2");
  if (c.ok) {
    EXPECT_EQ(OverlayName(), u"C:\\OVL\\CACHE\\FORM02_400.ovl");
    EXPECT_EQ(ktr::testing::ReadFile(Folder("C:\\OVL\\CACHE") / "FORM02_400.ovl"), source);
    EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
    EXPECT_EQ(events.size(), 1u);
  } else {
    EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{c.message}));
    EXPECT_EQ(Detail(), c.detail);
    EXPECT_EQ(Attrs().OverlayFlag, 1) << "never sent";
    EXPECT_TRUE(RecordFile().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Results, GrOverlayLibrary,
    ::testing::Values(LibCase{"Made", "0", true, true, 0, u""},
                      LibCase{"SystemError", "0", false, false, 6042, u"7a0-5-2"},
                      LibCase{"NoOverlay", "6", true, false, 6041, u"7a0-6-0"},
                      LibCase{"OtherFailure", "9", true, false, 6042, u"7a0-9-0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrOverlay, AContinueReplyRunsTheWholeCheckAgain) {
  Setting("Result", "6");
  std::ofstream(Folder("C:\\OVL\\SRC") / "FORM03") << "src";
  Begin("OVD=FORM03_240.ovl\nDCH=1\n", "10000,10001");
  EXPECT_TRUE(JobStopped());
  EXPECT_EQ(LibraryCalls().size(), 2u);
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{6041, 6041}));
}

TEST_F(GrOverlay, TheLibraryIsNotLoadedFromAFolderNamedWithoutItsDrive) {
  // The library is in its folder, which the value names by climbing there
  // from the current folder.
  std::u16string climbing;
  for (int i = 0; i < 40; ++i) climbing += u"..\\";
  for (const fs::path& name : Folder(ktr::ovlc::kLibraryFolder).relative_path())
    climbing += ktr::Utf8ToWide(name.string()) + u"\\";
  climbing.pop_back();
  SetValue(kOvlKey, u"ComponentPath", climbing);
  std::ofstream(Folder("C:\\OVL\\SRC") / "FORM04") << "src";
  Begin("OVD=FORM04_240.ovl\nDCH=1\n", "10001");
  EXPECT_TRUE(JobStopped());
  EXPECT_TRUE(LibraryCalls().empty());
  EXPECT_EQ(Detail(), u"790-101-a1") << "refused as a value that cannot be had";
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{6042}));
  bool named = false;
  for (const auto& e : EventsWithCode(1000))
    named |= e.strings.size() > 1 && e.strings[1] == climbing && ktr::WideToUtf8(e.strings[0]) == "161";
  EXPECT_TRUE(named) << "an event names the refused folder";
}

class GrOverlayName : public GrOverlay, public ::testing::WithParamInterface<const char*> {};

TEST_P(GrOverlayName, ThatWouldLeaveTheOverlayFoldersIsRefused) {
  // A file of the same name outside the folders must not be reached.
  std::ofstream(Folder("C:\\OVL") / "SECRET_240.ovl") << "not an overlay";
  Begin(std::string("OVD=") + GetParam() + "\nDCH=1\n", "10001");
  EXPECT_TRUE(JobStopped());
  EXPECT_EQ(Detail(), u"780-100-0") << "refused at the name";
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{6042}));
  EXPECT_TRUE(LibraryCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, GrOverlayName,
                         ::testing::Values("..\\SECRET_240.ovl", "C:\\OVL\\SECRET_240.ovl", "../SECRET_240.ovl",
                                           "FORM_240.ovl"));

// The job's WritePort calls cut as a spooler may cut them: the header whole
// in the first call, cut in its lead-in, its length field or its text, and
// the job in single bytes.
class GrOverlayStream : public GrOverlay, public ::testing::WithParamInterface<std::vector<std::size_t>> {};

TEST_P(GrOverlayStream, TheOverlayFollowsTheHeaderAlikeInTheStreamAndTheRecordFile) {
  const std::string lead = "\x1bQ240!A" + Body(979 - 7, 'L');
  const std::string body = Body(9000, 'b');
  std::ofstream(Folder("C:\\OVL\\CACHE") / "FORM04_240.ovl", std::ios::binary) << OverlayFile(lead + body, 12);
  const std::string header = Header(kLeadIn + "OVD=FORM04_240.ovl\nDCH=240\n");
  const std::string tail = "the job's own data\f" + Body(6000, 't') + "\f";
  StartJob({.script = "", .monitorFolder = true});
  ktr::convtest::InstallReplyPeer("10001");
  Write(header + tail, GetParam());
  EXPECT_EQ(Attrs().OverlayFlag, 2);
  const std::string expected = header + lead + kOpen + body + kClose + tail;
  EXPECT_EQ(RecordFile(), expected);
  const MONITOR2& t = *monitor_.table();
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_EQ(PrinterData(), expected);
  EXPECT_TRUE(ktr::mon::MessagesAsked(port_).empty());
}

INSTANTIATE_TEST_SUITE_P(Chunkings, GrOverlayStream,
                         ::testing::Values(std::vector<std::size_t>{4096}, std::vector<std::size_t>{2},
                                           std::vector<std::size_t>{5, 1, 30}, std::vector<std::size_t>{40, 8000},
                                           std::vector<std::size_t>{1}));

// Under the release delay the check works in the record of the queued job
// it checks (the overlay name its messages show goes there), while the port
// otherwise works in the record of the job the printer is printing; after
// the check the port is back in that record.
TEST_F(GrOverlay, UnderTheReleaseDelayTheCheckWorksInTheQueuedJobsOwnRecord) {
  std::ofstream(Folder("C:\\OVL\\CACHE") / "FORM06_240.ovl", std::ios::binary) << OverlayFile(Body(979, 'q'));
  // The printer counts no page: the first job stays the one it prints.
  StartJob({.script = "model KTR-GR7\nbuffer-size 4096\npages-per-write 0\n", .relsDelay = u"30",
            .monitorFolder = true});
  ASSERT_FALSE(HasFatalFailure());
  const MONITOR2& t = *monitor_.table();
  Write(Header(kLeadIn) + "the first job\f", {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(ktr::mon::ContSendActive(port_));
  ASSERT_TRUE(t.pfnEndDocPort(handle_));

  // The second job on the kept conversation.
  HANDLE spooling = nullptr;  // the spooler's second job is still being spooled
  DWORD second = 0;
  StartNextJob(u"second.prn", &spooling, &second);
  ASSERT_FALSE(HasFatalFailure());
  ktr::mon::JobContBase& jc = *port_->JobCont;
  ASSERT_NE(jc.Cur, nullptr);
  ASSERT_NE(jc.Cur, jc.Last) << "the first job is still printing";
  ASSERT_EQ(jc.Last->JobId, second);
  // The port works in the printing job's record, as the header step leaves it.
  ktr::mon::SetCurJobEntry(port_, 1);
  ASSERT_EQ(port_->MsgRec, &jc.Cur->MsgRec);

  Write(Header(kLeadIn + "OVD=FORM06_240.ovl\nDCH=240\n") + "the second job\f", {4096});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Attrs().OverlayFlag, 2) << "checked and sent";
  EXPECT_FALSE(JobStopped());
  auto overlayShown = [](const ktr::mon::SndMsgRec& rec) {
    const char* name = reinterpret_cast<const char*>(rec.Bytes + ktr::sndmsg::Ofs::OvlCheckName);
    return std::string(name, strnlen(name, 64));
  };
  EXPECT_EQ(overlayShown(jc.Last->MsgRec), "FORM06");
  EXPECT_EQ(overlayShown(jc.Cur->MsgRec), "") << "the printing job's record is not the checked job's";
  EXPECT_EQ(port_->MsgRec, &jc.Cur->MsgRec) << "back in the printing job's record";
  ClosePrinter(spooling);
}

TEST_F(GrOverlay, WithoutDchTheOverlayFailsTheJob) {
  std::ofstream(Folder("C:\\OVL\\CACHE") / "FORM05_240.ovl") << OverlayFile(Body(979, 'a'));
  Begin("OVD=FORM05_240.ovl\n", "10001");
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{6042}));
  EXPECT_EQ(Detail(), u"700-0-0");
  EXPECT_TRUE(JobStopped());
  EXPECT_EQ(RecordFile().find("\x1bQ1;1!j"), std::string::npos) << "no part of the overlay recorded";
}

}  // namespace

namespace {

std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

// A page-split job with an overlay whose send the printer breaks off with a
// paper-out, and the operator's one-page reprint of page 1 (10004): the
// reprint's print file holds the job from its start, the overlay whole and
// page 1; it ends (ICTL TERM) behind page 1, not before the overlay, since
// the page to print again comes behind the overlay; message 1100 then asks
// where to go on, and the pages behind page 1 follow on a new print file.
class GrOverlayReprint : public GrOverlay, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(GrOverlayReprint, TheReprintHoldsTheWholeOverlayAndEndsBehindItsPage) {
  const std::string body = Body(9000, 'b');
  std::ofstream(Folder("C:\\OVL\\CACHE") / "FORM07_240.ovl", std::ios::binary) << OverlayFile(body);
  GrJobOptions o;
  o.script = "model KTR-GR7\nbuffer-size 4096\nat WRT#1 paper-out until ICTL/INIT\n";
  o.monitorFolder = true;
  o.replies = "10004@1,10000";
  StartJob(o);
  ASSERT_FALSE(HasFatalFailure());
  const std::string header = Header(kLeadIn + "EMU=FNP\nOVD=FORM07_240.ovl\nDCH=240\n");
  const std::string overlay = kOpen + body + kClose;
  const std::string setup = Frame('1', "\x1bQ1;0240!C");
  const std::string page1 = Frame('2', Body(3000, 'p'));
  const std::string keep = Frame('9', "\x1bQ2!D resident");
  const std::string page2 = Frame('2', Body(5000, 'q'));
  const std::string page3 = Frame('2', Body(2000, 'r'));
  const std::string trailer("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);
  const std::string job = header + setup + page1 + keep + page2 + page3 + trailer;
  Write(job, {GetParam()});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Attrs().OverlayFlag, 2);
  EXPECT_TRUE(RecordFile() == header + overlay + setup + page1 + keep + page2 + page3 + trailer)
      << "the record file holds the overlay behind the header";
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  EXPECT_FALSE(JobStopped());
  std::vector<std::string> files;
  for (const auto& j : sim_->Jobs()) files.push_back(ktr::testing::ReadFile(j.dataFile));
  ASSERT_EQ(files.size(), 3u);
  const std::string reprint = header + overlay + setup + page1 + keep;
  EXPECT_EQ(files[1].size(), reprint.size());
  EXPECT_TRUE(files[1] == reprint) << "the reprint holds the whole overlay and page 1";
  const std::string behind = header + keep + page2 + page3 + trailer;
  EXPECT_EQ(files[2].size(), behind.size());
  EXPECT_TRUE(files[2] == behind) << "the pages behind page 1";
  EXPECT_EQ(ktr::mon::MessagesAsked(port_), (std::vector<DWORD>{1060, 1100}));
  // The reprint's print file ends right behind its data.
  EXPECT_EQ(RequestAfterWrites(2), "ICTL TERM");
}

INSTANTIATE_TEST_SUITE_P(Calls, GrOverlayReprint, ::testing::Values(std::size_t{65536}, std::size_t{1000}));

}  // namespace
