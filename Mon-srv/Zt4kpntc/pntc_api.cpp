// The exported functions of the notification library: arguments checked in
// the order the callers rely on, the session's state kept per handle, the
// records and blocks the caller sees laid out from what the session
// decoded. Every export runs behind the exception barrier.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kpntc/klorpntc.h"
#include "Mon-srv/Zt4kpntc/ntc_export.h"
#include "Mon-srv/Zt4kpntc/ntc_session.h"
#include "Mon-srv/Zt4kpntc/ntc_records.h"
#include "platform/base/barrier.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/net/net.h"
#include "platform/process/process.h"

namespace ktr::ntc {
namespace {

using exports::Export;
using exports::Fail;
using exports::SessionResult;
using exports::Text;
using exports::ToAnsi;

// Record layouts as callers compiled against them see them.
static_assert(offsetof(KLORPNTC_NOTICE, NoticeFlag) == 4 && offsetof(KLORPNTC_NOTICE, ClassByte) == 5 &&
              offsetof(KLORPNTC_NOTICE, HeadByte6) == 6 && offsetof(KLORPNTC_NOTICE, AnswerStyle) == 7 &&
              offsetof(KLORPNTC_NOTICE, HeadByte8) == 8 && offsetof(KLORPNTC_NOTICE, HeadByte9) == 9 &&
              offsetof(KLORPNTC_NOTICE, Product) == 16);
// The first operand makes the check pass on any other pointer width, so each width gets its own
// table. Product at 16 is followed by Text at 20 here but at 24 with 8-byte pointers, which need
// 8-byte alignment.
static_assert(sizeof(void*) != 4 ||
              (offsetof(KLORPNTC_NOTICE, Text) == 20 && offsetof(KLORPNTC_NOTICE, Printer) == 28 &&
               offsetof(KLORPNTC_NOTICE, Document) == 32 && offsetof(KLORPNTC_NOTICE, Owner) == 36 &&
               offsetof(KLORPNTC_NOTICE, ButtonCount) == 40 && offsetof(KLORPNTC_NOTICE, DefaultButton) == 41 &&
               offsetof(KLORPNTC_NOTICE, Buttons) == 48 && offsetof(KLORPNTC_NOTICE, ChoiceButtonCount) == 56 &&
               offsetof(KLORPNTC_NOTICE, ChoiceDefault) == 57 && offsetof(KLORPNTC_NOTICE, ChoiceButtons) == 64 &&
               offsetof(KLORPNTC_NOTICE, PageWords) == 72 && offsetof(KLORPNTC_NOTICE, ChoiceCount) == 96 &&
               offsetof(KLORPNTC_NOTICE, Choices) == 104 && offsetof(KLORPNTC_NOTICE, MessageId) == 136 &&
               sizeof(KLORPNTC_NOTICE) == 152));
// Choices takes 64 bytes here, from 128 to 192, against 32 in the 4-byte table, and the 16 bytes
// of MessageId end the record at 208.
static_assert(sizeof(void*) != 8 ||
              (offsetof(KLORPNTC_NOTICE, Text) == 24 && offsetof(KLORPNTC_NOTICE, Printer) == 40 &&
               offsetof(KLORPNTC_NOTICE, Document) == 48 && offsetof(KLORPNTC_NOTICE, Owner) == 56 &&
               offsetof(KLORPNTC_NOTICE, ButtonCount) == 64 && offsetof(KLORPNTC_NOTICE, Buttons) == 72 &&
               offsetof(KLORPNTC_NOTICE, ChoiceButtonCount) == 80 && offsetof(KLORPNTC_NOTICE, ChoiceButtons) == 88 &&
               offsetof(KLORPNTC_NOTICE, PageWords) == 96 && offsetof(KLORPNTC_NOTICE, ChoiceCount) == 120 &&
               offsetof(KLORPNTC_NOTICE, Choices) == 128 && offsetof(KLORPNTC_NOTICE, MessageId) == 192 &&
               sizeof(KLORPNTC_NOTICE) == 208));
// The answer record has the same offsets on both widths, so one unconditional check is enough.
static_assert(offsetof(KLORPNTC_ANSWER, Form) == 1 && offsetof(KLORPNTC_ANSWER, Button) == 2 &&
              offsetof(KLORPNTC_ANSWER, WithParameters) == 3 && offsetof(KLORPNTC_ANSWER, Page) == 8 &&
              offsetof(KLORPNTC_ANSWER, Page2) == 12 && offsetof(KLORPNTC_ANSWER, Page3) == 16 &&
              offsetof(KLORPNTC_ANSWER, Choice) == 20 && sizeof(KLORPNTC_ANSWER) == 24);
static_assert(offsetof(KLORPNTC_REQUEST, First) == 4 && offsetof(KLORPNTC_REQUEST, TextFlag) == 8 &&
              offsetof(KLORPNTC_REQUEST, TextType) == 16 && offsetof(KLORPNTC_REQUEST, Text) == 24);
static_assert(offsetof(KLORPNTC_DETAIL_REQUEST, MessageId) == 4 && sizeof(KLORPNTC_DETAIL_REQUEST) == 20);
static_assert(offsetof(KLORPNTC_LIST_ENTRY, MsgNumber) == 16 && offsetof(KLORPNTC_LIST_ENTRY, ReplyCode) == 21 &&
              offsetof(KLORPNTC_LIST_ENTRY, AnswerTime) == 24 && offsetof(KLORPNTC_LIST_ENTRY, AnswerPage) == 32 &&
              offsetof(KLORPNTC_LIST_ENTRY, AnswerChoice) == 40);
static_assert(sizeof(void*) != 4 || sizeof(KLORPNTC_LIST_ENTRY) == 52);
static_assert(sizeof(void*) != 8 || (offsetof(KLORPNTC_LIST_ENTRY, Name) == 48 && sizeof(KLORPNTC_LIST_ENTRY) == 64));

constexpr DWORD kNoHandle = KLORPNTC_E_NO_HANDLE;
// The character limits count UTF-16 units before conversion to ANSI. The server address shares
// this limit with the host name.
constexpr std::size_t kMaxHostChars = 63;
constexpr std::size_t kMaxUserChars = 20;
constexpr std::size_t kMaxAddressChars = 15;
constexpr std::size_t kMaxRequestKind = 20;
constexpr std::size_t kMaxRequestTextChars = 64;
constexpr std::size_t kHostAnsiBytes = 128;

// The caller holds a raw pointer to this as its handle. OpenW gives up ownership once the pointer
// is registered, and Close takes it back and frees it.
struct Handle {
  std::unique_ptr<Session> session;
  DWORD type = 0;
  DWORD threadId = 0;
  // While this is set, receives, sends and queries are refused with KLORPNTC_E_FAILED_BEFORE and
  // do not reach the session. Close does not look at it, so a failed session can still be closed.
  bool failed = false;
  bool held = false;               // a pushed message has been handed to the caller
  PushedMessage last;              // the last message handed to the caller
  NoticeTexts texts;               // the texts the caller's record points into
};

// Live handles and blocks: a pointer that the library did not hand out is
// refused, never followed.
struct Registry {
  // Guards both containers. It is held for lookups, insertions and removals, but not while a
  // session call runs, so one caller's long receive does not hold up the others.
  std::mutex lock;
  std::set<Handle*> handles;
  // Keyed by the address of the block's head, which is the pointer the caller gets. Blocks are not
  // tied to a handle: closing the session leaves them in place until FreeInfo is called.
  std::map<const void*, std::unique_ptr<InfoBlock>> blocks;
};
// A local static is built on first use, and the language makes that first construction safe
// between threads.
Registry& Live() {
  static Registry r;
  return r;
}

// Only the pointer's value is compared, so an unknown handle is not dereferenced. Null is never
// registered and therefore also comes back as nullptr.
Handle* Find(KLORPNTC_HANDLE h) {
  std::lock_guard lock(Live().lock);
  auto* p = static_cast<Handle*>(h);
  return Live().handles.count(p) ? p : nullptr;
}






// The fields of a message that an answer is checked against.
struct Facts {
  BYTE noticeFlag = 0;
  // BuildAnswer reads 2 as a style that takes no page or choice parameters.
  BYTE answerStyle = 2;
  std::array<BYTE, 8> buttons{};
  std::array<BYTE, 8> choiceButtons{};
  std::array<DWORD, 6> pageWords{};
  DWORD choiceCount = 0;
  mscp::MessageId id;
};

// Copies the values out of the record, so the result holds no pointer into the caller's memory.
// The 16 bytes of the message id are converted from their host form here.
Facts FactsOf(const KLORPNTC_NOTICE& n) {
  Facts f;
  f.noticeFlag = n.NoticeFlag;
  f.answerStyle = n.AnswerStyle;
  std::copy(std::begin(n.Buttons), std::end(n.Buttons), f.buttons.begin());
  std::copy(std::begin(n.ChoiceButtons), std::end(n.ChoiceButtons), f.choiceButtons.begin());
  std::copy(std::begin(n.PageWords), std::end(n.PageWords), f.pageWords.begin());
  f.choiceCount = n.ChoiceCount;
  f.id = mscp::GetHostMessageId(std::span<const BYTE, 16>(n.MessageId, 16));
  return f;
}

// Goes through the caller's record layout, so a stored message is checked on exactly the fields a
// caller's record would give. The scratch texts may end with this function because Facts keeps
// none of the record's text pointers.
Facts FactsOf(const PushedMessage& m) {
  KLORPNTC_NOTICE n{};
  NoticeTexts scratch;
  FillNotice(m, scratch, n);
  return FactsOf(n);
}

// Zero marks an unused slot in the lists of eight, so it must be ruled out first; otherwise button
// 0 would match any list with a free slot.
bool Offers(const std::array<BYTE, 8>& list, BYTE button) {
  return button != 0 && std::find(list.begin(), list.end(), button) != list.end();
}

// The 36-byte answer from the caller's answer record and the message.
std::optional<DWORD> BuildAnswer(const KLORPNTC_ANSWER& a, const Facts& f, AnswerPayload& out) {
  out = AnswerPayload{};
  out.id = f.id;
  out.noticeFlag = f.noticeFlag;
  // A nonzero Page3 of the caller wins. Otherwise pageWords[2] decides whether there is a value:
  // with pageWords[2] at 0 the result is 0, and with pageWords[2] at 1 and pageWords[3] at 4 it is
  // 5.
  const DWORD third = a.Page3 != 0 ? a.Page3 : f.pageWords[2] == 0 ? 0 : f.pageWords[3] + 1;
  out.page3 = third;
  // These are the defaults, one above the message's own words: a pageWords[1] of 2 gives page 3.
  // They stay in the answer unless the caller's parameters are taken further down.
  out.page = f.pageWords[1] + 1;
  out.page2 = f.pageWords[5] + 1;
  out.choice = 0;
  // A bare acknowledgement returns before the button check, so whatever the caller left in Form
  // and Button does not matter. The page defaults set above still go out with it.
  if (a.Answered == 0) {
    out.form = 1;
    out.button = kButtonBareAcknowledge;
    return std::nullopt;
  }
  // Form 1 is checked against the ordinary buttons and any other value against the choice buttons;
  // the line below accordingly sends any other value as 2.
  if (!Offers(a.Form == 1 ? f.buttons : f.choiceButtons, a.Button)) return KLORPNTC_E_BUTTON;
  out.form = a.Form == 1 ? 1 : 2;
  out.button = a.Button;
  // The caller's page and choice count only when all three conditions hold. Otherwise they are
  // ignored without an error and the defaults remain.
  if (f.noticeFlag == 0 && f.answerStyle != 2 && a.WithParameters == 1) {
    // Page is signed in the caller's record, so zero and negative values are refused before the
    // cast to DWORD, which would turn -1 into 0xFFFFFFFF.
    if (a.Page <= 0) return KLORPNTC_E_PAGE;
    // The bound is inclusive and 0 is accepted: with a choiceCount of 3, the values 0 to 3 pass
    // and 4 is refused.
    if (a.Choice > f.choiceCount) return KLORPNTC_E_CHOICE;
    out.page = static_cast<DWORD>(a.Page);
    out.page2 = a.Page2;
    out.choice = a.Choice;
  }
  return std::nullopt;
}

int OpenW(KLORPNTC_HANDLE* handle, uint32_t type, uint16_t clientNumber, const uint16_t* hostName,
          const uint16_t* serverAddress, const uint16_t* userName, const uint8_t* identityId,
          const uint16_t* addressText, uint32_t port, uint32_t logMode, const uint16_t* logFile, uint32_t logSize,
          uint32_t* detail) {
  *detail = 0;
  // The pointer must be checked before the next line clears the caller's handle. From there on, a
  // failed open leaves the caller with a null handle.
  if (!handle) return Fail(detail, kResultArgument, kNoHandle);
  *handle = nullptr;
  if (type != KLORPNTC_NOTICE_SESSION && type != KLORPNTC_QUERY_SESSION && type != KLORPNTC_QUERY_SESSION_LEVEL3)
    return Fail(detail, kResultArgument, KLORPNTC_E_SESSION_TYPE);
  // The port arrives as 32 bits and is narrowed to a WORD later, so 65536 must be refused here or
  // it would become 0. A port of 0 is valid and selects the default.
  if (port > 0xFFFF) return Fail(detail, kResultArgument, KLORPNTC_E_PORT);
  // Allocated before anything is connected, so running out of memory here leaves no session to
  // undo.
  std::unique_ptr<Handle> h(new (std::nothrow) Handle);
  if (!h) return Fail(detail, kResultNoMemory, ERROR_NOT_ENOUGH_MEMORY);
  const std::u16string host = Text(hostName), server = Text(serverAddress), user = Text(userName),
                       address = Text(addressText);
  if (host.size() > kMaxHostChars) return Fail(detail, kResultArgument, KLORPNTC_E_HOST_NAME);
  const auto hostAnsi = ToAnsi(host);
  // The character limit does not bound the converted length, since one character can take several
  // bytes. 63 characters of two bytes make 126 and pass; 43 of three bytes make 129 and are
  // refused. A name that cannot be converted gets the same detail.
  if (!hostAnsi || hostAnsi->size() >= kHostAnsiBytes) return Fail(detail, kResultProtocol, kDetailConversion);
  if (server.size() > kMaxHostChars) return Fail(detail, kResultArgument, KLORPNTC_E_SERVER_ADDRESS);
  const auto serverAnsi = ToAnsi(server);
  if (!serverAnsi) return Fail(detail, kResultProtocol, kDetailConversion);
  if (user.size() > kMaxUserChars) return Fail(detail, kResultArgument, KLORPNTC_E_USER_NAME);
  if (address.size() > kMaxAddressChars) return Fail(detail, kResultArgument, KLORPNTC_E_ADDRESS_TEXT);

  SessionOptions o;
  o.flavor = Flavor::Pntc;
  o.notice = type == KLORPNTC_NOTICE_SESSION;
  o.openSubCommand = o.notice ? kOpenNoticeQueryKind : kOpenQuery;
  o.clientNumber = clientNumber;
  o.host = *hostAnsi;
  // Without a host name the local computer's name is used. Winsock must be running for
  // gethostname, and the error code is read before the WinsockSession object goes out of scope.
  if (o.host.empty()) {
    net::WinsockSession winsock;
    // The buffer is zeroed and its last byte is withheld from the call, so the name stays
    // terminated even if it fills the space offered.
    char local[256] = {};
    if (winsock::gethostname(local, sizeof local - 1) != 0)
      return Fail(detail, kResultSocket, static_cast<DWORD>(winsock::WSAGetLastError()));
    o.host = local;
  }
  o.serverAddress = *serverAnsi;
  o.port = static_cast<WORD>(port == 0 ? mscp::kDefaultPort : port);
  o.items.userName = user;
  o.items.addressText = address;
  // A null identity leaves the request's identity at its default value.
  if (identityId) o.items.identity = UuidOf(identityId);
  o.items.localAddress = AnsiToWide(LocalAddressText());
  o.items.terminalName = AnsiToWide(TerminalClientName());
  h->threadId = GetCurrentThreadId();
  o.trace = TraceSettings{logMode, Text(logFile), logSize, h->threadId};
  // Written through a temporary trace before the session exists, so the log has this line even
  // when the open fails.
  Trace(o.trace).Printf("%s\r\n", wtrace::OsShortLine().c_str());

  std::unique_ptr<Session> session;
  const Outcome opened = Session::Open(o, session);
  // The test is on the session, not on the result: a notice session below level 5 comes back with
  // result -11 and is still usable. It is registered like any other, and the last line returns its
  // negative result together with a valid handle.
  if (!session) return Fail(detail, opened.result, opened.detail);
  // Only the type that asks for level 3 is held to it. The session is already open with the
  // service by now, so it is closed first; the outcome of that close is dropped in favour of -10.
  if (type == KLORPNTC_QUERY_SESSION_LEVEL3 && session->level() < 3) {
    session->Close();
    return Fail(detail, kResultLevel3, 0);
  }
  h->type = type;
  h->session = std::move(session);
  {
    std::lock_guard lock(Live().lock);
    // Inserting can throw, so the pointer is registered while h still owns it and released only
    // afterwards.
    Live().handles.insert(h.get());
  }
  *handle = h.release();
  return Fail(detail, opened.result, opened.detail);
}

int Close(KLORPNTC_HANDLE handle, uint32_t type, uint32_t* detail) {
  *detail = 0;
  // KLORPNTC_QUERY_SESSION_LEVEL3 is not accepted here; a session opened with it is closed with
  // the plain query type.
  if (type != KLORPNTC_NOTICE_SESSION && type != KLORPNTC_QUERY_SESSION)
    return Fail(detail, kResultArgument, KLORPNTC_E_SESSION_TYPE);
  std::unique_ptr<Handle> h;
  {
    std::lock_guard lock(Live().lock);
    auto* p = static_cast<Handle*>(handle);
    // Erasing under the lock lets only one caller take the handle: a second close finds nothing
    // and gets kNoHandle. The pointer is not followed before this has succeeded.
    if (!Live().handles.erase(p)) return Fail(detail, kResultArgument, kNoHandle);
    h.reset(p);
  }
  // Runs after the lock is released, so ending the session does not block other handles. The
  // handle is freed on return whatever the outcome, so a failed close cannot be repeated.
  const Outcome o = h->session->Close();
  *detail = o.detail;
  return o.result < 0 ? o.result : 0;
}

int RecvW(KLORPNTC_HANDLE handle, uint32_t waitMs, uint32_t* words, KLORPNTC_NOTICE* notice, uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, kNoHandle);
  if (h->failed) return Fail(detail, kResultState, KLORPNTC_E_FAILED_BEFORE);
  if (!h->session->notice()) return Fail(detail, kResultState, KLORPNTC_E_NOT_OPEN);
  ReceiveResult r;
  const Outcome o = h->session->Receive(notice != nullptr, waitMs, r);
  // A session whose threads have ended takes this path even with a good outcome. The caller's
  // words and notice are then left untouched.
  if (!o.ok() || h->session->broken()) return SessionResult(*h, o, detail);
  if (words) {
    words[0] = r.flags;
    words[1] = r.count;
  }
  // Without a message in the result, held and last keep their earlier values. That is so when
  // notice is null, because Receive is then told that no message is wanted.
  if ((r.event == kEventNew || r.event == kEventAgain) && r.message) {
    h->held = true;
    h->last = *r.message;
    // The record points into texts kept in the handle, so its strings stay valid only until a
    // later receive fills another record or the handle is closed.
    if (notice) FillNotice(h->last, h->texts, *notice);
  } else if (r.event == kEventReleased) {
    // After a withdrawal a send is refused with KLORPNTC_E_NO_MESSAGE until another message
    // arrives. The caller's record is cleared, and only the id of the withdrawn message is filled
    // in.
    h->held = false;
    if (notice) {
      *notice = KLORPNTC_NOTICE{};
      if (r.released) mscp::PutHostMessageId(*r.released, std::span<BYTE, 16>(notice->MessageId, 16));
    }
  }
  // The event kind is itself the result: 0 for nothing within the wait, 1 for a new message, 3 for
  // a withdrawn one and 6 for one brought again.
  return r.event;
}

int Send(KLORPNTC_HANDLE handle, uint32_t type, const KLORPNTC_ANSWER* answer, const KLORPNTC_NOTICE* notice,
         uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, kNoHandle);
  if (type != KLORPNTC_SEND_ANSWER && type != KLORPNTC_SEND_CHANGE)
    return Fail(detail, kResultArgument, KLORPNTC_E_SESSION_TYPE);
  if (!answer) return Fail(detail, kResultArgument, KLORPNTC_E_NO_RECORD);
  if (h->failed) return Fail(detail, kResultState, KLORPNTC_E_FAILED_BEFORE);
  if (!h->session->notice()) return Fail(detail, kResultState, KLORPNTC_E_NOT_OPEN);
  if (!h->held) return Fail(detail, kResultState, KLORPNTC_E_NO_MESSAGE);
  // The caller's own record takes precedence, and the message id sent to the service comes from it
  // too. With a null notice, the last message received with its content is used.
  const Facts f = notice ? FactsOf(*notice) : FactsOf(h->last);
  Outcome o;
  if (type == KLORPNTC_SEND_ANSWER) {
    AnswerPayload a;
    // A refused answer returns before anything is written and leaves held set, so the caller can
    // correct the record and send again.
    if (const auto bad = BuildAnswer(*answer, f, a)) return Fail(detail, kResultArgument, *bad);
    o = h->session->Write(kWriteAnswer, BuildAnswerPayload(a));
  } else {
    DWORD change = 0;
    // For a change, the answer pointer leads to a plain 32-bit value and not to an answer record.
    // Copying its bytes avoids any demand on type or alignment.
    std::memcpy(&change, answer, sizeof change);
    o = h->session->Write(kWriteChange, BuildChangePayload(f.id, change));
  }
  // Result 3, a message that is no longer current, also counts as ok and ends the hold just as 0
  // does. After a failed write the message stays held.
  if (o.ok()) h->held = false;
  return SessionResult(*h, o, detail);
}

