// The conversation of a sender with a message service: START, the
// message-control slot of the START reply, SNDM, the operator's answer (RSLT
// reply), END. ktrsndwa speaks to the service on this computer through its
// mailslots (the direct route); ktrsndsv writes every request to its gateway
// (sender_gateway.h), which carries it to a service on another computer and
// asks for the answer (the gateway route). The flows of both run it for the
// reply message and the notices.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "Mon/ktrsndmg/nt/sender_sndm.h"
#include "platform/base/types.h"

namespace ktr::snd {

// How long the inbox waits for each reply, in ms.
struct ConvTimeouts {
  DWORD start = 30000;     // the START reply
  DWORD sndm = 600000;     // the acknowledgement of the message
  // The acknowledgement and the operator's answer: read in slices of
  // `answerProbe`; after each empty slice the message-control slot must
  // still be there (the service still holds the message). The whole answer
  // wait ends after `answerLimit`.
  DWORD answerProbe = 30000;
  DWORD answerLimit = 24u * 60 * 60 * 1000;
  DWORD end = 30000;       // the END reply
};
void SetConversationTimeouts(const ConvTimeouts& timeouts);
ConvTimeouts ConversationTimeouts();

// Capability bits of the START reply.
namespace Capability = ktr::msg::StartCapability;

// The service's main mailslot and the sender's inbox of argument `argument`.
std::string InboxName(const std::string& argument);
std::string MsgCtlSlotName(DWORD slot);

class MscpGateway;

// One conversation (the work block of one message); on the gateway route
// when a gateway is given.
class Conversation {
 public:
  explicit Conversation(SenderContext& ctx, MscpGateway* gateway = nullptr);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // 0; -1 read failed; -2 no service main mailslot; -3 START refused or the
  // slot cannot be opened; -4 inbox, host name or time-out failure; -5 the
  // service lacks a needed capability.
  int OpenServiceSession();
  // END (while the session is open), its reply, then the inbox is emptied
  // and every handle closed.
  void CloseServiceSession();

  // Sends the SNDM of `in` (destinations, numbers and text filled by the
  // caller; the slot word, form and receiving host from the session).
  // 0; -2 no destination left; -1 the request cannot be built; -3 not written;
  // -5 the service's slot has no reader any more (the service went).
  int SendSndm(SndmBuildInput& in);
  // 1 accepted with letter "J", 0 accepted; -1 read failed, -2 service
  // stopped, -3 failure status, -4 refused, -13 the answer came first.
  int WaitSndmReply(int pass);
  // 0 answered; -20 ask again; -21 no answer within the service's wait;
  // -2 service gone; -3 failure; -1 read failed; -22 no answer within the
  // sender's own bound; -10 withdrawn at the cancel program's request.
  int WaitRsltReply();
  // The reply word from the answer (only when none is set yet).
  void SetReplyCode();
  // Withdraws the message (CANM) and answers the cancel program: 0
  // withdrawn, 2 too late, 1 the cancel program could not be answered; -1
  // write or read failed, -2 service stopped, -3 refused.
  int CancelMessage();
  // Answers the cancel program: argument 1 and `code` as detail when `code`
  // is not 0. False when the answer could not be written.
  bool AnswerCancelProgram(WORD argument, DWORD detail);

  bool SessionOpen() const { return sessionOpen_; }
  DWORD Slot() const { return slot_; }
  WORD Capabilities() const { return caps_; }
  bool Names() const { return names_; }
  bool MessageIdKnown() const { return messageId_ != 0; }
  DWORD ReceivingHost() const { return receivingHost_; }
  // The service counts the receiving host as the printer's own (its flag
  // is valid with capability bit 1).
  bool PrinterOwn() const { return (caps_ & Capability::PrinterOwnValid) && (flagByte_ & 1) != 0; }
  const std::string& ReceivingName() const { return hostName_; }
  const std::string& ReceivingAddress() const { return hostAddress_; }
  DWORD RefWord() const;

  struct Answer {
    BYTE kind = 0;
    BYTE sub = 0;
    WORD index = 0;
    DWORD page = 0;
  };
  const Answer& GotAnswer() const { return answer_; }

 private:
  int Write(WORD dstClass, const std::vector<BYTE>& message);
  // Reads the next message within `timeout` ms into buffer_: 0 or the error.
  // On the gateway route the gateway's time-out applies, and a read that
  // times out is repeated while the gateway runs (unless `once`).
  DWORD Read(DWORD timeout, bool once = false);
  WORD Code() const;
  WORD SrcClass() const;
  std::span<const BYTE> Payload() const;
  void FirstError(DWORD error, WORD kind, WORD code);
  bool IsCancelRequest() const;
  // The message-control slot this conversation opened (direct route) has
  // gone: its service ended, even when a service started again since has
  // given the slot's number to another conversation.
  bool SlotGone() const;
  // The answer in an RSLT reply's payload (see WaitRsltReply).
  int TakeAnswer(std::span<const BYTE> payload);

  SenderContext& ctx_;
  MscpGateway* gateway_ = nullptr;
  HANDLE inboxRead_ = nullptr;
  HANDLE inboxWrite_ = nullptr;
  HANDLE main_ = nullptr;
  HANDLE msgctl_ = nullptr;
  std::vector<BYTE> buffer_;
  DWORD got_ = 0;
  DWORD slot_ = 0;
  std::array<BYTE, 16> ref_{};
  bool refKnown_ = false;
  DWORD messageId_ = 0;
  DWORD receivingHost_ = 0;
  BYTE flagByte_ = 0;
  bool sessionOpen_ = false;
  bool cancelPending_ = false;  // a cancel request came before the answer wait
  std::vector<BYTE> earlyAnswer_;  // an RSLT reply that came during a notice's wait
  WORD caps_ = 0;
  bool names_ = false;
  Answer answer_;
  std::string hostName_;
  std::string hostAddress_;
};

// The flows of ktrsndwa.
int ServiceReplyFlow(SenderContext& ctx);
int ServiceNoticeFlow(SenderContext& ctx, int pass);
SenderFlows ServiceConversationFlows();

}  // namespace ktr::snd
