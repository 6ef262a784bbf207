// The J kind's conversation with its printer: the requests byte for byte,
// the socket layer's receive cases, the reply decoding with its bounds, the
// page counting and the model capabilities, and the reply and status state
// machine against the printer simulator playing a J printer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/tests/conn_fixture.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/converse/tests/reply_peer_install.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"

namespace ktr::j {
namespace {

using namespace ktr::mon;
using namespace ktr::mon::testing;
using namespace ktr::protocol;
using Names = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using Mode = sim::PrinterSimulator::Mode;

// A port of the J kind with job 7 started, as the conversation tests use.
class JPort : public ConnPort {
 public:
  // ConnPort takes its engine from the options, so handing over the J engine here is what makes
  // the library calls in these tests run the J kind. A plain ConnPort, as in the refused-WRT test
  // near the end, keeps the library's own requests.
  JPort() : ConnPort(ConnPortOptions{&TheJKindEngine()}) {}
  JJobState& Job() { return JobOf(get()); }
  JReplyStatus& Reply() { return *get()->JobWorkArea; }
  // Returns a copy of the first length bytes of the request buffer, so an expectation is not
  // disturbed by the next compose into the same buffer. The length must be the one JComposeRequest
  // gave back. The const_cast is there only because Work() has no const form; nothing is written.
  Bytes Request(std::uint32_t length) const {
    const auto& buf = const_cast<JPort*>(this)->Work().ReqBuffer;
    return Bytes(buf.begin(), buf.begin() + length);
  }
};

// A J printer on a free loopback port.
struct JPrinter : SimPrinter {
  explicit JPrinter(const std::string& script = {}) : SimPrinter(script, "127.0.0.1", Mode::J) {}
};

// Appends the highest byte first whatever the host's byte order, so 104 becomes 00 00 00 68. The
// expected bytes are built without the engine's own writers, which keeps an error there from
// cancelling itself out in the comparison.
void Be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void Be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Text(Bytes& b, std::string_view t) { b.insert(b.end(), t.begin(), t.end()); }

// The 64-byte header of job 7's requests on logical printer 1.
Bytes Header(std::string_view command, std::string_view sub, std::uint32_t flags, std::uint32_t word20,
             std::uint32_t dataLength) {
  // Offsets that result: 0 total length, 4 zero, 8 command, 12 sub-command, 16 flags, 20 word20,
  // 24 and 28 zero, 32 the printer number, 36 the job id in eight digits, 44 sixteen zero bytes,
  // 60 data length. Command and sub must be exactly four characters, padded with blanks ("WRT ",
  // "ICG "), or everything behind them shifts and the header is no longer 64 bytes.
  Bytes b;
  Be32(b, 64 + dataLength);
  Be32(b, 0);
  Text(b, command);
  Text(b, sub);
  Be32(b, flags);
  Be32(b, word20);
  Be32(b, 0);
  Be32(b, 0);
  Be32(b, 1);
  Text(b, "00000007");
  b.resize(b.size() + 16, 0);
  Be32(b, dataLength);
  return b;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A data part of one big-endian word, as POLL carries for its wait.
Bytes U32(std::uint32_t v) {
  Bytes b;
  Be32(b, v);
  return b;
}

class JConversationTest : public ConnTest {};

// ---- requests byte for byte -----------------------------------------------------

TEST_F(JConversationTest, AsgnCarriesTheUniqueIdInNetworkOrderAndTheFortyDataBytes) {
  JPort port;
  std::uint32_t length = 0;
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_ASGN, 0, &length), 1);
  // 64 header bytes and 40 of data: 16 for the system name, 12 for the text behind it, 8 zeros and
  // the 4 bytes of the last word.
  ASSERT_EQ(length, 104u);
  Bytes expected = Header("ASGN", "    ", 0x80000000, 0, 40);
  const std::uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The id overwrites the sixteen bytes Header left zero at offset 44, so it adds nothing to the
  // length. It has to be copied in before the data is appended only for readability; the offset is
  // fixed either way.
  std::copy(std::begin(id), std::end(id), expected.begin() + 44);
  // The explicit length 16 is needed: built from the literal alone, the string would end at the
  // first zero byte and the field would be 5 bytes long instead of 16.
  Text(expected, std::string("WINNT\0\0\0\0\0\0\0\0\0\0\0", 16));
  Text(expected, "2010BPPNLP01");
  expected.resize(expected.size() + 8, 0);
  Be32(expected, 300);
  EXPECT_EQ(port.Request(length), expected);
}

TEST_F(JConversationTest, EachRequestKindAndSubKindIsComposedByteExact) {
  JPort port;
  // Fixes the wait that sub-kind 3 sends: a time-out of 60 lies in the lowest band of the next
  // test's table, which gives 30.
  port.Conn().RecvTimeout = 60;
  struct Case {
    DWORD kind, sub;
    Bytes expected;
  };
  // Several sub-kinds share a name on the wire. 3, 7 and 8 are all POLL and differ only in the
  // wait word (30, 10 and 0), and 1 and 10 are both TERM and differ only in the flag word. Flag
  // 0x80000000 stands exactly in the rows that have data behind the header.
  const Case cases[] = {
      {PRT_REQ_RELS, 0, Header("RELS", "    ", 0, 0, 0)},
      {PRT_REQ_CLOS, 0, Header("CLOS", "    ", 0, 0, 0)},
      {PRT_REQ_OPEN, 0, Header("OPEN", "    ", 0, 0, 0)},
      {PRT_REQ_ICTL, 0, Header("ICTL", "INIT", 0, 0, 0)},
      {PRT_REQ_ICTL, 1, Header("ICTL", "TERM", 0, 0, 0)},
      // The sub-kinds the kind gives nothing of its own: flags 0, no data.
      {PRT_REQ_ICTL, 2, Header("ICTL", "READ", 0, 0, 0)},
      {PRT_REQ_ICTL, 6, Header("ICTL", "LOG ", 0, 0, 0)},
      {PRT_REQ_ICTL, 3, Concat(Header("ICTL", "POLL", 0x80000000, 0, 4), U32(30))},
      {PRT_REQ_ICTL, 4, Header("ICTL", "RTRY", 0, 0, 0)},
      {PRT_REQ_ICTL, 5, Concat(Header("ICTL", "QURY", 0x80000000, 0, 6), Bytes{0, 1, 0x01, 0x04, 0, 0})},
      {PRT_REQ_ICTL, 7, Concat(Header("ICTL", "POLL", 0x80000000, 0, 4), U32(10))},
      {PRT_REQ_ICTL, 8, Concat(Header("ICTL", "POLL", 0x80000000, 0, 4), U32(0))},
      {PRT_REQ_ICTL, 9, Header("ICTL", "ICG ", 0, 0, 0)},
      {PRT_REQ_ICTL, 10, Header("ICTL", "TERM", 0x01000000, 0, 0)},
  };
  for (const Case& c : cases) {
    std::uint32_t length = 0;
    ASSERT_EQ(JComposeRequest(port.get(), c.kind, c.sub, &length), 1) << c.kind << "/" << c.sub;
    EXPECT_EQ(port.Request(length), c.expected) << c.kind << "/" << c.sub;
  }
  // Kind 6 and kinds above 7 compose nothing and count as composed.
  for (DWORD kind : {6u, 8u, 99u}) {
    // Preset to a value other than 0, so the check below shows that the call itself sets the
    // length to 0 rather than leaving it alone. A return of 1 alone therefore does not mean there
    // is something to send; the length must be looked at too.
    std::uint32_t length = 5;
    EXPECT_EQ(JComposeRequest(port.get(), kind, 0, &length), 1);
    EXPECT_EQ(length, 0u);
  }
  // An ICTL the codec cannot lay is refused with its label.
  std::uint32_t length = 0;
  // The refusal is told apart from the empty compose above by its return value 0. The label it
  // leaves in CodeText differs from the one a refused LOAD leaves (25-17), so the two can be told
  // apart afterwards.
  EXPECT_EQ(JComposeRequest(port.get(), PRT_REQ_ICTL, 42, &length), 0);
  EXPECT_EQ(std::u16string(TextOf(port->CodeText, 16)), u"25-16");
}

TEST_F(JConversationTest, ThePollWaitFollowsTheReceiveTimeOutAndTheShortWaitTheModel) {
  JPort port;
  // The pairs sit on both sides of each step: 179 still gives 30 and 180 gives 90, 299 gives 90
  // and 300 gives 180. At the top the wait grows with the time-out again: 900 and 1000 give 180
  // and 280, both 720 less. When a band is moved, both of its edge values must move here.
  const std::pair<DWORD, std::uint32_t> waits[] = {{0, 30},    {179, 30},  {180, 90},  {299, 90},
                                                   {300, 180}, {899, 180}, {900, 180}, {1000, 280}};
  for (auto [timeout, wait] : waits) {
    port.Conn().RecvTimeout = timeout;
    std::uint32_t length = 0;
    ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_ICTL, 3, &length), 1);
    // Offset 64 is the first byte behind the header, where POLL's only data word lies in network
    // order.
    EXPECT_EQ(ktr::bytes::GetBe32(port.Work().ReqBuffer.data() + 64), wait) << timeout;
  }
  for (auto [model, wait] : {std::pair{"R2247MT", 2u}, std::pair{"R2248", 10u}, std::pair{"KTR61", 10u}}) {
    // The port is reused for all three models, so the old name must be wiped first. Without this,
    // writing R2248 over R2247MT would leave R2248MT, because only strlen bytes are copied.
    std::memset(port.Work().PrtInfo.ModelName.data(), 0, 16);
    std::memcpy(port.Work().PrtInfo.ModelName.data(), model, std::strlen(model));
    std::uint32_t length = 0;
    ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_ICTL, 7, &length), 1);
    EXPECT_EQ(ktr::bytes::GetBe32(port.Work().ReqBuffer.data() + 64), wait) << model;
  }
}

