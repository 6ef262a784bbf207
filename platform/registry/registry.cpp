/*
 * Serves the Reg* functions from two SQLite tables, one of keys linked by parent id and one of
 * values. A call turns its HKEY into a row id and access mask through a process-wide handle table,
 * then works in a transaction under Guard, which maps store exceptions to Windows result codes.
 * The wide forms call the shared operations directly; the ANSI forms convert names and string data
 * around the same operations. Handles hold row ids, not rows, so an operation on a key deleted
 * meanwhile finds no row and reports ERROR_KEY_DELETED.
 */
#include "platform/registry/registry.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/registry/names.h"
#include "platform/registry/sqlite_db.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ktr::sql::Statement;
using ktr::sql::Transaction;

// Row ids of the four roots; the order of the predefined handles.
constexpr std::int64_t kFirstRootId = 1;
// Handles 0x80000000 to 0x80000003 stand for row ids 1 to 4: 0x80000002 gives 1 + 2 = 3. The rows
// that Schema inserts must keep these ids.
constexpr ULONG_PTR kFirstPredefined = 0x80000000u;
constexpr ULONG_PTR kPredefinedCount = 4;

// Can run on a store that already has its tables: IF NOT EXISTS and the fixed root ids with OR
// IGNORE make a repeat harmless. AUTOINCREMENT keeps the id of a deleted key from being given to a
// new one, so an old handle cannot reach a different key. The cascades act only on a connection
// that has foreign key enforcement on, and DeleteKey depends on them.
void Schema(sqlite3* db) {
  // name: the name as given (UTF-16LE). fold: the name upper-cased, as
  // UTF-16BE, so that byte order is the order of the UTF-16 units: it is the
  // key for lookups and the order of subkey enumeration.
  ktr::sql::Exec(db,
                 "CREATE TABLE IF NOT EXISTS reg_keys("
                 " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " parent INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,"
                 " name BLOB NOT NULL,"
                 " fold BLOB NOT NULL,"
                 " written INTEGER NOT NULL DEFAULT 0,"
                 " UNIQUE(parent, fold));"
                 "CREATE TABLE IF NOT EXISTS reg_values("
                 " key INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,"
                 " name BLOB NOT NULL,"
                 " fold BLOB NOT NULL,"
                 " seq INTEGER NOT NULL,"
                 " type INTEGER NOT NULL,"
                 " data BLOB NOT NULL,"
                 " PRIMARY KEY(key, fold));"
                 "CREATE INDEX IF NOT EXISTS reg_values_order ON reg_values(key, seq);"
                 "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES"
                 " (1, NULL, x'', x'01'), (2, NULL, x'', x'02'), (3, NULL, x'', x'03'), (4, NULL, x'', x'04');");
}

