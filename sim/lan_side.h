// The printer with a LAN-option card, as the simulator plays it beside the
// network GR printer: its own printer-information default (an MW model unless
// the script names another), and its refusal of
// a request carrying more data than its buffer takes (the card drops the
// connection).
#pragma once
#include <optional>
#include <string>

#include "sim/sim_script.h"
#include "sim/sim_wire.h"

namespace ktr::sim::lan {

inline constexpr const char* kDefaultModel = "MW-240LAN";

// The script as the LAN-option printer plays it: the defaults it has not set.
void ApplyDefaults(Script& script, const Script& generic);

// The most data one request may carry to a card with this receive buffer:
// the buffer less 128 bytes for buffers of 4096 to 32768 bytes, else 4480.
std::uint32_t LargestData(std::uint32_t bufferSize);

// Why the printer refuses the request (nothing when it takes it).
std::optional<std::string> Refusal(const Request& request, const Script& script);

}  // namespace ktr::sim::lan