// A query: the request, the service's status and the payload of its answer.
// Status 1 (nothing to say) is result 0 without a block.
struct QueryAnswer {
  Outcome outcome;
  WORD status = 0;
  std::vector<BYTE> body;
};
// The status means something only when the outcome is ok, so callers must test the outcome first.
QueryAnswer RunQuery(Handle& h, WORD sub, std::span<const BYTE> payload) {
  QueryAnswer q;
  mscp::MscpHeader header;
  q.outcome = h.session->Query(sub, payload, header, q.body);
  q.status = header.status;
  return q;
}

// Serves both the list and the reply-notice request, which differ only in the subcommand passed as
// sub.
int ListQuery(KLORPNTC_HANDLE handle, WORD sub, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
              uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, kNoHandle);
  if (!request || !block) return Fail(detail, kResultArgument, KLORPNTC_E_NO_RECORD);
  *block = nullptr;
  if (request->Kind > kMaxRequestKind) return Fail(detail, kResultArgument, KLORPNTC_E_REQUEST_KIND);
  ListRequest r;
  r.kind = request->Kind;
  r.word1 = request->First;
  r.textFlag = request->TextFlag;
  r.word3 = request->Reserved;
  r.textType = request->TextType;
  // Text is looked at only when the flag is exactly 1; with any other value the pointer may be
  // anything and an empty text goes out. A text of 64 characters passes and one of 65 is refused.
  if (request->TextFlag == 1) {
    if (!request->Text) return Fail(detail, kResultArgument, KLORPNTC_E_NO_REQUEST_TEXT);
    r.text = Text(request->Text);
    if (r.text.size() > kMaxRequestTextChars) return Fail(detail, kResultArgument, KLORPNTC_E_REQUEST_TEXT);
  }
  // The session's state is checked after the request, so a faulty request is reported as such even
  // on a failed or notice session.
  if (h->failed) return Fail(detail, kResultState, KLORPNTC_E_FAILED_BEFORE);
  if (h->session->notice()) return Fail(detail, kResultState, KLORPNTC_E_NOT_OPEN);
  const QueryAnswer q = RunQuery(*h, sub, BuildListRequest(r));
  if (!q.outcome.ok()) return SessionResult(*h, q.outcome, detail);
  // An empty answer is a success with a null block, so callers must test the block as well as the
  // result.
  if (q.status == kStatusEmpty) return 0;
  // The status is added to the detail base: 0x08030000 with a status of 9 gives 0x08030009.
  if (q.status != 0) return SessionResult(*h, {kResultProtocol, kDetailServerStatus + q.status}, detail);
  MessageList list;
  if (DecodeMessageList(q.body, list) != 0) return SessionResult(*h, {kResultProtocol, kDetailPacket}, detail);
  auto b = MakeListBlock(list);
  *block = &b->head;
  std::lock_guard lock(Live().lock);
  // The key is the same address the caller received, and FreeInfo needs it to find the block.
  // std::move is only a cast, so b still owns the block when its head's address is taken.
  Live().blocks.emplace(&b->head, std::move(b));
  return 0;
}