// The registry holds the system's settings and where its files are: it is
// the system's account's alone.
sqlite3* Db() {
  // The operations call this inside their Guard lambda, so an exception from opening the store
  // also becomes a result code.
  return ktr::sql::ThreadConnection(ktr::RegistryDatabasePath(), Schema, ktr::sql::StoreAccess::OwnerOnly);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "aB" becomes the bytes 00 41 00 42. High byte first, U+00FF (00 FF) sorts before U+0100 (01 00);
// low byte first would reverse them. Stored folds are compared with fresh ones byte by byte, so a
// change to NameUpper would leave rows already written out of reach under their names.
Bytes FoldBlob(std::u16string_view name) {
  Bytes b;
  b.reserve(name.size() * 2);
  for (char16_t c : name) ktr::bytes::AppendBe16(b, ktr::NameUpper(c));
  return b;
}

using ktr::bytes::FromUtf16Le;
using ktr::bytes::ToUtf16Le;

std::u16string_view View(LPCWSTR p) { return p ? std::u16string_view(p) : std::u16string_view(); }

// These types are stored as UTF-16LE and converted for the ANSI forms. Data of other types passes
// through both forms byte for byte.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---- handles -------------------------------------------------------------

struct KeyRef {
  std::int64_t id = 0;
  // The rights asked for when the handle was opened; Resolve compares later operations with them.
  REGSAM access = 0;
};

// Maps handle numbers to key rows for the whole process, under one mutex. find returns a copy, so
// the caller holds no reference into the map when another thread closes the handle.
class HandleTable {
 public:
  HKEY add(KeyRef ref) {
    std::lock_guard lock(mutex_);
    // Counts up in steps of 4 from 0x1000, so the first handle is 0x1004. Numbers of closed
    // handles are not put back, so a stale handle is reported as invalid instead of naming a newer
    // key.
    next_ += 4;
    map_[next_] = ref;
    return reinterpret_cast<HKEY>(next_);
  }
  std::optional<KeyRef> find(HKEY h) {
    auto v = reinterpret_cast<ULONG_PTR>(h);
    // The predefined handles have no entry in the map; their row id is computed and they carry
    // full access.
    if (v >= kFirstPredefined && v < kFirstPredefined + kPredefinedCount)
      return KeyRef{kFirstRootId + static_cast<std::int64_t>(v - kFirstPredefined), KEY_ALL_ACCESS};
    std::lock_guard lock(mutex_);
    auto it = map_.find(v);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  LSTATUS close(HKEY h) {
    auto v = reinterpret_cast<ULONG_PTR>(h);
    // Closing a predefined handle succeeds and changes nothing, so it can still be used
    // afterwards.
    if (v >= kFirstPredefined && v < kFirstPredefined + kPredefinedCount) return ERROR_SUCCESS;
    std::lock_guard lock(mutex_);
    return map_.erase(v) ? ERROR_SUCCESS : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  }

 private:
  std::mutex mutex_;
  ULONG_PTR next_ = 0x1000;
  std::unordered_map<ULONG_PTR, KeyRef> map_;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static user
  return *table;
}

// Runs a store operation, turning a store failure into a Windows result.
template <class F>
LSTATUS Guard(bool writing, F&& f) {
  // Codes returned by f pass through unchanged. Exceptions stop here, since callers of the Reg*
  // functions expect a result code; a busy or locked store is told apart from other failures so
  // that a caller can try again.
  try {
    return f();
  } catch (const ktr::sql::Error& e) {
    if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED) return ERROR_BUSY;
    return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
}

bool KeyExists(sqlite3* db, std::int64_t id) {
  Statement st(db, "SELECT 1 FROM reg_keys WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

// Callers run this before their commit, so the new time and the change it records are stored
// together.
void Touch(sqlite3* db, std::int64_t id) {
  Statement st(db, "UPDATE reg_keys SET written = ?2 WHERE id = ?1");
  st.bind(1, id).bind(2, NowMs());
  st.run();
}

// The path elements of a subkey path; empty elements (doubled or outer
// separators) are skipped. False when an element is longer than a key name may be.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  // "\A\\B\" gives "A" and "B"; an empty path gives no parts, which the callers take as the key
  // itself. The parts are views into path, so its text must outlive them. The loop runs once more
  // when pos equals the size, where the empty last element is skipped.
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(pos, end - pos);
    if (!part.empty()) {
      if (part.size() > kMaxKeyNameLength) return false;
      parts.push_back(part);
    }
    pos = end + 1;
  }
  return true;
}

std::optional<std::int64_t> FindChild(sqlite3* db, std::int64_t parent, std::u16string_view name) {
  Statement st(db, "SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  st.bind(1, parent).bind(2, FoldBlob(name));
  // UNIQUE(parent, fold) allows at most one match, so a single step is enough.
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

std::optional<std::int64_t> Walk(sqlite3* db, std::int64_t start, const std::vector<std::u16string_view>& parts) {
  // With no parts the start id comes back without a query, so callers check that the starting key
  // exists first.
  std::int64_t id = start;
  for (auto part : parts) {
    auto child = FindChild(db, id, part);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

// ---- buffers ---------------------------------------------------------------

LSTATUS FillData(std::span<const std::uint8_t> data, LPBYTE lpData, LPDWORD lpcbData) {
  // Copies the whole value or nothing. For 6 bytes of data and room for 4, the buffer is left
  // alone, the count becomes 6 and the result is ERROR_MORE_DATA. A null lpData with a count asks
  // for the size and succeeds; with both null there is nothing to report.
  if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD need = static_cast<DWORD>(data.size());
  if (lpData) {
    if (*lpcbData < need) {
      *lpcbData = need;
      return ERROR_MORE_DATA;
    }
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (need) std::memcpy(lpData, data.data(), need);
  }
  *lpcbData = need;
  return ERROR_SUCCESS;
}

// The count is in characters and must leave room for the terminator on entry, but excludes it on
// return: "KTR" needs 4 and reports 3. When the buffer is too short, the count keeps the caller's
// number, unlike the count in FillData.
template <class Ch>
LSTATUS FillName(std::basic_string_view<Ch> name, Ch* buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  if (*cch <= name.size()) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = Ch{};
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

void FillTime(PFILETIME ft, std::int64_t unixMs) {
  if (!ft) return;
  // 100-ns intervals since 1601-01-01, as two 32-bit halves (low first).
  const std::uint64_t t = static_cast<std::uint64_t>(unixMs) * 10000u + 116444736000000000ull;
  // The added constant is the 11644473600 seconds from 1601 to 1970, in 100-ns steps, and a
  // millisecond is 10000 steps. A root that has not been written has time 0 and so reports the
  // start of 1970.
  DWORD halves[2] = {static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
  std::memcpy(static_cast<void*>(ft), halves, sizeof halves);
}

// Conversion changes the size: "KTR" with its terminator is 8 bytes as stored and 4 here. Callers
// must therefore report the size of this result, not that of the row.
Bytes AnsiData(DWORD type, std::span<const std::uint8_t> data) {
  if (!IsStringType(type)) return Bytes(data.begin(), data.end());
  std::string a = ktr::WideToAnsi(FromUtf16Le(data));
  return Bytes(a.begin(), a.end());
}

Bytes WideData(DWORD type, const BYTE* data, DWORD cb) {
  if (!data) return {};
  if (!IsStringType(type)) return Bytes(data, data + cb);
  // The view's length comes from cb, not from a terminator, so the nulls between the texts of a
  // REG_MULTI_SZ are handed on too.
  std::u16string w = ktr::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), cb));
  return ToUtf16Le(w);
}

// ---- operations on rows ------------------------------------------------------

struct ValueRow {
  std::u16string name;
  DWORD type = REG_NONE;
  Bytes data;
};

struct KeyRow {
  std::u16string name;
  std::int64_t written = 0;
};

// Keeps the names themselves because their longest length depends on the form asking: UTF-16 units
// for the wide one, code page bytes for the ANSI one. maxValueData counts bytes as stored.
struct KeyInfo {
  DWORD subKeys = 0;
  DWORD values = 0;
  DWORD maxValueData = 0;
  std::vector<std::u16string> subKeyNames;
  std::vector<std::u16string> valueNames;
  std::int64_t written = 0;
};

LSTATUS Resolve(HKEY h, REGSAM needed, KeyRef& ref) {
  auto found = Handles().find(h);
  if (!found) return ERROR_INVALID_HANDLE;
  // Every bit in needed must have been granted; needed 0 asks just for an open handle. The key's
  // row is not looked at here, so the operations check it themselves inside their transaction. On
  // failure ref is left as it was.
  if ((found->access & needed) != needed) return ERROR_ACCESS_DENIED;
  ref = *found;
  return ERROR_SUCCESS;
}

// Walks the path and inserts what is missing, in one write transaction, so a path is not left half
// made. An empty path yields a second handle to the same key. The right to create subkeys is
// looked at only when a part is missing, so a handle without it can still open existing keys
// through this function.
LSTATUS CreateKey(HKEY hKey, std::u16string_view subKey, REGSAM sam, PHKEY phkResult, LPDWORD disposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  KeyRef parent;
  if (LSTATUS rc = Resolve(hKey, 0, parent)) return rc;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(subKey, parts)) return ERROR_INVALID_PARAMETER;
  return Guard(true, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Write);
    if (!KeyExists(db, parent.id)) return ERROR_KEY_DELETED;
    std::int64_t id = parent.id;
    bool created = false;
    for (auto part : parts) {
      if (auto child = FindChild(db, id, part)) {
        id = *child;
        // The disposition speaks of the last part. Once a part has been inserted, nothing can
        // exist below it, so the parts after it are inserted as well.
        created = false;
        continue;
      }
      if (!(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      Statement ins(db, "INSERT INTO reg_keys(parent, name, fold, written) VALUES(?1, ?2, ?3, ?4)");
      ins.bind(1, id).bind(2, ToUtf16Le(part)).bind(3, FoldBlob(part)).bind(4, NowMs());
      ins.run();
      // The new row becomes the parent of the next part. The id must be read before another insert
      // on this connection replaces it.
      id = sqlite3_last_insert_rowid(db);
      created = true;
    }
    // The commit comes before the handle is added, so that a handle is handed out for a key that
    // is really stored.
    tx.commit();
    *phkResult = Handles().add(KeyRef{id, sam});
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS OpenKey(HKEY hKey, std::u16string_view subKey, REGSAM sam, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  KeyRef parent;
  if (LSTATUS rc = Resolve(hKey, 0, parent)) return rc;
  std::vector<std::u16string_view> parts;
  // A key with such a long name cannot have been created, so opening it reports "not found", where
  // CreateKey rejects the argument.
  if (!SplitPath(subKey, parts)) return ERROR_FILE_NOT_FOUND;
  return Guard(false, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Read);
    if (!KeyExists(db, parent.id)) return ERROR_KEY_DELETED;
    auto id = Walk(db, parent.id, parts);
    if (!id) return ERROR_FILE_NOT_FOUND;
    *phkResult = Handles().add(KeyRef{*id, sam});
    return ERROR_SUCCESS;
  });
}

// Works in two ways. With tree and no path it empties the key and keeps it; otherwise it removes
// the key the path leads to, and without tree only if that key has no subkeys. A null lpSubKey is
// accepted with tree alone.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  if (!lpSubKey && !tree) return ERROR_INVALID_PARAMETER;
  KeyRef parent;
  if (LSTATUS rc = Resolve(hKey, 0, parent)) return rc;
  std::vector<std::u16string_view> parts;
  if (!SplitPath(View(lpSubKey), parts)) return ERROR_FILE_NOT_FOUND;
  return Guard(true, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Write);
    if (!KeyExists(db, parent.id)) return ERROR_KEY_DELETED;
    auto id = Walk(db, parent.id, parts);
    if (!id) return ERROR_FILE_NOT_FOUND;
    if (tree && parts.empty()) {
      // Empty the key itself and keep it.
      Statement keys(db, "DELETE FROM reg_keys WHERE parent = ?1");
      // Names just the direct subkeys; ON DELETE CASCADE takes the deeper keys and their values.
      // The key's own values need the separate delete below, because its row stays.
      keys.bind(1, *id);
      keys.run();
      Statement values(db, "DELETE FROM reg_values WHERE key = ?1");
      values.bind(1, *id);
      values.run();
      Touch(db, *id);
    } else {
      // Ids 1 to 4 are the roots, reached here by an empty path on a predefined handle. Deleting
      // one would take everything below it.
      if (*id < kFirstRootId + static_cast<std::int64_t>(kPredefinedCount)) return ERROR_ACCESS_DENIED;
      if (!tree) {
        // Without this check the cascade would remove the subkeys silently.
        Statement sub(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
        sub.bind(1, *id);
        if (sub.step()) return ERROR_ACCESS_DENIED;
      }
      Statement del(db, "DELETE FROM reg_keys WHERE id = ?1");
      del.bind(1, *id);
      del.run();
    }
    tx.commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS SetValue(HKEY hKey, std::u16string_view name, DWORD type, std::span<const std::uint8_t> data) {
  // An empty name is allowed and is stored like the others, with an empty fold; a null name
  // reaches here as empty too.
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_SET_VALUE, ref)) return rc;
  return Guard(true, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Write);
    if (!KeyExists(db, ref.id)) return ERROR_KEY_DELETED;
    // A value set again keeps its name's case and its place in the order.
    Statement up(db,
                 "INSERT INTO reg_values(key, name, fold, seq, type, data) VALUES(?1, ?2, ?3,"
                 " (SELECT COALESCE(MAX(seq), 0) + 1 FROM reg_values WHERE key = ?1), ?4, ?5)"
                 " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    // A new value gets the key's highest seq plus one: with 1, 2 and 3 present and 2 deleted, the
    // next is 4. Setting the value at 1 again leaves it at 1, so values are enumerated in the
    // order they were first set.
    up.bind(1, ref.id).bind(2, ToUtf16Le(name)).bind(3, FoldBlob(name)).bind(4, static_cast<std::int64_t>(type));
    up.bind(5, data);
    up.run();
    Touch(db, ref.id);
    tx.commit();
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteValue(HKEY hKey, std::u16string_view name) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_SET_VALUE, ref)) return rc;
  return Guard(true, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Write);
    if (!KeyExists(db, ref.id)) return ERROR_KEY_DELETED;
    Statement del(db, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
    del.bind(1, ref.id).bind(2, FoldBlob(name));
    del.run();
    // sqlite3_changes tells of the latest statement, so it must be read before Touch runs its
    // UPDATE. When no value matched, the key's time stays as it was.
    if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(db, ref.id);
    tx.commit();
    return ERROR_SUCCESS;
  });
}

// A row of "SELECT name, type, data" from reg_values.
void ReadValueRow(Statement& st, ValueRow& row) {
  // Column data belongs to the statement and ends with its next step or its destruction, so it is
  // copied into the row.
  row.name = FromUtf16Le(st.blob(0));
  row.type = static_cast<DWORD>(st.integer(1));
  auto d = st.blob(2);
  row.data.assign(d.begin(), d.end());
}

LSTATUS FetchValue(HKEY hKey, std::u16string_view name, ValueRow& row) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_QUERY_VALUE, ref)) return rc;
  return Guard(false, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Read);
    Statement st(db, "SELECT name, type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
    st.bind(1, ref.id).bind(2, FoldBlob(name));
    // No row has two meanings: the value is missing, or the key itself is gone. The second query
    // runs only then and in the same transaction, so both answers describe one state of the store.
    if (!st.step()) return KeyExists(db, ref.id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    ReadValueRow(st, row);
    return ERROR_SUCCESS;
  });
}

