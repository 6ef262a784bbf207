/*
 * Keeps the printer's character pattern files in step with a definition file and loads them into
 * the printer. The check reads the definition file into a CgPreloadState, the fetch uses that
 * state to renew the pattern files over a request session, and the load sends them and registers
 * the update date in the definition file. The three steps run in that order on the same state. A
 * busy mark in the monitor's shared data, guarded by the monitor lock, is taken by the fetch and
 * stays with its owner until the load ends or nothing is left to load. Failures reach the operator
 * and the job through the host object.
 */
#include "engine/req/cg_preload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"

namespace ktr::j::req {

// The table order is the order of fetching and loading, and an entry's index also selects its date
// in CgRegDate. The name serves three purposes: the pattern file's name, the word looked for in
// CGNAME, and the ending of the REGDATE_ key.
const std::array<CgFontKind, 5> kCgFontKinds = {{
    {"MINK", 0x01, '1', {0x41, 0xA1, 0x70, 0xFE}, 0x00},
    {"MINNK", 0x02, '1', {0x71, 0xA1, 0x7F, 0xFE}, 0x00},
    {"MINUSR", 0x04, '1', {0x80, 0xA1, 0xA0, 0xFE}, 0x00},
    {"GOTHK", 0x10, '2', {0x41, 0xA1, 0x70, 0xFE}, 0x20},
    {"GOTHNK", 0x20, '2', {0x71, 0xA1, 0x7F, 0xFE}, 0x20},
}};

namespace {

constexpr DWORD kShareRetryMs = 300;
constexpr DWORD kShareTotalMs = 10000;
constexpr DWORD kSectionListUnits = 4096;
constexpr DWORD kValueUnits = 4096;
constexpr DWORD kDateUnits = 20;  // 19 characters and the terminator

// Output is cut at 159 characters. The arguments go to a C variadic call, so strings must be
// passed as c_str(), not as std::string.
std::string Fmt(const char* format, auto... args) {
  char line[160];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// A trace line of the preload, 33 characters.
std::string Pad(std::string text) {
  // Shorter text is filled with blanks; longer text passes through uncut.
  if (text.size() < 33) text.resize(33, ' ');
  return text;
}

std::string Ansi(std::u16string_view s) { return ktr::WideToAnsi(s); }

// Folds ASCII letters alone, so the result does not depend on the locale; other characters must
// match exactly.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Widens byte by byte without a code page, which is right for ASCII text such as the kind names.
std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string ReadValue(const std::u16string& section, const std::u16string& key, DWORD units,
                         const std::u16string& ini, bool& present) {
  std::vector<char16_t> buf(units, u'\0');
  // A sentinel default tells a missing key from an empty one.
  static constexpr char16_t kMissing[] = u"\x01";
  // The unit count includes the terminator, so a date read with kDateUnits is cut to 19
  // characters. A key with nothing after the equals sign comes back empty with present true; a
  // missing key comes back empty with present false.
  const DWORD got = GetPrivateProfileStringW(section.c_str(), key.c_str(), kMissing, buf.data(), units, ini.c_str());
  std::u16string value(buf.data(), std::min<DWORD>(got, units));
  present = value != kMissing;
  if (!present) value.clear();
  return value;
}

// Event data: the eight-character code, then what follows.
std::vector<std::uint8_t> EventData(const char (&code)[9], std::initializer_list<std::uint32_t> words,
                                    std::initializer_list<std::uint16_t> halves = {}) {
  std::vector<std::uint8_t> d(code, code + 8);
  // The 16-bit values go in before the 32-bit ones, although the parameters stand the other way
  // round. ReqFailure's record is therefore 8 + 2 + 2 + 4 = 16 bytes, in the machine's byte order.
  for (std::uint16_t h : halves) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&h);
    d.insert(d.end(), b, b + 2);
  }
  for (std::uint32_t w : words) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&w);
    d.insert(d.end(), b, b + 4);
  }
  return d;
}

