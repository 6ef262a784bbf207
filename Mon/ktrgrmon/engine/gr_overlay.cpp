/*
 * Turns the overlay name in a job's attributes into a readable file and sends that file, framed
 * for the printer, through the job's send buffer. ChkOverlay repeats OvlResolveFile for as long as
 * the operator answers Continue; a success overwrites the bare name in the attributes with the
 * full cache path. SendOverlayFile opens whatever path stands there, so the check has to run
 * first, and a second check on the same attributes would refuse the path as no bare name.
 * FrameOverlay cuts the file into pieces, and each piece is recorded before SendPiece may send it,
 * so that a resend can take it from the record file.
 */
#include "engine/gr_overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/gr_block.h"
#include "engine/gr_recfile.h"
#include "engine/gr_resend.h"
#include "ntcom/src/ktrgrcat/splitter.h"
#include "mon-lib/conn/conn.h"
#include "mon-lib/converse/converse.h"
#include "mon-lib/events.h"
#include "mon-lib/jobctl/jobctl.h"
#include "mon-lib/settings.h"
#include "mon-lib/trace.h"
#include "outside/yp9dovlc/yp9dovlc.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace ktr::gr {

using namespace ktr::mon;
namespace fs = std::filesystem;

namespace {

// Compared with folder, backslash and name together; a sum of exactly 260 still passes.
constexpr std::size_t kMaxPathChars = 260;
// The last 8 characters are cut off to get the base name, so 13 leaves a base of at least 5.
constexpr std::size_t kMinFileNameChars = 13;
constexpr DWORD kMsgOverlayFailed = 6042;
constexpr DWORD kMsgOverlayMissing = 6041;
// The size includes the closing zero: at most 63 bytes of text fit.
constexpr std::size_t kOvlCheckNameBytes = 64;

// Null while the job has no Scan, so callers must test it. The pointer goes into the port's own
// part and is not theirs to free.
ktr::grcat::JobAttrInfo* AttrsOf(PortInfo* port) {
  GrPortPart& part = Part(port);
  return part.Scan ? &part.Scan->Attr : nullptr;
}

// Empty without attributes, which OvlResolveFile then refuses as a bad name.
std::u16string OverlayNameOf(PortInfo* port) {
  const ktr::grcat::JobAttrInfo* a = AttrsOf(port);
  return a ? std::u16string(TextOf(a->OverlayName.data(), a->OverlayName.size())) : std::u16string();
}

// Without attributes nothing is stored and nothing is reported.
void SetOverlayName(PortInfo* port, std::u16string_view path) {
  if (ktr::grcat::JobAttrInfo* a = AttrsOf(port)) CopyText(a->OverlayName.data(), a->OverlayName.size(), path);
}

// A value of the overlay key (at most 520 bytes); the registry error, or 0.
DWORD ReadOverlayValue(const char16_t* name, std::u16string& value) {
  value.clear();
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ktr::ovlc::kOverlayKeyW, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  // 261 characters are 522 bytes but only 520 are offered to the registry, so the last character
  // stays zero. A longer value fails with the registry's own error instead of being cut.
  char16_t buf[261] = {};
  DWORD type = 0, size = 520;
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // The size comes back in bytes, and a registry string may be stored with or without its closing
  // zero; the search for the first zero handles both.
  value.assign(buf, std::find(buf, buf + size / 2, u'\0'));
  // An empty value counts as a missing one, so callers never build a path on an empty folder.
  return value.empty() ? ERROR_FILE_NOT_FOUND : 0;
}

// The path stays inside the folder once both are made canonical.
bool InsideFolder(std::u16string_view folder, std::u16string_view path) {
  // The comparison goes element by element, not by characters: C:\ovl2\a does not pass as inside
  // C:\ovl. A path that cannot be made canonical counts as outside.
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(ktr::MapWindowsPath(folder), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(ktr::MapWindowsPath(path), ec);
  if (ec) return false;
  auto fi = f.begin(), pi = p.begin();
  for (; fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *fi != *pi) return false;
  }
  // Something must be left over after the folder's elements; the folder itself is not inside
  // itself.
  return pi != p.end();
}

// The whole field is cleared first, which also supplies the closing zero, since at most 63 bytes
// are copied over it.
void SetCheckName(PortInfo* port, std::u16string_view name) {
  SndMsgRec& rec = *port->MsgRec;
  std::memset(rec.Bytes + SndMsg::OvlCheckName, 0, kOvlCheckNameBytes);
  std::string ansi = ktr::WideToAnsi(name);
  ansi.resize(ktr::AnsiCutLength(ansi, kOvlCheckNameBytes - 1));
  std::memcpy(rec.Bytes + SndMsg::OvlCheckName, ansi.data(), ansi.size());
}

void ReportCheck(PortInfo* port, const OvlOutcome& o) {
  // Position and error are in hex, the result in decimal: an error of 32 shows as 20.
  const std::u16string detail =
      Fmt("%X-%d-%X", static_cast<unsigned>(o.Position), static_cast<int>(o.Result), static_cast<unsigned>(o.Error));
  const std::u16string printer(port->MsgRec->TextView(SndMsg::PrinterName, 520));
  const std::u16string user(port->MsgRec->TextView(SndMsg::UserName, 114));
  const char16_t* strings[4] = {detail.c_str(), printer.c_str(), user.c_str(),
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &result);
}

}  // namespace

