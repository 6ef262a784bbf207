// The port monitor's in-process records: the monitor context, the port entry
// with its settings, connection and job state, the job block, and the table of
// registry operations. Fields carry the names the rest of the monitor uses.
// Port entries and job blocks are zero-filled allocations of plain records, so
// every field is zero (or empty) when they are made.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "mon-lib/jobstate_bits.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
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
  char16_t* FormChk;  // its own buffer of kFormChkChars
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
};
inline constexpr std::size_t kFormChkChars = 1040;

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

struct Settings {
  PortSetting* Port;
  CommonSetting* Common;
  ExtraSetting* Extra;
};

// ---- connection and job state ----------------------------------------------

struct ConnInfo {
  std::intptr_t Socket;
  const std::uint8_t* SendData;  // the request to send
  DWORD SendLength;
  std::uint8_t* RecvBuffer;      // where the reply goes (the port's reply buffer)
  DWORD RecvLength;              // bytes of the last reply held in RecvBuffer
  DWORD SockError;
  DWORD RecvTimeout;
  DWORD AltNamePending;
  DWORD LocalAddress;
};

struct JobState {
  DWORD SessionFlags;
  DWORD Pending;
  DWORD Decision;
  DWORD Switched;
  DWORD PrintedPages;
  DWORD PrintedPage;
  DWORD AllJobPage;
  DWORD RetryCount3000;
  DWORD RetryCount3020;
  DWORD LastShown3000;
  DWORD LastShown3020;
  DWORD Shown3000;
  DWORD Shown3020;
  DWORD RetryMsgNo;
  std::byte PrinterCode[65];  // the printer code area
  DWORD RecFileFlags;  // 0x1: the record file was given up for lack of disk space
  DWORD PageRestart1110;  // a restart from a page was chosen for warning 1110
};
inline constexpr std::size_t kPrinterCodeSize = 65;

// The port's job control: the watch thread's state and request, the events
// through which the conversation is handed to it and taken back, the locks
// (Section guards Status and ReqStatus only; SectionTrc is the port's trace
// lock) and the watch thread. Its objects exist only while the port keeps
// its conversation between jobs (PrtRelsDelayTime not 0).
struct ContJobEntry;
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

struct JobContBase {
  std::unique_ptr<ktr::Semaphore> JobCountSem;
  DWORD JobMax = 0;
  DWORD FirstJobId = 0;  // the job that opened the current conversation
  DWORD PrintedPage = 0;
  DWORD AllJobPage = 0;
  ContJobEntry* Head = nullptr;
  ContJobEntry* Cur = nullptr;
  ContJobEntry* Last = nullptr;
};

// ---- the job block ---------------------------------------------------------

// The job's printer target (first in the job block).
struct ConnSnapshot {
  char16_t TargetAddress[256];
  DWORD TargetLogicalPrint;
  char16_t AltPrinterName[256];
  DWORD TargetPortNumber;
  DWORD TargetResetTime;
  DWORD TargetAddrKind;
  char16_t PeerAddress[64];
};

// The sender message record (shared with the sender programs; its one
// definition is in sndmsg_record.h). The offsets keep their names here.
using SndMsgRec = ktr::sndmsg::SndMsgRec;
inline constexpr std::size_t kSndMsgRecSize = ktr::sndmsg::kRecordSize;
namespace SndMsg {
using namespace ktr::sndmsg::Ofs;
inline constexpr DWORD DetailSizeValue = ktr::sndmsg::kDetailSizeValue;
}  // namespace SndMsg

inline constexpr std::size_t kLoadParamSize = 128;  // 8 load-parameter entries (msgtext.h)
struct LoadParamArea {
  alignas(8) std::byte Bytes[kLoadParamSize];
};

// The library's job-information area.
struct LibWorkArea {
  DWORD ReportFlags;  // once-per-job event marks (0x2: recovery store reported)
  DWORD JobId;
  DWORD TotalPages;
};

inline constexpr std::size_t kKindDataBuffers = 65536;

struct JobBlock {
  ConnSnapshot Target;
  SndMsgRec MsgRec;
  LoadParamArea LoadParam;
  LibWorkArea LibWork;
  // the kind's job work area follows
  std::byte* KindArea() { return reinterpret_cast<std::byte*>(this + 1); }
};

// ---- the port entry ----------------------------------------------------------

using InitializeOwnInfoFn = int (*)(PortInfo* port, DWORD request);

struct RegOpsTable;

struct NoticeStateRecord {
  DWORD NoticeFlags;
  DWORD LastNoticeTick;
  DWORD PsprFlags;
};

