// The service's event-log entries under its own source, gated by the
// EventLogMode setting (4 information, 2 warning, 1 error).
#pragma once
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace zt4k {

inline constexpr const char* kEventSource = "Message Service(ZT4K)";

// Event ids of the service.
inline constexpr DWORD kEvtStarted = 0x400203E8;
inline constexpr DWORD kEvtStopping = 0x400203E9;
inline constexpr DWORD kEvtNoticeSent = 0x400204B0;
inline constexpr DWORD kEvtCancelSent = 0x400204B2;
inline constexpr DWORD kEvtAnswerReleased = 0x400204BA;
inline constexpr DWORD kEvtSessionSilent = 0x800207D1;
inline constexpr DWORD kEvtNoSessionSlot = 0x800207D2;
inline constexpr DWORD kEvtUniqueIdNotStored = 0x800207D3;
inline constexpr DWORD kEvtStoreNotOpened = 0x800407D0;
inline constexpr DWORD kEvtStartFailed = 0xC0060BB8;
inline constexpr DWORD kEvtThreadFailure = 0xC0060FA0;
inline constexpr DWORD kEvtStartStepFailed = 0xC0061388;
inline constexpr DWORD kEvtSocketFailure = 0xC0061389;

// Event types.
inline constexpr WORD kEventError = 1;
inline constexpr WORD kEventWarning = 2;
inline constexpr WORD kEventInformation = 4;

// The type of an id: its low 16 bits below 2000 information, below 3000 warning, else error.
WORD EventTypeOf(DWORD id);
// True when EventLogMode lets entries of that id through.
bool EventPasses(DWORD eventLogMode, DWORD id);

// Writes one entry (at most 8 strings of 259 characters, '%' replaced by a
// blank). Result of ReportEvent (non-zero success), -1 when the source cannot
// be registered, -2 when the report fails (error set).
int ReportSvcEvent(WORD type, DWORD id, std::span<const std::string> strings, std::span<const BYTE> data,
                   DWORD& error);

// The writers the service uses; each applies the EventLogMode gate.
// v1..v3 as "%08x" as far as count goes (0..4), a fourth string "00000000".
void WriteSvcEvent(DWORD eventLogMode, DWORD id, int count, DWORD v1 = 0, DWORD v2 = 0, DWORD v3 = 0,
                   std::span<const BYTE> data = {});
void WriteSessionEvent(DWORD eventLogMode, DWORD id, int number, DWORD value, std::string_view host,
                       std::string_view address, DWORD value2);
void WriteSocketEvent(DWORD eventLogMode, DWORD id, std::string_view host, std::string_view address, DWORD value,
                      DWORD value2, std::string_view label);
// Event 0xC0061388: "00000002", the error; the label as data.
void WriteStartStepEvent(DWORD eventLogMode, DWORD error, std::string_view label);
// Event 0xC0060FA0: the reporting thread's endpoint class, the error; the label or message as data.
void WriteThreadEvent(DWORD eventLogMode, DWORD endpointClass, DWORD error, std::span<const BYTE> data);
void WriteThreadEvent(DWORD eventLogMode, DWORD endpointClass, DWORD error, std::string_view label);

}  // namespace zt4k
