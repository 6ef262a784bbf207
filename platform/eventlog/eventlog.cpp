/*
 * Stores reported events as rows of a SQLite table and reads them back through a filter. A caller
 * registers a source name and gets a handle; the W and A report functions collect their strings as
 * UTF-16 and meet in Report, which looks the handle up, packs the strings and inserts one row in a
 * write transaction. ReadRecords builds a query from the filter's set fields and unpacks the rows,
 * so its unpacking must match Report's packing. Handles live in a table of this process behind a
 * mutex, while records are in the database file.
 */
#include "platform/eventlog/eventlog.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/base/time.h"
#include "platform/registry/names.h"
#include "platform/registry/sqlite_db.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ktr::sql::Statement;
using ktr::sql::Transaction;

// IF NOT EXISTS lets this run again on a database that already has the table. AUTOINCREMENT keeps
// SQLite from giving a deleted row's number to a new one, so a reader that remembers the last
// record number can go on from it.
void Schema(sqlite3* db) {
  // strings: the insertion strings one after another, each UTF-16LE with its
  // terminator, as the Windows record holds them. source_fold: the source name
  // upper-cased (UTF-16LE), for matching without regard to case.
  ktr::sql::Exec(db,
                 "CREATE TABLE IF NOT EXISTS events("
                 " record INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " time_ms INTEGER NOT NULL,"
                 " source BLOB NOT NULL,"
                 " source_fold BLOB NOT NULL,"
                 " event_id INTEGER NOT NULL,"
                 " type INTEGER NOT NULL,"
                 " category INTEGER NOT NULL,"
                 " pid INTEGER NOT NULL,"
                 " nstrings INTEGER NOT NULL,"
                 " strings BLOB NOT NULL,"
                 " data BLOB NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS events_by_source ON events(source_fold, record);"
                 "CREATE INDEX IF NOT EXISTS events_by_time ON events(time_ms);");
}

sqlite3* Db() { return ktr::sql::ThreadConnection(ktr::eventlog::DatabasePath(), Schema); }

using ktr::bytes::AppendUtf16Le;
using ktr::bytes::FromUtf16Le;

// Joins the calendar fields back into one number. tm counts years from 1900 and months from 0, so
// 2024 and 3 become 124 and 2. timegm reads the fields as UTC, matching GetSystemTime; mktime
// would apply the local time zone.
std::int64_t NowUnixMs() {
  SYSTEMTIME st{};
  GetSystemTime(&st);  // follows the test clock
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + st.wMilliseconds;
}

struct Source {
  std::u16string name;
};

// Owns the registered sources; a source's address is its handle. A handle is looked up by pointer
// value and not dereferenced until found in live_, so an unknown one is refused rather than read.
class SourceTable {
 public:
  HANDLE add(std::u16string name) {
    auto* s = new Source{std::move(name)};
    std::lock_guard lock(mutex_);
    live_.insert(s);
    return s;
  }
  // The source's name, when the handle is a live source.
  bool find(HANDLE h, std::u16string& name) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(static_cast<Source*>(h));
    if (it == live_.end()) return false;
    // The name is copied under the lock, so the caller can go on using it after another thread
    // removes the source.
    name = (*it)->name;
    return true;
  }
  bool remove(HANDLE h) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(static_cast<Source*>(h));
    if (it == live_.end()) return false;
    delete *it;
    live_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Source*> live_;
};

SourceTable& Sources() {
  static auto* table = new SourceTable;  // outlives every static user
  return *table;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE Register(LPCWSTR server, std::u16string source) {
  if (server && *server) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only this computer's log is kept
    return nullptr;
  }
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    return Sources().add(std::move(source));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL Report(HANDLE h, WORD type, WORD category, DWORD eventId, const std::vector<std::u16string>& strings,
            DWORD dataSize, LPVOID rawData) {
  std::u16string source;
  if (!Sources().find(h, source)) return Fail(ERROR_INVALID_HANDLE);
  if (dataSize && !rawData) return Fail(ERROR_INVALID_PARAMETER);
  try {
    Bytes packed;
    for (auto& s : strings) {
      AppendUtf16Le(packed, s);
      // The length 1 is given because a view made from the literal alone would stop at its zero
      // and be empty. "ab" and "c" pack as the bytes 61 00 62 00 00 00 63 00 00 00.
      AppendUtf16Le(packed, std::u16string_view(u"\0", 1));
    }
    Bytes fold;
    // ReadRecords folds its filter with the same NameUpper; if the two differed, the source filter
    // would miss rows.
    AppendUtf16Le(fold, ktr::NameUpper(source));
    Bytes name;
    AppendUtf16Le(name, source);
    const auto* raw = static_cast<const std::uint8_t*>(rawData);
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Write);
    Statement st(db,
                 "INSERT INTO events(time_ms, source, source_fold, event_id, type, category, pid, nstrings, strings,"
                 " data) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    st.bind(1, NowUnixMs()).bind(2, name).bind(3, fold);
    st.bind(4, static_cast<std::int64_t>(eventId)).bind(5, static_cast<std::int64_t>(type));
    st.bind(6, static_cast<std::int64_t>(category)).bind(7, static_cast<std::int64_t>(getpid()));
    st.bind(8, static_cast<std::int64_t>(strings.size())).bind(9, packed);
    st.bind(10, std::span<const std::uint8_t>(raw, raw ? dataSize : 0));
    st.run();
    tx.commit();
    return TRUE;
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const ktr::sql::Error& e) {
    return Fail(e.code() == SQLITE_BUSY ? ERROR_BUSY : ERROR_CANTWRITE);
  } catch (...) {
    // Nothing thrown in the try block may leave through the Win32-style call, which reports
    // failure by FALSE and the last error.
    return Fail(ERROR_CANTWRITE);
  }
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  // A null name becomes an empty one, which Register refuses.
  return Register(lpUNCServerName, lpSourceName ? std::u16string(lpSourceName) : std::u16string());
}

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  // Checked here because Register takes a wide server name; it is then given null, meaning this
  // computer.
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Register(nullptr, lpSourceName ? ktr::AnsiToWide(lpSourceName) : std::u16string());
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  if (!Sources().remove(hEventLog)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings,
                  DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
  if (wNumStrings && !lpStrings) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> strings;
  for (WORD i = 0; i < wNumStrings; ++i) {
    // Each pointer is tested before Report is called, so a null among the strings leaves no
    // partial record.
    if (!lpStrings[i]) return Fail(ERROR_INVALID_PARAMETER);
    strings.emplace_back(lpStrings[i]);
  }
  return Report(hEventLog, wType, wCategory, dwEventID, strings, dwDataSize, lpRawData);
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
  if (wNumStrings && !lpStrings) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> strings;
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (!lpStrings[i]) return Fail(ERROR_INVALID_PARAMETER);
    strings.push_back(ktr::AnsiToWide(lpStrings[i]));
  }
  return Report(hEventLog, wType, wCategory, dwEventID, strings, dwDataSize, lpRawData);
}

