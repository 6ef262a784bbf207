// Pages of a J job sent again from what was kept of it. Every WritePort call
// of a job is copied byte for byte into the job's record file; a resend
// parses that file again from its first byte, lets the parser skip the pages
// before the restart page (keeping their printer control sequences) and sends
// every block from there on as the WritePort worker sends blocks. Beside it:
// the re-send of a byte range of the file (the resend point the parser
// tracks while pages are skipped), and the keep-alive check that polls a
// printer no request has reached for 150 seconds.
//
// Results of the senders: 0 the job failed (Pending::AbortJob set), 1 done,
// 2 the printer or the operator asked for a resend again (the caller calls
// again).
#pragma once
#include <cstdint>
#include <span>

#include "engine/j_job.h"
#include "engine/j_kind.h"
#include "platform/base/fileshare.h"

namespace ktr::j {

inline constexpr int kResendFailed = 0;
inline constexpr int kResendDone = 1;
inline constexpr int kResendAgain = 2;

// The page-send entry of a resend: with continuous sending in force, the
// data-file sender (the queued jobs' own data files); otherwise the port's
// own record file from the job's restart page on. The record file is read
// back only after everything gathered for it has been written; a write that
// fails then gives the file up and the resend fails visibly.
int SendPageDispatch(PortInfo* port);

// Parses `file` (the port's record file or a queued job's data file; null:
// none, which fails with event 1000) from its start and sends its pages
// after the first `startPage` ones. `jobId` is shown in failure events. The
// file's position is moved; the caller owns the file.
int JResendRecFile(PortInfo* port, ktr::SharedFile* file, DWORD startPage, DWORD jobId);

// Sends again the blocks between the stream offsets `from` and `to` of the
// record file with the parser state `s` (prepared by the caller for a range:
// ResendMode 2). A file that ends before `to` ends the range.
int JResendRecordRange(PortInfo* port, ktr::SharedFile* file, JParseState& s, std::uint64_t from, std::uint64_t to);

// The operations the keep-alive check uses, in this order.
struct KeepAliveCallbacks {
  int (*SendRequest)(PortInfo* port, DWORD kind, DWORD subKind) = nullptr;  // 1 exchanged, 0 failed
  void (*BeforeResend)(PortInfo* port) = nullptr;
  int (*Resend)(PortInfo* port) = nullptr;  // 0 failed, 1 done, 2 asked again
};

// The BeforeResend of every caller: nothing to do before the pages go again.
void NoPageCallback(PortInfo* port);

// What the WritePort worker and the record-file sender hand the check.
extern const KeepAliveCallbacks kJKeepAlive;

// Before a further chunk of data is parsed: when more than 150,000 ms have
// passed since the last exchange, an ICTL POLL (wait 0) finds out whether
// the printer still holds the session; a resend its reply asks for runs
// here. 0 the job failed, 1 go on, 2 (mode 1 only) the resend asked for a
// resend again. Mode 0 (the WritePort worker) repeats such a resend itself.
int JChkPrtStatusTimed(PortInfo* port, int mode, const KeepAliveCallbacks& callbacks);

// ---- the steps the WritePort worker shares with the senders -------------------------

// A request of `kind`/`subKind` exchanged through `send` and its reply
// evaluated, a lost printer put to the operator (message 3020): the result
// of JSendBlock, which is this with SendPage.
int JExchange(PortInfo* port, int (*send)(PortInfo*, DWORD, DWORD), DWORD kind, DWORD subKind);

// After ParseHostData answered 0: the dump (of `file`, or without one of
// `data`), event 1002 with the parser's error record (`sender` 0 the worker,
// 1 the range sender, 2 the record-file sender), the job failed, and the
// connection opened anew when it was open so that the printer drops the
// unfinished block.
void JParseFailure(PortInfo* port, const JParseState& s, ktr::SharedFile* file, std::span<const std::uint8_t> data,
                   int sender);

// The resend point of the round just parsed: kept while pages are skipped;
// once the restart page is reached, the range from it to what was parsed is
// sent again from the record file. `file`: the file being parsed (then its
// position goes back to `resumeAt` after a range), or null for the port's
// own record file while the worker parses a call's data (read back when a
// range is due, its position left at its end). kStepFailed, kStepResend or
// kStepGoOn.
int JTrackResendPoint(PortInfo* port, JParseState& s, ktr::SharedFile* file, std::uint64_t resumeAt);

// What a parsed round asks for after the restart page, the paper, the
// trailer and the block went (kStepFailed, kStepStop, kStepResend), or:
inline constexpr int kRoundParse = 5;  // parse on in the same input
inline constexpr int kRoundFeed = 6;   // the input is used up: the next chunk
int JSendRound(PortInfo* port, JParseState& s);

}  // namespace ktr::j
