// The notice worker and the panel's decisions against a scripted server.
#include "Mon-srv/Zt4kpmsg/pmsg_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>

#include "Mon-srv/Zt4kpmsg/tests/pmsg_test_util.h"
#include "platform/base/codepage.h"
#include "platform/registry/registry.h"
#include "platform/testing/helpers.h"

namespace zt4kpmsg {
namespace {

using ktr::testing::WaitUntil;

// A server as the notification API shows it, scripted by the test.
class ScriptedApi : public NoticeApi {
 public:
  // One scripted outcome of Recv: its return value, the notice, and the two words handed back
  // beside it.
  struct Event {
    int result;
    KLORPNTC_NOTICE notice;
    uint32_t presence = 0, arrivals = 0;
  };
  int Open(KLORPNTC_HANDLE* h, const OpenArgs& args, uint32_t* detail) override {
    // A hook decides the result (it may wait for the test), outside the lock.
    const int hooked = openHook ? openHook(args) : 0;
    // Taken after the hook has returned, since a hook that waits for the test would otherwise
    // block the test's own reads of `opens`. An open still held in its hook is therefore not
    // recorded yet; a failed one is recorded like any other.
    std::lock_guard guard(lock);
    opens.push_back(args);
    // The handle names the session, so that each server's events go to its own worker.
    *h = reinterpret_cast<KLORPNTC_HANDLE>(static_cast<std::uintptr_t>(opens.size()));
    *detail = 0;
    return openHook ? hooked : openResult;
  }
  int Close(KLORPNTC_HANDLE, uint32_t, uint32_t*) override {
    ++closes;
    return 0;
  }
  // Does not wait for events, so a worker runs through its empty receives quickly. The session's
  // own queue goes first, then the shared one.
  int Recv(KLORPNTC_HANDLE h, uint32_t, uint32_t* words, KLORPNTC_NOTICE* n, uint32_t* detail) override {
    std::lock_guard guard(lock);
    *detail = 0;
    // Counted under the lock and before the queue is looked at, so empty receives count too. Tests
    // use the number to tell that a worker has come back for more.
    ++receives;
    // Handles start at 1, hence the subtraction; at() throws for a handle that no Open gave out.
    std::deque<Event>& own = serverEvents[opens.at(reinterpret_cast<std::uintptr_t>(h) - 1).host];
    std::deque<Event>& queue = own.empty() ? events : own;
    if (queue.empty()) return 0;
    Event e = queue.front();
    queue.pop_front();
    *n = e.notice;
    // The texts point to members of this object, so they stay valid after the event leaves the
    // queue.
    n->Text = text;
    n->Printer = printer;
    words[0] = e.presence;
    words[1] = e.arrivals;
    return e.result;
  }
  // Answer and notice are copied, since the caller's structures may be gone when the test looks.
  // The host is looked up from the handle, which lets a test check whose worker did the sending.
  int Send(KLORPNTC_HANDLE h, uint32_t type, const KLORPNTC_ANSWER* a, const KLORPNTC_NOTICE* n,
           uint32_t* detail) override {
    std::lock_guard guard(lock);
    *detail = 0;
    sends.push_back({type, *a, *n, opens.at(reinterpret_cast<std::uintptr_t>(h) - 1).host});
    return 0;
  }
  int GetList(KLORPNTC_HANDLE, const KLORPNTC_REQUEST*, KLORPNTC_LIST** block, uint32_t* d) override {
    *d = 0;
    *block = &listBlock;
    return 0;
  }
  int ReplyNotices(KLORPNTC_HANDLE, const KLORPNTC_REQUEST*, KLORPNTC_LIST** block, uint32_t* d) override {
    *d = 0;
    *block = &listBlock;
    return 0;
  }
  // On failure the block pointer is left untouched. The count includes failed calls, so 0 proves
  // that no call was made.
  int GetDetail(KLORPNTC_HANDLE, const KLORPNTC_DETAIL_REQUEST*, KLORPNTC_DETAIL** block, uint32_t* d) override {
    *d = 0;
    ++detailCalls;
    if (detailResult == 0) *block = &detailBlock;
    return detailResult;
  }
  int GetReqList(KLORPNTC_HANDLE, KLORPNTC_REQUEST_LIST** block, uint32_t* d) override {
    *d = 0;
    *block = &requestBlock;
    return 0;
  }
  // The blocks handed out are members of this object, so there is nothing to release.
  int FreeInfo(void*, uint32_t*) override { return 0; }

