/*
 * Runs the message service from registration to STOPPED. ServiceMain reads the settings, has
 * InitOwnService prepare Winsock, unique id and store, and waits on stopEvent. The main thread
 * opens sockets and mailslots, starts the panel and accept control threads, then handles one
 * mailslot record at a time. A stop is such a record too: it ends the loop, and
 * EndServiceMainThread joins the threads before closing what they use and sets stopEvent last. All
 * share one ServiceContext, with separate locks for status, main mailslot handles and listening
 * sockets; EndOwnService frees it only after joining the main thread.
 */
#include "Mon-srv/Zt4kmmng/svc_service.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <span>

#include "Mon-srv/ZT4KSLOT/klor.h"
#include "Mon-srv/ZT4KSLOT/klor_ex.h"
#include "Mon-srv/Zt4kmmng/svc_alarm.h"
#include "Mon-srv/Zt4kmmng/svc_delivery.h"
#include "Mon-srv/Zt4kmmng/svc_event.h"
#include "Mon-srv/Zt4kmmng/svc_mslot.h"
#include "Mon-srv/Zt4kmmng/svc_panel.h"
#include "Mon-srv/Zt4kmmng/svc_version.h"
#include "platform/base/byte_order.h"
#include "Mon-srv/msgfmt/mslot_msg.h"
#include "platform/base/error.h"
#include "platform/base/fileshare.h"
#include "platform/base/last_error.h"
#include "platform/base/root.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace zt4k {

using namespace ktr::winsock;
using ktr::msg::MslotClass;
using ktr::msg::MslotCode;

