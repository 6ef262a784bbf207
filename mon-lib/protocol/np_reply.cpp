/*
 * Turns the printer's reply bytes into checked fields, device state and a result code.
 * PrtCheckReplyLength needs only the header to tell how much data belongs to it, and PrtParserOf
 * picks the parser for the request sent. The parser fills an NP_REPLY whose Data points into the
 * caller's buffer, so that buffer must outlive it. The data part is then decoded as an item list
 * or as a printer-information block, while PrtReplyResult judges the three flag words.
 */
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "mon-lib/protocol/np_reply.h"

namespace ktr::protocol {
namespace {

bool Is(const std::array<char, 4>& v, std::string_view s) { return std::string_view(v.data(), 4) == s; }

// Reads the 64 header bytes in wire order and returns a negative number telling which step failed.
// Fields read before a failure stay in out, so out is usable only after NP_OK.
int ParseReply(std::span<const std::uint8_t> reply, NP_REPLY& out, std::uint32_t received, std::string_view command,
               std::initializer_list<std::string_view> subCommands) {
  NP_CURSOR c(reply, received);
  std::array<char, 4> text{};
  std::uint32_t reserved = 0;

  if (c.GetU32(out.ProtLength)) return NPERR_PKUPPROTLN;
  // A count beyond the buffer cannot be true: the bytes are not there to read.
  if (out.ProtLength != received || received > reply.size()) return NPERR_CHKPROTLEN;
  if (c.GetU32(out.Extension)) return NPERR_PCKUPEXTNS;
  if (c.GetChars4(text)) return NPERR_PCKUPCOM__;
  // All four bytes must match, including the trailing blank of a command such as "WRT ".
  if (!Is(text, command)) return NPERR_CHKCOME___;
  if (c.GetChars4(text)) return NPERR_PKUPSUBCOM;
  if (std::none_of(subCommands.begin(), subCommands.end(), [&](std::string_view s) { return Is(text, s); }))
    return NPERR_CHKSUBCOME;
  if (c.GetU32(out.FlagInfo)) return NPERR_PKUPFLGINF;
  if (c.GetU32(out.ReplyFlag1)) return NPERR_PKUPRPYFG1;
  if (c.GetU32(out.ReplyFlag2)) return NPERR_PKUPRPYFG2;
  if (c.GetU32(reserved)) return NPERR_PKUReserve;
  if (c.GetU32(out.LogicalPrinter)) return NPERR_PKUPLGICPR;
  // GetBytes and Skip take their width from NextLength, so it is set anew before each of them.
  c.NextLength = out.RequestId.size();
  if (c.GetBytes(std::span(reinterpret_cast<std::uint8_t*>(out.RequestId.data()), out.RequestId.size())))
    return NPERR_PKUPREQUET;
  c.NextLength = 16;
  if (c.Skip()) return NPERR_PKUReserve2;
  // Once this read succeeds, at least 64 bytes were received, so the subtraction below cannot
  // wrap; a ProtLength of 148 demands a DataLength of 84.
  if (c.GetU32(out.DataLength)) return NPERR_PKUPRPLYLN;
  // The data part must be exactly what the record's length leaves behind the header.
  if (out.DataLength != out.ProtLength - NP_HEADER_SIZE) return NPERR_CHKPROTLEN;
  out.Data = out.DataLength != 0 ? reply.data() + NP_HEADER_SIZE : nullptr;
  return NP_OK;
}

}  // namespace

int PrtParseAsgn(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_ASGN, {NP_SUB_NONE});
}
int PrtParseRels(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_RELS, {NP_SUB_NONE});
}
int PrtParseOpen(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_OPEN, {NP_SUB_NONE});
}
int PrtParseClos(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_CLOS, {NP_SUB_NONE});
}
int PrtParseWrt(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_WRT, {NP_SUB_NONE});
}
// "LOG " is not among the accepted sub-commands, so such a reply ends in NPERR_CHKSUBCOME.
int PrtParseIctl(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_ICTL,
                    {NP_SUB_INIT, NP_SUB_TERM, NP_SUB_POLL, NP_SUB_RTRY, NP_SUB_ICG, NP_SUB_READ, NP_SUB_QURY});
}
int PrtParseLoad(std::span<const std::uint8_t> r, NP_REPLY& o, std::uint32_t n) {
  return ParseReply(r, o, n, NP_CMD_LOAD, {NP_SUB_CGDT, NP_SUB_OVRD});
}

