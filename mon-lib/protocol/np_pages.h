// Page counting driven by the printer's counters, and the taking of the
// printer-information block. The counting works on the port's own fields,
// which the port monitor hands over by reference in NP_PAGE_COUNT.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "mon-lib/protocol/np_reply.h"

namespace ktr::protocol {

// SessionFlags bits the counting reads.
inline constexpr std::uint32_t NP_SESSION_PENDING_ACTIONS = 0x100000;  // counting paused
inline constexpr std::uint32_t NP_SESSION_RESTART_DECIDED = 0x200000;  // a restart from a page was decided
// Page area flags.
inline constexpr std::uint32_t NP_PAGE_FRONT_EXTRA = 0x1;          // the first page counted is no job page
inline constexpr std::uint32_t NP_PAGE_END_EXTRA = 0x2;            // the job ends with such a page
inline constexpr std::uint32_t NP_PAGE_END_EXTRA_COUNTED = 0x80000000;

struct NP_PAGE_COUNT {
  // What the counting reads.
  std::uint32_t PrinterFamily = 0;
  const NP_COUNTERS* Counters = nullptr;
  NP_COUNTERS* PrevCounters = nullptr;  // taken over from Counters when a held conversation is complete
  std::uint32_t SessionFlags = 0;
  bool Held = false;      // a conversation is held open (continuous sending)
  bool CopyMode = false;  // the copies are being made
  std::int32_t Limit = 0;       // the job's last page, used when the job ends with an extra page
  std::int32_t AllJobPage = 0;  // JobContBase.AllJobPage
  std::int32_t ResendPage = 0;
  // What the counting changes.
  std::int32_t* PrintedPages = nullptr;
  std::uint32_t* PageFlags = nullptr;      // the page area's Flags
  std::int32_t* CountedPages = nullptr;    // the page area's CountedPages
  std::int32_t* ExtraPages = nullptr;      // the count area's ExtraPages
  std::int32_t* GroupPages = nullptr;      // the page group in use
  std::int32_t* GroupExtraPages = nullptr;
  std::int32_t* PortGroupPages = nullptr;  // the port's own page group's GroupPages
  // Called when PrintedPages has been counted: the "PageCounter" trace and the
  // document manager's page notice.
  std::function<void()> PageCounted;
};

// Counts the pages of the last decoded reply (nothing while SessionFlags
// holds NP_SESSION_PENDING_ACTIONS).
void PrtCountPages(NP_PAGE_COUNT& c);

// Takes the printer-information block from a reply whose data part is
// exactly 84 bytes: decodes it into area.PrtInfo, sets area.PrinterFamily
// from the model table and the printer type, and copies BufferSize into
// EffBufferSize. False (nothing changed) for any other data length.
bool PrtTakePrinterInfo(const NP_REPLY& reply, ProtocolWorkArea& area, std::span<const NP_MODELFAMILY> table);

}  // namespace ktr::protocol