namespace {

// Points to the context that ServiceMain owns and is cleared before that is freed. It is atomic
// because CurrentContext can be called from other threads than the one that sets it.
std::atomic<ServiceContext*> g_context{nullptr};

constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kHostNameBuffer = 260;
constexpr std::size_t kMaxHostName = 63;
constexpr std::size_t kMaxListeners = 2;

constexpr WORD Class(MslotClass c) { return static_cast<WORD>(c); }

// The service's own endpoints write their records only from inside the
// service; such a record from another process is a forgery and is dropped.
bool IsOwnClass(WORD cls) {
  return cls == Class(MslotClass::ControlHandler) || cls == Class(MslotClass::SMAIN) ||
         cls == Class(MslotClass::AcceptCtl) || cls == Class(MslotClass::SMSGC) ||
         cls == Class(MslotClass::Session) || cls == Class(MslotClass::SessionReader);
}
bool Trusted(WORD cls, const KLOR_SENDER& sender) {
  // Classes outside the service's own, such as SNDMG, pass whichever process wrote them. Those of
  // the service need its own process id as the sender.
  return !IsOwnClass(cls) || sender.processId == OwnProcessId();
}

bool ReportSvcStatus(ServiceContext& ctx, ServiceControl& control, DWORD state, DWORD exitCode, DWORD checkPoint,
                     DWORD waitHint) {
  // Filling and sending the status under one lock keeps reports of the control handler and the
  // starting thread from mixing their fields.
  std::lock_guard lock(ctx.statusLock);
  ctx.status.serviceType = kOwnProcessType;
  ctx.status.currentState = state;
  // While the start is pending no controls are accepted. Every other state takes stop and
  // shutdown.
  ctx.status.controlsAccepted = state == kSvcStartPending ? 0 : kAcceptStopShutdown;
  ctx.status.win32ExitCode = exitCode;
  ctx.status.serviceSpecificExitCode = 0;
  ctx.status.checkPoint = checkPoint;
  ctx.status.waitHint = waitHint;
  return control.SetStatus(ctx.status);
}

void TraceMainString(ServiceContext& ctx, const std::string& text) {
  SvcTrcString(ctx.trace, text, TrcFile::Main, 0);
}

void TraceMailRead(ServiceContext& ctx, std::span<const BYTE> message, TrcFile file, DWORD slot) {
  SvcTrcWrite(ctx.trace, message, TrcKind(file, TrcRecord::Mailslot, TrcDir::In), slot);
}

// Writes a 16-byte stop record through a write handle.
DWORD WriteStop(HANDLE write, MslotClass from, MslotClass to) {
  const auto record = ktr::msg::MakeStopRecord(from, to);
  DWORD written = 0;
  return KLOR_WriteMailslot(write, record.data(), static_cast<DWORD>(record.size()), &written);
}

void StopAllMsgCtl(ServiceContext& ctx) {
  // The slots end first, while the accept control thread still runs, and that thread is then
  // waited for here. The main loop handles no records meanwhile and ends right after.
  StopMsgCtlSlots(ctx);
  // The accept control thread gets its stop record and closes the listening sockets.
  WriteStop(ctx.cmctlWrite, MslotClass::SMAIN, MslotClass::AcceptCtl);
  if (ctx.acceptCtlThread.Started()) ctx.acceptCtlThread.Join();
}

// Takes everything down in dependency order and copes with a start that got only part of the way:
// threads that never started are skipped. It runs on the main thread on each of its ways out.
void EndServiceMainThread(ServiceContext& ctx) {
  // Slots still open when the main loop ended on a failed read.
  StopMsgCtlSlots(ctx);
  if (ctx.acceptCtlThread.Started()) {
    // Still running when the main loop ended on a failed read.
    if (ctx.acceptCtlThread.ExitCode() == STILL_ACTIVE && ctx.cmctlWrite)
      WriteStop(ctx.cmctlWrite, MslotClass::SMAIN, MslotClass::AcceptCtl);
    ctx.acceptCtlThread.Join();
  }
  // Only after the join above, since the accept control thread works on these sockets. WSACleanup
  // has to follow the last socket call.
  CloseListeners(ctx);
  WSACleanup();
  KLOR_CloseMailslot(ctx.cmctlRead);
  KLOR_CloseMailslot(ctx.cmctlWrite);
  ctx.cmctlRead = ctx.cmctlWrite = nullptr;
  {
    // SendStopMail and CmAcceptFailed write through this handle from other threads. Closing and
    // clearing it under the lock means that they find either an open handle or null.
    std::lock_guard lock(ctx.mainWriteLock);
    KLOR_CloseMailslot(ctx.mainRead);
    KLOR_CloseMailslot(ctx.mainWrite);
    ctx.mainRead = ctx.mainWrite = nullptr;
  }
  if (ctx.panelThread.Started()) {
    // The panel thread ends on this record and removes its panels. Its mailslot is closed only
    // after the join, because the thread reads from it until then.
    const auto record = ktr::msg::MakeStopRecord(MslotClass::SMAIN, MslotClass::SMAIN);
    DWORD written = 0;
    KLOR_WriteMailslot(ctx.panelWrite, record.data(), static_cast<DWORD>(record.size()), &written);
    ctx.panelThread.Join();
  }
  KLOR_CloseMailslot(ctx.panelRead);
  KLOR_CloseMailslot(ctx.panelWrite);
  ctx.panelRead = ctx.panelWrite = nullptr;
  // Wakes ServiceMain, also when the start of this thread failed. It comes last because the
  // service is then ended, though the context lives on until this thread has been joined.
  ctx.stopEvent.Set();
}

// The port of a bound socket; 0 when it cannot be read.
USHORT BoundPort(SOCKET s) {
  // Large enough for an address of either family.
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == SOCKET_ERROR) return 0;
  return ktr::net::AddressPort(reinterpret_cast<const sockaddr*>(&addr));
}

