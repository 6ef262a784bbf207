/*
 * Plays the printer's part in loads: it checks the status word of write requests, collects the
 * patterns and resources that loads bring, and asks for those a script names as lacking. SetLacks
 * fills the lists of lacking items, AppendAsk writes them into a reply, and TakeLoad strikes off
 * what arrives. The lists, the received data and the faults found persist between requests, so the
 * blocks of one load must be passed in order.
 */
#include "sim/j_side.h"

#include <algorithm>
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
  // Bits 16 to 29 stay in the comparison: 0x8000F331 leaves 0xF331 and passes, while 0x8001F331
  // does not.
  return block == 0xF331 || block == 0xF500 || block == 0xF100;
}

// Commands other than "WRT " pass unchecked; why may be null and is written only on refusal.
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

namespace {

constexpr std::uint32_t kLoadFirst = 0x80000000;
constexpr std::uint32_t kLoadLast = 0x40000000;
constexpr std::uint32_t kLoadMarkMask = 0x00C00000;
constexpr std::uint32_t kLoadRequested = 0x00800000;  // an answer to the printer's request (not the preload)
constexpr std::size_t kCgEntry = 6;
constexpr std::size_t kResourceHeads = 20 + 27;

// The size byte alone fixes how far TakePatterns steps to the next entry.
std::uint32_t PatternBytes(std::uint8_t size) { return size == 0x11 ? 128 : 72; }

std::string Fault(const char* what, std::size_t at) { return std::string(what) + " at byte " + std::to_string(at); }

std::string NameText(const std::array<std::uint8_t, 8>& ebcdic) {
  std::string out;
  for (std::uint8_t b : ebcdic) {
    char c = '?';
    if (b >= 0xC1 && b <= 0xC9) c = static_cast<char>('A' + (b - 0xC1));
    else if (b >= 0xD1 && b <= 0xD9) c = static_cast<char>('J' + (b - 0xD1));
    else if (b >= 0xE2 && b <= 0xE9) c = static_cast<char>('S' + (b - 0xE2));
    else if (b >= 0xF0 && b <= 0xF9) c = static_cast<char>('0' + (b - 0xF0));
    else if (b == 0x40) c = ' ';
    out += c;
  }
  // For an all-blank name the search gives npos, and adding 1 wraps to 0, so the whole text is
  // erased.
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

}  // namespace

// EBCDIC letters lie in three separate runs, hence the three ranges. "A1" becomes C1 F1 and six 40
// bytes; characters outside A-Z and 0-9 also stay 40, and a name is cut at eight.
std::array<std::uint8_t, 8> EbcdicName(const std::string& name) {
  std::array<std::uint8_t, 8> out;
  out.fill(0x40);
  for (std::size_t i = 0; i < name.size() && i < out.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'I') out[i] = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R') out[i] = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z') out[i] = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
    else if (c >= '0' && c <= '9') out[i] = static_cast<std::uint8_t>(0xF0 + (c - '0'));
  }
  return out;
}

void Holdings::SetLacks(const Script& script) {
  lackedPatterns_ = std::set<JPatternCode>(script.lacksPatterns.begin(), script.lacksPatterns.end());
  lackedResources_.clear();
  for (const std::string& name : script.lacksResources) lackedResources_.push_back(EbcdicName(name));
}

// True on the last block of a load that brought something lacking; brought_ carries that across
// the earlier blocks.
bool Holdings::TakeLoad(const Request& r) {
  if ((r.word1 & kLoadMarkMask) != kLoadRequested) return false;  // the preload's patterns: kept as LOADs only
  if (r.subCommand == "CGDT") TakePatterns(r);
  else if (r.subCommand == "OVRD") TakeResource(r);
  else return false;
  if (!(r.word1 & kLoadLast)) return false;
  const bool brought = brought_;
  brought_ = false;
  return brought;
}