LSTATUS FetchValueAt(HKEY hKey, DWORD index, ValueRow& row) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_QUERY_VALUE, ref)) return rc;
  return Guard(false, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Read);
    // The index is a position, not a lasting number: after index 0 of a, b, c is deleted, b is at
    // 0. A caller that deletes while enumerating must ask for index 0 again or work from the end.
    Statement st(db, "SELECT name, type, data FROM reg_values WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
    st.bind(1, ref.id).bind(2, static_cast<std::int64_t>(index));
    if (!st.step()) return KeyExists(db, ref.id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    ReadValueRow(st, row);
    return ERROR_SUCCESS;
  });
}

LSTATUS FetchKeyAt(HKEY hKey, DWORD index, KeyRow& row) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, ref)) return rc;
  return Guard(false, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Read);
    // Ordering by fold sorts without regard to case. A subkey added or removed between calls can
    // shift the indexes of those after it.
    Statement st(db, "SELECT name, written FROM reg_keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
    st.bind(1, ref.id).bind(2, static_cast<std::int64_t>(index));
    if (!st.step()) return KeyExists(db, ref.id) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    row.name = FromUtf16Le(st.blob(0));
    row.written = st.integer(1);
    return ERROR_SUCCESS;
  });
}

// Reads the time, names and sizes in one transaction, so the counts and the longest lengths agree
// with each other. The names are appended, so info must start out empty.
LSTATUS FetchInfo(HKEY hKey, KeyInfo& info) {
  KeyRef ref;
  if (LSTATUS rc = Resolve(hKey, KEY_QUERY_VALUE, ref)) return rc;
  return Guard(false, [&]() -> LSTATUS {
    sqlite3* db = Db();
    Transaction tx(db, Transaction::Kind::Read);
    Statement key(db, "SELECT written FROM reg_keys WHERE id = ?1");
    key.bind(1, ref.id);
    if (!key.step()) return ERROR_KEY_DELETED;
    info.written = key.integer(0);
    Statement sub(db, "SELECT name FROM reg_keys WHERE parent = ?1");
    sub.bind(1, ref.id);
    while (sub.step()) info.subKeyNames.push_back(FromUtf16Le(sub.blob(0)));
    Statement val(db, "SELECT name, length(data) FROM reg_values WHERE key = ?1");
    val.bind(1, ref.id);
    while (val.step()) {
      info.valueNames.push_back(FromUtf16Le(val.blob(0)));
      info.maxValueData = std::max(info.maxValueData, static_cast<DWORD>(val.integer(1)));
    }
    info.subKeys = static_cast<DWORD>(info.subKeyNames.size());
    info.values = static_cast<DWORD>(info.valueNames.size());
    return ERROR_SUCCESS;
  });
}

