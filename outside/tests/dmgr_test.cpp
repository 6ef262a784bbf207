// The document manager's stand-ins as the monitor reaches them: loaded by
// their Windows paths from the system folder, every call recorded with what
// it was handed, the answers taken from the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/common/standin.h"
#include "outside/dmgr/dmgr.h"
#include "outside/dmgr/install.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/profile/profile.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace ktr::dmgr;

namespace {

// A log that can't be opened gives an empty list, so the tests can read "no call was recorded"
// from an empty result. Lines keep the tabs between their fields.
std::vector<std::string> LogLines(std::string_view library) {
  std::ifstream in(ktr::outside::LogPath(library), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The library's name serves both as the section and to find the file. The value is converted to
// the ANSI code page before it is written. A failed write ends this helper with a fatal failure,
// but the calling test runs on.
void SetSetting(const char* library, const char* key, const std::string& utf8) {
  const std::string file = ktr::outside::SettingsPath(library).string();
  ASSERT_TRUE(WritePrivateProfileStringA(library, key, ktr::Utf8ToAnsi(utf8).c_str(), file.c_str()));
}

// The cast checks nothing: Fn has to match the entry's real signature, and a missing name comes
// back as null, which SetUp asserts against.
template <typename Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// Loads the three libraries anew for each test and holds one reference to each. The entry pointers
// are valid just as long as those references last.
class DocumentManagerStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files have to be in place before the loads below, which look for them by Windows path.
    for (const LibraryPlace& place : kLibraries) {
      std::error_code ec;
      ASSERT_TRUE(PlaceLibrary(ktr::testing::BinDir(), place, ec)) << ec.message();
    }
    rapi_ = LoadLibraryW(u"C:\\Windows\\System32\\WN6HRAPI.DLL");
    trc_ = LoadLibraryW(u"C:\\Windows\\System32\\WN6HTRC.DLL");
    ppoa_ = LoadLibraryW(u"C:\\Windows\\System32\\spool\\prtprocs\\w32x86\\WN6HPPOA.DLL");
    ASSERT_NE(rapi_, nullptr) << GetLastError();
    ASSERT_NE(trc_, nullptr) << GetLastError();
    ASSERT_NE(ppoa_, nullptr) << GetLastError();
    open_ = Entry<PFN_DmgrOpenDB>(rapi_, "DmgrOpenDB");
    close_ = Entry<PFN_DmgrCloseDB>(rapi_, "DmgrCloseDB");
    select_ = Entry<PFN_DmgrSelect>(rapi_, "DmgrSelect");
    update_ = Entry<PFN_DmgrUpdate>(rapi_, "DmgrUpdate");
    enable_ = Entry<PFN_DmgrEnableQuillstream>(ppoa_, "DmgrEnableQuillstream");
    ASSERT_TRUE(open_ && close_ && select_ && update_ && enable_);
    // The two characters take two bytes each in the Japanese code page, so 4 bytes are copied
    // without a terminator; the zeros already in record_ end the text.
    std::memcpy(record_, ktr::Utf8ToAnsi("帳票").c_str(), 4);
  }
  // Runs even when SetUp stopped at a failed assertion, so a handle may still be null here.
  void TearDown() override {
    for (HMODULE m : {rapi_, trc_, ppoa_})
      if (m) FreeLibrary(m);
  }
  // Reads the zero-terminated action text inside the context. The tests call it after a select,
  // which is what brings the record's action into the context.
  std::string ActionInContext() const { return ktr::AnsiToUtf8(context_.data() + kActionOffset); }

  HMODULE rapi_ = nullptr, trc_ = nullptr, ppoa_ = nullptr;
  PFN_DmgrOpenDB open_ = nullptr;
  PFN_DmgrCloseDB close_ = nullptr;
  PFN_DmgrSelect select_ = nullptr;
  PFN_DmgrUpdate update_ = nullptr;
  PFN_DmgrEnableQuillstream enable_ = nullptr;
  std::vector<char> context_ = std::vector<char>(kContextSize, '\0');
  char record_[kOpenRecordSize] = {};
};

TEST_F(DocumentManagerStandIns, AnExceptionInsideAnEntryIsAFailedCallWithItsLastError) {
  SetSetting("WN6HRAPI", "Throw", "1");
  SetSetting("WN6HPPOA", "Throw", "1");
  // The entries have different signatures, so each call is wrapped to fit one table and one loop.
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"DmgrOpenDB", [&] { return open_(context_.data(), 0, record_, 0); }},
      {"DmgrCloseDB", [&] { return close_(context_.data()); }},
      {"DmgrSelect", [&] { return select_(context_.data(), "x"); }},
      {"DmgrUpdate", [&] { return update_(context_.data(), "x"); }},
      {"DmgrEnableQuillstream", [&] { return enable_(u"KTR", 1); }},
  };
  for (const auto& [name, call] : calls) {
    // Cleared before each call, so that the error checked below can't be left over from the entry
    // before it.
    SetLastError(0);
    EXPECT_EQ(call(), 0) << name;
    EXPECT_EQ(GetLastError(), ERROR_UNHANDLED_EXCEPTION) << name;
  }
  EXPECT_TRUE(LogLines("WN6HRAPI").empty()) << "nothing was done";
  EXPECT_TRUE(LogLines("WN6HPPOA").empty());
}

