// The printed-log library of the sibling product Quillstream RV as the port
// monitors call it. Its full path is the value "BrelLibPath" of HKLM
// "Software\Halvern\Quillstream RV".
//
// ABI: C calling convention of the platform, int results (0 success); the
// library's handle is a native pointer. The printed-log record holds no
// pointers: its 1,872 bytes are the system's, little-endian, texts UTF-16.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace ktr::brel {

inline constexpr char kKey[] = "Software\\Halvern\\Quillstream RV";
inline constexpr char kPathValue[] = "BrelLibPath";
inline constexpr char kInitEntry[] = "BrelInitLibForNX";
inline constexpr char kTermEntry[] = "BrelTermLibForNX";
inline constexpr char kAddEntry[] = "BrelAddPrintedLogData";

// The sheets by paper (PaperIndex): A3, A4, A5, B4, B5, letter, legal,
// continuous paper in A4 equivalents, other.
inline constexpr std::size_t kPaperCounts = 9;

struct PrintedLogRecord {
  char16_t Time[16];          // UTC "%04d%02d%02d%02d%02d%02d"
  char16_t PeerAddress[48];   // the printer's numeric address as connected
  char16_t PrtClt[256];       // the print client
  char16_t HostName[256];     // this computer's host name
  char16_t UserName[64];
  std::uint32_t JobId;
  char16_t DocumentName[256];
  std::uint32_t CountFlags;   // bit 0: the printer reported its sheet counter
  std::uint32_t AttrMark;     // a mark of the job's attributes (1 or 0)
  std::uint32_t Reserved1;    // 0
  std::uint32_t LogTotalPages;
  std::uint32_t LogPrintedPages;
  std::uint32_t LogSheets;
  std::uint32_t Reserved2;    // 0
  std::uint32_t BothSides;
  std::uint32_t Nup2;         // sheets printed 2-up or 3-up
  std::uint32_t Nup4;         // sheets printed 4-up or more
  std::uint32_t ByPaper[kPaperCounts];
};
static_assert(sizeof(PrintedLogRecord) == 1872);
static_assert(offsetof(PrintedLogRecord, PeerAddress) == 32 && offsetof(PrintedLogRecord, PrtClt) == 128 &&
              offsetof(PrintedLogRecord, HostName) == 640 && offsetof(PrintedLogRecord, UserName) == 1152 &&
              offsetof(PrintedLogRecord, JobId) == 1280 && offsetof(PrintedLogRecord, DocumentName) == 1284 &&
              offsetof(PrintedLogRecord, CountFlags) == 1796 && offsetof(PrintedLogRecord, AttrMark) == 1800 &&
              offsetof(PrintedLogRecord, Reserved1) == 1804 && offsetof(PrintedLogRecord, LogTotalPages) == 1808 &&
              offsetof(PrintedLogRecord, LogPrintedPages) == 1812 && offsetof(PrintedLogRecord, LogSheets) == 1816 &&
              offsetof(PrintedLogRecord, Reserved2) == 1820 && offsetof(PrintedLogRecord, BothSides) == 1824 &&
              offsetof(PrintedLogRecord, Nup2) == 1828 && offsetof(PrintedLogRecord, Nup4) == 1832 &&
              offsetof(PrintedLogRecord, ByPaper) == 1836);

// BrelInitLibForNX(handle out, status word out): 0 initialised.
using PFN_BrelInitLibForNX = int (*)(void** handle, DWORD* status);
// BrelAddPrintedLogData(record, 0): 0 recorded.
using PFN_BrelAddPrintedLogData = int (*)(const PrintedLogRecord* record, int reserved);
// BrelTermLibForNX(handle): 0 ended.
using PFN_BrelTermLibForNX = int (*)(void* handle);

}  // namespace ktr::brel

extern "C" {
int BrelInitLibForNX(void** handle, DWORD* status);
int BrelAddPrintedLogData(const ktr::brel::PrintedLogRecord* record, int reserved);
int BrelTermLibForNX(void* handle);
}
