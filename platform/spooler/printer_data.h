// A printer's data values (GetPrinterData, SetPrinterData), kept where
// Windows keeps them: the printer's key HKLM
// "SYSTEM\CurrentControlSet\Control\Print\Printers\<printer>\PrinterDriverData".
// The printer is found by its handle (GetPrinterA level 2).
#pragma once
#include "platform/base/types.h"

// The value's type and bytes; ERROR_MORE_DATA with the size in *pcbNeeded
// when nSize is too small, ERROR_FILE_NOT_FOUND when the printer has no such
// value, ERROR_INVALID_HANDLE for a handle that names no printer.
DWORD GetPrinterDataA(HANDLE hPrinter, LPSTR pValueName, LPDWORD pType, LPBYTE pData, DWORD nSize, LPDWORD pcbNeeded);
DWORD SetPrinterDataA(HANDLE hPrinter, LPSTR pValueName, DWORD Type, LPBYTE pData, DWORD cbData);

namespace ktr::spooler {
inline constexpr char kPrintersKey[] = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr char kPrinterDriverDataKey[] = "PrinterDriverData";
}  // namespace ktr::spooler
