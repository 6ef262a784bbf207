// What the spooler tells about printers, ports and jobs, as plain values, and
// how those values are laid into a caller's buffer as the information records
// (the records first, their strings from the end of the buffer downwards).
// The daemon produces the values; the client lays them out in its own process.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/spooler/winspool.h"

namespace ktr::spooler {

struct PrinterView {
  std::u16string serverName;  // empty for a local printer seen locally
  std::u16string name;
  std::u16string port;
  std::u16string driver;
  std::u16string comment;
  std::u16string location;
  std::u16string datatype;
  DWORD attributes = 0;
  DWORD priority = DEF_PRIORITY;
  DWORD status = 0;
  DWORD jobs = 0;
};

struct PortView {
  std::u16string name;
  std::u16string monitor;
  std::u16string description;
  DWORD type = PORT_TYPE_WRITE;
};

struct JobView {
  DWORD id = 0;
  std::u16string printer;
  std::u16string machine;
  std::u16string user;
  std::u16string document;
  std::u16string datatype;
  std::u16string statusText;
  std::u16string driver;
  DWORD status = 0;
  DWORD priority = DEF_PRIORITY;
  DWORD position = 0;
  DWORD totalPages = 0;
  DWORD pagesPrinted = 0;
  DWORD size = 0;
  SYSTEMTIME submitted{};
  DWORD time = 0;  // milliseconds spent printing so far
};

// The fields a SetJob with information (and no command) may change; unset
// fields stay as they are.
struct JobChange {
  std::optional<std::u16string> document;
  std::optional<std::u16string> statusText;  // set to empty to clear
  std::optional<DWORD> status;                // only the device-state bits are taken
  std::optional<DWORD> priority;
  std::optional<DWORD> position;
  std::optional<DWORD> totalPages;
  std::optional<DWORD> pagesPrinted;
};
// The job status bits a monitor or client may set; the others are the spooler's.
inline constexpr DWORD kSettableJobStatus = JOB_STATUS_ERROR | JOB_STATUS_OFFLINE |
                                            JOB_STATUS_PAPEROUT | JOB_STATUS_BLOCKED_DEVQ |
                                            JOB_STATUS_USER_INTERVENTION;

// Reads the changes from a JOB_INFO_1W or JOB_INFO_2W (level 1 or 2).
std::optional<JobChange> JobChangeFromRecord(DWORD level, const BYTE* record);

// Lays the records out. Returns 0 on success; ERROR_INVALID_LEVEL for a level
// that is not offered; ERROR_INSUFFICIENT_BUFFER when the buffer is short. The
// needed size is stored in every case where the level is known.
DWORD PackPrinters(DWORD level, std::span<const PrinterView> printers, BYTE* buffer, DWORD cbBuf,
                   DWORD& needed);
// The same in the ANSI records (texts converted to code page 932).
DWORD PackPrintersAnsi(DWORD level, std::span<const PrinterView> printers, BYTE* buffer, DWORD cbBuf,
                       DWORD& needed);
DWORD PackPorts(DWORD level, std::span<const PortView> ports, BYTE* buffer, DWORD cbBuf,
                DWORD& needed);
DWORD PackJobs(DWORD level, std::span<const JobView> jobs, BYTE* buffer, DWORD cbBuf,
               DWORD& needed);

// Copies a terminated UTF-16 string (null gives empty).
std::u16string FromWide(LPCWSTR text);
// Case-insensitive comparison of names, as the spooler compares printer,
// port and monitor names.
bool SameName(std::u16string_view a, std::u16string_view b);
std::u16string LowerName(std::u16string_view name);

}  // namespace ktr::spooler

namespace ktr::spooler {
// UTF-8 and UTF-16 for names and texts the spooler takes from or gives to
// the file system and the terminal (unpaired surrogates become U+FFFD).
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
}  // namespace ktr::spooler
