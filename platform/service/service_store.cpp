// Files of the running services, and the definitions in the registry.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/codepage.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/registry.h"
#include "platform/service/service_internal.h"

namespace fs = std::filesystem;

namespace ktr::service::detail {

// Writes 28 bytes to out, which the caller must provide. The order of this list is the stored
// format, and DecodeStatus reads the words back at the same offsets, so the two change together.
void EncodeStatus(const SERVICE_STATUS& s, BYTE* out) {
  const DWORD fields[kStatusWords] = {s.dwServiceType,   s.dwCurrentState,           s.dwControlsAccepted,
                                      s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                                      s.dwWaitHint};
  for (size_t i = 0; i < kStatusWords; ++i) PutLe32(out + 4 * i, fields[i]);
}

SERVICE_STATUS DecodeStatus(const BYTE* in) {
  SERVICE_STATUS s;
  s.dwServiceType = GetLe32(in);
  s.dwCurrentState = GetLe32(in + 4);
  s.dwControlsAccepted = GetLe32(in + 8);
  s.dwWin32ExitCode = GetLe32(in + 12);
  s.dwServiceSpecificExitCode = GetLe32(in + 16);
  s.dwCheckPoint = GetLe32(in + 20);
  s.dwWaitHint = GetLe32(in + 24);
  return s;
}

ControlRequest::Bytes ControlRequest::Encode() const {
  Bytes out{};
  PutLe32(out.data(), kMagic);
  PutLe32(out.data() + 4, control);
  return out;
}

// Checks just the magic. The control value is passed on as it came, so the receiver has to deal
// with a control it does not know.
std::optional<ControlRequest> ControlRequest::Decode(const Bytes& in) {
  if (GetLe32(in.data()) != kMagic) return std::nullopt;
  return ControlRequest{GetLe32(in.data() + 4)};
}

ControlReply::Bytes ControlReply::Encode() const {
  Bytes out{};
  PutLe32(out.data(), result);
  EncodeStatus(status, out.data() + 4);
  return out;
}

// The reply carries no magic, so any 32 bytes decode to something: the result at offset 0 and the
// status from offset 4.
ControlReply ControlReply::Decode(const Bytes& in) { return ControlReply{GetLe32(in.data()), DecodeStatus(in.data() + 4)}; }

fs::path ServicesDir() {
  fs::path dir = ktr::RuntimeDir() / "services";
  std::error_code ec;
  // A failure to create the folder is not reported here. The path is returned all the same, and
  // the caller meets the error when it opens a file in it.
  fs::create_directories(dir, ec);
  return dir;
}

// Works on the UTF-8 bytes, so a blank becomes %20 and "a b" gives "a%20b". A '%' in the name is
// itself escaped, which keeps it apart from an escape. Letter case is kept, so callers need the
// canonical spelling to reach the same files.
std::string FileStem(std::u16string_view canonicalName) {
  const std::string utf8 = ktr::WideToUtf8(canonicalName);
  static const char kHex[] = "0123456789ABCDEF";
  std::string stem;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      stem += static_cast<char>(c);
    } else {
      stem += '%';
      stem += kHex[c >> 4];
      stem += kHex[c & 15];
    }
  }
  constexpr size_t kMaxStem = 64;
  if (stem.size() > kMaxStem) {
    // The hash runs over the whole name, not the cut stem, so that long names with the same
    // beginning still get different tails.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) {
      h ^= c;
      h *= 1099511628211ull;
    }
    char tail[20];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    // The tail is '~' and 16 hex digits, 17 characters, so 47 characters of the stem stay and the
    // result is exactly 64. A '~' in a name is written as %7E, so a cut stem cannot equal an uncut
    // one.
    stem = stem.substr(0, kMaxStem - 17) + tail;
  }
  return stem;
}

