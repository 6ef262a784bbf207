// Error boxes, the error log line, worker errors and the fatal exit code.
#include "Mon-srv/Zt4kpmsg/pmsg_errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"
#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/base/paths.h"
#include "platform/base/codepage.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"
#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"

namespace zt4kpmsg {
namespace {

// The number alone picks the icon here: 10 gives information, 1000 a warning and 2005 an error.
TEST(ErrorBoxes, IconByNumberAndDetailFromNumberAThousandOn) {
  const ErrorReport note{10, where::kStartup, 3, 0, 0, {}};
  EXPECT_EQ(ComposeBox(note).icon, BoxIcon::Information);
  EXPECT_EQ(ComposeBox(note).text, u"QSメッセージ通知パネルがすでに起動されています。");
  // The detail is three groups of eight hex digits. The step 2 ends the first group, 10054 is
  // 0x2746 in the second, and the result -1 becomes ffffffff in the third.
  const ErrorReport warn{1000, where::kNoticeWorker, 2, 10054, -1, {}};
  EXPECT_EQ(ComposeBox(warn).icon, BoxIcon::Warning);
  EXPECT_EQ(ComposeBox(warn).detail, u"詳細：02040002 - 00002746 - ffffffff");
  EXPECT_TRUE(ComposeBox(warn).text.ends_with(u"\n詳細：02040002 - 00002746 - ffffffff"));
  const ErrorReport fatal{2005, 0, 0, 0, 0, {}};
  EXPECT_EQ(ComposeBox(fatal).icon, BoxIcon::Error);
  EXPECT_EQ(ComposeBox(fatal).text, u"対処不可能な異常を検出しました。\n") << "no detail when the place is 0";
}

TEST(ErrorBoxes, WorkerResultsChooseTheirMessages) {
  // Numbers 1001 and 1002 come without a detail although they are above a thousand, so the
  // worker's result decides this too. A result of -10 becomes the note 20, below the detail range.
  const struct {
    int result;
    DWORD number;
    bool detail;
  } cases[] = {{-10, 20, false}, {-9, 1002, false}, {-3, 1001, false}, {-1, 1000, true}, {-8, 1010, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const ErrorReport r = WorkerErrorReport(c.result, 0x08020000, where::kListWorker, 4, u"srvA");
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(ComposeBox(r).detail.empty(), !c.detail);
    // For -9 the text must end with the name of the server passed in.
    if (c.result == -9) {
      EXPECT_TRUE(ComposeBox(r).text.ends_with(u"QSメッセージ管理サーバ：srvA\n"));
    }
  }
}

TEST(ErrorLog, LineFormatAndFirstFatalOnly) {
  // The time is set by hand so that the whole line can be compared. The weekday is a field of its
  // own, where 0 means Sunday, and the 7 milliseconds must be padded to 007.
  SYSTEMTIME t{};
  t.wYear = 2025;
  t.wMonth = 1;
  t.wDayOfWeek = 0;
  t.wDay = 5;
  t.wHour = 9;
  t.wMinute = 4;
  t.wSecond = 3;
  t.wMilliseconds = 7;
  const ErrorReport r{1000, where::kNoticeWorker, 2, 10054, -1, {}};
  // The message stands in quotes on a single line, the detail follows without quotes, and the line
  // ends in CR LF.
  EXPECT_EQ(ErrorLogLine(r, t),
            u"Sun Jan 05 2025 09:04:03:007,1000,\"QSメッセージ管理サーバとの接続が切断されました。 "
            u"QSメッセージ管理サーバの状態および接続環境を確認してください。\",詳細：02040002 - 00002746 - ffffffff\r\n");

  // Two threads report fatal errors at once: one is recorded, the panel is told once.
  ErrorState state;
  // The poster may run on whichever thread reports, so the count is atomic.
  std::atomic<int> told{0};
  state.SetPanelPoster([&](DWORD code, const ErrorReport*) {
    if (code == 200) ++told;
    return true;
  });
  std::vector<std::thread> threads;
  // Each thread has its own result, from -100 to -107. Which one wins is not fixed, so the check
  // below only asks for a value of -100 or less, which an unset 0 would not meet.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { state.PostFatalError(ErrorReport{2000, where::kNoticeWorker, 1, 0, -100 - i, {}}); });
  // All threads must have ended before the count and the first fatal error are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(told.load(), 1);
  ASSERT_TRUE(state.FirstFatal());
  EXPECT_LE(state.FirstFatal()->result, -100);
}

TEST(ErrorLog, FatalExitCodeNeverReadsAsAnotherOutcome) {
  // Results 0, 1, 3 and 0x100 are replaced by -3, or by -4 for number 2001, because their low byte
  // is 3 or less. The others pass unchanged.
  const struct {
    DWORD number;
    int result;
    int exit;
  } cases[] = {{2000, 0, -3}, {2000, 1, -3}, {2000, 3, -3}, {2000, 0x100, -3}, {2001, 0, -4}, {2000, -1, -1},
               {2000, -8, -8}, {2000, 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const int code = FatalExitCode(ErrorReport{c.number, 0, 0, 0, c.result, {}});
    EXPECT_EQ(code, c.exit);
    // An exit status may be cut to 8 bits: 0x100 would then read as 0, while -3 reads as 253.
    const int low = code & 0xFF;
    EXPECT_TRUE(low > 3) << "an 8-bit exit status of " << low;
  }
}

TEST(ErrorLog, SettingsFallBackToTheDefaultValueAndTheLogIsWritten) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kClientKey), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Only the name with the "Default " prefix is written, so the trace mode of 1 read below comes
  // from the fallback.
  const DWORD one = 1;
  RegSetValueExW(key, reinterpret_cast<LPCWSTR>(u"Default TrcLogMode"), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(key);
  LogSetting trace, error;
  DWORD e = 0;
  ASSERT_TRUE(GetClientLogSetting(ClientLog::Trace, trace, e));
  EXPECT_EQ(trace.mode, 1u);
  EXPECT_EQ(trace.size, 1024u);
  EXPECT_TRUE(trace.path.ends_with(u"\\Halvern\\Quillstream\\log\\Zt4kptrc.log"));
  ASSERT_TRUE(GetClientLogSetting(ClientLog::Error, error, e));
  EXPECT_EQ(error.mode, 1u);
  // 3 is not a known log, and the call fails with 87, ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(GetClientLogSetting(static_cast<ClientLog>(3), error, e));
  EXPECT_EQ(e, 87u);

  ErrorState state;
  // The log setting must be in place before the errors are shown, as the file at its path is read
  // back afterwards.
  state.SetErrorLog(error);
  state.ShowClientError(nullptr, ErrorReport{1010, where::kListWorker, 4, 5, -8, {}});
  state.ShowClientError(nullptr, ErrorReport{10, 0, 0, 0, 0, {}});
  const std::u16string log = testutil::ReadLog(error.path);
  EXPECT_TRUE(testutil::Has(log, u",1010,\"通信処理中に異常を検出しました。\",詳細：04080004 - 00000005 - fffffff8"));
  EXPECT_FALSE(testutil::Has(log, u",0010,")) << "notes are not logged";
}

}  // namespace
}  // namespace zt4kpmsg
