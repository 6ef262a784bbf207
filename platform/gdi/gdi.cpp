/*
 * Implements printer device contexts by passing each call to the printer's own driver library.
 * CreateDCA finds the port and library through the spooler, lets the driver make its state, and
 * files both under a numeric handle; later calls look the handle up, lock that context and call
 * the driver. DeleteDC ends the path by taking the handle out and disabling the driver state.
 * DocumentPropertiesA needs no context and loads the library just for the one call.
 */
#include "platform/gdi/gdi.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/gdi/driver.h"
#include "platform/spooler/printer_data.h"
#include "platform/spooler/spoolclient.h"

namespace {

// The last error set when the printer's data names no driver library.
constexpr DWORD kNoDriver = 2000;
constexpr DWORD kFirstHandle = 0x2100;

// A loaded library and its entries. LoadDriver hands one out only with all nine entries found, so
// callers do not test them for null.
struct Driver {
  HMODULE module = nullptr;
  KtrDrvEnableFn enable = nullptr;
  KtrDrvDisableFn disable = nullptr;
  KtrDrvEscapeFn escape = nullptr;
  KtrDrvStartDocFn startDoc = nullptr;
  KtrDrvEndDocFn endDoc = nullptr;
  KtrDrvPageFn page = nullptr;
  KtrDrvResetFn reset = nullptr;
  KtrDrvDevModeFn devMode = nullptr;
  KtrDrvAreaFn area = nullptr;

  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() {
    if (module) FreeLibrary(module);
  }
};

struct DeviceContext {
  // Owned here so that the library stays loaded as long as the context can be called.
  std::unique_ptr<Driver> driver;
  void* pdev = nullptr;
  std::mutex mu;  // one call at a time into the driver for a context
};

// Guards g_contexts and g_next. It is not held during a driver call, so a slow driver holds up
// only its own context.
std::mutex g_mu;
std::map<DWORD, std::shared_ptr<DeviceContext>> g_contexts;
DWORD g_next = kFirstHandle;

DWORD HandleValue(HDC hdc) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hdc)); }

// Returns a shared reference, so the context and its library outlive the map entry if DeleteDC
// removes it while a call is under way.
std::shared_ptr<DeviceContext> Find(HDC hdc) {
  std::lock_guard lock(g_mu);
  auto it = g_contexts.find(HandleValue(hdc));
  if (it == g_contexts.end() || reinterpret_cast<std::uintptr_t>(hdc) > 0xFFFFFFFFu) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

// Fn is deduced from the field passed in, so the cast follows the field's declared type.
template <typename Fn>
bool Entry(HMODULE m, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(GetProcAddress(m, name));
  return fn != nullptr;
}

// The printer's driver library, loaded; null with the last error.
std::unique_ptr<Driver> LoadDriver(HANDLE printer) {
  char name[261] = {};
  DWORD type = 0, needed = 0;
  // One byte is held back so that the zeroed buffer stays terminated.
  const DWORD rc = GetPrinterDataA(printer, const_cast<LPSTR>(ktr::gdi::kUserModeDriverValue), &type,
                                   reinterpret_cast<LPBYTE>(name), sizeof name - 1, &needed);
  if (rc != ERROR_SUCCESS || name[0] == '\0') {
    SetLastError(kNoDriver);
    return nullptr;
  }
  auto d = std::make_unique<Driver>();
  d->module = LoadLibraryA(name);
  if (!d->module) return nullptr;
  if (!Entry(d->module, "KtrDrvEnable", d->enable) || !Entry(d->module, "KtrDrvDisable", d->disable) ||
      !Entry(d->module, "KtrDrvEscape", d->escape) || !Entry(d->module, "KtrDrvStartDoc", d->startDoc) ||
      !Entry(d->module, "KtrDrvEndDoc", d->endDoc) || !Entry(d->module, "KtrDrvPage", d->page) ||
      !Entry(d->module, "KtrDrvReset", d->reset) || !Entry(d->module, "KtrDrvDevMode", d->devMode) ||
      !Entry(d->module, "KtrDrvArea", d->area)) {
    // Giving up here destroys d, which unloads the library again.
    return nullptr;
  }
  return d;
}

struct PrinterHandle {
  HANDLE h = nullptr;
  ~PrinterHandle() {
    if (h) ClosePrinter(h);
  }
};

bool PortOf(HANDLE printer, std::string& port) {
  DWORD needed = 0;
  // Called without a buffer just to learn the size needed; its result is ignored on purpose.
  GetPrinterA(printer, 2, nullptr, 0, &needed);
  if (needed == 0) return false;
  // Eight-byte elements align the block for a structure that holds pointers. The division is
  // rounded up: 20 bytes needed gives 3 elements, or 24 bytes.
  std::vector<std::uint64_t> block(needed / 8 + 1);
  if (!GetPrinterA(printer, 2, reinterpret_cast<LPBYTE>(block.data()), needed, &needed)) return false;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2A*>(block.data());
  // The name points into block, so it is copied before block goes away.
  port = info->pPortName ? info->pPortName : "";
  return true;
}

// The driver's private bytes follow the public part, so 156 and 100 make 256. Null counts as 0.
DWORD DevModeSize(const DEVMODEA* dm) { return dm ? static_cast<DWORD>(dm->dmSize) + dm->dmDriverExtra : 0; }

}  // namespace

