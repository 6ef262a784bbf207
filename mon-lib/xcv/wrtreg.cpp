// Storing a port configuration record: the Common key, the port key, and
// the new values carried into the running ports.
#include <cstring>
#include <filesystem>
#include <string>

#include "mon-lib/handles.h"
#include "mon-lib/chgaddr.h"
#include "mon-lib/env.h"
#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/recovery.h"
#include "mon-lib/xcv/xcv.h"
#include "mon-lib/settings.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ktr::mon {
using namespace ktr::xcv;

namespace {

// How a record field becomes a registry value. Dword stores the field's word as a number, Decimal
// stores it as signed decimal text (a field of 4096 becomes the string "4096"), and Text stores
// the field's characters. Only Text uses the width, so the tables below give 0 for the other two.
enum class Enc { Dword, Decimal, Text };

// One registry value write with its message on failure.
class ValueWriter {
 public:
  // Borrows both the work record and the key: the caller opens and closes the key, and it must
  // stay open until the last write. Writes go through the registry operations of the work's Entry.
  ValueWriter(ConfigWork& w, REGKEY key) : w_(w), t_(w.Entry), key_(key) {}
  // Writes the record field at `ofs` by its encoding; false on failure.
  bool Field(const char16_t* name, std::size_t ofs, Enc enc, std::size_t width, DWORD code) {
    switch (enc) {
      case Enc::Dword: return Number(name, w_.Rec.Word(ofs), code);
      case Enc::Decimal: return Text(name, Fmt("%d", static_cast<int>(w_.Rec.Int(ofs))), code);
      case Enc::Text: return Text(name, w_.Rec.TextView(ofs, width), code);
    }
    return false;
  }
  bool Number(const char16_t* name, DWORD value, DWORD code) {
    // A number travels in the value argument with a null data pointer and size 0; Text below uses
    // the same operation the other way round, with a pointer, a zero value and a byte count.
    const LONG e = t_->RegOps->RegSetValueOp(t_, key_, name, nullptr, value, 0);
    if (e == 0) return true;
    Fail(code, static_cast<DWORD>(e));
    return false;
  }
  bool Text(const char16_t* name, std::u16string_view text, DWORD code) {
    // A view need not end in a terminator, and the operation takes a plain pointer, so the text is
    // copied into a string first. The length passed is in bytes, two per UTF-16 unit: 10
    // characters give 20.
    const std::u16string copy(text);
    const LONG e = t_->RegOps->RegSetValueOp(t_, key_, name, copy.c_str(), 0, static_cast<DWORD>(copy.size() * 2));
    if (e == 0) return true;
    Fail(code, static_cast<DWORD>(e));
    return false;
  }
  // Puts the message into the record and marks the whole run as failed. A later failure overwrites
  // the text of an earlier one, so the caller sees the last message. Callers also use it directly
  // when closing the key fails.
  void Fail(DWORD code, DWORD err) {
    w_.Rec.SetText(Ofs::ResultText, Width::ResultText, RegistryMessage(code, err));
    allWritten_ = false;
  }
  // Written, or ValueFailed after a failed write.
  RegWrite Outcome() const { return allWritten_ ? RegWrite::Written : RegWrite::ValueFailed; }

