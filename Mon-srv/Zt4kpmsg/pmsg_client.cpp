/*
 * Receives notices from the servers on one thread per server and decides on the panel's thread
 * which of them is shown, queued or answered. The workers never call the view directly: they post
 * closures, and the panel answers by setting request bits that wake the worker. The message list
 * with its displayed entry, button target and insertion point is shared under msgLock_, while each
 * server entry has its own locks. A separate list worker opens a fresh session for each round of
 * list, detail or reply requests. Entries and blocks travel in shared pointers, so they outlive
 * the thread that made them.
 */
#include "Mon-srv/Zt4kpmsg/pmsg_client.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstring>

#include "Mon-srv/Zt4kpmsg/pmsg_texts.h"
#include "platform/base/time.h"

namespace zt4kpmsg {
namespace {

// The longest a notice worker sleeps before it polls its server; a request wakes it earlier.
constexpr auto kWorkerRound = std::chrono::milliseconds(500);
// The receive call hardly waits, so that the worker spends its idle time on requestSignal, where a
// request can wake it.
constexpr DWORD kRecvWaitMs = 1;

// The year is cut to two digits and the milliseconds are padded to three: 5 ms in 2031 gives
// "31/..." and ":005".
std::u16string StampText(const SYSTEMTIME& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%02u %02u:%02u:%02u:%03u", t.wYear % 100u, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  return Utf16(buf);
}

// Keeps a line feed in a text or name from splitting its log record.
std::u16string NoLineFeeds(std::u16string text) {
  for (char16_t& c : text)
    if (c == u'\n') c = u' ';
  return text;
}

// The highest byte is printed first. Address 0 gives an empty text, which LibraryApi then passes
// as null.
std::u16string AddressText(DWORD address) {
  if (address == 0) return {};
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return Utf16(buf);
}

// These two results end in a fatal error; other failures become a report to the view.
bool IsInternal(int apiResult) { return apiResult == -4 || apiResult == -5; }

}  // namespace

Client::Client(ClientContext& ctx, NoticeApi& api, Poster poster)
    : ctx_(ctx), api_(api), poster_(std::move(poster)) {}

// Both kinds of thread use this object's members, so they are joined before the members go.
Client::~Client() {
  StopListWorker();
  StopAllWorkers();
}

// The closure runs later on the panel's thread, so it must capture its data by value or shared
// pointer. A refused post is fatal, because the panel would miss a step.
void Client::Post(std::function<void()> fn) {
  if (!poster_(std::move(fn))) Fatal(kMsgSystemCall, where::kNoticeWorker, 1, 0, -3);
}

// Records the error and returns; callers must leave their own loop or function afterwards.
void Client::Fatal(DWORD number, DWORD where, DWORD step, DWORD win32, int result) {
  ctx_.errors.PostFatalError(ErrorReport{number, where, step, win32, result, {}});
}

// --- Server list ------------------------------------------------------------------

std::shared_ptr<ServerEntry> Client::FindServer(std::u16string_view name) {
  std::lock_guard guard(serversLock_);
  for (const auto& s : servers_)
    if (SameName(s->name, name)) return s;
  return nullptr;
}

std::shared_ptr<ServerEntry> Client::FindOrAddServer(std::u16string_view name) {
  // Search and insertion share one lock, so two callers cannot add the same name twice. New
  // servers go to the front, which sets the order in which OnStep asks them.
  std::lock_guard guard(serversLock_);
  for (const auto& s : servers_)
    if (SameName(s->name, name)) return s;
  auto entry = std::make_shared<ServerEntry>(std::u16string(name));
  servers_.push_front(entry);
  return entry;
}

std::vector<std::shared_ptr<ServerEntry>> Client::Servers() {
  // A copy, so that callers can lock entries or join workers without holding serversLock_.
  std::lock_guard guard(serversLock_);
  return {servers_.begin(), servers_.end()};
}

void Client::SetDefaultServer(const std::shared_ptr<ServerEntry>& entry) {
  std::lock_guard guard(serversLock_);
  default_ = entry;
}

std::shared_ptr<ServerEntry> Client::DefaultServer() {
  std::lock_guard guard(serversLock_);
  return default_;
}

// A selected server that has since been removed counts as no selection. The entry's lock is taken
// inside serversLock_ here, so code holding an entry's lock must not ask for serversLock_.
std::shared_ptr<ServerEntry> Client::CurrentServer(bool fallBack) {
  std::lock_guard guard(serversLock_);
  bool removed = false;
  if (current_) {
    std::lock_guard entry(current_->lock);
    removed = current_->state == RegState::Removed;
  }
  if (current_ && !removed) return current_;
  return fallBack ? default_ : nullptr;
}

void Client::SelectServer(const std::shared_ptr<ServerEntry>& entry) {
  if (!entry) return;
  {
    // Selecting a removed server revives it, as CurrentServer would otherwise pass over it. This
    // lock is released before serversLock_ is taken, which keeps the lock order of CurrentServer.
    std::lock_guard e(entry->lock);
    if (entry->state == RegState::Removed) entry->state = RegState::Automatic;
  }
  std::lock_guard guard(serversLock_);
  current_ = entry;
}

// Locks one entry at a time over a copy of the list, so the answer is a momentary one. Call it
// without holding an entry's lock.
bool Client::AnyServerHasMessages() {
  for (const auto& s : Servers()) {
    std::lock_guard e(s->lock);
    if (s->hasMessages) return true;
  }
  return false;
}

// --- Notice workers -----------------------------------------------------------------

OpenArgs Client::SessionArgs(const ServerEntry& server, uint32_t type) {
  // The three locks are taken one after another, never nested. The values are read when a session
  // opens, so a later change takes effect with the next session.
  OpenArgs a;
  a.type = type;
  a.host = server.name;
  {
    std::lock_guard guard(const_cast<ServerEntry&>(server).lock);
    a.serverAddress = server.address;
    a.port = server.port;
  }
  {
    std::lock_guard guard(ctx_.sessionLock);
    // Outside terminal services the user stays empty and is passed as null.
    if (ctx_.terminalServices) a.user = ctx_.session.userName;
    a.clientAddress = AddressText(ctx_.session.clientAddress);
    a.hasIdentity = ctx_.uniqueIdKnown;
    // Copied even when the id is unknown; hasIdentity then keeps it from being passed on.
    std::memcpy(a.identity, ctx_.uniqueId.data(), 16);
  }
  {
    std::lock_guard guard(ctx_.settingsLock);
    // A port of the server's own wins; 0 means it has none and the configured port is used.
    if (a.port == 0) a.port = ctx_.port;
    const LogSetting& trace = ctx_.logs[static_cast<int>(ClientLog::Trace)];
    a.logMode = trace.mode;
    a.logFile = trace.path;
    a.logSize = trace.size;
  }
  return a;
}

// Does nothing while the worker is in service. A worker that has given up for idleness may still
// be closing its session, so idleEnded lets a new one start although running is still set.
void Client::StartNoticeWorker(const std::shared_ptr<ServerEntry>& server) {
  if (server->running && !server->idleEnded) return;
  // A finished thread stays joinable, and assigning to a joinable std::thread would terminate the
  // program.
  if (server->worker.joinable()) server->worker.join();
  server->idleEnded = false;
  {
    std::lock_guard guard(server->requestLock);
    // Overwrites bits left from the last run, such as a stop, and makes the first round receive
    // without the 500 ms wait.
    server->request = kReqReceive;
  }
  {
    std::lock_guard guard(server->lock);
    if (server->state == RegState::Removed) server->state = RegState::Automatic;
  }
  // Set before the thread exists, so that a second call right after this one does not start
  // another worker.
  server->running = true;
  server->worker = std::thread([this, server] { NoticeWorker(server); });
}

// Bits add up until the worker takes them all at once, so two equal requests before that become
// one.
void Client::PostNoticeRequest(ServerEntry& server, DWORD bits) {
  std::lock_guard guard(server.requestLock);
  server.request |= bits;
  server.requestSignal.notify_all();
}

// Waits for the worker's whole clean-up, including the closures it posts last. It must not run on
// the worker's own thread, which cannot join itself.
void Client::StopNoticeWorker(ServerEntry& server) {
  if (!server.worker.joinable()) return;
  PostNoticeRequest(server, kReqStop);
  server.worker.join();
  server.idleEnded = false;
}

void Client::StopAllWorkers() {
  // Goes over a copy because a worker may take serversLock_ through AnyServerHasMessages; joining
  // with that lock held could deadlock.
  for (const auto& s : Servers()) StopNoticeWorker(*s);
}

// Looks backwards first, then forwards, for another entry of the same server. In the list A1 B1 A2
// A3, A2 gives A1 and A1 gives A2; B1, or an entry not in the list, gives null.
MsgPtr Client::NearestOfServer(const MsgPtr& entry) {
  std::lock_guard guard(msgLock_);
  auto it = std::find(messages_.begin(), messages_.end(), entry);
  if (it == messages_.end()) return nullptr;
  for (auto back = it; back != messages_.begin();) {
    --back;
    if ((*back)->server == entry->server) return *back;
  }
  for (auto fwd = std::next(it); fwd != messages_.end(); ++fwd)
    if ((*fwd)->server == entry->server) return *fwd;
  return nullptr;
}

// Opens a session and then works in rounds: take the request bits, then stop, receive, send,
// navigate and auto-reply in that order. Leaving the loop by any break reaches the common clean-up
// at the end; only a failed open returns early.
DWORD Client::NoticeWorker(std::shared_ptr<ServerEntry> s) {
  const DWORD waitCount = ReadMsgGetWaitCount();
  KLORPNTC_HANDLE h = nullptr;
  uint32_t detail = 0;
  int r = api_.Open(&h, SessionArgs(*s, KLORPNTC_NOTICE_SESSION), &detail);
  // Reports a failure but does not leave the loop. The report is copied into the closure, and
  // view_ is tested when that runs, not now.
  auto fail = [&](int apiResult, DWORD apiDetail, DWORD step) {
    if (IsInternal(apiResult)) {
      Fatal(kMsgSystemCall, where::kNoticeWorker, step, apiDetail, apiResult);
      return;
    }
    const ErrorReport report = WorkerErrorReport(apiResult, apiDetail, where::kNoticeWorker, step, s->name);
    Post([this, report] {
      if (view_) view_->ShowWorkerError(report);
    });
  };
  // Result -11 still gives a usable session, but one marked as not of full level.
  if (r < 0 && r != -11) {
    fail(r, detail, 1);
    s->running = false;
    return static_cast<DWORD>(r);
  }
  {
    std::lock_guard guard(s->lock);
    s->fullLevel = r != -11;
  }
  // The notice this session still has open. While it is set the worker does not count as idle, and
  // another new notice is an error.
  MsgPtr held;
  int result = 0, apiResult = 0;
  DWORD apiDetail = 0, idle = 0;
  for (;;) {
    DWORD bits;
    {
      std::unique_lock guard(s->requestLock);
      // The wait ends at once if bits are already set. Only a timeout adds the receive bit, so an
      // idle worker polls about twice a second.
      if (!s->requestSignal.wait_for(guard, kWorkerRound, [&] { return s->request != 0; })) s->request |= kReqReceive;
      bits = std::exchange(s->request, 0);
    }
    // Other bits taken in the same round are dropped.
    if (bits & kReqStop) break;
    if (bits & kReqReceive) {
      KLORPNTC_NOTICE n{};
      uint32_t words[2] = {0, 0};
      r = api_.Recv(h, kRecvWaitMs, words, &n, &detail);
      if (r < 0) {
        result = apiResult = r;
        // Kept for the held notice, whose log line names the reason from these results.
        apiDetail = detail;
        fail(r, detail, 2);
        break;
      }
      // Bit 2 says that the word carries a presence report and bit 1 whether messages wait: 3 sets
      // hasMessages, 2 clears it, and 1 alone changes nothing.
      if (words[0] & 2) {
        {
          std::lock_guard guard(s->lock);
          s->hasMessages = (words[0] & 1) != 0;
        }
        const DWORD word = words[0], arrivals = words[1];
        Post([this, word, arrivals] { OnPresence(word, arrivals); });
        if (held) {
          // The notice shown may now have an earlier one on some server.
          const bool has = (word & 1) != 0;
          // The arrow is turned on at once, but turned off only if neither another server nor the
          // list has an earlier notice, judged when the closure runs.
          Post([this, has] {
            if (!view_) return;
            if (has)
              view_->SetPreviousArrow(true);
            else if (!AnyServerHasMessages() && !HasEarlier(Displayed()))
              view_->SetPreviousArrow(false);
          });
        }
      }
      if (r == KLORPNTC_EVENT_NEW || r == KLORPNTC_EVENT_AGAIN) {
        if (r == KLORPNTC_EVENT_NEW && held) {
          // A second notice while one is held: the exchange is out of order.
          Fatal(kMsgInternal, where::kNoticeWorker, 3, ERROR_INVALID_DATA, -8);
          result = -8;
          break;
        }
        idle = 0;
        auto entry = std::make_shared<MsgEntry>();
        entry->server = s;
        entry->notice = NoticeData::FromRecord(n);
        held = entry;
        // 106 makes OnNewNotice close an open window and show this entry in its place; 100 lets it
        // queue behind the one displayed.
        const int kind = r == KLORPNTC_EVENT_NEW ? 100 : 106;
        Post([this, entry, kind] { OnNewNotice(entry, kind); });
      } else if (r == KLORPNTC_EVENT_RELEASED && held) {
        MsgPtr withdrawn;
        if (std::memcmp(n.MessageId, held->notice.head.MessageId, 16) == 0) {
          withdrawn = held;
          // The next held notice is looked up before the end is posted: once OnNoticeEnded has
          // removed the entry, its neighbours could no longer be found.
          held = NearestOfServer(held);
        } else {
          std::lock_guard guard(msgLock_);
          for (const auto& m : messages_)
            if (std::memcmp(m->notice.head.MessageId, n.MessageId, 16) == 0) withdrawn = m;
        }
        if (withdrawn) {
          withdrawn->answered = true;
          // Together with answered, this makes EndLine log the notice as withdrawn instead of
          // naming a button.
          withdrawn->endKind = 3;
          Post([this, withdrawn] { OnNoticeEnded(withdrawn); });
        }
      } else if (r == KLORPNTC_EVENT_NONE && !held) {
        // Counts empty receives in a row with nothing held. A wait count of 20 ends the worker
        // after about ten seconds; OnServerNotice starts it again.
        if (++idle >= waitCount) {
          s->idleEnded = true;
          break;
        }
      }
    }
    if ((bits & kReqSend) && held) {
      // The answer belongs to the notice on display, which need not be the held one if the
      // operator has moved through the list.
      MsgPtr entry = Displayed();
      if (!entry) {
        Fatal(kMsgInternal, where::kNoticeWorker, 4, 0, -4);
        result = -4;
        break;
      }
      // Taken before the end is posted, because removal from the list would lose the position.
      MsgPtr next = NearestOfServer(entry);
      const KLORPNTC_ANSWER answer = ToAnswer(entry->reply);
      r = api_.Send(h, KLORPNTC_SEND_ANSWER, &answer, &entry->notice.head, &detail);
      // These fields are filled in before the post, as the panel's thread reads them for the log
      // line.
      entry->answered = r >= 0;
      entry->sendResult = r;
      if (r < 0) {
        entry->workerResult = result = r;
        entry->apiResult = r;
        entry->apiDetail = detail;
      }
      Post([this, entry] { OnNoticeEnded(entry); });
      held = next;
      if (r < 0) {
        fail(r, detail, 5);
        break;
      }
    }
    if ((bits & kReqNavigate) && held) {
      MsgPtr first;
      {
        std::lock_guard guard(msgLock_);
        for (const auto& m : messages_)
          if (m->server == s) {
            first = m;
            break;
          }
      }
      // The held notice may not have reached the list yet, since its insertion is posted to the
      // panel's thread.
      if (!first) first = held;
      KLORPNTC_ANSWER change{};
      const uint32_t direction = static_cast<uint32_t>(first->direction);
      // The direction travels in the first four bytes of the answer structure; the rest stays
      // zero.
      std::memcpy(&change, &direction, sizeof direction);
      r = api_.Send(h, KLORPNTC_SEND_CHANGE, &change, &first->notice.head, &detail);
      // An information notice needs no reply, so moving on from it counts as its answer.
      if (first->notice.IsInformation()) {
        first->answered = true;
        Post([this, first] { OnNoticeEnded(first); });
      }
      // Cleared so that the notice the server sends next is accepted as new and not taken for an
      // exchange out of order.
      held = nullptr;
      if (r < 0) {
        fail(r, detail, 6);
        result = r;
        break;
      }
    }
    if (bits & kReqAutoReply) {
      MsgPtr entry;
      {
        std::lock_guard guard(msgLock_);
        // Taken out under the lock, so that one entry is answered once.
        entry = std::exchange(autoReply_, nullptr);
      }
      if (entry) {
        // Judged before the removal is posted, while the entry still has its place in the list.
        const bool alone = !HasEarlier(entry) && !HasLater(entry);
        const KLORPNTC_ANSWER answer = ToAnswer(entry->reply);
        r = api_.Send(h, KLORPNTC_SEND_ANSWER, &answer, &entry->notice.head, &detail);
        entry->answered = r >= 0;
        // Plain removal is enough, because OnStep has already put the neighbour on display.
        Post([this, entry] { RemoveMsgEntry(entry); });
        // A presence word made up here, "report, no messages", lets the panel settle once the last
        // notice has gone.
        if (alone && !AnyServerHasMessages()) Post([this] { OnPresence(2, 0); });
        if (r < 0) {
          fail(r, detail, 7);
          result = r;
          break;
        }
      }
    }
  }
  api_.Close(h, KLORPNTC_NOTICE_SESSION, &detail);
  bool had = false;
  {
    std::lock_guard guard(s->lock);
    // A server without a worker must not keep the panel's button or the previous arrow on.
    had = std::exchange(s->hasMessages, false);
  }
  if (had) Post([this] { OnPresence(2, 0); });
  if (held) {
    // After a plain stop both results are 0, so the log gives the panel's end as reason unless a
    // fatal error is recorded; -1 gives the communication reason.
    held->workerResult = result;
    held->apiResult = apiResult;
    held->apiDetail = apiDetail;
    Post([this, held] { OnNoticeEnded(held); });
  }
  s->running = false;
  return static_cast<DWORD>(result);
}

// --- The panel's decisions ----------------------------------------------------------------

std::vector<MsgPtr> Client::Messages() {
  std::lock_guard guard(msgLock_);
  return {messages_.begin(), messages_.end()};
}

MsgPtr Client::Displayed() {
  std::lock_guard guard(msgLock_);
  return displayed_;
}

MsgPtr Client::ButtonTarget() {
  std::lock_guard guard(msgLock_);
  return buttonTarget_;
}

// The front of the list is the earliest entry. Null or an entry no longer in the list gives false.
bool Client::HasEarlier(const MsgPtr& entry) {
  std::lock_guard guard(msgLock_);
  return !messages_.empty() && messages_.front() != entry &&
         std::find(messages_.begin(), messages_.end(), entry) != messages_.end();
}

bool Client::HasLater(const MsgPtr& entry) {
  std::lock_guard guard(msgLock_);
  return !messages_.empty() && messages_.back() != entry &&
         std::find(messages_.begin(), messages_.end(), entry) != messages_.end();
}

// Address and port are stored before the worker starts, as it reads them on opening its session. A
// missing address or port 0 keeps the earlier value.
void Client::OnServerNotice(const ServerNotice& notice) {
  auto entry = FindOrAddServer(notice.name);
  {
    std::lock_guard guard(entry->lock);
    if (notice.address) entry->address = *notice.address;
    if (notice.port != 0) entry->port = notice.port;
  }
  StartNoticeWorker(entry);
}

void Client::WriteMessageLog(const std::u16string& line) {
  static std::mutex unused;
  LogSetting setting;
  {
    std::lock_guard guard(ctx_.settingsLock);
    // Copied so that settingsLock is not held while the file is written.
    setting = ctx_.logs[static_cast<int>(ClientLog::Message)];
  }
  WriteClientLogText(unused, setting, line, kLogMessageLine);
}

// The entry's address serves as its id and matches this line with the one from EndLine. An address
// can come back after an entry is freed, but both lines also carry the arrival time.
std::u16string Client::ArrivalLine(const MsgEntry& e) const {
  char id[32];
  std::snprintf(id, sizeof id, "%p", static_cast<const void*>(&e));
  return Utf16(id) + u"," + StampText(e.arrival) + u"," + NoLineFeeds(e.notice.printer) + u"," +
         Pad(e.notice.head.MsgNumber, 4) + u",\"" + NoLineFeeds(e.notice.text) + u"\"," +
         NoLineFeeds(e.server ? e.server->name : u"") + u"\r\n";
}

// The first case that fits wins: an answer or withdrawal, then -1 as a communication failure, then
// another error or a recorded fatal error, and last the panel's end. A result of -8 thus logs the
// system reason.
std::u16string Client::EndLine(const MsgEntry& e) const {
  char id[32];
  std::snprintf(id, sizeof id, "%p", static_cast<const void*>(&e));
  std::u16string reason;
  if (e.answered) {
    reason = ReasonText(e.endKind == 3 ? kReasonWithdrawn : e.reply.button);
  } else if (e.workerResult == -1 || e.apiResult == -1) {
    reason = kReasonCommunication;
  } else if (e.workerResult != 0 || e.apiResult != 0 || ctx_.errors.FirstFatal()) {
    reason = kReasonSystem;
  } else {
    reason = kReasonPanelEnd;
  }
  return Utf16(id) + u"," + StampText(e.arrival) + u"," + StampText(e.end) + u"," + reason + u"\r\n";
}

void Client::InsertMsgEntry(const MsgPtr& entry) {
  GetLocalTime(&entry->arrival);
  {
    std::lock_guard guard(msgLock_);
    // The new entry goes before the insertion point, or to the end if there is none. With A and C
    // listed and insertion_ at C, B gives A B C.
    auto at = insertion_ ? std::find(messages_.begin(), messages_.end(), insertion_) : messages_.end();
    messages_.insert(at, entry);
  }
  WriteMessageLog(ArrivalLine(*entry));
}

void Client::RemoveMsgEntry(const MsgPtr& entry) {
  {
    std::lock_guard guard(msgLock_);
    auto it = std::find(messages_.begin(), messages_.end(), entry);
    // An entry already removed is left alone, so it gets no second end line.
    if (it == messages_.end()) return;
    // The insertion point moves on to the following entry; null means the end of the list.
    if (insertion_ == entry) insertion_ = std::next(it) == messages_.end() ? nullptr : *std::next(it);
    if (displayed_ == entry) displayed_ = nullptr;
    if (buttonTarget_ == entry) buttonTarget_ = nullptr;
    messages_.erase(it);
  }
  GetLocalTime(&entry->end);
  WriteMessageLog(EndLine(*entry));
}

// Either opens the notice in the message window or leaves it as the target of the panel's button,
// depending on the notice itself.
void Client::ShowEntry(const MsgPtr& entry) {
  if (entry->notice.OpensAtOnce()) {
    {
      std::lock_guard guard(msgLock_);
      displayed_ = entry;
      entry->direction = 0;
      buttonTarget_ = nullptr;
      // Notices that arrive while this one is shown go to the front of the list, and are reached
      // with the previous arrow.
      insertion_ = messages_.empty() ? nullptr : messages_.front();
    }
    SelectServer(entry->server);
    if (view_) view_->OpenMessageWindow(entry, false);
  } else {
    std::lock_guard guard(msgLock_);
    buttonTarget_ = entry;
  }
}

void Client::OpenFromPanel(bool bringToFront) {
  if (view_ && view_->MessageWindowOpen()) {
    if (bringToFront) view_->OpenMessageWindow(Displayed(), true);
    return;
  }
  MsgPtr entry;
  {
    std::lock_guard guard(msgLock_);
    // The notice waiting behind the button comes first, then the latest in the list.
    entry = buttonTarget_ ? buttonTarget_ : (messages_.empty() ? nullptr : messages_.back());
    if (!entry) return;
    displayed_ = entry;
    entry->direction = 0;
    buttonTarget_ = nullptr;
    // The list is not empty here, as RemoveMsgEntry clears a button target along with its entry.
    insertion_ = messages_.front();
  }
  SelectServer(entry->server);
  if (view_) view_->OpenMessageWindow(entry, bringToFront);
  RefreshPanel();
}

void Client::UpdateArrows() {
  MsgPtr shown = Displayed();
  if (!shown || !view_) return;
  // The previous arrow also counts notices still waiting on the servers; the next arrow knows only
  // the list.
  view_->SetArrows(HasEarlier(shown) || AnyServerHasMessages(), HasLater(shown));
}

// The panel signals when there is more than the message on display. One displayed message and no
// server reporting others turns it off; a second message turns it on. The view hears of changes
// only.
void Client::RefreshPanel() {
  if (!view_) return;
  bool only;
  bool any;
  {
    std::lock_guard guard(msgLock_);
    any = !messages_.empty();
    only = messages_.empty() || (messages_.size() == 1 && messages_.front() == displayed_);
  }
  only = only && !AnyServerHasMessages();
  (void)any;
  const auto change = panelState_.Set(!only, only);
  if (change.changed) view_->PanelMessages(panelState_.On(), change.flash);
}

void Client::OnNewNotice(const MsgPtr& entry, int kind) {
  if (kind == 106) {
    if (view_) view_->CloseMessageWindow();
    InsertMsgEntry(entry);
    {
      std::lock_guard guard(msgLock_);
      // Later notices are placed before the first entry, whatever the insertion point was.
      insertion_ = messages_.front();
    }
    ShowEntry(entry);
  } else {
    InsertMsgEntry(entry);
    bool atEnd, shown;
    {
      std::lock_guard guard(msgLock_);
      atEnd = messages_.back() == entry;
      shown = displayed_ != nullptr;
    }
    // With A shown and insertion_ at A, a new B lands before A: the window stays and just its
    // arrows change. With nothing shown, or with the entry at the end, ShowEntry decides.
    if (!atEnd && shown) {
      UpdateArrows();
    } else {
      ShowEntry(entry);
    }
  }
  const auto change = panelState_.Set(true, false);
  if (change.changed && view_) view_->PanelMessages(true, change.flash);
}

// Takes a notice out and chooses what to show next. The neighbour must be found before the
// removal; the earlier one is preferred. In A B C, the end of B leads to A and the end of A to B.
void Client::OnNoticeEnded(const MsgPtr& entry) {
  MsgPtr neighbour;
  bool neighbourLater = false, wasDisplayed, wasLast = false;
  {
    std::lock_guard guard(msgLock_);
    wasDisplayed = displayed_ == entry;
    auto it = std::find(messages_.begin(), messages_.end(), entry);
    if (wasDisplayed && it != messages_.end()) {
      wasLast = messages_.size() == 1;
      if (!wasLast) {
        if (it != messages_.begin()) {
          neighbour = *std::prev(it);
        } else {
          neighbour = *std::next(it);
          neighbourLater = true;
        }
      }
    }
  }
  if (wasDisplayed && view_) view_->CloseMessageWindow();
  RemoveMsgEntry(entry);
  UpdateArrows();
  RefreshPanel();
  // The end of a notice in the background leaves the open window alone.
  if (!wasDisplayed) return;
  if (!neighbour) {
    MsgPtr last;
    {
      std::lock_guard guard(msgLock_);
      if (!messages_.empty()) last = messages_.back();
    }
    // Covers a displayed notice that had no neighbour or was no longer listed.
    if (last) ShowEntry(last);
  } else if (neighbourLater && AnyServerHasMessages()) {
    {
      std::lock_guard guard(msgLock_);
      insertion_ = neighbour;
    }
    neighbour->direction = 1;
    // The neighbour is now the first entry, so a step backwards finds nothing in the list and asks
    // a server. What the server sends is inserted before the neighbour.
    OnStep(neighbour);
  } else {
    ShowEntry(neighbour);
  }
}

void Client::OnPresence(DWORD word, DWORD arrivals) {
  // The inner function releases msgLock_ on return, before the servers' locks are taken.
  const auto change = panelState_.Set((word & 1) != 0, [&] {
    std::lock_guard guard(msgLock_);
    return messages_.empty() || (messages_.size() == 1 && messages_.front() == displayed_);
  }() && !AnyServerHasMessages());
  if (change.changed && view_) view_->PanelMessages(panelState_.On(), change.flash);
  // Passed on even when the panel's state is unchanged, since the arrivals matter by themselves.
  if (view_) view_->Presence(word, arrivals);
}

// 0 stands for a session that is not remote; no value means that the remote address could not be
// had.
std::optional<DWORD> GetClientAddress() {
  if (!ktr::session::IsRemoteSession()) return 0;
  const auto address = ktr::session::RemoteClientAddress();
  if (!address) return std::nullopt;
  return address->Ipv4();
}

// True means that the session really changed and the workers have been stopped; this function does
// not start them again. Other events, and a repeat of the known state, return false and leave the
// workers running.
bool Client::OnSessionChange(const ktr::session::SessionChange& change) {
  using ktr::session::SessionEvent;
  DWORD console, address;
  if (change.event == SessionEvent::ConsoleConnect) {
    console = 1;
    address = 0;
  } else if (change.event == SessionEvent::RemoteConnect) {
    console = 0;
    if (!change.client) {
      Fatal(kMsgSystemCall, where::kPanel, 3, ERROR_INVALID_DATA, -3);
      return false;
    }
    address = change.client->Ipv4();
  } else {
    return false;
  }
  {
    std::lock_guard guard(ctx_.sessionLock);
    PanelSession& s = ctx_.session;
    if (s.console == console && s.clientAddress == address && s.sessionId == change.sessionId) return false;
    s.console = console;
    s.clientAddress = address;
    s.sessionId = change.sessionId;
  }
  // Running sessions were opened with the old client address, so they have to end before the new
  // one can be used.
  StopAllWorkers();
  return true;
}

void Client::RemoveAll() {
  // Goes over a copy, because each removal changes the list.
  for (const auto& m : Messages()) RemoveMsgEntry(m);
}

void Client::Reply(const ReplyRecord& reply) {
  MsgPtr entry = Displayed();
  if (!entry) {
    Fatal(kMsgInternal, where::kMsgWindow, 1, 0, -4);
    return;
  }
  // Stored before the worker is woken, as it reads the reply from the displayed entry. The outcome
  // comes back through OnNoticeEnded.
  entry->reply = reply;
  PostNoticeRequest(*entry->server, kReqSend);
}

void Client::Navigate(int direction) {
  MsgPtr entry = Displayed();
  if (!entry) return;
  entry->direction = direction;
  {
    std::lock_guard guard(msgLock_);
    // A notice fetched from a server is to land directly before the one the operator is leaving.
    insertion_ = entry;
  }
  Post([this, entry] { OnStep(entry); });
}

// Direction 1 goes to the earlier entry and 2 to the later one. A neighbour in the list is shown
// at once; otherwise only a step backwards asks a server, whose notice then arrives through
// OnNewNotice.
void Client::OnStep(const MsgPtr& entry) {
  MsgPtr neighbour;
  {
    std::lock_guard guard(msgLock_);
    auto it = std::find(messages_.begin(), messages_.end(), entry);
    if (it != messages_.end()) {
      if (entry->direction == 1 && it != messages_.begin()) neighbour = *std::prev(it);
      if (entry->direction == 2 && std::next(it) != messages_.end()) neighbour = *std::next(it);
    }
  }
  if (neighbour) {
    if (view_) view_->CloseMessageWindow();
    ShowEntry(neighbour);
    RefreshPanel();
    // An information notice that has been left is answered with OK by its own server's worker,
    // without the operator. The reply and autoReply_ must be set before the request wakes that
    // worker.
    if (entry->notice.IsInformation()) {
      entry->reply = PlainReply(static_cast<BYTE>(ButtonCode::Ok));
      {
        std::lock_guard guard(msgLock_);
        autoReply_ = entry;
      }
      PostNoticeRequest(*entry->server, kReqAutoReply);
    }
    return;
  }
  if (entry->direction != 1) return;
  // Ask the server before the current one (going backwards round the list)
  // that reports messages for its earlier notice.
  auto servers = Servers();
  auto current = CurrentServer(true);
  auto it = std::find(servers.begin(), servers.end(), current);
  const std::size_t n = servers.size();
  std::size_t start = it == servers.end() ? 0 : static_cast<std::size_t>(it - servers.begin());
  for (std::size_t k = 1; k <= n; ++k) {
    // Adding n keeps the unsigned subtraction from wrapping. With four servers and the current one
    // at 2, the order is 1, 0, 3, 2, so the current server is asked last.
    auto& s = servers[(start + n - k) % n];
    bool has;
    {
      std::lock_guard guard(s->lock);
      has = s->hasMessages;
    }
    if (has) {
      PostNoticeRequest(*s, kReqNavigate);
      return;
    }
  }
}

// --- List worker ----------------------------------------------------------------------

std::shared_ptr<ServerEntry> Client::ListServer() {
  std::lock_guard guard(listLock_);
  return listServer_;
}

void Client::StartListWorker(const std::shared_ptr<ServerEntry>& server) {
  // Before the lock, because stopping posts a request that takes listLock_ itself.
  StopListWorker();
  std::lock_guard guard(listLock_);
  listServer_ = server ? server : CurrentServer(true);
  listRequest_ = 0;
  // The new thread sleeps until the first PostListRequest, so starting it fetches nothing.
  listSignalled_ = false;
  listFirst_ = 1;
  listFiltered_ = false;
  listFilter_.clear();
  SelectServer(listServer_);
  listThread_ = std::thread([this] { ListWorker(); });
}

// Merges the request into what is still pending. Parameters left out keep their last values, so a
// plain refresh repeats the same page and filter.
void Client::PostListRequest(DWORD bits, std::optional<DWORD> first,
                             std::optional<std::pair<WORD, std::u16string>> filter,
                             std::optional<std::pair<DWORD, std::array<BYTE, 16>>> detailKey,
                             std::shared_ptr<ServerEntry> server) {
  std::lock_guard guard(listLock_);
  listRequest_ |= bits;
  if (first) listFirst_ = *first;
  if (filter) {
    // An empty text turns the filter off; a longer one is cut to 64 UTF-16 units.
    listFiltered_ = !filter->second.empty();
    listFilterType_ = filter->first;
    listFilter_ = filter->second.substr(0, 64);
  }
  if (detailKey) {
    detailPosition_ = detailKey->first;
    detailId_ = detailKey->second;
  }
  if (server) listServer_ = server;
  listSignalled_ = true;
  listSignal_.notify_all();
}

// A library call in progress is finished first, so this can block for as long as that call takes.
void Client::StopListWorker() {
  if (!listThread_.joinable()) return;
  PostListRequest(kReqStop);
  listThread_.join();
}

// One session per round, closed at the top of the next. Results go to the view as posted blocks,
// with null for a list that could not be had, so that a waiting window still gets its answer.
void Client::ListWorker() {
  KLORPNTC_HANDLE h = nullptr;
  uint32_t detail = 0;
  bool retry = false;
  DWORD bits = 0;
  auto post = [this](std::function<void(ClientView&)> fn) {
    Post([this, fn = std::move(fn)] {
      if (view_) fn(*view_);
    });
  };
  for (;;) {
    if (h) {
      api_.Close(h, KLORPNTC_QUERY_SESSION, &detail);
      h = nullptr;
    }
    DWORD first;
    bool filtered;
    WORD filterType;
    std::u16string filter;
    DWORD position;
    std::array<BYTE, 16> id;
    std::shared_ptr<ServerEntry> server;
    {
      std::unique_lock guard(listLock_);
      // A retry keeps the bits of the failed round and does not wait for a new signal.
      if (!retry) {
        listSignal_.wait(guard, [&] { return listSignalled_; });
        listSignalled_ = false;
        bits = std::exchange(listRequest_, 0);
      }
      retry = false;
      if (bits & kReqStop) return;
      // Copied under the lock, so the panel can change page, filter or server while the calls
      // below run.
      first = listFirst_;
      filtered = listFiltered_;
      filterType = listFilterType_;
      filter = listFilter_;
      position = detailPosition_;
      id = detailId_;
      server = listServer_;
    }
    if (!server) continue;
    // Replying needs the higher session type; reading lists and details does not.
    const uint32_t type = (bits & kListReply) ? KLORPNTC_QUERY_SESSION_LEVEL3 : KLORPNTC_QUERY_SESSION;
    int r = api_.Open(&h, SessionArgs(*server, type), &detail);
    const bool session = r >= 0 || r == -11;
    if (!session) {
      h = nullptr;
      if (IsInternal(r)) {
        Fatal(kMsgSystemCall, where::kListWorker, 1, detail, r);
        return;
      }
      const ErrorReport report = WorkerErrorReport(r, detail, where::kListWorker, 1, server->name);
      if (bits & kListDetail) {
        // The detail window says so and closes; the rest of the round goes
        // on without a session.
        post([report](ClientView& v) { v.DetailFailed(report); });
      } else {
        bool switching = false;
        DWORD dropped = 0;
        {
          std::lock_guard guard(listLock_);
          if ((listRequest_ & kListSwitch) && listServer_ && !SameName(listServer_->name, server->name)) {
            // The operator has chosen another server meanwhile: that is the
            // next round's work, and this server's failure is no news.
            switching = true;
          } else if (r != -10 && !(listRequest_ & kReqStop)) {
            // Requests queued meanwhile for this server are dropped, but a pending stop is left in
            // place or the thread could not be joined.
            dropped = std::exchange(listRequest_, 0);
            listSignalled_ = false;
          }
        }
        if (switching) continue;
        post([report](ClientView& v) { v.ShowWorkerError(report); });
        if (r == -10) {
          // The server is below the level that replies need: the list alone, once more.
          post([](ClientView& v) { v.ListMessages(nullptr, 105); });
          if (bits & kListMessages) {
            // Without the reply bit the next round opens the ordinary session type, so the list is
            // still shown.
            bits &= ~kListReply;
            retry = true;
          }
          continue;
        }
        // The windows waiting for the dropped requests are told, so they do not wait for results
        // that will not come.
        if (dropped & kListReply) post([](ClientView& v) { v.ListMessages(nullptr, 105); });
        if (dropped & kListDetail) post([](ClientView& v) { v.DetailFailed(std::nullopt); });
      }
    }
    // The reply call returns a list itself, so a separate one would be fetched for nothing.
    if (session && (bits & (kListMessages | kListReply)) == (kListMessages | kListReply)) bits &= ~kListMessages;
    // A failing call is shown on the list window and its result goes with no
    // block; without a session every call is skipped the same way.
    auto failed = [&](int result, DWORD step) {
      if (session && result < 0 && result != -11) {
        const ErrorReport report = WorkerErrorReport(result, detail, where::kListWorker, step, server->name);
        post([report](ClientView& v) { v.ShowWorkerError(report); });
      }
    };
    KLORPNTC_REQUEST request{};
    request.Kind = ListPage::kPageSize;
    request.First = first;
    request.TextFlag = filtered ? 1 : 0;
    request.TextType = filterType;
    // Points into the local filter text, which lives until the end of the round.
    request.Text = filtered ? reinterpret_cast<const uint16_t*>(filter.c_str()) : nullptr;
    if (bits & kListRequests) {
      KLORPNTC_REQUEST_LIST* block = nullptr;
      r = session ? api_.GetReqList(h, &block, &detail) : -1;
      failed(r, 2);
      // The posted closure shares the block, and the last holder frees it through the API,
      // possibly on the panel's thread.
      auto held = HoldBlock(api_, r >= 0 ? block : nullptr);
      post([held](ClientView& v) { v.ListRequests(held); });
    }
    if (bits & kListMessages) {
      KLORPNTC_LIST* block = nullptr;
      r = session ? api_.GetList(h, &request, &block, &detail) : -1;
      failed(r, 3);
      auto held = HoldBlock(api_, r >= 0 ? block : nullptr);
      post([held](ClientView& v) { v.ListMessages(held, 100); });
    }
    if ((bits & kListDetail) && session) {
      KLORPNTC_DETAIL_REQUEST dr{};
      dr.Word = position;
      std::memcpy(dr.MessageId, id.data(), 16);
      KLORPNTC_DETAIL* block = nullptr;
      r = api_.GetDetail(h, &dr, &block, &detail);
      // Results 0 and 5 are taken as bringing a detail; after another result the block is not
      // touched.
      auto held = HoldBlock(api_, (r == 0 || r == 5) ? block : nullptr);
      if (held) {
        post([position, held](ClientView& v) { v.ListDetail(position, held); });
      } else if (r < 0 && r != -11) {
        // Shown on the detail window, which then closes; nothing goes to the list.
        const ErrorReport report = WorkerErrorReport(r, detail, where::kListWorker, 4, server->name);
        post([report](ClientView& v) { v.DetailFailed(report); });
      }
    }
    if (bits & kListReply) {
      KLORPNTC_LIST* block = nullptr;
      r = session ? api_.ReplyNotices(h, &request, &block, &detail) : -1;
      failed(r, 5);
      auto held = HoldBlock(api_, r >= 0 ? block : nullptr);
      // Kind 104 marks a list that came from a reply, while 100 marks one that was simply fetched.
      post([held](ClientView& v) { v.ListMessages(held, 104); });
    }
  }
}

}  // namespace zt4kpmsg
