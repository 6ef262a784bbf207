// What a J printer is to receive of a host print data stream: the blocks the
// parser makes of it as the monitor parses a job from its first page, those
// it sends (tests, ktrjgen).
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/j_parse.h"

namespace ktr::j::test {

// The blocks sent, in order; empty when the stream does not parse.
inline std::vector<ParsedBlock> SentBlocks(std::span<const std::uint8_t> stream) {
  JParseState s;
  auto buffers = std::make_unique<JParseBuffers>();
  ResetParseState(s, *buffers);
  s.RestartPage = 1;  // a job's first page
  std::vector<ParsedBlock> blocks, sent;
  if (!ParseToBlocks(s, stream, kSliceSize, blocks)) return {};
  for (auto& b : blocks)
    if (b.SendFlag == 1) sent.push_back(std::move(b));
  return sent;
}

// Their bytes one after the other: the data of the job's "WRT " requests.
inline std::string SentBytes(std::span<const std::uint8_t> stream) {
  std::string out;
  for (const auto& b : SentBlocks(stream)) out.append(b.Bytes.begin(), b.Bytes.end());
  return out;
}

}  // namespace ktr::j::test
