// The GR port kind engine's join to the monitor library: the kind callback,
// the GR part of the port entry and of the job block, and the job workers.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/conn/conn.h"
#include "mon-lib/jobctl/restart_state.h"
#include "mon-lib/kind.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/monitor.h"
#include "ntcom/src/ktrgrcat/scan_types.h"

namespace ktr::grcat {
struct SplitState;  // ntcom/src/ktrgrcat/splitter.h
}

namespace ktr::gr {

using ktr::mon::PortInfo;

struct ResendSearch;  // gr_resend.h
struct GrJobInfo;

// The GR part of the port entry (the kind's per-port state; its printer-code
// copy PcodeCopy is the base's).
struct GrPortPart : ktr::mon::KindPortState {
  GrPortPart();
  ~GrPortPart() override;
  std::byte SavedPrinterCode[63] = {};
  DWORD JobStartFlag = 0;
  // fields of the job-attribute header and the engine's job state
  DWORD SendFlush = 0;
  DWORD ResendPending = 0;
  DWORD FormChecked = 0;
  char16_t PaperCode[33] = {};
  BYTE PaperCodeStatus = 0;
  DWORD AddrChanged = 0;
  // The send buffer itself is the block buffer of the send block (DataCtl).
  DWORD SendLen = 0;
  DWORD SendHasData = 0;
  DWORD SendPos = 0;
  DWORD SkipPaperSave = 0;
  int OutNesting = 0;
  std::byte CarryBuf[16] = {};
  WORD CarryLen = 0;
  WORD HeldLen = 0;
  DWORD InFormFlush = 0;
  DWORD MemLeft = 0;
  DWORD BytesTaken = 0;  // bytes of job data the WritePort worker took in this job
  DWORD MpyFlag = 0;     // the job-attribute header asks the monitor to make the copies
  DWORD CopyFlag = 0;    // the header's copy count (CPY=) was given ...
  DWORD CopyCount = 0;   // ... and is this: the monitor sends the further copies itself
  DWORD Emulation = 0;   // the job's emulation (2: page-split mode)
  // The job's paper form from its header (FormFlag 1: FORM= was given) and
  // the form the job's pages need (the paper record's current code).
  DWORD FormFlag = 0;
  char16_t FormName[36] = {};
  char16_t JobPaperCode[33] = {};
  // The job data scanner's areas (made at the first data of an open port,
  // released when the port closes).
  std::unique_ptr<ktr::grcat::GrScanArea> Scan;
  // The job's data are complete (its EndDocPort has begun): a restart page
  // beyond them is not waited for.
  DWORD DataComplete = 0;
  // The job held here last (paused in the spooler) and the pages the printer
  // had printed of it: when the spooler runs it again (the operator's
  // resume), it goes on from the page after them.
  DWORD HeldJobId = 0;
  DWORD HeldPages = 0;
  // While the resend over the queue works on an earlier queued job: that
  // job's records (its slot's GrJobInfo), which LayoutOf gives in place of
  // the job block's, and its slot.
  GrJobInfo* EntryJobInfo = nullptr;
  ktr::mon::ContJobEntry* EntryOfJobInfo = nullptr;
  // Where the job's restart and resend paths stand (restart_state.h).
  ktr::mon::RestartMachine Restart;
  // The search of a restart page that lies beyond the data recorded so far.
  std::unique_ptr<ResendSearch> Resend;
  // The page count of the job's data while the port keeps its conversation:
  // the scanner and the bytes of a token not yet whole.
  std::unique_ptr<ktr::grcat::GrScanArea> PageCount;
  std::string PageCarry;
  // The page splitter of a page-split job's data path (made at its first
  // data, made anew when the job is read again from its record file, gone at
  // its end): every byte the job sends passes it, so it knows the job's
  // frames and current page (the end banner follows only a job that has a
  // page), and a restart page still ahead is sought on from where it stands.
  std::unique_ptr<ktr::grcat::SplitState> Split;
  // The second splitter, which counts the page blocks of the data as they
  // reach the record file (continuous sending's page totals).
  std::unique_ptr<ktr::grcat::SplitState> SplitEsc;
  // Whether the data path still seeks the restart page (SendFlush 1 in
  // page-split mode; the page is DataCtl's page limit), and the bytes it has
  // fed the splitter since it was made (a text block at 0 is the job's own
  // header).
  DWORD SplitSeeking = 0;  // 1: the page-split resend left the page to be sought in the data to come
  std::uint64_t SplitFed = 0;
  // Bytes the data path read back from the record file in this job.
  std::uint64_t RecordBytesRead = 0;
  // The frames kept before a restart page on their way to the printer.
  struct KeptFrames {
    // Of the current pass over the job's data (the splitter made anew):
    // the bytes handed on so far; a frame cut at the last hand-over, its
    // bytes still to come, whether its recovery commands are still walked,
    // the data bytes the walk passes over before its next sequence, and a
    // sequence cut at the hand-over's end, withheld until it is whole.
    std::uint64_t Produced = 0;
    std::uint64_t FrameLeft = 0;
    bool Walk = false;
    std::uint64_t Skip = 0;
    std::vector<std::uint8_t> Held;
    // The bytes of them that the printer's print data already hold, while
    // the print data (JobState::PrintDataStarts) and the job are the same.
    std::uint64_t Sent = 0;
    DWORD SentStarts = 0;
    DWORD SentJob = 0;
    std::vector<std::uint8_t> Work;  // the hand-over being made ready
  } Kept;
};

inline constexpr std::size_t kDataBufferSize = 32768;
inline constexpr std::size_t kFontListSize = 200;

// The data control record: the library's send block (the data of the next
// WRT request are its PrintData and PrintLength; its block buffer is the
// engine's send buffer of 2 x BlockSize + 16 bytes), then the engine's own
// fields: the two data buffers of the job block and the page limit: the page
// a restart from a page seeks (0 none), set by the resend that reads the
// job's data towards it, and read by the data path while the page is still
// to come in the job's further data. JobWorkArea::SendBlock points at Send.
struct DataCtl {
  ktr::mon::PrtSendBlock Send;
  std::byte* InBuf = nullptr;
  std::byte* MoveBuf = nullptr;
  DWORD InBufSize = 0;
  DWORD PageLimit = 0;
};

struct GrJobInfo {
  DWORD Flags;
  char16_t UserName[44];
  char16_t MachineName[260];
  char16_t DocumentName[260];
  char16_t PrinterName[260];
  SYSTEMTIME Submitted;
  SYSTEMTIME PrintStart;
  DWORD JobId;
  DWORD RestartPage;
  DWORD BannerPages[2];
  // The banner pages' figures (engine/gr_banner.h): the page geometry in
  // tenths of an inch ("PAW=" and "FFL=", or the banner's defaults), the
  // columns and rows the front banner computed, where the job's data begin
  // in the send buffer, and the feed selection of the job's data.
  DWORD PrintWidth;
  DWORD FormLength;
  DWORD BannerColumns;
  DWORD BannerRows;
  DWORD DataOffset;
  char FeedChar;
};

// The GR records a queued job keeps in its slot of the kept conversation
// once its data are complete (the port's job block goes on to the next
// job): its banner identity and choice, by which the resend over the queue
// prints the job's own end banner behind its pages.
struct GrEntryState : ktr::mon::KindEntryState {
  GrJobInfo JobInfo{};
};
// The job's records go with its queued slot.
void KeepJobInfoWithEntry(PortInfo* port, ktr::mon::ContJobEntry& entry);

struct PsprRecord {
  DWORD Kind;
  char16_t LocalHost[256];
  char16_t UserName[64];
  DWORD JobId;
  char16_t DocumentName[256];
  DWORD TotalPages;
};

// The GR part of the job block (the kind's per-job state, request 2): the
// library's job work area (PortInfo::JobWorkArea points at it), the data
// control record with the send block, the two data buffers InBuf and
// MoveBuf, the raw font list, the job's identity and the print-status record.
struct GrJobState : ktr::mon::KindJobState {
  ktr::mon::JobWorkArea WorkArea;
  DataCtl Data;
  std::array<std::byte, kDataBufferSize> InBuf{};
  std::array<std::byte, kDataBufferSize> MoveBuf{};
  std::array<std::byte, kFontListSize> FontList{};
  GrJobInfo JobInfo{};
  PsprRecord Pspr{};
};

// The job's GR records, as the engine's routines reach them.
struct GrJobLayout {
  ktr::mon::JobWorkArea* WorkArea;
  DataCtl* Data;
  std::byte* InBuf;
  std::byte* MoveBuf;
  std::byte* FontList;
  GrJobInfo* JobInfo;
  PsprRecord* Pspr;
};
GrJobLayout LayoutOf(PortInfo* port);

GrPortPart& Part(PortInfo* port);

// Moves the job's restart machine (restart_state.h).
void MoveRestart(PortInfo* port, ktr::mon::RestartState to);
// The state the restart machine settles in once a resend is over: the page
// still sought, a reprinted page whose print file is to end, or printing.
ktr::mon::RestartState StateAfterResend(PortInfo* port);

void StartDocWorker(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo);
void WritePortWorker(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written);
// A client machine name as the banners and the accounting show it: without
// its two leading backslashes, "unknown" when empty.
std::u16string StripMachineName(std::u16string_view machine);
void EndDocWorker(PortInfo* port);

// Closes the printer session of the job: CLOS when a document is open, RELS
// when the printer is assigned, neither after a lost connection. Failures go
// into JobState::Pending; the socket stays open (the caller closes it).
void ReleasePrinter(PortInfo* port);
// Continuous sending ends at this job: the jobs queued before it are ended
// (their pages printed and the jobs ended in the spooler), the printer is
// released and the connection closed, and the watch state is SINGLE until
// the job's end, so that the release delay is no longer in force for it:
// its next send opens a session of its own, on which its pages count from 0.
void LeaveKeptConversation(PortInfo* port);

// Services the library calls back into the engine.
void SetChangedAddress(PortInfo* port, const ktr::mon::SndMsgRec* record);
bool IsMultiCopyJob(PortInfo* port);
using ktr::mon::GetJobTotalPage;
// Printer switching (gr_switch.cpp): the code of the printer the job leaves
// (true: to be kept for it); the kept conversation's switch to the
// alternative printer (1 switched, 0 nothing changed); the way back to the
// port's own printer.
bool KeepPrinterCode(PortInfo* port);
DWORD SwitchPrinter(PortInfo* port, const char16_t* altPrinterName);
void RestorePrinter(PortInfo* port);

// The GR port kind engine: the kind callback's parts, the job workers and
// the job steps the library calls.
class GrKindEngine : public ktr::mon::KindEngine {
 public:
  WORD PortKind() const override { return 0; }
  std::unique_ptr<ktr::mon::KindPortState> NewPortState() override;
  std::unique_ptr<ktr::mon::KindJobState> NewJobState() override;
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override;
  void StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level,
                      BYTE* docInfo) override;
  void WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) override;
  void EndDocWorker(PortInfo& port) override;
  void FinishJob(PortInfo& port, DWORD* resendDue) override;
  void ReleasePrinter(PortInfo& port) override;
  ktr::mon::ResendResult ResendFromRecFile(PortInfo& port) override;
  void RecoverAtEndDoc(PortInfo& port) override;
  bool IsMultiCopyJob(PortInfo& port) override;
  DWORD CopyMode(PortInfo& port) override;
  bool SecondCopy(PortInfo& port, DWORD* copyCount) override;
  void SetChangedAddress(PortInfo& port, const ktr::mon::SndMsgRec& record) override;
  DWORD SwitchPrinter(PortInfo& port, const char16_t* altPrinterName) override;
  bool KeepPrinterCode(PortInfo& port) override;
  std::int32_t SplitGetPage(PortInfo& port) override;
  ktr::mon::FontDownload TtfDownload(PortInfo& port) override;
};

// The engine of the GR monitor (one for the process).
GrKindEngine& TheGrKindEngine();

}  // namespace ktr::gr