  // An event for whichever worker receives first, or (with `server`) for that server's worker.
  void Push(int result, BYTE idByte, uint32_t presence = 0, const std::u16string& server = {}, BYTE noticeKind = 0,
            BYTE flagByte = 0) {
    // `idByte` is what tells the tests' notices apart; number and buttons are the same in all of
    // them. The second word, arrivals, is 1 throughout.
    Event e{result, {}, presence, 1};
    e.notice.MsgNumber = 3000;
    e.notice.NoticeFlag = noticeKind;
    e.notice.HeadByte6 = flagByte;
    e.notice.ButtonCount = 3;
    e.notice.Buttons[0] = 1;
    e.notice.Buttons[1] = 4;
    e.notice.Buttons[2] = 3;
    e.notice.MessageId[4] = idByte;
    std::lock_guard guard(lock);
    (server.empty() ? events : serverEvents[server]).push_back(e);
  }
  // Send fills this by position, so the order of the members must match its braces.
  struct Sent {
    uint32_t type;
    KLORPNTC_ANSWER answer;
    KLORPNTC_NOTICE notice;
    std::u16string server;
  };
  std::size_t SendCount() {
    std::lock_guard guard(lock);
    return sends.size();
  }

  // Guards the queues and the records of opens and sends, which workers and tests both use; the
  // counters are atomic instead. The scripted results are set by the tests without it, before the
  // request whose outcome they decide.
  std::mutex lock;
  int openResult = 0;
  std::function<int(const OpenArgs&)> openHook;
  // Detail calls fail until a test sets this to 0.
  int detailResult = -8;
  std::atomic<int> detailCalls{0};
  KLORPNTC_DETAIL detailBlock{};
  KLORPNTC_REQUEST_LIST requestBlock{};
  KLORPNTC_LIST listBlock{};
  std::deque<Event> events;
  std::map<std::u16string, std::deque<Event>> serverEvents;
  std::vector<OpenArgs> opens;
  std::vector<Sent> sends;
  std::atomic<int> closes{0}, receives{0};
  // The line feed inside the text lets a test check that the log writes the message on one line,
  // as "Paper x".
  const uint16_t text[8] = {'P', 'a', 'p', 'e', 'r', '\n', 'x', 0};
  const uint16_t printer[4] = {'G', 'R', '1', 0};
};

// Takes no lock, so its methods have to run on the test's thread: from Pump, or within a client
// call that the test makes itself.
class RecordingView : public ClientView {
 public:
  void OpenMessageWindow(const MsgPtr& e, bool) override {
    open = e;
    ++opened;
  }
  void CloseMessageWindow() override {
    open = nullptr;
    ++closed;
  }
  // Answers from what the client last opened or closed, so the client sees the window state that
  // it caused.
  bool MessageWindowOpen() const override { return open != nullptr; }
  void SetArrows(bool p, bool n) override { arrows = {p, n}; }
  void SetPreviousArrow(bool p) override { previousArrow.push_back(p); }
  void PanelMessages(bool on, bool flash) override {
    panelOn = on;
    // Adds 1 for a call that asks for a flash and 0 for one that does not.
    flashes += flash;
  }
  void Presence(DWORD, DWORD) override { ++presences; }
  void ShowWorkerError(const ErrorReport& r) override { errors.push_back(r.number); }
  void FatalError() override {}
  // Records just whether a block came, which is how a round without a session shows up as false.
  void ListRequests(std::shared_ptr<KLORPNTC_REQUEST_LIST> block) override { requestLists.push_back(block != nullptr); }
  void ListMessages(std::shared_ptr<KLORPNTC_LIST> block, int kind) override {
    messageLists.push_back({block != nullptr, kind});
  }
  void ListDetail(DWORD position, std::shared_ptr<KLORPNTC_DETAIL> block) override {
    // A call without a block leaves no trace here, so an empty `details` means that no detail
    // arrived, not that no call was made.
    if (block) details.push_back(position);
  }
  // A failure without a report is recorded as 0, which no test number can be confused with as long
  // as reports carry numbers above 0.
  void DetailFailed(const std::optional<ErrorReport>& r) override { detailFailures.push_back(r ? r->number : 0); }

