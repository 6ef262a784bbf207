// First forms of the services the printer conversation calls out to. Each
// gives the least behaviour the conversation needs until the part of the
// monitor that owns it replaces the definition here:
// - operator conversations: no sender program is started; the message asked
//   is traced and recorded per port, and the answer is "continue" for up to
//   kContinueLimit asks of the same message in a row, then "delete", so that
//   a printer that never recovers ends the job instead of turning for ever;
// - printer switching: no alternative printer is ever switched to;
// - spooler job status, status notices, print-status service, page figures,
//   page totals: nothing known, nothing sent;
// - continuous sending (unless the job control is built in): no entries;
//   the page counting binds the port's own
//   page and count areas and a page group kept here per port;
// - the kind engine: no font download, no copies made by the engine.
#include "mon-lib/conn/pending_services.h"

#include <map>
#include <mutex>

#include "mon-lib/conn/conn.h"
#include "mon-lib/trace.h"

namespace ktr::mon {
namespace {

constexpr int kContinueLimit = 3;

struct PortRecord {
  std::vector<DWORD> asked;
  DWORD lastMsg = 0;
  int repeats = 0;
  // The port's page group while no continuous-send entry carries it, and
  // page and count areas for a port whose kind laid out none.
  PageAreaRecord pageArea;
  CountAreaRecord countArea;
  std::int32_t groupPages = 0;
  std::int32_t groupExtraPages = 0;
};

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
std::map<const PortInfo*, PortRecord>& Records() {
  static std::map<const PortInfo*, PortRecord> records;
  return records;
}

// Records the message and gives the first form's decision.
DWORD Ask(PortInfo* port) {
  const DWORD msg = port->MsgRec ? port->MsgRec->Word(SndMsgOfs::ErrKind) : 0;
  TrcOut(port, "MsgConverse No:%04d              ", 0, TrcKind::Format, msg);
  std::lock_guard lock(Mutex());
  PortRecord& r = Records()[port];
  r.asked.push_back(msg);
  r.repeats = (msg == r.lastMsg) ? r.repeats + 1 : 1;
  r.lastMsg = msg;
  return r.repeats <= kContinueLimit ? Decision::Continue : Decision::Delete;
}

}  // namespace

int PrtMsgConverse(PortInfo* port) {
  port->State->Decision = Ask(port);
  return 1;
}

int PrtMsgConverseXfer(PortInfo* port) {
  port->State->Decision = Ask(port);
  return 2;
}

std::vector<DWORD> MessagesAsked(PortInfo* port) {
  std::lock_guard lock(Mutex());
  auto it = Records().find(port);
  return it == Records().end() ? std::vector<DWORD>{} : it->second.asked;
}

void ForgetMessagesAsked(PortInfo* port) {
  std::lock_guard lock(Mutex());
  Records().erase(port);
}

int ChgPrtOnFault(PortInfo*, const char16_t*) { return 0; }

DWORD GetSpoolJobStatus(PortInfo*) { return 0; }
int PpnSendStatus(PortInfo*, DWORD) { return 0; }
#ifndef KTR_MONLIB_JOBCTL  // the job control has the real ones
void TrcPageTotal(PortInfo*, int) {}
#endif
void PsprSendTimed(PortInfo*) {}
void AddPrinterCounts(PortInfo*) {}
void AddPrintedPage(PortInfo*) {}

#ifndef KTR_MONLIB_JOBCTL
bool ContSendHasCurrentEntry(PortInfo*) { return false; }
#endif

void BindPageCount(PortInfo* port, protocol::NP_PAGE_COUNT& c) {
  std::lock_guard lock(Mutex());
  PortRecord& r = Records()[port];
  PageAreaRecord* page = PageAreaOf(port) ? PageAreaOf(port) : &r.pageArea;
  CountAreaRecord* count = CountAreaOf(port) ? CountAreaOf(port) : &r.countArea;
  c.PageFlags = &page->Flags;
  c.CountedPages = &page->CountedPages;
  c.ExtraPages = &count->ExtraPages;
  c.GroupPages = &r.groupPages;
  c.GroupExtraPages = &r.groupExtraPages;
  c.PortGroupPages = &r.groupPages;
}

int TtfDownload(PortInfo*) { return 1; }
bool IsMultiCopyJob(PortInfo*) { return false; }
DWORD GrCopyMode(PortInfo*) { return 0; }
bool GrSecondCopy(PortInfo*, DWORD* copyCount) {
  if (copyCount) *copyCount = 0;
  return false;
}

}  // namespace ktr::mon
