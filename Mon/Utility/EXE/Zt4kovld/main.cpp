/*
 * Answers a help request with the usage text and passes any other command line to
 * OverlayPreloadMain, whose return value becomes the exit code.
 */
#include "Mon/Utility/EXE/Zt4kovld/ovld.h"
#include "platform/base/usage.h"

namespace {

constexpr ktr::Usage kUsage(
    "Zt4kovld",
    "usage: Zt4kovld <printer address>\n"
    "Loads the overlay files that the printer's section of Preload.inf (in the install folder) lists\n"
    "into the printer (TCP port 9313). Shows nothing; exit code 0 all sent, 1 no or a too long\n"
    "argument, 2 Preload.inf or the section missing or incomplete, 5 the printer or an overlay failed,\n"
    "7 no session.\n");

}  // namespace

int main(int argc, char** argv) {
  // Tested first, because "--help" is short enough to pass as a printer address.
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  return ktr::util::ovld::OverlayPreloadMain(argc, argv);
}
