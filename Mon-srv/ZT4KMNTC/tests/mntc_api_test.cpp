// The older notification API against a fake message service: its argument
// and detail words, the opening of the older library's session, the printer
// filter that acknowledges other printers' messages itself, the message
// record with its merged buttons in UTF-16 and in the ANSI code page, the
// answers, and the get-info of the held message.
#include "Mon-srv/Zt4kpntc/tests/fake_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "Mon-srv/ZT4KMNTC/klormntc.h"
#include "Mon-srv/msgfmt/ntc_payloads.h"
#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"

namespace ktr::ntctest {
namespace {

std::u16string Str(const uint16_t* p) {
  std::u16string s;
  for (; p && *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

struct Opened {
  int result = 0;
  uint32_t detail = 0;
  KLORMNTC_HANDLE handle = nullptr;
};

Opened Open(FakeService& svc, const char* filter = "", WORD status = 0, WORD option = 0x1005,
            std::optional<Request>* seen = nullptr) {
  Opened o;
  std::thread t([&] {
    if (!svc.Accept()) return;
    auto r = svc.TakeOpen(status, option);
    if (seen) *seen = r;
    if (status != 0) svc.Drop();
    if (status == 0 && (option & 0xFF) == 0) {
      svc.ClosedByClient();
      svc.Drop();
    }
  });
  o.result = KlorMntcOpenA(&o.handle, 0, "127.0.0.1", filter, svc.port(), &o.detail);
  t.join();
  return o;
}

class MntcApi : public ::testing::Test {
 protected:
  void OpenSession(const char* filter = "") {
    const Opened o = Open(svc_, filter);
    ASSERT_EQ(o.result, 0) << std::hex << o.detail;
    h_ = o.handle;
    ASSERT_TRUE(svc_.ReadUntil(3, 0));
  }
  void TearDown() override {
    if (!h_) return;
    uint32_t d = 0;
    std::thread t([&] {
      if (svc_.ReadUntil(2, 0x1000) && svc_.Send(2, 0, 0, 0, {})) svc_.ClosedByClient();
      svc_.Drop();
    });
    EXPECT_EQ(KlorMntcClose(h_, 0, &d), 0);
    t.join();
  }
  // Sends an answer while the fake answers the write operation.
  int Answer(const KLORMNTC_ANSWER& a, uint32_t& d, std::optional<ntc::AnswerPayload>& sent) {
    std::thread t([&] {
      if (auto r = svc_.ReadUntil(4, 0)) {
        sent = ntc::DecodeAnswerPayload(r->payload);
        svc_.Send(4, 0, 0, 0, {});
      }
    });
    const int r = KlorMntcSend(h_, 0, &a, &d);
    t.join();
    return r;
  }

  FakeService svc_;
  KLORMNTC_HANDLE h_ = nullptr;
};

TEST(MntcArguments, EachBadArgumentHasItsDetailWord) {
  const std::string host62(62, 'h'), filter33(33, 'p'), filter32(32, 'p');
  const std::u16string lone = u"\xD800";
  static int junk;
  struct Case {
    const char* what;
    std::function<int(uint32_t*)> call;
    int result;
    uint32_t detail;
  };
  const Case cases[] = {
      {"no handle pointer", [](uint32_t* d) { return KlorMntcOpenA(nullptr, 0, "h", "", 9, d); }, -6,
       KLORMNTC_E_NO_HANDLE},
      {"host name of 62 characters",
       [&](uint32_t* d) {
         KLORMNTC_HANDLE h = nullptr;
         return KlorMntcOpenA(&h, 0, host62.c_str(), "", 9, d);
       },
       -6, KLORMNTC_E_HOST_NAME},
      {"printer filter of 33 characters",
       [&](uint32_t* d) {
         KLORMNTC_HANDLE h = nullptr;
         return KlorMntcOpenA(&h, 0, "h", filter33.c_str(), 9, d);
       },
       -6, KLORMNTC_E_FILTER},
      {"port 65,536",
       [](uint32_t* d) {
         KLORMNTC_HANDLE h = nullptr;
         return KlorMntcOpenA(&h, 0, "h", "", 65536, d);
       },
       -6, KLORMNTC_E_PORT},
      {"a filter that is no UTF-16 (W form)",
       [&](uint32_t* d) {
         KLORMNTC_HANDLE h = nullptr;
         return KlorMntcOpenW(&h, 0, nullptr, reinterpret_cast<const uint16_t*>(lone.c_str()), 9, d);
       },
       -8, KLORMNTC_E_CONVERSION},
      {"a host name that is no code page 932 text (A form)",
       [](uint32_t* d) {
         KLORMNTC_HANDLE h = nullptr;
         return KlorMntcOpenA(&h, 0, "\x81", "", 9, d);
       },
       -8, KLORMNTC_E_CONVERSION},
      {"receive on a pointer never handed out",
       [](uint32_t* d) { return KlorMntcRecvW(&junk, 0, 0, nullptr, d); }, -6, KLORMNTC_E_NO_HANDLE},
      {"get-info without session", [](uint32_t* d) { return KlorMntcGetInfoA(nullptr, 0, nullptr, d); }, -6,
       KLORMNTC_E_NO_HANDLE},
      {"send without session", [](uint32_t* d) { return KlorMntcSend(nullptr, 0, nullptr, d); }, -6,
       KLORMNTC_E_NO_HANDLE},
      {"close without session", [](uint32_t* d) { return KlorMntcClose(&junk, 0, d); }, -6, KLORMNTC_E_NO_HANDLE},
  };
  for (const Case& c : cases) {
    uint32_t d = 0xEEEEEEEE;
    EXPECT_EQ(c.call(&d), c.result) << c.what;
    EXPECT_EQ(d, c.detail) << c.what;
  }
  EXPECT_EQ(KlorMntcRecvA(nullptr, 0, 0, nullptr, nullptr), -6) << "no detail pointer";
  EXPECT_EQ(KlorMntcClose(nullptr, 0, nullptr), -6);
  // A filter of 32 characters is taken (the connection then fails: nobody listens on port 9 here).
  KLORMNTC_HANDLE h = nullptr;
  uint32_t d = 0;
  EXPECT_EQ(KlorMntcOpenA(&h, 0, "127.0.0.1", filter32.c_str(), 9, &d), -1);
  EXPECT_EQ(h, nullptr);
}

TEST(MntcOpen, TheOlderLibrarysSessionAndTheServicesAnswer) {
  {
    FakeService svc;
    std::optional<Request> seen;
    const Opened o = Open(svc, "", 0, 0x1005, &seen);
    ASSERT_EQ(o.result, 0);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header.subCommand, 0x1000);
    EXPECT_EQ(seen->header.option, 0);
    EXPECT_EQ(seen->header.status, 0) << "parameter 0";
    EXPECT_TRUE(seen->payload.empty());
    uint32_t d = 0;
    svc.Drop();
    KlorMntcClose(o.handle, 0, &d);
  }
  const struct {
    const char* what;
    WORD status;
    WORD option;
    int result;
  } cases[] = {{"a duplicate client", 2, 0x1005, -2}, {"a server of level 0", 0, 0x1000, -3}, {"level 1 is enough", 0, 0x1001, 0}};
  for (const auto& c : cases) {
    FakeService svc;
    const Opened o = Open(svc, "", c.status, c.option);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.handle != nullptr, c.result == 0) << c.what;
    if (o.handle) {
      uint32_t d = 0;
      svc.Drop();
      KlorMntcClose(o.handle, 0, &d);
    }
  }
}

TEST_F(MntcApi, AnotherPrintersMessageIsAcknowledgedByTheLibraryAndNeverReturned) {
  OpenSession("GR Printer");
  PushSpec other;
  other.printer = u"J Printer";
  other.serial = 1;
  other.pageWords = {20, 4, 0, 8, 0, 11};
  PushSpec own;
  own.serial = 2;
  std::optional<ntc::AnswerPayload> ack;
  std::thread t([&] {
    svc_.Push(other);
    if (auto r = svc_.ReadUntil(4, 0)) {
      ack = ntc::DecodeAnswerPayload(r->payload);
      svc_.Send(4, 0, 0, 0, {});
    }
    if (svc_.ReadUntil(3, 0)) svc_.Push(own);
  });
  uint32_t d = 0;
  KLORMNTC_MESSAGEW m{};
  EXPECT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  t.join();
  EXPECT_EQ(Str(m.Printer), u"GR Printer");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->id.serial, 1u);
  EXPECT_EQ(ack->form, 1);
  EXPECT_EQ(ack->button, 10) << "a bare acknowledgement";
  EXPECT_EQ(ack->page, 5u) << "StpPage + 1";
  EXPECT_EQ(ack->page2, 12u) << "the record's +64 word + 1";
  EXPECT_EQ(ack->page3, 9u) << "the record's +56 word + 1";
  EXPECT_EQ(ack->choice, 0);
}

TEST_F(MntcApi, TheRecordMergesTheChoiceListsButtonsAndAnswersFollowTheMessage) {
  OpenSession();
  PushSpec spec;  // buttons continue, operation, delete; choice list continue, delete, hold, choice
  spec.pageWords = {20, 4, 6, 8, 0, 11};
  ASSERT_TRUE(svc_.Push(spec));
  uint32_t d = 0;
  KLORMNTC_MESSAGEW m{};
  ASSERT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  EXPECT_EQ(m.AnswerStyle, 1);
  ASSERT_EQ(m.ButtonCount, 4);
  EXPECT_EQ((std::array<uint8_t, 4>{m.Buttons[0], m.Buttons[1], m.Buttons[2], m.Buttons[3]}),
            (std::array<uint8_t, 4>{1, 3, 4, 6}))
      << "operation left out, the choice list's hold and choice added, 7 not";
  EXPECT_EQ(m.ChoiceCount, 2u);
  EXPECT_EQ(Str(m.Choices[1]), u"2) tray 2");
  EXPECT_EQ(m.Choices[2], nullptr);
  EXPECT_EQ(Str(m.Owner), u"alice");

  KLORMNTC_ANSWER a{};
  a.Answered = 1;
  a.Button = 2;
  EXPECT_EQ(KlorMntcSend(h_, 0, &a, &d), -6);
  EXPECT_EQ(d, KLORMNTC_E_BUTTON);
  a.Button = 1;
  a.WithParameters = 1;
  EXPECT_EQ(KlorMntcSend(h_, 0, &a, &d), -6);
  EXPECT_EQ(d, KLORMNTC_E_PAGE);
  a.Page = 3;
  a.Choice = 3;
  EXPECT_EQ(KlorMntcSend(h_, 0, &a, &d), -6);
  EXPECT_EQ(d, KLORMNTC_E_CHOICE);

  a.WithParameters = 0;
  std::optional<ntc::AnswerPayload> sent;
  EXPECT_EQ(Answer(a, d, sent), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->form, 2) << "continue on a message with operation goes as the choice list's";
  EXPECT_EQ(sent->button, 1);
  EXPECT_EQ(sent->page, 5u);
  EXPECT_EQ(sent->page2, 12u);
  EXPECT_EQ(sent->page3, 9u);
  EXPECT_EQ(KlorMntcSend(h_, 0, &a, &d), -7);
  EXPECT_EQ(d, KLORMNTC_E_NO_MESSAGE);

  // The wait the library sent after the first push is still with the
  // service: the next push answers it.
  spec.serial = 2;
  ASSERT_TRUE(svc_.Push(spec));
  ASSERT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  KLORMNTC_ANSWER choice{};
  choice.Answered = 1;
  choice.Button = 6;
  choice.WithParameters = 1;
  choice.Page = 9;
  choice.Page2 = 1;
  choice.Page3 = 2;
  choice.Choice = 2;
  EXPECT_EQ(Answer(choice, d, sent), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->form, 2);
  EXPECT_EQ(sent->button, 6);
  EXPECT_EQ(sent->page, 9u);
  EXPECT_EQ(sent->page2, 1u);
  EXPECT_EQ(sent->page3, 2u);
  EXPECT_EQ(sent->choice, 2);

  spec.serial = 3;
  ASSERT_TRUE(svc_.Push(spec));
  ASSERT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  KLORMNTC_ANSWER hold{};
  hold.Answered = 1;
  hold.Button = 4;
  EXPECT_EQ(Answer(hold, d, sent), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->form, 1);
  EXPECT_EQ(sent->button, 4);
}

TEST_F(MntcApi, TheAnsiFormsGiveTheTextsInTheAnsiCodePageOnFourByteBoundaries) {
  OpenSession();
  PushSpec spec;
  spec.printer = u"プリンタ１";
  spec.text = u"用紙がありません";
  spec.document = u"a";
  spec.owner = u"b";
  ASSERT_TRUE(svc_.Push(spec));
  uint32_t d = 0;
  KLORMNTC_MESSAGEA m{};
  ASSERT_EQ(KlorMntcRecvA(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  EXPECT_EQ(std::string(m.Text), Utf8ToAnsi("用紙がありません"));
  EXPECT_EQ(std::string(m.Printer), Utf8ToAnsi("プリンタ１"));
  EXPECT_EQ(std::string(m.Product), "Quillstream/NX");
  EXPECT_EQ(std::string(m.Choices[0]), "1) tray 1");
  for (const char* p : {m.Product, m.Text, m.Printer, m.Document, m.Owner, m.Choices[0], m.Choices[1]})
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 4, 0u);
  // The held message again, in UTF-16.
  KLORMNTC_MESSAGEW w{};
  ASSERT_EQ(KlorMntcGetInfoW(h_, 0, &w, &d), KLORMNTC_MESSAGE);
  EXPECT_EQ(Str(w.Text), u"用紙がありません");
  EXPECT_EQ(w.MsgNumber, m.MsgNumber);
}

TEST_F(MntcApi, AWithdrawalReleasesTheHeldMessageAndAGetInfoWithoutRecordFailsTheSession) {
  OpenSession();
  PushSpec spec;
  ASSERT_TRUE(svc_.Push(spec));
  uint32_t d = 0;
  KLORMNTC_MESSAGEW m{};
  ASSERT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_MESSAGE);
  ASSERT_TRUE(svc_.ReadUntil(3, 0));
  Bytes id;
  bytes::AppendBe32(id, spec.slotWord);
  bytes::AppendBe32(id, spec.serial);
  id.insert(id.end(), {26, 5, 17, 9, 30, 12});
  bytes::AppendBe16(id, 500);
  ASSERT_TRUE(svc_.Send(3, 4, 0, 0, id));
  EXPECT_EQ(KlorMntcRecvW(h_, 0, 60000, &m, &d), KLORMNTC_RELEASED);
  EXPECT_EQ(KlorMntcGetInfoW(h_, 0, &m, &d), -7);
  EXPECT_EQ(d, KLORMNTC_E_NO_MESSAGE);

  EXPECT_EQ(KlorMntcGetInfoW(h_, 0, nullptr, &d), -6);
  EXPECT_EQ(d, KLORMNTC_E_NO_RECORD);
  EXPECT_EQ(KlorMntcRecvW(h_, 0, 0, &m, &d), -7);
  EXPECT_EQ(d, KLORMNTC_E_FAILED_BEFORE) << "a get-info without record fails the session";
}

}  // namespace
}  // namespace ktr::ntctest
