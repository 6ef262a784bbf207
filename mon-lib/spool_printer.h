// A printer handle of the spooler (OpenPrinterW), closed with ClosePrinter
// when its owner goes.
#pragma once
#include <string>
#include <utility>

#include "platform/spooler/spoolclient.h"

namespace ktr::mon {

class SpoolPrinter {
 public:
  SpoolPrinter() = default;
  ~SpoolPrinter() { reset(); }
  SpoolPrinter(const SpoolPrinter&) = delete;
  SpoolPrinter& operator=(const SpoolPrinter&) = delete;

  // OpenPrinterW of `name`; the handle is held on success (GetLastError tells
  // why not).
  bool Open(const char16_t* name) {
    reset();
    std::u16string copy(name ? name : u"");
    if (OpenPrinterW(copy.data(), &handle_, nullptr)) return true;
    handle_ = nullptr;
    return false;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Closes the handle held and takes `handle` over.
  void reset(HANDLE handle = nullptr) {
    if (handle_) ClosePrinter(handle_);
    handle_ = handle;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace ktr::mon