void SetAddressPort(sockaddr* addr, USHORT port) {
  // The port lies in a different structure for each family. An address of another family is left
  // as it is.
  if (addr->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
  if (addr->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
}

// With PortNumber 0 the service takes a port the system gives it: the first
// socket's, which the other family then binds too. When that port is taken
// on the other family, all start again with a new one, a few times.
constexpr int kAnyPortRounds = 8;

// Tells a separate process which port a service started with PortNumber 0
// got: the number as decimal text in the runtime folder.
void WritePortFile(USHORT port) {
  const std::string text = std::to_string(port);
  // Written under a temporary name and renamed when complete, so a process waiting for the file
  // does not read half a number. A failure is passed over in silence, and the service listens all
  // the same.
  const auto path = ktr::RuntimeDir() / kListenPortFile;
  const auto temp = ktr::RuntimeDir() / (std::string(kListenPortFile) + ".new");
  ktr::SharedFile file;
  if (file.Open(temp, GENERIC_WRITE, 0, CREATE_ALWAYS) != ERROR_SUCCESS) return;
  DWORD written = 0;
  const bool ok = file.Write(std::as_bytes(std::span(text.data(), text.size())), written) == ERROR_SUCCESS;
  // Closed before the rename, which Windows can refuse while the file is open.
  file.Close();
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
}

// Creates the listening sockets: every IPv4 or IPv6 passive address of the
// port, at most two. False when none listens (the event is written).
bool CreateListeners(ServiceContext& ctx) {
  const DWORD mode = ctx.settings.EventLogMode;
  const bool anyPort = ctx.settings.PortNumber == 0;
  char port[16];
  std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(ctx.settings.PortNumber));
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = static_cast<int>(ctx.settings.address_family);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Without a host name and with AI_PASSIVE the list holds the wildcard addresses, so the service
  // listens on all interfaces.
  if (const int rc = getaddrinfo(nullptr, port, &hints, &list); rc != 0) {
    WriteStartStepEvent(mode, static_cast<DWORD>(rc), "ServiceMainThread-getaddrinfo");
    return false;
  }
  const char* firstLabel = nullptr;
  DWORD firstError = 0;
  // Keeps the first failure only. It is reported if no socket listens in the end and is otherwise
  // dropped, as one family is enough to run.
  auto remember = [&](const char* label) {
    if (!firstLabel) {
      firstLabel = label;
      firstError = static_cast<DWORD>(WSAGetLastError());
    }
  };
  std::vector<SOCKET> sockets;
  USHORT chosen = ctx.settings.PortNumber;
  for (int round = 0; round < (anyPort ? kAnyPortRounds : 1); ++round) {
    bool again = false;
    // Each round forgets the port of the one before. Suppose IPv4 gets 50123 and IPv6 cannot bind
    // it: both start again from 0 and the system picks another number. A fixed port has a single
    // round and no such retry.
    chosen = ctx.settings.PortNumber;
    for (addrinfo* ai = list; ai && sockets.size() < kMaxListeners; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (s == INVALID_SOCKET) {
        remember("ServiceMainThread-socket");
        continue;
      }
      if (ai->ai_family == AF_INET6) {
        // The IPv6 socket serves IPv6 only; IPv4 peers come through their own socket.
        const DWORD on = 1;
        // Has to be set before bind. It lets both families hold the same port number on their own
        // sockets.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
      }
      // Writes into the list's own address. The first socket of a round thus asks for port 0, and
      // the next one for the port that the first got.
      if (anyPort) SetAddressPort(ai->ai_addr, chosen);
      if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
        closesocket(s);
        if (anyPort && chosen != 0) {
          again = true;  // the port the first family got is taken on this one
          break;
        }
        remember("ServiceMainThread-bind");
        continue;
      }
      if (listen(s, SOMAXCONN) == SOCKET_ERROR) {
        remember("ServiceMainThread-listen");
        closesocket(s);
        continue;
      }
      // The port is known only once the socket is bound, so it is read back here for the other
      // family and for the port file.
      if (anyPort && chosen == 0) chosen = BoundPort(s);
      sockets.push_back(s);
    }
    // After the last round the sockets are kept even though one family failed, so the service then
    // listens on the family it got instead of on none.
    if (!again || round == kAnyPortRounds - 1) break;
    for (SOCKET s : sockets) closesocket(s);
    sockets.clear();
  }
  freeaddrinfo(list);
  if (sockets.empty()) {
    WriteStartStepEvent(mode, firstError, firstLabel ? firstLabel : "ServiceMainThread-socket");
    return false;
  }
  {
    // Sockets and port are published together, because ListeningPort reads both under this lock.
    std::lock_guard lock(ctx.listenLock);
    ctx.listenSockets = std::move(sockets);
    ctx.listenPort = chosen;
  }
  if (anyPort) WritePortFile(chosen);
  return true;
}

