// The service control as the service sees it in the in-process tests: it
// records every status and holds the handler so that the test can send
// controls. A control sent runs the handler under the handler lock, as the
// program's own control does, so DropHandler returns only once a handler
// call in progress has ended (the service frees its context after that).
#pragma once
#include <functional>
#include <mutex>
#include <vector>

#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "platform/sync/sync.h"

namespace zt4k::testing {

class TestControl : public ServiceControl {
 public:
  bool RegisterHandler(std::function<void(DWORD)> handler) override {
    std::lock_guard lock(handlerLock_);
    handler_ = std::move(handler);
    return true;
  }
  bool SetStatus(const SvcStatus& status) override {
    std::lock_guard lock(statusLock_);
    statuses_.push_back(status);
    if (status.currentState == kSvcRunning) running_.Set();
    if (status.currentState == kSvcStopped) stopped_.Set();
    return true;
  }
  void DropHandler() override {
    std::lock_guard lock(handlerLock_);
    handler_ = nullptr;
  }
  // Sends a control; none reaches a service that has dropped its handler.
  void Send(DWORD control) {
    std::lock_guard lock(handlerLock_);
    if (handler_) handler_(control);
  }
  std::vector<SvcStatus> Statuses() {
    std::lock_guard lock(statusLock_);
    return statuses_;
  }
  ktr::Event running_{ktr::EventReset::Manual};
  ktr::Event stopped_{ktr::EventReset::Manual};

 private:
  std::mutex handlerLock_;
  std::function<void(DWORD)> handler_;
  std::mutex statusLock_;
  std::vector<SvcStatus> statuses_;
};

}  // namespace zt4k::testing