// Shared by both forms; length measures a name in the units the form's caller uses. The out
// pointers are optional and null ones are skipped, and nothing is written unless FetchInfo
// succeeds.
template <class Ch, class Len>
LSTATUS QueryInfo(HKEY hKey, Ch* lpClass, LPDWORD lpcchClass, LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                  LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                  LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME ft, Len length) {
  KeyInfo info;
  if (LSTATUS rc = FetchInfo(hKey, info)) return rc;
  // No class is stored for a key, so it is reported as an empty text with length 0.
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = Ch{};
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = info.subKeys;
  if (lpcbMaxSubKeyLen) {
    // The longest length excludes the terminator. FillName wants one more, so a caller sizing a
    // buffer from this must add 1.
    DWORD m = 0;
    for (auto& n : info.subKeyNames) m = std::max(m, length(n));
    *lpcbMaxSubKeyLen = m;
  }
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = info.values;
  if (lpcbMaxValueNameLen) {
    DWORD m = 0;
    for (auto& n : info.valueNames) m = std::max(m, length(n));
    *lpcbMaxValueNameLen = m;
  }
  if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueData;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  FillTime(ft, info.written);
  return ERROR_SUCCESS;
}

// Null and empty both become an empty text here, so functions for which the two differ must test
// the pointer themselves.
std::u16string Wide(LPCSTR p) { return p ? ktr::AnsiToWide(p) : std::u16string(); }

}  // namespace

