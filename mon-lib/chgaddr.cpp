/*
 * Remembers on disk that a port's output has moved to another port's printer, and brings that
 * change back into the port when the record is read. The record is UTF-16 text: a tag, the name of
 * the other port and a zero unit. Reading looks that port up under the monitor lock, copies its
 * address and alternative names into the job and the message record, and then loads the recovery
 * data for the address in use. The PCODE functions work apart from this, keeping one file per
 * address and exchanging its code with the printer code in the port's state.
 */
#include "mon-lib/chgaddr.h"

#include <cstring>
#include <mutex>
#include <string>

#include "mon-lib/events.h"
#include "mon-lib/folders.h"
#include "mon-lib/profile.h"
#include "mon-lib/recovery.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"

namespace ktr::mon {
namespace {

// The tag takes 26 of the 256 bytes and the closing zero unit 2, which leaves 228 bytes or 114
// units for the name.
constexpr std::u16string_view kTag = u"CHANGED-PORT=";
constexpr std::size_t kRecordMax = 256;

void Report(PortInfo* port, BYTE module, BYTE a, BYTE b, BYTE step, const char* label, DWORD error) {
  auto data = DetailRecord(module, a, b, step, label, error);
  auto str = [port](int i) -> const char16_t* { return port->EventStrings[i] ? port->EventStrings[i] : kUnknown; };
  const char16_t* strings[3] = {str(1), str(2), str(3)};
  DWORD err = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1001, 0, 3, 16, strings, data.data(), &err);
}

// An empty path stands for a port name that cannot be used in a file name; each caller tests for
// it before going on.
std::filesystem::path ChangedAddressPath(const PortInfo* port) {
  if (!IsSafeFileName(TextOf(port->PortName))) return {};
  return ktr::MapWindowsPath(PortFolder(port) + u"\\ChangedAddress");
}

}  // namespace

void FillChangedAddressSlots(RegOpsTable& table) {
  table.ReadChangedAddress = ReadChangedAddress;
  table.WriteChangedAddress = WriteChangedAddress;
  table.DeleteChangedAddress = DeleteChangedAddress;
  table.ExistChangedAddress = ExistChangedAddress;
}

bool ReadChangedAddress(PortInfo* port) {
  std::filesystem::path path = ChangedAddressPath(port);
  ktr::SharedFile file;
  // A failed open counts as no change on record: the port stays as it is and its recovery data is
  // not read either.
  if (path.empty() || file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING) != ERROR_SUCCESS)
    return true;
  std::byte buf[kRecordMax + 2] = {};
  DWORD got = 0;
  DWORD r = file.Read(std::span(buf, kRecordMax), got);
  if (r != ERROR_SUCCESS) {
    Report(port, 0x13, 1, 1, 2, "CAR3", r);
    return false;
  }
  // Held from the lookup to the end, since the entry found must stay steady while its fields are
  // copied.
  std::lock_guard lock(MonitorLock());
  const auto* units = reinterpret_cast<const char16_t*>(buf);
  std::u16string_view record = TextOf(units, got / 2);
  if (record.substr(0, kTag.size()) == kTag) {
    std::u16string name(record.substr(kTag.size()));
    PortInfo* target = port->RegOps->FindPortEntry(port, name.c_str());
    if (!target) {
      Report(port, 0x13, 1, 1, 3, "CAR4", 0);
      return false;
    }
    SndMsgRec* rec = port->MsgRec;
    if (rec) {
      for (int i = 0; i < 8; ++i) {
        // Slots are 512 bytes or 256 units apart, so name 2 starts 1024 bytes in. Clearing first
        // leaves no tail of a longer former name.
        char16_t* slot = rec->Text(SndMsg::ChgPrtName + static_cast<std::size_t>(i) * 512);
        std::memset(slot, 0, 512);
        CopyText(slot, 256, TextOf(target->Port().ChgPrtName[i], 256));
      }
    }
    if (port->Job) {
      ConnSnapshot& t = port->Job->Target;
      std::memcpy(t.TargetAddress, target->Port().IPAddress, sizeof t.TargetAddress);
      t.TargetLogicalPrint = target->Port().LogicalPrint;
      t.TargetPortNumber = target->Common().PortNumber;
      t.TargetResetTime = target->Common().ResetTime;
      t.TargetAddrKind = target->Port().IPAddressKind;
    }
  }
  // Without a job the recovery data is that of the port's own address, even if the file named
  // another port.
  const char16_t* address = port->Job ? port->Job->Target.TargetAddress : port->Port().IPAddress;
  if (ReadRecoveryIni(port, port->Common().SpoolDir, address)) {
    if (port->KindPart) {
      std::byte* copy = port->KindPart->PcodeCopy;
      std::memset(copy, 0, kPcodeCopySize);
      std::memcpy(copy, port->State.PrinterCode, kPrinterCodeSize);
    }
  }
  return true;
}

