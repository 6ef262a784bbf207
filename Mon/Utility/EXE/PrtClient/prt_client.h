// The printer protocol client of the utility commands: one TCP conversation
// with one printer in the printer command protocol (the library's builders
// and parsers), the reply-driven state machine that answers busy replies
// with POLL and RTRY, and the mapping of every outcome to a result word and
// a detail word.
//
// Result words: 0x20000000 normal; 0x20010000 to 0x200F0000 printer
// conditions (by the printer type's table); 0x30000004 the printer could not
// be reached or the conversation broke, with the socket error (0xFFFF a
// receive time-out, 0xFFFE the printer closed the connection) as the
// detail; 0x30000003 the session could not be made, with the system error as
// the detail.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/protocol/np_reply.h"

namespace ktr::util {

inline constexpr std::uint32_t kResultNormal = 0x20000000;
inline constexpr std::uint32_t kResultCondition5 = 0x20050000;
inline constexpr std::uint32_t kResultUnknownStatus = 0x200F0000;
inline constexpr std::uint32_t kResultNoSession = 0x30000003;
inline constexpr std::uint32_t kResultComm = 0x30000004;
inline constexpr std::uint32_t kResultNoSockets = 0x00020000;

// Transport errors beyond the socket numbers.
inline constexpr std::uint32_t kTransportTimeout = 0xFFFF;
inline constexpr std::uint32_t kTransportClosed = 0xFFFE;

// Place codes of the last failure.
inline constexpr std::uint32_t kPlaceBuildAsgn = 0x1001, kPlaceBuildRels = 0x1002, kPlaceBuildOpen = 0x1003,
                               kPlaceBuildClos = 0x1004, kPlaceBuildIctl = 0x1006, kPlaceBuildLoad = 0x1007;
inline constexpr std::uint32_t kPlaceShutdown = 0x2004, kPlaceClose = 0x2005, kPlaceSend = 0x2006,
                               kPlaceReceive = 0x2007, kPlaceReceiveData = 0x2008, kPlaceOther = 0x2009,
                               kPlaceResolve = 0x200A;

// LOAD kinds.
enum class LoadKind : std::uint32_t { Overlay = 2, FontData = 3, FontErase = 4 };
// Sequence values of LOAD chunks.
inline constexpr std::uint8_t kChunkFirst = 1, kChunkMiddle = 2, kChunkLast = 3, kChunkOnly = 4;

// Busy replies answered in one run before the run gives up: a printer that
// stays busy for ever would otherwise keep the command waiting for ever.
inline constexpr std::uint32_t kBusyCycleLimit = 64;

struct SessionConfig {
  std::string host;           // at most 255 characters
  bool hostName = false;      // false: the text must be a numeric address
  std::uint16_t port = 9313;
  std::uint32_t logicalPrinter = 1;
  std::uint32_t recvTimeout = 300;  // seconds
  std::uint32_t printerType = 0;    // set by OpenPrinterSession
  std::uint32_t traceLevel = 1;     // bits 0 and 1: 0 none, 1 dumps cut to 128 bytes, 3 full dumps
  std::uint32_t traceSize = 512;    // units of 512 bytes (0 counts as 512)
  std::u16string tracePath;         // Windows path; empty: "bpptrc.log" in the temporary folder
};

// What OpenPrinterSession hands back.
struct PrinterInfo {
  std::uint8_t byte7 = 0;
  std::array<std::uint8_t, 4> address{};  // block bytes 8 to 11
  std::string model;                      // up to 16 characters
  std::uint32_t bufferSize = 0;           // the largest request the printer takes
  bool item0106 = false;                  // the ASGN reply carried item 0x0106 with an entry of 1
};

struct FontEntry {
  std::array<char, 16> name{};
  std::uint8_t byte16 = 0;
  std::uint8_t flag = 0;  // 0 Mincho, 1 Gothic
  std::uint16_t value = 0;
  std::string Name() const;  // up to the first zero byte
};
inline constexpr std::size_t kFontEntriesMax = 230;
struct FontList {
  std::uint16_t tag = 0;
  std::uint16_t length = 0;
  std::uint16_t word = 0;
  std::uint16_t count = 0;
  std::vector<FontEntry> entries;  // at most kFontEntriesMax
};

struct StatusItem {
  std::uint16_t tag = 0;
  std::uint16_t length = 0;
  std::uint16_t status = 0;
  std::uint8_t d6 = 0, d7 = 0;
  std::uint8_t marker = 0;
  std::uint8_t d8 = 0, d9 = 0;
};

// The session: configuration, connection flags, the last reply's state.
struct Session {
  SessionConfig config;
  bool extendedOpen = false;

  // Connection flags.
  bool connected = false, assigned = false, fileOpen = false, commError = false, asgnOutstanding = false;
  std::uint32_t transportError = 0;
  std::uint32_t place = 0;
  std::uint32_t socket = 0xFFFFFFFF;  // the socket number, for the trace

