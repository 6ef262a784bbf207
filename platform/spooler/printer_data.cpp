/*
 * Stores and fetches a printer's named data values in the registry. Both entry points turn the
 * handle into the path of the printer's data key, open that key for one call and close it again,
 * so nothing is kept between calls. An empty path becomes ERROR_INVALID_HANDLE.
 */
#include "platform/spooler/printer_data.h"

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/registry/registry.h"
#include "platform/spooler/spoolclient.h"

namespace {

// The printer's data key (ANSI path), or empty when the handle names none.
std::string DataKeyOf(HANDLE printer) {
  DWORD needed = 0;
  GetPrinterA(printer, 2, nullptr, 0, &needed);
  if (needed == 0) return {};
  // Eight-byte units give the record's pointers their alignment: 20 bytes needed make 20 / 8 + 1 =
  // 3 units, or 24 bytes.
  std::vector<std::uint64_t> block(needed / 8 + 1);
  if (!GetPrinterA(printer, 2, reinterpret_cast<LPBYTE>(block.data()), needed, &needed)) return {};
  const auto* info = reinterpret_cast<const PRINTER_INFO_2A*>(block.data());
  if (!info->pPrinterName || !*info->pPrinterName) return {};
  return std::string(ktr::spooler::kPrintersKey) + "\\" + info->pPrinterName + "\\" +
         ktr::spooler::kPrinterDriverDataKey;
}

}  // namespace

DWORD GetPrinterDataA(HANDLE hPrinter, LPSTR pValueName, LPDWORD pType, LPBYTE pData, DWORD nSize, LPDWORD pcbNeeded) {
  const std::string key = DataKeyOf(hPrinter);
  if (key.empty()) return ERROR_INVALID_HANDLE;
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : static_cast<DWORD>(rc);
  DWORD size = nSize;
  // `size` goes in as the room in pData and comes out as the value's size, passed on below even
  // with ERROR_MORE_DATA.
  rc = RegQueryValueExA(h, pValueName, nullptr, pType, pData, &size);
  RegCloseKey(h);
  if (pcbNeeded) *pcbNeeded = size;
  return static_cast<DWORD>(rc);
}

DWORD SetPrinterDataA(HANDLE hPrinter, LPSTR pValueName, DWORD Type, LPBYTE pData, DWORD cbData) {
  const std::string key = DataKeyOf(hPrinter);
  if (key.empty()) return ERROR_INVALID_HANDLE;
  HKEY h = nullptr;
  // Opens the key or creates it, so a first value can be set before the key exists.
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  rc = RegSetValueExA(h, pValueName, 0, Type, pData, cbData);
  RegCloseKey(h);
  return static_cast<DWORD>(rc);
}
