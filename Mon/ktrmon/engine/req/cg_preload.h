// The character-pattern preload of the J kind: the definition file
// "Zt4kcgat.inf" tells per printer which font kinds it needs and when the
// patterns were last updated; the pattern files are fetched from the
// resource service when they are older than the update, and loaded into the
// printer (LOAD "CGDT", sub-kind 2) when its registered update differs; the
// update loaded is registered back in the file ("REGDATE_<kind>").
//
// What the preload needs of the J printer conversation (the operator
// messages, the LOAD sender, the end of the job) comes through
// CgPreloadHost, which the J kind gives it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/req/req_session.h"
#include "platform/base/time.h"
#include "platform/base/types.h"

namespace ktr::mon {
struct MonShareInfo;
}

namespace ktr::j::req {

inline constexpr char16_t kCgInfoFileName[] = u"Zt4kcgat.inf";
inline constexpr char16_t kCgPathKey[] = u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion";
inline constexpr char16_t kCgPathValue[] = u"PathName";
inline constexpr std::uint32_t kCgAllKinds = 0x37;
inline constexpr std::uint32_t kCgNoKind = 9999;
inline constexpr std::size_t kCgRecordSize = 132;
inline constexpr std::size_t kCgRecordSent = 130;
inline constexpr std::size_t kCgRecordsPerBlock = 34;
inline constexpr std::size_t kCgPathMax = 259;

struct CgFontKind {
  std::string_view Name;
  std::uint32_t Bit;
  std::uint8_t Family;  // '1' Mincho, '2' Gothic
  std::array<std::uint8_t, 4> Range;  // first byte low, second byte low, first byte high, second byte high
  std::uint8_t HeadByte;  // the third byte of a pattern file's first block
};
extern const std::array<CgFontKind, 5> kCgFontKinds;

struct CgPreloadState {
  std::uint8_t CgLoadPending = 0;
  std::uint8_t CgCondition = 0;
  std::uint32_t CgKindMask = 0;
  std::u16string CgDir;
  SYSTEMTIME CgUpdate{};
  std::array<SYSTEMTIME, 5> CgRegDate{};
  // The printer's section as the file names it, and the file's path.
  std::u16string Section;
  std::u16string InfPath;
};

// year/month/day-hour:minute:second, each part decimal and nothing else;
// false (and the record zeroed) for anything else. Set: month not 0.
bool ParseCgDate(std::u16string_view text, SYSTEMTIME& date);
inline bool CgDateSet(const SYSTEMTIME& d) { return d.wMonth != 0; }
// "%04d/%02d/%02d-%02d:%02d:%02d".
std::u16string FormatCgDate(const SYSTEMTIME& date);
// Takes the first kind of the mask (table order) out of it and appends "\"
// and its name to the path (cut to 259 characters): its index, or 9999.
std::uint32_t NextFontKind(std::uint32_t& mask, std::u16string& path);

// 0 parameters read, 1 nothing to preload, 2 "CGDIR" too long, -1 the file
// cannot be read (the Windows error in `error`).
int ReadCgInfoFile(CgPreloadState& state, std::u16string_view printerAddress, std::u16string_view infPath,
                   std::u16string_view defaultDir, DWORD& error, const std::function<void(const std::string&)>& trace);

// An operator message of the preload.
struct CgMessage {
  DWORD Number = 0;       // 4010, 6200, 6210, 6221, 6220, 6050, 6030, 6031
  std::u16string Path;    // load parameter kind 1
  std::u16string Section; // kind 2
  std::u16string Key;     // kind 3
  std::string Detail;     // kind 5 ("%04x-%08x"), or 6031's "%x-%x"
};

class CgPreloadHost {
 public:
  virtual ~CgPreloadHost() = default;
  // The port's trace line (padded to 33 characters by the preload).
  virtual void Trace(const std::string& line) = 0;
  // Event 1000 or 1001 with its data (the eight-character code and what follows).
  virtual void Event(DWORD eventId, std::span<const std::uint8_t> data) = 0;
  // Puts the message to the operator: true when the answer does not stop the job.
  virtual bool Converse(const CgMessage& message) = 0;
  // One LOAD "CGDT" (sub-kind 2) of `data` with the position byte, its reply
  // evaluated: the LOAD sender's result (1 go on).
  virtual std::uint32_t SendLoad(std::span<const std::uint8_t> data, std::uint8_t position) = 0;
  // The job is ended (its error flag set); `releasePrinter` also releases
  // the printer and closes the connection.
  virtual void EndJob(bool releasePrinter) = 0;
};

// The pauses of a wait for the busy mark, and its bound.
inline constexpr DWORD kCgBusyPauseMs = 500;
inline constexpr DWORD kCgBusyBoundMs = 600000;

// What one preload works with: the port's printer address and trace level,
// the device number sent to the service, the session of the
// character-pattern request context and its output buffer.
struct CgPreloadJob {
  std::u16string PrinterAddress;
  DWORD TrcOn = 0;
  std::uint32_t DeviceNo = 0;
  ReqSession* Session = nullptr;
  std::span<std::uint8_t> OutBuf;
  // The monitor's busy mark and the port that takes it (none: no mark).
  ktr::mon::MonShareInfo* Share = nullptr;
  const void* Owner = nullptr;
  DWORD BusyBoundMs = kCgBusyBoundMs;
};

// 0 patterns are wanted (go on with CgFetchFonts), 1 nothing to preload,
// negative: the job is ended.
int CgPreloadCheck(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host);
// Brings the pattern files up to date: 1 done, 0 failure (the job ended).
// It takes the busy mark first (a wait for it is bounded: failure when
// another port holds it longer) and keeps it while CgLoadPending is 1.
int CgFetchFonts(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host);
// Loads the pending kinds into the printer: 1 all loaded, 0 failure (the
// job ended), otherwise the LOAD sender's result. The busy mark is released
// at the end, unless the result is 2 (the reply machine goes on with the
// job; the end of its document releases it).
std::uint32_t CgLoadPrinter(CgPreloadState& state, const CgPreloadJob& job, CgPreloadHost& host);

// The monitor-wide busy mark of the preload: one port of the monitor
// preloads at a time. Acquire waits (the monitor lock released, 500 ms
// pauses) at most `boundMs`: false when another port still holds it then.
// Release clears it only for its owner, so that the end of a job, its
// deletion and ClosePort may each release what their port holds.
bool CgBusyAcquire(ktr::mon::MonShareInfo& share, const void* owner, DWORD boundMs = kCgBusyBoundMs);
void CgBusyRelease(ktr::mon::MonShareInfo& share, const void* owner);
bool CgBusyHeldBy(ktr::mon::MonShareInfo& share, const void* owner);

}  // namespace ktr::j::req