TEST_F(JConversationTest, OpenCarriesTheDocumentItemForItsPrintersAndTheLargeTransferWord) {
  JPort port;
  port.Settings().JobAttribute = 2;
  port.Work().PrtInfo.PrinterType = 0xB0;
  port.State().SessionFlags |= kFlagLargeTransfer;
  std::uint32_t length = 0;
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_OPEN, 0, &length), 1);
  // Item 0x2200: the job id "7", then the document name.
  Bytes item;
  Be16(item, 0x2200);
  // The item's length leaves out its own four bytes of tag and length. It counts the leading word
  // of the first part with that part's length (4), the job id (1), the same two words of the
  // second part (4) and the name (10), which is 19. The whole item is then 23 bytes, and that is
  // the data length the header must state.
  Be16(item, 4 + 1 + 4 + 10);
  Be16(item, 1);
  Be16(item, 1);
  Text(item, "7");
  Be16(item, 2);
  Be16(item, 10);
  Text(item, "report.txt");
  EXPECT_EQ(port.Request(length), Concat(Header("OPEN", "    ", 0x80000000, 0x10000, item.size()), item));
  // A printer of type 0x90 takes it only with detail byte 0x10; others never.
  port.State().SessionFlags &= ~kFlagLargeTransfer;
  // The same port is used again, so the flag had to be cleared above for word20 to return to 0.
  // JobAttribute is still 2; with type 0x90 the detail byte 0x11 is what keeps the item out, and
  // with no data the flag word is 0 as well.
  port.Work().PrtInfo.PrinterType = 0x90;
  port.Work().PrtInfo.TypeDetail = 0x11;
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_OPEN, 0, &length), 1);
  EXPECT_EQ(port.Request(length), Header("OPEN", "    ", 0, 0, 0));
}

