// The J printer's side of the printer command protocol, beside the GR
// printer's: what a J printer takes of a request and what its replies carry
// where they differ from the GR printer's.
//
// A J printer takes a "WRT " only with one of its status words (header word
// 20): 0xC000F310, 0xC000F330, 0xC000F340, 0xC000F332, 0xC000FC00, or
// 0x0000F331, 0x0000F500 and 0x0000F100 with the chain bits (0x80000000
// first, 0x40000000 last, both only, none middle); any other word is a
// request it refuses (the connection ends, "bad-request: status word ...").
// Its QURY reply carries item 0x0104 alone (no font list). With the script's
// "no-info" fault an ASGN reply comes without the printer-information block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_script.h"
#include "sim/sim_wire.h"

namespace ktr::sim::jside {

// Whether a J printer takes the request; `why` says what it refuses.
bool Accepts(const Request& request, std::string* why);

// True for the "WRT " status words of a J printer.
bool IsStatusWord(std::uint32_t word);

// The items of a J printer's QURY reply behind its status and counters.
void AppendQueryItems(std::vector<std::uint8_t>& data, const Script& script);

}  // namespace ktr::sim::jside
