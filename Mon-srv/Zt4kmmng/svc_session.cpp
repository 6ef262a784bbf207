/*
 * Carries client connections from accept to close. One thread accepts connections and puts each
 * into a numbered slot of a shared table; the slot's session thread starts a reader thread for the
 * same socket. The reader turns packets into mail on the slot's mailslot, and the session thread
 * handles that mail together with replies from the rest of the service and stop records. A session
 * thread that has finished posts a record to the accept control thread, which joins it and frees
 * the slot. PathHandleSection guards the slot table, MsgQueCtlSection the registrations and
 * delivery, so their users must hold the matching section.
 */
#include "Mon-srv/Zt4kmmng/svc_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_delivery.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_panel.h"
#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/ipc/tcp_peer.h"
#include "platform/process/process.h"

namespace zt4k {

using namespace ktr::winsock;
using ktr::msg::MslotClass;
using ktr::mscp::MscpHeader;

namespace {

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }
constexpr std::size_t kReceiveArea = kSessionSendArea;  // offset of the receive area in the block
constexpr std::size_t kAcceptCtlBuffer = 8192;
constexpr std::size_t kMaxListenSockets = 64;

// Picks the trace file from one load of the kind, because the reader thread can change it to
// linkage at any moment and both tests must see the same value. kSessionQuery is exempt from the
// linkage bit test and does not go to the linkage file.
TrcFile SessionTraceFile(const SessionSlot& s) {
  const DWORD kind = s.kind.load();
  if ((kind & kSessionLinkageBit) && kind != kSessionQuery) return TrcFile::Linkage;
  if (kind == kSessionOldLibrary) return TrcFile::OldLibrary;
  return TrcFile::Session;
}

// Lets the reader tell a socket error caused by a stop or close-down from a real one, so that an
// orderly end writes no failure event.
bool StopsOrCloses(const SessionSlot& s) {
  return (s.ctx->state.load() & kStateStopping) || s.closing.load() != 0;
}

std::string LocalAddressText(SOCKET sock) {
  sockaddr_storage local{};
  int len = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) == SOCKET_ERROR) return "";
  return ktr::net::AddressText(reinterpret_cast<sockaddr*>(&local), len);
}

// "ended" record from a session thread to the accept control thread.
void CmSessionEnded(ServiceContext& ctx, DWORD number) {
  // The payload is the slot number, which CmAcceptCtl reads back as a little-endian DWORD right
  // after the mail header. The record may be sent while the session thread still runs, because the
  // receiver joins the thread before it frees the slot.
  const auto record = ktr::msg::MakeEndedRecord(MslotClass::Session, MslotClass::AcceptCtl, number, 0);
  DWORD written = 0;
  if (ctx.cmctlWrite) KLOR_WriteMailslot(ctx.cmctlWrite, record.data(), static_cast<DWORD>(record.size()), &written);
}

// Mail written to a session's mailslot from inside the service only; a
// message of another process is a forgery.
bool FromThisProcess(const KLOR_SENDER& sender) { return sender.processId == OwnProcessId(); }

DWORD CmRecvfromClient(SessionSlot& s);
DWORD CmSendtoClient(SessionSlot& s);

constexpr DWORD kAcceptPauseMs = 100;

// Accept failures that pass: no descriptor or memory for the moment, or a
// connection that went before it was taken.
bool AcceptFailsForNow(int error) {
  // Any error outside this list ends CmAcceptProc, and with it all accepting.
  return error == WSAEMFILE || error == WSAENOBUFS || error == WSAECONNABORTED || error == WSAECONNRESET ||
         error == WSAEINTR;
}

// A connection of a message client whose panel is registered: the process
// at its other end is one that registered a panel (the panel mailslot
// vouches for the registering process).
bool IsPanelConnection(ServiceContext& ctx, SOCKET c) {
  // The process ids are copied so that the socket and process lookups below run without
  // PanelInfoSection held. With no panel registered the peer is not looked up at all.
  std::vector<DWORD> panels;
  {
    std::lock_guard lock(ctx.PanelInfoSection);
    for (const PanelEntry& p : ctx.panels) panels.push_back(p.processId);
  }
  if (panels.empty()) return false;
  const std::optional<std::uint64_t> peer = ktr::ipc::LocalPeerSocket(c);
  if (!peer) return false;
  return std::any_of(panels.begin(), panels.end(),
                     [&](DWORD pid) { return ktr::ipc::ProcessHoldsSocket(static_cast<pid_t>(pid), *peer); });
}

