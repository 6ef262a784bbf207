/*
 * Runs a sender program from its command line to its exit code. RunSender opens the shared record
 * by the number in its argument, wraps it in a SenderRecord, and has PrepareParams turn the
 * record's wide texts into raw host names for the log and converted ones for sending. ErrKind then
 * picks the flow, and the destinations are put into the SenderContext before that flow is called.
 * KeepFirstError can fill the record's error fields during a flow, EndRecord reports them for some
 * results, and the result is written to the record before the view is flushed.
 */
#include "Mon/ktrsndmg/nt/sender_frame.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/ipc/file_mapping.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;
namespace Linkage = ktr::sndmsg::Linkage;
using ktr::sndmsg::SndMsgRec;

namespace {

// Offsets inside the detail block.
constexpr std::size_t kDetailSizeWord = 624;
// ParameterDumpHead reads bytes 668 to 670 only when this length is 7 or more.
constexpr std::size_t kDetailStatusLength = 664;
constexpr std::size_t kDetailPurge = 668;
constexpr std::size_t kDetailStatus = 669;
constexpr std::size_t kDetailDelivery = 620;
constexpr DWORD kNoMappingPauseMs = 300;

// std::equal reads b for as many characters as a has, so the sizes are compared first. The casts
// are needed because tolower is undefined for the negative values that a plain char can hold.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Ansi(const SndMsgRec& rec, std::size_t offset, std::size_t width) {
  return ktr::WideToAnsi(rec.TextView(offset, width));
}

std::string CutAnsi(std::string text, std::size_t maxBytes) {
  if (text.size() > maxBytes) text.resize(ktr::AnsiCutLength(text, maxBytes));
  return text;
}

// "label = %-Ns " for a short text, "label = %s " from `longFrom` characters on.
std::string HostLine(const char* label, const std::string& text, int width, std::size_t longFrom) {
  // The width is a minimum to printf, so neither form cuts a long name; a short one is filled with
  // blanks up to the width.
  if (text.size() >= longFrom) return Printf("%s%s ", label, text.c_str());
  return Printf("%s%-*s ", label, width, text.c_str());
}

// Ten digits is the length of 4294967295, the largest 32-bit value; the value itself is not
// checked. Digits alone keep separators and other name characters out of the object names made
// from the argument.
bool IsDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// QS is tested first, so a kind with both bits set is shown as QS.
const char* LinkageName(std::uint8_t kind) {
  if (kind & Linkage::QS) return "QS  ";
  if (kind & Linkage::Web) return "WEB ";
  return "TLOW";
}

// The flows of a sender without a conversation: the message begins its way
// and no route reaches a receiver.
int NoRouteNotice(SenderContext& ctx, int) {
  // If the record came without a detail block, this word lands in the sender's own block and is
  // lost with it.
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  return Result::NoRoute;
}
int NoRouteReply(SenderContext& ctx) {
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  return Result::NoRoute;
}

