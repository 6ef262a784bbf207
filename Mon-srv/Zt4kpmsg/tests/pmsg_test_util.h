// What the client's tests share: reading the client's UTF-16 logs.
#pragma once
#include <span>
#include <string>

#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/testing/helpers.h"

namespace zt4kpmsg::testutil {

// The text of a log file (a Windows path) without its byte-order mark; empty when absent.
inline std::u16string ReadLog(std::u16string_view windowsPath) {
  const std::string bytes = ktr::testing::ReadFile(ktr::MapWindowsPath(windowsPath));
  if (bytes.size() < 2) return {};
  return ktr::bytes::FromUtf16Le(
      std::span<const BYTE>(reinterpret_cast<const BYTE*>(bytes.data()) + 2, (bytes.size() - 2) & ~std::size_t{1}));
}

inline bool Has(const std::u16string& text, std::u16string_view part) { return text.find(part) != std::u16string::npos; }

}  // namespace zt4kpmsg::testutil
