/*
 * Turns a printer error code and its detail bytes into an operator message number and sub-number
 * through a switch built into the code. LanMapErrCode takes the code and details from the port's
 * job work area and passes them to MapLanErrCode, which works from its arguments alone. Message 0
 * means that no row matched, and the port-level function reports that as false.
 */
#include "mon-lib/lanopt/lan_errmap.h"

#include "mon-lib/conn/conn.h"

namespace ktr::lanopt {
namespace {

// The sub-number chosen by the high nibble of d2 from five values for
// 0x00, 0x10, 0x20, 0x30 and 0x40; `other` for any other nibble.
DWORD ByNibble(std::uint8_t d2, const DWORD (&subs)[5], DWORD other = 0) {
  // The low nibble of d2 plays no part: 0x2F gives n = 2, while 0x50 gives 5, which is past the
  // table and takes the fallback.
  const unsigned n = (d2 & 0xF0u) >> 4;
  return n < 5 ? subs[n] : other;
}

}  // namespace

LanErrMessage MapLanErrCode(std::uint16_t c, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  switch (c) {
    case 0x0401:
      switch (d1) {
        case 0x14: return {1120, 20};
        case 0x15: return {1120, 21};
        case 0x16: return {1120, 22};
        case 0x42: return {1120, 2};
        default: return {1120, 0};
      }
    case 0x0403:
      if (d1 == 0x11) return {1028, 0};
      if (d1 == 0x39) return {1010, 0};
      return {1001, 0};
    case 0x15A8:
      if (d1 != 0x0D) return {};
      // With d2 = 0x30 the result is message 1067, sub-number 3.
      return {1067, ByNibble(d2, {0, 1, 2, 3, 4})};
    case 0x15A9:
      if (d1 == 7 && d2 == 1) return {1010, 11};
      if (d1 == 7 && d2 == 2) return {1010, 12};
      if (d1 == 7 && d2 == 3) return {1011, 0};
      return {};
    case 0x1A00:
      return {4000, 1};
    case 0x2000:
      return {4000, 2};
    case 0x2A00:
      if (d1 == 3) return {3000, 0};
      if (d1 == 6) return {4000, 6};
      return {};
    case 0x2C00:
      if (d1 == 0xD1) return {4000, 3};
      if (d1 == 0xD2 || d1 == 0xD3) return {4000, 4};
      return {};
    case 0x3600:
      if (d1 == 4 && d2 == 0) return {1030, 0};
      return {};
    case 0x36A2:
      if (d1 == 0x0F && d2 == 4) return {1080, 4};
      return {};
    case 0x3A00:
      switch (d1) {
        // High nibble 0 gives sub-number 9 and 0x10 gives 5; a nibble above 4 still yields message
        // 1060, with sub-number 0.
        case 0x01: return {1060, ByNibble(d2, {9, 5, 6, 7, 8})};
        case 0x12: return {d2 == 2 ? 1073u : 1060u, 0};
        case 0x33: return {d2 == 1 && d3 == 1 ? 1073u : 1060u, 0};
        case 0x35: return {1029, 0};
        case 0x36:
        case 0x38:
          // Tested first because it holds for both 0x36 and 0x38; the 1074 row belongs to 0x36
          // alone, so 0x38 with details 1, 1 ends at 1068.
          if (d2 == 2) return {1027, 0};
          if (d1 == 0x36 && d2 == 1 && d3 == 1) return {1074, 0};
          return {1068, 0};
        case 0x37: return {1025, 0};
        case 0x48: return {d2 == 1 && d3 == 1 ? 1075u : 1120u, 0};
        case 0x91: return {1061, ByNibble(d2, {9, 5, 6, 7, 8})};
        case 0x92: return {1072, ByNibble(d2, {5, 1, 2, 3, 4})};
        // Unlisted details of this code still produce a message, unlike codes whose unmatched
        // details return an empty result.
        default: return {1060, 0};
      }
    case 0x3B05:
      return {d1 == 0x46 ? 1024u : 1020u, 0};
    case 0x3BA6:
      if (d1 == 1 && d2 == 0) return {2033, 0};
      return {};
    case 0x40A0:
      if (d1 == 0x30) return {2001, 0};
      if (d1 == 0xFA) return {1002, 0};
      return {5000, 0};
    default:
      return {};
  }
}

bool LanMapErrCode(ktr::mon::PortInfo& port, DWORD& messageNumber, DWORD& subNumber) {
  // Cleared before the work area is tested, so the caller gets zeros even when the port has none.
  messageNumber = 0;
  subNumber = 0;
  const ktr::mon::JobWorkArea* wa = port.JobWorkArea;
  if (!wa) return false;
  const auto& st = wa->Status;
  const LanErrMessage m = MapLanErrCode(st.Code, st.Detail[0], st.Detail[1], st.Detail[2]);
  messageNumber = m.Message;
  subNumber = m.SubNumber;
  return m.Message != 0;
}

}  // namespace ktr::lanopt
