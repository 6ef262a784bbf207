// The immediate print library's exports (KTRIMMN2 and KTRIMMON): an
// application prints straight to a network printer over a connection of its
// own, without the spooler. C entries; results 1 success, 0 failure (the
// details in the error record that ImmGetLastError copies out).
//
// Native ABI: the handle and the document information's name are host
// pointers. The printer name is a UTF-16 string when the job id is not 0 and
// an ANSI (code page 932) string when it is 0.
#pragma once
#include <cstdint>

#include "platform/base/types.h"

// The Windows DOCINFOW record; only the document name is read.
struct ImmDocInfo {
  std::int32_t cbSize;
  const char16_t* lpszDocName;
  const char16_t* lpszOutput;
  const char16_t* lpszDatatype;
  DWORD fwType;
};

#define KTR_IMM_EXPORT extern "C" __attribute__((visibility("default")))

KTR_IMM_EXPORT std::int32_t ImmOpenPort(HANDLE* handle, const void* printerName, DWORD jobId,
                                        const ImmDocInfo* docInfo);
KTR_IMM_EXPORT std::int32_t ImmClosePort(HANDLE handle);
KTR_IMM_EXPORT std::int32_t ImmStartDocPort(HANDLE handle);
KTR_IMM_EXPORT std::int32_t ImmEndDocPort(HANDLE handle);
KTR_IMM_EXPORT std::int32_t ImmWritePort(HANDLE handle, const void* data, DWORD length, DWORD* taken);
KTR_IMM_EXPORT std::int32_t ImmReadPort(HANDLE handle, void* buffer, DWORD size, DWORD* length);
KTR_IMM_EXPORT std::int32_t ImmWaitPort(HANDLE handle, DWORD wait);
KTR_IMM_EXPORT std::int32_t ImmGetLastError(HANDLE handle, void* buffer, DWORD size, DWORD* length);
KTR_IMM_EXPORT std::int32_t ImmLoadCG(HANDLE handle);
KTR_IMM_EXPORT std::int32_t ImmGetFaultCode(HANDLE handle);

// The entry types, for callers that load the library by name.
using ImmOpenPortFn = std::int32_t (*)(HANDLE*, const void*, DWORD, const ImmDocInfo*);
using ImmHandleFn = std::int32_t (*)(HANDLE);
using ImmWritePortFn = std::int32_t (*)(HANDLE, const void*, DWORD, DWORD*);
using ImmReadPortFn = std::int32_t (*)(HANDLE, void*, DWORD, DWORD*);
using ImmWaitPortFn = std::int32_t (*)(HANDLE, DWORD);
using ImmGetLastErrorFn = std::int32_t (*)(HANDLE, void*, DWORD, DWORD*);
