// The local port kind engine (port kind 3, "KTR/MW Local Port", the monitor
// mwlocalm): printers on LPT1 to LPT3 reached through an outside device
// library chosen by the printer driver's name. The engine keeps the printer
// command protocol conversation of the network kinds; every request becomes
// a call of the device library and every reply is made here from the
// device's status block, so that the library's parsers, conversations,
// record files and accounting serve this kind unchanged.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/kind.h"
#include "mon-lib/monitor.h"
#include "outside/lptdev/lptdev.h"
#include "platform/base/module.h"

namespace ktr::local {

using ktr::mon::PortInfo;

inline constexpr WORD kLocalPortKind = 3;
inline constexpr char16_t kLocalMonitorName[] = u"KTR/MW Local Port";

// ---- the device library binding ------------------------------------------------

// One row of the library choice by the printer driver's name: a driver whose
// name is at least MinLength long and begins with Prefix (compared with
// case, Compared characters) uses Library with the entry set EntrySet. The
// last row has no prefix: the library of every other driver.
struct DevLibRow {
  std::u16string_view Prefix;
  std::size_t MinLength;
  std::size_t Compared;
  std::u16string_view Library;
  int EntrySet;
};
inline constexpr std::array<DevLibRow, 3> DevLibTable = {{
    {u"HALVERN MW-836E", 15, 15, u"MW836ECC.DLL", 1},
    {u"QLTESCP (MW-", 12, 12, u"RB2WWSC.DLL", 0},
    {u"", 0, 0, u"RB2WMWC.DLL", 0},
}};
// The row for a driver name.
const DevLibRow& ChooseDevLib(std::u16string_view driverName);

// The model name a printer of the MW-836E's library has (16 bytes, blank padded).
inline constexpr char kModel836E[] = "MW-836E         ";
static_assert(sizeof kModel836E == 17);

// Error codes of the binding's error text "%04X-%08X".
namespace DevError {
inline constexpr WORD Library = 0x0A00;
inline constexpr WORD PrinterInfo = 0x0A01;
inline constexpr WORD EntryBase = 0x0A10;  // + slot + 1: 0x0A11 Open .. 0x0A18 Close
inline constexpr WORD CallBase = 0x0A30;   // + slot + 1: 0x0A31 Open .. 0x0A38 Close
inline constexpr WORD Unload = 0x0AF0;
}  // namespace DevError

struct DevBinding {
  HMODULE Module = nullptr;
  std::array<FARPROC, ktr::lptdev::kSlots> Entry{};
  DWORD LastError = 0;
  char16_t ErrorText[16] = {};
  bool Is836E = false;  // bound with the MW-836E's entry set
};

// Device flags of DevIoRecord.
namespace DevFlags {
inline constexpr DWORD Open = 0x00000001;
inline constexpr DWORD OpenPending = 0x00000010;
inline constexpr DWORD StartPending = 0x00000100;
inline constexpr DWORD Start0403Seen = 0x00010000;
}  // namespace DevFlags

struct DevIoRecord {
  char16_t DeviceName[16] = {};
  char16_t PrinterName[260] = {};
  DWORD DeviceHandle = 0;
  ktr::lptdev::DevStatus Status{};
  DWORD Written = 0;
  const BYTE* PendingData = nullptr;
  DWORD PendingLength = 0;
  DWORD DataKind = 0;
  DWORD Flags = 0;
};

// Port status flags of this kind (JobState::SessionFlags).
namespace LocalFlags {
// The port's ChgPrtValid is 2 (printer switching off): a printer status
// that asks for another printer restarts the conversation on this one.
inline constexpr DWORD ChgPrtValid2 = 0x2000;
inline constexpr DWORD DevLibUnusable = 0x4000;
inline constexpr DWORD DataWritten = 0x10000;
inline constexpr DWORD DirectPrint = 0x10000000;
}  // namespace LocalFlags

// ---- the job's records ----------------------------------------------------------

inline constexpr std::size_t kLocalDataBuffer = 32768;
inline constexpr std::size_t kAccumulation = 8192;
inline constexpr std::size_t kControlRecord = 81;

// The record reading of the job data (the write and the resend).
struct WorkRecord {
  const BYTE* In = nullptr;
  DWORD InLength = 0;
  BYTE* Out = nullptr;
  DWORD OutLength = 0;
  DWORD BodyLeft = 0;
  DWORD Result = 0;  // 0 a data record is ready, 1 a unit is complete or skipped, 2 more input needed
  DWORD DataKind = 0;
  DWORD HeaderRead = 0;  // header bytes read of the current record (0..4)
  BYTE Byte0 = 0;
  BYTE Type = 0;
  WORD Length = 0;
  DWORD ControlLength = 0;  // body bytes of a control record collected so far
  std::array<BYTE, kControlRecord> Control{};
  bool ControlSeen = false;
  std::array<BYTE, 65> PrevPcode{};
  bool PcodeChanged = false;
  DWORD PageMarks = 0;
  DWORD SkipTarget = 0;
};

struct LocalJobState : ktr::mon::KindJobState {
  ktr::mon::JobWorkArea WorkArea;
  DWORD ReplyLength = 0;
  ktr::mon::PrtSendBlock Send;  // the data of the next "WRT " (WorkArea.SendBlock)
  DevBinding Binding;
  DevIoRecord Io;
  WorkRecord Work;
  std::array<BYTE, kLocalDataBuffer> Buffer1{};
  std::array<BYTE, kLocalDataBuffer> Buffer2{};
  std::array<BYTE, kAccumulation> Accumulated{};
  DWORD AccumulatedLength = 0;
  bool PassThrough = false;
  DWORD RecFileFailure = 0;  // 1 the job data could not be read, 2 the job ended before its restart page
};

struct LocalPortPart : ktr::mon::KindPortState {};

LocalJobState& JobOf(PortInfo* port);

// ---- the binding (devlib.cpp) -------------------------------------------------

// Binds the device library of the job's printer: true bound; false with the
// binding's error text, event 1000 (a missing library or entry) and the
// port flag DevLibUnusable.
bool LoadDevLib(PortInfo* port);
// Releases the library; false (error text with 0x0AF0) when none was held or
// the release failed.
bool FreeDevLib(DevBinding& binding);

bool DevOpen(PortInfo* port);
bool DevStart(PortInfo* port);
bool DevInit(PortInfo* port);
bool DevWrite(PortInfo* port);
bool DevTerm1(PortInfo* port);
bool DevTerm2(PortInfo* port);
bool DevPoll(PortInfo* port);
bool DevClose(PortInfo* port);

// ---- the exchange (exchange.cpp) ----------------------------------------------

// Request kinds are protocol::PrtRequestType; ICTL sub-kinds of this engine.
namespace LocalIctl {
inline constexpr DWORD Init = 0;
inline constexpr DWORD Term = 1;
inline constexpr DWORD Poll = 3;
inline constexpr DWORD Rtry = 4;
inline constexpr DWORD Poll10 = 7;
inline constexpr DWORD Poll0 = 8;
inline constexpr DWORD FinalTerm = 12;
}  // namespace LocalIctl

// The first IPv4 address of this computer in network byte order as the
// printer-information block carries it (0 when it has none).
std::uint32_t FirstLocalIPv4();

// Composes the request (for the trace), makes the device call and builds
// the reply: true with a reply in the reply buffer; false when the request
// could not be composed or the device call failed (event 1000, message 4020).
bool LocalPrtSendRecv(PortInfo* port, DWORD kind, DWORD subKind);
// Builds the synthetic reply of a request into the reply buffer: 0 written,
// -1 no buffer, -2 the buffer is too small.
int LocalMakeReply(PortInfo* port, DWORD kind, DWORD subKind, DWORD* length);
// Raises message 4020 (a failed device call) or 4030 (no device library).
ktr::mon::ConverseResult LocalDevErrorMessage(PortInfo* port, DWORD msgNumber);

// ---- the evaluation (evaluate.cpp) --------------------------------------------

// Reply classes.
enum class ReplyClass { Normal = 0, Busy = 1, Error = 2, Operator = 3, Fault = 4, Bit7 = 6, Bit5 = 7, Undecodable = 8 };
// The class of a reply's sense words (F2, F3) when the reply flags carry
// 0x20000000; `clearsSession` is set when the fault ends the session (the
// open and assigned marks are cleared).
ReplyClass ClassifySense(std::uint32_t f2, std::uint32_t f3, bool* clearsSession);

// The operator message of a device status: true mapped (message and sub-number set).
struct DevErrorMessage {
  DWORD Message = 0;
  DWORD SubNumber = 0;
};
bool MapDevStatus(bool is836E, std::uint16_t code, std::uint8_t detail1, std::uint8_t detail2, bool startPending,
                  bool* start0403Seen, DevErrorMessage* out);

// Request codes of LocalPrtRunCommand beyond the request kinds.
namespace LocalRun {
inline constexpr DWORD Restart = 16;
inline constexpr DWORD Continue = 32;
inline constexpr DWORD FullRestart = 64;
inline constexpr DWORD FirstOpen = 128;
}  // namespace LocalRun

// 1 nothing more pending, 2 the caller must resend from the record file, 0
// the job cannot go on.
DWORD LocalPrtRunCommand(PortInfo* port, DWORD code);
// After the end-of-document TERM: 1 done, 0 failed (abort mark set).
DWORD LocalPrtEndCheck(PortInfo* port, DWORD code);
// The short evaluation of the operator wait loops and the CLOS step.
int LocalPrtEvalReply(PortInfo* port, DWORD code);

// ---- the engine ---------------------------------------------------------------

// The parallel port of a local port: "LPT2:" for "MW_LPT2", "LPT3:" for
// "MW_LPT3", "LPT1:" for any other.
std::u16string_view DeviceOfPort(std::u16string_view portName);

class LocalKindEngine : public ktr::mon::KindEngine {
 public:
  WORD PortKind() const override { return kLocalPortKind; }
  bool KeepAwakeRequests() const override { return false; }
  // A local port never reads or writes a changed-address file; it only
  // deletes one left behind.
  void InstallChangedAddressOps(ktr::mon::RegOpsTable& table) override;
  // A printer on a parallel port belongs to one computer: no cluster spooler.
  bool ServesSpooler(const PortInfo& port) const override { return port.IsLocal != FALSE; }
  std::unique_ptr<ktr::mon::KindPortState> NewPortState() override;
  std::unique_ptr<ktr::mon::KindJobState> NewJobState() override;
  bool OpenJobResources(PortInfo& port) override;
  void CloseJobResources(PortInfo& port) override;
  void StartDocWorker(PortInfo& port, const char16_t* printerName, DWORD jobId, DWORD level, BYTE* docInfo) override;
  void WritePortWorker(PortInfo& port, const BYTE* buffer, DWORD count, DWORD* written) override;
  void EndDocWorker(PortInfo& port) override;
  ktr::mon::ResendResult ResendFromRecFile(PortInfo& port) override;
  DWORD SwitchPrinter(PortInfo& port, const char16_t* altPrinterName) override;
  // An answer naming another printer (LocalSetSwitchTarget): the name is
  // taken as the job's target and the job is to be resent, so that the
  // state machine's switch step tells the operator (message 3100) that a
  // local port cannot move its job.
  void SetChangedAddress(PortInfo& port, const ktr::mon::SndMsgRec& record) override;
  bool ExchangesWithDevice() const override { return true; }
  bool DeviceSendRecv(PortInfo& port, DWORD requestType, DWORD subCode) override;
  // While a printer error's message is up the device is polled with a
  // 10-second POLL every 500 ms (every 10 s while the printer information
  // is still to come), and its replies are judged by LocalPrtEvalReply.
  ConversePoll ConversePollOf(PortInfo& port) override;
  int JudgeConversePoll(PortInfo& port) override;
};

LocalKindEngine& TheLocalKindEngine();

}  // namespace ktr::local
