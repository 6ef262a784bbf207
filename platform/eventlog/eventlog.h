// The event log: event sources and the records they report, kept in a SQLite
// database beside the registry and shared by every process of the system.
//
// RegisterEventSource, ReportEvent and DeregisterEventSource keep the Win32
// signatures and results (a null handle or FALSE with the thread's last
// error). A record keeps what it was given: the full 32-bit event identifier
// (severity in the top two bits), the type, the category, every insertion
// string and the binary data. Cutting strings to what a reader shows is the
// reporter's business.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// lpUNCServerName: null or empty (this computer).
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);
// lpUserSid is not kept.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);

namespace ktr::eventlog {

// The database file of the event log (beside the registry's).
std::filesystem::path DatabasePath();

struct Record {
  DWORD RecordNumber = 0;
  std::int64_t TimeWrittenMs = 0;  // milliseconds since 1970-01-01 00:00 UTC
  std::u16string SourceName;
  DWORD EventID = 0;
  WORD EventType = 0;
  WORD EventCategory = 0;
  DWORD ProcessId = 0;  // of the reporter
  std::vector<std::u16string> Strings;
  std::vector<BYTE> Data;

  // Seconds since 1970-01-01 00:00 UTC, as the Windows record keeps them.
  DWORD TimeWritten() const { return static_cast<DWORD>(TimeWrittenMs / 1000); }
  // The low word of the identifier: the number a reader shows as "event id".
  WORD EventCode() const { return static_cast<WORD>(EventID & 0xFFFF); }
  // The top two bits: 0 success, 1 informational, 2 warning, 3 error.
  BYTE Severity() const { return static_cast<BYTE>(EventID >> 30); }
  std::string SourceUtf8() const;
  std::string StringUtf8(std::size_t index) const;  // empty when there is no such string
};

struct Filter {
  std::optional<std::u16string> source{};  // compared without regard to case
  std::optional<DWORD> eventId{};          // the full identifier
  std::optional<WORD> eventCode{};         // the low word of the identifier
  std::optional<std::int64_t> sinceMs{};   // time written >= since
  std::optional<std::int64_t> untilMs{};   // time written <= until
  std::optional<DWORD> afterRecord{};      // record number > after
};

// The records that pass the filter, oldest first. Throws std::runtime_error
// when the store cannot be read.
std::vector<Record> ReadRecords(const Filter& filter = {});

}  // namespace ktr::eventlog
