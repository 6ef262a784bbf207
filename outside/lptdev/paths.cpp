/*
 * Joins a device or library name, plus a fixed extension, to one common folder.
 */
#include <string>

#include "outside/common/standin.h"
#include "outside/lptdev/lptdev.h"

namespace ktr::lptdev {

std::filesystem::path PortFile(std::string_view deviceName) {
  // "LPT1" and "LPT1:" share one file; a name of only colons leaves ".prn".
  std::string name(deviceName);
  while (!name.empty() && name.back() == ':') name.pop_back();
  return ktr::outside::Folder() / (name + ".prn");
}

std::filesystem::path ScriptFile(std::string_view library) {
  return ktr::outside::Folder() / (std::string(library) + ".script");
}

}  // namespace ktr::lptdev
