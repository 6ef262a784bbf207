// What the local engine's parts share between them.
#pragma once
#include "mon-lib/local/local_kind.h"

namespace ktr::local {

inline constexpr std::size_t kMaxRecFileName = 520;

// The record reader: one record (or the part of it the input holds) of
// the job data; false when the data are not a record stream.
bool LocalSplitRecord(WorkRecord& w);
// The same, with the pages before the skip target passed over and the
// PCODE compared at each page marker.
bool LocalReadRecord(WorkRecord& w, PortInfo* port);
// Opens the conversation and the record file at the job's first data;
// false when the conversation could not be opened.
bool LocalCreateRecFile(PortInfo* port);
// Appends job data to the record file.
void WriteRecordFile(PortInfo* port, const BYTE* data, DWORD length);
ktr::mon::ResendResult LocalResendFromRecFile(PortInfo* port);
// CLOS when the document is open and RELS when the printer is assigned,
// unless the session is given up.
void ReleaseDevice(PortInfo* port);

}  // namespace ktr::local
