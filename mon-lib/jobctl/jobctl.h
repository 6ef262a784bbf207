// The port's job control: the job slots of a kept conversation, the hand-over
// of the conversation between the spooler's thread and the port's watch
// thread, and the watch thread itself.
//
// A port whose PrtRelsDelayTime is not 0 keeps its printer conversation open
// after a job. The conversation has one owner at a time and no lock: the
// spooler's thread from the acknowledged REQ_IDLE of StartDocPort until
// EndDocPort posts REQ_WATCH, the watch thread in between. A request is
// posted under Section, "Wtch" wakes the watch thread, and "Edit" is its
// acknowledgement, which passes the ownership.
#pragma once
#include <cstdint>

#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"
#include "platform/sync/thread.h"

namespace ktr::mon {

// The job slots (ContJobEntry) and their flags are in monitor.h.

// The slot after `e` in ring order.
ContJobEntry* NextInRing(const JobContBase& jc, const ContJobEntry* e);

// Continuous sending is active: PrtRelsDelayTime is not 0 and the watch
// state, compared with its pending-change bit, is neither EXIT nor SINGLE.
bool ContSendActive(PortInfo* port);

// OpenPort (the kind callback's request 3): false (with the last error) only
// when the job control's blocks cannot be had; every other failure is
// reported and the port works without a watch thread.
bool ThreadControlOpen(PortInfo* port);
// ClosePort (request 4): ends a kept conversation, stops the watch thread and
// frees the blocks.
void ThreadControlClose(PortInfo* port);
// The job control's part of StartDocPort, in this order (and FailedStart
// after a start that failed). Each does nothing for a port that does not
// keep its conversation, unless said otherwise.
enum class StartDocStep : DWORD {
  // Waits while the conversation holds its most unfinished jobs, then takes
  // the conversation from the watch thread (acknowledged).
  TakeConversation = 0,
  // Without a connection (any port): the job's printed pages, the retry
  // counts of messages 3000 and 3020 and the printer's counters start at 0.
  ResetJobFigures = 1,
  // The job takes the next slot of the conversation, and the port works in
  // the slot's areas. With the monitor lock held by the caller.
  TakeSlot = 2,
  // Connected, without a changed-address file: when the port's connection
  // settings changed since the conversation opened, the queued jobs are
  // ended and the printer released and disconnected. With the monitor lock
  // held by the caller.
  CheckTarget = 3,
  // Any port: without a connection the job is the first of the next
  // conversation; the socket error, the pending bits, the decision and the
  // switch mark are cleared; the port's event strings follow the oldest
  // unfinished job.
  BeginJob = 4,
  // After a failed start: the queued jobs are ended, the printer released
  // and disconnected.
  FailedStart = 6,
};
void ThreadControlStartDoc(PortInfo* port, StartDocStep step);
// EndDocPort, when continuous sending is active.
void ThreadControlEndDoc(PortInfo* port);
// EndDocPort, the last step of every job: the end of a SINGLE job.
void ReleaseJobCount(PortInfo* port);
// The kind engine's job cannot take part in continuous sending: the watch
// state becomes SINGLE (while the watch thread is IDLE) until the job's end.
void SetSingleJob(PortInfo* port);

// On the port's watch thread: ClosePort broke its conversation off (its
// connection is shut down); the thread's steps ask no operator any more.
bool WatchThreadStopping(const PortInfo* port);

// The watch thread's procedure and its two steps.
DWORD ThreadMain(PortInfo* port, ktr::StopToken stop);
void ThreadWatch(PortInfo* port, DWORD* sleepTime);
void ThreadPoll(PortInfo* port, DWORD pollStart);
// Milliseconds the watch thread sleeps between two WATCH steps for the
// pages still to come out (AllJobPage - PrintedPage, taken unsigned).
DWORD WatchSleepTime(DWORD pagesToCome);
// Milliseconds without page progress after which the queued jobs are ended.
inline constexpr DWORD kStallLimit = 60000;

// The kind engine's end of a job and of the printer session, its resend
// from the record file and its recovery at a restart.
RunResult KindRunCommand(PortInfo* port, DWORD code);
void KindFinishJob(PortInfo* port);
void KindReleasePrinter(PortInfo* port);
ResendResult KindResendFromRecFile(PortInfo* port);
void KindRecoverAtEndDoc(PortInfo* port);

// Continuous sending: the current queued job is finished and the printed-page
// count of the conversation set to the pages of the finished jobs.
void FinishCurrentJob(PortInfo* port);
// Ends the queued jobs up to the one before the newest, or all of them.
void EndContJobs(PortInfo* port);
void EndAllContJobs(PortInfo* port);
// Finishes, oldest first, every queued job whose pages are all printed.
void TrcPageTotal(PortInfo* port, int replyClass);
// A kept conversation has a current queued job.
bool ContSendHasCurrentEntry(PortInfo* port);
// The kind engine sent `pages` pages of the newest job: they count for the
// job (times its copies when the monitor makes them) and for the
// conversation. Nothing outside continuous sending.
void CountSentPages(PortInfo* port, DWORD pages);
// The restart-page bookkeeping around an operator message of a kept
// conversation (nothing otherwise): before the message the port's record
// offers the page of the current queued job ("StpPage", RestartPage) with,
// for a job with copies, the copy it lies in (*copyIndex); after the
// decision the current job's ResumePage follows it and PrintedPages is made
// conversation-wide again.
void SetRestartPage(PortInfo* port, DWORD* copyIndex);
void AdvanceResendPage(PortInfo* port, DWORD copyIndex);
// Ends the current queued job in the spooler (sent to the printer and
// removed, paused, or cancelled, by its slot's flags, the operator's decision
// and the spooler's status of it), deletes its record file, gives its job
// count back and moves the port on to the next queued job (and ends every
// complete job without pages right behind it). Pending is left as found.
void KtrJobDelete(PortInfo* port);
// A full disk while a job's record file is made: the watch thread finishes
// the queued jobs ahead of the newest (their record files go), then the
// conversation comes back to the caller. Called on the watch thread itself
// it does nothing: the jobs ahead would wait for the caller.
void ForcedDischarge_DiskFull(PortInfo* port);
// The record in use: 0 the current job ends abnormally in WritePort (the
// printer is released unless the spooler paused, deletes or restarted the
// job; false while a conversation is kept), 1 the current queued job's, 2
// the newest job's.
bool SetCurJobEntry(PortInfo* port, DWORD mode);
// The record file of a job of a kept conversation after the kind's own
// tries failed: two more tries (event 1001 "RC", "RO"). False at once
// without a kept conversation. `lastError` (may be null) takes the error of
// a failed try.
bool CreateRecFile(PortInfo* port, std::u16string_view name, RecordFile& file, DWORD* lastError = nullptr);
// A slot back to its state before a job took it.
void ClearSlot(ContJobEntry& e);
// The port works in its own sender record, job-information area and page
// areas again.
void UseOwnAreas(PortInfo* port);

}  // namespace ktr::mon
