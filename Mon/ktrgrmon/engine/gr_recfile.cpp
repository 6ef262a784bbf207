#include "engine/gr_recfile.h"

#include <cstring>
#include <string>

#include "engine/gr_banner.h"
#include "engine/gr_copies.h"
#include "engine/gr_kind.h"
#include "engine/gr_write.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recovery.h"
#include "mon-lib/trace.h"
#include "platform/base/error.h"

namespace ktr::gr {

using namespace ktr::mon;

namespace {

// The GR record file's events: location 5, the sub-kind (2 the creation, 1
// a write) and the step.
std::array<std::byte, 8> GrEventHead(BYTE subKind, BYTE step) { return LocationHeader(5, subKind, step, 0); }

constexpr RecFileKind kGrRecFile{.EventHead = GrEventHead};

}  // namespace

const RecFileKind& GrRecFileKind() { return kGrRecFile; }

bool CreateJobRecFile(PortInfo* port, DWORD* lastError) {
  if (CreateRecordFile(port, kGrRecFile, !ContSendActive(port), lastError)) return true;
  JobState& js = port->State;
  js.RecFileFlags = (js.RecFileFlags & ~RecFileFlags::Open) | RecFileFlags::GivenUp;
  return false;
}

bool TakeSavedPaperCode(PortInfo* port) {
  GrPortPart& part = Part(port);
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  if (!ReadRecoveryIni(port, folder.c_str(), key.c_str())) return false;
  std::memset(part.PaperCode, 0, sizeof part.PaperCode);
  std::memcpy(part.PaperCode, port->State.PrinterCode, 64);
  part.PaperCode[32] = u'\0';
  part.PaperCodeStatus = static_cast<BYTE>(port->State.PrinterCode[64]);
  return true;
}

bool PrepareRecFile(PortInfo* port) {
  JobState& js = port->State;
  GrPortPart& part = Part(port);
  // A job whose further copies the monitor sends from its record file does
  // not join a kept conversation: the queue's page counting knows the pages
  // of the jobs' data only, so the copies' pages would be counted to the
  // jobs behind it (ended before their pages came) or not at all (the job
  // ended after its first copy). The queued jobs are ended, the printer is
  // released, and the job goes on a conversation of its own; the next job
  // opens a kept conversation again.
  const bool ownConversation = ContSendActive(port) && MakesCopiesFromRecFile(port);
  if (ownConversation) {
    TrcOut(port, "Copies: conversation of its own  ");
    LeaveKeptConversation(port);
  }
  if (!(js.SessionFlags & SessionFlags::Connected)) {
    if (!PrtSocketTransfer(port, PRT_SOCK_CONNECT)) {
      js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
      return false;
    }
    if (PrtRunCommand(port, kRunFirstOpen) == RunResult::Stop) {
      js.Pending |= Pending::AbortJob;
      return false;
    }
    TakeSavedPaperCode(port);
    // Whether this printer can keep the conversation between jobs.
    if (ContSendActive(port)) {
      const DWORD caps = WorkAreaOf(port)->PrinterFamily;
      const DWORD support = port->Port().DelaySupportPrt;
      const bool single = ((caps & 0x20000000u) && !(support & 0x3)) || ((caps & 0x40000000u) && !(support & 0xC)) ||
                          !(caps & 0x10000000u);
      if (single) SetSingleJob(port);
    }
  }
  // A printer that takes paper commands in the banner's set-up prints no
  // banners unless the job asks for them ("BNR=").
  if ((WorkAreaOf(port)->PrinterFamily & kCapPaperCommands) && ScanAreaOf(port).Attr.BannerRequest == 0) {
    GrJobInfo& info = *LayoutOf(port).JobInfo;
    if (info.Flags != 0xFFFFFFFFu && info.Flags != 0) TrcOut(port, "Banner off: printer's paper      ");
    info.Flags = 0;
  }
  if (StartJobRecordFile(port, kGrRecFile, !ContSendActive(port)) == RecFileStart::JobFailed) return false;
  // The operator learns that the job begins to print.
  if (port->Port().MsgPrtStart == 1) RecFileNotice(port, kNoticePrintStart);
  // A restart reply of an earlier conversation resends from the record file.
  const DWORD restart = port->MsgRec ? port->MsgRec->Word(SndMsgOfs::RestartPage) : 0;
  const DWORD done = port->JobCont ? port->JobCont->PrintedPage : 0;
  if (((js.Decision == Decision::RestartFromPage5 || js.Decision == Decision::Continue) && restart > done) ||
      js.Decision == Decision::RestartFromPage)
    part.ResendPending = 1;
  return true;
}

void CheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length, bool mayLend) {
  JobState& js = port->State;
  const GrJobLayout l = LayoutOf(port);
  PrtSendBlock& send = l.Data->Send;
  send.BlockSize = PrtBlockSizeOf(l.WorkArea->PrtInfo.EffBufferSize);
  if (!send.BlockBuffer) {
    if (!send.BlockBuffer.Allocate(PrtBlockBufferBytes(send.BlockSize))) {
      js.Pending |= Pending::AbortJob;
      const std::u16string label = Fmt("RWME-%X", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
      const char16_t* strings[4] = {label.c_str(), port->EventStrings[1], port->EventStrings[2], port->EventStrings[3]};
      DWORD error = 0;
      WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &error);
    }
  }
  if (!data || length == 0) return;
  AppendRecFile(port, std::as_bytes(std::span(data, length)), mayLend);
}

}  // namespace ktr::gr