// Codes without a parser, such as 6, give null, which the caller must test before calling.
PrtParser PrtParserOf(std::uint32_t requestType) {
  switch (requestType) {
    case PRT_REQ_ASGN: return &PrtParseAsgn;
    case PRT_REQ_RELS: return &PrtParseRels;
    case PRT_REQ_OPEN: return &PrtParseOpen;
    case PRT_REQ_CLOS: return &PrtParseClos;
    case PRT_REQ_WRT: return &PrtParseWrt;
    case PRT_REQ_ICTL: return &PrtParseIctl;
    case PRT_REQ_LOAD: return &PrtParseLoad;
    default: return nullptr;
  }
}

// Lengths of 0x80000000 and above are refused, and the sum is taken in 64 bits so that it cannot
// wrap. With a buffer of 4608 bytes, a length of 4544 passes and 4545 fails. The dataLength output
// is written only on success.
int PrtCheckReplyLength(std::span<const std::uint8_t> header, std::size_t bufferSize, std::uint32_t* dataLength) {
  if (header.size() < NP_HEADER_SIZE) return NPERR_PKUPRPLYLN;
  const std::uint32_t length = ktr::bytes::GetBe32(header.data() + NP_HEADER::DataLength);
  if (static_cast<std::int32_t>(length) < 0) return NPERR_CHKPROTLEN;
  if (std::uint64_t{NP_HEADER_SIZE} + length > bufferSize) return NPERR_CHKPROTLEN;
  if (dataLength != nullptr) *dataLength = length;
  return NP_OK;
}

// A name that fills the whole field has no terminator; the search then ends at the field's end and
// the full width is returned.
std::string_view NP_PRTINFO::Model() const {
  const auto end = std::find(ModelName.begin(), ModelName.end(), '\0');
  return std::string_view(ModelName.data(), static_cast<std::size_t>(end - ModelName.begin()));
}

// A block that ends early is not an error: the fields behind its end keep their old values and the
// result is still NP_OK. A caller that needs a complete block must check the length first, as
// PrtTakePrinterInfo does.
int PrtParsePrtInfo(std::span<const std::uint8_t> data, NP_PRTINFO& out, std::uint32_t length) {
  const std::size_t limit = std::min<std::size_t>(length, data.size());
  std::size_t off = 0;
  auto fits = [&](std::size_t width) { return off + width <= limit; };
  auto u16 = [&](std::uint16_t& v) {
    if (!fits(2)) return false;
    v = ktr::bytes::GetBe16(data.data() + off);
    off += 2;
    return true;
  };
  auto u32 = [&](std::uint32_t& v) {
    if (!fits(4)) return false;
    v = ktr::bytes::GetBe32(data.data() + off);
    off += 4;
    return true;
  };
  // Copies the bytes as they stand without byte-order conversion, so numbers must go through u16
  // or u32.
  auto bytes = [&](auto& v) {
    if (!fits(sizeof v)) return false;
    std::memcpy(&v, data.data() + off, sizeof v);
    off += sizeof v;
    return true;
  };
  // Each step reads one field; the chain stops at the first field that does not fit.
  (void)(u16(out.Value0) && u16(out.Value2) && bytes(out.Bytes4) && bytes(out.PrinterType) && bytes(out.Address) &&
         bytes(out.TypeDetail) && bytes(out.Byte13) && bytes(out.Bytes14) && bytes(out.Bytes20) &&
         bytes(out.ModelName) && bytes(out.Bytes52) && bytes(out.Bytes56) && u32(out.Value60) &&
         u16(out.Value64) && u16(out.Value66) && bytes(out.Bytes68) && u32(out.BufferSize) &&
         u32(out.EffBufferSize));
  return NP_OK;
}

