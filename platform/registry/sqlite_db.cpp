#include "platform/registry/sqlite_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace ktr::sql {
namespace {

[[noreturn]] void Fail(sqlite3* db, int code, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw Error(code, text);
}

struct Connection {
  sqlite3* db = nullptr;
  pid_t owner = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // A connection made before a fork belongs to the parent: closing it here
    // could disturb the parent's locks, so the child leaves it alone.
    if (db && owner == getpid()) sqlite3_close_v2(db);
  }
};

thread_local std::map<std::string, Connection> tConnections;

// A private store: the database is made with mode 0600 before SQLite opens
// it (an empty file is a new database to SQLite, and its -wal and -shm files
// take the database's mode); files of an older store that this account owns
// lose what they gave others.
void MakePrivate(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = file.string() + suffix;
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
      ::chmod(name.c_str(), st.st_mode & 0700);
  }
}

sqlite3* Open(const std::filesystem::path& file, SchemaFunction schema, StoreAccess access) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (access == StoreAccess::OwnerOnly) MakePrivate(file);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    throw Error(rc, "open " + file.string() + ": " + msg);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  // Switching a new database to WAL and creating its tables can meet another
  // process doing the same; SQLite then answers "busy" at once, without its
  // busy wait, so the set-up is tried again for as long as that wait would last.
  constexpr int kRetryMs = 10;
  for (int waited = 0;; waited += kRetryMs) {
    try {
      Exec(db, "PRAGMA journal_mode=WAL");
      Exec(db, "PRAGMA synchronous=NORMAL");
      Exec(db, "PRAGMA foreign_keys=ON");
      if (schema) {
        Transaction tx(db, Transaction::Kind::Write);
        schema(db);
        tx.commit();
      }
      return db;
    } catch (const Error& e) {
      const bool busy = e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED;
      if (!busy || waited >= kBusyTimeoutMs) {
        sqlite3_close_v2(db);
        throw;
      }
    } catch (...) {
      sqlite3_close_v2(db);
      throw;
    }
    ::usleep(kRetryMs * 1000);
  }
}

}  // namespace

sqlite3* ThreadConnection(const std::filesystem::path& file, SchemaFunction schema, StoreAccess access) {
  Connection& c = tConnections[file.string()];
  if (c.db && c.owner == getpid()) return c.db;
  c.db = nullptr;  // inherited through fork: not ours to use or close
  c.db = Open(file, schema, access);
  c.owner = getpid();
  return c.db;
}

void Exec(sqlite3* db, const char* sqlText) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sqlText, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, msg);
  }
}

Statement::Statement(sqlite3* db, std::string_view sqlText) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sqlText.data(), static_cast<int>(sqlText.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) Fail(db, rc, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob stays a blob (not NULL): the columns are NOT NULL.
  static const std::uint8_t kEmpty = 0;
  const void* p = blob.empty() ? &kEmpty : blob.data();
  int rc = sqlite3_bind_blob64(stmt_, index, p, blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) Fail(db_, rc, "bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::span<const std::uint8_t> Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Transaction::Transaction(sqlite3* db, Kind kind) : db_(db) {
  Exec(db, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  Exec(db_, "COMMIT");
  open_ = false;
}

}  // namespace ktr::sql
