// The resend of a LAN-option job from its record file: the file is read from
// its start, the pages the printer has printed are skipped, and the rest goes
// through the same record processing as the data path.
#include <array>
#include <mutex>

#include "mon-lib/events.h"
#include "mon-lib/lanopt/lan_kind.h"
#include "mon-lib/lanopt/lan_write.h"
#include "mon-lib/recfile/recfile.h"
#include "mon-lib/trace.h"

namespace ktr::lanopt {

using namespace ktr::mon;

namespace {

constexpr std::size_t kPieceSize = 4096;

void Event1000Key(PortInfo& port, DWORD location, DWORD detail, DWORD error) {
  const std::u16string key = Fmt("%X-%X-%X", location, detail, error);
  const std::u16string job = Fmt("%08x", port.JobId);
  const char16_t* strings[4] = {key.c_str(), port.EventStrings[1] ? port.EventStrings[1] : u"",
                                port.MsgRec ? port.MsgRec->Text(SndMsg::PrinterName) : u"", job.c_str()};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &err);
}

}  // namespace

ResendResult LanResendFromFile(PortInfo& port) {
  LanJobState& j = JobOf(port);
  LanWorkRecord& w = j.Work;
  {
    std::lock_guard lock(MonitorLock());
    std::memcpy(port.State.PrinterCode, w.LastPcode.data(), kPcodeSize);
    w.ClearHeader(false, true);
    LanCopyPcodeToWork(port);
    w.SendBuffer = j.SendBuffer.data();
    w.BufferSize = kLanBufferSize;
    w.MaxRequest = LanRequestSizeOf(j.WorkArea.PrtInfo.EffBufferSize);
  }
  w.ResumePage = w.DataKind == DataKind::PassThrough ? 1 : port.State.PrintedPages + 1;
  // Every byte of the job's data so far is in the file before it is read.
  ktr::SharedFile* recorded = RecFileForReading(&port);
  if (!recorded) {
    Event1000Key(port, 1185, 0, ERROR_INVALID_HANDLE);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  ktr::SharedFile& file = *recorded;
  ULONGLONG end = 0;
  if (const DWORD e = file.Size(end); e != ERROR_SUCCESS) {
    Event1000Key(port, 1185, 0, e);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  if (const DWORD e = file.Seek(0, FILE_BEGIN); e != ERROR_SUCCESS) {
    Event1000Key(port, 1185, 0, e);
    LanSetAbort(port);
    return ResendResult::Failed;
  }
  std::array<std::uint8_t, kPieceSize> piece;
  ResendResult result = ResendResult::Done;
  for (ULONGLONG at = 0; at < end;) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(piece.size(), end - at));
    if (const DWORD e = file.Read(std::as_writable_bytes(std::span(piece.data(), want)), got); e != ERROR_SUCCESS) {
      Event1000Key(port, 1186, static_cast<DWORD>(end), e);
      LanSetAbort(port);
      result = ResendResult::Failed;
      break;
    }
    if (got == 0) break;
    at += got;
    const PieceResult r = LanSendPiece(port, std::span(piece.data(), got), true);
    if (r == PieceResult::Stop) {
      result = ResendResult::Failed;
      break;
    }
    if (r == PieceResult::Resend) {
      result = ResendResult::More;
      break;
    }
  }
  // New data go on behind what the file holds.
  if (RecFileOf(&port) == &file) file.Seek(0, FILE_END);
  return result;
}

ResendResult LanKindEngine::ResendFromRecFile(PortInfo& port) { return LanResendFromFile(port); }

bool LanResendLoop(PortInfo& port) {
  for (;;) {
    const ResendResult r = LanResendFromFile(port);
    if (r == ResendResult::More) continue;
    if (r == ResendResult::Failed) {
      LanSetAbort(port);
      return false;
    }
    return true;
  }
}

}  // namespace ktr::lanopt
