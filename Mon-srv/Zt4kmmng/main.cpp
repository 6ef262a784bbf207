// Zt4kmmng: the message management service program. It hands the process to
// the service control, which runs the service's start routine.
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "Mon-srv/Zt4kmmng/svc_service.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/usage.h"
#include "platform/service/service.h"

namespace {

// The control handler of the platform is a plain function: it reaches the
// service's handler through this one slot.
std::mutex g_handlerLock;
std::function<void(DWORD)> g_handler;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

void Handler(DWORD control) {
  std::lock_guard lock(g_handlerLock);
  if (g_handler) g_handler(control);
}

class PlatformControl : public zt4k::ServiceControl {
 public:
  bool RegisterHandler(std::function<void(DWORD)> handler) override {
    {
      std::lock_guard lock(g_handlerLock);
      g_handler = std::move(handler);
    }
    g_statusHandle = RegisterServiceCtrlHandlerA(zt4k::kServiceName, Handler);
    return g_statusHandle != nullptr;
  }
  bool SetStatus(const zt4k::SvcStatus& s) override {
    SERVICE_STATUS status{s.serviceType,  s.currentState, s.controlsAccepted, s.win32ExitCode,
                          s.serviceSpecificExitCode, s.checkPoint, s.waitHint};
    return SetServiceStatus(g_statusHandle, &status) != FALSE;
  }
  void DropHandler() override {
    std::lock_guard lock(g_handlerLock);
    g_handler = nullptr;
  }
};

void ServiceMainA(DWORD, LPSTR*) {
  PlatformControl control;
  zt4k::ServiceMain(control);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::string text = std::string("usage: Zt4kmmng\n") +
                                  "The message management service \"" + zt4k::kServiceName +
                                  "\". It runs under the service control\nof the system root ($KTR_ROOT):\n"
                                  "  ktrsc create \"" + zt4k::kServiceName + "\" Zt4kmmng\n  ktrsc start \"" +
                                  zt4k::kServiceName + "\"\n"
                                  "Started otherwise it says so and ends with 39. It takes no arguments.\n";
  const ktr::Usage usage("Zt4kmmng", text.c_str());
  if (usage.AskedForHelp(argc, argv)) return usage.Help();
  if (argc > 1) return usage.Bad("unknown argument", argv[1]);
  const SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(zt4k::kServiceName), ServiceMainA}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    const DWORD error = GetLastError();
    // Started by hand rather than by the service control: say how it is run.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::fprintf(stderr,
                   "Zt4kmmng: this program runs under the service control, as the service \"%s\":\n"
                   "  ktrsc create \"%s\" Zt4kmmng\n  ktrsc start \"%s\"\n",
                   zt4k::kServiceName, zt4k::kServiceName, zt4k::kServiceName);
    return static_cast<int>(error & 0xFF);
  }
  return 0;
}
