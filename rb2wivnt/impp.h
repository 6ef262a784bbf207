// rb2wivnt: the special printer's device functions for applications, sent
// to the printer's driver as the private escape 0xCCCCCCCC through a device
// context of the printer (platform/gdi). Results are 16-bit codes (below);
// the handle is the device context that Impp_Open gives.
#pragma once
#include "platform/base/types.h"
#include "platform/gdi/gdi.h"

#define IMPP_EXPORT extern "C" __attribute__((visibility("default")))

namespace rb2wivnt {
enum ImppResult : WORD {
  kImppOk = 0,
  kImppSystemError = 1,
  kImppBadArgument = 2,
  kImppPortInUse = 7,
  kImppUnknownHandle = 8,
  kImppNoSlot = 9,
  kImppNotSupported = 10,
};
inline constexpr DWORD kImppEscape = 0xCCCCCCCC;
inline constexpr int kRequestSize = 268;
inline constexpr int kReplySize = 54;
inline constexpr int kPaperBlockSize = 48;
inline constexpr int kIdRecordSize = 12;
// Impp_Read_bar's buffer: the reply's length byte n and the n + 1 bytes
// after it, at most the 50 data bytes of a reply.
inline constexpr int kBarBufferSize = 50;
inline constexpr DWORD kModeNoHandshake = 0x8000;
}  // namespace rb2wivnt

IMPP_EXPORT WORD Impp_Open(HWND hwnd, HDC* handle, LPCSTR printerName, const DOCINFOA* docInfo, DWORD mode);
IMPP_EXPORT WORD Impp_Close(HDC handle);
IMPP_EXPORT WORD Impp_Poc(HDC handle, const BYTE* paperBlock);
IMPP_EXPORT WORD Impp_Csf_in(HDC handle, DWORD feedOption);
IMPP_EXPORT WORD Impp_Csf_out(HDC handle, DWORD ejectOption);
IMPP_EXPORT WORD Impp_Start_print(HDC handle);
IMPP_EXPORT WORD Impp_Print(HDC handle, DWORD printOption);
IMPP_EXPORT WORD Impp_Retry(HDC handle, DWORD retryType);
IMPP_EXPORT WORD Impp_Write_id(HDC handle, DWORD length, const BYTE* id);
IMPP_EXPORT WORD Impp_Write_bar(HDC handle, DWORD type, DWORD value1, DWORD value2, DWORD value3, DWORD value4,
                                DWORD options, DWORD length, const BYTE* data);
IMPP_EXPORT WORD Impp_Mail_code(HDC handle, DWORD kind, const DWORD* values);
IMPP_EXPORT WORD Impp_Mail_loc(HDC handle, DWORD first, DWORD second);
IMPP_EXPORT WORD Impp_Ocr(HDC handle, DWORD first, DWORD second, LPCSTR text, DWORD ocrType);
IMPP_EXPORT WORD Impp_Read_id(HDC handle, DWORD kind, BYTE* record);
IMPP_EXPORT WORD Impp_Read_bar(HDC handle, DWORD selector, DWORD type, DWORD value1, DWORD value2, DWORD value3,
                               BYTE* buffer);
IMPP_EXPORT WORD Impp_GetError(HDC handle);
IMPP_EXPORT WORD Impp_GetVersion(HDC handle);
