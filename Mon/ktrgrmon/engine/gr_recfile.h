// The record file of a GR job: every byte of the job's data as the spooler
// handed it over, kept in the port's working folder so that pages can be
// sent again. The writer is the library's; the GR steps of a job's first
// data are here.
#pragma once
#include <cstddef>
#include <span>
#include <string>

#include "mon-lib/monitor.h"
#include "mon-lib/periphery/acct.h"
#include "mon-lib/recfile/recfile.h"
#include "platform/base/fileshare.h"

namespace ktr::gr {

using ktr::mon::PortInfo;

// The library's record file writer (mon-lib/recfile/recfile.h) with the GR
// kind's events; the GR steps around it are below.
namespace RecFileFlags = ktr::mon::RecFileFlags;
using ktr::mon::kNoticeDiskFull;
using ktr::mon::kNoticeNoRecFile;
using ktr::mon::kNoticePrintStart;
using ktr::mon::kRecFileNameChars;
using ktr::mon::kRecFileWriteBytes;
using ktr::mon::CloseRecFile;
using ktr::mon::EndRecFileLoan;
using ktr::mon::FlushRecFile;
using ktr::mon::RecFileName;
using ktr::mon::RecFileOf;

// What the GR kind gives the writer: the head of its record file events.
const ktr::mon::RecFileKind& GrRecFileKind();

// The record file's name (mon-lib/periphery/acct.h) into a buffer of
// kRecFileNameChars units.
inline bool MakeRecFileName(char16_t* buffer, PortInfo* port) {
  return buffer && ktr::mon::MakeRecFileName(std::span<char16_t>(buffer, kRecFileNameChars), port);
}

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

// Appends one block of job data to the record file (the writer's
// AppendRecFile: gathered, written behind the job's thread, a failure
// reported and the file given up; with `lend` a large piece is written from
// the caller's buffer until EndRecFileLoan). Also makes sure the send buffer
// is allocated.
void CheckRecFileDisk(PortInfo* port, const BYTE* data, DWORD length, bool lend = false);

}  // namespace ktr::gr
