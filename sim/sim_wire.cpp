/*
 * Checks and unpacks request records arriving at the simulated printer, and builds the bytes of
 * its replies. DecodeRequest takes a whole record and compares its stated lengths with its real
 * size before handing out fields; DecodeDocumentItem then reads a data part further. For a reply,
 * the item functions append to a caller's vector in call order, and EncodeReply puts the header in
 * front once that data is complete. No state is kept between calls.
 */
#include "sim/sim_wire.h"

#include <algorithm>
#include <cstring>

namespace ktr::sim {

// The caller must guarantee four readable bytes. Each byte is widened before shifting, since p[0]
// << 24 as a signed int could reach the sign bit.
std::uint32_t ReadBE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint16_t ReadBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void WriteBE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

namespace {

// Copies exactly n bytes, keeping blanks and zeros, so comparisons must include the padding, as in
// "LOG ".
std::string Chars(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A fixed-width text field: the text's bytes, the rest zero.
void AppendField(std::vector<std::uint8_t>& out, const std::string& text, std::size_t width) {
  // Text longer than width is cut, and text that fills it gets no closing zero.
  for (std::size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

}  // namespace

std::optional<Request> DecodeRequest(const std::vector<std::uint8_t>& record, std::string* why) {
  auto bad = [&](const char* text) -> std::optional<Request> {
    // The reason is written only on failure, and callers may pass null.
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  // Must come first: the reads below reach up to offset 63 unchecked.
  if (record.size() < kHeaderBytes) return bad("shorter than a header");
  const std::uint8_t* p = record.data();
  Request r;
  r.totalLength = ReadBE32(p);
  if (r.totalLength != record.size()) return bad("total length differs from the record");
  r.extension = ReadBE32(p + 4);
  r.command = Chars(p + 8, 4);
  r.subCommand = Chars(p + 12, 4);
  r.flagInfo = ReadBE32(p + 16);
  if (r.command == "IOCL" && r.subCommand == "LOG ") {
    if (record.size() < 68) return bad("IOCL LOG shorter than its header");
    r.word1 = ReadBE32(p + 20);
    r.logicalPrinter = ReadBE32(p + 36);
    r.requestId = Chars(p + 40, 8);
    r.dataLength = ReadBE32(p + 64);
    // The sum uses 64 bytes even though this header has 68, so a bare 68-byte record must state a
    // data length of 4. The request's data stays empty.
    if (std::uint64_t{r.dataLength} + kHeaderBytes != r.totalLength) return bad("data length differs from the total");
    return r;
  }
  r.word1 = ReadBE32(p + 20);
  r.logicalPrinter = ReadBE32(p + 32);
  r.requestId = Chars(p + 36, 8);
  std::memcpy(r.uniqueId.data(), p + 44, 16);
  r.dataLength = ReadBE32(p + 60);
  if (std::uint64_t{r.dataLength} + kHeaderBytes != r.totalLength) return bad("data length differs from the total");
  r.data.assign(record.begin() + kHeaderBytes, record.end());
  return r;
}

std::optional<DocumentItem> DecodeDocumentItem(const std::vector<std::uint8_t>& data) {
  if (data.size() < 4 || ReadBE16(data.data()) != 0x2200) return std::nullopt;
  const std::size_t itemLength = ReadBE16(data.data() + 2);
  // A stated length beyond the data is clipped to it, and bytes behind the item are ignored.
  const std::size_t end = std::min(data.size(), 4 + itemLength);
  DocumentItem item;
  std::size_t at = 4;
  while (at + 4 <= end) {
    const std::uint16_t subTag = ReadBE16(data.data() + at);
    const std::size_t length = ReadBE16(data.data() + at + 2);
    // One overlong sub-item rejects the whole item, including texts already read: at 4 with length
    // 10 and end 12, 18 > 12 fails.
    if (at + 4 + length > end) return std::nullopt;
    const std::string text = Chars(data.data() + at + 4, length);
    // Other sub-tags are skipped, and a repeated one replaces the earlier text.
    if (subTag == 1) item.jobId = text;
    if (subTag == 2) item.documentName = text;
    at += 4 + length;
  }
  return item;
}

void AppendStatusItem(std::vector<std::uint8_t>& data, const StatusItem& s) {
  AppendBE16(data, s.tag);
  // Counts the bytes behind the length field: code 2, detail 2 and count 1 make 5, and two more
  // detail bytes make 7. The short item is thus 9 bytes in all.
  AppendBE16(data, s.longForm ? 7 : 5);
  AppendBE16(data, s.code);
  data.push_back(s.detail[0]);
  data.push_back(s.detail[1]);
  data.push_back(s.longForm ? 2 : 0);  // how many detail bytes follow
  if (s.longForm) {
    data.push_back(s.detail[2]);
    data.push_back(s.detail[3]);
  }
}

void AppendCountersItem(std::vector<std::uint8_t>& data, const std::array<std::uint32_t, 4>& counts) {
  AppendBE16(data, 0x1030);
  AppendBE16(data, 16);
  for (std::uint32_t c : counts) AppendBE32(data, c);
}

void AppendFontListItem(std::vector<std::uint8_t>& data, std::uint16_t fonts) {
  AppendBE16(data, 0x0850);
  // Four bytes of zero and count, then 20 per font (name 16, four single bytes): 3 fonts give 64.
  // The 16-bit field has room for 3276 fonts.
  AppendBE16(data, static_cast<std::uint16_t>(4 + 20 * fonts));
  AppendBE16(data, 0);
  AppendBE16(data, fonts);
  for (std::uint16_t i = 0; i < fonts; ++i) {
    // Names count from 1, while the byte two lines down counts from 0.
    AppendField(data, "SIMFONT" + std::to_string(i + 1), 16);
    data.push_back(1);
    data.push_back(static_cast<std::uint8_t>(i));
    data.push_back(0);
    data.push_back(0);
  }
}

void AppendFontListItem(std::vector<std::uint8_t>& data, const std::vector<FontEntry>& fonts) {
  AppendBE16(data, 0x0850);
  AppendBE16(data, static_cast<std::uint16_t>(4 + 20 * fonts.size()));
  AppendBE16(data, 0);
  AppendBE16(data, static_cast<std::uint16_t>(fonts.size()));
  for (const FontEntry& f : fonts) {
    AppendField(data, f.name, 16);
    data.push_back(1);
    data.push_back(f.fontClass);
    data.push_back(0);
    data.push_back(0);
  }
}

void AppendValuesItem(std::vector<std::uint8_t>& data, std::uint16_t tag, const std::vector<std::uint32_t>& values) {
  AppendBE16(data, tag);
  // The count's 2 bytes plus 4 per value: 3 values give 14.
  AppendBE16(data, static_cast<std::uint16_t>(2 + 4 * values.size()));
  AppendBE16(data, static_cast<std::uint16_t>(values.size()));
  for (std::uint32_t v : values) AppendBE32(data, v);
}

std::vector<std::uint8_t> EncodePrinterInfo(const PrinterInfo& info) {
  std::vector<std::uint8_t> b(84, 0);
  b[7] = info.printerType;
  std::copy(info.address.begin(), info.address.end(), b.begin() + 8);
  b[12] = info.typeDetail;
  // The model fills offsets 36 to 51 at most; a shorter one leaves the zeros from the constructor.
  for (std::size_t i = 0; i < 16 && i < info.model.size(); ++i) b[36 + i] = static_cast<std::uint8_t>(info.model[i]);
  WriteBE32(b.data() + 76, info.bufferSize);
  WriteBE32(b.data() + 80, info.bufferSize);
  return b;
}

std::vector<std::uint8_t> EncodeReply(const ReplyHeader& h, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + data.size());
  // The appends from here to the data length must total exactly 64 bytes, because their order and
  // widths alone set each field's offset.
  AppendBE32(out, static_cast<std::uint32_t>(kHeaderBytes + data.size()));
  AppendBE32(out, 0);
  AppendField(out, h.command, 4);
  AppendField(out, h.subCommand, 4);
  AppendBE32(out, h.flagInfo);
  AppendBE32(out, h.replyFlag1);
  AppendBE32(out, h.replyFlag2);
  AppendBE32(out, 0);
  AppendBE32(out, h.logicalPrinter);
  AppendField(out, h.requestId, 8);
  AppendField(out, "", 16);
  AppendBE32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace ktr::sim
