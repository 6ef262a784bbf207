// The monitor profile: which build of the library a monitor deliverable is.
// The network monitors (GR, J) and the LAN-option and local monitors share
// one library; the few places where the LAN-option/local build behaves
// otherwise read the profile the deliverable set when it was loaded.
#pragma once
#include <string>

#include "mon-lib/monitor.h"

namespace ktr::mon {

enum class MonitorProfile {
  Network,   // ktrgrmon, ktrmon
  LanLocal,  // mwlanmon, mwlocalm
};

// Set once by the deliverable at load (before InitializePrintMonitor2);
// Network until then.
void SetMonitorProfile(MonitorProfile profile);
MonitorProfile CurrentProfile();
inline bool LanLocalBuild() { return CurrentProfile() == MonitorProfile::LanLocal; }

// The name of the port's PCODE file in the PCODE folder: the printer's
// address in the network build; the port's name in the LAN-option/local
// build (a local kind names its ports' files after their device names).
std::u16string PcodeFileName(const PortInfo* port);
// The full Windows path of that file (empty when it is no safe file name
// or does not fit in 260 characters).
std::u16string PcodeFilePath(const PortInfo* port);

// The printer connection of the LAN-option/local build takes only a dotted
// IPv4 address of at most this many characters (no host names, no IPv6).
inline constexpr std::size_t kLanLocalMaxAddressChars = 15;

}  // namespace ktr::mon
