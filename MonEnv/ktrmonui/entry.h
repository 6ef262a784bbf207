// The three port functions of the monitors' user interface (AddPortUI,
// ConfigurePortUI, DeletePortUI) and the status handshake before them. The
// property sheet they run is passed in, so that tests run them without a
// display; the library's export passes the Qt sheet.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MonEnv/ktrmonui/boxes.h"
#include "MonEnv/ktrmonui/ui_record.h"
#include "platform/spooler/winspool.h"

namespace ktrmonui {

// The property sheet: 1 when it ended with OK (the applied word set), else 0
// (with the cancelled flag set when the user cancelled).
using SheetRunner = std::function<int(HWND parent, PortUiRecord& rec)>;

// "[server\],<keyword> <name>".
std::u16string BuildXcvOpenName(const char16_t* server, std::u16string_view name, std::u16string_view keyword);

// The handshake's wants: which port function asks.
enum class PortFunction { Add, Configure, Delete };

// One "GetXcvStatus": false when the XcvData call failed (last error set);
// else the command's status and the answer block.
using StatusAsker = std::function<bool(DWORD& status, xcv::XcvStatusInfo& answer)>;

// This computer's host name: false with the socket error (empty: the
// library's GetLocalHostName).
using HostNameSource = std::function<bool(std::u16string& name, int& error)>;

// The status handshake over `ask`: 0 to go on (with the monitor version and
// the user-interface flags in `rec`, for Add and Configure), or the error
// the function fails with (ERROR_CANCELLED after a message).
DWORD StatusHandshake(PortFunction function, const char16_t* server, PortUiRecord& rec, const StatusAsker& ask,
                      Boxes& boxes, const HostNameSource& hostName = {});

// *portNameOut (when asked for) is a new block the caller frees with std::free.
BOOL AddPortUI(const char16_t* server, HWND parent, const char16_t* monitorName, char16_t** portNameOut,
               const SheetRunner& sheet, Boxes& boxes);
BOOL ConfigurePortUI(const char16_t* server, HWND parent, const char16_t* portName, const SheetRunner& sheet,
                     Boxes& boxes);
BOOL DeletePortUI(const char16_t* server, HWND parent, const char16_t* portName, Boxes& boxes);

}  // namespace ktrmonui
