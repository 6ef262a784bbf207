/*
 * Reads and writes ini files behind the Windows private profile functions. Each call maps the file
 * name to a path and works on the file afresh; nothing is cached between calls. A read decodes the
 * whole file into UTF-16 lines, finds the section and key, and fits the answer to the caller's
 * buffer, while the last error carries the outcome. A write takes a lock on the file, reads it
 * under that lock, changes the lines and renames a new file over the old one. The ANSI functions
 * convert their arguments and results and share the rest with the wide ones.
 */
#include "platform/profile/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/registry/names.h"

namespace fs = std::filesystem;

namespace {

// How long a writer waits for another writer's lock on the file.
constexpr auto kLockWait = std::chrono::seconds(30);
// flock has no form with a time limit, so a writer tries without blocking and sleeps this long
// between tries.
constexpr auto kLockPoll = std::chrono::milliseconds(2);
// Larger files are not taken for ini files (they would be read whole).
constexpr std::size_t kMaxFileBytes = 64u << 20;

// Told by the file's first bytes and kept when it is written back. A file with no mark, and so
// also a new one, is Ansi.
enum class Encoding { Ansi, Utf16Le, Utf8 };

// The file as lines without their line breaks. Lines are kept as they were read, comments and
// blank ones too, so a write disturbs only what it changes.
struct Document {
  Encoding encoding = Encoding::Ansi;
  std::vector<std::u16string> lines;
};

enum class Kind { Blank, Comment, Section, Key };

// The views point into the text that was classified: they must not outlive it, and have to be
// copied before that line is changed.
struct Line {
  Kind kind = Kind::Blank;
  std::u16string_view name;   // section or key name, trimmed
  std::u16string_view value;  // key value, trimmed (quotes kept)
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Sorts a line by its first non-blank character. "[ Main ] x" is the section "Main"; "a = b = c"
// is the key "a" with the value "b = c"; a semicolon further along does not start a comment, so
// "a=1 ; x" has the value "1 ; x".
Line Classify(const std::u16string& text) {
  std::u16string_view t = Trim(text);
  Line l;
  if (t.empty()) return l;
  if (t.front() == u';') {
    l.kind = Kind::Comment;
    return l;
  }
  if (t.front() == u'[') {
    l.kind = Kind::Section;
    std::u16string_view rest = t.substr(1);
    std::size_t close = rest.find(u']');
    // Without a closing bracket the rest of the line is the name.
    l.name = Trim(close == std::u16string_view::npos ? rest : rest.substr(0, close));
    return l;
  }
  l.kind = Kind::Key;
  std::size_t eq = t.find(u'=');
  if (eq == std::u16string_view::npos) {
    // A line with no equals sign still counts as a key, with an empty value.
    l.name = t;
  } else {
    l.name = Trim(t.substr(0, eq));
    l.value = Trim(t.substr(eq + 1));
  }
  return l;
}

// Takes off one pair of double quotes and keeps the blanks inside it. The size check leaves a lone
// quote character as it is, since it would otherwise count as both ends.
std::u16string_view Unquote(std::u16string_view v) {
  if (v.size() >= 2 && v.front() == u'"' && v.back() == u'"') return v.substr(1, v.size() - 2);
  return v;
}

Document Decode(std::string_view bytes) {
  Document doc;
  std::u16string text;
  // The casts matter where char is signed: 0xFF would be read as -1 and never equal the mark.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    doc.encoding = Encoding::Utf16Le;
    const std::string_view body = bytes.substr(2);
    text = ktr::bytes::FromUtf16Le({reinterpret_cast<const BYTE*>(body.data()), body.size()});
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.encoding = Encoding::Utf8;
    text = ktr::Utf8ToWide(bytes.substr(3));
  } else {
    text = ktr::AnsiToWide(bytes);
  }
  // CR LF, a lone CR and a lone LF each end one line. "a\r\n\nb" gives "a", "" and "b"; a break at
  // the very end of the text adds no empty line after it.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(u"\r\n", pos);
    if (end == std::u16string::npos) {
      doc.lines.push_back(text.substr(pos));
      break;
    }
    doc.lines.push_back(text.substr(pos, end - pos));
    pos = end + ((text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1);
  }
  return doc;
}

// Puts CR LF after every line, the last one included. A file that used lone LFs therefore changes
// its line breaks with the first write that alters it.
std::string Encode(const Document& doc) {
  std::u16string text;
  for (auto& l : doc.lines) {
    text += l;
    text += u"\r\n";
  }
  switch (doc.encoding) {
    case Encoding::Utf16Le: {
      const std::vector<BYTE> body = ktr::bytes::ToUtf16Le(text);
      std::string out = "\xFF\xFE";
      out.append(reinterpret_cast<const char*>(body.data()), body.size());
      return out;
    }
    case Encoding::Utf8: return "\xEF\xBB\xBF" + ktr::WideToUtf8(text);
    case Encoding::Ansi: break;
  }
  return ktr::WideToAnsi(text);
}

// ---- finding things in a document -----------------------------------------------

struct Range {
  // Both are indexes into Document::lines, and the section's content runs from header + 1 up to
  // but not including `end`. Inserting or erasing lines makes them stale.
  std::size_t header = 0;  // the section's own line
  std::size_t end = 0;     // the next section's line, or the end
};

// The first section of that name wins; a second one further down is not reached. With the lines
// "[a]", "x=1", "", "[b]" the section "a" has header 0 and end 3, so its blank line belongs to it.
std::optional<Range> FindSection(const Document& doc, std::u16string_view app) {
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind != Kind::Section || !ktr::NamesEqual(l.name, Trim(app))) continue;
    Range r{i, doc.lines.size()};
    for (std::size_t j = i + 1; j < doc.lines.size(); ++j) {
      if (Classify(doc.lines[j]).kind == Kind::Section) {
        r.end = j;
        break;
      }
    }
    return r;
  }
  return std::nullopt;
}

