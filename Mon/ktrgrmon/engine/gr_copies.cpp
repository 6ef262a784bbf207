#include "engine/gr_copies.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "engine/gr_block.h"
#include "engine/gr_end.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/jobctl/spooljob.h"
#include "mon-lib/periphery/notice.h"
#include "mon-lib/trace.h"
#include "platform/base/fileshare.h"

namespace ktr::gr {

using namespace ktr::mon;

bool MakesCopiesFromRecFile(PortInfo* port) {
  const GrPortPart& part = Part(port);
  return part.CopyFlag == 1 && part.CopyCount > 1;
}

void SendRecFileCopies(PortInfo* port, DWORD* resendDue) {
  if (!port || !port->Job || !port->KindPart) return;
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  if (!MakesCopiesFromRecFile(port) || (js.Pending & Pending::AbortJob)) return;
  const bool delay = ContSendActive(port);
  // The file holds every byte of the job before a copy is read from it (a
  // failed write gives it up, and the copies cannot be made).
  FlushRecFile(port);
  ktr::SharedFile* file = RecFileOf(port);
  if (!file || !file->IsOpen()) {
    // The copies cannot be made: the job fails, visibly.
    if (delay) EndAllContJobs(port);
    RaiseRecordMessage(port, 6012);
    js.Pending |= Pending::AbortJob;
    return;
  }
  ULONGLONG size = 0;
  if (DWORD e = file->Size(size)) {
    RecordFileEvent(port, 0x501, 0xFFFFFFFF, e);
    js.Pending |= Pending::AbortJob;
    return;
  }
  // The first copy is out: the pages it brought are the pages of each copy,
  // and a restart page within a later copy counts from that copy's start.
  if (port->CopyNo == 0 && js.PrintedPages > 0) {
    port->CopyNo = 1;
    if (port->MsgRec) port->MsgRec->SetWord(SndMsgOfs::AllPage, js.PrintedPages);
  }
  const GrJobLayout layout = LayoutOf(port);
  const DWORD blockSize = std::min<DWORD>(PrtBlockSizeOf(WorkAreaOf(port)->PrtInfo.EffBufferSize),
                                          static_cast<DWORD>(kDataBufferSize));
  const std::span<std::byte> copyBuf(layout.MoveBuf, blockSize);
  for (DWORD copy = 1; copy < part.CopyCount; ++copy) {
    if (js.Pending & Pending::AbortJob) return;
    const DWORD snapshot = port->CopyNo;
    TrcOut(port, "Copy from the record file %04d    ", 0, TrcKind::Format, copy + 1);
    for (std::uint64_t at = 0; at < size;) {
      std::fill(copyBuf.begin(), copyBuf.end(), std::byte{0});
      if (DWORD e = file->Seek(static_cast<LONGLONG>(at), FILE_BEGIN)) {
        RecordFileEvent(port, 0x502, 0, e);
        js.Pending |= Pending::AbortJob;
        return;
      }
      DWORD read = 0;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, size - at));
      if (DWORD e = file->Read(copyBuf.first(want), read)) {
        RecordFileEvent(port, 0x503, 0, e);
        js.Pending |= Pending::AbortJob;
        return;
      }
      if (read == 0) break;
      const RunResult run = SendRecordBlock(port, reinterpret_cast<const std::uint8_t*>(copyBuf.data()), read);
      if (run == RunResult::Stop) {
        js.Pending |= Pending::AbortJob;
        return;
      }
      at += read;
      if (run == RunResult::Rebuilt) {
        // The printer asked for its pages again: the resend sends the rest
        // of this copy from the restart page within it.
        if (!ResendLoop(port)) return;
        break;
      }
    }
    // Later data of the job are appended behind the recorded ones.
    file->Seek(0, FILE_END);
    if (delay) continue;
    FinishJob(port, resendDue);
    if (js.Pending & Pending::AbortJob) return;
    // A job deleted or paused in the spooler gets no further copy.
    SpoolerCheckAfterEnd(port, false);
    if (js.Pending & Pending::AbortJob) return;
    if (port->CopyNo == snapshot) ++port->CopyNo;
  }
}

}  // namespace ktr::gr
