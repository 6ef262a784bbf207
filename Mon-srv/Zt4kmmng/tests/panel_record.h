// The registration record a message client writes to the panel mailslot
// (44 + 2n bytes with a user name of n characters), laid out field by field.
#pragma once
#include <string_view>
#include <vector>

#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"

namespace zt4k::testing {

// flag 1 registers, anything else unregisters; `payloadCut` (not 0) cuts
// the payload to that many bytes.
inline std::vector<BYTE> PanelRegistration(DWORD flag, DWORD pid, DWORD session, DWORD console, DWORD address,
                                           std::u16string_view user, std::size_t payloadCut = 0) {
  std::vector<BYTE> p(24);
  ktr::bytes::PutLe16(p.data(), 24);
  ktr::bytes::PutLe32(p.data() + 4, flag);
  ktr::bytes::PutLe32(p.data() + 8, pid);
  ktr::bytes::PutLe32(p.data() + 12, session);
  ktr::bytes::PutLe32(p.data() + 16, console);
  ktr::bytes::PutLe32(p.data() + 20, address);
  ktr::bytes::AppendLe16(p, 1);
  ktr::bytes::AppendLe16(p, static_cast<WORD>(2 * user.size()));
  ktr::bytes::AppendUtf16Le(p, user);
  if (payloadCut) p.resize(payloadCut);
  return *ktr::msg::BuildMslotMessage(0x3000, 0, 64, 2, p);
}

}  // namespace zt4k::testing