// Of two lines with the same key in a section only the first is found, for reading as well as for
// changing or deleting.
std::optional<std::size_t> FindKey(const Document& doc, const Range& r, std::u16string_view key) {
  for (std::size_t i = r.header + 1; i < r.end; ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind == Kind::Key && ktr::NamesEqual(l.name, Trim(key))) return i;
  }
  return std::nullopt;
}

// In the order of the file; a name that occurs twice is listed twice.
std::vector<std::u16string> SectionNames(const Document& doc) {
  std::vector<std::u16string> names;
  for (auto& text : doc.lines) {
    Line l = Classify(text);
    if (l.kind == Kind::Section) names.emplace_back(l.name);
  }
  return names;
}

std::vector<std::u16string> KeyNames(const Document& doc, const Range& r) {
  std::vector<std::u16string> names;
  for (std::size_t i = r.header + 1; i < r.end; ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind == Kind::Key) names.emplace_back(l.name);
  }
  return names;
}

// Rebuilds each key line without the blanks around name and value. Comments and blank lines are
// left out, and quotes around a value stay, unlike in Lookup.
std::vector<std::u16string> SectionLines(const Document& doc, const Range& r) {
  std::vector<std::u16string> lines;
  for (std::size_t i = r.header + 1; i < r.end; ++i) {
    Line l = Classify(doc.lines[i]);
    if (l.kind != Kind::Key) continue;
    std::u16string s(l.name);
    // Keeps "name" and "name=" apart, which look the same once classified.
    if (doc.lines[i].find(u'=') != std::u16string::npos) {
      s += u'=';
      s += l.value;
    }
    lines.push_back(std::move(s));
  }
  return lines;
}

// ---- files -----------------------------------------------------------------------

fs::path WindowsFolder() { return ktr::DrivesDir() / "c" / "Windows"; }