TEST_F(JConversationTest, WrtStatusWordsFollowTheBlockKindAndItsChainPosition) {
  struct Case {
    std::uint8_t kind, chain, control;
    std::uint32_t word;
  };
  // The upper bits carry the chain position: 1 gives 0x80000000, 2 gives 0, 3 gives 0x40000000,
  // and 0 and 4 give 0xC0000000. Kinds 0x10, 0x30, 0x40 and 0x32 take 0xC0000000 at whatever
  // position is tried here, while 0x31 follows its position. Control 0x82 replaces the word of
  // 0xF1 and 0xF5 by 0xC000FC00 but leaves 0x31 untouched. The unlisted kind 0x77 is sent like
  // 0xF1.
  const Case cases[] = {
      {0x10, 1, 0, 0xC000F310}, {0x30, 3, 0, 0xC000F330}, {0x40, 0, 0, 0xC000F340}, {0x32, 2, 0, 0xC000F332},
      {0x31, 1, 0, 0x8000F331}, {0x31, 2, 0, 0x0000F331}, {0x31, 3, 0, 0x4000F331}, {0x31, 4, 0, 0xC000F331},
      {0xF5, 1, 0, 0x8000F500}, {0xF5, 0, 0, 0xC000F500}, {0xF1, 3, 0, 0x4000F100}, {0x77, 2, 0, 0x0000F100},
      {0xF1, 1, 0x82, 0xC000FC00}, {0xF5, 2, 0x82, 0xC000FC00}, {0x31, 1, 0x82, 0x8000F331},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JWrtStatusWord(c.kind, c.chain, c.control), c.word)
        << std::hex << int(c.kind) << " " << int(c.chain) << " " << int(c.control);

  // The whole request: the current block's bytes behind the header.
  JPort port;
  JParseState& parse = *port.Job().CurrentParse;
  std::uint8_t block[] = {0xF1, 0x00, 0x05, 'A', 'B'};
  // BlockPtr only borrows the array, so the block must live until the request is composed; from
  // then on its bytes are in the request buffer. BlockFill decides how many bytes are sent. The
  // same three or four fields are set by hand wherever a test below sends a WRT.
  parse.BlockPtr = block;
  parse.BlockFill = sizeof block;
  parse.BlockKind = 0xF1;
  parse.ChainPos = 1;
  std::uint32_t length = 0;
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_WRT, 0, &length), 1);
  EXPECT_EQ(port.Request(length),
            Concat(Header("WRT ", "    ", 0x80000000, 0x8000F100, sizeof block), Bytes(block, block + sizeof block)));
}

TEST_F(JConversationTest, LoadWordsCarryTheKindAndThePositionOfTheOutput) {
  // Only 0x80, 0x40 and 0 have a meaning of their own; both other values tried, 0xC0 and 1, end as
  // 0xC0000000.
  for (auto [position, bits] : {std::pair<std::uint8_t, std::uint32_t>{0x80, 0x80000000}, {0x40, 0x40000000},
                                {0, 0}, {0xC0, 0xC0000000}, {1, 0xC0000000}})
    EXPECT_EQ(JLoadPositionBits(position), bits) << int(position);
  JPort port;
  RequestContext& cg = port.Job().CgContext;
  RequestContext& rsc = port.Job().DataContext;
  // The two contexts get different bytes, lengths and positions, so each request below shows which
  // context it was taken from. Load kinds 0 and 2 both send the CgContext as CGDT and differ in
  // one bit of word20: position 0x80 gives 0x80000000, joined with 0x00800000 for kind 0 and with
  // 0x00400000 for kind 2. Kind 1 sends the DataContext as OVRD.
  cg.OutBuf[0] = 0xC0;
  cg.OutBuf[1] = 0x11;
  cg.OutLen = 2;
  cg.Position = 0x80;
  rsc.OutBuf[0] = 0xAB;
  rsc.OutLen = 1;
  rsc.Position = 0x40;
  std::uint32_t length = 0;
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_LOAD, 0, &length), 1);
  EXPECT_EQ(port.Request(length), Concat(Header("LOAD", "CGDT", 0x80000000, 0x80800000, 2), Bytes{0xC0, 0x11}));
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_LOAD, 1, &length), 1);
  EXPECT_EQ(port.Request(length), Concat(Header("LOAD", "OVRD", 0x80000000, 0x40800000, 1), Bytes{0xAB}));
  ASSERT_EQ(JComposeRequest(port.get(), PRT_REQ_LOAD, 2, &length), 1);
  EXPECT_EQ(port.Request(length), Concat(Header("LOAD", "CGDT", 0x80000000, 0x80400000, 2), Bytes{0xC0, 0x11}));
  // An output length beyond its buffer is refused, as an unknown load kind.
  cg.OutLen = kRequestOutSize + 1;
  EXPECT_EQ(JComposeRequest(port.get(), PRT_REQ_LOAD, 0, &length), 0);
  EXPECT_EQ(JComposeRequest(port.get(), PRT_REQ_LOAD, 3, &length), 0);
  EXPECT_EQ(std::u16string(TextOf(port->CodeText, 16)), u"25-17");
}

// ---- reply decoding ------------------------------------------------------------------

// A reply header with the given data part, decoded as the parsers leave it.
NP_REPLY ReplyOver(const Bytes& data, std::uint32_t f1 = 0, std::uint32_t f2 = 0, std::uint32_t f3 = 0) {
  // The arguments are numbered one higher than the fields: f1 is FlagInfo, f2 is ReplyFlag1 and f3
  // is ReplyFlag2. Data points into the caller's bytes, so these must outlive the reply; an empty
  // part gives a null pointer with length 0.
  NP_REPLY r;
  r.FlagInfo = f1;
  r.ReplyFlag1 = f2;
  r.ReplyFlag2 = f3;
  r.DataLength = static_cast<std::uint32_t>(data.size());
  r.Data = data.empty() ? nullptr : data.data();
  return r;
}