  protocol::NP_PRTINFO prtInfo;
  bool prtInfoValid = false;
  bool item0106 = false;
  std::uint32_t flagInfo = 0, replyFlag1 = 0, replyFlag2 = 0;
  int replyClass = 0;
  StatusItem status;
  std::array<std::uint32_t, 4> counters{};
  FontList fonts;
  std::vector<std::uint8_t> patternList1, patternList2;  // items 0x1020 and 0x1021

  std::vector<std::uint8_t> request;  // 32,768 bytes
  std::vector<std::uint8_t> reply;    // 4,608 bytes
  std::uint32_t replyLength = 0;
  std::vector<std::uint8_t> loadData;  // 32,768 bytes
  std::uint32_t loadLength = 0;
  std::uint8_t loadSequence = 0;
  LoadKind loadKind = LoadKind::Overlay;
  std::uint16_t queryValue = 0;
  std::uint32_t lastRequestType = 0;
  std::uint32_t busyCycles = 0;

  int sock = -1;
  bool winsock = false;  // WSAStartup succeeded
  ~Session();
};

// The one way a session is made (tests replace it to see a failed allocation).
using SessionAllocator = std::function<std::unique_ptr<Session>()>;
void SetSessionAllocator(SessionAllocator allocator);

bool CreateSession(std::unique_ptr<Session>& out, const SessionConfig& config, std::uint32_t& result,
                   std::uint32_t& detail);
int FreeSession(std::unique_ptr<Session>& session);
// kind: the caller's printer kind byte (0 overlay command, 8 font command).
bool OpenPrinterSession(Session& s, std::uint8_t kind, PrinterInfo* info, std::uint32_t& result,
                        std::uint32_t& detail);
bool ClosePrinterSession(Session& s, std::uint32_t& result, std::uint32_t& detail);
bool SendOverlayChunk(Session& s, std::span<const std::uint8_t> data, std::uint8_t sequence, std::uint32_t& result,
                      std::uint32_t& detail);
bool SendLoadChunk(Session& s, LoadKind kind, std::span<const std::uint8_t> data, std::uint8_t sequence,
                   std::uint32_t& result, std::uint32_t& detail);
// Sends `head` followed by `total` bytes read from `in` as LOAD chunks of at
// most `chunk` bytes each (the head travels in the first), with their
// sequence values: a file that ends before `total` is ShortFile, never a
// loop without end.
enum class ChunkRun { Sent, ShortFile, SendFailed, NotNormal };
ChunkRun SendInChunks(Session& s, LoadKind kind, std::span<const std::uint8_t> head, std::istream& in,
                      std::uint64_t total, std::uint32_t chunk, std::uint32_t& result, std::uint32_t& detail);
bool QueryPrinterFonts(Session& s, std::uint16_t queryValue, FontList& list, std::uint32_t& result,
                       std::uint32_t& detail);
void GetResultCode(Session& s, int outcome, std::uint32_t& result, std::uint32_t& detail);

// The pieces below are the client's own steps, reachable for its tests.
inline constexpr std::uint32_t kRequestOpenSequence = 128;
// 0 failure, 1 finished, 3 stopped by a reply class.
int RunPrinterCommand(Session& s, std::uint32_t request);
bool SendRecvRequest(Session& s, std::uint32_t command, std::uint32_t subKind);
bool ComposeRequest(Session& s, std::uint32_t command, std::uint32_t subKind, std::uint32_t& length);
enum class Transfer { Connect = 1, Close = 2, Send = 3, Receive = 4 };
bool SocketTransfer(Session& s, Transfer operation, std::uint32_t length = 0);

// The reply class (0 to 7) from the three flag words; clears the file-open
// and assigned flags where the reply says the printer let them go.
int ReplyClass(Session& s, std::uint32_t command, std::uint32_t flagInfo, std::uint32_t replyFlag1,
               std::uint32_t replyFlag2);
// Walks a reply's data items into the session.
void WalkReplyItems(Session& s, std::span<const std::uint8_t> data);
// The printer-condition result of a status item by the printer type's table.
std::uint32_t ConditionResult(std::uint32_t printerType, std::string_view model, const StatusItem& status);

// The trace: TraceFilter applies the session's level; WriteTraceLog writes
// one record (flag 0x10: no rotation; flag 0x1: `text` is a dump).
inline constexpr std::uint32_t kTraceDump = 0x1;
inline constexpr std::uint32_t kTraceNoRotation = 0x10;
void TraceFilter(Session& s, std::string_view text, std::span<const std::uint8_t> dump, std::uint32_t flags);
void WriteTraceLog(std::u16string_view path, std::uint32_t sizeLimit, std::string_view text,
                   std::span<const std::uint8_t> dump, std::uint32_t flags);
// The dump lines of the trace file, under their header line.
std::string TraceDump(std::span<const std::uint8_t> data);

// The user's temporary folder (the TEMP setting when it is a Windows path
// with its drive), else the Windows folder; and a file in it.
std::u16string TemporaryFolder();
std::u16string TemporaryFile(std::u16string_view name);

}  // namespace ktr::util
