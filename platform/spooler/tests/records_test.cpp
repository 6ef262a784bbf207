#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/spooler/bytes.h"
#include "platform/spooler/records.h"

namespace {
using namespace ktr::spooler;

TEST(SpoolerRecords, JobRecordsPackStringsBehindTheRecordsAndReportTheExactSize) {
  JobView a;
  a.id = 7;
  a.printer = u"P";
  a.document = u"Doc";
  a.status = JOB_STATUS_PAUSED;
  a.submitted.wYear = 2026;
  JobView b = a;
  b.id = 8;
  b.statusText = u"Paper out";
  std::vector<JobView> jobs{a, b};
  DWORD needed = 0;
  ASSERT_EQ(PackJobs(1, jobs, nullptr, 0, needed), ERROR_INSUFFICIENT_BUFFER);
  // printer, machine, user, document, datatype (empty: terminator only), status text only when set
  DWORD strings = (2 + 1 + 1 + 4 + 1) * 2 * 2 + 10 * 2;
  EXPECT_EQ(needed, 2 * sizeof(JOB_INFO_1W) + strings);
  std::vector<std::uint64_t> buf(needed / 8 + 1, 0);
  auto* bytes = reinterpret_cast<BYTE*>(buf.data());
  DWORD again = 0;
  EXPECT_EQ(PackJobs(1, jobs, bytes, needed - 1, again), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(PackJobs(1, jobs, bytes, needed, again), ERROR_SUCCESS);
  auto* r = reinterpret_cast<JOB_INFO_1W*>(bytes);
  EXPECT_EQ(r[0].JobId, 7u);
  EXPECT_EQ(std::u16string(r[0].pDocument), u"Doc");
  EXPECT_EQ(r[0].pStatus, nullptr);
  EXPECT_EQ(std::u16string(r[1].pStatus), u"Paper out");
  EXPECT_EQ(r[1].Submitted.wYear, 2026);
  for (auto* p : {r[0].pPrinterName, r[1].pDocument, r[1].pStatus}) {
    EXPECT_GE(reinterpret_cast<BYTE*>(p), bytes + 2 * sizeof(JOB_INFO_1W));
    EXPECT_LT(reinterpret_cast<BYTE*>(p), bytes + needed);
  }
  EXPECT_EQ(PackJobs(3, jobs, bytes, needed, again), ERROR_INVALID_LEVEL);
}

TEST(SpoolerRecords, NoRecordsNeedNoBytes) {
  DWORD needed = 99;
  EXPECT_EQ(PackPorts(2, {}, nullptr, 0, needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 0u);
}

TEST(SpoolerRecords, SetJobRecordGivesTheSettableFields) {
  std::u16string doc = u"New";
  JOB_INFO_1W info{};
  info.pDocument = doc.data();
  info.Status = JOB_STATUS_PAPEROUT | JOB_STATUS_PRINTED;
  info.TotalPages = 5;
  info.PagesPrinted = 2;
  auto c = JobChangeFromRecord(1, reinterpret_cast<BYTE*>(&info));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->document, u"New");
  EXPECT_EQ(*c->status & kSettableJobStatus, JOB_STATUS_PAPEROUT);
  EXPECT_EQ(*c->totalPages, 5u);
  EXPECT_EQ(*c->pagesPrinted, 2u);
  EXPECT_FALSE(JobChangeFromRecord(3, reinterpret_cast<BYTE*>(&info)));
}

TEST(SpoolerRecords, ReaderRefusesCountsBeyondItsData) {
  ByteWriter w;
  w.U32(1000);  // a string of 1000 characters announced
  w.U16('x');
  ByteReader r(w.bytes());
  EXPECT_TRUE(r.Str().empty());
  EXPECT_FALSE(r.ok());
  ByteWriter b;
  b.U32(0xFFFFFFFF);
  ByteReader rb(b.bytes());
  EXPECT_TRUE(rb.Blob().empty());
  EXPECT_FALSE(rb.ok());
}

TEST(SpoolerRecords, NamesCompareWithoutCaseAndTextRoundTripsThroughUtf8) {
  EXPECT_TRUE(SameName(u"Port A", u"PORT a"));
  EXPECT_FALSE(SameName(u"Port A", u"Port B"));
  std::u16string jp = u"プリンタ名 \U0001F5A8";
  EXPECT_EQ(FromUtf8(ToUtf8(jp)), jp);
}
}  // namespace
