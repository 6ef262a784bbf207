// The Xcv members of the MONITOR2 table and the configuration commands.
#include "mon-lib/handles.h"
#include "mon-lib/xcv/xcv.h"
#include "mon-lib/settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "mon-lib/barrier.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/entry.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/kind.h"
#include "mon-lib/xcv/port_checks.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
using namespace ktr::xcv;

namespace {

// The Win32 code for a refused access; the commands that change ports return it when the handle
// was opened without the administer right.
constexpr DWORD kAccessDenied = 5;

using Handler = DWORD (*)(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h);

// The monitor lock, tried once: the configuration commands never wait for it.
class TryMonitorLock {
 public:
  // The one try happens here, and a failed try is no error by itself: the command has to ask
  // held() before it touches the port list. lock_ must stay declared before held_, because held_
  // is initialised through it.
  TryMonitorLock() : lock_(MonitorLock()), held_(lock_.TryEnter()) {}
  // Leaves the lock only if this object entered it; leaving a critical section the thread does not
  // own would corrupt its count.
  ~TryMonitorLock() {
    if (held_) lock_.Leave();
  }
  // A copy would leave the lock a second time for a single enter.
  TryMonitorLock(const TryMonitorLock&) = delete;
  TryMonitorLock& operator=(const TryMonitorLock&) = delete;
  bool held() const { return held_; }

