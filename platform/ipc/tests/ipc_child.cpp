// The other process of the ipc tests. Its exit code is its result.
//   map-create <name> <size>            the last error of the create (0 when made)
//   map-rw <name> <expect> <reply>      opens for writing, checks the text at 0,
//                                       writes <reply> at 512 (36: no mapping)
//   map-hold <name> <size> <ready>      creates, writes "left behind", holds
//   mutex-hold <name> <ready>           creates owned, holds
//   mutex-keep <name> <ready>           opens (creates unowned), holds
//   mutex-try <name>                    0 acquired, 1 time-out, 2 abandoned
//   slot-write <name> <tag> <count>     writes <count> pattern messages
//   slot-create <name>                  the result of the create
//   slot-hold <name> <ready>            creates and holds the reader
//   tcp-hold <address> <port> <ready>   connects over TCP and holds the connection
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/ipc/file_mapping.h"
#include "platform/ipc/mailslot.h"
#include "platform/ipc/named_mutex.h"
#include "platform/ipc/tests/message_pattern.h"

namespace {

[[noreturn]] void HoldAfterReady(const char* ready) {
  if (FILE* f = std::fopen(ready, "w")) std::fclose(f);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "tcp-hold" && argc == 5) {
    sockaddr_storage a{};
    socklen_t length = 0;
    const auto port = static_cast<in_port_t>(htons(static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10))));
    if (inet_pton(AF_INET, name.c_str(), &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) {
      reinterpret_cast<sockaddr_in&>(a).sin_family = AF_INET;
      reinterpret_cast<sockaddr_in&>(a).sin_port = port;
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, name.c_str(), &reinterpret_cast<sockaddr_in6&>(a).sin6_addr) == 1) {
      reinterpret_cast<sockaddr_in6&>(a).sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6&>(a).sin6_port = port;
      length = sizeof(sockaddr_in6);
    } else {
      return 101;
    }
    const int s = ::socket(a.ss_family, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a), length) != 0) return 102;
    HoldAfterReady(argv[4]);
  }
  if (mode == "map-create" && argc == 4) {
    ktr::FileMapping m = ktr::FileMapping::Create(name, std::strtoul(argv[3], nullptr, 10));
    return m.Valid() ? 0 : static_cast<int>(GetLastError());
  }
  if (mode == "map-rw" && argc == 5) {
    ktr::FileMapping m = ktr::FileMapping::Open(name, ktr::MapAccess::Write);
    if (!m.Valid()) return GetLastError() == ERROR_FILE_NOT_FOUND ? 36 : 35;
    ktr::MappedView v = m.Map(ktr::MapAccess::Write);
    if (!v.Valid() || v.Data().size() < 1024) return 37;
    const std::string expect = argv[3], reply = argv[4];
    if (std::memcmp(v.Data().data(), expect.c_str(), expect.size() + 1) != 0) return 3;
    std::memcpy(v.Data().data() + 512, reply.c_str(), reply.size() + 1);
    return v.Flush() ? 0 : 4;
  }
  if (mode == "map-hold" && argc == 5) {
    ktr::FileMapping m = ktr::FileMapping::Create(name, std::strtoul(argv[3], nullptr, 10));
    if (!m.Valid()) return 1;
    ktr::MappedView v = m.Map(ktr::MapAccess::Write);
    if (!v.Valid()) return 2;
    std::memcpy(v.Data().data(), "left behind", 12);
    HoldAfterReady(argv[4]);
  }
  if (mode == "mutex-hold" && argc == 4) {
    ktr::NamedMutex m = ktr::NamedMutex::Create(name, true);
    if (!m.Valid() || GetLastError() != 0) return 1;
    HoldAfterReady(argv[3]);
  }
  if (mode == "mutex-keep" && argc == 4) {
    ktr::NamedMutex m = ktr::NamedMutex::Create(name, false);
    if (!m.Valid()) return 1;
    HoldAfterReady(argv[3]);
  }
  if (mode == "mutex-try" && argc == 3) {
    ktr::NamedMutex m = ktr::NamedMutex::Open(name);
    if (!m.Valid()) return 10;
    switch (m.Wait(0)) {
      case WAIT_OBJECT_0: return m.Release() ? 0 : 11;
      case WAIT_TIMEOUT: return 1;
      case WAIT_ABANDONED: return m.Release() ? 2 : 11;
      default: return 12;
    }
  }
  if (mode == "slot-write" && argc == 5) {
    ktr::MailslotWriter w;
    if (DWORD err = w.Open(name); err != 0) return static_cast<int>(err);
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      if (DWORD err = w.Write(ktr::testing::PatternMessage(argv[3], i)); err != 0) return static_cast<int>(err);
    }
    return 0;
  }
  if (mode == "slot-create" && argc == 3) {
    ktr::MailslotReader r;
    return static_cast<int>(r.Create(name, 0, 0));
  }
  if (mode == "slot-hold" && argc == 4) {
    ktr::MailslotReader r;
    if (r.Create(name, 0, 0) != 0) return 1;
    HoldAfterReady(argv[3]);
  }
  return 100;
}
