/*
 * Carries one operator message to a message service as a mailslot conversation: START opens a
 * session, SNDM requests hand over the message or a notice, and END closes it. The two flows at
 * the end drive a Conversation, which owns the mailslot handles, the slot number, the service's
 * capabilities and one inbox buffer that a later Read overwrites. Requests go to the service's
 * slots or, when there is a gateway, to the gateway's handle; replies come into the sender's own
 * inbox on both routes. A session is opened first, an SNDM is acknowledged before its answer is
 * awaited, and CloseServiceSession is called after a failed open too.
 */
#include "Mon/ktrsndmg/nt/sender_conv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon-srv/msgfmt/sender_replies.h"
#include "Mon/ktrsndmg/nt/sender_gateway.h"
#include "Mon/ktrsndmg/nt/sender_hosts.h"
#include "Mon/ktrsndmg/nt/sender_text.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/net.h"

namespace ktr::snd {

namespace Ofs = ktr::sndmsg::Ofs;
using ktr::bytes::GetLe16;
using ktr::bytes::GetLe32;
using ktr::bytes::PutLe32;
using ktr::msg::MslotClass;
using ktr::msg::MslotCode;

namespace {

// A message longer than this makes the read in Read fail with ERROR_INSUFFICIENT_BUFFER, and it is
// then dropped there, so this is also the limit for a usable reply.
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kDetailDelivery = 620;
constexpr DWORD kOwnInboxPauseMs = 50;
// How often a wait of the inbox on the gateway route looks whether the gateway still runs.
constexpr DWORD kGatewayLookMs = 500;
constexpr std::size_t kHostNameKept = 1023;
constexpr std::size_t kHostAddressKept = 127;
constexpr int kMaxSends = 32;  // SNDM requests of one reply message

// First-error kinds and mailslot steps.
constexpr WORD kErrMailslot = 1;
// With this kind the code stored beside the error is the low 16 bits of the service's status, not
// one of the steps below.
constexpr WORD kErrServiceStatus = 3;
constexpr WORD kStepCreateInbox = 1;
constexpr WORD kStepOpen = 2;
constexpr WORD kStepHostName = 3;
constexpr WORD kStepTimeout = 4;
constexpr WORD kStepWrite = 5;
constexpr WORD kStepRead = 6;
// Stored with error 0: no call failed, but an answer came before the acknowledgement of the reply
// message.
constexpr WORD kStepAnswerFirst = 7;

// Result area: per destination class a 16-byte host text and two words.
constexpr std::size_t kAreaMsgClient = 7924;  // class 16
// An area is 16 bytes of text and two 4-byte words, 24 bytes in all, so the three lie end to end:
// 7924 + 24 = 7948 and 7948 + 24 = 7972. Widening one would run into the next.
constexpr std::size_t kAreaLocal = 7948;      // class 48
constexpr std::size_t kAreaOther = 7972;      // class 32

// Guards gTimeouts. Readers take a copy through ConversationTimeouts, so a wait that has begun
// keeps its values when they are set anew meanwhile.
std::mutex gTimeoutsLock;
ConvTimeouts gTimeouts;

constexpr WORD Cls(MslotClass c) { return static_cast<WORD>(c); }
constexpr WORD Cd(MslotCode c) { return static_cast<WORD>(c); }

// For an unlisted class the text is written into the caller's `other` and that buffer is returned,
// so it must live as long as the result is used.
const char* ClassName(WORD cls, char (&other)[16]) {
  switch (cls) {
    case 2:
      return "SMAIN";
    case 16:
      return "SMSGC";
    case 48:
      return "SNDMG";
    case 62:
      return "SNDCL";
    case 63:
      return "CANMG";
    default:
      std::snprintf(other, sizeof other, "0x%04x", cls);
      return other;
  }
}

// Names are padded to five characters to keep the log columns in line. Requests and replies have
// tables of their own because the numbers differ by direction: END is 0x1001 when written and
// 0x1002 when read.
std::string WriteCodeName(WORD code) {
  switch (code) {
    case 0x1000:
      return "START";
    case 0x1001:
      return "END  ";
    case 0x1010:
      return "SNDM ";
    case 0x1011:
    case 0xF000:
    case 0xF001:
      return "CANM ";
    case 0x1084:
    case 0xF002:
      return "RSLT ";
    default:
      return Printf("0x%04x", code);
  }
}

std::string ReadCodeName(WORD code) {
  switch (code) {
    case 0x1002:
      return "END  ";
    case 0x1080:
      return "START";
    case 0x1082:
      return "SNDM ";
    case 0x1083:
    case 0xF000:
      return "CANM ";
    case 0x1084:
      return "RSLT ";
    case 0x10FF:
      return "SVCSTP";
    default:
      return Printf("0x%04x", code);
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the name up to its first dot, so "pc1.lan" becomes "pc1". One byte less than the buffer is
// offered, which leaves a closing zero in place. An empty result means the name could not be had,
// and OpenServiceSession gives up on it.
std::string LocalHostName() {
  char name[256] = {};
  if (ktr::winsock::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  const auto dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

}  // namespace

void SetConversationTimeouts(const ConvTimeouts& timeouts) {
  std::lock_guard lock(gTimeoutsLock);
  gTimeouts = timeouts;
}
ConvTimeouts ConversationTimeouts() {
  std::lock_guard lock(gTimeoutsLock);
  return gTimeouts;
}

// The argument is the sender's thread id, so senders running side by side have separate inboxes.
// START passes this name to the service as the place for its replies; the cancel program's slot
// has the same form, ending in ".can".
std::string InboxName(const std::string& argument) { return "\\\\.\\mailslot\\zt4kktr\\" + argument + ".snd"; }
std::string MsgCtlSlotName(DWORD slot) { return Printf(ktr::msg::kSvcMsgctlSlotFormat, static_cast<int>(slot)); }

// ---- the conversation --------------------------------------------------------

Conversation::Conversation(SenderContext& ctx, MscpGateway* gateway)
    : ctx_(ctx), gateway_(gateway), buffer_(kBufferSize) {}

// CloseServiceSession sets the handles to null after closing them, so none is closed a second time
// here.
Conversation::~Conversation() {
  for (HANDLE h : {inboxRead_, inboxWrite_, main_, msgctl_}) KLOR_CloseMailslot(h);
}

// The word that names the session to the service: the slot number until an acknowledgement has
// brought a message reference, from then on the first four bytes of that reference.
DWORD Conversation::RefWord() const { return refKnown_ ? GetLe32(ref_.data()) : slot_; }

void Conversation::FirstError(DWORD error, WORD kind, WORD code) { KeepFirstError(ctx_.Record.Rec(), error, kind, code); }

// The header is 16 bytes: code at 4, source class at 8, payload length at 14. Read clears got_
// first, so after a failed read Code and SrcClass give 0. Payload does not look at got_ and
// belongs after a Read that returned 0; its span points into buffer_, so what must outlive the
// next Read has to be copied.
WORD Conversation::Code() const { return got_ >= 16 ? GetLe16(buffer_.data() + 4) : 0; }
WORD Conversation::SrcClass() const { return got_ >= 16 ? GetLe16(buffer_.data() + 8) : 0; }
std::span<const BYTE> Conversation::Payload() const {
  return std::span<const BYTE>(buffer_).subspan(16, GetLe16(buffer_.data() + 14));
}

// Chooses the handle by destination class. With a gateway, classes 2, 16 and 62 share its one
// handle; class 62 exists on that route alone and is refused without it. Returns 0 or the error
// code; a write that fails is also kept as the record's first error, while a refused class is not.
int Conversation::Write(WORD dstClass, const std::vector<BYTE>& message) {
  HANDLE handle = nullptr;
  switch (dstClass) {
    case 2:
      handle = gateway_ ? gateway_->WriteHandle() : main_;
      break;
    case 16:
      handle = gateway_ ? gateway_->WriteHandle() : msgctl_;
      break;
    case 62:
      handle = gateway_ ? gateway_->WriteHandle() : nullptr;
      if (!handle) return ERROR_INVALID_PARAMETER;
      break;
    case 48:
      handle = inboxWrite_;
      Sleep(kOwnInboxPauseMs);
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  const WORD code = message.size() >= 16 ? GetLe16(message.data() + 4) : 0;
  char other[16];
  if (ctx_.Log.Enabled())
    ctx_.Log.Text(Printf("  Mail Write call (%-9s)-> %-5s       ",
                         (WriteCodeName(code) + (code == 0xF001 ? "-REP" : "    ")).c_str(),
                         ClassName(dstClass, other)));
  DWORD written = 0;
  const DWORD rc = KLOR_WriteMailslot(handle, message.data(), static_cast<DWORD>(message.size()), &written);
  if (ctx_.Log.Enabled()) ctx_.Log.Text(Printf("  Mail Write rtn  [0x%08x]              ", static_cast<unsigned>(rc)));
  if (rc != 0) FirstError(rc, kErrMailslot, kStepWrite);
  return static_cast<int>(rc);
}

// Fetches the next whole message into buffer_ and returns 0, or an error code, ERROR_SEM_TIMEOUT
// when none came in time. Messages that are too long or badly formed are skipped and the wait
// starts again. `once` matters on the gateway route: with it a full wait without a message goes
// back to the caller, without it the wait goes on as long as the gateway runs.
DWORD Conversation::Read(DWORD timeout, bool once) {
  got_ = 0;
  // On the gateway route the inbox is read in slices: once the gateway has
  // ended (it writes its last words before), nothing more can come from the
  // service, whatever reply wait the service named.
  DWORD sliceStart = GetTickCount();
  // The caller's timeout counts on the direct route only; here the gateway says how long a reply
  // may take.
  if (gateway_) timeout = gateway_->ReadTimeoutMs();
  auto slice = [&] { return gateway_ ? std::min(timeout, kGatewayLookMs) : timeout; };
  // Callers see ERROR_INVALID_HANDLE whatever went wrong; the real error is in the first-error
  // record. A fixed code also keeps the failure from being taken for a timeout, on which some
  // callers simply read again.
  if (KLOR_SetMailslotInfo(inboxRead_, slice()) != 0) {
    FirstError(GetLastError(), kErrMailslot, kStepTimeout);
    return ERROR_INVALID_HANDLE;
  }
  // Makes the last look happen once: when that read times out too, this flag sends control past
  // the gateway branch and the timeout is returned instead of looping.
  bool gatewayGone = false;
  for (;;) {
    if (ctx_.Log.Enabled()) ctx_.Log.Text("  Mail Read call                            ");
    DWORD got = 0;
    DWORD rc = KLOR_ReadMailslot(inboxRead_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &got);
    if (rc == ERROR_SEM_TIMEOUT && gateway_ && !gatewayGone) {
      if (!gateway_->Running()) {
        // One more look without waiting: what the gateway wrote last is there.
        gatewayGone = true;
        KLOR_SetMailslotInfo(inboxRead_, 0);
        continue;
      }
      // Looked at after a slice has ended, so the wait can overrun by part of a slice: a timeout
      // of 1200 ms is found whole after the third slice of 500 ms, at about 1500 ms.
      const bool whole = ktr::TickElapsed(sliceStart, GetTickCount()) >= timeout;
      if (!whole || !once) {
        // The gateway still waits for the service: so does the conversation.
        if (whole) {
          // Asked anew, so a wait the gateway has changed meanwhile counts for the next stretch.
          timeout = gateway_->ReadTimeoutMs();
          sliceStart = GetTickCount();
        }
        KLOR_SetMailslotInfo(inboxRead_, slice());
        continue;
      }
    }
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      // Longer than any reply: taken out and dropped.
      HGLOBAL big = nullptr;
      if (KLOR_ReadMailslot2(inboxRead_, GPTR, &big, &got) == 0) GlobalFree(big);
      continue;
    }
    if (rc != 0) {
      // A timeout is an ordinary event while an operator has not answered; storing it as the first
      // error would hide a later real one.
      if (rc != ERROR_SEM_TIMEOUT) FirstError(rc, kErrMailslot, kStepRead);
      return rc;
    }
    const auto h = ktr::msg::DecodeMslotHeader(std::span<const BYTE>(buffer_.data(), got));
    if (!h || !ktr::msg::IsWellFormed(*h, got)) continue;  // not a whole message: dropped
    got_ = got;
    const auto payload = Payload();
    DWORD status = 0;
    const WORD code = h->code;
    // Finds the status word: behind 16 bytes in SNDM, CANM and RSLT replies, behind 4 in a START
    // reply, else at the start. A CANM reply of 20 bytes just holds it (16 + 4). A shorter payload
    // leaves the status 0, so nothing is recorded for it.
    const std::size_t at = (code == Cd(MslotCode::SndmReply) || code == Cd(MslotCode::CanmReply) ||
                            code == Cd(MslotCode::RsltReply))
                               ? 16
                           : code == Cd(MslotCode::StartRep) ? 4
                                                             : 0;
    if (payload.size() >= at + 4) status = GetLe32(payload.data() + at);
    if (ctx_.Log.Enabled()) {
      char other[16];
      ctx_.Log.Text(Printf("  Mail Read rtn   (%-9s)<- %-5s\n", (ReadCodeName(code) + (code == 0xF000 ? "    " : "-REP")).c_str(),
                           ClassName(h->srcClass, other)) +
                    Printf("                  [0x%08x-0x%08x]   ", 0u, static_cast<unsigned>(status)));
    }
    // The status is only recorded. Read still returns 0, because the message itself is whole and
    // the caller decides what its status means.
    if (status != 0) FirstError(status, kErrServiceStatus, static_cast<WORD>(status));
    return 0;
  }
}

// Returns 0 with the session open; -1 when START could not be sent or got no usable reply; -2 when
// the service is not there or is stopping; -3 when it refused START or its message slot cannot be
// opened; -4 for a fault of the own inbox or host name; -5 when it lacks a capability this message
// needs. The inbox is made before START goes out, since the reply is sent to it.
int Conversation::OpenServiceSession() {
  const ConvTimeouts t = ConversationTimeouts();
  SndMsgRec& rec = ctx_.Record.Rec();
  auto openFault = [&](const char* name, DWORD error) {
    if (ctx_.Log.Enabled()) ctx_.Log.Text(Printf("Mailslot OpenFault-%-5s [0x%08x]       ", name, static_cast<unsigned>(error)));
  };
  DWORD rc = 0;
  if (!gateway_) {
    rc = KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &main_);
    if (rc != 0) {
      FirstError(rc, kErrMailslot, kStepOpen);
      openFault("SMAIN", rc);
      return -2;
    }
  }
  const std::string inbox = InboxName(ctx_.Argument);
  rc = KLOR_CreateMailslot(inbox.c_str(), gateway_ ? gateway_->ReadTimeoutMs() : t.start, &inboxRead_);
  if (rc != 0) {
    FirstError(rc, kErrMailslot, kStepCreateInbox);
    openFault("SNDMG", rc);
    return -4;
  }
  rc = KLOR_OpenMailslot(inbox.c_str(), &inboxWrite_);
  if (rc != 0) {
    FirstError(rc, kErrMailslot, kStepOpen);
    openFault("SNDMG", rc);
    return -4;
  }
  const std::string host = LocalHostName();
  if (host.empty()) {
    FirstError(ERROR_INVALID_PARAMETER, kErrMailslot, kStepHostName);
    openFault("SNDMG", ERROR_INVALID_PARAMETER);
    return -4;
  }

  const bool application = rec.Byte(Ofs::AplMsg) & 1;
  const bool qs = rec.Byte(Ofs::MsgKind) & ktr::sndmsg::Linkage::QS;
  // The application mark wins: a message with both marks goes out with 1. The capability check
  // after the reply still tests both marks.
  const WORD argument = application ? 1 : qs ? 2 : 0;
  auto start = ktr::msg::BuildMslotMessage(Cd(MslotCode::Start), argument, Cls(MslotClass::SNDMG),
                                           Cls(MslotClass::SMAIN), ktr::msg::EncodeStartPayload(inbox, host));
  if (!start || Write(2, *start) != 0) return -1;
  for (;;) {
    if (Read(t.start) != 0) return -1;
    // The START reply comes from the slot, or from the main thread when no
    // slot could be given.
    if (Code() == Cd(MslotCode::StartRep) && (SrcClass() == 16 || SrcClass() == 2)) break;
    // A cancel request is kept for the answer wait.
    if (IsCancelRequest()) cancelPending_ = true;
    // A stop notice ends the attempt, except one whose source class is CANMG, the class of the
    // cancel program; that one is passed over and the wait goes on.
    if (Code() == Cd(MslotCode::SvcStp) && SrcClass() != Cls(MslotClass::CANMG)) return -2;
  }
  const auto reply = ktr::msg::DecodeStartReply(Payload());
  if (!reply) return -1;
  if (reply->status != 0) {
    if (ctx_.Log.Enabled())
      ctx_.Log.Text(Printf("Mail READ rtn StartError (0x%08x)       ", static_cast<unsigned>(reply->status)));
    return -3;
  }
  const WORD caps = reply->capabilities;
  if ((application && !(caps & Capability::Application)) || (qs && !(caps & Capability::QsLinkage))) return -5;
  // From here on CloseServiceSession sends END. A failure above this line closes handles only; a
  // failure below it still ends the session with the service.
  sessionOpen_ = true;
  slot_ = reply->slotNumber;
  caps_ = caps;
  // Which capability bit allows names in a request depends on the linkage: HostItems for QS, Names
  // otherwise. SendSndm hands the outcome to the request builder.
  names_ = qs ? (caps & Capability::HostItems) != 0 : (caps & Capability::Names) != 0;

  if (!gateway_) {
    rc = KLOR_OpenMailslot(MsgCtlSlotName(slot_).c_str(), &msgctl_);
    if (rc != 0) {
      FirstError(rc, kErrMailslot, kStepOpen);
      openFault("SMSGC", rc);
      return -3;
    }
  }
  if (KLOR_SetMailslotInfo(inboxRead_, gateway_ ? gateway_->ReadTimeoutMs() : t.sndm) != 0) {
    FirstError(GetLastError(), kErrMailslot, kStepTimeout);
    if (ctx_.Log.Enabled()) ctx_.Log.Text(Printf("Mailslot SetInfoFault[0x%08x]           ", 0u));
    return -4;
  }
  return 0;
}

// Completes the caller's request with what the session knows and sends it. Returns 0, -1 when the
// request could not be built, -2 when the builder finds no usable sender address, -3 when the
// write failed and -5 when the service has gone. The receiving host of the last acknowledgement
// goes along only with a message that wants an answer; a notice carries 0.
int Conversation::SendSndm(SndmBuildInput& in) {
  in.slotWord = RefWord();
  in.names = names_;
  in.receivingHost = in.answerWanted ? receivingHost_ : 0;
  std::vector<BYTE> message;
  const int built = BuildSndmRequest(ctx_.Record, ctx_.Params, in, message);
  if (built == -2) {
    if (ctx_.Log.Enabled()) ctx_.Log.Text("For-WebAlt SenderIP-Can't Chg               ");
    return -2;
  }
  if (built != 0) {
    if (ctx_.Log.Enabled()) ctx_.Log.Text("For-WebAlt SetInfoFault                     ");
    return -1;
  }
  if (Write(16, message) == 0) return 0;
  // A slot that has no reader any more: the service went (killed, and
  // perhaps started again) since it gave the slot.
  if (SlotGone()) {
    // Cleared so that closing sends no END to a service that has gone and does not wait for its
    // reply.
    sessionOpen_ = false;
    return -5;
  }
  return -3;
}

// Only ERROR_FILE_NOT_FOUND counts as gone; another error leaves the slot as still there, and the
// waits go on until their limit. On the gateway route this is false, and Running() of the gateway
// is the test instead.
bool Conversation::SlotGone() const {
  return !gateway_ && KLOR_CheckMailslotReader(msgctl_) == ERROR_FILE_NOT_FOUND;
}

// Waits for the acknowledgement of the SNDM just sent. Returns 0 when accepted, 1 when held, -1
// without a reply, -2 when the service stopped, -3 for a reply that cannot be decoded or has
// another status, -4 when refused and -13 when the answer came first. `pass` is 1 for the reply
// message, 2 for the notice that follows it, 3 or 4 in the notice flow.
int Conversation::WaitSndmReply(int pass) {
  const ConvTimeouts t = ConversationTimeouts();
  const DWORD begin = GetTickCount();
  for (;;) {
    if (gateway_) {
      if (Read(t.sndm) != 0) return -1;
    } else {
      // Read in slices, as the answer: a service that went meanwhile
      // (killed, and perhaps started again) will never acknowledge.
      const DWORD waited = ktr::TickElapsed(begin, GetTickCount());
      if (waited >= t.sndm) return -1;
      // The time is counted from the one start, so unrelated messages do not lengthen the wait.
      // With a limit of 5000 ms and a probe of 2000 ms the reads last 2000, 2000 and 1000 ms.
      const DWORD rc = Read(std::min(t.answerProbe, t.sndm - waited), true);
      if (rc == ERROR_SEM_TIMEOUT) {
        if (!SlotGone()) continue;
        sessionOpen_ = false;
        return -2;
      }
      if (rc != 0) return -1;
    }
    const WORD code = Code();
    if (code == Cd(MslotCode::SvcStp)) {
      sessionOpen_ = false;
      return -2;
    }
    if (IsCancelRequest()) {
      cancelPending_ = true;  // acted on once the answer wait has begun
      continue;
    }
    if (SrcClass() != 16) continue;
    // On pass 1 no acknowledgement has come for this request yet, so there is nothing to tie the
    // answer to. The reply flow ends with NoSendAnswer.
    if (code == Cd(MslotCode::RsltReply) && pass == 1) {
      FirstError(0, kErrMailslot, kStepAnswerFirst);
      return -13;
    }
    if (code == Cd(MslotCode::RsltReply)) {
      // The operator answered the reply message while the notice that
      // follows it was on its way: kept for the answer wait.
      const auto p = Payload();
      // Copied, because the payload lies in buffer_ and the next Read overwrites it.
      earlyAnswer_.assign(p.begin(), p.end());
      continue;
    }
    if (code != Cd(MslotCode::SndmReply)) continue;
    const auto reply = ktr::msg::DecodeSndmReply(Payload());
    if (!reply) return -3;
    const DWORD status = reply->status;
    if (status == ktr::msg::kSndmStatusRefused) return -4;
    if (status != ktr::msg::kSndmStatusAccepted && status != ktr::msg::kSndmStatusHeld) return -3;
    // Pass 2 must not come in here: its notice has a reference of its own, and storing that would
    // make the following answer wait, cancel and END refer to the notice instead of the reply
    // message.
    if ((pass == 1 || pass == 3) && reply->complete) {
      ref_ = reply->reference;
      refKnown_ = true;
      messageId_ = reply->MessageIdWord();
      ctx_.Record.Rec().SetWord(Ofs::MsgId, messageId_);
      receivingHost_ = reply->receivingHost;
      flagByte_ = reply->printerOwn;
      // A repeated send may arrive at another host, so the old texts go first. Without the
      // HostItems capability they stay empty and ReceivingText falls back on the numeric host.
      hostName_.clear();
      hostAddress_.clear();
      if (caps_ & Capability::HostItems) {
        for (const auto& item : reply->items) {
          const bool name = item.type == ktr::msg::kSndmReplyItemHostName;
          if (!name && item.type != ktr::msg::kSndmReplyItemHostAddress) continue;
          std::string ansi = ktr::WideToAnsi(item.text);
          const std::size_t keep = name ? kHostNameKept : kHostAddressKept;
          if (ansi.size() > keep) ansi.resize(ktr::AnsiCutLength(ansi, keep));
          (name ? hostName_ : hostAddress_) = ansi;
        }
      }
      if (ctx_.Log.Enabled()) {
        if (!hostName_.empty() || !hostAddress_.empty())
          ctx_.Log.Text(Printf("Message Send To = %s (%s) By %d     ", hostName_.c_str(), hostAddress_.c_str(), pass));
        else
          ctx_.Log.Text(Printf("Message Send To = 0x%08x By %d           ", static_cast<unsigned>(receivingHost_), pass));
      }
    }
    return status == ktr::msg::kSndmStatusHeld ? 1 : 0;
  }
}

// Waits for the operator's answer. Returns 0 with answer_ filled, -10 when the message was
// withdrawn, -20 to send again from the first destination, -21 to go on to the next one, -22 when
// the time limit is reached, and -1, -2 or -3 for a failed wait, a stopped service or an unusable
// reply. A cancel request noted earlier comes before a kept answer, and both come before a new
// read.
int Conversation::WaitRsltReply() {
  const ConvTimeouts t = ConversationTimeouts();
  const DWORD begin = GetTickCount();
  auto cancel = [&]() {
    cancelPending_ = false;
    const int c = CancelMessage();
    // Results 0 to 2 all count as withdrawn, also 2, where the service answered the cancel with
    // status 3 or 4.
    if (c >= 0 && c <= 2) return -10;
    if (c == -2 || c == -1) return c;
    return -3;
  };
  if (cancelPending_) return cancel();
  if (!earlyAnswer_.empty()) {
    const std::vector<BYTE> kept = std::move(earlyAnswer_);
    // Emptied so that a further round of the flow waits for a new answer instead of taking this
    // one again.
    earlyAnswer_.clear();
    return TakeAnswer(kept);
  }
  if (gateway_) {
    // The gateway fetches the answer from the service when asked.
    const auto rslt = ktr::msg::BuildMslotMessage(Cd(MslotCode::Rslt), 0, Cls(MslotClass::SNDMG),
                                                  Cls(MslotClass::SNDCL), {});
    if (!rslt || Write(62, *rslt) != 0) return -1;
  }
  for (;;) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // gives 0x200, 512 ms.
    const DWORD waited = GetTickCount() - begin;
    if (waited >= t.answerLimit) return -22;
    const DWORD slice = std::min(t.answerProbe, t.answerLimit - waited);
    // On the gateway route Read puts the gateway's own timeout in place of the slice, so the
    // answer limit is looked at only as often as that runs out.
    const DWORD rc = Read(slice, true);
    if (rc == ERROR_SEM_TIMEOUT && gateway_) {
      // The wait goes on while the gateway waits for the service.
      if (!gateway_->Running()) return -1;
      continue;
    }
    if (rc == ERROR_SEM_TIMEOUT) {
      // Nobody answered yet: the wait goes on while the service keeps the
      // message's slot.
      if (!SlotGone()) continue;
      sessionOpen_ = false;
      return -2;
    }
    if (rc != 0) return -1;
    const WORD code = Code();
    if (code == Cd(MslotCode::SvcStp)) {
      sessionOpen_ = false;
      return -2;
    }
    if (IsCancelRequest()) return cancel();
    if (SrcClass() != 16 || code != Cd(MslotCode::RsltReply)) continue;
    return TakeAnswer(Payload());
  }
}

// Reads the payload of an RSLT reply: status at 16, kind at 20, sub-kind at 21, page at 24,
// printer index at 32. The two-byte index ends at 34, hence the least size for a real answer;
// statuses 7 and 13 need only the first 20 bytes.
int Conversation::TakeAnswer(std::span<const BYTE> p) {
  if (p.size() < 20) return -3;
  const DWORD status = GetLe32(p.data() + 16);
  if (status == 7) return -20;
  if (status == 13) return -21;
  if (status != 0 || p.size() < 34) return -3;
  answer_.kind = p[20];
  answer_.sub = p[21];
  answer_.page = GetLe32(p.data() + 24);
  answer_.index = GetLe16(p.data() + 32);
  return 0;
}

// Turns the operator's answer into the reply number of the record. A reply already there is kept.
// Kind 1 gives 10000 with sub-kind 1 and 10005 with another; a kind not listed gives 10005 too.
void Conversation::SetReplyCode() {
  SndMsgRec& rec = ctx_.Record.Rec();
  if (rec.Word(Ofs::Reply) != 0) return;
  DWORD reply = 10005;
  switch (answer_.kind) {
    case 1:
      reply = answer_.sub == 1 ? 10000 : 10005;
      break;
    case 3:
      reply = 10001;
      break;
    case 4:
      reply = 10003;
      break;
    case 6:
      reply = 10004;
      break;
    default:
      break;
  }
  rec.SetWord(Ofs::Reply, reply);
  if (reply == 10000 || reply == 10004 || reply == 10005) {
    rec.SetWord(Ofs::PageKind, 1);
    rec.SetWord(Ofs::RestartPage, answer_.page);
    const std::size_t n = answer_.index;
    // The index counts from 1: index 3 copies the entry two widths behind the start of the list.
    // With 0, or an index beyond the list, ChgAddress is left as it was.
    if (n >= 1 && n <= ktr::sndmsg::Width::ChgPrtNameCount) {
      const std::size_t from = Ofs::ChgPrtName + (n - 1) * ktr::sndmsg::Width::ChgPrtNameEntry;
      std::memcpy(rec.Bytes + Ofs::ChgAddress, rec.Bytes + from, ktr::sndmsg::Width::ChgPrtNameEntry);
    }
  }
}

bool Conversation::IsCancelRequest() const {
  return Code() == Cd(MslotCode::CancelRequest) && SrcClass() == Cls(MslotClass::CANMG);
}

// Asks the service to withdraw the message, then tells the cancel program how that went, whatever
// the outcome. Returns 0 when both worked, 1 when the message is withdrawn but the program could
// not be told, 2 for status 3 or 4, -1 without a reply, -2 when the service stopped and -3 for
// another status.
int Conversation::CancelMessage() {
  const ConvTimeouts t = ConversationTimeouts();
  std::vector<BYTE> payload(20, 0);
  std::copy(ref_.begin(), ref_.end(), payload.begin());
  PutLe32(payload.data() + 16, receivingHost_);
  auto canm = ktr::msg::BuildMslotMessage(Cd(MslotCode::Canm), 0, Cls(MslotClass::SNDMG), Cls(MslotClass::SMSGC),
                                          payload);
  // These two stand when the request cannot be sent or no reply comes: the cancel program is then
  // told 255. A reply under 20 bytes counts as status 0xFFFFFFFF and also leaves 255, with result
  // -3.
  DWORD code = 255;
  int result = -1;
  if (canm && Write(16, *canm) == 0) {
    for (;;) {
      if (Read(t.sndm) != 0) break;
      if (Code() == Cd(MslotCode::SvcStp)) {
        sessionOpen_ = false;
        result = -2;
        break;
      }
      // An answer that comes meanwhile is too late to count.
      if (SrcClass() != 16 || Code() != Cd(MslotCode::CanmReply)) continue;
      const auto p = Payload();
      const DWORD status = p.size() >= 20 ? GetLe32(p.data() + 16) : 0xFFFFFFFFu;
      if (status == 0) {
        code = 0;
        result = 0;
      } else if (status == 4 || status == 3) {
        code = status == 4 ? 246 : 248;
        result = 2;
      } else {
        FirstError(status, kErrServiceStatus, static_cast<WORD>(status));
        result = -3;
      }
      break;
    }
  }
  const bool answered = AnswerCancelProgram(code != 0 ? 1 : 0, code);
  if (!answered && result == 0) result = 1;
  return result;
}

// Opens the cancel program's slot for this one message and closes it again. `argument` is 0 or 1
// and `detail` the only payload word. A failure is returned, not stored as the record's first
// error.
bool Conversation::AnswerCancelProgram(WORD argument, DWORD detail) {
  const std::string name = "\\\\.\\mailslot\\zt4kktr\\" + ctx_.Argument + ".can";
  HANDLE can = nullptr;
  const DWORD rc = KLOR_OpenMailslot(name.c_str(), &can);
  if (rc != 0) {
    if (ctx_.Log.Enabled()) ctx_.Log.Text(Printf("Mailslot OpenFault-%-5s [0x%08x]       ", "CANMG", static_cast<unsigned>(rc)));
    return false;
  }
  std::vector<BYTE> payload(4, 0);
  PutLe32(payload.data(), detail);
  const auto answer = ktr::msg::BuildMslotMessage(Cd(MslotCode::CancelAnswer), argument, Cls(MslotClass::SNDMG),
                                                  Cls(MslotClass::CANMG), payload);
  DWORD written = 0;
  const bool ok = answer && KLOR_WriteMailslot(can, answer->data(), static_cast<DWORD>(answer->size()), &written) == 0;
  KLOR_CloseMailslot(can);
  return ok;
}

// Ends the session if it is still open, empties the inbox and closes the handles. It also suits a
// half-opened conversation: sessionOpen_ is false then, and the END exchange is left out.
void Conversation::CloseServiceSession() {
  const ConvTimeouts t = ConversationTimeouts();
  if (sessionOpen_ && (main_ || gateway_)) {
    const auto end = ktr::msg::MakeWordMessage(MslotCode::End, 0, MslotClass::SNDMG, MslotClass::SMAIN, RefWord());
    if (Write(2, end) == 0) {
      for (;;) {
        if (Read(t.end) != 0) break;
        if (Code() == Cd(MslotCode::EndReply) || Code() == Cd(MslotCode::SvcStp)) break;
        // It is too late to withdraw anything, but the cancel program still gets an answer: detail
        // -8, which travels as 0xFFFFFFF8.
        if (IsCancelRequest()) AnswerCancelProgram(0, static_cast<DWORD>(-8));
      }
    }
    sessionOpen_ = false;
  }
  // Whatever is still in the inbox goes with it.
  if (inboxRead_) {
    DWORD got = 0;
    KLOR_SetMailslotInfo(inboxRead_, 0);
    // With the timeout at 0 the loop stops at the first read that yields nothing. The upper bound
    // keeps a writer that goes on filling the inbox from holding up the close.
    for (int i = 0; i < 10000; ++i) {
      HGLOBAL block = nullptr;
      if (KLOR_ReadMailslot2(inboxRead_, GPTR, &block, &got) != 0) break;
      GlobalFree(block);
    }
  }
  for (HANDLE* h : {&inboxRead_, &inboxWrite_, &main_, &msgctl_}) {
    KLOR_CloseMailslot(*h);
    *h = nullptr;
  }
}


// ---- the flows ------------------------------------------------------------------

namespace {

// Where the receiving host is kept in the result area, by what it is.
std::size_t ResultAreaOf(const SendParams& p, const std::string& host) {
  // The message clients are tried first, so a host that is both a message client and PrtSrv is
  // kept in the client area. An unknown host goes to the last area.
  if (!host.empty() && (EqualsNoCase(host, p.MsgClt1) || EqualsNoCase(host, p.MsgClt2))) return kAreaMsgClient;
  if (!host.empty() && EqualsNoCase(host, p.PrtSrv)) return kAreaLocal;
  return kAreaOther;
}

void KeepResult(SndMsgRec& rec, std::size_t area, const std::string& host, int requestResult, int replyResult) {
  rec.Clear(area, 16);
  // At most 15 characters are copied into the cleared 16 bytes, so a zero always closes the text.
  // The longest dotted IPv4 address has just 15; a longer host name is cut.
  std::memcpy(rec.Bytes + area, host.data(), std::min<std::size_t>(host.size(), 15));
  rec.SetInt(area + 16, requestResult);
  rec.SetInt(area + 20, replyResult);
}

// The receiving host as the routing texts are written: the name item (as an
// address unless the message goes by QS linkage), else the address. Empty
// when none is known; a name that does not convert sets `fault`.
std::string ReceivingText(SenderContext& ctx, const Conversation& conv, bool& fault) {
  fault = false;
  if (!conv.ReceivingName().empty()) {
    if (ctx.Record.Rec().Byte(Ofs::MsgKind) & ktr::sndmsg::Linkage::QS) return conv.ReceivingName();
    if (IsDottedAddress(conv.ReceivingName())) return conv.ReceivingName();
    const std::string address = HostToAddress(conv.ReceivingName());
    if (IsDottedAddress(address)) return address;
    fault = true;
    if (ctx.Log.Enabled()) ctx.Log.Text("For-WebAlt ChgIPFault                       ");
    return {};
  }
  if (conv.ReceivingHost() == 0) return {};
  return NumberToAddress(ktr::winsock::htonl(conv.ReceivingHost()));
}

// The "routingIP" record: the listed destinations as addresses and the
// reply-destination number.
std::string RoutingIpRecord(const SndmBuildInput& in) {
  std::string t = "routingIP = ";
  for (const auto& d : in.destinations) {
    const std::string dotted = HostToAddress(d);
    ktr::winsock::in_addr a{};
    DWORD address = 0;
    if (IsDottedAddress(dotted) && ktr::winsock::inet_pton(ktr::winsock::AF_INET, dotted.c_str(), &a) == 1)
      address = ktr::winsock::ntohl(a.s_addr);
    t += Printf("0x%x ", static_cast<unsigned>(address));
  }
  t += Printf("\nPrtCltNo = %d                                ", in.replyDest);
  return t;
}

// Makes the result visible in the record while the sender still runs. An interim letter also goes
// into the delivery word, but not once that word is 0.
void PostResult(SenderContext& ctx, int result) {
  ctx.Record.Rec().SetInt(Ofs::SndResult, result);
  if (ktr::sndmsg::IsInterimLetter(result) && ctx.Record.DetailWord(kDetailDelivery) != 0)
    ctx.Record.SetDetailWord(kDetailDelivery, static_cast<DWORD>(result));
}

// ktrsndsv's gateway for one pass: started before the session, stopped
// (after the session was closed) when the pass ends.
struct Route {
  std::unique_ptr<MscpGateway> gateway;
  // 0, or the result of a gateway that could not be started.
  int Start(SenderContext& ctx) {
    // Other kinds of sender keep a null gateway, and the Conversation then talks to the service's
    // mailslots directly.
    if (ctx.Kind != SenderKind::Sv) return 0;
    const int rc = MscpGateway::Start(ctx, gateway);
    return rc == 0 ? 0 : rc == -1 ? Result::NoMemory : Result::GatewayFailed;
  }
};

int SendResult(int sent) {
  if (sent == -2) return Result::NoRoute;
  if (sent == -5) return Result::ServiceNotRunning;
  return Result::SendFailed;
}

int OpenResult(int open) {
  if (open == -2) return Result::ServiceNotRunning;
  if (open == -5) return Result::NotSupported;
  return Result::StartFailed;
}

}  // namespace

// Sends the message that wants an answer and waits for it, in rounds: send, acknowledgement,
// perhaps a notice to PrtClt, then the answer. An answer can end the loop, start it again from the
// first destination or move it to the next one. After the session is open, failures leave the loop
// by break so that the close at the end is reached.
int ServiceReplyFlow(SenderContext& ctx) {
  SndMsgRec& rec = ctx.Record.Rec();
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  rec.SetInt(Ofs::MsgId, 0);
  const int pattern = ChooseButtonPattern(rec);
  if (ctx.Log.Enabled() && rec.Word(Ofs::LogKind) == kLogFull)
    ctx.Log.Text(Printf("SetBtnPtn = %04d                            ", pattern));
  if (ctx.Routes.Entries.empty()) return Result::NoRoute;
  const bool application = rec.Byte(Ofs::AplMsg) & 1;

  // Declared before the conversation, which holds a plain pointer to the gateway: locals are
  // destroyed in reverse order, so the gateway outlives its user.
  Route route;
  if (const int failed = route.Start(ctx); failed != 0) return failed;
  Conversation conv(ctx, route.gateway.get());
  const int open = conv.OpenServiceSession();
  if (open != 0) {
    conv.CloseServiceSession();
    return OpenResult(open);
  }
  auto setReplyIfKnown = [&](DWORD word) {
    if (conv.MessageIdKnown() && rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, word);
  };

  int result = Result::Ok;
  std::size_t from = 0;
  // Counts the rounds: 32 may send, and the 33rd ends with AnswerWaitFailed and, if there is no
  // reply yet, 10008.
  int sends = 0;
  for (;;) {
    // A service that asks again and again does not keep the sender for ever.
    if (++sends > kMaxSends) {
      result = Result::AnswerWaitFailed;
      if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, 10008);
      break;
    }
    while (from < ctx.Routes.Entries.size() && ctx.Routes.Entries[from].empty()) ++from;
    if (ctx.Log.Enabled()) ctx.Log.Text("ReplyMessage =>                             ");
    SndmBuildInput in;
    // `from` can have run past the end over empty entries; the bound then gives an empty list,
    // which is treated below as a send result of -2 and so ends with NoRoute.
    in.destinations.assign(ctx.Routes.Entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, ctx.Routes.Entries.size())),
                           ctx.Routes.Entries.end());
    // ReplyDest counts from 1 in the whole list and has to be moved to the shortened one: 3 with
    // `from` 1 becomes 2, while 1 with `from` 1 becomes 0, as that entry is no longer listed.
    in.replyDest = ctx.Routes.ReplyDest > static_cast<int>(from) ? ctx.Routes.ReplyDest - static_cast<int>(from) : 0;
    in.answerWanted = true;
    in.number = rec.Word(Ofs::ErrKind);
    in.pattern = pattern;
    in.text = BuildMessageText(ctx.Record, in.number, 1);
    const int sent = in.destinations.empty() ? -2 : conv.SendSndm(in);
    if (sent != 0) {
      result = SendResult(sent);
      setReplyIfKnown(10009);
      break;
    }
    if (ctx.Log.Enabled() && !(conv.Capabilities() & Capability::PrinterOwnValid)) ctx.Log.Text(RoutingIpRecord(in));
    const int ack = conv.WaitSndmReply(1);
    bool unconverted = false;
    const std::string receiving = ack >= 0 ? ReceivingText(ctx, conv, unconverted) : std::string();
    if (ack >= 0) KeepResult(rec, ResultAreaOf(ctx.Params, receiving), receiving, sent, ack);
    if (ack < 0) {
      result = ack == -4 ? Result::Refused : ack == -2 ? Result::ServiceNotRunning : Result::NoSendAnswer;
      if (application) {
        if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, 10008);
      } else {
        setReplyIfKnown(10009);
      }
      break;
    }
    if (ack == 1) {
      result = Result::LetterJ;
    } else {
      result = Result::Ok;
      // Posted ahead of the notice, because sending that and waiting for its acknowledgement can
      // take a while and the message itself has already arrived.
      PostResult(ctx, result);
      const bool followUp = !application && static_cast<std::int16_t>(rec.Half(Ofs::NonNMsg)) != 1 &&
                            rec.Word(Ofs::ErrKind) != 1100 && !receiving.empty() && !conv.PrinterOwn();
      if (followUp) {
        bool listed = false;
        // Turns the number into an index: ReplyDest 2 of four entries looks at indexes 1 to 3.
        // Without a ReplyDest the loop does not run. Only when the receiving host is neither found
        // there nor PrtClt itself, and PrtClt is named, does a notice go out; otherwise the result
        // is LetterH.
        const std::size_t replyAt = ctx.Routes.ReplyDest > 0 ? static_cast<std::size_t>(ctx.Routes.ReplyDest - 1) : ctx.Routes.Entries.size();
        for (std::size_t i = replyAt; i < ctx.Routes.Entries.size(); ++i)
          if (EqualsNoCase(ctx.Routes.Entries[i], receiving)) listed = true;
        if (!EqualsNoCase(receiving, ctx.Params.PrtClt) && !listed && !ctx.Params.PrtClt.empty()) {
          if (ctx.Log.Enabled()) ctx.Log.Text("NoticeMessage =>                            ");
          SndmBuildInput notice;
          notice.destinations = {ctx.Params.PrtClt};
          notice.replyDest = 1;  // the client's own notice
          notice.number = rec.Word(Ofs::MsgClassNo);
          // The host label names where the message went.
          const bool qs = rec.Byte(Ofs::MsgKind) & ktr::sndmsg::Linkage::QS;
          const std::string shownHost = !conv.ReceivingName().empty() ? conv.ReceivingName()
                                        : qs                          ? CanonicalHostName(receiving)
                                                                      : AddressToHost(receiving);
          notice.text = BuildMessageText(ctx.Record, notice.number, 2, shownHost);
          int noticeResult = conv.SendSndm(notice);
          // An answer that overtakes this acknowledgement is kept by the wait. A notice that fails
          // shows in NoticeResult only; the result of the message stays as it is.
          if (noticeResult == 0) noticeResult = conv.WaitSndmReply(2);
          rec.SetInt(Ofs::NoticeResult, noticeResult);
        } else {
          result = Result::LetterH;
        }
      }
    }
    PostResult(ctx, result);

