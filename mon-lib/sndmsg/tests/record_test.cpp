// The sender message record's bytes: every field at the offset and width the
// monitor and the senders agree on, written through the accessors and read
// back as raw little-endian bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mon-lib/sndmsg/sndmsg_record.h"

namespace {

using ktr::sndmsg::SndMsgRec;
namespace Ofs = ktr::sndmsg::Ofs;

// The bytes are zeroed here, so any non-zero byte a test finds later was put there by the accessor
// under test.
std::unique_ptr<SndMsgRec> NewRecord() {
  auto rec = std::make_unique<SndMsgRec>();
  std::memset(rec->Bytes, 0, sizeof rec->Bytes);
  return rec;
}

// Assembles the value byte by byte instead of using the record's own word accessors, so a
// byte-order mistake in a setter cannot be hidden by the same mistake in a getter. Bytes 18 FC FF
// FF give 0xFFFFFC18. `width` may be at most 4, as a fifth byte would shift a 32-bit value by 32.
std::uint32_t RawLe(const SndMsgRec& r, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(r.Byte(at + i)) << (8 * i);
  return v;
}

// `ofs` and `expected` are kept apart on purpose: the first follows the code, the second is typed
// in by hand, so moving a constant makes the test fail instead of moving along with it.
struct NumberField {
  const char* name;
  std::size_t ofs;       // as the code names it
  std::size_t expected;  // from the record's table
  int width;             // 1, 2 or 4 bytes
};

// Rows run in ascending offset order. PrinterStatus is a two-byte field at the odd offset 12661,
// so the half-word accessor is also exercised unaligned; the last row ends at 12668 + 4 = 12672,
// the size of the record.
const NumberField kNumbers[] = {
    {"StpPage", Ofs::StpPage, 1032, 4},           {"AllPage", Ofs::AllPage, 1036, 4},
    {"ErrKind", Ofs::ErrKind, 1040, 4},           {"RestartPage", Ofs::RestartPage, 1588, 4},
    {"PageKind", Ofs::PageKind, 1592, 4},         {"HostAddr", Ofs::HostAddr, 1596, 4},
    {"Reply", Ofs::Reply, 1600, 4},               {"TlowProcState", Ofs::TlowProcState, 6326, 2},
    {"TlowProcError", Ofs::TlowProcError, 6332, 4}, {"PassFlag", Ofs::PassFlag, 7872, 4},
    {"MsgKind", Ofs::MsgKind, 7876, 1},           {"AplMsg", Ofs::AplMsg, 7877, 1},
    {"MsgOpe", Ofs::MsgOpe, 7878, 1},             {"AddNo", Ofs::AddNo, 7879, 1},
    {"MsgClassNo", Ofs::MsgClassNo, 7880, 4},     {"SubKind", Ofs::SubKind, 7884, 4},
    {"MsgSendMode", Ofs::MsgSendMode, 7888, 2},   {"MsgId", Ofs::MsgId, 7892, 4},
    {"SndResult", Ofs::SndResult, 7896, 4},       {"NoticeResult", Ofs::NoticeResult, 8016, 4},
    {"FinalResult", Ofs::FinalResult, 8028, 4},   {"LaunchStage", Ofs::LaunchStage, 8032, 4},
    {"LaunchOk", Ofs::LaunchOk, 8036, 4},         {"LaunchCode", Ofs::LaunchCode, 8040, 4},
    {"LaunchError", Ofs::LaunchError, 8044, 4},   {"FirstErrorKind", Ofs::FirstErrorKind, 8048, 2},
    {"FirstErrorCode", Ofs::FirstErrorCode, 8050, 2}, {"BtnPtn", Ofs::BtnPtn, 8068, 2},
    {"NonNMsg", Ofs::NonNMsg, 8070, 2},           {"JobID", Ofs::JobID, 8072, 4},
    {"MsgBtnFlag", Ofs::MsgBtnFlag, 8140, 4},     {"ReplyMsgSendTo", Ofs::ReplyMsgSendTo, 8144, 4},
    {"LogKind", Ofs::LogKind, 8148, 4},           {"LogSize", Ofs::LogSize, 8152, 4},
    {"PortKind", Ofs::PortKind, 8668, 2},         {"DetailPtr", Ofs::DetailPtr, 8676, 4},
    {"NoticeActive", Ofs::NoticeActive, 11844, 2}, {"NoticeFromPage", Ofs::NoticeFromPage, 11848, 4},
    {"NoticeToPage", Ofs::NoticeToPage, 11852, 4}, {"MsgSvrPort", Ofs::MsgSvrPort, 11856, 4},
    {"SndProcess", Ofs::SndProcess, 11988, 4},    {"NameMode", Ofs::NameMode, 12088, 4},
    {"DeliveryState", Ofs::DeliveryState, 12612, 4}, {"DetailSize", Ofs::DetailSize, 12616, 4},
    {"StatusLength", Ofs::StatusLength, 12656, 4}, {"DataPurge", Ofs::DataPurge, 12660, 1},
    {"PrinterStatus", Ofs::PrinterStatus, 12661, 2}, {"RespMsgSkip", Ofs::RespMsgSkip, 12664, 4},
    {"MsgPrtNameEmphasis", Ofs::MsgPrtNameEmphasis, 12668, 4},
};

TEST(SndMsgRecord, NumberFieldsSitAtTheirOffsetsLittleEndian) {
  EXPECT_EQ(sizeof(SndMsgRec), 12672u);
  for (const auto& f : kNumbers) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.ofs, f.expected);
    auto rec = NewRecord();
    // The bytes within each pattern are non-zero and differ from each other, so a swapped or
    // dropped byte changes the value read back.
    const std::uint32_t value = f.width == 1 ? 0xA5u : f.width == 2 ? 0xB1C2u : 0xD1E2F304u;
    // Writes go to the table's offset, not the code's: a wrong constant fails the comparison
    // above, while the accessor checks still run at the agreed place.
    if (f.width == 1) rec->SetByte(f.expected, static_cast<std::uint8_t>(value));
    else if (f.width == 2) rec->SetHalf(f.expected, static_cast<WORD>(value));
    else rec->SetWord(f.expected, value);
    EXPECT_EQ(RawLe(*rec, f.expected, f.width), value);
    EXPECT_EQ(rec->Byte(f.expected), value & 0xFF);  // low byte first
    // Nothing outside the field changed.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < sizeof rec->Bytes; ++i)
      if (rec->Bytes[i] != std::byte{0} && (i < f.expected || i >= f.expected + f.width)) ++changed;
    EXPECT_EQ(changed, 0u);
  }
}

