// MSCP connections: every accepted connection gets one session slot with its
// mailslot "svc_msgsnd.%03d" and two threads. The socket reader
// CmRecvfromClient receives packets, checks and decodes them and forwards
// each as a mailslot message; the session thread CmSendtoClient reads that
// mailslot and does all the work (the client commands, the mail of the
// message-control slots, the stop). The accept control thread frees the slot
// once the session thread has ended.
#pragma once
#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_msgblock.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/Zt4kmmng/svc_store_query.h"
#include "Mon-srv/msgfmt/mscp.h"
#include "platform/base/types.h"
#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

namespace zt4k {

struct ServiceContext;

inline constexpr DWORD kSessionSlotCount = 1024;
inline constexpr std::size_t kSessionBlockSize = 24576;  // send area, then receive area
inline constexpr std::size_t kSessionSendArea = 12288;

// Session kinds.
inline constexpr DWORD kSessionNotice = 0;
inline constexpr DWORD kSessionOldLibrary = 0x1000000;
inline constexpr DWORD kSessionLinkageBit = 0x2000000;
inline constexpr DWORD kSessionQuery = 0x4000000;
inline constexpr DWORD kSessionLinkage = 0x6000000;

// Session state flags.
inline constexpr DWORD kSessOpen = 0x2;
// Linkage sessions: a result is asked, an SNDM waits for its reply, the SNDM was accepted.
inline constexpr DWORD kLinkResultAsked = 0x4;
inline constexpr DWORD kLinkSndmWaits = 0x8;
inline constexpr DWORD kLinkSndmAccepted = 0x10;
inline constexpr DWORD kSessWaiting = 0x4;
inline constexpr DWORD kSessSummaryDue = 0x10000;
inline constexpr DWORD kSessMoreTold = 0x20000;
// Second state word: the session is closing.
inline constexpr DWORD kSessClosing = 0x80000000;

// Sub-command flags of open and close.
inline constexpr WORD kSubOldLibrary = 0x1000;
inline constexpr WORD kSubQuery = 0x2000;

// What one source of connections may hold: a quarter of the sessions (an
// idle flood from one host shuts nobody else out), and the slots kept for
// the connections of the message clients' panels registered on this
// computer, which are served whatever else holds the sessions.
inline constexpr DWORD kSessionsPerSource = kSessionSlotCount / 4;
inline constexpr DWORD kPanelReserve = 64;

// The source of a connection for its share: an IPv4 address (also one
// mapped into IPv6), or the first 64 bits of an IPv6 address (what one host
// commonly holds).
struct SessionSource {
  int family = 0;  // 4 or 6; 0 for a peer of another family
  std::uint64_t bits = 0;
  auto operator<=>(const SessionSource&) const = default;
};
SessionSource SourceOf(const ktr::winsock::sockaddr_storage& peer);

enum class Admission {
  Admit,
  PanelsOnly,  // the source holds its share, or only the panels' slots are left
  Refuse,      // every slot is taken
};
Admission AdmitSession(DWORD inUse, DWORD fromSource);

// Errors of the receive besides the socket's: time-out, socket not ready,
// peer closed.
inline constexpr int kRecvTimeout = -1;
inline constexpr int kRecvNotReady = -2;
inline constexpr int kRecvPeerClosed = -3;

// The code of the poll the reader makes itself after a silent period.
inline constexpr WORD kPollCommand = 10;

struct SessionSlot;

// A client's registration: the entry that its sessions share.
struct ClientEntry {
  DWORD kind = 0;  // the session kind of the list it is in
  ClientIdentity identity;
  KlorAddr address;  // the opening session's peer
  DWORD clientAddress = 0;
  std::vector<SessionSlot*> sessions;  // attached
  MsgList messages;  // the messages its sessions deliver (not shared clients)
};

// The sessions of one user name.
struct UserGroup {
  std::string userName;
  std::vector<SessionSlot*> sessions;
};

struct SessionSlot {
  ServiceContext* ctx = nullptr;
  DWORD number = 0;  // 1 to 1024

