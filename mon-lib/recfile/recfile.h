// The record file of a port's job: every byte of the job's data as the
// spooler handed it over, kept in the record folder so that pages can be
// sent again. One writer for every port kind: it makes the file (two tries,
// each failure reported with the disk or access situation), gathers the
// job's data into large writes done by a thread of its own while the job
// goes on, reports a failed write and gives the file up for the job. What a
// kind does differently is in its RecFileKind: the head of the file's
// events, whether the file is the monitor's alone, and what the kind marks
// when the file is given up.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "mon-lib/monitor.h"
#include "platform/base/fileshare.h"

namespace ktr::mon {

// JobState::RecFileFlags.
namespace RecFileFlags {
inline constexpr DWORD GivenUp = 0x1;  // no record file for this job (creation or a write failed)
inline constexpr DWORD Open = 0x2;
}  // namespace RecFileFlags

inline constexpr std::size_t kRecFileNameChars = 520;

// The operator's notices about the record file of a job.
inline constexpr DWORD kNoticePrintStart = 1;  // the job begins to print (MsgPrtStart 1)
inline constexpr DWORD kNoticeDiskFull = 400;
inline constexpr DWORD kNoticeNoRecFile = 401;

// The gathered data go to the disk in writes of this size.
inline constexpr std::size_t kRecFileWriteBytes = 256 * 1024;

// What a port kind gives the writer. One object per kind, living as long
// as the process (the open file points at it).
struct RecFileKind {
  // The 8-byte location head of the file's event 1001: sub-kind 2 the
  // creation, 1 a write; step the try's step (1 and 2 a failed creation, 3
  // and 4 a name that does not fit, 1 a write).
  std::array<std::byte, 8> (*EventHead)(BYTE subKind, BYTE step) = nullptr;
  // The file is made readable by the monitor's own account only.
  bool OwnerOnly = false;
  // Called when the file is given up for the job (every creation failed, or
  // a write failed), after the writer has marked it; may be null.
  void (*GivenUp)(PortInfo* port) = nullptr;
  // After the two failed tries the kept conversation's queued jobs are
  // finished and the file tried once more whatever the failure was (else
  // only after a full disk); the operator's notice then follows the last
  // try's error.
  bool DischargeAfterAnyFailure = false;
  // A full disk whose figures cannot be read is told with zero figures
  // before the failure's text (else the failure's text alone).
  bool ZeroFiguresWhenUnknown = false;
};

// The raw data of a record file event: the head, the 4-letter label and the
// error (16 bytes), the ANSI file name (at most 4,080 bytes) and a zero
// byte, then each text with a zero byte, together at most 4,096 bytes.
std::vector<std::byte> RecFileEventData(const std::array<std::byte, 8>& head, std::string_view label, DWORD error,
                                        std::string_view ansiName, const std::vector<std::string>& texts);

// The texts that tell the situation of a failure with error 112 (a full
// disk: the file's size when it is open, the free and total space of the
// monitor's folder) or 5 (access denied: the access list of the folder, and
// of the file when it is open); none for other errors.
// `kind` (may be null) chooses how unknown disk figures are told.
std::vector<std::string> RecFileSituation(PortInfo* port, DWORD error, const RecordFile* open,
                                          const RecFileKind* kind = nullptr);

// A one-way notice to the operator about the job: it goes out with the
// job's own message record (a kept conversation may be printing an earlier
// job), and the port works with the current job's record again afterwards.
void RecFileNotice(PortInfo* port, DWORD msgNumber);

// Creates the job's record file: two tries, "RC" and "RO" (event 1001 with
// the situation texts on each failure). `deleteOnClose`: the file goes when
// it is closed. On success PortInfo::RecFile is open and RecFileFlags has
// Open (not GivenUp); else nothing is set and *lastError holds the second
// try's error. true created.
bool CreateRecordFile(PortInfo* port, const RecFileKind& kind, bool deleteOnClose, DWORD* lastError = nullptr);

// The whole creation of a job's record file at its first data: the two
// tries; after a full disk (after any failure for a kind that asks so) a
// kept conversation first finishes the jobs ahead of this one (their record
// files go) and tries once more; a file that cannot be made is told to the
// operator (400 when the last try found the disk full, else 401) and given
// up for the job (the job prints without it). With a kept
// conversation the file's name goes into the newest queued job's slot.
enum class RecFileStart { Open, WithoutFile, JobFailed };
RecFileStart StartJobRecordFile(PortInfo* port, const RecFileKind& kind, bool deleteOnClose);

// Appends a piece of the job's data. Pieces are gathered and, once
// kRecFileWriteBytes have come, written by the writer's thread while the job
// goes on; a failure is reported at the next hand-over or flush: event 1001
// "RW" with the situation texts, the operator's notice (400 a full disk,
// else 401), and the file is given up for the job and deleted (no partial
// file passes for the job's data). With `lend`, a piece of
// kRecFileWriteBytes or more is not copied: the writer writes it from the
// caller's buffer, which stays lent until EndRecFileLoan. Nothing happens
// without an open file or after the file was given up.
void AppendRecFile(PortInfo* port, std::span<const std::byte> data, bool lend = false);

// Gives the buffers lent by AppendRecFile back to their caller: what the
// writer has not written of them yet is copied into buffers of its own.
void EndRecFileLoan(PortInfo* port) noexcept;

// Writes what was gathered and waits until the file holds every byte of the
// job's data so far; a failed write is reported as in AppendRecFile.
void FlushRecFile(PortInfo* port);

// The open record file for reading it back, every byte handed over in it
// (FlushRecFile first); null when there is none. A reader may leave its
// position anywhere: the writer appends at the end.
ktr::SharedFile* RecFileForReading(PortInfo* port);

// Closes the job's record file (a file kept past its job gets what was
// gathered first; a delete-on-close file goes behind the job's thread).
void CloseRecFile(PortInfo* port);

// The name of the port's open record file (empty when none), and the open
// file itself (null when none).
std::u16string RecFileName(PortInfo* port);
ktr::SharedFile* RecFileOf(PortInfo* port);

// The record file of a queued job of a kept conversation for a resend over
// the queue: its own (opened once and kept in the slot) once its data are
// complete, or the port's while it is the job being written (every byte
// handed over in it). Null when it has none; a file that cannot be opened
// also gives null, with its error in *openError (else 0). The caller holds
// the file: the printer's counters may finish the job while its pages are
// being resent.
std::shared_ptr<ktr::SharedFile> QueuedJobRecFile(PortInfo* port, ContJobEntry& e, DWORD* openError);

}  // namespace ktr::mon
