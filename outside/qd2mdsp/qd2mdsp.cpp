// Stand-in for the character-information library qd2mdsp: records every
// call of QNDspGetCharInfo and answers as its settings say. It holds no
// character tables of its own: unless a setting names another, the
// character of a printer code is the code's two bytes as they stand (the
// code's low byte first), read as one Shift-JIS character.
//
// Settings [qd2mdsp] in <root>/outside/qd2mdsp.ini:
//   Result       the result of every call (default 0)
//   Kind         the glyph kind answered (default 1)
//   Kind<XXXX>   the glyph kind for the printer code XXXX
//   Char<XXXX>   the Shift-JIS character for the code XXXX
// Codes and characters are written as their two bytes in hex, in the order
// they come (the code's low byte, then its high byte): "889F" is 0x9F88.
// Log line: QNDspGetCharInfo  code  second argument  character  kind  result
#include <cstdint>
#include <cstdio>
#include <string>

#include "outside/common/standin.h"

namespace {

constexpr char kLibrary[] = "qd2mdsp";

// Two bytes as they lie in memory (the number's low byte first), in hex.
std::string Hex4(std::uint32_t v) {
  char t[8];
  std::snprintf(t, sizeof t, "%02X%02X", static_cast<unsigned>(v & 0xFF), static_cast<unsigned>((v >> 8) & 0xFF));
  return t;
}

}  // namespace

// The Windows standard calling convention has no meaning on this machine's
// ABI: the entry is a plain C function.
extern "C" __attribute__((visibility("default"))) std::int32_t QNDspGetCharInfo(std::uint32_t code,
                                                                                std::uint32_t one,
                                                                                std::uint32_t* character,
                                                                                std::uint32_t* kind) {
  return ktr::outside::Guarded(std::int32_t{-1}, [&]() -> std::int32_t {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const std::string key = Hex4(code);
    const std::int32_t result = ktr::outside::SettingInt(kLibrary, "Result", 0);
    const int k = ktr::outside::SettingInt(kLibrary, ("Kind" + key).c_str(),
                                           ktr::outside::SettingInt(kLibrary, "Kind", 1));
    std::uint32_t ch = code & 0xFFFF;
    const std::string named = ktr::outside::SettingAnsi(kLibrary, ("Char" + key).c_str());
    if (named.size() == 4) {
      const unsigned v = static_cast<unsigned>(std::stoul(named, nullptr, 16));
      ch = ((v >> 8) & 0xFF) | ((v & 0xFF) << 8);  // its first byte lowest
    }
    if (character != nullptr) *character = ch;
    if (kind != nullptr) *kind = static_cast<std::uint32_t>(k);
    ktr::outside::LogCall(kLibrary, {"QNDspGetCharInfo", key, std::to_string(one), Hex4(ch),
                                     std::to_string(k), std::to_string(result)});
    return result;
  });
}
