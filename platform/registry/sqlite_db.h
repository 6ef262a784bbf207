// A thin layer over SQLite for the stores of the platform layer (the registry
// and the event log). Every process, and every thread in it, has its own
// connection, as SQLite requires; the files are shared between processes in
// WAL mode, with a bounded wait for a busy database and one transaction for
// each change, so that several processes can read and write at once.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ktr::sql {

// How long a statement waits for another process's transaction to end.
inline constexpr int kBusyTimeoutMs = 15000;

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Sets the schema up in a fresh connection; runs inside a write transaction.
using SchemaFunction = void (*)(sqlite3* db);

// Who may open a store's files (the database and SQLite's -wal and -shm
// beside it, which take the database's mode).
enum class StoreAccess {
  AnyAccount,  // as SQLite makes them (0644 under the usual umask)
  OwnerOnly,   // 0600: made so, and narrowed so when this account owns them
};

// The calling thread's connection to the database file, opened (and the
// schema made) on first use. A connection inherited through fork is left
// alone and a new one opened. Throws Error when the file cannot be opened.
sqlite3* ThreadConnection(const std::filesystem::path& file, SchemaFunction schema,
                          StoreAccess access = StoreAccess::AnyAccount);

// Runs statements that take no parameters (schema text).
void Exec(sqlite3* db, const char* sqlText);

// One prepared statement; every outside value goes in through bind().
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sqlText);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, std::string_view text);

  // Steps once: true when a row is ready, false when done. Throws on error.
  bool step();
  // Steps to the end, for statements without rows.
  void run();
  void reset();

  std::int64_t integer(int column) const;
  std::span<const std::uint8_t> blob(int column) const;
  std::string text(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction: BEGIN IMMEDIATE (writers) or BEGIN (readers that need one
// consistent view); rolled back unless committed.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(sqlite3* db, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace ktr::sql
