// The further copies of a job whose copies the monitor makes itself (the
// job's header asks for them with CPY=): the printer gets the job's data
// once as they come, and each further copy is the whole record file sent
// again.
#pragma once
#include "engine/gr_kind.h"

namespace ktr::gr {

// The job's header asks the monitor to make its copies.
bool MakesCopiesFromRecFile(PortInfo* port);

// Sends the further copies at the job's end, after the first copy's end
// (its TERM): each copy in WRT blocks read from the record file; without
// the release delay each copy is closed with ICTL TERM and its reply
// evaluated like the job's end, and counted in PortInfo::CopyNo; with the
// release delay the copies follow each other without TERM. A resend asked
// for during a copy goes from the restart page within the copy.
// `resendDue` is set to 1 when such a resend found its restart page beyond
// the recorded data. The outcome is in JobState::Pending (AbortJob: the job
// failed, or the spooler deleted or paused it between two copies).
void SendRecFileCopies(PortInfo* port, DWORD* resendDue);

}  // namespace ktr::gr