// Fills a taken slot for an accepted connection and starts its session
// thread; false (slot still to be freed by the caller) on failure.
bool StartSession(ServiceContext& ctx, SessionSlot& s, SOCKET c, const sockaddr_storage& peer, int peerLength) {
  // The caller holds PathHandleSection for the whole call. The session thread takes the same
  // section as its first step, so it cannot run on before the slot is filled and its thread object
  // is assigned.
  const DWORD mode = ctx.settings.EventLogMode;
  const WORD cls = Class(MslotClass::AcceptProc);
  // Stored before anything can fail, so that SessionTable::Free closes the connection when the
  // start does not succeed.
  s.socket = c;
  s.peer = peer;
  s.peerLength = peerLength;
  const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  s.peerAddressText = ktr::net::AddressText(sa, peerLength);
  // The address bytes 1, 2, 3, 4 become 0x01020304. For an IPv6 peer, a mapped IPv4 one included,
  // peerAddress keeps its initial value, and the two addresses copied from it below do too.
  if (sa->sa_family == AF_INET)
    s.peerAddress = ktr::bytes::GetBe32(reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  s.clientAddress = s.ownAddress = s.peerAddress;
  s.acceptTick = GetTickCount();
  // A peer that stops in the middle of a packet must not hold its reader,
  // nor one that reads nothing the session thread (which sends holding
  // MsgQueCtlSection).
  const DWORD peerWait = std::max<DWORD>(ctx.settings.TimeOut, 1) * 1000;
  // The values are milliseconds: a TimeOut of 30 gives 30000. For a socket 0 means no time-out at
  // all, so a TimeOut of 0 is raised to one second.
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&peerWait), sizeof peerWait);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&peerWait), sizeof peerWait);

  char name[96];
  // The name is built from the slot number, which no other slot in use has; Free closes the
  // handles before the number is given out again. Reads wait for ever, so the session thread
  // sleeps in its mailslot between mails.
  std::snprintf(name, sizeof name, ktr::msg::kSvcMsgsndSlotFormat, static_cast<int>(s.number));
  // The comma expression writes the event and then returns false, here and in the next step.
  // Neither failure has started a thread yet, so the caller can free the slot at once.
  if (DWORD rc = KLOR_CreateMailslot(name, MAILSLOT_WAIT_FOREVER, &s.slotRead); rc != 0)
    return WriteThreadEvent(mode, cls, rc, "CmAcceptProc-CreateMailslot-rown"), false;
  if (DWORD rc = KLOR_OpenMailslot(name, &s.slotWrite); rc != 0)
    return WriteThreadEvent(mode, cls, rc, "CmAcceptProc-OpenMailslot-wown"), false;
  // Must precede the thread start: the reader receives straight into this block and takes spans of
  // it.
  s.block.assign(kSessionBlockSize, 0);
  s.sessionThread = StartSvcThread(ctx, [&s](ktr::StopToken) { return CmSendtoClient(s); });
  return true;
}

}  // namespace

// The name is looked up on first use and then kept, so a connection that never needs it costs no
// resolver call. That first call may block, and a second thread asking meanwhile waits for it.
// NI_NAMEREQD makes a peer without a name fail the lookup, which gives "unknown" instead of its
// numeric address.
const std::string& PeerHostName(SessionSlot& s) {
  std::call_once(s.hostNameLooked, [&s] {
    char host[128] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&s.peer), s.peerLength, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0)
      s.hostName.assign(host, strnlen(host, sizeof host - 1));
    else
      s.hostName = "unknown";
  });
  return s.hostName;
}

// ---- the slot table ----

SessionSource SourceOf(const sockaddr_storage& peer) {
  // Reduces an address to the key under which sessions are counted. An IPv4 peer seen through an
  // IPv6 socket gets the same key as over IPv4, so it cannot count twice. For other IPv6 peers the
  // first 8 bytes form the key: two addresses that differ only in the last 8 bytes are one source.
  // An unknown family leaves the default key.
  SessionSource source;
  if (peer.ss_family == AF_INET) {
    source.family = 4;
    source.bits = ktr::bytes::GetBe32(reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr));
  } else if (peer.ss_family == AF_INET6) {
    const BYTE* a = reinterpret_cast<const BYTE*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
    static constexpr BYTE kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMapped, sizeof kMapped) == 0) {
      source.family = 4;
      source.bits = ktr::bytes::GetBe32(a + 12);
    } else {
      source.family = 6;
      source.bits = (std::uint64_t{ktr::bytes::GetBe32(a)} << 32) | ktr::bytes::GetBe32(a + 4);
    }
  }
  return source;
}

// The full table is tested first, because then not even a panel can be taken. Below that, either
// limit alone leaves the slot to panels: a source that already holds kSessionsPerSource sessions
// gets PanelsOnly even while the table is nearly empty.
Admission AdmitSession(DWORD inUse, DWORD fromSource) {
  if (inUse >= kSessionSlotCount) return Admission::Refuse;
  if (fromSource >= kSessionsPerSource || inUse >= kSessionSlotCount - kPanelReserve) return Admission::PanelsOnly;
  return Admission::Admit;
}