TEST_F(JConversationTest, ReplyItemsAreReadOnlyWithinTheDataAndRequestListsCopiedWithinTheirArea) {
  JPort port;
  // A status item, counters, a page item, item 0x0104, a request list and
  // an unknown item; the last one wins for status.
  Bytes data;
  // An item is a tag, a length that does not count these first four bytes, and the contents. Here
  // 5 covers the two-byte code and three detail bytes.
  Be16(data, 0x1002); Be16(data, 5); Be16(data, 0x1111); data.push_back(1); data.push_back(2); data.push_back(0);
  Be16(data, 0x1030); Be16(data, 16); Be32(data, 5); Be32(data, 6); Be32(data, 7); Be32(data, 8);
  Be16(data, 0x1031); Be16(data, 4); Be32(data, 42);
  Be16(data, 0x0104); Be16(data, 6); Be16(data, 1); Be32(data, 1);
  // Tag 0x1020 fills the CgContext and 0x1021 the DataContext. The length 8 takes in the entry
  // count as well as the one entry of six bytes, which is why the copied list below starts with 0,
  // 1.
  Be16(data, 0x1020); Be16(data, 8); Be16(data, 1); data.insert(data.end(), {0, 0, 3, 4, 0xB0, 0xA1});
  Be16(data, 0x7777); Be16(data, 2); data.push_back(9); data.push_back(9);
  // The long status form holds a count byte (here 2) in front of its last two bytes. Decoding
  // drops the count, so D2 3 2 8 9 becomes the detail D2 3 8 9.
  Be16(data, 0x1005); Be16(data, 7); Be16(data, 0x2C00); data.push_back(0xD2); data.push_back(3); data.push_back(2);
  data.push_back(8); data.push_back(9);
  const Bytes copy = data;
  JDecodeReplyItems(port.get(), ReplyOver(copy, 0x20000000, 0x11, 0x22));
  JReplyStatus& rs = port.Reply();
  EXPECT_EQ(rs.Status.Tag, 0x1005);
  EXPECT_EQ(rs.Status.Code, 0x2C00);
  EXPECT_EQ(rs.Status.Detail, (std::array<std::uint8_t, 4>{0xD2, 3, 8, 9}));
  EXPECT_EQ(rs.Counters.Count, (std::array<std::uint32_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(rs.SheetItem.Value, 42u);
  EXPECT_EQ(rs.Flag0104, 1);
  EXPECT_EQ(rs.ReplyFlag1, 0x11u);
  EXPECT_EQ(rs.ReplyFlag2, 0x22u);
  RequestContext& cg = port.Job().CgContext;
  EXPECT_EQ(cg.ItemLength, 8);
  EXPECT_EQ(cg.EntryCount, 1);
  EXPECT_EQ(Bytes(cg.RequestList.begin(), cg.RequestList.begin() + 8), (Bytes{0, 1, 0, 0, 3, 4, 0xB0, 0xA1}));

  // Items that reach past the data part are not read: a status item cut
  // short, counters cut short, a request list longer than the data.
  struct Cut {
    const char* what;
    Bytes data;
  };
  // Each of the four items promises more than it brings: the status 5 bytes with 2 there, the
  // counters 16 with 4, the list 200 with 2.
  Bytes status;
  Be16(status, 0x1002); Be16(status, 5); Be16(status, 0x9999); data.clear();
  Bytes counters;
  Be16(counters, 0x1030); Be16(counters, 16); Be32(counters, 99);
  Bytes list;
  Be16(list, 0x1021); Be16(list, 200); Be16(list, 5);
  Bytes longForm;
  // The long status form is short by a single byte: its length says 7 and 6 follow, the count byte
  // 2 being followed by one byte only. This is the case a check of the fixed part alone would
  // miss.
  Be16(longForm, 0x1004); Be16(longForm, 7); Be16(longForm, 0x9999); longForm.insert(longForm.end(), {1, 2, 2, 7});
  for (const Cut& c : {Cut{"status", status}, Cut{"counters", counters}, Cut{"list", list}, Cut{"long", longForm}}) {
    // A new port for each cut item starts with empty tags, so a tag of 0 afterwards means that
    // nothing was taken from this reply.
    JPort p;
    JDecodeReplyItems(p.get(), ReplyOver(c.data));
    EXPECT_EQ(p.Reply().Status.Tag, 0) << c.what;
    EXPECT_EQ(p.Reply().Counters.Tag, 0) << c.what;
    EXPECT_EQ(p.Job().DataContext.ItemLength, 0) << c.what;
  }

  // A request list longer than the context's area: copied as far as it holds.
  Bytes big;
  Be16(big, 0x1021);
  Be16(big, 6000);
  Be16(big, 750);
  big.resize(4 + 6000, 0x5A);
  JPort p;
  JDecodeReplyItems(p.get(), ReplyOver(big));
  // ItemLength keeps the 6000 bytes the printer stated, while CopiedBytes says how many are really
  // in the list. Code that walks the list has to stop at CopiedBytes. The 0x5A in the last place
  // shows that the area is filled to its end.
  EXPECT_EQ(p.Job().DataContext.ItemLength, 6000);
  EXPECT_EQ(p.Job().DataContext.CopiedBytes, kRequestListSize);
  EXPECT_EQ(p.Job().DataContext.RequestList.back(), 0x5A);
}

TEST_F(JConversationTest, TheModelCapsComeFromTheModelTableAndThePrinterType) {
  // R2247MT is tried with three types, so only the type can make the difference: 0x90 gives
  // 0x50000000, 0x91 gives 0x30000000 and 0x82 leaves the row's 0x00500000. That word contains the
  // bit 0x100000, and so does the 0x300000 an unknown model starts from, which is why the type
  // decides there too.
  struct Case {
    const char* model;
    std::uint8_t type;
    std::uint32_t caps;
  };
  const Case cases[] = {
      {"KTR61", 0x82, 0x50000000},     // a row without 0x100000: the row's word
      {"R2278X", 0x90, 0x30000000},    // prefix match
      {"MW-210", 0x80, 0x00001000},
      {"R2247MT", 0x90, 0x50000000},   // row with 0x100000: the type decides
      {"R2247MT", 0x91, 0x30000000},
      {"R2247MT", 0x82, 0x00500000},   // ... or keeps the row's word
      {"UNKNOWN", 0xB0, 0x50000000},   // no row: 0x300000, then the type
      {"UNKNOWN", 0xC1, 0x30000000},
      {"UNKNOWN", 0x82, 0x00300000},
      {"UNKNOWN", 0x7F, 0x00300000},
  };
  for (const Case& c : cases) {
    NP_PRTINFO info;
    std::memcpy(info.ModelName.data(), c.model, std::strlen(c.model));
    info.PrinterType = c.type;
    EXPECT_EQ(JModelCaps(info), c.caps) << c.model << " " << std::hex << int(c.type);
  }
}

// A reply record as a printer sends it.
Bytes ReplyBytes(std::string_view command, std::string_view sub, const Bytes& data, std::uint32_t f1,
                 std::uint32_t f2, std::uint32_t f3) {
  // The layout is that of a request, except that the words at offsets 20 and 24 are the second and
  // third flag word. The lengths at 0 and 60 agree with the data.
  Bytes b;
  Be32(b, 64 + static_cast<std::uint32_t>(data.size()));
  Be32(b, 0);
  Text(b, command);
  Text(b, sub);
  Be32(b, f1);
  Be32(b, f2);
  Be32(b, f3);
  Be32(b, 0);
  Be32(b, 1);
  Text(b, "00000007");
  b.resize(b.size() + 16, 0);
  Be32(b, static_cast<std::uint32_t>(data.size()));
  return Concat(b, data);
}

TEST_F(JConversationTest, TheShortEvaluationClassesAReplyByItsFlagWordsAndItsStatus) {
  Bytes changed;
  // A new port has no previous status, so a reply with this item counts as changed and a reply
  // without any status item as unchanged. That is all the statusChanged column switches.
  Be16(changed, 0x1002); Be16(changed, 5); Be16(changed, 0x4000); changed.insert(changed.end(), {1, 2, 0});
  struct Case {
    const char* what;
    std::uint32_t f1, f2, f3;
    bool statusChanged;
    DWORD expected;
    bool closesDocument;
  };
  // The rows also fix the order of the rules. The pattern request comes with a changed status and
  // is still class 6, while the same change without a request bit is class 3, so requests go
  // first. Busy is class 1 although the status bit is set. With 0x40000000 and an unchanged status
  // the third word decides: 0x04000000 gives 5, 0x01000000 gives 4, and 0 falls through to 2.
  const Case cases[] = {
      {"no status bit", 0, 0, 0, false, 1, false},
      {"release", 0x01000000, 0, 0, false, 2, false},
      {"message", 0x10000000, 0, 0, false, 4, false},
      {"status unchanged", 0x20000000, 0, 0, false, 4, false},
      {"status changed", 0x20000000, 0, 0, true, 3, false},
      {"busy", 0x20000000, 0x80000000, 0, false, 1, false},
      {"error bits", 0x20000000, 0x3000, 0, false, 2, false},
      {"error with 0x400", 0x20000000, 0x40000400, 0x08000000, false, 2, false},
      {"session dropped", 0x20000000, 0x40000100, 0x04000000, false, 2, true},
      {"self-clearing, unchanged", 0x20000000, 0x40000000, 0x04000000, false, 5, false},
      {"self-clearing, changed", 0x20000000, 0x40020000, 0x04000000, true, 3, false},
      {"operator clears, unchanged", 0x20000000, 0x40000000, 0x01000000, false, 4, false},
      {"none of the rules", 0x20000000, 0x40000000, 0, false, 2, false},
      {"resource request", 0x20000000, 0x20, 0, false, 6, false},
      {"pattern request", 0x20000000, 0x80, 0, true, 6, false},
  };
  for (const Case& c : cases) {
    JPort port;
    port.State().SessionFlags |= SessionFlags::FileOpen;
    const Bytes reply = ReplyBytes("ICTL", "INIT", c.statusChanged ? changed : Bytes{}, c.f1, c.f2, c.f3);
    // No socket is involved: the decoder reads the reply buffer and trusts RecvLength for how much
    // of it is filled, so a test has to set both.
    std::copy(reply.begin(), reply.end(), port.Work().ReplyBuffer.begin());
    port.Conn().RecvLength = static_cast<DWORD>(reply.size());
    EXPECT_EQ(JPrtDecodeReply(port.get(), PRT_REQ_ICTL), c.expected) << c.what;
    EXPECT_EQ((port.State().SessionFlags & SessionFlags::FileOpen) == 0, c.closesDocument) << c.what;
    // The status becomes the previous one.
    EXPECT_EQ(port.Reply().PrevStatus, port.Reply().Status) << c.what;
  }
  // Kinds above 5 and replies that fail their parser are class 0.
  JPort port;
  EXPECT_EQ(JPrtDecodeReply(port.get(), PRT_REQ_LOAD), 0u);
  // Ten bytes cannot hold the 64-byte header. The reply of the last loop pass is not reused, since
  // this port has its own buffer.
  port.Conn().RecvLength = 10;
  EXPECT_EQ(JPrtDecodeReply(port.get(), PRT_REQ_ICTL), 0u);
}

// ---- page counting -----------------------------------------------------------------

TEST_F(JConversationTest, CounterDeltasMoveThePagePositionWithinItsClamps) {
  // The capability word chooses the counter that is followed. Without kCapsThirdCounter it is the
  // first, which only moves the position up; with it, it is the third, which may also take the
  // position back.
  struct Case {
    const char* what;
    std::uint32_t caps;
    std::uint32_t prev[4], now[4];
    DWORD position;
    bool restartFloor;
    DWORD floor;
    std::int32_t expected;
    std::int32_t paper;  // the page area's count afterwards (from 0)
  };
  // Traced from position 4: 10 to 13 adds 3 and gives 7. The third counter going from 10 to 8
  // gives 2, or 3 when a decided restart holds the floor at 3, and from 10 to 3 would give -3 and
  // stops at 0. From 0xFFFFFFFE to 1 the 32-bit difference is 3, so a wrap counts as three pages
  // forward. The paper count takes the rises only and is not reduced when the position goes back.
  const Case cases[] = {
      {"first counter up", 0, {10, 0, 0, 0}, {13, 0, 0, 0}, 4, false, 0, 7, 3},
      {"first counter down: nothing", 0, {10, 0, 0, 0}, {8, 0, 0, 0}, 4, false, 0, 4, 0},
      {"third counter up", kCapsThirdCounter, {0, 0, 10, 0}, {0, 0, 12, 0}, 4, false, 0, 6, 2},
      {"third counter back", kCapsThirdCounter, {0, 0, 10, 0}, {0, 0, 8, 0}, 4, false, 0, 2, 0},
      {"never below 0", kCapsThirdCounter, {0, 0, 10, 0}, {0, 0, 3, 0}, 4, false, 0, 0, 0},
      {"never below the restart floor", kCapsThirdCounter, {0, 0, 10, 0}, {0, 0, 8, 0}, 4, true, 3, 3, 0},
      {"the floor only while a restart is decided", kCapsThirdCounter, {0, 0, 10, 0}, {0, 0, 8, 0}, 4, false, 3, 2, 0},
      {"wrapped third counter", kCapsThirdCounter, {0, 0, 0xFFFFFFFE, 0}, {0, 0, 1, 0}, 4, false, 0, 7, 3},
  };
  for (const Case& c : cases) {
    JPort port;
    JReplyStatus& rs = port.Reply();
    rs.PrinterFamily = c.caps;
    std::copy(std::begin(c.prev), std::end(c.prev), rs.PrevCounters.Count.begin());
    std::copy(std::begin(c.now), std::end(c.now), rs.Counters.Count.begin());
    port.State().PrintedPages = c.position;
    port->ResendPage = c.floor;
    if (c.restartFloor) port.State().SessionFlags |= SessionFlags::RestartDecided;
    JPageCountStep(port.get(), PRT_REQ_WRT, false);
    EXPECT_EQ(static_cast<std::int32_t>(port.State().PrintedPages), c.expected) << c.what;
    EXPECT_EQ(port->PageArea->CountedPages, c.paper) << c.what;
    // The new counters become the base even when they moved nothing. After the fall from 10 to 8 a
    // later 9 would thus count one page, not wait until 10 is passed.
    EXPECT_EQ(rs.PrevCounters.Count, rs.Counters.Count) << c.what;
  }
  // While the session is rebuilt nothing is counted; an ICTL reply the
  // polling conversation marked moves nothing either.
  JPort port;
  port.Reply().Counters.Count[0] = 5;
  // The capability word is still 0 here, so the first counter would be followed and its 5 would
  // move the position; PendingActions alone holds it back.
  port.State().SessionFlags |= SessionFlags::PendingActions;
  JPageCountStep(port.get(), PRT_REQ_WRT, false);
  EXPECT_EQ(port.State().PrintedPages, 0u);
  port.State().SessionFlags &= ~SessionFlags::PendingActions;
  port.Reply().PrinterFamily = kCapsThirdCounter;
  port.Reply().Counters.Count[2] = 5;
  // The mark is used up by one ICTL reply and is back at 0 afterwards, so it suppresses a single
  // count and the reply after it counts normally.
  port.Job().SkipIctlCount = 1;
  JPageCountStep(port.get(), PRT_REQ_ICTL, false);
  EXPECT_EQ(port.State().PrintedPages, 0u);
  EXPECT_EQ(port.Job().SkipIctlCount, 0);
}

// ---- against a J printer --------------------------------------------------------------

class JSessionTest : public ConnTest {
 protected:
  void Connect(JPrinter& printer, DWORD resetTime = 30) {
    port.Aim(u"127.0.0.1", printer.Port(), resetTime);
    // An ASSERT in a helper ends only the helper, not the test that called it. After a failed
    // connect the test still runs on, and its later failures are then only consequences of this
    // one.
    ASSERT_EQ(JPrtSocketTransfer(port.get(), 1), 1);
  }
  // The requests after the first n.
  static Names After(const JPrinter& printer, std::size_t n) {
    Names all = printer.Names();
    // The clamp makes a count larger than the log give an empty list instead of an iterator beyond
    // its end.
    return Names(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
  }
  JPort port;
};

// The three flags a complete session has together. Tests compare with the whole mask for a session
// that stands and with 0 for one taken down entirely.
constexpr DWORD kSession = SessionFlags::Assigned | SessionFlags::FileOpen | SessionFlags::Connected;

TEST_F(JSessionTest, EachEntryCodeBuildsItsSessionInOrder) {
  JPrinter printer("model KTR61\nprinter-type 0x81\n");
  Connect(printer);
  const Names open = {"ASGN", "ICTL INIT", "OPEN", "ICTL QURY"};
  // 0x80 on the open socket: ASGN, INIT, OPEN, QURY; the pages are sent
  // again from the record file (result 2).
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
  EXPECT_EQ(printer.Names(), open);
  EXPECT_EQ(port.State().SessionFlags & (kSession | SessionFlags::PendingActions), kSession);
  EXPECT_EQ(port.Reply().PrtInfo.Model(), "KTR61");
  EXPECT_EQ(port.Reply().PrinterFamily, 0x50000000u);
  EXPECT_EQ(printer->Connections(), 1u);

  // 0x10: reconnect, then ASGN, INIT, OPEN, QURY again.
  std::size_t seen = printer.Names().size();
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReopen), 2u);
  EXPECT_EQ(After(printer, seen), open);
  EXPECT_EQ(printer->Connections(), 2u);

  // 0x20: reconnect without ASGN.
  seen = printer.Names().size();
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReconnect), 2u);
  EXPECT_EQ(After(printer, seen), (Names{"ICTL INIT", "OPEN", "ICTL QURY"}));
  EXPECT_EQ(printer->Connections(), 3u);

  // 0x40: reconnect first, which ends the document (no CLOS is owed on the
  // new connection), then release and assign on a connection of its own.
  seen = printer.Names().size();
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunFullRestart), 2u);
  EXPECT_EQ(After(printer, seen), (Names{"RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
  // The full restart accounts for two connections, from 3 to 5: one for the reconnect and one for
  // the release and assign. The other two reconnecting entries add one each.
  EXPECT_EQ(printer->Connections(), 5u);
  EXPECT_EQ(port.State().Pending, 0u);
  EXPECT_TRUE(MessagesAsked(port.get()).empty());
}

TEST_F(JSessionTest, APrinterOfType0x82IsNotQueried) {
  JPrinter printer("model KTR61\nprinter-type 0x82\n");
  Connect(printer);
  // Apart from the type the script is the one of the test above, where 0x81 gets its QURY, so the
  // missing request here is due to the type alone.
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "OPEN"}));
}