// Reads from offset 0 whatever the descriptor's position is. On failure errno holds the reason and
// `out` may hold a part of the file.
bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Checked before the bytes are added, so exactly 64 MiB still passes. EFBIG lets callers treat
    // a file that is too large like any other read error.
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// The file's document; nullopt (with the last error set) when it cannot be read.
std::optional<Document> Load(const fs::path& path) {
  const ktr::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    ktr::SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  std::string bytes;
  if (!ReadAll(fd.get(), bytes)) {
    ktr::SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  return Decode(bytes);
}

// One write may take fewer bytes than asked, so it goes on with the rest until none is left.
bool WriteAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Together with the process id it keeps the temporary names of threads apart that write at the
// same time.
std::atomic<unsigned> gTempCounter{0};

// Replaces the file with the bytes: a new file beside it, renamed over it.
DWORD Replace(const fs::path& path, std::string_view bytes, mode_t mode) {
  // "app.ini" becomes, say, ".app.ini.~42.0". It has to be in the same folder, because rename
  // cannot move a file to another file system.
  fs::path temp = path.parent_path() / ("." + path.filename().string() + ".~" + std::to_string(getpid()) + "." +
                                        std::to_string(gTempCounter.fetch_add(1)));
  // st_mode also holds the file's type; the mask leaves only the permission bits. O_EXCL refuses a
  // name that already exists.
  ktr::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!fd) return ktr::WinErrorFromErrno(errno);
  fchmod(fd.get(), mode & 07777);  // whatever the umask took away
  // The data is flushed before the rename, so that the name does not come to stand for a file
  // whose content has not reached the disk.
  if (!WriteAllTo(fd.get(), bytes) || fsync(fd.get()) != 0) {
    // The error is taken first, as unlink may overwrite errno.
    DWORD e = ktr::WinErrorFromErrno(errno);
    unlink(temp.c_str());
    return e;
  }
  fd.reset();
  // The name changes over in one step. Readers take no lock, and this is why they get either the
  // old file or the new one, whole.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    DWORD e = ktr::WinErrorFromErrno(errno);
    unlink(temp.c_str());
    return e;
  }
  return ERROR_SUCCESS;
}