TEST_F(DocumentManagerStandIns, RecordEveryCallWithWhatItWasHanded) {
  const std::string condition = ktr::Utf8ToAnsi("/HV検索キー=\"PRN1\" /スプールNO=17");
  ASSERT_EQ(open_(context_.data(), 0, record_, 0), 1);
  ASSERT_NE(select_(context_.data(), condition.c_str()), 0);
  EXPECT_EQ(ActionInContext(), "");  // nothing was given to this record yet
  ASSERT_NE(update_(context_.data(), ktr::Utf8ToAnsi("/動作=印刷中 /内部ページ=1").c_str()), 0);
  // This update names no action. The select that follows must still find the one given by the
  // first update, so an update may not wipe what it leaves out.
  ASSERT_NE(update_(context_.data(), ktr::Utf8ToAnsi("/内部ページ=2").c_str()), 0);
  ASSERT_NE(select_(context_.data(), condition.c_str()), 0);
  EXPECT_EQ(ActionInContext(), "印刷中");  // the action the start update gave
  ASSERT_NE(close_(context_.data()), 0);
  // A second record in the same context gets the next number.
  ASSERT_EQ(open_(context_.data(), 0, record_, 0), 1);
  ASSERT_NE(close_(context_.data()), 0);

  // The field after the entry's name is the record's number: 1 up to the first close, then 2 for
  // the second open and its close. The last field is the call's result.
  const std::vector<std::string> expected = {
      "DmgrOpenDB\t1\t0\t帳票\t0\t1",
      "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=17\t1",
      "DmgrUpdate\t1\t/動作=印刷中 /内部ページ=1\t1",
      "DmgrUpdate\t1\t/内部ページ=2\t1",
      "DmgrSelect\t1\t/HV検索キー=\"PRN1\" /スプールNO=17\t1",
      "DmgrCloseDB\t1\t1",
      "DmgrOpenDB\t2\t0\t帳票\t0\t1",
      "DmgrCloseDB\t2\t1",
  };
  EXPECT_EQ(LogLines("WN6HRAPI"), expected);
}

