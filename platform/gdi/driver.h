// What a printer's user-mode driver library exports for the device
// contexts of gdi.h: C entries with native pointers. A driver keeps its own
// state per device context in the object its enable entry returns.
#pragma once
#include "platform/base/types.h"

extern "C" {
// The printer's name and port (code page 932) and the DEVMODE the device
// context was made with (null, or `size` bytes). Null refuses.
using KtrDrvEnableFn = void* (*)(const char* printer, const char* port, const BYTE* devmode, DWORD size);
using KtrDrvDisableFn = void (*)(void* pdev);
using KtrDrvEscapeFn = int (*)(void* pdev, DWORD escape, DWORD inSize, const void* in, DWORD outSize, void* out);
using KtrDrvStartDocFn = int (*)(void* pdev, const char* docName);  // a job id above 0
using KtrDrvEndDocFn = BOOL (*)(void* pdev, BOOL abort);
using KtrDrvPageFn = BOOL (*)(void* pdev, BOOL start);
using KtrDrvResetFn = BOOL (*)(void* pdev, const BYTE* devmode, DWORD size);
// The printer's default DEVMODE: the size it needs, written to `out` when
// `size` holds it; 0 on failure.
using KtrDrvDevModeFn = LONG (*)(const char* printer, BYTE* out, DWORD size);
using KtrDrvAreaFn = void* (*)(void* pdev, DWORD handle, DWORD size);
}

namespace ktr::gdi {
inline constexpr char kUserModeDriverValue[] = "SPLUserModePrinterDriver";
}