// The texts the message needs, and its destinations as the flows compare them.
SendParams PrepareParams(SenderRecord& record, SendParams& raw) {
  // `raw` receives the host names as the record has them, for the dump; its Owner, Printer and
  // Document stay empty. The returned set holds what the flows and the routing list work with.
  const SndMsgRec& rec = record.Rec();
  const bool qs = rec.Byte(Ofs::MsgKind) & Linkage::QS;
  // When this is set the document name is cut to 64 bytes below; without a linkage bit it passes
  // whole.
  const bool longDocument = rec.Byte(Ofs::MsgKind) & Linkage::Mask;
  SendParams p;
  p.Owner = CutAnsi(Ansi(rec, Ofs::UserName, Width::UserName), 16);
  if (p.Owner.empty()) p.Owner = " ";
  // The name in the detail block goes before the record's PrinterName. A zero-filled own block
  // gives an empty text here and so leads to the fallback.
  std::u16string_view printer = record.DetailText(100, Width::RealPrinterName);
  if (printer.empty()) printer = rec.TextView(Ofs::PrinterName, Width::PrinterName);
  p.Printer = CutAnsi(ktr::WideToAnsi(printer), 32);
  p.Document = Ansi(rec, Ofs::DocumentName, Width::DocumentName);
  if (longDocument) p.Document = CutAnsi(p.Document, 64);

  raw.PrtSrv = CanonicalHostName("");
  raw.PrtClt = CutAnsi(Ansi(rec, Ofs::PrtClt, Width::Host), 511);
  raw.MsgClt1 = CutAnsi(Ansi(rec, Ofs::MsgClt1, Width::Host), 511);
  raw.MsgClt2 = CutAnsi(Ansi(rec, Ofs::MsgClt2, Width::Host), 511);

  p.PrtSrv = qs ? raw.PrtSrv : HostToAddress(raw.PrtSrv);
  auto convert = [&](const std::string& host) {
    // Empty fields must stay empty, because BuildRoutingList takes an empty text as no
    // destination.
    if (host.empty() || qs || IsDottedAddress(host)) return host;
    return HostToAddress(host);
  };
  p.PrtClt = convert(raw.PrtClt);
  p.MsgClt1 = convert(raw.MsgClt1);
  p.MsgClt2 = convert(raw.MsgClt2);
  // A client that is this computer under another of its addresses gets the very text of PrtSrv.
  // BuildRoutingList compares texts, so without this the same computer would be listed twice.
  if (!qs && !p.PrtClt.empty() && IsHostAddress(raw.PrtSrv, p.PrtClt)) p.PrtClt = p.PrtSrv;
  return p;
}

}  // namespace

// ---- the record with its detail block --------------------------------------

SenderRecord::SenderRecord(SndMsgRec& rec) : rec_(rec), ownDetail_(!rec.HasDetail()) {
  // The block is always the record's own at its fixed place; the pointer
  // says only whether the record has it.
  if (!ownDetail_) rec_.SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
}
// ownDetail_ is settled in the constructor before the pointer word is written, so the choice of
// block does not change later.
std::byte* SenderRecord::Detail() { return ownDetail_ ? own_.data() : rec_.Bytes + Ofs::Detail; }
const std::byte* SenderRecord::Detail() const { return ownDetail_ ? own_.data() : rec_.Bytes + Ofs::Detail; }
// The offset is not checked; the caller must keep all four bytes within the block.
DWORD SenderRecord::DetailWord(std::size_t offset) const { return ktr::bytes::GetLe32(Detail() + offset); }
std::uint8_t SenderRecord::DetailByte(std::size_t offset) const { return static_cast<std::uint8_t>(Detail()[offset]); }
void SenderRecord::SetDetailWord(std::size_t offset, DWORD v) {
  ktr::bytes::PutLe32(Detail() + offset, v);
}
// The search ends after widthBytes / 2 characters, so a completely filled field needs no
// terminator: 64 bytes give at most 32 characters. The view is no copy and is valid as long as the
// block.
std::u16string_view SenderRecord::DetailText(std::size_t offset, std::size_t widthBytes) const {
  const auto* p = reinterpret_cast<const char16_t*>(Detail() + offset);
  const std::size_t chars = widthBytes / 2;
  return {p, static_cast<std::size_t>(std::find(p, p + chars, u'\0') - p)};
}
// A record without a block gets its pointer word set to 0; one with a block keeps the word the
// constructor set.
void SenderRecord::Restore() {
  if (ownDetail_) rec_.SetWord(Ofs::DetailPtr, 0);
}

// ---- first error ------------------------------------------------------------------

void KeepFirstError(SndMsgRec& rec, DWORD error, WORD kind, WORD code, bool overwrite) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  // A kind of 0 means that no error is kept yet, so a caller must pass a nonzero kind for its
  // error to hold against later ones.
  if (!overwrite && rec.Half(Ofs::FirstErrorKind) != 0) return;
  rec.SetWord(Ofs::LaunchError, error);
  rec.SetHalf(Ofs::FirstErrorKind, kind);
  rec.SetHalf(Ofs::FirstErrorCode, code);
}

// ---- routing list --------------------------------------------------------------

