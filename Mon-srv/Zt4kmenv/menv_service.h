// Stopping and starting the message management service around the sheet.
#pragma once
#include "platform/base/types.h"

namespace zt4kmenv {

inline constexpr char kServiceName[] = "Message Service(ZT4K)";
// How long a stop may take before the sheet gives up on it.
inline constexpr DWORD kStopBoundMs = 30000;

// Results: 0, -1 no right to the control manager, -2 another failure to
// open it, -3 no such service, -4 its status unknown, -5 the stop control
// failed (or, here, the service did not stop within kStopBoundMs), -6 the
// start failed (also while it runs), -7 its status unknown while starting,
// -8 its start made no progress. `error` gets the Win32 error.
struct ServiceResult {
  int result = 0;
  DWORD error = 0;
};

// The service's state when the sheet opened (SERVICE_STOPPED ... RUNNING),
// 0 when unknown.
DWORD QueryMsgServiceState();
// Sends the stop when the service runs or starts, then waits (bounded)
// until it has stopped, so that the start that follows finds it stopped.
ServiceResult StopMsgService();
ServiceResult StartMsgService();

// The sheet's service steps: the stop before the sheet; after it, the
// start, except that a failed stop leaves the service as it was found.
class ServiceRestart {
 public:
  ServiceResult Stop();
  bool StopFailed() const { return stopFailed_; }
  // The start after the sheet; result 0 without a start when nothing is
  // to be done.
  ServiceResult Restart();

 private:
  DWORD foundState_ = 0;
  bool stopFailed_ = false;
};

}  // namespace zt4kmenv
