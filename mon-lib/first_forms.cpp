// The answers of a kind engine without a job step of its own (kind.h). The
// GR kind has every step; a kind that leaves one out gets an answer that
// never claims work it did not do:
// - ResendFromRecFile: no record file is resent, so the resend fails and the
//   job that needed it ends abnormally (it is held, not finished as if its
//   pages had gone out again);
// - TtfDownload: a printer that takes the job's fonts fails the job (event
//   1000 with the request and the code text "TTF-NONE"; the job is held);
// - FinishJob, ReleasePrinter, RecoverAtEndDoc and the copy state (copy mode
//   0, no second copy, no copies made by the monitor): nothing is done and
//   nothing claims it was;
// - the conversation's pages (TakeRestartPages, TakePageCounters,
//   AdvanceCopyCounters): a kind without page fields of its own keeps none.
#include "mon-lib/kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/kind_services.h"

namespace ktr::mon {

// ---- the kind engine's steps ------------------------------------------------------

RunResult KindEngine::RunCommand(PortInfo& port, DWORD code) { return PrtRunCommand(&port, code); }
void KindEngine::FinishJob(PortInfo&, DWORD*) {}
void KindEngine::ReleasePrinter(PortInfo&) {}
ResendResult KindEngine::ResendFromRecFile(PortInfo&) { return ResendResult::Failed; }
void KindEngine::RecoverAtEndDoc(PortInfo&) {}
bool KindEngine::IsMultiCopyJob(PortInfo&) { return false; }
DWORD KindEngine::CopyMode(PortInfo&) { return 0; }
bool KindEngine::SecondCopy(PortInfo&, DWORD* copyCount) {
  if (copyCount) *copyCount = 0;
  return false;
}
FontDownload KindEngine::TtfDownload(PortInfo& port) {
  CopyText(port.CodeText, 16, u"TTF-NONE");
  port.Conn.SockError = 0;
  return FontDownload::Failed;
}
void KindEngine::SetChangedAddress(PortInfo&, const SndMsgRec&) {}
DWORD KindEngine::SwitchPrinter(PortInfo&, const char16_t*) { return 0; }
bool KindEngine::KeepPrinterCode(PortInfo&) { return false; }
DWORD KindEngine::GetJobTotalPage(PortInfo& port) { return ktr::mon::GetJobTotalPage(&port); }
std::int32_t KindEngine::SplitGetPage(PortInfo&) { return 0; }
void KindEngine::TakeRestartPages(PortInfo&, DWORD) {}
void KindEngine::TakePageCounters(PortInfo&) {}
void KindEngine::AdvanceCopyCounters(PortInfo&) {}
// A kind that does not exchange with a device of its own never gets here
// (PrtSendRecv asks ExchangesWithDevice first); nothing is exchanged.
bool KindEngine::DeviceSendRecv(PortInfo& port, DWORD, DWORD) {
  port.Conn.SockError = 0;
  return false;
}
KindEngine::ConversePoll KindEngine::ConversePollOf(PortInfo&) { return {protocol::NP_ICTL_POLL, 0}; }
int KindEngine::JudgeConversePoll(PortInfo& port) { return PrtDecodeReply(&port, protocol::PRT_REQ_ICTL); }

}  // namespace ktr::mon
