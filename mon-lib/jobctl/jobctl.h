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

#include "mon-lib/monitor.h"
#include "platform/sync/thread.h"

namespace ktr::mon {

// ContJobEntry::Flags.
namespace ContJobFlags {
inline constexpr DWORD InProgress = 0x1;      // between StartDocPort and EndDocPort
inline constexpr DWORD DataComplete = 0x2;    // EndDocPort done
inline constexpr DWORD AddrChanged = 0x4;     // new printer address, ChgPrtValid 1
inline constexpr DWORD AddrChangedOther = 0x8;
inline constexpr DWORD EndedHeld = 0x10;
inline constexpr DWORD EndedDeleted = 0x20;
inline constexpr DWORD SpoolPaused = 0x40;
inline constexpr DWORD SpoolDeleting = 0x80;
inline constexpr DWORD SpoolRestartResend = 0x100;
inline constexpr DWORD KeepPrinted = 0x200;
inline constexpr DWORD CopiesPaged = 0x400;
inline constexpr DWORD SpoolRestart = 0x800;
inline constexpr DWORD FinishRegardless = 0x1000;
}  // namespace ContJobFlags

// One job slot of a kept conversation. The slots are built at OpenPort and
// used as a ring from JobContBase::Head. Each buffer is a zero-filled
// allocation of the slot's own.
struct ContJobEntry {
  ContJobEntry* Next = nullptr;
  DWORD JobId = 0;
  DWORD Copies = 0;
  DWORD JobPages = 0;
  DWORD ResumePage = 0;
  DWORD Flags = 0;
  char16_t* PrinterName = nullptr;  // 260 characters
  char16_t RecFileName[260] = {};
  DWORD NoticeState[9] = {};
  SndMsgRec* MsgRec = nullptr;  // the job's sender message record
  LibWorkArea* LibWork = nullptr;
  void* DmgrBuffer = nullptr;
  DWORD DmgrState = 0;
  DWORD CopyState = 0;
  DWORD JobAttr1 = 0;
  DWORD JobAttr2 = 0;
  void* PrinterInfo = nullptr;
  void* PageArea = nullptr;   // the job's page area (PageAreaRecord)
  void* CountArea = nullptr;  // the job's count area (CountAreaRecord)
};
inline constexpr std::size_t kSlotPrinterNameChars = 260;

// The slot after `e` in ring order.
ContJobEntry* NextInRing(const JobContBase& jc, const ContJobEntry* e);

// Continuous sending is active: PrtRelsDelayTime is not 0 and the watch
// state, compared with its pending-change bit, is neither EXIT nor SINGLE.
bool ContSendActive(PortInfo* port);

// OpenPort (the kind callback's request 3) and ClosePort (request 4); the
// declarations of these two are in entry.h.
// StartDocPort: steps 0, 1, 2, 3, 4 in this order, then 6 after a failed
// start (2 and 3 with the monitor lock held by the caller).
void ThreadControlStartDoc(PortInfo* port, DWORD step);
// EndDocPort, when continuous sending is active.
void ThreadControlEndDoc(PortInfo* port);
// EndDocPort, the last step of every job: the end of a SINGLE job.
void ReleaseJobCount(PortInfo* port);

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
// from the record file and its recovery at a restart; each skipped (resend:
// answered 1) when the engine has none.
void KindFinishJob(PortInfo* port);
void KindReleasePrinter(PortInfo* port);
int KindResendFromRecFile(PortInfo* port);
void KindRecoverAtEndDoc(PortInfo* port);

// First forms of the routines of continuous sending and of the spooler job
// control that the job control and the watch thread call. KtrJobDelete
// finishes the current job (Cur): its pages are added to PrintedPage, its
// job count given back, its slot cleared and Cur moved on (none after Last,
// and the port back in its own areas); it does not touch the spooler's job.
void KtrJobDelete(PortInfo* port);
// Finishes the current job and sets the printed-page count of the
// conversation to the pages of the finished jobs.
void FinishCurrentJob(PortInfo* port);
void EndContJobs(PortInfo* port);
void EndAllContJobs(PortInfo* port);

}  // namespace ktr::mon