// Creates the three service mailslots with their write handles.
bool CreateServiceMailslots(ServiceContext& ctx) {
  const DWORD mode = ctx.settings.EventLogMode;
  const WORD cls = Class(MslotClass::SMAIN);
  // A failure at any step leaves the handles made so far in the context, and EndServiceMainThread
  // closes them.
  DWORD rc = KLOR_CreateMailslot(ktr::msg::kSvcCmctlSlot, MAILSLOT_WAIT_FOREVER, &ctx.cmctlRead);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-CreateMailslot-rcm"), false;
  rc = KLOR_OpenMailslot(ktr::msg::kSvcCmctlSlot, &ctx.cmctlWrite);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-OpenMailslot-wcm"), false;
  HANDLE mainRead = nullptr, mainWrite = nullptr;
  rc = KLOR_CreateMailslot(ktr::msg::kSvcMainSlot, MAILSLOT_WAIT_FOREVER, &mainRead);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-CreateMailslot-rmn"), false;
  {
    // The control handler can look at these handles at any time, so they enter the context under
    // the lock and only once they are complete.
    std::lock_guard lock(ctx.mainWriteLock);
    ctx.mainRead = mainRead;
  }
  rc = KLOR_OpenMailslot(ktr::msg::kSvcMainSlot, &mainWrite);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-OpenMailslot-wmn"), false;
  {
    std::lock_guard lock(ctx.mainWriteLock);
    // From here on SendStopMail writes its record directly. Before this it could only leave the
    // request in stopRequested.
    ctx.mainWrite = mainWrite;
  }
  // Client processes write their registrations here, so this mailslot is created for any access,
  // unlike the two for the service's own records and the main requests.
  rc = KLOR_CreateMailslot_AllowAnyAccess(ktr::msg::kSvcPanelSlot, MAILSLOT_WAIT_FOREVER, &ctx.panelRead);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-CreateMailslot-rcl"), false;
  rc = KLOR_OpenMailslot(ktr::msg::kSvcPanelSlot, &ctx.panelWrite);
  if (rc != 0) return WriteThreadEvent(mode, cls, rc, "ServiceMainThread-OpenMailslot-wcl"), false;
  return true;
}

// Writes the control handler's stop record to "svc_main.req".
bool SendStopMail(ServiceContext& ctx) {
  const auto record = ktr::msg::MakeServiceStopRecord();
  // Held until the record is written, so that EndServiceMainThread cannot close the handle in
  // between.
  std::lock_guard lock(ctx.mainWriteLock);
  if (!ctx.mainWrite) {
    ctx.stopRequested = true;  // the main thread sends it once its mailslot exists
    return true;
  }
  DWORD written = 0;
  KLOR_WriteMailslot(ctx.mainWrite, record.data(), static_cast<DWORD>(record.size()), &written);
  return true;
}