// Takes the lowest free slot, with PathHandleSection held by the caller. Index 0 becomes number 1,
// so 0 is never a valid slot number. The source is kept in the slot so that Free lowers the same
// count that is raised here.
SessionSlot* SessionTable::Take(ServiceContext& ctx, const SessionSource& source) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]) continue;
    slots_[i] = std::make_unique<SessionSlot>();
    slots_[i]->ctx = &ctx;
    slots_[i]->number = static_cast<DWORD>(i + 1);
    slots_[i]->source = source;
    ++inUse_;
    ++bySource_[source].sessions;
    return slots_[i].get();
  }
  return nullptr;
}

// The caller holds PathHandleSection, and the slot's threads must have ended or never been
// started, since the slot is destroyed here. A number out of range or of an empty slot is ignored.
void SessionTable::Free(DWORD number) {
  if (number < 1 || number > slots_.size() || !slots_[number - 1]) return;
  SessionSlot& s = *slots_[number - 1];
  KLOR_CloseMailslot(s.slotRead);
  KLOR_CloseMailslot(s.slotWrite);
  KLOR_CloseMailslot(s.linkSlotWrite);
  // A session thread that ran to its end has closed the socket itself and left INVALID_SOCKET; an
  // open one is found here after a failed start.
  if (s.socket != INVALID_SOCKET) closesocket(s.socket);
  if (auto it = bySource_.find(s.source); it != bySource_.end()) {
    Held& held = it->second;
    if (held.sessions > 0) --held.sessions;
    // Once the source is below its limit again, its next run into the limit is reported anew. An
    // entry without sessions is erased, so the map holds no sources that have gone.
    if (held.sessions < kSessionsPerSource) held.refused = false;
    if (held.sessions == 0) bySource_.erase(it);
  }
  --inUse_;
  if (inUse_ < kSessionSlotCount - kPanelReserve) reserveRefused_ = false;
  slots_[number - 1].reset();
}

SessionSlot* SessionTable::ByNumber(DWORD number) {
  if (number < 1 || number > slots_.size()) return nullptr;
  return slots_[number - 1].get();
}

DWORD SessionTable::FromSource(const SessionSource& source) const {
  const auto it = bySource_.find(source);
  return it == bySource_.end() ? 0 : it->second.sessions;
}

// True for the first refusal since the flag was last cleared, false for those after it until Free
// clears it. A null source selects the flag of the panel reserve, which all sources share.
bool SessionTable::FirstRefusal(const SessionSource* source) {
  bool& refused = source ? bySource_[*source].refused : reserveRefused_;
  return !std::exchange(refused, true);
}

// ---- accept ----

DWORD CmAcceptProc(ServiceContext& ctx) {
  // CmAcceptCtl sets this event once it has stored this thread's object. The loop below ends only
  // when select or accept fails with an error that does not pass, so a stop reaches this thread
  // through ShutdownListeners.
  ctx.acceptStartEvent.Wait(INFINITE);
  // A private copy, taken once: listenLock is not held while waiting, and a socket added to the
  // list later would not be watched. Duplicates are dropped, so no socket is accepted on twice in
  // a round.
  std::vector<SOCKET> sockets;
  {
    std::lock_guard lock(ctx.listenLock);
    for (SOCKET s : ctx.listenSockets)
      if (sockets.size() < kMaxListenSockets && std::find(sockets.begin(), sockets.end(), s) == sockets.end())
        sockets.push_back(s);
  }
  fd_set all;
  FD_ZERO(&all);
  for (SOCKET s : sockets) FD_SET(s, &all);
  // Limits the events to one for each run of failures: fail, fail, success, fail writes two.
  bool acceptFailing = false;
  for (;;) {
    // select overwrites the set it is given, so each round starts from a fresh copy.
    fd_set ready = all;
    if (select(0, &ready, nullptr, nullptr, nullptr) == SOCKET_ERROR) return static_cast<DWORD>(WSAGetLastError());
    for (SOCKET l : sockets) {
      if (!FD_ISSET(l, &ready)) continue;
      sockaddr_storage peer{};
      int len = sizeof peer;
      SOCKET c = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (!AcceptFailsForNow(error)) return static_cast<DWORD>(error);
        // Out of descriptors or memory for the moment, or a connection gone
        // before it was taken: accepting goes on (after a pause, so as not
        // to spin while nothing can be taken).
        if (!std::exchange(acceptFailing, true))
          WriteSocketEvent(ctx.settings.EventLogMode, kEvtSocketFailure, "", "", static_cast<DWORD>(error), 0,
                           "CmAcceptProc-accept");
        Sleep(kAcceptPauseMs);
        continue;
      }
      acceptFailing = false;
      const SessionSource source = SourceOf(peer);
      // The decision is made under the section, but the section is released before
      // IsPanelConnection, which has to look into other processes. It is taken again for the
      // refusal flag or for the slot itself.
      Admission admission;
      {
        std::lock_guard lock(ctx.PathHandleSection);
        admission = AdmitSession(ctx.sessions.InUse(), ctx.sessions.FromSource(source));
      }
      // Only this thread takes slots: what it saw can only have grown freer.
      if (admission == Admission::PanelsOnly && !IsPanelConnection(ctx, c)) {
        bool first = false;
        {
          std::lock_guard lock(ctx.PathHandleSection);
          // Counted again, as sessions may have ended since the decision. A source still at its
          // limit uses its own flag; otherwise the refusal goes to the flag of the panel reserve.
          const bool sourceFull = ctx.sessions.FromSource(source) >= kSessionsPerSource;
          first = ctx.sessions.FirstRefusal(sourceFull ? &source : nullptr);
        }
        // Once for each time the source (or the service) runs full, not for every connection of a flood.
        if (first) WriteSvcEvent(ctx.settings.EventLogMode, kEvtNoSessionSlot, 0);
        shutdown(c, SD_BOTH);
        closesocket(c);
        continue;
      }
      // Held until the slot is filled and its thread started, or freed again. PanelsOnly takes a
      // slot here just like Admit, since a connection that is no panel's has left the loop above.
      std::lock_guard lock(ctx.PathHandleSection);
      SessionSlot* s = admission == Admission::Refuse ? nullptr : ctx.sessions.Take(ctx, source);
      if (!s) {
        WriteSvcEvent(ctx.settings.EventLogMode, kEvtNoSessionSlot, 0);
        shutdown(c, SD_BOTH);
        closesocket(c);
        continue;
      }
      if (!StartSession(ctx, *s, c, peer, len)) {
        shutdown(c, SD_BOTH);
        ctx.sessions.Free(s->number);  // closes the connection
      }
    }
  }
}