  // The connection: the socket stays valid until the session thread has
  // waited for the reader; `closing` tells the reader that its errors are
  // the session's own doing.
  ktr::winsock::SOCKET socket = ktr::winsock::INVALID_SOCKET;
  ktr::winsock::sockaddr_storage peer{};
  int peerLength = 0;
  std::string peerAddressText;  // numeric form
  // The peer's host name ("unknown" when it cannot be found): looked up
  // when an event first names it (PeerHostName), so that a connection costs
  // no name service query of its own.
  std::string hostName;
  std::once_flag hostNameLooked;
  std::atomic<DWORD> closing{0};
  SessionSource source;
  DWORD acceptTick = 0;  // when the connection was accepted
  // Set by the session thread once a session was opened on the connection;
  // until then the reader waits only as long as OpenTimeOut allows.
  std::atomic<bool> opened{false};

  HANDLE slotRead = nullptr;
  HANDLE slotWrite = nullptr;
  // The session's writers to the message-control slots it answers.
  MslotWriterCache slotWriters;
  std::vector<BYTE> block;  // kSessionBlockSize bytes
  ktr::Event linkEvent{ktr::EventReset::Auto};
  ktr::Thread sessionThread;
  ktr::Thread readerThread;
  ktr::CriticalSection section;

  // Kept by the session thread (the reader only sets the kind and the
  // administrator word it forwards).
  std::atomic<DWORD> kind{kSessionNotice};
  DWORD flags = 0;
  bool networkOrder = false;
  WORD optionWord = 0;  // the open request's option word: recorded, never trusted
  DWORD silenceCount = 0;

  std::string userName;
  ClientIdentity identity;
  DWORD peerAddress = 0;    // the socket's IPv4 peer as a number (0 for IPv6)
  DWORD clientAddress = 0;  // always the peer's address
  DWORD ownAddress = 0;     // always the peer's address
  ClientEntry* clientEntry = nullptr;
  UserGroup* userGroup = nullptr;
  // The list through which the session delivers: its client entry's, or the
  // shared group's for a shared client; none while not registered.
  MsgList* deliveryList = nullptr;

  // The deliveries of the session (MsgQueCtlSection): its pending notices in
  // arrival order, the ones being withdrawn, the one out with the client and
  // the one the client chose by a message change (0 none; by seq).
  std::list<NoticeLink> pending;
  std::list<NoticeLink> cancels;
  DWORD outSeq = 0;
  DWORD chosenSeq = 0;
  DWORD nextSeq = 0;
  DWORD expected = 0;      // deliveries the engine wrote to this session
  DWORD received = 0;      // deliveries the session took
  DWORD unsent = 0;        // taken and not yet pushed
  DWORD waitingCount = 0;  // arrived while another was out, since the last summary
  bool changeMark = false;

  // A linkage session (the ktrsndsv gateway's conversation): the
  // message-control slot that the START reply gave and its mailslot, the
  // accepted SNDM's message id and receiving host, an RSLT reply (or SVCSTP)
  // held until the peer asks, and the sub-command of the 0x1003 request that
  // waits for its answer.
  DWORD linkSlot = 0;
  HANDLE linkSlotWrite = nullptr;
  std::array<BYTE, 16> linkId{};
  DWORD linkReceivingHost = 0;
  std::vector<BYTE> heldReply;
  WORD linkResultSub = 0;

  DWORD lastReceiveStart = 0;
  DWORD lastTimeout = 0;

  bool IsOpen() const { return flags & kSessOpen; }
};

// Registration lists, guarded by MsgQueCtlSection: the client entries of
// every kind, the user groups, the shared group's message list and the held
// messages (plain messages that found no session yet).
struct SessionRegistry {
  std::vector<std::unique_ptr<ClientEntry>> clients;
  std::vector<std::unique_ptr<UserGroup>> groups;
  MsgList shared;
  MsgList held;
};

// What the session side of the delivery engine does. Its notices, cancels
// and answers belong to the message delivery; the sessions call it through
// this interface under MsgQueCtlSection. The built-in one is the delivery
// itself (svc_notice.cpp): it pushes a session's pending notices, cancels and
// summaries, takes the operator's answers and message changes and releases
// what a session held; a test may hand ServiceMain another.
class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
  // Mail of a message-control slot for a client session (class 16):
  // 0x2000 a delivery, 0x2011 a withdrawal. Never ends the session.
  virtual void SessionMail(SessionSlot& session, std::span<const BYTE> mail);
  // A 3/0 waits: push the next cancel, summary or notice. True when
  // something was sent (result set: 0 or the send's result); false leaves the
  // request waiting.
  virtual bool PushNext(SessionSlot& session, DWORD& result);
  // The operator's answer (4/0) and message change (4/1), decoded payloads.
  // True when the message with its shown notice was found and the answer taken.
  virtual bool WriteOperation(SessionSlot& session, std::span<const BYTE> request);
  virtual bool MessageChange(SessionSlot& session, std::span<const BYTE> request);
  // The session leaves its registration: release its pending notices
  // (without telling the slots when the service stops).
  virtual void ReleaseSession(SessionSlot& session, bool serviceStops);
};
SessionEngine& DefaultSessionEngine();