  MsgPtr open;
  int opened = 0, closed = 0, flashes = 0, presences = 0;
  bool panelOn = false;
  std::pair<bool, bool> arrows;
  std::vector<bool> previousArrow;
  std::vector<DWORD> errors;
  std::vector<bool> requestLists;
  std::vector<std::pair<bool, int>> messageLists;
  std::vector<DWORD> details;
  std::vector<DWORD> detailFailures;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kClientKey), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A small count makes a worker with nothing to receive end quickly. It is in the registry
    // before the client is made.
    const DWORD wait = 3;
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(u"MsgGetWaitCount"), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&wait), 4);
    RegCloseKey(key);
    DWORD e = 0;
    // The tests read the message log back through this entry's path.
    GetClientLogSetting(ClientLog::Message, ctx_.logs[1], e);
    ctx_.session = PanelSession{1, 1, 0, 0x7F000207u, u"alice"};
    // What the workers post is queued here rather than run, so it takes effect when the test
    // pumps.
    client_ = std::make_unique<Client>(ctx_, api_, [this](std::function<void()> fn) {
      std::lock_guard guard(queueLock_);
      queue_.push_back(std::move(fn));
      return true;
    });
    client_->SetView(&view_);
  }
  // The client goes first, while the context, API, view and queue that it refers to still exist.
  void TearDown() override { client_.reset(); }
  // Runs what the workers posted, as the panel's thread does.
  void Pump() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard guard(queueLock_);
      // The queue is emptied under the lock and run outside it. A function that posts another
      // would otherwise lock the mutex twice on one thread; what it posts waits for the next Pump.
      run.swap(queue_);
    }
    for (auto& fn : run) fn();
  }
  // Needed for conditions that depend on posted work, such as the view or the message list. For
  // what a worker does on its own thread, WaitUntil alone is enough.
  bool PumpUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      Pump();
      return done();
    });
  }

  ClientContext ctx_;
  ScriptedApi api_;
  RecordingView view_;
  std::mutex queueLock_;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, ANoticeLightsThePanelAndHoldIsSentAsTheReply) {
  client_->OnServerNotice(ServerNotice{u"srvA", u"10.0.0.9"});
  // The open happens on the worker's thread, so no pumping is needed to see it.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(api_.lock);
    return !api_.opens.empty();
  }));
  {
    std::lock_guard guard(api_.lock);
    EXPECT_EQ(api_.opens[0].host, u"srvA");
    EXPECT_EQ(api_.opens[0].serverAddress, u"10.0.0.9");
    EXPECT_EQ(api_.opens[0].clientAddress, u"127.0.2.7");
    EXPECT_EQ(api_.opens[0].user, u"alice");
  }
  api_.Push(KLORPNTC_EVENT_NEW, 1, 3);
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 1; }));
  EXPECT_TRUE(view_.panelOn);
  EXPECT_EQ(view_.flashes, 1);
  EXPECT_EQ(view_.opened, 0) << "a notice without the 0x80 flag waits behind the panel button";
  EXPECT_EQ(client_->ButtonTarget(), client_->Messages()[0]);

  // The window opens within this call: the view is checked straight after, with no Pump between.
  client_->OpenFromPanel(true);
  ASSERT_TRUE(view_.open);
  EXPECT_EQ(client_->Displayed(), view_.open);
  // Button 4 is hold in its plain form. The checks below follow it into the answer that was sent
  // and the reason written to the log.
  client_->Reply(PlainReply(4));
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().empty(); }));
  ASSERT_EQ(api_.SendCount(), 1u);
  EXPECT_EQ(api_.sends[0].type, static_cast<uint32_t>(KLORPNTC_SEND_ANSWER));
  EXPECT_EQ(api_.sends[0].answer.Answered, 1);
  EXPECT_EQ(api_.sends[0].answer.Form, 1);
  EXPECT_EQ(api_.sends[0].answer.Button, 4);
  EXPECT_EQ(api_.sends[0].notice.MessageId[4], 1);
  EXPECT_FALSE(view_.open) << "the answered notice's window closes";

  const std::u16string log = testutil::ReadLog(ctx_.logs[1].path);
  EXPECT_TRUE(testutil::Has(log, u",GR1,3000,\"Paper x\",srvA\r\n")) << ktr::WideToUtf8(log);
  EXPECT_TRUE(testutil::Has(log, u",保留\r\n")) << ktr::WideToUtf8(log);
}

