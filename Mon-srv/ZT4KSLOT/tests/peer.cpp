// A second process for the mailslot tests. Commands (the exit code is the
// mailslot function's result, cut to 8 bits):
//   open <name>                    KLOR_OpenMailslot
//   write <name> <size>...         opens the name and writes one message of each size
//   as-user <uid> write <name> <size>...   the same under another account
//   serve <name> <timeout-ms>      creates the name, reads one message (exit: its size)
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Mon-srv/ZT4KSLOT/klor.h"

namespace {

// Message bytes of a given size: every byte is the size's low byte.
std::vector<BYTE> Pattern(DWORD size) { return std::vector<BYTE>(size, static_cast<BYTE>(size)); }

int Write(int argc, char** argv) {
  HANDLE h = nullptr;
  DWORD rc = KLOR_OpenMailslot(argv[0], &h);
  if (rc != 0) return static_cast<int>(rc);
  for (int i = 1; i < argc && rc == 0; ++i) {
    const auto data = Pattern(static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10)));
    DWORD written = 0;
    rc = KLOR_WriteMailslot(h, data.data(), static_cast<DWORD>(data.size()), &written);
  }
  KLOR_CloseMailslot(h);
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string command = argv[1];
  if (command == "open") {
    HANDLE h = nullptr;
    const DWORD rc = KLOR_OpenMailslot(argv[2], &h);
    KLOR_CloseMailslot(h);
    return static_cast<int>(rc);
  }
  if (command == "write") return Write(argc - 2, argv + 2);
  if (command == "as-user" && argc >= 5) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgid(uid) != 0 || setuid(uid) != 0) return 101;
    return Write(argc - 4, argv + 4);
  }
  if (command == "serve" && argc >= 4) {
    HANDLE h = nullptr;
    DWORD rc = KLOR_CreateMailslot(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)), &h);
    if (rc != 0) return 102;
    std::vector<BYTE> buf(8192);
    DWORD got = 0;
    rc = KLOR_ReadMailslot(h, buf.data(), static_cast<DWORD>(buf.size()), &got);
    KLOR_CloseMailslot(h);
    return rc == 0 ? static_cast<int>(got) : 103;
  }
  return 100;
}