// The session table of a service context.
class SessionTable {
 public:
  SessionTable() : slots_(kSessionSlotCount) {}
  // The first free slot from 1 upward, zeroed and marked in use, for a
  // connection from `source`; null when every slot is taken. Caller holds
  // PathHandleSection (as for every member).
  SessionSlot* Take(ServiceContext& ctx, const SessionSource& source = {});
  // Closes its mailslot handles and frees it.
  void Free(DWORD number);
  // None outside 1 to 1024 or when not in use.
  SessionSlot* ByNumber(DWORD number);
  DWORD InUse() const { return inUse_; }
  // The sessions that connections from the source hold.
  DWORD FromSource(const SessionSource& source) const;
  // True for the first connection refused since the source reached its
  // share (or, `source` null, since only the panels' slots were left).
  bool FirstRefusal(const SessionSource* source);

 private:
  struct Held {
    DWORD sessions = 0;
    bool refused = false;  // a connection was refused since it reached its share
  };
  std::vector<std::unique_ptr<SessionSlot>> slots_;
  DWORD inUse_ = 0;
  std::map<SessionSource, Held> bySource_;
  bool reserveRefused_ = false;
};

// Accept threads (the service frame starts CmAcceptCtl).
DWORD CmAcceptCtl(ServiceContext& ctx);
DWORD CmAcceptProc(ServiceContext& ctx);

// Receives one packet into the session's receive area: the bytes (> 0), 0
// when the header failed its check, -1 with `error` set otherwise.
int ReceiveFromClient(SessionSlot& session, ktr::mscp::MscpHeader& header, int& error);
// Decodes the received request and writes it to the session mailslot: 1
// forwarded, 0 not (the session ends).
int ForwardMscpCommand(SessionSlot& session, const ktr::mscp::MscpHeader& header, int& error);
// Sends the whole packet: 1, or 0 with the socket error.
int mscpsend(SessionSlot& session, std::span<const BYTE> packet, DWORD& error);

// The client command dispatcher of the session thread: 0 to go on,
// non-zero to end the session. `mail` is the forwarded message.
DWORD DispatchClientCommand(SessionSlot& session, std::span<BYTE> mail);
// The linkage dispatcher of the session thread (the ktrsndsv gateway's
// conversation): 0 to go on, non-zero to end the session.
DWORD DispatchLinkCommand(SessionSlot& session, std::span<BYTE> mail);
// A reply of the message-control slot (class 16) or of the main thread
// (class 2) on a linkage session becomes the response to the peer.
DWORD SndLinkReply(SessionSlot& session, std::span<const BYTE> mail);
DWORD SndLinkMainReply(SessionSlot& session, std::span<const BYTE> mail);
// A linkage session that goes while its conversation is open cancels an
// accepted message and ends the conversation on the peer's behalf.
void Ssc2OwnClose(SessionSlot& session);

// The empty answer to a waiting 3/0 (command 3, sub-command 1, status 0).
DWORD SndEmptyAnswer(SessionSlot& session);
// Removes the session from its registration.
bool UnregisterClient(SessionSlot& session, bool serviceStops);

// The peer's host name, looked up on the first call (from either thread of
// the session).
const std::string& PeerHostName(SessionSlot& session);

// What the store's look-ups know of a session: its identity, its user name
// and the socket's peer address; administrator only by that address.
StoreSession StoreSessionOf(const SessionSlot& session);

}  // namespace zt4k
