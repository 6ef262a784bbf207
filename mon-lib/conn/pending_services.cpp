// First forms of the services the printer conversation calls out to. Each
// gives the least behaviour the conversation needs until the part of the
// monitor that owns it replaces the definition here:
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

namespace ktr::mon {
namespace {

struct PortRecord {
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

}  // namespace

void ForgetMessagesAsked(PortInfo* port) {
  ForgetConversations(port);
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