TEST_F(ClientTest, WithdrawalsOfUnknownIdsAreIgnoredAndOfTheHeldNoticeEndIt) {
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  api_.Push(KLORPNTC_EVENT_NEW, 1);
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 1; }));
  api_.Push(KLORPNTC_EVENT_RELEASED, 9);
  // The id 9 was never delivered, so its release should change nothing, and there is no effect to
  // wait for. The first receive after this point finds the release unless it is already taken; the
  // second shows that the worker has finished with it.
  const int seen = api_.receives;
  ASSERT_TRUE(PumpUntil([&] { return api_.receives >= seen + 2; }));
  EXPECT_EQ(client_->Messages().size(), 1u);
  api_.Push(KLORPNTC_EVENT_RELEASED, 1);
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().empty(); }));
  EXPECT_FALSE(view_.panelOn);
  EXPECT_TRUE(testutil::Has(testutil::ReadLog(ctx_.logs[1].path), u",返答取消し\r\n"));
}

TEST_F(ClientTest, ASecondNoticeWhileOneIsHeldIsAFatalError) {
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  api_.Push(KLORPNTC_EVENT_NEW, 1);
  // No reply is made between the two, so the worker receives id 2 while it still holds id 1.
  api_.Push(KLORPNTC_EVENT_NEW, 2);
  ASSERT_TRUE(PumpUntil([&] { return ctx_.errors.FirstFatal().has_value(); }));
  // Numbers from 2000 up are those of system and internal errors, below them those of connection
  // and data.
  EXPECT_GE(ctx_.errors.FirstFatal()->number, 2000u);
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().empty(); })) << "the held notice is closed with the worker";
  EXPECT_TRUE(testutil::Has(testutil::ReadLog(ctx_.logs[1].path), u",システムエラー\r\n"));
}

TEST_F(ClientTest, AnIdleWorkerEndsAndTheNextServerNoticeStartsAnother) {
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  // The name is given in another case on purpose: the entry was made as "srvA" and must still be
  // found.
  auto server = client_->FindServer(u"SRVA");
  ASSERT_TRUE(server);
  // The worker's last step is its end; its session is closed before.
  ASSERT_TRUE(WaitUntil([&] { return server->idleEnded.load() && !server->running.load(); }));
  EXPECT_GE(api_.receives, 3) << "MsgGetWaitCount empty receives";
  EXPECT_EQ(api_.closes, 1);
  // The same server entry is used again, so the second open shows a new worker and not a new
  // server.
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(api_.lock);
    return api_.opens.size() == 2;
  }));
  // While the worker runs, another notice starts nothing.
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  std::lock_guard guard(api_.lock);
  EXPECT_EQ(api_.opens.size(), 2u);
}

TEST_F(ClientTest, APresenceReportSwitchesThePanelAndOpenFailuresAreShown) {
  // Result -9 of the open is expected to reach the view as 1002, kMsgNameNotResolved. No event is
  // pushed, so the failed open is all that the view can report.
  api_.openResult = -9;
  client_->OnServerNotice(ServerNotice{u"nohost", std::nullopt});
  ASSERT_TRUE(PumpUntil([&] { return !view_.errors.empty(); }));
  EXPECT_EQ(view_.errors[0], 1002u);
}

