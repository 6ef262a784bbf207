// The device libraries of printers on a parallel port (MW836ECC.DLL,
// RB2WWSC.DLL, RB2WMWC.DLL): their entries as the local port monitor calls
// them, the status block every entry fills, and where the stand-ins keep
// what they are given.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/base/types.h"

namespace ktr::lptdev {

// The status block every entry fills: sense words 0 and 1 (big-endian),
// then a status item (tag, length, status code, two detail bytes) and a
// counters item (tag, length, four counters, the first the page counter),
// all in the printer command protocol's wire form.
struct DevStatus {
  std::uint8_t Sense[8];
  std::uint8_t Items[28];
};
static_assert(sizeof(DevStatus) == 36);
static_assert(offsetof(DevStatus, Items) == 8);

// Offsets in DevStatus.
namespace DevStatusOfs {
inline constexpr std::size_t StatusTag = 8;
inline constexpr std::size_t StatusLength = 10;
inline constexpr std::size_t StatusCode = 12;
inline constexpr std::size_t Detail1 = 14;
inline constexpr std::size_t Detail2 = 15;
inline constexpr std::size_t CountersTag = 16;
inline constexpr std::size_t CountersLength = 18;
inline constexpr std::size_t PageCounter = 20;
}  // namespace DevStatusOfs

// Entries: nonzero on success, 0 with the reason in the thread's last error.
using DevOpenFn = BOOL (*)(LPCWSTR deviceName, LPCWSTR printerName, DWORD* deviceHandle, DevStatus* status);
using DevCallFn = BOOL (*)(DWORD deviceHandle, DevStatus* status);
using DevWriteFn = BOOL (*)(DWORD deviceHandle, const BYTE* data, DWORD length, DWORD dataKind, DevStatus* status,
                            DWORD* written);

// Entry slots, in the order the monitor binds them.
enum class Slot { Open, Start, Init, Write, Term1, Term2, Poll, Close };
inline constexpr std::size_t kSlots = 8;

// Entry names of the two entry sets (set 1: the MW-836E's library).
inline constexpr std::array<const char*, kSlots> kEntrySet0 = {"MWmppOpen",  "MWmppStart", "MWmppInit",
                                                               "MWmppWrite", "MWmppTerm1", "MWmppTerm2",
                                                               "MWmppPoll",  "MWmppClose"};
inline constexpr std::array<const char*, kSlots> kEntrySet1 = {"MWlaserOpen",  "MWlaserStart", "MWlaserInit",
                                                               "MWlaserWrite", "MWlaserTerm",  "MWlaserTerm2",
                                                               "MWlaserPoll",  "MWlaserClose"};

// The stand-ins: what a device writes to its port goes to
// <root>/outside/<device>.prn ("LPT1.prn" for "LPT1:"), appended in the
// order it was written; the printer a library plays is the script
// <root>/outside/<library>.script (the printer simulator's script form).
std::filesystem::path PortFile(std::string_view deviceName);
std::filesystem::path ScriptFile(std::string_view library);

}  // namespace ktr::lptdev