 private:
  ConfigWork& w_;
  PortInfo* t_;
  REGKEY key_;
  // Starts true and is never set back to true, so a run with nothing to write counts as Written,
  // and one failed write decides the outcome even if later ones succeed.
  bool allWritten_ = true;
};

// One port value: it is written when the record word at maskOfs has `bit` set. `step` is added to
// the caller's base to form the message code, so with a base of 0x100 a failed "TrcSize" reports
// 0x114.
struct PortRow {
  const char16_t* name;
  std::size_t maskOfs;
  DWORD bit;
  std::size_t fieldOfs;
  Enc enc;
  std::size_t width;
  DWORD step;
};

// The port key's values written by their change bits, in order; the change
// printer names go between "MsgPrtEnd" and "Msgkind".
constexpr PortRow kPortRowsHead[] = {
    {u"IP Address", Ofs::ChangeMaskD, MaskD::PrinterHost, Ofs::PrinterHost, Enc::Text, Width::PrinterHost, 0x44},
    {u"IPAddressKind", Ofs::ChangeMaskD, MaskD::IPAddressKind, Ofs::IPAddressKind, Enc::Dword, 0, 0x45},
    {u"LogicalPrint", Ofs::ChangeMaskB, MaskB::LogicalPrint, Ofs::LogicalPrint, Enc::Dword, 0, 0x11},
    {u"FormCode", Ofs::ChangeMaskB, MaskB::FormCode, Ofs::FormCode, Enc::Dword, 0, 0x12},
    {u"TrcOn", Ofs::ChangeMaskB, MaskB::TrcOn, Ofs::TrcOn, Enc::Dword, 0, 0x13},
    {u"TrcSize", Ofs::ChangeMaskB, MaskB::TrcSize, Ofs::TrcSize, Enc::Decimal, 0, 0x14},
    {u"MsgAddress", Ofs::ChangeMaskB, MaskB::MsgAddress, Ofs::MsgAddress, Enc::Text, Width::MsgAddress, 0x15},
    {u"MsgAddress2", Ofs::ChangeMaskB, MaskB::MsgAddress2, Ofs::MsgAddress2, Enc::Text, Width::MsgAddress2, 0x3A},
    {u"MsgCtl", Ofs::ChangeMaskB, MaskB::MsgCtl, Ofs::MsgCtl, Enc::Dword, 0, 0x16},
    {u"MsgPrtStart", Ofs::ChangeMaskB, MaskB::MsgPrtStart, Ofs::MsgPrtStart, Enc::Dword, 0, 0x17},
    {u"MsgPrtEnd", Ofs::ChangeMaskB, MaskB::MsgPrtEnd, Ofs::MsgPrtEnd, Enc::Dword, 0, 0x18},
};
// Array order is the write order and does not follow the step codes: JobAttribute has 0x3E yet
// comes after 0x43. Since the last failure's message is the one kept, reordering rows can change
// which error is reported.
constexpr PortRow kPortRowsTail[] = {
    {u"Msgkind", Ofs::ChangeMaskB, MaskB::Msgkind, Ofs::Msgkind, Enc::Dword, 0, 0x1C},
    {u"ChgPrtValid", Ofs::ChangeMaskB, MaskB::ChgPrtValid, Ofs::ChgPrtValid, Enc::Dword, 0, 0x1D},
    {u"MsgButton", Ofs::ChangeMaskB, MaskB::MsgButton, Ofs::MsgButton, Enc::Dword, 0, 0x1E},
    {u"MsgPrtResp", Ofs::ChangeMaskB, MaskB::MsgPrtResp, Ofs::MsgPrtResp, Enc::Dword, 0, 0x1F},
    {u"ExAutoRetryMsgDisp", Ofs::ChangeMaskB, MaskB::ExAutoRetryMsgDisp, Ofs::ExAutoRetryMsgDisp, Enc::Dword, 0, 0x20},
    {u"ExAutoRetryHIDE3010", Ofs::ChangeMaskB, MaskB::ExAutoRetryHIDE3010, Ofs::ExAutoRetryHIDE3010, Enc::Dword, 0,
     0x21},
    {u"ExAutoRetryTimeOut", Ofs::ChangeMaskB, MaskB::ExAutoRetryTimeOut, Ofs::ExAutoRetryTimeOut, Enc::Decimal, 0,
     0x22},
    {u"ExAutoRetry3000", Ofs::ChangeMaskB, MaskB::ExAutoRetry3000, Ofs::ExAutoRetry3000, Enc::Dword, 0, 0x23},
    {u"ExAutoRetry3000MsgDisp", Ofs::ChangeMaskB, MaskB::ExAutoRetry3000MsgDisp, Ofs::ExAutoRetry3000MsgDisp,
     Enc::Dword, 0, 0x24},
    {u"ExAutoRetry3000Interval", Ofs::ChangeMaskB, MaskB::ExAutoRetry3000Interval, Ofs::ExAutoRetry3000Interval,
     Enc::Decimal, 0, 0x25},
    {u"ExAutoRetry3000Times", Ofs::ChangeMaskB, MaskB::ExAutoRetry3000Times, Ofs::ExAutoRetry3000Times, Enc::Decimal,
     0, 0x26},
    {u"ExAutoRetry3020", Ofs::ChangeMaskB, MaskB::ExAutoRetry3020, Ofs::ExAutoRetry3020, Enc::Dword, 0, 0x27},
    {u"ExAutoRetry3020MsgDisp", Ofs::ChangeMaskB, MaskB::ExAutoRetry3020MsgDisp, Ofs::ExAutoRetry3020MsgDisp,
     Enc::Dword, 0, 0x28},
    {u"ExAutoRetry3020Interval", Ofs::ChangeMaskB, MaskB::ExAutoRetry3020Interval, Ofs::ExAutoRetry3020Interval,
     Enc::Decimal, 0, 0x29},
    {u"ExAutoRetry3020Times", Ofs::ChangeMaskB, MaskB::ExAutoRetry3020Times, Ofs::ExAutoRetry3020Times, Enc::Decimal,
     0, 0x2A},
    {u"MsgLogOn", Ofs::ChangeMaskB, MaskB::MsgLogOn, Ofs::MsgLogOn, Enc::Dword, 0, 0x2B},
    {u"JobLogOn", Ofs::ChangeMaskB, MaskB::JobLogOn, Ofs::JobLogOn, Enc::Dword, 0, 0x2C},
    {u"PrtRelsDelayTime", Ofs::ChangeMaskB, MaskB::PrtRelsDelayTime, Ofs::PrtRelsDelayTime, Enc::Decimal, 0, 0x2D},
    {u"FormChk", Ofs::ChangeMaskC, MaskC::FormChk, Ofs::FormChk, Enc::Text, Width::FormChk, 0x32},
    {u"MsgLogSize", Ofs::ChangeMaskC, MaskC::MsgLogSize, Ofs::MsgLogSize, Enc::Decimal, 0, 0x34},
    {u"JobLogSize", Ofs::ChangeMaskC, MaskC::JobLogSize, Ofs::JobLogSize, Enc::Decimal, 0, 0x35},
    {u"Port Number", Ofs::ChangeMaskC, MaskC::PortNumber, Ofs::PortNumber, Enc::Decimal, 0, 0x3B},
    {u"ResetTime", Ofs::ChangeMaskC, MaskC::ResetTime, Ofs::ResetTime, Enc::Decimal, 0, 0x3C},
    {u"BannerPrint", Ofs::ChangeMaskC, MaskC::BannerPrint, Ofs::BannerPrint, Enc::Dword, 0, 0x3D},
    {u"BannerPaperSetting", Ofs::ChangeMaskD, MaskD::BannerPaperSetting, Ofs::BannerPaperSetting, Enc::Dword, 0, 0x40},
    {u"BannerPaperSize", Ofs::ChangeMaskD, MaskD::BannerPaperSize, Ofs::BannerPaperSize, Enc::Text,
     Width::BannerPaperSize, 0x41},
    {u"BannerPaperOrientation", Ofs::ChangeMaskD, MaskD::BannerPaperOrientation, Ofs::BannerPaperOrientation,
     Enc::Dword, 0, 0x42},
    {u"BannerPaperFeed", Ofs::ChangeMaskD, MaskD::BannerPaperFeed, Ofs::BannerPaperFeed, Enc::Dword, 0, 0x43},
    {u"JobAttribute", Ofs::ChangeMaskC, MaskC::JobAttribute, Ofs::JobAttribute, Enc::Dword, 0, 0x3E},
};

// A value with no change bit, used only when a port is added. The meaning of `step` depends on the
// table: in kAddRows it is added to the caller's base, in kCommonAddRows it is already the full
// message code.
struct AddRow {
  const char16_t* name;
  std::size_t fieldOfs;
  Enc enc;
  std::size_t width;
  DWORD step;
};
// A new port gets these whatever its change masks say, and without the check on the port kind that
// the rows above go through.
constexpr AddRow kAddRows[] = {
    {u"TrcFile", Ofs::TrcFile, Enc::Text, Width::TrcFile, 0x2E},
    {u"NomLogOn", Ofs::NomLogOn, Enc::Dword, 0, 0x2F},
    {u"NomLogFile", Ofs::NomLogFile, Enc::Text, Width::NomLogFile, 0x30},
    {u"NomLogSize", Ofs::NomLogSize, Enc::Decimal, 0, 0x31},
    {u"ExAutoRetry", Ofs::ExAutoRetry, Enc::Dword, 0, 0x33},
    {u"MsgJobHoldToDel", Ofs::MsgJobHoldToDel, Enc::Dword, 0, 0x36},
    {u"NoRecoveryErr", Ofs::NoRecoveryErr, Enc::Dword, 0, 0x37},
};

// The Common values a new port writes only where the key lacks them.
constexpr AddRow kCommonAddRows[] = {
    {u"LogOn", Ofs::LogOn, Enc::Dword, 0, 0x205},
    {u"LogDir", Ofs::LogDir, Enc::Text, Width::LogDir, 0x206},
    {u"LogSize", Ofs::LogSize, Enc::Decimal, 0, 0x207},
    {u"Auto Continue ON", Ofs::AutoContinueON, Enc::Dword, 0, 0x208},
    {u"Auto Continue Time", Ofs::AutoContinueTime, Enc::Decimal, 0, 0x209},
    {u"KTRimlib Use KTRreq", Ofs::KTRimlibUseKTRreq, Enc::Dword, 0, 0x20A},
    {u"MsgJobCnt", Ofs::MsgJobCnt, Enc::Dword, 0, 0x20B},
    {u"MsgDisp1200", Ofs::MsgDisp1200, Enc::Dword, 0, 0x20C},
    {u"PpnJobNormalEnd", Ofs::PpnJobNormalEnd, Enc::Dword, 0, 0x20D},
    {u"ClusterServerName", Ofs::ClusterServerName, Enc::Text, Width::ClusterServerName, 0x20E},
    {u"ExAutoRetryPurge", Ofs::ExAutoRetryPurge, Enc::Dword, 0, 0x20F},
};

// Event 1003 for a failed n-up count of a new port.
void ReportNupFailure(const char* label, DWORD error) {
  // The label is laid out as a 48-byte block to match the data length given to the event call. The
  // error goes in as decimal text in the first string, and `code` has to outlive the call because
  // strings[0] points into it. The record is not touched, so such a failure does not change the
  // result of the store.
  auto block = TextBlock(label, 48);
  const std::u16string code = Fmt("%d", static_cast<int>(error));
  const char16_t* strings[4] = {code.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1003, 0, 4, 48, strings, block.data(), &err);
}

// Ports are matched to the record by name without regard to case, so "LPT_A" and "lpt_a" are the
// same port.
bool IsRecordPort(const ConfigWork& w, const PortInfo* p) {
  return EqualsNoCase(TextOf(p->PortName), w.Rec.TextView(Ofs::PortName, Width::PortName));
}

// Copies the record's values into the configured port's settings.
void CopyRecordIntoPort(ConfigWork& w, PortInfo* p) {
  // Most settings are copied without looking at their change bits, so the record must carry the
  // port's complete configuration, not just the changed fields. Only the address, its kind and
  // ChgPrtValid wait for their bits.
  const PortConfigRecord& r = w.Rec;
  PortSetting& s = p->Port();
  const DWORD b = r.Word(Ofs::ChangeMaskB), c = r.Word(Ofs::ChangeMaskC), d = r.Word(Ofs::ChangeMaskD);
  // Clears the whole field before copying, so a shorter value leaves no tail of the old one. `max`
  // is one below the capacity in the calls with literal sizes (255 of 256, 259 of 260), which
  // keeps the last unit zero as terminator.
  auto text = [&](char16_t* field, std::size_t capacity, std::size_t ofs, std::size_t width, std::size_t max) {
    std::memset(field, 0, capacity * 2);
    CopyText(field, capacity, r.TextView(ofs, width).substr(0, max));
  };
  if (d & MaskD::PrinterHost) text(s.IPAddress, 256, Ofs::PrinterHost, Width::PrinterHost, 255);
  if (d & MaskD::IPAddressKind) s.IPAddressKind = r.Word(Ofs::IPAddressKind);
  s.LogicalPrint = r.Word(Ofs::LogicalPrint);
  s.FormCode = r.Word(Ofs::FormCode);
  text(s.MsgAddress, 260, Ofs::MsgAddress, Width::MsgAddress, 259);
  text(s.MsgAddress2, 260, Ofs::MsgAddress2, Width::MsgAddress2, 259);
  s.MsgCtl = r.Word(Ofs::MsgCtl);
  s.MsgPrtStart = r.Word(Ofs::MsgPrtStart);
  s.MsgPrtEnd = r.Word(Ofs::MsgPrtEnd);
  // Slots count from 1 in the record and from 0 in the array. All eight are copied, so an empty
  // slot in the record clears the name in the running port.
  for (int slot = 1; slot <= 8; ++slot) text(s.ChgPrtName[slot - 1], 256, ChgPrtOfs(slot), Width::ChgPrtSlot, 255);
  s.Msgkind = r.Word(Ofs::Msgkind);
  s.MsgPrtResp = r.Word(Ofs::MsgPrtResp);
  s.MsgButton = r.Word(Ofs::MsgButton);
  // Storing ChgPrtValid, whether on or off, also drops the port's changed address. The separate
  // bit tested next asks for that alone and leaves the setting as it is.
  if (b & MaskB::ChgPrtValid) {
    s.ChgPrtValid = r.Word(Ofs::ChgPrtValid);
    DeleteChangedAddress(p, true);
  }
  if (b & MaskB::DeleteChangedAddress) DeleteChangedAddress(p, true);
  s.ExAutoRetryMsgDisp = r.Word(Ofs::ExAutoRetryMsgDisp);
  s.ExAutoRetryHIDE3010 = r.Word(Ofs::ExAutoRetryHIDE3010);
  s.ExAutoRetryTimeOut = r.Word(Ofs::ExAutoRetryTimeOut);
  s.ExAutoRetry3000 = r.Word(Ofs::ExAutoRetry3000);
  s.ExAutoRetry3000MsgDisp = r.Word(Ofs::ExAutoRetry3000MsgDisp);
  s.ExAutoRetry3000Interval = r.Word(Ofs::ExAutoRetry3000Interval);
  s.ExAutoRetry3000Times = r.Word(Ofs::ExAutoRetry3000Times);
  s.ExAutoRetry3020 = r.Word(Ofs::ExAutoRetry3020);
  s.ExAutoRetry3020MsgDisp = r.Word(Ofs::ExAutoRetry3020MsgDisp);
  s.ExAutoRetry3020Interval = r.Word(Ofs::ExAutoRetry3020Interval);
  s.ExAutoRetry3020Times = r.Word(Ofs::ExAutoRetry3020Times);
  s.TrcOn = r.Word(Ofs::TrcOn);
  s.TrcSize = r.Word(Ofs::TrcSize);
  s.MsgLogOn = r.Word(Ofs::MsgLogOn);
  s.JobLogOn = r.Word(Ofs::JobLogOn);
  // The new delay goes into the Conf field only. WrtRegPort compares the record with
  // PrtRelsDelayTime, the other field, to tell whether the change is still pending.
  s.PrtRelsDelayTimeConf = r.Word(Ofs::PrtRelsDelayTime);
  s.MsgLogSize = r.Word(Ofs::MsgLogSize);
  s.JobLogSize = r.Word(Ofs::JobLogSize);
  text(s.FormChk, kFormChkChars, Ofs::FormChk, Width::FormChk, 1039);
  s.BannerPrint = r.Word(Ofs::BannerPrint);
  s.JobAttribute = r.Word(Ofs::JobAttribute);
  (void)c;
}

void UnregisterRecovery(PortInfo* p, const std::u16string& folder) {
  // Removes the port's entry using the IPAddress its settings hold at this moment, so it has to
  // run before a new address is copied in. A failure is only logged: "PCD1" fills bytes 8 to 11 of
  // the detail block, the other bytes stay as the removal left them, and the caller carries on.
  std::array<std::byte, 16> detail{};
  if (!RemoveRecoveryPort(p, folder.c_str(), p->Port().IPAddress, detail.data())) {
    std::memcpy(detail.data() + 8, "PCD1", 4);
    const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
    DWORD err = 0;
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, detail.data(), &err);
  }
}

}  // namespace

