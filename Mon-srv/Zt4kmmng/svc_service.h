// The service frame of Zt4kmmng: the start routine with its settings, the
// control handler, the main worker thread that creates the listening sockets
// and the service's mailslots and reads "svc_main.req" until it is told to
// stop, and the orderly stop of every thread.
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_addr.h"
#include "Mon-srv/Zt4kmmng/svc_msgctl.h"
#include "Mon-srv/Zt4kmmng/svc_panel.h"
#include "Mon-srv/Zt4kmmng/svc_session.h"
#include "Mon-srv/Zt4kmmng/svc_settings.h"
#include "Mon-srv/Zt4kmmng/svc_store.h"
#include "Mon-srv/Zt4kmmng/svc_trace.h"
#include "platform/base/types.h"
#include "platform/base/uuid.h"
#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/sync/thread.h"

namespace zt4k {

inline constexpr const char* kServiceName = "Message Service(ZT4K)";

// Service states and controls (the service control's numbers).
inline constexpr DWORD kSvcStopped = 1;
inline constexpr DWORD kSvcStartPending = 2;
inline constexpr DWORD kSvcStopPending = 3;
inline constexpr DWORD kSvcRunning = 4;
inline constexpr DWORD kCtrlStop = 1;
inline constexpr DWORD kCtrlInterrogate = 4;
inline constexpr DWORD kCtrlShutdown = 5;
inline constexpr DWORD kOwnProcessType = 16;
inline constexpr DWORD kAcceptStopShutdown = 5;
inline constexpr DWORD kStartWaitHint = 5000;
inline constexpr DWORD kStopWaitHint = 20000;

// Start failure reasons carried by event 0xC0060BB8.
enum class StartReason : DWORD {
  SettingsKey = 2,
  HandlerNotRegistered = 3,
  FirstStatus = 4,
  StopEvent = 5,
  SecondEvent = 6,
  SecondStatus = 7,
  InitOwnService = 8,
  Running = 9,
  WebAlarmPages = 10,
  // Inside InitOwnService; the event carries reason 8.
  MainThread = 100,
  Winsock = 101,
  HostAddress = 102,
};

// Service state word bits.
inline constexpr DWORD kStateStopping = 0x80000000;
inline constexpr DWORD kStateShutdown = 0x40000000;

// The status record the service reports.
struct SvcStatus {
  DWORD serviceType = kOwnProcessType;
  DWORD currentState = kSvcStopped;
  DWORD controlsAccepted = 0;
  DWORD win32ExitCode = 0;
  DWORD serviceSpecificExitCode = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
};

// What the service needs of the service control: registering its handler and
// reporting its status. The program hands in the platform's service control;
// false results leave the error in GetLastError.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool RegisterHandler(std::function<void(DWORD control)> handler) = 0;
  virtual bool SetStatus(const SvcStatus& status) = 0;
  // No control may reach the service any more: its context is about to go.
  // Returns once a handler call in progress has ended.
  virtual void DropHandler() {}
};

// The service context: one per run of the service.
struct ServiceContext {
  std::atomic<DWORD> state{0};
  std::mutex listenLock;
  std::vector<ktr::winsock::SOCKET> listenSockets;  // 0 to 2
  USHORT listenPort = 0;  // the port they listen on (listenLock)
  UUID uniqueId{};
  std::string ownHostName;
  DWORD ownIPv4 = 0;  // set only when the own host name resolves as IPv4
  SvcSettings settings;
  TrcSettings trace;

  ktr::Thread serviceMainThread;
  ktr::Event stopEvent{ktr::EventReset::Manual};
  ktr::Event secondEvent{ktr::EventReset::Manual};
  ktr::Thread acceptCtlThread;
  ktr::Thread acceptProcThread;
  ktr::Event acceptStartEvent{ktr::EventReset::Manual};

