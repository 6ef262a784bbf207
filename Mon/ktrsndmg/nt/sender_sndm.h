// The SNDM message of one operator message: the routing part (whom to deliver
// it to, Mon-srv/msgfmt/sndm.h) and the message record (head, buttons, texts,
// pages and the choice list), in one mailslot message of at most 4,096 bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "platform/base/types.h"

namespace ktr::snd {

// Button codes.
namespace Button {
inline constexpr BYTE Continue = 1;
inline constexpr BYTE Operate = 2;
inline constexpr BYTE Delete = 3;
inline constexpr BYTE Hold = 4;
inline constexpr BYTE Choice = 6;
inline constexpr BYTE Acknowledge = 8;
}  // namespace Button

// Reply words of the buttons.
inline constexpr std::int32_t kOperateReply = -2;

struct ButtonPattern {
  bool choiceList = false;
  std::vector<BYTE> buttons;
};

// The pattern number of a message that wants an answer: BtnPtn 1 to 9, else
// the one MsgBtnFlag 1 to 10 selects, else 0.
int ChooseButtonPattern(const SndMsgRec& rec);
const ButtonPattern& PatternOf(int pattern);
// The reply word that a button stands for.
std::int32_t ButtonReplyWord(BYTE button);

// The 12-byte button list: the codes, and the default button.
std::array<BYTE, 12> ButtonList(const std::vector<BYTE>& buttons, bool choiceListOwn = false);

// The largest SNDM message and payload.
inline constexpr std::size_t kSndmMessageLimit = 4096;
inline constexpr std::size_t kSndmPayloadLimit = kSndmMessageLimit - 16;

// What one SNDM request says.
struct SndmBuildInput {
  std::vector<std::string> destinations;  // the listed routing texts, first one first
  int replyDest = 0;                      // 1-based within `destinations`, 0 none
  bool names = false;                     // destinations as names, else as addresses
  bool answerWanted = false;              // a reply message, else a notice
  DWORD slotWord = 0;                     // first word of the message reference
  DWORD receivingHost = 0;                // from an earlier SNDM reply (0 for a notice)
  DWORD number = 0;                       // the message number
  int pattern = 0;                        // button pattern (answer wanted)
  std::string text;                       // the message text (ANSI)
};

// The message record behind the routing part. Empty when a text does not
// convert.
std::vector<BYTE> BuildSndmRecord(const SenderRecord& record, const SendParams& params, const SndmBuildInput& in,
                                  std::size_t room);

// The whole SNDM mailslot message. 0, -2 when no destination is left
// (nothing to send), -1 when the record cannot be built or does not fit.
int BuildSndmRequest(const SenderRecord& record, const SendParams& params, const SndmBuildInput& in,
                     std::vector<BYTE>& message);

}  // namespace ktr::snd
