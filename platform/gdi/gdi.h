// Printer device contexts, as GDI gives them to a program that prints
// through a printer's own driver: CreateDC on "WINSPOOL" and a printer
// loads the printer's user-mode driver (the library that the printer's
// data value "SPLUserModePrinterDriver" names, looked for as LoadLibrary
// looks for a bare name) and hands every document, page, reset and escape
// call to it through the entries of driver.h. Nothing is drawn or
// rendered here: a driver does with a document what it does.
//
// A device context handle is a small number (its low 32 bits are the
// whole handle, as on Windows), valid in the process that made it.
#pragma once
#include <cstddef>
#include <span>

#include "platform/base/types.h"
#include "platform/spooler/winspool.h"

struct HDC__;
using HDC = HDC__*;

// The public part of a printer's DEVMODE (156 bytes); the driver's private
// part (dmDriverExtra bytes) follows it in the same block.
struct DEVMODEA {
  BYTE dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  SHORT dmOrientation;
  SHORT dmPaperSize;
  SHORT dmPaperLength;
  SHORT dmPaperWidth;
  SHORT dmScale;
  SHORT dmCopies;
  SHORT dmDefaultSource;
  SHORT dmPrintQuality;
  SHORT dmColor;
  SHORT dmDuplex;
  SHORT dmYResolution;
  SHORT dmTTOption;
  SHORT dmCollate;
  BYTE dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmNup;
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};
static_assert(sizeof(DEVMODEA) == 156);
static_assert(offsetof(DEVMODEA, dmDriverVersion) == 34 && offsetof(DEVMODEA, dmFields) == 40 &&
              offsetof(DEVMODEA, dmPaperSize) == 46 && offsetof(DEVMODEA, dmPaperLength) == 48 &&
              offsetof(DEVMODEA, dmPaperWidth) == 50 && offsetof(DEVMODEA, dmFormName) == 70 &&
              offsetof(DEVMODEA, dmBitsPerPel) == 104 && offsetof(DEVMODEA, dmPanningHeight) == 152);

inline constexpr DWORD DM_PAPERSIZE = 0x00000002;
inline constexpr DWORD DM_PAPERLENGTH = 0x00000004;
inline constexpr DWORD DM_PAPERWIDTH = 0x00000008;
// DocumentProperties modes.
inline constexpr DWORD DM_OUT_BUFFER = 2;
inline constexpr DWORD DM_IN_BUFFER = 8;
inline constexpr LONG IDOK = 1;
inline constexpr int SP_ERROR = -1;

struct DOCINFOA {
  int cbSize;
  LPCSTR lpszDocName;
  LPCSTR lpszOutput;
  LPCSTR lpszDatatype;
  DWORD fwType;
};

// pszDriver must be "WINSPOOL" (any case); the device is the printer's name
// (code page 932). Null with the last error: 1801 for an unknown printer,
// 2000 (ERROR_INVALID_PIXEL_FORMAT stands for "no driver") when the printer
// names no driver library, the loader's error when it cannot be loaded or
// lacks an entry, or the driver's own.
HDC CreateDCA(LPCSTR pszDriver, LPCSTR pszDevice, LPCSTR pszPort, const DEVMODEA* pdm);
BOOL DeleteDC(HDC hdc);
// A job id above 0, or SP_ERROR (the last error says why).
int StartDocA(HDC hdc, const DOCINFOA* lpdi);
int EndDoc(HDC hdc);
int AbortDoc(HDC hdc);
int StartPage(HDC hdc);
int EndPage(HDC hdc);
// The same handle, or null.
HDC ResetDCA(HDC hdc, const DEVMODEA* lpdm);
// The driver's answer: above 0 done, 0 not supported, below 0 failed.
int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData);
// fMode 0: the size of the printer's whole DEVMODE; DM_OUT_BUFFER: fills
// pDevModeOutput (with pDevModeInput's bytes over the driver's defaults
// when DM_IN_BUFFER is given) and answers IDOK. Below 0 on failure.
LONG DocumentPropertiesA(HWND hWnd, HANDLE hPrinter, LPSTR pDeviceName, DEVMODEA* pDevModeOutput,
                         DEVMODEA* pDevModeInput, DWORD fMode);

namespace ktr::gdi {
// Memory that the device context's driver owns in this process, named by
// a number the driver gave the caller (through an escape); empty when the
// driver knows no such area of that size. It stays valid until the device
// context is deleted.
std::span<std::byte> DriverArea(HDC hdc, DWORD handle, std::size_t size);
}  // namespace ktr::gdi
