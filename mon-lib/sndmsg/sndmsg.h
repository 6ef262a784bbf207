// The monitor's side of the sender message record: the named mapping that
// carries a copy of the port's record to a sender program, the start of the
// sender and of the cancel program, and the routines that fill the record's
// destination, linkage and body fields and trace the reply.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "mon-lib/monitor.h"
#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/ipc/file_mapping.h"
#include "platform/process/process.h"
#include "platform/spooler/winspool.h"

namespace ktr::mon {

// One message's mapping, its view and the sender that answers in it.
struct SndMsgMap {
  ktr::FileMapping Mapping;
  ktr::MappedView View;
  ktr::Process Sender;  // kept while the sender runs on after posting a result
  // What went wrong when the mapping could not be made.
  DWORD LastError = 0;
  std::string ErrText;

  SndMsgRec* Rec() const {
    return View.Valid() ? reinterpret_cast<SndMsgRec*>(View.Data().data()) : nullptr;
  }
  // Ends the message: the view is unmapped and the mapping closed. The
  // sender, if still running, is left to end on its own.
  void Release();
};

// Launcher result codes (out code of StartSndProcess, LaunchCode).
namespace LaunchCode {
inline constexpr DWORD CreateFailed = 100;
inline constexpr DWORD OpenFailed = 110;
inline constexpr DWORD ExitCodeFailed = 120;
inline constexpr DWORD ResumeFailed = 130;
// The sender neither ended nor posted a result within the wait bound; it was
// ended by the monitor.
inline constexpr DWORD NoAnswer = 140;
inline constexpr DWORD NoInstallDir = 200;
}  // namespace LaunchCode

inline constexpr DWORD kSenderPollMs = 300;
// How long StartSndProcess waits for a sender to end or post a result. A
// sender waits at most 30 s for its session and 600 s for the delivery, so
// the default leaves room for both.
inline constexpr DWORD kDefaultSenderWaitBoundMs = 15 * 60 * 1000;
void SetSenderWaitBound(DWORD milliseconds);
DWORD SenderWaitBound();

// The mapping name of the message raised by the calling thread of `port`.
std::string SndMsgMapName(const PortInfo* port, DWORD threadId);

// Outcomes of CreateSndMsgMap; a failure's number is the kind byte of its
// error record (MapFailureRecord).
enum class SndMsgMapResult { Created = 0, CreateFailed = 1, NameExists = 2, ViewFailed = 3 };
// Creates the message's mapping and its view; a failure's error and text are
// kept in `map`.
SndMsgMapResult CreateSndMsgMap(SndMsgMap& map, PortInfo* port);

// The error record of a mapping failure: "GMF", the failure's kind byte, the
// error, then the text without terminator (at most 4,096 bytes).
std::vector<std::byte> MapFailureRecord(SndMsgMapResult failure, DWORD lastError, std::string_view text);
// Where a mapping failure is reported; by default as FormatProcText reports a
// failed message (event 500 or 502 by the port's linkage, the record as its
// data), and traced with the record dumped. A test may put its own reporter
// in place (null puts the default back).
using MapFailureReporter = void (*)(PortInfo* port, std::span<const std::byte> record);
void SetMapFailureReporter(MapFailureReporter reporter);

// True when the view holds a copy of the port's record with the name to
// show; false after a reported failure.
bool SetupSndMsgMap(SndMsgMap& map, PortInfo* port);

// Start of each conversation: MsgClt2, MsgKind and AplMsg of the record in
// use, from the port's settings (cannot fail).
void GetMsgLevel(PortInfo* port);
// Job start: the destination fields, the port settings copied into the
// record and the printer's information for the shown name. A printer that
// cannot be asked is reported ("STD-GP-"); the message then shows the
// record's printer name (MsgPrinterInfo is null).
void GetMsgDest(PortInfo* port);
// The printer information GetMsgDest keeps for the job.
const PRINTER_INFO_2W* MsgPrinterInfo(const PortInfo* port);
// Job start: the body lines of the trace.
void SetMsgBody(PortInfo* port, const JOB_INFO_1W* jobInfo);

// Starts the sender for the message in the view and waits until it ends or
// posts a result. True when it finished or posted with result 0; false
// otherwise, with the code in `code`.
bool StartSndProcess(SndMsgMap& map, DWORD* code, PortInfo* port);
// Starts the cancel program for the running message (nothing when MsgId is 0).
// False when the program could not be started: the launch area then holds
// code 100 and the error.
bool StartCanProcess(SndMsgMap& map);

// Traces the reply of a conversation.
void TrcReply(PortInfo* port, int result, int fromExchange);

}  // namespace ktr::mon