// For direct file access; the profile calls are given the Windows path unmapped.
std::filesystem::path Posix(std::u16string_view windowsPath) { return ktr::MapWindowsPath(windowsPath); }

// The file's last write in local time.
SYSTEMTIME LocalWriteTime(const std::filesystem::path& p, std::error_code& ec) {
  const auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return {};
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ktr::SystemTimeFromUnixMs(ms, true);
}

// The parts run from year to second, so comparing two tuples compares the times in order.
// Milliseconds are left out because a date from the definition file has none.
auto Key(const SYSTEMTIME& t) { return std::tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond); }

// Seconds are ignored: 10:15:02 and 10:15:59 are the same, while 10:15:59 and 10:16:00 differ.
bool SameToTheMinute(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute;
}

// "PathName" of the install key; 0, or the step (1 open, 2 read) with the error.
int ReadPathName(std::u16string& folder, DWORD& error) {
  HKEY key = nullptr;
  error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCgPathKey, 0, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return 1;
  char16_t buf[260] = {};
  // 518 bytes are 259 characters. The last of the 260 zeroed units thus stays zero and ends the
  // text even when the registry value was stored without a terminator.
  DWORD type = 0, size = 518;
  error = RegQueryValueExW(key, kCgPathValue, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return 2;
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    error = ERROR_FILE_NOT_FOUND;
    return 2;
  }
  folder.assign(buf, std::char_traits<char16_t>::length(buf));
  return 0;
}

// The definition file's path from "PathName" (registry failures reported
// with the codes of the step), or false.
bool InfPath(CgPreloadHost& host, bool registering, std::u16string& folder, std::u16string& path) {
  DWORD error = 0;
  const int step = ReadPathName(folder, error);
  if (step != 0) {
    const char* code = step == 1 ? (registering ? "RQRGOPW " : "RQRGOPR ") : (registering ? "RQRGQUW " : "RQRGQUR ");
    // The chosen literal has decayed to a pointer, but EventData takes a reference to a
    // nine-character array, so the code is copied with its terminator.
    char c[9];
    std::memcpy(c, code, 9);
    host.Event(ktr::mon::kEvent1000, EventData(c, {error}));
    host.Trace(Pad(Fmt("CGLD RegstError:%-5s(%08x)", step == 1 ? "Open" : "Query", error)));
    CgMessage m;
    m.Number = 4010;
    // The step tells the two uses apart: a failed open is 1 in the check and 3 when registering, a
    // failed query 2 and 4. The operator's answer is not used, since this failure is not tried
    // again here.
    m.Detail = Fmt("%04x-%08x", registering ? step + 2 : step, registering ? 1u : error);
    host.Converse(m);
    return false;
  }
  path = folder + u"\\" + kCgInfoFileName;
  if (path.size() > kCgPathMax) path.resize(kCgPathMax);
  return true;
}

}  // namespace

// Accepts six numbers and nothing after them; "1/2/3-4:5/6" passes. The parts are not checked
// against the calendar, just against 16 bits. On failure the date stays all zero, which is what
// the callers rely on, as they ignore the result.
bool ParseCgDate(std::u16string_view text, SYSTEMTIME& date) {
  date = {};
  static constexpr char16_t kSeparators[5] = {u'/', u'/', u'-', u':', u':'};
  WORD parts[6] = {};
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9') ++end;
    // At most five digits keep the value at or below 99999, so the sum cannot overflow before it
    // is compared with 0xFFFF.
    if (end == at || end - at > 5) return false;
    unsigned value = 0;
    for (std::size_t k = at; k < end; ++k) value = value * 10 + (text[k] - u'0');
    if (value > 0xFFFF) return false;
    parts[i] = static_cast<WORD>(value);
    at = end;
    if (i < 5) {
      // The sixth part may follow any of the three separators.
      const bool fits = i < 4 ? text.size() > at && text[at] == kSeparators[i]
                              : text.size() > at && (text[at] == u'/' || text[at] == u'-' || text[at] == u':');
      if (!fits) return false;
      ++at;
    }
  }
  if (at != text.size()) return false;
  date.wYear = parts[0];
  date.wMonth = parts[1];
  date.wDay = parts[2];
  date.wHour = parts[3];
  date.wMinute = parts[4];
  date.wSecond = parts[5];
  return true;
}

