// Inside the immediate print library: the session record and the parts that
// work on it (settings, trace, command engine, record stream scanner,
// character-pattern responder). One source, two builds: KTR_IMM_N2 is 1 for
// KTRIMMN2 (character-pattern answers) and 0 for KTRIMMON.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/protocol/np_records.h"
#include "mon-lib/protocol/np_reply.h"
#include "platform/base/types.h"

#ifndef KTR_IMM_N2
#error "KTR_IMM_N2 names the build: 1 KTRIMMN2, 0 KTRIMMON"
#endif

namespace ktr::imm {

inline constexpr bool kN2 = KTR_IMM_N2 != 0;

// ---- session flags and connection state --------------------------------------

namespace Flag {
inline constexpr std::uint32_t DocStarted = 0x1;
inline constexpr std::uint32_t AsgnDone = 0x100;
inline constexpr std::uint32_t InitDone = 0x200;
inline constexpr std::uint32_t OpenDone = 0x400;
inline constexpr std::uint32_t IcgDone = 0x800;
inline constexpr std::uint32_t Failed = 0x10000;
inline constexpr std::uint32_t Cancelled = 0x1000000;
inline constexpr std::uint32_t Waiting = 0x2000000;
}  // namespace Flag

namespace Conn {
inline constexpr std::uint32_t Assigned = 0x1;   // ASGN sent, RELS owed
inline constexpr std::uint32_t DocOpen = 0x4;    // OPEN sent, CLOS owed
inline constexpr std::uint32_t Connected = 0x1000;
inline constexpr std::uint32_t ConnectFailed = 0x2000;
}  // namespace Conn
namespace Conn2 {
inline constexpr std::uint32_t Broken = 0x4;
inline constexpr std::uint32_t AwaitPrtInfo = 0x100;
}  // namespace Conn2

// Command numbers of the engine (the codec's request types).
enum Cmd : int { ASGN = 0, RELS = 1, OPEN = 2, CLOS = 3, WRT = 4, ICTL = 5, LOAD = 7 };

// ICTL kinds of the engine: the codec's kinds, and four of its own.
namespace Ictl {
inline constexpr int Init = 0, Term = 1, Read = 2, Poll = 3, Rtry = 4, Qury = 5, Icg = 9;
inline constexpr int PollModel = 7;  // 2 s for the "R2247" models, else 10 s
inline constexpr int PollZero = 8;
inline constexpr int TermNow = 10;   // TERM with the immediate-end flag
inline constexpr int PollWait = 11;  // the ImmWaitPort argument
}  // namespace Ictl

// Transport errors of our own beside the Winsock numbers.
inline constexpr DWORD kTimedOut = 0xFFFF;
inline constexpr DWORD kPeerClosed = 0xFFFE;

inline constexpr std::size_t kRequestBuffer = protocol::NP_REQ_BUFFER_SIZE;   // 32,768
inline constexpr std::size_t kReplyBuffer = protocol::NP_REPLY_BUFFER_SIZE;   // 4,608
inline constexpr std::size_t kMaxWrtPayload = kRequestBuffer - 128;            // 32,640
inline constexpr std::size_t kDataCapacity = 32768;
inline constexpr std::size_t kDefaultPayloadLimit = 4480;
inline constexpr std::size_t kChunk = 4096;

// The events, as the port monitors number them.
inline constexpr DWORD kEvent300 = 0xC004012C;
inline constexpr DWORD kEvent301 = 0xC004012D;
inline constexpr DWORD kEvent302 = 0xC004012E;
inline constexpr DWORD kEvent400 = 0xC0050190;
inline constexpr DWORD kEvent1000 = 0xC00603E8;
inline constexpr DWORD kEvent1002 = 0xC00603EA;
inline constexpr char16_t kEventSource[] = u"KTR Print Monitor";

// ---- settings ----------------------------------------------------------------------

inline constexpr char16_t kPortKeyPrefix[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ktr Network Port\\Port\\";
inline constexpr char16_t kCommonKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\KTR Network Port\\Common";
inline constexpr char16_t kComponentKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004";
// What the monitors take when the installation left a value out.
inline constexpr DWORD kDefaultPortNumber = protocol::NP_DEFAULT_PORT;
inline constexpr DWORD kDefaultResetTime = 300;

struct ImmPortConfig {
  std::u16string PortName;        // at most 260 characters
  std::u16string PrinterAddress;  // "IP Address"
  WORD AddressKind = 0;           // "IPAddressKind": 1 a host name is allowed
  DWORD PortNumber = 0;
  DWORD RecvTimeout = 0;  // seconds
  WORD TraceLevel = 0;
  std::u16string TraceFile;
  DWORD TraceSize = 0;
  WORD LogOn = 0;
  std::u16string LogDir;
  DWORD LogSize = 0;
  WORD UseKtrReq = 0;     // KTRIMMN2: 1 turns the character-pattern answers off
  DWORD FontWeight = 0;   // KTRIMMN2
};

// ---- the parts of a session --------------------------------------------------------

// The kept fields of a reply's status item (ten bytes compared whole).
struct ImmStatus {
  std::uint16_t Tag = 0, Length = 0, Code = 0;
  std::array<std::uint8_t, 4> Bytes{};
  bool operator==(const ImmStatus&) const = default;
};

struct ImmTransport {
  int Socket = -1;
  DWORD Error = 0;
  DWORD RecvTimeout = 0;   // seconds
  DWORD ExtraWaitMs = 0;   // added to the time-out of the next receive (a POLL's own wait)
  std::vector<std::uint8_t> Request = std::vector<std::uint8_t>(kRequestBuffer);
  std::uint32_t RequestLength = 0;
  std::vector<std::uint8_t> Reply = std::vector<std::uint8_t>(kReplyBuffer);
  std::uint32_t Received = 0;
  bool Oversize = false;  // the last reply announced more than the reply buffer holds
  // The data part of the next WRT or LOAD and its words (flag word, Word1).
  std::span<const std::uint8_t> OutData;
  std::uint32_t OutFlags = 0, OutWord = 0;
};

struct ImmReadData {
  std::uint32_t Kind = 0;  // 1 to 4 when present
  std::vector<std::uint8_t> Bytes;
};

// The record stream scanner (scanner.cpp).
enum class ScanPhase { StreamStart, Boundary, InRecord, End };
struct ImmScanState {
  // The caller's chunk.
  const std::uint8_t* Chunk = nullptr;
  std::size_t ChunkLeft = 0;
  // The payload being built.
  std::vector<std::uint8_t> Payload = std::vector<std::uint8_t>(kRequestBuffer);
  std::size_t PayloadLength = 0;
  std::size_t PayloadLimit = kDefaultPayloadLimit;
  // What is held of the stream.
  std::vector<std::uint8_t> Data = std::vector<std::uint8_t>(kDataCapacity);
  std::size_t Capacity = kDataCapacity;
  std::size_t Held = 0;
  std::size_t ReadOffset = 0;
  ScanPhase Phase = ScanPhase::StreamStart;
  // The current record.
  std::array<std::uint8_t, 4> Header{};
  std::uint32_t BodyLength = 0;
  std::uint32_t BodyConsumed = 0;  // of the body (after the sub-record header for held records)
  std::uint32_t SubLength = 0;     // sub-record header length
  std::uint8_t SubClass = 0, Framing = 0, Selector = 0, SubByte5 = 0;
  bool RecordStarted = false;      // the record's data handling began (its payload start is made)
  // Handing over.
  std::uint32_t Completed = 0;
  std::uint8_t Code = 0, SubCode = 0, OpenCode = 0;
  int Position = 0;  // 1 first, 2 middle, 3 last, 4 only
  int Pending = 0;   // a first or middle position whose record goes on
  bool Ready = false;
  bool HandedOver = false;
  int Control = 0;   // 100..105 when a control record is ready
  std::uint8_t FrameValue = 0;
  bool HasFrame = false;
  std::int64_t Consumed = 0;
  std::array<std::uint32_t, 6> Error{};  // class, detail, value, value 2, value 3, location
};

// The character-pattern work block (KTRIMMN2).
struct ImmCGWork {
  std::vector<std::uint8_t> Request;  // the request item's data (count, entries), at most 4,608 bytes
  std::uint32_t Count = 0;     // entries to answer (bounded by those the item carries)
  std::uint32_t Answered = 0;
  std::size_t LastPatternLength = 0;
  std::vector<std::uint8_t> Block = std::vector<std::uint8_t>(kReplyBuffer);
  std::size_t BlockLength = 0;
  std::uint8_t Position = 0;  // 0x80 first, 0x40 last
  std::array<std::uint8_t, 73> Pattern{};
};

struct ImmSession {
  std::u16string PrinterName;
  std::u16string DocumentName;
  DWORD JobId = 0;
  std::u16string JobIdText;
  std::array<std::u16string, 3> EventStrings;
  bool JobKey = false;
  std::string RequestId;  // 8 characters

  std::atomic<std::uint32_t> Flags{0};
  std::atomic<std::uint32_t> ConnState{0};
  std::atomic<std::uint32_t> ConnState2{0};
  int LastResult = 0;
  DWORD WaitArgument = 0;

  ImmTransport Tr;
  ImmStatus Status, PrevStatus;
  protocol::NP_PRTINFO PrtInfo;
  ImmReadData Read;
  ImmScanState Scan;
  ImmPortConfig Config;
  std::array<std::uint8_t, 16> ErrorRecord{};
  std::unique_ptr<ImmCGWork> CG;

  // The wake-up of a waiting ImmWaitPort by a CANCEL RETRY of another thread:
  // a loopback datagram socket that the wait watches beside the printer's.
  std::mutex WakeMu;
  int WakeSocket = -1;
  std::uint16_t WakePort = 0;
  std::atomic<bool> ReconnectOwed{false};

  bool Has(std::uint32_t f) const { return (Flags.load() & f) != 0; }
  void Set(std::uint32_t f) { Flags.fetch_or(f); }
  void Clear(std::uint32_t f) { Flags.fetch_and(~f); }
  // Clears the flag and tells whether it was set.
  bool Take(std::uint32_t f) { return (Flags.fetch_and(~f) & f) != 0; }
  bool Broken() const { return (ConnState2.load() & Conn2::Broken) != 0; }
};

// ---- the error record ------------------------------------------------------------------

void ImmSetError(ImmSession& s, DWORD errorClass, DWORD detail);
void ImmSetPrinterStatus(ImmSession& s, std::uint32_t s1, std::uint32_t s2);
void ImmSetStatusUnavailable(ImmSession& s);

// ---- events ----------------------------------------------------------------------------

// An event with the session's insertion strings {printer, document, job id}.
void ImmReportEvent(const ImmSession& s, DWORD eventId, std::span<const std::uint8_t> data);
// Event 1000: {error as decimal text, "Unknown" x3}, the label as 32 bytes of data.
void ImmReportSetupEvent(DWORD error, std::string_view label);
// Event 300: {"Unknown" x3}, the start-up error as 4 bytes.
void ImmReportStartupEvent(DWORD error);

// ---- trace (trace.cpp) -------------------------------------------------------------

namespace TraceMode {
inline constexpr DWORD Text = 0, Number = 1, Dump = 2, NoRotation = 0x10;
}
void ImmTraceWrite(DWORD sizeSetting, std::u16string_view file, const void* data, DWORD length, DWORD mode,
                   int number);
// Writes at level 1 (rotating) or 3 (never rotating), nothing otherwise.
void ImmTraceGate(const ImmSession& s, const void* data, DWORD length, DWORD mode, int number = 0);
inline bool Tracing(const ImmSession& s) { return s.Config.TraceLevel == 1 || s.Config.TraceLevel == 3; }
inline bool FullTrace(const ImmSession& s) { return s.Config.TraceLevel == 3; }
void TraceText(const ImmSession& s, std::string_view text);
void TraceNumber(const ImmSession& s, const char* format, int number);
void TraceDump(const ImmSession& s, std::span<const std::uint8_t> bytes);
// The pieces of a trace line, for the tests.
std::string Pad33(std::string_view text);
std::string TraceStamp();
std::string DumpText(std::span<const std::uint8_t> bytes);
// "<name> is called", padded.
void TraceCall(const ImmSession& s, std::string_view name);

// ---- settings (config.cpp) -----------------------------------------------------------

bool ImmLookupPortName(std::u16string_view printerName, ImmSession& s);
bool ImmReadPortConfig(ImmPortConfig& config, std::u16string_view portName);
// "IM" in front of the extension of the name, or at its end.
std::u16string InsertIm(std::u16string_view file);

// ---- the command engine (engine.cpp) ----------------------------------------------

bool ImmBuildRequest(ImmSession& s, int command, int kind);
bool ImmSocketTransfer(ImmSession& s, int operation);
bool ImmExchange(ImmSession& s, int command, int kind);
int ImmDecodeReply(ImmSession& s, int command);
bool ImmRunCommand(ImmSession& s, int command);
bool ImmSendCommand(ImmSession& s, int command, int kind);
int ImmDecodePollReply(ImmSession& s);
bool ImmWaitLoop(ImmSession& s, DWORD wait);
bool ImmRestartSession(ImmSession& s);
void ImmReportTransportFailure(ImmSession& s);
bool ImmStartConversation(ImmSession& s);
// ImmWaitPort's body after its checks.
bool ImmWait(ImmSession& s, DWORD wait);
bool ImmEndConversation(ImmSession& s);
// A CANCEL RETRY's close and reconnect; false after its failure is reported.
bool ImmReconnect(ImmSession& s);
// Wakes an ImmWaitPort of the session that waits for the printer.
void ImmWakeWaiter(ImmSession& s);
// The WRT flag and status words of a payload.
struct WrtWords {
  std::uint32_t Flags = 0, Status = 0;
};
WrtWords ImmWrtWords(std::uint8_t code, std::uint8_t subCode, int position);
// The WRT payload limit from the printer-information block.
std::size_t PayloadLimitOf(const ImmSession& s);

inline constexpr int kConnect = 1, kClose = 2, kSend = 3, kReceive = 4;

// ---- the record stream scanner (scanner.cpp) ------------------------------------------

bool ImmScanData(ImmScanState& st);
void ImmResetScanner(ImmSession& s);
// ImmWritePort's body after its argument checks.
bool ImmWriteData(ImmSession& s, std::span<const std::uint8_t> data, DWORD* taken);

// ---- the character-pattern responder (cgpattern.cpp, KTRIMMN2) -------------------------

bool ImmAnswerCGRequest(ImmSession& s);
int ImmBuildCGBlock(ImmSession& s);
// The pattern of one request entry into s.CG->Pattern: 1 with its length (72 or 0), 0 on failure.
int ImmRenderGlyph(ImmSession& s, std::span<const std::uint8_t, 6> entry, std::size_t* length);
// Keeps the request item's data (item 0x1020) for the responder.
void ImmTakeCGRequest(ImmSession& s, std::span<const std::uint8_t> itemData);

}  // namespace ktr::imm