// Owns the end of sessions: it starts the accept thread, frees the slots of sessions that report
// their end, and on a stop closes down in order: listeners, accept thread, then sessions.
DWORD CmAcceptCtl(ServiceContext& ctx) {
  ctx.acceptStartEvent.Wait(INFINITE);
  // Both threads wait on this one manual-reset event. Without the reset the new accept thread
  // would run straight through its wait, before its thread object is stored.
  ctx.acceptStartEvent.Reset();
  const DWORD mode = ctx.settings.EventLogMode;
  std::vector<BYTE> buf(kAcceptCtlBuffer);
  ctx.acceptProcThread = StartSvcThread(ctx, [&ctx](ktr::StopToken) { return CmAcceptProc(ctx); });
  ctx.acceptStartEvent.Set();

  for (;;) {
    DWORD got = 0;
    KLOR_SENDER sender{};
    const DWORD rc = KLOR_ReadMailslotFrom(ctx.cmctlRead, buf.data(), static_cast<DWORD>(buf.size()), &got, &sender);
    // A mail longer than the buffer is read into a block of its own and thrown away; left in the
    // mailslot, it would fail the next read in the same way.
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      HGLOBAL block = nullptr;
      if (KLOR_ReadMailslot2(ctx.cmctlRead, GPTR, &block, &got) == 0) GlobalFree(block);
      continue;
    }
    // Without its mailslot this thread can learn neither of ended sessions nor of a stop, so it
    // reports the error and goes through the same close-down as for a stop.
    if (rc != 0) {
      WriteThreadEvent(mode, Class(MslotClass::AcceptCtl), rc, "CmAcceptCtl-MscpMslotRead");
      CmAcceptFailed(ctx, rc);
      ctx.state |= kStateStopping;
      ShutdownListeners(ctx);
      break;
    }
    auto h = ktr::msg::DecodeMslotHeader(std::span(buf.data(), got));
    if (!h || !FromThisProcess(sender)) continue;
    // Mail from the main thread counts as the stop, whatever its code.
    if (h->srcClass == Class(MslotClass::SMAIN)) {
      ctx.state |= kStateStopping;
      ShutdownListeners(ctx);
      break;
    }
    if (h->srcClass == Class(MslotClass::Session) && ktr::msg::IsWellFormed(*h, got) && h->payloadLength >= 4) {
      const DWORD number = ktr::bytes::GetLe32(buf.data() + ktr::msg::kMslotHeaderSize);
      SessionSlot* s = nullptr;
      {
        std::lock_guard lock(ctx.PathHandleSection);
        s = ctx.sessions.ByNumber(number);
      }
      if (!s) continue;
      // Joined without PathHandleSection, which the accept thread needs meanwhile. The pointer
      // stays valid outside the section because started sessions are freed by this thread; the
      // accept thread frees only slots whose start failed.
      s->sessionThread.Join();
      std::lock_guard lock(ctx.PathHandleSection);
      ctx.sessions.Free(number);
    }
  }
  // The accept thread has to end first: after that no new slot can appear behind the list made
  // below, and no listening socket is closed while select still uses it.
  ctx.acceptProcThread.Join();
  CloseListeners(ctx);

  // All sessions are told to stop before the first is joined, so they close down side by side and
  // the wait is about that of the slowest, not the sum.
  std::vector<DWORD> numbers;
  {
    std::lock_guard lock(ctx.PathHandleSection);
    const auto stop = ktr::msg::MakeStopRecord(MslotClass::AcceptCtl, MslotClass::Session);
    for (DWORD n = 1; n <= kSessionSlotCount; ++n) {
      SessionSlot* s = ctx.sessions.ByNumber(n);
      if (!s) continue;
      DWORD written = 0;
      KLOR_WriteMailslot(s->slotWrite, stop.data(), static_cast<DWORD>(stop.size()), &written);
      numbers.push_back(n);
    }
  }
  for (DWORD n : numbers) {
    SessionSlot* s = nullptr;
    {
      std::lock_guard lock(ctx.PathHandleSection);
      s = ctx.sessions.ByNumber(n);
    }
    // The section must be free here: a session thread that has only just started waits for it
    // before it can read its stop record.
    if (s) s->sessionThread.Join();
    std::lock_guard lock(ctx.PathHandleSection);
    ctx.sessions.Free(n);
  }
  // Sessions stopped above have each posted an ended record that no one will read any more.
  Drain(ctx.cmctlRead);
  return 0;
}

