// The web alarm pages: the port value in the script and page forms, the
// version between its markers, files that are up to date left unwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/last_error.h"
#include "Mon-srv/Zt4kmmng/svc_alarm.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4k {
namespace {

namespace fs = std::filesystem;

// Checks the code that keeps the web alarm pages in step with the service's port and the installed
// version, working on small page files written under one folder. The first test looks at the
// search functions alone, the next two at the rewriting of a single file, and the last at the
// whole update with its registry lookups. Settings go into the registry and texts onto the disk
// first, then the function under test runs, and the file is read back and compared whole, so a
// change outside the replaced value also fails.
constexpr const char* kFolder = "C:\\KTR\\Web";

// Creates the missing folders and replaces what the file held. Binary mode keeps each newline a
// single byte, so the later comparisons are exact.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The stored size counts the terminating null, as REG_SZ data should: "V05L20" is written as 7
// bytes.
void SetText(const char* keyName, const char* name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);
}

// The functions under test are given the Windows path, while the test reaches the same file on
// disk through the mapped one.
fs::path Mapped(const std::string& windows) { return ktr::MapWindowsPath(windows); }

// The expected number is the offset of the opening quote, not of the first digit: in the first
// case SERVERPORT starts at 4 and ends at 13, the equals sign is at 15 and the quote at 17. A page
// value may be empty, as the quote at 29 shows. Both searches run on every text, so a form must
// not be taken for the other.
TEST(AlarmPages, ThePortValueIsFoundInTheScriptAndThePageForms) {
  const struct {
    const char* text;
    std::optional<std::size_t> script, page;
  } cases[] = {
      {"var SERVERPORT = \"9929\";", 17, std::nullopt},
      {"var SERVERPORT = 9929; x = \"1\";", std::nullopt, std::nullopt},  // the quote after the ';'
      {"SERVERPORT = \"99a\";", std::nullopt, std::nullopt},              // not digits only
      {"<param name=serverPort VALUE=\"\">", std::nullopt, 29},
      {"<param name=serverPort>VALUE=\"1\"", std::nullopt, std::nullopt},  // the quote after the '>'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindScriptPort(c.text), c.script);
    EXPECT_EQ(FindPagePort(c.text), c.page);
  }
}

TEST(AlarmPages, APortThatIsUpToDateLeavesTheFileAloneAnotherIsWrittenBetweenTheQuotes) {
  const std::string file = std::string(kFolder) + "\\alarmer\\default.js";
  const std::string script = "// alarm\nvar SERVERPORT = \"9929\"; // port\n";
  WriteText(Mapped(file), script);
  // The time stamp is taken before the call because equal content alone would not show whether the
  // file had been written again with the same text.
  const auto before = fs::last_write_time(Mapped(file));
  EXPECT_EQ(RewriteAlarmPort(file, 9929), 0u);
  EXPECT_EQ(fs::last_write_time(Mapped(file)), before) << "not written";
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(file)), script);
  EXPECT_EQ(RewriteAlarmPort(file, 10000), 0u);
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(file)), "// alarm\nvar SERVERPORT = \"10000\"; // port\n")
      << "one byte longer";

  const std::string page = std::string(kFolder) + "\\alarmer\\default.htm";
  WriteText(Mapped(page), "<applet><param name=\"serverPort\" VALUE=\"\"></applet>");
  EXPECT_EQ(RewriteAlarmPort(page, 9930), 0u);
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(page)), "<applet><param name=\"serverPort\" VALUE=\"9930\"></applet>");

  const std::string none = std::string(kFolder) + "\\alarmer\\none.htm";
  WriteText(Mapped(none), "<html>no port here</html>");
  // A page without a port place is an error for the port, whereas a page without version markers
  // counts as success in the next test.
  EXPECT_EQ(RewriteAlarmPort(none, 9929), kErrorNotFound);
}

TEST(AlarmPages, TheVersionBetweenItsMarkersFollowsTheInstalledLevel) {
  SetText("SOFTWARE\\Halvern\\Install\\Quillstream/NX", "VersionLevel", "V05L20");
  const std::string file = std::string(kFolder) + "\\alarmer\\default2.htm";
  WriteText(Mapped(file), "<p><!-- Version -->V05L10<!-- Version --></p>");
  EXPECT_EQ(RewriteAlarmVersion(file), 0u);
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(file)), "<p><!-- Version -->V05L20<!-- Version --></p>");
  WriteText(Mapped(file), "<p>V05L10, no markers</p>");
  EXPECT_EQ(RewriteAlarmVersion(file), 0u);
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(file)), "<p>V05L10, no markers</p>");
}

// The steps build on each other and must stay in this order: no key, a key without ComponentPath,
// a path without pages, then all three pages. Each call fails for the one thing the next step
// adds.
TEST(AlarmPages, AllThreeFilesAreRewrittenAndAMissingFolderFails) {
  DWORD error = 99;
  EXPECT_FALSE(UpdateAlarmPages(9929, error)) << "no component key";
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kComponentKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Reset to a value no step expects, so that the code left by the call before cannot pass for
  // this one's.
  error = 99;
  EXPECT_FALSE(UpdateAlarmPages(9929, error)) << "no ComponentPath: no pages to bring up to date";
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetText(kComponentKey, "ComponentPath", kFolder);
  SetText("SOFTWARE\\Halvern\\Install\\Quillstream/NX", "VersionLevel", "V05L20");
  EXPECT_FALSE(UpdateAlarmPages(9929, error));
  // Either code is accepted, since the folder is missing as well as the files in it.
  EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
  const std::string base = std::string(kFolder) + "\\alarmer\\";
  // The script carries both a port and a version, and both must change. The two pages have no
  // version markers, which must not make the update fail.
  WriteText(Mapped(base + "default.js"), "SERVERPORT=\"1\";<!-- Version -->x<!-- Version -->");
  WriteText(Mapped(base + "default.htm"), "<p name=serverPort VALUE=\"2\">");
  WriteText(Mapped(base + "default2.htm"), "<p name=serverPort VALUE=\"3\">");
  ASSERT_TRUE(UpdateAlarmPages(9929, error)) << error;
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(base + "default.js")), "SERVERPORT=\"9929\";<!-- Version -->V05L20<!-- Version -->");
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(base + "default.htm")), "<p name=serverPort VALUE=\"9929\">");
  EXPECT_EQ(ktr::testing::ReadFile(Mapped(base + "default2.htm")), "<p name=serverPort VALUE=\"9929\">");
}

}  // namespace
}  // namespace zt4k
