// The service's trace files: one file per kind of thread (and per slot) in
// the LogPath folder, time-stamped records of text, dumps, mailslot messages
// and MSCP packets, each file moved aside to ".old" when it reaches its size.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zt4k {

// File kinds (low byte of the kind word).
enum class TrcFile : DWORD {
  Main = 0,       // "\SvcMain.log": main and panel threads
  Cmctl = 1,      // "\SvcCmctl.log"
  Session = 2,    // "\SvcClctl%03d.log"
  MsgCtl = 3,     // "\SvcMctl%03d.log"
  Linkage = 4,    // "\SvcClct2%03d.log"
  OldLibrary = 5, // "\SvcClcta%03d.log"
};
// Record types (second byte).
enum class TrcRecord : DWORD { HexDump = 0, String = 1, Mailslot = 2, Mscp = 3 };
// Direction (third byte): 0 write/send, 1 read/receive.
enum class TrcDir : DWORD { Out = 0, In = 1 };

constexpr DWORD TrcKind(TrcFile file, TrcRecord record, TrcDir dir = TrcDir::Out) {
  return static_cast<DWORD>(file) | (static_cast<DWORD>(record) << 8) | (static_cast<DWORD>(dir) << 16);
}

// LogMode bits.
inline constexpr DWORD kLogModeLevelMask = 0xFF;       // 0 off, 1 cut to 64 bytes, else whole
inline constexpr DWORD kLogModeTraceCommand3 = 0x2;    // trace MSCP 3 and 0x1003 too
inline constexpr DWORD kLogModeAllInOne = 0x40000000;  // every record to "\Svcall.log"
inline constexpr DWORD kLogModePerKind = 0x80000000;   // one file per kind, serialised

struct TrcSettings {
  DWORD logMode = 0xC0000001;
  std::string logPath;  // Windows path text (ANSI)
  DWORD logFileSize = 1024;
};

// True when records are written at all (a caller may skip building them).
inline bool SvcTrcOn(const TrcSettings& settings) { return (settings.logMode & kLogModeLevelMask) != 0; }

// Appends one record; failures drop it silently.
void SvcTrcWrite(const TrcSettings& settings, std::span<const BYTE> data, DWORD kind, DWORD slot);
// A string record of text.
void SvcTrcString(const TrcSettings& settings, std::string_view text, TrcFile file, DWORD slot);

// Moves the file (a Windows name) aside to the name up to its last '.' plus
// ".old"; true when it was moved. A name with no '\' is left alone.
bool SvcTrcRotate(std::string_view windowsName);

// The rotation limit in bytes: setting x 512 - 128, a setting of 0 counting as 512.
std::size_t SvcTrcLimit(DWORD logFileSize);

// The file name (Windows form) a record of that kind and slot goes to; empty
// for file kinds that write nothing.
std::string SvcTrcFileName(const TrcSettings& settings, DWORD kind, DWORD slot);

// The first line of every new trace file (at most 158 characters). The
// service sets it once at start; until then a built-in text stands.
void SvcTrcSetVersionLine(std::string line);

// Socket trace lines (cut to 127 characters).
std::string FormatSocketLine(bool send, bool success, std::string_view localAddress, std::string_view peerAddress,
                             DWORD error);
std::string FormatSendTypeLine(int sendType, std::string_view localAddress, std::string_view peerAddress);
std::string FormatRoutingLine(int index, std::string_view address, bool flag, DWORD status1, DWORD status2);

}  // namespace zt4k
