/*
 * Turns error reports into box texts, log lines and an exit code, and keeps the first fatal error
 * for the process. A report's number decides its treatment: below 1000 it gets a box only, from
 * 1000 also a detail line and a log entry, and from 2000 ShowClientError records it as fatal and
 * shuts off later boxes. ErrorState guards the fatal state with lock_ and the log settings with
 * logLock_, and it calls out to the presenter, the poster and the log writer after releasing them.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_errors.h"

#include <cstdio>
#include <filesystem>

#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "Mon-srv/Zt4kpntc/wtrace.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/session/session.h"
#include "platform/base/codepage.h"

namespace zt4kpmsg {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::u16string DetailText(const ErrorReport& r) {
  // Place and step share one word: where 0x02030000, step 1, win32 5 and result -3 give "02030001
  // - 00000005 - fffffffd". A report with neither place nor step has no detail, whatever its other
  // words hold.
  const DWORD first = r.where + r.step;
  if (first == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x - %08x - %08x", static_cast<unsigned>(first), static_cast<unsigned>(r.win32),
                static_cast<unsigned>(r.result));
  return u"詳細：" + Utf16(buf);
}

std::u16string MessageWithAppend(const ErrorReport& r) {
  std::u16string text(MessageText(r.number));
  text += r.append;
  // The cut is made here, before a caller adds the detail, so a long server name cannot push the
  // detail out of the box or the log line.
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

std::u16string LogTimeText(const SYSTEMTIME& t) {
  char buf[64];
  // The remainder and the month test keep both table indexes in range for a SYSTEMTIME that was
  // never filled in; month 0 then reads as "Jan".
  std::snprintf(buf, sizeof buf, "%s %s %02d %d %02d:%02d:%02d:%03d", kDays[t.wDayOfWeek % 7],
                kMonths[(t.wMonth >= 1 && t.wMonth <= 12) ? t.wMonth - 1 : 0], t.wDay, t.wYear, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return Utf16(buf);
}

BoxContent ComposeBox(const ErrorReport& report) {
  BoxContent box;
  box.text = MessageWithAppend(report);
  box.icon = report.number < 1000 ? BoxIcon::Information : report.number < 2000 ? BoxIcon::Warning : BoxIcon::Error;
  if (report.number >= 1000) {
    box.detail = DetailText(report);
    // The line feed is added even when the detail is empty, as for message 1002.
    box.text += u"\n" + box.detail;
  }
  return box;
}

std::u16string ErrorLogLine(const ErrorReport& report, const SYSTEMTIME& time) {
  char number[16];
  std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(report.number));
  std::u16string line = LogTimeText(time) + u"," + Utf16(number) + u",\"" + MessageWithAppend(report) + u"\"," +
                        DetailText(report);
  // A line feed inside a message would split one report over two log lines.
  for (char16_t& c : line)
    if (c == u'\n') c = u' ';
  // Leaves room for CR LF within the limit: 1021 + 2 = 1023 characters.
  if (line.size() > 1021) line.resize(1021);
  return line + u"\r\n";
}

ErrorReport WorkerErrorReport(int apiResult, DWORD apiDetail, DWORD where, DWORD step,
                              const std::u16string& serverName) {
  ErrorReport r;
  // The three named results leave where and step at 0, so DetailText gives nothing for them; the
  // default branch fills in all the detail words.
  switch (apiResult) {
    case -10:
      r.number = kMsgServerTooOldToOperate;
      return r;
    case -9:
      r.number = kMsgNameNotResolved;
      r.append = serverName;
      return r;
    case -3:
      r.number = kMsgServerTooOld;
      return r;
    default:
      r.number = apiResult == -1 ? kMsgDisconnected : kMsgCommunication;
      r.where = where;
      r.step = step;
      r.win32 = apiDetail;
      r.result = apiResult;
      return r;
  }
}

int FatalExitCode(const ErrorReport& fatal) {
  // Looks at the low eight bits only, so 256 (low byte 0) is replaced just like 0, while -4 (low
  // byte 252) passes through unchanged.
  const unsigned low = static_cast<unsigned>(fatal.result) & 0xFFu;
  if (low <= 3) return fatal.number == kMsgInternal ? -4 : -3;
  return fatal.result;
}

std::u16string AppDataFolder() {
  return u"C:\\Users\\" + ktr::AnsiToWide(ktr::session::UserName()) + u"\\AppData\\Roaming";
}

bool GetClientLogSetting(ClientLog log, LogSetting& out, DWORD& error) {
  // Indexed by the value of ClientLog, so the rows must stay in the order of its enumerators.
  static const struct {
    const char16_t* file;
    const char16_t* mode;
    const char16_t* size;
    DWORD modeDefault;
  } kLogs[] = {{u"Zt4kperr.log", u"ErrLogMode", u"ErrLogSize", 1},
               {u"Zt4kpmsg.log", u"MsgLogMode", u"MsgLogSize", 1},
               {u"Zt4kptrc.log", u"TrcLogMode", u"TrcLogSize", 0}};
  const int n = static_cast<int>(log);
  if (n < 0 || n > 2) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  const std::u16string folder = AppDataFolder() + u"\\Halvern\\Quillstream\\log";
  const std::u16string path = folder + u"\\" + kLogs[n].file;
  // 259 characters is the longest path accepted, which leaves one of the 260 for the terminator.
  // `out` is still untouched when this fails.
  if (path.size() >= 260) {
    error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  std::error_code ec;
  // A failure to create the folder is not reported; the settings are returned all the same.
  std::filesystem::create_directories(ktr::MapWindowsPath(folder), ec);
  out.path = path;
  out.mode = ReadClientDword(kLogs[n].mode, kLogs[n].modeDefault);
  out.size = ReadClientDword(kLogs[n].size, 1024);
  error = 0;
  return true;
}

void WriteClientLog(std::mutex& lock, const LogSetting& setting, std::span<const BYTE> data, DWORD kind) {
  LogSetting copy;
  {
    // `setting` must be guarded by this same lock. Copying it lets the file write run without
    // holding the lock.
    std::lock_guard guard(lock);
    copy = setting;
  }
  ktr::wtrace::WriteTrcLogW(copy.mode, copy.path, copy.size, data, kind, GetCurrentThreadId());
}

void WriteClientLogText(std::mutex& lock, const LogSetting& setting, std::u16string_view text, DWORD kind) {
  LogSetting copy;
  {
    std::lock_guard guard(lock);
    copy = setting;
  }
  ktr::wtrace::WriteTrcTextW(copy.mode, copy.path, copy.size, text, kind, GetCurrentThreadId());
}

void ErrorState::SetPanelPoster(std::function<bool(DWORD, const ErrorReport*)> poster) {
  std::lock_guard guard(lock_);
  // PostFatalError calls a copy of the poster outside the lock, so a call to the old poster may
  // still be running after this returns; what it captures has to live that long.
  poster_ = std::move(poster);
}

void ErrorState::SetErrorLog(const LogSetting& setting) {
  std::lock_guard guard(logLock_);
  errorLog_ = setting;
}

void ErrorState::LogClientError(const ErrorReport& report) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  WriteClientLogText(logLock_, errorLog_, ErrorLogLine(report, now), kLogErrorLine);
}

void ErrorState::ShowClientError(void* owner, const ErrorReport& report) {
  BoxPresenter* presenter = nullptr;
  {
    std::lock_guard guard(lock_);
    // Tested and set under one lock, so of two threads reporting fatal errors at once just one
    // gets its box. Reports that come later are not logged here either.
    if (suppressed_) return;
    if (report.number >= 2000) {
      // An error already recorded by PostFatalError stays the first one, though this report still
      // gets its box.
      if (!fatal_) fatal_ = report;
      suppressed_ = true;
    }
    presenter = presenter_;
  }
  const BoxContent box = ComposeBox(report);
  // Logged before the box is shown, so the entry does not depend on the box being closed.
  if (report.number >= 1000) LogClientError(report);
  if (presenter) presenter->ShowBox(owner, box.text, box.icon);
}

void ErrorState::PostFatalError(const ErrorReport& report) {
  std::function<bool(DWORD, const ErrorReport*)> poster;
  {
    std::lock_guard guard(lock_);
    if (fatal_) return;
    fatal_ = report;
    poster = poster_;
  }
  // Called without lock_, so the poster may itself ask for FirstFatal without a deadlock.
  if (poster) poster(200, nullptr);
}

std::optional<ErrorReport> ErrorState::FirstFatal() const {
  std::lock_guard guard(lock_);
  return fatal_;
}

bool ErrorState::BoxesSuppressed() const {
  std::lock_guard guard(lock_);
  return suppressed_;
}

}  // namespace zt4kpmsg