// Stops at the first item that is cut off; items decoded before it stay in effect. A nonzero step
// is at least 4, so the loop always moves on.
void PrtDecodeItemList(const NP_REPLY& reply, ProtocolWorkArea& area, std::uint32_t* countAreaFlags) {
  const std::span<const std::uint8_t> data = reply.DataPart();
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t step = PrtDecodeItem(data.subspan(off), area, countAreaFlags);
    if (step == 0) return;
    off += step;
  }
}

// Returns the bytes the item takes, or 0 if it is cut off. Known tags get their size from their
// own layout, and the length field is merely stored; each checks its size before changing the
// area.
std::size_t PrtDecodeItem(std::span<const std::uint8_t> rest, ProtocolWorkArea& area, std::uint32_t* countAreaFlags) {
  {
    std::size_t off = 0;
    const std::size_t left = rest.size();
    if (left < 4) return 0;
    const std::uint8_t* p = rest.data();
    const std::uint16_t tag = ktr::bytes::GetBe16(p);
    const std::uint16_t length = ktr::bytes::GetBe16(p + 2);
    switch (tag) {
      case NP_ITEM_STATUS:
      case NP_ITEM_STATUS4:
      case NP_ITEM_STATUS5:
      case NP_ITEM_STATUS6: {
        if (left < 9) return 0;
        // Byte 8 selects the form: the value 2 means 11 bytes with two more detail bytes, anything
        // else means 9.
        const bool longForm = p[8] == 2;
        if (longForm && left < 11) return 0;
        area.Status.Tag = tag;
        area.Status.Length = length;
        area.Status.Code = ktr::bytes::GetBe16(p + 4);
        // Bytes the printer did not send do not keep an earlier status's values.
        area.Status.Detail = {p[6], p[7], longForm ? p[9] : std::uint8_t{0}, longForm ? p[10] : std::uint8_t{0}};
        off += longForm ? 11 : 9;
        break;
      }
      case NP_ITEM_COUNTERS:
        if (left < 20) return 0;
        area.Counters.Tag = tag;
        area.Counters.Length = length;
        for (std::size_t i = 0; i < 4; ++i) area.Counters.Count[i] = ktr::bytes::GetBe32(p + 4 + 4 * i);
        off += 20;
        break;
      case NP_ITEM_FONTLIST: {
        if (left < 8) return 0;
        const std::uint16_t count = ktr::bytes::GetBe16(p + 6);
        // The size follows the announced count, though at most NP_FONTLIST_MAX entries are stored,
        // so the next item is found even after a longer list.
        const std::size_t size = 8 + NP_FONTENTRY_WIRE * std::size_t{count};
        if (left < size) return 0;
        area.FontList.Tag = tag;
        area.FontList.Length = length;
        area.FontList.Value = ktr::bytes::GetBe16(p + 4);
        area.FontList.Count = static_cast<std::uint16_t>(std::min<std::size_t>(count, NP_FONTLIST_MAX));
        for (std::size_t i = 0; i < area.FontList.Count; ++i) {
          const std::uint8_t* e = p + 8 + NP_FONTENTRY_WIRE * i;
          NP_FONTENTRY& entry = area.FontList.Entries[i];
          std::memcpy(entry.Name.data(), e, entry.Name.size());
          entry.Attr1 = e[16];
          entry.Attr2 = e[17];
        }
        off += size;
        break;
      }
      case NP_ITEM_SHEETS:
        if (left < 8) return 0;
        area.SheetItem.Tag = tag;
        area.SheetItem.Length = length;
        area.SheetItem.Value = ktr::bytes::GetBe32(p + 4);
        // The flags are optional; with a null pointer only the sheet item itself is stored.
        if (countAreaFlags != nullptr) *countAreaFlags |= NP_COUNTAREA_SHEETS;
        off += 8;
        break;
      case NP_ITEM_0104:
      case NP_ITEM_0106: {
        if (left < 6) return 0;
        const std::uint16_t count = ktr::bytes::GetBe16(p + 4);
        // A count of 3 makes 6 + 4 * 3 = 18 bytes.
        const std::size_t size = 6 + 4 * std::size_t{count};
        if (left < size) return 0;
        bool anyOne = false;
        for (std::size_t i = 0; i < count; ++i) anyOne |= ktr::bytes::GetBe32(p + 6 + 4 * i) == 1;
        // The two tags differ: 0104 sets or clears its flag with each item, while 0106 only sets
        // its flag and leaves it alone otherwise.
        if (tag == NP_ITEM_0104) {
          area.Flag0104 = anyOne ? 1 : 0;
        } else if (anyOne) {
          area.Flag0106 = 1;
        }
        off += size;
        break;
      }
      default:
        // The length leaves out the four bytes of tag and length, so 6 advances by 10. It may pass
        // the end of the data, which ends the loop in PrtDecodeItemList.
        off += 4 + std::size_t{length};
        break;
    }
    return off;
  }
}

