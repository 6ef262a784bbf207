/*
 * Keeps a job's document-manager record in step with its printing: the record is selected by
 * printer name and job id, its action and page are updated, and its context is closed.
 * DmgrJobStart opens the context in the port's buffer, and DmgrKeepWithEntry may then move it into
 * a queued job's slot. DmgrJobPage and DmgrJobEnd find it again through RecordOf, while
 * DmgrEntryEnd is given the slot. A buffer that is not empty means a context still to be closed,
 * which EndRecord does. A failed select or update at the start, or a failed page update, ends the
 * record early.
 */
#include "mon-lib/periphery/dmgr_job.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "mon-lib/periphery/job_areas.h"
#include "mon-lib/start.h"
#include "mon-lib/trace.h"
#include "outside/dmgr/dmgr.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"

namespace ktr::mon {

using periphery::HeldEntry;

namespace {

constexpr std::size_t kConditionBytes = 164;  // with its zero byte
constexpr std::size_t kPrinterBytes = 127;

// The document manager's texts, in code page 932.
std::string Sjis(const char* utf8) { return ktr::Utf8ToAnsi(utf8); }
constexpr const char* kFormKind = "帳票";
constexpr const char* kSearchKey = "/HV検索キー=";
constexpr const char* kSpoolNo = "/スプールNO=";
constexpr const char* kActionPrinting = "/動作=印刷中";
constexpr const char* kInternalPage = "/内部ページ=";
constexpr const char* kActionPrinted = "/動作=印刷完";
constexpr const char* kPrinting = "印刷中";

// A TrcOn of 2 leaves out the traces of successful calls; failed opens, selects and updates are
// traced without asking this.
bool FullTrace(const PortInfo* port) { return port->Port().TrcOn != 2; }

// The format must take a signed result and then a 32-bit error, in that order; the line is cut at
// 63 characters.
void TraceCall(PortInfo* port, const char* format, int result, DWORD error) {
  char text[64];
  std::snprintf(text, sizeof text, format, result, error);
  TrcOut(port, text);
}

// "/HV検索キー="<printer>" /スプールNO=<job id>", the printer name cut to
// 127 bytes, the whole to 163.
std::string SelectCondition(std::u16string_view printer, DWORD jobId) {
  std::string name = ktr::WideToAnsi(printer);
  // The limit counts bytes, so the cut has to follow the conversion: 100 kanji are 200 bytes in
  // code page 932.
  name.resize(ktr::AnsiCutLength(name, kPrinterBytes));
  std::string text = Sjis(kSearchKey) + "\"" + name + "\" " + Sjis(kSpoolNo) + std::to_string(jobId);
  // With a full 127-byte name the text before the job id is 12 + 130 + 12 = 154 bytes, which
  // leaves 9 for the id.
  text.resize(ktr::AnsiCutLength(text, kConditionBytes - 1));
  return text;
}

void* Context(PortInfo* port) { return port->DmgrBuffer.empty() ? nullptr : port->DmgrBuffer.data(); }

// Closes the record in the port's own context (a start that failed).
bool EndPortRecord(PortInfo* port);

}  // namespace

bool DmgrJobStart(PortInfo* port) {
  if (!port) return false;
  // Cleared first and set again as the last step, so that a start which returns early leaves the
  // flag off.
  port->DmgrState &= ~DmgrFlag::RecordOpen;
  const DmgrBinding& d = DocumentManager();
  if (d.DmgrBound != 1) return false;
  const std::u16string_view printer =
      port->MsgRec ? TextOf(port->MsgRec->Text(SndMsg::PrinterName), 260) : std::u16string_view();
  const std::string condition = SelectCondition(printer, port->JobId);
  // Sizes the context and zeroes it in one step, so nothing of an earlier job's context is left
  // when the open call gets it.
  port->DmgrBuffer.assign(ktr::dmgr::kContextSize, std::byte{0});
  std::array<char, ktr::dmgr::kOpenRecordSize> open{};
  const std::string kind = Sjis(kFormKind);
  // At most size - 1 bytes are copied into the zeroed array, so the text keeps a zero byte at its
  // end.
  std::memcpy(open.data(), kind.data(), std::min(kind.size(), open.size() - 1));

  const int opened = d.DmgrOpenDB(Context(port), 0, open.data(), 0);
  if (opened != 1) {
    TraceCall(port, "DmgrOpenDB is called:%d-0x%08x  ", opened, GetLastError());
    port->DmgrBuffer.clear();
    return false;
  }
  if (FullTrace(port)) TraceCall(port, "DmgrOpenDB is called:%d-0x%08x  ", opened, 0);
  const int selected = d.DmgrSelect(Context(port), condition.c_str());
  if (selected == 0) {
    TraceCall(port, "DmgrSelect is called:%d-0x%08x  ", 0, GetLastError());
    // The context is open by now and must be closed. RecordOpen is still off, so EndRecord goes
    // straight to the close and marks nothing as printed.
    EndPortRecord(port);
    return false;
  }
  if (FullTrace(port)) TraceCall(port, "DmgrSelect is called:%d-0x%08x  ", selected, 0);
  if (port->DmgrState & DmgrFlag::UpdatesEnabled) {
    const std::string update = Sjis(kActionPrinting) + " " + Sjis(kInternalPage) + "1";
    const int updated = d.DmgrUpdate(Context(port), update.c_str());
    if (updated == 0) {
      TraceCall(port, "DmgrUpdate[S] is called:%d-0x%08x ", 0, GetLastError());
      EndPortRecord(port);
      return false;
    }
    if (FullTrace(port)) TraceCall(port, "DmgrUpdate[S] is called:%d-0x%08x ", updated, 0);
  }
  port->DmgrState |= DmgrFlag::RecordOpen;
  return true;
}

namespace {

// A job's document-manager context: its buffer and state, and the record's
// printer and job id.
struct DmgrRecord {
  // Buffer and State refer to the port's or the slot's own members, so EndRecord changes the owner
  // even though it takes this struct by value. Printer and JobId are copies.
  std::vector<std::byte>& Buffer;
  DWORD& State;
  std::u16string Printer;
  DWORD JobId;
  void* Context() { return Buffer.empty() ? nullptr : Buffer.data(); }
};

// The record of the job printing: the current queued job's own while the
// conversation is kept and it holds one, else the port's.
DmgrRecord RecordOf(PortInfo* port) {
  if (ContJobEntry* e = HeldEntry(port); e && !e->DmgrBuffer.empty())
    return {e->DmgrBuffer, e->DmgrState, std::u16string(TextOf(e->PrinterName, kSlotPrinterNameChars)), e->JobId};
  std::u16string printer(port->PrinterName ? TextOf(*port->PrinterName) : std::u16string_view());
  DWORD jobId = port->JobId;
  // The context is the port's here, but the select must still name the held job, whose printer and
  // id may differ from the port's.
  if (ContJobEntry* e = HeldEntry(port)) {
    printer = TextOf(e->PrinterName, kSlotPrinterNameChars);
    jobId = e->JobId;
  }
  return {port->DmgrBuffer, port->DmgrState, printer, jobId};
}

bool EndRecord(PortInfo* port, DmgrRecord r) {
  const DmgrBinding& d = DocumentManager();
  if (d.DmgrBound == 1 && r.Context()) {
    const DWORD both = DmgrFlag::RecordOpen | DmgrFlag::UpdatesEnabled;
    // Marking needs both bits: the start ran to its end, and updates are enabled. Otherwise the
    // context is just closed.
    if ((r.State & both) == both) {
      const std::string condition = SelectCondition(r.Printer, r.JobId);
      const int selected = d.DmgrSelect(r.Context(), condition.c_str());
      if (selected == 0) {
        TraceCall(port, "DmgrSelect is called:%d-0x%08x  ", 0, GetLastError());
      } else {
        if (FullTrace(port)) TraceCall(port, "DmgrSelect is called:%d-0x%08x  ", selected, 0);
        // Only a record that is still printing is marked printed.
        const char* action = reinterpret_cast<const char*>(r.Buffer.data() + ktr::dmgr::kActionOffset);
        const std::size_t room = ktr::dmgr::kContextSize - ktr::dmgr::kActionOffset;
        // The action is read from the context after the select above. strnlen stops at the end of
        // the buffer if the text has no zero byte.
        if (std::string_view(action, strnlen(action, room)) == Sjis(kPrinting)) {
          const int updated = d.DmgrUpdate(r.Context(), Sjis(kActionPrinted).c_str());
          if (updated == 0)
            TraceCall(port, "DmgrUpdate[E] is called:%d-0x%08x ", 0, GetLastError());
          else if (FullTrace(port))
            TraceCall(port, "DmgrUpdate[E] is called:%d-0x%08x ", updated, 0);
        }
      }
    }
    const int closed = d.DmgrCloseDB(r.Context());
    if (FullTrace(port)) TraceCall(port, "DmgrCloseDB is called:%d-0x%08x ", closed, closed == 0 ? GetLastError() : 0);
  }
  r.Buffer.clear();
  // UpdatesEnabled stays set, as it belongs to the port's kind and not to one record.
  r.State &= ~DmgrFlag::RecordOpen;
  return true;
}

bool EndPortRecord(PortInfo* port) {
  std::u16string printer(port->PrinterName ? TextOf(*port->PrinterName) : std::u16string_view());
  return EndRecord(port, {port->DmgrBuffer, port->DmgrState, printer, port->JobId});
}

}  // namespace

bool DmgrJobPage(PortInfo* port) {
  if (!port) return false;
  DmgrRecord r = RecordOf(port);
  if (!r.Context()) return false;
  const DmgrBinding& d = DocumentManager();
  if (d.DmgrBound != 1) return false;
  DWORD page = port->State.PrintedPages;
  if (ContJobEntry* e = HeldEntry(port)) {
    // PrintedPages runs on over the kept conversation, so the pages of earlier jobs are taken off:
    // 12 printed with 10 done gives 2, and the record gets page 3. The test before the subtraction
    // keeps the unsigned result from wrapping.
    const DWORD done = port->JobCont->PrintedPage;
    page = std::min(page > done ? page - done : 0, e->JobPages);
  }
  const std::string update = Sjis(kInternalPage) + std::to_string(static_cast<unsigned long long>(page) + 1);
  const int updated = d.DmgrUpdate(r.Context(), update.c_str());
  if (updated == 0) {
    TraceCall(port, "DmgrUpdate[P] is called:%d-0x%08x ", 0, GetLastError());
    EndRecord(port, r);
    return false;
  }
  if (FullTrace(port)) {
    TraceCall(port, "DmgrUpdate[P] is called:%d-0x%08x ", updated, 0);
    TrcOut(port, "Notice page : %010d         ", 0, TrcKind::Format, page + 1);
  }
  return true;
}

bool DmgrJobEnd(PortInfo* port) {
  if (!port) return false;
  return EndRecord(port, RecordOf(port));
}

bool DmgrEntryEnd(PortInfo* port, ContJobEntry& e) {
  if (!port) return false;
  return EndRecord(port,
                   {e.DmgrBuffer, e.DmgrState, std::u16string(TextOf(e.PrinterName, kSlotPrinterNameChars)), e.JobId});
}

void DmgrKeepWithEntry(PortInfo* port, ContJobEntry& e) {
  if (!port || &e.DmgrBuffer == &port->DmgrBuffer) return;
  // Moving the vector hands over its storage, so the open context keeps its address. The state is
  // copied with both bits, and the port then loses just RecordOpen.
  e.DmgrBuffer = std::move(port->DmgrBuffer);
  port->DmgrBuffer.clear();
  e.DmgrState = port->DmgrState;
  port->DmgrState &= ~DmgrFlag::RecordOpen;
}

}  // namespace ktr::mon