std::u16string FormatCgDate(const SYSTEMTIME& d) {
  std::string s = Fmt("%04d/%02d/%02d-%02d:%02d:%02d", d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute, d.wSecond);
  // A five-digit year makes 20 characters, one more than ReadValue returns for a date. Writing
  // second 05 as 5 brings the text back to 19.
  if (s.size() > 19) s = Fmt("%04d/%02d/%02d-%02d:%02d:%d", d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute, d.wSecond);
  return Wide(s);
}

// Works as an iterator: it takes the first table entry whose bit is set, clears the bit and
// appends the name to the path. Mask 0x12 gives index 1, then 3, then kCgNoKind. Callers pass a
// copy of the mask and a fresh copy of the folder each round, because both are changed.
std::uint32_t NextFontKind(std::uint32_t& mask, std::u16string& path) {
  for (std::uint32_t i = 0; i < kCgFontKinds.size(); ++i) {
    if (!(mask & kCgFontKinds[i].Bit)) continue;
    mask &= ~kCgFontKinds[i].Bit;
    path += u"\\" + Wide(kCgFontKinds[i].Name);
    if (path.size() > kCgPathMax) path.resize(kCgPathMax);
    return i;
  }
  mask = 0;
  return kCgNoKind;
}

// Returns 0 when the printer's section was read, 1 when the file or the section does not exist and
// there is nothing to preload, 2 when CGDIR is too long, and -1 with the error set when the file
// cannot be opened.
int ReadCgInfoFile(CgPreloadState& state, std::u16string_view printerAddress, std::u16string_view infPath,
                   std::u16string_view defaultDir, DWORD& error, const std::function<void(const std::string&)>& trace) {
  error = 0;
  const std::u16string ini(infPath);
  {
    // Opened alone for a moment, so that a writer of the file is waited out.
    SharedFile f;
    const DWORD rc = OpenSharedRetry(f, Posix(ini), GENERIC_READ, 0, OPEN_EXISTING, kShareRetryMs, kShareTotalMs);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
      trace(Pad("CGLD Not Found Infofile"));
      return 1;
    }
    if (rc != ERROR_SUCCESS) {
      error = rc;
      return -1;
    }
  }
  std::vector<char16_t> list(kSectionListUnits, u'\0');
  const DWORD got = GetPrivateProfileSectionNamesW(list.data(), kSectionListUnits, ini.c_str());
  bool common = false, mine = false;
  // The list holds zero-terminated names one after another and ends with an empty one, hence the
  // step of the name's length plus one.
  for (std::size_t pos = 0; pos < got && list[pos] != u'\0';) {
    const std::u16string name(list.data() + pos);
    if (EqualNoCase(name, u"COMINFO")) common = true;
    if (!mine && EqualNoCase(name, printerAddress)) {
      mine = true;
      // The file's own spelling of the section name is kept; later reads and the registration of
      // the date use it.
      state.Section = name;
    }
    pos += name.size() + 1;
  }
  // A missing COMINFO section is no failure: the folder falls back to the default and the update
  // date stays unset.
  if (!common) trace(Pad("CGLD COMSec(Non)"));
  if (!mine) {
    trace(Pad("CGLD IPSec(Non)"));
    return 1;
  }
  trace(Pad(Fmt("CGLD IPSec(%-15s)", Ansi(printerAddress).c_str())));
  const std::u16string& sec = state.Section;
  bool present = false;
  std::u16string dir = ReadValue(u"COMINFO", u"CGDIR", kValueUnits, ini, present);
  // Tested before the default is put in, so result 2 concerns the configured value, which the
  // operator can correct before another try.
  if (dir.size() > kCgPathMax) return 2;
  if (dir.empty()) dir = std::u16string(defaultDir);
  trace("CGLD Para");
  trace("  CGDIR          = " + Ansi(dir));
  state.CgDir = dir;
  const std::u16string update = ReadValue(u"COMINFO", u"CGUPDATE", kDateUnits, ini, present);
  if (present) {
    trace("  CGUPDATE       = " + Ansi(update));
    ParseCgDate(update, state.CgUpdate);
  }
  const std::u16string condition = ReadValue(sec, u"CONDITION", kValueUnits, ini, present);
  state.CgCondition = 0;
  if (present) {
    trace("  CONDITION      = " + Ansi(condition));
    // With 1, the fetch does not compare registered dates, so the selected kinds are loaded even
    // if the printer already has this update.
    state.CgCondition = condition == u"1" ? 1 : 0;
  }
  const std::u16string names = ReadValue(sec, u"CGNAME", kValueUnits, ini, present);
  trace("  CGNAME         = " + Ansi(names));
  state.CgKindMask = 0;
  // "MINK,GOTHK" is read at positions 0 and 5 and gives mask 0x11; position 11 then ends the loop.
  // Blanks around a name are not removed, so such a name matches nothing.
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t comma = names.find(u',', at);
    if (comma == std::u16string::npos) comma = names.size();
    const std::u16string_view part(names.data() + at, comma - at);
    if (EqualNoCase(part, u"ALL")) {
      state.CgKindMask = kCgAllKinds;
      break;
    }
    for (const CgFontKind& k : kCgFontKinds)
      if (EqualNoCase(part, Wide(k.Name))) state.CgKindMask |= k.Bit;
    at = comma + 1;
  }
  // An absent CGNAME, or one without a known name, selects all kinds.
  if (state.CgKindMask == 0) state.CgKindMask = kCgAllKinds;
  for (std::size_t i = 0; i < kCgFontKinds.size(); ++i) {
    const std::u16string key = u"REGDATE_" + Wide(kCgFontKinds[i].Name);
    const std::u16string date = ReadValue(sec, key, kDateUnits, ini, present);
    if (!present) continue;
    trace(Fmt("  REGDATE_%-6s = %s", std::string(kCgFontKinds[i].Name).c_str(), Ansi(date).c_str()));
    ParseCgDate(date, state.CgRegDate[i]);
  }
  return 0;
}