// The width counts bytes, terminator included. UserName's 114 bytes are 57 UTF-16 units, which
// leaves 56 characters of text.
struct TextField {
  const char* name;
  std::size_t ofs;
  std::size_t expected;
  std::size_t width;  // bytes
};

// ChgPrtName is a run of 512-byte slots. The row for the eighth checks 1604 + 7 * 512 = 5188, and
// that slot ends at 5700, where ChgAddress begins.
const TextField kTexts[] = {
    {"PrinterName", Ofs::PrinterName, 0, 520},         {"DocumentName", Ofs::DocumentName, 520, 512},
    {"DetailCode", Ofs::DetailCode, 1044, 32},         {"PaperName", Ofs::PaperName, 1076, 512},
    {"ChgPrtName1", Ofs::ChgPrtName, 1604, 512},       {"ChgPrtName8", Ofs::ChgPrtName + 7 * 512, 5188, 512},
    {"ChgAddress", Ofs::ChgAddress, 5700, 512},        {"UserName", Ofs::UserName, 6212, 114},
    {"PrtClt", Ofs::PrtClt, 6336, 512},                {"MsgClt1", Ofs::MsgClt1, 6848, 512},
    {"MsgClt2", Ofs::MsgClt2, 7360, 512},              {"SubmitTime", Ofs::SubmitTime, 7900, 18},
    {"PortName", Ofs::PortName, 8156, 512},            {"LogFolder", Ofs::LogFolder, 8772, 512},
    {"MsgSvrHost", Ofs::MsgSvrHost, 11860, 128},       {"RealPrinterName", Ofs::RealPrinterName, 12092, 520},
};

