// The port monitor's in-process records: the monitor context, the port entry
// with its settings, connection and job state, the job block, and the table of
// registry operations. Fields carry the names the rest of the monitor uses.
// Each is an ordinary object that owns its parts: a port entry owns its
// settings, its job block, its job control and its kind engine's part, and
// everything it holds goes with it. Every field starts as zero (or empty).
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/jobstate_bits.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "mon-lib/spool_printer.h"
#include "platform/base/fileshare.h"
#include "platform/base/types.h"
#include "platform/base/uuid.h"
#include "platform/spooler/winspool.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

namespace ktr::mon {

struct PortInfo;
struct LocalMonInfo;

// ---- fixed texts -----------------------------------------------------------

inline constexpr char16_t kEventSourceName[] = u"KTR Print Monitor";
inline constexpr char16_t kMonitorsPath[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
inline constexpr char16_t kUnknown[] = u"unknown";
inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004\\KTRMON";
inline constexpr char16_t kComponentKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004";
inline constexpr char16_t kInstallKey[] = u"SOFTWARE\\Halvern\\Install\\Quillstream/NX";
inline constexpr char16_t kEventSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KTR Print Monitor";

// Signatures of the port entry ("PO") and of the monitor context ("ILM").
inline constexpr DWORD kPortSignature = 0x00004F50;
inline constexpr DWORD kMonSignature = 0x004D4C49;

// Event identifiers.
inline constexpr DWORD kEvent300 = 0xC004012C;
inline constexpr DWORD kEvent301 = 0xC004012D;
inline constexpr DWORD kEvent302 = 0xC004012E;
inline constexpr DWORD kEvent600 = 0xC0060258;
inline constexpr DWORD kEvent1000 = 0xC00603E8;
inline constexpr DWORD kEvent1001 = 0xC00603E9;
inline constexpr DWORD kEvent1002 = 0xC00603EA;
inline constexpr DWORD kEvent1003 = 0xC00603EB;
inline constexpr DWORD kEvent2000 = 0xC00607D0;

// Port kind names (the monitor's registry key name and its EnumPorts names).
inline constexpr std::array<std::u16string_view, 5> kPortKindTable = {
    u"KTR Network GRPort", u"KTR Network Port", u"KTR/MW LanOption Port", u"KTR/MW Local Port",
    u"KTR/MW Network ESCPPort"};
std::u16string_view MonitorName(WORD portKind);

// ---- settings --------------------------------------------------------------

inline constexpr std::size_t kFormChkChars = 1040;

struct PortSetting {
  char16_t IPAddress[256];
  DWORD LogicalPrint;
  DWORD FormCode;
  DWORD TrcOn;
  char16_t TrcFile[260];
  DWORD TrcSize;
  DWORD NomLogOn;
  char16_t NomLogFile[256];
  DWORD NomLogSize;
  char16_t MsgAddress[260];
  char16_t MsgAddress2[260];
  DWORD MsgCtl;
  DWORD MsgPrtEnd;
  DWORD MsgPrtStart;
  char16_t ChgPrtName[8][256];
  DWORD Msgkind;
  char16_t FormChk[kFormChkChars];  // the comma-separated paper forms of the form check
  DWORD ChgPrtValid;
  DWORD MsgButton;
  DWORD MsgPrtResp;
  DWORD ExAutoRetry;
  DWORD ExAutoRetryMsgDisp;
  DWORD ExAutoRetryHIDE3010;
  DWORD ExAutoRetryTimeOut;
  DWORD ExAutoRetry3000;
  DWORD ExAutoRetry3000MsgDisp;
  DWORD ExAutoRetry3000Interval;
  DWORD ExAutoRetry3000Times;
  DWORD ExAutoRetry3020;
  DWORD ExAutoRetry3020MsgDisp;
  DWORD ExAutoRetry3020Interval;
  DWORD ExAutoRetry3020Times;
  DWORD MsgLogOn;
  DWORD MsgLogSize;
  DWORD JobLogOn;
  DWORD JobLogSize;
  DWORD MsgJobHoldToDel;
  DWORD NoRecoveryErr;
  DWORD PrtRelsDelayTime;
  DWORD ContSendJobMax;
  DWORD DelaySupportPrt;
  DWORD FinishPrtRecovery;
  char16_t MsgFilePath[260];
  DWORD NoResendCtrlData;
  DWORD IPAddressKind;
  DWORD PrtRelsDelayTimeConf;
  DWORD PrivateFunc;
  DWORD ExAutoRetryMsgDispInterval;
  DWORD ExAutoRetry3000MsgDispInterval;
  DWORD ExAutoRetry3020MsgDispInterval;
  DWORD MsgContents;
  DWORD MsgAction;
  DWORD PsprStatus;
  DWORD PsprPupInterval;
  DWORD PsprLogSize;
  DWORD PpnPrintingHold;
  DWORD BannerPrint;
  DWORD BannerFont;
  DWORD BannerChSize;
  DWORD BannerCPI;
  DWORD BannerLPI;
  DWORD BannerPriority;
  DWORD ExAutoRetryPurge;
  DWORD JobAttribute;
  DWORD BannerPaperSetting;
  char16_t BannerPaperSize[8];
  DWORD BannerPaperOrientation;
  DWORD BannerPaperFeed;
  DWORD PaperOutRecovery;
  DWORD Banner2UP;
  DWORD Banner2UPReserved;
  DWORD SoftNupCount;
  DWORD HardNupCount;
  DWORD RecFileAttribute;
  DWORD R22XXPrtPaperWidth;  // J kind: the printer's paper width in tenths of an inch, 0 not set
};

struct CommonSetting {
  DWORD PortNumber;
  char16_t SpoolDir[256];
  DWORD ResetTime;
  DWORD LogOn;
  char16_t LogDir[256];
  DWORD LogSize;
  DWORD AutoContinueON;
  DWORD AutoContinueTime;
  DWORD KTRimlibUseKTRreq;
  DWORD MsgJobCnt;
  DWORD MsgDisp1200;
  DWORD PpnJobNormalEnd;
  char16_t ClusterServerName[260];
  DWORD ExAutoRetryMsgDispInterval;
  DWORD ExAutoRetry3000MsgDispInterval;
  DWORD ExAutoRetry3020MsgDispInterval;
  DWORD MsgContents;
  DWORD MsgAction;
  DWORD RespMsgSkip;
  DWORD MsgPrtNameEmphasis;
};

// PortKeyOverrides bits: which Common values the port key replaced.
namespace Override {
inline constexpr DWORD PortNumber = 0x01;
inline constexpr DWORD ResetTime = 0x10;
}  // namespace Override

struct ExtraSetting {
  DWORD PortKeyOverrides;
  std::byte ErrInfo[1024];
};


// ---- connection and job state ----------------------------------------------

struct ConnInfo {
  std::intptr_t Socket = 0;
  // The open socket once more, for a break-off from another thread (ClosePort
  // shutting down the connection of a watch thread stuck in an exchange):
  // set at the connect and cleared before the close, both under BreakLock,
  // which the break-off holds too, so that it never meets a number the
  // system has given to another file since.
  ktr::CriticalSection BreakLock;
  std::intptr_t BreakSocket = 0;
  const std::uint8_t* SendData = nullptr;  // the request to send (in the job work area)
  DWORD SendLength = 0;
  std::uint8_t* RecvBuffer = nullptr;      // where the reply goes (the job work area's reply buffer)
  DWORD RecvLength = 0;                    // bytes of the last reply held in RecvBuffer
  // Bytes the printer sent behind the last reply (the start of the next one),
  // received with it when a reply is taken in one call.
  std::vector<std::uint8_t> RecvAhead;
  DWORD SockError = 0;
  DWORD RecvTimeout = 0;
  DWORD ArmedRecvTimeout = 0;  // ms the socket's own receive time-out is set to (0: not set)
  DWORD AltNamePending = 0;
  DWORD LocalAddress = 0;
};

inline constexpr std::size_t kPrinterCodeSize = 65;

struct JobState {
  DWORD SessionFlags = 0;
  DWORD Pending = 0;
  DWORD Decision = 0;
  DWORD Switched = 0;
  DWORD PrintedPages = 0;
  DWORD PrintedPage = 0;
  DWORD AllJobPage = 0;
  DWORD RetryCount3000 = 0;
  DWORD RetryCount3020 = 0;
  DWORD LastShown3000 = 0;
  DWORD LastShown3020 = 0;
  DWORD Shown3000 = 0;
  DWORD Shown3020 = 0;
  DWORD RetryMsgNo = 0;
  std::byte PrinterCode[kPrinterCodeSize] = {};  // the printer code area
  DWORD RecFileFlags = 0;     // 0x1: the record file was given up for lack of disk space
  DWORD PageRestart1110 = 0;  // a restart from a page was chosen for warning 1110
  DWORD LastShownXfer = 0;    // tick when the exchanging loop's message was last answered with continue
  DWORD PrevSheetCount = 0;   // the printer's sheet counter (item 0x1031) at the last AddPrintedPage
  // Requests that start the printer's print data afresh (OPEN, ICTL INIT):
  // what was sent before one of them is no longer in the printer's data.
  DWORD PrintDataStarts = 0;
};

// The port's job control: the watch thread's state and request, the events
// through which the conversation is handed to it and taken back, the locks
// (Section guards Status and ReqStatus only; SectionTrc is the port's trace
// lock) and the watch thread. Its objects exist only while the port keeps
// its conversation between jobs (PrtRelsDelayTime not 0).
struct ThreadControl {
  std::unique_ptr<ktr::Event> EditEvent;  // "Edit": the watch thread took a request, or ended
  std::unique_ptr<ktr::Event> WtchEvent;  // "Wtch": a request was posted
  ktr::CriticalSection Section;
  ktr::CriticalSection SectionTrc;
  std::atomic<DWORD> Status{0};     // watch state; bit 31: a change to it is pending
  std::atomic<DWORD> ReqStatus{0};  // REQ_IDLE 1, REQ_WATCH 2, REQ_EXIT 3
  std::unique_ptr<ktr::Thread> ThreadHandle;
  DWORD ThreadId = 0;
  DWORD StallTick = 0;
  BOOL SectionReady = FALSE;
  BOOL SectionTrcReady = FALSE;
};

// ---- the job's areas ---------------------------------------------------------

// The job's page area: Flags 0x1 the job begins with an extra page (front
// banner), 0x2 it ends with one, 0x20000000 and 0x40000000 the first and the
// last extra page went to the printer, 0x80000000 that last extra page has
// been counted; CountedPages the pages counted for the job. The kind engine
// sets the extra pages from the job's banner choice; the page counting reads
// them and sets the counted bit.
struct PageAreaRecord {
  std::uint32_t Flags = 0;
  std::int32_t CountedPages = 0;
};
// Bits of PageAreaRecord::Flags for the extra pages.
namespace PageAreaFlags {
inline constexpr std::uint32_t FrontBanner = 0x1;
inline constexpr std::uint32_t EndBanner = 0x2;
inline constexpr std::uint32_t FrontBannerSent = 0x20000000u;
inline constexpr std::uint32_t EndBannerSent = 0x40000000u;
inline constexpr std::uint32_t EndBannerCounted = 0x80000000u;
}  // namespace PageAreaFlags

// The job's count area: Flags (protocol::NP_COUNTAREA_SHEETS once the
// printer reported its sheets), ExtraPages counted beside the job's pages,
// the job's paper and copy figures and the printed-log figures. The printed
// log's record is made from it (periphery/printed_log.h).
struct CountAreaRecord {
  std::uint32_t Flags = 0;
  std::int32_t ExtraPages = 0;
  // The job's figures (PageFigures, periphery/acct.h), filled by SetJobPaperInfo.
  DWORD Sides = 0;
  DWORD PageFactor = 0;
  DWORD PagesPerSide = 0;
  DWORD JobCopies = 0;
  DWORD PageCopies = 0;
  DWORD PaperIndex = 0;   // 0 A3, 1 A4, 2 A5, 3 B4, 4 B5, 5 letter, 6 continuous paper, 7 legal, 8 other
  DWORD PaperWidth = 0;   // continuous paper: tenths of an inch (0 unknown)
  DWORD PaperLength = 0;
  DWORD CopyExtraPages = 0;
  DWORD PrintedFloor = 0;  // lowest values LogPrintedPages and LogSheets take
  DWORD SheetFloor = 0;
  // The printed log's texts and figures.
  char16_t PrtClt[256] = {};
  char16_t HostName[256] = {};
  char16_t UserName[64] = {};
  DWORD JobId = 0;
  char16_t DocumentName[256] = {};
  DWORD AttrMark = 0;  // the job attributes give the soft n-up value with their second mark 1
  DWORD LogTotalPages = 0;
  DWORD LogPrintedPages = 0;
  DWORD LogSheets = 0;
  DWORD BothSides = 0;
  DWORD Nup2 = 0;
  DWORD Nup4 = 0;
  std::array<DWORD, 9> ByPaper{};  // by PaperIndex
};

// A group of the job's pages as the page counting and the accounting book
// them: one per job at its start, a further one behind it whenever the job
// goes on under other printer figures. Pages and ExtraPages are the page
// counting's (GroupPages, GroupExtraPages).
struct PageGroup {
  std::int32_t Pages = 0;
  std::int32_t ExtraPages = 0;
  char16_t GroupCode1[34] = {};  // the printer code in effect for the group
  char16_t GroupCode2[34] = {};
  char16_t GroupLetter = 0;      // 'F', or 'B' as the kind engine sets it
  DWORD GroupCopies = 0;
  ULONGLONG GroupBytes = 0;      // print data sent
  DWORD GroupSheets = 0;
  DWORD GroupImages = 0;
  DWORD GroupNup = 0;            // pages per sheet side
  DWORD PaperWidth = 0;          // tenths of an inch, 0 unknown
  DWORD PaperLength = 0;
  DWORD GroupCopyExtra = 0;      // pages the group adds once per copy
  std::unique_ptr<PageGroup> Next;
};

// The library's job-information area: the job's accounting data.
struct LibWorkArea {
  char16_t AcctUser[22] = {};
  char16_t AcctStartTime[64] = {};
  char16_t AcctPrinter[262] = {};
  char16_t AcctClient[262] = {};
  char16_t AcctDocument[262] = {};
  char16_t JobLetter = 0;  // the job's outcome letter
  DWORD ReportFlags = 0;  // once-per-job event marks (0x2: recovery store reported)
  DWORD JobId = 0;        // the spooler's job id (0: not set)
  DWORD TotalPages = 0;   // the job's total pages
  PageGroup PageGroups;   // the job's first page group
  DWORD AcctLogKind = 0;  // 0 the job accounting log, 1 the port's message accounting log
};

// The port kind engine's texts for an operator message (the items "X" of a
// message section). Entries with Owned 1 are the message's own and are
// cleared once the message text is built.
struct LoadParamEntry {
  std::uint8_t Kind = 0;  // 1 in use, 0 empty
  std::int8_t Number = 0;
  std::uint8_t Owned = 0;
  std::string Text;
};
inline constexpr std::size_t kLoadParamCount = 8;
struct LoadParamArea {
  std::array<LoadParamEntry, kLoadParamCount> Entries;
};

// A printer's level-2 information as the spooler gave it: the record and
// the texts it points to, in one buffer that this object owns.
class PrinterInfoBlock {
 public:
  PrinterInfoBlock() = default;
  // Takes a buffer that GetPrinterW filled at level 2 (ignored when too short).
  explicit PrinterInfoBlock(std::vector<BYTE> bytes);
  // A copy of a record whose texts live elsewhere (they must outlive the block).
  static PrinterInfoBlock Of(const PRINTER_INFO_2W& info);
  const PRINTER_INFO_2W* get() const;
  explicit operator bool() const { return get() != nullptr; }
  void reset() { bytes_.clear(); }

 private:
  std::vector<BYTE> bytes_;
};

// The sender message record (shared with the sender programs; its one
// definition is in sndmsg_record.h). The offsets keep their names here.
using SndMsgRec = ktr::sndmsg::SndMsgRec;
inline constexpr std::size_t kSndMsgRecSize = ktr::sndmsg::kRecordSize;
namespace SndMsg {
using namespace ktr::sndmsg::Ofs;
inline constexpr DWORD DetailSizeValue = ktr::sndmsg::kDetailSizeValue;
}  // namespace SndMsg
// A sender message record laid out as a port's own: its DetailPtr refers to
// its detail block, whose DetailSize is 664.
void InitSndMsgRec(SndMsgRec& rec);

// The job's status-notice and print-status state (the port's own, and a
// copy in each job slot of a kept conversation).
struct NoticeStateRecord {
  DWORD NoticeFlags = 0;     // 0x1 the notice runs, 0x10 its receiver takes charge of the job
  DWORD LastNoticeTick = 0;  // tick of the last printing or warning notice
  DWORD NoticeKey = 0;       // the notice handle's words
  DWORD NoticeFromPage = 0;
  DWORD NoticeToPage = 0;    // 0xFFFFFFFF: to the end of the job
  DWORD PrtPapers = 0;       // printed paper count of the job
  DWORD PsprId = 0;          // the print-status service's job identifier
  DWORD PsprTick = 0;        // tick of its last timed update
  DWORD PsprFlags = 0;       // 0x1 the print-status service is active for the job
};

// ---- continuous sending --------------------------------------------------------

// ContJobEntry::Flags.
namespace ContJobFlags {
inline constexpr DWORD InProgress = 0x1;      // between StartDocPort and EndDocPort
inline constexpr DWORD DataComplete = 0x2;    // EndDocPort done
inline constexpr DWORD AddrChanged = 0x4;     // new printer address, ChgPrtValid 1
inline constexpr DWORD AddrChangedOther = 0x8;
inline constexpr DWORD EndedHeld = 0x10;
inline constexpr DWORD EndedDeleted = 0x20;
inline constexpr DWORD SpoolPaused = 0x40;
inline constexpr DWORD SpoolDeleting = 0x80;
inline constexpr DWORD SpoolRestartResend = 0x100;
inline constexpr DWORD KeepPrinted = 0x200;
inline constexpr DWORD CopiesPaged = 0x400;
inline constexpr DWORD SpoolRestart = 0x800;
inline constexpr DWORD FinishRegardless = 0x1000;
// The resend over the queue passed the job over: none of its pages go to
// the printer in the conversation opened anew.
inline constexpr DWORD PassedOver = 0x2000;
}  // namespace ContJobFlags

inline constexpr std::size_t kSlotPrinterNameChars = 260;

// One job slot of a kept conversation: the job's own copies of the per-job
// areas while the job is queued. The slots are built at OpenPort, owned by
// the port's JobContBase and used as a ring from its Head.
// The part of a queued job's slot that a port kind engine keeps (made by
// the engine; it goes with the slot).
struct KindEntryState {
  virtual ~KindEntryState() = default;
};

struct ContJobEntry {
  ContJobEntry() { InitSndMsgRec(MsgRec); }
  ContJobEntry* Next = nullptr;  // the next slot of the chain (none for the last)
  DWORD JobId = 0;
  DWORD Copies = 0;
  DWORD JobPages = 0;
  DWORD ResumePage = 0;
  DWORD Flags = 0;
  char16_t PrinterName[kSlotPrinterNameChars] = {};
  char16_t RecFileName[260] = {};
  NoticeStateRecord NoticeState;
  SndMsgRec MsgRec{};  // the job's sender message record
  LibWorkArea LibWork;
  DWORD DmgrState = 0;
  // The job's document-manager context while its record is open: each
  // queued job keeps its own until it is ended.
  std::vector<std::byte> DmgrBuffer;
  DWORD CopyState = 0;
  DWORD Emulation = 0;  // the job's emulation from its header (2: page-split data)
  DWORD JobAttr1 = 0;
  DWORD JobAttr2 = 0;
  PrinterInfoBlock PrinterInfo;
  PageAreaRecord PageArea;
  CountAreaRecord CountArea;
  // The job's record file opened for a resend; shared with a resend in
  // progress, which goes on reading it when the job is finished meanwhile.
  std::shared_ptr<ktr::SharedFile> ResendFile;
  std::unique_ptr<KindEntryState> KindEntry;
};

// The port's continuous-sending queue and its job slots.
struct JobContBase {
  std::unique_ptr<ktr::Semaphore> JobCountSem;
  DWORD JobMax = 0;
  DWORD FirstJobId = 0;  // the job that opened the current conversation
  DWORD PrintedPage = 0;
  DWORD AllJobPage = 0;
  ContJobEntry* Head = nullptr;
  ContJobEntry* Cur = nullptr;
  ContJobEntry* Last = nullptr;
  // The JobMax slots in chain order (Head is the first).
  std::vector<std::unique_ptr<ContJobEntry>> Slots;
};

// ---- the job block ---------------------------------------------------------

// The job's printer target (first in the job block).
struct ConnSnapshot {
  char16_t TargetAddress[256] = {};
  DWORD TargetLogicalPrint = 0;
  char16_t AltPrinterName[256] = {};
  DWORD TargetPortNumber = 0;
  DWORD TargetResetTime = 0;
  DWORD TargetAddrKind = 0;
  char16_t PeerAddress[64] = {};
};

// The part of the job block that a port kind engine keeps (its job work area,
// buffers and job records); made by the engine's kind callback, request 2.
struct KindJobState {
  virtual ~KindJobState() = default;
};

// The port's job block: everything a port holds while the spooler has it
// open, from OpenPort to ClosePort.
struct JobBlock {
  JobBlock() { InitSndMsgRec(MsgRec); }
  JobBlock(const JobBlock&) = delete;
  JobBlock& operator=(const JobBlock&) = delete;
  ConnSnapshot Target;
  SndMsgRec MsgRec{};  // the port's own sender message record
  LoadParamArea LoadParam;
  LibWorkArea LibWork;
  PageAreaRecord PageArea;    // the port's own page area
  CountAreaRecord CountArea;  // the port's own count area
  std::unique_ptr<KindJobState> Kind;
};

// ---- the port entry ----------------------------------------------------------

struct RegOpsTable;
class KindEngine;
struct JobWorkArea;  // conn/conn.h



// The part of the port entry that a port kind engine keeps; made by the
// engine's kind callback, request 1. Every kind's part begins with the
// printer-code copy that the changed-address reader fills.
inline constexpr std::size_t kPcodeCopySize = 72;
struct KindPortState {
  virtual ~KindPortState() = default;
  std::byte PcodeCopy[kPcodeCopySize] = {};
};

// The record file of the port's current job (the job's data kept for a
// resend), opened by the kind engine. It is closed when the object goes and
// then deleted, as a file opened delete-on-close, unless the port keeps its
// conversation between jobs.
struct RecFileKind;
struct RecordFile {
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ktr::SharedFile File;
  std::u16string Name;  // the Windows path
  std::filesystem::path Path;
  bool DeleteOnClose = true;
  // Job data not yet written: small pieces are gathered into large writes.
  std::vector<std::byte> Held;
  // What writes the gathered data behind the job's thread (the kind engine's;
  // stopped before the file closes).
  struct Writer {
    virtual ~Writer() = default;
  };
  std::unique_ptr<Writer> Behind;
  // The kind the file was made for (recfile/recfile.h), for the writer's reports.
  const RecFileKind* Kind = nullptr;
};

// The settings blocks of a port.
struct Settings {
  PortSetting Port{};
  CommonSetting Common{};
  ExtraSetting Extra{};
};

// The port entry, and the port handle the spooler holds. It owns everything
// that lives as long as the port; the job block exists while the port is open.
struct PortInfo {
  PortInfo() = default;
  explicit PortInfo(std::u16string_view name) : PortName(name) {}
  ~PortInfo();
  PortInfo(const PortInfo&) = delete;
  PortInfo& operator=(const PortInfo&) = delete;

  DWORD Signature = kPortSignature;
  std::u16string PortName;
  DWORD OpenFlags = 0;
  std::unique_ptr<ktr::SharedFile> TraceFile;  // the trace file kept open between the job markers
  ktr::CriticalSection* TraceLock = nullptr;  // the job control's SectionTrc while it exists
  DWORD ResendPage = 0;
  std::optional<std::u16string> PrinterName;  // the current job's printer
  SpoolPrinter PrinterHandle;  // the current job's printer, opened by the job start
  DWORD JobId = 0;
  PrinterInfoBlock PrinterInfo;  // the job printer's level-2 information
  std::unique_ptr<RecordFile> RecFile;
  ConnInfo Conn;
  JobState State;
  Settings Settings_;
  std::unique_ptr<JobBlock> Job;
  // The current job's areas: the job block's own, or a queued job's slot
  // while continuous sending works in it.
  SndMsgRec* MsgRec = nullptr;
  LibWorkArea* LibWork = nullptr;
  PageGroup* PageList = nullptr;
  const char16_t* EventStrings[4] = {};
  char16_t CodeText[16] = {};
  char16_t JobIdText[10] = {};
  std::unique_ptr<ThreadControl> Thread;
  std::unique_ptr<JobContBase> JobCont;
  const RegOpsTable* RegOps = nullptr;
  LocalMonInfo* MonInfo = nullptr;
  KindEngine* Engine = nullptr;  // the port kind engine, whose kind callback InitializeOwnInfo serves the port
  std::unique_ptr<KindPortState> KindPart;
  CountAreaRecord* CountArea = nullptr;
  LoadParamArea* LoadParam = nullptr;
  PageAreaRecord* PageArea = nullptr;
  DWORD CopyCount = 0;
  DWORD CopyNo = 0;
  DWORD OsKind = 0;
  WORD PortKind = 0;
  BOOL IsLocal = FALSE;
  DWORD LastExchangeTick = 0;
  DWORD DmgrState = 0;
  // The status word of the port's job as last read from the spooler, and the
  // spooler's change stamp it was read at (JobChangeStamp; 0: none read).
  struct {
    std::uint64_t Stamp = 0;
    DWORD JobId = 0;
    DWORD Status = 0;
  } SpoolStatus;
  std::vector<std::byte> DmgrBuffer;  // the document manager's context while the job's record is open
  struct JobWorkArea* JobWorkArea = nullptr;  // the kind's job work area, in the job's kind state
  NoticeStateRecord NoticeState;
  // The operator messages the port's conversations were last asked for,
  // oldest first (kMessagesAskedKept at most).
  std::deque<DWORD> MessagesAsked;

  // The kind callback of the port's engine (requests in kind.h).
  bool InitializeOwnInfo(DWORD request);

  PortSetting& Port() { return Settings_.Port; }
  const PortSetting& Port() const { return Settings_.Port; }
  CommonSetting& Common() { return Settings_.Common; }
  const CommonSetting& Common() const { return Settings_.Common; }
  ExtraSetting& Extra() { return Settings_.Extra; }
  std::byte* ErrInfo() { return Settings_.Extra.ErrInfo; }
  // The printer name of the current job, or null.
  const char16_t* PrinterNameText() const { return PrinterName ? PrinterName->c_str() : nullptr; }
};
inline constexpr std::size_t kMessagesAskedKept = 64;

// ---- the monitor context ---------------------------------------------------

struct MsgTextLists;  // msgtext/msgtext.h
struct ErrMaps;       // msgtext/errmap.h
struct PsprBinding;   // periphery/pspr.h

// What the ports of a monitor share: the operator message texts and error
// maps (loaded with the first port, released with the last) and the
// monitor's unique id.
struct MonShareInfo {
  MonShareInfo();
  ~MonShareInfo();
  MonShareInfo(const MonShareInfo&) = delete;
  MonShareInfo& operator=(const MonShareInfo&) = delete;
  std::unique_ptr<MsgTextLists> MsgList;  // with the pad and extension lists
  UUID UniqueId{};
  char16_t UniqueIdText[40] = {};
  std::unique_ptr<ErrMaps> ErrMapTables;  // the two error-map tables
  std::shared_ptr<PsprBinding> Pspr;      // the print-status service library, bound at the start
  // 1 while one port of the monitor preloads character patterns (J kind;
  // read and written under the monitor lock).
  std::uint8_t CgPreloadBusy = 0;
  const void* CgPreloadOwner = nullptr;  // the port that set CgPreloadBusy (it alone clears it)
};

// The monitor's ports in the order they were set up; a port is found by its
// name compared without regard to case. Guarded by the monitor lock.
class PortList {
 public:
  using Entries = std::vector<std::unique_ptr<PortInfo>>;
  PortInfo* Find(std::u16string_view name) const;
  PortInfo* Append(std::unique_ptr<PortInfo> port);
  // Takes the entry out of the list (null when none has the name).
  std::unique_ptr<PortInfo> Remove(std::u16string_view name);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  PortInfo* front() const { return entries_.empty() ? nullptr : entries_.front().get(); }
  void clear();

  class iterator {
   public:
    explicit iterator(Entries::const_iterator it) : it_(it) {}
    PortInfo& operator*() const { return **it_; }
    PortInfo* operator->() const { return it_->get(); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }

   private:
    Entries::const_iterator it_;
  };
  iterator begin() const { return iterator(entries_.begin()); }
  iterator end() const { return iterator(entries_.end()); }

 private:
  Entries entries_;
};

// The Xcv handle: one per XcvOpenPort, listed in the monitor's XcvList.
struct XcvPortInfo {
  DWORD Signature = 0x00005843;
  std::u16string ObjectName;
  DWORD GrantedAccess = 0;
  LocalMonInfo* MonInfo = nullptr;
  DWORD BusyRetry = 0;
};
inline constexpr DWORD kXcvSignature = 0x00005843;

// The monitor context: the handle the spooler passes to EnumPorts, OpenPort,
// XcvOpenPort and Shutdown.
struct LocalMonInfo {
  LocalMonInfo();
  ~LocalMonInfo();
  LocalMonInfo(const LocalMonInfo&) = delete;
  LocalMonInfo& operator=(const LocalMonInfo&) = delete;
  DWORD Signature = kMonSignature;
  MONITORINIT* MonitorInit = nullptr;
  mon::PortList PortList;
  std::vector<std::unique_ptr<XcvPortInfo>> XcvList;  // guarded by the Xcv lock
  MonShareInfo ShareInfo;
};

// ---- registry operations -----------------------------------------------------

using REGKEY = HANDLE;
// The registry operations of the monitor's ports, through the spooler's
// registry functions: each answers 0 or the registry error, the existence
// check and the changed-address operations (chgaddr.h) yes or no.
struct RegOpsTable {
  LONG (*RegCreateKeyOp)(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth);
  LONG (*RegOpenKeyOp)(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth);
  LONG (*RegEnumKeyOp)(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars,
                       void* lastWrite);
  LONG (*RegEnumValueOp)(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars,
                         DWORD* type, BYTE* data, DWORD* dataBytes);
  // No key (null) on failure, the registry error then written over *depth.
  REGKEY (*RegCreateKeyGet)(PortInfo* p, char16_t* path, DWORD* depth);
  LONG (*RegCloseKeyOp)(PortInfo* p, REGKEY key);
  // A text (number 0) as REG_SZ of textBytes + 2 bytes, else the number as REG_DWORD.
  LONG (*RegSetValueOp)(PortInfo* p, REGKEY key, const char16_t* name, const char16_t* text,
                        DWORD number, DWORD textBytes);
  LONG (*RegDeleteKeyOp)(PortInfo* p, REGKEY key, const char16_t* subkey);
  bool (*RegValueExistsOp)(PortInfo* p, REGKEY key, const char16_t* name);
  PortInfo* (*FindPortEntry)(PortInfo* p, const char16_t* name);
  bool (*ReadChangedAddress)(PortInfo* p);
  bool (*WriteChangedAddress)(PortInfo* p, PortInfo* target);
  bool (*DeleteChangedAddress)(PortInfo* p, bool deleteFile);
  bool (*ExistChangedAddress)(PortInfo* p);
  LONG (*RegQueryValueOp)(PortInfo* p, REGKEY key, const char16_t* name, DWORD* type, BYTE* data,
                          DWORD* dataBytes);
  void* Reserved;
};

// The monitor's one table; slots 10 to 13 are filled at run time.
RegOpsTable& RegOps();
void FillChangedAddressSlots(RegOpsTable& table);

// Returns the text of `path` holding its last `*depth` components; the depth
// is consumed (0 afterwards). The path is cut and restored in place.
char16_t* CutRegPath(char16_t* path, DWORD* depth);

// The full path of a key below the monitor's key: the monitors key, the
// monitor name and `below` ("\\Common", "\\Port", "\\Port\\<name>").
std::u16string MonitorKeyPath(WORD portKind, std::u16string_view below);

// ---- locks --------------------------------------------------------------------

ktr::CriticalSection& MonitorLock();
ktr::CriticalSection& XcvLock();
// Outcome of the creation of each lock at attach (0 created, else the error).
DWORD MonitorLockError();
DWORD XcvLockError();
// Attach and detach of the library (the locks); run once per process by the
// monitor deliverable. Tests give the creation results to see the monitor's
// answer to a failed creation.
void LibraryAttach(DWORD monitorLockError = 0, DWORD xcvLockError = 0);

// ---- helpers -------------------------------------------------------------------

// Bounded copy of a UTF-16 text into a fixed field of `capacity` units (always
// terminated).
void CopyText(char16_t* dest, std::size_t capacity, std::u16string_view text);
std::u16string_view TextOf(const char16_t* text, std::size_t capacity = 0x7FFFFFFF);
inline std::u16string_view TextOf(const std::u16string& text, std::size_t capacity = 0x7FFFFFFF) {
  return TextOf(text.c_str(), capacity < text.size() ? capacity : text.size());
}
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace ktr::mon
