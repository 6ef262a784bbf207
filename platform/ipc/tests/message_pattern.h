// The messages a test writer process sends: "<tag>:<index>:" followed by a
// fill that depends on both, in sizes from 1 byte to the mailslot limit, so
// a reader can tell a whole message from a cut or mixed one.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/ipc/mailslot.h"

namespace ktr::testing {

inline size_t PatternSize(int index) {
  static constexpr size_t kSizes[] = {16, 12 * 1024, 1, kMailslotMessageLimit, 3001, 17, 40000, 200};
  return kSizes[static_cast<size_t>(index) % (sizeof kSizes / sizeof kSizes[0])];
}

inline std::vector<std::byte> PatternMessage(const std::string& tag, int index) {
  std::string head = tag + ":" + std::to_string(index) + ":";
  std::vector<std::byte> out(std::max(PatternSize(index), head.size()));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = i < head.size() ? static_cast<std::byte>(head[i])
                             : static_cast<std::byte>((i * 31 + static_cast<size_t>(index) * 7 + tag.size()) & 0xFF);
  return out;
}

}  // namespace ktr::testing