TEST(SndMsgRecord, TextFieldsAreUtf16CutToLeaveTheirTerminator) {
  for (const auto& f : kTexts) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.ofs, f.expected);
    auto rec = NewRecord();
    // Garbage before and after the field stays where it is.
    if (f.expected >= 1) rec->SetByte(f.expected - 1, 0xEE);
    // The guard byte is set only if the record goes on behind the field; for a field ending with
    // the record it would lie outside the array.
    if (f.expected + f.width < sizeof rec->Bytes) rec->SetByte(f.expected + f.width, 0xEE);
    // U+3042 has two different non-zero bytes, so 42 before 30 proves the byte order, which 'A'
    // with its zero high byte shows less fully.
    rec->SetText(f.expected, f.width, u"A\u3042");
    EXPECT_EQ(rec->Byte(f.expected), 'A');
    EXPECT_EQ(rec->Byte(f.expected + 1), 0);
    EXPECT_EQ(rec->Byte(f.expected + 2), 0x42);
    EXPECT_EQ(rec->Byte(f.expected + 3), 0x30);
    EXPECT_EQ(rec->Byte(f.expected + 4), 0);
    EXPECT_EQ(rec->TextView(f.expected, f.width), u"A\u3042");

    // As many characters as the field has bytes is twice what fits, so the cut is forced for each
    // row.
    const std::u16string tooLong(f.width, u'x');
    rec->SetText(f.expected, f.width, tooLong);
    // One unit is kept for the terminator: SubmitTime's 18 bytes hold 9 units and so 8 characters.
    EXPECT_EQ(rec->TextView(f.expected, f.width).size(), f.width / 2 - 1);
    EXPECT_EQ(rec->Byte(f.expected + f.width - 2), 0);
    EXPECT_EQ(rec->Byte(f.expected + f.width - 1), 0);
    // PrinterName starts at byte 0 and has no byte before it to check.
    if (f.expected >= 1) {
      EXPECT_EQ(rec->Byte(f.expected - 1), 0xEE);
    }
    if (f.expected + f.width < sizeof rec->Bytes) {
      EXPECT_EQ(rec->Byte(f.expected + f.width), 0xEE);
    }
  }
}

TEST(SndMsgRecord, AreasAndAnsiFields) {
  const struct {
    const char* name;
    std::size_t ofs, expected;
  } areas[] = {{"LaunchArea", Ofs::LaunchArea, 7924}, {"OvlName", Ofs::OvlName, 8052},
               {"OvlCheckName", Ofs::OvlCheckName, 8076}, {"MsgText", Ofs::MsgText, 9284},
               {"MsgText2", Ofs::MsgText2, 11332},       {"Detail", Ofs::Detail, 11992}};
  for (const auto& a : areas) EXPECT_EQ(a.ofs, a.expected) << a.name;
  EXPECT_EQ(ktr::sndmsg::Width::SenderLaunchPart, 108u);
  EXPECT_EQ(ktr::sndmsg::kDetailPresent, 11992u);
  EXPECT_EQ(ktr::sndmsg::MapName(4711), "KTRMAPFILE.4711");
}

// A view must stop at the field's width when no terminator is found. UserName ends at 6212 + 114 =
// 6326 and OvlName at 8052 + 16 = 8068; the non-zero values placed exactly there would lengthen
// the result if the read ran on.
TEST(SndMsgRecord, TextFilledToTheBrimIsNotReadPastItsField) {
  auto rec = NewRecord();
  for (std::size_t i = 0; i < 114; ++i) rec->SetByte(6212 + i, 'u');  // UserName without terminator
  rec->SetHalf(6326, 0x4141);                                          // TlowProcState right behind
  EXPECT_EQ(rec->TextView(Ofs::UserName, 114).size(), 57u);
  for (std::size_t i = 0; i < 16; ++i) rec->SetByte(8052 + i, 'O');    // OvlName, 16 bytes, no terminator
  rec->SetByte(8068, 'B');
  EXPECT_EQ(rec->AnsiView(Ofs::OvlName, 16), std::string(16, 'O'));
}

TEST(SndMsgRecord, SignedWordsAndInterimLetters) {
  auto rec = NewRecord();
  // -1000 is stored as two's complement: 2^32 - 1000 = 0xFFFFFC18. Reading it through Int must
  // restore the sign.
  rec->SetInt(7896, ktr::sndmsg::kNoResult);
  EXPECT_EQ(RawLe(*rec, 7896, 4), 0xFFFFFC18u);
  EXPECT_EQ(rec->Int(Ofs::SndResult), -1000);
  // The cases pin both edges of the accepted values, 72 and 79, against their rejected neighbours
  // 71 and 80; 0 and the no-result value -1000 must not count as letters either.
  const struct {
    std::int32_t v;
    bool letter;
  } cases[] = {{71, false}, {72, true}, {74, true}, {79, true}, {80, false}, {0, false}, {-1000, false}};
  for (const auto& c : cases) EXPECT_EQ(ktr::sndmsg::IsInterimLetter(c.v), c.letter) << c.v;
}

}  // namespace
