// The LAN-option reply and status state machine: what a printer reply means
// and what is sent next, and the session steps that open or re-open the
// printer session.
#pragma once
#include <cstdint>

#include "mon-lib/monitor.h"

namespace ktr::lanopt {

using ktr::mon::PortInfo;

// Codes beyond the request types (0..7: evaluate the reply of that request).
inline constexpr DWORD kLanRestart = 16;     // after an operator answer: 0x169, resend flag cleared
inline constexpr DWORD kLanContinue = 32;    // after an operator answer: 0x161
inline constexpr DWORD kLanFullRestart = 64; // 0x1FB, resend flag cleared
inline constexpr DWORD kLanOpenSession = 128;  // a new job's session: 0x069

// Pending session steps.
namespace LanStep {
inline constexpr DWORD Open = 0x001;
inline constexpr DWORD Clos = 0x002;
inline constexpr DWORD Rtry = 0x004;
inline constexpr DWORD Asgn = 0x008;
inline constexpr DWORD Rels = 0x010;
inline constexpr DWORD Init = 0x020;
inline constexpr DWORD ResendCheck = 0x040;
inline constexpr DWORD Reconnect = 0x080;
inline constexpr DWORD SwitchConnect = 0x100;
inline constexpr DWORD Icg = 0x200;
}  // namespace LanStep

// 0 the job cannot go on, 1 nothing more pending, 2 resend from the record file.
enum class LanRun { Stop = 0, Done = 1, Resend = 2 };

// The reply class of the flag word (F1), the first and the second status
// word (F2, F3). `clearSession` is set when the reply also ends the printer's
// open document and assignment; `clearOpen` when it ends the open document
// of an OPEN reply.
struct LanClass {
  int Class = 0;
  bool ClearSession = false;
  bool ClearOpen = false;
};
LanClass LanClassifyReply(std::uint32_t f1, std::uint32_t f2, std::uint32_t f3, bool openReply);

LanRun LanPrtRunCommand(PortInfo& port, DWORD code);

// The resend loop of the callers: LanResendFromRecFile for as long as it
// answers 2; false when it failed (the abort mark is then set).
bool LanResendLoop(PortInfo& port);

// The transport failure of an exchange the caller made itself (a "WRT ", a
// TERM): event 1000 without a socket error, else event 301/302 and message
// 3020. True when the operator answered continue, restart or resend and the
// session was restarted (code 16) with a result other than 0.
LanRun LanExchangeFailed(PortInfo& port);

// Marks of the port status kept in the job state.
bool LanAborted(const PortInfo& port);
void LanSetAbort(PortInfo& port, bool giveUp = false);

}  // namespace ktr::lanopt
