// The J kind's record file: the job's data exactly as WritePort received
// them, through the library's record file writer, and the preparation of a
// job at its first data (printer session, saved paper, kept conversation,
// the file, the parser's reset).
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/j_conv.h"
#include "engine/j_files.h"
#include "engine/j_kind.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/recovery.h"

namespace ktr::j {

using namespace ktr::mon;

namespace {

// The module byte of this kind's file events; location 5 the record file,
// then the sub-kind (2 the creation, 1 a write) and the step.
constexpr BYTE kFileModule = 0x31;
std::array<std::byte, 8> JEventHead(BYTE subKind, BYTE step) { return LocationHeader(kFileModule, 5, subKind, step); }

// The record file holds the job's data, as the dump does: the monitor's alone.
// A file that cannot be made lets a kept conversation finish its queued jobs
// and tries again whatever stopped it, and a full disk whose figures cannot
// be read is told with zero figures.
constexpr RecFileKind kJRecFile{
    .EventHead = JEventHead, .OwnerOnly = true, .DischargeAfterAnyFailure = true, .ZeroFiguresWhenUnknown = true};

// The printer's saved paper from the recovery store into the parser and the
// port's kept paper.
void TakeSavedPaper(PortInfo* port) {
  std::lock_guard lock(MonitorLock());
  const std::u16string folder(TextOf(port->Common().SpoolDir, 256));
  const std::u16string key(TextOf(port->Job->Target.TargetAddress, 256));
  if (!ReadRecoveryIni(port, folder.c_str(), key.c_str())) return;
  std::array<std::uint8_t, kPaperRecordSize> code{};
  std::memcpy(code.data(), port->State.PrinterCode, kPaperRecordSize);
  JJobState& j = JobOf(port);
  SetParserPaper(j.CurrentParse ? *j.CurrentParse : j.Parse, code);
  Part(port).KeptPaper = code;
}

// Whether a kept conversation can go on with this printer (its capability
// word and the port's DelaySupportPrt); when not, the port sends single jobs.
void CheckKeptConversation(PortInfo* port) {
  if (!ContSendActive(port)) return;
  const DWORD caps = JobOf(port).WorkArea.PrinterFamily;
  const DWORD support = port->Port().DelaySupportPrt;
  const bool single = ((caps & 0x20000000u) && !(support & 0x3)) || ((caps & 0x40000000u) && !(support & 0xC)) ||
                      ((caps & 0x100000u) && !(support & 0x30)) || !(caps & (0x10000000u | 0x100000u));
  if (single) SetSingleJob(port);
}

// The parser starts the job afresh: the printer's paper, the block size the
// printer takes, the page the job resumes at and whether the resend point is
// sought.
void ResetJobParser(PortInfo* port) {
  JJobState& j = JobOf(port);
  JParseState& s = j.Parse;
  ResetParseState(s, j.ParseBuffers);
  std::memcpy(s.WantedPaper.data(), port->State.PrinterCode, kPaperRecordSize);
  std::memcpy(s.LoadedPaper.data(), port->State.PrinterCode, kPaperRecordSize);
  s.NoResendCtrlData = port->Port().NoResendCtrlData;
  s.StagingCap = kParseBufferSize;
  s.BlockCap = PrtBlockSizeOf(j.WorkArea.PrtInfo.EffBufferSize);
  if (ContSendActive(port) && port->JobCont && port->JobCont->Cur)
    s.RestartPage = std::max<DWORD>(port->JobCont->Cur->ResumePage, 1);
  else
    s.RestartPage = port->State.PrintedPages + 1;
  const bool seek = (port->Port().PrivateFunc & 0x10000u) && s.RestartPage > 1;
  j.ResendState = seek ? 1 : 0;
  s.ResendMode = seek ? 1 : 0;
  j.CurrentParse = &s;
}

}  // namespace

bool JPrepareRecFile(PortInfo* port, const BYTE* data, DWORD length) {
  JobState& js = port->State;
  if (!(js.SessionFlags & SessionFlags::Connected)) {
    if (!JPrtSocketTransfer(port, PRT_SOCK_CONNECT)) {
      js.Pending |= Pending::AbortJob | Pending::ConnectionBroken;
      return false;
    }
    if (JPrtRunCommand(port, kJRunReassign) == 0) {
      js.Pending |= Pending::AbortJob;
      return false;
    }
  }
  TakeSavedPaper(port);
  CheckKeptConversation(port);
  if (StartJobRecordFile(port, kJRecFile, !ContSendActive(port)) == RecFileStart::JobFailed) return false;
  if (port->Port().MsgPrtStart == 1) RecFileNotice(port, kNoticePrintStart);
  ResetJobParser(port);
  JCheckRecFileDisk(port, data, length);
  return true;
}

void JCheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length) {
  if (!data || length == 0) return;
  AppendRecFile(port, std::as_bytes(std::span(data, length)));
}

}  // namespace ktr::j
