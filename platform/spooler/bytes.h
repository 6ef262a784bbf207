// Little-endian encoding of the spooler's own records (job shadow files, the
// printer list, the messages between clients and the daemon). Every count
// read from outside is checked against what is left before it is used.
#pragma once
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/spooler/winspool.h"

namespace ktr::spooler {

class ByteWriter {
 public:
  void U8(BYTE v) { out_.push_back(v); }
  void U16(WORD v) { bytes::AppendLe16(out_, v); }
  void U32(DWORD v) { bytes::AppendLe32(out_, v); }
  void U64(ULONGLONG v) {
    U32(static_cast<DWORD>(v));
    U32(static_cast<DWORD>(v >> 32));
  }
  void Str(std::u16string_view s) {
    U32(static_cast<DWORD>(s.size()));
    bytes::AppendUtf16Le(out_, s);
  }
  void Blob(std::span<const BYTE> b) {
    U32(static_cast<DWORD>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void Time(const SYSTEMTIME& t) {
    for (WORD w : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond,
                   t.wMilliseconds})
      U16(w);
  }
  std::vector<BYTE>& bytes() { return out_; }

 private:
  std::vector<BYTE> out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const BYTE> in) : in_(in) {}
  bool ok() const { return ok_; }
  // Marks what was read as malformed (a value out of its bounds).
  void Fail() { ok_ = false; }
  bool AtEnd() const { return pos_ == in_.size(); }
  BYTE U8() {
    if (!Need(1)) return 0;
    return in_[pos_++];
  }
  WORD U16() {
    if (!Need(2)) return 0;
    const WORD v = bytes::GetLe16(in_.data() + pos_);
    pos_ += 2;
    return v;
  }
  DWORD U32() {
    if (!Need(4)) return 0;
    const DWORD v = bytes::GetLe32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  ULONGLONG U64() {
    if (!Need(8)) return 0;
    const ULONGLONG v = bytes::GetLe64(in_.data() + pos_);
    pos_ += 8;
    return v;
  }
  std::u16string Str() {
    DWORD n = U32();
    if (!ok_ || n > (in_.size() - pos_) / 2) {
      ok_ = false;
      return {};
    }
    std::u16string s = bytes::FromUtf16Le(in_.subspan(pos_, 2 * static_cast<size_t>(n)));
    pos_ += 2 * static_cast<size_t>(n);
    return s;
  }
  std::vector<BYTE> Blob() {
    const std::span<const BYTE> v = BlobView();
    return std::vector<BYTE>(v.begin(), v.end());
  }
  // The bytes of a blob where they lie in the input, without a copy.
  std::span<const BYTE> BlobView() {
    DWORD n = U32();
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return {};
    }
    const std::span<const BYTE> b = in_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  SYSTEMTIME Time() {
    SYSTEMTIME t{};
    t.wYear = U16();
    t.wMonth = U16();
    t.wDayOfWeek = U16();
    t.wDay = U16();
    t.wHour = U16();
    t.wMinute = U16();
    t.wSecond = U16();
    t.wMilliseconds = U16();
    return t;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const BYTE> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ktr::spooler
