// The notification API against a fake message service: the argument and
// detail words, the answers to the opening, a pushed message received and
// answered, withdrawals, the packets a service must not send, the query
// blocks, two notice sessions on one thread, and the session's own
// mailslots, which take nothing from another process.
#include "Mon-srv/Zt4kpntc/tests/fake_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "platform/base/byte_order.h"
#include "platform/base/paths.h"
#include "platform/ipc/mailslot.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"

namespace ktr::ntctest {
namespace {

// The pointer is into the caller's string, so it lasts as long as that string; a temporary holds
// until the end of the call it is passed to.
const uint16_t* W(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }
// A null pointer gives an empty string, so a missing text fails a comparison instead of crashing
// the test.
std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

const std::u16string kLoopback = u"127.0.0.1";

// A handle can come with a result other than 0, as for a notice session with a level 4 server, so
// a test looks at both.
struct Opened {
  int result = 0;
  uint32_t detail = 0;
  KLORPNTC_HANDLE handle = nullptr;
};

// Opens a session with the fake service, which takes the opening as told.
// A service closes the connection after refusing an opening; a client that
// refuses the service's answer closes it itself.
Opened Open(FakeService& svc, uint32_t type = KLORPNTC_NOTICE_SESSION, WORD status = 0, WORD option = 0x1005,
            const std::u16string& host = kLoopback, const std::u16string& log = u"", bool refused = false) {
  Opened o;
  // The open call waits for the service's answer, so the service has to play its part on another
  // thread.
  std::thread t([&] {
    if (!svc.Accept() || !svc.TakeOpen(status, option)) return;
    if (status != 0) svc.Drop();
    if (refused && status == 0) {
      svc.ClosedByClient();
      svc.Drop();
    }
  });
  // Client number 7 is what the query tests later find in the status word of a request.
  o.result = KlorPntcOpenW(&o.handle, type, 7, W(host), nullptr, W(u"alice"), nullptr, nullptr, svc.port(), 2,
                           log.empty() ? nullptr : W(log), 0, &o.detail);
  // Joining first means that the caller has the service to itself again when it goes on reading or
  // pushing.
  t.join();
  return o;
}

// The answer record of a button of the message.
KLORPNTC_ANSWER Button(BYTE code, BYTE form = 1) {
  // Starting from zeros leaves the pages, the choice and the parameter flag unset, so a test adds
  // just what it wants to try.
  KLORPNTC_ANSWER a{};
  a.Answered = 1;
  a.Form = form;
  a.Button = code;
  return a;
}

// Holds one fake service and one session on it. A test calls OpenNotice first, or sets h_ itself,
// and TearDown then closes whatever h_ holds. Helpers that need the service to answer during a
// library call run it on a thread and join that before they return, so svc_ is used from one
// thread at a time.
class PntcApi : public ::testing::Test {
 protected:
  // A notice session whose worker's first wait (3/0) the fake has read.
  void OpenNotice() {
    const Opened o = Open(svc_);
    ASSERT_EQ(o.result, 0) << std::hex << o.detail;
    h_ = o.handle;
    // Seeing the wait shows that the worker is up and asking for messages before a test pushes
    // one.
    ASSERT_TRUE(svc_.ReadUntil(3, 0));
  }
  void TearDown() override {
    if (h_) {
      uint32_t d = 0;
      std::thread t([&] {
        // The close request is answered while KlorPntcClose runs below. ReadUntil passes over
        // waits still queued before it, and the service keeps its end open until the client has
        // closed.
        if (svc_.ReadUntil(2, 0x2000) && svc_.Send(2, 0x2000, 0, 0, {})) svc_.ClosedByClient();
        svc_.Drop();
      });
      KlorPntcClose(h_, KLORPNTC_NOTICE_SESSION, &d);
      t.join();
    }
  }
  // Pushes a message and receives it.
  int PushAndReceive(const PushSpec& spec, KLORPNTC_NOTICE& n, uint32_t words[2] = nullptr) {
    // The push goes out before the receive begins, and the worker takes it from the connection in
    // the meantime. The caller compares the returned event, so a failed push is recorded here
    // without stopping the receive.
    EXPECT_TRUE(svc_.Push(spec));
    uint32_t d = 0;
    return KlorPntcRecvW(h_, 0, 60000, words, &n, &d);
  }
  // Sends an answer while the fake answers the write operation with `status`.
  int Answer(const KLORPNTC_ANSWER& a, const KLORPNTC_NOTICE* n, uint32_t& d, std::optional<ntc::AnswerPayload>& sent,
             WORD status = 0) {
    // `sent` is written on this thread and may be read after the join. It stays empty when no
    // answer request arrives or its payload does not decode.
    std::thread t([&] {
      if (auto r = svc_.ReadUntil(4, 0)) {
        sent = ntc::DecodeAnswerPayload(r->payload);
        svc_.Send(4, 0, 0, status, {});
      }
    });
    const int r = KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &a, n, &d);
    t.join();
    return r;
  }

