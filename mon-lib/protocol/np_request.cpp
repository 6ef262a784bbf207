/*
 * Lays printer requests into a caller's buffer and fills them from a port's state.
 * PrtComposeRequest picks the request type, copies the shared fields into that type's parameter
 * record and calls its builder. A builder opens a cursor limited to 64 + DataLength bytes, writes
 * the fields in offset order, and ends in Finish, which zero-fills the remainder and stores the
 * length. Since the cursor moves forward field by field, the order of the Put calls is the wire
 * layout. Builders return 0 for success, while the composer returns 1.
 */
#include <algorithm>
#include <cstdio>

#include "mon-lib/protocol/np_request.h"
#include "platform/base/codepage.h"

namespace ktr::protocol {
namespace {

// The sum is taken in 64 bits so that a huge DataLength cannot wrap to a small record: 0xFFFFFFF0
// + 64 gives 0x100000030 here, but would be 48 in 32 bits.
std::uint64_t Declared(std::uint32_t dataLength) { return std::uint64_t{NP_HEADER_SIZE} + dataLength; }

// The 64-byte header in offset order. `uniqueId` fills bytes 44-59 (ASGN); zero otherwise.
int PutHeader(NP_CURSOR& c, std::string_view command, std::string_view subCommand, const NP_REQUEST_PARAM& p,
              std::uint32_t word1, const NP_UNIQUEID* uniqueId) {
  // r keeps the first non-zero result, and the || chain stops there, so later fields are not
  // written after a failure. The other builders use the same pattern.
  int r = 0;
  // Offsets: total length 0, Extension 4, command 8, sub-command 12, FlagInfo 16, word1 20, zeros
  // 24 to 31, LogicalPrinter 32, RequestId 36 to 43.
  if ((r = c.PutU32(static_cast<std::uint32_t>(Declared(p.DataLength)))) || (r = c.PutU32(p.Extension)) ||
      (r = c.PutText(command, 4)) || (r = c.PutText(subCommand, 4)) || (r = c.PutU32(p.FlagInfo)) ||
      (r = c.PutU32(word1)) || (r = c.PutU32(0)) || (r = c.PutZero(4)) || (r = c.PutU32(p.LogicalPrinter)) ||
      (r = c.PutText(p.RequestId, 8)))
    return r;
  if (uniqueId != nullptr) {
    // PutBytes takes its byte count from NextLength, so it has to be set before the call. The
    // parts add up to 4 + 2 + 2 + 8 = 16 bytes, the same room the zero fill takes in the other
    // branch, which keeps DataLength at offset 60.
    c.NextLength = uniqueId->Data4.size();
    if ((r = c.PutU32(uniqueId->Data1)) || (r = c.PutU16(uniqueId->Data2)) || (r = c.PutU16(uniqueId->Data3)) ||
        (r = c.PutBytes(uniqueId->Data4)))
      return NPERR_UNIQUEID_ERR;
  } else if ((r = c.PutZero(16))) {
    return r;
  }
  return c.PutU32(p.DataLength);
}

// Zero-fills the data part up to the record's declared end; fails when the
// declared record does not fit the output buffer.
int Finish(NP_CURSOR& c, std::uint64_t declared, std::uint32_t* length) {
  // The cursor's limit is the smaller of the declared size and the buffer, so a larger declared
  // size means the buffer is too short. Past this test both are equal, and the zero fill ends
  // exactly at the record's end.
  if (declared > c.Limit) return NPERR_OVERLIMIT;
  if (int r = c.PutZero(c.Limit - c.Done)) return r;
  // The length is stored on success alone; after a failure the caller's value stays as it was.
  if (length != nullptr) *length = static_cast<std::uint32_t>(declared);
  return NP_OK;
}

// Builds a request without data fields of its own. If DataLength is not 0, Finish still supplies
// that many zero bytes behind the header.
int HeaderOnly(std::string_view command, std::string_view sub, const NP_REQUEST_PARAM& p, std::uint32_t word1,
               std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  if (int r = PutHeader(c, command, sub, p, word1, nullptr)) return r;
  return Finish(c, Declared(p.DataLength), length);
}

// Relies on PrtBuildIctl having tested the buffer pointer. DataLength must be at least 4, or the
// value does not fit within the record's limit.
int BuildIctlValue(std::string_view sub, const NP_ICTL_PARAM& p, std::span<std::uint8_t> out,
                   std::uint32_t* length) {
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_ICTL, sub, p, 0, nullptr)) || (r = c.PutU32(p.Value))) return r;
  return Finish(c, Declared(p.DataLength), length);
}

