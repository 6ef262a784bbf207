// The client commands of a session: open and close with the client's
// registration, the wait for a notice, the keep-alive of silent sessions,
// the message list and detail from the store, the operator's answers (handed
// to the session side of the delivery engine) and the server-to-server
// forward.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "Mon-srv/Zt4kmmng/svc_delivery.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_relay.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/codepage.h"
#include "platform/net/net.h"

namespace zt4k {

using ktr::mscp::BuildMscpPacket;

namespace {

constexpr std::size_t kMaxUserNameChars = 128;
// Fifteen characters is the longest dotted form: four groups of three digits and three dots.
constexpr std::size_t kMaxAddressChars = 15;
constexpr std::size_t kMaxTerminalNameBytes = 128;
// Write-operation answer when the message or its shown notice is gone: the
// answer was not taken, and the client is told so.
constexpr WORD kStatusAnswerNotTaken = kStatusNotFound;

// Tests the form and drops the parsed address. A code unit from 0x80 up is refused before the cast
// to char, which could otherwise turn it into a digit or a dot.
bool IsIPv4Text(const std::u16string& text) {
  if (text.empty() || text.size() > kMaxAddressChars) return false;
  std::string a;
  for (char16_t c : text) {
    if (c >= 0x80) return false;
    a.push_back(static_cast<char>(c));
  }
  BYTE addr[4];
  return ktr::winsock::inet_pton(ktr::winsock::AF_INET, a.c_str(), addr) == 1;
}

// Returns 0 on success. When mscpsend fails without setting an error, the result is 1, so a failed
// send cannot look like a good one to callers that test for nonzero.
DWORD Send(SessionSlot& s, const std::vector<BYTE>& packet) {
  DWORD error = 0;
  return mscpsend(s, packet, error) ? 0 : (error ? error : 1);
}

DWORD Answer(SessionSlot& s, WORD command, WORD sub, WORD status) {
  return Send(s, BuildMscpPacket(command, sub, 0, status, {}));
}

// A payload shorter than a message id gives a default-constructed id instead of reading past the
// end.
ktr::mscp::MessageId HostMessageId(std::span<const BYTE> p) {
  if (p.size() < ktr::mscp::kMessageIdSize) return {};
  return ktr::mscp::GetHostMessageId(p.first<ktr::mscp::kMessageIdSize>());
}

SessionEngine& Engine(SessionSlot& s) {
  return s.ctx->sessionEngine ? *s.ctx->sessionEngine : DefaultSessionEngine();
}

StoreQuerySettings QuerySettings(const ServiceContext& ctx) {
  // The setting holds the four address bytes as stored; the sessions'
  // addresses are numbers whose most significant byte is the first.
  BYTE bytes[4];
  // Copying the bytes and reading them big-endian gives the same number on any host: stored bytes
  // 1, 2, 3, 4 become 0x01020304.
  std::memcpy(bytes, &ctx.settings.AdminIpAdr, 4);
  return StoreQuerySettings{ctx.settings.ClientEnv, ktr::bytes::GetBe32(bytes)};
}

// Attaches the session to its registration: 1 with status 0 (registered) or
// 2 (an equal client is registered already), 0 on failure.
int RegisterClient(SessionSlot& s, WORD& status) {
  ServiceContext& ctx = *s.ctx;
  SessionRegistry& reg = ctx.registry;
  status = ktr::mscp::kStatusOk;
  // The session joins its user group before the duplicate checks below, so a result with status 2
  // leaves it in the group and the caller has to undo that with UnregisterClient. The group is
  // heap-allocated, so s.userGroup stays valid when the container of groups grows.
  if (!s.userName.empty()) {
    auto it = std::find_if(reg.groups.begin(), reg.groups.end(),
                           [&](const auto& g) { return SameTextNoCase(g->userName, s.userName); });
    if (it == reg.groups.end()) {
      reg.groups.push_back(std::make_unique<UserGroup>());
      reg.groups.back()->userName = s.userName;
      it = std::prev(reg.groups.end());
    }
    s.userGroup = it->get();
    s.userGroup->sessions.push_back(&s);
  }
  const DWORD kind = s.kind.load();
  // Query sessions, and all sessions when bit 0 of Mode is set, may share one client entry. With
  // the built-in Mode of 2 the bit is clear, so a second notice session of the same client is
  // turned away.
  const bool shared = kind == kSessionQuery || (ctx.settings.Mode & 1);
  auto duplicate = [&] {
    status = ktr::mscp::kStatusDuplicateClient;
    return 1;
  };
  // First duplicate test for exclusive clients: the sessions already attached to entries of the
  // same kind are compared by identity and own address. The loop further down compares the entries
  // themselves by identity and client address, and either match is enough to refuse.
  if (!shared) {
    for (const auto& e : reg.clients) {
      if (e->kind != kind) continue;
      for (const SessionSlot* other : e->sessions)
        if (other != &s && MatchIdentity(1, other->identity, other->ownAddress, s.identity, s.ownAddress))
          return duplicate();
    }
  }
  ClientEntry* entry = nullptr;
  for (auto& e : reg.clients) {
    if (e->kind != kind || !MatchIdentity(0, e->identity, e->clientAddress, s.identity, s.clientAddress)) continue;
    // A matching entry is a duplicate for an exclusive client but is joined by a shared one.
    if (!shared) return duplicate();
    entry = e.get();
    break;
  }
  const bool fresh = entry == nullptr;
  if (fresh) {
    auto created = std::make_unique<ClientEntry>();
    created->kind = kind;
    created->identity = s.identity;
    SockAddrToKlorAddr(reinterpret_cast<const ktr::winsock::sockaddr*>(&s.peer), s.peerLength, created->address);
    created->clientAddress = s.clientAddress;
    entry = created.get();
    reg.clients.push_back(std::move(created));
  }
  entry->sessions.push_back(&s);
  s.clientEntry = entry;
  // Sharing sessions all draw from the registry's one list, while an exclusive client has the list
  // inside its own entry. That second pointer is valid as long as the entry lives, which is why
  // UnregisterClient clears it.
  s.deliveryList = shared ? &reg.shared : &entry->messages;
  // Runs after the entry and the delivery list are set, and just for a newly created entry: a
  // session that joins an existing one takes nothing over.
  if (fresh && kind != kSessionQuery) TakeOverHeld(s);
  return 1;
}

// Reads the items into locals, and changes the session once all of them have passed and it is not
// open yet. Whatever the outcome, one open response carrying the status goes back, and a nonzero
// status takes precedence over a send error in the return value.
DWORD RcvOpenCommand(SessionSlot& s, WORD sub, std::span<const BYTE> items, bool badPayload) {
  ServiceContext& ctx = *s.ctx;
  DWORD kind = kSessionNotice;
  if (sub & kSubOldLibrary) {
    kind = kSessionOldLibrary;
    // The old-library bit is taken out of sub, so the comparisons below and the response see the
    // plain sub-command. The query bit stays in.
    sub = static_cast<WORD>(sub & ~kSubOldLibrary);
  } else if (sub & kSubQuery) {
    kind = kSessionQuery;
  }
  WORD status = badPayload ? ktr::mscp::kStatusBadItem : ktr::mscp::kStatusOk;
  // A query session's user name is used when bit 0 of QSMode is set; otherwise the name is still
  // checked for form but dropped.
  const bool takeUser = !(sub & kSubQuery) || (ctx.settings.QSMode & 1);
  std::string userName;
  ClientIdentity identity;
  identity.kind = ctx.settings.QSMode & 1;
  for (std::size_t at = 0; status == 0 && items.size() - at >= 4;) {
    const WORD type = ktr::bytes::GetLe16(items.data() + at);
    const WORD length = ktr::bytes::GetLe16(items.data() + at + 2);
    // The length field counts its own two bytes: a length of 18 carries 16 bytes of value, and the
    // next item starts 20 bytes on. The bound keeps at within items, so the unsigned subtraction
    // in the loop condition cannot wrap.
    if (length < 2 || length - 2u > items.size() - at - 4) {
      status = ktr::mscp::kStatusBadItem;
      break;
    }
    const auto value = items.subspan(at + 4, length - 2u);
    at += 4 + value.size();
    if (value.empty()) continue;
    switch (type) {
      case 1: {
        const std::u16string text = ktr::bytes::FromUtf16Le(value);
        // The limit applies to the whole text, before it is cut at the first null character.
        if (text.size() > kMaxUserNameChars || value.size() % 2) status = ktr::mscp::kStatusBadItem;
        else if (takeUser) userName = ktr::WideToAnsi(text.substr(0, text.find(u'\0')));
        break;
      }
      case 2:
      case 5:
        // Checked for form only: the session's addresses are those of its
        // socket, whatever the client claims.
        if (value.size() % 2 || !IsIPv4Text(ktr::bytes::FromUtf16Le(value).substr(0, ktr::bytes::FromUtf16Le(value).find(u'\0'))))
          status = ktr::mscp::kStatusBadItem;
        break;
      case ktr::mscp::kItemTypeUuid:
        // A value under 16 bytes is ignored without an error and leaves the identity marked as not
        // present.
        if (value.size() >= 16) {
          static_assert(sizeof(UUID) == 16);
          identity.present = true;
          identity.guid.Data1 = ktr::bytes::GetLe32(value.data());
          identity.guid.Data2 = ktr::bytes::GetLe16(value.data() + 4);
          identity.guid.Data3 = ktr::bytes::GetLe16(value.data() + 6);
          std::memcpy(identity.guid.Data4, value.data() + 8, 8);
        }
        break;
      case 6: {
        // An overlong name is shortened, not refused: at most 128 bytes, or 64 code units, are
        // looked at, then the text is cut at a null character and at kIdentityNameChars.
        const auto name = value.first(std::min(value.size(), kMaxTerminalNameBytes));
        const std::u16string text = ktr::bytes::FromUtf16Le(name);
        identity.name = text.substr(0, std::min(text.find(u'\0'), kIdentityNameChars));
        break;
      }
      default:
        break;
    }
  }
  DWORD lateResult = 0;
  if (status == 0) {
    if (s.IsOpen()) {
      // A second open is refused before any field is touched, so the running session keeps its
      // kind, user and identity.
      status = ktr::mscp::kStatusSessionState;
    } else {
      // These fields must be set before RegisterClient, which reads them to find the group and the
      // entry.
      s.kind = kind;
      s.userName = userName;
      s.identity = identity;
      s.flags |= kSessOpen;
      // Other sub-commands open the session without registering it, so clientEntry and
      // deliveryList are not set here.
      if (sub == 0 || sub == kSubQuery) {
        WORD regStatus = 0;
        if (!RegisterClient(s, regStatus)) {
          s.flags &= ~kSessOpen;
          status = ktr::mscp::kStatusRegistrationFailed;
        } else if (regStatus != 0) {
          // Takes the session out of the user group that RegisterClient had already put it in.
          UnregisterClient(s, false);
          s.flags &= ~kSessOpen;
          status = regStatus;
        }
      }
    }
  }
  const DWORD sent = Send(s, ktr::mscp::BuildOpenResponse(sub, ctx.settings.ClientEnv, ctx.settings.TimeOut, status));
  if (status != 0) return status;
  return sent != 0 ? sent : lateResult;
}

// The order matters to the client: an outstanding wait gets its empty answer first, then the close
// itself is answered. The return value keeps the error of that empty answer when the removal
// succeeds.
DWORD RcvCloseCommand(SessionSlot& s, WORD sub) {
  sub = static_cast<WORD>(sub & ~kSubOldLibrary);
  if (!s.IsOpen()) {
    Answer(s, 2, sub, ktr::mscp::kStatusSessionState);
    return ktr::mscp::kStatusSessionState;
  }
  s.flags &= ~kSessOpen;
  DWORD result = 0;
  if (s.flags & kSessWaiting) {
    result = SndEmptyAnswer(s);
    s.flags &= ~kSessWaiting;
  }
  // Done while clientEntry and deliveryList are still set; UnregisterClient clears both.
  CollectInFlight(s);
  const bool removed = UnregisterClient(s, false);
  const WORD status = removed ? ktr::mscp::kStatusOk : ktr::mscp::kStatusRegistrationFailed;
  Answer(s, 2, sub, status);
  return removed ? result : ktr::mscp::kStatusRegistrationFailed;
}

// Stays waiting, when nothing is to be said, until a notice or the
// keep-alive answers it.
DWORD RcvWaitCommand(SessionSlot& s) {
  DWORD result = 0;
  Engine(s).PushNext(s, result);
  return result;
}

// Builds the complete answer in memory for the given sub-command, cuts it to the send area and
// sends it. An unknown sub-command returns 0 without an answer.
DWORD RcvListCommand(SessionSlot& s, WORD sub, std::span<const BYTE> p) {
  ServiceContext& ctx = *s.ctx;
  const StoreSession session = StoreSessionOf(s);
  std::vector<BYTE> answer;
  switch (sub) {
    case 0x1000:
    case 0x3000: {
      MsgListRequest r;
      // With fewer than 16 bytes the request keeps its default values. Bytes 12 to 15 are not
      // read.
      if (p.size() >= 16) {
        r.wanted = ktr::bytes::GetLe32(p.data());
        r.first = ktr::bytes::GetLe32(p.data() + 4);
        r.flags = ktr::bytes::GetLe32(p.data() + 8);
        // A filtered request names its requester by the type of its text item.
        if (p.size() >= 18) r.requesterIndex = ktr::bytes::GetLe16(p.data() + 16);
      }
      // Comes before GetMsgList, so the list is read from the store after this call has done its
      // work.
      if (sub == 0x3000) ReplyNoticeForUser(s, p);
      answer = GetMsgList(ctx.store, session, r, QuerySettings(ctx));
      break;
    }
    case 0x1001:
      // From 20 bytes on, the 16-byte id follows a 4-byte field; a shorter payload has the id at
      // its start.
      answer = GetMsgDetail(ctx.store, session, HostMessageId(p.size() >= 20 ? p.subspan(4) : p), QuerySettings(ctx));
      break;
    case 0x2000:
      answer = GetReqHostList(ctx.store, session, QuerySettings(ctx));
      break;
    case 0x2001: {
      const ktr::mscp::MessageId id = HostMessageId(p);
      std::string host;
      {
        // The name is copied under the lock so that the store can be asked without holding it. A
        // slot that is missing or not in use leaves the name empty.
        std::lock_guard lock(ctx.ReqHandleSection);
        const MsgCtlSlot* slot = SlotByNumber(ctx, id.slotWord & 0xFFFF);
        if (slot && slot->inUse) host = slot->hostName;
      }
      answer = GetOwnReqHost(ctx.store, host);
      break;
    }
    default:
      return 0;
  }
  if (answer.size() > kSessionSendArea) answer.resize(kSessionSendArea);
  const DWORD sent = Send(s, answer);
  // The two host queries report a failed send as 1 and leave a pending wait alone. The message
  // list and detail end the wait and return 0 even if the send failed.
  if (sub == 0x2000 || sub == 0x2001) return sent != 0 ? 1 : 0;
  s.flags &= ~kSessWaiting;
  return 0;
}

DWORD RcvWriteCommand(SessionSlot& s, WORD sub, std::span<const BYTE> p) {
  if (!s.IsOpen()) {
    Answer(s, 4, sub, ktr::mscp::kStatusSessionState);
    return ktr::mscp::kStatusSessionState;
  }
  if (s.flags & kSessWaiting) {
    // The pending wait is answered before the operator's input is handled. If that send fails, the
    // input is not taken and the waiting flag stays set.
    if (DWORD rc = SndEmptyAnswer(s); rc != 0) return rc;
  }
  s.flags &= ~(kSessWaiting | kSessMoreTold);
  // DispatchClientCommand lets through just 0 and 1, so anything but 0 here is a message change.
  const bool taken = sub == 0 ? Engine(s).WriteOperation(s, p) : Engine(s).MessageChange(s, p);
  return Answer(s, 4, sub, taken ? ktr::mscp::kStatusOk : kStatusAnswerNotTaken);
}

// A waiting session gets its empty answer and is not counted as silent. Otherwise the second poll
// in a row closes it. For a client that stops after a wait: poll 1 answers the wait, poll 2 raises
// silenceCount to 1, poll 3 raises it to 2 and returns -1.
DWORD RcvPollCommand(SessionSlot& s) {
  if (!s.IsOpen()) return ktr::mscp::kStatusSessionState;
  if (s.flags & kSessWaiting) {
    s.flags &= ~kSessWaiting;
    return SndEmptyAnswer(s);
  }
  if (++s.silenceCount >= 2) {
    s.closing = kSessClosing;
    WriteSessionEvent(s.ctx->settings.EventLogMode, kEvtSessionSilent, static_cast<int>(s.number), s.silenceCount,
                      PeerHostName(s), s.peerAddressText, 0);
    return static_cast<DWORD>(-1);
  }
  return 0;
}

// A peer service asks this one to make its clients connect to it (0x2005):
// a server notice to the panels that the relay mode selects. Only a
// configured peer server may ask.
DWORD RcvSvrInfoCommand(SessionSlot& s, std::span<const BYTE> p) {
  ServiceContext& ctx = *s.ctx;
  KlorAddr peer;
  SockAddrToKlorAddr(reinterpret_cast<const ktr::winsock::sockaddr*>(&s.peer), s.peerLength, peer);
  if (!s.IsOpen() || !IsConfiguredPeer(ctx, peer)) {
    Answer(s, 0x2005, 0, ktr::mscp::kStatusSessionState);
    return ktr::mscp::kStatusSessionState;
  }
  if (p.size() < 24) {
    // Too short for its message id, port, mode and host address: the peer
    // is told at once instead of waiting out its reply time-out.
    Answer(s, 0x2005, 0, ktr::mscp::kStatusBadItem);
    return 0;
  }
  // The fixed part is 16 bytes of message id, the port at 16, the mode at 18 and the receiving
  // host at 20; items follow from 24.
  const WORD port = ktr::bytes::GetLe16(p.data() + 16);
  const WORD mode = ktr::bytes::GetLe16(p.data() + 18);
  const DWORD receivingHost = ktr::bytes::GetLe32(p.data() + 20);
  std::u16string serverName;
  std::string owner;
  bool hasId = false;
  UUID id{};
  for (std::size_t at = 24; p.size() - at >= 4;) {
    const WORD type = ktr::bytes::GetLe16(p.data() + at);
    const WORD length = ktr::bytes::GetLe16(p.data() + at + 2);
    // Unlike in the open command, the length counts the value alone: 16 means 16 bytes and the
    // next item 20 bytes on. A cut-off item ends the walk, and the items before it still count.
    if (length > p.size() - at - 4) break;
    const auto value = p.subspan(at + 4, length);
    if (type == 0x1001) {
      // Clearing the lowest bit drops an odd last byte, so the text consists of whole UTF-16
      // units.
      serverName = ktr::bytes::FromUtf16Le(value.first(length & ~1u));
    } else if (type == 0x1002) {
      owner = ktr::WideToAnsi(ktr::bytes::FromUtf16Le(value.first(length & ~1u)));
      if (owner.size() > 255) owner.resize(255);
    } else if (type == 0x1003 && length >= 16) {
      hasId = true;
      id.Data1 = ktr::bytes::GetLe32(value.data());
      id.Data2 = ktr::bytes::GetLe16(value.data() + 4);
      id.Data3 = ktr::bytes::GetLe16(value.data() + 6);
      std::memcpy(id.Data4, value.data() + 8, 8);
    }
    at += 4 + length;
  }
  const auto notice = BuildServerNotice(static_cast<WORD>(ktr::msg::MslotClass::Session),
                                        std::span<const BYTE, 16>(p.data(), 16), port, serverName,
                                        ktr::AnsiToWide(s.peerAddressText));
  // False just when the request carries this service's own id.
  const bool foreign = !hasId || !(id == ctx.uniqueId);
  WORD status = ktr::mscp::kStatusOk;
  WORD told = 0;
  bool failed = false;
  {
    // Held over the whole walk, writes included, so the panel list cannot change under the loop.
    std::lock_guard lock(ctx.PanelInfoSection);
    if (ctx.panels.empty()) status = ktr::mscp::kStatusNoPanel;
    for (const PanelEntry& panel : ctx.panels) {
      bool selected = false;
      // Mode 1 picks the console panels. Mode 2 picks the owner's panels: without an id those not
      // at the receiving host, with another service's id all of them, with this service's id those
      // that are not consoles. Any other mode picks all panels for a foreign request and none for
      // an own one.
      if (mode == 1)
        selected = panel.console != 0;
      else if (mode == 2)
        selected = SameTextNoCase(panel.userName, owner) &&
                   (!hasId ? panel.clientAddress != receivingHost : (foreign || panel.console == 0));
      else
        selected = foreign;
      if (!selected) continue;
      if (WriteToPanel(ctx, panel, notice) == 0)
        ++told;
      else
        failed = true;
    }
  }
  // One delivered notice is enough for success. If no panel was selected, the status stays OK with
  // a count of 0.
  if (failed && told == 0) status = ktr::mscp::kStatusNoNoticeWritten;
  const auto uuid = UuidBinary(ctx.uniqueId);
  Send(s, ktr::mscp::MscpBuildResponse(0x2005, 0, told, status, uuid, false));
  return 0;
}

}  // namespace

// Both addresses come from the socket's peer address, so the store's checks do not rest on
// anything the client sent.
StoreSession StoreSessionOf(const SessionSlot& s) {
  StoreSession out;
  out.identity = s.identity;
  out.clientAddress = s.peerAddress;
  out.ownAddress = s.peerAddress;
  out.userName = s.userName;
  out.adminFlag = false;  // administrator only by the allow-listed peer address
  out.queryKind = s.kind.load() == kSessionQuery;
  out.kindBits = s.kind.load() == kSessionOldLibrary ? kSessionOldLibrary : 0;
  return out;
}

// Answers a wait without a notice, as command 3 with sub-command 1. The callers clear kSessWaiting
// themselves.
DWORD SndEmptyAnswer(SessionSlot& s) { return Answer(s, 3, 1, ktr::mscp::kStatusOk); }

// Undoes RegisterClient, also after a partial registration, since a null group or entry is
// skipped. A group or entry that loses its last session is destroyed.
bool UnregisterClient(SessionSlot& s, bool serviceStops) {
  SessionRegistry& reg = s.ctx->registry;
  if (s.userGroup) {
    std::erase(s.userGroup->sessions, &s);
    if (s.userGroup->sessions.empty())
      std::erase_if(reg.groups, [&](const auto& g) { return g.get() == s.userGroup; });
    // Cleared after the erase, because the lambda above compares against it.
    s.userGroup = nullptr;
  }
  // Has to run before the entry goes: deliveryList may point into that entry, and the engine would
  // otherwise be given a session whose list no longer exists.
  Engine(s).ReleaseSession(s, serviceStops);
  if (s.clientEntry) {
    std::erase(s.clientEntry->sessions, &s);
    if (s.clientEntry->sessions.empty())
      std::erase_if(reg.clients, [&](const auto& e) { return e.get() == s.clientEntry; });
    s.clientEntry = nullptr;
  }
  s.deliveryList = nullptr;
  return true;
}

// Entry point for a client's mail. It decodes the header, resets the silence count and runs one
// handler under MsgQueCtlSection. Mail without a valid header is dropped with result 0.
DWORD DispatchClientCommand(SessionSlot& s, std::span<BYTE> mail) {
  const auto h = ktr::msg::DecodeMslotHeader(mail);
  if (!h) return 0;
  // subspan does not check its bounds, so this relies on the decoded payloadLength lying within
  // mail.
  const std::span<const BYTE> payload = std::span<const BYTE>(mail).subspan(ktr::msg::kMslotHeaderSize, h->payloadLength);
  const WORD sub = h->argument;
  const WORD code = h->code;
  // The poll and the peer request do not count as a sign of life from the client.
  if (code != 0x800A && code != 0xA005) s.silenceCount = 0;
  // Held through the whole handler, sends included. ReqHandleSection and PanelInfoSection are
  // taken inside it, so code that needs both must keep this order or risk a deadlock.
  std::lock_guard lock(s.ctx->MsgQueCtlSection);
  switch (code) {
    case 0x8001:
      // A nonzero extra field makes the open command answer with a bad-item status without reading
      // the items.
      return RcvOpenCommand(s, sub, payload, h->extra != 0);
    case 0x8002:
      return RcvCloseCommand(s, sub);
    case 0x8003:
      // Unknown sub-commands are dropped without an answer, even on a session that is not open.
      if (sub != 0 && sub != 0x1000 && sub != 0x3000 && sub != 0x1001 && sub != 0x2000 && sub != 0x2001) return 0;
      if (!s.IsOpen()) {
        Answer(s, 3, sub, ktr::mscp::kStatusSessionState);
        return ktr::mscp::kStatusSessionState;
      }
      return sub == 0 ? RcvWaitCommand(s) : RcvListCommand(s, sub, payload);
    case 0x8004:
      if (sub > 1) return 0;
      return RcvWriteCommand(s, sub, payload);
    case 0x800A:
      return RcvPollCommand(s);
    case 0xA005:
      return RcvSvrInfoCommand(s, payload);
    default:
      return 0;
  }
}

}  // namespace zt4k