    // Without a message id there is nothing to await an answer for, so the result just posted is
    // final.
    if (!conv.MessageIdKnown()) break;
    if (ctx.Log.Enabled()) ctx.Log.Text("ReceiveMessage =>                           ");
    const int answer = conv.WaitRsltReply();
    if (answer == 0) {
      conv.SetReplyCode();
      break;
    }
    if (answer == -21) {
      // Not answered where it arrived: on to the entry after that one.
      std::size_t at = ctx.Routes.Entries.size();
      for (std::size_t i = 0; i < ctx.Routes.Entries.size(); ++i)
        if (EqualsNoCase(ctx.Routes.Entries[i], receiving)) at = i;
      if (at + 1 < ctx.Routes.Entries.size()) {
        // With entries A, B, C and the message received at A, the next round starts at index 1 and
        // offers B and C. A host not found in the list counts as the last one, so the message ends
        // with 10008.
        from = at + 1;
        continue;
      }
      if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, 10008);
      break;
    }
    if (answer == -10) {
      result = Result::Withdrawn;
      break;
    }
    if (answer == -20) {
      // The service wants the message again, so the whole list is offered once more; the round
      // count above bounds this.
      from = 0;
      continue;
    }
    if (answer == -2) {
      result = Result::ServiceNotRunning;
      if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, 10009);
      break;
    }
    result = Result::AnswerWaitFailed;
    if (rec.Word(Ofs::Reply) == 0) rec.SetWord(Ofs::Reply, answer == -22 ? 10008 : 10009);
    break;
  }
  if (application && result != Result::Ok && result != Result::Withdrawn && result <= Result::NoRoute &&
      rec.Word(Ofs::Reply) == 0)
    rec.SetWord(Ofs::Reply, 10008);
  conv.CloseServiceSession();
  return result;
}