// Changes the document as the write asks; false when that changes nothing.
bool ApplyChange(Document& doc, std::u16string_view app, const std::u16string* key, const std::u16string* value) {
  auto range = FindSection(doc, app);
  if (!key) {  // the whole section goes
    if (!range) return false;
    // Everything up to the next section goes, with the comments and blank lines in between.
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(range->header),
                    doc.lines.begin() + static_cast<std::ptrdiff_t>(range->end));
    return true;
  }
  if (!value) {  // the key goes
    if (!range) return false;
    auto at = FindKey(doc, *range, *key);
    if (!at) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
  }
  // A new section goes to the end of the file, header first.
  if (!range) {
    doc.lines.push_back(u"[" + std::u16string(Trim(app)) + u"]");
    doc.lines.push_back(std::u16string(Trim(*key)) + u"=" + *value);
    return true;
  }
  if (auto at = FindKey(doc, *range, *key)) {
    // The key keeps the spelling it has in the file.
    std::u16string line(Classify(doc.lines[*at]).name);
    line += u"=";
    line += *value;
    // Only an identical line counts as no change: writing 1 to "a=1" leaves the file alone, while
    // "a = 1" is rewritten as "a=1".
    if (line == doc.lines[*at]) return false;
    doc.lines[*at] = std::move(line);
    return true;
  }
  // A new key goes after the section's last non-blank line.
  std::size_t insertAt = range->end;
  while (insertAt > range->header + 1 && Classify(doc.lines[insertAt - 1]).kind == Kind::Blank) --insertAt;
  // With "[a]", "x=1", "", "[b]" the index goes from 3 down to 2, so the new key follows "x=1" and
  // the blank line stays before "[b]". It never goes above the line after the header.
  doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                   std::u16string(Trim(*key)) + u"=" + *value);
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A null key deletes the section, a null value deletes the key. Each round of the loop opens and
// locks the file anew, until the locked file is the one the name leads to.
BOOL Write(const fs::path& path, std::u16string_view app, const std::u16string* key, const std::u16string* value) {
  const bool deleting = !key || !value;
  // Only the Windows folder, where bare file names end up, is made on demand. An error here is not
  // looked at, because opening the file then fails and reports it.
  if (path.parent_path() == WindowsFolder()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  // Set once, outside the loop, so that waiting for the lock and starting over share the same 30
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    struct stat before {};
    // Has to come before the open below, whose O_CREAT would make an empty file just to delete
    // something from it.
    if (stat(path.c_str(), &before) != 0) {
      if (errno != ENOENT) return Fail(ktr::WinErrorFromErrno(errno));
      if (deleting) return TRUE;  // nothing to delete from a file that is not there
    }
    const ktr::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // With O_CREAT a missing file is no error, so ENOENT here speaks of the folder.
    if (!fd) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ktr::WinErrorFromErrno(errno));
    // Writers take turns on the file's lock, with a bound on the wait.
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means that another writer holds the lock and EINTR that a signal came; both
      // are tried again, up to the deadline.
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(ktr::WinErrorFromErrno(errno));
      if (std::chrono::steady_clock::now() >= deadline) return Fail(ERROR_SHARING_VIOLATION);
      std::this_thread::sleep_for(kLockPoll);
    }
    // The lock holds only if the name still leads to the file locked: a writer
    // before us may have put a new file in its place.
    struct stat locked {}, current {};
    if (fstat(fd.get(), &locked) != 0) return Fail(ktr::WinErrorFromErrno(errno));
    // Say A holds the lock and B waits on the same file. A renames its new file into place and
    // lets go; B now has the lock of a file without a name. Going on, B would start from the old
    // content and lose A's change.
    if (stat(path.c_str(), &current) != 0 || current.st_ino != locked.st_ino || current.st_dev != locked.st_dev) {
      if (std::chrono::steady_clock::now() >= deadline) return Fail(ERROR_SHARING_VIOLATION);
      // Leaving this round closes the descriptor and with it gives up the lock of the old file.
      continue;
    }
    std::string bytes;
    if (!ReadAll(fd.get(), bytes)) return Fail(ktr::WinErrorFromErrno(errno));
    Document doc = Decode(bytes);
    // Deleting what is not there, or writing what is already there, succeeds without touching the
    // file.
    if (!ApplyChange(doc, app, key, value)) return TRUE;
    // Done while the lock is still held, so the next writer to get it sees the changed name and
    // starts over. The new file takes the old one's permissions.
    if (DWORD e = Replace(path, Encode(doc), locked.st_mode)) return Fail(e);
    return TRUE;  // the lock goes with the descriptor
  }
}

// ---- caller's buffers -----------------------------------------------------------------

// Cuts to at most n units; the ANSI form never splits a double-byte character.
std::size_t CutLength(std::u16string_view, std::size_t n) { return n; }
std::size_t CutLength(std::string_view s, std::size_t n) { return ktr::AnsiCutLength(s, n); }

// Needs nSize of at least 1. A value equal to nSize in length no longer fits, because of the
// terminator: "abcdef" with nSize 7 returns 6, with nSize 4 it leaves "abc" and returns 3 with
// ERROR_MORE_DATA.
template <class Ch>
DWORD FillValue(std::basic_string_view<Ch> value, Ch* buf, DWORD nSize) {
  if (value.size() < nSize) {
    std::copy(value.begin(), value.end(), buf);
    buf[value.size()] = Ch{};
    return static_cast<DWORD>(value.size());
  }
  std::size_t n = CutLength(value, nSize - 1);
  std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n), buf);
  // Clears all that is left of the buffer, as the ANSI cut may be shorter than nSize - 1. The
  // returned count is nSize - 1 even then.
  std::fill(buf + n, buf + nSize, Ch{});
  SetLastError(ERROR_MORE_DATA);
  return nSize - 1;
}