// Returns 0 when there are patterns to bring up to date, 1 when no preload applies, and -1 after a
// failure that has already ended the job.
int CgPreloadCheck(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host) {
  state = CgPreloadState{};
  std::u16string folder, path;
  if (!InfPath(host, false, folder, path)) {
    host.EndJob(false);
    return -1;
  }
  state.InfPath = path;
  // The parameter traces are left out at trace level 2.
  auto trace = [&](const std::string& line) {
    const bool parameter = line.rfind("  ", 0) == 0 || line.rfind("CGLD Para", 0) == 0 ||
                           line.rfind("CGLD IPSec", 0) == 0 || line.rfind("CGLD COMSec", 0) == 0;
    if (!(parameter && job.TrcOn == 2)) host.Trace(line);
  };
  for (;;) {
    DWORD error = 0;
    // Each attempt fills a new state, so values from a failed read cannot mix with those of the
    // next. The path is set again because the whole state is replaced on success.
    CgPreloadState read;
    read.InfPath = path;
    const int r = ReadCgInfoFile(read, job.PrinterAddress, path, folder, error, trace);
    if (r == 0 || r == 1) {
      state = std::move(read);
      return r;
    }
    CgMessage m;
    if (r < 0) {
      host.Event(ktr::mon::kEvent1001, EventData("RQINFRD ", {error}));
      host.Trace(Pad(Fmt("CGLD FileError:InfAccess(%08x)", error)));
      m.Number = 6200;
      m.Path = path;
      m.Detail = Fmt("%04x-%08x", 1, error);
    } else {
      host.Trace(Pad(Fmt("CGLD CgDirError(%08x)", 0u)));
      m.Number = 6210;
      m.Section = u"COMINFO";
      m.Key = u"CGDIR";
    }
    // A true answer reads the file again from the start; a false one ends the job.
    if (!host.Converse(m)) {
      host.EndJob(false);
      return -1;
    }
  }
}

