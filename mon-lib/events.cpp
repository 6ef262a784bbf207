/*
 * Turns texts and binary details into Windows event log entries. ReportLabel, ReportPortCode and
 * SockFailureEvent build a string array and hand it to WrtEventLog, which opens the event source,
 * reports and closes it within one call, so no log handle is kept between events. LocationHeader
 * and DetailRecord lay out bytes that a caller can attach as event data.
 */
#include "mon-lib/events.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mon-lib/conn/conn.h"
#include "mon-lib/monitor.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::mon {
namespace {
constexpr std::size_t kMaxStrings = 8;
constexpr std::size_t kMaxStringChars = 259;

}  // namespace

EventResult WrtEventLog(WORD type, DWORD eventId, DWORD, WORD count, DWORD dataSize, const char16_t* const* strings,
                        const void* data, DWORD* error) {
  ktr::spooler::PrinterSelfScope self;
  HANDLE source = RegisterEventSourceW(nullptr, kEventSourceName);
  if (!source) {
    // *error is written on failure alone, so a caller that reads it afterwards must set it to 0
    // first.
    if (error) *error = GetLastError();
    return EventResult::NoSource;
  }
  const std::size_t n = std::min<std::size_t>(count, kMaxStrings);
  // ReportEventW gets raw pointers into these copies. The vector has its full size from the start,
  // because growing it could move short strings and leave the pointers dangling.
  std::vector<std::u16string> copies(n);
  std::vector<LPCWSTR> pointers(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::u16string_view s = (strings && strings[i]) ? TextOf(strings[i]) : std::u16string_view(kUnknown);
    copies[i].assign(s.substr(0, kMaxStringChars));
    for (char16_t& c : copies[i])
      if (c == u'%') c = u' ';
    pointers[i] = reinterpret_cast<LPCWSTR>(copies[i].c_str());
  }
  EventResult result = EventResult::Written;
  if (!ReportEventW(source, type, 0, eventId, nullptr, static_cast<WORD>(n), data ? dataSize : 0,
                    n ? pointers.data() : nullptr, const_cast<void*>(data))) {
    // Taken before DeregisterEventSource, which may change the last error.
    if (error) *error = GetLastError();
    result = EventResult::ReportFailed;
  }
  DeregisterEventSource(source);
  return result;
}

std::array<std::byte, 8> LocationHeader(BYTE module, BYTE a, BYTE b, BYTE c) {
  return {std::byte{'N'}, std::byte{'X'}, std::byte{0}, std::byte{module},
          std::byte{a},   std::byte{b},   std::byte{c}, std::byte{0}};
}

std::array<std::byte, 16> DetailRecord(BYTE module, BYTE a, BYTE b, BYTE c, std::string_view label,
                                       DWORD error) {
  std::array<std::byte, 16> r{};
  auto h = LocationHeader(module, a, b, c);
  std::memcpy(r.data(), h.data(), 8);
  std::memcpy(r.data() + 8, label.data(), std::min<std::size_t>(label.size(), 4));
  // The error is stored low byte first whatever the host's byte order: 1130 (0x046A) becomes 6A 04
  // 00 00.
  for (int i = 0; i < 4; ++i) r[12 + i] = static_cast<std::byte>((error >> (8 * i)) & 0xFF);
  return r;
}

EventResult ReportLabel(WORD type, DWORD eventId, std::u16string_view label, const void* data, DWORD dataSize) {
  // A view need not end in a zero, but the event strings must, hence the copy.
  std::u16string l(label);
  const char16_t* strings[4] = {l.c_str(), kUnknown, kUnknown, kUnknown};
  DWORD error = 0;
  return WrtEventLog(type, eventId, 0, 4, dataSize, strings, data, &error);
}

std::u16string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // A longer text is cut to 511 characters plus the closing zero.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return ktr::AnsiToWide(buf);
}

std::vector<std::byte> TextBlock(std::string_view text, std::size_t size) {
  std::vector<std::byte> block(size);
  // The last byte stays zero as terminator; a size of 0 copies nothing.
  std::memcpy(block.data(), text.data(), std::min(text.size(), size ? size - 1 : 0));
  return block;
}

void ReportPortCode(PortInfo* port, std::u16string_view code) {
  CopyText(port->CodeText, 16, code);
  const char16_t* strings[4] = {port->CodeText, port->EventStrings[1] ? port->EventStrings[1] : kUnknown,
                                port->EventStrings[2] ? port->EventStrings[2] : kUnknown,
                                port->EventStrings[3] ? port->EventStrings[3] : kUnknown};
  DWORD result = 0;
  WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent1000, 0, 4, 0, strings, nullptr, &result);
}

void SockFailureEvent(PortInfo* port) {
  // Null event texts need no check here, since WrtEventLog replaces them.
  const DWORD error = port->Conn.SockError;
  DWORD result = 0;
  if (error == kSockTimeout)
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent301, 0, 3, 0, port->EventStrings + 1, nullptr, &result);
  else
    WrtEventLog(EVENTLOG_ERROR_TYPE, kEvent302, 0, 3, sizeof error, port->EventStrings + 1, &error, &result);
}

}  // namespace ktr::mon
