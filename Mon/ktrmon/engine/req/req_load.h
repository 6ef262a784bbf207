// The LOAD requests that carry what the resource service supplied into a J
// printer: LOAD "CGDT" of the character-pattern output (sub-kind 0, and
// sub-kind 2 for the preload) and LOAD "OVRD" of a resource's output
// (sub-kind 1), laid by the printer command protocol's codec.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace ktr::j::req {

// The position byte of a request context: 0x80 the first LOAD of an item,
// 0 a middle one, with 0x40 added for the last (0xC0: an item in one LOAD).
inline constexpr std::uint8_t kPosFirst = 0x80;
inline constexpr std::uint8_t kPosLast = 0x40;

// The LOAD position bits of a position byte: 0x80 first, 0x40 last, 0
// none (a middle one), any other value an only LOAD (both bits).
std::uint32_t LoadPositionBits(std::uint8_t position);

// The header word 20 of a LOAD: the sub-kind's mark with the position bits.
std::uint32_t LoadControlWord(std::uint32_t subKind, std::uint8_t position);

// Lays the LOAD request of `data` into `out`: result 1 with *length set, 0
// when the codec refuses it (an unknown sub-kind, or a request that does
// not fit `out`). `requestId` is the job number as eight hex digits.
int ComposeLoad(std::uint32_t subKind, std::uint8_t position, std::span<const std::uint8_t> data,
                std::uint32_t logicalPrinter, std::string_view requestId, std::span<std::uint8_t> out,
                std::uint32_t* length);

}  // namespace ktr::j::req
