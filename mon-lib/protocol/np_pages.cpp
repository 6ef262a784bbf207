#include "mon-lib/protocol/np_pages.h"

namespace ktr::protocol {
namespace {

// Page arithmetic wraps like the printer's 32-bit counters instead of overflowing.
std::int32_t Add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void PrtCountPages(NP_PAGE_COUNT& c) {
  if (c.SessionFlags & NP_SESSION_PENDING_ACTIONS) return;
  const bool third = (c.PrinterFamily & NP_FAMILY_THIRD_COUNTER) != 0;
  const std::size_t slot = third ? 2 : 0;
  const std::uint32_t counter = c.Counters->Count[slot];
  const std::uint32_t previous = c.PrevCounters->Count[slot];
  const auto delta = static_cast<std::int32_t>(counter - previous);
  const bool counted = third ? counter != previous : counter > previous;
  std::int32_t& printed = *c.PrintedPages;
  std::uint32_t& flags = *c.PageFlags;
  auto pageCounted = [&] {
    if (c.PageCounted) c.PageCounted();
  };

  // A held conversation whose pages are all printed: only the page group follows.
  if (c.Held && printed >= c.AllJobPage && !((flags & NP_PAGE_END_EXTRA) && !(flags & NP_PAGE_END_EXTRA_COUNTED))) {
    if (counted) *c.GroupPages = Add(*c.GroupPages, delta);
    if (*c.PortGroupPages < 0) *c.PortGroupPages = 0;
    *c.PrevCounters = *c.Counters;
    return;
  }

  // Without new pages only the floor below applies.
  if (counted) {
    const bool firstIsExtra = (flags & NP_PAGE_FRONT_EXTRA) && *c.CountedPages == 0;
    // The conversation's page counter.
    if (c.CopyMode) {
      if (flags != 0) *c.ExtraPages = Add(*c.ExtraPages, delta);
    } else {
      if (firstIsExtra) {
        printed = Add(Add(printed, delta), -1);
        *c.ExtraPages = Add(*c.ExtraPages, 1);
      } else {
        printed = Add(printed, delta);
      }
      if (flags & NP_PAGE_END_EXTRA) {
        if (printed > c.Limit) {
          printed -= 1;
          flags |= NP_PAGE_END_EXTRA_COUNTED;
          *c.ExtraPages = Add(*c.ExtraPages, 1);
        } else {
          flags &= ~NP_PAGE_END_EXTRA_COUNTED;
        }
      }
    }
    // The pages counted are traced.
    pageCounted();
    // The page group.
    if (third) {
      if (c.Held) {
        *c.GroupPages = Add(*c.GroupPages, delta);
        // A job with extra pages counts its pages here too: its first extra
        // page is taken off its first delta only.
        if (flags != 0) *c.CountedPages = Add(*c.CountedPages, delta);
      } else if (c.CopyMode) {
        if (flags != 0) {
          *c.GroupExtraPages = Add(*c.GroupExtraPages, delta);
          *c.CountedPages = Add(*c.CountedPages, delta);
        }
      } else {
        if (firstIsExtra) {
          *c.GroupPages = Add(Add(*c.GroupPages, delta), -1);
          *c.GroupExtraPages = Add(*c.GroupExtraPages, 1);
        } else {
          *c.GroupPages = Add(*c.GroupPages, delta);
        }
        if ((flags & NP_PAGE_END_EXTRA) && printed >= c.Limit) {
          *c.GroupPages = Add(*c.GroupPages, -1);
          *c.GroupExtraPages = Add(*c.GroupExtraPages, 1);
        }
        if (flags != 0) *c.CountedPages = Add(*c.CountedPages, delta);
      }
    } else if (flags == 0) {
      *c.GroupPages = Add(*c.GroupPages, delta);
    } else if (c.CopyMode) {
      *c.GroupExtraPages = Add(*c.GroupExtraPages, delta);
      *c.CountedPages = Add(*c.CountedPages, delta);
    } else {
      if (firstIsExtra) {
        *c.GroupPages = Add(Add(*c.GroupPages, delta), -1);
        *c.GroupExtraPages = Add(*c.GroupExtraPages, 1);
      } else {
        *c.GroupPages = Add(*c.GroupPages, delta);
      }
      if ((flags & NP_PAGE_END_EXTRA) && (flags & NP_PAGE_END_EXTRA_COUNTED) && printed >= c.Limit) {
        *c.GroupPages = Add(*c.GroupPages, -1);
        *c.GroupExtraPages = Add(*c.GroupExtraPages, 1);
      }
      *c.CountedPages = Add(*c.CountedPages, delta);
    }
    // A held conversation never counts beyond the pages sent.
    if (c.Held && printed > c.AllJobPage) printed = c.AllJobPage;
  }

  // The floor: never below the page a restart resends from, or below 0.
  const bool restart = (c.SessionFlags & NP_SESSION_RESTART_DECIDED) != 0;
  if ((restart && printed < c.ResendPage) || printed < 0) {
    printed = restart ? c.ResendPage : 0;
    pageCounted();
  }
  if (*c.PortGroupPages < 0) *c.PortGroupPages = 0;
}

bool PrtTakePrinterInfo(const NP_REPLY& reply, ProtocolWorkArea& area, std::span<const NP_MODELFAMILY> table) {
  if (reply.DataLength != NP_PRTINFO_SIZE || reply.Data == nullptr) return false;
  PrtParsePrtInfo(reply.DataPart(), area.PrtInfo, reply.DataLength);
  area.PrinterFamily = PrtFamilyBits(area.PrtInfo, table);
  area.PrtInfo.EffBufferSize = area.PrtInfo.BufferSize;
  return true;
}

}  // namespace ktr::protocol