namespace {

// A file failure of the fetch or the load: its event, trace and message.
void FileFailure(CgPreloadHost& host, const char (&code)[9], const char* what, std::string_view kind,
                 const std::u16string& path, DWORD error, DWORD message, int step) {
  // Reports and returns, nothing more: the operator's answer is not used, and the caller must
  // clean up and end the job. The step number marks the place of the failure within the fetch or
  // the load.
  host.Event(ktr::mon::kEvent1001, EventData(code, {error}));
  host.Trace(Pad(Fmt("CGLD FileError:%-8s[%-6s](%08x)", what, std::string(kind).c_str(), error)));
  CgMessage m;
  m.Number = message;
  m.Path = path;
  m.Detail = Fmt("%04x-%08x", step, error);
  host.Converse(m);
}

void ReqFailure(CgPreloadHost& host, const char (&code)[9], const ReqSession& s) {
  host.Event(ktr::mon::kEvent1000, EventData(code, {s.ErrCode}, {s.ErrClass, s.ErrStep}));
  host.Trace(Pad(Fmt("CGLD ReqError(%04x-%04x-%08x)", s.ErrClass, s.ErrStep, s.ErrCode)));
}

// Fetches one kind's pattern file: false on failure (the file deleted).
bool FetchKind(const CgFontKind& kind, const std::u16string& path, const CgPreloadJob& job, CgPreloadHost& host) {
  ReqSession& s = *job.Session;
  SharedFile file;
  const auto posix = Posix(path);
  // CREATE_NEW fails if the file exists, so the caller must have removed an outdated one. Share
  // mode 0 keeps others from opening the file while it is half written.
  if (const DWORD rc = file.Open(posix, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW); rc != ERROR_SUCCESS) {
    FileFailure(host, "RQLDCR  ", "CrtFont", kind.Name, path, rc, 6221, 4);
    return false;
  }
  // An incomplete file must not stay behind: its recent write time would make the next fetch take
  // it for current. It is closed first because it is open without sharing.
  auto drop = [&] {
    file.Close();
    DeleteSharedFile(posix);
  };
  // A true answer from the operator tries the connection again. The session is not ended here;
  // CgFetchFonts does that after its loop.
  while (ReqConnect(s) < 0) {
    ReqFailure(host, "RQLDOP  ", s);
    CgMessage m;
    m.Number = 6050;
    if (!host.Converse(m)) {
      drop();
      return false;
    }
  }
  if (job.TrcOn != 2) host.Trace(Pad(Fmt("CGLD ReqConnect KTR%08u", s.DeviceNo)));
  const std::uint8_t name[8] = {kind.Family, 0, 0, 0, 0, 0, 0, 0};
  int r = ReqRangeFirstBlock(s, name, kind.Range);
  bool first = true;
  // A positive result means more blocks follow, 0 that the current block is the last, and a
  // negative one a failed request. The block is written before the result is tested for 0, so the
  // last one reaches the file.
  while (r >= 0) {
    if (first && job.TrcOn != 2) host.Trace(Pad(Fmt("CGLD ReqResReq [%-6s]", std::string(kind.Name).c_str())));
    first = false;
    const auto block = BlockData(s);
    DWORD written = 0;
    const DWORD rc = file.Write(std::as_bytes(block), written);
    // A write that reports success but stores fewer bytes counts as a full disk.
    if (rc != ERROR_SUCCESS || written != block.size()) {
      FileFailure(host, "RQLDWR  ", "CpyFont", kind.Name, path, rc != ERROR_SUCCESS ? rc : ERROR_DISK_FULL, 6220, 5);
      drop();
      return false;
    }
    if (r == 0) return true;
    r = ReqNextBlock(s);
  }
  ReqFailure(host, "RQLDCG  ", s);
  CgMessage m;
  m.Number = s.ErrClass == 2 ? 6031 : 6030;
  // The step is shown sign-extended, so 0xFFFF appears as ffffffff.
  if (s.ErrClass == 2) m.Detail = Fmt("%x-%x", static_cast<int>(static_cast<std::int16_t>(s.ErrStep)), s.ErrCode);
  host.Converse(m);
  drop();
  return false;
}

}  // namespace