// Sends a message that wants no answer: one request, one acknowledgement, then the close. The
// result tells how the notice fared, and pass 3 also looks at which host received it.
int ServiceNoticeFlow(SenderContext& ctx, int pass) {
  SndMsgRec& rec = ctx.Record.Rec();
  ctx.Record.SetDetailWord(kDetailDelivery, ktr::sndmsg::kDeliveryPending);
  if (ctx.Routes.Entries.empty()) return Result::NoRoute;
  rec.SetWord(Ofs::PassFlag, pass == 3 ? 1 : 0);
  const bool application = rec.Byte(Ofs::AplMsg) & 1;
  const DWORD number = rec.Word(Ofs::ErrKind);
  const std::string text = BuildMessageText(ctx.Record, number, pass);

  Route route;
  if (const int failed = route.Start(ctx); failed != 0) return failed;
  Conversation conv(ctx, route.gateway.get());
  const int open = conv.OpenServiceSession();
  if (open != 0) {
    conv.CloseServiceSession();
    return OpenResult(open);
  }
  SndmBuildInput in;
  in.destinations = ctx.Routes.Entries;
  in.replyDest = ctx.Routes.ReplyDest;
  in.number = number;
  in.text = text;
  const int sent = conv.SendSndm(in);
  int result = Result::Ok;
  if (sent != 0) {
    result = SendResult(sent);
  } else {
    if (ctx.Log.Enabled())
      ctx.Log.Text((conv.Capabilities() & Capability::PrinterOwnValid) ? std::string("NoticeMessage =>                            ")
                                                                        : RoutingIpRecord(in));
    int ack = conv.WaitSndmReply(pass);
    // A reply did come, though it could not be decoded or had another status; it is treated like a
    // held message, not as a failed notice.
    if (ack == -3) ack = 1;
    if (pass != 3) rec.SetInt(Ofs::NoticeResult, ack);
    if (ack < 0) {
      result = pass == 3 ? Result::NoRoute : Result::LetterI;
    } else if (pass == 3 && static_cast<std::int16_t>(rec.Half(Ofs::NonNMsg)) != 1) {
      bool unconverted = false;
      const std::string receiving = ReceivingText(ctx, conv, unconverted);
      // On pass 3 an arrival at PrtClt or with the printer-own flag set gives LetterH, as does an
      // application message where the service supports that flag. A host name that could not be
      // converted gives LetterI, and another host leaves Ok.
      const bool toClient = !receiving.empty() && EqualsNoCase(receiving, ctx.Params.PrtClt);
      if (conv.PrinterOwn() || toClient ||
          (application && (conv.Capabilities() & Capability::PrinterOwnValid)))
        result = Result::LetterH;
      else if (unconverted)
        result = Result::LetterI;
    }
  }
  // Pass 4 settles the delivery word set to pending at the start: 0 for success, the letter for
  // LetterH or LetterI. With another result it stays pending.
  if (pass == 4) {
    if (result == Result::Ok) ctx.Record.SetDetailWord(kDetailDelivery, 0);
    else if (result == Result::LetterH || result == Result::LetterI)
      ctx.Record.SetDetailWord(kDetailDelivery, static_cast<DWORD>(result));
  }
  conv.CloseServiceSession();
  return result;
}

// Both service senders get the same two flows; whether a gateway stands in between is decided at
// run time by the kind in the context.
SenderFlows ServiceConversationFlows() {
  SenderFlows flows;
  flows.Notice = &ServiceNoticeFlow;
  flows.Reply = &ServiceReplyFlow;
  return flows;
}

}  // namespace ktr::snd
