/*
 * Brings the host's fonts to the printer: it opens the font table for the printer's name, skips
 * the entries the printer's own font list makes needless, and sends each remaining font file in
 * pieces as LOAD requests. Each piece is read straight into the request buffer, sent, and its
 * reply evaluated before the next one is read. A table that cannot be opened or a file that cannot
 * be read becomes an operator message: the record is prepared first, then the rows or the detail
 * text are filled in, then the conversation runs. The open table is handed along by reference, and
 * the message path closes it.
 */
#include "engine/gr_ttf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "engine/gr_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/fontattr/fontattr.h"
#include "mon-lib/jobctl/jobctl.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"

namespace ktr::gr {

using namespace ktr::mon;
namespace fa = ktr::mon::fontattr;

namespace {

constexpr DWORD kMsgNoMapping = 4010;
constexpr DWORD kMsgAttrFile = 6100;
constexpr DWORD kMsgValueTooLong = 6110;
constexpr DWORD kMsgFontMissing = 6120;
constexpr DWORD kMsgFontUnreadable = 6121;
constexpr DWORD kMsgFontBad = 6122;
constexpr DWORD kMsgFontRefused = 6130;
constexpr WORD kButtonsNoRestart = 2;
constexpr std::size_t kEventLabelBytes = 16;

// An unset string is replaced by kUnknown, so the event is never given a null entry among its four
// strings.
const char16_t* EventText(PortInfo* port, int i) { return port->EventStrings[i] ? port->EventStrings[i] : kUnknown; }

// The page an operator's message offers (within the current copy when the
// monitor makes the copies).
DWORD MessageRestartPage(PortInfo* port, DWORD restartPage) {
  if (IsMultiCopyJob(port) && port->MsgRec) {
    const DWORD perCopy = port->MsgRec->Word(SndMsgOfs::AllPage);
    // With 10 pages per copy and 23 pages printed this gives 3, the third page of the current
    // copy. The test above also keeps a zero page count from being a divisor.
    if (perCopy > 0) return restartPage % perCopy;
  }
  return restartPage;
}

// The message record before a download message: the restart pages, the
// job's decision and faults cleared, the detail cleared and the label set.
void PrepareMessage(PortInfo* port, const fa::ErrorPair& error) {
  JobState& js = port->State;
  SndMsgRec& rec = *port->MsgRec;
  const DWORD restart = MessageRestartPage(port, js.PrintedPages);
  rec.SetWord(SndMsgOfs::StpPage, restart);
  // The stop page is the last one printed and the restart page the one behind it: 3 and 4 in the
  // example above.
  rec.SetWord(SndMsgOfs::RestartPage, restart + 1);
  port->Conn.SockError = 0;
  // Drops every pending bit, including the FontDownload bit that an earlier font of the same
  // download has set.
  js.Pending = 0;
  js.Decision = 0;
  // Since the detail is wiped here, callers fill it in after this call; text set before it would
  // be lost.
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  CopyText(port->CodeText, 16, ktr::AnsiToWide(fa::FormatPair(error)));
}

void SetDetail(PortInfo* port, const std::string& text) {
  port->MsgRec->SetText(SndMsgOfs::DetailCode, SndMsgOfs::DetailCodeSize, ktr::AnsiToWide(text));
}

// Raises the prepared message: event 1000 with the label and the error pair,
// then the conversation. OperatorAsked when it was held, else Failed.
FontDownload AskOperator(PortInfo* port, DWORD message, bool withRows, const char* label,
                         const fa::ErrorPair& error, std::unique_ptr<fa::FontTable>& table) {
  SndMsgRec& rec = *port->MsgRec;
  rec.SetWord(SndMsgOfs::ErrKind, message);
  // The button pattern is changed only for this one conversation, so the old value is kept and put
  // back once the answer is in.
  const WORD savedButtons = rec.Half(SndMsgOfs::BtnPtn);
  if (withRows) rec.SetHalf(SndMsgOfs::BtnPtn, kButtonsNoRestart);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  const std::vector<std::byte> data = TextBlock(std::string(label) + fa::FormatPair(error), kEventLabelBytes);
  const char16_t* strings[4] = {EventText(port, 0), EventText(port, 1), EventText(port, 2), EventText(port, 3)};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, static_cast<DWORD>(data.size()), strings, data.data(), &result);
  const ConverseResult answer = PrtMsgConversePoll(port);
  if (withRows) rec.SetHalf(SndMsgOfs::BtnPtn, savedButtons);
  // Closed whatever the answer was. An entry reference into the table must not be used after this
  // call, which is why callers build their texts beforehand.
  fa::TtfAttrClose(table);
  return answer == ConverseResult::Decided ? FontDownload::OperatorAsked : FontDownload::Failed;
}

// The attribute file could not give a table.
FontDownload OpenFailed(PortInfo* port, const fa::ErrorPair& e, std::unique_ptr<fa::FontTable>& table) {
  PrepareMessage(port, e);
  switch (e.Kind) {
    case fa::kAttrFileFailed:
    case fa::kNoMemory:
      SetLoadParam(port, {{fa::kAttrFileName, LoadParamKind::FileName}, {fa::FormatPair(e), LoadParamKind::Detail}});
      return AskOperator(port, kMsgAttrFile, true, "TTF-OPEN:", e, table);
    case fa::kValueTooLong:
      // The open may have failed without leaving a table, so both rows fall back to empty text.
      SetLoadParam(port, {{table ? table->Section : std::string(), LoadParamKind::Section},
                          {table ? table->BadKey : std::string(), LoadParamKind::Key}});
      return AskOperator(port, kMsgValueTooLong, true, "TTF-OPEN:", e, table);
    default:
      // This message carries no rows: the error pair goes into the detail field instead, and the
      // buttons stay as they were.
      SetDetail(port, fa::FormatPair(e));
      return AskOperator(port, kMsgNoMapping, false, "TTF-OPEN:", e, table);
  }
}

// A font file could not be read.
FontDownload ReadFailed(PortInfo* port, const fa::ErrorPair& e, const fa::FontEntry& entry,
                        std::unique_ptr<fa::FontTable>& table) {
  PrepareMessage(port, e);
  // Section and path are copied out as strings, so they do not depend on the table that
  // AskOperator closes.
  const std::string section = table->Section;
  const std::string path = table->PathOf(entry);
  if (e.Kind == fa::kFontFileFailed && (e.Code == 2 || e.Code == 3)) {
    SetLoadParam(port, {{section, LoadParamKind::Section}, {path, LoadParamKind::FontPath}});
    return AskOperator(port, kMsgFontMissing, true, "TTF-READ:", e, table);
  }
  // Reached with codes other than 2 and 3; the error pair is added as a third row because the path
  // alone does not tell the cause.
  if (e.Kind == fa::kFontFileFailed) {
    SetLoadParam(port, {{section, LoadParamKind::Section},
                        {path, LoadParamKind::FontPath},
                        {fa::FormatPair(e), LoadParamKind::Detail}});
    return AskOperator(port, kMsgFontUnreadable, true, "TTF-READ:", e, table);
  }
  if (e.Kind == fa::kFontFileBad) {
    char code[16];
    // Eight hex digits and the terminator fit in the 16 bytes; code 26 becomes "0000001a".
    std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(e.Code));
    SetLoadParam(port, {{section, LoadParamKind::Section},
                        {std::string(entry.Name()), LoadParamKind::FontPath},
                        {code, LoadParamKind::Detail}});
    return AskOperator(port, kMsgFontBad, true, "TTF-READ:", e, table);
  }
  SetDetail(port, fa::FormatPair(e));
  return AskOperator(port, kMsgNoMapping, false, "TTF-READ:", e, table);
}

