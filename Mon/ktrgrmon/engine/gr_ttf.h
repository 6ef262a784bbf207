// The TrueType font download of the GR kind: at every opening of a printer
// session on a model that takes fonts from the host, the fonts named for the
// printer in the font attribute file are compared with the printer's font
// list and the missing or different ones sent in LOAD "CGDT" requests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mon-lib/kind.h"
#include "mon-lib/kind_services.h"
#include "mon-lib/monitor.h"

namespace ktr::gr {

using ktr::mon::PortInfo;

// The 24-byte font header in front of the first font bytes (big-endian):
// attribute word, the font file name (16 bytes), the font file's size.
inline constexpr std::size_t kFontHeaderSize = 24;
inline constexpr std::uint32_t kFontAttrBase = 0x88200000;
namespace FontHeaderOfs {
inline constexpr std::size_t Attribute = 0;
inline constexpr std::size_t Name = 4;
inline constexpr std::size_t NameSize = 16;
inline constexpr std::size_t FileSize = 20;
}  // namespace FontHeaderOfs
static_assert(FontHeaderOfs::Name + FontHeaderOfs::NameSize == FontHeaderOfs::FileSize);
static_assert(FontHeaderOfs::FileSize + 4 == kFontHeaderSize);

// Font bytes one LOAD request holds for a printer buffer of `bufferSize`:
// the buffer less the 64 bytes of the request's header for buffers of
// 4,096..32,768 bytes, else 4,544 (also for a buffer reported smaller).
inline constexpr std::uint32_t LoadCapacityOf(std::uint32_t bufferSize) {
  return (bufferSize >= 4096 && bufferSize <= 32768) ? bufferSize - 64 : 4544;
}

// Kinds of the load-parameter rows (the texts an operator message names).
// The load-parameter rows are the library's.
namespace LoadParamKind = ktr::mon::LoadParamKind;
using ktr::mon::SetLoadParam;

// The download. Done (also when nothing was needed), Failed (an exchange or
// the reply evaluation failed, or no conversation could be held),
// Rebuilt (the evaluation asks for a resend), OperatorAsked (the outcome is
// in Decision), EvaluateLoadReply (the printer refused a font: message 6130
// is prepared and the load parameters name the section and the font file).
ktr::mon::FontDownload TtfDownload(PortInfo* port);

}  // namespace ktr::gr