// Writes its fields itself because the command is NP_CMD_IOCL and p.Value takes the word at offset
// 20. Like BuildIctlValue, it leaves the null test to PrtBuildIctl.
int BuildLog(const NP_ICTL_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = c.PutU32(static_cast<std::uint32_t>(Declared(p.DataLength)))) || (r = c.PutU32(p.Extension)) ||
      (r = c.PutText(NP_CMD_IOCL, 4)) || (r = c.PutText(NP_SUB_LOG, 4)) || (r = c.PutU32(p.FlagInfo)) ||
      (r = c.PutU32(p.Value)) || (r = c.PutZero(12)) || (r = c.PutU32(p.LogicalPrinter)) ||
      (r = c.PutText(p.RequestId, 8)) || (r = c.PutZero(16)) || (r = c.PutU32(p.DataLength)))
    return r;
  return Finish(c, Declared(p.DataLength), length);
}

}  // namespace

int PrtBuildAsgn(const NP_ASGN_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_ASGN, NP_SUB_NONE, p, 0, &p.UniqueId))) return r;
  // Set for the Reserved block further down the chain. The data fields take 16 + 4 + 8 + 8 + 4 =
  // 40 bytes, and Finish zero-fills whatever DataLength declares beyond them.
  c.NextLength = p.Reserved.size();
  if ((r = c.PutText(p.SystemName, 16)) || (r = c.PutText(p.VersionText, 4)) || (r = c.PutText(p.ProgramId, 8)) ||
      (r = c.PutBytes(p.Reserved)) || (r = c.PutU32(p.Value)))
    return r;
  return Finish(c, Declared(p.DataLength), length);
}

int PrtBuildOpen(const NP_OPEN_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_OPEN, NP_SUB_NONE, p, p.Word1, nullptr))) return r;
  // Without an item the header is followed by nothing but Finish's zero fill. An item with another
  // tag, or without a body, gets just its tag and length written.
  if (p.Item != nullptr) {
    if ((r = c.PutU16(p.Item->Tag)) || (r = c.PutU16(p.Item->ItemLength))) return r;
    if (p.Item->Tag == NP_DOCITEM_TAG && p.Item->Body != nullptr) {
      const NP_DOCITEM_BODY& b = *p.Item->Body;
      // The text lengths come from the caller's record: never read past its text fields.
      if (b.Length1 > b.Text1.size() || b.Length2 > b.Text2.size()) return NPERR_OVERLIMIT;
      const auto text1 = std::as_bytes(std::span(b.Text1));
      const auto text2 = std::as_bytes(std::span(b.Text2));
      auto bytes = [](std::span<const std::byte> s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      };
      if ((r = c.PutU16(b.SubTag1)) || (r = c.PutU16(b.Length1))) return r;
      // The span covers the whole text array, so NextLength restricts the copy to the used part.
      // It is set again before the second text, whose length differs.
      c.NextLength = b.Length1;
      if ((r = c.PutBytes(bytes(text1))) || (r = c.PutU16(b.SubTag2)) || (r = c.PutU16(b.Length2))) return r;
      c.NextLength = b.Length2;
      if ((r = c.PutBytes(bytes(text2)))) return r;
    }
  }
  return Finish(c, Declared(p.DataLength), length);
}

