// Job helpers that the LAN-option monitor (mwlanmon) and the local port
// monitor (mwlocalm) both carry beside their own engines: the pass-through
// test of the job data, the client-address helpers, the patch of the last
// control sequence of outgoing data, the PCODE file update and sharing, the
// printer error-code mapping entry and the status word of a warning notice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "mon-lib/monitor.h"

namespace ktr::lanlocal {

using ktr::mon::PortInfo;

// The data kind word of a kind's work record: the job data go to the printer
// unchanged.
inline constexpr DWORD kDataKindPassThrough = 16;

inline bool IsPassThroughData(DWORD dataKind) { return dataKind == kDataKindPassThrough; }

// The reply-message destination of the job: the spooler job's own client
// machine as a dotted IPv4 text (at most 15 characters and a NUL in
// `address`, 16 bytes). A client address carried in the job data is only
// kept when it is that machine's; any other is replaced, so that the job
// data cannot send operator messages (which offer delete and hold) to
// another host. When the job's machine is not known the text is cleared and
// the result is false with the Win32 or socket error in *error.
bool GetJobCltIP(PortInfo& port, char* address, DWORD* error);

// The first IPv4 address of this computer (network order); false with the
// socket error, the output unchanged.
bool GetLocalIPv4(DWORD* address, DWORD* error);

// The host name of a dotted IPv4 address (at most 128 UTF-16 characters
// with the NUL in `name`); false with the socket error (0 when the name
// cannot be converted), the output unchanged.
bool GetHostNameByIPv4(char16_t* name, const char* dottedAddress, DWORD* error);

// The block about to be sent ends with "!W": the byte after the "Q" that
// follows its last ESC turns from '1' to '0' or from '2' to '3'.
void PatchLastEscQ(std::span<std::uint8_t> block);

// A PCODE (kind byte and 64 bytes) into a text field of `chars` characters:
// an 8-bit text (kind 2) as its characters, any other kind as its 64 bytes.
void PutPcodeText(char16_t* field, std::size_t chars, const BYTE* pcode);
// Two PCODE values name different forms: of one kind their 64 bytes differ;
// of two kinds their texts differ (a UTF-16 text, kind 1, as its 8-bit
// characters; any other kind as its 64 bytes).
bool PcodeDiffers(const BYTE* a, const BYTE* b);

// The form a PCODE names (kind byte and 64 bytes, as PutPcodeText gives its
// text) is one of the port's FormChk list, a comma list of paper names
// compared whole: 0 when listed, 1 when not.
int ChkFormName(PortInfo* port, const BYTE* pcode);

// The step numbers and labels of the PCODE update's event 1001.
enum class PcodeStep : BYTE { Open = 1, Read = 2, Seek = 3, Write = 4, NoLineFeed = 7 };

// Writes the port's PCODE value (JobState::PrinterCode) into the second line
// of its PCODE file; a missing file is made anew. False after the step's
// event (not on a cluster-hosted instance).
bool UpdatePcodeFile(PortInfo& port);
// The port's PCODE value from its file (made when missing).
bool LoadPcode(PortInfo& port);
inline bool SavePcode(PortInfo& port) { return UpdatePcodeFile(port); }

// A port set up from an existing port's settings shares its PCODE file:
// `destination` (Windows path) becomes a copy of `source` with "PORTNUM=1",
// or, when it exists already, counts one port more and takes the source's
// "PCODE=" line. Nothing is reported; a failure leaves the destination as
// far as it got.
void SharePcodeFile(std::u16string_view destination, std::u16string_view source);

// The kind's own error-code mapper: clears and fills the message number and
// sub-number from the port's work area; true when a message follows.
using ErrCodeMapper = bool (*)(PortInfo& port, DWORD& messageNumber, DWORD& subNumber);

// Runs the kind's mapper on the message record's message number and
// sub-number, then writes the error key "%x-%x-%x" of the printer's error
// code and its first two detail bytes. The mapper's result.
bool LanMapPrtErrCode(PortInfo& port, const char* modelName, ErrCodeMapper mapper);

// The status word of the warning notice for an operator message number.
DWORD WarningWordOf(DWORD messageNumber);
// The status word for the port's current message number.
void LanClassifyWarning(const PortInfo& port, DWORD* statusWord);

}  // namespace ktr::lanlocal
