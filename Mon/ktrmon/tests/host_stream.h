// Builds host print data streams record by record (tests, fuzz seeds, the benchmark).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace ktr::j::test {

using Bytes = std::vector<std::uint8_t>;

// Segment bits of c2.
inline constexpr std::uint8_t kFirst = 0x20, kMiddle = 0x00, kLast = 0x10, kOnly = 0x30;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
inline Bytes Text(std::string_view t) { return Bytes(t.begin(), t.end()); }
inline Bytes Filler(std::size_t n, std::uint8_t from = 0x41) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i % 23);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Stream {
 public:
  // A record: flag, type, and the content behind the length field.
  Stream& Record(std::uint8_t flag, std::uint8_t type, const Bytes& content) {
    const std::size_t len = content.size() + 2;
    bytes_.push_back(flag);
    bytes_.push_back(type);
    bytes_.push_back(static_cast<std::uint8_t>(len >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(len));
    bytes_.insert(bytes_.end(), content.begin(), content.end());
    return *this;
  }
  Stream& Lead(std::uint8_t type = 0x00) { return Record(0xF0, type, {}); }
  Stream& End() { return Record(0xF1, 0x00, {}); }
  // Code-1 data (type 0x02 starts a new page).
  Stream& Code1(const Bytes& data, std::uint8_t seg = kOnly, std::uint8_t type = 0x00) {
    return Record(0x00, type, Cat({B({0x00, 0x01, seg, 0x00}), data}));
  }
  Stream& Code11(std::uint8_t c4, std::uint8_t c5, const Bytes& data = {}) {
    return Record(0x00, 0x00, Cat({B({0x00, 0x0B, kOnly, 0x00, c4, c5}), data}));
  }
  // Code 0x19 with subcode '1', 0xA1, 0xB1 (c6 present for first and only segments).
  Stream& Sub19(std::uint8_t sub, const Bytes& data, std::uint8_t seg = kOnly, std::uint8_t type = 0x00) {
    Bytes head = B({0x00, 0x19, seg, 0x00, sub, 0x00});
    if (seg == kFirst || seg == kOnly) head.push_back(0x00);
    return Record(0x00, type, Cat({head, data}));
  }
  // An 0x40 record with the EF F0 mark and its chain marks in c11.
  Stream& EfF0(const Bytes& data, std::uint8_t marks = 0xC0, std::uint8_t seg = kOnly, std::uint8_t type = 0x00) {
    if (seg == kMiddle || seg == kLast) return Record(0x00, type, Cat({B({0x00, 0x19, seg, 0x00, 0x40, 0x00}), data}));
    return Record(0x00, type, Cat({B({0x00, 0x19, seg, 0x00, 0x40, 0x00, 0x00, 0x00, 0xEF, 0xF0, 0x00, marks}), data}));
  }
  // An 0x40 record without the mark (a plain F3 block).
  Stream& Plain40(const Bytes& data, std::uint8_t type = 0x00) {
    return Record(0x00, type, Cat({B({0x00, 0x19, kOnly, 0x00, 0x40, 0x00}), data}));
  }
  Stream& Pass(const Bytes& data, bool newPage = false) { return Record(0x00, newPage ? 0x52 : 0x50, data); }
  // A form record: head byte, count area (kind, first, second count) and items.
  Stream& Form(const Bytes& items, std::uint8_t countKind = 0, std::uint8_t first = 1, std::uint8_t second = 0,
               std::uint8_t headByte = 0x08) {
    Bytes body = B({0x00, 0x19, kOnly, 0x00, 0x30, 0x00, 0x00});  // sub-header, offsets 2..8
    Bytes fixed(11, 0x00);                                         // offsets 9..19
    fixed[1] = headByte;                                           // offset 10
    body.insert(body.end(), fixed.begin(), fixed.end());
    body.insert(body.end(), {0x00, 0x06, countKind, first, 0x00, second});  // count area, N = 6
    body.insert(body.end(), items.begin(), items.end());
    return Record(0x00, 0x00, body);
  }
  Stream& Raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// Form record items.
inline Bytes PaperNameItem(const Bytes& ebcdic8) { return Cat({B({0xFD, 0x00, 0x0C, 0x00, 0x19}), ebcdic8}); }
inline Bytes FaceItem(std::uint8_t b3) { return B({0xAD, 0x00, 0x03, b3}); }
inline Bytes WidthItem(std::uint16_t v) { return B({0xFD, 0x00, 0x06, 0x00, 0x17, v >> 8, v & 0xFF}); }
inline Bytes CopyItem(std::uint8_t kind, std::uint8_t count, std::uint8_t extra) {
  Bytes b = B({0xC6, 0x00, 0x0D, kind, count});
  b.resize(14, 0x00);
  b[13] = extra;
  return b;
}
// The in-line paper name sequence of an 0x40 EF F0 record.
inline Bytes InlineName(const Bytes& ebcdic8) { return Cat({B({0x30, 0xFE, 0xFE, 0x0A, 0x00, 0x1C}), ebcdic8}); }

}  // namespace ktr::j::test
