#include "sim/j_side.h"

#include <cstdio>

namespace ktr::sim::jside {

bool IsStatusWord(std::uint32_t word) {
  switch (word) {
    case 0xC000F310:
    case 0xC000F330:
    case 0xC000F340:
    case 0xC000F332:
    case 0xC000FC00:
      return true;
    default:
      break;
  }
  // The chained kinds: the low half names the block, the top two bits its place.
  const std::uint32_t block = word & 0x3FFFFFFF;
  return block == 0xF331 || block == 0xF500 || block == 0xF100;
}

bool Accepts(const Request& request, std::string* why) {
  if (request.command == "WRT " && !IsStatusWord(request.word1)) {
    char text[48];
    std::snprintf(text, sizeof text, "status word %08x", request.word1);
    if (why) *why = text;
    return false;
  }
  return true;
}

void AppendQueryItems(std::vector<std::uint8_t>& data, const Script& script) {
  AppendValuesItem(data, 0x0104, {script.item0104});
}

}  // namespace ktr::sim::jside