// ---- transport ----

int mscpsend(SessionSlot& s, std::span<const BYTE> packet, DWORD& error) {
  // Returns 1 when the whole packet went out, else 0. A 0 with error 0 means that the socket was
  // already closed, and nothing was tried or reported.
  error = 0;
  if (s.socket == INVALID_SOCKET) return 0;
  s.silenceCount = 0;
  ServiceContext& ctx = *s.ctx;
  const TrcFile file = SessionTraceFile(s);
  // The command is the big-endian word at offset 4. A packet too short to hold it counts as
  // command 0 and is therefore traced whenever the trace is on.
  const WORD command = packet.size() >= 6 ? ktr::bytes::GetBe16(packet.data() + 4) : 0;
  // Without a trace the packet's socket line (a getsockname call) is not made.
  const bool traced =
      SvcTrcOn(ctx.trace) && ((command != 3 && command != 0x1003) || (ctx.settings.LogMode & kLogModeTraceCommand3));
  if (traced) SvcTrcWrite(ctx.trace, packet, TrcKind(file, TrcRecord::Mscp, TrcDir::Out), s.number);
  const int sent = ktr::net::SendAll(s.socket, std::span(reinterpret_cast<const char*>(packet.data()), packet.size()));
  const bool ok = sent == static_cast<int>(packet.size());
  if (!ok) {
    error = static_cast<DWORD>(WSAGetLastError());
    // During close-down the socket is shut down on purpose, so a failing send is no event then.
    if (!s.closing.load())
      WriteSocketEvent(ctx.settings.EventLogMode, kEvtSocketFailure, PeerHostName(s), s.peerAddressText, error, 0,
                       "mscpsend-send");
  }
  if (traced)
    SvcTrcString(ctx.trace, FormatSocketLine(true, ok, LocalAddressText(s.socket), s.peerAddressText, error), file,
                 s.number);
  return ok ? 1 : 0;
}

