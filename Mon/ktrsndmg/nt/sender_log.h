// The senders' message log: one file per port, ANSI text records with a time
// stamp at their end, hex dumps, rotation to ".OLD" at the record's size limit.
#pragma once
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "mon-lib/sndmsg/sndmsg_record.h"
#include "platform/base/types.h"

namespace ktr::snd {

using ktr::sndmsg::SndMsgRec;

// Record flags of WriteLogRecord.
namespace LogFlag {
inline constexpr DWORD Format = 0x01;   // the text is a format with one number
inline constexpr DWORD Dump = 0x02;     // a hex dump of the data
inline constexpr DWORD NoSizeCheck = 0x10;
inline constexpr DWORD NoStamp = 0x20;
}  // namespace LogFlag

// Kinds of WriteLog.
enum class LogKind { Text = 1, Format = 2, Dump = 3, Dashes = 4 };

// LogKind values of the record.
inline constexpr DWORD kLogCutDumps = 1;
inline constexpr DWORD kLogOff = 2;
inline constexpr DWORD kLogFull = 3;

// The record's size limit: LogSize (KB, 0 counts as 512) x 512 - 128 bytes.
DWORD LogSizeLimit(DWORD logSize);

// The log file of the record's port (a Windows path): the log folder, or the
// system folder and "\KTRMON", then "\<port name>\ktrmsg.log". Empty when the
// port name could leave the folder.
std::u16string MsgLogFileName(const SndMsgRec& rec);

// The time stamp "Wed Dec 16 2026 13:20:28:123".
std::string LogTimeStamp();

// The dump of `data` as the log writes it, header line first.
std::string HexDump(std::span<const std::byte> data);

// The bytes of one text record (the text's lines joined with CR LF, cut to
// room, then the stamp and CR LF).
std::string TextRecord(std::string_view text, std::string_view stamp);

// Appends one record to `fileName`. A text is ANSI.
void WriteLogRecord(DWORD sizeLimit, const std::u16string& fileName, std::string_view text,
                    std::span<const std::byte> data, DWORD flags, long number);


// The record's log as one sender writes it: nothing at all with LogKind 2.
// Its threads (ktrsndsv's conversation and gateway) write whole records.
class SenderLog {
 public:
  explicit SenderLog(const SndMsgRec& rec);
  bool Enabled() const { return enabled_; }
  const std::u16string& FileName() const { return file_; }
  void Text(std::string_view text);
  void Format(std::string_view format, long number);
  // A dump; with LogKind 1 only its first 64 bytes.
  void Dump(std::span<const std::byte> data);
  void Dashes();

 private:
  std::mutex lock_;
  std::u16string file_;
  DWORD limit_ = 0;
  DWORD kind_ = 0;
  bool enabled_ = false;
};

// printf into a std::string.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ktr::snd
