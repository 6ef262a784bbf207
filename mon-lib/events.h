// The monitor's one way to the event log, and the helpers its reporters share.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/monitor.h"
#include "platform/eventlog/eventlog.h"

namespace ktr::mon {

// Results of WrtEventLog: written, the event source could not be opened, the
// report failed (the last two with the Windows error in the caller's place).
// A reporter carries on whatever the result.
enum class EventResult { Written, NoSource, ReportFailed };

// The identifiers of the events that monitor.h does not name: an operator
// message that could not be raised through the message manager (500) or the
// message service (502), and the printed log that could not be written (700).
inline constexpr DWORD kEvent500 = 0xC00601F4;
inline constexpr DWORD kEvent502 = 0xC00601F6;
inline constexpr DWORD kEvent700 = 0xC00602BC;

// Reports one event of the source "KTR Print Monitor" as the spooler itself:
// at most 8 insertion strings, each cut to 259 characters with every "%"
// turned into a blank (a null string stands for "unknown").
EventResult WrtEventLog(WORD type, DWORD eventId, DWORD unused, WORD count, DWORD dataSize,
                        const char16_t* const* strings, const void* data, DWORD* error);

// The 8-byte location header: "NX", 0, module, three location bytes, 0.
std::array<std::byte, 8> LocationHeader(BYTE module, BYTE a, BYTE b, BYTE c);

// A 16-byte detail record: location header, 4-letter label, 32-bit error.
std::array<std::byte, 16> DetailRecord(BYTE module, BYTE a, BYTE b, BYTE c, std::string_view label,
                                       DWORD error);

// Event with the label set: {label, "unknown" x3}.
EventResult ReportLabel(WORD type, DWORD eventId, std::u16string_view label, const void* data = nullptr,
                        DWORD dataSize = 0);

// A printf-style text with one or more integer arguments, as UTF-16.
std::u16string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An 8-bit text in a zero-filled block of `size` bytes (at most size-1 characters).
std::vector<std::byte> TextBlock(std::string_view text, std::size_t size);

}  // namespace ktr::mon

namespace ktr::mon {

// A printer's level-2 information: the PRINTER_INFO_2W record at the start of
// the buffer, its texts behind it (empty: not found, with the step and the
// Windows error).
std::vector<BYTE> EnumPrinterInfo(const char16_t* name, DWORD* step, DWORD* error);
// The same for the port's event texts; a failure is reported as event 1003
// through the error dump (empty result, SetLastError).
std::vector<BYTE> MakePrtEventText(PortInfo* port, HANDLE printer, const char16_t* name);
// Event 1000 (error) of the port: `code` goes into the port's code text,
// followed by the port's three event texts ("unknown" where one is missing).
void ReportPortCode(PortInfo* port, std::u16string_view code);

// Events 301 (no reply in time) or 302 (another socket error, the error as
// data) of the port's failed exchange, with the printer name, document name
// and job identifier.
void SockFailureEvent(PortInfo* port);

}  // namespace ktr::mon