int PrtBuildQury(const NP_ICTL_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  // The count field on the wire is 16 bits wide, and the loop runs over that same narrowed value,
  // so the count sent and the codes written agree.
  const auto count = static_cast<std::uint16_t>(p.Query.Count);
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_ICTL, NP_SUB_QURY, p, 0, nullptr)) || (r = c.PutU16(count))) return r;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (i >= p.Query.Codes.size()) return NPERR_OVERLIMIT;  // the caller's list is shorter than its count
    if ((r = c.PutU16(p.Query.Codes[i]))) return r;
  }
  // Two codes use 2 + 2 * 2 = 6 bytes; with the composer's DataLength of 8 the last two bytes are
  // zero-filled.
  return Finish(c, Declared(p.DataLength), length);
}

int PrtBuildIctl(const NP_ICTL_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  switch (p.Kind) {
    case NP_ICTL_INIT: return HeaderOnly(NP_CMD_ICTL, NP_SUB_INIT, p, 0, out, length);
    case NP_ICTL_TERM: return HeaderOnly(NP_CMD_ICTL, NP_SUB_TERM, p, 0, out, length);
    case NP_ICTL_READ: return BuildIctlValue(NP_SUB_READ, p, out, length);
    case NP_ICTL_POLL: return BuildIctlValue(NP_SUB_POLL, p, out, length);
    case NP_ICTL_RTRY: return HeaderOnly(NP_CMD_ICTL, NP_SUB_RTRY, p, 0, out, length);
    case NP_ICTL_QURY: return PrtBuildQury(p, out, length);
    case NP_ICTL_LOG: return BuildLog(p, out, length);
    case NP_ICTL_ICG: return HeaderOnly(NP_CMD_ICTL, NP_SUB_ICG, p, 0, out, length);
    // An unknown kind shares the result code of a field that does not fit, so callers cannot tell
    // the two apart by the number.
    default: return NPERR_OVERLIMIT;
  }
}

int PrtBuildCgdt(const NP_LOAD_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_LOAD, NP_SUB_CGDT, p, p.Word1, nullptr))) return r;
  c.NextLength = p.DataLength;
  // Skip moves the cursor over NextLength bytes without writing. Without it Finish would take the
  // area as unwritten and zero the caller's data.
  if (p.Word1 & NP_LOAD_ALWAYS) {
    r = c.Skip();  // the caller placed the data behind the header
  } else {
    r = c.PutBytes(p.Data);
  }
  if (r) return r;
  return Finish(c, Declared(p.DataLength), length);
}

int PrtBuildLoad(const NP_LOAD_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  if (p.Kind == NP_LOAD_CGDT) return PrtBuildCgdt(p, out, length);
  if (p.Kind != NP_LOAD_OVRD) return NPERR_OVERLIMIT;
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_LOAD, NP_SUB_OVRD, p, p.Word1, nullptr))) return r;
  c.NextLength = p.DataLength;
  // OVRD data are copied even when Word1 has NP_LOAD_ALWAYS set; the skip applies to CGDT alone.
  if ((r = c.PutBytes(p.Data))) return r;
  return Finish(c, Declared(p.DataLength), length);
}

int PrtBuildRels(const NP_REQUEST_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  return HeaderOnly(NP_CMD_RELS, NP_SUB_NONE, p, 0, out, length);
}

int PrtBuildClos(const NP_REQUEST_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  return HeaderOnly(NP_CMD_CLOS, NP_SUB_NONE, p, 0, out, length);
}

int PrtBuildWrt(const NP_WRT_PARAM& p, std::span<std::uint8_t> out, std::uint32_t* length) {
  if (out.data() == nullptr) return NPERR_NOBUFFER;
  NP_CURSOR c(out, Declared(p.DataLength));
  int r = 0;
  if ((r = PutHeader(c, NP_CMD_WRT, NP_SUB_NONE, p, p.Word1, nullptr))) return r;
  c.NextLength = p.DataLength;
  if ((r = c.PutBytes(p.Data))) return r;
  return Finish(c, Declared(p.DataLength), length);
}

// Steps: 179 gives 30, 180 gives 90, 300 gives 180. From 900 on the wait stays 720 seconds below
// the time-out, so 900 still gives 180 and 1200 gives 480. A negative time-out gives 30.
std::uint32_t PrtPollWait(std::int32_t t) {
  if (t < 180) return 30;
  if (t < 300) return 90;
  if (t < 900) return 180;
  return static_cast<std::uint32_t>(t - 720);
}

