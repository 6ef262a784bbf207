/*
 * Passes print notices and job status to a library found through a registry folder. The notice and
 * status functions pack their arguments into an array of words and go through Call, which has
 * Resolve load the library and look up the entry on first use. The interface level, 0 when it
 * cannot be had, decides which start entry is used and how a status record is adapted; a status
 * send falls back to the older entry when the newer one is not available. Records hold addresses,
 * so what they point to must live until the call returns.
 */
#include "mon-lib/periphery/pstd_binding.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mon-lib/settings.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/registry/registry.h"

namespace ktr::mon {

namespace {

using ktr::pstd::Word;
constexpr DWORD kFolderMax = 260;
constexpr DWORD kInvalidMode = 124;  // ERROR_INVALID_LEVEL
constexpr std::uint32_t kStatusReprint = 0x4000;
constexpr std::uint32_t kStatusReprintOld = 0x200;

// The binding: the module (kept once loaded) and the entries resolved so far.
struct Binding {
  // Guards the module, the entries and the refused folder. It is held only while an entry is
  // resolved, not while the library runs.
  std::mutex lock;
  HMODULE module = nullptr;
  std::map<std::string, ktr::pstd::PFN_PstdEntry> entries;
  std::string refused;  // the folder last refused, reported once
};
Binding& TheBinding() {
  static Binding b;
  return b;
}

// The component folder, or empty.
std::string ComponentFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ktr::pstd::kComponentKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char folder[kFolderMax + 1] = {};
  // The size offered is one byte less than the zeroed buffer, so the text ends in a zero even if
  // the registry value has none.
  DWORD type = 0, size = kFolderMax;
  const LSTATUS rc = RegQueryValueExA(key, ktr::pstd::kComponentValue, nullptr, &type, reinterpret_cast<BYTE*>(folder),
                                      &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  return std::string(folder, strnlen(folder, kFolderMax));
}

// The entry, loading the library on first use: 0 with the entry, or the
// binding's own result.
int Resolve(const char* name, ktr::pstd::PFN_PstdEntry& entry) {
  Binding& b = TheBinding();
  std::lock_guard lock(b.lock);
  if (!b.module) {
    // A missing folder is not remembered, so each call looks again and finds a library installed
    // later without a restart.
    const std::string folder = ComponentFolder();
    if (folder.empty()) return kPstdNotAvailable;
    // A folder named without its drive is refused, as a library that is not
    // installed; its event is written once, not at every notice.
    if (folder == b.refused) return kPstdNotAvailable;
    if (!CheckCodePath(ktr::pstd::kComponentValue, ktr::AnsiToWide(folder))) {
      b.refused = folder;
      return kPstdNotAvailable;
    }
    const std::string path = folder + "\\" + ktr::pstd::kLibraryFile;
    b.module = LoadLibraryA(path.c_str());
    // A missing file or module counts as not installed, other load errors as a failure. The
    // difference matters to PstdStatusSendExW, which tries its older entry only for the first.
    if (!b.module) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_MOD_NOT_FOUND ? kPstdNotAvailable : kPstdFailed;
    }
  }
  auto found = b.entries.find(name);
  if (found == b.entries.end() || !found->second) {
    // Only entries that were found are stored; a missing one is looked up again at the next call.
    auto resolved = reinterpret_cast<ktr::pstd::PFN_PstdEntry>(GetProcAddress(b.module, name));
    if (!resolved) return kPstdNotAvailable;
    found = b.entries.insert_or_assign(name, resolved).first;
  }
  entry = found->second;
  return 0;
}

// Calls the entry with the record: its result, or the binding's own.
int Call(const char* name, Word* record) {
  // Resolve has released the lock by the time the entry runs, so a slow library call does not hold
  // up other threads here.
  ktr::pstd::PFN_PstdEntry entry = nullptr;
  if (const int r = Resolve(name, entry); r != 0) return r;
  return entry(record);
}

Word W(const void* p) { return reinterpret_cast<Word>(p); }

int Invalid() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return kPstdFailed;
}

}  // namespace

// Any nonzero result, including a library that is not there, reads as level 0, which callers treat
// as the oldest interface.
DWORD PstdGetMonIfLevel() {
  std::uint32_t level = 0;
  Word record[ktr::pstd::GetLevel::kWords] = {W(&level)};
  if (Call(ktr::pstd::kGetMonIfLevelEntry, record) != 0) return 0;
  return level;
}

