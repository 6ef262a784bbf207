// Banner pages in the job flow: a page-split job whose header asks for
// banners gets the front banner ahead of its first byte and the end banner
// between its data and its trailer, through WritePort and EndDocPort to the
// printer simulator, however the spooler cut the job; the record file holds
// the job alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/gr_banner.h"
#include "engine/gr_kind.h"
#include "engine/gr_recfile.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"
#include "tests/gr_job_fixture.h"

using namespace ktr::grtest;

namespace {

const std::string kLeadIn = "%%%=PjI,JOB,SJIS\n";
const std::string kTrailerFrame = std::string("\x1bQ0;00000018/a\x1b" "c\x1b\x7f\x00\x00\x01\x00", 22);

// A block frame of the given kind: ESC Q k ; 8 digits /a data.
std::string Frame(char kind, const std::string& data) {
  char len[16];
  std::snprintf(len, sizeof len, "%08zu", data.size() + 10);
  return std::string("\x1bQ") + kind + ";" + len + "/a" + data;
}

struct BannerCase {
  const char* name;
  const char* bnr;        // the header's banner request ("" none)
  bool pages;             // the job has page blocks
  bool endOnBlock;        // the job ends exactly at a send-block boundary
  std::vector<std::size_t> chunks;
  bool front, end;        // the banners expected
};
void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class GrJobBanner : public GrJobFixture, public ::testing::WithParamInterface<BannerCase> {
 protected:
  // The printer's buffer, and the send block the job's data go out in:
  // the jobs are longer than a block.
  static constexpr DWORD kBuffer = 4608;
  static std::size_t Block() { return ktr::mon::PrtBlockSizeOf(kBuffer); }
  std::string Job(const BannerCase& c) {
    std::string job = Header(kLeadIn + "EMU=FNP\n" + (*c.bnr ? std::string("BNR=") + c.bnr + "\n" : "") + "DCH=240\n") +
                      Frame('1', "\x1bQ1;0240!C");
    if (c.pages) job += Frame('2', Body(4000)) + Frame('2', Body(1500));
    else job += Frame('1', Body(700));
    if (c.endOnBlock) {
      const std::size_t block = Block();
      const std::size_t used = job.size() + kTrailerFrame.size() + 14;  // 14: the pad frame's header
      const std::size_t target = (used + block - 1) / block * block;
      job += Frame('1', std::string(target - used, 'p'));
    }
    return job + kTrailerFrame;
  }
};

TEST_P(GrJobBanner, BannersGoAroundTheJobsDataAndNotIntoTheRecordFile) {
  const BannerCase& c = GetParam();
  StartJob({.script = "buffer-size " + std::to_string(kBuffer) + "\n"});
  const std::string job = Job(c);
  if (c.endOnBlock) {
    ASSERT_EQ(job.size() % Block(), 0u);
  }
  Write(job, c.chunks);
  ktr::gr::FlushRecFile(port_);  // what the job gathered is written, as for any reader of the file
  const std::u16string recName = ktr::gr::RecFileName(port_);
  ASSERT_FALSE(recName.empty());
  EXPECT_EQ(ktr::testing::ReadFile(ktr::MapWindowsPath(recName)), job) << "the record file holds the job alone";
  const MONITOR2& t = *monitor_.table();
  ASSERT_TRUE(t.pfnEndDocPort(handle_));
  ended_ = true;
  const std::string got = PrinterData();

  // Front banner: the bytes ahead of the job's header.
  const std::size_t at = got.find(job.substr(0, 40));
  ASSERT_NE(at, std::string::npos);
  const std::string front = got.substr(0, at);
  const std::string body = c.end ? job.substr(0, job.size() - kTrailerFrame.size()) : job;
  ASSERT_EQ(got.compare(at, body.size(), body), 0) << "the job's data follow whole";
  const std::string end = got.substr(at + body.size());
  EXPECT_EQ(!front.empty(), c.front);
  if (c.front) {
    EXPECT_NE(front.find("invoice.prn"), std::string::npos);
    EXPECT_EQ(front.rfind("\x1bQ2;", 0), 0u) << "the banner page begins with its page block";
  }
  if (c.end) {
    ASSERT_GT(end.size(), ktr::gr::kJobTrailer.size());
    EXPECT_NE(end.find("invoice.prn"), std::string::npos);
    EXPECT_EQ(end.substr(end.size() - ktr::gr::kJobTrailer.size()), ktr::gr::kJobTrailer)
        << "the job's trailer goes last";
    EXPECT_EQ(end.find(ktr::gr::kEndOfJobMark), end.size() - ktr::gr::kEndOfJobMark.size())
        << "the job ends once, behind the end banner";
    EXPECT_EQ(end.find(job.substr(0, 40)), std::string::npos);
  } else {
    EXPECT_TRUE(end.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrJobBanner,
    ::testing::Values(BannerCase{"BothWhole", "BOTH", true, false, {100000}, true, true},
                      BannerCase{"BothInSmallCalls", "BOTH", true, false, {7, 1000, 3}, true, true},
                      BannerCase{"BothHeaderCut", "BOTH", true, false, {20, 4096}, true, true},
                      BannerCase{"BothEndingOnABlock", "BOTH", true, true, {4096}, true, true},
                      BannerCase{"EndEndingOnABlockInSmallCalls", "END", true, true, {333}, false, true},
                      BannerCase{"FrontOnly", "FRONT", true, false, {4096}, true, false},
                      BannerCase{"None", "", true, false, {4096}, false, false},
                      BannerCase{"EndWithoutAPage", "END", false, false, {4096}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The banner's page set-up through the printer: the "!H" command of the
// front banner's set-up frame (its margins and the page in dots at 240 dpi)
// follows the printer's capability word (a continuous-forms printer, model
// KTR61, lays the banner on continuous forms: 136 by 110 tenths of an inch,
// a wider top margin) and the job's header ("PAW=" and "FFL=" give the page
// of other printers; without them 78 by 116).
struct GeometryCase {
  const char* name;
  const char* model;
  const char* lines;  // more header lines
  const char* setup;  // the "!H" command expected
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }
class BannerGeometry : public GrJobFixture, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(BannerGeometry, TheSetUpFollowsThePrinterAndTheHeader) {
  const GeometryCase& c = GetParam();
  StartJob({.script = std::string("buffer-size 4608\nmodel ") + c.model + "\n"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string job = Header(kLeadIn + "EMU=FNP\nBNR=FRONT\n" + c.lines) + Frame('1', "\x1bQ1;0240!C") +
                          Frame('2', Body(1500)) + kTrailerFrame;
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const std::string got = PrinterData();
  const std::size_t at = got.find(job.substr(0, 40));
  ASSERT_NE(at, std::string::npos);
  const std::string front = got.substr(0, at);
  EXPECT_NE(front.find(std::string("\x1bQ") + c.setup + "!H"), std::string::npos) << front.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Printers, BannerGeometry,
    ::testing::Values(GeometryCase{"SheetsByDefault", "KTR-GR7", "", "049;049;01920;02688"},
                      GeometryCase{"SheetsOfTheHeadersSize", "KTR-GR7", "PAW=100\nFFL=80\n", "049;049;02448;01824"},
                      GeometryCase{"ContinuousForms", "KTR61", "", "049;061;03312;02520"}),
    [](const auto& info) { return std::string(info.param.name); });

// A printer that takes paper commands in the banner's set-up (model KTR62)
// prints the banners the port asks for only when the job asks for them too
// ("BNR="): without it the job goes without banners.
struct PaperPrinterCase {
  const char* name;
  const char* bnr;
  bool banners;
};
void PrintTo(const PaperPrinterCase& c, std::ostream* os) { *os << c.name; }
class PaperCommandPrinter : public GrJobFixture, public ::testing::WithParamInterface<PaperPrinterCase> {};

TEST_P(PaperCommandPrinter, PrintsBannersOnlyWhenTheJobAsks) {
  const PaperPrinterCase& c = GetParam();
  StartJob({.script = "buffer-size 4608\nmodel KTR62\n", .portNumbers = {{u"BannerPrint", 3}}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string job = Header(kLeadIn + "EMU=FNP\n" + (*c.bnr ? std::string("BNR=") + c.bnr + "\n" : "")) +
                          Frame('1', "\x1bQ1;0240!C") + Frame('2', Body(1500)) + kTrailerFrame;
  Write(job, {4096});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(monitor_.table()->pfnEndDocPort(handle_));
  ended_ = true;
  const std::string got = PrinterData();
  EXPECT_EQ(got.find("invoice.prn") != std::string::npos, c.banners);
  if (!c.banners) {
    EXPECT_TRUE(got == job);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, PaperCommandPrinter,
                         ::testing::Values(PaperPrinterCase{"NoRequest", "", false},
                                           PaperPrinterCase{"BothAsked", "BOTH", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
