// The local kind's exchange: a printer command protocol request is composed
// (for the trace), turned into the matching device call, and answered by a
// reply in the protocol's wire form made from the device's status block.
#include <cstring>
#include <string>

#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/lanlocal/job_helpers.h"
#include "mon-lib/local/local_internal.h"
#include "mon-lib/local/local_kind.h"
#include "mon-lib/protocol/np_records.h"
#include "mon-lib/protocol/np_request.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/trace.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"

namespace ktr::local {
namespace {

using namespace ktr::mon;
namespace P = ktr::protocol;

// The sum of what PutPrtInfo puts: 2+2+4+4+8+16+16+4+4+16+4+4 = 84. A field added there must
// change this figure too, since it sizes the reply.
constexpr std::uint32_t kPrtInfoLength = 84;
constexpr std::uint32_t kStatusItemLength = 28;

// Each name fills four characters, blank padded, because the reply header takes exactly four.
const char* CommandOf(DWORD kind) {
  switch (kind) {
    case P::PRT_REQ_ASGN: return "ASGN";
    case P::PRT_REQ_RELS: return "RELS";
    case P::PRT_REQ_OPEN: return "OPEN";
    case P::PRT_REQ_CLOS: return "CLOS";
    case P::PRT_REQ_WRT: return "WRT ";
    default: return "ICTL";
  }
}

// Only ICTL has a sub-command; other kinds get four blanks. The three poll sub-kinds and unknown
// values read POLL.
const char* SubCommandOf(DWORD kind, DWORD sub) {
  if (kind != P::PRT_REQ_ICTL) return "    ";
  switch (sub) {
    case LocalIctl::Init: return "INIT";
    case LocalIctl::Term:
    case LocalIctl::FinalTerm: return "TERM";
    case LocalIctl::Rtry: return "RTRY";
    default: return "POLL";
  }
}

bool AnySense(const ktr::lptdev::DevStatus& s) {
  for (std::uint8_t b : s.Sense)
    if (b != 0) return true;
  return false;
}

// One byte onto the cursor: 0, or -2 when it has no room left.
int NpPutByte(std::uint8_t byte, P::NP_CURSOR& cursor) {
  // NextLength is set to the span's size before each PutBytes, here and in LocalMakeReply.
  cursor.NextLength = 1;
  return cursor.PutBytes(std::span(&byte, 1));
}

// Results are or-ed together, so one failed put anywhere turns the whole block into -2.
int PutPrtInfo(P::NP_CURSOR& c, std::uint32_t address, bool is836E) {
  static constexpr char kMaker[] = "HALVERN         ";
  static constexpr char kModelXXX[] = "MW-XXX          ";
  static_assert(sizeof kMaker == 17 && sizeof kModelXXX == 17);
  std::uint8_t addr[4];
  // The address is already in network byte order; copying its bytes as they lie in memory keeps
  // that order, where PutU32 on the value could turn it round.
  std::memcpy(addr, &address, 4);
  int r = 0;
  r |= c.PutU16(0);
  // 80 is the block's 84 bytes less these first two 16-bit fields.
  r |= c.PutU16(80);
  for (std::uint8_t b : {0x10, 0x10, 0x80, 0x81}) r |= NpPutByte(b, c);
  for (std::uint8_t b : addr) r |= NpPutByte(b, c);
  r |= c.PutZero(8);
  r |= c.PutText(kMaker, 16);
  r |= c.PutText(is836E ? kModel836E : kModelXXX, 16);
  r |= c.PutZero(4);
  r |= c.PutText("0101", 4);
  r |= c.PutZero(16);
  r |= c.PutU32(4608);
  r |= c.PutU32(4608);
  return r == 0 ? 0 : -2;
}

// Whether the job's printer is an MW-836E by its driver's name.
bool DriverIs836E(PortInfo* port) {
  std::vector<BYTE> info = MakePrtEventText(port, port->PrinterHandle.get(), port->PrinterNameText());
  // Without a full PRINTER_INFO_2W the driver's name is unknown, so the answer falls back on the
  // library already bound.
  if (info.size() < sizeof(PRINTER_INFO_2W)) return JobOf(port).Binding.Is836E;
  const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
  const std::u16string_view driver = p2->pDriverName ? std::u16string_view(p2->pDriverName) : std::u16string_view();
  return ChooseDevLib(driver).EntrySet == 1;
}

void DeviceFailed(PortInfo* port) {
  LocalJobState& j = JobOf(port);
  ReportPortCode(port, TextOf(j.Binding.ErrorText, 16));
  LocalDevErrorMessage(port, 4020);
}

// Makes the device call for one request and returns its success. ICTL leaves the first switch by
// its default and is decided by the sub-kind in the second.
bool DeviceStep(PortInfo* port, DWORD kind, DWORD sub) {
  LocalJobState& j = JobOf(port);
  DevIoRecord& io = j.Io;
  JobState& js = port->State;
  switch (kind) {
    case P::PRT_REQ_ASGN: return DevOpen(port);
    case P::PRT_REQ_RELS: return DevClose(port);
    case P::PRT_REQ_OPEN:
      // Cleared at each OPEN and set at WRT, so the flag speaks of the current document.
      js.SessionFlags &= ~LocalFlags::DataWritten;
      return DevStart(port);
    // CLOS has no device call: the status stays as LocalPrtSendRecv cleared it, and the reply
    // shows no sense.
    case P::PRT_REQ_CLOS: return true;
    case P::PRT_REQ_WRT: {
      js.SessionFlags |= LocalFlags::DataWritten;
      const PrtSendBlock& sb = j.Send;
      // Only the pointer is kept. A later RTRY writes from it again, so the send block's data must
      // stay in place until then.
      io.PendingData = sb.PrintData;
      io.PendingLength = sb.PrintLength;
      io.DataKind = j.Work.DataKind;
      // A page marker's kind goes to the device once.
      if (j.Work.DataKind == 2) j.Work.DataKind = 0;
      return DevWrite(port);
    }
    default: break;
  }
  switch (sub) {
    case LocalIctl::Init: return DevInit(port);
    case LocalIctl::Term:
      // Drops the pending data, so that an RTRY after the TERM writes nothing.
      io.PendingLength = 0;
      return DevTerm1(port);
    case LocalIctl::FinalTerm:
      io.PendingLength = 0;
      return DevTerm2(port);
    case LocalIctl::Rtry: {
      if (io.PendingLength == 0) return true;
      const DWORD kept = io.DataKind;
      // On the MW-836E a repeated write of kind 4 goes out as kind 8. The old kind is put back
      // whether or not the write succeeds, so a second RTRY starts from 4 again.
      if (j.Binding.Is836E && kept == 4) io.DataKind = 8;
      const bool ok = DevWrite(port);
      io.DataKind = kept;
      return ok;
    }
    default:
      // A poll first finishes what is pending, the open before the start: flags 0x110 call
      // DevOpen, 0x100 DevStart, and neither bit DevPoll.
      if (io.Flags & DevFlags::OpenPending) return DevOpen(port);
      if (!(io.Flags & DevFlags::StartPending)) return DevPoll(port);
      return DevStart(port);
  }
}

}  // namespace

std::uint32_t FirstLocalIPv4() {
  DWORD address = 0, error = 0;
  return ktr::lanlocal::GetLocalIPv4(&address, &error) ? address : 0;
}

// Must run after the device call, whose status and flags it reads. The length stays 0 on every
// failure, even when part of the buffer has been written.
int LocalMakeReply(PortInfo* port, DWORD kind, DWORD sub, DWORD* length) {
  *length = 0;
  if (!port->Job || !port->Job->Kind) return -1;
  LocalJobState& j = JobOf(port);
  const DevIoRecord& io = j.Io;
  // An ASGN whose open is still pending gets the status item instead; the printer information can
  // then come with an RTRY while PrinterInfoWanted is set.
  const bool prtInfo = (kind == P::PRT_REQ_ASGN && !(io.Flags & DevFlags::OpenPending)) ||
                       (kind == P::PRT_REQ_ICTL && sub == LocalIctl::Rtry &&
                        (port->State.Pending & Pending::PrinterInfoWanted));
  const bool init = kind == P::PRT_REQ_ICTL && sub == LocalIctl::Init;
  // An INIT reply never reports sense: its flag is left out and its sense bytes are zeros, though
  // the status items are still copied.
  const bool sense = !init && AnySense(io.Status);
  const std::uint32_t itemLength = prtInfo ? kPrtInfoLength : kStatusItemLength;
  // With the 64-byte header a reply is 64+84 = 148 bytes with printer information, otherwise 64+28
  // = 92.
  const std::uint32_t total = P::NP_HEADER_SIZE + itemLength;
  std::span<std::uint8_t> out(j.WorkArea.ReplyBuffer);
  if (out.size() < total) return -2;
  std::string documentName;
  const P::NP_COMPOSE_INPUT in = ComposeInputOf(port, documentName);
  char requestId[9];
  // Eight hex digits and the terminator fill the nine bytes: job 26 gives "0000001a".
  std::snprintf(requestId, sizeof requestId, "%08x", static_cast<unsigned>(port->JobId));

  P::NP_CURSOR c(out, total);
  int r = 0;
  r |= c.PutU32(total);
  r |= c.PutU32(0);
  r |= c.PutText(CommandOf(kind), 4);
  r |= c.PutText(SubCommandOf(kind, sub), 4);
  // The added bit 0x20000000 is the one that has the evaluation classify the sense words.
  r |= c.PutU32(sense ? 0xA0000000u : 0x80000000u);
  if (init) {
    r |= c.PutZero(8);
  } else {
    c.NextLength = 8;
    r |= c.PutBytes(std::span(io.Status.Sense, 8));
  }
  r |= c.PutU32(0);
  r |= c.PutU32(in.TargetLogicalPrint);
  r |= c.PutText(std::string_view(requestId, 8), 8);
  r |= c.PutU32(0xC0000000u);
  r |= c.PutZero(12);
  r |= c.PutU32(itemLength);
  if (prtInfo) {
    r |= PutPrtInfo(c, FirstLocalIPv4(), DriverIs836E(port));
  } else {
    c.NextLength = kStatusItemLength;
    r |= c.PutBytes(std::span(io.Status.Items, kStatusItemLength));
  }
  if (r != 0) return -2;
  *length = total;
  return 0;
}

bool LocalPrtSendRecv(PortInfo* port, DWORD kind, DWORD sub) {
  if (!port->Job || !port->Job->Kind || !port->JobWorkArea) return false;
  LocalJobState& j = JobOf(port);
  JobState& js = port->State;
  DevIoRecord& io = j.Io;
  // Status and reply lengths are cleared before anything can fail, so no result of the previous
  // exchange is taken for this one's.
  std::memset(&io.Status, 0, sizeof io.Status);
  io.Written = 0;
  j.ReplyLength = 0;
  port->Conn.RecvLength = 0;
  port->Conn.SockError = 0;
  // With a skip target of 3, a WRT at page mark 2 keeps the flag and one at 3 clears it.
  if (kind == P::PRT_REQ_WRT && j.Work.PageMarks >= j.Work.SkipTarget)
    js.SessionFlags &= ~SessionFlags::ResumePageChanged;

  // The request as the network kinds would send it (the final TERM is a TERM).
  std::string documentName;
  P::NP_COMPOSE_INPUT in = ComposeInputOf(port, documentName);
  std::uint32_t length = 0;
  std::u16string label;
  // Only the composed request is changed; DeviceStep still gets FinalTerm and so calls DevTerm2,
  // not DevTerm1.
  const DWORD composeSub = kind == P::PRT_REQ_ICTL && sub == LocalIctl::FinalTerm ? LocalIctl::Term : sub;
  if (!P::PrtComposeRequest(in, kind, composeSub, j.WorkArea.ReqBuffer, &length, &label)) {
    // CodeText is the first string of the event, so the label must be copied before RequestEvent.
    // An empty label leaves the earlier code there.
    if (!label.empty()) CopyText(port->CodeText, 16, label);
    RequestEvent(port);
    return false;
  }
  const DWORD trcOn = port->Port().TrcOn;
  // TrcOn 2 writes no trace; 1 passes a dump length of 0 for WRT requests, keeping the print data
  // out; other values dump the whole request.
  if (trcOn != 2) {
    if (kind == P::PRT_REQ_WRT) {
      char text[96];
      std::snprintf(text, sizeof text, "send_Normal                      \nSendPage : %010u            ",
                    static_cast<unsigned>(j.Work.PageMarks));
      TrcOut(port, text);
    }
    const bool cut = trcOn == 1 && kind == P::PRT_REQ_WRT;
    TrcOut(port, j.WorkArea.ReqBuffer.data(), cut ? 0 : length, TrcKind::Dump, 0);
  }

  if (!DeviceStep(port, kind, sub)) {
    DeviceFailed(port);
    return false;
  }
  DWORD replyLength = 0;
  // The device call has succeeded, so a reply that could not be built still returns true, with
  // length 0; the evaluation then meets an empty reply.
  if (LocalMakeReply(port, kind, sub, &replyLength) != 0) CopyText(port->CodeText, 16, u"RESPHCK");
  j.ReplyLength = replyLength;
  // Points into the job's work area without a copy: the next exchange overwrites it.
  port->Conn.RecvBuffer = j.WorkArea.ReplyBuffer.data();
  port->Conn.RecvLength = replyLength;
  if (trcOn != 2) {
    TrcOut(port, "recv_Normal                      ");
    if (replyLength != 0) TrcOut(port, j.WorkArea.ReplyBuffer.data(), replyLength, TrcKind::Dump, 0);
  }
  return true;
}

void RequestEvent(PortInfo* port) {
  // Null event texts are replaced, so the log gets four usable strings.
  const char16_t* strings[4] = {port->CodeText, port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, P::NP_HEADER_SIZE, strings,
              JobOf(port).WorkArea.ReqBuffer.data(), &err);
}

ConverseResult LocalDevErrorMessage(PortInfo* port, DWORD msgNumber) {
  JobState& js = port->State;
  LocalJobState& j = JobOf(port);
  SndMsgRec& rec = *port->MsgRec;
  rec.SetWord(SndMsgOfs::StpPage, js.PrintedPages);
  // With 4 pages printed, the stop page is 4 and the restart page 5.
  rec.SetWord(SndMsgOfs::RestartPage, js.PrintedPages + 1);
  rec.SetWord(SndMsgOfs::ErrKind, msgNumber);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  port->Conn.SockError = 0;
  // Old pending marks and decisions must go before the conversation, or they would mix with its
  // outcome.
  js.Pending = 0;
  js.Decision = 0;
  // The whole field is zeroed first, so a shorter code leaves no tail of an earlier one.
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  CopyText(rec.Text(SndMsgOfs::DetailCode), 16, TextOf(j.Binding.ErrorText, 16));
  const std::uint16_t one = 1;
  std::memcpy(rec.Bytes + SndMsgOfs::BtnPtn, &one, 2);
  const ConverseResult r = PrtMsgConverse(port);
  // Set after the conversation, whatever the answer, because Pending was cleared above; or-ing
  // keeps the marks the conversation itself left.
  js.Pending |= Pending::ConnectionBroken;
  return r;
}

}  // namespace ktr::local
