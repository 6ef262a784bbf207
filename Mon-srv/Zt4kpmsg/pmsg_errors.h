// How the message client reports failures: error boxes with their detail
// line, the error log, the first fatal error (which closes the client and
// becomes its exit code), and the three log files with their settings.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/base/time.h"
#include "platform/base/error.h"
#include "platform/base/types.h"

namespace zt4kpmsg {

// Where a failure happened: area word plus function word (the step is added).
namespace where {
inline constexpr DWORD kStartup = 0x01000000 + 0x00010000;
inline constexpr DWORD kPanel = 0x02000000 + 0x00020000;
inline constexpr DWORD kRegistration = 0x02000000 + 0x00030000;
inline constexpr DWORD kNoticeWorker = 0x02000000 + 0x00040000;
inline constexpr DWORD kMsgWindow = 0x03000000 + 0x00050000;
inline constexpr DWORD kOperation = 0x03000000 + 0x00060000;
inline constexpr DWORD kListWindow = 0x04000000 + 0x00070000;
inline constexpr DWORD kListWorker = 0x04000000 + 0x00080000;
inline constexpr DWORD kDetailWindow = 0x04000000 + 0x00090000;
inline constexpr DWORD kSwitchDialog = 0x04000000 + 0x000E0000;
inline constexpr DWORD kSettingsDialog = 0x05000000 + 0x000A0000;
inline constexpr DWORD kRegistrationDialog = 0x05000000 + 0x000F0000;
inline constexpr DWORD kVersionDialog = 0x06000000 + 0x000B0000;
inline constexpr DWORD kHelp = 0x07000000 + 0x000C0000;
inline constexpr DWORD kServerLists = 0x00100000;  // plus the caller's area
inline constexpr DWORD kShutdown = 0xFF000000 + 0x00010000;
}  // namespace where

// One error report.
struct ErrorReport {
  DWORD number = 0;
  DWORD where = 0;  // area word + function word
  DWORD step = 0;
  DWORD win32 = 0;
  int result = 0;
  std::u16string append;  // a text appended to the message (a server's name)
};

enum class BoxIcon { Information, Warning, Error, Question };
struct BoxContent {
  std::u16string text;  // message, appended text, and for 1000 and above "\n" and the detail
  BoxIcon icon = BoxIcon::Error;
  std::u16string detail;  // "詳細：%08x - %08x - %08x" (empty when where + step is 0)
};
// The box a report shows (text cut at 255 characters before the detail).
BoxContent ComposeBox(const ErrorReport& report);
// The error log line: time, number, message text in quotes, detail; line
// feeds become blanks; at most 1023 characters; ends with CR LF.
std::u16string ErrorLogLine(const ErrorReport& report, const SYSTEMTIME& time);
// "Sun Jan 05 2025 09:04:03:007" as the logs write their time stamps.
std::u16string LogTimeText(const SYSTEMTIME& time);

// The report for a failed notification call: -10 message 20, -9 1002 with
// the server's name, -3 1001 (without detail words); -1 message 1000 and any
// other 1010 with the place, the API's detail word and the result.
ErrorReport WorkerErrorReport(int apiResult, DWORD apiDetail, DWORD where, DWORD step,
                              const std::u16string& serverName);

// The program's exit code for a fatal error's result: a result whose low
// eight bits would read as a normal end or one of the start-up codes (0 to
// 3) becomes -4 for an internal inconsistency and -3 otherwise.
int FatalExitCode(const ErrorReport& fatal);

// --- The log files ---------------------------------------------------------------
enum class ClientLog { Error = 0, Message = 1, Trace = 2 };
struct LogSetting {
  DWORD mode = 0;
  DWORD size = 0;
  std::u16string path;  // a Windows path
};
// The settings of one log: mode and size from HKLM's client key (value,
// "Default " value, built-in default) and the path in the user's application
// data folder (created when missing). False with 122 when the path is too long.
bool GetClientLogSetting(ClientLog log, LogSetting& out, DWORD& error);
// The user's application data folder (Windows path).
std::u16string AppDataFolder();

// Record kinds of the client's logs.
inline constexpr DWORD kLogMailWrite = 2;
inline constexpr DWORD kLogMailRead = 0x10002;
inline constexpr DWORD kLogMessageLine = 8;
inline constexpr DWORD kLogErrorLine = 16;
// Writes one record with a copy of the settings taken under `lock`.
void WriteClientLog(std::mutex& lock, const LogSetting& setting, std::span<const BYTE> data, DWORD kind);
void WriteClientLogText(std::mutex& lock, const LogSetting& setting, std::u16string_view text, DWORD kind);

// --- The process-wide error state ---------------------------------------------------
// What shows boxes: the window layer gives one.
class BoxPresenter {
 public:
  virtual ~BoxPresenter() = default;
  // `owner` is a window of the layer or null.
  virtual void ShowBox(void* owner, const std::u16string& text, BoxIcon icon) = 0;
};

class ErrorState {
 public:
  ErrorState() = default;
  void SetPresenter(BoxPresenter* presenter) { presenter_ = presenter; }
  // Tells the panel that a fatal error was recorded (0x812C with 200) or
  // hands it a worker's error to show (201).
  void SetPanelPoster(std::function<bool(DWORD code, const ErrorReport*)> poster);
  void SetErrorLog(const LogSetting& setting);

  // The error box and, for 1000 and above, the error log line.
  void ShowClientError(void* owner, const ErrorReport& report);
  // From any thread: records the first fatal error and tells the panel;
  // later calls do nothing.
  void PostFatalError(const ErrorReport& report);
  // The error log line only.
  void LogClientError(const ErrorReport& report);

  std::optional<ErrorReport> FirstFatal() const;
  bool BoxesSuppressed() const;

 private:
  mutable std::mutex lock_;
  BoxPresenter* presenter_ = nullptr;
  std::function<bool(DWORD, const ErrorReport*)> poster_;
  LogSetting errorLog_;
  std::mutex logLock_;
  std::optional<ErrorReport> fatal_;
  bool suppressed_ = false;
};

}  // namespace zt4kpmsg