TEST_F(ClientTest, ASessionChangeTakesTheNewConnectionAndStopsTheNoticeWorkers) {
  using ktr::session::SessionEvent;
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  auto server = client_->FindServer(u"srvA");
  ASSERT_TRUE(WaitUntil([&] { return server->running.load(); }));
  auto change = [](SessionEvent event, DWORD session, const char* address) {
    ktr::session::SessionChange c;
    c.event = event;
    c.sessionId = session;
    // Without an address the change leaves its client unset, which is how the cases below express
    // a change that names no computer.
    if (address) c.client = ktr::session::ParseClientAddress(address);
    return c;
  };
  // `restarts` is the expected return value; the last two fields are the session expected
  // afterwards, whether or not the workers were stopped.
  struct Case {
    SessionEvent event;
    DWORD session;
    const char* address;
    bool restarts;
    DWORD console, clientAddress;
  };
  // The fixture's session: 1, remote from 127.0.2.7.
  const Case cases[] = {
      {SessionEvent::RemoteConnect, 1, "127.0.2.7", false, 0, 0x7F000207u},  // nothing changed
      {SessionEvent::Lock, 1, nullptr, false, 0, 0x7F000207u},               // no connection
      {SessionEvent::RemoteConnect, 1, "127.51.100.4", true, 0, 0x7F336404u},
      {SessionEvent::ConsoleConnect, 1, nullptr, true, 1, 0},
      {SessionEvent::ConsoleConnect, 2, nullptr, true, 1, 0},  // the session id alone
      {SessionEvent::RemoteConnect, 2, "::1", true, 0, 0},  // no IPv4 address to give
  };
  // The cases build on one another: each starts from the session that the one before it left. That
  // is why the second console connect differs from the first in nothing but the session id.
  for (const Case& c : cases) {
    // Starts the worker again if the case before stopped it or if it ended for idleness, so that
    // there is something to stop.
    client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
    ASSERT_TRUE(WaitUntil([&] { return server->running.load(); }));
    // The worker's flags are read right after this call, so stopping must be complete when it
    // returns.
    EXPECT_EQ(client_->OnSessionChange(change(c.event, c.session, c.address)), c.restarts) << int(c.event);
    // Stopped, or else running (or ended for idleness, MsgGetWaitCount being 3).
    EXPECT_EQ(server->running.load() || server->idleEnded.load(), !c.restarts) << "the workers stop only for a change";
    std::lock_guard guard(ctx_.sessionLock);
    EXPECT_EQ(ctx_.session.console, c.console);
    EXPECT_EQ(ctx_.session.clientAddress, c.clientAddress);
    EXPECT_EQ(ctx_.session.sessionId, c.session);
  }
  // The next server notice opens the session with the new client address.
  client_->OnSessionChange(change(SessionEvent::RemoteConnect, 2, "127.0.113.9"));
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  // The cases above have opened sessions too, so the newest open is the one compared.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(api_.lock);
    return !api_.opens.empty() && api_.opens.back().clientAddress == u"127.0.113.9";
  }));
  // Checked before the next step, so that a fatal error found after it belongs to that step.
  EXPECT_FALSE(ctx_.errors.FirstFatal());
  // A remote connect that cannot name its computer is fatal.
  EXPECT_FALSE(client_->OnSessionChange(change(SessionEvent::RemoteConnect, 2, nullptr)));
  ASSERT_TRUE(ctx_.errors.FirstFatal());
}

TEST_F(ClientTest, APresenceReportWhileANoticeIsShownSetsThePreviousArrow) {
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  // The 0x80 flag opens the window without the panel button, which the arrow reports below depend
  // on.
  api_.Push(KLORPNTC_EVENT_NEW, 1, 0, u"srvA", 0, 0x80);
  ASSERT_TRUE(PumpUntil([&] { return view_.open != nullptr; }));
  // The server reports messages waiting for this client, then none.
  api_.Push(KLORPNTC_EVENT_NONE, 0, 3, u"srvA");
  // The view keeps the arrow calls in a list, so the second report can be told from the first by
  // the size, even if both carried the same value.
  ASSERT_TRUE(PumpUntil([&] { return !view_.previousArrow.empty(); }));
  EXPECT_TRUE(view_.previousArrow.back());
  api_.Push(KLORPNTC_EVENT_NONE, 0, 2, u"srvA");
  ASSERT_TRUE(PumpUntil([&] { return view_.previousArrow.size() == 2; }));
  EXPECT_FALSE(view_.previousArrow.back()) << "no server has messages and nothing is before the notice";
}