// ---- wide forms ----------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // The unnamed parameters (reserved value, class, options and security attributes) have no effect
  // on the key.
  return CreateKey(hKey, View(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  // The short form takes no access mask, so its handle gets full access.
  return CreateKey(hKey, View(lpSubKey), KEY_ALL_ACCESS, phkResult, nullptr);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKey(hKey, View(lpSubKey), samDesired, phkResult);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  return OpenKey(hKey, View(lpSubKey), KEY_ALL_ACCESS, phkResult);
}

LSTATUS RegCloseKey(HKEY hKey) { return Handles().close(hKey); }

LSTATUS RegFlushKey(HKEY hKey) {
  KeyRef ref;
  return Resolve(hKey, 0, ref);  // every change is committed when it returns
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, false); }

// The REGSAM is ignored: there is one set of keys, whatever registry view the caller names.
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return DeleteKey(hKey, lpSubKey, false); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  KeyRow row;
  if (LSTATUS rc = FetchKeyAt(hKey, dwIndex, row)) return rc;
  // The name goes first: if it does not fit, the class and time are left unwritten, and the caller
  // can ask for the same index with a larger buffer.
  if (LSTATUS rc = FillName<char16_t>(row.name, lpName, lpcchName)) return rc;
  if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = u'\0';
  if (lpcchClass) *lpcchClass = 0;
  FillTime(lpftLastWriteTime, row.written);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                   lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime,
                   [](const std::u16string& n) { return static_cast<DWORD>(n.size()); });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  // Null data with a count of 0 is accepted and stores an empty value.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  return SetValue(hKey, View(lpValueName), dwType,
                  lpData ? std::span<const std::uint8_t>(lpData, cbData) : std::span<const std::uint8_t>());
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, View(lpValueName)); }

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  ValueRow row;
  if (LSTATUS rc = FetchValueAt(hKey, dwIndex, row)) return rc;
  if (LSTATUS rc = FillName<char16_t>(row.name, lpValueName, lpcchValueName)) return rc;
  // The type is set before the data is copied, so a caller that asks for the size, or whose buffer
  // is too short, still learns it.
  if (lpType) *lpType = row.type;
  return FillData(row.data, lpData, lpcbData);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  ValueRow row;
  if (LSTATUS rc = FetchValue(hKey, View(lpValueName), row)) return rc;
  if (lpType) *lpType = row.type;
  return FillData(row.data, lpData, lpcbData);
}