namespace {

// Writes the bytes to a temporary file beside the target and renames it over
// the target, so that readers see the old or the new record, never a part.
bool WriteAtomically(const fs::path& target, const void* data, size_t size) {
  fs::path tmp = target;
  // The process id keeps two processes that write the same target from sharing a temporary file.
  // Staying in the target's folder keeps the rename within one file system.
  tmp += ".tmp" + std::to_string(::getpid());
  ktr::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked, so the loop goes on from what is done; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd.get(), p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The cleanup calls can change errno, so the cause of the failure is kept and put back for
      // the caller.
      int e = errno;
      fd.reset();
      ::unlink(tmp.c_str());
      errno = e;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only at close, so its result is checked before the
  // rename replaces the good record.
  if (fd.close() != 0 || ::rename(tmp.c_str(), target.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return false;
  }
  return true;
}

// Returns nothing when the file cannot be opened or holds more than maxSize bytes; exactly maxSize
// is accepted. The limit is tested after each block, so a huge file is not read into memory whole.
std::optional<std::vector<unsigned char>> ReadSmallFile(const fs::path& file, size_t maxSize) {
  const ktr::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::vector<unsigned char> data;
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
    if (data.size() > maxSize) return std::nullopt;
  }
  return data;
}

}  // namespace

bool WriteStatusFile(const fs::path& dir, const std::string& stem, const StatusRecord& rec) {
  BYTE buf[kStatusRecordSize];
  PutLe32(buf, kStatusMagic);
  PutLe32(buf + 4, kStatusVersion);
  PutLe32(buf + 8, rec.pid);
  EncodeStatus(rec.status, buf + 12);
  return WriteAtomically(dir / (stem + ".status"), buf, sizeof buf);
}

std::optional<StatusRecord> ReadStatusFile(const fs::path& dir, const std::string& stem) {
  auto data = ReadSmallFile(dir / (stem + ".status"), kStatusRecordSize);
  // A record is exactly 40 bytes, 12 of header and 28 of status. A shorter or longer file, a wrong
  // magic or another version reads the same as no file.
  if (!data || data->size() != kStatusRecordSize) return std::nullopt;
  const unsigned char* p = data->data();
  if (GetLe32(p) != kStatusMagic || GetLe32(p + 4) != kStatusVersion) return std::nullopt;
  StatusRecord rec;
  rec.pid = GetLe32(p + 8);
  rec.status = DecodeStatus(p + 12);
  return rec;
}