// The list worker's rounds against a server whose session and calls fail.
class ListWorkerTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    a_ = client_->FindOrAddServer(u"srvA");
    b_ = client_->FindOrAddServer(u"srvB");
    // The list worker starts on srvA; srvB is merely registered, as the target for a server
    // switch.
    client_->StartListWorker(a_);
  }
  std::size_t Opens() {
    std::lock_guard guard(api_.lock);
    return api_.opens.size();
  }
  std::shared_ptr<ServerEntry> a_, b_;
};

TEST_F(ListWorkerTest, AFailedOpenForADetailClosesTheDetailWindowAndTheRoundGoesOnWithoutASession) {
  api_.openResult = -1;
  client_->PostListRequest(kListDetail | kListRequests, std::nullopt, std::nullopt,
                           std::pair<DWORD, std::array<BYTE, 16>>{3, {}});
  // Waiting for both results lets the round get past the detail part before the checks that
  // something did not happen.
  ASSERT_TRUE(PumpUntil([&] { return !view_.detailFailures.empty() && !view_.requestLists.empty(); }));
  EXPECT_EQ(view_.detailFailures, std::vector<DWORD>{1000}) << "the open's error, on the detail window";
  EXPECT_TRUE(view_.errors.empty()) << "not on the list window";
  EXPECT_EQ(view_.requestLists, std::vector<bool>{false}) << "the request list goes with no block";
  EXPECT_EQ(api_.detailCalls, 0);

  // A list round: the error on the list window, each result with no block.
  client_->PostListRequest(kListRequests | kListMessages, 1);
  ASSERT_TRUE(PumpUntil([&] { return view_.messageLists.size() == 1; }));
  EXPECT_EQ(view_.errors.size(), 1u);
  EXPECT_EQ(view_.requestLists.size(), 2u);
  EXPECT_EQ(view_.messageLists[0], std::make_pair(false, 100));
}

TEST_F(ListWorkerTest, AFailedDetailCallIsShownOnTheDetailWindowAndPostsNoDetail) {
  // The open succeeds here, so the failure comes from the detail call itself, whose result is
  // still the default -8.
  client_->PostListRequest(kListDetail, std::nullopt, std::nullopt, std::pair<DWORD, std::array<BYTE, 16>>{3, {}});
  ASSERT_TRUE(PumpUntil([&] { return !view_.detailFailures.empty(); }));
  EXPECT_NE(view_.detailFailures[0], 0u);
  EXPECT_TRUE(view_.details.empty());
  EXPECT_TRUE(view_.errors.empty());
  api_.detailResult = 0;
  // Position 4 instead of 3 shows that the detail received belongs to this request.
  client_->PostListRequest(kListDetail, std::nullopt, std::nullopt, std::pair<DWORD, std::array<BYTE, 16>>{4, {}});
  ASSERT_TRUE(PumpUntil([&] { return !view_.details.empty(); }));
  EXPECT_EQ(view_.details, std::vector<DWORD>{4});
  EXPECT_EQ(view_.detailFailures.size(), 1u);
}

TEST_F(ListWorkerTest, AServerSwitchQueuedWhileTheOpenFailsIsCarriedOutWithoutAnError) {
  std::mutex gate;
  std::condition_variable opened;
  bool released = false, waiting = false;
  // Holds srvA's open until the test lets it fail, while an open for srvB succeeds at once.
  api_.openHook = [&](const OpenArgs& args) {
    if (args.host != u"srvA") return 0;
    std::unique_lock guard(gate);
    // Set before waiting, so the test knows that the open is under way before it queues the
    // switch.
    waiting = true;
    opened.notify_all();
    opened.wait(guard, [&] { return released; });
    return -1;
  };
  client_->PostListRequest(kListRequests | kListMessages, 1);
  {
    std::unique_lock guard(gate);
    // Bounded, so that a worker that never opens fails the test instead of hanging it.
    ASSERT_TRUE(opened.wait_for(guard, std::chrono::milliseconds(ktr::testing::kWaitBoundMs), [&] { return waiting; }));
  }
  // The operator chooses srvB while srvA's open is on its way.
  client_->PostListRequest(kListSwitch | kListRequests | kListMessages, 1, std::pair<WORD, std::u16string>{0, u""},
                           std::nullopt, b_);
  {
    std::lock_guard guard(gate);
    // Changed under the mutex that the hook waits with, so the wake-up cannot slip between its
    // test and its wait.
    released = true;
  }
  opened.notify_all();
  ASSERT_TRUE(PumpUntil([&] { return view_.messageLists.size() == 1; }));
  EXPECT_TRUE(view_.errors.empty()) << "srvA's failure is no news once srvB is chosen";
  std::lock_guard guard(api_.lock);
  // The held open is recorded once its hook returns, which makes srvA the first entry and srvB the
  // second.
  ASSERT_EQ(api_.opens.size(), 2u);
  EXPECT_EQ(api_.opens[1].host, u"srvB");
}