  // Mailslot handles (read and write) of "svc_main.req", "svc_cmctl.req" and
  // the panel mailslot "Zt4kmmng.svr". The control handler writes through
  // the main write handle while the closing step may close it: mainWriteLock.
  HANDLE mainRead = nullptr;
  HANDLE mainWrite = nullptr;
  std::mutex mainWriteLock;
  HANDLE cmctlRead = nullptr;
  HANDLE cmctlWrite = nullptr;
  HANDLE panelRead = nullptr;
  HANDLE panelWrite = nullptr;

  ktr::CriticalSection ReqHandleSection;
  ktr::CriticalSection PathHandleSection;
  ktr::CriticalSection MsgQueCtlSection;
  ktr::CriticalSection PanelInfoSection;

  PanelTable panels;  // PanelInfoSection
  ktr::Thread panelThread;
  ktr::Event hStartThreadQsCltEvent{ktr::EventReset::Manual};

  // A stop asked for before the main mailslot existed.
  std::atomic<bool> stopRequested{false};
  DWORD lastControl = 0;
  std::mutex controlLock;
  SvcStatus status;
  std::mutex statusLock;

  // The service-wide serial of message ids and the moment of the last time
  // stamp given (ms since 1970, ReqHandleSection); the serial is never 0.
  DWORD msgSerial = 0;
  std::int64_t lastStampMs = 0;

  // The message store (its users hold MsgQueCtlSection).
  MsgStore store;

  // The delivery engine the slot threads hand their mail to (null: the built-in one).
  MsgCtlEngine* engine = nullptr;
  // MSCP sessions: the slot table (PathHandleSection), the registrations
  // (MsgQueCtlSection) and the session side of the delivery (null: the
  // built-in one).
  SessionTable sessions;
  SessionRegistry registry;
  SessionEngine* sessionEngine = nullptr;
  // Declared last: its threads use the members above until they have ended.
  MsgCtlSlotTable msgCtlSlots = MsgCtlSlotTable(kMsgCtlSlotCount);
};

// Helpers of the accept threads.
// The "ended" record of the accept control (class 3 to 2, {0, error}); it stops the service.
void CmAcceptFailed(ServiceContext& ctx, DWORD error);
// Wakes a thread blocked in select on the listening sockets.
void ShutdownListeners(ServiceContext& ctx);
void CloseListeners(ServiceContext& ctx);
// The port the listening sockets took; 0 while none listens. With
// PortNumber 0 the system chooses it, and the service also writes it as
// decimal text to kListenPortFile in the runtime folder for other processes
// (a service with a configured port writes no such file).
USHORT ListeningPort(ServiceContext& ctx);
inline constexpr const char* kListenPortFile = "Zt4kmmng.port";
// Empties a mailslot without waiting.
void Drain(HANDLE read);

// The engines a run of the service hands its work to (null: the built-in
// ones); they are in place before any of its threads starts.
struct ServiceEngines {
  MsgCtlEngine* msgCtl = nullptr;
  SessionEngine* session = nullptr;
};

// The service's start routine: runs the whole life of the service and
// returns the exit code it reported with STOPPED.
DWORD ServiceMain(ServiceControl& control, ServiceEngines engines = {});

// The running service's context (null while none runs).
ServiceContext* CurrentContext();

// Starts one of the service's threads, on a stack of the "ThreadStackSize"
// setting (the default stack while it is 0).
ktr::Thread StartSvcThread(const ServiceContext& ctx, ktr::Thread::Function function);
// This process's id, asked of the kernel once: the service's threads check
// every mail they read against it.
DWORD OwnProcessId();

// The control handler.
void SvcCtrlHandler(ServiceContext& ctx, ServiceControl& control, DWORD code);

// The unique id: kept while the stored ServerName is the own host name, else
// a new one is stored with the host name. False with the registry error; the
// id in the context is set either way.
bool Zt4kCreateUniqueId(ServiceContext& ctx, LONG& registryError);

}  // namespace zt4k