DWORD ServiceMainThread(ServiceContext& ctx) {
  g_context = &ctx;
  const DWORD mode = ctx.settings.EventLogMode;
  TraceMainString(ctx, OsVerText());

  // A failed start runs the same teardown as a stop. That sets stopEvent, so ServiceMain ends the
  // service and does not wait for a thread that is gone.
  if (!CreateListeners(ctx)) return EndServiceMainThread(ctx), 0;
  std::vector<BYTE> buf(kReadBufferSize);
  if (!CreateServiceMailslots(ctx)) return EndServiceMainThread(ctx), 0;

  // The threads start only now because they read from the mailslots made above.
  ctx.panelThread = StartSvcThread(ctx, [&ctx](ktr::StopToken) { return Zt4kQsClientMslot(ctx); });
  ctx.hStartThreadQsCltEvent.Set();
  ctx.acceptCtlThread = StartSvcThread(ctx, [&ctx](ktr::StopToken) { return CmAcceptCtl(ctx); });
  ctx.acceptStartEvent.Set();

  {
    std::lock_guard lock(ctx.mainWriteLock);
    // A stop that came before the mailslot existed is sent now and read as the loop's first
    // records arrive. The lock matches SendStopMail: the stop is either noted here or written
    // there, and not lost between the two.
    if (ctx.stopRequested) {
      const auto record = ktr::msg::MakeServiceStopRecord();
      DWORD written = 0;
      KLOR_WriteMailslot(ctx.mainWrite, record.data(), static_cast<DWORD>(record.size()), &written);
    }
  }

  for (;;) {
    DWORD got = 0;
    KLOR_SENDER sender{};
    const DWORD rc = KLOR_ReadMailslotFrom(ctx.mainRead, buf.data(), static_cast<DWORD>(buf.size()), &got, &sender);
    // A message of more than 8192 bytes stays in the mailslot when the read fails. Without taking
    // it out the loop would meet the same message again and again.
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      // Larger than any message of this mailslot: take it out and drop it.
      HGLOBAL block = nullptr;
      if (KLOR_ReadMailslot2(ctx.mainRead, GPTR, &block, &got) == 0) GlobalFree(block);
      continue;
    }
    if (rc != 0) {
      // Any other read failure ends the loop with the slots and threads still running, which is
      // why the teardown stops them as well.
      WriteThreadEvent(mode, Class(MslotClass::SMAIN), rc, "ServiceMainThread-ReadMailslot");
      break;
    }
    const std::span<const BYTE> message(buf.data(), got);
    TraceMailRead(ctx, message, TrcFile::Main, 0);
    auto h = ktr::msg::DecodeMslotHeader(message);
    // Comes before any record is acted on: one that claims a class of the service but was written
    // by another process must not stop the service or end a slot.
    if (!h || !Trusted(h->srcClass, sender)) continue;
    // Either the control handler wants a stop or the accept control thread has failed. Both are
    // obeyed before the length check below, so these records need only a readable header.
    if (h->srcClass == Class(MslotClass::ControlHandler) || h->srcClass == Class(MslotClass::AcceptCtl)) {
      StopAllMsgCtl(ctx);
      break;
    }
    if (!ktr::msg::IsWellFormed(*h, got)) continue;
    if (h->srcClass == Class(MslotClass::SMSGC) && h->code == static_cast<WORD>(MslotCode::Ended)) {
      MsgCtlSlotEnded(ctx, message);
    } else if (h->srcClass == Class(MslotClass::SNDMG)) {
      // The sender's process id is the one reported by the mailslot read, not a number taken from
      // the message.
      if (h->code == static_cast<WORD>(MslotCode::Start))
        OpenMsgCtlSlot(ctx, message, sender.processId);
      else if (h->code == static_cast<WORD>(MslotCode::End))
        CloseMsgCtlSlot(ctx, message, sender.processId);
    }
    // Every other message is ignored.
  }
  EndServiceMainThread(ctx);
  return 0;
}