// Walks the whole list, because the Common values apply to every port and not just the record's.
// Both buffers must hold 260 units. oldFolder is rewritten on each pass and so ends with the last
// port's directory; newFolder changes only when a port moves. Folder and recovery failures are
// logged or passed over, never returned.
void ApplyCommonToPorts(ConfigWork& w, char16_t* oldFolder, char16_t* newFolder) {
  PortConfigRecord& r = w.Rec;
  const bool adding = r.Word(Ofs::Operation) == kOperationAdd;
  const DWORD a = r.Word(Ofs::ChangeMaskA);
  // An added port also has a new address, but it has no earlier recovery entry to leave, so it is
  // kept out of this case.
  const bool newAddress = !adding && (r.Word(Ofs::ChangeMaskD) & MaskD::PrinterHost);
  // Cut to the 255 characters that fit a port's SpoolDir with its terminator. Without the cut, a
  // longer path would never equal the stored copy and each later store would take the directory
  // for changed.
  const std::u16string recordDir(r.TextView(Ofs::SpoolDir, Width::SpoolDir).substr(0, 255));
  const DWORD os = GetOsKind();
  for (PortInfo& entry : *w.List) {
    PortInfo* p = &entry;
    CommonSetting& c = p->Common();
    // A copy, since SpoolDir may be overwritten further down while the comparison and the recovery
    // steps still need the earlier directory.
    const std::u16string old(TextOf(c.SpoolDir, 256));
    CopyText(oldFolder, 260, old);
    const bool mine = IsRecordPort(w, p);
    if (mine && (adding || newAddress)) {
      // A new port, or a port with a new printer: its folders are made for
      // the new address. A reconfigured port leaves the old printer's
      // recovery entry; its folder keeps the port's logs.
      if (newAddress) UnregisterRecovery(p, old);
      // The directory is stored first because CreatePortFolders is given the port and the new host
      // but no directory. This happens even when the SpoolDir bit is clear.
      CopyText(c.SpoolDir, 256, recordDir);
      const std::u16string host(r.TextView(Ofs::PrinterHost, Width::PrinterHost));
      CreatePortFolders(p->PortName.c_str(), host.c_str(), p);
    }
    // Moves a port to the new directory when it was changed and really differs. The port being
    // added is left out, as its folders were made just above. The test uses `old`, so a port with
    // a new printer still qualifies although its SpoolDir has already been replaced.
    if ((a & MaskA::SpoolDir) && old != recordDir && !(mine && adding)) {
      const std::u16string oldPortFolder = PortFolder(p);
      const std::u16string oldTrace = oldPortFolder + u"\\KTRTRC.LOG";
      const std::u16string folder = MonitorFolder(p, recordDir);
      CopyText(newFolder, 260, folder);
      CreateFolder(folder);
      // Access is set only on systems without the NoUsersAccess bit. A nonzero result is logged as
      // a warning and the move goes on.
      if ((os & OsKindMask::NoUsersAccess) == 0) {
        if (const DWORD result = SetUsersAccess(folder.c_str()); result != 0) {
          auto data = DetailRecord(0x21, 2, 1, 1, "SCC1", result);
          const char16_t* strings[3] = {kUnknown, kUnknown, kUnknown};
          DWORD err = 0;
          WrtEventLog(EVENTLOG_WARNING_TYPE, kEvent1001, 0, 3, 16, strings, data.data(), &err);
        }
      }
      CreateFolder(folder + u"\\PCODE");
      // A port with a new printer has already left its old entry and had its folders made above,
      // so it is neither registered here nor unregistered again below.
      if (!(mine && newAddress)) {
        std::array<std::byte, 16> detail{};
        if (!AddRecoveryPort(p, recordDir.c_str(), p->Port().IPAddress, detail.data())) {
          std::memcpy(detail.data() + 8, "PCM1", 4);
          const char16_t* strings[3] = {p->EventStrings[1] ? p->EventStrings[1] : kUnknown,
                                        p->EventStrings[2] ? p->EventStrings[2] : kUnknown,
                                        p->EventStrings[3] ? p->EventStrings[3] : kUnknown};
          DWORD err = 0;
          WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, detail.data(), &err);
        } else {
          // Carries the recovery state across: it is written to the new directory only if it could
          // be read from the old one. This has to come before the old entry is removed below.
          if (ReadRecoveryIni(p, old.c_str(), p->Port().IPAddress))
            WriteRecoveryIni(p, recordDir.c_str(), p->Port().IPAddress);
          // Clears just this one bit after a successful registration, so flags of 0x0007 become
          // 0x0005. LibWork may be null.
          if (p->LibWork) p->LibWork->ReportFlags &= ~DWORD{0x0002};
        }
      }
      const std::u16string newPortFolder = folder + u"\\" + std::u16string(TextOf(p->PortName));
      CreateFolder(newPortFolder);
      // With an error code the copy does not throw for file system errors, so a port without a
      // ChangedAddress file simply moves on; `ec` is not examined.
      std::error_code ec;
      std::filesystem::copy_file(ktr::MapWindowsPath(oldPortFolder + u"\\ChangedAddress"),
                                 ktr::MapWindowsPath(newPortFolder + u"\\ChangedAddress"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      // The port leaves the old folder's recovery entry; its logs stay there.
      if (!(mine && newAddress)) UnregisterRecovery(p, old);
      // The trace file follows the port only if it was at its default place in the old port
      // folder; a path chosen elsewhere stays. A new path that would not fit 260 units with its
      // terminator leaves the setting unchanged.
      if (TextOf(p->Port().TrcFile, 260) == oldTrace) {
        const std::u16string trace = newPortFolder + u"\\KTRTRC.LOG";
        if (trace.size() < 260) CopyText(p->Port().TrcFile, 260, trace);
      }
      CopyText(c.SpoolDir, 256, recordDir);
    }
    // A port whose own key overrides one of these values keeps it when the Common value changes.
    const DWORD overrides = p->Extra().PortKeyOverrides;
    if ((a & MaskA::PortNumber) && !(overrides & Override::PortNumber)) c.PortNumber = r.Word(Ofs::PortNumber);
    if ((a & MaskA::ResetTime) && !(overrides & Override::ResetTime))
      c.ResetTime = HoldToRange(u"ResetTime", r.Word(Ofs::ResetTime));
  }
}

RegWrite WrtRegCommon(ConfigWork& w, DWORD) {
  PortConfigRecord& r = w.Rec;
  PortInfo* t = w.Entry;
  const bool adding = r.Word(Ofs::Operation) == kOperationAdd;
  // The key is opened before the ports take the new values, so that a key
  // that cannot be written leaves the running ports as they are.
  MonitorKey common(t);
  // On failure nothing has been changed yet: the record gets message 0x201 and the running ports
  // keep their values.
  if (LONG e = common.Create(MonitorKeyPath(t->PortKind, u"\\Common"), 1); e != 0) {
    r.SetText(Ofs::ResultText, Width::ResultText, RegistryMessage(0x201, static_cast<DWORD>(e)));
    return RegWrite::KeyFailed;
  }
  const REGKEY key = common.get();
  char16_t oldFolder[260] = {}, newFolder[260] = {};
  // The ports take the new values before any registry value is written, so a ValueFailed result
  // does not mean that they still run with the old ones.
  ApplyCommonToPorts(w, oldFolder, newFolder);

  // Results of the single writes are not tested here. Each write is tried even after a failure,
  // and the writer's outcome sums them up.
  ValueWriter write(w, key);
  const DWORD a = r.Word(Ofs::ChangeMaskA);
  if (a & MaskA::SpoolDir) write.Field(u"SpoolDir", Ofs::SpoolDir, Enc::Text, Width::SpoolDir, 0x202);
  if (a & MaskA::PortNumber) write.Field(u"Port Number", Ofs::PortNumber, Enc::Decimal, 0, 0x203);
  if (a & MaskA::ResetTime) write.Field(u"ResetTime", Ofs::ResetTime, Enc::Decimal, 0, 0x204);
  // The Common key is shared by the ports of a kind, so adding one must not reset what is already
  // configured there; only missing values are filled from the record.
  if (adding) {
    for (const AddRow& row : kCommonAddRows)
      if (!t->RegOps->RegValueExistsOp(t, key, row.name))
        write.Field(row.name, row.fieldOfs, row.enc, row.width, row.step);
  }
  // Closed explicitly so that an error can be reported. It replaces any earlier message, and the
  // result depends only on the operation: ValueFailed for an added port, KeyFailed for a
  // reconfigured one.
  if (LONG e = common.Close(); e != 0) {
    write.Fail(0x220, static_cast<DWORD>(e));
    return adding ? RegWrite::ValueFailed : RegWrite::KeyFailed;
  }
  return write.Outcome();
}

// `base` shifts all message codes of this store. With 0x100, a key that cannot be created reports
// 0x10F, a failed "IP Address" 0x144 and a failed close 0x139.
RegWrite WrtRegPort(ConfigWork& w, DWORD base) {
  PortConfigRecord& r = w.Rec;
  PortInfo* t = w.Entry;
  const bool adding = r.Word(Ofs::Operation) == kOperationAdd;
  MonitorKey portKey(t);
  // Returning here leaves the change masks set and the running port untouched, unlike a failed
  // value write, after which the rest of the function still runs.
  if (LONG e = portKey.Create(MonitorKeyPath(t->PortKind, u"\\Port\\") +
                                  std::u16string(r.TextView(Ofs::PortName, Width::PortName)),
                              2);
      e != 0) {
    r.SetText(Ofs::ResultText, Width::ResultText, RegistryMessage(base + 0x0F, static_cast<DWORD>(e)));
    return RegWrite::KeyFailed;
  }
  const REGKEY key = portKey.get();
  ValueWriter write(w, key);
  // Writes a row only if its change bit is set and the port's kind has such a value; a change to a
  // value the kind lacks is skipped without an error.
  auto rows = [&](const auto& table) {
    for (const PortRow& row : table)
      if ((r.Word(row.maskOfs) & row.bit) && KindHasValue(t->PortKind, row.name))
        write.Field(row.name, row.fieldOfs, row.enc, row.width, base + row.step);
  };
  rows(kPortRowsHead);
  for (int slot = 1; slot <= 8; ++slot) {
    // Each slot finds its own mask word and bit, apart from the row tables.
    if (!(r.Word(ChgPrtMaskOfs(slot)) & ChgPrtMaskBit(slot))) continue;
    const std::u16string_view value = r.TextView(ChgPrtOfs(slot), Width::ChgPrtSlot);
    // A new port stores no empty names. On a reconfigured port the empty text is written, since it
    // must replace the name stored before.
    if (adding && value.empty()) continue;
    // Builds the name from one digit: slot 3 gives u'0' + 3, hence "ChgPrtName3". This holds for
    // single-digit slots only. The slots share one message code, so the message does not tell
    // which one failed.
    const std::u16string name = u"ChgPrtName" + std::u16string(1, static_cast<char16_t>(u'0' + slot));
    write.Text(name.c_str(), value, base + 0x19);
  }
  rows(kPortRowsTail);

  // The port entry the values go to (configure): the record's port.
  PortInfo* port = nullptr;
  // Stays null if no port has the record's name; with several matches the last one is taken.
  for (PortInfo& p : *w.List)
    if (IsRecordPort(w, &p)) port = &p;

  if (adding) {
    for (const AddRow& row : kAddRows) write.Field(row.name, row.fieldOfs, row.enc, row.width, base + row.step);
    // A new port starts with the kind's fixed n-up counts (and the J kind's paper width unset).
    struct Fixed {
      const char16_t* name;
      DWORD value;
      const char* label;
    };
    static constexpr Fixed kFixed[] = {
        {u"R22XXPrtPaperWidth", 0, "PNREG(R22XXPrtPaperWidth) WRITEFALT"},
        {u"SoftNupCount", 1, "PNREG(SoftNupCount) WRITEFALT"},
        {u"HardNupCount", 1, "PNREG(HardNupCount) WRITEFALT"},
    };
    // A failure here goes to the event log only. If one of these writes returns error 5, the event
    // carries "5" and the function can still return Written.
    for (const Fixed& f : kFixed) {
      if (!KindHasValue(t->PortKind, f.name)) continue;
      if (LONG e = t->RegOps->RegSetValueOp(t, key, f.name, nullptr, f.value, 0); e != 0)
        ReportNupFailure(f.label, static_cast<DWORD>(e));
    }
  } else if (port) {
    // Runs while the change masks are still set, as the copy reads them. Without a matching port
    // this branch is skipped, although the rows above have been written to the key.
    CopyRecordIntoPort(w, port);
    // ExAutoRetry is not in the row tables: a new port gets it from kAddRows, a reconfigured one
    // here. The registry write waits for the change bit, the running setting does not.
    if (r.Word(Ofs::ChangeMaskC) & MaskC::ExAutoRetry)
      write.Field(u"ExAutoRetry", Ofs::ExAutoRetry, Enc::Dword, 0, base + 0x3E);
    port->Port().ExAutoRetry = r.Word(Ofs::ExAutoRetry);
    // Both values were written to this port's own key above, so they replace the values in this
    // port's Common settings only, and are held to their ranges at the end of the branch.
    if (r.Word(Ofs::ChangeMaskC) & MaskC::PortNumber) port->Common().PortNumber = r.Word(Ofs::PortNumber);
    if (r.Word(Ofs::ChangeMaskC) & MaskC::ResetTime) port->Common().ResetTime = r.Word(Ofs::ResetTime);
    // Flags a delay that differs from the one in PrtRelsDelayTime. With 10 there and 30 in the
    // record, the pending bit is added and the other result flags are kept.
    if (r.Word(Ofs::PrtRelsDelayTime) != port->Port().PrtRelsDelayTime)
      r.SetWord(Ofs::ResultFlags, r.Word(Ofs::ResultFlags) | kResultDelayPending);
    PortSetting& s = port->Port();
    s.BannerPaperSetting = r.Word(Ofs::BannerPaperSetting);
    // The field holds 8 units, so at most 7 characters are taken and the terminator still fits.
    CopyText(s.BannerPaperSize, 8, r.TextView(Ofs::BannerPaperSize, Width::BannerPaperSize).substr(0, 7));
    s.BannerPaperOrientation = r.Word(Ofs::BannerPaperOrientation);
    s.BannerPaperFeed = r.Word(Ofs::BannerPaperFeed);
    // The running port keeps to the ranges its next start reads them with.
    HoldToRanges(port->Common(), s);
  }
  // Cleared only after the rows, the slots and the copy into the port have read them; any earlier
  // and changes would be lost. This happens even if a value write failed. Mask A, which the Common
  // store reads, is left alone.
  r.SetWord(Ofs::ChangeMaskB, 0);
  r.SetWord(Ofs::ChangeMaskC, 0);
  r.SetWord(Ofs::ChangeMaskD, 0);
  // As with the Common key, a failed close overrides the outcome of the writes, and its message
  // replaces theirs.
  if (LONG e = portKey.Close(); e != 0) {
    write.Fail(base + 0x39, static_cast<DWORD>(e));
    return adding ? RegWrite::ValueFailed : RegWrite::KeyFailed;
  }
  return write.Outcome();
}

}  // namespace ktr::mon
