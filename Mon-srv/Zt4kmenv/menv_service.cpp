/*
 * Stops the message service before the settings sheet and starts it again afterwards. Each
 * operation opens its own handles through Handles and reports a ServiceResult, whose negative
 * result names the failed step and whose second value is the error code. ServiceRestart joins the
 * two halves: Stop must run first, because Restart decides from the state and the failure it
 * recorded.
 */
#include "Mon-srv/Zt4kmenv/menv_service.h"

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/time.h"
#include "platform/service/service.h"

namespace zt4kmenv {
namespace {

constexpr DWORD kPollMs = 100;
constexpr DWORD kStartSettleMs = 2000;
// Serves as the error code when the wait for the stop runs out, where no failed call supplies one.
constexpr DWORD kServiceRequestTimeout = 1053;

class Handles {
 public:
  // Open can fail halfway, so each handle is tested before it is closed.
  ~Handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
  // The control manager and the service, with full access.
  ServiceResult Open() {
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
      const DWORD e = GetLastError();
      return {e == ERROR_ACCESS_DENIED ? -1 : -2, e};
    }
    service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    if (!service) return {-3, GetLastError()};
    return {};
  }
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
};

}  // namespace

// 0 is none of the SERVICE_ states and stands for a state that could not be read.
DWORD QueryMsgServiceState() {
  Handles h;
  if (h.Open().result != 0) return 0;
  SERVICE_STATUS status{};
  return QueryServiceStatus(h.service, &status) ? status.dwCurrentState : 0;
}

ServiceResult StopMsgService() {
  Handles h;
  if (ServiceResult r = h.Open(); r.result != 0) return r;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) return {-4, GetLastError()};
  if (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING) {
    if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) return {-5, GetLastError()};
  }
  // The start after the sheet must find it stopped.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (!QueryServiceStatus(h.service, &status)) return {-4, GetLastError()};
    if (status.dwCurrentState == SERVICE_STOPPED) return {};
    // The state is tested before the time, so a service found stopped at the last poll still
    // counts as success.
    if (GetTickCount64() - start >= kStopBoundMs) return {-5, kServiceRequestTimeout};
    Sleep(kPollMs);
  }
}

ServiceResult StartMsgService() {
  Handles h;
  if (ServiceResult r = h.Open(); r.result != 0) return r;
  if (!StartServiceA(h.service, 0, nullptr)) return {-6, GetLastError()};
  Sleep(kStartSettleMs);
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h.service, &status)) return {-4, GetLastError()};
  while (status.dwCurrentState != SERVICE_RUNNING) {
    const DWORD checkpoint = status.dwCheckPoint;
    Sleep(status.dwWaitHint);
    if (!QueryServiceStatus(h.service, &status)) return {-7, GetLastError()};
    if (status.dwCurrentState == SERVICE_RUNNING) break;
    // The checkpoint must grow during each wait: from 1 to 2 the loop goes on, from 1 to 1 the
    // start counts as failed.
    if (status.dwCheckPoint <= checkpoint) return {-8, status.dwWin32ExitCode};
  }
  return {};
}

ServiceResult ServiceRestart::Stop() {
  // The state has to be read before the stop request changes it.
  foundState_ = QueryMsgServiceState();
  const ServiceResult r = StopMsgService();
  stopFailed_ = r.result != 0;
  return r;
}

ServiceResult ServiceRestart::Restart() {
  if (stopFailed_) {
    // Left as it was found: started again only when it ran before and has
    // stopped meanwhile.
    const bool ranBefore = foundState_ == SERVICE_RUNNING || foundState_ == SERVICE_START_PENDING;
    // A service that is still stopping, or that did not run before, is left alone and reported as
    // success. After a successful stop this test is skipped and the service is started, whatever
    // state it was found in.
    if (!ranBefore || QueryMsgServiceState() != SERVICE_STOPPED) return {};
  }
  return StartMsgService();
}

}  // namespace zt4kmenv
