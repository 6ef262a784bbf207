// The J kind's page figures: what a J job reports of its paper, n-up, copies
// and pages to the print-status service, to its print-status record (the
// library's count area) and to the printed log. The figures come from the
// host data stream (the current parser state) and from the printer's
// replies (the reply/status record), not from job attributes; a J job has
// no copies made by the monitor.
#pragma once
#include <cstdint>

#include "engine/j_parse.h"
#include "mon-lib/monitor.h"

namespace ktr::pspr {
struct PsprRecord;
}

namespace ktr::j {

using ktr::mon::PortInfo;

// The job's paper figures apply: the data's lead record is not of kind 1,
// the paper name is no whole paper code record (65), and the printer model
// takes the pattern preload (ModelCaps 0x10000000). Without them the job
// gets no paper figures, no counter updates and no printed log.
bool JPaperInfoApplies(PortInfo* port);

// The paper figures of the job's count area (the current queued job's under
// continuous sending; none without one): soft and hard n-up, one monitor
// copy, the copies and sides of the data, the paper and its widths, the
// client text of the sender record.
void SetJobPaperInfo(PortInfo* port);

// The paper index of the data's head byte (the paper size code): A3 3, A4
// 4, A5 5, B4 20, B5 21, letter 7, anything else "other".
DWORD JPaperIndexOf(std::uint8_t headByte);

// The width of the data as its count area and page record keep it: 35 to
// 140 as it stands, anything else 110.
DWORD JLineWidthOf(std::uint32_t widthValue);

// The page record's figures after a parse call (`pagesBefore`: the parser's
// page count before it): on the job's first page its paper figures; the
// face letter, copies, n-up and widths of the page group.
void JTakePageFigures(PortInfo* port, const JParseState& s, std::uint32_t pagesBefore);

// The printer's counter changes since its previous reply into the job's
// count area and page group (the library's counting), for a job whose
// paper figures apply.
void JAddPrtCounters(PortInfo* port);

// The page figure and the copy figure of a print-status report of kinds 6
// to 9: the confirmed page position (under continuous sending the current
// queued job's), never reduced to a page within a copy, and copy figure 0.
// False: nothing to fill (continuous sending without a current queued job).
bool JCalcPsprPage(PortInfo* port, DWORD kind, DWORD endMark, ktr::pspr::PsprRecord& record);

}  // namespace ktr::j
