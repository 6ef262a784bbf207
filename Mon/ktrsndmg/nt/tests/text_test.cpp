// The operator's message text and its labels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Mon/ktrsndmg/nt/sender_text.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace ktr::snd;
namespace Ofs = ktr::sndmsg::Ofs;
namespace Width = ktr::sndmsg::Width;

// Converts a UTF-8 literal to the ANSI code page, because the text and labels under test come back
// as ANSI bytes and would not match the literal directly.
std::string A(const char* utf8) { return ktr::Utf8ToAnsi(utf8); }

// Each test starts from a zeroed record with one job and two message texts, then changes only the
// fields its case depends on.
class MessageText : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_unique<SndMsgRec>();
    // SetMsg relies on this: it writes no terminator, so the zeros that follow a text are what end
    // it. The printer variant and text form also start at 0.
    std::memset(rec_->Bytes, 0, sizeof rec_->Bytes);
    rec_->SetWord(Ofs::DetailPtr, ktr::sndmsg::kDetailPresent);
    rec_->SetText(Ofs::PrinterName, Width::PrinterName, u"GR Printer");
    rec_->SetText(Ofs::DocumentName, Width::DocumentName, u"report.prn");
    rec_->SetText(Ofs::UserName, Width::UserName, u"alice");
    rec_->SetWord(Ofs::ErrKind, 3000);
    // This is the number that selects MsgText2 below: ErrKind 3000 with number 300 gives "Printing
    // again.", while number 3000 gives "Paper out.".
    rec_->SetWord(Ofs::MsgClassNo, 300);
    SetMsg(Ofs::MsgText, "Paper out.");
    SetMsg(Ofs::MsgText2, "Printing again.");
  }
  void SetMsg(std::size_t ofs, const std::string& text) { std::memcpy(rec_->Bytes + ofs, text.data(), text.size()); }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void Install() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char dir[] = "C:\\KTR";
    // sizeof dir counts the terminating NUL, which REG_SZ data should include.
    ASSERT_EQ(RegSetValueExA(key, "Directory", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir),
              ERROR_SUCCESS);
    RegCloseKey(key);
    fs::create_directories(ktr::MapWindowsPath(std::string_view("C:\\KTR")));
  }
  // Call Install first: the stream does not create the folder, and a failed open goes unreported.
  // Binary mode keeps the CR LF pairs as written.
  void WriteIni(const std::string& text) {
    std::ofstream(ktr::MapWindowsPath(std::string_view("C:\\KTR\\ktrbtnnm.ini")), std::ios::binary) << text;
  }
  std::unique_ptr<SndMsgRec> rec_;
};

TEST_F(MessageText, WithoutInstallFolderLabelsAreEmpty) {
  SenderRecord r(*rec_);
  EXPECT_EQ(BuildMessageText(r, 3000, 1), "Paper out.\nGR Printer\nreport.prn\nalice\n");
}

TEST_F(MessageText, BuiltInLabelsWithoutTheFile) {
  Install();
  SenderRecord r(*rec_);
  EXPECT_EQ(BuildMessageText(r, 3000, 1), "Paper out.\n" + A("プリンタ名：") + "GR Printer\n" + A("文書名    ：") +
                                              "report.prn\n" + A("所有者    ：") + "alice\n");
  EXPECT_EQ(LookupButtonLabel(Label::Hold, r), A("保留"));
  EXPECT_EQ(LookupButtonLabel(Label::DeleteKey, r), "D");
  // A code not in the table reads the first row.
  EXPECT_EQ(LookupButtonLabel(0x999, r, "host1"), A("管理端末  ：") + "host1\n");
}

TEST_F(MessageText, LabelsFromTheFileAndThePrinterVariant) {
  Install();
  WriteIni("[12]\r\n12=PRN:\r\n[21]\r\n21=COMMENT:\r\n[22]\r\n22=PLACE:\r\n[1]\r\n1=Go on\r\nSC=G\r\n");
  const struct {
    std::uint8_t variant;
    std::string label;
  } cases[] = {{0, "PRN:"}, {1, "COMMENT:"}, {2, "PLACE:"}, {3, "PRN:"}};
  // Variants 0, 1 and 2 read sections 12, 21 and 22; variant 3 has no section of its own and falls
  // back to 12.
  for (const auto& c : cases) {
    rec_->SetByte(Ofs::Detail + 96, c.variant);
    SenderRecord r(*rec_);
    EXPECT_EQ(LookupButtonLabel(Label::Printer, r), c.label + "GR Printer\n") << int(c.variant);
  }
  SenderRecord r(*rec_);
  EXPECT_EQ(LookupButtonLabel(Label::Continue, r), "Go on");
  EXPECT_EQ(LookupButtonLabel(Label::ContinueKey, r), "G");
}

TEST_F(MessageText, PassesAndTextForm) {
  // The real printer name takes precedence over PrinterName, and an empty document name becomes
  // the untitled text. Labels stay empty, as Install is not called.
  rec_->SetText(Ofs::RealPrinterName, Width::RealPrinterName, u"Real GR");
  rec_->Clear(Ofs::DocumentName, Width::DocumentName);
  const std::string untitled = A("無題");
  const struct {
    const char* name;
    DWORD errKind, number, textForm;
    int pass;
    std::string expected;
  } cases[] = {
      {"reply", 3000, 3000, 0, 1, "Paper out.\nReal GR\n" + untitled + "\nalice\n"},
      {"notice with the host first", 3000, 3000, 0, 2, "Paper out.\nhost1\nReal GR\n" + untitled + "\n"},
      {"notice below 200 has no host", 100, 100, 0, 2, "Paper out.\nReal GR\n" + untitled + "\n"},
      {"notice after a reply: second text", 3000, 300, 0, 4, "Printing again.\nReal GR\n" + untitled + "\n"},
      {"pass 3", 400, 400, 0, 3, "Paper out.\nReal GR\n" + untitled + "\nalice\n"},
      {"text form: printer first, then the number", 3000, 3000, 1, 1,
       "Real GR\n3000Paper out." + untitled + "\nalice\n"},
      {"text form, second text with the class", 3000, 300, 1, 2, "Real GR\n300Printing again.host1\n" + untitled + "\n"},
  };
  // Passes 1 and 3 end with the user, 2 and 4 leave the user out. Text form 1 puts the printer
  // first and joins number and message without a newline, as in "3000Paper out.".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->SetWord(Ofs::ErrKind, c.errKind);
    rec_->SetWord(Ofs::Detail + 676, c.textForm);
    SenderRecord r(*rec_);
    EXPECT_EQ(BuildMessageText(r, c.number, c.pass, "host1"), c.expected);
  }
}

TEST_F(MessageText, TextIsCutToTheMessageSize) {
  SetMsg(Ofs::MsgText, std::string(2047, 'x'));
  SenderRecord r(*rec_);
  const std::string text = BuildMessageText(r, 3000, 1);
  // The message alone fills the limit; the line break, printer, document and user would add 29
  // bytes, 2076 in all, and are cut off.
  EXPECT_EQ(text.size(), 2047u);
}

}  // namespace
