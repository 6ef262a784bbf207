/*
 * Formats the service's conditions as text strings and writes them to the Windows event log. The
 * Write functions build their strings and hand them to Gated, which drops the entry when
 * EventLogMode has no bit for its type and otherwise calls ReportSvcEvent. The source is
 * registered and released again for each entry, so calls share no handle or other state.
 */
#include "Mon-srv/Zt4kmmng/svc_event.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/last_error.h"
#include "platform/eventlog/eventlog.h"

namespace zt4k {
namespace {

constexpr std::size_t kMaxStrings = 8;
constexpr std::size_t kMaxStringChars = 259;

std::string Hex8(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::span<const BYTE> AsBytes(std::string_view s) { return {reinterpret_cast<const BYTE*>(s.data()), s.size()}; }

// The type comes from the id, and both the result and the error of the report are dropped here, so
// callers of the Write functions do not learn that an entry was lost.
void Gated(DWORD eventLogMode, DWORD id, std::span<const std::string> strings, std::span<const BYTE> data) {
  if (!EventPasses(eventLogMode, id)) return;
  DWORD error = 0;
  ReportSvcEvent(EventTypeOf(id), id, strings, data, error);
}

}  // namespace

// Example: 0x800207D1 has the low word 0x07D1 = 2001, a warning; 0xC0060BB8 has 3000, an error.
// The severity bits at the top of the id are not looked at.
WORD EventTypeOf(DWORD id) {
  const DWORD low = id & 0xFFFF;
  return low < 2000 ? kEventInformation : low < 3000 ? kEventWarning : kEventError;
}

// The types are single bits, so the mode is a mask: 3 lets errors and warnings through, 0 nothing.
bool EventPasses(DWORD eventLogMode, DWORD id) { return (eventLogMode & EventTypeOf(id)) != 0; }

int ReportSvcEvent(WORD type, DWORD id, std::span<const std::string> strings, std::span<const BYTE> data,
                   DWORD& error) {
  HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
  if (source == nullptr) {
    error = GetLastError();
    return -1;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::min(strings.size(), kMaxStrings); ++i) {
    std::string t = strings[i].substr(0, kMaxStringChars);
    // A '%' followed by a number could be expanded as an insert when the entry is displayed.
    std::replace(t.begin(), t.end(), '%', ' ');
    texts.push_back(std::move(t));
  }
  // Pointers are taken only once texts is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  std::vector<LPCSTR> pointers;
  for (const auto& t : texts) pointers.push_back(t.c_str());
  const BOOL ok = ReportEventA(source, type, 0, id, nullptr, static_cast<WORD>(pointers.size()),
                               static_cast<DWORD>(data.size()), pointers.empty() ? nullptr : pointers.data(),
                               data.empty() ? nullptr : const_cast<BYTE*>(data.data()));
  // Read before DeregisterEventSource, which may overwrite the last error.
  if (!ok) error = GetLastError();
  DeregisterEventSource(source);
  return ok ? ok : -2;
}

void WriteSvcEvent(DWORD eventLogMode, DWORD id, int count, DWORD v1, DWORD v2, DWORD v3,
                   std::span<const BYTE> data) {
  std::vector<std::string> strings;
  const DWORD values[] = {v1, v2, v3};
  // values holds three entries, so the index check keeps a count of 4 from reading past it.
  for (int i = 0; i < std::clamp(count, 0, 4); ++i) strings.push_back(i < 3 ? Hex8(values[i]) : "00000000");
  Gated(eventLogMode, id, strings, data);
}

void WriteSessionEvent(DWORD eventLogMode, DWORD id, int number, DWORD value, std::string_view host,
                       std::string_view address, DWORD value2) {
  char num[16];
  std::snprintf(num, sizeof num, "%04d", number);
  const std::string strings[] = {num, Hex8(value), std::string(host), std::string(address), Hex8(value2)};
  Gated(eventLogMode, id, strings, {});
}

void WriteSocketEvent(DWORD eventLogMode, DWORD id, std::string_view host, std::string_view address, DWORD value,
                      DWORD value2, std::string_view label) {
  const std::string strings[] = {std::string(host), std::string(address), Hex8(value), Hex8(value2)};
  Gated(eventLogMode, id, strings, AsBytes(label));
}

void WriteStartStepEvent(DWORD eventLogMode, DWORD error, std::string_view label) {
  const std::string strings[] = {"00000002", Hex8(error)};
  Gated(eventLogMode, kEvtStartStepFailed, strings, AsBytes(label));
}

void WriteThreadEvent(DWORD eventLogMode, DWORD endpointClass, DWORD error, std::span<const BYTE> data) {
  const std::string strings[] = {Hex8(endpointClass), Hex8(error)};
  Gated(eventLogMode, kEvtThreadFailure, strings, data);
}

void WriteThreadEvent(DWORD eventLogMode, DWORD endpointClass, DWORD error, std::string_view label) {
  WriteThreadEvent(eventLogMode, endpointClass, error, AsBytes(label));
}

}  // namespace zt4k