bool WriteChangedAddress(PortInfo* port, PortInfo* target) {
  std::filesystem::path path = ChangedAddressPath(port);
  std::u16string_view name = target ? TextOf(target->PortName) : std::u16string_view();
  // The record holds at most 256 bytes: names longer than 114 units do not fit.
  if (path.empty() || name.empty() || kTag.size() * 2 + (name.size() + 1) * 2 > kRecordMax) {
    Report(port, 0x13, 1, 2, 2, "CAW1", ERROR_INVALID_PARAMETER);
    return false;
  }
  ktr::SharedFile file;
  // OPEN_ALWAYS keeps the content of an existing file, so a shorter record leaves old bytes behind
  // it; the zero unit written at its end marks where the name stops.
  DWORD r = file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
  if (r != ERROR_SUCCESS) {
    Report(port, 0x13, 1, 2, 2, "CAW1", r);
    return false;
  }
  std::u16string record(kTag);
  record += name;
  record += u'\0';
  DWORD written = 0;
  r = file.Write(std::as_bytes(std::span(record.data(), record.size())), written);
  if (r != ERROR_SUCCESS || written != record.size() * 2) {
    Report(port, 0x13, 1, 2, 3, "CAW2", r ? r : 29u);  // write fault
    return false;
  }
  return true;
}

bool DeleteChangedAddress(PortInfo* port, bool deleteFile) {
  std::filesystem::path path = ChangedAddressPath(port);
  if (path.empty()) {
    Report(port, 0x13, 1, 3, 1, "CAD1", ERROR_INVALID_NAME);
    return false;
  }
  {
    // The probe's handle lives in a block of its own so that it is gone before the file is
    // deleted.
    ktr::SharedFile file;
    if (file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING) != ERROR_SUCCESS)
      return deleteFile;
  }
  if (!deleteFile) return true;
  DWORD r = ktr::DeleteSharedFile(path);
  if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) return true;
  Report(port, 0x13, 1, 3, 3, "CAD2", r);
  return false;
}

bool ExistChangedAddress(PortInfo* port) {
  std::filesystem::path path = ChangedAddressPath(port);
  ktr::SharedFile file;
  if (path.empty() || file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING) != ERROR_SUCCESS)
    return false;
  return true;
}

bool CreatePcodeFile(const std::filesystem::path& path, const std::byte* code) {
  ktr::SharedFile file;
  if (file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS) != ERROR_SUCCESS) return false;
  std::string content = "PORTNUM=1\nPCODE=";
  content.append(reinterpret_cast<const char*>(code), kPrinterCodeSize);
  // The LAN-option/local build ends the second line too.
  if (LanLocalBuild()) content += '\n';
  DWORD written = 0;
  return file.Write(std::as_bytes(std::span(content.data(), content.size())), written) == ERROR_SUCCESS &&
         written == content.size();
}

bool ReadPcodeFile(PortInfo* port) {
  if (!port->Job) return false;
  // The address (the port's name in the LAN-option/local build) becomes a
  // file name in the PCODE folder.
  const std::u16string address = PcodeFileName(port);
  // Events are held back for a port that is not local and has a cluster server name.
  const bool report = port->IsLocal || TextOf(port->Common().ClusterServerName, 260).empty();
  if (!IsSafeFileName(address)) {
    if (report) Report(port, 0x15, 6, 1, 2, "PCR2", ERROR_INVALID_NAME);
    return false;
  }
  std::filesystem::path path = ktr::MapWindowsPath(PcodeFolder(port) + u"\\" + address);
  ktr::SharedFile file;
  DWORD r = file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  if (r != ERROR_SUCCESS) {
    if (report) Report(port, 0x15, 6, 1, 2, "PCR2", r);
    // A missing file is made from the port's present code, and the result is that of making it;
    // other open errors end the call.
    if (r != ERROR_FILE_NOT_FOUND) return false;
    return CreatePcodeFile(path, port->State.PrinterCode);
  }
  char buf[256] = {};
  DWORD got = 0;
  r = file.Read(std::as_writable_bytes(std::span(buf, sizeof buf)), got);
  if (r != ERROR_SUCCESS) {
    if (report) Report(port, 0x15, 6, 1, 3, "PCR3", r);
    return false;
  }
  std::string_view content(buf, got);
  // The first line is skipped without a check. With "PORTNUM=1" the line feed is at index 9, so
  // the code starts at 16 and ends before 81, well inside the buffer.
  std::size_t lf = content.find('\n');
  if (lf != std::string_view::npos) {
    std::string_view rest = content.substr(lf + 1);
    // The 65 bytes must lie within what was read.
    if (rest.substr(0, 6) == "PCODE=" && rest.size() >= 6 + kPrinterCodeSize) {
      std::memcpy(port->State.PrinterCode, rest.data() + 6, kPrinterCodeSize);
      if (port->Port().FormCode == 4) std::memset(port->State.PrinterCode, 0, kPrinterCodeSize);
    }
  }
  // Content without a usable second line also ends here, with the printer code unchanged.
  return true;
}

}  // namespace ktr::mon
