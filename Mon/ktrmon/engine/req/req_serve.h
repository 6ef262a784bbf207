// The J printer's requests for character patterns and named resources,
// answered from the local resource service: a session with the service, the
// requested data pumped into output blocks, each block loaded into the
// printer with a LOAD, and the service's failures put to the operator.
//
// What this needs of the J printer conversation (the LOAD senders, the
// operator conversation, the job's recovery fields, the link) comes through
// ReqServeHost, which the J kind's reply machine gives it.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/req/req_session.h"
#include "platform/base/types.h"

namespace ktr::j::req {

inline constexpr DWORD kEvent410 = 0xC005019A;
inline constexpr DWORD kEvent420 = 0xC00501A4;
inline constexpr std::size_t kServeEventDataSize = 32;

// An operator message of a request the service could not answer.
struct ServeMessage {
  DWORD Number = 0;    // 6050, 6030, 6031, 6040
  std::string Detail;  // the detail text ("%x-%x" for 6031; empty: cleared)
  // 6040: the resource name (JIS8, zero-filled) for the 16-byte field at byte 8052.
  std::array<std::uint8_t, 16> ResourceName{};
  bool DownloadFailed = false;  // the word at byte 8068 set to 1
};

class ReqServeHost {
 public:
  virtual ~ReqServeHost() = default;
  // JSendLoadChunk (last false) or JSendLoadLast (last true) of `data` with
  // the position byte: 1 go on, 2 the reply machine returned 2, 0 stop, 3 re-open.
  virtual std::uint32_t SendLoad(std::uint32_t subKind, std::span<const std::uint8_t> data, std::uint8_t position,
                                 bool last) = 0;
  // The message with the restart page fields, put to the operator while
  // the printer is polled: 0 failed or stopped, else the decision is in RecoveryMode.
  virtual int ConversePoll(const ServeMessage& message) = 0;
  virtual DWORD& RecoveryMode() = 0;
  virtual bool SockError() = 0;
  virtual void AddErrFlags(DWORD flags) = 0;
  // The link cleanup (close and reconnect), run only while the release delay is in force.
  virtual void LinkCleanup() = 0;
  // The release delay is in force (PrtRelsDelayTime not 0, the watch state neither 0 nor 6).
  virtual bool ReleaseDelay() = 0;
  // The continuous-sending rule: it applies while the release delay is in
  // force and another queued job than this request's is the current one;
  // then it decides instead of the operator (JResendUpTo: 4 with
  // RecoveryMode 5, or 0).
  virtual bool ContinuousRuleApplies() = 0;
  virtual std::uint32_t ContinuousRuleResult() = 0;
  // Event 410 or 420 with its 32 bytes of data.
  virtual void Event(DWORD eventId, std::span<const std::uint8_t, kServeEventDataSize> data) = 0;
};

// The printer's request list as the reply decoding copied it: the item's
// length, its entry count and the item data (a 16-bit count, then the entries).
struct ServeRequest {
  std::uint16_t ItemLength = 0;
  std::uint16_t EntryCount = 0;
  std::span<std::uint8_t> Item;       // the copied item data (the count and the entries)
  std::span<std::uint8_t> OutBuf;     // the context's output buffer
  std::span<std::uint8_t> RowBuf;     // the context's 32,768-byte buffer (character patterns)
  std::uint32_t DeviceNo = 0;         // the port's job id
  bool LargeTransfer = false;         // JobState Flags 0x10000: 4,096-byte patterns output
};

// The 32 bytes of event 410 or 420: the tag, ErrClass, ErrStep, ErrCode (host order), zeros.
std::array<std::uint8_t, kServeEventDataSize> ServeEventData(const char (&tag)[5], const ReqSession& s);

// JServeCgRequest and JServeResourceRequest: 0 the job cannot go on; 4 the
// operator's decision is in RecoveryMode; else the last LOAD sender's result.
// The character-pattern session stays open for the job's next request; the
// resource session is opened and ended by each request, and ends an open
// character-pattern session first.
std::uint32_t ServeCgRequest(ReqSession& cg, const ServeRequest& request, ReqServeHost& host);
std::uint32_t ServeResourceRequest(ReqSession& resource, ReqSession& cg, const ServeRequest& request,
                                   ReqServeHost& host);

}  // namespace ktr::j::req
