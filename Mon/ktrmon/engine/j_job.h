// The J job's flow over the printer conversation: the WritePort worker's
// steps (the blocks the parser completes sent one "WRT " at a time, the
// trailers, the head collected before the job's first send, the paper
// change and restart-page messages) and the end of the job (ICTL TERM and
// its evaluation, the release of the printer session).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/j_kind.h"

namespace ktr::j {

// JobState::SessionFlags bits of the J kind's own (beside the library's and
// kFlagLargeTransfer).
inline constexpr std::uint32_t kFlagEndDocReached = 0x40;      // the end of document has begun
inline constexpr std::uint32_t kFlagParseFailed = 0x400;       // a parse failure waits for its message
inline constexpr std::uint32_t kFlagJobIgnored = 0x10000000;   // the ignore marker on a direct printer

// Results of the worker's steps: 0 the job failed, 1 stop without sending
// more, 2 pages are to be sent again from the record file, 3 or 4 go on.
inline constexpr int kStepFailed = 0;
inline constexpr int kStepStop = 1;
inline constexpr int kStepResend = 2;
inline constexpr int kStepTrailerDone = 3;
inline constexpr int kStepGoOn = 4;

// Sends the current block (or request) of `kind`/`subKind` and evaluates the
// reply; a lost printer is put to the operator (message 3020).
int JSendBlock(PortInfo* port, DWORD kind, DWORD subKind);
// The trailer the parser asked for (TrailerBits), as a block of its own.
int JSendTrailer(PortInfo* port, JParseState& s);
// The job's first data: 0 stop, 4 go on, 8 feed the next slice, 9 parse
// again. `rest`: the call's data behind the slice (for the record file).
int JCollectHead(PortInfo* port, std::span<const std::uint8_t> slice, std::span<const std::uint8_t> rest,
                 int callerMode);
// The paper the data name against the paper loaded (message 1110).
int JCheckPaperName(PortInfo* port, JParseState& s);
// The restart page has been reached (message 1100).
int JRestartReached(PortInfo* port, JParseState& s);

// The resend of pages from the record file while it answers 2: Failed (the
// job failed, Pending bit 0x1 set) or Sent (the pages from the restart page
// on went again, the data of the call at hand among them).
enum class JResend { Failed, Sent };
JResend JResendLoop(PortInfo* port);

// The end of the job at the printer: mode 0 (JFinishJob) or 1 (repeated
// while a restart from a page is asked for). The outcome is in Pending and
// Decision.
void JEndJob(PortInfo* port, int mode);
// CLOS while the document is open, RELS while the printer is assigned.
void JReleasePrinter(PortInfo* port);
// A job deleted or paused in the spooler during its end: the connection is
// opened anew, the document opened and ended, so that the printer drops
// what it holds of the job.
void JReopenAndTerm(PortInfo* port);

// An operator message that offers no restart (the word 7884 and the detail
// cleared, the detail text given), asked through the conversation.
void JAskWithoutRestart(PortInfo* port, DWORD number, std::u16string_view detail = {});
// The message of data that could not be parsed: 4010 "DATA-0001", or 4021
// when they were dumped.
void JParseFailureMessage(PortInfo* port);

// Event 1000 with the port's four insertion strings and the request header.
void JRequestEvent(PortInfo* port);
// The sender record for a message: the restart pages, the message number,
// word 7884 and the detail cleared.
void JSetMessage(PortInfo* port, DWORD number, DWORD stpPage, DWORD restartPage);

}  // namespace ktr::j