// Asks for a lock without taking it. The probe is a write lock from offset 0 with length 0,
// meaning the whole file, so it conflicts with a read lock as well as a write lock. A lock file
// that cannot be opened counts as not held.
bool LockHeld(const fs::path& lockFile) {
  const ktr::UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The layout is a count, then a length and the bytes for each argument, all numbers little-endian
// words. {"a", "bc"} takes 4 + 5 + 6 = 15 bytes. With lengths stored, an argument may be empty or
// hold any byte.
bool WriteArgsFile(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<unsigned char> data(4);
  PutLe32(data.data(), static_cast<std::uint32_t>(args.size()));
  for (const std::string& a : args) {
    size_t at = data.size();
    data.resize(at + 4 + a.size());
    PutLe32(data.data() + at, static_cast<std::uint32_t>(a.size()));
    std::memcpy(data.data() + at + 4, a.data(), a.size());
  }
  return WriteAtomically(file, data.data(), data.size());
}

// Gives an empty list when the file is absent, over 1 MiB or shorter than its count. When the data
// ends early, the arguments read whole until then are returned.
std::vector<std::string> ReadArgsFile(const fs::path& file) {
  std::vector<std::string> args;
  auto data = ReadSmallFile(file, 1 << 20);
  if (!data || data->size() < 4) return args;
  const unsigned char* p = data->data();
  const size_t size = data->size();
  std::uint32_t count = GetLe32(p);
  size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The offset stays at or below size, so the subtraction cannot wrap. Comparing with the rest,
    // rather than adding len to the offset, keeps a huge length from overflowing.
    if (size - at < 4) break;
    std::uint32_t len = GetLe32(p + at);
    at += 4;
    if (len > size - at) break;
    args.emplace_back(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return args;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  // Moves a to z down by 32, so 'a' (97) equals 'A' (65). Other characters, accented letters
  // included, must match exactly.
  auto fold = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The name becomes one component of a registry path, where a backslash would lead into a sub-key.
// The limit of 256 counts UTF-16 units, not characters.
bool ValidServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c < 0x20) return false;
  return true;
}

// --- Definitions ----------------------------------------------------------------
namespace {

// Owns one registry handle and closes it at the end of the scope, on early returns too. Copying is
// barred because two owners would close the same handle twice. out() does not close a handle
// already held, so an object serves for one open.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::u16string ServiceKeyPath(std::u16string_view name) { return std::u16string(kServicesKey) + u"\\" + std::u16string(name); }

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD v) {
  BYTE b[4];
  PutLe32(b, v);
  return RegSetValueExW(key, name, 0, REG_DWORD, b, 4);
}

// Stores the terminating zero as part of the value: "ab" takes 6 bytes.
LSTATUS SetText(HKEY key, const char16_t* name, DWORD type, std::u16string_view text) {
  std::vector<BYTE> b = ktr::bytes::ToUtf16Le(text);
  ktr::bytes::AppendLe16(b, 0);
  return RegSetValueExW(key, name, 0, type, b.data(), static_cast<DWORD>(b.size()));
}

// A value of another type or size counts as missing, so LoadDefinition falls back to its default
// for it.
std::optional<DWORD> GetDword(HKEY key, const char16_t* name) {
  BYTE b[4];
  DWORD type = 0, size = sizeof b;
  if (RegQueryValueExW(key, name, nullptr, &type, b, &size) != 0 || type != REG_DWORD || size != 4) return std::nullopt;
  return GetLe32(b);
}

// Asks for the size first and then for the data. If the value grows between the two calls, the
// second fails and the result is nothing. The text ends at the first zero, which drops the stored
// terminator.
std::optional<std::u16string> GetText(HKEY key, const char16_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != 0) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::vector<BYTE> b(size);
  if (RegQueryValueExW(key, name, nullptr, &type, b.data(), &size) != 0) return std::nullopt;
  b.resize(size);
  std::u16string text = ktr::bytes::FromUtf16Le(b);
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

}  // namespace

// Opening the key proves that the service exists, whatever case was typed. The walk over the
// sub-keys then finds the spelling it was created with, which FileStem needs to name the same
// files each time.
std::optional<std::u16string> CanonicalName(std::u16string_view name) {
  if (!ValidServiceName(name)) return std::nullopt;
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, key.out()) != 0)
    return std::nullopt;
  Key services;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.out()) == 0) {
    for (DWORD i = 0;; ++i) {
      char16_t sub[300];
      // The call overwrites cch with the length it found, so it must be set to the buffer size
      // again for each sub-key.
      DWORD cch = 300;
      if (RegEnumKeyExW(services.get(), i, sub, &cch, nullptr, nullptr, nullptr, nullptr) != 0) break;
      if (SameName(std::u16string_view(sub, cch), name)) return std::u16string(sub, cch);
    }
  }
  // Reached when the list could not be read or held no match; the key did open, so the name as
  // given still works.
  return std::u16string(name);
}

