// A second process that writes one record into a mailslot: what a forger
// would write into a message client's own mailslot.
//
//   zt4kpmsg_forger SLOT RECORD-HEX
//
// Exit code 0 when the record was written.
#include <cstdlib>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<BYTE> record;
  const std::string hex = argv[2];
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    record.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  HANDLE h = nullptr;
  if (KLOR_OpenMailslot(argv[1], &h) != 0) return 1;
  DWORD written = 0;
  const bool ok = KLOR_WriteMailslot(h, record.data(), static_cast<DWORD>(record.size()), &written) == 0;
  KLOR_CloseMailslot(h);
  return ok ? 0 : 1;
}