int DetailQuery(KLORPNTC_HANDLE handle, const KLORPNTC_DETAIL_REQUEST* request, KLORPNTC_DETAIL** block,
                uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, kNoHandle);
  if (!request || !block) return Fail(detail, kResultArgument, KLORPNTC_E_NO_RECORD);
  *block = nullptr;
  if (h->failed) return Fail(detail, kResultState, KLORPNTC_E_FAILED_BEFORE);
  if (h->session->notice()) return Fail(detail, kResultState, KLORPNTC_E_NOT_OPEN);
  const auto id = mscp::GetHostMessageId(std::span<const BYTE, 16>(request->MessageId, 16));
  const QueryAnswer q = RunQuery(*h, kQueryDetail, BuildDetailRequest(request->Word, id));
  if (!q.outcome.ok()) return SessionResult(*h, q.outcome, detail);
  if (q.status == kStatusEmpty) return 0;
  // A message that no longer exists is a normal answer with the positive result 5. It goes through
  // Fail, which does not receive the handle and so cannot change its state.
  if (q.status == kStatusGone) return Fail(detail, 5, kStatusGone);
  if (q.status != 0) return SessionResult(*h, {kResultProtocol, kDetailServerStatus + q.status}, detail);
  MessageDetail d;
  if (DecodeMessageDetail(q.body, d) != 0) return SessionResult(*h, {kResultProtocol, kDetailPacket}, detail);
  auto b = MakeDetailBlock(d);
  *block = &b->head;
  std::lock_guard lock(Live().lock);
  Live().blocks.emplace(&b->head, std::move(b));
  return 0;
}