bool InitOwnService(ServiceContext& ctx, StartReason& reason, DWORD& error) {
  const DWORD mode = ctx.settings.EventLogMode;
  WSADATA data{};
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    WriteStartStepEvent(mode, static_cast<DWORD>(rc), "InitOwnService-WSAStartup");
    reason = StartReason::Winsock;
    error = static_cast<DWORD>(rc);
    return false;
  }
  char host[kHostNameBuffer] = {};
  // One byte less than the buffer is offered, so the name stays terminated even when it is cut or
  // the call fails and leaves the buffer zeroed.
  gethostname(host, sizeof host - 1);
  std::string name(host);
  // Keeps the part before the first dot: "srv1.corp.local" becomes "srv1". Without a dot find
  // returns npos and the whole name stays. The result is also what the stored ServerName is
  // compared with.
  name = name.substr(0, name.find('.'));
  if (name.size() > kMaxHostName) name.resize(kMaxHostName);
  ctx.ownHostName = name;

  LONG regError = 0;
  // Not being able to store the id does not stop the start. The service works with the new id, and
  // the next start makes another one.
  if (!Zt4kCreateUniqueId(ctx, regError)) {
    const std::string_view label = "InitOwnService-Zt4kCreateUniqueId";
    WriteSvcEvent(mode, kEvtUniqueIdNotStored, 2, 2, static_cast<DWORD>(regError), 0,
                  std::span(reinterpret_cast<const BYTE*>(label.data()), label.size()));
  }

  KlorAddr addr;
  // IPv4 is asked for first, whatever family is configured, to fill ownIPv4. A computer without an
  // IPv4 address still starts if its name resolves in the configured family, and ownIPv4 then
  // keeps its initial value.
  if (Zt4kHostNameToKlorAddr(kFamilyIPv4, ctx.ownHostName, addr) == 0) {
    ctx.ownIPv4 = ktr::bytes::GetBe32(addr.address.data());
  } else if (const DWORD rc = Zt4kHostNameToKlorAddr(ctx.settings.address_family, ctx.ownHostName, addr); rc != 0) {
    WriteStartStepEvent(mode, rc, "InitOwnService-Zt4kHostNameToKlorAddr");
    // The main thread, which otherwise does the cleanup, has not been started on this path.
    WSACleanup();
    reason = StartReason::HostAddress;
    error = rc;
    return false;
  }

  // Both callbacks are set before Open, so they are in place from the store's first use. This one
  // looks the slot up under ReqHandleSection and gives an empty name for a slot that is not in
  // use.
  ctx.store.SetSlotHostName([&ctx](DWORD number) {
    std::lock_guard lock(ctx.ReqHandleSection);
    const MsgCtlSlot* slot = SlotByNumber(ctx, number);
    return slot && slot->inUse ? slot->hostName : std::string();
  });
  ctx.store.SetReclaimNotice([&ctx](const MsgIndexEntry& e) { return ReclaimStoredNotice(ctx, e); });
  DWORD storeStep = 0, storeError = 0;
  // A store that does not open is reported as an event, and the service goes on starting.
  if (!ctx.store.Open(ctx.settings.LogPath, ctx.settings.MsgMngFileSize, ctx.ownHostName, storeStep, storeError)) {
    WriteSvcEvent(mode, kEvtStoreNotOpened, 3, static_cast<DWORD>(StartReason::InitOwnService), storeStep,
                  storeError);
  } else if (const auto& damage = ctx.store.Damage()) {
    // Damaged files: the store was built anew with what could be read.
    constexpr std::string_view kRebuilt = "OpenMsgStore-Rebuilt";
    WriteSvcEvent(mode, kEvtStoreNotOpened, 3, static_cast<DWORD>(StartReason::InitOwnService), damage->step,
                  damage->error, std::span(reinterpret_cast<const BYTE*>(kRebuilt.data()), kRebuilt.size()));
  }
  // The last step, after everything the thread reads from the context is set. From here on the
  // sockets and mailslots are the main thread's to take down.
  ctx.serviceMainThread = StartSvcThread(ctx, [&ctx](ktr::StopToken) { return ServiceMainThread(ctx); });
  return true;
}

// Waits for the main thread, frees the context and, when the handler was
// registered, reports STOPPED with the exit code.
void EndOwnService(std::unique_ptr<ServiceContext>& owned, ServiceControl& control, bool registered, DWORD error) {
  // Without a started thread, as after a failed initialisation, there is nothing to wait for.
  // Otherwise the join must come before the store is closed and the context freed, since the
  // thread uses both.
  if (owned->serviceMainThread.Started()) owned->serviceMainThread.Join();
  owned->store.Close();
  g_context = nullptr;
  // The registered handler holds a reference to the context, so it is dropped before the context
  // goes.
  if (registered) control.DropHandler();
  owned.reset();
  if (registered) {
    // Built from scratch, because the status kept in the context has just been freed and
    // ReportSvcStatus can no longer be used.
    SvcStatus stopped;
    stopped.currentState = kSvcStopped;
    stopped.controlsAccepted = kAcceptStopShutdown;
    stopped.win32ExitCode = error;
    control.SetStatus(stopped);
  }
}

}  // namespace

// The "ended" record of the accept control thread: code 2, class 3 to 2,
// payload {0, error}; it stops the service.
void CmAcceptFailed(ServiceContext& ctx, DWORD error) {
  const auto record = ktr::msg::MakeEndedRecord(MslotClass::AcceptCtl, MslotClass::SMAIN, 0, error);
  std::lock_guard lock(ctx.mainWriteLock);
  DWORD written = 0;
  // A null handle means that the main thread has already closed its mailslot and is ending, so
  // there is nobody left to tell.
  if (ctx.mainWrite) KLOR_WriteMailslot(ctx.mainWrite, record.data(), static_cast<DWORD>(record.size()), &written);
}

// Wakes a thread blocked in select on the listening sockets: a shut-down
// listening socket reads as ready and its accept fails.
void ShutdownListeners(ServiceContext& ctx) {
  std::lock_guard lock(ctx.listenLock);
  // The sockets are only shut down here and stay in the list. CloseListeners closes them later,
  // when the thread that waits on them is done.
  for (SOCKET s : ctx.listenSockets) shutdown(s, SD_BOTH);
}

