/*
 * Answers a request for help with the usage text, and otherwise runs HostIpWriteMain and returns
 * its result as the exit code.
 */
#include "Mon/Utility/EXE/hostipwrite/hostipwrite.h"
#include "platform/base/usage.h"

namespace {

constexpr ktr::Usage kUsage(
    "hostipwrite",
    "usage: hostipwrite\n"
    "Writes this computer's IPv4 address (one of its interfaces, not loopback) as dotted text into\n"
    "\"vc8swbip\" of the system folder. Shows nothing; exit code 0 written, 1 no sockets, 2 no host\n"
    "name, 3 no address, 4 no text, 5 the file could not be opened, 6 a short write.\n");

}  // namespace

int main(int argc, char** argv) {
  // Asked first, so that help leaves a recorded address untouched.
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  return ktr::util::hostip::HostIpWriteMain();
}
