// A second process for the service tests: writes one message, given in hex,
// to a mailslot. Exit code: the write's result (cut to 8 bits), 100 for bad
// arguments.
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"

int main(int argc, char** argv) {
  if (argc != 3) return 100;
  const std::string hex = argv[2];
  if (hex.size() % 2 != 0) return 100;
  std::vector<BYTE> message;
  for (std::size_t i = 0; i < hex.size(); i += 2) message.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  HANDLE h = nullptr;
  DWORD rc = KLOR_OpenMailslot(argv[1], &h);
  if (rc != 0) return static_cast<int>(rc & 0xFF);
  DWORD written = 0;
  rc = KLOR_WriteMailslot(h, message.data(), static_cast<DWORD>(message.size()), &written);
  KLOR_CloseMailslot(h);
  return static_cast<int>(rc & 0xFF);
}