USHORT ListeningPort(ServiceContext& ctx) {
  std::lock_guard lock(ctx.listenLock);
  // Returns 0 once the sockets are closed, although listenPort still holds the old number.
  return ctx.listenSockets.empty() ? 0 : ctx.listenPort;
}

void CloseListeners(ServiceContext& ctx) {
  std::lock_guard lock(ctx.listenLock);
  for (SOCKET s : ctx.listenSockets) {
    shutdown(s, SD_BOTH);
    closesocket(s);
  }
  // The empty list makes another call harmless and has ListeningPort return 0.
  ctx.listenSockets.clear();
}

// Empties a mailslot without waiting.
void Drain(HANDLE read) {
  for (;;) {
    LPVOID block = nullptr;
    DWORD size = 0, waiting = 0;
    // Ends on a read error or when no message was waiting. Each message comes in a block of its
    // own that has to be freed here.
    if (MscpMslotRead2(read, &block, &size, &waiting) != 0 || waiting == 0) return;
    GlobalFree(block);
  }
}

// Null before the service starts and after it has ended. The context stays the property of
// ServiceMain, so a caller must not keep the pointer past the service's end.
ServiceContext* CurrentContext() { return g_context.load(); }

bool Zt4kCreateUniqueId(ServiceContext& ctx, LONG& registryError) {
  auto readText = [](HKEY key, const char* name) {
    // One byte more than the query may fill, so the text is terminated even if the stored value is
    // not, as with the values written below. A value over 64 bytes fails the query and reads as
    // empty; a UUID text has 36 characters.
    char buf[65] = {};
    DWORD size = 64;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return std::string();
    return std::string(buf, strnlen(buf, 64));
  };
  UUID stored{};
  std::string serverName;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (ktr::UuidFromString(readText(key, "UniqueId"), stored) != RPC_S_OK) stored = UUID{};
    serverName = readText(key, "ServerName");
    RegCloseKey(key);
  }
  auto equalNoCase = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // The stored id belongs to the computer name saved with it. After a rename from SRV1 to SRV2 the
  // names differ and a new id is made, while a change of case alone keeps the old one.
  if (equalNoCase(serverName, ctx.ownHostName)) {
    ctx.uniqueId = stored;
    return true;
  }
  UUID fresh{};
  UuidCreate(&fresh);
  // Set before the registry is touched, so the service has a usable id whether or not it can be
  // stored.
  ctx.uniqueId = fresh;
  const std::string text = ktr::UuidToString(fresh);
  registryError = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_WRITE, &key);
  if (registryError != ERROR_SUCCESS) return false;
  registryError = RegSetValueExA(key, "UniqueId", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size()));
  // The name is written last and only after the id. Since the name makes the stored id count, a
  // failure in between leaves the old name, and the next start makes a new id.
  if (registryError == ERROR_SUCCESS)
    registryError = RegSetValueExA(key, "ServerName", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(ctx.ownHostName.data()),
                                   static_cast<DWORD>(ctx.ownHostName.size()));
  RegCloseKey(key);
  return registryError == ERROR_SUCCESS;
}

void SvcCtrlHandler(ServiceContext& ctx, ServiceControl& control, DWORD code) {
  // Controls are handled one at a time. This lock is separate from statusLock, which
  // ReportSvcStatus takes inside it.
  std::lock_guard lock(ctx.controlLock);
  if (code == ctx.lastControl) return;  // the same control twice in a row is handled once
  ctx.lastControl = code;
  switch (code) {
    case kCtrlStop:
      // Reported before the stop record is sent, because that record sets off the teardown on
      // another thread and this status must not arrive after STOPPED.
      ReportSvcStatus(ctx, control, kSvcStopPending, 0, 1, kStopWaitHint);
      SendStopMail(ctx);
      break;
    case kCtrlShutdown:
      ReportSvcStatus(ctx, control, kSvcStopPending, 0, 1, kStopWaitHint);
      ctx.state |= kStateShutdown;
      SendStopMail(ctx);
      break;
    case kCtrlInterrogate: {
      // Reports the state as it stands (RUNNING while running).
      SvcStatus current;
      {
        std::lock_guard s(ctx.statusLock);
        // Copied so that the lock is released before ReportSvcStatus takes it again. A pending
        // state is then sent unchanged, with its check point and wait hint.
        current = ctx.status;
      }
      if (current.currentState == kSvcRunning)
        ReportSvcStatus(ctx, control, kSvcRunning, 0, 0, 0);
      else
        control.SetStatus(current);
      break;
    }
    default:
      break;
  }
}

