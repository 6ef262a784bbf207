// The J kind's record file, write-size log and dump file. The record file
// holds the job's data exactly as WritePort received them (JPrepareRecFile,
// JCheckRecFileDisk). The log records, run-length coded, the size of every
// WritePort call of a job: first in a buffer, then in the port's temporary
// file "<port>.tmp". When the host data stream parser fails, the dump file
// "<port>.dmp" is written: the log followed by the job's data, so that the
// failing stream can be replayed call by call. All three hold job data:
// they are created readable by the monitor's own account only.
//
// Dump layout (little-endian):
//   0   u32 0x00004010
//   4   u64 size S of the log in the temporary file (0 without one)
//   12  S bytes of log entries, 6 bytes each: u32 size, u16 count of a run
//   12+S the job's data: the whole record file, or without one the data of
//        the current WritePort call
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/fileshare.h"

namespace ktr::j {

using ktr::mon::PortInfo;

inline constexpr std::size_t kLogBufferSize = 4096;
inline constexpr std::size_t kLogEntrySize = 6;
inline constexpr std::uint32_t kDumpMagic = 0x00004010;
inline constexpr std::uint32_t kMaxRunCount = 65535;

// The temporary file's state: not created yet, open, or logging is off for
// the rest of the job.
enum class LogFileState { None, Open, Off };

// The send control of the J job block (zeroed at each start of document).
struct SendControl {
  std::array<std::uint8_t, kLogBufferSize> LogBuffer{};
  std::uint32_t LogSize = 0;
  std::uint32_t LogCount = 0;
  std::uint32_t LogFill = 0;
  std::uint8_t DumpWritten = 0;
  std::array<char, 4> LogError{};  // two letters and a digit (or none), NUL-ended
  LogFileState LogState = LogFileState::None;
  std::unique_ptr<ktr::SharedFile> LogFile;  // the temporary file while LogState is Open
  std::u16string LogFileName;                 // its Windows path (removed when it closes)
};

// Clears the send control for a new document (the temporary file goes).
void ResetSendControl(SendControl& sc);

// mode 1: logs the size of one WritePort call (`data` unused but its
// length); modes 2 and 3: writes the dump with `recordFile` (the open record
// file, or null) or the current data; any other mode: nothing, 1. Result 1
// done, 0 failed or logging off.
int JWriteLog(PortInfo* port, SendControl& sc, ktr::SharedFile* recordFile, std::span<const std::uint8_t> data,
              int mode);

// The steps of the log and the dump, for the senders that write dumps too.
int AppendLogEntry(PortInfo* port, SendControl& sc);
int FlushLogBuffer(PortInfo* port, SendControl& sc);
// kind 1 the dump (created new), kind 2 the temporary file; 1 opened.
int OpenDumpFile(PortInfo* port, SendControl& sc, int kind, ktr::SharedFile& file);
// Copies the whole of `source` into `dump` (source left at its end); 1 done.
int CopyFileInto(SendControl& sc, ktr::SharedFile& source, ktr::SharedFile& dump, DWORD* error);
// Event 1001 with "D" and the error code.
void ReportDumpError(PortInfo* port, SendControl& sc, DWORD error);

// The Windows paths of the port's temporary and dump files.
std::u16string LogFilePath(const PortInfo* port);
std::u16string DumpFilePath(const PortInfo* port);

// ---- the record file (the library's writer, mon-lib/recfile/recfile.h) ----------

// At the job's first data: opens the printer session when it is not open
// (connect, then the first opening, entry 0x80), takes the printer's saved
// paper from the recovery store, decides whether a kept conversation stays
// possible with this printer, creates the record file (a file that cannot
// be made is told to the operator, 400 a full disk or 401, and the job
// prints without it), tells the operator that the job begins (MsgPrtStart
// 1), resets the parser for the job and writes `data` into the record file.
// true: the job goes on (with or without its record file); false: it failed
// (Pending::AbortJob set, with ConnectionBroken when the connect failed).
bool JPrepareRecFile(PortInfo* port, const BYTE* data, DWORD length);

// Appends one WritePort call's data to the record file. The data are
// gathered and written behind the job's thread; a failed write is reported
// (event 1001 "RW" with the disk or access situation), told to the operator
// (400 a full disk, else 401), and the file is given up for the job and
// deleted. Nothing without a record file. A reader of the file (a resend, a
// dump) takes it through ktr::mon::RecFileForReading, which writes what was
// gathered first.
void JCheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length);

}  // namespace ktr::j