// Each item ends with a null and the list with one more. "a" and "bc" take 6 units and return 5,
// the last null not counted. With nSize 5 three units are copied ("a", null, "b"), two nulls
// follow, and the result is 3 with ERROR_MORE_DATA.
template <class Ch>
DWORD FillList(const std::vector<std::basic_string<Ch>>& items, Ch* buf, DWORD nSize) {
  std::basic_string<Ch> all;
  for (auto& item : items) {
    all += item;
    all.push_back(Ch{});
  }
  if (all.empty()) {
    buf[0] = Ch{};
    if (nSize > 1) buf[1] = Ch{};
    return 0;
  }
  if (all.size() + 1 <= nSize) {
    std::copy(all.begin(), all.end(), buf);
    buf[all.size()] = Ch{};
    return static_cast<DWORD>(all.size());
  }
  // With nSize 1 there is no room for two nulls, and nSize - 2 below would wrap around to a huge
  // count.
  if (nSize < 2) {
    buf[0] = Ch{};
    return 0;
  }
  std::size_t n = CutLength(std::basic_string_view<Ch>(all), nSize - 2);
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), buf);
  std::fill(buf + n, buf + nSize, Ch{});
  SetLastError(ERROR_MORE_DATA);
  return nSize - 2;
}

std::string ToAnsi(std::u16string_view s) { return ktr::WideToAnsi(s); }
// The wide counterpart of ToAnsi: it changes nothing and lets Answered treat both forms alike.
std::u16string ToWide(std::u16string_view s) { return std::u16string(s); }

// What a GetPrivateProfileString call reads, before it meets the caller's buffer.
struct Answer {
  // Says which of the two fields below holds the answer.
  bool isList = false;
  std::vector<std::u16string> list;
  std::u16string value;
};

