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
//
// A J printer asks for what it lacks (the script's "lacks-pattern" and
// "lacks-resource", asked for on an "ask"): a reply that asks carries flag
// word 1 bit 0x20000000 with flag word 2 bit 0x80 and item 0x1020 (a 16-bit
// count, then 6-byte entries: flags 0, 0, font code, size code, the 2-byte
// code), or bit 0x20 and item 0x1021 (a count, then 8-byte EBCDIC names). It
// takes the LOADs that answer: LOAD "CGDT" with control word 0x00800000, the
// first LOAD of a list beginning with the list's count, then whole entries
// (the 6-byte entry with 0xC0 in its first byte, then its pattern: 128 bytes
// for size 0x11, 72 for 0x01 and 0x00); LOAD "OVRD" of one resource, its
// first LOAD beginning with the count, a 20-byte head naming the resource at
// bytes 4-11 and a 27-byte head, the resource's bytes following over the
// LOADs up to the one with the last bit. What it receives is kept, byte for
// byte, for the tests to read (Received).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <set>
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

// What a J printer received in answer to its requests.
struct Received {
  std::map<JPatternCode, std::vector<std::uint8_t>> patterns;  // the latest pattern of each code
  std::map<std::string, std::vector<std::uint8_t>> resources;  // by name (blanks behind it left out)
  std::vector<std::string> faults;  // LOADs it could not read, as "<what> at byte <n>"
};

// A resource name as the printer sends it: EBCDIC capital letters and
// digits, blank-padded to eight bytes.
std::array<std::uint8_t, 8> EbcdicName(const std::string& name);

// What a J printer lacks and what it has received.
class Holdings {
 public:
  // The lacks of the script; what was received stays.
  void SetLacks(const Script& script);
  // An "ask": the printer asks from now on while it lacks anything.
  void StartAsking() { asking_ = true; }
  // Takes a LOAD: true when it completed an item (its last bit) that brought
  // something the printer lacked.
  bool TakeLoad(const Request& request);
  // When asking and lacking anything: appends the request item (patterns
  // first) and its flag bits, and answers true. A printer that lacks
  // nothing more stops asking.
  bool AppendAsk(std::vector<std::uint8_t>& data, FlagWords& flags);
  const Received& Got() const { return got_; }

 private:
  void TakePatterns(const Request& request);
  void TakeResource(const Request& request);

  std::set<JPatternCode> lackedPatterns_;
  std::vector<std::array<std::uint8_t, 8>> lackedResources_;  // in the script's order
  bool asking_ = false;
  bool brought_ = false;  // the item under way brought something lacked
  bool inResource_ = false;
  std::array<std::uint8_t, 8> resourceName_{};
  std::vector<std::uint8_t> resourceData_;
  Received got_;
};

}  // namespace ktr::sim::jside
