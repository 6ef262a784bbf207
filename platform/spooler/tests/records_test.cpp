/*
 * Checks the data forms that the spooler and its clients exchange: records packed into a caller's
 * buffer, and requests turned into bytes and back. The record tests call the packing functions
 * with no buffer, one a byte too small and one that just fits, and compare the size reported. The
 * wire tests take a request through EncodeRequest, a ByteReader and Decode, reading the two-byte
 * operation before Decode gets the fields. The last test sends gathered requests over a socket
 * pair and checks that the received bytes and the spans decoded from them match what went in.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "platform/base/error.h"
#include "platform/spooler/bytes.h"
#include "platform/spooler/protocol.h"
#include "platform/spooler/records.h"

namespace {
using namespace ktr::spooler;

// A record whose span is not its last field: its bytes cannot be left out.
struct SpanInTheMiddle {
  // Encoding needs some operation code to put first; this type is only encoded here, so Ping's
  // serves.
  static constexpr wire::Op kOp = wire::Op::Ping;
  using Reply = wire::NoReply;
  wire::ByteSpan data;
  DWORD after = 0;
};
// The calls follow the order of the bytes: the span, then `after`. If the span were split off as a
// tail sent behind the head, `after` would go out before it and the bytes would change.
template <class F>
void Fields(const SpanInTheMiddle& v, F& f) {
  f(v.data), f(v.after);
}

TEST(SpoolerRecords, JobRecordsPackStringsBehindTheRecordsAndReportTheExactSize) {
  JobView a;
  a.id = 7;
  a.printer = u"P";
  a.document = u"Doc";
  a.status = JOB_STATUS_PAUSED;
  a.submitted.wYear = 2026;
  // The copy differs from the first job only in its id and status text, so the size calculation
  // below can count the shared strings twice.
  JobView b = a;
  b.id = 8;
  b.statusText = u"Paper out";
  std::vector<JobView> jobs{a, b};
  DWORD needed = 0;
  // With no buffer the call still reports the size, which is how a caller learns what to allocate.
  ASSERT_EQ(PackJobs(1, jobs, nullptr, 0, needed), ERROR_INSUFFICIENT_BUFFER);
  // printer, machine, user, document, datatype (empty: terminator only), status text only when set
  DWORD strings = (2 + 1 + 1 + 4 + 1) * 2 * 2 + 10 * 2;
  // Nine characters a job make 18 bytes, 36 for both; "Paper out" with its terminator adds 20, so
  // the strings take 56 bytes behind the two records.
  EXPECT_EQ(needed, 2 * sizeof(JOB_INFO_1W) + strings);
  // Elements of 64 bits give the buffer the alignment that the pointers in the records need; the
  // extra element covers the remainder of the division.
  std::vector<std::uint64_t> buf(needed / 8 + 1, 0);
  auto* bytes = reinterpret_cast<BYTE*>(buf.data());
  DWORD again = 0;
  // One byte short is refused, and the full size is reported all the same.
  EXPECT_EQ(PackJobs(1, jobs, bytes, needed - 1, again), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(again, needed);
  ASSERT_EQ(PackJobs(1, jobs, bytes, needed, again), ERROR_SUCCESS);
  auto* r = reinterpret_cast<JOB_INFO_1W*>(bytes);
  EXPECT_EQ(r[0].JobId, 7u);
  EXPECT_EQ(std::u16string(r[0].pDocument), u"Doc");
  EXPECT_EQ(r[0].pStatus, nullptr);
  EXPECT_EQ(std::u16string(r[1].pStatus), u"Paper out");
  EXPECT_EQ(r[1].Submitted.wYear, 2026);
  // Each string must lie in the caller's buffer, behind both fixed records and before the reported
  // end.
  for (auto* p : {r[0].pPrinterName, r[1].pDocument, r[1].pStatus}) {
    EXPECT_GE(reinterpret_cast<BYTE*>(p), bytes + 2 * sizeof(JOB_INFO_1W));
    EXPECT_LT(reinterpret_cast<BYTE*>(p), bytes + needed);
  }
  EXPECT_EQ(PackJobs(3, jobs, bytes, needed, again), ERROR_INVALID_LEVEL);
}

TEST(SpoolerRecords, NoRecordsNeedNoBytes) {
  // Starts at a value other than 0, so that the 0 expected below must have been written by the
  // call.
  DWORD needed = 99;
  EXPECT_EQ(PackPorts(2, {}, nullptr, 0, needed), ERROR_SUCCESS);
  EXPECT_EQ(needed, 0u);
}

TEST(SpoolerRecords, SetJobRecordGivesTheSettableFields) {
  std::u16string doc = u"New";
  JOB_INFO_1W info{};
  info.pDocument = doc.data();
  // Two status bits go in; after masking with kSettableJobStatus only the paper-out bit may be
  // left.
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
  // The count announces 2000 bytes where only 2 follow. The reader must give an empty string and
  // stay marked as failed, which the caller learns from ok().
  w.U32(1000);  // a string of 1000 characters announced
  w.U16('x');
  ByteReader r(w.bytes());
  EXPECT_TRUE(r.Str().empty());
  EXPECT_FALSE(r.ok());
  ByteWriter b;
  // The largest 32-bit count, with nothing behind it: added to the 4 bytes already read in 32
  // bits, it would wrap round to 3.
  b.U32(0xFFFFFFFF);
  ByteReader rb(b.bytes());
  EXPECT_TRUE(rb.Blob().empty());
  EXPECT_FALSE(rb.ok());
}

TEST(SpoolerRecords, NamesCompareWithoutCaseAndTextRoundTripsThroughUtf8) {
  EXPECT_TRUE(SameName(u"Port A", u"PORT a"));
  EXPECT_FALSE(SameName(u"Port A", u"Port B"));
  // The last character lies outside the 16-bit range, so it is a surrogate pair in UTF-16 and four
  // bytes in UTF-8.
  std::u16string jp = u"プリンタ名 \U0001F5A8";
  EXPECT_EQ(FromUtf8(ToUtf8(jp)), jp);
}
// Every request goes through its one field list both ways: decoding what
// the client encodes gives a request that encodes to the same bytes, and
// one byte short or one too many is refused.
TEST(SpoolerWire, EveryRequestRoundTripsAndMustFillItsMessageExactly) {
  JobChange change;
  change.document = u"renamed";
  change.status = JOB_STATUS_PAPEROUT;
  change.pagesPrinted = 3;
  PrinterView printer;
  printer.name = u"P";
  printer.port = u"A1,A2";
  printer.attributes = 0x40;
  auto check = [](const auto& request) {
    using Request = std::remove_cvref_t<decltype(request)>;
    const std::vector<BYTE> bytes = wire::EncodeRequest(request);
    ByteReader in(bytes);
    ASSERT_EQ(in.U16(), static_cast<WORD>(Request::kOp));
    Request back;
    ASSERT_TRUE(wire::Decode(in, back)) << static_cast<int>(Request::kOp);
    // Comparing encodings checks all the encoded fields without needing a comparison for each
    // request type.
    EXPECT_EQ(wire::EncodeRequest(back), bytes) << static_cast<int>(Request::kOp);
    std::vector<BYTE> longer = bytes;
    longer.push_back(0);
    ByteReader extra(longer);
    extra.U16();
    EXPECT_FALSE(wire::Decode(extra, back)) << static_cast<int>(Request::kOp);
    // A request that is nothing but its two-byte operation has no field to cut short.
    if (bytes.size() > 2) {
      ByteReader shorter(std::span<const BYTE>(bytes).first(bytes.size() - 1));
      shorter.U16();
      EXPECT_FALSE(wire::Decode(shorter, back)) << static_cast<int>(Request::kOp);
    }
  };
  check(wire::PingRequest{});
  check(wire::OpenRequest{u"P,Job 3", 0x8});
  // An absent access value is tried as well as a present one, since the flag decides whether the
  // value follows.
  check(wire::OpenRequest{u",XcvMonitor M", std::nullopt});
  check(wire::CloseRequest{7});
  check(wire::XcvDataRequest{7, u"AddPort", {1, 2, 3}, 512});
  check(wire::GetPrinterRequest{7});
  check(wire::EnumPrintersRequest{PRINTER_ENUM_LOCAL, u"\\\\host"});
  check(wire::EnumPortsRequest{std::nullopt});
  check(wire::GetJobRequest{7, 12});
  check(wire::EnumJobsRequest{7, 0, 100});
  check(wire::SetJobRequest{7, 12, 0, change});
  check(wire::SetJobRequest{7, 12, JOB_CONTROL_PAUSE, std::nullopt});
  check(wire::AddPrinterRequest{std::nullopt, printer});
  check(wire::DeletePrinterRequest{7});
  check(wire::StartDocRequest{7, u"doc", u"RAW"});
  // 70000 bytes need a count wider than 16 bits. The request refers to this block, which must
  // outlive it.
  const std::vector<BYTE> block(70000, 0xAB);
  check(wire::WriteRequest{7, block});
  check(wire::EndDocRequest{7});
  check(wire::AddMonitorRequest{u"M", u"m.dll"});
  check(wire::ShutdownRequest{});
}

TEST(SpoolerWire, TheBytesOfARequestAndABoundedReply) {
  // Open "P" with desired access 8: op, text (length, characters), flag, access.
  const std::vector<BYTE> open = wire::EncodeRequest(wire::OpenRequest{u"P", 8});
  // Numbers go low byte first: 2 + 4 + 2 + 1 + 4 bytes make 13.
  const std::vector<BYTE> expected = {2, 0, 1, 0, 0, 0, 'P', 0, 1, 8, 0, 0, 0};
  EXPECT_EQ(open, expected);

  // A list longer than kMaxViews, or a flag other than 0 and 1, is refused.
  ByteWriter tooMany;
  tooMany.U32(wire::kMaxViews + 1);
  ByteReader many(tooMany.bytes());
  wire::PortsReply ports;
  EXPECT_FALSE(wire::Decode(many, ports));
  EXPECT_TRUE(ports.ports.empty());
  ByteWriter badFlag;
  // The writer put in no operation, so Decode starts right at the flag of the optional field.
  badFlag.U8(2);
  ByteReader flag(badFlag.bytes());
  wire::EnumPortsRequest request;
  EXPECT_FALSE(wire::Decode(flag, request));
}

// A write goes out from the caller's buffer: its head and its data, sent
// together, are the bytes of the whole request, and the daemon decodes the
// data where they lie in the received message.
TEST(SpoolerWire, AWriteIsSentFromTheCallersBufferAndDecodedWhereItLies) {
  std::vector<BYTE> block(70000);
  // The BYTE start value makes the count wrap after 255, so neighbouring bytes differ and data
  // shifted by a byte would show.
  std::iota(block.begin(), block.end(), BYTE{0});
  const wire::WriteRequest request{7, block};
  const wire::GatheredRequest gathered = wire::GatherRequest(request);
  // Equal pointers, not just equal contents, show that the block was not copied; it must therefore
  // stay alive until the sending is done.
  EXPECT_EQ(gathered.tail.data(), block.data());
  EXPECT_EQ(gathered.tail.size(), block.size());
  // 2 bytes of operation, 4 of handle and 4 of count.
  EXPECT_EQ(gathered.head.size(), 10u) << "operation, handle, count";
  std::vector<BYTE> joined = gathered.head;
  joined.insert(joined.end(), gathered.tail.begin(), gathered.tail.end());
  EXPECT_EQ(joined, wire::EncodeRequest(request));

  // Requests without such a span, or with one before other fields, are all head.
  for (const auto& [plain, whole] :
       {std::pair{wire::GatherRequest(wire::OpenRequest{u"P", 8}), wire::EncodeRequest(wire::OpenRequest{u"P", 8})},
        std::pair{wire::GatherRequest(SpanInTheMiddle{block, 5}), wire::EncodeRequest(SpanInTheMiddle{block, 5})}}) {
    EXPECT_TRUE(plain.tail.empty());
    EXPECT_EQ(plain.head, whole);
  }

  // Over a connection: the message arrives whole into a buffer that serves
  // the next, shorter message too.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const ktr::UniqueFd a(pair[0]), b(pair[1]);
  const std::vector<BYTE> longHead(600, 0x11);
  // Sending needs its own thread: the messages together exceed 140000 bytes, and a send may block
  // until the other end reads.
  std::thread sender([&] {
    EXPECT_TRUE(wire::SendMessage(a.get(), gathered.head, gathered.tail));
    EXPECT_TRUE(wire::SendMessage(a.get(), longHead, gathered.tail));
    EXPECT_TRUE(wire::SendMessage(a.get(), wire::EncodeRequest(wire::PingRequest{})));
  });
  // One buffer takes messages of 70010, 70600 and 2 bytes in turn. `got` and the span decoded from
  // it point into it, so they are used only before the next receive.
  wire::MessageBuffer buffer;
  ASSERT_TRUE(wire::ReceiveMessage(b.get(), buffer, ktr::ipc::DeadlineIn(std::chrono::seconds(60))));
  const std::span<const BYTE> got = buffer.bytes();
  ASSERT_TRUE(std::equal(got.begin(), got.end(), joined.begin(), joined.end()));
  ByteReader in(got);
  ASSERT_EQ(in.U16(), static_cast<WORD>(wire::Op::Write));
  wire::WriteRequest back;
  ASSERT_TRUE(wire::Decode(in, back));
  EXPECT_EQ(back.handle, 7u);
  // The data begin right behind the 10-byte head within the received message, so decoding made no
  // copy.
  EXPECT_EQ(back.data.data(), got.data() + 10);
  EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), block.begin(), block.end()));

  ASSERT_TRUE(wire::ReceiveMessage(b.get(), buffer, ktr::ipc::DeadlineIn(std::chrono::seconds(60))));
  ASSERT_EQ(buffer.bytes().size(), longHead.size() + block.size());
  EXPECT_TRUE(std::equal(longHead.begin(), longHead.end(), buffer.bytes().begin()));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.bytes().begin() + 600));
  ASSERT_TRUE(wire::ReceiveMessage(b.get(), buffer, ktr::ipc::DeadlineIn(std::chrono::seconds(60))));
  // The size must be that of the new message; nothing of the 70600 bytes before it may show.
  EXPECT_EQ(std::vector<BYTE>(buffer.bytes().begin(), buffer.bytes().end()),
            wire::EncodeRequest(wire::PingRequest{}));
  // The thread uses `gathered`, `longHead` and the socket by reference, so it must end before they
  // go.
  sender.join();
}

}  // namespace
