#include "platform/base/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/base/time.h"
#include "platform/base/unique_fd.h"

namespace ktr::logfile {

ULONGLONG RotationLimit(DWORD sizeSetting) {
  const ULONGLONG size = sizeSetting == 0 ? 512 : sizeSetting;
  return size * 512 - 128;
}

std::string HexDump(std::span<const BYTE> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kPerLine = 16;
  constexpr std::size_t kCharsAt = 2 * kPerLine + 3;  // behind the digits, two blanks and "*"
  std::string out(kDumpRuler);
  out += kCrLf;
  for (std::size_t at = 0; at < data.size(); at += kPerLine) {
    std::string line(kCharsAt + kPerLine + 1, ' ');
    line[kCharsAt - 1] = '*';
    for (std::size_t i = 0; i < kPerLine; ++i) {
      char shown = '.';
      if (at + i < data.size()) {
        const BYTE b = data[at + i];
        line[2 * i] = kHex[b >> 4];
        line[2 * i + 1] = kHex[b & 0xF];
        if (b >= 0x21 && b <= 0x7E) shown = static_cast<char>(b);
      }
      line[kCharsAt + i] = shown;
    }
    line.back() = '*';
    out += line;
    out += kCrLf;
  }
  out += kCrLf;
  return out;
}

std::string TimeStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02d %d %02d:%02d:%02d:%03d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth + 11) % 12], t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buf;
}

std::u16string OldName(std::u16string_view windowsPath, std::u16string_view oldExtension) {
  std::u16string base(windowsPath);
  const std::size_t dot = base.rfind(u'.');
  const std::size_t sep = base.find_last_of(u"\\/");
  if (dot != std::u16string::npos && (sep == std::u16string::npos || dot > sep)) base.resize(dot);
  base += oldExtension;
  return base;
}

bool Rotate(std::u16string_view windowsPath, std::u16string_view oldExtension) {
  const std::filesystem::path file = MapWindowsPath(windowsPath);
  const std::filesystem::path old = MapWindowsPath(OldName(windowsPath, oldExtension));
  if (file.empty() || old.empty()) return false;
  DeleteSharedFile(old);
  std::error_code ec;
  std::filesystem::rename(file, old, ec);
  if (!ec) return true;
  DeleteSharedFile(file);
  return false;
}

bool Write(SharedFile& file, std::string_view bytes) {
  DWORD written = 0;
  return file.Write(std::as_bytes(std::span(bytes.data(), bytes.size())), written) == ERROR_SUCCESS &&
         written == bytes.size();
}

namespace {

// A rotation waits at most this long for another writer's rotation of the
// same file, in short pauses.
constexpr auto kRotationWait = std::chrono::seconds(30);
constexpr auto kRotationPause = std::chrono::milliseconds(2);

// The open file is the one the path names now (another writer has not moved
// it aside since it was opened).
bool NamesOpenFile(const SharedFile& file, const std::filesystem::path& path) {
  struct stat open {}, named {};
  return fstat(file.Descriptor(), &open) == 0 && stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Every write goes to the end of the file as it is at that moment, so that
// records of writers who share the file follow one another and never
// overwrite each other.
void AppendOnly(const SharedFile& file) {
  const int flags = fcntl(file.Descriptor(), F_GETFL);
  if (flags != -1 && !(flags & O_APPEND)) fcntl(file.Descriptor(), F_SETFL, flags | O_APPEND);
}

// Takes the lock of the file open on `fd`, waiting a bounded time; false
// when it stays taken.
bool LockFile(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kRotationWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kRotationPause);
  }
  return true;
}

// The rotation of a file that reached its limit, one writer at a time: the
// writer holds the file's lock while it looks again and moves it aside, so
// that a second writer who found the same file full finds it moved and
// writes to the new one instead of moving that (and with it the records the
// first writer just moved) away as well. Rotated: the file was moved (or, as
// the rules allow, deleted); Moved: another writer had moved it already;
// Failed: the file stays.
enum class Rotation { Rotated, Moved, Failed };
Rotation RotateOnce(SharedFile& file, std::u16string_view windowsPath, const std::filesystem::path& path,
                    const Rules& rules) {
  // The lock is held through a second descriptor of the same open file, so
  // that it outlasts the file's own close: the file is closed before it is
  // moved, as a file that is open cannot be deleted.
  const UniqueFd lock(dup(file.Descriptor()));
  if (!lock || !LockFile(lock.get())) {
    file.Close();
    return Rotation::Failed;
  }
  ULONGLONG size = 0;
  const bool full = NamesOpenFile(file, path) && file.Size(size) == ERROR_SUCCESS && size >= rules.limit;
  file.Close();
  if (!full) return Rotation::Moved;
  return Rotate(windowsPath, rules.oldExtension) ? Rotation::Rotated : Rotation::Failed;
}

