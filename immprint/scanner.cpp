// The record stream scanner: the caller's records cut into WRT payloads
// (each with a record code and a position) and control actions, with what
// a call could not complete held for the next call.
#include <algorithm>
#include <cstring>

#include "immprint/session.h"
#include "platform/base/byte_order.h"

namespace ktr::imm {
namespace {

// These codes run in the order of kKeywords, because MatchKeyword adds the keyword's index to the
// first one: TERM at index 3 gives 103. Change both lists together.
constexpr int kCancelRetry = 100, kPageRetry = 101, kLineRetry = 102, kTerm = 103, kImmediateTerm = 104,
              kQuery = 105;
constexpr std::string_view kKeywords[] = {"CANCEL RETRY", "PAGE RETRY", "LINE RETRY", "TERM", "IMMEDIATE TERM",
                                          "QUERY"};

// Progress runs the scanner on, Wait asks for more input, Ready has a payload or a control to hand
// over, and Error has filled st.Error.
enum class Step { Progress, Wait, Ready, Error };

Step ScanError(ImmScanState& st, std::uint32_t cls, std::uint32_t detail, std::uint32_t v1, std::uint32_t v2,
               std::uint32_t v3, std::uint32_t location) {
  st.Error = {cls, detail, v1, v2, v3, location};
  return Step::Error;
}

// A record whose length cannot hold its own header, or a body that cannot
// hold its sub-record header.
Step ShortRecord(ImmScanState& st, std::uint32_t length) { return ScanError(st, 2, 85, length, 0, 0, 56); }

// Bodies of these types start with a sub-record header. StartRecord waits until such a record is
// in the buffer completely, so DataStep can take its data without looking at how much has arrived.
bool HeldWhole(std::uint8_t type) {
  switch (type) {
    case 0x00:
    case 0x02:
    case 0x10:
    case 0x12:
    case 0x20:
    case 0x22:
    case 0xFF: return true;
    default: return false;
  }
}

// Compares the body with each keyword as if the keyword were padded with zeros, and the first
// match wins. A zero that meets the keyword's end stops the comparison, so whatever follows it is
// ignored: TERM, a zero and other bytes still give 103. The result 0 means no keyword.
int MatchKeyword(std::span<const std::uint8_t> body) {
  if (body.size() > 16) return 0;
  for (std::size_t k = 0; k < std::size(kKeywords); ++k) {
    const std::string_view kw = kKeywords[k];
    bool same = true;
    for (std::size_t i = 0; i < body.size(); ++i) {
      const std::uint8_t c = i < kw.size() ? static_cast<std::uint8_t>(kw[i]) : 0;
      if (body[i] != c) {
        same = false;
        break;
      }
      if (c == 0) break;
    }
    if (same) return kCancelRetry + static_cast<int>(k);
  }
  return 0;
}

// Makes no bounds check; callers limit the bytes to the space they worked out beforehand.
void Put(ImmScanState& st, std::span<const std::uint8_t> bytes) {
  std::memcpy(st.Payload.data() + st.PayloadLength, bytes.data(), bytes.size());
  st.PayloadLength += bytes.size();
}

// Ends the payload: code, sub-code and position (and a frame header's fields).
void EndPayload(ImmScanState& st, std::uint8_t code, std::uint8_t subCode, std::uint8_t framing) {
  st.Code = code;
  st.SubCode = subCode;
  switch (code) {
    case 0xF1:
    case 0xF5:
    case 0x80:
    case 0x81:
      // Framing 0x00, 0x10 and 0x20 state the position themselves. With 0x30 it follows from
      // whether a record was completed since the last handover and whether an earlier part is
      // pending. A type 0x30 body of 10,000 bytes with limit 4480 goes out as 4480 at position 1,
      // 4480 at position 2 and 1040 at position 3.
      switch (framing) {
        case 0x00: st.Position = 2; break;
        case 0x10: st.Position = 3; break;
        case 0x20: st.Position = 1; break;
        default:
          if (st.Completed > 0)
            st.Position = st.Pending != 0 ? 3 : 4;
          else
            st.Position = st.Pending != 0 ? 2 : 1;
          break;
      }
      break;
    case 0x32: st.Position = 4; break;
    default: {
      static constexpr std::uint8_t kBits[] = {0x00, 0x40, 0x80, 0xC0};
      static constexpr int kPositions[] = {2, 3, 1, 4};
      // Framing holds no bits but 0x30, so the index stays within 0 to 3 and picks matching
      // entries: framing 0x20 gives bit 0x80 and position 1.
      const std::size_t i = framing >> 4;
      if (st.HasFrame) {
        std::uint8_t* f = st.Payload.data() + 2;
        // The length counts itself and all that follows, but not the payload's first two bytes: a
        // payload of 108 bytes gets 106.
        bytes::PutBe16(f, static_cast<std::uint16_t>(6 + (st.PayloadLength - 8)));
        f[2] = 0xEF;
        f[3] = st.FrameValue;
        f[4] = 0;
        f[5] = kBits[i];
      }
      st.Position = kPositions[i];
      break;
    }
  }
  // Remembered across the handover so that the next payload continues this one; ImmScanData clears
  // it after position 3 or 4.
  if (st.Position == 1 || st.Position == 2) st.Pending = st.Position;
}

// Also completes a record with no data left, since n may be 0 when BodyConsumed already equals
// BodyLength.
void RecordTaken(ImmScanState& st, std::size_t n) {
  st.ReadOffset += n;
  st.BodyConsumed += static_cast<std::uint32_t>(n);
  if (st.BodyConsumed >= st.BodyLength) {
    ++st.Completed;
    st.Phase = ScanPhase::Boundary;
  }
}

// One step of the data of the current (ordinary) record.
Step DataStep(ImmScanState& st) {
  const std::uint8_t type = st.Header[1];
  const std::size_t avail = st.Held - st.ReadOffset;
  const std::size_t rest = st.BodyLength - st.BodyConsumed;
  const std::uint8_t* p = st.Data.data() + st.ReadOffset;
  // A payload opened by an earlier record, or a record going on from an earlier payload, gets no
  // new prefix.
  const bool fresh = st.PayloadLength == 0 && st.Pending == 0;
  const std::size_t limit = st.PayloadLimit;
  // Writes the prefix when a payload starts and returns the room left for data. A start always
  // sets 8 bytes aside, even for a two-byte prefix, so a limit of 4480 leaves 4472. The result is
  // 0 where the subtraction would wrap.
  auto spaceAfterStart = [&](std::initializer_list<std::uint8_t> prefix, bool start) {
    if (start) {
      const std::size_t before = st.PayloadLength;
      for (std::uint8_t b : prefix) st.Payload[st.PayloadLength++] = b;
      return limit > before + 8 ? limit - before - 8 : 0;
    }
    return limit > st.PayloadLength ? limit - st.PayloadLength : 0;
  };

  if (type == 0x30 || type == 0x40 || type == 0x50 || type == 0x52) {
    // Body copy: taken as it arrives.
    std::size_t space = limit > st.PayloadLength ? limit - st.PayloadLength : 0;
    std::size_t take = 0;
    // Type 0x30 waits until it can fill the payload to the limit or finish the record. The other
    // types send what has arrived, bounded by kMaxWrtPayload instead of the session's limit.
    if (type == 0x30) {
      take = std::min(rest, space);
      if (avail < take) return Step::Wait;
    } else {
      take = std::min({avail, rest, kMaxWrtPayload - st.PayloadLength});
      if (take == 0 && rest > 0) return Step::Wait;
    }
    // An empty body passes this test and yields an empty payload, which completes the record.
    if (take == 0 && rest > 0) return Step::Wait;
    Put(st, std::span(p, take));
    RecordTaken(st, take);
    const std::uint8_t sub = type == 0x30 ? 'b' : type == 0x40 ? 'c' : 0x82;
    EndPayload(st, 0xF1, sub, 0x30);
    return Step::Ready;
  }

  if (type == 0x20 || type == 0x22) {
    const std::size_t space = spaceAfterStart({0xF1, 0x00}, fresh);
    // The code is kept because later parts of the record carry no prefix to read it from.
    if (fresh) st.OpenCode = 0xF1;
    const std::size_t take = std::min(rest, space);
    Put(st, std::span(p, take));
    RecordTaken(st, take);
    EndPayload(st, st.PayloadLength != 0 && fresh ? st.Payload[0] : st.OpenCode, 'a', 0x30);
    return Step::Ready;
  }

  switch (st.SubClass) {
    case 1: {
      const std::size_t space = spaceAfterStart({0xF1, 0x00}, fresh);
      if (fresh) st.OpenCode = 0xF1;
      const std::size_t take = std::min(rest, space);
      Put(st, std::span(p, take));
      RecordTaken(st, take);
      std::uint8_t code = st.OpenCode;
      // Types 0x10 and 0x12 replace the opening code, F1 by 0x80 and F5 by 0x81. ImmWriteData
      // follows the last payload of either with a TermNow.
      if (type == 0x10 || type == 0x12) code = st.OpenCode == 0xF5 ? 0x81 : 0x80;
      EndPayload(st, code, 0, st.Framing);
      return Step::Ready;
    }
    case 11:
      // Opens an F5 payload that the next record fills. When that is a class 1 record of type
      // 0x10, it finds OpenCode F5 and ends the payload as 0x81.
      if (fresh && (st.SubByte5 & 0x10)) {
        spaceAfterStart({0xF5, 0x00}, true);
        st.OpenCode = 0xF5;
      }
      // Its data are not sent; the payload stays open for the next record.
      RecordTaken(st, rest);
      return Step::Progress;
    default: {  // 25
      std::uint8_t value = 0;
      // The value serves twice: as the payload's code and as the mark in its frame header.
      // Selector 0x40 keeps 0 here and is sent under code 0x32.
      switch (st.Selector) {
        case 0x31: value = 0x31; break;
        case 0xA1: value = 0x10; break;
        case 0xB1: value = 0x40; break;
        case 0x30: value = 0x30; break;
        default: value = 0; break;  // 0x40: no frame header
      }
      // Every framed payload starts with its own frame header, so that the
      // header written at its end never lands on data.
      const bool start = st.PayloadLength == 0;
      std::size_t space = 0;
      if (value != 0) {
        space = spaceAfterStart({0xF3, 0x00, 0, 0, 0, 0, 0, 0}, start);
        if (start) {
          st.HasFrame = true;
          st.FrameValue = value;
        }
      } else {
        space = spaceAfterStart({0xF3, 0x00}, start);
      }
      // Selector 0x30 data are never split. With a limit of 4480, a new payload takes 4472 bytes
      // and refuses 4473.
      if (st.Selector == 0x30 && rest > space) return ScanError(st, 2, 96, static_cast<std::uint32_t>(rest), 0, 0, 53);
      const std::size_t take = std::min(rest, space);
      Put(st, std::span(p, take));
      RecordTaken(st, take);
      if (value == 0)
        EndPayload(st, 0x32, 0, 0x30);
      else
        EndPayload(st, value, 0, st.Selector == 0x30 ? 0x30 : st.Framing);
      return Step::Ready;
    }
  }
}

// Examines the four-byte header at the read offset: flag, type and a big-endian length. On Wait
// nothing has been consumed, so the same record is examined again once more bytes are there.
Step StartRecord(ImmScanState& st) {
  const std::size_t avail = st.Held - st.ReadOffset;
  if (avail < 4) return Step::Wait;
  const std::uint8_t* p = st.Data.data() + st.ReadOffset;
  const std::uint8_t flag = p[0], type = p[1];
  const std::uint16_t length = bytes::GetBe16(p + 2);
  // Only a stream's very first record must carry 0xF0. ImmResetScanner goes to Boundary, so after
  // a reset an ordinary record may come first.
  if (st.Phase == ScanPhase::StreamStart && flag != 0xF0) return ScanError(st, 1, 2, flag, 0, 0, 2);
  if (flag != 0x00 && flag != 0xF0 && flag != 0xF1) return ScanError(st, 1, 81, flag, 0, 0, 52);
  if (length < 2) return ShortRecord(st, length);
  std::memcpy(st.Header.data(), p, 4);
  // The length counts its own two bytes: a length of 10 means a body of 8 and a record of 12
  // bytes.
  st.BodyLength = length - 2u;
  st.BodyConsumed = 0;
  if (flag != 0x00) {
    // Skipped as it arrives; it need not be held whole.
    st.ReadOffset += 4;
    st.Phase = ScanPhase::InRecord;
    return Step::Progress;
  }
  const std::uint32_t body = st.BodyLength;
  if (type == 0x01) {
    if (body > 16) {
      // Waits for the first three body bytes only, because the error reports them.
      if (avail < 4 + std::min<std::size_t>(3, body)) return Step::Wait;
      return ScanError(st, 1, 86, p[4], p[5], p[6], 54);
    }
    if (avail < 4 + body) return Step::Wait;
    const int code = MatchKeyword(std::span(p + 4, body));
    if (code == 0)
      return ScanError(st, 1, 86, body > 0 ? p[4] : 0, body > 1 ? p[5] : 0, body > 2 ? p[6] : 0, 54);
    st.ReadOffset += 4 + body;
    ++st.Completed;
    st.Control = code;
    st.Phase = ScanPhase::Boundary;
    return Step::Ready;
  }
  if (HeldWhole(type)) {
    // A record the data buffer can never hold whole is refused rather than waited for.
    if (4 + std::size_t{body} > st.Capacity) return ScanError(st, 2, 97, body, 0, 0, 59);
    if (avail < 4 + body) return Step::Wait;
    if (body < 4) return ShortRecord(st, length);
    const std::uint8_t* b = p + 4;
    // Class, framing, selector and byte 5 come from the sub-record header. The last two read as 0
    // when the body ends before them, and the SubLength check further down refuses bodies too
    // short for their class.
    st.SubClass = b[1] & 0x1F;
    st.Framing = b[2] & 0x30;
    st.Selector = body > 4 ? b[4] : 0;
    st.SubByte5 = body > 5 ? b[5] : 0;
    switch (st.SubClass) {
      case 1: st.SubLength = 4; break;
      case 11: st.SubLength = 6; break;
      case 25:
        // A body under 6 bytes counts as short rather than as having an unknown selector, since a
        // missing selector byte reads as 0.
        if (st.Selector != 0x30 && st.Selector != 0x31 && st.Selector != 0x40 && st.Selector != 0xA1 &&
            st.Selector != 0xB1)
          return body < 6 ? ShortRecord(st, length) : ScanError(st, 2, 84, st.Selector, 0, 0, 57);
        // For the framed selectors, framing 0x20 and 0x30 lengthen the header by one byte.
        st.SubLength = st.Selector != 0x40 && (st.Framing == 0x20 || st.Framing == 0x30) ? 7 : 6;
        break;
      default: return ScanError(st, 2, 84, st.SubClass, 0, 0, 55);
    }
    if (body < st.SubLength) return ShortRecord(st, length);
    st.ReadOffset += 4 + st.SubLength;
    // The header counts as consumed body, so the end test can use BodyLength unchanged: a body of
    // 106 with a 6-byte header leaves 100 bytes of data.
    st.BodyConsumed = st.SubLength;
    st.Phase = ScanPhase::InRecord;
    return Step::Progress;
  }
  // These bodies are read in parts by DataStep and may be larger than the data buffer.
  if (type == 0x30 || type == 0x40 || type == 0x50 || type == 0x52) {
    st.ReadOffset += 4;
    st.Phase = ScanPhase::InRecord;
    return Step::Progress;
  }
  return ScanError(st, 1, 81, 0, 0, 0, 51);
}

Step ScanRecords(ImmScanState& st) {
  for (;;) {
    Step r = Step::Progress;
    switch (st.Phase) {
      case ScanPhase::End:
        // Nothing may follow the end record.
        if (st.Held == st.ReadOffset) return Step::Wait;
        return ScanError(st, 255, 80, 4, 0, 0, 50);
      case ScanPhase::StreamStart:
      case ScanPhase::Boundary: r = StartRecord(st); break;
      case ScanPhase::InRecord:
        if (st.Header[0] != 0x00) {
          const std::size_t take = std::min<std::size_t>(st.Held - st.ReadOffset, st.BodyLength - st.BodyConsumed);
          st.ReadOffset += take;
          st.BodyConsumed += static_cast<std::uint32_t>(take);
          // ImmScanData then drops the skipped bytes and refills the buffer, so a skipped record
          // may be longer than the buffer.
          if (st.BodyConsumed < st.BodyLength) return Step::Wait;
          st.Phase = st.Header[0] == 0xF1 ? ScanPhase::End : ScanPhase::Boundary;
        } else {
          r = DataStep(st);
        }
        break;
    }
    if (r != Step::Progress) return r;
  }
}

}  // namespace

// Runs the scanner over the chunk until it has something to send. False means st.Error is filled.
// True with Ready set means a payload or control must be used before the next call; true without
// Ready means the chunk is used up and an unfinished record stays held.
bool ImmScanData(ImmScanState& st) {
  for (;;) {
    // The last result is cleared here rather than on return, because the caller still reads the
    // payload, code and position in between.
    if (st.HandedOver) {
      st.PayloadLength = 0;
      st.Ready = false;
      st.Code = st.SubCode = 0;
      st.Completed = 0;
      st.Control = 0;
      st.HasFrame = false;
      if (st.Position == 3 || st.Position == 4) st.Pending = 0;
      st.Position = 0;
      st.HandedOver = false;
    }
    // Moving the unread bytes to the front makes room for the chunk; the ranges can overlap, hence
    // memmove.
    if (st.ReadOffset > 0) {
      std::memmove(st.Data.data(), st.Data.data() + st.ReadOffset, st.Held - st.ReadOffset);
      st.Held -= st.ReadOffset;
      st.ReadOffset = 0;
    }
    const std::size_t n = std::min(st.Capacity - st.Held, st.ChunkLeft);
    if (n > 0) std::memcpy(st.Data.data() + st.Held, st.Chunk, n);
    st.Held += n;
    st.Chunk += n;
    st.ChunkLeft -= n;
    st.Consumed += static_cast<std::int64_t>(n);
    const Step r = ScanRecords(st);
    if (r == Step::Error) return false;
    if (r == Step::Ready) {
      st.Ready = true;
      st.HandedOver = true;
      return true;
    }
    if (st.ChunkLeft == 0) return true;
    if (n == 0 && r == Step::Wait && st.Held - st.ReadOffset >= st.Capacity) {
      // Cannot happen: every record that waits to be held whole fits the buffer.
      return ScanError(st, 2, 97, static_cast<std::uint32_t>(st.Held), 0, 0, 59) != Step::Error;
    }
  }
}

// Drops the held bytes and any unfinished record or payload, and takes the payload limit anew from
// the session. The buffers themselves stay allocated.
void ImmResetScanner(ImmSession& s) {
  ImmScanState& st = s.Scan;
  st.Chunk = nullptr;
  st.ChunkLeft = 0;
  st.PayloadLength = 0;
  st.PayloadLimit = PayloadLimitOf(s);
  st.Capacity = kDataCapacity;
  st.Held = st.ReadOffset = 0;
  st.Phase = ScanPhase::Boundary;
  st.Header = {};
  st.BodyLength = st.BodyConsumed = st.SubLength = 0;
  st.SubClass = st.Framing = st.Selector = st.SubByte5 = 0;
  st.Completed = 0;
  st.Code = st.SubCode = st.OpenCode = 0;
  st.Position = st.Pending = 0;
  st.Ready = st.HandedOver = false;
  st.Control = 0;
  st.FrameValue = 0;
  st.HasFrame = false;
  st.Consumed = 0;
  st.Error = {};
}

namespace {

// 1 done, 2 done and ImmWritePort returns at once, 0 failed.
int Act(ImmSession& s, int control) {
  switch (control) {
    case kCancelRetry:
      // On a broken connection nothing is changed, and ImmWriteData keeps the scanner's state for
      // this one failure.
      if (s.Broken()) return 0;
      s.Set(Flag::Cancelled);
      // While Failed is set ImmWriteData refuses payloads, so each of the three retries clears it
      // first.
      s.Clear(Flag::Failed);
      if (s.Has(Flag::Waiting)) {
        // The waiting thread closes its connection and opens the new one.
        ImmWakeWaiter(s);
        return 2;
      }
      if (!ImmReconnect(s)) return 0;
      // DocOpen is set before OPEN is sent, OpenDone only after it succeeded.
      s.ConnState.fetch_or(Conn::DocOpen);
      if (!ImmSendCommand(s, OPEN, 0)) return 0;
      s.Set(Flag::OpenDone);
      return ImmSendCommand(s, ICTL, Ictl::Term) ? 1 : 0;
    case kPageRetry:
      s.Clear(Flag::Failed);
      return ImmRestartSession(s) ? 1 : 0;
    case kLineRetry:
      s.Clear(Flag::Failed);
      return ImmWaitLoop(s, 0) ? 1 : 0;
    case kTerm: return ImmSendCommand(s, ICTL, Ictl::Term) ? 1 : 0;
    case kImmediateTerm: return ImmSendCommand(s, ICTL, Ictl::TermNow) ? 1 : 0;
    case kQuery: return ImmSendCommand(s, ICTL, Ictl::Qury) ? 1 : 0;
    default: return 0;
  }
}

}  // namespace

// Feeds the data to the scanner in pieces of at most kChunk bytes and sends each finished payload
// as a WRT. Records may span calls, as the scanner keeps its state in the session.
bool ImmWriteData(ImmSession& s, std::span<const std::uint8_t> data, DWORD* taken) {
  ImmScanState& st = s.Scan;
  std::size_t appended = 0;
  auto consumed = [&]() -> DWORD {
    const std::size_t unscanned = st.Held - st.ReadOffset;
    // Bytes of this call that the scanner has passed: 1000 appended with 300 unscanned gives 700.
    // If more is unscanned than was appended, the rest came from earlier calls and the count is 0.
    return appended > unscanned ? static_cast<DWORD>(appended - unscanned) : 0;
  };
  auto fail = [&](bool reset = true) {
    *taken = consumed();
    // Must follow the count, which reads Held and ReadOffset before the reset zeroes them.
    if (reset) ImmResetScanner(s);
    return false;
  };
  // Take clears the flag, so a cancellation is reported once. Scanning still goes on, which lets a
  // retry record in this data clear Failed again.
  if (s.Take(Flag::Cancelled)) {
    ImmSetError(s, 1, 16);
    s.Set(Flag::Failed);
  }
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    st.Chunk = data.data() + off;
    st.ChunkLeft = std::min(kChunk, data.size() - off);
    // One chunk can hold several payloads and controls, so the scanner is called until it has
    // nothing ready.
    for (;;) {
      const std::size_t before = st.ChunkLeft;
      const bool ok = ImmScanData(st);
      appended += before - st.ChunkLeft;
      if (!ok) {
        std::array<std::uint8_t, 24> record{};
        // The event data are the six error words in little-endian order, 24 bytes.
        for (std::size_t i = 0; i < 6; ++i) bytes::PutLe32(record.data() + 4 * i, st.Error[i]);
        ImmReportEvent(s, kEvent1002, record);
        ImmSetError(s, 6, 1);
        s.Set(Flag::Failed);
        return fail();
      }
      if (!st.Ready) {
        if (s.Has(Flag::Failed)) return fail();
        break;
      }
      // Controls come before the Failed test; otherwise a retry could never lift the failure.
      if (st.Control != 0) {
        const int control = st.Control;
        // Read before Act runs, which may reconnect.
        const bool brokenCancel = control == kCancelRetry && s.Broken();
        const int r = Act(s, control);
        if (r == 0) return fail(!brokenCancel);
        if (r == 2) return true;
        if (st.ChunkLeft == 0) break;
        continue;
      }
      if (s.Has(Flag::Failed)) return fail();
      const WrtWords w = ImmWrtWords(st.Code, st.SubCode, st.Position);
      // A view of the scanner's own buffer, so it must be sent before the next ImmScanData call
      // reuses that memory.
      s.Tr.OutData = std::span(st.Payload.data(), st.PayloadLength);
      s.Tr.OutFlags = w.Flags;
      s.Tr.OutWord = w.Status;
      if (!ImmSendCommand(s, WRT, 0)) return fail();
      if ((st.Code == 0x80 || st.Code == 0x81) && (st.Position == 3 || st.Position == 4) &&
          !ImmSendCommand(s, ICTL, Ictl::TermNow))
        return fail();
    }
  }
  *taken = static_cast<DWORD>(data.size());
  // All input counts as taken, even if the scanner still holds the start of a record for the next
  // call.
  return true;
}

}  // namespace ktr::imm
