// The data processing of a page-split job (second emulation, framed ESC Q
// data): the job's data, from the spooler's buffer or read again from its
// record file, go through the page splitter, and from a given page on they
// are sent; before that page only the frames the printer keeps (kind "9"
// frames and text blocks) go, their recovery switches turned off, so that
// the printer holds the same resident settings as in the first run.
#pragma once
#include <cstdint>
#include <span>

#include "engine/gr_kind.h"
#include "platform/base/fileshare.h"

namespace ktr::gr {

// Results of ProcessJobData.
enum class ProcessResult {
  Failed = 0,        // the job failed (reported)
  Done = 1,          // the input is used up
  StatusResend = 2,  // the status poll of an idle printer asks for a resend
  ResendDue = 3,     // the send asked for a resend from the record file
};

// Size of the pieces the input is taken in.
inline constexpr std::size_t kProcessPieceBytes = 4096;

// Carries the job's data to the send buffer and the printer: memory input
// (`data`, `file` null) or file input (`file` read from its start; `data`
// unused). Both go through the port's page splitter: memory input goes on
// from where the job's data stood at the last call; file input makes it
// anew. `restartPage` 0 sends everything; n > 0 skips the page data of pages
// 1 to n and sends from page n + 1 (SendFlush is cleared when that page
// begins). `*pageReached` (when given) tells whether sending began (false:
// the restart page lies beyond the input). Whole blocks go out; a shorter
// rest stays in the send buffer for the caller (SendHasData 1), and the
// header bytes of a frame not yet whole wait in CarryBuf. A job-attribute
// header inside the job takes effect (mode 2); behind a one-page reprint the
// next page's start ends the reprint (RestartPageEnd).
ProcessResult ProcessJobData(PortInfo* port, std::span<const std::uint8_t> data, ktr::SharedFile* file,
                             DWORD restartPage, bool* pageReached = nullptr);

// The job's data are complete: bytes the data path still carries (an
// unfinished frame header at the very end of the data) join the send
// buffer, so that nothing of the job stays behind.
void EndOfJobData(PortInfo* port);

// The resend of a page-split job from its record file, from the page after
// the `pagesDone` printed ones: what the send buffer held is dropped (it is
// in the record file), the kept frames and the pages from there go, the last
// short block too. SendFlush stays 1 when the restart page lies beyond the
// data recorded: nothing was there to send from it. More: the printer asked
// for the resend again. `endBanner`: the job's data are all in the file
// (a queued job whose pages go again behind its end): its end banner, when
// it asked for one, goes between its last data and its trailer.
ktr::mon::ResendResult ResendSplitJob(PortInfo* port, ktr::SharedFile& file, DWORD pagesDone, bool endBanner = false);

}  // namespace ktr::gr
