#include "mon-lib/profile.h"

#include <atomic>

#include "mon-lib/folders.h"

namespace ktr::mon {
namespace {
std::atomic<MonitorProfile> g_profile{MonitorProfile::Network};
}  // namespace

void SetMonitorProfile(MonitorProfile profile) { g_profile.store(profile); }
MonitorProfile CurrentProfile() { return g_profile.load(); }

std::u16string PcodeFileName(const PortInfo* port) {
  if (LanLocalBuild()) {
    // A local port (kind 3) keeps the file of its parallel port: MW_LPT2,
    // MW_LPT3, and MW_LPT1 for a port of any other name.
    if (port->PortKind == 3)
      return port->PortName == u"MW_LPT2" || port->PortName == u"MW_LPT3" ? port->PortName : u"MW_LPT1";
    return port->PortName;
  }
  if (!port->Job) return {};
  return std::u16string(TextOf(port->Job->Target.TargetAddress, 256));
}

std::u16string PcodeFilePath(const PortInfo* port) {
  const std::u16string name = PcodeFileName(port);
  if (!IsSafeFileName(name)) return {};
  std::u16string path = PcodeFolder(port) + u"\\" + name;
  if (path.size() > 260) return {};
  return path;
}

}  // namespace ktr::mon
