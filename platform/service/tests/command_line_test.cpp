/*
 * Checks command line quoting and splitting both as a round trip and against fixed lines with
 * known results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service/service.h"

using ktr::service::BuildCommandLine;
using ktr::service::QuoteArgument;
using ktr::service::SplitCommandLine;

TEST(CommandLine, QuotedArgumentsComeBackWhole) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/ktr/bin/Zt4kmmng"},
      {"/path with blanks/prog", "a", "b c", ""},
      {"prog", "say \"hi\"", "trailing\\", "mid\\dle", "\\\\\"", "tab\there"},
      {"C:\\KTR\\Zt4kmmng.exe", "--display", "x"},
  };
  // Compares the lists, not the text of the line, so the quoting may change as long as the split
  // restores each argument.
  for (const auto& args : cases) {
    const std::string line = BuildCommandLine(args);
    EXPECT_EQ(SplitCommandLine(line), args) << line;
  }
}

// In the second case three backslashes and a quote give one backslash and a literal quote, while
// "c d"e joins into one argument.
TEST(CommandLine, SplitFollowsWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {R"("C:\Program Files\KTR\svc.exe" -x)", {R"(C:\Program Files\KTR\svc.exe)", "-x"}},
      {R"(C:\KTR\svc.exe a\\\"b "c d"e)", {R"(C:\KTR\svc.exe)", R"(a\"b)", "c de"}},
      {R"(prog "a""b")", {"prog", R"(a"b)"}},
      {R"(prog a\\b\ c)", {"prog", R"(a\\b\)", "c"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  EXPECT_EQ(QuoteArgument(""), "\"\"");
}