 private:
  ktr::CriticalSection& lock_;
  bool held_;
};

// Tests the rights stored at XcvOpenPort, not those of the current call. The handle must not be
// null, which DoXcvDataPort has checked before any handler runs.
bool MayAdminister(const XcvPortInfo* h) { return (h->GrantedAccess & SERVER_ACCESS_ADMINISTER) != 0; }

// A text into a caller's output buffer of `cbOut` bytes (at most cbOut / 2
// characters with the terminator).
void TextToOutput(BYTE* out, DWORD cbOut, std::u16string_view text) {
  // The division drops an odd last byte: 7 bytes give 3 characters, so at most 2 of text and the
  // terminator.
  const std::size_t chars = cbOut / 2;
  if (!out || chars == 0) return;
  const std::size_t n = std::min(text.size(), chars - 1);
  // Copied as bytes, since the caller's buffer need not be aligned for char16_t.
  std::memcpy(out, text.data(), n * 2);
  std::memset(out + n * 2, 0, 2);
}

// Builds the private work record of a command. The input must hold kConfigRecordSize bytes, so
// callers check the size first. A null result means no memory, and each caller turns it into its
// own answer. The value initialisation leaves Entry and OwnerWindow null until a command sets
// them.
std::unique_ptr<ConfigWork> NewWork(const BYTE* in, XcvPortInfo* h) {
  std::unique_ptr<ConfigWork> w(new (std::nothrow) ConfigWork());
  if (!w) return w;
  // From here on the command reads its own copy, so what was checked is also what is used, even if
  // the caller's buffer changes meanwhile.
  std::memcpy(w->Rec.Bytes, in, kConfigRecordSize);
  w->List = h->MonInfo ? &h->MonInfo->PortList : nullptr;
  w->Lock = &MonitorLock();
  return w;
}


// A printer address (an IPv4 or IPv6 text or a host name) never names a
// folder: no separators, no "." or "..", no control characters.
bool IsSafeHostText(std::u16string_view host) {
  // Only the whole names are refused; dots inside a host name or an IPv4 text pass, and so do the
  // colons of an IPv6 text such as "::1". An empty text passes too.
  if (host == u"." || host == u"..") return false;
  for (char16_t c : host)
    if (c < 0x20 || c == u'\\' || c == u'/') return false;
  return true;
}

// The record's texts that become paths or file names are checked before use;
// the trace, log and accounting folder paths wherever they are stored (a
// port being added, also through "WrtRegAll").
bool RecordPathsSafe(const PortConfigRecord& r, bool adding) {
  // The spool folder may not be empty, unlike the three paths below, and it is checked for a
  // configured port as well as for a new one.
  if (!IsSafeRecordPath(r.TextView(Ofs::SpoolDir, Width::SpoolDir), false)) return false;
  if (!IsSafeHostText(r.TextView(Ofs::PrinterHost, Width::PrinterHost))) return false;
  if (adding) {
    if (!IsSafeRecordPath(r.TextView(Ofs::TrcFile, Width::TrcFile), true)) return false;
    if (!IsSafeRecordPath(r.TextView(Ofs::NomLogFile, Width::NomLogFile), true)) return false;
    if (!IsSafeRecordPath(r.TextView(Ofs::LogDir, Width::LogDir), true)) return false;
  }
  return true;
}

// Translates the record, whose fields lie at byte offsets, into the typed port and Common settings
// that SetupPort takes. AddPort calls it after the path and address checks and after it has
// corrected PortKind and Msgkind, so those corrections reach the new port.
void ToSetupRecord(const PortConfigRecord& r, PortSetupRecord& s) {
  PortSetting& p = s.Port;
  // The capacity is counted in characters and must match the target array; the width is that of
  // the record's field, which may differ.
  auto text = [&](char16_t* field, std::size_t capacity, std::size_t ofs, std::size_t width) {
    CopyText(field, capacity, r.TextView(ofs, width));
  };
  text(p.IPAddress, 256, Ofs::PrinterHost, Width::PrinterHost);
  p.IPAddressKind = r.Word(Ofs::IPAddressKind);
  struct W {
    DWORD PortSetting::*field;
    std::size_t ofs;
  };
  // Pairs each 32-bit port setting with its record offset, so that one loop copies them all. A new
  // DWORD setting needs a row here, or a new port would not take it from the record.
  static const W kWords[] = {
      {&PortSetting::LogicalPrint, Ofs::LogicalPrint},
      {&PortSetting::FormCode, Ofs::FormCode},
      {&PortSetting::TrcOn, Ofs::TrcOn},
      {&PortSetting::TrcSize, Ofs::TrcSize},
      {&PortSetting::NomLogOn, Ofs::NomLogOn},
      {&PortSetting::NomLogSize, Ofs::NomLogSize},
      {&PortSetting::MsgCtl, Ofs::MsgCtl},
      {&PortSetting::MsgPrtEnd, Ofs::MsgPrtEnd},
      {&PortSetting::MsgPrtStart, Ofs::MsgPrtStart},
      {&PortSetting::Msgkind, Ofs::Msgkind},
      {&PortSetting::ChgPrtValid, Ofs::ChgPrtValid},
      {&PortSetting::MsgButton, Ofs::MsgButton},
      {&PortSetting::MsgPrtResp, Ofs::MsgPrtResp},
      {&PortSetting::ExAutoRetry, Ofs::ExAutoRetry},
      {&PortSetting::ExAutoRetryMsgDisp, Ofs::ExAutoRetryMsgDisp},
      {&PortSetting::ExAutoRetryHIDE3010, Ofs::ExAutoRetryHIDE3010},
      {&PortSetting::ExAutoRetryTimeOut, Ofs::ExAutoRetryTimeOut},
      {&PortSetting::ExAutoRetry3000, Ofs::ExAutoRetry3000},
      {&PortSetting::ExAutoRetry3000MsgDisp, Ofs::ExAutoRetry3000MsgDisp},
      {&PortSetting::ExAutoRetry3000Interval, Ofs::ExAutoRetry3000Interval},
      {&PortSetting::ExAutoRetry3000Times, Ofs::ExAutoRetry3000Times},
      {&PortSetting::ExAutoRetry3020, Ofs::ExAutoRetry3020},
      {&PortSetting::ExAutoRetry3020MsgDisp, Ofs::ExAutoRetry3020MsgDisp},
      {&PortSetting::ExAutoRetry3020Interval, Ofs::ExAutoRetry3020Interval},
      {&PortSetting::ExAutoRetry3020Times, Ofs::ExAutoRetry3020Times},
      {&PortSetting::MsgLogOn, Ofs::MsgLogOn},
      {&PortSetting::MsgLogSize, Ofs::MsgLogSize},
      {&PortSetting::JobLogOn, Ofs::JobLogOn},
      {&PortSetting::JobLogSize, Ofs::JobLogSize},
      {&PortSetting::MsgJobHoldToDel, Ofs::MsgJobHoldToDel},
      {&PortSetting::NoRecoveryErr, Ofs::NoRecoveryErr},
      {&PortSetting::PrtRelsDelayTime, Ofs::PrtRelsDelayTime},
      {&PortSetting::BannerPrint, Ofs::BannerPrint},
      {&PortSetting::BannerPaperSetting, Ofs::BannerPaperSetting},
      {&PortSetting::BannerPaperOrientation, Ofs::BannerPaperOrientation},
      {&PortSetting::BannerPaperFeed, Ofs::BannerPaperFeed},
      {&PortSetting::JobAttribute, Ofs::JobAttribute},
      {&PortSetting::ExAutoRetryPurge, Ofs::ExAutoRetryPurge},
      {&PortSetting::PpnPrintingHold, Ofs::PpnPrintingHold},
  };
  for (const W& w : kWords) p.*(w.field) = r.Word(w.ofs);
  text(p.TrcFile, 260, Ofs::TrcFile, Width::TrcFile);
  text(p.NomLogFile, 256, Ofs::NomLogFile, Width::NomLogFile);
  text(p.MsgAddress, 260, Ofs::MsgAddress, Width::MsgAddress);
  text(p.MsgAddress2, 260, Ofs::MsgAddress2, Width::MsgAddress2);
  // The record's slots count from 1 and the array from 0: slot 1 goes to ChgPrtName[0], slot 8 to
  // ChgPrtName[7].
  for (int slot = 1; slot <= 8; ++slot) text(p.ChgPrtName[slot - 1], 256, ChgPrtOfs(slot), Width::ChgPrtSlot);
  text(p.BannerPaperSize, 8, Ofs::BannerPaperSize, Width::BannerPaperSize);
  text(s.FormChk, kFormChkChars, Ofs::FormChk, Width::FormChk);
  s.PortKeyOverrides = 0;  // a new port's values all come from the Common key

  CommonSetting& c = s.Common;
  c.PortNumber = r.Word(Ofs::PortNumber);
  text(c.SpoolDir, 256, Ofs::SpoolDir, Width::SpoolDir);
  c.ResetTime = r.Word(Ofs::ResetTime);
  c.LogOn = r.Word(Ofs::LogOn);
  text(c.LogDir, 256, Ofs::LogDir, Width::LogDir);
  c.LogSize = r.Word(Ofs::LogSize);
  c.AutoContinueON = r.Word(Ofs::AutoContinueON);
  c.AutoContinueTime = r.Word(Ofs::AutoContinueTime);
  c.KTRimlibUseKTRreq = r.Word(Ofs::KTRimlibUseKTRreq);
  c.MsgJobCnt = r.Word(Ofs::MsgJobCnt);
  c.MsgDisp1200 = r.Word(Ofs::MsgDisp1200);
  c.PpnJobNormalEnd = r.Word(Ofs::PpnJobNormalEnd);
  text(c.ClusterServerName, 260, Ofs::ClusterServerName, Width::ClusterServerName);
  // The record's values keep to the ranges the registry's values keep to.
  HoldToRanges(c, p);
}

// Web linkage is not offered after an update from an older version.
bool WebLinkageBlocked() {
  // EnumVersionLevel fills all three, but only the last one decides. It starts at 0, so linkage
  // stays allowed unless the call sets it to exactly 1.
  char16_t version[16] = {}, update[16] = {};
  DWORD fromOld = 0;
  EnumVersionLevel(version, update, &fromOld);
  return fromOld == 1;
}

// The pointer found belongs to the list, so callers look it up and use it while they hold the
// monitor lock. A null list gives the same answer as an unknown name.
PortInfo* FindPort(const PortList* list, std::u16string_view name) { return list ? list->Find(name) : nullptr; }

// The record's printer address, as a new port of the monitor's kind takes
// it: a local port prints to its device and has no address.
std::optional<std::u16string> NewPortAddressProblem(const PortConfigRecord& r, WORD monitorKind) {
  // An empty optional means no objection; otherwise it holds the text that explains the broken
  // rule.
  if (monitorKind == 3) return std::nullopt;
  return PrinterAddressProblem(r.TextView(Ofs::PrinterHost, Width::PrinterHost), r.Word(Ofs::IPAddressKind));
}

// The printer address a configured port will have, when the record changes it.
std::optional<std::u16string> ChangedAddressProblem(const PortConfigRecord& r, const PortInfo& port) {
  // Address and address kind are judged as a pair, and the record may change just one of them. The
  // other is then taken from the port: with only the IPAddressKind bit set, the port's present
  // address is tested against the new kind.
  const DWORD mask = r.Word(Ofs::ChangeMaskD);
  if (!(mask & (MaskD::PrinterHost | MaskD::IPAddressKind))) return std::nullopt;
  // An owned string, because the two branches view different storage: the record's field or the
  // port's 256-character array.
  const std::u16string host(mask & MaskD::PrinterHost ? r.TextView(Ofs::PrinterHost, Width::PrinterHost)
                                                      : TextOf(port.Port().IPAddress, 256));
  const DWORD kind = mask & MaskD::IPAddressKind ? r.Word(Ofs::IPAddressKind) : port.Port().IPAddressKind;
  return PrinterAddressProblem(host, kind);
}

// "AddPort"'s failure text: into the output, with the size it takes.
DWORD TextAnswer(BYTE* out, DWORD cbOut, DWORD* needed, std::u16string_view text) {
  TextToOutput(out, cbOut, text);
  // Reports what was really written, not what the full text would need. A 10-character text in a
  // 15-byte buffer gives min(22, 14) = 14, which matches the 6 characters and the terminator that
  // TextToOutput stores.
  if (needed) *needed = static_cast<DWORD>(std::min<std::size_t>((text.size() + 1) * 2, cbOut / 2 * 2));
  return kXcvFailed;
}

// ---- the commands ----------------------------------------------------------------------

DWORD MonitorUI(const BYTE*, DWORD, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo*) {
  // Counts the terminator: 12 characters and the null make 13, at 2 bytes each 26.
  constexpr DWORD kSize = sizeof kMonitorUiName;
  static_assert(kSize == 26);
  // Set before the buffer is judged, so a caller that passes no buffer still learns the size to
  // bring.
  if (needed) *needed = kSize;
  if (!out || cbOut < kSize) return kXcvShortBuffer;
  std::memcpy(out, kMonitorUiName, kSize);
  return kXcvOk;
}

// Works in three stages: the checks that need no lock, then SetupPort to create the port in the
// list, then the two registry writers to store it. If storing fails, the port is taken out of the
// list again. The lock is held from the second stage to the return, so other lock holders never
// see the port between creation and removal.
DWORD AddPort(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (!in || cbIn != kConfigRecordSize) return kXcvBadParameter;
  if (!MayAdminister(h)) return kAccessDenied;
  auto w = NewWork(in, h);
  if (!w) {
    TextToOutput(out, cbOut, kNoMemoryText);
    return kXcvNoMemory;
  }
  PortConfigRecord& r = w->Rec;
  // The operation is set here whatever the caller sent, as the record copy is later handed to the
  // registry writers.
  r.SetWord(Ofs::Operation, kOperationAdd);
  if (!RecordPathsSafe(r, true)) return kXcvBadParameter;
  // A name or an address the port could not work with is refused with the
  // rule it breaks, before anything is made (the port name field filled to
  // its end, without a terminator, is longer than any name taken).
  if (const auto problem = PortNameProblem(r.TextView(Ofs::PortName, Width::PortName)))
    return TextAnswer(out, cbOut, needed, *problem);
  // Counted before the try and set back to 0 once the lock is held, so BusyRetry tells how many
  // tries in a row found the monitor busy.
  CountXcvRetry(h, "ADDPORT-RETRY");
  TryMonitorLock lock;
  if (!lock.held()) return kXcvBusy;
  h->BusyRetry = 0;
  w->List = &h->MonInfo->PortList;

  // Stands in for the port entry until there is a real one. It must outlive both work records,
  // since w->Entry and setup->Entry point into it.
  PortTemplate tmpl(h->MonInfo);
  if (const auto problem = NewPortAddressProblem(r, tmpl.get()->PortKind))
    return TextAnswer(out, cbOut, needed, *problem);
  FillKindChangedAddressSlots(RegOps());
  // The kind comes from the monitor's template, not from the caller, so a tool cannot add a port
  // of another kind.
  r.SetHalf(Ofs::PortKind, tmpl.get()->PortKind);
  w->Entry = tmpl.get();
  // Drops just the web linkage bit and keeps the others: 0x0D becomes 0x09. The version is looked
  // up only when the bit is set. This has to come before ToSetupRecord, which copies Msgkind into
  // the new port.
  if ((r.Word(Ofs::Msgkind) & 0x04) && WebLinkageBlocked()) r.SetWord(Ofs::Msgkind, r.Word(Ofs::Msgkind) & ~DWORD{0x04});

  std::unique_ptr<PortSetupRecord> setup(new (std::nothrow) PortSetupRecord());
  if (!setup) {
    TextToOutput(out, cbOut, kNoMemoryText);
    return kXcvNoMemory;
  }
  ToSetupRecord(r, *setup);
  setup->Entry = tmpl.get();
  setup->List = w->List;
  setup->Lock = &MonitorLock();
  // A terminated copy of the name, needed by both SetupPort and, after a failed write, RemovePort.
  const std::u16string name(r.TextView(Ofs::PortName, Width::PortName));
  DWORD error = 0;
  PortInfo* created = SetupPort(name.c_str(), setup.get(), kSetupFromXcv, &error);
  if (!created) {
    // The known causes get their own codes so the tool can tell them apart; for the rest,
    // SetupPort's message in ResultText is handed over.
    if (error == ERROR_BUSY) return kXcvBusy;
    if (error == ERROR_ALREADY_EXISTS) {
      TextToOutput(out, cbOut, kNameInUseText);
      return kXcvExists;
    }
    if (error == ERROR_INVALID_NAME) return kXcvBadParameter;
    TextToOutput(out, cbOut, TextOf(setup->ResultText, 512));
    return kXcvFailed;
  }

  // A new port has no earlier settings for CompareConfig to compare with, so the masks are set by
  // hand. Mask A covers the Common key's write and is cleared before the port key's masks are set.
  r.SetWord(Ofs::ChangeMaskA, 0xFFFFFFFF);
  const RegWrite common = WrtRegCommon(*w, 512);
  r.SetWord(Ofs::ChangeMaskA, 0);
  r.SetWord(Ofs::ChangeMaskB, 0xFFFFFFFF);
  // All bits except 12 and 13 (0x3000), so those two values are not marked as changed for a new
  // port.
  r.SetWord(Ofs::ChangeMaskC, 0xFFFFCFFF);
  r.SetWord(Ofs::ChangeMaskD, 0xFFFFFFFF);
  // Runs even if the Common key failed, unlike in WrtRegAll; any result other than Written from
  // either writer undoes the port below.
  const RegWrite port = WrtRegPort(*w, 512);
  r.SetWord(Ofs::ChangeMaskB, 0);
  r.SetWord(Ofs::ChangeMaskC, 0);
  r.SetWord(Ofs::ChangeMaskD, 0);
  if (common == RegWrite::Written && port == RegWrite::Written) return kXcvOk;
  // A port that could not be stored does not stay in the list half made:
  // the tool may add it again.
  RemovePort(name.c_str(), h->MonInfo->PortList);
  // The writers left their message in the record copy; it goes out as plain text, since this
  // command's output is a text and not a record.
  TextToOutput(out, cbOut, r.TextView(Ofs::ResultText, Width::ResultText));
  return kXcvFailed;
}

DWORD DeletePort(const BYTE* in, DWORD cbIn, BYTE*, DWORD, DWORD*, XcvPortInfo* h) {
  // The input is the bare port name in UTF-16, not a configuration record, so one character is the
  // least that makes sense.
  if (!in || cbIn < 2) return kXcvBadParameter;
  if (!MayAdminister(h)) return kAccessDenied;
  // Bounded by the byte count, so a name sent without a terminator is not read past its end.
  const std::u16string name(TextOf(reinterpret_cast<const char16_t*>(in), cbIn / 2));
  CountXcvRetry(h, "DELPORT-RETRY");
  TryMonitorLock lock;
  if (!lock.held()) return kXcvBusy;
  h->BusyRetry = 0;
  // A port the spooler holds open (a job going through it) is not freed
  // under the job.
  PortInfo* port = FindPort(&h->MonInfo->PortList, name);
  // An unknown name is not answered here; it goes on to RemovePort, whose failure gives the same
  // code.
  if (port && (port->OpenFlags & OpenFlags::Open)) return kXcvFailed;
  return RemovePort(name.c_str(), h->MonInfo->PortList) ? kXcvOk : kXcvFailed;
}

DWORD ConfigurePort(const BYTE*, DWORD, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  // The answer is one WORD, and the size must match exactly; a larger buffer is refused too.
  if (!out || cbOut != 2) return kXcvBadParameter;
  if (needed) *needed = 2;
  FillKindChangedAddressSlots(RegOps());
  // The monitor's port kind: the user interface chooses the port's pages by it.
  PortTemplate tmpl(h->MonInfo);
  const WORD kind = tmpl.get()->PortKind;
  std::memcpy(out, &kind, 2);
  return kXcvOk;
}

// Answers in a record of the input's layout. The return code tells whether the query worked, and
// the Exists word tells whether the name was found, so a missing port still gives kXcvOk.
DWORD PortExists(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* pcbNeeded, XcvPortInfo*) {
  if (!in || !out || cbIn != kPortExistsSize || cbOut != kPortExistsSize) return kXcvBadParameter;
  if (pcbNeeded) *pcbNeeded = kPortExistsSize;
  PortExistsRecord rec;
  std::memcpy(rec.Bytes, in, kPortExistsSize);
  const std::u16string server(rec.TextView(ExistsOfs::ServerName, 520));
  const std::u16string name(rec.TextView(ExistsOfs::PortName, 520));
  // The spooler's own port list, all monitors included, through the spooler
  // client functions this process already has.
  DWORD needed = 0, count = 0;
  // EnumPortsW takes a null server name as the local machine, so an empty field asks this machine.
  LPWSTR serverArg = server.empty() ? nullptr : const_cast<LPWSTR>(server.c_str());
  // Echoes the caller's record with the error code in it, so server and port name come back
  // unchanged on failure as well.
  auto fail = [&](DWORD error) {
    std::memcpy(out, rec.Bytes, kPortExistsSize);
    PortExistsRecord* o = reinterpret_cast<PortExistsRecord*>(out);
    o->SetWord(ExistsOfs::Error, error);
    return kXcvFailed;
  };
  DWORD exists = 0;
  // The first call only asks for the size. If it succeeds without a buffer there are no ports at
  // all, and exists stays 0.
  if (!EnumPortsW(serverArg, 1, nullptr, 0, &needed, &count)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail(GetLastError());
    // Elements of 8 bytes keep the block aligned for the pointers in PORT_INFO_1W. The size is
    // rounded up and never zero: 20 bytes needed give 3 elements, 24 bytes.
    std::vector<std::uint64_t> buffer;
    // Caught here rather than at the entry barrier, so that the error code still reaches the
    // caller's record.
    try {
      buffer.assign(needed / 8 + 1, 0);
    } catch (const std::bad_alloc&) {
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // If ports were added since the first call, the buffer may be too small now; that ends in the
    // failure answer and is not tried again.
    if (!EnumPortsW(serverArg, 1, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed, &count))
      return fail(GetLastError());
    for (DWORD i = 0; i < count; ++i) {
      PORT_INFO_1W info;
      std::memcpy(&info, reinterpret_cast<const BYTE*>(buffer.data()) + i * sizeof info, sizeof info);
      // The names lie in the same buffer as the entries, so it must live until the loop ends. Port
      // names are compared without regard to case.
      if (info.pName && EqualsNoCase(TextOf(reinterpret_cast<const char16_t*>(info.pName)), name)) exists = 1;
    }
  }
  rec.SetWord(ExistsOfs::Exists, exists);
  rec.SetWord(ExistsOfs::Error, 0);
  std::memcpy(out, rec.Bytes, kPortExistsSize);
  return kXcvOk;
}

// The configuration handlers that take and return a whole record.
bool ConfigSizes(const BYTE* in, DWORD cbIn, const BYTE* out, DWORD cbOut) {
  // Both sizes must be exact. The handlers afterwards treat the output as a PortConfigRecord and
  // write at its offsets with no further bounds check, so this has to be their first step.
  return in && out && cbIn == kConfigRecordSize && cbOut == kConfigRecordSize;
}
// Changes nothing but the message field; the rest of the caller's output keeps the bytes it had.
void ResultToOutput(BYTE* out, std::u16string_view text) {
  reinterpret_cast<PortConfigRecord*>(out)->SetText(Ofs::ResultText, Width::ResultText, text);
}

DWORD SetConfigInitDlg(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (!ConfigSizes(in, cbIn, out, cbOut)) return kXcvBadParameter;
  if (needed) *needed = kConfigRecordSize;
  auto w = NewWork(in, h);
  if (!w) {
    ResultToOutput(out, kNoMemoryText);
    return kXcvNoMemory;
  }
  PortTemplate tmpl(h->MonInfo);
  FillKindChangedAddressSlots(RegOps());
  w->Rec.SetHalf(Ofs::PortKind, tmpl.get()->PortKind);
  w->Entry = tmpl.get();
  CountXcvRetry(h, "SETCONFINI-RETRY");
  // Declared outside the block so that the lock is released before the record is copied out; the
  // copy needs only this call's own data.
  bool filled = false;
  {
    TryMonitorLock lock;
    if (!lock.held()) {
      ResultToOutput(out, kBusyText);
      return kXcvBusy;
    }
    h->BusyRetry = 0;
    w->List = &h->MonInfo->PortList;
    const DWORD mode = w->Rec.Word(Ofs::FillMode);
    // Mode 1 fills the whole record; any other value is passed on for a partial fill.
    filled = mode == 1 ? SetConfigInitAll(*w) : SetConfigInitPart(*w, mode);
  }
  // Copied after a failed fill too, because the reason stands in its ResultText.
  std::memcpy(out, w->Rec.Bytes, kConfigRecordSize);
  return filled ? kXcvOk : kXcvFailed;
}

// Stores a changed configuration: find the port, test its new address, mark the differences, then
// write both registry keys. The whole record goes back with the writers' results, also when a key
// or value failed.
DWORD WrtRegAll(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (!ConfigSizes(in, cbIn, out, cbOut)) return kXcvBadParameter;
  if (needed) *needed = kConfigRecordSize;
  if (!MayAdminister(h)) return kAccessDenied;
  auto w = NewWork(in, h);
  if (!w) {
    ResultToOutput(out, kNoMemoryText);
    return kXcvNoMemory;
  }
  PortConfigRecord& r = w->Rec;
  if (!RecordPathsSafe(r, r.Word(Ofs::Operation) == kOperationAdd)) return kXcvBadParameter;
  CountXcvRetry(h, "WRTREG-RETRY");
  DWORD result = kXcvOk;
  {
    TryMonitorLock lock;
    if (!lock.held()) {
      ResultToOutput(out, kBusyText);
      return kXcvBusy;
    }
    h->BusyRetry = 0;
    // Looked up under the lock and used only inside this block, since another thread may remove
    // the port once the lock is released.
    PortInfo* port = FindPort(&h->MonInfo->PortList, r.TextView(Ofs::PortName, Width::PortName));
    if (!port) {
      ResultToOutput(out, kBusyText);
      return kXcvFailed;
    }
    if (const auto problem = ChangedAddressProblem(r, *port)) {
      r.SetText(Ofs::ResultText, Width::ResultText, *problem);
      std::memcpy(out, r.Bytes, kConfigRecordSize);
      return kXcvFailed;
    }
    w->Entry = port;
    w->List = &h->MonInfo->PortList;
    // Sets the change masks from the differences to w->Entry, so Entry must be set before this,
    // and the registry writers must come after it.
    CompareConfig(*w);
    if ((r.Word(Ofs::Msgkind) & 0x04) && WebLinkageBlocked()) {
      DWORD kind = r.Word(Ofs::Msgkind) & ~DWORD{0x04};
      // With web linkage withdrawn, bit 0x08 is also kept on if the port has it now. A record
      // value of 0x05 with 0x08 set in the port gives 0x01 and then 0x09.
      if (port->Port().Msgkind & 0x08) kind |= 0x08;
      r.SetWord(Ofs::Msgkind, kind);
    }
    const DWORD base = r.Word(Ofs::DetailBase);
    // The port key is written once the Common key could be (its values may
    // have failed); all of both must be written for the command to succeed.
    const RegWrite common = WrtRegCommon(*w, base);
    // The offset of 48 keeps the detail codes of the two writers apart: with a base of 100, the
    // Common key counts from 100 and the port key from 148.
    const RegWrite ofPort = common == RegWrite::KeyFailed ? RegWrite::KeyFailed : WrtRegPort(*w, base + 48);
    if (common != RegWrite::Written || ofPort != RegWrite::Written) result = kXcvRegistryFailed;
  }
  std::memcpy(out, r.Bytes, kConfigRecordSize);
  return result;
}

// Writes a few live values straight into the caller's output record. The private copy is only
// read, for the port name and the mode, and is never copied back, so fields not set here keep the
// caller's bytes.
DWORD GetDlgItemServer(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (!ConfigSizes(in, cbIn, out, cbOut)) return kXcvBadParameter;
  if (needed) *needed = kConfigRecordSize;
  auto w = NewWork(in, h);
  if (!w) {
    ResultToOutput(out, kNoMemoryText);
    return kXcvNoMemory;
  }
  CountXcvRetry(h, "GETDLGITEM-RETRY");
  TryMonitorLock lock;
  if (!lock.held()) {
    ResultToOutput(out, kBusyText);
    return kXcvBusy;
  }
  h->BusyRetry = 0;
  const PortConfigRecord& r = w->Rec;
  auto* o = reinterpret_cast<PortConfigRecord*>(out);
  // Any mode but 1 just empties the message address and needs no port, so it succeeds even for an
  // unknown name.
  if (r.Word(Ofs::FillMode) != 1) {
    o->Clear(Ofs::MsgAddress, Width::MsgAddress);
    return kXcvOk;
  }
  PortInfo* port = FindPort(&h->MonInfo->PortList, r.TextView(Ofs::PortName, Width::PortName));
  if (!port) {
    ResultToOutput(out, kBusyText);
    return kXcvFailed;
  }
  // Kind 3, the local port, has no printer address, so its address fields are left as they are.
  if (r.Half(Ofs::PortKind) != 3) {
    o->SetText(Ofs::PrinterHost, Width::PrinterHost, TextOf(port->Port().IPAddress, 256), 255);
    o->SetWord(Ofs::IPAddressKind, port->Port().IPAddressKind);
  }
  // The value is taken from the port only while an existing one is being configured; for other
  // operations the caller's own stays.
  if (r.Word(Ofs::Operation) == kOperationConfigure) o->SetWord(Ofs::LogicalPrint, port->Port().LogicalPrint);
  return kXcvOk;
}

DWORD ChgIPDelete(const BYTE* in, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (!in || !out || cbIn != kChgIPDeleteSize || cbOut != 4) return kXcvBadParameter;
  if (needed) *needed = 4;
  ChgIPDeleteRecord rec;
  std::memcpy(rec.Bytes, in, kChgIPDeleteSize);
  const DWORD deleteSwitch = rec.Word(ChgIPOfs::DeleteSwitch);
  // The right is demanded only for a nonzero switch; with zero, DeleteChangedAddress is called
  // with false.
  if (deleteSwitch && !MayAdminister(h)) return kAccessDenied;
  CountXcvRetry(h, "CHGIPDEL-RETRY");
  TryMonitorLock lock;
  if (!lock.held()) return kXcvBusy;
  h->BusyRetry = 0;
  PortInfo* port = FindPort(&h->MonInfo->PortList, rec.TextView(ChgIPOfs::PortName, 520));
  if (!port) return kXcvFailed;
  // The output word: 1 or 0, as the operation answered.
  const DWORD result = DeleteChangedAddress(port, deleteSwitch != 0) ? 1 : 0;
  std::memcpy(out, &result, 4);
  return kXcvOk;
}

// Tests whether the key can be read, so a key that exists but refuses read access counts as
// missing.
bool KeyOpens(const char16_t* path) {
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return false;
  return true;
}

std::u16string ReadMachineText(const char16_t* path, const char16_t* name) {
  RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return {};
  // One character more than the 520 bytes offered to the registry, so the text ends in a null even
  // if the stored value has none. A value longer than that makes the query fail, and the result is
  // empty.
  char16_t data[261] = {};
  DWORD type = 0, size = 520;
  const LSTATUS e = RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  if (e != ERROR_SUCCESS) return {};
  return std::u16string(TextOf(data, std::min<DWORD>(size, 520) / 2));
}

// Has two forms, chosen by the input size: up to 4 bytes get a single fixed word, more get the
// status record. The record is filled in steps, so a winsock failure still returns kXcvOk with
// what is known by then.
DWORD GetXcvStatus(const BYTE*, DWORD cbIn, BYTE* out, DWORD cbOut, DWORD* needed, XcvPortInfo* h) {
  if (needed) *needed = cbIn;
  // The output must be at least as large as the input, whichever form is asked for; the size
  // reported at this point is the input's own.
  if (cbOut < cbIn) return kXcvShortBuffer;
  if (cbIn <= 4) {
    if (!out || cbOut < 4) {
      if (needed) *needed = 4;
      return kXcvShortBuffer;
    }
    const DWORD word = kXcvShortAnswer;
    std::memcpy(out, &word, 4);
    return kXcvOk;
  }
  if (needed) *needed = kStatusInfoSize;
  if (!out || cbOut < kStatusInfoSize) return kXcvShortBuffer;
  auto* info = reinterpret_cast<XcvStatusInfo*>(out);
  DWORD flags = kXcvVersion;
  // Stored early for the returns below. An answer that stops there lacks the FullAnswer bit, which
  // is how a caller can tell it from a complete one.
  info->SetWord(StatusOfs::Flags, flags);
  ktr::winsock::WSADATA data{};
  if (ktr::winsock::WSAStartup(0x0202, &data) != 0) return kXcvOk;
  char host[261] = {};
  // One byte less than the array, so the zero fill keeps the name terminated for strlen.
  if (ktr::winsock::gethostname(host, 260) != 0) {
    ktr::winsock::WSACleanup();
    return kXcvOk;
  }
  const std::u16string hostName = ktr::AnsiToWide(std::string_view(host, std::strlen(host)));
  info->SetText(StatusOfs::HostName, kHostNameWidth, hostName);
  ktr::winsock::WSACleanup();

  if (KeyOpens(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4")) flags |= XcvFlag::MessageService;
  const std::u16string web =
      ReadMachineText(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0C4\\ZT4KMCL", u"WebMessageServer");
  // Cuts the domain: "host1.domain" becomes "host1". Without a dot, find gives npos and substr
  // keeps the whole name.
  const std::u16string shortHost = hostName.substr(0, hostName.find(u'.'));
  // Set only when the configured server is another machine; the comparison is exact, including
  // case.
  if (!web.empty() && web != shortHost) flags |= XcvFlag::WebMessageServer;
  flags |= XcvFlag::FullAnswer;
  if (h->MonInfo && h->MonInfo->MonitorInit && !h->MonInfo->MonitorInit->bLocal) flags |= XcvFlag::Cluster;
  // One unreadable key of the two is enough to set the flag.
  if (!KeyOpens(u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\CT00") ||
      !KeyOpens(u"SOFTWARE\\Halvern\\JX5CCMN\\CurrentVersion\\ST00"))
    flags |= XcvFlag::NoDocumentManager;
  ProbeAddrFamily(u"127.0.0.1");
  // 23 is AF_INET6 on Windows, so the flag means that the IPv6 loopback address resolved as IPv6.
  if (ProbeAddrFamily(u"::1") == 23) flags |= XcvFlag::Ipv6;
  info->SetWord(StatusOfs::Flags, flags);
  return kXcvOk;
}

struct Command {
  const char16_t* name;
  Handler handler;
};
// The row with the null name ends the search in DoXcvDataPort, so new commands go before it. Names
// are matched exactly, including case.
constexpr Command kCommands[] = {
    {u"MonitorUI", MonitorUI},         {u"AddPort", AddPort},
    {u"DeletePort", DeletePort},       {u"ConfigurePort", ConfigurePort},
    {u"PortExists", PortExists},       {u"WrtRegAll", WrtRegAll},
    {u"SetConfigInitDlg", SetConfigInitDlg}, {u"GetDlgItemServer", GetDlgItemServer},
    {u"ChgIPDelete", ChgIPDelete},     {u"GetXcvStatus", GetXcvStatus},
    {nullptr, nullptr},
};

// Every handle in a monitor's list, so that a close after the monitor's
// shutdown touches nothing that is gone. Guarded by the Xcv lock.
std::set<XcvPortInfo*>& LiveHandles() {
  // Holds bare pointers for lookup only; the monitor's XcvList owns the handles. Each handle must
  // leave this set before it is freed.
  static std::set<XcvPortInfo*> handles;
  return handles;
}

}  // namespace

void CountXcvRetry(XcvPortInfo* h, const char* label) {
  if (!h) return;
  // Tested for equality, so a run of busy answers is reported once. After 600 of them the counter
  // stands at 600 and the 601st try reports before it knows its own outcome; the next finds 601
  // and stays silent.
  if (h->BusyRetry == kXcvRetryReport) {
    char text[260] = {};
    std::snprintf(text, sizeof text, "%s", label);
    ReportLabel(EVENTLOG_ERROR_TYPE, kEvent1003, ktr::AnsiToWide(text));
  }
  ++h->BusyRetry;
}

// The body of the entry point below its exception barrier.
static BOOL DoXcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv) {
  std::unique_ptr<XcvPortInfo> h(new (std::nothrow) XcvPortInfo());
  if (!h) {
    if (phXcv) *phXcv = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (pszObject) h->ObjectName = std::u16string(TextOf(reinterpret_cast<const char16_t*>(pszObject)));
  h->GrantedAccess = GrantedAccess;
  h->MonInfo = static_cast<LocalMonInfo*>(hMonitor);
  // Taken before the move below, which leaves h empty.
  XcvPortInfo* handle = h.get();
  if (h->MonInfo) {
    // List and live set change under one lock, so a concurrent close or shutdown sees the handle
    // in both or in neither.
    std::lock_guard lock(XcvLock());
    h->MonInfo->XcvList.push_back(std::move(h));
    LiveHandles().insert(handle);
  } else {
    // A handle without a monitor answers every command with 87; nothing keeps it.
    static XcvPortInfo orphan;
    // One object shared by all such opens. Its MonInfo stays null, so data calls are refused, and
    // it is never in LiveHandles, so closing it does nothing.
    handle = &orphan;
  }
  if (phXcv) *phXcv = handle;
  return TRUE;
}

// The body of the entry point below its exception barrier.
static DWORD DoXcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
                  DWORD cbOutputData, PDWORD pcbOutputNeeded) {
  auto* h = static_cast<XcvPortInfo*>(hXcv);
  // Checked here for all commands: the handlers use h and h->MonInfo without testing them again.
  if (!h || !pszDataName || !h->MonInfo) return kXcvBadParameter;
  const std::u16string_view name = TextOf(reinterpret_cast<const char16_t*>(pszDataName));
  // A null buffer is passed on with length 0 whatever length the caller gave, so the size checks
  // in the handlers also cover missing buffers.
  for (const Command* c = kCommands; c->name; ++c)
    if (name == c->name)
      return c->handler(pInputData, pInputData ? cbInputData : 0, pOutputData, pOutputData ? cbOutputData : 0,
                        pcbOutputNeeded, h);
  return kXcvBadParameter;
}

// The body of the entry point below its exception barrier.
static BOOL DoXcvClosePort(HANDLE hXcv) {
  auto* h = static_cast<XcvPortInfo*>(hXcv);
  // Taken before the lookup, so a shutdown cannot free the handle between the test and its use.
  // The lookup compares only the pointer's value, and h is not read until it is known to be
  // listed.
  std::lock_guard lock(XcvLock());
  // A handle that is no longer listed (its monitor was shut down) is left alone.
  if (!h || !LiveHandles().contains(h) || !h->MonInfo) return TRUE;
  auto& list = h->MonInfo->XcvList;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() != h) continue;
    // Removed from the set first, because erasing the list element destroys the handle.
    LiveHandles().erase(h);
    list.erase(it);
    break;
  }
  return TRUE;
}

void ReleaseXcvHandles(LocalMonInfo* mon) {
  if (!mon) return;
  std::lock_guard lock(XcvLock());
  // The set has to be cleaned while the handles still exist, as clear() below frees them. A later
  // close then finds its pointer unlisted and returns TRUE without reading it.
  for (const auto& h : mon->XcvList) LiveHandles().erase(h.get());
  mon->XcvList.clear();
}

// ---- the entry points with their exception barrier ------------------------------

BOOL XcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv) {
  // No C++ exception may cross into the spooler, which calls through a plain function table; FALSE
  // is the result given for one caught on the way.
  return EntryBarrier("XcvOpenPort", FALSE, [&] { return DoXcvOpenPort(hMonitor, pszObject, GrantedAccess, phXcv); });
}

DWORD XcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData, PBYTE pOutputData,
                  DWORD cbOutputData, PDWORD pcbOutputNeeded) {
  // Uses the variant for functions that return an error code, since FALSE would be 0 and read as
  // success here.
  return EntryBarrierCode("XcvDataPort", [&] {
    return DoXcvDataPort(hXcv, pszDataName, pInputData, cbInputData, pOutputData, cbOutputData, pcbOutputNeeded);
  });
}

BOOL XcvClosePort(HANDLE hXcv) {
  return EntryBarrier("XcvClosePort", FALSE, [&] { return DoXcvClosePort(hXcv); });
}

}  // namespace ktr::mon
