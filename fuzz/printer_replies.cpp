// Printer replies of every request kind, as the port's conversation takes
// them: the length check of the header as it arrives, the parser of the
// request that was sent, the printer-information block of the first ASGN
// reply, the data items, the page counting carried from reply to reply, the
// short rating of the flag words and the mapping of the printer's status.
//
// Input: one byte of page-area flags and conversation state, three 16-bit
// page numbers (the job's last page, its page count, the resend page), then
// replies, each a request-type byte and a 16-bit length in front of the
// reply's bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/protocol/np_pages.h"
#include "mon-lib/protocol/np_reply.h"

namespace {

using namespace ktr::protocol;

constexpr std::uint32_t kRequestTypes[] = {PRT_REQ_ASGN, PRT_REQ_RELS, PRT_REQ_OPEN, PRT_REQ_CLOS,
                                           PRT_REQ_WRT,  PRT_REQ_ICTL, 6,            PRT_REQ_LOAD};

// The conversation's state that lives from one reply to the next.
struct Conversation {
  ProtocolWorkArea area;
  std::uint32_t countAreaFlags = 0;
  bool printerInfoWanted = true;
  std::int32_t printed = 0, counted = 0, extra = 0, group = 0, groupExtra = 0, portGroup = 0;
  std::uint32_t pageFlags = 0;
  std::uint32_t sessionFlags = 0;
  bool held = false, copy = false;
  std::int32_t limit = 0, allJobPage = 0, resendPage = 0;
};

// What the receive keeps of the bytes the printer sent: a header that
// announces more than the reply buffer holds is kept alone; otherwise the
// header and as much of the announced data as arrived.
std::vector<std::uint8_t> Received(std::span<const std::uint8_t> sent) {
  if (sent.size() < NP_HEADER_SIZE) return {sent.begin(), sent.end()};
  std::uint32_t dataLength = 0;
  if (PrtCheckReplyLength(sent.first(NP_HEADER_SIZE), NP_REPLY_BUFFER_SIZE, &dataLength) != NP_OK)
    return {sent.begin(), sent.begin() + NP_HEADER_SIZE};
  const std::size_t n = std::min<std::size_t>(sent.size(), NP_HEADER_SIZE + std::size_t{dataLength});
  return {sent.begin(), sent.begin() + static_cast<long>(n)};
}

void TakeReply(Conversation& c, std::uint32_t requestType, std::span<const std::uint8_t> sent) {
  const PrtParser parser = PrtParserOf(requestType);
  if (parser == nullptr) return;
  // Exactly the bytes received: a parser that reads beyond them reads beyond the buffer.
  const std::vector<std::uint8_t> reply = Received(sent);
  NP_REPLY r;
  if (parser(reply, r, static_cast<std::uint32_t>(reply.size())) != NP_OK) return;
  FUZZ_CHECK(r.Data == nullptr || (r.Data >= reply.data() && r.DataLength <= reply.size() - (r.Data - reply.data())));
  FUZZ_CHECK(r.DataLength == 0 || r.Data != nullptr);

  if (c.printerInfoWanted && r.DataLength == NP_PRTINFO_SIZE) {
    FUZZ_CHECK(PrtTakePrinterInfo(r, c.area, ktr::mon::ModelFamilyTable()));
    c.printerInfoWanted = false;
  }
  PrtDecodeItemList(r, c.area, &c.countAreaFlags);
  FUZZ_CHECK(c.area.FontList.Count <= NP_FONTLIST_MAX);

  NP_PAGE_COUNT pc;
  pc.PrinterFamily = c.area.PrinterFamily;
  pc.Counters = &c.area.Counters;
  pc.PrevCounters = &c.area.PrevCounters;
  pc.SessionFlags = c.sessionFlags;
  pc.Held = c.held;
  pc.CopyMode = c.copy;
  pc.Limit = c.limit;
  pc.AllJobPage = c.allJobPage;
  pc.ResendPage = c.resendPage;
  pc.PrintedPages = &c.printed;
  pc.PageFlags = &c.pageFlags;
  pc.CountedPages = &c.counted;
  pc.ExtraPages = &c.extra;
  pc.GroupPages = &c.group;
  pc.GroupExtraPages = &c.groupExtra;
  pc.PortGroupPages = &c.portGroup;
  PrtCountPages(pc);
  FUZZ_CHECK(c.portGroup >= 0);
  FUZZ_CHECK(c.printed >= 0);

  const NP_REPLY_RESULT rating =
      PrtReplyResult(r.FlagInfo, r.ReplyFlag1, r.ReplyFlag2, PrtStatusUnchanged(c.area.Status, c.area.PrevStatus));
  FUZZ_CHECK(rating.Result >= 1 && rating.Result <= 5);
  const std::string_view model(c.area.PrtInfo.ModelName.data(),
                               strnlen(c.area.PrtInfo.ModelName.data(), c.area.PrtInfo.ModelName.size()));
  ktr::mon::MapPrinterStatus(c.area, model, nullptr);
  ktr::mon::ErrDetailCodeText(c.area.Status);
  c.area.PrevCounters = c.area.Counters;
  c.area.PrevStatus = c.area.Status;
  c.area.ReplyFlag1 = r.ReplyFlag1;
  c.area.ReplyFlag2 = r.ReplyFlag2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ktr::fuzz::Input in(data, size);
  Conversation c;
  const std::uint8_t state = in.U8();
  c.pageFlags = state & (NP_PAGE_FRONT_EXTRA | NP_PAGE_END_EXTRA);
  c.copy = state & 0x04;
  c.held = state & 0x08;
  if (state & 0x10) c.sessionFlags |= NP_SESSION_PENDING_ACTIONS;
  if (state & 0x20) c.sessionFlags |= NP_SESSION_RESTART_DECIDED;
  c.limit = in.U16();
  c.allJobPage = in.U16();
  c.resendPage = in.U16();
  while (!in.Empty()) {
    const std::uint32_t type = kRequestTypes[in.U8() % std::size(kRequestTypes)];
    TakeReply(c, type, in.Piece());
  }
  return 0;
}