  FakeService svc_;
  KLORPNTC_HANDLE h_ = nullptr;
};

TEST(PntcArguments, EachBadArgumentHasItsDetailWordAndLeavesNoHandle) {
  // The long strings are of lengths that are refused. `lone` is a high surrogate without its
  // partner, hence not valid UTF-16, while `outside` is a valid pair whose character the ANSI code
  // page lacks; both end in the conversion error, but by different steps.
  const std::u16string host64(64, u'h'), user21(21, u'u'), address16(16, u'1'), lone = u"\xD800x",
                       outside = u"host\U0001F5A8";
  struct Case {
    const char* what;
    std::function<int(KLORPNTC_HANDLE*, uint32_t*)> call;
    int result;
    uint32_t detail;
  };
  // The strings are captured by value, so the pointers W takes during the call are into copies the
  // closure owns, not into the temporaries of the table row.
  auto open = [](uint32_t type, const std::u16string& host, const std::u16string& server, const std::u16string& user,
                 const std::u16string& address, uint32_t port) {
    return [=](KLORPNTC_HANDLE* h, uint32_t* d) {
      return KlorPntcOpenW(h, type, 0, W(host), W(server), W(user), nullptr, W(address), port, 0, nullptr, 0, d);
    };
  };
  const Case cases[] = {
      {"no handle pointer",
       [](KLORPNTC_HANDLE*, uint32_t* d) {
         return KlorPntcOpenW(nullptr, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 9, 0, nullptr, 0, d);
       },
       -6, KLORPNTC_E_NO_HANDLE},
      {"session type 2", open(2, u"h", u"", u"", u"", 9), -6, KLORPNTC_E_SESSION_TYPE},
      {"port 65,536", open(1, u"h", u"", u"", u"", 65536), -6, KLORPNTC_E_PORT},
      {"host name of 64 characters", open(1, host64, u"", u"", u"", 9), -6, KLORPNTC_E_HOST_NAME},
      {"host name that is no UTF-16", open(1, lone, u"", u"", u"", 9), -8, KLORPNTC_E_CONVERSION},
      {"host name the ANSI code page cannot hold", open(1, outside, u"", u"", u"", 9), -8, KLORPNTC_E_CONVERSION},
      {"server address the ANSI code page cannot hold", open(1, u"h", outside, u"", u"", 9), -8,
       KLORPNTC_E_CONVERSION},
      {"server address of 64 characters", open(1, u"h", host64, u"", u"", 9), -6, KLORPNTC_E_SERVER_ADDRESS},
      {"user name of 21 characters", open(5, u"h", u"", user21, u"", 9), -6, KLORPNTC_E_USER_NAME},
      {"address text of 16 characters", open(1, u"h", u"", u"", address16, 9), -6, KLORPNTC_E_ADDRESS_TEXT},
      {"close of type 6", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcClose(nullptr, 6, d); }, -6,
       KLORPNTC_E_SESSION_TYPE},
      {"close of no session", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcClose(nullptr, 1, d); }, -6,
       KLORPNTC_E_NO_HANDLE},
      {"receive on a pointer never handed out",
       [](KLORPNTC_HANDLE*, uint32_t* d) {
         // The address is real and readable but was not handed out by the library, so the refusal
         // has to come from looking the handle up.
         static int junk;
         return KlorPntcRecvW(&junk, 0, 0, nullptr, nullptr, d);
       },
       -6, KLORPNTC_E_NO_HANDLE},
      {"send without session", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcSend(nullptr, 4, nullptr, nullptr, d); },
       -6, KLORPNTC_E_NO_HANDLE},
      {"list without session",
       [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcGetListInfoW(nullptr, nullptr, nullptr, d); }, -6,
       KLORPNTC_E_NO_HANDLE},
      {"freeing a block never handed out",
       [](KLORPNTC_HANDLE*, uint32_t* d) {
         static int junk;
         return KlorPntcFreeInfo(&junk, d);
       },
       -4, 6},
      {"freeing no block", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcFreeInfo(nullptr, d); }, -6,
       KLORPNTC_E_NO_RECORD},
      {"OpenA",
       [](KLORPNTC_HANDLE* h, uint32_t* d) {
         return KlorPntcOpenA(h, 1, 0, "h", nullptr, nullptr, nullptr, nullptr, 9, 0, nullptr, 0, d);
       },
       -8, KLORPNTC_E_NOT_SUPPORTED},
      {"RecvA", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcRecvA(nullptr, 0, 0, nullptr, nullptr, d); }, -8,
       KLORPNTC_E_NOT_SUPPORTED},
      {"GetReqListInfoA", [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcGetReqListInfoA(nullptr, nullptr, d); },
       -8, KLORPNTC_E_NOT_SUPPORTED},
      {"GetListInfoA",
       [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcGetListInfoA(nullptr, nullptr, nullptr, d); }, -8,
       KLORPNTC_E_NOT_SUPPORTED},
      {"GetDetailInfoA",
       [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcGetDetailInfoA(nullptr, nullptr, nullptr, d); }, -8,
       KLORPNTC_E_NOT_SUPPORTED},
      {"ReplyNoticeMsgA",
       [](KLORPNTC_HANDLE*, uint32_t* d) { return KlorPntcReplyNoticeMsgA(nullptr, nullptr, nullptr, d); }, -8,
       KLORPNTC_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Both start with marker values. The detail must be overwritten even where the expected word
    // could be mistaken for an untouched one, while the handle may be cleared or left as it was.
    KLORPNTC_HANDLE h = reinterpret_cast<KLORPNTC_HANDLE>(0x1);
    uint32_t d = 0xEEEEEEEE;
    EXPECT_EQ(c.call(&h, &d), c.result) << c.what;
    EXPECT_EQ(d, c.detail) << c.what;
    EXPECT_TRUE(h == nullptr || h == reinterpret_cast<KLORPNTC_HANDLE>(0x1)) << c.what << ": no handle handed out";
  }
  // Without a detail pointer nothing is done and nothing written.
  KLORPNTC_HANDLE h = nullptr;
  EXPECT_EQ(KlorPntcOpenW(&h, 1, 0, W(u"h"), nullptr, nullptr, nullptr, nullptr, 9, 0, nullptr, 0, nullptr), -6);
  EXPECT_EQ(KlorPntcRecvW(nullptr, 0, 0, nullptr, nullptr, nullptr), -6);
  EXPECT_EQ(KlorPntcFreeInfo(nullptr, nullptr), -6);
  EXPECT_EQ(KlorPntcGetDetailInfoA(nullptr, nullptr, nullptr, nullptr), -6);
}

