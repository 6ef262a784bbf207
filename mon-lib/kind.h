// The port kind engine as the monitor library sees it: one object per monitor
// deliverable (GR, J, LAN-option, local) that runs the jobs of the monitor's
// ports. The library reaches it through the kind callback InitializeOwnInfo
// stored in every port entry and through the job workers and job steps below.
// The engine keeps its per-port state in the port entry (KindPortState,
// request 1) and its per-job state in the job block (KindJobState, request
// 2); both are made by the engine and owned by the port, so they go with it.
#pragma once
#include <cstdint>
#include <memory>

#include "mon-lib/monitor.h"

namespace ktr::pspr {
struct PsprRecord;
}

namespace ktr::mon {

// Requests of the kind callback.
namespace KindRequest {
inline constexpr DWORD Install = 0;    // the kind's callback, port kind and registry operations into an entry
inline constexpr DWORD PortPart = 1;   // the kind's part of a new port entry
inline constexpr DWORD JobPart = 2;    // the kind's job structures of a new job block
inline constexpr DWORD OpenJob = 3;    // the port's job resources (job work area, job control)
inline constexpr DWORD CloseJob = 4;   // closes them
inline constexpr DWORD KeepAwake = 10; // keep the machine awake while a job runs
inline constexpr DWORD MaySleep = 20;  // let it sleep again
}  // namespace KindRequest

// Result of the reply and status state machine (conn/conn.h).
enum class RunResult;

// Result of a resend of the current job from its record file.
enum class ResendResult { Failed = 0, Done = 1, More = 2 };

// Result of the font download: an exchange or evaluation failed (SockError
// tells which; Pending bit 0x1 may be set), done (Pending bit 0x1 set when
// the job must end), a nested evaluation rebuilt the conversation, the
// operator was asked (Decision holds the answer), or the LOAD reply in the
// reply buffer is still to be evaluated.
enum class FontDownload { Failed = 0, Done = 1, Rebuilt = 2, OperatorAsked = 4, EvaluateLoadReply };

struct ConverseSteps;

class KindEngine {
 public:
  virtual ~KindEngine() = default;

  // The kind callback: the requests of KindRequest; true when done, false
  // when the request failed (after the kind's event). Any other request
  // writes event 1000 with the request number and the text
  // "InitializeOwnInfo unknown parameter " and fails.
  bool InitializeOwnInfo(PortInfo& port, DWORD request);

  // The port kind of the engine's ports (the row of kPortKindTable).
  virtual WORD PortKind() const = 0;
  // The kind answers the keep-awake requests 10 and 20 (a kind without them
  // treats them as unknown requests).
  virtual bool KeepAwakeRequests() const { return true; }
  // Request 0 puts the changed-address operations the kind's ports use into
  // the registry-operation table (all four unless the kind says otherwise).
  virtual void InstallChangedAddressOps(RegOpsTable& table);
  // Request 0 fails on a spooler the kind does not serve (the monitor is then
  // not loaded); `port` holds the spooler's bLocal.
  virtual bool ServesSpooler(const PortInfo& /*port*/) const { return true; }

  // ---- the engine's state in the port and the job --------------------------------

  // The kind's part of a port entry (request 1).
  virtual std::unique_ptr<KindPortState> NewPortState() = 0;
  // The kind's job structures (request 2); the library keeps them in the job block.
  virtual std::unique_ptr<KindJobState> NewJobState() = 0;
  // Request 3: binds the job structures to the port (its JobWorkArea) and
  // opens the port's job control. False after the kind's own event.
  virtual bool OpenJobResources(PortInfo& port) = 0;
  // Request 4: closes the job control and unbinds the job structures.
  virtual void CloseJobResources(PortInfo& port) = 0;

  // ---- the job workers (the spooler's StartDocPort, WritePort, EndDocPort) ------