int RequestListQuery(KLORPNTC_HANDLE handle, KLORPNTC_REQUEST_LIST** block, uint32_t* detail) {
  *detail = 0;
  Handle* h = Find(handle);
  if (!h) return Fail(detail, kResultArgument, kNoHandle);
  if (!block) return Fail(detail, kResultArgument, KLORPNTC_E_NO_RECORD);
  *block = nullptr;
  if (h->failed) return Fail(detail, kResultState, KLORPNTC_E_FAILED_BEFORE);
  if (h->session->notice()) return Fail(detail, kResultState, KLORPNTC_E_NOT_OPEN);
  // This request has no payload; the subcommand alone says what is wanted.
  const QueryAnswer q = RunQuery(*h, kQueryRequestList, {});
  if (!q.outcome.ok()) return SessionResult(*h, q.outcome, detail);
  if (q.status == kStatusEmpty) return 0;
  if (q.status != 0) return SessionResult(*h, {kResultProtocol, kDetailServerStatus + q.status}, detail);
  RequestList list;
  if (DecodeRequestList(q.body, list) != 0) return SessionResult(*h, {kResultProtocol, kDetailPacket}, detail);
  auto b = MakeRequestListBlock(list);
  *block = &b->head;
  std::lock_guard lock(Live().lock);
  Live().blocks.emplace(&b->head, std::move(b));
  return 0;
}