RoutingList BuildRoutingList(const SendParams& params, DWORD replyMsgSendTo, bool application, bool withReplyDest) {
  std::vector<std::string> entries;
  int reply = -1;  // index of the reply destination
  const bool markReply = withReplyDest && !application;
  // A value of 1 puts the client first and 3 puts this computer first; otherwise the client comes
  // last. A host may be added twice here, since the loop below drops repeats.
  if (replyMsgSendTo == 1 && !params.PrtClt.empty()) {
    entries.push_back(params.PrtClt);
    if (markReply) reply = 0;
  } else if (replyMsgSendTo == 3 && !params.PrtSrv.empty()) {
    entries.push_back(params.PrtSrv);
  }
  for (const std::string* host : {&params.MsgClt1, &params.MsgClt2, &params.PrtSrv})
    if (!host->empty()) entries.push_back(*host);
  if (reply < 0 && !params.PrtClt.empty()) {
    entries.push_back(params.PrtClt);
    if (markReply) reply = static_cast<int>(entries.size()) - 1;
  }
  // Repeats go; the reply destination stays, and an entry that names it goes.
  RoutingList out;
  // With hosts B, a and S, client A as reply destination and ReplyMsgSendTo 0, `entries` is B, a,
  // S, A and `reply` is 3. "a" goes because it names the reply destination, so the list becomes B,
  // S, A and ReplyDest 3.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool isReply = static_cast<int>(i) == reply;
    bool repeat = false;
    if (!isReply) {
      if (reply >= 0 && EqualsNoCase(entries[i], entries[static_cast<std::size_t>(reply)])) repeat = true;
      for (const auto& kept : out.Entries)
        if (EqualsNoCase(kept, entries[i])) repeat = true;
    }
    if (repeat || out.Entries.size() >= kMaxRoutes) continue;
    out.Entries.push_back(entries[i]);
    // Taken after the push, so it is the 1-based place in the shortened list and not in `entries`.
    if (isReply) out.ReplyDest = static_cast<int>(out.Entries.size());
  }
  return out;
}

// ---- log records ---------------------------------------------------------------

std::string ParameterDumpHead(const SenderRecord& record, const SendParams& raw) {
  // Rec() is not const, hence the cast; the record is only read here.
  const SndMsgRec& rec = const_cast<SenderRecord&>(record).Rec();
  const DWORD logKind = rec.Word(Ofs::LogKind);
  std::string t = "------------------------------------------------------------------------\nKTRSNDMG START\n";
  const int errKind = static_cast<int>(rec.Word(Ofs::ErrKind));
  const int subKind = static_cast<int>(rec.Word(Ofs::SubKind));
  // A zero-filled own block has size 0 and so gets the short line without status bytes.
  if (record.DetailWord(kDetailSizeWord) != 0 && record.DetailWord(kDetailStatusLength) >= 7) {
    t += Printf("ErrKind = %04d, SubKind = %04d, PrinterStatus = %02X-%02X, Data-purge = %u\n", errKind, subKind,
                record.DetailByte(kDetailStatus), record.DetailByte(kDetailStatus + 1),
                static_cast<unsigned>(record.DetailByte(kDetailPurge)));
  } else {
    t += Printf("ErrKind = %04d, SubKind = %04d\n", errKind, subKind);
  }
  const bool cooperation = !rec.TextView(Ofs::MsgSvrHost, Width::MsgSvrHost).empty();
  t += Printf("MsgKind = %s, Cooperation = %d, ReplyMsgSendTo = %d, AplMsg = %d\n", LinkageName(rec.Byte(Ofs::MsgKind)),
              cooperation ? 1 : 0, static_cast<int>(rec.Word(Ofs::ReplyMsgSendTo)), rec.Byte(Ofs::AplMsg) & 1);
  if (logKind == kLogFull) {
    // The 16-bit value is widened with its sign: 0xFFFF is printed as -001, not 65535.
    t += Printf("BtnPtn  = %04d, MsgBtnFlag = %04d\n", static_cast<int>(static_cast<std::int16_t>(rec.Half(Ofs::BtnPtn))),
                static_cast<int>(rec.Word(Ofs::MsgBtnFlag)));
    t += Printf("LogKind = %d, LogSize = %04d\n", static_cast<int>(logKind), static_cast<int>(rec.Word(Ofs::LogSize)));
  }
  t += Printf("StpPage = %04d, AllPage  = %04d\n", static_cast<int>(rec.Word(Ofs::StpPage)),
              static_cast<int>(rec.Word(Ofs::AllPage)));
  t += Printf("RestartPage = %04d, PageKind = %d\n", static_cast<int>(rec.Word(Ofs::RestartPage)),
              static_cast<int>(rec.Word(Ofs::PageKind)));
  t += Printf("JobID   = %04d, NonNMsg  = %04d\n", static_cast<int>(rec.Word(Ofs::JobID)),
              static_cast<int>(static_cast<std::int16_t>(rec.Half(Ofs::NonNMsg))));
  if (logKind == kLogFull)
    t += Printf("MsgOpe  = 0x%02x, AddNo    = %02d\n", rec.Byte(Ofs::MsgOpe), rec.Byte(Ofs::AddNo));
  t += HostLine("PrtSrv  = ", raw.PrtSrv, 33, 34);
  return t;
}