struct PortInfo {
  DWORD Signature;  // 0x00004F50
  DWORD Size;
  PortInfo* Next;
  char16_t* PortName;
  DWORD EngineWord;
  DWORD OpenFlags;
  ktr::SharedFile* TraceFile;  // the trace file kept open between the job markers, or null
  ktr::CriticalSection* TraceLock;
  DWORD ResendPage;
  char16_t* PrinterName;
  HANDLE PrinterHandle;
  DWORD JobId;
  void* PrinterInfo;
  HANDLE RecFile;
  ConnInfo* Conn;
  JobState* State;
  Settings* Settings_;
  JobBlock* Job;
  SndMsgRec* MsgRec;
  LibWorkArea* LibWork;
  void* PageList;
  const char16_t* EventStrings[4];
  char16_t CodeText[16];
  char16_t JobIdText[10];
  ThreadControl* Thread;
  JobContBase* JobCont;
  const RegOpsTable* RegOps;
  LocalMonInfo* MonInfo;
  InitializeOwnInfoFn InitializeOwnInfo;
  void* CountArea;
  LoadParamArea* LoadParam;
  void* PageArea;
  std::byte* ErrInfo;
  DWORD CopyCount;
  DWORD CopyNo;
  DWORD OsKind;
  WORD PortKind;
  BOOL IsLocal;
  DWORD LastExchangeTick;
  DWORD DmgrState;
  void* DmgrBuffer;
  void* JobWorkArea;
  NoticeStateRecord NoticeState;

  PortSetting& Port() const { return *Settings_->Port; }
  CommonSetting& Common() const { return *Settings_->Common; }
  ExtraSetting& Extra() const { return *Settings_->Extra; }
  // The kind engine's part, right behind the library's fields.
  std::byte* KindPart() { return reinterpret_cast<std::byte*>(this) + KindPartOffset(); }
  static constexpr std::size_t KindPartOffset() { return (sizeof(PortInfo) + 15) & ~std::size_t{15}; }
};
inline constexpr DWORD kPortSignature = 0x00004F50;

// The port kind engine's entry points that the library calls directly.
struct KindEngine {
  InitializeOwnInfoFn InitializeOwnInfo;
  void (*StartDocWorker)(PortInfo* port, const char16_t* printerName, DWORD jobId, DWORD level,
                         BYTE* docInfo);
  void (*WritePortWorker)(PortInfo* port, const BYTE* buffer, DWORD count, DWORD* written);
  void (*EndDocWorker)(PortInfo* port);
  // The end of a job at the printer (ICTL TERM; an abnormal end sets Pending
  // bit 0x1) and the end of the printer session (CLOS, RELS); either may be
  // missing, and the job control then skips it.
  void (*FinishJob)(PortInfo* port, DWORD* result);
  void (*ReleasePrinter)(PortInfo* port);
  // The resend of the current job from its record file (0 failed, 1 done,
  // 2 more to resend) and the recovery at a restart decision.
  int (*ResendFromRecFile)(PortInfo* port);
  void (*RecoverAtEndDoc)(PortInfo* port);
};

// ---- the monitor context ---------------------------------------------------

struct MonShareInfo {
  void* MsgList;
  void* PadList;
  void* ExtList;
  void* PsprLib;
  void* PsprSvcCom;
  DWORD PsprBound;
  UUID UniqueId;
  char16_t UniqueIdText[40];
  void* ErrMaps;  // the two error-map tables (msgtext/errmap.h)
};

struct LocalMonInfo {
  DWORD Signature;  // 0x004D4C49
  MONITORINIT* MonitorInit;
  PortInfo* PortList;
  void* XcvList;
  MonShareInfo* Share;
  MonShareInfo ShareInfo;
};
inline constexpr DWORD kMonSignature = 0x004D4C49;

// ---- registry operations -----------------------------------------------------

using REGKEY = HANDLE;
struct RegOpsTable {
  LONG (*RegCreateKeyOp)(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth);
  LONG (*RegOpenKeyOp)(PortInfo* p, char16_t* path, DWORD, DWORD, REGKEY* key, DWORD* depth);
  LONG (*RegEnumKeyOp)(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars,
                       void* lastWrite);
  LONG (*RegEnumValueOp)(PortInfo* p, REGKEY key, DWORD index, char16_t* name, DWORD* nameChars,
                         DWORD* type, BYTE* data, DWORD* dataBytes);
  REGKEY (*RegCreateKeyGet)(PortInfo* p, char16_t* path, DWORD* depth);
  DWORD (*RegCloseKeyOp)(PortInfo* p, REGKEY key, DWORD* error);
  DWORD (*RegSetValueOp)(PortInfo* p, REGKEY key, const char16_t* name, const char16_t* text,
                         DWORD number, DWORD textBytes, DWORD* error);
  DWORD (*RegDeleteKeyOp)(PortInfo* p, REGKEY key, const char16_t* subkey, DWORD* error);
  DWORD (*RegValueExistsOp)(PortInfo* p, REGKEY key, const char16_t* name);
  PortInfo* (*FindPortEntry)(PortInfo* p, const char16_t* name);
  DWORD (*ReadChangedAddress)(PortInfo* p);
  DWORD (*WriteChangedAddress)(PortInfo* p, PortInfo* target);
  DWORD (*DeleteChangedAddress)(PortInfo* p, DWORD deleteSwitch);
  DWORD (*ExistChangedAddress)(PortInfo* p);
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
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace ktr::mon
