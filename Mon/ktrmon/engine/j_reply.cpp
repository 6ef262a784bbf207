// The J kind's reply decoding: every reply's items into the reply/status
// record and the request contexts, the page counting from the printer's
// counters, the printer model's capability word and the classification of a
// reply's flag words.
#include <algorithm>
#include <cstring>

#include "engine/j_conv.h"
#include "engine/j_figures.h"
#include "engine/j_kind.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/msgtext/errmap.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/dmgr_job.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/pspr.h"
#include "mon-lib/protocol/np_reply.h"
#include "mon-lib/trace.h"
#include "platform/base/byte_order.h"

namespace ktr::j {
namespace {

using namespace ktr::protocol;
using namespace ktr::mon;

// Turns a parsed printer reply into the port's state and a result code. JPrtDecodeReply parses the
// receive buffer, has JDecodeReplyItems fill the reply record and the request contexts, and has
// JPageCountStep turn the counters' change into the page position. The items must be decoded
// before the counting, and the previous counters replaced after it, because the step works on
// their difference. JClassifyReply reads the same flag words into a different set of codes. Both
// classifications may clear session flags on the port.
constexpr std::uint16_t kItemCgRequests = 0x1020;
constexpr std::uint16_t kItemResourceRequests = 0x1021;

// The document manager's record of the job is open: the current queued
// job's while the conversation is kept for it, else the port's.
bool DmgrRecordOpen(PortInfo* port) {
  // An entry with an empty DmgrBuffer does not count as a record, so the port's own state decides
  // then.
  if (ContJobEntry* e = periphery::HeldEntry(port); e && !e->DmgrBuffer.empty())
    return (e->DmgrState & DmgrFlag::RecordOpen) != 0;
  return (port->DmgrState & DmgrFlag::RecordOpen) != 0;
}

void TracePageCounter(PortInfo* port) {
  if (port->Port().TrcOn != 2)
    TrcOut(port, "PageCounter : %010d         ", 0, TrcKind::Format | TrcKind::NoStamp, port->State.PrintedPages);
}

// A signed view of the stored count, so a falling counter can take it below 0, where
// JPageCountStep can detect and correct it.
std::int32_t& PagePosition(PortInfo* port) { return reinterpret_cast<std::int32_t&>(port->State.PrintedPages); }

// Adding as unsigned makes an overflow wrap, where a signed sum would be undefined.
std::int32_t Wrap(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

// Walks items of a 4-byte header (big-endian tag and length) plus data. The first unusable item
// ends the walk, but what was decoded before it stays.
void JDecodeReplyItems(PortInfo* port, const NP_REPLY& reply) {
  JConvState conv = ConvOf(port);
  if (!conv.Reply) return;
  JReplyStatus& rs = *conv.Reply;
  CountAreaRecord* count = CountAreaOf(port);
  const std::span<const std::uint8_t> data = reply.DataPart();
  std::size_t off = 0;
  while (off < data.size()) {
    const std::span<const std::uint8_t> rest = data.subspan(off);
    if (rest.size() < 4) break;
    const std::uint16_t tag = ktr::bytes::GetBe16(rest.data());
    const std::uint16_t length = ktr::bytes::GetBe16(rest.data() + 2);
    if (tag == kItemCgRequests || tag == kItemResourceRequests) {
      // The list must lie within the data the printer sent, and its copy
      // within the context's area.
      if (4 + std::size_t{length} > rest.size()) break;
      RequestContext& ctx = tag == kItemCgRequests ? *conv.CgContext : *conv.DataContext;
      // ItemLength keeps the announced length even when the list is cut to the area, so
      // CopiedBytes tells how much of RequestList is filled.
      ctx.ItemLength = length;
      // The count is the first two data bytes, which are also copied into the list; a shorter item
      // counts as 0 entries.
      ctx.EntryCount = length >= 2 ? ktr::bytes::GetBe16(rest.data() + 4) : 0;
      ctx.CopiedBytes = static_cast<std::uint16_t>(std::min<std::size_t>(length, ctx.RequestList.size()));
      // Clearing first keeps a shorter list from leaving entries of an earlier reply behind it.
      std::fill(ctx.RequestList.begin(), ctx.RequestList.end(), 0);
      std::memcpy(ctx.RequestList.data(), rest.data() + 4, ctx.CopiedBytes);
      off += 4 + std::size_t{length};
      continue;
    }
    // A length running past the data puts off beyond the end, and the loop condition then stops
    // the walk.
    if (tag == NP_ITEM_FONTLIST) {
      // The font list is no item of this kind's replies: stepped over by its length.
      off += 4 + std::size_t{length};
      continue;
    }
    // A step of 0 must end the walk, or the same item would be decoded forever.
    const std::size_t step = PrtDecodeItem(rest, rs, count ? &count->Flags : nullptr);
    if (step == 0) break;
    off += step;
  }
  rs.ReplyFlag1 = reply.ReplyFlag1;
  rs.ReplyFlag2 = reply.ReplyFlag2;
}

std::uint32_t JModelCaps(const NP_PRTINFO& info) { return PrtFamilyBits(info, ModelFamilyTable()); }

void JPageCountStep(PortInfo* port, DWORD kind, bool ownPaperInfo, bool copyPrevious) {
  JConvState conv = ConvOf(port);
  if (!conv.Reply) return;
  JReplyStatus& rs = *conv.Reply;
  JobState& js = port->State;
  JJobState& j = JobOf(port);
  // Pending actions hold back the position, but the totals and the copy below still run; with
  // copyPrevious set, that difference never reaches the position.
  if (!(js.SessionFlags & SessionFlags::PendingActions)) {
    const bool kept = ContSendActive(port);
    ContJobEntry* cur = kept && port->JobCont ? port->JobCont->Cur : nullptr;
    // The page count of the current job: the port's own, or under continuous
    // sending the current queued job's (none without one).
    PageAreaRecord* paper = ownPaperInfo || !kept ? PageAreaOf(port) : (cur ? &cur->PageArea : nullptr);
    std::int32_t& position = PagePosition(port);
    const auto counted = [&](std::int32_t delta) {
      position = Wrap(position, delta);
      TracePageCounter(port);
      if (DmgrRecordOpen(port)) DmgrJobPage(port);
      PsprSendTimed(port);
      if (paper) paper->CountedPages = Wrap(paper->CountedPages, delta);
    };
    if (rs.PrinterFamily & kCapsThirdCounter) {
      const std::uint32_t now = rs.Counters.Count[2];
      const std::uint32_t before = rs.PrevCounters.Count[2];
      // A one-time skip: the next ICTL reply's difference stays out of the position.
      if (kind == PRT_REQ_ICTL && j.SkipIctlCount == 1) {
        j.SkipIctlCount = 0;
      } else if (now != before) {
        // This counter may also fall: from 10 to 7 the unsigned difference reads as -3, and
        // position 20 becomes 17.
        counted(static_cast<std::int32_t>(now - before));
        if (now < before && j.CurrentParse) j.CurrentParse->FormBlockMark = 0;
      }
    } else if (rs.Counters.Count[0] > rs.PrevCounters.Count[0]) {
      // The first counter counts only when it rises: 12 to 15 adds 3, while 12 to 2 changes
      // nothing.
      counted(static_cast<std::int32_t>(rs.Counters.Count[0] - rs.PrevCounters.Count[0]));
    }
    // Never below the page a restart resends from, nor below 0.
    const auto floor = static_cast<std::int32_t>(port->ResendPage);
    const bool restart = (js.SessionFlags & SessionFlags::RestartDecided) != 0;
    // With a restart from page 5, position 3 becomes 5; without one, 3 stays and -2 becomes 0.
    // CountedPages is not corrected along with it.
    if ((restart && position < floor) || position < 0) {
      position = restart ? floor : 0;
      TracePageCounter(port);
      if (DmgrRecordOpen(port)) DmgrJobPage(port);
      PsprSendTimed(port);
    }
    // A kept conversation never falls below the pages its queue printed.
    if (kept && port->JobCont && position < static_cast<std::int32_t>(port->JobCont->PrintedPage)) {
      position = static_cast<std::int32_t>(port->JobCont->PrintedPage);
      TracePageCounter(port);
    }
    if (paper && paper->CountedPages < 0) paper->CountedPages = 0;
  }
  JAddPrtCounters(port);
  AddPrintedPage(port);
  // Without the copy the next step would count the same difference again, so a caller passing
  // false must copy the values itself.
  if (copyPrevious) {
    rs.PrevCounters = rs.Counters;
    rs.PrevStatus = rs.Status;
  }
}

// Later tests override earlier ones, so the order of the checks is part of the result. With none
// of the tested FlagInfo bits set the result is 0.
int JClassifyReply(PortInfo* port, const NP_REPLY& reply, bool openReply) {
  const std::uint32_t f1 = reply.FlagInfo, f2 = reply.ReplyFlag1, f3 = reply.ReplyFlag2;
  DWORD& flags = port->State.SessionFlags;
  int a = (f1 & 0x10000000) ? 5 : 0;
  if (f1 & 0x20000000) {
    bool done = false;
    if ((f2 & 0x100) || (f2 & 0x3000)) a = 4;
    // An exact match: any further bit in f2 rules this case out.
    if (f2 == 0x80000000) a = 1;
    if (f2 & 0x40000000) {
      // Tested ahead of the session-loss case: f2 0x40000500 with f3 0x04000000 ends here, and the
      // session flags stay set.
      if (((f2 & 0x400) && (f3 & 0x0C000000)) || ((f2 & 0x1000) && (f3 & 0x08000000))) {
        a = 4;
        done = true;
      } else if ((f2 & 0x100) && (f3 & 0x04000000)) {
        // The printer no longer holds the session.
        a = 4;
        flags &= ~(SessionFlags::FileOpen | SessionFlags::Assigned);
        done = true;
      } else if ((f2 & (0x20000 | 0x800)) && (f3 & 0x04000000)) {
        a = 3;
      } else if (f3 & 0x01000000) {
        // With f3 0x05000000 this gives 2, unless f2 has 0x20000 or 0x800, which gave 3 above.
        a = 2;
      } else if (f3 & 0x04000000) {
        a = 3;
      } else {
        a = 4;
        done = true;
      }
    } else if (a == 4) {
      done = true;
    }
    if (!done) {
      if (f2 & 0x80) a = 6;
      // Tested last, so 0x20 wins over 0x80: f2 0xA0 gives 7.
      if (f2 & 0x20) a = 7;
    }
  }
  // Overrides whatever the tests above chose.
  if (f1 & 0x01000000) {
    a = 4;
    if (openReply) flags &= ~SessionFlags::FileOpen;
  }
  return a;
}

// Returns 0, with nothing decoded or counted, for a kind above 5, a missing conversation or
// parser, or a reply that does not parse; otherwise a code from 1 to 6.
DWORD JPrtDecodeReply(PortInfo* port, DWORD kind) {
  JConvState conv = ConvOf(port);
  if (kind > 5 || !conv.Reply) return 0;
  JReplyStatus& rs = *conv.Reply;
  const PrtParser parser = PrtParserOf(kind);
  NP_REPLY reply;
  const DWORD received = std::min<DWORD>(port->Conn.RecvLength, NP_REPLY_BUFFER_SIZE);
  if (!parser || parser(port->JobWorkArea->ReplyBuffer, reply, received) != NP_OK) return 0;
  JDecodeReplyItems(port, reply);
  // copyPrevious is false because the status comparison below still needs PrevStatus; copying here
  // would make every status look unchanged.
  JPageCountStep(port, kind, false, false);
  const std::uint32_t f1 = reply.FlagInfo, f2 = reply.ReplyFlag1, f3 = reply.ReplyFlag2;
  DWORD c = 0;
  if (!(f1 & 0x20000000)) {
    c = (f1 & 0x01000000) ? 2 : (f1 & 0x10000000) ? 4 : 1;
  } else {
    // An unchanged status starts as 4, a changed one as 3; the flag tests below may replace
    // either.
    c = rs.Status == rs.PrevStatus ? 4 : 3;
    int h = 0;
    // Unlike in JClassifyReply, 0x100 alone does not count here.
    if (f2 & 0x3000) h = 4;
    if (f2 == 0x80000000) h = 1;
    bool decided = false;
    if (f2 & 0x40000000) {
      if (((f2 & 0x400) && (f3 & 0x0C000000)) || ((f2 & 0x1000) && (f3 & 0x08000000))) {
        c = 2;
        decided = true;
      } else if ((f2 & 0x100) && (f3 & 0x04000000)) {
        port->State.SessionFlags &= ~SessionFlags::FileOpen;
        c = 2;
        decided = true;
      } else if ((f2 & (0x20000 | 0x800)) && (f3 & 0x04000000)) {
        h = 3;
        // Only an unchanged status becomes 5; a changed one keeps 3.
        if (c == 4) c = 5;
      } else if (f3 & 0x01000000) {
        h = 2;
      } else if (f3 & 0x04000000) {
        h = 3;
        if (c == 4) c = 5;
      } else {
        c = 2;
        decided = true;
      }
    }
    if (!decided) {
      // With 0x40000000 clear, an h of 4 is final: f2 0x1080 gives 2, not the 6 that 0x80 would
      // bring.
      if (!(!(f2 & 0x40000000) && h == 4)) {
        if (f2 & 0x80) h = 6;
        if (f2 & 0x20) {
          c = 6;
          decided = true;
        }
      }
      if (!decided) {
        // An h of 2 or 3 has no case here, so c keeps the value from the status comparison.
        if (h == 1) c = 1;
        else if (h == 4) c = 2;
        else if (h == 6) c = 6;
      }
    }
  }
  // Done last, once both the counting and the status comparison have used the old values.
  rs.PrevCounters = rs.Counters;
  rs.PrevStatus = rs.Status;
  return c;
}

}  // namespace ktr::j