TEST(PntcOpen, TheServicesAnswerDecidesTheResult) {
  // The status word refuses an opening, while the low digit of the option word is the server's
  // level, so 0x1003 is level 3. Some refusals thus come from the service and others from the
  // client, after an answer with status 0. The last row gives both a result of -11 and a usable
  // handle.
  const struct {
    const char* what;
    uint32_t type;
    WORD status;
    WORD option;
    int result;
    uint32_t detail;
    bool handle;
  } cases[] = {
      {"accepted at full level", KLORPNTC_NOTICE_SESSION, 0, 0x1005, 0, 0, true},
      {"a duplicate client is refused", KLORPNTC_NOTICE_SESSION, 2, 0x1005, -2, 0, false},
      {"a bad item", KLORPNTC_QUERY_SESSION, 0x10, 0x1005, -8, 0x08030010, false},
      {"a server of level 1", KLORPNTC_QUERY_SESSION, 0, 0x1001, -3, 0, false},
      {"a type-6 session with a server of level 2", KLORPNTC_QUERY_SESSION_LEVEL3, 0, 0x1002, -10, 0, false},
      {"a type-6 session with a server of level 3", KLORPNTC_QUERY_SESSION_LEVEL3, 0, 0x1003, 0, 0, true},
      {"a notice session with a server of level 4", KLORPNTC_NOTICE_SESSION, 0, 0x1004, -11, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService svc;
    // A row without a handle passes `refused`, so when the status is 0 the fake waits for the
    // client to close the connection itself.
    const Opened o = Open(svc, c.type, c.status, c.option, kLoopback, u"", !c.handle);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.detail, c.detail);
    EXPECT_EQ(o.handle != nullptr, c.handle);
    if (o.handle) {
      uint32_t d = 0;
      const bool notice = c.type == KLORPNTC_NOTICE_SESSION;
      std::thread t([&] {
        // The sub-command of the close differs by kind of session, and the fake has to wait for
        // the right one or the close would go unanswered.
        if (svc.ReadUntil(2, notice ? 0x2000 : 0x2001) && svc.Send(2, notice ? 0x2000 : 0x2001, 0, 0, {}))
          svc.ClosedByClient();
        svc.Drop();
      });
      // The type-6 session is closed as type 5, as the close refuses 6 for a session type.
      EXPECT_EQ(KlorPntcClose(o.handle, notice ? 1 : 5, &d), 0);
      t.join();
    }
  }
}

TEST(PntcOpen, TheOpeningCarriesTheClientsItemsAndNumber) {
  FakeService svc;
  std::optional<Request> open;
  std::thread t([&] {
    if (svc.Accept()) open = svc.TakeOpen();
  });
  // The first three fields of the id are little-endian: 4, 3, 2, 1 reads as 0x01020304 and 6, 5 as
  // 0x0506, which the checks below expect in the item.
  const uint8_t id[16] = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
  KLORPNTC_HANDLE h = nullptr;
  uint32_t d = 0;
  ASSERT_EQ(KlorPntcOpenW(&h, KLORPNTC_QUERY_SESSION, 0x1234, W(kLoopback), nullptr, W(u"alice"), id, W(u"10.1.2.3"),
                          svc.port(), 0, nullptr, 0, &d),
            0);
  t.join();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->header.subCommand, 0x2001);
  EXPECT_EQ(open->header.status, 0x1234) << "the client number as the parameter";
  EXPECT_EQ(open->header.option, 0);
  std::vector<mscp::MscpItem> items;
  ASSERT_EQ(mscp::MscpGetItems(open->payload, items), 0);
  // The checks below index the items, so the test has to stop here if there are fewer than three.
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0].type, 1);
  EXPECT_EQ(bytes::FromUtf16Le(items[0].value), u"alice");
  EXPECT_EQ(items[1].type, 2);
  EXPECT_EQ(items[2].type, 4);
  EXPECT_EQ(bytes::GetLe32(items[2].value.data()), 0x01020304u) << "the id as a UUID";
  EXPECT_EQ(bytes::GetLe16(items[2].value.data() + 4), 0x0506);
  std::thread c([&] {
    // A plain Read is enough here: the close must be the next packet, which also shows that a
    // query session sends no waits of its own.
    auto close = svc.Read();
    EXPECT_TRUE(close && close->header.command == 2 && close->header.subCommand == 0x2001 &&
                close->header.status == 0x1234);
    svc.Send(2, 0x2001, 0, 0, {});
    EXPECT_TRUE(svc.ClosedByClient());
    svc.Drop();
  });
  EXPECT_EQ(KlorPntcClose(h, KLORPNTC_QUERY_SESSION, &d), 0);
  c.join();
}

TEST(PntcOpen, AHostThatCannotBeResolvedGivesMinusNine) {
  KLORPNTC_HANDLE h = nullptr;
  uint32_t d = 0;
  // Names under .invalid are reserved and do not resolve in the public DNS, so this fails at the
  // lookup and needs no fake service.
  EXPECT_EQ(KlorPntcOpenW(&h, 1, 0, W(u"no-such-host.invalid"), nullptr, nullptr, nullptr, nullptr, 9929, 0, nullptr,
                          0, &d),
            -9);
  EXPECT_EQ(h, nullptr);
}