TEST_F(JSessionTest, ASessionWithoutRecordFileReleasesThePrinterAtItsMessageStep) {
  JPrinter printer;
  Connect(printer);
  port.MarkRecordFileGivenUpByTheKind();
  // The operator continues three times, then deletes the job: each time the
  // session is built again and released at its message step.
  EXPECT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 0u);
  const Names names = printer.Names();
  // One round is six requests, ending with CLOS and RELS; only the first round is compared. The
  // other rounds show in the four messages counted below, one for each time the session was built.
  EXPECT_EQ(Names(names.begin(), names.begin() + 6), (Names{"ASGN", "ICTL INIT", "OPEN", "ICTL QURY", "CLOS", "RELS"}));
  const std::vector<DWORD> asked = MessagesAsked(port.get());
  ASSERT_EQ(asked.size(), 4u);
  for (DWORD m : asked) EXPECT_EQ(m, 6012u);
  EXPECT_EQ(port.State().Decision, RecoveryMode::Delete);
  EXPECT_EQ(port.State().SessionFlags & kSession, 0u);
}

TEST_F(JSessionTest, AnAsgnReplyWithoutThePrinterInformationReassignsOnce) {
  {
    JPrinter printer("at ASGN#1 no-info\n");
    Connect(printer);
    EXPECT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
    EXPECT_EQ(printer.Names(), (Names{"ASGN", "RELS", "ASGN", "ICTL INIT", "OPEN", "ICTL QURY"}));
    EXPECT_EQ(port.State().Pending & ErrFlags::PrinterInfoWanted, 0u);
  }
  JPort second;
  JPrinter printer("at ASGN#1 no-info\nat ASGN#2 no-info\nat ASGN#3 no-info\n");
  second.Aim(u"127.0.0.1", printer.Port(), 30);
  ASSERT_EQ(JPrtSocketTransfer(second.get(), 1), 1);
  MarkEvents();
  EXPECT_EQ(JPrtRunCommand(second.get(), kJRunReassign), 0u);
  // The script would refuse three times, but only two ASGN are sent: one re-assign is allowed, and
  // the second reply without information aborts the job before INIT.
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "RELS", "ASGN"}));
  EXPECT_NE(second.State().Pending & ErrFlags::AbortJob, 0u);
  const auto events = EventsOf(kEvent1000);
  ASSERT_EQ(events.size(), 1u);
  // The event carries the request header: the ASGN that got no answer.
  ASSERT_GE(events[0].Data.size(), 64u);
  // The command stands at offset 8 of the header, behind the two length words.
  EXPECT_EQ(std::string(events[0].Data.begin() + 8, events[0].Data.begin() + 12), "ASGN");
}

