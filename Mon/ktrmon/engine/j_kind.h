// The J port kind engine's join to the monitor library: the kind callback,
// the J part of the port entry and of the job block, and the job workers.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/j_conv.h"
#include "engine/j_files.h"
#include "engine/j_parse.h"
#include "engine/req/cg_preload.h"
#include "engine/req/req_session.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"

namespace ktr::j {

using ktr::mon::PortInfo;

// The J part of the port entry.
struct JPortPart : ktr::mon::KindPortState {
  // The port's copy of the parser's form block mark (the conversation loops
  // set it); cleared at a start of document that does not continue a session.
  std::uint32_t KeptFormMark = 0;
  // The port's paper code as read from the recovery store, kept across the
  // jobs of a continuous-send session.
  std::array<std::uint8_t, kPaperRecordSize> KeptPaper{};
  // The newest queued job when the job started.
  ktr::mon::ContJobEntry* KeptEntry = nullptr;
};

inline constexpr std::size_t kHeadBufferSize = 8192;
inline constexpr std::size_t kCgPreloadStateSize = 640;
inline constexpr std::size_t kParseAuxSize = 1024;

// The port's print-status record of the job.
struct JPsprRec {
  std::uint32_t Kind = 0;
  char16_t LocalHost[256] = {};
  char16_t UserName[64] = {};
  char16_t DocumentName[256] = {};
  std::uint32_t JobId = 0;
  std::uint32_t Closing = 0;
};

// What a start of document keeps of the reset work area while the job
// control may run another job's steps on the port.
struct JobStateSave {
  JParseState Parse;
  JParseBuffers Buffers;
};

// The J part of the job block: the library's job work area (the reply and
// status record, the request and reply buffers) and the J fields behind it,
// the two parser states with their buffers, the save area, the pattern
// preload state and the print-status record.
struct JJobState : ktr::mon::KindJobState {
  ktr::mon::JobWorkArea WorkArea;
  // The parser state in use: the first one, or the record file's while data
  // are sent again from it.
  JParseState* CurrentParse = nullptr;
  std::array<std::uint8_t, kHeadBufferSize> HeadBuffer{};
  std::uint32_t HeadBytes = 0;
  JParseState* RecordParse = nullptr;
  std::uint8_t ResendState = 0;  // 0 none, 1 a resend point marked, 2 resending from the record file
  std::uint32_t ResendFirstPage = 0;
  std::uint32_t ResendLastPage = 0;
  std::uint64_t ResendOffset = 0;
  std::uint64_t RecordBytes = 0;

  JParseState Parse;
  JParseBuffers ParseBuffers;
  std::array<std::uint8_t, kParseAuxSize> ParseAux{};
  JobStateSave Save;
  JParseState RecordParseState;
  JParseBuffers RecordBuffers;
  std::array<std::uint8_t, kCgPreloadStateSize> CgPreloadState{};
  // The preload ran for the job (once, before its first data).
  bool CgPreloadDone = false;
  JPsprRec Pspr;
  // The write-size log and the dump of the job's data.
  SendControl Send;
  // The polling conversation asks that the next ICTL reply move no pages.
  std::uint8_t SkipIctlCount = 0;
  // The printer-information block of the last ASGN reply as it came.
  std::array<std::byte, ktr::protocol::NP_PRTINFO_SIZE> PrinterInfoBytes{};
  // The printer's request lists and the LOAD output that answers them.
  RequestContext DataContext;
  RequestContext CgContext;
  // The sessions with the resource service of the two contexts, and the
  // row buffer of the character-pattern one.
  req::ReqSession CgSession;
  req::ReqSession ResourceSession;
  std::vector<std::uint8_t> CgRowBuf = std::vector<std::uint8_t>(req::kRowBufSize);
  // The preload's reading of the definition file for this job; the first
  // byte of CgPreloadState is its request flag (CgLoadPending).
  req::CgPreloadState CgPreload;
  // The page of the last block sent (0 none yet).
  std::uint32_t LastSentPage = 0;
  // The data of the WritePort call at hand (for the dump of a failing stream).
  std::span<const std::uint8_t> CallData;
  // 1 once the job's data could not be parsed.
  std::uint32_t ParseErrorWord = 0;
  // The end-of-job message due: 2 a resend could not be completed.
  std::uint32_t EndMsgKind = 0;
  // A paper change message restarted the job.
  std::uint32_t FormMsgRestart = 0;
};

JPortPart& Part(PortInfo* port);
JJobState& JobOf(PortInfo* port);

// The monitor-wide shared items (1 to 7), null for any other index.
void* GetMonShareItem(PortInfo* port, std::uint32_t index);

// Saves the current parser state with its buffers, or puts it back.
void JSaveJobState(PortInfo* port, bool save);

// The job workers.
void JStartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
void JWritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written);
void JEndDocWorker(PortInfo* port);

class JKindEngine : public ktr::mon::KindEngine {
 public:
  WORD PortKind() const override { return 1; }
  bool KeepAwakeRequests() const override { return false; }
  std::unique_ptr<ktr::mon::KindPortState> NewPortState() override;
  std::unique_ptr<ktr::mon::KindJobState> NewJobState() override;
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override;
  void StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo) override;
  void WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) override;
  void EndDocWorker(PortInfo& port) override;
  void SetChangedAddress(PortInfo& port, const ktr::mon::SndMsgRec& record) override;
  void FinishJob(PortInfo& port, DWORD* resendDue) override;
  void ReleasePrinter(PortInfo& port) override;
  ktr::mon::ResendResult ResendFromRecFile(PortInfo& port) override;
  void RecoverAtEndDoc(PortInfo& port) override;
  // The job control's steps talk to the printer through the J conversation.
  bool JobCtlExchange(PortInfo& port, DWORD requestType, DWORD subCode) override;
  ktr::mon::RunResult RunCommand(PortInfo& port, DWORD code) override;
  int JobCtlDecodeReply(PortInfo& port, DWORD requestType) override;
  bool JobCtlSocketTransfer(PortInfo& port, DWORD operation) override;
  void JobCtlRequestEvent(PortInfo& port) override;
  void QueuedJobEnded(PortInfo& port, bool newest) override;
  void EndQueuedBeforeClose(PortInfo& port) override;
  // Printer switching (j_switch.cpp) and the page figures (j_figures.cpp).
  bool ChgPrtOnFault(PortInfo& port, const char16_t* altPrinterName) override;
  DWORD SwitchPrinter(PortInfo& port, const char16_t* altPrinterName) override;
  bool CalcPsprPage(PortInfo& port, DWORD kind, DWORD endMark, ktr::pspr::PsprRecord& record) override;
  bool PaperInfoApplies(PortInfo& port) override;
  // The J steps inside the library's conversations (j_run.cpp).
  const ktr::mon::ConverseSteps* ConverseKindSteps() const override { return &JConverseSteps(); }
  int JudgeConversePoll(PortInfo& port) override { return static_cast<int>(JPrtDecodeReply(&port, 5)); }
};

// The engine of the J monitor (one for the process).
JKindEngine& TheJKindEngine();

}  // namespace ktr::j
