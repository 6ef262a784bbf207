// Job data scanner: the job-attribute header at the head of a GR job, and the
// scan of recorded job data up to a page (page count, printer-state records
// in force at that page, region marks) that a resend builds on.
#pragma once
#include <cstdint>

#include "ktrgrcat/scan_types.h"

namespace ktr::grcat {

enum class ScanMode : int {
  Reset = 1,   // reset the scanner state, tokenizer configuration and page geometry
  ToPage = 2,  // scan ScanData/ScanLength up to page ScanPageLimit
  Free = 3,    // free the state records
  Header = 4,  // read the job-attribute header at the start of ScanData
};

// Mode 2 answers the record list (none when memory ran out; ErrDetail then
// says why); the other modes answer none. After mode 2, ScanConsumed holds the
// bytes used of ScanData (the caller presents the rest again, followed by new
// data), ScanPagesCounted the page count and ScanDone 1 when the page limit
// was reached. ScanState.ScanBase may be set to the absolute position of
// ScanData before each call; region pairs are then kept as absolute positions.
StateRecordList* ScanJobData(GrScanArea& port, ScanMode mode);

// Looks for the header sequence at the first byte of scan.Data. A buffer that
// holds only the beginning of a header (even of its lead-in or length field)
// sets HeaderState 2, so that a header cut by any WritePort boundary is read
// once the caller has gathered more data.
void ReadJobAttrHeader(GrScanArea& port, ScanState& scan, JobAttrInfo& attr);

// Decodes the header text (lines ended by LF) into attr; with the release
// delay in force it may rewrite the "MPY=" line in the text.
void ParseJobAttributes(GrScanArea& port, std::uint8_t* text, std::int32_t length, JobAttrInfo& attr);

}  // namespace ktr::grcat