// NP_LOAD_ALWAYS is in each result, so a CGDT request from the composer always takes the skip path
// in PrtBuildCgdt. Sequence 0 falls to the default: a single block that is both first and last.
std::uint32_t PrtLoadControlWord(std::uint8_t sequence) {
  switch (sequence) {
    case 1: return NP_LOAD_ALWAYS | NP_LOAD_FIRST;
    case 2: return NP_LOAD_ALWAYS;
    case 3: return NP_LOAD_ALWAYS | NP_LOAD_LAST;
    default: return NP_LOAD_ALWAYS | NP_LOAD_FIRST | NP_LOAD_LAST;
  }
}

// The cut belongs here because PrtComposeRequest limits the name by plain byte count, which could
// split a double-byte character.
std::string PrtDocumentNameAnsi(std::u16string_view documentName) {
  std::string ansi = ktr::WideToAnsi(documentName);
  ansi.resize(ktr::AnsiCutLength(ansi, NP_DOCITEM_TEXT2_MAX));
  return ansi;
}

int PrtComposeRequest(const NP_COMPOSE_INPUT& in, std::uint32_t type, std::uint32_t subCode,
                      std::span<std::uint8_t> reqBuffer, std::uint32_t* length, std::u16string* codeText) {
  std::uint32_t dummy = 0;
  if (length == nullptr) length = &dummy;
  *length = 0;

  char requestId[9];
  // Eight hex digits plus the NUL fill the 9 bytes: 0x1A2B becomes "00001a2b". RequestId is a view
  // of this local array, so the parameter records must not outlive the call.
  std::snprintf(requestId, sizeof requestId, "%08x", in.ConvJobId);
  NP_REQUEST_PARAM common;
  common.Extension = 0;
  common.LogicalPrinter = in.TargetLogicalPrint;
  common.RequestId = std::string_view(requestId, 8);

  // Returns the composer's failure value 0. *length is still 0 at that point, as the builders
  // store it on success alone.
  auto fail = [&](std::u16string_view label) {
    if (codeText != nullptr) *codeText = label;
    return 0;
  };

  int r = 0;
  switch (type) {
    case PRT_REQ_ASGN: {
      NP_ASGN_PARAM p;
      // Copies just the shared base fields. It has to come before the type's own settings, since
      // it would overwrite FlagInfo, Word1 and DataLength.
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = NP_FLAG_REQUEST;
      p.DataLength = NP_ASGN_DATA_SIZE;
      p.UniqueId = in.UniqueId;
      p.SystemName = "WINNT";
      p.VersionText = "2010";
      p.ProgramId = "BPPNLP01";
      p.Value = 300;
      if ((r = PrtBuildAsgn(p, reqBuffer, length))) return fail(NP_LABEL_ASGN);
      return 1;
    }
    case PRT_REQ_RELS:
      // RELS has no label: on failure *codeText keeps its content. The shared record is passed
      // unchanged, so a RELS or CLOS is a bare 64-byte header with FlagInfo 0.
      return PrtBuildRels(common, reqBuffer, length) == NP_OK ? 1 : 0;
    case PRT_REQ_CLOS:
      if (PrtBuildClos(common, reqBuffer, length)) return fail(NP_LABEL_CLOS);
      return 1;
    case PRT_REQ_OPEN: {
      NP_OPEN_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = in.CopyMode == 2 ? NP_OPEN_FLAG_COPY : NP_OPEN_FLAG;
      // Declared outside the if block because p.Item and item.Body point at them until
      // PrtBuildOpen has run.
      NP_DOCITEM_BODY body;
      NP_DOCITEM item;
      const bool withItem =
          in.JobAttribute == 2 && (in.PrinterType == 0xB0 || (in.PrinterType == 0x90 && in.TypeDetail == 0x10));
      if (withItem) {
        char jobText[16];
        const int n = std::snprintf(jobText, sizeof jobText, "%u", in.JobId);
        body.Length1 = static_cast<std::uint16_t>(std::min<std::size_t>(n, body.Text1.size()));
        std::copy_n(jobText, body.Length1, body.Text1.begin());
        body.Length2 = static_cast<std::uint16_t>(std::min(in.DocumentName.size(), body.Text2.size()));
        std::copy_n(in.DocumentName.data(), body.Length2, body.Text2.begin());
        // The 8 covers two sub-tags and two lengths of 2 bytes each; the further 4 in DataLength
        // are the item's own tag and length. Job 1234 with a 5-byte name gives ItemLength 4 + 8 +
        // 5 = 17, DataLength 21 and a record of 85 bytes.
        item.ItemLength = static_cast<std::uint16_t>(body.Length1 + 8 + body.Length2);
        item.Body = &body;
        p.Item = &item;
        p.Word1 = NP_OPEN_WITH_ITEM;
        p.DataLength = item.ItemLength + 4u;
      }
      if (PrtBuildOpen(p, reqBuffer, length)) return fail(NP_LABEL_OPEN);
      return 1;
    }
    case PRT_REQ_WRT: {
      NP_WRT_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      p.FlagInfo = NP_FLAG_REQUEST;
      p.Word1 = NP_WRT_STATUS;
      // Tested on the full size before the cast to 32 bits, so a too large block is refused rather
      // than shortened.
      if (in.PrintData.size() > NP_MAX_REQ_DATA) return fail(NP_LABEL_WRT);
      p.DataLength = static_cast<std::uint32_t>(in.PrintData.size());
      p.Data = in.PrintData;
      if (PrtBuildWrt(p, reqBuffer, length)) return fail(NP_LABEL_WRT);
      return 1;
    }
    case PRT_REQ_ICTL: {
      NP_ICTL_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      static constexpr std::uint16_t kQuery[] = {0x0850, 0x0104};
      switch (subCode) {
        case NP_ICTL_INIT:
        case NP_ICTL_TERM:
        case NP_ICTL_RTRY:
          p.Kind = subCode;
          break;
        // The two composer sub-codes become the builder's POLL kind and differ in the wait value
        // alone: 10 or 0 seconds instead of one derived from the receive time-out.
        case NP_ICTL_POLL:
        case NP_COMPOSE_POLL10:
        case NP_COMPOSE_POLL0:
          p.Kind = NP_ICTL_POLL;
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 4;
          p.Value = subCode == NP_ICTL_POLL ? PrtPollWait(in.RecvTimeout) : subCode == NP_COMPOSE_POLL10 ? 10 : 0;
          break;
        case NP_ICTL_QURY:
          p.Kind = NP_ICTL_QURY;
          p.FlagInfo = NP_FLAG_REQUEST;
          p.DataLength = 8;
          p.Query.Count = 2;
          p.Query.Codes = kQuery;
          break;
        default:
          return fail(NP_LABEL_ICTL);
      }
      if (PrtBuildIctl(p, reqBuffer, length)) return fail(NP_LABEL_ICTL);
      return 1;
    }
    case PRT_REQ_LOAD: {
      NP_LOAD_PARAM p;
      static_cast<NP_REQUEST_PARAM&>(p) = common;
      // The sub-code is passed on untested; PrtBuildLoad refuses a kind it does not know, which
      // ends in the LOAD label.
      p.Kind = subCode;
      p.FlagInfo = NP_FLAG_REQUEST;
      p.Word1 = PrtLoadControlWord(in.LoadSequence);
      if (in.LoadData.size() > NP_MAX_REQ_DATA) return fail(NP_LABEL_LOAD);
      // For CGDT this length is all that is used of LoadData: the bytes must already lie at offset
      // 64 of reqBuffer.
      p.DataLength = static_cast<std::uint32_t>(in.LoadData.size());
      p.Data = in.LoadData;
      if (PrtBuildLoad(p, reqBuffer, length)) return fail(NP_LABEL_LOAD);
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace ktr::protocol
