// The SNDM payload that carries one operator message from a sender to the
// message service: the routing part (whom to deliver it to) and the message
// record (what to show). Little-endian; every length is checked before use.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ktr::msg {

inline constexpr BYTE kSndmFlagAlways = 0x01;
inline constexpr BYTE kSndmFlagNames = 0x02;        // destinations are names
inline constexpr BYTE kSndmFlagReplyGiven = 0x04;   // a receiving host or a reply destination is given
inline constexpr WORD kSndmNameItem = 16;
inline constexpr std::size_t kSndmRoutingHead = 12;
inline constexpr std::size_t kMaxSndmOwner = 56;

struct SndmDestination {
  DWORD address = 0;      // IPv4 in host byte order (destinations as addresses)
  std::u16string name;    // destinations as names
};

struct SndmRouting {
  DWORD slotWord = 0;     // the slot number before any SNDM reply
  BYTE several = 0;       // 1 when several destinations are listed
  BYTE flags = kSndmFlagAlways;
  std::vector<SndmDestination> destinations;
  BYTE replyDestination = 0;  // relative to the first destination; 0 none
  DWORD receivingHost = 0;    // from an earlier SNDM reply
  std::string owner;          // ANSI, at most 56 characters
};

struct SndmRequest {
  SndmRouting routing;
  std::vector<BYTE> record;  // the message record: data head, main item, page block ...
};

// None when a length runs past the payload or the routing part, or the
// routing part is shorter than its fields.
std::optional<SndmRequest> DecodeSndmPayload(std::span<const BYTE> payload);
// The payload as the senders build it (owner cut to 56 characters).
std::vector<BYTE> EncodeSndmPayload(const SndmRequest& request);

}  // namespace ktr::msg