int CgFetchFonts(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host) {
  // The mark is taken before any pattern file is touched, because other ports may use the same
  // folder. If it is not free within the bound, the job ends and nothing needs releasing.
  if (job.Share && !CgBusyAcquire(*job.Share, job.Owner, job.BusyBoundMs)) {
    host.Trace(Pad("CGLD Busy(TimeOut)"));
    host.EndJob(false);
    return 0;
  }
  ReqSession& s = *job.Session;
  s.DeviceNo = job.DeviceNo;
  s.OutCap = 1024;
  s.OutBuf = job.OutBuf;
  bool ok = true;
  // The loop uses up this copy. In the state itself just the kinds the printer already has are
  // removed, and what remains there is what the load sends.
  std::uint32_t mask = state.CgKindMask;
  for (;;) {
    std::u16string path = state.CgDir;
    const std::uint32_t i = NextFontKind(mask, path);
    if (i == kCgNoKind) break;
    const CgFontKind& kind = kCgFontKinds[i];
    const std::string name(kind.Name);
    if (state.CgCondition == 0) {
      // Without an update date there is nothing to compare, so no load is wanted. This is found in
      // the first round, before any file is opened, and the fetch still counts as successful.
      if (!CgDateSet(state.CgUpdate)) {
        state.CgLoadPending = 0;
        break;
      }
      if (CgDateSet(state.CgRegDate[i]) && SameToTheMinute(state.CgRegDate[i], state.CgUpdate)) {
        state.CgKindMask &= ~kind.Bit;
        host.Trace(Pad(Fmt("CGLD Chk[%-6s](NOCGLoad)", name.c_str())));
        continue;
      }
    }
    // Set even if the file proves current: the file may be up to date while the printer has not
    // yet received it.
    state.CgLoadPending = 1;
    const auto posix = Posix(path);
    bool fetch = false;
    {
      SharedFile f;
      const DWORD rc = f.Open(posix, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
      if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        host.Trace(Pad(Fmt("CGLD Chk[%-6s](CGLoad)", name.c_str())));
        fetch = true;
      } else if (rc != ERROR_SUCCESS) {
        FileFailure(host, "RQLDOPW ", "OpenFont", kind.Name, path, rc, 6221, 1);
        ok = false;
        break;
      }
    }
    if (!fetch) {
      std::error_code ec;
      const SYSTEMTIME written = LocalWriteTime(posix, ec);
      if (ec) {
        FileFailure(host, "RQLDRFW ", "RefFont", kind.Name, path, static_cast<DWORD>(ec.value()), 6221, 2);
        ok = false;
        break;
      }
      // Without an update date there is nothing the file could be older than: it is kept.
      if (!CgDateSet(state.CgUpdate) || Key(state.CgUpdate) <= Key(written)) {
        // Here the trace means that no fetch is needed. Unlike the case above, the kind keeps its
        // bit in the mask and is still loaded.
        host.Trace(Pad(Fmt("CGLD Chk[%-6s](NOCGLoad)", name.c_str())));
        continue;
      }
      host.Trace(Pad(Fmt("CGLD Chk[%-6s](CGLoad)", name.c_str())));
      host.Trace(Fmt("CGLD Font[%-6s](%04d/%02d/%02d-%02d:%02d:%02d) ", name.c_str(), written.wYear, written.wMonth,
                     written.wDay, written.wHour, written.wMinute, written.wSecond));
      // Removed first because FetchKind creates the file anew and fails if it exists.
      if (const DWORD rc = DeleteSharedFile(posix); rc != ERROR_SUCCESS) {
        FileFailure(host, "RQLDDL  ", "DelFont", kind.Name, path, rc, 6221, 3);
        ok = false;
        break;
      }
    }
    if (!FetchKind(kind, path, job, host)) {
      ok = false;
      break;
    }
  }
  if (s.ConnState != 0) {
    ReqEndSession(s);
    if (job.TrcOn != 2) host.Trace(Pad("CGLD ReqDisConnect"));
  }
  // After a success with a load pending, the mark stays with the owner so that no other port
  // renews the files before they are sent; CgLoadPrinter gives it back.
  if ((!ok || state.CgLoadPending == 0) && job.Share) CgBusyRelease(*job.Share, job.Owner);
  if (!ok) host.EndJob(false);
  return ok ? 1 : 0;
}