// ---- ANSI forms ------------------------------------------------------------------

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // CreateKey has its own Guard; this outer one covers the name conversion, which can throw before
  // CreateKey is entered. The other ANSI forms wrap their conversions for the same reason.
  return Guard(true, [&] { return CreateKey(hKey, Wide(lpSubKey), samDesired, phkResult, lpdwDisposition); });
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guard(true, [&] { return CreateKey(hKey, Wide(lpSubKey), KEY_ALL_ACCESS, phkResult, nullptr); });
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Guard(false, [&] { return OpenKey(hKey, Wide(lpSubKey), samDesired, phkResult); });
}

LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guard(false, [&] { return OpenKey(hKey, Wide(lpSubKey), KEY_ALL_ACCESS, phkResult); });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  // Tested before conversion, since Wide would turn null into an empty path, which names the key
  // itself.
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return Guard(true, [&] {
    std::u16string w = Wide(lpSubKey);
    return DeleteKey(hKey, w.c_str(), false);
  });
}

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyA(hKey, lpSubKey); }

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return Guard(true, [&] {
    std::u16string w = Wide(lpSubKey);
    // Passes null on as null; the converted text lives in w until DeleteKey returns.
    return DeleteKey(hKey, lpSubKey ? w.c_str() : nullptr, true);
  });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  return Guard(false, [&]() -> LSTATUS {
    KeyRow row;
    if (LSTATUS rc = FetchKeyAt(hKey, dwIndex, row)) return rc;
    // The length is checked after conversion, because the caller's count is in code page bytes,
    // which can differ from the number of UTF-16 units.
    std::string name = ktr::WideToAnsi(row.name);
    if (LSTATUS rc = FillName<char>(name, lpName, lpcchName)) return rc;
    if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    FillTime(lpftLastWriteTime, row.written);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return Guard(false, [&] {
    return QueryInfo(hKey, lpClass, lpcchClass, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen, lpcValues,
                     lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor, lpftLastWriteTime,
                     [](const std::u16string& n) { return static_cast<DWORD>(ktr::WideToAnsi(n).size()); });
  });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  // The converted bytes are a temporary that lasts until SetValue returns, long enough for the
  // span it receives.
  return Guard(true, [&] { return SetValue(hKey, Wide(lpValueName), dwType, WideData(dwType, lpData, cbData)); });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return Guard(true, [&] { return DeleteValue(hKey, Wide(lpValueName)); });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  return Guard(false, [&]() -> LSTATUS {
    ValueRow row;
    if (LSTATUS rc = FetchValueAt(hKey, dwIndex, row)) return rc;
    std::string name = ktr::WideToAnsi(row.name);
    if (LSTATUS rc = FillName<char>(name, lpValueName, lpcchValueName)) return rc;
    if (lpType) *lpType = row.type;
    return FillData(AnsiData(row.type, row.data), lpData, lpcbData);
  });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  return Guard(false, [&]() -> LSTATUS {
    ValueRow row;
    if (LSTATUS rc = FetchValue(hKey, Wide(lpValueName), row)) return rc;
    if (lpType) *lpType = row.type;
    // The size check uses the converted bytes: a stored string of 8 bytes that converts to 4 fits
    // a buffer of 4, and 4 is the size reported.
    return FillData(AnsiData(row.type, row.data), lpData, lpcbData);
  });
}