TEST_F(DocumentManagerStandIns, AnswerAsTheirSettingsSay) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> settings;
    // The results expected from the four calls, in the order the loop makes them.
    int open, select, update, close;
    DWORD error;  // the last error a failing call leaves
    std::string action;
  };
  const Case cases[] = {
      {"defaults", {}, 1, 1, 1, 1, 0, ""},
      {"open refused", {{"OpenDB", "0"}, {"Error", "5"}}, 0, 1, 1, 1, 5, ""},
      {"open answers 2", {{"OpenDB", "2"}}, 2, 1, 1, 1, 31, ""},
      {"no record selected", {{"Select", "0"}}, 1, 0, 1, 1, 31, ""},
      {"update and close fail", {{"Update", "0"}, {"CloseDB", "0"}, {"Error", "1011"}}, 1, 1, 0, 0, 1011, ""},
      {"the record's action was changed elsewhere", {{"Action", "印刷完"}}, 1, 1, 1, 1, 0, "印刷完"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Settings would otherwise carry over: OpenDB=2 from the third case would break the fourth,
    // which expects open to answer 1.
    fs::remove(ktr::outside::SettingsPath("WN6HRAPI"), ec);
    for (const auto& [key, value] : c.settings) SetSetting("WN6HRAPI", key, value);
    // Clears the action too, so a text found after select was put there in this round.
    std::fill(context_.begin(), context_.end(), '\0');
    SetLastError(0);
    EXPECT_EQ(open_(context_.data(), 0, record_, 0), c.open);
    // For open, any answer but 1 counts as a failure: the case answering 2 expects the error 31
    // although 2 is not zero. The other three entries fail with 0.
    if (c.open != 1) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    // Made even after a refused open, and still expected to answer 1 there: the entries answer
    // from their own settings, not from the result of open.
    EXPECT_EQ(select_(context_.data(), "/x"), c.select);
    if (!c.select) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.select) {
      EXPECT_EQ(ActionInContext(), c.action);
    }
    SetLastError(0);
    EXPECT_EQ(update_(context_.data(), "/y"), c.update);
    if (!c.update) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    SetLastError(0);
    EXPECT_EQ(close_(context_.data()), c.close);
    if (!c.close) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Null arguments are refused, not followed.
  EXPECT_EQ(open_(nullptr, 0, record_, 0), 0);
  // The last case set nothing but Action, so these zeros come from the null arguments and not from
  // a setting.
  EXPECT_EQ(select_(context_.data(), nullptr), 0);
  EXPECT_EQ(update_(nullptr, "/y"), 0);
}

TEST_F(DocumentManagerStandIns, EnableAnswersItsSettingForEachMonitor) {
  struct Case {
    const char* answer;  // null: no setting
    std::u16string monitor;
    DWORD value;
    int result;
  };
  const Case cases[] = {{nullptr, u"KTR Network GRPort", 1, 1},
                        {"0", u"KTR Network GRPort", 1, 0},
                        {"2", u"KTR LAN Option Port", 0, 2}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The file is not cleared between rounds; "2" simply replaces "0". The case without a setting
    // must therefore come first to see the default of 1.
    if (c.answer) SetSetting("WN6HPPOA", "EnableAnswer", c.answer);
    EXPECT_EQ(enable_(c.monitor.c_str(), c.value), c.result);
    // Built up alongside the calls, because the log grows over the whole loop and is compared once
    // at the end.
    expected.push_back("DmgrEnableQuillstream\t" + ktr::WideToUtf8(c.monitor) + "\t" + std::to_string(c.value) +
                       "\t" + std::to_string(c.result));
  }
  EXPECT_EQ(LogLines("WN6HPPOA"), expected);
  EXPECT_TRUE(LogLines("WN6HRAPI").empty());
}

TEST_F(DocumentManagerStandIns, ExportOnlyTheDocumentManagersEntries) {
  EXPECT_EQ(GetProcAddress(trc_, "DmgrOpenDB"), nullptr);
  EXPECT_EQ(GetProcAddress(rapi_, "DmgrEnableQuillstream"), nullptr);
  EXPECT_EQ(GetProcAddress(ppoa_, "DmgrOpenDB"), nullptr);
  EXPECT_EQ(GetProcAddress(rapi_, "LogCall"), nullptr);  // the shared helpers stay inside
  // The event message file is installed with the system's programs.
  EXPECT_TRUE(fs::is_regular_file(ktr::testing::BinDir() / "ktrevmsg.so"));
}

TEST_F(DocumentManagerStandIns, UnloadWithTheirLastReference) {
  const char16_t* names[] = {u"C:\\Windows\\System32\\WN6HRAPI.DLL", u"C:\\Windows\\System32\\WN6HTRC.DLL",
                             u"C:\\Windows\\System32\\spool\\prtprocs\\w32x86\\WN6HPPOA.DLL"};
  // Pointers to the fixture's members, so that clearing a handle after its release also keeps
  // TearDown from freeing it a second time.
  HMODULE* modules[] = {&rapi_, &trc_, &ppoa_};
  for (int i = 0; i < 3; ++i) {
    // GetModuleHandleW adds no reference, so the single FreeLibrary below gives up the one SetUp
    // took, and the name must then no longer be found.
    EXPECT_EQ(GetModuleHandleW(names[i]), *modules[i]);
    EXPECT_TRUE(FreeLibrary(*modules[i]));
    *modules[i] = nullptr;
    EXPECT_EQ(GetModuleHandleW(names[i]), nullptr);
  }
}

}  // namespace
