// The bits and values of a port's conversation and job state. One definition
// of each, under the library's names; the kind engines' names are aliases.
#pragma once
#include <cstdint>

namespace ktr::mon {

// JobState::SessionFlags (the engines call the word Flags).
namespace SessionFlags {
inline constexpr std::uint32_t Assigned = 0x1;            // ASGN done
inline constexpr std::uint32_t FileOpen = 0x4;            // OPEN done
inline constexpr std::uint32_t Started = 0x8;             // job start succeeded / printer information arrived
inline constexpr std::uint32_t RecFileGivenUp = 0x10;     // the record file was given up
inline constexpr std::uint32_t NoDataYet = 0x20;          // job started, no data written yet
inline constexpr std::uint32_t StatusConversation = 0x100;
inline constexpr std::uint32_t ResumePageChanged = 0x200;
inline constexpr std::uint32_t Connected = 0x1000;
inline constexpr std::uint32_t ConnectFailed = 0x2000;
inline constexpr std::uint32_t RetryOutEndMsg = 0x20000;  // automatic retry ran out while MsgPrtEnd is 1
inline constexpr std::uint32_t Discharging = 0x40000;     // set around ForcedDischarge_DiskFull
inline constexpr std::uint32_t Retry3020 = 0x80000;       // message 3020 under automatic retry
inline constexpr std::uint32_t PendingActions = 0x100000; // page counting paused
inline constexpr std::uint32_t RestartDecided = 0x200000;
}  // namespace SessionFlags
namespace Flags = SessionFlags;

// JobState::Pending (the engines call the word ErrFlags).
namespace Pending {
inline constexpr std::uint32_t AbortJob = 0x1;
inline constexpr std::uint32_t ConnectionBroken = 0x4;
inline constexpr std::uint32_t HoldJob = 0x8;
inline constexpr std::uint32_t PrinterInfoWanted = 0x100;
inline constexpr std::uint32_t FontDownload = 0x1000;
}  // namespace Pending
namespace ErrFlags = Pending;

// JobState::Decision (the engines call the word RecoveryMode).
namespace Decision {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Continue = 1;
inline constexpr std::uint32_t Hold = 2;
inline constexpr std::uint32_t RestartFromPage = 3;
inline constexpr std::uint32_t Delete = 4;
inline constexpr std::uint32_t RestartFromPage5 = 5;
inline constexpr std::uint32_t ContinueAfterRestart = 8;
inline constexpr std::uint32_t PausedDuringWait = 11;
inline constexpr std::uint32_t DeletedDuringWait = 12;
inline constexpr std::uint32_t SpoolerRestarted = 13;
}  // namespace Decision
namespace RecoveryMode = Decision;

// ThreadControl::Status values (the watch states).
namespace WatchState {
inline constexpr std::uint32_t Exit = 0;
inline constexpr std::uint32_t Idle = 1;
inline constexpr std::uint32_t Watch = 2;
inline constexpr std::uint32_t Sleep = 3;
inline constexpr std::uint32_t Poll = 4;
inline constexpr std::uint32_t Close = 5;
inline constexpr std::uint32_t Single = 6;
inline constexpr std::uint32_t PendingChange = 0x80000000u;
}  // namespace WatchState

// ThreadControl::ReqStatus values (requests to the watch thread).
namespace WatchRequest {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t REQ_IDLE = 1;
inline constexpr std::uint32_t REQ_WATCH = 2;
inline constexpr std::uint32_t REQ_EXIT = 3;
}  // namespace WatchRequest

// PortInfo::OpenFlags.
namespace OpenFlags {
inline constexpr std::uint32_t Open = 0x1;
inline constexpr std::uint32_t OpenedAgain = 0x10;
}  // namespace OpenFlags

// OS class word masks.
namespace OsKindMask {
inline constexpr std::uint32_t NoExecutionState = 0x31;  // 95, NT 3.x, NT 4.0
inline constexpr std::uint32_t NoUsersAccess = 0x73;     // 95, 98, NT 3.x, NT 4.0, 2000
inline constexpr std::uint32_t Nt2000Test = 0x20000030;
inline constexpr std::uint32_t OtherNt = 0x20000000;
}  // namespace OsKindMask

}  // namespace ktr::mon
