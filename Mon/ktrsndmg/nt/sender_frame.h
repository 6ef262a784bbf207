// The frame the three sender programs share: the command line, the shared
// record opened by the monitor thread's id, the message log with its
// parameter dump, the destinations and the routing list, and the one end path
// that leaves the result in the record and as the exit code.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Mon/ktrsndmg/nt/sender_log.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/types.h"

namespace ktr::snd {

enum class SenderKind {
  Wa,  // ktrsndwa: the message service on this computer
  Sv,  // ktrsndsv: a message service on another computer
  Mg,  // ktrsndmg: the outside message manager
};

// Results (exit codes and the record's final result word).
namespace Result {
inline constexpr int Ok = 0;
inline constexpr int NoArgument = 30;
inline constexpr int MapOpenFailed = 35;
inline constexpr int NoMapping = 36;
inline constexpr int MapViewFailed = 37;
inline constexpr int Withdrawn = 54;
inline constexpr int NoMemory = 60;
inline constexpr int ServiceNotRunning = 61;
inline constexpr int StartFailed = 62;
inline constexpr int SendFailed = 63;
inline constexpr int NoSendAnswer = 64;
inline constexpr int AnswerWaitFailed = 65;
inline constexpr int GatewayFailed = 67;
inline constexpr int Refused = 68;
inline constexpr int NotSupported = 69;
inline constexpr int NoRoute = 71;
inline constexpr int LetterH = 72;
inline constexpr int LetterI = 73;
inline constexpr int LetterJ = 74;
}  // namespace Result

// The texts the message is sent with (ANSI).
struct SendParams {
  std::string Owner;     // 16 bytes, " " when empty
  std::string Printer;   // 32 bytes
  std::string Document;  // 64 bytes for QS and web linkage, else whole
  std::string PrtSrv;    // this computer
  std::string PrtClt;    // the job's client
  std::string MsgClt1;
  std::string MsgClt2;
  std::string Routing;   // the destination being tried
};

// Up to seven destinations; ReplyDest is the 1-based place of the printer's
// own client host, 0 when the answer need not come from there.
inline constexpr std::size_t kMaxRoutes = 7;
struct RoutingList {
  std::vector<std::string> Entries;
  int ReplyDest = 0;
};

// The routing list of a message. With `withReplyDest` false (the message
// manager) no entry is the reply destination.
RoutingList BuildRoutingList(const SendParams& params, DWORD replyMsgSendTo, bool application, bool withReplyDest);

// The sender's view of the shared record with the detail block it works on
// (the record's own, or a zero-filled one of the sender when the record has none).
class SenderRecord {
 public:
  explicit SenderRecord(ktr::sndmsg::SndMsgRec& rec);
  ktr::sndmsg::SndMsgRec& Rec() { return rec_; }
  // A word, a byte, or a half of the detail block (offsets within the block).
  DWORD DetailWord(std::size_t offset) const;
  std::uint8_t DetailByte(std::size_t offset) const;
  void SetDetailWord(std::size_t offset, DWORD v);
  std::u16string_view DetailText(std::size_t offset, std::size_t widthBytes) const;
  // Puts the record's pointer back as the monitor gave it.
  void Restore();

 private:
  std::byte* Detail();
  const std::byte* Detail() const;
  ktr::sndmsg::SndMsgRec& rec_;
  bool ownDetail_ = false;
  alignas(8) std::array<std::byte, ktr::sndmsg::Width::Detail> own_{};
};

// The first failure of a mailslot or MSCP step, kept in the record's result
// area (error, kind, code); a later failure leaves it, unless `overwrite`
// (a status of the remote service). Safe from both threads of ktrsndsv.
void KeepFirstError(SndMsgRec& rec, DWORD error, WORD kind, WORD code, bool overwrite = false);

// What a sender program does between the start and the end of the frame.
struct SenderContext {
  SenderKind Kind;
  std::string Argument;  // the monitor thread id: names the mapping and the mailslots
  SenderRecord& Record;
  SenderLog& Log;
  SendParams& Params;
  RoutingList Routes;
};
// The flows of the message by its number. The frame's own flows deliver
// nothing: no route reaches a receiver (71).
struct SenderFlows {
  int (*Notice)(SenderContext& ctx, int pass) = nullptr;  // passes 2, 3 and 4
  int (*Reply)(SenderContext& ctx) = nullptr;
};

// The whole program: 0 or a result of the table.
int RunSender(int argc, char** argv, SenderKind kind, const SenderFlows& flows = {});

// The parameter dump's records and the end lines, as the log gets them (for
// the tests and for the flows).
std::string ParameterDumpHead(const SenderRecord& record, const SendParams& params);
std::vector<std::string> HostRecords(const SndMsgRec& rec, const SendParams& raw);
std::string ConvertedHostsRecord(const SendParams& params);
std::string RoutingRecord(const RoutingList& routes, std::size_t longFrom);
std::string EndRecord(const SndMsgRec& rec, int result);

}  // namespace ktr::snd