// The first row whose prefix fits wins, so a longer prefix must stand before a shorter one that it
// begins with.
std::uint32_t PrtFamilyBits(const NP_PRTINFO& info, std::span<const NP_MODELFAMILY> table) {
  bool matched = false;
  std::uint32_t bits = 0;
  for (const NP_MODELFAMILY& row : table) {
    if (row.ModelPrefix.size() <= info.ModelName.size() &&
        std::memcmp(info.ModelName.data(), row.ModelPrefix.data(), row.ModelPrefix.size()) == 0) {
      matched = true;
      bits = row.FamilyBits;
      break;
    }
  }
  // A row with bit 0x100000 lets the printer type decide and serves only as the fallback: bits
  // 0x100000 with type 0x81 give 0x30000000, but with an unlisted type they stay 0x100000.
  if (matched && !(bits & 0x100000)) return bits;
  switch (info.PrinterType) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
      return 0x50000000;
    case 0x81:
    case 0x91:
    case 0xC1:
      return 0x30000000;
    default:
      return matched ? bits : 0x300000;
  }
}

// The tests run in order of precedence and the first match decides; status comes before release,
// and release before message. Where statusUnchanged matters, a changed status gives 3 and an
// unchanged one 4 or 5.
NP_REPLY_RESULT PrtReplyResult(std::uint32_t f, std::uint32_t r1, std::uint32_t r2, bool statusUnchanged) {
  const int changedOr5 = statusUnchanged ? 5 : 3;
  const int changedOr4 = statusUnchanged ? 4 : 3;
  if (f & NP_FI_STATUS) {
    if (r1 & 0x40000000) {
      if (((r1 & 0x400) && (r2 & (0x04000000 | 0x08000000))) || ((r1 & 0x1000) && (r2 & 0x08000000))) return {2};
      if ((r1 & 0x100) && (r2 & 0x04000000)) return {2, true};
      // Must precede the 0x01000000 test: for an unchanged status with r2 0x05000000, r1
      // 0x40000800 gives 5 here, while r1 0x40000000 goes on to give 4.
      if ((r2 & 0x04000000) && (r1 & (0x20000 | 0x800))) return {changedOr5};
      if (r2 & 0x01000000) return {changedOr4};
      if (r2 & 0x04000000) return {changedOr5};
      return {2};
    }
    // This is an exact comparison; any further bit in r1 falls through, so 0x80001000 gives 2.
    if (r1 == 0x80000000) return {1};
    if (r1 & (0x1000 | 0x2000)) return {2};
    return {changedOr4};
  }
  if (f & NP_FI_RELEASE) return {2};
  if (f & NP_FI_MESSAGE) return {4};
  return {1};
}

}  // namespace ktr::protocol
