/*
 * Gives the LAN card its default model and refuses requests whose data exceed a limit worked out
 * from the script's buffer size.
 */
#include "sim/lan_side.h"

namespace ktr::sim::lan {

void ApplyDefaults(Script& script, const Script& generic) {
  if (script.model == generic.model) script.model = kDefaultModel;
}

std::uint32_t LargestData(std::uint32_t bufferSize) {
  // A buffer of 4096 gives 3968 and one of 32768 gives 32640, while 32769 falls back to 4480.
  return bufferSize >= 4096 && bufferSize <= 32768 ? bufferSize - 128 : 4480;
}

std::optional<std::string> Refusal(const Request& request, const Script& script) {
  const std::uint32_t most = LargestData(script.bufferSize);
  if (request.dataLength > most)
    return "data longer than the card takes (" + std::to_string(request.dataLength) + " > " + std::to_string(most) + ")";
  return std::nullopt;
}

}  // namespace ktr::sim::lan
