// The font attribute file and its font files: which section a printer gets,
// the limits of the values, the error pairs, and the font read in parts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mon-lib/fontattr/fontattr.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace fa = ktr::mon::fontattr;
namespace fs = std::filesystem;

namespace {

// The install folder that SetUp enters in the registry. It is a Windows path: the registry and the
// attribute files hold it as written, while the tests' own file access goes through
// MapWindowsPath.
constexpr char kInstall[] = "C:\\KTRTEST";
constexpr char kFonts[] = "C:\\KTRTEST\\FONTS";

class FontAttr : public ::testing::Test {
 protected:
  // TtfAttrOpen finds the default attribute file through the install key's Directory value, so
  // that value has to exist before a test calls Open.
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ktr::kInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The size counts the closing zero, as REG_SZ data needs: 10 characters and the zero make 11
    // bytes.
    ASSERT_EQ(RegSetValueExA(key, ktr::kInstallDirectoryValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(kInstall),
                             sizeof kInstall),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Makes the install folder too, as the parent of FONTS; WriteAttrFile creates no folder and
    // relies on it.
    fs::create_directories(ktr::MapWindowsPath(std::string(kFonts)));
  }
  void WriteAttrFile(const std::string& text) {
    // Binary mode keeps each line end a single byte on Windows too. The stream is a temporary that
    // closes at the end of the statement, so the text is complete before the next call reads it.
    std::ofstream(ktr::MapWindowsPath(std::string(kInstall) + "\\zt4ktfat.inf"), std::ios::binary) << text;
  }
  void WriteFont(const std::string& name, std::size_t bytes) {
    std::string data(bytes, '\0');
    // Byte 0 is 3, byte 1 is 10, and the run repeats after 256 bytes. Neighbouring bytes differ,
    // so a lost or doubled byte shows when the parts are compared with the same formula.
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(ktr::MapWindowsPath(std::string(kFonts) + "\\" + name), std::ios::binary) << data;
  }
  // AttrFilePath stays empty, which selects the default path. The pair is copied after success as
  // well as failure, so a case can also check that a good load leaves 0-0.
  bool Open(const std::u16string& printer, std::unique_ptr<fa::FontTable>& table, fa::ErrorPair* error = nullptr) {
    fa::OpenRequest r;
    r.PrinterName = printer;
    const bool ok = fa::TtfAttrOpen(r, table);
    if (error) *error = r.Error;
    return ok;
  }
};

TEST_F(FontAttr, TheSectionIsThePrinterNameExactlyElseTheAnySection) {
  WriteAttrFile(
      "[*.*]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nTTFNAMEG=any.ttf\n"
      "[GR Printer]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nCONDITION=1\nTTFNAMEM=mincho.ttf\nTTFAREA=a\n"
      "TTFNAMEG=gothic.TTE\n");
  std::unique_ptr<fa::FontTable> t;
  ASSERT_TRUE(Open(u"GR Printer", t));
  EXPECT_EQ(t->Section, "GR Printer");
  EXPECT_EQ(t->Condition, 1u);
  ASSERT_EQ(t->Count, 2u);
  EXPECT_EQ(t->Entries[0].Class, fa::kClassMincho);
  EXPECT_EQ(t->Entries[0].Name(), "mincho.ttf");
  // The lower-case "a" of TTFAREA is enough to select kAreaA.
  EXPECT_EQ(t->Entries[0].Area, fa::kAreaA);
  EXPECT_EQ(t->Entries[1].Class, fa::kClassGothic);
  EXPECT_EQ(t->Entries[1].Area, fa::kAreaA) << "TTFAREA is read in the section after each name";
  EXPECT_EQ(t->PathOf(t->Entries[1]), "C:\\KTRTEST\\FONTS\\gothic.TTE");
  fa::TtfAttrClose(t);

  // Another case of the name is another printer: the "*.*" section serves it.
  ASSERT_TRUE(Open(u"gr printer", t));
  EXPECT_EQ(t->Section, "*.*");
  ASSERT_EQ(t->Count, 1u);
  // A lone Gothic font takes entry 0: the index does not tell the class, only the entry's class
  // word does.
  EXPECT_EQ(t->Entries[0].Class, fa::kClassGothic);
  EXPECT_EQ(t->Entries[0].Area, fa::kAreaJ);
  EXPECT_EQ(t->Condition, 0u);
}

TEST_F(FontAttr, ErrorPairsOfTheAttributeFile) {
  struct Case {
    const char* name;
    const char* file;  // null: no attribute file
    std::u16string printer;
    bool ok;
    fa::ErrorPair error;
    const char* badKey;
  };
  const std::string sixteen(16, 'm');
  // 12 letters and the 4 characters of ".ttf" make 16, just kFontNameMaxChars; the 13 letters of
  // the next text make 17 and fail. The extension counts toward the limit.
  const std::string m16 = "[P]\nTTFNAMEM=" + sixteen.substr(0, 12) + ".ttf\n";
  const std::string m17 = "[P]\nTTFNAMEM=" + sixteen.substr(0, 13) + ".ttf\n";
  const std::string folder241 = "[P]\nTTFFOLDER=" + std::string(241, 'f') + "\nTTFNAMEM=a.ttf\n";
  const std::string folder240 = "[P]\nTTFFOLDER=" + std::string(240, 'f') + "\nTTFNAMEM=a.ttf\n";
  const Case cases[] = {
      {"no file at the default path", nullptr, u"P", false, {0, 0}, ""},
      {"no section and no *.*", "[Q]\nTTFNAMEM=a.ttf\n", u"P", false, {0, 0}, ""},
      {"no font named", "[P]\nTTFFOLDER=C:\\F\n", u"P", false, {0, 0}, ""},
      {"no printer name", "[P]\nTTFNAMEM=a.ttf\n", u"", false, {1, 4}, ""},
      {"16 characters", m16.c_str(), u"P", true, {0, 0}, ""},
      {"17 characters", m17.c_str(), u"P", false, {4, 0}, "TTFNAMEM"},
      {"folder of 240", folder240.c_str(), u"P", true, {0, 0}, ""},
      {"folder of 241", folder241.c_str(), u"P", false, {4, 0}, "TTFFOLDER"},
      {"gothic too long", "[P]\nTTFNAMEG=gggggggggggggg.ttf\n", u"P", false, {4, 0}, "TTFNAMEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Takes away the file of the case before, or the case without a file would read it. The
    // error_code form does not throw.
    fs::remove(ktr::MapWindowsPath(std::string(kInstall) + "\\zt4ktfat.inf"), ec);
    if (c.file) WriteAttrFile(c.file);
    std::unique_ptr<fa::FontTable> t;
    // Start values that no case expects, so the comparison rests on the pair Open copies out.
    fa::ErrorPair e{-1, 99};
    EXPECT_EQ(Open(c.printer, t, &e), c.ok);
    EXPECT_EQ(e.Kind, c.error.Kind);
    EXPECT_EQ(e.Code, c.error.Code);
    // A value that is too long fails the load but still hands back a table, through which the
    // caller learns the section and the key at fault.
    if (c.error.Kind == fa::kValueTooLong) {
      ASSERT_TRUE(t) << "the table names the section and the key";
      EXPECT_EQ(t->BadKey, c.badKey);
      EXPECT_EQ(t->Section, "P");
    }
    fa::TtfAttrClose(t);
  }
}

TEST_F(FontAttr, AGivenAttributeFileThatIsMissingIsTheCallersFault) {
  // Built by hand because Open leaves AttrFilePath empty. The same missing file at the default
  // path gives 0-0; named by the caller, it gives 1 with Windows error 2, file not found.
  fa::OpenRequest r;
  r.PrinterName = u"P";
  r.AttrFilePath = u"C:\\KTRTEST\\none.inf";
  std::unique_ptr<fa::FontTable> t;
  EXPECT_FALSE(fa::TtfAttrOpen(r, t));
  EXPECT_EQ(r.Error.Kind, 1);
  EXPECT_EQ(r.Error.Code, 2u);
  EXPECT_EQ(fa::FormatPair(r.Error), "1-2");
}

TEST_F(FontAttr, TheFontIsReadInPartsToItsEnd) {
  WriteAttrFile("[P]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nTTFNAMEM=m.ttf\nTTFNAMEG=g.ttf\n");
  WriteFont("m.ttf", 10000);
  WriteFont("g.ttf", 100);
  std::unique_ptr<fa::FontTable> t;
  ASSERT_TRUE(Open(u"P", t));
  EXPECT_EQ(t->Entries[0].CheckError, 0u);
  EXPECT_EQ(t->Entries[0].CheckedSize, 10000u);

  std::string got;
  std::vector<std::byte> buf(4096);
  // Counts the reads and bounds the loop at 10, so a read that never reports the end fails the
  // test instead of hanging it.
  int parts = 0;
  fa::ReadRequest r;
  r.Class = fa::kClassMincho;
  do {
    // The size of the span is the number of bytes asked for, here 4096 at each call.
    r.Destination = buf;
    ASSERT_TRUE(fa::TtfAttrRead(t.get(), r)) << fa::FormatPair(r.Error);
    // Only ReadNow bytes are valid: the last part fills 1808 of the 4096, and the rest of the
    // buffer is left from the part before.
    got.append(reinterpret_cast<const char*>(buf.data()), r.ReadNow);
    ++parts;
  } while (!r.EndOfFile && parts < 10);
  // 4096 + 4096 + 1808 = 10000, so the third read reaches the end.
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(r.FileSize, 10000u);
  EXPECT_EQ(r.ReadSoFar, 10000u);
  ASSERT_EQ(got.size(), 10000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<char>(i * 7 + 3)) << i;
  EXPECT_FALSE(t->Entries[0].File.IsOpen()) << "closed after the last part";
  fa::TtfAttrClose(t);
}

TEST_F(FontAttr, ErrorPairsOfTheFontFiles) {
  WriteAttrFile(
      "[missing]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nTTFNAMEM=none.ttf\n"
      "[badname]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nTTFNAMEM=font.otf\n"
      "[empty]\nTTFFOLDER=C:\\KTRTEST\\FONTS\nTTFNAMEG=empty.tte\n");
  // The file exists and has content, so the 6-1 of its case comes from the extension alone and not
  // from a missing or empty file.
  WriteFont("font.otf", 50);
  WriteFont("empty.tte", 0);
  struct Case {
    std::u16string printer;
    DWORD fontClass;
    fa::ErrorPair error;
  };
  // Each section names one font, and its fault shows only at the read. The last case asks the
  // Gothic-only section for Mincho, so the class lookup fails before the empty file matters.
  const Case cases[] = {
      {u"missing", fa::kClassMincho, {5, 2}},
      {u"badname", fa::kClassMincho, {6, 1}},
      {u"empty", fa::kClassGothic, {6, 0}},
      {u"empty", fa::kClassMincho, {1, 11}},  // a class the table does not hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.printer.begin(), c.printer.end()));
    std::unique_ptr<fa::FontTable> t;
    ASSERT_TRUE(Open(c.printer, t)) << "the check of the font file does not fail the table";
    std::vector<std::byte> buf(64);
    fa::ReadRequest r;
    r.Class = c.fontClass;
    r.Destination = buf;
    EXPECT_FALSE(fa::TtfAttrRead(t.get(), r));
    EXPECT_EQ(r.Error.Kind, c.error.Kind);
    EXPECT_EQ(r.Error.Code, c.error.Code);
    fa::TtfAttrClose(t);
  }
  std::unique_ptr<fa::FontTable> t;
  ASSERT_TRUE(Open(u"missing", t));
  EXPECT_EQ(t->Entries[0].CheckError, 2u) << "the load keeps what the check found";
}

}  // namespace
