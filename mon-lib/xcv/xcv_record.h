// The records of the port configuration commands: the 12,712-byte port
// configuration record (and its older 12,160-byte form), the 516-byte
// XcvStatusInfo answer, the 1,048-byte PortExists block and the 524-byte
// ChgIPDelete input. They cross processes as XcvData buffers, so each is a
// plain byte buffer with accessors at fixed little-endian offsets; the tools
// use this header without the monitor library.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/base/byte_record.h"
#include "platform/base/types.h"

namespace ktr::xcv {

// Little-endian words and UTF-16 fields over a byte buffer of fixed size.
template <std::size_t N>
using ByteRecord = ktr::ByteRecord<N>;

// ---- the port configuration record -----------------------------------------

inline constexpr std::size_t kConfigRecordSize = 12712;
// The older form (monitors of version 0x14) ends before PrinterHost.
inline constexpr std::size_t kConfigRecordOldSize = 12160;

namespace Ofs {
// Offsets count bytes from the start of the record, not UTF-16 units. A new field can't be
// inserted in the middle: the later offsets would move, and a process built with the earlier
// layout would read the wrong fields from the same buffer.
inline constexpr std::size_t PortName = 0;
inline constexpr std::size_t VersionLevel = 520;
inline constexpr std::size_t UpdateLevel = 1040;
inline constexpr std::size_t ResultText = 1560;
inline constexpr std::size_t IPv4Address = 2080;
inline constexpr std::size_t LogicalPrint = 2112;
inline constexpr std::size_t FormCode = 2116;
inline constexpr std::size_t TrcOn = 2120;
inline constexpr std::size_t TrcFile = 2124;
inline constexpr std::size_t TrcSize = 2644;
inline constexpr std::size_t NomLogOn = 2648;
// This path field is 512 bytes wide, not 520 like TrcFile: 2652 + 512 = 3164, where NomLogSize
// starts. A copy sized for 520 bytes would overwrite NomLogSize and the word after it.
inline constexpr std::size_t NomLogFile = 2652;
inline constexpr std::size_t NomLogSize = 3164;
inline constexpr std::size_t MsgAddress = 3168;
inline constexpr std::size_t MsgAddress2 = 3688;
inline constexpr std::size_t MsgCtl = 4208;
inline constexpr std::size_t MsgPrtEnd = 4212;
inline constexpr std::size_t MsgPrtStart = 4216;
inline constexpr std::size_t ChgPrtName = 4220;  // slot n (1..8) at ChgPrtName + (n - 1) * 512
inline constexpr std::size_t PortNumber = 8316;
inline constexpr std::size_t SpoolDir = 8320;
inline constexpr std::size_t ResetTime = 8840;
inline constexpr std::size_t LogOn = 8844;
inline constexpr std::size_t LogDir = 8848;
inline constexpr std::size_t LogSize = 9368;
inline constexpr std::size_t Msgkind = 9372;
// The largest single text field of the record, 2,080 bytes or 1,040 UTF-16 units. It accounts for
// the jump from 9376 to 11456.
inline constexpr std::size_t FormChk = 9376;
inline constexpr std::size_t AutoContinueON = 11456;
inline constexpr std::size_t AutoContinueTime = 11460;
inline constexpr std::size_t MsgJobCnt = 11464;
inline constexpr std::size_t ChgPrtValid = 11468;
inline constexpr std::size_t MsgPrtResp = 11472;
inline constexpr std::size_t MsgButton = 11476;
inline constexpr std::size_t ExAutoRetry = 11480;
inline constexpr std::size_t ExAutoRetryMsgDisp = 11484;
inline constexpr std::size_t ExAutoRetryHIDE3010 = 11488;
inline constexpr std::size_t ExAutoRetryTimeOut = 11492;
inline constexpr std::size_t ExAutoRetry3000 = 11496;
inline constexpr std::size_t ExAutoRetry3000MsgDisp = 11500;
inline constexpr std::size_t ExAutoRetry3000Interval = 11504;
inline constexpr std::size_t ExAutoRetry3000Times = 11508;
inline constexpr std::size_t ExAutoRetry3020 = 11512;
inline constexpr std::size_t ExAutoRetry3020MsgDisp = 11516;
inline constexpr std::size_t ExAutoRetry3020Interval = 11520;
inline constexpr std::size_t ExAutoRetry3020Times = 11524;
inline constexpr std::size_t MsgLogOn = 11528;
inline constexpr std::size_t MsgLogSize = 11532;
inline constexpr std::size_t JobLogOn = 11536;
inline constexpr std::size_t JobLogSize = 11540;
inline constexpr std::size_t KTRimlibUseKTRreq = 11544;
inline constexpr std::size_t PpnJobNormalEnd = 11548;
inline constexpr std::size_t MsgJobHoldToDel = 11552;
inline constexpr std::size_t NoRecoveryErr = 11556;
inline constexpr std::size_t PrtRelsDelayTime = 11560;
inline constexpr std::size_t MsgDisp1200 = 11564;
// Sixteen bytes with no named use in this layout. They still count: without them PortKeyOverrides
// and the fields after it would move down from their agreed places.
inline constexpr std::size_t Reserved = 11568;
inline constexpr std::size_t PortKeyOverrides = 11584;
inline constexpr std::size_t PpnPrintingHold = 11588;
inline constexpr std::size_t BannerPrint = 11592;
inline constexpr std::size_t ExAutoRetryPurge = 11596;
inline constexpr std::size_t JobAttribute = 11600;
inline constexpr std::size_t ClusterServerName = 11604;
// Masks A, B and C lie together here, inside the part that both record forms have. The fourth
// mask, ChangeMaskD, is in the newer tail at 12704, so it can only be read or written after the
// buffer is known to be the 12,712-byte form.
inline constexpr std::size_t ChangeMaskA = 12124;
inline constexpr std::size_t ChangeMaskB = 12128;
inline constexpr std::size_t ChangeMaskC = 12132;
inline constexpr std::size_t StatusFlags = 12136;
inline constexpr std::size_t ResultFlags = 12140;
inline constexpr std::size_t Operation = 12144;
inline constexpr std::size_t FillMode = 12148;
inline constexpr std::size_t DetailBase = 12152;
// The value takes only the low 16 bits of this 4-byte place. Access it as a 16-bit word; a 32-bit
// read would also take in the two bytes that follow it.
inline constexpr std::size_t PortKind = 12156;  // i16 and 2 bytes
// The newer tail starts here, at exactly the size of the older form. In a 12,160-byte buffer this
// offset and the later ones lie past the end, so code that accepts both forms must test the length
// before touching them.
inline constexpr std::size_t PrinterHost = 12160;
inline constexpr std::size_t IPAddressKind = 12672;
inline constexpr std::size_t BannerPaperSetting = 12676;
inline constexpr std::size_t BannerPaperSize = 12680;
inline constexpr std::size_t BannerPaperOrientation = 12696;
inline constexpr std::size_t BannerPaperFeed = 12700;
inline constexpr std::size_t ChangeMaskD = 12704;
inline constexpr std::size_t UpdateFromOldVer = 12708;
}  // namespace Ofs

// Widths in bytes of the text fields.
namespace Width {
// Widths are in bytes, so the count of UTF-16 units is half: 520 bytes are 260 units, including
// any terminator. Passing a width where a count of units is expected would allow twice the space
// the field has.
inline constexpr std::size_t PortName = 520;
inline constexpr std::size_t VersionLevel = 520;
inline constexpr std::size_t UpdateLevel = 520;
inline constexpr std::size_t ResultText = 520;
inline constexpr std::size_t IPv4Address = 32;
inline constexpr std::size_t TrcFile = 520;
inline constexpr std::size_t NomLogFile = 512;
inline constexpr std::size_t MsgAddress = 520;
inline constexpr std::size_t MsgAddress2 = 520;
inline constexpr std::size_t ChgPrtSlot = 512;
// Derived from the slot width, so both change together: 8 * 512 = 4096 bytes, which the layout
// checks below place between ChgPrtName and PortNumber.
inline constexpr std::size_t ChgPrtName = 8 * ChgPrtSlot;
inline constexpr std::size_t SpoolDir = 520;
inline constexpr std::size_t LogDir = 520;
inline constexpr std::size_t FormChk = 2080;
inline constexpr std::size_t Reserved = 16;
inline constexpr std::size_t ClusterServerName = 520;
inline constexpr std::size_t PrinterHost = 512;
inline constexpr std::size_t BannerPaperSize = 16;
}  // namespace Width

// Each field ends where the next begins: the layout has no gap and no overlap.
static_assert(Ofs::VersionLevel == Ofs::PortName + Width::PortName);
// Offsets and widths are typed in separately, and each check ties one offset to the field before
// it. A wrong number in either place therefore stops the build instead of silently shifting data
// between processes. A field added to the layout needs its own link in this chain.
static_assert(Ofs::UpdateLevel == Ofs::VersionLevel + Width::VersionLevel);
static_assert(Ofs::ResultText == Ofs::UpdateLevel + Width::UpdateLevel);
static_assert(Ofs::IPv4Address == Ofs::ResultText + Width::ResultText);
static_assert(Ofs::LogicalPrint == Ofs::IPv4Address + Width::IPv4Address);
// A bare 4 in these checks is the size of a 32-bit word field; fields with other sizes take theirs
// from Width.
static_assert(Ofs::FormCode == Ofs::LogicalPrint + 4);
static_assert(Ofs::TrcOn == Ofs::FormCode + 4);
static_assert(Ofs::TrcFile == Ofs::TrcOn + 4);
static_assert(Ofs::TrcSize == Ofs::TrcFile + Width::TrcFile);
static_assert(Ofs::NomLogOn == Ofs::TrcSize + 4);
static_assert(Ofs::NomLogFile == Ofs::NomLogOn + 4);
static_assert(Ofs::NomLogSize == Ofs::NomLogFile + Width::NomLogFile);
static_assert(Ofs::MsgAddress == Ofs::NomLogSize + 4);
static_assert(Ofs::MsgAddress2 == Ofs::MsgAddress + Width::MsgAddress);
static_assert(Ofs::MsgCtl == Ofs::MsgAddress2 + Width::MsgAddress2);
static_assert(Ofs::MsgPrtEnd == Ofs::MsgCtl + 4);
static_assert(Ofs::MsgPrtStart == Ofs::MsgPrtEnd + 4);
static_assert(Ofs::ChgPrtName == Ofs::MsgPrtStart + 4);
// The eight slots end where the port number begins: 4220 + 4096 = 8316.
static_assert(Ofs::PortNumber == Ofs::ChgPrtName + Width::ChgPrtName);
static_assert(Ofs::SpoolDir == Ofs::PortNumber + 4);
static_assert(Ofs::ResetTime == Ofs::SpoolDir + Width::SpoolDir);
static_assert(Ofs::LogOn == Ofs::ResetTime + 4);
static_assert(Ofs::LogDir == Ofs::LogOn + 4);
static_assert(Ofs::LogSize == Ofs::LogDir + Width::LogDir);
static_assert(Ofs::Msgkind == Ofs::LogSize + 4);
static_assert(Ofs::FormChk == Ofs::Msgkind + 4);
static_assert(Ofs::AutoContinueON == Ofs::FormChk + Width::FormChk);
static_assert(Ofs::AutoContinueTime == Ofs::AutoContinueON + 4);
static_assert(Ofs::MsgJobCnt == Ofs::AutoContinueTime + 4);
static_assert(Ofs::ChgPrtValid == Ofs::MsgJobCnt + 4);
static_assert(Ofs::MsgPrtResp == Ofs::ChgPrtValid + 4);
static_assert(Ofs::MsgButton == Ofs::MsgPrtResp + 4);
static_assert(Ofs::ExAutoRetry == Ofs::MsgButton + 4);
static_assert(Ofs::ExAutoRetryMsgDisp == Ofs::ExAutoRetry + 4);
static_assert(Ofs::ExAutoRetryHIDE3010 == Ofs::ExAutoRetryMsgDisp + 4);
static_assert(Ofs::ExAutoRetryTimeOut == Ofs::ExAutoRetryHIDE3010 + 4);
static_assert(Ofs::ExAutoRetry3000 == Ofs::ExAutoRetryTimeOut + 4);
static_assert(Ofs::ExAutoRetry3000MsgDisp == Ofs::ExAutoRetry3000 + 4);
static_assert(Ofs::ExAutoRetry3000Interval == Ofs::ExAutoRetry3000MsgDisp + 4);
static_assert(Ofs::ExAutoRetry3000Times == Ofs::ExAutoRetry3000Interval + 4);
static_assert(Ofs::ExAutoRetry3020 == Ofs::ExAutoRetry3000Times + 4);
static_assert(Ofs::ExAutoRetry3020MsgDisp == Ofs::ExAutoRetry3020 + 4);
static_assert(Ofs::ExAutoRetry3020Interval == Ofs::ExAutoRetry3020MsgDisp + 4);
static_assert(Ofs::ExAutoRetry3020Times == Ofs::ExAutoRetry3020Interval + 4);
static_assert(Ofs::MsgLogOn == Ofs::ExAutoRetry3020Times + 4);
static_assert(Ofs::MsgLogSize == Ofs::MsgLogOn + 4);
static_assert(Ofs::JobLogOn == Ofs::MsgLogSize + 4);
static_assert(Ofs::JobLogSize == Ofs::JobLogOn + 4);
static_assert(Ofs::KTRimlibUseKTRreq == Ofs::JobLogSize + 4);
static_assert(Ofs::PpnJobNormalEnd == Ofs::KTRimlibUseKTRreq + 4);
static_assert(Ofs::MsgJobHoldToDel == Ofs::PpnJobNormalEnd + 4);
static_assert(Ofs::NoRecoveryErr == Ofs::MsgJobHoldToDel + 4);
static_assert(Ofs::PrtRelsDelayTime == Ofs::NoRecoveryErr + 4);
static_assert(Ofs::MsgDisp1200 == Ofs::PrtRelsDelayTime + 4);
static_assert(Ofs::Reserved == Ofs::MsgDisp1200 + 4);
static_assert(Ofs::PortKeyOverrides == Ofs::Reserved + Width::Reserved);
static_assert(Ofs::PpnPrintingHold == Ofs::PortKeyOverrides + 4);
static_assert(Ofs::BannerPrint == Ofs::PpnPrintingHold + 4);
static_assert(Ofs::ExAutoRetryPurge == Ofs::BannerPrint + 4);
static_assert(Ofs::JobAttribute == Ofs::ExAutoRetryPurge + 4);
static_assert(Ofs::ClusterServerName == Ofs::JobAttribute + 4);
static_assert(Ofs::ChangeMaskA == Ofs::ClusterServerName + Width::ClusterServerName);
static_assert(Ofs::ChangeMaskB == Ofs::ChangeMaskA + 4);
static_assert(Ofs::ChangeMaskC == Ofs::ChangeMaskB + 4);
static_assert(Ofs::StatusFlags == Ofs::ChangeMaskC + 4);
static_assert(Ofs::ResultFlags == Ofs::StatusFlags + 4);
static_assert(Ofs::Operation == Ofs::ResultFlags + 4);
static_assert(Ofs::FillMode == Ofs::Operation + 4);
static_assert(Ofs::DetailBase == Ofs::FillMode + 4);
static_assert(Ofs::PortKind == Ofs::DetailBase + 4);
// PortKind counts as 4 bytes here, its 16-bit value plus the 2 bytes after it, which keeps the
// next field on a 4-byte boundary.
static_assert(Ofs::PrinterHost == Ofs::PortKind + 4);
// Fixes the border between the two forms: 12156 + 4 = 12160. The fields before it have the same
// offsets in both forms, so one set of accessors serves both; growing any of them would break the
// older form as well.
static_assert(Ofs::PrinterHost == kConfigRecordOldSize);
static_assert(Ofs::IPAddressKind == Ofs::PrinterHost + Width::PrinterHost);
static_assert(Ofs::BannerPaperSetting == Ofs::IPAddressKind + 4);
static_assert(Ofs::BannerPaperSize == Ofs::BannerPaperSetting + 4);
static_assert(Ofs::BannerPaperOrientation == Ofs::BannerPaperSize + Width::BannerPaperSize);
static_assert(Ofs::BannerPaperFeed == Ofs::BannerPaperOrientation + 4);
static_assert(Ofs::ChangeMaskD == Ofs::BannerPaperFeed + 4);
static_assert(Ofs::UpdateFromOldVer == Ofs::ChangeMaskD + 4);
// Closes the chain at the end of the record: 12708 + 4 = 12712. A field appended after
// UpdateFromOldVer must also raise kConfigRecordSize, and receivers that compare lengths would
// then see another form.
static_assert(Ofs::UpdateFromOldVer + 4 == kConfigRecordSize);

// Operation values.
inline constexpr DWORD kOperationAdd = 0;
// Adding is value 0, which is also what a zero-filled record holds. A caller that means to
// configure an existing port has to store this value explicitly.
inline constexpr DWORD kOperationConfigure = 1;

// StatusFlags bits set by the monitor.
namespace Status {
// These are separate bits that can be set together, for example 0x011 when both version and update
// were read. Test them with a bitwise and, not by comparing the whole word.
inline constexpr DWORD VersionRead = 0x001;
inline constexpr DWORD UpdateRead = 0x010;
inline constexpr DWORD NewVersion = 0x100;
}  // namespace Status

// ResultFlags: the stored release delay takes effect at the monitor's next start.
inline constexpr DWORD kResultDelayPending = 0x1;

// Change mask bits (which values are written and copied into the port).
namespace MaskA {
// A bit only has meaning in its own mask word: 0x1 is SpoolDir in mask A, IPv4Address in mask B
// and BannerPaperSetting in mask D. Combining constants of two namespaces in one word marks the
// wrong values as changed.
inline constexpr DWORD SpoolDir = 0x1;
inline constexpr DWORD PortNumber = 0x2;
inline constexpr DWORD ResetTime = 0x4;
}  // namespace MaskA
namespace MaskB {
// Mask B is full: its constants use all 32 bits from 0x1 to 0x80000000. A new changeable value
// needs a bit in another mask.
inline constexpr DWORD IPv4Address = 0x1;
inline constexpr DWORD LogicalPrint = 0x2;
inline constexpr DWORD FormCode = 0x4;
inline constexpr DWORD MsgAddress = 0x8;
inline constexpr DWORD MsgCtl = 0x10;
// Bit order does not follow field order. MsgPrtStart has the lower bit here, but its field (4216)
// comes after MsgPrtEnd (4212), so a bit can't be worked out from an offset.
inline constexpr DWORD MsgPrtStart = 0x20;
inline constexpr DWORD MsgPrtEnd = 0x40;
// The bits of slots 1 to 3 must stay adjacent and rising, because ChgPrtMaskBit finds them by
// shifting this one left.
inline constexpr DWORD ChgPrtName1 = 0x80;
inline constexpr DWORD ChgPrtName2 = 0x100;
inline constexpr DWORD ChgPrtName3 = 0x200;
inline constexpr DWORD Msgkind = 0x400;
inline constexpr DWORD MsgPrtResp = 0x800;
inline constexpr DWORD MsgButton = 0x1000;
inline constexpr DWORD ChgPrtValid = 0x2000;
// Unlike the other bits of this mask, this one has no field of the same name in the record; the
// bit itself carries the request.
inline constexpr DWORD DeleteChangedAddress = 0x4000;
inline constexpr DWORD ExAutoRetryMsgDisp = 0x8000;
inline constexpr DWORD ExAutoRetryHIDE3010 = 0x10000;
inline constexpr DWORD ExAutoRetryTimeOut = 0x20000;
inline constexpr DWORD ExAutoRetry3000 = 0x40000;
inline constexpr DWORD ExAutoRetry3000MsgDisp = 0x80000;
inline constexpr DWORD ExAutoRetry3000Interval = 0x100000;
inline constexpr DWORD ExAutoRetry3000Times = 0x200000;
inline constexpr DWORD TrcOn = 0x400000;
inline constexpr DWORD TrcSize = 0x800000;
// The switches of the message and job logs have their bits here, but the bits of their sizes,
// MsgLogSize and JobLogSize, are in mask C. Changing a switch and its size together takes two mask
// words.
inline constexpr DWORD MsgLogOn = 0x1000000;
inline constexpr DWORD JobLogOn = 0x2000000;
inline constexpr DWORD PrtRelsDelayTime = 0x4000000;
inline constexpr DWORD ExAutoRetry3020 = 0x8000000;
inline constexpr DWORD ExAutoRetry3020MsgDisp = 0x10000000;
inline constexpr DWORD ExAutoRetry3020Interval = 0x20000000;
inline constexpr DWORD ExAutoRetry3020Times = 0x40000000;
// The top bit of the word, away from the bit of MsgAddress (0x8). Keep the mask in an unsigned
// 32-bit type: in a signed one this bit makes the value negative.
inline constexpr DWORD MsgAddress2 = 0x80000000;
}  // namespace MaskB
namespace MaskC {
inline constexpr DWORD JobAttribute = 0x100;
// PortNumber and ResetTime have bits in mask A too, with other values (0x2 and 0x4). The namespace
// must match the word being tested, as the names alone do not tell them apart.
inline constexpr DWORD PortNumber = 0x1000;
inline constexpr DWORD ResetTime = 0x2000;
inline constexpr DWORD BannerPrint = 0x4000;
// The main ExAutoRetry switch is marked here, while the bits of its message display, HIDE3010 and
// time-out values are in mask B.
inline constexpr DWORD ExAutoRetry = 0x8000;
inline constexpr DWORD FormChk = 0x100000;
inline constexpr DWORD MsgLogSize = 0x400000;
inline constexpr DWORD JobLogSize = 0x800000;
// Slots 4 to 8 take the top five bits, 0x8000000 to 0x80000000. There is no room above them: a
// ninth slot would be shifted out of the word and give 0.
inline constexpr DWORD ChgPrtName4 = 0x8000000;  // slots 4..8: 0x8000000 << (slot - 4)
}  // namespace MaskC
namespace MaskD {
// The bits of this mask stand for fields of the newer tail, and the mask word lies in that tail
// too. An older-form record can carry neither the values nor the marks for them.
inline constexpr DWORD BannerPaperSetting = 0x1;
inline constexpr DWORD BannerPaperSize = 0x2;
inline constexpr DWORD BannerPaperOrientation = 0x4;
inline constexpr DWORD BannerPaperFeed = 0x8;
inline constexpr DWORD PrinterHost = 0x10;
inline constexpr DWORD IPAddressKind = 0x20;
}  // namespace MaskD

// The change bit of change-printer slot 1..8 and the mask word it lives in.
inline constexpr std::size_t ChgPrtMaskOfs(int slot) { return slot <= 3 ? Ofs::ChangeMaskB : Ofs::ChangeMaskC; }
// Use the bit only with the word that ChgPrtMaskOfs gives for the same slot. Slot 2 gives 0x80 <<
// 1 = 0x100 in mask B; slot 5 gives 0x8000000 << 1 = 0x10000000 in mask C, a bit that means
// ExAutoRetry3020MsgDisp in mask B. The slot must be 1 to 8 and is not checked; 0 would shift by a
// negative count, which is undefined.
inline constexpr DWORD ChgPrtMaskBit(int slot) {
  return slot <= 3 ? (MaskB::ChgPrtName1 << (slot - 1)) : (MaskC::ChgPrtName4 << (slot - 4));
}
// Checks the last slot of each run, so a changed base bit or shift shows up at build time.
static_assert(ChgPrtMaskBit(8) == 0x80000000 && ChgPrtMaskBit(3) == 0x200);
// Slots count from 1, hence the minus one: slot 1 is at 4220 and slot 8 at 4220 + 7 * 512 = 7804,
// ending at 8316. The range is not checked: slot 9 would give the offset of PortNumber, and slot 0
// wraps round to 3708, inside MsgAddress2.
inline constexpr std::size_t ChgPrtOfs(int slot) { return Ofs::ChgPrtName + static_cast<std::size_t>(slot - 1) * Width::ChgPrtSlot; }

// Adds no members, so the object is exactly the buffer. Being a type of its own, it can't be
// passed by mistake where another record of this header is expected.
struct PortConfigRecord : ByteRecord<kConfigRecordSize> {};
static_assert(sizeof(PortConfigRecord) == kConfigRecordSize);
// Trivially copyable means the bytes may be copied to and from an XcvData buffer with memcpy. A
// virtual function or a member with its own copy constructor would break this.
static_assert(std::is_standard_layout_v<PortConfigRecord> && std::is_trivially_copyable_v<PortConfigRecord>);

// ---- XcvStatusInfo ------------------------------------------------------------

inline constexpr std::size_t kStatusInfoSize = 516;
namespace StatusOfs {
inline constexpr std::size_t Flags = 0;
inline constexpr std::size_t HostName = 4;
}  // namespace StatusOfs
// Room for 256 UTF-16 units, including any terminator.
inline constexpr std::size_t kHostNameWidth = 512;
static_assert(StatusOfs::HostName + kHostNameWidth == kStatusInfoSize);

// The monitor's interface version (top byte of Flags) and the flag bits.
inline constexpr DWORD kXcvVersion = 0x16000000;
// The version byte 0x16 with the low bits 0x101. FullAnswer (0x00080000) is clear in it, as are
// the other XcvFlag bits.
inline constexpr DWORD kXcvShortAnswer = 0x16000101;
namespace XcvFlag {
// The flags stay within bits 16 to 23, below the version byte, so they can be or-ed with
// kXcvVersion without changing it: 0x16000000 | 0x00010000 = 0x16010000, and the top byte still
// reads 0x16.
inline constexpr DWORD MessageService = 0x00010000;
inline constexpr DWORD WebMessageServer = 0x00020000;
inline constexpr DWORD Cluster = 0x00040000;
inline constexpr DWORD FullAnswer = 0x00080000;
inline constexpr DWORD NoDocumentManager = 0x00100000;
inline constexpr DWORD Ipv6 = 0x00800000;
}  // namespace XcvFlag

struct XcvStatusInfo : ByteRecord<kStatusInfoSize> {};
static_assert(sizeof(XcvStatusInfo) == kStatusInfoSize);

// ---- PortExists ----------------------------------------------------------------

inline constexpr std::size_t kPortExistsSize = 1048;
namespace ExistsOfs {
// Two 520-byte texts come first, then two 32-bit words: 520 + 520 + 4 + 4 = 1048.
inline constexpr std::size_t ServerName = 0;
inline constexpr std::size_t PortName = 520;
inline constexpr std::size_t Exists = 1040;
inline constexpr std::size_t Error = 1044;
}  // namespace ExistsOfs
static_assert(ExistsOfs::PortName == ExistsOfs::ServerName + 520 && ExistsOfs::Exists == ExistsOfs::PortName + 520 &&
              ExistsOfs::Error + 4 == kPortExistsSize);
struct PortExistsRecord : ByteRecord<kPortExistsSize> {};
static_assert(sizeof(PortExistsRecord) == kPortExistsSize);

// ---- ChgIPDelete -------------------------------------------------------------------

inline constexpr std::size_t kChgIPDeleteSize = 524;
namespace ChgIPOfs {
inline constexpr std::size_t PortName = 0;
// The switch follows the full 520-byte name field, however short the name is, so its place never
// depends on the text.
inline constexpr std::size_t DeleteSwitch = 520;
}  // namespace ChgIPOfs
static_assert(ChgIPOfs::DeleteSwitch + 4 == kChgIPDeleteSize);
struct ChgIPDeleteRecord : ByteRecord<kChgIPDeleteSize> {};
static_assert(sizeof(ChgIPDeleteRecord) == kChgIPDeleteSize);

// Results of the XcvData commands.
inline constexpr DWORD kXcvOk = 0;
inline constexpr DWORD kXcvFailed = 1;
// From here on the values match the Win32 system error codes: 8 not enough memory, 87 invalid
// parameter, 122 insufficient buffer, 170 busy, 183 already exists, 1013 registry key can't be
// written. Callers may compare them with those numbers, so they must not be renumbered.
inline constexpr DWORD kXcvNoMemory = 8;
inline constexpr DWORD kXcvBadParameter = 87;
inline constexpr DWORD kXcvShortBuffer = 122;
inline constexpr DWORD kXcvBusy = 170;
inline constexpr DWORD kXcvExists = 183;
inline constexpr DWORD kXcvRegistryFailed = 1013;

}  // namespace ktr::xcv
