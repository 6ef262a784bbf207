// The record file of a GR job: every byte of the job's data as the spooler
// handed it over, kept in the port's working folder so that pages can be
// sent again.
#pragma once
#include <cstddef>
#include <span>
#include <string>

#include "mon-lib/monitor.h"
#include "mon-lib/periphery/acct.h"
#include "platform/base/fileshare.h"

namespace ktr::gr {

using ktr::mon::PortInfo;

// JobState::RecFileFlags.
namespace RecFileFlags {
inline constexpr DWORD GivenUp = 0x1;  // no record file for this job (creation or a write failed)
inline constexpr DWORD Open = 0x2;
}  // namespace RecFileFlags

inline constexpr std::size_t kRecFileNameChars = 520;

// The record file's name (mon-lib/periphery/acct.h) into a buffer of
// kRecFileNameChars units.
inline bool MakeRecFileName(char16_t* buffer, PortInfo* port) {
  return buffer && ktr::mon::MakeRecFileName(std::span<char16_t>(buffer, kRecFileNameChars), port);
}

// The operator's notices of a job that prints without its record file.
inline constexpr DWORD kNoticePrintStart = 1;  // the job begins to print (MsgPrtStart 1)
inline constexpr DWORD kNoticeDiskFull = 400;
inline constexpr DWORD kNoticeNoRecFile = 401;

// Creates the job's record file (two tries, event 1001 "RC" and "RO" on
// failures); on success RecFileFlags::Open and PortInfo::RecFile are set, else
// RecFileFlags::GivenUp (with the second try's error in *lastError). true
// created, false not.
bool CreateJobRecFile(PortInfo* port, DWORD* lastError = nullptr);

// Takes the paper code that the recovery store keeps for the job's printer
// into the port's printer form (PaperCode). true found, false not.
bool TakeSavedPaperCode(PortInfo* port);

// At the job's first data: opens the printer session when it is not open
// (connect and first opening; a printer that cannot keep its conversation
// between jobs turns the port's continuous sending off), takes the printer's
// saved form and creates the record file (a full disk first lets a kept
// conversation finish the jobs ahead; a file that cannot be made is told to
// the operator, 400 or 401). true: the job goes on (with or without a record
// file), false: it failed (Pending::AbortJob set).
bool PrepareRecFile(PortInfo* port);

// Appends one block of job data to the record file; a failed write reports
// the disk and access situation (event 1001 "RW"), tells the operator (400 a
// full disk, else 401) and gives the record file up for the job: with a kept
// conversation the job's own file is deleted. The pieces are gathered and,
// once kRecFileWriteBytes have come, written together by a thread of the
// record file's own while the job goes on (a failure is reported at the next
// hand-over or flush); FlushRecFile writes what is gathered and waits for
// the writer. With `lend`, a piece of kRecFileWriteBytes or more is not
// copied: the writer writes it from the caller's buffer, which stays lent to
// it until EndRecFileLoan. Also makes sure the send buffer is allocated.
inline constexpr std::size_t kRecFileWriteBytes = 256 * 1024;
void CheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length, bool lend = false);

// Gives the buffers lent by CheckRecFileDisk back to their caller: what the
// writer has not written of them yet is copied into buffers of its own (it
// is written later, as gathered data). Called before the buffers go (the end
// of the WritePort call that lent them).
void EndRecFileLoan(PortInfo* port) noexcept;

// Writes what CheckRecFileDisk gathered and waits until the file holds every
// byte of the job's data so far (a reader of the file first calls this); a
// failed write is reported and gives the file up as in CheckRecFileDisk.
void FlushRecFile(PortInfo* port);

// Closes the record file of the job (deleted unless the port keeps its
// conversation between jobs, as a file opened delete-on-close; a kept file
// gets what was gathered first).
void CloseRecFile(PortInfo* port);

// The name of the port's open record file (empty when none), and the open
// file itself (null when none), for reading the pages back.
std::u16string RecFileName(PortInfo* port);
ktr::SharedFile* RecFileOf(PortInfo* port);

}  // namespace ktr::gr