namespace ktr::eventlog {

std::filesystem::path DatabasePath() { return RegistryDatabasePath().parent_path() / "eventlog.db"; }

std::string Record::SourceUtf8() const { return WideToUtf8(SourceName); }

std::string Record::StringUtf8(std::size_t index) const {
  return index < Strings.size() ? WideToUtf8(Strings[index]) : std::string();
}

std::vector<Record> ReadRecords(const Filter& filter) {
  // WHERE 1 is true for each row, so every condition can start with AND and an empty filter is
  // still valid SQL. The explicit numbers ?1 to ?6 keep each bind index fixed when other
  // conditions are left out.
  std::string sqlText =
      "SELECT record, time_ms, source, event_id, type, category, pid, nstrings, strings, data FROM events"
      " WHERE 1";
  // Every condition is a parameter; only the fixed texts below enter the statement.
  if (filter.source) sqlText += " AND source_fold = ?1";
  if (filter.eventId) sqlText += " AND event_id = ?2";
  // 0xC0000007 & 65535 is 7, so the code matches whatever the severity bits.
  if (filter.eventCode) sqlText += " AND (event_id & 65535) = ?3";
  if (filter.sinceMs) sqlText += " AND time_ms >= ?4";
  if (filter.untilMs) sqlText += " AND time_ms <= ?5";
  if (filter.afterRecord) sqlText += " AND record > ?6";
  // Order follows insertion, not time_ms, which can go back when the system's clock is set.
  sqlText += " ORDER BY record";

  std::vector<Record> out;
  try {
    sqlite3* db = Db();
    Statement st(db, sqlText);
    if (filter.source) {
      Bytes fold;
      AppendUtf16Le(fold, NameUpper(*filter.source));
      st.bind(1, fold);
    }
    if (filter.eventId) st.bind(2, static_cast<std::int64_t>(*filter.eventId));
    if (filter.eventCode) st.bind(3, static_cast<std::int64_t>(*filter.eventCode));
    if (filter.sinceMs) st.bind(4, *filter.sinceMs);
    if (filter.untilMs) st.bind(5, *filter.untilMs);
    if (filter.afterRecord) st.bind(6, static_cast<std::int64_t>(*filter.afterRecord));
    while (st.step()) {
      Record r;
      r.RecordNumber = static_cast<DWORD>(st.integer(0));
      r.TimeWrittenMs = st.integer(1);
      r.SourceName = FromUtf16Le(st.blob(2));
      r.EventID = static_cast<DWORD>(st.integer(3));
      r.EventType = static_cast<WORD>(st.integer(4));
      r.EventCategory = static_cast<WORD>(st.integer(5));
      r.ProcessId = static_cast<DWORD>(st.integer(6));
      const auto count = static_cast<std::size_t>(st.integer(7));
      std::u16string all = FromUtf16Le(st.blob(8));
      std::size_t pos = 0;
      // For "ab", 0, "c", 0 and a count of 2, pos goes 0, 3, 5 and gives "ab" and "c". Going by
      // count keeps empty strings; the test on pos keeps substr in range when the last terminator
      // is absent.
      for (std::size_t i = 0; i < count && pos <= all.size(); ++i) {
        std::size_t end = all.find(u'\0', pos);
        if (end == std::u16string::npos) end = all.size();
        r.Strings.push_back(all.substr(pos, end - pos));
        pos = end + 1;
      }
      auto d = st.blob(9);
      // Copied because SQLite keeps column memory only until the next step.
      r.Data.assign(d.begin(), d.end());
      out.push_back(std::move(r));
    }
  } catch (const sql::Error& e) {
    throw std::runtime_error(std::string("event log: ") + e.what());
  }
  return out;
}

}  // namespace ktr::eventlog