TEST_F(PntcApi, APushedMessageIsReceivedWithItsRecordAndAnswered) {
  OpenNotice();
  PushSpec spec;
  // The values differ from one another, so each page number in the answer can be traced to the
  // word it came from.
  spec.pageWords = {20, 4, 6, 8, 0, 11};
  KLORPNTC_NOTICE n{};
  uint32_t words[2] = {0xEE, 0xEE};
  ASSERT_EQ(PushAndReceive(spec, n, words), KLORPNTC_EVENT_NEW);
  EXPECT_EQ(words[0], 2u) << "the pending flag of a full-level server";
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(n.MsgNumber, 3000);
  EXPECT_EQ(n.NoticeFlag, 0);
  EXPECT_EQ(n.ClassByte, 2);
  EXPECT_EQ(n.AnswerStyle, 1) << "operation is among the buttons";
  EXPECT_EQ(Str(n.Product), u"Quillstream/NX");
  EXPECT_EQ(Str(n.Text), u"Paper out");
  EXPECT_EQ(Str(n.Printer), u"GR Printer");
  EXPECT_EQ(Str(n.Document), u"report.txt");
  EXPECT_EQ(Str(n.Owner), u"alice");
  // Zero bytes in the button arrays do not count: 1, 2, 3 and five zeros give 3 buttons, and the
  // choice array with three zeros gives 5.
  EXPECT_EQ(n.ButtonCount, 3);
  EXPECT_EQ(n.DefaultButton, 1);
  EXPECT_EQ(n.ChoiceButtonCount, 5);
  EXPECT_EQ(n.PageWords[0], 20u);
  EXPECT_EQ(n.PageWords[1], 4u);
  // Three choice items were sent, but the "no change" entry is not counted or listed. Choices[0]
  // is therefore the first real choice, and a null pointer follows the last one.
  EXPECT_EQ(n.ChoiceCount, 2u);
  EXPECT_EQ(Str(n.Choices[1]), u"2) tray 2");
  EXPECT_EQ(n.Choices[2], nullptr);
  EXPECT_EQ(std::memcmp(n.MessageId, HostId(spec).data(), 16), 0);

  // Answers that the message does not allow leave the session usable.
  uint32_t d = 0;
  // Form 1 is checked against the message's own buttons 1, 2 and 3. Button 4 is just in the choice
  // buttons, so it is refused before anything goes to the service, and no thread has to answer.
  const KLORPNTC_ANSWER hold = Button(4);
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &hold, &n, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_BUTTON) << "hold is in the choice list only";
  // Form 2 makes it an answer from the choice list, where button 1 is allowed. The record is then
  // corrected one field at a time, so each refusal has a single cause: page 0 first, then choice 3
  // of a message that has two.
  KLORPNTC_ANSWER restart = Button(1, 2);
  restart.WithParameters = 1;
  restart.Page = 0;
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &restart, &n, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_PAGE);
  restart.Page = 7;
  restart.Choice = 3;
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &restart, &n, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_CHOICE);

  // With the choice in range the same record goes through, and the refusals before it have not
  // used up the message.
  restart.Choice = 2;
  restart.Page2 = 5;
  std::optional<ntc::AnswerPayload> sent;
  EXPECT_EQ(Answer(restart, &n, d, sent), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->id.serial, spec.serial);
  EXPECT_EQ(sent->form, 2);
  EXPECT_EQ(sent->button, 1);
  EXPECT_EQ(sent->page, 7u);
  EXPECT_EQ(sent->page2, 5u);
  EXPECT_EQ(sent->choice, 2);
  EXPECT_EQ(sent->page3, 9u) << "the message's fourth page word + 1";
  // The answer released the message.
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &restart, &n, &d), -7);
  EXPECT_EQ(d, KLORPNTC_E_NO_MESSAGE);
}

TEST_F(PntcApi, AButtonWithoutParametersTakesThePagesFromTheMessage) {
  OpenNotice();
  PushSpec spec;
  // The third word is 0 here, and the fourth is 8 as in the test before.
  spec.pageWords = {20, 4, 0, 8, 0, 11};
  KLORPNTC_NOTICE n{};
  ASSERT_EQ(PushAndReceive(spec, n), KLORPNTC_EVENT_NEW);
  uint32_t d = 0;
  std::optional<ntc::AnswerPayload> sent;
  // With no notice record given, the last message received is answered.
  EXPECT_EQ(Answer(Button(3), nullptr, d, sent), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->form, 1);
  EXPECT_EQ(sent->button, 3);
  // Without parameters the pages come from the message: the second word 4 gives 5 and the sixth
  // word 11 gives 12. The third word decides whether the fourth is used at all; as it is 0, page3
  // is 0 and not 8 + 1 = 9.
  EXPECT_EQ(sent->page, 5u) << "StpPage + 1";
  EXPECT_EQ(sent->page2, 12u) << "the sixth page word + 1";
  EXPECT_EQ(sent->choice, 0);
  EXPECT_EQ(sent->page3, 0u) << "the message's third page word is 0";
}

TEST_F(PntcApi, AnAnswerTheServiceNoLongerTakesGivesThree) {
  OpenNotice();
  KLORPNTC_NOTICE n{};
  ASSERT_EQ(PushAndReceive(PushSpec{}, n), KLORPNTC_EVENT_NEW);
  uint32_t d = 0;
  std::optional<ntc::AnswerPayload> sent;
  // The last argument is the status the fake answers with. Status 3 comes back as the result
  // itself, with the detail left at 0, so it is no failure of the session.
  EXPECT_EQ(Answer(Button(1), &n, d, sent, 3), 3);
  EXPECT_EQ(d, 0u);
}

