// The library's one export: the table of the three port functions, which
// run the Qt property sheet and show their messages as Qt message boxes.
#include "MonEnv/ktrmonui/entry.h"
#include "MonEnv/ktrmonui/gui/sheet.h"
#include "platform/base/barrier.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace {

using namespace ktrmonui;

BOOL AddPort(PCWSTR server, HWND parent, PCWSTR monitor, PWSTR* portName) {
  return ktr::Guarded(FALSE, [&] {
    QtBoxes boxes(reinterpret_cast<QWidget*>(parent));
    return AddPortUI(server, parent, monitor, portName, &RunPortPropertySheet, boxes);
  });
}
BOOL ConfigurePort(PCWSTR server, HWND parent, PCWSTR port) {
  return ktr::Guarded(FALSE, [&] {
    QtBoxes boxes(reinterpret_cast<QWidget*>(parent));
    return ConfigurePortUI(server, parent, port, &RunPortPropertySheet, boxes);
  });
}
BOOL DeletePort(PCWSTR server, HWND parent, PCWSTR port) {
  return ktr::Guarded(FALSE, [&] {
    QtBoxes boxes(reinterpret_cast<QWidget*>(parent));
    return DeletePortUI(server, parent, port, boxes);
  });
}

MONITORUI g_table = {sizeof(MONITORUI), &AddPort, &ConfigurePort, &DeletePort};

}  // namespace

extern "C" __attribute__((visibility("default"))) PMONITORUI InitializePrintMonitorUI() { return &g_table; }
