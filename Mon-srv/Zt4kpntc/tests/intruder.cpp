// A second process of the same account that writes into a notification
// session's own mailslots: a message larger than any reply and a forged
// abort to the caller's mailslot, and a forged server packet to the worker's.
//
//   ktrntc_intruder CALLER-SLOT WORKER-SLOT PACKET-HEX
//
// Exit code 0 when both were written.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/byte_order.h"

namespace {

bool Write(const char* slot, const std::vector<BYTE>& message) {
  HANDLE h = nullptr;
  if (KLOR_OpenMailslot(slot, &h) != 0) return false;
  DWORD written = 0;
  const bool ok = KLOR_WriteMailslot(h, message.data(), static_cast<DWORD>(message.size()), &written) == 0;
  KLOR_CloseMailslot(h);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::vector<BYTE> abort;
  ktr::bytes::AppendLe32(abort, static_cast<DWORD>(-1));
  ktr::bytes::AppendLe32(abort, 5);
  std::vector<BYTE> packet;
  const std::string hex = argv[3];
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    packet.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  const auto forgedAbort = ktr::msg::BuildMslotMessage(2, 0, 162, 160, abort);
  const auto forgedPush = ktr::msg::BuildMslotMessage(0xA022, 2, 162, 161, packet);
  const auto large = ktr::msg::BuildMslotMessage(0xA012, 0, 161, 160, std::vector<BYTE>(1000, 0x5A));
  if (!forgedAbort || !forgedPush || !large) return 3;
  if (!Write(argv[1], *large)) return 4;
  if (!Write(argv[1], *forgedAbort)) return 4;
  if (!Write(argv[2], *forgedPush)) return 5;
  return 0;
}
