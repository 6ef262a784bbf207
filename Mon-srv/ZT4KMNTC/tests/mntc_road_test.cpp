// The older notification library on the real road: the message service
// program, the sender ktrsndwa started on a record filled as a port monitor
// fills it for an application message, and the test application
// ktrmntcapp, which opens the older library's session for one printer,
// receives the printer's message and answers it. The sender writes the
// answer into the record as the reply word the monitor acts on; a message
// of another printer is acknowledged by the library and never shown.
#include "Mon-srv/Zt4kpntc/tests/service_road.h"

#include "platform/testing/child_program.h"

namespace ktr::ntctest {
namespace {

namespace Ofs = sndmsg::Ofs;

using MntcRoad = ServiceRoad;

TEST_F(MntcRoad, TheApplicationReceivesThePrintersMessageAndItsAnswerBecomesTheReplyWord) {
  const struct {
    const char* answer;
    DWORD reply;
    DWORD restartPage;
  } cases[] = {
      // Continue on a message with a choice list goes as the choice list's:
      // a restart after the page the printer stopped at (StpPage 4).
      {"continue", 10005, 5},
      {"delete", 10001, 0},
      {"hold", 10003, 0},
      {"restart:9", 10005, 9}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Every other round through the ANSI functions.
    std::vector<std::string> args = {"--port", std::to_string(port_), "--filter", "GR Printer", "--answer", c.answer};
    if (n % 2) args.push_back("--ansi");
    testing::Child app(testing::TestProgramDir() / "ktrmntcapp", args);
    ASSERT_TRUE(app.WaitForError("READY"));
    const std::string tid = std::to_string(72000 + ++n);
    RecordSpec spec;
    spec.application = true;
    SharedRecord record(tid, spec);
    Process sender = StartSender(tid);
    ASSERT_TRUE(sender.Valid());
    const auto out = app.Wait();
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("MESSAGE number=3000 notice=0 printer=GR Printer text="), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Paper out"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("ANSWER result=0 "), std::string::npos) << out.out;
    ASSERT_EQ(sender.Wait(kRoadBound), WAIT_OBJECT_0);
    EXPECT_EQ(sender.ExitCode(), 0u);
    EXPECT_EQ(record.Rec().Word(Ofs::Reply), c.reply);
    EXPECT_EQ(record.Rec().Word(Ofs::RestartPage), c.restartPage);
  }
}

TEST_F(MntcRoad, AnotherPrintersMessageIsAcknowledgedByTheLibraryAndNeverShown) {
  testing::Child app(testing::TestProgramDir() / "ktrmntcapp",
                     {"--port", std::to_string(port_), "--filter", "J Printer", "--answer", "delete"});
  ASSERT_TRUE(app.WaitForError("READY"));
  RecordSpec other;
  other.application = true;
  other.printer = u"GR Printer";
  SharedRecord first("73001", other);
  Process sender = StartSender("73001");
  ASSERT_TRUE(sender.Valid());
  ASSERT_EQ(sender.Wait(kRoadBound), WAIT_OBJECT_0);
  EXPECT_EQ(first.Rec().Word(Ofs::Reply), 10008u) << "no answer came for it";

  RecordSpec own = other;
  own.printer = u"J Printer";
  SharedRecord second("73002", own);
  Process sender2 = StartSender("73002");
  ASSERT_TRUE(sender2.Valid());
  const auto out = app.Wait();
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
  EXPECT_EQ(out.out.find("printer=GR Printer"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("printer=J Printer"), std::string::npos) << out.out;
  ASSERT_EQ(sender2.Wait(kRoadBound), WAIT_OBJECT_0);
  EXPECT_EQ(second.Rec().Word(Ofs::Reply), 10001u);
}

}  // namespace
}  // namespace ktr::ntctest
