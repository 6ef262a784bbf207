// The working record of one call of a port function (PortUiRecord): the
// port configuration record that travels in every XcvData call, and behind
// it what never leaves the library (the server name, the Xcv handle, the
// monitor version, ...). The pages share it; its words say what they do.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "mon-lib/xcv/xcv_record.h"
#include "platform/base/types.h"

namespace ktrmonui {

namespace xcv = ktr::xcv;
namespace Ofs = ktr::xcv::Ofs;
namespace Width = ktr::xcv::Width;

inline constexpr char kCaption[] = "Quillstream/NX";

// Port kinds, as the record carries them.
enum class PortKind : WORD { Gr = 0, Network = 1, LanOption = 2, Local = 3, Escp = 4 };
inline constexpr std::array<std::u16string_view, 5> kMonitorNames = {
    u"KTR Network GRPort", u"KTR Network Port", u"KTR/MW LanOption Port", u"KTR/MW Local Port",
    u"KTR/MW Network ESCPPort"};

// Monitor versions (the top byte of the status word).
inline constexpr DWORD kVersion14 = 0x14000000;
inline constexpr DWORD kVersion15 = 0x15000000;
inline constexpr DWORD kVersion16 = 0x16000000;

// The user-interface flags word (Ofs::StatusFlags): bits the monitor sets
// when it fills the record, and those the library ORs in from the status
// handshake.
namespace UiFlag {
inline constexpr DWORD SecondVersion = 0x10;        // the monitor's: the version text has a second part
inline constexpr DWORD RemoteMonitor = 0x1000;      // the monitor runs on another computer
inline constexpr DWORD MessageService = 0x2000;     // the message service is installed there
inline constexpr DWORD RemoteWebServer = 0x4000;    // the web message server is another computer
inline constexpr DWORD DriveRootQuestion = 0x8000;  // a drive root as recovery folder draws a question
inline constexpr DWORD Cluster = 0x10000;           // the monitor is not local: 140-character folders
inline constexpr DWORD NoPanelLinkage = 0x20000;    // the arrival-notice-panel linkage is not usable
inline constexpr DWORD QsAndWebOnly = 0x40000;      // the linkage choice offers only QS and web linkage
inline constexpr DWORD DefaultQs = 0x80000;         // a new port's default linkage is QS linkage
inline constexpr DWORD Ipv6 = 0x100000;             // the port address may be IPv6 or a host name
}  // namespace UiFlag

// The monitor-flags word (Ofs::ResultFlags): bit 0 is the monitor's (the
// release delay changed); the top byte is the sheet's.
namespace SheetBit {
inline constexpr DWORD OperationCreated = 0x2000000;  // the operation management page exists
inline constexpr DWORD FolderChanged = 0x1000000;     // the error-recovery folder was changed
inline constexpr DWORD AllReload = 0xFC000000;        // the six pages' reload bits
inline constexpr DWORD TopByte = 0xFF000000;
}  // namespace SheetBit

// The loopback families of this computer (PortUiRecord::loopbackFamilies).
inline constexpr DWORD kLoopbackIpv4 = 0x1;
inline constexpr DWORD kLoopbackIpv6 = 0x2;

// Linkage kinds of the availability warning the user overrode.
enum class LinkageWarning : DWORD { None = 0, Qs = 1, Web = 2, Panel = 3 };

struct PortUiRecord {
  xcv::PortConfigRecord config{};  // the part that travels (12,712 bytes)
  // The tail.
  std::u16string server;  // the server name as the print user interface passed it
  bool hasServer = false; // absent: the local computer
  HANDLE xcv = nullptr;   // the Xcv handle (owned by the port function)
  DWORD cancelled = 0;    // bit 0: the sheet ended without a successful OK
  LinkageWarning linkageWarning = LinkageWarning::None;
  DWORD monitorVersion = 0;    // 0: the monitor did not answer "GetXcvStatus"
  DWORD loopbackFamilies = 0;  // kLoopbackIpv4 | kLoopbackIpv6

  DWORD Word(std::size_t ofs) const { return config.Word(ofs); }
  void SetWord(std::size_t ofs, DWORD v) { config.SetWord(ofs, v); }
  void Or(std::size_t ofs, DWORD bits) { config.SetWord(ofs, config.Word(ofs) | bits); }
  void Clear(std::size_t ofs, DWORD bits) { config.SetWord(ofs, config.Word(ofs) & ~bits); }
  std::u16string_view Text(std::size_t ofs, std::size_t width) const { return config.TextView(ofs, width); }
  void SetText(std::size_t ofs, std::size_t width, std::u16string_view text) { config.SetText(ofs, width, text); }

  WORD KindWord() const { return config.Half(Ofs::PortKind); }
  PortKind Kind() const { return static_cast<PortKind>(KindWord()); }
  void SetKind(WORD kind) { config.SetHalf(Ofs::PortKind, kind); }
  bool IsLocal() const { return Kind() == PortKind::Local; }
  bool IsNew() const { return Word(Ofs::Operation) == xcv::kOperationAdd; }
  bool OldVersion() const { return monitorVersion == kVersion14; }
  DWORD UiFlags() const { return Word(Ofs::StatusFlags); }
  bool HasUiFlag(DWORD bit) const { return (UiFlags() & bit) != 0; }
  std::u16string_view PortName() const { return Text(Ofs::PortName, Width::PortName); }
  // The bytes of the record that an XcvData call carries for this monitor.
  DWORD RecordSize() const {
    return static_cast<DWORD>(OldVersion() ? xcv::kConfigRecordOldSize : xcv::kConfigRecordSize);
  }
  // The monitor name of the record's port kind (empty above 4).
  std::u16string_view MonitorName() const {
    return KindWord() < kMonitorNames.size() ? kMonitorNames[KindWord()] : std::u16string_view();
  }
};

}  // namespace ktrmonui