// Returns the packet length, 0 for a header that does not check out, or -1 with the reason in
// error. Of these kRecvTimeout alone leaves the session alive: the caller turns it into a poll.
int ReceiveFromClient(SessionSlot& s, MscpHeader& header, int& error) {
  ServiceContext& ctx = *s.ctx;
  const DWORD mode = ctx.settings.EventLogMode;
  error = 0;
  s.lastReceiveStart = GetTickCount();
  // A TimeOut of 0 would make every wait a time-out: one second at least.
  const DWORD wait = std::max<DWORD>(ctx.settings.TimeOut, 1) * 1000;
  // Until a session was opened on the connection, everything must come
  // within OpenTimeOut of the accept, whatever the peer sends meanwhile.
  const DWORD openBound = std::max<DWORD>(ctx.settings.OpenTimeOut, 1) * 1000;
  // Milliseconds left of the opening time: with an OpenTimeOut of 30 and 20000 ms since the
  // accept, 10000 remain.
  auto openLeft = [&]() -> DWORD {
    const DWORD since = ktr::TickElapsed(s.acceptTick, GetTickCount());
    return since >= openBound ? 0 : openBound - since;
  };
  auto openTimedOut = [&] {
    error = WSAETIMEDOUT;
    SvcTrcString(ctx.trace, FormatSocketLine(false, false, LocalAddressText(s.socket), s.peerAddressText,
                                             static_cast<DWORD>(error)),
                 SessionTraceFile(s), s.number);
    return -1;
  };
  int w = 0;
  // A wait cut short by the opening time must not pass for an ordinary time-out. With TimeOut 60
  // and OpenTimeOut 20, the first wait ends after about 20 s, the loop goes round, openLeft gives
  // 0 and the session ends with WSAETIMEDOUT instead of being polled. The opened flag is read
  // afresh each round, because the session thread may set it during a wait.
  for (;;) {
    const DWORD waited = ktr::TickElapsed(s.lastReceiveStart, GetTickCount());
    DWORD left = waited >= wait ? 0 : wait - waited;
    const bool bounded = !s.opened.load();
    if (bounded) {
      const DWORD open = openLeft();
      if (open == 0) return openTimedOut();
      left = std::min(left, open);
    }
    w = ktr::net::WaitSocket(s.socket, ktr::net::Readiness::kRead, left);
    if (w != 0 || ktr::TickElapsed(s.lastReceiveStart, GetTickCount()) >= wait) break;
  }
  if (w == 0) {
    s.lastTimeout = GetTickCount();
    error = kRecvTimeout;
    return -1;
  }
  if (w == SOCKET_ERROR) {
    error = WSAGetLastError();
    if (!StopsOrCloses(s))
      WriteSocketEvent(mode, kEvtSocketFailure, PeerHostName(s), s.peerAddressText, static_cast<DWORD>(error), 0,
                       "ReceiveFromClient-select");
    return -1;
  }
  // The next receive overwrites this area, so ForwardMscpCommand has to copy the payload into its
  // mail before the reader comes back here.
  const std::span<BYTE> area = std::span(s.block).subspan(kReceiveArea, ktr::mscp::kMaxPacket);
  // Read once, so that one packet is received under one rule even if the session opens halfway
  // through it.
  const bool bounded = !s.opened.load();
  auto receive = [&](std::span<BYTE> into) {
    if (!bounded) {
      const int n = ktr::net::RecvAll(s.socket, std::span(reinterpret_cast<char*>(into.data()), into.size()));
      if (n == SOCKET_ERROR) return error = WSAGetLastError(), false;
      if (n < static_cast<int>(into.size())) return error = kRecvPeerClosed, false;
      return true;
    }
    // As the receive of an open session, each wait for more is bounded by
    // TimeOut; all of them together by what is left of OpenTimeOut.
    while (!into.empty()) {
      const DWORD open = openLeft();
      if (open == 0) return error = WSAETIMEDOUT, false;
      const int ready = ktr::net::WaitSocket(s.socket, ktr::net::Readiness::kRead, std::min(open, wait));
      if (ready == 0) return error = WSAETIMEDOUT, false;
      if (ready == SOCKET_ERROR) return error = WSAGetLastError(), false;
      const int n = recv(s.socket, reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
      if (n == 0) return error = kRecvPeerClosed, false;
      if (n == SOCKET_ERROR) return error = WSAGetLastError(), false;
      into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
  };
  std::size_t total = 0;
  bool ok = receive(area.first(ktr::mscp::kHeaderSize));
  if (ok) {
    // The length is the peer's own word, big-endian at offset 12. It is checked before it sizes
    // the second receive, as a larger one would reach past the area.
    const DWORD payloadLength = ktr::bytes::GetBe32(area.data() + 12);
    if (ktr::mscp::MscpCheckPayloadLength(payloadLength) != 0) {
      error = static_cast<int>(ktr::mscp::kErrorBadLength);
      ok = false;
    } else {
      total = ktr::mscp::kHeaderSize + payloadLength;
      ok = receive(area.subspan(ktr::mscp::kHeaderSize, payloadLength));
    }
  }
  const TrcFile file = SessionTraceFile(s);
  if (!ok) {
    SvcTrcString(ctx.trace, FormatSocketLine(false, false, LocalAddressText(s.socket), s.peerAddressText,
                                             static_cast<DWORD>(error)),
                 file, s.number);
    return -1;
  }
  const std::span<const BYTE> packet = area.first(total);
  const int check = ktr::mscp::MscpGetHeader(packet, header);
  const bool quiet = !SvcTrcOn(ctx.trace) || (check == 0 && (header.command == 3 || header.command == 0x1003) &&
                                               !(ctx.settings.LogMode & kLogModeTraceCommand3));
  if (!quiet) {
    SvcTrcWrite(ctx.trace, packet, TrcKind(file, TrcRecord::Mscp, TrcDir::In), s.number);
    SvcTrcString(ctx.trace, FormatSocketLine(false, check == 0, LocalAddressText(s.socket), s.peerAddressText, 0),
                 file, s.number);
  }
  return check == 0 ? static_cast<int>(total) : 0;
}

// Posts one command to the session thread and returns 1; 0 ends the session with the reason in
// error. The mail's code is the command with kForwardedMscpBit set, so an open, command 1, arrives
// as 0x8001.
int ForwardMscpCommand(SessionSlot& s, const MscpHeader& header, int& error) {
  ServiceContext& ctx = *s.ctx;
  const DWORD mode = ctx.settings.EventLogMode;
  const WORD cls = Class(MslotClass::SessionReader);
  using ktr::mscp::MscpCommand;
  const auto command = static_cast<MscpCommand>(header.command);
  const bool linkage = command == MscpCommand::LinkStart || command == MscpCommand::LinkEnd ||
                       command == MscpCommand::LinkRslt || command == MscpCommand::LinkSndm;
  const bool client = command == MscpCommand::Open || command == MscpCommand::Close ||
                      command == MscpCommand::Notice || command == MscpCommand::Write ||
                      command == MscpCommand::Poll || command == MscpCommand::ServerForward || linkage;
  if (!client) {
    // Unknown commands end the session.
    const std::string_view label = "Invalid MscpCommand";
    WriteThreadEvent(mode, cls, header.command, label);
    error = static_cast<int>(header.command);
    return 0;
  }
  const std::span<const BYTE> payload =
      std::span<const BYTE>(s.block).subspan(kReceiveArea + ktr::mscp::kHeaderSize, header.payloadLength);
  ktr::mscp::DecodedRequest decoded;
  WORD extra = 0;
  if (ktr::mscp::MscpDecodeRequest(header, payload, decoded) != 0) {
    // An open whose items run past its payload, and a server-to-server
    // forward too short for its fixed part or with such items, go on without
    // their payload and are answered with status 0x10 (a peer that waits for
    // its answer learns at once); any other request that cannot be decoded
    // ends the session.
    if (command != MscpCommand::Open && command != MscpCommand::ServerForward) {
      WriteThreadEvent(mode, cls, header.command, "Invalid MscpPayload");
      error = static_cast<int>(header.command);
      return 0;
    }
    // Tells the session thread that the open came with unusable items; the word travels at offset
    // 12 of the mail header. A server forward in the same state has only its missing payload to
    // show it.
    if (command == MscpCommand::Open) extra = 1;
    decoded.payload.clear();
  }
  // The slot's fields are set before the mail is posted, so the session thread finds them in place
  // when it handles the command.
  if (command == MscpCommand::Open) s.optionWord = header.option;
  if (command == MscpCommand::LinkStart) {
    // The session becomes a linkage session: one request at a time.
    s.kind = kSessionLinkage;
    s.networkOrder = header.option == 1;
    // The reset has to come before the mail: the session thread may answer and set the event at
    // once, and a later reset would wipe that out and leave the reader waiting.
    s.linkEvent.Reset();
  }
  if (linkage && s.networkOrder && !decoded.payload.empty()) {
    // A message that does not hold together is handed on as far as it was
    // converted; the session thread refuses it.
    ktr::mscp::MscpSwapRequest(decoded.payload, ktr::mscp::SwapDirection::ToHost);
  }
  auto mail = ktr::msg::BuildMslotMessage(static_cast<WORD>(header.command | ktr::msg::kForwardedMscpBit),
                                          header.subCommand, cls, Class(MslotClass::Session),
                                          decoded.decoded ? std::span<const BYTE>(decoded.payload)
                                                          : std::span<const BYTE>());
  if (!mail) return error = ERROR_INVALID_PARAMETER, 0;
  ktr::bytes::PutLe16(mail->data() + 12, extra);
  DWORD written = 0;
  if (DWORD rc = KLOR_WriteMailslot(s.slotWrite, mail->data(), static_cast<DWORD>(mail->size()), &written); rc != 0) {
    WriteThreadEvent(mode, cls, rc, std::span<const BYTE>(mail->data(), ktr::msg::kMslotHeaderSize));
    error = static_cast<int>(rc);
    return 0;
  }
  return 1;
}

namespace {

// The reader's loop: receive, forward, repeat. A quiet connection yields a poll command each time
// TimeOut runs out, which gives the session thread regular work without a timer of its own.
DWORD CmRecvfromClient(SessionSlot& s) {
  int lastError = 0;
  for (;;) {
    // A linkage peer has one request at a time in the service: the next is
    // received once the session thread has answered.
    if (s.kind.load() == kSessionLinkage) s.linkEvent.Wait(INFINITE);
    // Tested right after the wait, since the close-down also sets linkEvent to get the reader out
    // of it.
    if (s.closing.load()) break;
    MscpHeader header;
    int error = 0;
    const int n = ReceiveFromClient(s, header, error);
    if (n < 0 && error == kRecvTimeout) {
      header = MscpHeader{};
      header.command = kPollCommand;
    } else if (n <= 0) {
      lastError = error;
      break;
    }
    if (!ForwardMscpCommand(s, header, error)) {
      lastError = error;
      break;
    }
  }
  // Tells the session thread that nothing more will come from the socket. If that thread is
  // already closing down, the record simply stays in the mailslot for the final drain.
  const auto ended = ktr::msg::MakeEndedRecord(MslotClass::SessionReader, MslotClass::Session, s.number,
                                               static_cast<DWORD>(lastError));
  DWORD written = 0;
  KLOR_WriteMailslot(s.slotWrite, ended.data(), static_cast<DWORD>(ended.size()), &written);
  return 0;
}

// Handles a session's mail one at a time until something ends it, then takes the session apart.
// The source class of the mail decides who handles it, and a nonzero result from a linkage or
// client handler ends the loop.
DWORD CmSendtoClient(SessionSlot& s) {
  ServiceContext& ctx = *s.ctx;
  const DWORD mode = ctx.settings.EventLogMode;
  DWORD number = 0;
  {
    // Waits until StartSession has returned and the accept thread has let go of the section.
    std::lock_guard lock(ctx.PathHandleSection);
    number = s.number;
    s.readerThread = StartSvcThread(ctx, [&s](ktr::StopToken) { return CmRecvfromClient(s); });
  }
  bool serviceStops = false;
  for (bool go = true; go;) {
    HGLOBAL block = nullptr;
    DWORD got = 0;
    KLOR_SENDER sender{};
    if (DWORD rc = KLOR_ReadMailslot2From(s.slotRead, GPTR, &block, &got, &sender); rc != 0) {
      WriteThreadEvent(mode, Class(MslotClass::Session), rc, "CmSendtoClient-MscpMslotRead");
      break;
    }
    const std::span<BYTE> mail(static_cast<BYTE*>(block), got);
    auto h = ktr::msg::DecodeMslotHeader(mail);
    if (!h || !ktr::msg::IsWellFormed(*h, got) || !FromThisProcess(sender)) {
      GlobalFree(block);
      continue;
    }
    const bool quietCommand3 =
        (h->code == 0x8003 || h->code == 0x9003) && !(ctx.settings.LogMode & kLogModeTraceCommand3);
    // The older library's open goes to its file before the open sets the kind.
    const bool oldLibraryOpen = h->code == 0x8001 && (h->argument & kSubOldLibrary);
    const TrcFile file = oldLibraryOpen ? TrcFile::OldLibrary : SessionTraceFile(s);
    if (h->code != (kPollCommand | ktr::msg::kForwardedMscpBit) && !quietCommand3)
      SvcTrcWrite(ctx.trace, mail.first(h->total), TrcKind(file, TrcRecord::Mailslot, TrcDir::In), number);
    switch (static_cast<MslotClass>(h->srcClass)) {
      // The service itself is stopping. The flag makes the close-down below leave out the
      // session's own close and the collecting of deliveries.
      case MslotClass::AcceptCtl:
        serviceStops = true;
        go = false;
        break;
      case MslotClass::SMSGC:
        // Linkage replies are handled without MsgQueCtlSection; other delivery mail goes to the
        // session engine with it held.
        if (s.kind.load() == kSessionLinkage) {
          if (SndLinkReply(s, mail.first(h->total)) != 0) go = false;
        } else {
          std::lock_guard lock(ctx.MsgQueCtlSection);
          (ctx.sessionEngine ? *ctx.sessionEngine : DefaultSessionEngine()).SessionMail(s, mail.first(h->total));
        }
        break;
      case MslotClass::SMAIN:
        if (s.kind.load() == kSessionLinkage && SndLinkMainReply(s, mail.first(h->total)) != 0) go = false;
        break;
      case MslotClass::Session:
        if (h->code == static_cast<WORD>(ktr::msg::MslotCode::Stop)) go = false;
        break;
      case MslotClass::SessionReader:
        if (h->code == static_cast<WORD>(ktr::msg::MslotCode::Ended))
          go = false;
        else if (s.kind.load() == kSessionLinkage ? DispatchLinkCommand(s, mail.first(h->total)) != 0
                                                  : DispatchClientCommand(s, mail.first(h->total)) != 0)
          go = false;
        break;
      default:
        break;
    }
    // Moves the reader from the overall opening limit to the plain TimeOut. The flag is not taken
    // back here when the session later closes.
    if (s.IsOpen()) s.opened = true;
    // The handlers got spans into this block, so none of them may keep one beyond its call.
    GlobalFree(block);
  }

  // Close down: the reader wakes on the shut-down socket; the socket itself
  // is closed only once the reader has ended, so its number cannot be reused
  // under the reader.
  s.closing = kSessClosing;
  if (s.socket != INVALID_SOCKET) shutdown(s.socket, SD_BOTH);
  // Wakes a linkage reader that waits for an answer; the shut-down socket alone would not reach
  // it, and the join would hang.
  s.linkEvent.Set();
  s.readerThread.Join();
  if (s.socket != INVALID_SOCKET) {
    closesocket(s.socket);
    s.socket = INVALID_SOCKET;
  }
  if (!serviceStops) Ssc2OwnClose(s);
  {
    std::lock_guard lock(ctx.MsgQueCtlSection);
    // Deliveries on their way become the session's notices, so that their
    // release reaches the slots.
    if (!serviceStops) CollectInFlight(s);
    // A session that broke off halfway through its open may have just one of these set, so any of
    // them calls for the removal.
    if (s.clientEntry || s.userGroup || s.IsOpen()) UnregisterClient(s, serviceStops);
    s.flags &= ~kSessOpen;
  }
  DrainSessionMail(s, serviceStops);
  // Has to be the last step that uses the slot: once this thread returns, the accept control
  // thread destroys it.
  CmSessionEnded(ctx, number);
  return 0;
}

}  // namespace

}  // namespace zt4k
