// The overlay library yp9dovlc as the GR monitor calls it: one entry,
// feOvlEntry_W(source, resolution, error), which makes the overlay file of
// the source at the resolution appear in the overlay cache folder.
//
// ABI: C calling convention of the platform. The source is the UTF-16
// (zero-ended) Windows path of the overlay's source without its file type;
// the resolution is 240 or 400; the error word receives the library's error
// output. Results: 0 the overlay file is now in the cache folder, 5 a system
// error occurred (the thread's last error tells it), 6 and any other value a
// failure the operator is told of.
//
// The monitor finds the library through the folder that the value
// "ComponentPath" of kOverlayKey names, and the cache and the sources
// through "CachePath" and "KTROVLF" of the same key.
#pragma once
#include <cstdint>

namespace ktr::ovlc {

inline constexpr char kLibraryName[] = "yp9dovlc";
inline constexpr char kWindowsFileName[] = "yp9dovlc.dll";
inline constexpr char kEntry[] = "feOvlEntry_W";
inline constexpr char kOverlayKey[] = "SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\OV00";
inline constexpr char16_t kOverlayKeyW[] = u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\OV00";
inline constexpr char kComponentValue[] = "ComponentPath";
inline constexpr char kCacheValue[] = "CachePath";
inline constexpr char kSourceValue[] = "KTROVLF";
// The folder of the overlay product (where the stand-in is placed).
inline constexpr char kLibraryFolder[] = "C:\\Program Files\\Halvern\\JX5CCMN\\OVL";

// Results of the entry.
inline constexpr std::uint32_t kDone = 0;
inline constexpr std::uint32_t kSystemError = 5;
inline constexpr std::uint32_t kNoOverlay = 6;

using PFN_feOvlEntry_W = std::uint32_t (*)(const char16_t* source, std::uint32_t resolution, std::uint32_t* error);

}  // namespace ktr::ovlc

extern "C" {
std::uint32_t feOvlEntry_W(const char16_t* source, std::uint32_t resolution, std::uint32_t* error);
}