// One function frees the blocks of the three query kinds, since they share the registry. An
// address that is unknown or already freed is refused with ERROR_INVALID_HANDLE.
int FreeInfo(void* block, uint32_t* detail) {
  *detail = 0;
  if (!block) return Fail(detail, kResultArgument, KLORPNTC_E_NO_RECORD);
  std::unique_ptr<InfoBlock> b;
  {
    std::lock_guard lock(Live().lock);
    auto it = Live().blocks.find(block);
    if (it == Live().blocks.end()) return Fail(detail, kResultResource, ERROR_INVALID_HANDLE);
    // Ownership moves to the local pointer, so the block's memory is released after the lock has
    // been given up.
    b = std::move(it->second);
    Live().blocks.erase(it);
  }
  return 0;
}

// Shared by the ANSI exports. They touch no argument but detail, so a caller's handle or block
// pointer keeps its old value.
int NotSupported(uint32_t* detail) { return Fail(detail, kResultProtocol, kDetailNotSupported); }

}  // namespace
}  // namespace ktr::ntc

using namespace ktr::ntc;

extern "C" {

int KlorPntcOpenW(KLORPNTC_HANDLE* handle, uint32_t type, uint16_t clientNumber, const uint16_t* hostName,
                  const uint16_t* serverAddress, const uint16_t* userName, const uint8_t* identityId,
                  const uint16_t* addressText, uint32_t port, uint32_t logMode, const uint16_t* logFile,
                  uint32_t logSize, uint32_t* detail) {
  // Must come before the call, because the inner functions clear *detail as their first step. A
  // caller without a detail word gets the bare argument result.
  if (!detail) return kResultArgument;
  return Export(detail, [&] {
    return OpenW(handle, type, clientNumber, hostName, serverAddress, userName, identityId, addressText, port,
                 logMode, logFile, logSize, detail);
  });
}

int KlorPntcOpenA(KLORPNTC_HANDLE*, uint32_t, uint16_t, const char*, const char*, const char*, const uint8_t*,
                  const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return NotSupported(detail); });
}