// The first line of a new file, written once however many writers found the
// file empty.
bool WriteFirstLine(SharedFile& file, const Rules& rules) {
  if (!LockFile(file.Descriptor())) return false;
  ULONGLONG size = 0;
  const bool ok = file.Size(size) == ERROR_SUCCESS && (size != 0 || Write(file, rules.firstLine() + std::string(kCrLf)));
  flock(file.Descriptor(), LOCK_UN);
  return ok;
}

// Where the Windows paths of files kept open between records lead, so that
// a record to a kept file does not look up every folder on the way again:
// the remembered path serves only while it still names the open file. The
// system root is part of the key (a process may move to another root).
struct MappedName {
  std::string root;
  std::u16string windowsPath;
  std::filesystem::path path;
};
constexpr std::size_t kMappedNames = 32;
std::mutex g_mappedMu;
std::vector<MappedName> g_mapped;

std::string RootSetting() {
  const char* root = std::getenv("KTR_ROOT");
  return root ? root : "";
}

// The entry of the path in this root, or null; under g_mappedMu.
MappedName* FindMapped(const std::string& root, std::u16string_view windowsPath) {
  for (MappedName& m : g_mapped)
    if (m.windowsPath == windowsPath && m.root == root) return &m;
  return nullptr;
}

std::filesystem::path RememberedPath(std::u16string_view windowsPath) {
  const std::string root = RootSetting();
  std::lock_guard lock(g_mappedMu);
  const MappedName* m = FindMapped(root, windowsPath);
  return m ? m->path : std::filesystem::path();
}

void Remember(std::u16string_view windowsPath, const std::filesystem::path& path) {
  std::string root = RootSetting();
  std::lock_guard lock(g_mappedMu);
  if (MappedName* m = FindMapped(root, windowsPath)) {
    m->path = path;
    return;
  }
  if (g_mapped.size() >= kMappedNames) g_mapped.erase(g_mapped.begin());
  g_mapped.push_back({std::move(root), std::u16string(windowsPath), path});
}

}  // namespace

bool OpenForAppend(SharedFile& file, std::u16string_view windowsPath, const Rules& rules) {
  // Only a file kept open from an earlier record is worth remembering the
  // path of: a file opened for one record is mapped afresh each time.
  const bool kept = file.IsOpen();
  std::filesystem::path path;
  if (kept) {
    path = RememberedPath(windowsPath);
    if (!path.empty() && !NamesOpenFile(file, path)) path.clear();
  }
  if (path.empty()) {
    path = MapWindowsPath(windowsPath);
    if (path.empty()) return false;
    // A file kept open that another writer has moved aside since: the record
    // goes to the file the path names now.
    if (kept && !NamesOpenFile(file, path)) file.Close();
    if (kept) Remember(windowsPath, path);
  }
  bool rotated = false;
  for (int round = 0;; ++round) {
    if (!file.IsOpen() && file.Open(path, rules.access, rules.share, OPEN_ALWAYS, rules.created) != ERROR_SUCCESS)
      return false;
    AppendOnly(file);
    ULONGLONG size = 0;
    if (file.Size(size) != ERROR_SUCCESS) {
      file.Close();
      return false;
    }
    // A file written after a failed rotation is not checked again.
    const bool check = rules.limit != 0 && !(rotated && rules.writeAfterFailedRotation);
    if (check && size >= rules.limit) {
      if (rotated) {
        file.Close();
        return false;  // still over the limit after it was moved aside
      }
      // Another writer's rotation is followed a bounded number of times.
      if (round > 64) {
        file.Close();
        return false;
      }
      const Rotation r = RotateOnce(file, windowsPath, path, rules);
      if (r == Rotation::Moved) continue;
      rotated = true;
      if (r == Rotation::Failed && !rules.writeAfterFailedRotation) return false;
      continue;
    }
    if (size == 0 && rules.firstLine && !WriteFirstLine(file, rules)) {
      file.Close();
      return false;
    }
    if (file.Seek(0, FILE_END) != ERROR_SUCCESS) {
      file.Close();
      return false;
    }
    return true;
  }
}

bool AppendRecord(std::u16string_view windowsPath, const Rules& rules, std::string_view record) {
  SharedFile file;
  return OpenForAppend(file, windowsPath, rules) && Write(file, record);
}

}  // namespace ktr::logfile
