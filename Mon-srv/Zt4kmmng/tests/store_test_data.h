// Message records and control blocks as the senders and the delivery
// engine hand them to the store.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "platform/base/byte_order.h"

namespace zt4k {

using Bytes = std::vector<BYTE>;

inline void PutText(Bytes& out, BYTE type, BYTE sub, std::u16string_view text) {
  const std::size_t value = 2 * (text.size() + 1);
  out.push_back(type);
  out.push_back(sub);
  ktr::bytes::AppendLe16(out, static_cast<WORD>(value + 2));
  ktr::bytes::AppendUtf16Le(out, text);
  ktr::bytes::AppendLe16(out, 0);
}

// A sender's message record: data head, main item with the product name and
// the text, and (for a message that wants an answer) the page block with the
// printer name.
inline Bytes MessageData(WORD kind, WORD number, std::u16string_view text, std::u16string_view printer = u"PRN1",
                         std::u16string_view owner = u"") {
  Bytes items;
  PutText(items, kItemProduct, 0, u"Quillstream/NX");
  PutText(items, kItemText, 0, text);
  Bytes d = {0, 0, 10, 0, static_cast<BYTE>(kind), 0};
  ktr::bytes::AppendLe16(d, number);
  d.insert(d.end(), {0x80, 1, static_cast<BYTE>(kind == 1 ? 1 : 2), 0, 0x01, 0x00});
  ktr::bytes::AppendLe16(d, static_cast<WORD>(2 + 12 + items.size()));
  d.insert(d.end(), {3, 4, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0});
  d.insert(d.end(), items.begin(), items.end());
  if (kind == 0) {
    Bytes sub;
    PutText(sub, kItemSub, 1, printer);
    if (!owner.empty()) PutText(sub, kItemSub, 4, owner);
    const WORD e = static_cast<WORD>(2 + 40 + sub.size());
    d.insert(d.end(), {kItemPageBlock, 0});
    ktr::bytes::AppendLe16(d, e);
    d.insert(d.end(), 40, 0);
    d.insert(d.end(), sub.begin(), sub.end());
  }
  return d;
}

inline StoreBlock Block(DWORD serial, WORD kind, std::string host = "senderA", DWORD slot = 1) {
  StoreBlock b;
  b.messageId.slotWord = slot;
  b.messageId.serial = serial;
  b.messageId.time = {26, 12, 17, 21, 4, static_cast<BYTE>(serial)};
  b.messageId.milliseconds = 0x0102;
  b.kindWord = kind;
  b.hostName = std::move(host);
  b.data = MessageData(kind, static_cast<WORD>(100 + serial), u"text");
  return b;
}

}  // namespace zt4k