namespace {
std::uint32_t LoadKinds(CgPreloadState& state, CgPreloadHost& host);
}  // namespace

std::uint32_t CgLoadPrinter(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host) {
  const std::uint32_t result = LoadKinds(state, host);
  // A result of 2 comes from SendLoad and leaves the mark with the owner; any other result ends
  // this preload and frees it.
  if (result != 2 && job.Share) CgBusyRelease(*job.Share, job.Owner);
  return result;
}

namespace {

std::uint32_t LoadKinds(CgPreloadState& state, CgPreloadHost& host) {
  // A copy again: the state's mask is not reduced as kinds are sent, so another call starts over
  // with the first kind.
  std::uint32_t mask = state.CgKindMask;
  std::vector<std::uint8_t> piece(kCgRecordSize * kCgRecordsPerBlock);
  for (;;) {
    std::u16string path = state.CgDir;
    const std::uint32_t i = NextFontKind(mask, path);
    if (i == kCgNoKind) break;
    const CgFontKind& kind = kCgFontKinds[i];
    const auto posix = Posix(path);
    SharedFile f;
    if (const DWORD rc = f.Open(posix, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); rc != ERROR_SUCCESS) {
      FileFailure(host, "RQLDOPR ", "OpenFont", kind.Name, path, rc, 6221, 0);
      host.EndJob(true);
      return 0;
    }
    ULONGLONG size = 0;
    if (const DWORD rc = f.Size(size); rc != ERROR_SUCCESS) {
      FileFailure(host, "RQLDRFR ", "RefFont", kind.Name, path, rc, 6221, 1);
      host.EndJob(true);
      return 0;
    }
    ULONGLONG done = 0;
    bool firstBlock = true;
    do {
      DWORD got = 0;
      if (const DWORD rc = f.Read(std::as_writable_bytes(std::span(piece)), got); rc != ERROR_SUCCESS) {
        FileFailure(host, "RQLDRD  ", "ReadFont", kind.Name, path, rc, 6221, 1);
        host.EndJob(true);
        return 0;
      }
      done += got;
      std::vector<std::uint8_t> block;
      block.reserve(4 + kCgRecordSent * kCgRecordsPerBlock);
      if (firstBlock) {
        // These four bytes open the first block of a kind; the blocks after it carry records
        // alone.
        block.insert(block.end(), {0xC0, 0x00, kind.HeadByte, 0x11});
        host.Trace(Pad(Fmt("CGLD Pro[%-6s]", std::string(kind.Name).c_str())));
      }
      // Each whole record gives its last 130 bytes.
      for (std::size_t r = 0; (r + 1) * kCgRecordSize <= got; ++r)
        block.insert(block.end(), piece.begin() + static_cast<std::ptrdiff_t>(r * kCgRecordSize + 2),
                     piece.begin() + static_cast<std::ptrdiff_t>((r + 1) * kCgRecordSize));
      // Reaching the size found at the start marks the last block, so a file that fills its blocks
      // exactly needs no empty one at the end. A read of 0 bytes also ends the loop, as with an
      // empty file. Bytes short of a whole record are not sent.
      const bool last = done >= size || got == 0;
      // 0x80 marks the first block and 0x40 the last. Three blocks go as 0x80, 0x00, 0x40, and a
      // single one as 0xC0.
      const std::uint8_t position = firstBlock && last ? 0xC0 : firstBlock ? 0x80 : last ? 0x40 : 0x00;
      // Anything but 1 is handed up unchanged, without ending the job here and before the date is
      // registered, so a kind sent in part is not recorded as loaded.
      if (const std::uint32_t r = host.SendLoad(block, position); r != 1) return r;
      firstBlock = false;
      if (last) break;
    } while (true);
    // The update now in the printer is registered for it.
    for (;;) {
      std::u16string folder, inf;
      if (!InfPath(host, true, folder, inf)) {
        host.EndJob(true);
        return 0;
      }
      const std::u16string key = u"REGDATE_" + Wide(kind.Name);
      // The update date is written, not the current time: the next fetch compares it with CGUPDATE
      // to the minute and skips the kind when they agree.
      const std::u16string value = FormatCgDate(state.CgUpdate);
      BOOL written = FALSE;
      {
        // The file is held alone while it is written, as readers hold it.
        SharedFile hold;
        DWORD rc = OpenSharedRetry(hold, Posix(inf), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, kShareRetryMs,
                                   kShareTotalMs);
        if (rc == ERROR_SUCCESS) {
          // Closed before the profile call, which opens the file by itself and would be refused
          // while this handle excludes sharing.
          hold.Close();
          written = WritePrivateProfileStringW(state.Section.c_str(), key.c_str(), value.c_str(), inf.c_str());
        }
      }
      if (written) {
        host.Trace(Pad(Fmt("CGLD Regdete_%-6s", std::string(kind.Name).c_str())));
        break;
      }
      const DWORD error = GetLastError();
      host.Event(ktr::mon::kEvent1001, EventData("RQINFWR ", {error}));
      host.Trace(Pad(Fmt("CGLD FileError:InfAccess(%08x)", error)));
      CgMessage m;
      m.Number = 6200;
      m.Path = inf;
      m.Detail = Fmt("%04x-%08x", 3, error);
      // A true answer repeats the registration alone; the patterns are already in the printer and
      // are not sent again.
      if (!host.Converse(m)) {
        host.EndJob(true);
        return 0;
      }
    }
  }
  return 1;
}

}  // namespace