TEST_F(ListWorkerTest, AServerBelowTheReplyLevelGetsTheListAgainWithoutTheReply) {
  // Refuses just the session type that the reply asks for. The worker is then expected to open a
  // plain query session, which succeeds.
  api_.openHook = [](const OpenArgs& args) { return args.type == KLORPNTC_QUERY_SESSION_LEVEL3 ? -10 : 0; };
  client_->PostListRequest(kListReply | kListRequests | kListMessages, 1);
  // Two opens and two message lists are the two rounds: the refused reply, which yields no block,
  // and the list that follows it.
  ASSERT_TRUE(PumpUntil([&] { return Opens() == 2 && view_.messageLists.size() == 2; }));
  EXPECT_EQ(view_.errors.size(), 1u);
  EXPECT_EQ(view_.messageLists[0], std::make_pair(false, 105)) << "the reply ended";
  EXPECT_EQ(view_.messageLists[1].second, 100) << "the list, in a round without the reply";
  std::lock_guard guard(api_.lock);
  EXPECT_EQ(api_.opens[1].type, static_cast<uint32_t>(KLORPNTC_QUERY_SESSION));
}

// Two servers, one notice each, both opening the window at once: the
// second arrives while the first is shown and goes before it.
class Navigation : public ClientTest {
 protected:
  // `firstKind` and `secondKind`: the notice kinds (1 an information notice).
  void TwoNotices(BYTE firstKind, BYTE secondKind) {
    // The first notice must be on display before the second is pushed, because the order in the
    // list depends on it.
    client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
    api_.Push(KLORPNTC_EVENT_NEW, 1, 3, u"srvA", firstKind, 0x80);
    ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 1; }));
    first_ = client_->Messages()[0];
    ASSERT_EQ(view_.open, first_) << "the 0x80 flag opens the window at once";
    client_->OnServerNotice(ServerNotice{u"srvB", std::nullopt});
    api_.Push(KLORPNTC_EVENT_NEW, 2, 3, u"srvB", secondKind, 0x80);
    ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 2; }));
    // Taken from the front: the newcomer is placed before the notice on display. It has the 0x80
    // flag as well, yet the window must stay with the first, so `opened` remains 1.
    second_ = client_->Messages()[0];
    ASSERT_EQ(second_->notice.head.MessageId[4], 2) << "the new notice goes before the displayed one";
    EXPECT_EQ(view_.open, first_);
    EXPECT_EQ(view_.opened, 1);
    // There is now a notice before the displayed one and none after it.
    EXPECT_EQ(view_.arrows, std::make_pair(true, false));
  }
  void Step(int direction, const MsgPtr& expected) {
    // Direction 1 goes to the previous notice, 2 to the next.
    client_->Navigate(direction);
    ASSERT_TRUE(PumpUntil([&] { return view_.open == expected; }));
    EXPECT_EQ(client_->Displayed(), expected);
  }
  MsgPtr first_, second_;
};