TEST_F(PntcApi, AReceiveWithoutWaitReturnsAtOnceAndAWithdrawalReleasesTheMessage) {
  OpenNotice();
  uint32_t d = 0;
  KLORPNTC_NOTICE n{};
  // Nothing has been pushed yet, so a wait of 0 has to come back with no event.
  EXPECT_EQ(KlorPntcRecvW(h_, 0, 0, nullptr, &n, &d), KLORPNTC_EVENT_NONE);
  PushSpec spec;
  ASSERT_EQ(PushAndReceive(spec, n), KLORPNTC_EVENT_NEW);
  // The service withdraws it (answered elsewhere).
  ASSERT_TRUE(svc_.ReadUntil(3, 0));
  // A withdrawal carries just the 16-byte id, in the order and with the time values of
  // PushPayload: 4 + 4 + 6 + 2 bytes. It has to match the pushed message exactly to release it.
  Bytes id;
  bytes::AppendBe32(id, spec.slotWord);
  bytes::AppendBe32(id, spec.serial);
  id.insert(id.end(), {26, 5, 17, 9, 30, 12});
  bytes::AppendBe16(id, 500);
  ASSERT_TRUE(svc_.Send(3, 4, 0, 0, id));
  // A separate record keeps the id in `n`, so that the answer below still names the withdrawn
  // message.
  KLORPNTC_NOTICE released{};
  EXPECT_EQ(KlorPntcRecvW(h_, 0, 60000, nullptr, &released, &d), KLORPNTC_EVENT_RELEASED);
  EXPECT_EQ(std::memcmp(released.MessageId, HostId(spec).data(), 16), 0);
  const KLORPNTC_ANSWER a = Button(1);
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_ANSWER, &a, &n, &d), -7);
  EXPECT_EQ(d, KLORPNTC_E_NO_MESSAGE);
  // A message chosen by a message change arrives as event 6.
  spec.serial = 2;
  // The worker asks again after each event, so the next message is pushed once that wait has been
  // read.
  ASSERT_TRUE(svc_.ReadUntil(3, 0));
  // The message is the same as one pushed with sub-command 2; sub-command 5 is what makes it
  // arrive as event 6.
  ASSERT_TRUE(svc_.Push(spec, 5));
  EXPECT_EQ(KlorPntcRecvW(h_, 0, 60000, nullptr, &n, &d), KLORPNTC_EVENT_AGAIN);
  // A change goes as 4/1 with the message id and the change word.
  std::optional<Request> change;
  // The change is answered like any write operation, so the fake needs its own thread while
  // KlorPntcSend waits.
  std::thread t([&] {
    change = svc_.ReadUntil(4, 1);
    svc_.Send(4, 1, 0, 0, {});
  });
  // The first word of the record is the change: 1 the notice after this one.
  KLORPNTC_ANSWER next{};
  const uint32_t one = 1;
  // Copying the bytes sets the first word of the record without regard to the fields that lie
  // there.
  std::memcpy(&next, &one, sizeof one);
  EXPECT_EQ(KlorPntcSend(h_, KLORPNTC_SEND_CHANGE, &next, &n, &d), 0);
  t.join();
  ASSERT_TRUE(change);
  // The 20 bytes are the 16-byte id and the change word. The serial is at offset 4 and the change
  // at 16, both big-endian.
  ASSERT_EQ(change->payload.size(), 20u);
  EXPECT_EQ(bytes::GetBe32(change->payload.data() + 4), 2u);
  EXPECT_EQ(bytes::GetBe32(change->payload.data() + 16), 1u);
}

TEST_F(PntcApi, PacketsAServiceMustNotSendEndTheSession) {
  // Result -1 goes with packets refused for their stated size, and -8 with those that are taken in
  // but make no sense.
  const struct {
    const char* what;
    Bytes packet;
    int result;
    uint32_t detail;
  } cases[] = {
      {"an unknown server command", mscp::BuildMscpPacket(9, 0, 0, 0, {}), -8, KLORPNTC_E_UNKNOWN_PUSH},
      {"a packet beyond what the library takes", [] {
         // The header is consistent here and the 4096 payload bytes are really sent, so it is the
         // size alone that is refused.
         Bytes b = mscp::BuildMscpPacket(3, 2, 0, 0, Bytes(4096, 0));
         return b;
       }(), -1, 24},
      {"a length that would wrap past 2^32", [] {
         Bytes b = mscp::BuildMscpPacket(3, 2, 0, 0, {});
         // Adding the 16 header bytes to 0xFFFFFFF8 in 32 bits would give 8, which looks like a
         // small packet, so the length has to be checked before it is added to.
         bytes::PutBe32(b.data() + 12, 0xFFFFFFF8);
         return b;
       }(), -1, 24},
      {"a header whose total does not match", [] {
         Bytes b = mscp::BuildMscpPacket(3, 2, 0, 0, Bytes(8, 0));
         // The packet has 16 + 8 = 24 bytes, but its first word now says 99.
         bytes::PutBe32(b.data(), 99);
         return b;
       }(), -8, KLORPNTC_E_PACKET},
      {"a push that does not decode", mscp::BuildMscpPacket(3, 2, 0, 0, Bytes(50, 0xFF)), -8, KLORPNTC_E_PACKET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each packet ends its session, so every row needs a service and a session of its own.
    FakeService svc;
    const Opened o = Open(svc);
    ASSERT_EQ(o.result, 0);
    ASSERT_TRUE(svc.ReadUntil(3, 0));
    ASSERT_TRUE(svc.Send(c.packet));
    uint32_t d = 0;
    KLORPNTC_NOTICE n{};
    EXPECT_EQ(KlorPntcRecvW(o.handle, 0, 60000, nullptr, &n, &d), c.result);
    EXPECT_EQ(d, c.detail);
    // A wait of 0 is enough, since the failure is remembered in the session and nothing more is
    // read from the connection.
    EXPECT_EQ(KlorPntcRecvW(o.handle, 0, 0, nullptr, &n, &d), -7);
    EXPECT_EQ(d, KLORPNTC_E_FAILED_BEFORE);
    // The service is gone before the close, so no answer to it can come, and the handle must be
    // given back all the same.
    svc.Drop();
    EXPECT_EQ(KlorPntcClose(o.handle, 1, &d), 0) << "a broken session is still freed";
  }
}

// A query session with the fake answering each request as given.
class PntcQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    const Opened o = Open(svc_, KLORPNTC_QUERY_SESSION);
    ASSERT_EQ(o.result, 0);
    h_ = o.handle;
  }
  void TearDown() override {
    uint32_t d = 0;
    // The connection goes first, as no thread is there to answer a close request. The result is
    // not checked because some tests leave the session failed.
    svc_.Drop();
    KlorPntcClose(h_, KLORPNTC_QUERY_SESSION, &d);
  }
  // Runs `call` while the fake answers the next request.
  std::optional<Request> Serve(WORD sub, WORD status, const Bytes& payload, const std::function<void()>& call) {
    // Takes exactly one request and answers it with the given sub-command, whatever was asked. The
    // request is handed back so that the test can check it; it is empty if none arrived.
    std::optional<Request> seen;
    std::thread t([&] {
      seen = svc_.Read();
      if (seen) svc_.Send(3, sub, 0, status, payload);
    });
    call();
    t.join();
    return seen;
  }
  FakeService svc_;
  KLORPNTC_HANDLE h_ = nullptr;
};