// The document goes in as the address of the caller's pointer, so the library can put its own name
// there. The handle is reset before the mode is checked, so a refused mode leaves it empty.
int PstdNoticeStartExA(const char* printer, DWORD jobId, DWORD mode, const char** document, DWORD value,
                       PstdNoticeHandle* handle) {
  if (!printer || !document || !handle) return Invalid();
  *handle = PstdNoticeHandle{};
  // The mode is only checked; neither record carries it.
  if (mode != 1 && mode != 2) {
    SetLastError(kInvalidMode);
    return kPstdFailed;
  }
  const DWORD level = PstdGetMonIfLevel();
  std::uint32_t job = jobId, v = value;
  if (level != 0) {
    namespace S = ktr::pstd::StartEx;
    Word record[S::kWords] = {};
    record[S::Printer] = W(printer);
    record[S::Document] = W(document);
    // The newer entry takes the job id and the value by address, the older one below takes the
    // numbers themselves.
    record[S::JobId] = W(&job);
    record[S::Value] = W(&v);
    record[S::Handle] = W(handle);
    return Call(ktr::pstd::kNoticeStartExEntry, record);
  }
  namespace S = ktr::pstd::Start;
  Word record[S::kWords] = {};
  record[S::Printer] = W(printer);
  record[S::Document] = W(document);
  record[S::JobId] = job;
  record[S::Value] = v;
  const int r = Call(ktr::pstd::kNoticeStartEntry, record);
  // The older record has no place for a handle, so success is marked with fixed values.
  if (r == 0) *handle = PstdNoticeHandle{1, 1, 0xFFFFFFFFu};
  return r;
}

// The mode argument is ignored and 1 is passed on. The document is read up to its first zero, or
// to the end of the span if there is none.
int PstdNoticeStartExW(const char16_t* printer, DWORD jobId, DWORD, std::span<char16_t> document, DWORD value,
                       PstdNoticeHandle* handle) {
  if (!printer || document.empty() || !handle) return Invalid();
  const std::string name = ktr::WideToAnsi(printer);
  const auto end = std::find(document.begin(), document.end(), u'\0');
  const std::u16string_view text(document.data(), static_cast<std::size_t>(end - document.begin()));
  const std::string ansi = ktr::WideToAnsi(text);
  const char* word = ansi.c_str();
  const int r = PstdNoticeStartExA(name.c_str(), jobId, 1, &word, value, handle);
  // The pointer may now lead to the library's text; if it was left alone it still points into
  // ansi, and the same document name is written back.
  if (r == 0 && word) {
    // The library's name for the document, within the caller's buffer.
    const std::u16string renamed = ktr::AnsiToWide(std::string_view(word, strnlen(word, 4096)));
    // One place is kept for the zero: a buffer of 8 takes at most 7 characters.
    const std::size_t n = std::min(renamed.size(), document.size() - 1);
    std::memcpy(document.data(), renamed.data(), n * sizeof(char16_t));
    document[n] = u'\0';
  }
  return r;
}

// Rewrites a record for older levels. At level 0, kind 2 becomes kind 1 and only the four bytes
// after the first four are sent: data at 0x1000 with length 12 becomes 0x1004 with length 4. Null
// data stays null.
void PstdAdjustStatusRecord(DWORD level, Word* record) {
  namespace S = ktr::pstd::SendEx;
  if (level == 0 && record[S::Kind] == 2) {
    record[S::Kind] = 1;
    if (record[S::Data]) {
      record[S::Data] += 4;
      record[S::Length] = 4;
    }
  }
  // The whole status is replaced, not just the one bit: 0x4001 becomes 0x200.
  if (level <= 1 && (record[S::Status] & kStatusReprint)) record[S::Status] = kStatusReprintOld;
}

int PstdStatusSendExW(const char16_t* printer, DWORD jobId, DWORD status, DWORD kind, const void* data,
                      DWORD length, Word a7, Word a8) {
  if (!printer) return Invalid();
  const std::string name = ktr::WideToAnsi(printer);
  int r;
  {
    namespace S = ktr::pstd::SendEx;
    Word record[S::kWords] = {};
    record[S::Printer] = W(name.c_str());
    record[S::JobId] = jobId;
    record[S::Status] = status;
    record[S::Kind] = kind;
    record[S::Data] = W(data);
    record[S::Length] = length;
    record[S::A7] = a7;
    record[S::A8] = a8;
    PstdAdjustStatusRecord(PstdGetMonIfLevel(), record);
    r = Call(ktr::pstd::kStatusSendExEntry, record);
  }
  // The older record has no kind, data or length, so only the status and the last two words get
  // through. The reprint status is replaced here whatever the level.
  if (r == kPstdNotAvailable) {
    namespace S = ktr::pstd::Send;
    Word record[S::kWords] = {};
    record[S::Printer] = W(name.c_str());
    record[S::JobId] = jobId;
    record[S::Status] = (status & kStatusReprint) ? kStatusReprintOld : status;
    record[S::A7] = a7;
    record[S::A8] = a8;
    r = Call(ktr::pstd::kStatusSendEntry, record);
  }
  // Clears an error left over from the steps before, so that a caller does not take it for a
  // failure of this send.
  if (r >= 0) SetLastError(0);
  return r;
}

// Ending a notice has one record form, so the level is not asked for; the job id goes in by value.
int PstdNoticeEndW(const char16_t* printer, DWORD jobId) {
  if (!printer) return Invalid();
  const std::string name = ktr::WideToAnsi(printer);
  namespace E = ktr::pstd::End;
  Word record[E::kWords] = {};
  record[E::Printer] = W(name.c_str());
  record[E::JobId] = jobId;
  return Call(ktr::pstd::kNoticeEndEntry, record);
}

}  // namespace ktr::mon
