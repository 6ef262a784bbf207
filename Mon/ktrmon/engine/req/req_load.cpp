/*
 * Turns a sub-kind, a position byte and a block of data into the parameters of one LOAD request,
 * which the protocol codec then lays into the caller's buffer.
 */
#include "engine/req/req_load.h"

#include "mon-lib/protocol/np_records.h"
#include "mon-lib/protocol/np_request.h"

namespace ktr::j::req {

namespace proto = ktr::protocol;

std::uint32_t LoadPositionBits(std::uint8_t position) {
  switch (position) {
    case kPosFirst: return proto::NP_LOAD_FIRST;
    case kPosLast: return proto::NP_LOAD_LAST;
    case 0: return 0;
    // 0xC0 matches neither named case, so an item that fits one LOAD gets both bits here.
    default: return proto::NP_LOAD_FIRST | proto::NP_LOAD_LAST;
  }
}

std::uint32_t LoadControlWord(std::uint32_t subKind, std::uint8_t position) {
  return (subKind == 2 ? 0x00400000u : 0x00800000u) | LoadPositionBits(position);
}

int ComposeLoad(std::uint32_t subKind, std::uint8_t position, std::span<const std::uint8_t> data,
                std::uint32_t logicalPrinter, std::string_view requestId, std::span<std::uint8_t> out,
                std::uint32_t* length) {
  // Cleared before the sub-kind check, so a refused sub-kind leaves the length at 0.
  if (length) *length = 0;
  if (subKind > 2) return 0;
  proto::NP_LOAD_PARAM p;
  p.FlagInfo = proto::NP_FLAG_REQUEST;
  p.Word1 = LoadControlWord(subKind, position);
  p.LogicalPrinter = logicalPrinter;
  p.RequestId = requestId;
  p.DataLength = static_cast<std::uint32_t>(data.size());
  // Sub-kinds 0 and 2 both go out as CGDT; only the mark in Word1 tells them apart.
  p.Kind = subKind == 1 ? proto::NP_LOAD_OVRD : proto::NP_LOAD_CGDT;
  p.Data = data;
  return proto::PrtBuildLoad(p, out, length) == proto::NP_OK ? 1 : 0;
}

}  // namespace ktr::j::req