TEST_F(JSessionTest, AnInitAskingForReassignmentReassignsOncePerCall) {
  JPrinter printer(
      "at ICTL/INIT#1 status 0x1002 0x2C00 0xD2 0 flags 0x20000000 0x40000000 0 for 1\n"
      "at ICTL/INIT#2 status 0x1002 0x2C00 0xD2 0 flags 0x20000000 0x40000000 0 for 1\n");
  Connect(printer);
  ktr::convtest::InstallReplyPeer("10001");
  // One re-assign (RELS, ASGN, INIT); the second such answer is a printer
  // error: the printer is released and the operator asked.
  EXPECT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 0u);
  EXPECT_EQ(printer.Names(), (Names{"ASGN", "ICTL INIT", "RELS", "ASGN", "ICTL INIT", "RELS"}));
  // The one re-assign adds one connection. The second refusal ends with RELS and does not open a
  // third.
  EXPECT_EQ(printer->Connections(), 2u);
}

TEST_F(JSessionTest, AnUnknownKindRaisesMessage4010WithTheKindAndTheParseResult) {
  JPrinter printer;
  Connect(printer);
  ktr::convtest::InstallReplyPeer("10001");
  EXPECT_EQ(JPrtRunCommand(port.get(), 6), 0u);
  EXPECT_EQ(port.ErrKind(), 4010u);
  // The first half is the request kind and the second the result of the reply check. An ICTL reply
  // with an unusable length gives 0005-0002 in the same form further down.
  EXPECT_EQ(port.DetailCode(), u"0006-0001");
  EXPECT_EQ(MessagesAsked(port.get()), (std::vector<DWORD>{4010}));
  EXPECT_NE(port.State().Pending & ErrFlags::ConnectionBroken, 0u);
}