// Builds one record of 192 bytes: the 16-byte id, the 12-byte data head, 4 + 12 + 8 bytes of
// fields, then 40 bytes of name and 100 of text. The length check of the list depends on this
// size.
Bytes ListEntry(DWORD serial, std::u16string name, std::u16string text) {
  Bytes e;
  bytes::AppendBe32(e, 0x2000002);
  bytes::AppendBe32(e, serial);
  e.insert(e.end(), {26, 5, 17, 9, 30, 12});
  bytes::AppendBe16(e, 7);
  // 0x0B, 0xB8 is 3000 in big-endian order.
  e.insert(e.end(), {0, 0, 0, 10, 1, 2, 0x0B, 0xB8, 0, 1, 1, 0});  // head: a notice, class 2, number 3000
  e.insert(e.end(), {1, 8, 0, 1});
  bytes::AppendBe32(e, 0);
  bytes::AppendBe32(e, 0);
  bytes::AppendBe16(e, 0);
  bytes::AppendBe16(e, 1);
  e.insert(e.end(), {26, 5, 17, 9, 31, 0});
  bytes::AppendBe16(e, 1);
  // Name and text have fixed widths of 20 and 50 characters, so shorter ones are filled with
  // ideographic spaces and longer ones cut.
  name.resize(20, u'\u3000');
  text.resize(50, u'\u3000');
  for (char16_t c : name) bytes::AppendBe16(e, static_cast<WORD>(c));
  for (char16_t c : text) bytes::AppendBe16(e, static_cast<WORD>(c));
  return e;
}

TEST_F(PntcQuery, TheMessageListComesAsABlockAndAListOfTheWrongLengthFailsTheSession) {
  Bytes list;
  // Four words head the list, of which the first three come back as Kind, Count and First. With
  // two entries the payload is 16 + 2 * 192 = 400 bytes.
  for (DWORD w : {3u, 2u, 0u, 0u}) bytes::AppendBe32(list, w);
  const Bytes e1 = ListEntry(5, u"GR Printer", u"Paper out"), e2 = ListEntry(6, u"J Printer", u"Toner low");
  list.insert(list.end(), e1.begin(), e1.end());
  list.insert(list.end(), e2.begin(), e2.end());
  KLORPNTC_REQUEST r{};
  r.Kind = 20;
  r.First = 1;
  KLORPNTC_LIST* block = nullptr;
  uint32_t d = 0;
  int result = 0;
  // The call runs on this thread while the fake answers, so `result` and `block` can be read as
  // soon as Serve returns.
  const auto seen = Serve(0x1000, 0, list, [&] { result = KlorPntcGetListInfoW(h_, &r, &block, &d); });
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header.subCommand, 0x1000);
  EXPECT_EQ(seen->header.status, 7) << "the client number";
  EXPECT_EQ(seen->payload.size(), 16u) << "no text without the text flag";
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Kind, 3u);
  EXPECT_EQ(block->Count, 2u);
  EXPECT_EQ(block->First, 1u) << "a first record number of 0 counts as 1";
  EXPECT_EQ(block->Entries[1].MsgNumber, 3000);
  EXPECT_EQ(block->Entries[1].NoticeFlag, 1);
  EXPECT_EQ(block->Entries[1].ReplyCode, 8);
  // The name keeps its padding in the block, so just its first 10 characters are compared; the
  // text below is the full 50 long for the same reason.
  EXPECT_EQ(Str(block->Entries[0].Name).substr(0, 10), u"GR Printer");
  EXPECT_EQ(Str(block->Entries[1].Text).size(), 50u);
  EXPECT_EQ(KlorPntcFreeInfo(block, &d), 0);
  EXPECT_EQ(KlorPntcFreeInfo(block, &d), -4) << "a block is freed once";

  // Arguments of a list request.
  r.Kind = 21;
  EXPECT_EQ(KlorPntcGetListInfoW(h_, &r, &block, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_REQUEST_KIND);
  r.Kind = 20;
  r.TextFlag = 1;
  EXPECT_EQ(KlorPntcGetListInfoW(h_, &r, &block, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_NO_REQUEST_TEXT);
  const std::u16string long65(65, u's');
  r.Text = W(long65);
  EXPECT_EQ(KlorPntcGetListInfoW(h_, &r, &block, &d), -6);
  EXPECT_EQ(d, KLORPNTC_E_REQUEST_TEXT);
  // Clearing the flag makes the request valid again, so that the next failure comes from the
  // answer and not from the over-long text.
  r.TextFlag = 0;

  // A list whose length is not 16 + 192 entries.
  Bytes wrong = list;
  // One byte less gives 399, which fits no whole number of 192-byte entries after the 16-byte
  // head.
  wrong.pop_back();
  Serve(0x1000, 0, wrong, [&] { result = KlorPntcGetListInfoW(h_, &r, &block, &d); });
  EXPECT_EQ(result, -8);
  EXPECT_EQ(d, KLORPNTC_E_PACKET);
  EXPECT_EQ(block, nullptr);
  // The failed list ended the session, so this call is turned away without a request, and the cast
  // pointer is just a place for the result.
  EXPECT_EQ(KlorPntcGetReqListInfoW(h_, reinterpret_cast<KLORPNTC_REQUEST_LIST**>(&block), &d), -7);
  EXPECT_EQ(d, KLORPNTC_E_FAILED_BEFORE);
}

TEST_F(PntcQuery, EmptyAndGoneAnswersAndTheRequestList) {
  KLORPNTC_REQUEST r{};
  // Pointer, detail and result start with values the call must replace, so the checks below cannot
  // pass on leftovers.
  KLORPNTC_LIST* list = reinterpret_cast<KLORPNTC_LIST*>(0x1);
  uint32_t d = 0xEE;
  int result = -100;
  // The reply call is answered with the list's sub-command, 0x1000. Status 1 is a success without
  // a block, so the caller has to test the pointer and not just the result.
  Serve(0x1000, 1, {}, [&] { result = KlorPntcReplyNoticeMsgW(h_, &r, &list, &d); });
  EXPECT_EQ(result, 0) << "status 1: nothing to say";
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(list, nullptr);

  KLORPNTC_DETAIL_REQUEST dr{};
  KLORPNTC_DETAIL* detail = nullptr;
  // Status 3 becomes result 5 with the status itself in the detail, whereas an answer to a message
  // returns the 3 directly.
  const auto seen = Serve(0x1001, 3, {}, [&] { result = KlorPntcGetDetailInfoW(h_, &dr, &detail, &d); });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(detail, nullptr);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->payload.size(), 20u);

  // The first word of the head is the number of entries that follow, here 2. The index of an entry
  // is a value of its own and not its position: the second one has index 4.
  Bytes hosts;
  for (DWORD w : {2u, 18u, 0u, 0u}) bytes::AppendBe32(hosts, w);
  for (const auto& [index, name] : {std::pair<WORD, std::u16string>{0, u"srv-a"}, {4, u"printsrv"}}) {
    bytes::AppendBe16(hosts, index);
    // The length counts itself and the characters, so "srv-a" gives 12. No closing zero is sent,
    // yet Str below relies on one, so the library's block has to supply it.
    bytes::AppendBe16(hosts, static_cast<WORD>(2 * name.size() + 2));
    for (char16_t c : name) bytes::AppendBe16(hosts, static_cast<WORD>(c));
  }
  KLORPNTC_REQUEST_LIST* req = nullptr;
  Serve(0x2000, 0, hosts, [&] { result = KlorPntcGetReqListInfoW(h_, &req, &d); });
  ASSERT_EQ(result, 0);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(req->Count, 2u);
  EXPECT_EQ(req->Entries[1].Index, 4u);
  EXPECT_EQ(Str(req->Entries[1].Name), u"printsrv");
  EXPECT_EQ(KlorPntcFreeInfo(req, &d), 0);
}