// Without a section it lists the section names, without a key the key names of the section,
// otherwise it gives the value or the default. Each way out sets the last error, which Answered
// then carries past the filling of the buffer.
Answer Lookup(const fs::path& path, const std::u16string* app, const std::u16string* key, std::u16string_view def) {
  Answer a;
  auto doc = Load(path);
  if (!app) {
    a.isList = true;
    if (doc) a.list = SectionNames(*doc);
    // Replaces whatever Load set, so a file that cannot be read counts as one that is not there.
    SetLastError(doc ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return a;
  }
  std::optional<Range> range;
  if (doc) range = FindSection(*doc, *app);
  if (!key) {
    a.isList = true;
    if (range) a.list = KeyNames(*doc, *range);
    SetLastError(range ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    return a;
  }
  if (range) {
    // A key that is there with an empty value answers with the empty value, not with the default.
    if (auto at = FindKey(*doc, *range, *key)) {
      a.value = std::u16string(Unquote(Classify(doc->lines[*at]).value));
      SetLastError(ERROR_SUCCESS);
      return a;
    }
  }
  // Trailing blanks of the default are dropped.
  while (!def.empty() && IsBlank(def.back())) def.remove_suffix(1);
  a.value = std::u16string(def);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return a;
}

template <class Ch, class Convert>
DWORD Answered(const Answer& a, Ch* buf, DWORD nSize, Convert convert) {
  // Kept from Lookup and put back after the conversion and the filling, unless the buffer was too
  // small: then ERROR_MORE_DATA stays.
  DWORD error = GetLastError();
  DWORD n = 0;
  if (a.isList) {
    std::vector<std::basic_string<Ch>> items;
    for (auto& s : a.list) items.push_back(convert(s));
    n = FillList(items, buf, nSize);
  } else {
    auto v = convert(a.value);
    n = FillValue(std::basic_string_view<Ch>(v), buf, nSize);
  }
  if (GetLastError() != ERROR_MORE_DATA) SetLastError(error);
  return n;
}

// Reads an optional sign, an optional 0x and digits up to the first character that is none.
// "12abc" gives 12, "0x1F" gives 31, and text without leading digits gives 0.
UINT ParseInt(std::u16string_view v) {
  v = Trim(v);
  bool negative = false;
  if (!v.empty() && (v.front() == u'-' || v.front() == u'+')) {
    negative = v.front() == u'-';
    v.remove_prefix(1);
  }
  unsigned base = 10;
  if (v.size() >= 2 && v[0] == u'0' && (v[1] == u'x' || v[1] == u'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  UINT n = 0;
  for (char16_t c : v) {
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    n = n * base + d;  // wraps as the 32-bit result does
  }
  // Unsigned subtraction gives the bits of the negative number: "-1" becomes 4294967295, which a
  // caller can cast back to -1.
  return negative ? 0u - n : n;
}

UINT GetInt(const fs::path& path, const std::u16string& app, const std::u16string& key, INT nDefault) {
  auto doc = Load(path);
  if (doc) {
    if (auto range = FindSection(*doc, app)) {
      if (auto at = FindKey(*doc, *range, key)) {
        std::u16string_view v = Unquote(Classify(doc->lines[*at]).value);
        // An empty value falls through to the default, whereas a value that is not a number gives
        // 0.
        if (!v.empty()) return ParseInt(v);
      }
    }
  }
  return static_cast<UINT>(nDefault);
}

// The file is made of lines, so a break inside a name or value would come back as further lines.
bool HasLineBreak(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

BOOL WriteChecked(const fs::path& path, const std::u16string* app, const std::u16string* key,
                  const std::u16string* value) {
  if (!app) {
    // Windows flushes its cache on a call with no section; nothing is cached here.
    return (!key && !value) ? TRUE : Fail(ERROR_INVALID_PARAMETER);
  }
  // A closing bracket would end the name early when read back: "a]b" would be found as "a".
  if (HasLineBreak(*app) || app->find(u']') != std::u16string::npos || Trim(*app).empty())
    return Fail(ERROR_INVALID_PARAMETER);
  // An equals sign in the key would move the rest of the name into the value on the next read.
  if (key && (HasLineBreak(*key) || key->find(u'=') != std::u16string::npos || Trim(*key).empty()))
    return Fail(ERROR_INVALID_PARAMETER);
  if (value && HasLineBreak(*value)) return Fail(ERROR_INVALID_PARAMETER);
  return Write(path, *app, key, value);
}

// Keeps standard exceptions from leaving the C-style functions: they become a last error and the
// `failure` result. bad_alloc is caught first because it is itself a std::exception.
template <class F>
auto Guarded(F&& f, decltype(f()) failure) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return failure;
}

// Null and empty must stay apart: a null name asks for a list or a deletion, an empty one is an
// ordinary argument.
std::optional<std::u16string> W(LPCWSTR p) { return p ? std::optional<std::u16string>(p) : std::nullopt; }
std::optional<std::u16string> A(LPCSTR p) { return p ? std::optional<std::u16string>(ktr::AnsiToWide(p)) : std::nullopt; }
// Points into the optional, which therefore has to live until the call using the pointer is over;
// the callers keep theirs in local variables.
const std::u16string* Ptr(const std::optional<std::u16string>& o) { return o ? &*o : nullptr; }

fs::path PathW(LPCWSTR p) { return ktr::profile::ProfilePath(ktr::WideToUtf8(p)); }
fs::path PathA(LPCSTR p) { return ktr::profile::ProfilePath(ktr::AnsiToUtf8(p)); }

}  // namespace

namespace ktr::profile {

// A drive letter or any backslash marks a Windows path, which is mapped. A bare "app.ini" goes to
// the Windows folder, and "/etc/app.ini" is taken as it stands. The drive is tested on its own
// because "c:app.ini" has no backslash.
fs::path ProfilePath(std::string_view fileName) {
  const bool drive = fileName.size() >= 2 && fileName[1] == ':' && std::isalpha(static_cast<unsigned char>(fileName[0]));
  if (drive || fileName.find('\\') != std::string_view::npos) return MapWindowsPath(fileName);
  if (fileName.find('/') == std::string_view::npos) return WindowsFolder() / std::string(fileName);
  return fs::path(std::string(fileName));
}

}  // namespace ktr::profile

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName) {
  // Zero has to be turned away here, since the filling functions write at least one unit and
  // compute nSize - 1.
  if (!lpReturnedString || !lpFileName || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(
      [&] {
        auto app = W(lpAppName), key = W(lpKeyName);
        Answer a = Lookup(PathW(lpFileName), Ptr(app), Ptr(key), lpDefault ? lpDefault : u"");
        return Answered(a, lpReturnedString, nSize, ToWide);
      },
      DWORD{0});
}

// Names are compared in UTF-16 here too; only the answer is converted back, so nSize and the
// result count bytes.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
  if (!lpReturnedString || !lpFileName || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(
      [&] {
        auto app = A(lpAppName), key = A(lpKeyName);
        std::u16string def = lpDefault ? ktr::AnsiToWide(lpDefault) : std::u16string();
        Answer a = Lookup(PathA(lpFileName), Ptr(app), Ptr(key), def);
        return Answered(a, lpReturnedString, nSize, ToAnsi);
      },
      DWORD{0});
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  // Returns the default and leaves the last error as it was.
  if (!lpAppName || !lpKeyName || !lpFileName) return static_cast<UINT>(nDefault);
  return Guarded([&] { return GetInt(PathW(lpFileName), lpAppName, lpKeyName, nDefault); },
                 static_cast<UINT>(nDefault));
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  if (!lpAppName || !lpKeyName || !lpFileName) return static_cast<UINT>(nDefault);
  return Guarded(
      [&] { return GetInt(PathA(lpFileName), ktr::AnsiToWide(lpAppName), ktr::AnsiToWide(lpKeyName), nDefault); },
      static_cast<UINT>(nDefault));
}

// A null lpString deletes the key. A null lpKeyName deletes the whole section, even when lpString
// is given, as the key is looked at first.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
  return Guarded(
      [&] {
        auto app = W(lpAppName), key = W(lpKeyName), value = W(lpString);
        return WriteChecked(PathW(lpFileName), Ptr(app), Ptr(key), Ptr(value));
      },
      FALSE);
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER);
  return Guarded(
      [&] {
        auto app = A(lpAppName), key = A(lpKeyName), value = A(lpString);
        return WriteChecked(PathA(lpFileName), Ptr(app), Ptr(key), Ptr(value));
      },
      FALSE);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
  // With neither section nor key Lookup lists the sections. The buffer and file name are checked
  // there as well.
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName) {
  return GetPrivateProfileStringA(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

// Gives the section's "key=value" lines, which Lookup has no form for. A missing section and an
// unreadable file both give an empty list and 0; for the file the error set by Load remains.
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  if (!lpAppName || !lpReturnedString || !lpFileName || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(
      [&] {
        Answer a;
        a.isList = true;
        if (auto doc = Load(PathW(lpFileName)))
          if (auto r = FindSection(*doc, lpAppName)) a.list = SectionLines(*doc, *r);
        return Answered(a, lpReturnedString, nSize, ToWide);
      },
      DWORD{0});
}

DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  if (!lpAppName || !lpReturnedString || !lpFileName || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(
      [&] {
        // The range found below holds indexes and no views, so the converted section name may be
        // gone by the time the lines are collected.
        Answer a;
        a.isList = true;
        if (auto doc = Load(PathA(lpFileName)))
          if (auto r = FindSection(*doc, ktr::AnsiToWide(lpAppName))) a.list = SectionLines(*doc, *r);
        return Answered(a, lpReturnedString, nSize, ToAnsi);
      },
      DWORD{0});
}