// The unnamed third argument is ignored; the port comes from the spooler. The printer handle is
// closed on each way out, as the context does not need it.
HDC CreateDCA(LPCSTR pszDriver, LPCSTR pszDevice, LPCSTR, const DEVMODEA* pdm) {
  if (!pszDriver || !pszDevice || !ktr::FileNameEquals(pszDriver, "WINSPOOL")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  PrinterHandle printer;
  if (!OpenPrinterA(const_cast<LPSTR>(pszDevice), &printer.h, nullptr)) return nullptr;
  std::string port;
  if (!PortOf(printer.h, port)) return nullptr;
  std::unique_ptr<Driver> driver = LoadDriver(printer.h);
  if (!driver) return nullptr;
  // Cleared so that a zero after a refusal means the driver gave no reason, and a general error is
  // supplied instead.
  SetLastError(0);
  void* pdev = driver->enable(pszDevice, port.c_str(), reinterpret_cast<const BYTE*>(pdm), DevModeSize(pdm));
  if (!pdev) {
    if (GetLastError() == 0) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto dc = std::make_shared<DeviceContext>();
  dc->driver = std::move(driver);
  dc->pdev = pdev;
  std::lock_guard lock(g_mu);
  const DWORD handle = g_next;
  // Handles run 0x2100, 0x2104, 0x2108 and are not put back into use after DeleteDC.
  g_next += 4;
  g_contexts[handle] = std::move(dc);
  return reinterpret_cast<HDC>(static_cast<std::uintptr_t>(handle));
}

BOOL DeleteDC(HDC hdc) {
  std::shared_ptr<DeviceContext> dc;
  {
    std::lock_guard lock(g_mu);
    auto it = g_contexts.find(HandleValue(hdc));
    if (it == g_contexts.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Taken out of the map first, so no new call can find the context while it is being shut down.
    dc = std::move(it->second);
    g_contexts.erase(it);
  }
  // Waits for a driver call in progress. Declared after dc, the lock is released before the last
  // reference can destroy the mutex.
  std::lock_guard lock(dc->mu);
  // Must come before the context is destroyed, since that may unload the code being called.
  dc->driver->disable(dc->pdev);
  dc->pdev = nullptr;
  return TRUE;
}

int StartDocA(HDC hdc, const DOCINFOA* lpdi) {
  auto dc = Find(hdc);
  if (!dc) return SP_ERROR;
  if (!lpdi) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  std::lock_guard lock(dc->mu);
  const int job = dc->driver->startDoc(dc->pdev, lpdi->lpszDocName ? lpdi->lpszDocName : "");
  // A job id is above 0; a driver's zero or negative answer becomes SP_ERROR.
  return job > 0 ? job : SP_ERROR;
}

namespace {
// The common path of calls that answer yes or no: find the context, lock it, run the call, and
// turn TRUE into 1 and FALSE into SP_ERROR.
int Simple(HDC hdc, const std::function<BOOL(DeviceContext&)>& call) {
  auto dc = Find(hdc);
  if (!dc) return SP_ERROR;
  std::lock_guard lock(dc->mu);
  return call(*dc) ? 1 : SP_ERROR;
}
}  // namespace

// EndDoc and AbortDoc share one driver entry and differ only in its abort flag; the page calls do
// the same with start.
int EndDoc(HDC hdc) { return Simple(hdc, [](DeviceContext& dc) { return dc.driver->endDoc(dc.pdev, FALSE); }); }
int AbortDoc(HDC hdc) { return Simple(hdc, [](DeviceContext& dc) { return dc.driver->endDoc(dc.pdev, TRUE); }); }
int StartPage(HDC hdc) { return Simple(hdc, [](DeviceContext& dc) { return dc.driver->page(dc.pdev, TRUE); }); }
int EndPage(HDC hdc) { return Simple(hdc, [](DeviceContext& dc) { return dc.driver->page(dc.pdev, FALSE); }); }

// The context is changed in place, so success returns the same handle.
HDC ResetDCA(HDC hdc, const DEVMODEA* lpdm) {
  const int ok = Simple(hdc, [lpdm](DeviceContext& dc) {
    return dc.driver->reset(dc.pdev, reinterpret_cast<const BYTE*>(lpdm), DevModeSize(lpdm));
  });
  return ok > 0 ? hdc : nullptr;
}

int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData) {
  auto dc = Find(hdc);
  if (!dc) return SP_ERROR;
  // Negative lengths are refused before the casts below, where -1 would become 0xFFFFFFFF.
  if (cjInput < 0 || cjOutput < 0 || (cjInput > 0 && !lpInData) || (cjOutput > 0 && !lpOutData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return SP_ERROR;
  }
  std::lock_guard lock(dc->mu);
  // The driver's answer goes back unchanged, negative values and zero included.
  return dc->driver->escape(dc->pdev, static_cast<DWORD>(iEscape), static_cast<DWORD>(cjInput), lpInData,
                            static_cast<DWORD>(cjOutput), lpOutData);
}

LONG DocumentPropertiesA(HWND, HANDLE hPrinter, LPSTR pDeviceName, DEVMODEA* pDevModeOutput, DEVMODEA* pDevModeInput,
                         DWORD fMode) {
  std::unique_ptr<Driver> driver = LoadDriver(hPrinter);
  if (!driver) return -1;
  const char* printer = pDeviceName ? pDeviceName : "";
  // A call without a buffer asks for the size, which is the whole answer when DM_OUT_BUFFER is not
  // set.
  const LONG size = driver->devMode(printer, nullptr, 0);
  if (size <= 0) return -1;
  if ((fMode & DM_OUT_BUFFER) == 0) return size;
  if (!pDevModeOutput) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The defaults go in first, and the caller's settings are laid over them. With a size of 200 and
  // an input of 156 bytes, the last 44 keep their defaults; a longer input is cut at 200.
  if (driver->devMode(printer, reinterpret_cast<BYTE*>(pDevModeOutput), static_cast<DWORD>(size)) != size) return -1;
  if ((fMode & DM_IN_BUFFER) && pDevModeInput) {
    const DWORD in = DevModeSize(pDevModeInput);
    std::memcpy(pDevModeOutput, pDevModeInput, std::min<DWORD>(in, static_cast<DWORD>(size)));
  }
  return IDOK;
}

namespace ktr::gdi {

// The bytes belong to the driver. The lock covers only the request for them, not later use of the
// span; an unknown handle or a driver's null gives an empty span.
std::span<std::byte> DriverArea(HDC hdc, DWORD handle, std::size_t size) {
  auto dc = Find(hdc);
  if (!dc) return {};
  std::lock_guard lock(dc->mu);
  void* p = dc->driver->area(dc->pdev, handle, static_cast<DWORD>(size));
  return p ? std::span<std::byte>(static_cast<std::byte*>(p), size) : std::span<std::byte>();
}

}  // namespace ktr::gdi