DWORD LoadDefinition(std::u16string_view name, Definition* out) {
  std::optional<std::u16string> canonical = CanonicalName(name);
  if (!canonical) return ERROR_SERVICE_DOES_NOT_EXIST;
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(*canonical).c_str(), 0, KEY_READ, key.out());
  // The key may have been removed since CanonicalName looked, so its absence is checked again
  // here.
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != 0) return static_cast<DWORD>(rc);
  Definition d;
  d.name = *canonical;
  // Missing values get defaults, so a sparse definition still loads. A service without a display
  // name shows its own name. The result goes to out only at the end, so a failure leaves out
  // untouched.
  d.type = GetDword(key.get(), u"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
  d.startType = GetDword(key.get(), u"Start").value_or(SERVICE_DEMAND_START);
  d.errorControl = GetDword(key.get(), u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
  d.imagePath = GetText(key.get(), u"ImagePath").value_or(u"");
  d.displayName = GetText(key.get(), u"DisplayName").value_or(d.name);
  d.objectName = GetText(key.get(), u"ObjectName").value_or(u"LocalSystem");
  d.markedForDelete = GetDword(key.get(), u"DeleteFlag").value_or(0) != 0;
  *out = std::move(d);
  return 0;
}

DWORD StoreNewDefinition(const Definition& def) {
  Key key;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(def.name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, key.out(), &disposition);
  if (rc != 0) return static_cast<DWORD>(rc);
  // One call both creates the key and tells whether it was there before, so two creators of one
  // name cannot both succeed. An existing definition is left as it is.
  if (disposition != REG_CREATED_NEW_KEY) return ERROR_SERVICE_EXISTS;
  LSTATUS results[] = {
      SetDword(key.get(), u"Type", def.type),
      SetDword(key.get(), u"Start", def.startType),
      SetDword(key.get(), u"ErrorControl", def.errorControl),
      SetText(key.get(), u"ImagePath", REG_EXPAND_SZ, def.imagePath),
      SetText(key.get(), u"DisplayName", REG_SZ, def.displayName),
      SetText(key.get(), u"ObjectName", REG_SZ, def.objectName),
  };
  for (LSTATUS r : results) {
    if (r != 0) {
      // The key is known to be new at this point, so removing it whole undoes just this call's
      // work and leaves no half-written definition. The first error in the list is returned.
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(def.name).c_str());
      return static_cast<DWORD>(r);
    }
  }
  return 0;
}

DWORD RemoveDefinition(std::u16string_view name) {
  LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str());
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_SERVICE_DOES_NOT_EXIST;
  return static_cast<DWORD>(rc);
}

// Opens the key rather than creating it, so marking an unknown name does not bring a definition
// into being.
DWORD MarkForDelete(std::u16string_view name) {
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_ALL_ACCESS, key.out());
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != 0) return static_cast<DWORD>(rc);
  return static_cast<DWORD>(SetDword(key.get(), u"DeleteFlag", 1));
}

bool FinishDeletion(std::u16string_view name) {
  Definition def;
  if (LoadDefinition(name, &def) != 0 || !def.markedForDelete) return false;
  const fs::path dir = ServicesDir();
  const std::string stem = FileStem(def.name);
  if (LockHeld(dir / (stem + ".lock")) || LockHeld(dir / (stem + ".start"))) return false;
  // The definition goes before the files. If its removal fails, the files stay and a later call
  // can try again.
  if (RemoveDefinition(def.name) != 0) return false;
  std::error_code ec;
  // A file that is not there is no error, and other failures are ignored because the service is
  // already gone. The two lock files are left in place.
  for (const char* suffix : {".status", ".args"}) fs::remove(dir / (stem + suffix), ec);
  return true;
}

// --- Command lines --------------------------------------------------------------
}  // namespace ktr::service::detail

namespace ktr::service {

// Backslashes matter only before a quote, so they are counted and written once the next character
// is known. Two backslashes and a quote become five backslashes and a quote: four for the pair,
// one to escape the quote.
std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string BuildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += QuoteArgument(args[i]);
  }
  return line;
}

// Undoes BuildCommandLine for ordinary program names. The first argument follows simpler rules
// than the rest, and a line of blanks gives an empty list. A quote left open runs to the end of
// the line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    // The program name ends at the first blank outside quotes; backslashes
    // in it are never escapes (a Windows path).
    if (args.empty()) {
      while (i < n && (quoted || !blank(line[i]))) {
        if (line[i] == '"') quoted = !quoted;
        else arg += line[i];
        ++i;
      }
      args.push_back(std::move(arg));
      continue;
    }
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Each pair before a quote stands for one backslash. An odd one left over makes the
          // quote literal: three and a quote give \". After an even count the quote is not
          // consumed, and the next round treats it as a delimiter.
          arg.append(count / 2, '\\');
          if (count % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes a doubled quote is one literal quote and the quoted part goes on, so
        // "a""b" gives a"b.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    // Added even when empty, so that "" on the line keeps its place as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace ktr::service
