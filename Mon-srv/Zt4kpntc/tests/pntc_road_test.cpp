// The notification library on the real road: the message service program,
// the sender ktrsndwa started on a record filled as a port monitor fills it
// (a message of QS linkage for this computer), and the test application
// ktrpntcapp, which registers its panel as a message client does, connects
// where the service's notice tells it, receives the printer's message and
// answers it. The sender writes the answer into the record as the reply
// word the monitor acts on. Then a query session lists and reads the
// message the service stored.
#include "Mon-srv/Zt4kpntc/tests/service_road.h"

#include <cstring>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "platform/base/codepage.h"
#include "platform/testing/child_program.h"

namespace ktr::ntctest {
namespace {

namespace Ofs = sndmsg::Ofs;

const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }
std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

using PntcRoad = ServiceRoad;

TEST_F(PntcRoad, TheApplicationReceivesThePrintersMessageAndItsAnswerBecomesTheReplyWord) {
  const struct {
    const char* answer;
    DWORD reply;
    DWORD restartPage;
  } cases[] = {{"continue", 10000, 5}, {"delete", 10001, 0}, {"hold", 10003, 0}, {"restart:7", 10005, 7}};
  int n = 0;
  for (const auto& c : cases) {
    // A plain continue resumes after the page the printer stopped at (StpPage 4).
    SCOPED_TRACE(c.answer);
    testing::Child app(testing::TestProgramDir() / "ktrpntcapp", {"--panel", "--answer", c.answer});
    ASSERT_TRUE(app.WaitForError("READY"));
    const std::string tid = std::to_string(71000 + ++n);
    RecordSpec spec;
    spec.qsLinkage = true;
    spec.destination = AnsiToWide(LocalHostName());
    SharedRecord record(tid, spec);
    Process sender = StartSender(tid);
    ASSERT_TRUE(sender.Valid());
    const auto out = app.Wait();
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("OPEN result=0 "), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("NOTICE event=1 number=3000 notice=0 printer=GR Printer text="), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("Paper out"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("ANSWER result=0 "), std::string::npos) << out.out;
    ASSERT_EQ(sender.Wait(kRoadBound), WAIT_OBJECT_0);
    EXPECT_EQ(sender.ExitCode(), 0u);
    EXPECT_EQ(record.Rec().Word(Ofs::Reply), c.reply);
    EXPECT_EQ(record.Rec().Word(Ofs::RestartPage), c.restartPage);
  }

  // The service keeps the answered messages: a query session lists them
  // newest first, reads one in detail and lists the hosts that sent them.
  KLORPNTC_HANDLE q = nullptr;
  uint32_t d = 0;
  const std::u16string host = u"127.0.0.1";
  ASSERT_EQ(KlorPntcOpenW(&q, KLORPNTC_QUERY_SESSION, 0, W(host), nullptr, nullptr, nullptr, nullptr, port_, 0,
                          nullptr, 0, &d),
            0)
      << std::hex << d;
  KLORPNTC_REQUEST r{};
  r.Kind = 20;
  r.First = 1;
  KLORPNTC_LIST* list = nullptr;
  ASSERT_EQ(KlorPntcGetListInfoW(q, &r, &list, &d), 0) << std::hex << d;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Count, 4u);
  const KLORPNTC_LIST_ENTRY& newest = list->Entries[0];
  EXPECT_EQ(newest.MsgNumber, 3000);
  EXPECT_EQ(newest.ReplyCode, 1) << "the restart was answered with continue";
  EXPECT_EQ(newest.AnswerPage, 7u);
  EXPECT_EQ(list->Entries[1].ReplyCode, 4) << "hold";
  EXPECT_EQ(Str(newest.Name).size(), 20u);
  EXPECT_EQ(Str(newest.Name).substr(0, 10), u"GR Printer") << "a query session's name column is the printer";
  EXPECT_NE(Str(newest.Text).find(u"Paper out"), std::u16string::npos);

  KLORPNTC_DETAIL_REQUEST dr{};
  std::memcpy(dr.MessageId, newest.MessageId, 16);
  KLORPNTC_DETAIL* detail = nullptr;
  ASSERT_EQ(KlorPntcGetDetailInfoW(q, &dr, &detail, &d), 0) << std::hex << d;
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(std::memcmp(detail->MessageId, newest.MessageId, 16), 0);
  EXPECT_EQ(Str(detail->Product), u"Quillstream/NX");
  EXPECT_NE(Str(detail->Text).find(u"Paper out"), std::u16string::npos);
  EXPECT_FALSE(Str(detail->Requester).empty()) << "the sending host";

  KLORPNTC_REQUEST_LIST* hosts = nullptr;
  ASSERT_EQ(KlorPntcGetReqListInfoW(q, &hosts, &d), 0) << std::hex << d;
  ASSERT_NE(hosts, nullptr);
  ASSERT_EQ(hosts->Count, 1u);
  EXPECT_EQ(Str(hosts->Entries[0].Name), Str(detail->Requester));
  EXPECT_EQ(KlorPntcFreeInfo(list, &d), 0);
  EXPECT_EQ(KlorPntcFreeInfo(detail, &d), 0);
  EXPECT_EQ(KlorPntcFreeInfo(hosts, &d), 0);
  EXPECT_EQ(KlorPntcClose(q, KLORPNTC_QUERY_SESSION, &d), 0);
}

}  // namespace
}  // namespace ktr::ntctest
