// The sender message record: the 12,672-byte record that a port monitor fills
// to describe one operator message and that a sender program reads and
// answers in, through the named file mapping "KTRMAPFILE.<thread id>".
//
// Every field sits at a fixed byte offset; numbers are little-endian, texts
// UTF-16 terminated inside their width. The record is a plain byte buffer with
// accessors, so the same definition serves the monitor (its copy in the job
// block) and the senders (the mapped view), and no host pointer ever lands in
// it: DetailPtr holds the detail block's offset (11,992) when the record has
// one, 0 when not; SndProcess holds the sender's process id.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/byte_record.h"
#include "platform/base/types.h"

namespace ktr::sndmsg {

inline constexpr std::size_t kRecordSize = 12672;

// Byte offsets of the fields from the start of the record.
namespace Ofs {
inline constexpr std::size_t PrinterName = 0;        // 260 chars
inline constexpr std::size_t DocumentName = 520;     // 256 chars
inline constexpr std::size_t StpPage = 1032;         // u32
inline constexpr std::size_t AllPage = 1036;         // u32
inline constexpr std::size_t ErrKind = 1040;         // u32
inline constexpr std::size_t DetailCode = 1044;      // 16 chars
inline constexpr std::size_t PaperName = 1076;       // 256 chars
inline constexpr std::size_t RestartPage = 1588;     // u32
inline constexpr std::size_t PageKind = 1592;        // u32
inline constexpr std::size_t HostAddr = 1596;        // u32
inline constexpr std::size_t Reply = 1600;           // u32 (MsgReplyCode)
inline constexpr std::size_t ChgPrtName = 1604;      // 8 x 256 chars
inline constexpr std::size_t ChgAddress = 5700;      // 256 chars
inline constexpr std::size_t UserName = 6212;        // 57 chars
inline constexpr std::size_t TlowProcState = 6326;   // u16
inline constexpr std::size_t TlowProcError = 6332;   // u32
inline constexpr std::size_t PrtClt = 6336;          // 256 chars
inline constexpr std::size_t MsgClt1 = 6848;         // 256 chars
inline constexpr std::size_t MsgClt2 = 7360;         // 256 chars
inline constexpr std::size_t PassFlag = 7872;        // u32, the senders' own
inline constexpr std::size_t MsgKind = 7876;         // u8
inline constexpr std::size_t AplMsg = 7877;          // u8
inline constexpr std::size_t MsgOpe = 7878;          // u8
inline constexpr std::size_t AddNo = 7879;           // u8
inline constexpr std::size_t MsgClassNo = 7880;      // u32
inline constexpr std::size_t SubKind = 7884;         // u32
inline constexpr std::size_t MsgSendMode = 7888;     // u16
inline constexpr std::size_t MsgId = 7892;           // i32
inline constexpr std::size_t SndResult = 7896;       // i32
inline constexpr std::size_t SubmitTime = 7900;      // 9 chars
inline constexpr std::size_t LaunchArea = 7924;      // 128 bytes
inline constexpr std::size_t NoticeResult = 8016;    // u32, the senders' own
inline constexpr std::size_t FinalResult = 8028;     // u32, the senders' own
inline constexpr std::size_t LaunchStage = 8032;     // u32
inline constexpr std::size_t LaunchOk = 8036;        // u32
inline constexpr std::size_t LaunchCode = 8040;      // u32
inline constexpr std::size_t LaunchError = 8044;     // u32 (also the sender's first error)
inline constexpr std::size_t FirstErrorKind = 8048;  // u16, the senders' own
inline constexpr std::size_t FirstErrorCode = 8050;  // u16, the senders' own
inline constexpr std::size_t OvlName = 8052;         // 16 bytes ANSI
inline constexpr std::size_t BtnPtn = 8068;          // u16
inline constexpr std::size_t NonNMsg = 8070;         // u16
inline constexpr std::size_t JobID = 8072;           // u32
inline constexpr std::size_t OvlCheckName = 8076;    // 64 bytes ANSI
inline constexpr std::size_t MsgBtnFlag = 8140;      // u32
inline constexpr std::size_t ReplyMsgSendTo = 8144;  // u32
inline constexpr std::size_t LogKind = 8148;         // u32
inline constexpr std::size_t LogSize = 8152;         // u32
inline constexpr std::size_t PortName = 8156;        // 256 chars (PortKind follows at 8668)
inline constexpr std::size_t PortKind = 8668;        // u16
inline constexpr std::size_t DetailPtr = 8676;       // u32
inline constexpr std::size_t LogFolder = 8772;       // 256 chars
inline constexpr std::size_t MsgText = 9284;         // 2,048 bytes ANSI
inline constexpr std::size_t MsgText2 = 11332;       // 512 bytes ANSI
inline constexpr std::size_t NoticeActive = 11844;   // u16 (upper half kept zero)
inline constexpr std::size_t NoticeFromPage = 11848; // u32
inline constexpr std::size_t NoticeToPage = 11852;   // u32
inline constexpr std::size_t MsgSvrPort = 11856;     // u32
inline constexpr std::size_t MsgSvrHost = 11860;     // 64 chars
inline constexpr std::size_t SndProcess = 11988;     // u32
inline constexpr std::size_t Detail = 11992;         // 680 bytes, the detail block
// The detail block's fields, as offsets from the start of the record.
inline constexpr std::size_t NameMode = Detail + 96;             // u32
inline constexpr std::size_t RealPrinterName = Detail + 100;     // 260 chars
inline constexpr std::size_t DeliveryState = Detail + 620;       // u32
inline constexpr std::size_t DetailSize = Detail + 624;          // u32
inline constexpr std::size_t StatusLength = Detail + 664;        // u32
inline constexpr std::size_t DataPurge = Detail + 668;           // u8
inline constexpr std::size_t PrinterStatus = Detail + 669;       // 2 x u8
inline constexpr std::size_t RespMsgSkip = Detail + 672;         // u32
inline constexpr std::size_t MsgPrtNameEmphasis = Detail + 676;  // u32
}  // namespace Ofs

// Widths of the texts and areas, in bytes.
namespace Width {
inline constexpr std::size_t PrinterName = 520;
inline constexpr std::size_t DocumentName = 512;
inline constexpr std::size_t DetailCode = 32;
inline constexpr std::size_t PaperName = 512;
inline constexpr std::size_t ChgPrtNameEntry = 512;
inline constexpr std::size_t ChgPrtNameCount = 8;
inline constexpr std::size_t ChgAddress = 512;
inline constexpr std::size_t UserName = 114;
inline constexpr std::size_t Host = 512;  // PrtClt, MsgClt1, MsgClt2
inline constexpr std::size_t SubmitTime = 18;
inline constexpr std::size_t LaunchArea = 128;
inline constexpr std::size_t SenderLaunchPart = 108;  // 7924..8031, cleared by the sender
inline constexpr std::size_t OvlName = 16;
inline constexpr std::size_t OvlCheckName = 64;
// The port name stops where PortKind starts: 255 characters and the terminator.
inline constexpr std::size_t PortName = 512;
inline constexpr std::size_t LogFolder = 512;
inline constexpr std::size_t MsgText = 2048;
inline constexpr std::size_t MsgText2 = 512;
inline constexpr std::size_t MsgSvrHost = 128;
inline constexpr std::size_t Detail = 680;
inline constexpr std::size_t DetailHead = 96;  // cleared with MsgOpe
inline constexpr std::size_t RealPrinterName = 520;
}  // namespace Width

// Values.
inline constexpr DWORD kDetailSizeValue = 664;
inline constexpr DWORD kDetailPresent = static_cast<DWORD>(Ofs::Detail);  // DetailPtr of a record with its block
inline constexpr std::int32_t kNoResult = -1000;                           // SndResult before anything is known
inline constexpr DWORD kDeliveryPending = 9999;                            // DeliveryState before a send
inline constexpr DWORD kDefaultMsgSvrPort = 9929;
inline constexpr DWORD kNoticeToEnd = 0xFFFFFFFF;

// Linkage bits of MsgKind.
namespace Linkage {
inline constexpr std::uint8_t QS = 0x08;
inline constexpr std::uint8_t Web = 0x04;
inline constexpr std::uint8_t Mask = 0x0C;
}  // namespace Linkage

// The operator's reply (field Reply).
enum class MsgReplyCode : DWORD {
  None = 0,
  Continue = 10000,
  Delete = 10001,
  Hold = 10003,
  RestartTstPrt = 10004,
  RestartPage = 10005,
  NoReply = 10008,
  BaseProcessGone = 10009,
  StartAgain = 10010,
};

// A reply the monitor's conversations act on; any other value in Reply
// counts as no reply yet.
constexpr bool IsListedReply(DWORD reply) {
  switch (static_cast<MsgReplyCode>(reply)) {
    case MsgReplyCode::Continue:
    case MsgReplyCode::Delete:
    case MsgReplyCode::Hold:
    case MsgReplyCode::RestartTstPrt:
    case MsgReplyCode::RestartPage:
    case MsgReplyCode::NoReply:
    case MsgReplyCode::BaseProcessGone:
    case MsgReplyCode::StartAgain:
      return true;
    default:
      return false;
  }
}

// Interim letters a running sender posts in SndResult and DeliveryState.
inline constexpr std::int32_t kFirstInterimLetter = 72;  // 'H'
inline constexpr std::int32_t kLastInterimLetter = 79;   // 'O'
constexpr bool IsInterimLetter(std::int32_t v) { return v >= kFirstInterimLetter && v <= kLastInterimLetter; }

struct SndMsgRec : ktr::ByteRecord<kRecordSize, 8> {
  // The detail block is there when DetailPtr is set.
  bool HasDetail() const { return Word(Ofs::DetailPtr) != 0; }
};
static_assert(sizeof(SndMsgRec) == kRecordSize);
static_assert(std::is_standard_layout_v<SndMsgRec> && std::is_trivially_copyable_v<SndMsgRec>);
static_assert(alignof(SndMsgRec) == 8);

// Order and extent of the fields: each field ends at or before the next one
// starts, and the last ends with the record.
static_assert(Ofs::PrinterName + Width::PrinterName == Ofs::DocumentName);
static_assert(Ofs::DocumentName + Width::DocumentName == Ofs::StpPage);
static_assert(Ofs::ErrKind + 4 == Ofs::DetailCode);
static_assert(Ofs::DetailCode + Width::DetailCode == Ofs::PaperName);
static_assert(Ofs::PaperName + Width::PaperName == Ofs::RestartPage);
static_assert(Ofs::Reply + 4 == Ofs::ChgPrtName);
static_assert(Ofs::ChgPrtName + Width::ChgPrtNameEntry * Width::ChgPrtNameCount + 0 <= Ofs::ChgAddress);
static_assert(Ofs::ChgAddress + Width::ChgAddress == Ofs::UserName);
static_assert(Ofs::UserName + Width::UserName == Ofs::TlowProcState);
static_assert(Ofs::TlowProcState + 2 <= Ofs::TlowProcError);
static_assert(Ofs::TlowProcError + 4 == Ofs::PrtClt);
static_assert(Ofs::PrtClt + Width::Host == Ofs::MsgClt1 && Ofs::MsgClt1 + Width::Host == Ofs::MsgClt2);
static_assert(Ofs::MsgClt2 + Width::Host == Ofs::PassFlag);
static_assert(Ofs::SubmitTime + Width::SubmitTime <= Ofs::LaunchArea);
static_assert(Ofs::LaunchArea + Width::SenderLaunchPart == Ofs::LaunchStage);
static_assert(Ofs::LaunchArea + Width::LaunchArea == Ofs::OvlName);
static_assert(Ofs::OvlName + Width::OvlName == Ofs::BtnPtn);
static_assert(Ofs::OvlCheckName + Width::OvlCheckName == Ofs::MsgBtnFlag);
static_assert(Ofs::PortName + Width::PortName == Ofs::PortKind);
static_assert(Ofs::LogFolder + Width::LogFolder == Ofs::MsgText);
static_assert(Ofs::MsgText + Width::MsgText == Ofs::MsgText2);
static_assert(Ofs::MsgText2 + Width::MsgText2 == Ofs::NoticeActive);
static_assert(Ofs::MsgSvrHost + Width::MsgSvrHost == Ofs::SndProcess);
static_assert(Ofs::SndProcess + 4 == Ofs::Detail);
static_assert(Ofs::Detail + Width::Detail == kRecordSize);
static_assert(Ofs::RealPrinterName + Width::RealPrinterName == Ofs::DeliveryState);
static_assert(Ofs::MsgPrtNameEmphasis + 4 == kRecordSize);
static_assert(Ofs::PrinterName % 2 == 0 && Ofs::UserName % 2 == 0 && Ofs::SubmitTime % 2 == 0 &&
              Ofs::MsgSvrHost % 2 == 0 && Ofs::RealPrinterName % 2 == 0);

// The name of the mapping of the message raised by thread `threadId`; a
// monitor on a Terminal Server NT 4.0 puts "GLOBAL\" in front.
inline constexpr char kMapNamePrefix[] = "KTRMAPFILE.";

}  // namespace ktr::sndmsg

namespace ktr::sndmsg {
// "KTRMAPFILE." and the decimal thread id.
inline std::string MapName(DWORD threadId) { return kMapNamePrefix + std::to_string(threadId); }
}  // namespace ktr::sndmsg