DWORD OwnProcessId() {
  static const DWORD id = GetCurrentProcessId();
  return id;
}

ktr::Thread StartSvcThread(const ServiceContext& ctx, ktr::Thread::Function function) {
  // Every service thread is made here so that all get the stack size from the settings.
  return ktr::Thread(std::move(function), ctx.settings.ThreadStackSize);
}

DWORD ServiceMain(ServiceControl& control, ServiceEngines engines) {
  auto owned = std::make_unique<ServiceContext>();
  ServiceContext& ctx = *owned;
  ctx.engine = engines.msgCtl;
  ctx.sessionEngine = engines.session;
  bool registered = false;
  StartReason reason{};
  DWORD error = 0;
  bool started = false;
  bool failed = false;

  auto fail = [&](StartReason r, DWORD e) {
    failed = true;
    reason = r;
    error = e;
  };
  // Runs once; each failed step records its reason and breaks out to the common ending below.
  do {
    if (!control.RegisterHandler([&ctx, &control](DWORD code) { SvcCtrlHandler(ctx, control, code); })) {
      fail(StartReason::HandlerNotRegistered, GetLastError());
      break;
    }
    // Tells EndOwnService that a handler exists to be dropped and that STOPPED can be reported.
    registered = true;
    LONG regError = 0;
    if (!ReadSvcReg(ctx.settings, regError)) {
      fail(StartReason::SettingsKey, static_cast<DWORD>(regError));
      break;
    }
    // The trace depends on the settings, so nothing can be traced before they have been read.
    ctx.trace = TrcSettings{ctx.settings.LogMode, ctx.settings.LogPath, ctx.settings.LogFileSize};
    SvcTrcSetVersionLine(OsProductText());
    DWORD alarmError = 0;
    if (!UpdateAlarmPages(ctx.settings.PortNumber, alarmError)) {
      fail(StartReason::WebAlarmPages, alarmError);
      break;
    }
    if (!ReportSvcStatus(ctx, control, kSvcStartPending, 0, 1, kStartWaitHint)) {
      fail(StartReason::FirstStatus, GetLastError());
      break;
    }
    // The check point goes from 1 to 2, which shows the service control manager that the start is
    // making progress before the slow part begins.
    if (!ReportSvcStatus(ctx, control, kSvcStartPending, 0, 2, kStartWaitHint)) {
      fail(StartReason::SecondStatus, GetLastError());
      break;
    }
    StartReason initReason{};
    DWORD initError = 0;
    if (!InitOwnService(ctx, initReason, initError)) {
      fail(StartReason::InitOwnService, initError);
      break;
    }
    // From now on the main thread exists, and a later failure has to stop it.
    started = true;
    // Published before RUNNING: whoever sees the service running finds its context.
    g_context = &ctx;
    if (!ReportSvcStatus(ctx, control, kSvcRunning, 0, 0, 0)) {
      fail(StartReason::Running, GetLastError());
      break;
    }
  } while (false);

  if (!failed) {
    WriteSvcEvent(ctx.settings.EventLogMode, kEvtStarted, 0);
    // Returns when the main thread has finished its teardown, whether after a stop, a failed read
    // or a failed start of its own.
    ctx.stopEvent.Wait(INFINITE);
    WriteSvcEvent(ctx.settings.EventLogMode, kEvtStopping, 0);
    EndOwnService(owned, control, registered, 0);
    return 0;
  }
  WriteSvcEvent(ctx.settings.EventLogMode, kEvtStartFailed, 3, static_cast<DWORD>(reason),
                ctx.settings.EventLogMode, error);
  // Without a stop record the main thread would go on reading its mailslot, and the join in
  // EndOwnService would not return.
  if (started) {
    // The main thread runs: stop it in order before reporting STOPPED.
    SendStopMail(ctx);
  }
  EndOwnService(owned, control, registered, error);
  return error;
}

}  // namespace zt4k