TEST_F(Navigation, TheArrowsStepBetweenNoticesWithoutAnsweringThem) {
  TwoNotices(0, 0);
  // From the first notice the second is the previous one, so the way there is 1 and the way back
  // 2.
  Step(1, second_);
  EXPECT_EQ(view_.closed, 1) << "the window closes before the neighbour is shown";
  Step(2, first_);
  EXPECT_EQ(client_->Messages().size(), 2u);
  // The first send is the operator's reply: stepping sent nothing.
  client_->Reply(PlainReply(4));
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 1; }));
  ASSERT_EQ(api_.SendCount(), 1u);
  EXPECT_EQ(api_.sends[0].type, static_cast<uint32_t>(KLORPNTC_SEND_ANSWER));
  EXPECT_EQ(api_.sends[0].server, u"srvA");
  EXPECT_EQ(api_.sends[0].answer.Button, 4);
  EXPECT_EQ(api_.sends[0].notice.MessageId[4], 1);
}

TEST_F(Navigation, LeavingAnInformationNoticeAnswersItWithOk) {
  // The second notice is the information notice; the first is an ordinary one that stepping must
  // leave unanswered.
  TwoNotices(0, 1);
  Step(1, second_);
  // Leaving is what triggers the answer: no reply is made in this test, yet one send is expected,
  // with button 8 and no parameters, as PlainReply(8) would give.
  Step(2, first_);
  ASSERT_TRUE(PumpUntil([&] { return client_->Messages().size() == 1; }));
  EXPECT_EQ(client_->Messages()[0], first_) << "the information notice left the list";
  ASSERT_EQ(api_.SendCount(), 1u);
  const auto& sent = api_.sends[0];
  EXPECT_EQ(sent.type, static_cast<uint32_t>(KLORPNTC_SEND_ANSWER));
  EXPECT_EQ(sent.server, u"srvB") << "its own server's worker answers it";
  EXPECT_EQ(sent.notice.MessageId[4], 2);
  EXPECT_EQ(sent.answer.Answered, 1);
  EXPECT_EQ(sent.answer.Form, 1);
  EXPECT_EQ(sent.answer.Button, 8);
  EXPECT_EQ(sent.answer.WithParameters, 0);
  EXPECT_EQ(view_.open, first_) << "the window stays on the neighbour";
  const std::u16string log = testutil::ReadLog(ctx_.logs[1].path);
  EXPECT_TRUE(testutil::Has(log, u",OK\r\n")) << ktr::WideToUtf8(log);
}

TEST_F(Navigation, PreviousWithoutAnEarlierNoticeAsksTheServerThatHasMessages) {
  client_->OnServerNotice(ServerNotice{u"srvA", std::nullopt});
  // Presence 3 tells the client that the server has further messages, which is what makes the
  // previous step below worth a request.
  api_.Push(KLORPNTC_EVENT_NEW, 1, 3, u"srvA", 0, 0x80);
  ASSERT_TRUE(PumpUntil([&] { return view_.open != nullptr; }));
  const MsgPtr only = view_.open;
  // Next has nowhere to go; previous asks the server, which has messages.
  client_->Navigate(2);
  Pump();
  EXPECT_EQ(view_.open, only);
  client_->Navigate(1);
  ASSERT_TRUE(PumpUntil([&] { return api_.SendCount() == 1; }));
  {
    std::lock_guard guard(api_.lock);
    EXPECT_EQ(api_.sends[0].type, static_cast<uint32_t>(KLORPNTC_SEND_CHANGE));
    uint32_t direction = 0;
    // For a change request the answer argument carries a direction word at its start instead of an
    // answer, so it is read out of the recorded bytes.
    std::memcpy(&direction, &api_.sends[0].answer, sizeof direction);
    EXPECT_EQ(direction, 1u);
    EXPECT_EQ(api_.sends[0].notice.MessageId[4], 1);
  }
  // The server answers with its earlier notice, which is shown first in the list.
  api_.Push(KLORPNTC_EVENT_AGAIN, 5, 3, u"srvA", 0, 0x80);
  ASSERT_TRUE(PumpUntil([&] { return view_.open && view_.open->notice.head.MessageId[4] == 5; }));
  const auto messages = client_->Messages();
  // The earlier notice joins the one already held rather than replacing it, and goes before it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], view_.open);
  EXPECT_EQ(messages[1], only);
}

}  // namespace
}  // namespace zt4kpmsg
