// The LAN-option port kind engine (port kind 2, "KTR/MW LanOption Port") and
// its join to the monitor library: the kind callback, the kind's part of the
// port entry and of the job block (the library's job work area, the kind's
// work record with its two 32 KiB buffers), the job workers and the page and
// job figures the library's notices and records take from the kind.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/kind.h"
#include "mon-lib/lanopt/lan_parse.h"
#include "mon-lib/monitor.h"

namespace ktr::lanopt {

using ktr::mon::PortInfo;

inline constexpr WORD kLanPortKind = 2;

// The LAN-option part of the port entry.
struct LanPortPart : ktr::mon::KindPortState {
  bool Discard = false;         // the job's data are not sent (a handshake document on a direct printer)
  bool FirstData = false;       // the job's first data are still to come
  bool PcodeCheckDue = false;
  bool PrinterError = false;    // a printer error was noted for the job
  DWORD FormatError = 0;        // 1 data format error, 2 the data ended before the resume page
  DWORD LastWas1110 = 0;
  bool RecFileFailed = false;   // the record file could not be made: no resend
  bool NoResend = false;
  DWORD ResendFlag = 0;
  DWORD TotalPages = 0;         // the job's total page figure
  bool Resending = false;       // the data processed are read back from a record file
  // The job's first data until its header is complete and the job opens.
  std::vector<std::uint8_t> HeldFirstData;
};

// The LAN-option part of the job block.
struct LanJobState : ktr::mon::KindJobState {
  ktr::mon::JobWorkArea WorkArea;
  ktr::mon::PrtSendBlock Send;
  LanWorkRecord Work;
  std::array<std::uint8_t, kLanBufferSize> SendBuffer{};
  std::array<std::uint8_t, kLanBufferSize> SecondBuffer{};
};

LanPortPart& PartOf(PortInfo& port);
LanJobState& JobOf(PortInfo& port);
LanWorkRecord& WorkOf(PortInfo& port);

// ---- page figures and job figures --------------------------------------------
void LanSetResumePage(PortInfo& port, DWORD page);
void LanCopyPcodeToWork(PortInfo& port);
inline DWORD LanGetCopyCount(PortInfo&) { return 1; }
DWORD LanGetNupCount(PortInfo& port);
DWORD LanGetTotalPages(PortInfo& port);
DWORD LanGetJobTotalPage(PortInfo& port);
bool LanHasNup(PortInfo& port);
// The n-up arithmetic of LanGetJobTotalPage: a spooler total `total` of
// pages on sheets of `nup` pages.
DWORD NupSheets(DWORD total, DWORD nup);
// The print-status record's page figure and copy number (call kind 1): p
// printed pages, n-up, total pages, copies, the current copy number, pages per
// copy, the record's flags and the message record's first and last page.
struct PsprFigure {
  DWORD Page = 0;
  DWORD CopyNo = 0;
};
PsprFigure LanPsprPageFigure(DWORD printed, DWORD nup, DWORD totalPages, DWORD copyCount, DWORD copyNo,
                             DWORD pagesPerCopy, DWORD recordFlags, DWORD firstPage, DWORD lastPage);

// ---- the job workers ------------------------------------------------------------
void LanStartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
void LanWritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written);
void LanEndDocWorker(PortInfo& port);

class LanKindEngine : public ktr::mon::KindEngine {
 public:
  WORD PortKind() const override { return kLanPortKind; }
  // The monitor's StartDocPort and EndDocPort keep the machine awake themselves.
  bool KeepAwakeRequests() const override { return false; }
  std::unique_ptr<ktr::mon::KindPortState> NewPortState() override;
  std::unique_ptr<ktr::mon::KindJobState> NewJobState() override;
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override;
  void StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo) override;
  void WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) override;
  void EndDocWorker(PortInfo& port) override;
  ktr::mon::ResendResult ResendFromRecFile(PortInfo& port) override;
  ktr::mon::RunResult RunCommand(PortInfo& port, DWORD code) override;
  void FinishJob(PortInfo& port, DWORD* resendDue) override;
  void ReleasePrinter(PortInfo& port) override;
  void RecoverAtEndDoc(PortInfo& port) override;
  // The operator's answer named an alternative printer: the session's next
  // switch step moves the job to it.
  void SetChangedAddress(PortInfo& port, const ktr::mon::SndMsgRec& record) override;
  DWORD GetJobTotalPage(PortInfo& port) override { return LanGetJobTotalPage(port); }
  void TakeRestartPages(PortInfo& port, DWORD printedPages) override { LanSetResumePage(port, printedPages + 1); }
};

LanKindEngine& TheLanKindEngine();

}  // namespace ktr::lanopt