TEST_F(JSessionTest, ReceiveCasesGiveTheirSocketErrors) {
  // A reply of no data: 64 bytes, nothing more read.
  {
    JPrinter printer;
    Connect(printer);
    ASSERT_EQ(SendPage(port.get(), PRT_REQ_RELS, 0), 1);
    EXPECT_EQ(port.Conn().RecvLength, 64u);
    EXPECT_EQ(ktr::bytes::GetBe32(port.Work().ReplyBuffer.data() + 60), 0u);
  }
  struct Case {
    const char* script;
    DWORD error;
  };
  for (const Case& c : {Case{"at 1 drop", kSockPeerClosed}, Case{"at 1 silence", kSockTimeout}}) {
    JPort p;
    JPrinter printer(c.script);
    p.Aim(u"127.0.0.1", printer.Port(), 1);
    ASSERT_EQ(JPrtSocketTransfer(p.get(), 1), 1);
    p.State().SessionFlags |= SessionFlags::FileOpen;
    EXPECT_EQ(SendPage(p.get(), PRT_REQ_ICTL, 0), 0) << c.script;
    EXPECT_EQ(p.Conn().SockError, c.error) << c.script;
    // A failed receive keeps the document open; only a close ends it.
    EXPECT_NE(p.State().SessionFlags & SessionFlags::FileOpen, 0u) << c.script;
    // Operation 1 connects and 2 closes. The close is what ends the document, so a caller that
    // gives up after a failed receive has to close before the flags tell the truth about the
    // session.
    EXPECT_EQ(JPrtSocketTransfer(p.get(), 2), 1);
    EXPECT_EQ(p.State().SessionFlags & (SessionFlags::FileOpen | SessionFlags::Connected), 0u);
  }
  // Operations outside 1..4 do nothing; a close without connection is done
  // and changes nothing.
  JPort idle;
  // Seeded with an error to show that even an operation that is refused clears the last socket
  // error; its return value 0 is then the only sign of the refusal.
  idle.Conn().SockError = 5;
  EXPECT_EQ(JPrtSocketTransfer(idle.get(), 5), 0);
  EXPECT_EQ(idle.Conn().SockError, 0u);
  idle.State().SessionFlags |= SessionFlags::FileOpen;
  EXPECT_EQ(JPrtSocketTransfer(idle.get(), 2), 1);
  EXPECT_EQ(idle.State().SessionFlags & SessionFlags::FileOpen, SessionFlags::FileOpen);
}

TEST_F(JSessionTest, AReplyLengthBeyondTheBufferOrWrappingIsRefusedAndTheConnectionClosed) {
  // Added to the 64 header bytes in 32 bits, 0xFFFFFFC0 would become 0 and 0xFFFFFFFF would become
  // 63, and both would look small enough. The length therefore has to be checked before it is
  // added to anything.
  for (const char* length : {"4545", "0x7FFFFFFF", "0xFFFFFFC0", "0xFFFFFFFF"}) {
    JPort p;
    JPrinter printer(std::string("at ICTL/INIT bad-length ") + length);
    p.Aim(u"127.0.0.1", printer.Port(), 5);
    ASSERT_EQ(JPrtSocketTransfer(p.get(), 1), 1);
    p.State().SessionFlags |= SessionFlags::FileOpen;
    // The call still reports 1, since the header did arrive. The refusal shows only in the closed
    // connection and in RecvLength staying at 64, and the job learns of it when the reply is
    // evaluated below.
    ASSERT_EQ(SendPage(p.get(), PRT_REQ_ICTL, 0), 1) << length;
    EXPECT_EQ(p.Conn().RecvLength, 64u) << length;
    EXPECT_EQ(p.State().SessionFlags & (SessionFlags::Connected | SessionFlags::FileOpen), 0u) << length;
    EXPECT_TRUE(printer->WaitForClosedConnections(1, std::chrono::seconds(10))) << length;
    // The header alone is an unusable reply: message 4010 with the kind and the check.
    ktr::convtest::InstallReplyPeer("10001");
    EXPECT_EQ(JPrtRunCommand(p.get(), PRT_REQ_ICTL), 0u) << length;
    EXPECT_EQ(p.ErrKind(), 4010u) << length;
    EXPECT_EQ(p.DetailCode(), u"0005-0002") << length;
  }
}

