// Continuous sending on a J port: the queued jobs of a kept printer session,
// ended one after the other as the printer confirms their pages, and sent
// again from their data files when the printer or the operator asks for
// pages once more. The walk over the queue, the ending of the jobs before a
// given one, the re-send up to a given one, and the J kind's part of the
// job control's job delete.
#pragma once
#include <cstdint>

#include "engine/j_kind.h"
#include "mon-lib/monitor.h"

namespace ktr::j {

using ktr::mon::ContJobEntry;

// Results of JSendDataFile: 0 failed (Pending bit 0x1 set), 1 done, 2 run
// again (the walk moved on to the next queued job), or what JRestartReached
// answered.
int JSendDataFile(PortInfo* port);
// Finishes the queued jobs before `entry`: returns once `entry` is the
// current job or the queue cannot go on.
void JEndContJobsTo(PortInfo* port, ContJobEntry* entry);
// Re-sends until `entry` is the current job: 1 when it became current, 0
// when the job failed.
int JResendUpTo(PortInfo* port, ContJobEntry* entry);

// Ends the current queued job (the job control's job delete with the J
// kind's steps).
void JJobDelete(PortInfo* port);
// The J kind's step after a queued job was ended in the spooler: the form
// mark forgotten, the paper of the newest job recorded, the pattern
// preload's busy mark given back.
void JQueuedJobEnded(PortInfo* port, bool newest);

// The parser's pages changed from `before`: with continuous sending the
// newest queued job's page total and the session's pages sent follow.
void JCountQueuedPages(PortInfo* port, std::uint32_t before, std::uint32_t after);

}  // namespace ktr::j
