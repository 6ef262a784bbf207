/*
 * Answers a printer's pattern and resource requests by pumping service data into an output buffer
 * and loading each filled buffer into the printer. Both entry points open the session, then loop:
 * the pump returns 1 for more to come, 0 for the last block and a negative value for a failure,
 * which goes to the continuous rule or the operator. The pumps and these loops share the
 * ReqSession, so its list and buffer fields must be set before the first pump call.
 */
#include "engine/req/req_serve.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/j_parse.h"

namespace ktr::j::req {

namespace {

constexpr DWORD kErrFlagStop = 0x1;

void Event(ReqServeHost& host, DWORD id, const char (&tag)[5], const ReqSession& s) {
  host.Event(id, ServeEventData(tag, s));
}

// What follows an operator message: the request tried again (true), or its
// result in `result`.
// `stopOnLinkLoss`: a lost printer link also stops the job.
bool Decide(ReqServeHost& host, int conversed, std::uint32_t& result, bool stopOnLinkLoss = false) {
  // Zero means the conversation itself failed. With a socket error the job keeps a decision (mode
  // 5, result 4); otherwise the link is cleaned up and the job stops with result 0.
  if (conversed == 0) {
    if (host.SockError()) {
      host.RecoveryMode() = 5;
      if (stopOnLinkLoss) host.AddErrFlags(kErrFlagStop);
      result = 4;
    } else {
      host.LinkCleanup();
      host.AddErrFlags(kErrFlagStop);
      result = 0;
    }
    return false;
  }
  DWORD& mode = host.RecoveryMode();
  // Mode 8 is stored back as 3, so later readers of RecoveryMode see 3 as well. Modes 1 and 3 try
  // again; 2 and 4 clean up the link and end with 4, as other values do without the cleanup.
  if (mode == 8) mode = 3;
  if (mode == 1 || mode == 3) return true;
  if (mode == 4 || mode == 2) host.LinkCleanup();
  result = 4;
  return false;
}

// ReqFail keeps the first failure it is given, so a retry needs these fields cleared or its own
// failure would go unrecorded.
void ClearErrors(ReqSession& s) {
  s.ErrClass = s.ErrStep = 0;
  s.ErrCode = 0;
}

// The end of a character-pattern request: its progress and error fields
// cleared and its buffers zero-filled; the session itself stays for the
// job's next request.
void ClearServed(ReqSession& s) {
  s.OutFull = s.CarryPending = s.ResourceActive = s.Downloading = 0;
  s.BlockLength = s.CarryLeft = s.OutLen = s.OutRoom = s.EntryIndex = 0;
  ClearErrors(s);
  s.CarryPtr = 0;
  if (s.RecvBuf) std::memset(s.RecvBuf.get(), 0, kRecvBufSize);
  if (s.SendBuf) std::memset(s.SendBuf.get(), 0, kSendBufSize);
}

// Opens a session, the service's failures put to the operator: true when
// open, else false with the result.
bool Open(ReqSession& s, DWORD eventId, ReqServeHost& host, std::uint32_t& result) {
  // A failed connect leaves ConnState at 0, so the next ReqConnect clears the error fields and
  // starts again from the lookup.
  while (ReqConnect(s) < 0) {
    Event(host, eventId, "RQOP", s);
    // Only a failure to reach the service is the operator's to decide.
    if (s.ErrClass < 10 || s.ErrClass > 19) {
      result = 0;
      return false;
    }
    if (host.ContinuousRuleApplies()) {
      result = host.ContinuousRuleResult();
      return false;
    }
    ServeMessage m;
    m.Number = 6050;
    if (!Decide(host, host.ConversePoll(m), result)) return false;
  }
  return true;
}

// Skips the leading count; an item no longer than `from` gives an empty span instead of running
// past its end.
std::span<std::uint8_t> Entries(const ServeRequest& r, std::size_t from) {
  return r.Item.size() > from ? r.Item.subspan(from) : std::span<std::uint8_t>();
}

}  // namespace

std::array<std::uint8_t, kServeEventDataSize> ServeEventData(const char (&tag)[5], const ReqSession& s) {
  std::array<std::uint8_t, kServeEventDataSize> d{};
  std::memcpy(d.data(), tag, 4);
  std::memcpy(d.data() + 4, &s.ErrClass, 2);
  std::memcpy(d.data() + 6, &s.ErrStep, 2);
  std::memcpy(d.data() + 8, &s.ErrCode, 4);
  return d;
}

std::uint32_t ServeCgRequest(ReqSession& s, const ServeRequest& r, ReqServeHost& host) {
  s.DeviceNo = r.DeviceNo;
  s.EntryCount = r.EntryCount;
  s.ListLength = r.ItemLength;
  s.OutCap = r.LargeTransfer ? 4096 : 1024;
  s.EntryList = Entries(r, 2);
  s.OutBuf = r.OutBuf;
  s.RowBuf = r.RowBuf;
  // 0x80 marks the first LOAD and 0x40 the last: three blocks go out with 0x80, 0x00 and 0x40, a
  // single one with 0xC0.
  std::uint8_t position = 0x80;
  std::uint32_t result = 0;
  if (!Open(s, kEvent410, host, result)) return result;
  for (;;) {
    const int pumped = ReqPumpCg(s);
    if (pumped == 1) {
      result = host.SendLoad(0, OutBytes(s), position, false);
      position = 0;
      if (result == 1) continue;
      break;
    }
    if (pumped == 0) {
      position |= 0x40;
      result = host.SendLoad(0, OutBytes(s), position, true);
      break;
    }
    if (host.ContinuousRuleApplies()) return host.ContinuousRuleResult();
    ServeMessage m;
    m.DownloadFailed = true;
    m.Number = 6030;
    Event(host, kEvent410, "RQCG", s);
    if (s.ErrClass == 2) {
      m.Number = 6031;
      char text[32];
      // The step is sign-extended, so a value with its top bit set prints eight digits: 0x88A1
      // gives ffff88a1.
      std::snprintf(text, sizeof text, "%x-%x", static_cast<int>(static_cast<std::int16_t>(s.ErrStep)), s.ErrCode);
      m.Detail = text;
    }
    if (!Decide(host, host.ConversePoll(m), result, true)) break;
    // The download is tried again.
    ClearErrors(s);
  }
  ClearServed(s);
  return result;
}

std::uint32_t ServeResourceRequest(ReqSession& s, ReqSession& cg, const ServeRequest& r, ReqServeHost& host) {
  s.DeviceNo = r.DeviceNo;
  s.EntryCount = r.EntryCount;
  s.ListLength = r.ItemLength;
  s.OutCap = 4480;
  s.OutBuf = r.OutBuf;
  // At most one connection to the service per port.
  if (cg.ConnState != 0) ReqEndSession(cg);
  std::uint32_t result = 0;
  if (!Open(s, kEvent420, host, result)) return result;
  // The connection to the service is ended before the result goes back; a failed end outranks the
  // carried result and returns 0.
  auto end = [&](std::uint32_t carried) -> std::uint32_t {
    if (!ReqEndSession(s)) {
      Event(host, kEvent420, "RQCL", s);
      return 0;
    }
    return carried;
  };
  result = 1;
  for (std::uint16_t i = 0; i < r.EntryCount; ++i) {
    // Each named resource is its own run of LOADs, so the position starts again at 0x80; result 1
    // on its last block leads to the next name.
    std::uint8_t position = 0x80;
    // A list too short for this name gives a smaller span, which ReqPumpResource refuses as a bad
    // list.
    s.EntryList = Entries(r, 2 + std::size_t{i} * kResourceNameSize).first(
        std::min(kResourceNameSize, Entries(r, 2 + std::size_t{i} * kResourceNameSize).size()));
    for (;;) {
      const int pumped = ReqPumpResource(s);
      if (pumped == 1) {
        result = host.SendLoad(1, OutBytes(s), position, false);
        position = 0;
        if (result == 1) continue;
        return end(result);
      }
      if (pumped == 0) {
        position |= 0x40;
        result = host.SendLoad(1, OutBytes(s), position, true);
        if (result == 1) break;
        return end(result);
      }
      ServeMessage m;
      if (!host.ReleaseDelay()) {
        m.DownloadFailed = true;
        m.Number = 6040;
      }
      Event(host, kEvent420, "RQOV", s);
      if (host.ContinuousRuleApplies()) {
        if (!ReqEndSession(s)) {
          Event(host, kEvent420, "RQCL", s);
          return 0;
        }
        return host.ContinuousRuleResult();
      }
      m.DownloadFailed = true;
      m.Number = 6040;
      for (std::size_t k = 0; k < s.EntryList.size() && k < kResourceNameSize; ++k)
        m.ResourceName[k] = ktr::j::EbcdicToJisZero(s.EntryList[k]);
      const int conversed = host.ConversePoll(m);
      if (conversed == 0) {
        ReqEndSession(s);
        Decide(host, 0, result);
        return result;
      }
      if (Decide(host, conversed, result)) {
        ClearErrors(s);  // the same entry is tried again
        continue;
      }
      return end(result);
    }
  }
  return end(result);
}

}  // namespace ktr::j::req