TEST_F(JSessionTest, ThePrintersCountersMoveThePagePosition) {
  JPrinter printer("model KTR61\nprinter-type 0x90\npages-per-write 2\n");
  Connect(printer);
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
  // The counting below depends on this bit. It comes from KTR61's row in the model table, whose
  // word stands whatever the printer type is.
  ASSERT_EQ(port.Reply().PrinterFamily & kCapsThirdCounter, kCapsThirdCounter);
  JParseState& parse = *port.Job().CurrentParse;
  std::uint8_t block[] = {0xF1, 0x00, 0x03};
  parse.BlockPtr = block;
  parse.BlockFill = sizeof block;
  parse.BlockKind = 0xF1;
  parse.ChainPos = 4;
  for (int i = 0; i < 3; ++i) {
    // A data request takes two steps: SendPage sends it and receives the reply, then
    // JPrtRunCommand with the same kind evaluates that reply and counts its pages. The kJRun codes
    // need no request sent before them, as they start the session themselves. Three writes of two
    // pages give position 6.
    ASSERT_EQ(SendPage(port.get(), PRT_REQ_WRT, 0), 1);
    ASSERT_EQ(JPrtRunCommand(port.get(), PRT_REQ_WRT), 1u);
  }
  EXPECT_EQ(port.State().PrintedPages, 6u);
  // The full trace holds the job's data: the monitor's account alone reads it.
  EXPECT_NE(port.TraceText().find("SendPage : 0000000000"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ktr::MapWindowsPath(std::u16string_view(u"C:\\KTR\\GR01\\KTRTRC.LOG")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto log = printer->Log();
  // Chain position 4 puts 0xC0000000 in front of the 0xF100 of kind 0xF1.
  EXPECT_EQ(log.back().word1, 0xC000F100u);
  EXPECT_EQ(log.back().outcome, "reply");
}

TEST_F(JSessionTest, ABusyPrinterIsPolledThenRetriedUntilIdle) {
  JPrinter printer("at ICTL/INIT#1 flags 0x20000000 0x80000000 0\nat ICTL/POLL#1 flags 0x20000000 0x80000000 0\n");
  Connect(printer);
  ASSERT_EQ(SendPage(port.get(), PRT_REQ_ICTL, NP_ICTL_INIT), 1);
  // Busy twice: two short polls, then the interrupted request is retried.
  EXPECT_EQ(JWaitPrinterIdle(port.get(), PRT_REQ_ICTL), 1u);
  EXPECT_EQ(printer.Names(), (Names{"ICTL INIT", "ICTL POLL", "ICTL POLL", "ICTL RTRY"}));
  const auto log = printer->Log();
  EXPECT_EQ(log[1].dataLength, 4u);

  // The state machine polls the same way and retries in its dispatcher.
  JPort machine;
  JPrinter again("at WRT#1 flags 0x20000000 0x80000000 0\n");
  machine.Aim(u"127.0.0.1", again.Port(), 30);
  ASSERT_EQ(JPrtSocketTransfer(machine.get(), 1), 1);
  ASSERT_EQ(JPrtRunCommand(machine.get(), kJRunReassign), 2u);
  JParseState& parse = *machine.Job().CurrentParse;
  std::uint8_t block[] = {0xF1, 0x00, 0x03};
  parse.BlockPtr = block;
  parse.BlockFill = sizeof block;
  parse.BlockKind = 0xF1;
  const std::size_t seen = again.Names().size();
  ASSERT_EQ(SendPage(machine.get(), PRT_REQ_WRT, 0), 1);
  EXPECT_EQ(JPrtRunCommand(machine.get(), PRT_REQ_WRT), 1u);
  // Only the WRT reply is busy here, so a single POLL comes before the RTRY. The block itself is
  // not sent a second time.
  EXPECT_EQ(After(again, seen), (Names{"WRT", "ICTL POLL", "ICTL RTRY"}));
}

TEST_F(JSessionTest, AJPrinterRefusesAWrtWithoutItsStatusWord) {
  JPrinter printer;
  ConnPort gr;  // the library's own WRT carries 0xC0000000
  gr.Aim(u"127.0.0.1", printer.Port(), 5);
  ASSERT_EQ(PrtSocketTransfer(gr.get(), PRT_SOCK_CONNECT), 1);
  // The library's word has nothing in its lower half, where the kind puts the block's code (0xF100
  // for kind 0xF1). The simulator answers by dropping the connection, so the sender sees a closed
  // peer and no reply.
  EXPECT_EQ(PrtSendRecv(gr.get(), PRT_REQ_WRT, 0), 0);
  EXPECT_EQ(gr.Conn().SockError, kSockPeerClosed);
  ASSERT_FALSE(printer->Log().empty());
  EXPECT_EQ(printer->Log().back().outcome, "bad-request: status word c0000000");
}

TEST_F(JSessionTest, APrinterErrorReleasesThePrinterAndAsksTheOperator) {
  // The printer reports an error that ends its session (f1 0x01000000).
  JPrinter printer("at WRT#1 flags 0x01000000 0 0\n");
  Connect(printer);
  ASSERT_EQ(JPrtRunCommand(port.get(), kJRunReassign), 2u);
  JParseState& parse = *port.Job().CurrentParse;
  std::uint8_t block[] = {0xF1, 0x00, 0x03};
  parse.BlockPtr = block;
  parse.BlockFill = sizeof block;
  parse.BlockKind = 0xF1;
  ktr::convtest::InstallReplyPeer("10001");
  MarkEvents();
  const std::size_t seen = printer.Names().size();
  ASSERT_EQ(SendPage(port.get(), PRT_REQ_WRT, 0), 1);
  EXPECT_EQ(JPrtRunCommand(port.get(), PRT_REQ_WRT), 0u);
  // CLOS comes before RELS because the document is still open when the error arrives. The answer
  // 10001 then ends the job, so no new session follows and all three session flags are down.
  EXPECT_EQ(After(printer, seen), (Names{"WRT", "CLOS", "RELS"}));
  EXPECT_EQ(EventsOf(kEvent400).size(), 1u);
  EXPECT_EQ(MessagesAsked(port.get()).size(), 1u);
  EXPECT_EQ(port.State().SessionFlags & kSession, 0u);
}

}  // namespace
}  // namespace ktr::j