int KlorPntcClose(KLORPNTC_HANDLE handle, uint32_t type, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Close(handle, type, detail); });
}

// The second argument is accepted but not used; the handle alone decides which session is read.
int KlorPntcRecvW(KLORPNTC_HANDLE handle, uint32_t, uint32_t waitMs, uint32_t* words, KLORPNTC_NOTICE* notice,
                  uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return RecvW(handle, waitMs, words, notice, detail); });
}

int KlorPntcRecvA(KLORPNTC_HANDLE, uint32_t, uint32_t, uint32_t*, void*, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return NotSupported(detail); });
}

int KlorPntcSend(KLORPNTC_HANDLE handle, uint32_t type, const KLORPNTC_ANSWER* answer, const KLORPNTC_NOTICE* notice,
                 uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return Send(handle, type, answer, notice, detail); });
}

int KlorPntcGetListInfoW(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
                         uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return ListQuery(handle, kQueryList, request, block, detail); });
}

int KlorPntcReplyNoticeMsgW(KLORPNTC_HANDLE handle, const KLORPNTC_REQUEST* request, KLORPNTC_LIST** block,
                            uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return ListQuery(handle, kQueryReplyNotices, request, block, detail); });
}

int KlorPntcGetDetailInfoW(KLORPNTC_HANDLE handle, const KLORPNTC_DETAIL_REQUEST* request, KLORPNTC_DETAIL** block,
                           uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return DetailQuery(handle, request, block, detail); });
}

int KlorPntcGetReqListInfoW(KLORPNTC_HANDLE handle, KLORPNTC_REQUEST_LIST** block, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return RequestListQuery(handle, block, detail); });
}

int KlorPntcGetReqListInfoA(KLORPNTC_HANDLE, void**, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return NotSupported(detail); });
}

// Two more exports are aliases of this function, so a change to its behaviour or parameters
// applies to three names.
int KlorPntcGetListInfoA(KLORPNTC_HANDLE, const void*, void**, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return NotSupported(detail); });
}
// The same function under the two other ANSI names.
int KlorPntcGetDetailInfoA(KLORPNTC_HANDLE, const void*, void**, uint32_t*)
    __attribute__((alias("KlorPntcGetListInfoA")));
// An alias needs its target defined in the same source file. KlorPntcGetReqListInfoA takes one
// argument fewer and therefore has a body of its own.
int KlorPntcReplyNoticeMsgA(KLORPNTC_HANDLE, const void*, void**, uint32_t*)
    __attribute__((alias("KlorPntcGetListInfoA")));

int KlorPntcFreeInfo(void* block, uint32_t* detail) {
  if (!detail) return kResultArgument;
  return Export(detail, [&] { return FreeInfo(block, detail); });
}

}  // extern "C"
