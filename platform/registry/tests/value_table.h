// Values of every type that the tests write in one process and read in another.
#pragma once
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/registry/registry.h"

namespace ktr::testing {

// Supplies a fixed set of registry values, as name, type and raw stored bytes, so that a writer
// and a reader can compare against the same data.
struct TypedValue {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// Covers edge cases too: an empty name for the default value, data of zero length, an empty string
// list and a REG_SZ stored as six bytes without a terminator.
inline std::vector<TypedValue> ValueTable() {
  std::vector<BYTE> big(5000);
  // The cast keeps the low byte, so index 37 gives 259 - 256 = 3.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7);
  using namespace std::string_literals;
  return {
      {u"Directory", REG_SZ, bytes::ToUtf16Le(u"C:\\KTR\\日本語\0"s)},
      {u"", REG_SZ, bytes::ToUtf16Le(u"default value\0"s)},
      {u"EventMessageFile", REG_EXPAND_SZ, bytes::ToUtf16Le(u"%SystemRoot%\\ktrevmsg.dll\0"s)},
      {u"Printers", REG_MULTI_SZ, bytes::ToUtf16Le(u"first\0二番目\0\0"s)},
      {u"EmptyMulti", REG_MULTI_SZ, bytes::ToUtf16Le(u"\0"s)},
      {u"EventId", REG_DWORD, {0xE8, 0x03, 0x06, 0xC0}},
      {u"Record", REG_BINARY, {0x4E, 0x58, 0x00, 0x15, 0x07, 0x01, 0x01, 0x00, 0xFF}},
      {u"Large", REG_BINARY, big},
      {u"Empty", REG_BINARY, {}},
      {u"Wide", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}},
      {u"Nothing", REG_NONE, {}},
      {u"NoTerminator", REG_SZ, bytes::ToUtf16Le(u"abc")},
  };
}

}  // namespace ktr::testing