// Both handles belong to the same thread, so the thread id alone cannot tell their mailslots
// apart.
TEST(PntcSessions, TwoNoticeSessionsOnOneThreadEachGetTheirOwnMessages) {
  FakeService a, b;
  const Opened first = Open(a);
  const Opened second = Open(b);
  ASSERT_EQ(first.result, 0);
  ASSERT_EQ(second.result, 0) << "the second session's mailslots do not meet the first's";
  ASSERT_TRUE(a.ReadUntil(3, 0));
  ASSERT_TRUE(b.ReadUntil(3, 0));
  PushSpec one, two;
  one.text = u"first";
  two.text = u"second";
  // The second service pushes first, while the first session is read first. If the sessions shared
  // a mailslot, the texts would come out swapped.
  ASSERT_TRUE(b.Push(two));
  ASSERT_TRUE(a.Push(one));
  uint32_t d = 0;
  KLORPNTC_NOTICE n{};
  ASSERT_EQ(KlorPntcRecvW(first.handle, 0, 60000, nullptr, &n, &d), 1);
  EXPECT_EQ(Str(n.Text), u"first");
  ASSERT_EQ(KlorPntcRecvW(second.handle, 0, 60000, nullptr, &n, &d), 1);
  EXPECT_EQ(Str(n.Text), u"second");
  // With both connections gone no close request can be answered, so the closes need no helper
  // threads; their results are not checked.
  a.Drop();
  b.Drop();
  KlorPntcClose(first.handle, 1, &d);
  KlorPntcClose(second.handle, 1, &d);
}

// Another process of the same account writes into the session's own
// mailslots: a message larger than any reply and a forged abort to the
// caller's, and a forged message to the worker's. None is taken, and none
// stands in the way of the session's own messages.
TEST_F(PntcApi, RecordsFromAnotherProcessOnTheSessionsMailslotsAreDropped) {
  OpenNotice();
  // The session's mailslots carry the opening thread's id and a number of
  // the handle within the process.
  char tid[16];
  std::snprintf(tid, sizeof tid, "%08x", static_cast<unsigned>(GetCurrentThreadId()));
  std::string caller, worker;
  // Earlier sessions in this process have used up numbers, so the current one is found by trying.
  // The first mailslot that opens gives the suffix, and the worker's has the same one.
  for (int n = 1; n <= 256 && caller.empty(); ++n) {
    const std::string suffix = std::string(tid) + "_" + std::to_string(n);
    MailslotWriter probe;
    if (probe.Open("\\\\.\\mailslot\\zt4kklor\\pntc_api\\" + suffix) == 0) {
      caller = "\\\\.\\mailslot\\zt4kklor\\pntc_api\\" + suffix;
      worker = "\\\\.\\mailslot\\zt4kklor\\pntc_snd\\" + suffix;
    }
  }
  ASSERT_FALSE(caller.empty());
  PushSpec forged;
  forged.text = u"forged";
  // The forged message is a complete push that would decode, so dropping it cannot be put down to
  // a malformed packet.
  Bytes push = mscp::BuildMscpPacket(3, 2, 0, 0, PushPayload(forged));
  std::string pushHex;
  // Two digits for each byte, with leading zeros, since the other program reads the text in pairs.
  for (BYTE c : push) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", c);
    pushHex += x;
  }
  // Exit code 0 means that all three records were written, so the receive below meets them already
  // in place.
  const auto r = testing::RunProgram(testing::TestProgramDir() / "ktrntc_intruder", {caller, worker, pushHex});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  uint32_t d = 0;
  KLORPNTC_NOTICE n{};
  EXPECT_EQ(KlorPntcRecvW(h_, 0, 0, nullptr, &n, &d), KLORPNTC_EVENT_NONE)
      << "neither the forged abort nor the forged message was taken";
  // A message over the connection must still arrive, which shows that the dropped records neither
  // block the mailslots nor end the session.
  PushSpec real;
  real.text = u"real";
  ASSERT_EQ(PushAndReceive(real, n), KLORPNTC_EVENT_NEW);
  EXPECT_EQ(Str(n.Text), u"real");
}