std::string_view TrimmedName(const char* text, std::size_t size) {
  // The field may be filled to its last byte with no terminator, so the length is bounded by its
  // size. Trailing blanks are then cut: "ABC  " gives "ABC", and an all-blank field gives an empty
  // name. The result points into the caller's text.
  std::size_t n = strnlen(text, size);
  while (n > 0 && text[n - 1] == ' ') --n;
  return {text, n};
}

// Whether the entry's font goes to the printer, by the printer's font list
// (the first record of the entry's class) and the download rule.
bool FontWanted(const protocol::NP_FONTLIST& list, const fa::FontEntry& entry, DWORD condition) {
  // The count comes from the printer's list and is capped, so the loop cannot run past the array.
  const std::size_t count = std::min<std::size_t>(list.Count, protocol::NP_FONTLIST_MAX);
  for (std::size_t i = 0; i < count; ++i) {
    const protocol::NP_FONTENTRY& r = list.Entries[i];
    // Dividing by 256 drops the low byte of the class: 0x8100 is compared as 0x81.
    if (r.Attr2 != entry.Class / 256) continue;
    // Condition 0 is content with a font of the class being there, condition 1 sends only when the
    // name differs, and other values send regardless.
    if (condition == 0) return false;
    if (condition == 1) {
      // The font header carries just 16 name bytes, so a longer file name is cut to that length
      // before it is compared.
      const std::string_view name = entry.Name().substr(0, FontHeaderOfs::NameSize);
      return TrimmedName(r.Name.data(), r.Name.size()) != name;
    }
    return true;
  }
  // No record of this class was found, so the font is sent under every condition.
  return true;
}

// The printer of the download: the current queued job's while the port
// keeps its conversation, else the port's job's.
std::u16string DownloadPrinter(PortInfo* port) {
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur)
    return std::u16string(TextOf(port->JobCont->Cur->PrinterName, kSlotPrinterNameChars));
  return port->PrinterName ? *port->PrinterName : std::u16string();
}

}  // namespace

