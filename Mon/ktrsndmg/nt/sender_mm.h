// The flows of ktrsndmg: one operator message through the outside message
// manager (outside/msgmgr/msgmgr.h), its answer into the shared record, and,
// when no destination takes the message, the check of the manager's base
// process.
#pragma once
#include <string>
#include <string_view>

#include "Mon/ktrsndmg/nt/sender_frame.h"
#include "platform/base/types.h"

namespace ktr::snd {

// ktrsndmg's own results (besides the frame's).
// The manager's answer wait failed: 52 (53 when it answered 1; the frame's
// Withdrawn, 54, when the message was withdrawn).
namespace Result {
inline constexpr int ManagerWaitFailed = 52;
inline constexpr int ManagerWaitError = 53;
}  // namespace Result

// One call of the manager's entry `entry` (an entry name of msgmgr.h) with
// the argument block. The library is loaded on first use from the system's
// install folder (the install key's "Directory", never a path that another
// process hands over), and only while the manager's mapping exists: -2 when
// the mapping, the library file or the entry is missing, -1 for another
// load failure; else the entry's result.
int CallMessageManager(const char* entry, void* block);
// Lets the library go (the next call loads it again).
void UnloadMessageManager();

// Whether the manager's base process runs: 2 running, 1 not running, 255 the
// check failed (`error` then holds the system error). The program's name is
// KTRSTRS.INI [MSG] TLOWNM in the install folder, "TLBASE.EXE" by default.
int CheckTlowBaseProcess(DWORD& error);
// 2 when a process of that program file name runs, 1 when none does.
int IsProcessRunning(std::string_view fileName, DWORD& error);

// The parameter text of the dialog program (lines "X:value\n"). The texts
// taken from the job (printer, document, owner, choices) lose every CR, LF
// and ",", which would start a line or a value of their own.
std::string BuildDialogParameters(const SenderRecord& record, const SendParams& params);
// The dialog's answer ("S:", "R:" and "F:" values) into the reply word, the
// restart page and the chosen text of the record.
void ParseDialogAnswer(std::string_view answer, SndMsgRec& rec);

// The notice passes 2, 3 and 4 and the reply flow of ktrsndmg.
int ManagerNoticeFlow(SenderContext& ctx, int pass);
int ManagerReplyFlow(SenderContext& ctx);
SenderFlows MessageManagerFlows();

}  // namespace ktr::snd