std::vector<std::string> HostRecords(const SndMsgRec&, const SendParams& raw) {
  std::vector<std::string> out;
  if (!raw.PrtClt.empty()) out.push_back(HostLine("PrtClt  = ", raw.PrtClt, 33, 34));
  if (!raw.MsgClt1.empty()) out.push_back(HostLine("MsgClt1 = ", raw.MsgClt1, 33, 34));
  if (!raw.MsgClt2.empty()) out.push_back(HostLine("MsgClt2 = ", raw.MsgClt2, 33, 34));
  return out;
}

// Unlike HostRecords this keeps a line for an empty host, so the record has four lines in a fixed
// order.
std::string ConvertedHostsRecord(const SendParams& p) {
  std::string t = HostLine("PrtSrv (conv) = ", p.PrtSrv, 27, 28);
  t += HostLine("\nPrtClt (conv) = ", p.PrtClt, 27, 28);
  t += HostLine("\nMsgClt1(conv) = ", p.MsgClt1, 27, 28);
  t += HostLine("\nMsgClt2(conv) = ", p.MsgClt2, 27, 28);
  return t;
}

// The printed index starts at 0 while ReplyDest starts at 1: ReplyDest 3 is routing[2].
std::string RoutingRecord(const RoutingList& routes, std::size_t longFrom) {
  std::string t;
  for (std::size_t i = 0; i < routes.Entries.size(); ++i) {
    if (i) t += "\n";
    t += HostLine(Printf("routing[%1d] = ", static_cast<int>(i)).c_str(), routes.Entries[i], 30, longFrom);
  }
  return t;
}

std::string EndRecord(const SndMsgRec& rec, int result) {
  std::string t = Printf("Reply = %08d, RestartPage = %04d, PageKind = %d\n", static_cast<int>(rec.Word(Ofs::Reply)),
                         static_cast<int>(rec.Word(Ofs::RestartPage)), static_cast<int>(rec.Word(Ofs::PageKind)));
  // These results carry the kept first error: result 64 with kind 2 and code 0x10 ends as
  // [0064-2-0x0010].
  if (result == Result::StartFailed || result == Result::NoSendAnswer || result == Result::AnswerWaitFailed) {
    t += Printf("KTRSNDMG END [%04d-%d-0x%04x]                ", result, rec.Half(Ofs::FirstErrorKind),
                rec.Half(Ofs::FirstErrorCode));
  } else {
    t += Printf("KTRSNDMG END [%04d]                         ", result);
  }
  return t;
}

// ---- the program -----------------------------------------------------------------