FontDownload TtfDownload(PortInfo* port) {
  JobState& js = port->State;
  JobWorkArea* wa = WorkAreaOf(port);
  // Tested before the table is opened, so this exit has nothing to close. It leaves only a code
  // text and holds no conversation.
  if (!wa || !port->MsgRec || !wa->SendBlock) {
    CopyText(port->CodeText, 16, u"TTF-AREA");
    port->Conn.SockError = 0;
    return FontDownload::Failed;
  }
  fa::OpenRequest open;
  open.PrinterName = DownloadPrinter(port);
  std::unique_ptr<fa::FontTable> table;
  if (!fa::TtfAttrOpen(open, table)) {
    if (open.Error.Kind == fa::kNothingToDo) return FontDownload::Done;
    return OpenFailed(port, open.Error, table);
  }

  PrtSendBlock& send = *wa->SendBlock;
  const std::uint32_t capacity = LoadCapacityOf(wa->PrtInfo.EffBufferSize);
  // Font bytes are read directly behind the space for the request header, so no second copy is
  // needed.
  std::uint8_t* data = wa->ReqBuffer.data() + protocol::NP_HEADER_SIZE;
  // The two checks cover the largest result, 32,704 bytes, and the fallback of 4,544; sizes in
  // between are smaller than the first.
  static_assert(LoadCapacityOf(32768) + protocol::NP_HEADER_SIZE <= protocol::NP_REQ_BUFFER_SIZE);
  static_assert(LoadCapacityOf(0) + protocol::NP_HEADER_SIZE <= protocol::NP_REQ_BUFFER_SIZE);

  for (DWORD i = 0; i < table->Count; ++i) {
    fa::FontEntry& entry = table->Entries[i];
    if (!FontWanted(wa->FontList, entry, table->Condition)) continue;
    bool first = true;
    bool end = false;
    while (!end) {
      // Only the first piece gives up 24 bytes to the font header. With a capacity of 8,128 and
      // full reads, a 20,000-byte file goes as 8,104, 8,128 and 3,768 font bytes, with sequence 1,
      // 2 and 3.
      const std::size_t head = first ? kFontHeaderSize : 0;
      fa::ReadRequest read;
      read.Class = entry.Class;
      read.Destination = std::span(reinterpret_cast<std::byte*>(data + head), capacity - head);
      if (!fa::TtfAttrRead(table.get(), read)) return ReadFailed(port, read.Error, entry, table);
      end = read.EndOfFile;
      // The header is written after the read because the file size is known only from its result;
      // the read left these bytes free.
      if (first) {
        js.Pending |= Pending::FontDownload;
        ktr::bytes::PutBe32(data + FontHeaderOfs::Attribute, kFontAttrBase | entry.Area | entry.Class);
        std::memset(data + FontHeaderOfs::Name, 0, FontHeaderOfs::NameSize);
        // Copies 16 bytes whatever the name's length, so FileName must be at least that large.
        std::memcpy(data + FontHeaderOfs::Name, entry.FileName.data(), FontHeaderOfs::NameSize);
        ktr::bytes::PutBe32(data + FontHeaderOfs::FileSize, static_cast<std::uint32_t>(read.FileSize));
      }
      // Sequence byte of the send block: 1 first, 2 middle, 3 last, 0 single.
      send.LoadSequence = first ? (end ? 0 : 1) : (end ? 3 : 2);
      send.LoadData = data;
      send.LoadLength = static_cast<DWORD>(head + read.ReadNow);
      first = false;
      // A refusal of this request shows as message 6130 in the record.
      port->MsgRec->SetWord(SndMsgOfs::ErrKind, 0);
      const bool sent = PrtSendRecv(port, protocol::PRT_REQ_LOAD, protocol::NP_LOAD_CGDT);
      // The send block borrows the data only for this exchange; pointer and length are cleared
      // before the result is tested, so a failed send leaves none behind.
      send.LoadData = nullptr;
      send.LoadLength = 0;
      if (!sent) {
        fa::TtfAttrClose(table);
        return FontDownload::Failed;
      }
      const RunResult run = PrtRunCommand(port, protocol::PRT_REQ_LOAD);
      // Here the job is also marked for abort, unlike the failed exchange above, which just
      // returns Failed.
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        fa::TtfAttrClose(table);
        return FontDownload::Failed;
      }
      // The remaining fonts are left unsent; a later call opens the table anew and starts again
      // from its first entry.
      if (run == RunResult::Rebuilt) {
        fa::TtfAttrClose(table);
        return FontDownload::Rebuilt;
      }
      // Reliable only because the field was zeroed before the send: an older message number could
      // otherwise pass for a refusal.
      if (port->MsgRec->Word(SndMsgOfs::ErrKind) == kMsgFontRefused) {
        // The rows are built from the table and so must be set before it is closed.
        SetLoadParam(port, {{table->Section, LoadParamKind::Section}, {table->PathOf(entry), LoadParamKind::FontPath}},
                     true);
        fa::TtfAttrClose(table);
        return FontDownload::EvaluateLoadReply;
      }
    }
  }
  fa::TtfAttrClose(table);
  return FontDownload::Done;
}

}  // namespace ktr::gr
