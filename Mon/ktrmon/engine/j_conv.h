// The J kind's conversation with its printer: the requests it composes, the
// exchange of one request for one reply (SendPage), the socket layer under
// it, the decoding of every reply into the reply/status record with the page
// counting, and the reply and status state machine that builds up, follows
// and rebuilds the printer session.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/monitor.h"

namespace ktr::j {

using ktr::mon::PortInfo;

// The reply/status record at the head of the J job work area. Its fields are
// the protocol fields of the library's work area under the J kind's names:
//   StatusItem       Status          PrevStatusItem  PrevStatus
//   CounterItem      Counters        PrevCounterItem PrevCounters
//   PrinterInfo      PrtInfo         PageItem        SheetItem
//   PageReportFlag   Flag0104        ReplyFlags2/3   ReplyFlag1/2
//   ModelCaps        PrinterFamily   Item106Flag     Flag0106
using JReplyStatus = ktr::protocol::ProtocolWorkArea;

// Bits of ModelCaps the J kind reads.
inline constexpr std::uint32_t kCapsThirdCounter = 0x40000000;  // pages by the third counter
inline constexpr std::uint32_t kCapsPreload = 0x10000000;       // the printer takes the pattern preload

// JobState Flags bits of the J kind's own (beside the library's).
inline constexpr std::uint32_t kFlagLargeTransfer = 0x10000;

// A request context of the job block: the request list the printer sent
// (reply items 0x1020 and 0x1021) and the output that a LOAD carries back.
inline constexpr std::size_t kRequestListSize = 4608;
inline constexpr std::size_t kRequestOutSize = 32768;
struct RequestContext {
  std::uint16_t ItemLength = 0;   // the item's length as the printer gave it
  std::uint16_t EntryCount = 0;   // the u16 at item byte 4
  std::uint16_t CopiedBytes = 0;  // bytes of the item copied into RequestList (bounded by it)
  std::array<std::uint8_t, kRequestListSize> RequestList{};
  std::uint8_t Position = 0;  // 0x80 first, 0x40 last, 0 middle, other non-zero only
  std::uint32_t OutLen = 0;
  std::vector<std::uint8_t> OutBuf = std::vector<std::uint8_t>(kRequestOutSize);
};

// What the conversation reads of a port's J job state.
struct JConvState {
  JReplyStatus* Reply = nullptr;          // the work area's protocol fields
  RequestContext* CgContext = nullptr;    // character-pattern requests (0x1020)
  RequestContext* DataContext = nullptr;  // resource requests (0x1021)
};
JConvState ConvOf(PortInfo* port);

// ---- request composer and page send ---------------------------------------------

// Composes a request of `kind` (0 ASGN, 1 RELS, 2 OPEN, 3 CLOS, 4 "WRT ",
// 5 ICTL, 7 LOAD) and `subKind` into the work area's request buffer. 1
// composed (*outLength set; 0 for the kinds that compose nothing), 0 refused
// (the failure label in the port's code text).
int JComposeRequest(PortInfo* port, DWORD kind, DWORD subKind, std::uint32_t* outLength);

// Composes, sends and traces a request and receives its reply into the reply
// buffer. 1 done; 0 failed (SockError set for a socket failure, 0 when the
// request could not be composed).
int SendPage(PortInfo* port, DWORD kind, DWORD subKind);
// The two halves of SendPage: the request composed, sent and traced (its
// reply received later), and the reply received and traced. 1 done, 0
// failed as SendPage.
int JSendRequest(PortInfo* port, DWORD kind, DWORD subKind);
int JReceiveReply(PortInfo* port);

// The "WRT " status word of the current block.
std::uint32_t JWrtStatusWord(std::uint8_t blockKind, std::uint8_t chainPos, std::uint8_t controlClass);
// LOAD position bits from a request context's position byte.
std::uint32_t JLoadPositionBits(std::uint8_t position);

// ---- socket layer ----------------------------------------------------------------

// 1 connect, 2 shut down and close, 3 send, 4 receive one reply: 1 done, 0
// failed with SockError set. The document-open flag is cleared only when the
// connection is closed.
int JPrtSocketTransfer(PortInfo* port, DWORD operation);

// ---- reply decoding and page counting --------------------------------------------

// Walks the reply's items into the reply/status record and the request
// contexts, then keeps flag words 2 and 3. Every item is checked against the
// data left before it is read; a request list is copied only as far as its
// context holds.
void JDecodeReplyItems(PortInfo* port, const ktr::protocol::NP_REPLY& reply);

// The page counting of one evaluated reply (`kind` the request kind).
// `ownPaperInfo`: the page difference goes to the port's own page area
// whatever the continuous sending says. `copyPrevious`: the current items
// become the previous ones at the end.
void JPageCountStep(PortInfo* port, DWORD kind, bool ownPaperInfo, bool copyPrevious = true);

// The capability word of a printer model (after an ASGN with the information block).
std::uint32_t JModelCaps(const ktr::protocol::NP_PRTINFO& info);

// Classifies the reply of a request of kind 0..5: 0 unusable, 1 busy, 2
// error, 3 status changed, 4 unchanged, 5 a self-clearing condition
// persists, 6 pattern or resource request.
DWORD JPrtDecodeReply(PortInfo* port, DWORD kind);

// Waits until a busy printer is idle (kind 2 OPEN or 5 ICTL reply in the
// buffer): 1 idle, 0 the wait failed.
DWORD JWaitPrinterIdle(PortInfo* port, DWORD kind);

// The ReplyAction of a reply's flag words (the classification shared by the
// state machine and the idle wait). `openReply`: the reply answers an OPEN.
// The session flags lose what the printer says it no longer holds.
int JClassifyReply(PortInfo* port, const ktr::protocol::NP_REPLY& reply, bool openReply);

// ---- the reply and status state machine ------------------------------------------

// Entry codes of JPrtRunCommand beyond the request kinds.
inline constexpr DWORD kJRunReopen = 0x10;
inline constexpr DWORD kJRunReconnect = 0x20;
inline constexpr DWORD kJRunFullRestart = 0x40;
inline constexpr DWORD kJRunReassign = 0x80;

// 1 the sequence ended normally; 2 the pages from RestartPage on are to be
// sent again; 0 the job cannot go on (ErrFlags tell why).
DWORD JPrtRunCommand(PortInfo* port, DWORD kind);

// ---- the operator conversations ---------------------------------------------------

// The J kind's steps inside the library's conversation loops: its POLL
// exchange and reply rating, its socket layer, the restart page of the
// parser, the skipped count of the next ICTL reply, the resume floor of a
// restart answered in the count loop, and the paper-check marks at the end
// of a wait.
const ktr::mon::ConverseSteps& JConverseSteps();

}  // namespace ktr::j
