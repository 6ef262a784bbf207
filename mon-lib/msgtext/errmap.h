// Printer error-code mapping: a printer's status item (tag, code, detail
// bytes) turned into the operator message number and sub-code, by the
// printer's model and type, through the built-in mapper rules, the built-in
// code table or the two error-map files of the product folder; and the model
// table of the printers' family bits.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mon-lib/monitor.h"
#include "mon-lib/protocol/np_reply.h"

namespace ktr::mon {

// ---- error-map files ----------------------------------------------------------------

inline constexpr std::uint8_t kErrMapAny = 0xFF;

struct ErrMapRecord {
  std::uint8_t CodeHigh = kErrMapAny;
  std::uint8_t CodeLow = kErrMapAny;
  std::uint8_t Detail0 = kErrMapAny;
  std::uint8_t Detail1 = kErrMapAny;
  std::uint32_t Tag = 0xFFFFFFFF;
  std::uint32_t MsgNo = 0xFFFFFFFF;
  std::uint32_t SubNo = 0xFFFFFFFF;
  std::array<char, 8> ModelPrefix{};
  std::uint8_t Detail2 = kErrMapAny;
  std::uint8_t Detail3 = kErrMapAny;
};

struct ErrMapTable {
  std::u16string FileName;
  std::u16string FileVer;
  DWORD RecLen = 0;
  DWORD RecNum = 0;
  // The records read, followed by the end record (all bytes 0xFF); empty
  // when the file did not load.
  std::vector<ErrMapRecord> Records;
};

struct ErrMaps {
  std::array<ErrMapTable, 2> Table;
};

// The two files and the name under which each is asked for.
inline constexpr std::u16string_view kErrMapFile1 = u"ktrmap.ini";
inline constexpr std::u16string_view kErrMapFile2 = u"ktrmap2.ini";

// Detail codes of a failed load.
inline constexpr DWORD kErrMapDetailRegistry = 0x10000;
inline constexpr DWORD kErrMapDetailOpen = 0x10001;
inline constexpr DWORD kErrMapDetailSize = 0x10002;
inline constexpr DWORD kErrMapDetailRecords = 0x10003;
inline constexpr DWORD kErrMapDetailBuffer = 0x10004;
inline constexpr DWORD kErrMapDetailRead = 0x10005;
// The waits for a file held by another process, over both files together.
inline constexpr DWORD kErrMapRetryTotalMs = 10000;

// Reads the records of one error-map file's text into `table` (RecLen and
// RecNum set): the lines after "[ERRMAP]", then the end record.
void ParseErrMapText(std::string_view text, ErrMapTable& table);

// Loads both error-map files into the monitor's shared information (its
// ErrMaps, created here). 0, or the Windows error with *detail set; a table
// loaded before a failure stays.
DWORD LoadErrMap(MonShareInfo& share, DWORD* detail);
DWORD LoadErrMap(PortInfo* port, DWORD* detail);
void FreeErrMap(MonShareInfo& share);
const ErrMaps* SharedErrMaps(const MonShareInfo& share);

// The message number and sub-code of a status from an error-map file (7000
// when the file is not loaded, 4010 when no record matches).
struct ErrPair {
  DWORD ErrKind = 0;
  DWORD SubKind = 0;
  bool operator==(const ErrPair&) const = default;
};
ErrPair LookupErrMap(const ErrMaps* maps, std::u16string_view fileName, const protocol::NP_STATUS& status,
                     std::string_view model);

// ---- built-in rules -----------------------------------------------------------------------

ErrPair MapErrDefault(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair MapErrR2278NT(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair MapErrR2278KT(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair MapErrR2278S(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair MapErrR2278RT(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair MapErrR2273(const protocol::ProtocolWorkArea& wa, std::string_view model);
ErrPair LookupErrCodeTable(const protocol::ProtocolWorkArea& wa, std::string_view modelText);

// The whole mapping of a status (without the detail code text).
ErrPair MapPrinterStatus(const protocol::ProtocolWorkArea& wa, std::string_view model, const ErrMaps* maps);
// "%x-%x-%x" of the code, D0 and D1.
std::u16string ErrDetailCodeText(const protocol::NP_STATUS& status);

// Sets ErrKind, SubKind and DetailCode of the port's sender message record
// from the printer's status in the port's job work area.
void MapPrtErrCode(PortInfo* port, std::string_view modelName);

// The family bits table of the printer models.
std::span<const protocol::NP_MODELFAMILY> ModelFamilyTable();

}  // namespace ktr::mon