int RunSender(int argc, char** argv, SenderKind kind, const SenderFlows& flows) {
  // The returns up to the mapped view leave the record untouched, so such a failure shows only in
  // the exit code.
  if (argc < 2 || !argv[1]) return Result::NoArgument;
  const std::string argument = argv[1];
  // The argument names shared objects; only a thread id may do so.
  if (!IsDecimal(argument)) return Result::MapOpenFailed;

  ktr::FileMapping mapping =
      ktr::FileMapping::Open(ktr::sndmsg::kMapNamePrefix + argument, ktr::MapAccess::Write);
  if (!mapping.Valid()) {
    // The error must be read before another system call can replace it. A mapping that does not
    // exist is told apart from one that cannot be opened, and only the first case pauses.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      Sleep(kNoMappingPauseMs);
      return Result::NoMapping;
    }
    return Result::MapOpenFailed;
  }
  // Checked before the cast below, so that the record's full size lies within the mapping.
  if (mapping.Size() < ktr::sndmsg::kRecordSize) return Result::MapViewFailed;
  ktr::MappedView view = mapping.Map(ktr::MapAccess::Write, 0, ktr::sndmsg::kRecordSize);
  if (!view.Valid()) return Result::MapViewFailed;
  // `rec` points into the view, so the view must outlive the record, the log and the context built
  // on it.
  auto& rec = *reinterpret_cast<SndMsgRec*>(view.Data().data());

  SenderRecord record(rec);
  // The sender's part of the result area; the monitor's launch words stay.
  rec.Clear(Ofs::LaunchArea, Width::SenderLaunchPart);
  // A zero kind lets KeepFirstError take the first failure of this run instead of holding one left
  // from before.
  rec.Clear(Ofs::FirstErrorKind, 4);

  SenderLog log(rec);
  SocketsInUse sockets;
  SendParams raw;
  SendParams params = PrepareParams(record, raw);
  if (log.Enabled()) {
    log.Text(ParameterDumpHead(record, raw));
    for (const auto& line : HostRecords(rec, raw)) log.Text(line);
    log.Text(ConvertedHostsRecord(params));
  }

  const std::size_t longFrom = kind == SenderKind::Mg ? 31 : 34;
  const bool application = rec.Byte(Ofs::AplMsg) & 1;
  const DWORD replyTo = rec.Word(Ofs::ReplyMsgSendTo);
  auto notice = flows.Notice ? flows.Notice : &NoRouteNotice;
  auto reply = flows.Reply ? flows.Reply : &NoRouteReply;
  SenderContext ctx{kind, argument, record, log, params, {}};
  auto toClientOnly = [&]() {
    ctx.Routes = {};
    if (!params.PrtClt.empty()) ctx.Routes.Entries.push_back(params.PrtClt);
    // ReplyDest must not point into an empty list, so a message without a client gets 0 here too.
    ctx.Routes.ReplyDest = (application || kind == SenderKind::Mg || ctx.Routes.Entries.empty()) ? 0 : 1;
    if (log.Enabled() && !ctx.Routes.Entries.empty()) log.Text(RoutingRecord(ctx.Routes, longFrom));
  };
  auto buildList = [&]() {
    ctx.Routes = BuildRoutingList(params, replyTo, application, kind != SenderKind::Mg);
    if (log.Enabled() && !ctx.Routes.Entries.empty()) log.Text(RoutingRecord(ctx.Routes, longFrom));
  };

  int result = Result::NoRoute;
  const DWORD errKind = rec.Word(Ofs::ErrKind);
  // ErrKind 150 makes one pass to the client. 400 goes to the whole list first and to the client
  // only if that succeeded. 250 takes the reply flow.
  if (errKind <= 199) {
    toClientOnly();
    result = notice(ctx, 2);
  } else if (errKind == 400 || errKind == 401) {
    buildList();
    result = notice(ctx, 3);
    if (result == Result::Ok) {
      toClientOnly();
      result = notice(ctx, 4);
    }
  } else {
    buildList();
    result = reply(ctx);
  }

  // A step may have failed and kept its error before another route succeeded; a successful run
  // must not leave that error behind.
  if (result == Result::Ok) {
    rec.SetWord(Ofs::LaunchError, 0);
    rec.Clear(Ofs::FirstErrorKind, 4);
  }
  if (log.Enabled()) log.Text(EndRecord(rec, result));

  record.Restore();
  // Written after the flow and the end record, and before the flush and the unmapping of the view.
  rec.SetInt(Ofs::FinalResult, result);
  rec.SetInt(Ofs::MsgId, 0);
  rec.SetInt(Ofs::SndResult, result);
  view.Flush();
  return result;
}

}  // namespace ktr::snd
