/*
 * Keeps small ini files, named by a hash of the printer's key, whose numbered sections hold a
 * printer's form and the count of ports using it, in total and per monitor id. Opening an entry
 * builds the file's path, waits for the form saves this process still owes to that path, then
 * takes a system-wide mutex that the RecoveryEntry holds until it is released or destroyed.
 * Failures travel as a 16-byte detail record with the error in its last four bytes; callers read
 * it there to tell a missing entry from a real failure. Forms are saved at once or by a background
 * thread.
 */
#include "mon-lib/recovery.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <string>

#include "mon-lib/events.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/sha1.h"
#include "platform/base/uuid.h"
#include "platform/profile/profile.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
namespace {

constexpr BYTE kModule = 0x21;
constexpr DWORD kOnceBit = 0x0002;
constexpr char16_t kCommon[] = u"Common";

// Fills the 16-byte record: bytes 8 to 11 take the label and 12 to 15 the error. Without a label
// those four bytes are zeroed, so that a caller who knows its own label can add it with SetLabel
// and keep the error. A null detail is ignored.
void SetDetail(std::byte* detail, BYTE op, BYTE step, DWORD error, const char* label = nullptr) {
  if (!detail) return;
  auto r = DetailRecord(kModule, 1, op, step, label ? label : "", error);
  if (!label) std::memset(r.data() + 8, 0, 4);
  std::memcpy(detail, r.data(), 16);
}
// Overwrites the label alone, without a terminating zero; unlike SetDetail it needs a detail that
// is not null.
void SetLabel(std::byte* detail, const char* label) { std::memcpy(detail + 8, label, 4); }


const char16_t* MonitorIdText(const PortInfo* port) {
  return (port && port->MonInfo) ? port->MonInfo->ShareInfo.UniqueIdText : nullptr;
}
bool HasMonitorId(const PortInfo* port) { return port && port->MonInfo; }

// The size counts the terminating zero, so at most size - 1 characters come back; a missing file,
// section or key gives an empty string.
std::u16string GetString(const char16_t* section, const char16_t* key, const char16_t* path, DWORD size = 64) {
  std::u16string buf(size, u'\0');
  DWORD n = GetPrivateProfileStringW(section, key, u"", buf.data(), size, path);
  buf.resize(n);
  return buf;
}
// A missing key reads as 0, so a counter that was never written needs no case of its own.
UINT GetInt(const char16_t* section, const char16_t* key, const char16_t* path) {
  return GetPrivateProfileIntW(section, key, 0, path);
}
bool PutString(const char16_t* section, const char16_t* key, const char16_t* value, const char16_t* path) {
  return WritePrivateProfileStringW(section, key, value, path) != FALSE;
}
bool PutNumber(const char16_t* section, const char16_t* key, UINT value, const char16_t* path) {
  std::u16string v = Fmt("%u", value);
  return PutString(section, key, v.c_str(), path);
}

// Event 1001 once per job (the report bit of the port's job area).
void ReportOnce(PortInfo* port, WORD type, DWORD id, const std::byte* detail, const char16_t* first = nullptr) {
  // Events 1001 and 1003 share this one bit: after either of them, the job's later reports are
  // dropped. Without a LibWork there is nowhere to keep the bit, and each call reports.
  if (port && port->LibWork) {
    if (port->LibWork->ReportFlags & kOnceBit) return;
    port->LibWork->ReportFlags |= kOnceBit;
  }
  auto str = [port](int i) -> const char16_t* {
    return (port && port->EventStrings[i]) ? port->EventStrings[i] : kUnknown;
  };
  DWORD err = 0;
  // With a text of its own the event carries four strings and the first 8 bytes of the detail, so
  // label and error stay out; otherwise three strings and all 16 bytes.
  if (first) {
    const char16_t* strings[4] = {first, str(1), str(2), str(3)};
    WrtEventLog(type, id, 0, 4, 8, strings, detail, &err);
  } else {
    const char16_t* strings[3] = {str(1), str(2), str(3)};
    WrtEventLog(type, id, 0, 3, 16, strings, detail, &err);
  }
}

}  // namespace