  virtual void StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level,
                              BYTE* docInfo) = 0;
  virtual void WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) = 0;
  virtual void EndDocWorker(PortInfo& port) = 0;

  // ---- the job steps the library calls ---------------------------------------------
  // Each has the answer of a kind that has no such step; the first forms of
  // the steps that no kind has built yet are those answers (kind.cpp).

  // The kind's reply and status state machine (the library's PrtRunCommand
  // unless the kind has one of its own): the job control and the watch
  // thread evaluate a reply or re-open the printer session through it, with
  // the library's codes and results.
  virtual RunResult RunCommand(PortInfo& port, DWORD code);
  // Ends the current job of the conversation at the printer (an abnormal end
  // sets Pending bit 0x1); `resendDue` (may be null) becomes 1 when pages are
  // still to be resent from the record file.
  virtual void FinishJob(PortInfo& port, DWORD* resendDue);
  // Ends the printer session (CLOS, RELS); the socket stays open.
  virtual void ReleasePrinter(PortInfo& port);
  // Resends pages of the current job from its record file.
  virtual ResendResult ResendFromRecFile(PortInfo& port);
  // The recovery at a restart decision (Decision 3); may set Pending bit 0x1.
  virtual void RecoverAtEndDoc(PortInfo& port);
  // The monitor itself makes the job's copies.
  virtual bool IsMultiCopyJob(PortInfo& port);
  // The copy mode of the job (2: the monitor makes the copies; the OPEN
  // request then asks for them).
  virtual DWORD CopyMode(PortInfo& port);
  // The second copy flag with its copy count.
  virtual bool SecondCopy(PortInfo& port, DWORD* copyCount);
  // Downloads the job's TrueType fonts.
  virtual FontDownload TtfDownload(PortInfo& port);
  // The operator's reply named another printer address.
  virtual void SetChangedAddress(PortInfo& port, const SndMsgRec& record);
  // The switch of a kept conversation's current job to the alternative
  // printer (1 switched, 0 nothing changed). Without it nothing is switched.
  virtual DWORD SwitchPrinter(PortInfo& port, const char16_t* altPrinterName);
  // The move of the job to the alternative printer the operator named (true:
  // the job now goes there): the library's ChgPrtOnFault unless the kind
  // moves its ports itself.
  virtual bool ChgPrtOnFault(PortInfo& port, const char16_t* altPrinterName);
  // The page and copy figures of a print-status report of kinds 6 to 9
  // (false: nothing to fill): the library's CalcPsprPage unless the kind has
  // its own.
  virtual bool CalcPsprPage(PortInfo& port, DWORD kind, DWORD endMark, ktr::pspr::PsprRecord& record);
  // Whether the job's paper and sheet figures apply to it: the printed log
  // is written only for such a job.
  virtual bool PaperInfoApplies(PortInfo& /*port*/) { return true; }
  // The printer code of the printer the job leaves into the job state's
  // code area; true when it is to be kept for that printer.
  virtual bool KeepPrinterCode(PortInfo& port);
  // The page total of one copy of the port's current job.
  virtual DWORD GetJobTotalPage(PortInfo& port);
  // The job's pages as far as the kind's page splitter has seen its data (0
  // without one): the last page before a closing extra page.
  virtual std::int32_t SplitGetPage(PortInfo& port);

  // ---- the operator conversation's pages, handed to the kind -----------------------
  // A restart decision (Decision 3): the kind's restart page fields take the
  // page before the one to resume from.
  virtual void TakeRestartPages(PortInfo& port, DWORD printedPages);
  // The job goes on after a decision (1, 3 or 5): the kind's two page
  // counters take the conversation's pages.
  virtual void TakePageCounters(PortInfo& port);
  // Message 1100 of the poll routine: when the printed pages have passed the
  // page mark of the current copy, the kind's copy counters move on to the
  // next copy and their page marks start again.
  virtual void AdvanceCopyCounters(PortInfo& port);
  // The kind's own steps inside the operator conversations (converse.h);
  // null: the library's.
  virtual const ConverseSteps* ConverseKindSteps() const { return nullptr; }

  // ---- the kind's conversation in the job control's steps ----------------------------
  // The watch thread, the end of the queued jobs and the job delete talk to
  // the printer through these: the library's conversation unless the kind
  // has its own (jobctl.cpp).
  // Composes, sends and receives one request (false with SockError telling
  // a socket failure, 0: the request could not be composed or sent).
  virtual bool JobCtlExchange(PortInfo& port, DWORD requestType, DWORD subCode);
  // Rates the reply of a poll (1: the printer is idle and well).
  virtual int JobCtlDecodeReply(PortInfo& port, DWORD requestType);
  // The connection's operations (PRT_SOCK_CONNECT, PRT_SOCK_CLOSE).
  virtual bool JobCtlSocketTransfer(PortInfo& port, DWORD operation);
  // Event 1000 for a request that could not be composed or sent.
  virtual void JobCtlRequestEvent(PortInfo& port);
  // A queued job has been ended in the spooler, its printed log written;
  // `newest`: it was the newest queued job. Called before the port moves on.
  virtual void QueuedJobEnded(PortInfo& /*port*/, bool /*newest*/) {}
  // ClosePort of a kept conversation with a current job, before the
  // connection is opened anew: the kind's end of the queued jobs before the
  // newest (nothing unless the kind has one).
  virtual void EndQueuedBeforeClose(PortInfo& /*port*/) {}

  // ---- a kind whose printer is a device of its own, not a TCP peer -------------------
  // Such a kind answers every exchange of the library (PrtSendRecv,
  // PrtSendRequest, the conversations' polls) from its device when the
  // request is sent: the reply lies in the reply buffer (ConnInfo::RecvLength
  // its length) when the answer is true, and is there to be received at once.
  virtual bool ExchangesWithDevice() const { return false; }
  virtual bool DeviceSendRecv(PortInfo& port, DWORD requestType, DWORD subCode);

  // ---- the exchanging conversation's polls (PrtMsgConverseXfer) -----------------------
  // While the message of a printer error is up the conversation polls the
  // printer with ICTL `SubCode`, at most every `SpacingMs` (0: in each pass
  // of the wait, the first POLL going out as the wait begins; a spaced kind
  // sends its first one once the spacing has passed). By default the POLL
  // of the normal wait, in each pass.
  struct ConversePoll {
    DWORD SubCode;
    DWORD SpacingMs;
  };
  virtual ConversePoll ConversePollOf(PortInfo& port);
  // The judgement of a POLL's reply in PrtDecodeReply's numbering: 0 the
  // job cannot go on, 1 to 3 the printer is in order again, 4 nothing
  // changed, 5 nothing changed while the printer drops the job's data; a
  // kind's 6 also ends the wait as a recovery. By default PrtDecodeReply.
  virtual int JudgeConversePoll(PortInfo& port);
};

// The kind engine of this monitor (set once by the deliverable when it is
// loaded; it lives as long as the process).
void SetKindEngine(KindEngine& engine);
// The changed-address operations of this monitor's kind into the table (all
// four without an engine).
void FillKindChangedAddressSlots(RegOpsTable& table);
KindEngine* Engine();

// The port's engine (the monitor's when the port has none installed).
KindEngine& EngineOf(PortInfo& port);

}  // namespace ktr::mon
