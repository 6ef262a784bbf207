/*
 * Turns what the parser has read of the job's data, together with the port's settings, into the
 * paper, side and copy figures of the job's count record and of the port's page group.
 * JTakePageFigures drives this: on the job's first page it has SetJobPaperInfo fill the count
 * record, and on each call it refreshes the page group. One test, JPaperInfoApplies, gates both
 * the count record and the adding of the printer's counters, so the two are kept or left out
 * together. The page group does not depend on that test.
 */
#include "engine/j_figures.h"

#include "engine/j_conv.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/periphery/printed_log.h"
#include "mon-lib/periphery/pspr.h"
#include "outside/pspr/pspr.h"

namespace ktr::j {

using namespace ktr::mon;

namespace {

constexpr std::uint8_t kLeadWithoutPaper = 1;
constexpr std::uint32_t kWholePaperRecord = 65;
constexpr DWORD kDefaultLineWidth = 110;

const JParseState* ParseOf(PortInfo* port) {
  if (!port || !port->Job || !port->Job->Kind) return nullptr;
  return JobOf(port).CurrentParse;
}

// Both sides are printed: the data ask for them and the printer reported
// its page item (0x0104 = 1).
bool TwoSided(const JParseState& s, const JobWorkArea* wa) { return s.FaceCode == 'B' && wa && wa->Flag0104 == 1; }

// The copies of the data: a job without a form record gives no count and
// is printed once (a count of 0 would log none of its pages).
DWORD CopiesOf(const JParseState& s) { return s.HeadCount != 0 ? s.HeadCount : 1; }

}  // namespace

// A null port, or one without a job, gives false here, so callers need no check of their own. True
// also guarantees that ParseOf returns a parse state.
bool JPaperInfoApplies(PortInfo* port) {
  const JParseState* s = ParseOf(port);
  const JobWorkArea* wa = port ? WorkAreaOf(port) : nullptr;
  if (!s || !wa) return false;
  return s->LeadMark != kLeadWithoutPaper && s->NameLenKind != kWholePaperRecord &&
         (wa->PrinterFamily & kCapsPreload) != 0;
}

DWORD JPaperIndexOf(std::uint8_t headByte) {
  switch (headByte) {
    case 3: return PaperIndex::A3;
    case 4: return PaperIndex::A4;
    case 5: return PaperIndex::A5;
    case 20: return PaperIndex::B4;
    case 21: return PaperIndex::B5;
    case 7: return PaperIndex::Letter;
    default: return PaperIndex::Other;
  }
}

// Widths from 35 to 140 pass unchanged and others become 110: 136 stays 136, while 34 and 141 both
// give 110. Callers test for 0 first, since there it means that the data gave no width.
DWORD JLineWidthOf(std::uint32_t widthValue) {
  return widthValue >= 35 && widthValue <= 140 ? widthValue : kDefaultLineWidth;
}

void SetJobPaperInfo(PortInfo* port) {
  if (!JPaperInfoApplies(port) || periphery::HeldWithoutEntry(port)) return;
  // A job with a held entry keeps its figures and client text there; otherwise the port's own
  // records take them.
  ContJobEntry* e = periphery::HeldEntry(port);
  CountAreaRecord* c = e ? &e->CountArea : port->CountArea;
  if (!c) return;
  const JParseState& s = *ParseOf(port);
  const PortSetting& ps = port->Port();
  c->PageFactor = ps.SoftNupCount;
  c->PagesPerSide = ps.HardNupCount;
  c->JobCopies = 1;
  if (TwoSided(s, WorkAreaOf(port))) {
    c->PageCopies = 1;
    c->Sides = 2;
  } else {
    // One-sided, a HeadCount of 3 records 3 copies; two-sided, the count is 1 whatever HeadCount
    // says.
    c->PageCopies = CopiesOf(s);
    c->Sides = 1;
  }
  if (s.WidthValue != 0) {
    if (ps.R22XXPrtPaperWidth != 0) {
      // Paper of the printer's own width: the data's width is its length
      // (both in tenths of an inch), scaled to A4 by the printed log.
      c->PaperIndex = PaperIndex::Continuous;
      c->PaperWidth = ps.R22XXPrtPaperWidth;
      c->PaperLength = JLineWidthOf(s.WidthValue);
    } else {
      c->PaperIndex = PaperIndex::Other;
    }
  } else {
    c->PaperIndex = JPaperIndexOf(s.HeadByte);
  }
  c->AttrMark = 0;
  const SndMsgRec* rec = e ? &e->MsgRec : port->MsgRec;
  if (rec) CopyText(c->PrtClt, 256, TextOf(rec->Text(SndMsg::PrtClt), 256));
}

void JTakePageFigures(PortInfo* port, const JParseState& s, std::uint32_t pagesBefore) {
  if (!port) return;
  if (pagesBefore == 0 && s.PageCount == 1) SetJobPaperInfo(port);
  PageGroup* g = port->PageList;
  if (!g) return;
  const PortSetting& ps = port->Port();
  if (TwoSided(s, WorkAreaOf(port))) {
    g->GroupLetter = u'B';
    g->GroupCopies = 1;
  } else {
    // With any other face code, or 'B' without the printer's page item, the group keeps the letter
    // it had.
    if (s.FaceCode == 'F') g->GroupLetter = u'F';
    g->GroupCopies = CopiesOf(s);
  }
  // Pages per side multiply: 2 by the printer and 4 by software give 8.
  g->GroupNup = ps.HardNupCount * ps.SoftNupCount;
  if (s.WidthValue != 0) {
    g->PaperWidth = ps.R22XXPrtPaperWidth;
    g->PaperLength = JLineWidthOf(s.WidthValue);
  } else {
    g->PaperWidth = 0;
    g->PaperLength = 0;
  }
}

void JAddPrtCounters(PortInfo* port) {
  if (JPaperInfoApplies(port)) AddPrinterCounts(port);
}

bool JCalcPsprPage(PortInfo* port, DWORD, DWORD, ktr::pspr::PsprRecord& record) {
  DWORD page = 0;
  // On false the record is left untouched.
  if (!port || !PsprPageFigure(port, &page)) return false;
  record.Page = page;
  record.CopyNo = 0;
  return true;
}

bool JKindEngine::CalcPsprPage(PortInfo& port, DWORD kind, DWORD endMark, ktr::pspr::PsprRecord& record) {
  return JCalcPsprPage(&port, kind, endMark, record);
}
bool JKindEngine::PaperInfoApplies(PortInfo& port) { return JPaperInfoApplies(&port); }

}  // namespace ktr::j