// Two dots in a row are refused anywhere, so a name like a..b fails too, not just a step to the
// parent folder.
bool OverlayNameIsBare(std::u16string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of(u"\\/:") != std::u16string_view::npos) return false;
  return name.find(u"..") == std::u16string_view::npos;
}

// Position is set ahead of each step, so an early return tells where it stopped. A readable file
// in the cache folder ends the search; otherwise the component is called on the source file. Both
// ways of success store the same cache path in the attributes.
bool OvlResolveFile(PortInfo* port, OvlOutcome& out) {
  out = OvlOutcome{};
  out.Position = OvlPos::FileName;
  const std::u16string name = OverlayNameOf(port);
  SetCheckName(port, u"");
  // Only a bare name is taken from the job; its path is the system's.
  if (!OverlayNameIsBare(name) || name.size() < kMinFileNameChars) {
    SetCheckName(port, name);
    out.Result = kOvlBadName;
    return false;
  }
  // The name ends in one separator, three resolution digits and four more characters.
  // FORM1_240.abc has 13 characters: the base is the first 5, FORM1, and the resolution is the 3
  // from index 6, 240. The separator itself is not checked.
  const std::u16string base = name.substr(0, name.size() - 8);
  SetCheckName(port, base);
  const std::u16string resText = name.substr(name.size() - 7, 3);
  // Any text other than 240 means 400, without an error.
  const std::uint32_t resolution = resText == u"240" ? 240 : 400;

  out.Position = OvlPos::CachePath;
  std::u16string cacheFolder;
  if ((out.Error = ReadOverlayValue(u"CachePath", cacheFolder)) != 0) {
    out.Result = kOvlNotFound;
    return false;
  }
  out.Position = OvlPos::CacheLookup;
  if (1 + name.size() + cacheFolder.size() > kMaxPathChars) {
    out.Result = kOvlBadName;
    return false;
  }
  const std::u16string cache = cacheFolder + u"\\" + name;
  if (!InsideFolder(cacheFolder, cache)) {
    out.Result = kOvlBadName;
    return false;
  }
  {
    ktr::SharedFile f;
    // The open only tests that the file can be read. Any failure, not just a missing file, leads
    // on to the component.
    const DWORD rc = f.Open(ktr::MapWindowsPath(std::u16string_view(cache)), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (rc == ERROR_SUCCESS) {
      SetOverlayName(port, cache);
      return true;
    }
    out.Position = OvlPos::NotCached;
    out.Error = rc;
  }
  // A cache miss is logged even if the component then succeeds; when a later step fails too,
  // ChkOverlay logs a second event for the same round.
  ReportCheck(port, out);

  out.Position = OvlPos::SourceFolder;
  std::u16string sourceFolder;
  if ((out.Error = ReadOverlayValue(u"KTROVLF", sourceFolder)) != 0) {
    out.Result = kOvlNotFound;
    return false;
  }
  out.Position = OvlPos::SourceTooLong;
  if (1 + base.size() + sourceFolder.size() > kMaxPathChars) {
    out.Result = kOvlBadName;
    return false;
  }
  // The source file goes by the base name alone; the resolution is handed to the component as a
  // number.
  const std::u16string source = sourceFolder + u"\\" + base;
  if (!InsideFolder(sourceFolder, source)) {
    out.Result = kOvlBadName;
    return false;
  }

  out.Position = OvlPos::ComponentPath;
  std::u16string component;
  if ((out.Error = ReadOverlayValue(u"ComponentPath", component)) != 0) {
    out.Result = kOvlNotFound;
    return false;
  }
  // The library comes only from a folder named with its drive.
  if (!CheckCodePath("ComponentPath", component)) {
    out.Error = ERROR_BAD_PATHNAME;
    out.Result = kOvlNotFound;
    return false;
  }
  out.Position = OvlPos::LoadLibrary;
  const std::u16string libraryPath = component + u"\\" + ktr::AnsiToWide(ktr::ovlc::kWindowsFileName);
  HMODULE lib = LoadLibraryW(libraryPath.c_str());
  if (!lib) {
    out.Error = GetLastError();
    out.Result = kOvlNotFound;
    return false;
  }
  out.Position = OvlPos::FindEntry;
  const auto entry = reinterpret_cast<ktr::ovlc::PFN_feOvlEntry_W>(GetProcAddress(lib, ktr::ovlc::kEntry));
  if (!entry) {
    out.Error = GetLastError();
    out.Result = kOvlNotFound;
    FreeLibrary(lib);
    return false;
  }
  std::uint32_t error = 0;
  // Cleared so that an error left by an earlier call is not taken for the component's.
  SetLastError(0);
  const std::uint32_t r = entry(source.c_str(), resolution, &error);
  // Read before FreeLibrary, which may change the last error.
  const DWORD lastError = GetLastError();
  FreeLibrary(lib);
  out.Position = OvlPos::AfterCall;
  out.Result = r;
  out.Error = error;
  if (r == ktr::ovlc::kDone) {
    // The cache file is not opened again here; if it is not there, SendOverlayFile reports it with
    // 0x702.
    SetOverlayName(port, cache);
    out.Result = 0;
    return true;
  }
  // For this result the Windows error replaces the one the component wrote.
  if (r == ktr::ovlc::kSystemError) out.Error = lastError;
  return false;
}

// True once the name is resolved; false leaves AbortJob pending.
bool ChkOverlay(PortInfo* port) {
  JobState& js = port->State;
  const bool trace = port->Port().TrcOn != 2;
  if (trace) {
    TrcOut(port, "Start OVL Check Fuction          ");
    const std::string ansi = ktr::WideToAnsi(OverlayNameOf(port));
    TrcOut(port, ansi.c_str());
  }
  // A printer that keeps asking is answered by the operator each time; the
  // rounds are bounded only by the operator's replies.
  while (true) {
    // While the release delay keeps the conversation, the check works in the
    // job's own record (the overlay name shown, the event's names); the
    // operator's message goes through the record of the job printing.
    const bool ownRecord = ContSendActive(port);
    if (ownRecord) SetCurJobEntry(port, 2);
    OvlOutcome o;
    if (OvlResolveFile(port, o)) {
      if (trace) {
        TrcOut(port, "Normal End OVL Check Function    ");
        // The check name was written to the record now selected, so it is traced before the switch
        // back to entry 1. The failure way keeps the same order with ReportCheck.
        const char* name = reinterpret_cast<const char*>(port->MsgRec->Bytes + SndMsg::OvlCheckName);
        TrcOut(port, std::string(name, strnlen(name, kOvlCheckNameBytes)).c_str());
      }
      if (ownRecord) SetCurJobEntry(port, 1);
      return true;
    }
    ReportCheck(port, o);
    if (ownRecord) SetCurJobEntry(port, 1);
    if (trace) {
      char line[64];
      std::snprintf(line, sizeof line, "OVLCheckErr POS=%04x Err=%04x    ", static_cast<unsigned>(o.Position),
                    static_cast<unsigned>(o.Error));
      TrcOut(port, line);
    }
    // Cleared so that the Continue test below sees this conversation's answer and not an earlier
    // decision.
    js.Pending = 0;
    js.Decision = 0;
    // The printer is let go before the wait for the operator, which may be long.
    if (js.SessionFlags & SessionFlags::Connected) {
      EndContJobs(port);
      ReleasePrinter(port);
      PrtSocketTransfer(port, PRT_SOCK_CLOSE);
    }
    SndMsgRec& rec = *port->MsgRec;
    const std::u16string detail =
        Fmt("%x-%d-%x", static_cast<unsigned>(o.Position), static_cast<int>(o.Result), static_cast<unsigned>(o.Error));
    rec.SetText(SndMsgOfs::DetailCode, SndMsgOfs::DetailCodeSize, std::u16string_view(detail).substr(0, 15));
    rec.SetHalf(SndMsgOfs::BtnPtn, 1);
    rec.SetWord(SndMsgOfs::ErrKind, kMsgOverlayFailed);
    rec.SetWord(SndMsgOfs::SubKind, 0);
    // A missing overlay gets its own message and button pattern, with the pages: after 3 printed
    // pages the stop page is 3 and the restart page 4.
    if (o.Result == ktr::ovlc::kNoOverlay) {
      rec.SetWord(SndMsgOfs::StpPage, js.PrintedPages);
      rec.SetWord(SndMsgOfs::RestartPage, js.PrintedPages + 1);
      rec.SetWord(SndMsgOfs::ErrKind, kMsgOverlayMissing);
      rec.SetHalf(SndMsgOfs::BtnPtn, 2);
    }
    // Only a decided Continue starts another round; every other outcome fails the job.
    if (PrtMsgConverse(port) == ConverseResult::Decided && js.Decision == Decision::Continue) continue;
    js.Pending |= Pending::AbortJob;
    return false;
  }
}

// ---- sending -----------------------------------------------------------------------

std::string OverlayStartFrame(DWORD dchValue) {
  // A value of 5 gives ESC Q5!A followed by the region's opening.
  return "\x1bQ" + std::to_string(dchValue) + "!A" + std::string(kOvlRegionOpen);
}

// The file is a header, as many extra bytes as the little-endian word at offset 4 says, a lead and
// the body. The piece lengths add up to the returned size. A file too short for one of the first
// three parts gives an empty result and a code from 0x70C to 0x70E. The block size must not be 0,
// or the loops would not advance.
std::vector<std::uint8_t> FrameOverlay(std::span<const std::uint8_t> file, DWORD dchValue, DWORD blockSize,
                                       std::vector<std::size_t>* pieces, DWORD* code) {
  std::vector<std::uint8_t> out;
  auto piece = [&](std::size_t n) {
    if (pieces) pieces->push_back(n);
  };
  *code = 0;
  if (file.size() < kOvlHeaderSize) {
    *code = 0x70C;
    return {};
  }
  // Held in 64 bits so that a huge length in the file cannot wrap the sum in the next test.
  const std::uint64_t extra = ktr::bytes::GetLe32(file.data() + 4);
  if (file.size() < kOvlHeaderSize + extra) {
    *code = 0x70D;
    return {};
  }
  std::size_t at = kOvlHeaderSize + static_cast<std::size_t>(extra);
  if (file.size() - at < kOvlLeadSize) {
    *code = 0x70E;
    return {};
  }
  const std::uint8_t* lead = file.data() + at;
  // The three bytes between Q and ! are not looked at. A matching lead goes out in pieces of its
  // own ahead of the region; any other lead stays part of the body inside it.
  if (lead[0] == 0x1B && lead[1] == 'Q' && lead[5] == '!' && lead[6] == 'A') {
    for (std::size_t k = 0; k < kOvlLeadSize; k += blockSize) {
      const std::size_t n = std::min<std::size_t>(blockSize, kOvlLeadSize - k);
      out.insert(out.end(), lead + k, lead + k + n);
      piece(n);
    }
    at += kOvlLeadSize;
  }
  const std::string start = OverlayStartFrame(dchValue);
  bool first = true;
  // If nothing follows a matching lead, the region is neither opened nor closed.
  while (at < file.size()) {
    std::size_t room = blockSize;
    std::size_t n = 0;
    if (first) {
      out.insert(out.end(), start.begin(), start.end());
      // The start shares the first block: with 4480 and a start of 10 bytes, 4470 bytes of the
      // file follow it.
      room -= std::min(room, start.size());
      n += start.size();
      first = false;
    }
    const std::size_t take = std::min(room, file.size() - at);
    out.insert(out.end(), file.begin() + at, file.begin() + at + take);
    at += take;
    n += take;
    if (at == file.size()) {
      // The close joins the last piece only if it fits whole. Were it 3 bytes long, a last piece
      // of 4477 in a block of 4480 would take it, while one of 4478 would leave it as a separate
      // piece.
      if (n + kOvlRegionClose.size() <= blockSize) {
        out.insert(out.end(), kOvlRegionClose.begin(), kOvlRegionClose.end());
        piece(n + kOvlRegionClose.size());
      } else {
        piece(n);
        out.insert(out.end(), kOvlRegionClose.begin(), kOvlRegionClose.end());
        piece(kOvlRegionClose.size());
      }
      break;
    }
    piece(n);
  }
  return out;
}

namespace {

// The failure of the file: event 1000, the queued jobs finished, the printer
// session closed, message 6042 with the detail; the job fails.
DWORD OverlayFileFailed(PortInfo* port, DWORD code, DWORD error) {
  JobState& js = port->State;
  // Code 0x70C without an error reads 70C-0 in the event and 70c-0-0 in the operator's message.
  ReportPortCode(port, Fmt("%X-%X", static_cast<unsigned>(code), static_cast<unsigned>(error)));
  EndContJobs(port);
  ReleasePrinter(port);
  PrtSocketTransfer(port, PRT_SOCK_CLOSE);
  Part(port).SendHasData = 0;
  SndMsgRec& rec = *port->MsgRec;
  std::memset(rec.Bytes + SndMsgOfs::DetailCode, 0, SndMsgOfs::DetailCodeSize);
  const std::u16string detail = Fmt("%x-%x-%x", static_cast<unsigned>(code), 0u, static_cast<unsigned>(error));
  rec.SetText(SndMsgOfs::DetailCode, SndMsgOfs::DetailCodeSize, std::u16string_view(detail).substr(0, 15));
  rec.SetWord(SndMsgOfs::ErrKind, kMsgOverlayFailed);
  rec.SetWord(SndMsgOfs::SubKind, 0);
  rec.SetHalf(SndMsgOfs::BtnPtn, 1);
  // The answer is not looked at: the job is aborted whatever the operator chooses.
  PrtMsgConverse(port);
  js.Pending |= Pending::AbortJob;
  // Always 0, so SendOverlayFile can return this call's result as its own failure.
  return 0;
}

// A one-page reprint whose page is out (the job's page splitter has gone
// past it) is ended before more bytes go: the reprint's print data close
// and the operator says where to go on. A reprint whose page is still to
// come (the overlay goes ahead of the job's pages) goes on with the overlay
// inside it. Answers whether the piece is still to be sent: false with
// `ok` true when a resend from the record file took it (it is recorded),
// false with `ok` false when the job failed.
bool EndReprintBeforePiece(PortInfo* port, bool& ok) {
  GrPortPart& part = Part(port);
  JobState& js = port->State;
  ok = true;
  // Each GoOn tests the conditions again; after 16 rounds without an end the job is aborted
  // instead of looping on.
  for (int round = 0; round < 16; ++round) {
    const GrJobInfo& info = *LayoutOf(port).JobInfo;
    // With restart page 5, a splitter at page 5 lets the piece go on and one at page 6 ends the
    // reprint. While SendFlush is set, the piece is held back with ok still true.
    if (js.Decision != Decision::RestartFromPage || part.SendFlush == 1 || !PageSplitMode(port) || !part.Split ||
        ktr::grcat::SplitGetPage(*part.Split) <= static_cast<std::int32_t>(info.RestartPage))
      return part.SendFlush == 0;
    switch (RestartPageEnd(port)) {
      case PageEndResult::Failed: ok = false; return false;
      case PageEndResult::GoOn: continue;
      case PageEndResult::ResendByCaller:
        // SendOverlayFile holds pieces back while this is set, so it is cleared before the resend
        // is run here.
        part.ResendPending = 0;
        if (!ResendLoop(port)) {
          js.Pending |= Pending::AbortJob;
          ok = false;
        }
        return false;
    }
  }
  js.Pending |= Pending::AbortJob;
  ok = false;
  return false;
}

// One piece into the send buffer behind what it holds, whole blocks sent.
// False when the piece could not be sent. A resend from the record file
// while it goes has sent it (the piece is recorded first): the overlay's
// further pieces go on behind it.
bool SendPiece(PortInfo* port, const std::uint8_t* data, std::size_t length) {
  GrPortPart& part = Part(port);
  PrtSendBlock& send = LayoutOf(port).Data->Send;
  const DWORD block = send.BlockSize;
  if (!send.BlockBuffer || block == 0) return false;
  bool ok = true;
  // When the resend has taken the piece, ok is true and the piece counts as sent.
  if (!EndReprintBeforePiece(port, ok)) return ok;
  std::size_t done = 0;
  while (done < length) {
    // The unsent bytes move to the front, so that the free space is exactly the block less
    // SendLen. The ranges may overlap, hence memmove.
    if (part.SendPos != 0) {
      std::memmove(send.BlockBuffer.data(), send.BlockBuffer.data() + part.SendPos, part.SendLen);
      part.SendPos = 0;
    }
    // A full buffer would make each copy 0 bytes long and the loop endless.
    if (part.SendLen >= block) return false;
    // With a block of 4480 and 4000 bytes held, a piece of 1000 puts in 480, sends the block and
    // comes round for the other 520. What does not fill a block stays in the buffer.
    const std::size_t n = std::min<std::size_t>(block - part.SendLen, length - done);
    std::memcpy(send.BlockBuffer.data() + part.SendLen, data + done, n);
    part.SendLen += static_cast<DWORD>(n);
    part.SendHasData = 1;
    done += n;
    if (part.SendLen >= block) {
      const SendResult r = SendBlocks(port, block, 0, 0, 0);
      if (r == SendResult::Failed || (port->State.Pending & Pending::AbortJob)) return false;
      // The rest of the piece must not be copied as well: the resend has already sent it from the
      // record file.
      if (r == SendResult::ResendByCaller || r == SendResult::ResendDone) return true;
    }
  }
  return true;
}

}  // namespace

// Answers 1 if no send failed, else 0. The file is read and framed completely before the first
// piece is recorded, so an unreadable or too short file puts nothing into the job's data.
DWORD SendOverlayFile(PortInfo* port) {
  GrPortPart& part = Part(port);
  const ktr::grcat::JobAttrInfo* a = AttrsOf(port);
  if (!a || a->DchFlag == 0) return OverlayFileFailed(port, 0x700, 0);
  const fs::path path = ktr::MapWindowsPath(TextOf(a->OverlayName.data(), a->OverlayName.size()));
  ktr::SharedFile file;
  DWORD waited = 0;
  const DWORD rc = ktr::OpenSharedRetry(file, path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                        ktr::kShareRetryIntervalMs, 30000, &waited);
  // Another program still held the file after the retries of up to 30000 ms; this gets its own
  // code, apart from other open errors.
  if (rc == ERROR_SHARING_VIOLATION) return OverlayFileFailed(port, 0x701, ERROR_SHARING_VIOLATION);
  if (rc != ERROR_SUCCESS) return OverlayFileFailed(port, 0x702, rc);
  ULONGLONG size = 0;
  if (const DWORD e = file.Size(size); e != ERROR_SUCCESS) return OverlayFileFailed(port, 0x704, e);
  constexpr ULONGLONG kLargestOverlay = 64u << 20;
  // The limit is 67108864 bytes, tested before memory is taken; a file of exactly that size
  // passes.
  if (size > kLargestOverlay) return OverlayFileFailed(port, 0x703, ERROR_NOT_ENOUGH_MEMORY);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  DWORD got = 0;
  if (const DWORD e = file.Read(std::as_writable_bytes(std::span(bytes)), got); e != ERROR_SUCCESS)
    return OverlayFileFailed(port, 0x705, e);
  if (got != size) return OverlayFileFailed(port, 0x70B, ERROR_HANDLE_EOF);
  file.Close();

  const DWORD block = LayoutOf(port).Data->Send.BlockSize;
  std::vector<std::size_t> pieces;
  DWORD code = 0;
  const std::vector<std::uint8_t> framed =
      FrameOverlay(bytes, static_cast<DWORD>(std::max(0, a->DchValue)), block == 0 ? 4480 : block, &pieces, &code);
  if (code != 0) return OverlayFileFailed(port, code, 0);

  // Every piece is recorded; it is sent unless a resend is catching up or an
  // earlier piece could not go (the record file keeps the whole overlay).
  bool sendFailed = false;
  std::size_t at = 0;
  for (std::size_t n : pieces) {
    // Recorded before the send, since a resend started by this very piece reads it back from the
    // record file.
    CheckRecFileDisk(port, framed.data() + at, static_cast<DWORD>(n));
    // The flags are tested for each piece because sending one may start a resend. After a failed
    // piece no later one is sent, so the printer never gets an overlay with a gap.
    if (!sendFailed && part.SendFlush == 0 && part.ResendPending == 0)
      sendFailed = !SendPiece(port, framed.data() + at, n);
    at += n;
  }
  return sendFailed ? 0 : 1;
}

}  // namespace ktr::gr