TEST(PntcAddress, WithIPv6PriorityTheIPv6AddressesAreTriedFirst) {
  winsock::ADDRINFOA hints{};
  hints.ai_socktype = winsock::SOCK_STREAM;
  winsock::PADDRINFOA list = nullptr;
  net::WinsockSession ws;
  // Both stay false when the lookup fails, which skips the test as on a machine where localhost
  // has one family.
  bool v4 = false, v6 = false;
  if (winsock::getaddrinfo("localhost", "9", &hints, &list) == 0) {
    // The conditional picks one of the two flags itself, not its value, so the assignment sets
    // that flag.
    for (auto* a = list; a; a = a->ai_next) (a->ai_family == winsock::AF_INET6 ? v6 : v4) = true;
    winsock::freeaddrinfo(list);
  }
  FakeService probe(true);
  if (!v4 || !v6 || probe.Listening() == false) GTEST_SKIP() << "localhost has no IPv4 and IPv6 address here";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\C0A4\\ZT4KPMSG", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Family 0 allows both kinds of address; with a fixed one the priority would not reorder
  // anything.
  const DWORD zero = 0;
  RegSetValueExA(key, "address_family", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4);
  // The setting changes between two opens in one process, so it has to be read anew at each open.
  // Running 0 last also leaves the priority off for later tests.
  for (const DWORD priority : {1u, 0u}) {
    SCOPED_TRACE(priority);
    RegSetValueExA(key, "IPv6_priority", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&priority), 4);
    // It listens on both families, so whichever address is tried first gets through, and the
    // peer's family tells which one that was.
    FakeService svc(true);
    std::optional<int> family;
    std::thread t([&] {
      family = svc.Accept();
      svc.TakeOpen();
    });
    KLORPNTC_HANDLE h = nullptr;
    uint32_t d = 0;
    EXPECT_EQ(KlorPntcOpenW(&h, KLORPNTC_QUERY_SESSION, 0, W(u"localhost"), nullptr, nullptr, nullptr, nullptr,
                            svc.port(), 0, nullptr, 0, &d),
              0);
    t.join();
    ASSERT_TRUE(family);
    EXPECT_EQ(*family, priority == 1 ? winsock::AF_INET6 : winsock::AF_INET);
    svc.Drop();
    KlorPntcClose(h, KLORPNTC_QUERY_SESSION, &d);
  }
  RegCloseKey(key);
}

TEST_F(PntcApi, TheSessionTracesItsPacketsAndMailslotMessages) {
  const std::u16string log = u"C:\\KTR\\pntc.log";
  std::filesystem::create_directories(MapWindowsPath(std::u16string_view(u"C:\\KTR")));
  // OpenNotice passes no log path, so the session is opened here and put into h_ for TearDown to
  // close.
  const Opened o = Open(svc_, KLORPNTC_NOTICE_SESSION, 0, 0x1005, kLoopback, log);
  ASSERT_EQ(o.result, 0);
  h_ = o.handle;
  ASSERT_TRUE(svc_.ReadUntil(3, 0));
  KLORPNTC_NOTICE n{};
  ASSERT_EQ(PushAndReceive(PushSpec{}, n), KLORPNTC_EVENT_NEW);
  // The session is still open, so its lines must already be in the file and not just be written at
  // the close.
  const std::string raw = testing::ReadFile(MapWindowsPath(log));
  ASSERT_GE(raw.size(), 2u);
  // FF FE is the byte order mark of little-endian UTF-16, which is why the text is put together
  // low byte first from offset 2.
  EXPECT_EQ(static_cast<BYTE>(raw[0]), 0xFF);
  EXPECT_EQ(static_cast<BYTE>(raw[1]), 0xFE);
  std::u16string text;
  // Going through BYTE keeps values from 0x80 up from being sign-extended into the other half of
  // the character.
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<BYTE>(raw[i]) | (static_cast<BYTE>(raw[i + 1]) << 8)));
  char tid[16];
  std::snprintf(tid, sizeof tid, "(%08x)", static_cast<unsigned>(GetCurrentThreadId()));
  for (const char* label : {">STRING    ", ">MSCP-SEND ", ">MSCP-RECV ", ">MAIL-WRITE", ">MAIL-READ ", "Win"}) {
    // The labels are plain ASCII, so widening them character by character gives the same text in
    // UTF-16.
    const std::string l(label);
    EXPECT_NE(text.find(std::u16string(l.begin(), l.end())), std::u16string::npos) << label;
  }
  const std::string t(tid);
  EXPECT_NE(text.find(std::u16string(t.begin(), t.end())), std::u16string::npos) << "the opening thread's id";
}

}  // namespace
}  // namespace ktr::ntctest