// An owner that already holds the mark gets it again at once. Nothing is counted, so one release
// frees it however often it was acquired.
bool CgBusyAcquire(ktr::mon::MonShareInfo& share, const void* owner, DWORD boundMs) {
  DWORD waited = 0;
  for (;;) {
    {
      std::lock_guard lock(ktr::mon::MonitorLock());
      if (share.CgPreloadBusy == 0 || share.CgPreloadOwner == owner) {
        share.CgPreloadBusy = 1;
        share.CgPreloadOwner = owner;
        return true;
      }
    }
    // Tested after the attempt, so a bound of 0 still tries once. The monitor lock is released
    // before the pause; holding it would keep the owner from releasing the mark.
    if (waited >= boundMs) return false;
    ::Sleep(kCgBusyPauseMs);
    waited += kCgBusyPauseMs;
  }
}

void CgBusyRelease(ktr::mon::MonShareInfo& share, const void* owner) {
  std::lock_guard lock(ktr::mon::MonitorLock());
  // A release by anyone but the owner changes nothing, so callers may release without knowing
  // whether they hold the mark.
  if (share.CgPreloadOwner != owner) return;
  share.CgPreloadBusy = 0;
  share.CgPreloadOwner = nullptr;
}

// The answer is certain to last just for the owner's own thread; for others the mark may change
// hands once the lock is released.
bool CgBusyHeldBy(ktr::mon::MonShareInfo& share, const void* owner) {
  std::lock_guard lock(ktr::mon::MonitorLock());
  return share.CgPreloadBusy != 0 && share.CgPreloadOwner == owner;
}

}  // namespace ktr::j::req