// Entries must not span blocks. A fault ends the block, but the patterns already read from it are
// kept.
void Holdings::TakePatterns(const Request& r) {
  const std::span<const std::uint8_t> d = r.data;
  std::size_t at = 0;
  if (r.word1 & kLoadFirst) {
    if (d.size() < 2) {
      got_.faults.push_back(Fault("CGDT without its count", 0));
      return;
    }
    at = 2;
  }
  while (at < d.size()) {
    if (d.size() - at < kCgEntry || d[at] != 0xC0) {
      got_.faults.push_back(Fault("CGDT entry", at));
      return;
    }
    const JPatternCode code{d[at + 2], d[at + 3], static_cast<std::uint16_t>(d[at + 4] << 8 | d[at + 5])};
    const std::size_t n = PatternBytes(code.size);
    // The check above guarantees kCgEntry bytes remain, so this unsigned subtraction cannot wrap.
    if (d.size() - at - kCgEntry < n) {
      got_.faults.push_back(Fault("CGDT pattern cut short", at));
      return;
    }
    got_.patterns[code].assign(d.begin() + static_cast<std::ptrdiff_t>(at + kCgEntry),
                               d.begin() + static_cast<std::ptrdiff_t>(at + kCgEntry + n));
    if (lackedPatterns_.erase(code) != 0) brought_ = true;
    at += kCgEntry + n;
  }
}

// Collects a resource over its blocks and stores it when the last one arrives. A faulty first
// block clears inResource_, so its continuations are faults too.
void Holdings::TakeResource(const Request& r) {
  std::span<const std::uint8_t> d = r.data;
  if (r.word1 & kLoadFirst) {
    if (d.size() < 2 + kResourceHeads || d[2] != 0xC0) {
      got_.faults.push_back(Fault("OVRD without its heads", 0));
      inResource_ = false;
      return;
    }
    // The name follows the two leading bytes and four bytes of the head, at offsets 6 to 13.
    std::copy_n(d.begin() + 2 + 4, 8, resourceName_.begin());
    resourceData_.clear();
    inResource_ = true;
    d = d.subspan(2 + kResourceHeads);
  } else if (!inResource_) {
    got_.faults.push_back(Fault("OVRD continuing no resource", 0));
    return;
  }
  resourceData_.insert(resourceData_.end(), d.begin(), d.end());
  if (!(r.word1 & kLoadLast)) return;
  inResource_ = false;
  got_.resources[NameText(resourceName_)] = resourceData_;
  // Matched on the raw bytes, since NameText turns unmapped ones into '?' and could make different
  // names equal.
  const auto it = std::find(lackedResources_.begin(), lackedResources_.end(), resourceName_);
  if (it != lackedResources_.end()) {
    lackedResources_.erase(it);
    brought_ = true;
  }
}

// Patterns are asked for first, resources once no pattern is lacking. Asking strikes nothing off,
// so the same ask repeats until loads shorten the list; with both empty, asking_ goes off.
bool Holdings::AppendAsk(std::vector<std::uint8_t>& data, FlagWords& flags) {
  if (!asking_) return false;
  if (!lackedPatterns_.empty()) {
    AppendBE16(data, 0x1020);
    // The length covers the count and the entries but not itself: two patterns give 2 + 6 * 2 =
    // 14.
    AppendBE16(data, static_cast<std::uint16_t>(2 + kCgEntry * lackedPatterns_.size()));
    AppendBE16(data, static_cast<std::uint16_t>(lackedPatterns_.size()));
    for (const JPatternCode& c : lackedPatterns_)
      data.insert(data.end(), {0x00, 0x00, c.font, c.size, static_cast<std::uint8_t>(c.code >> 8),
                               static_cast<std::uint8_t>(c.code)});
    flags.flagInfo |= 0x20000000;
    flags.replyFlag1 |= 0x80;
    return true;
  }
  if (!lackedResources_.empty()) {
    AppendBE16(data, 0x1021);
    AppendBE16(data, static_cast<std::uint16_t>(2 + 8 * lackedResources_.size()));
    AppendBE16(data, static_cast<std::uint16_t>(lackedResources_.size()));
    for (const auto& name : lackedResources_) data.insert(data.end(), name.begin(), name.end());
    flags.flagInfo |= 0x20000000;
    flags.replyFlag1 |= 0x20;
    return true;
  }
  asking_ = false;
  return false;
}

}  // namespace ktr::sim::jside