// After the "Global\" prefix a mutex name may hold no backslash, hence the underscores:
// C:\rec\PCODE\x.ini becomes Global\C:_rec_PCODE_x.ini. The name is cut at 259 bytes. Every
// process must form it the same way, or they would not exclude each other.
std::string RecoveryMutexName(std::u16string_view path) {
  std::u16string n(path);
  for (char16_t& c : n)
    if (c == u'\\') c = u'_';
  std::string name = "Global\\" + ktr::WideToUtf8(n);
  if (name.size() > 259) name.resize(259);
  return name;
}

// Held is what decides here, so code that releases the mutex earlier must clear it too, or the
// mutex would be released twice.
RecoveryEntry::~RecoveryEntry() {
  if (Held) Mutex.Release();
}

// The name is the SHA-1 of the key's UTF-16 units, in lower-case hex: 20 bytes give 40 digits,
// with ".ini" 44 characters. A key of any length or with characters a file name may not hold thus
// gets a valid name. The caller's buffer must have room for 260 units.
bool MakeRecoveryFileName(const char16_t* key, char16_t* name, std::byte* detail) {
  std::u16string_view k = TextOf(key);
  ktr::Sha1 sha;
  std::string bytes;
  // Low byte first whatever the machine's byte order, so the same key leads to the same file name
  // everywhere.
  for (char16_t c : k) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  sha.Update(bytes);
  auto digest = sha.Final();
  std::string hex;
  for (std::byte b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02hx", static_cast<unsigned short>(b));
    hex += two;
  }
  hex += ".ini";
  if (hex.size() >= 260) {
    SetDetail(detail, 9, 6, ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  CopyText(name, 260, ktr::AnsiToWide(hex));
  return true;
}

std::u16string RecoveryFilePath(const PortInfo* port, const char16_t* folder, const char16_t* key) {
  std::u16string path(TextOf(folder));
  std::u16string_view cluster = TextOf(port->Common().ClusterServerName, 260);
  if (!port->IsLocal && !cluster.empty()) path += u"\\" + std::u16string(cluster) + u"_CLS";
  char16_t name[260];
  if (!MakeRecoveryFileName(key, name, nullptr)) return {};
  path += u"\\PCODE\\";
  path += TextOf(name, 260);
  if (path.size() > 259) return {};
  return path;
}

// Writes a new section with both counts already at 1 for the port that creates it. The chain stops
// at the first failing write, whose number becomes the step of the detail record. SectionNum comes
// last, so it counts no section that was left half written. The caller must hold the file's mutex,
// since the number is read and written back.
bool CreateRecoveryEntry(const char16_t* path, DWORD section, const char16_t* key, const char16_t* monitorId,
                         std::byte* detail) {
  std::u16string sec = Fmt("%u", section);
  BYTE step = 0;
  if (!PutString(sec.c_str(), u"Address", key, path))
    step = 1;
  else if (!PutString(sec.c_str(), u"PortNum", u"1", path))
    step = 2;
  else if (!PutString(sec.c_str(), u"PCODE", u"", path))
    step = 3;
  else if (monitorId && *monitorId && !PutString(sec.c_str(), monitorId, u"1", path))
    step = 4;
  else if (!PutNumber(kCommon, u"SectionNum", GetInt(kCommon, u"SectionNum", path) + 1, path))
    step = 5;
  if (step) {
    // The error is taken before the clean-up, whose own profile call may change it. A null key
    // removes the whole section.
    DWORD error = GetLastError();
    WritePrivateProfileStringW(sec.c_str(), nullptr, nullptr, path);
    SetDetail(detail, 14, step, error);
    return false;
  }
  return true;
}

namespace {

// The port's side of opening an entry: the folder's length (event 1003 once
// per job) and the monitor's id; the file's path into `path`.
bool RecoveryEntryPath(PortInfo* port, const char16_t* folder, const char16_t* key, std::u16string& path,
                       std::byte* detail) {
  std::u16string_view f = TextOf(folder);
  // The shorter limit leaves room for the cluster's folder, which only a port that is not local
  // can get.
  const std::size_t limit = port->IsLocal ? 200 : 140;
  if (f.size() > limit) {
    // This failure is reported here in a record of its own, and the caller's detail stays as it
    // was. When the caller then reports its event 1001, the once bit set here keeps it silent for
    // a port with a LibWork.
    std::array<std::byte, 16> d{};
    SetDetail(d.data(), 8, 1, ERROR_INSUFFICIENT_BUFFER);
    ReportOnce(port, EVENTLOG_WARNING_TYPE, kEvent1003, d.data(),
               u"エラー回復ディレクトリのパス名が長すぎます。エラー回復ディレクトリの指定を見直してください。");
    return false;
  }
  if (!HasMonitorId(port)) {
    SetDetail(detail, 8, 2, ERROR_INVALID_PARAMETER);
    return false;
  }
  path = RecoveryFilePath(port, folder, key);
  if (path.empty()) {
    SetDetail(detail, 10, 1, ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

// Opens the entry of `key` in the file at `path` and holds the file's mutex.
bool OpenEntryAt(const std::u16string& path, const char16_t* key, const char16_t* monitorId, RecoveryEntry* entry,
                 std::byte* detail, bool create) {
  ktr::spooler::PrinterSelfScope self;
  entry->Mutex = ktr::NamedMutex::Create(RecoveryMutexName(path), false);
  if (!entry->Mutex.Valid()) {
    SetDetail(detail, 11, 1, GetLastError());
    return false;
  }
  DWORD w = entry->Mutex.Wait(kRecoveryMutexWaitMs);
  // An abandoned mutex belongs to the waiter just as a signalled one does: its last owner ended
  // without releasing it, and the entry can still be used.
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
    SetDetail(detail, 11, 2, w == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError());
    entry->Mutex.Close();
    return false;
  }
  entry->Held = true;
  // Every failure after the mutex was taken must give it up again and clear Held. The error is
  // passed in as a value, so it is fetched before Release and Close can change it.
  auto fail = [&](BYTE op, BYTE step, DWORD error) {
    SetDetail(detail, op, step, error);
    entry->Mutex.Release();
    entry->Held = false;
    entry->Mutex.Close();
    return false;
  };
  const std::filesystem::path file = ktr::MapWindowsPath(path);
  ULONGLONG size = 0;
  {
    // The handle lives in this inner block alone: it shares the file for reading only, and the
    // profile functions below have to write to it.
    ktr::SharedFile fh;
    DWORD r = fh.Open(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, create ? OPEN_ALWAYS : OPEN_EXISTING);
    if (r != ERROR_SUCCESS) return fail(8, 3, r);
    if (fh.Size(size) != ERROR_SUCCESS) return fail(8, 4, GetLastError());
    // FF FE marks the file as UTF-16. Windows' profile functions keep Unicode text only in a file
    // that already begins with the mark, and would otherwise write ANSI.
    if (size < 2) {
      static constexpr std::byte kBom[2] = {std::byte{0xFF}, std::byte{0xFE}};
      DWORD written = 0;
      if (fh.Write(kBom, written) != ERROR_SUCCESS || written != 2) return fail(8, 5, GetLastError());
    }
  }
  // The size is the one from before the mark was written. A new file (0) gets the mark and these
  // keys; a file of 2 bytes, left with the mark alone, gets just the keys; a longer one is taken
  // as it is.
  if (size <= 2) {
    if (!PutString(kCommon, u"FileVer", u"1", path.c_str())) return fail(8, 6, GetLastError());
    if (!PutString(kCommon, u"SectionNum", u"0", path.c_str())) return fail(8, 7, GetLastError());
  }
  int found = 0;
  // A file has room for 16 entries, in sections "1" to "16". All of them are looked at rather than
  // SectionNum many, because a removed entry leaves a gap. The address is compared without regard
  // to case.
  for (int i = 1; i <= 16 && !found; ++i) {
    std::u16string sec = Fmt("%d", i);
    std::u16string address = GetString(sec.c_str(), u"Address", path.c_str(), 512);
    if (!address.empty() && EqualsNoCase(address, TextOf(key))) found = i;
  }
  entry->Created = false;
  if (!found) {
    // Callers take ERROR_FILE_NOT_FOUND as "no such entry", which is also the error of opening a
    // file that does not exist.
    if (!create) return fail(8, 8, ERROR_FILE_NOT_FOUND);
    int free = 0;
    // The lowest section without an address is used, so gaps are filled: with 1 and 3 taken, the
    // new entry becomes 2.
    for (int i = 1; i <= 16 && !free; ++i) {
      std::u16string sec = Fmt("%d", i);
      if (GetString(sec.c_str(), u"Address", path.c_str(), 512).empty()) free = i;
    }
    if (!free) return fail(8, 8, 0);
    std::array<std::byte, 16> d{};
    if (!CreateRecoveryEntry(path.c_str(), static_cast<DWORD>(free), key, monitorId, d.data())) {
      // The record from CreateRecoveryEntry is handed on as it is; fail would replace its op and
      // step.
      if (detail) std::memcpy(detail, d.data(), 16);
      entry->Mutex.Release();
      entry->Held = false;
      entry->Mutex.Close();
      return false;
    }
    found = free;
    // Tells AddRecoveryPort that this port is already counted.
    entry->Created = true;
  }
  // From here the entry is returned with the mutex still held; it stays so for the caller's reads
  // and writes.
  CopyText(entry->Path, 260, path);
  CopyText(entry->Section, 8, Fmt("%u", static_cast<unsigned>(found)));
  return true;
}

// Form saves that run after the job that made them has left the queue: the
// ini file's replacement waits in its fsync for the file system's journal,
// which waits for whatever the spool and record files still have to write
// (a second and more behind a large job), and the job must not stay in the
// queue for that. One thread saves them in the order they came; whatever
// opens a recovery file in this process first waits for the saves owed to
// that file, so the port's next job reads the form the last one left.
class LaterSaves {
 public:
  ~LaterSaves() {
    {
      // Stopping does not drop anything: Run leaves its loop only with an empty queue, so the join
      // waits until the saves still owed are done.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Add(std::u16string path, std::function<void()> save) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(path), std::move(save)});
    // The thread is started by the first save, so a process that never saves later has none.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }
  void WaitFor(std::u16string_view path) {
    // Returns once nothing is owed to the path. The lock is not kept afterwards, so against a save
    // added later only the file's mutex protects. A save must not call this for its own path,
    // since it counts as owed until it has returned.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !Owes(&path); });
  }
  void WaitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !Owes(nullptr); });
  }

 private:
  struct Save {
    std::u16string path;
    std::function<void()> run;
  };
  bool Owes(const std::u16string_view* path) const {
    if (!path) return running_ || !queue_.empty();
    // The save being run has already left the queue, so it has to be checked separately, or a
    // waiter would read the file before the new form is in it. Case is ignored, as in Windows file
    // names.
    if (running_ && EqualsNoCase(runningPath_, *path)) return true;
    for (const Save& s : queue_)
      if (EqualsNoCase(s.path, *path)) return true;
    return false;
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing owed
      Save s = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      runningPath_ = s.path;
      // The save runs without the lock, so that jobs can add further saves during a slow disk
      // write and waiters can check their paths.
      lock.unlock();
      s.run();
      lock.lock();
      running_ = false;
      runningPath_.clear();
      // Waiters and this thread share one condition variable, so all are woken and each checks its
      // own condition.
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Save> queue_;
  bool running_ = false;
  std::u16string runningPath_;
  bool stop_ = false;
  std::thread thread_;
};

LaterSaves& Later() {
  static LaterSaves saves;
  return saves;
}

// The port's form as its entry keeps it, quoted.
std::u16string QuotedFormOf(const PortInfo* port) {
  const std::byte* area = port->State.PrinterCode;
  std::u16string code;
  if (port->PortKind == 0) {
    code = std::u16string(TextOf(reinterpret_cast<const char16_t*>(area), 32));
  } else if (area[0] == std::byte{2}) {
    std::string ansi(reinterpret_cast<const char*>(area + 1), 64);
    ansi.resize(std::strlen(ansi.c_str()));
    code = ktr::AnsiToWide(ansi).substr(0, 32);
  } else {
    char16_t units[32];
    // Copied out first, because the units begin at an odd offset and cannot be read in place as
    // char16_t.
    std::memcpy(units, area + 1, 64);
    code = std::u16string(TextOf(units, 32));
  }
  if (code.size() > 31) code.resize(31);
  return u"\"" + code + u"\"";
}

// Writes `quoted` as the PCODE of `key`'s entry in the file at `path`; the
// 16-byte detail record with its label on failure.
bool PutFormAt(const std::u16string& path, const char16_t* key, const char16_t* monitorId,
               const std::u16string& quoted, std::byte* detail) {
  RecoveryEntry entry;
  if (!OpenEntryAt(path, key, monitorId, &entry, detail, false)) {
    SetLabel(detail, "PCW8");
    return false;
  }
  ktr::spooler::PrinterSelfScope self;
  if (!PutString(entry.Section, u"PCODE", quoted.c_str(), entry.Path)) {
    SetDetail(detail, 5, 1, GetLastError(), "PCW9");
    return false;
  }
  return true;
}

}  // namespace

bool OpenRecoveryEntry(PortInfo* port, const char16_t* folder, const char16_t* key, RecoveryEntry* entry,
                       std::byte* detail, bool create) {
  std::u16string path;
  if (!RecoveryEntryPath(port, folder, key, path, detail)) return false;
  // The wait has to come before the mutex is taken, since the saving thread needs that same mutex
  // to finish.
  Later().WaitFor(path);
  return OpenEntryAt(path, key, MonitorIdText(port), entry, detail, create);
}

void WaitRecoverySaves() { Later().WaitAll(); }

// Loads the stored form into the port's PrinterCode. When the entry cannot be opened the area
// keeps its old content; an entry with an empty PCODE clears it and still gives true.
bool ReadRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key) {
  RecoveryEntry entry;
  std::array<std::byte, 16> detail{};
  if (!OpenRecoveryEntry(port, folder, key, &entry, detail.data(), false)) {
    // A printer without an entry has no stored code: nothing to report.
    DWORD error;
    std::memcpy(&error, detail.data() + 12, 4);
    if (error != ERROR_FILE_NOT_FOUND) {
      SetLabel(detail.data(), "PCR4");
      ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    }
    return false;
  }
  std::u16string code;
  {
    ktr::spooler::PrinterSelfScope self;
    code = GetString(entry.Section, u"PCODE", entry.Path, 32);
  }
  // The file is no longer needed, so other processes may have it while the port's area is filled.
  entry.Mutex.Release();
  entry.Held = false;
  std::byte* area = port->State.PrinterCode;
  std::memset(area, 0, kPrinterCodeSize);
  if (port->PortKind == 0) {
    std::memcpy(area, code.data(), std::min<std::size_t>(code.size(), 31) * 2);
  } else {
    // Tag 1 marks UTF-16 text, the form QuotedFormOf reads back for any tag but 2.
    area[0] = std::byte{1};
    std::memcpy(area + 1, code.data(), std::min<std::size_t>(code.size(), 31) * 2);
  }
  // With FormCode 4 the stored code is not used: the area is cleared, tag included, and the call
  // still succeeds.
  if (port->Port().FormCode == 4) std::memset(area, 0, kPrinterCodeSize);
  return true;
}

bool WriteRecoveryIni(PortInfo* port, const char16_t* folder, const char16_t* key) {
  std::array<std::byte, 16> detail{};
  std::u16string path;
  if (!RecoveryEntryPath(port, folder, key, path, detail.data())) {
    SetLabel(detail.data(), "PCW8");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  // PutFormAt does not wait itself. Without this, an older form still in the queue could be
  // written after this one and replace it.
  Later().WaitFor(path);
  const bool ok = PutFormAt(path, key, MonitorIdText(port), QuotedFormOf(port), detail.data());
  if (!ok) ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
  return ok;
}

// True means the save was queued, not that the form is in the file. A path that cannot be formed
// is still reported at once, within the job.
bool WriteRecoveryIniLater(PortInfo* port, const char16_t* folder, const char16_t* key) {
  std::array<std::byte, 16> detail{};
  std::u16string path;
  if (!RecoveryEntryPath(port, folder, key, path, detail.data())) {
    SetLabel(detail.data(), "PCW8");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  // The save keeps copies of everything it needs of the port, which goes on
  // to its next job meanwhile; a failure is reported with the strings the
  // job's events carry, after the job.
  std::array<std::u16string, 3> strings;
  for (int i = 0; i < 3; ++i)
    strings[i] = (port->EventStrings[i + 1]) ? std::u16string(port->EventStrings[i + 1]) : std::u16string(kUnknown);
  const char16_t* id = MonitorIdText(port);
  Later().Add(path, [path, key = std::u16string(TextOf(key)), id = std::u16string(id ? id : u""),
                     quoted = QuotedFormOf(port), strings] {
    std::array<std::byte, 16> d{};
    if (PutFormAt(path, key.c_str(), id.c_str(), quoted, d.data())) return;
    const char16_t* texts[3] = {strings[0].c_str(), strings[1].c_str(), strings[2].c_str()};
    DWORD err = 0;
    // Written directly and not through ReportOnce, because the port's strings and once bit may
    // belong to another job by now.
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, texts, d.data(), &err);
  });
  return true;
}

// Counts one more port on the entry, both in PortNum and under the monitor's id. With PortNum 2
// and the id at 1 they become 3 and 2. An entry made by this very call already starts at 1 and 1
// and is left alone.
bool AddRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail) {
  if (!HasMonitorId(port)) {
    SetDetail(detail, 12, 1, ERROR_INVALID_PARAMETER);
    return false;
  }
  RecoveryEntry entry;
  if (!OpenRecoveryEntry(port, folder, key, &entry, detail, true)) return false;
  bool result = true;
  if (!entry.Created) {
    ktr::spooler::PrinterSelfScope self;
    const UINT portNum = GetInt(entry.Section, u"PortNum", entry.Path);
    const char16_t* id = MonitorIdText(port);
    if (!PutNumber(entry.Section, u"PortNum", portNum + 1, entry.Path)) {
      SetDetail(detail, 12, 2, GetLastError());
      result = false;
    } else if (id && *id && !PutNumber(entry.Section, id, GetInt(entry.Section, id, entry.Path) + 1, entry.Path)) {
      // The error is saved before PortNum is put back to its old value, so that the two counts
      // still agree after the failure.
      SetDetail(detail, 12, 3, GetLastError());
      PutNumber(entry.Section, u"PortNum", portNum, entry.Path);
      result = false;
    }
  }
  return result;
}

// Takes one port off the entry. While others remain, the counts are lowered, and an id that
// reaches 0 loses its key. With the last port the section goes, and with the last section the
// file: PortNum 1 and SectionNum 2 leave SectionNum 1, PortNum 1 and SectionNum 1 delete the file.
bool RemoveRecoveryPort(PortInfo* port, const char16_t* folder, const char16_t* key, std::byte* detail) {
  if (!HasMonitorId(port)) {
    SetDetail(detail, 13, 1, ERROR_INVALID_PARAMETER);
    return false;
  }
  RecoveryEntry entry;
  std::array<std::byte, 16> d{};
  if (!OpenRecoveryEntry(port, folder, key, &entry, d.data(), false)) {
    DWORD error;
    std::memcpy(&error, d.data() + 12, 4);
    if (error == ERROR_FILE_NOT_FOUND) return true;  // nothing registered: nothing to remove
    if (detail) std::memcpy(detail, d.data(), 16);
    return false;
  }
  ktr::spooler::PrinterSelfScope self;
  const char16_t* id = MonitorIdText(port);
  UINT n = GetInt(entry.Section, u"PortNum", entry.Path);
  // The counts are unsigned, so a missing or zero count must stay 0 instead of wrapping round to a
  // huge number.
  if (n > 0) --n;
  UINT m = (id && *id) ? GetInt(entry.Section, id, entry.Path) : 0;
  if (m > 0) --m;
  if (n > 0) {
    if (!PutNumber(entry.Section, u"PortNum", n, entry.Path)) {
      SetDetail(detail, 13, 5, GetLastError());
      return false;
    }
    if (id && *id) {
      bool ok = m > 0 ? PutNumber(entry.Section, id, m, entry.Path)
                      : PutString(entry.Section, id, nullptr, entry.Path);
      if (!ok) {
        SetDetail(detail, 13, m > 0 ? 7 : 6, GetLastError());
        return false;
      }
    }
    return true;
  }
  if (!WritePrivateProfileStringW(entry.Section, nullptr, nullptr, entry.Path)) {
    SetDetail(detail, 13, 2, GetLastError());
    return false;
  }
  const UINT sections = GetInt(kCommon, u"SectionNum", entry.Path);
  if (sections < 1 || sections - 1 == 0) {
    // The mutex goes by the path's name and not by a handle on the file, so it still covers the
    // deletion. A file already gone counts as deleted.
    DWORD r = ktr::DeleteSharedFile(ktr::MapWindowsPath(TextOf(entry.Path, 260)));
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
      SetDetail(detail, 13, 3, r);
      return false;
    }
  } else if (!PutNumber(kCommon, u"SectionNum", sections - 1, entry.Path)) {
    SetDetail(detail, 13, 4, GetLastError());
    return false;
  }
  return true;
}

// Moves one port's count from the old id to the new one; PortNum stays, as the number of ports
// does not change. With the old id at 3 and the new one absent they become 2 and 1. An old count
// of 1 or 0 removes the key.
bool RenameRecoveryMonitor(PortInfo* port, const char16_t* oldId, const char16_t* newId) {
  std::array<std::byte, 16> detail{};
  if (TextOf(oldId).empty() || TextOf(newId).empty()) {
    SetDetail(detail.data(), 7, 1, ERROR_INVALID_PARAMETER, "PCU1");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  RecoveryEntry entry;
  if (!OpenRecoveryEntry(port, port->Common().SpoolDir, port->Port().IPAddress, &entry, detail.data(), false)) {
    DWORD error;
    std::memcpy(&error, detail.data() + 12, 4);
    if (error == ERROR_FILE_NOT_FOUND) return true;  // nothing counted for the old id
    SetLabel(detail.data(), "PCU2");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  ktr::spooler::PrinterSelfScope self;
  UINT oldCount = GetInt(entry.Section, oldId, entry.Path);
  UINT newCount = GetInt(entry.Section, newId, entry.Path);
  if (oldCount > 0) --oldCount;
  bool ok = oldCount > 0 ? PutNumber(entry.Section, oldId, oldCount, entry.Path)
                         : PutString(entry.Section, oldId, nullptr, entry.Path);
  if (!ok) {
    SetDetail(detail.data(), 7, oldCount > 0 ? 3 : 2, GetLastError(), oldCount > 0 ? "PCU4" : "PCU3");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  if (!PutNumber(entry.Section, newId, newCount + 1, entry.Path)) {
    SetDetail(detail.data(), 7, 4, GetLastError(), "PCU5");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  return true;
}

// Tells whether the holder named in `info` is this port's own side or a monitor counted in the
// printer's entry. With byte 13 zero the holder is the address in bytes 8 to 11; otherwise it is
// the id in bytes 60 to 75, so `info` must then reach at least 76 bytes.
bool FindRecoveryEntry(PortInfo* port, const std::byte* info) {
  if (!port || !info) return false;
  std::array<std::byte, 16> detail{};
  if (info[13] == std::byte{0}) {
    DWORD holder = 0;
    std::memcpy(&holder, info + 8, 4);
    return holder == port->Conn.LocalAddress;
  }
  if (!HasMonitorId(port)) {
    SetDetail(detail.data(), 6, 1, ERROR_INVALID_PARAMETER, "PCC1");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  const UUID holder = ktr::UuidFromWire(std::span<const std::byte, 16>(info + 60, 16));
  // An all-zero id names no holder, and the port's own id is answered without opening the file.
  if (holder == UUID{}) return false;
  if (holder == port->MonInfo->ShareInfo.UniqueId) return true;
  // The text serves as a key in the entry, so it must be spelled like the UniqueIdText under which
  // AddRecoveryPort counted that monitor.
  const std::u16string text = ktr::UuidToWideString(holder);
  if (text.empty()) {
    SetDetail(detail.data(), 6, 2, ERROR_INVALID_PARAMETER, "PCC2");
    ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    return false;
  }
  // While a job is present its target address decides which printer's entry is looked up,
  // otherwise the port's own address.
  const char16_t* key = port->Job ? port->Job->Target.TargetAddress : port->Port().IPAddress;
  RecoveryEntry entry;
  if (!OpenRecoveryEntry(port, port->Common().SpoolDir, key, &entry, detail.data(), false)) {
    DWORD error;
    std::memcpy(&error, detail.data() + 12, 4);
    if (error != ERROR_FILE_NOT_FOUND) {
      SetLabel(detail.data(), "PCC3");
      ReportOnce(port, EVENTLOG_ERROR_TYPE, kEvent1001, detail.data());
    }
    return false;
  }
  ktr::spooler::PrinterSelfScope self;
  return GetInt(entry.Section, text.c_str(), entry.Path) >= 1;
}

}  // namespace ktr::mon
