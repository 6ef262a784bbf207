// Zt4kovld: loads the overlay files that Preload.inf lists for a printer
// into that printer's memory, in LOAD requests of the overlay kind.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Mon/Utility/EXE/PrtClient/prt_client.h"

namespace ktr::util::ovld {

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitArgument = 1;
inline constexpr int kExitDefinition = 2;
inline constexpr int kExitPrinter = 5;
inline constexpr int kExitSession = 7;

inline constexpr std::size_t kAddressMax = 15;
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kLongRecordSize = 49;
inline constexpr std::size_t kShortRecordSize = 54;
inline constexpr std::uint32_t kFixedChunk = 4544;

// What Preload.inf gives for one printer.
struct PreloadConfig {
  std::string section;         // the printer's address as its section name
  std::string iniPath;         // Windows path of Preload.inf (ANSI)
  std::string folder;          // OVLFOLDER
  std::string names;           // OVLNAME
  std::uint32_t logicalPrinter = 0;  // 0: try 1 to 8
  std::uint32_t traceLevel = 1;
  std::uint32_t traceSize = 512;
};

// The path of Preload.inf: in the install folder, or the name alone.
std::string PreloadPath();
// 1 found (the configuration filled), 0 not (exitCode = 2).
int ReadPreloadInf(PreloadConfig& config, int& exitCode);

// The overlay name: the first eight characters in EBCDIC, blank-padded.
std::array<std::uint8_t, 8> EbcdicName(std::string_view name);
std::uint8_t ToEbcdic(char c);

// The first chunk's record part for a 32-byte overlay header ("KOL1"
// checked by the caller) and the data length it declares (may be 0 or less).
struct LoadRecord {
  std::vector<std::uint8_t> bytes;  // 49 (long form) or 54 (short form)
  std::int64_t dataLength = 0;
};
LoadRecord BuildLoadRecord(std::span<const std::uint8_t> header, std::string_view name);

// The piece size for a printer's largest request.
std::uint32_t ChunkSize(std::uint32_t largestRequest);

// Result of one overlay file.
enum class FileOutcome { Sent, Skipped, Failed };
// 1 done or skipped, 0 failed; `outcome` tells sent from skipped.
int SendOverlayFile(Session& s, const std::string& path, std::string_view name, std::uint32_t largestRequest,
                    std::uint32_t& result, std::uint32_t& detail, FileOutcome& outcome);
// 1 all handled, 0 stopped; `skipped` counts the listed overlays that were not sent.
int SendOverlayList(Session& s, const PreloadConfig& config, const PrinterInfo& info, std::uint32_t& result,
                    std::uint32_t& detail, int& skipped);

int OverlayPreloadMain(int argc, char** argv);

}  // namespace ktr::util::ovld
