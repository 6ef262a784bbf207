/*
 * Turns printf-style text, wide text and byte dumps into trace records, each carrying the
 * settings' thread id, and does nothing while the trace is off.
 */
#include "Mon-srv/Zt4kpntc/ntc_trace.h"

#include <cstdio>

namespace ktr::ntc {

void Trace::Printf(const char* format, ...) const {
  if (!On()) return;
  // Longer output is cut to 511 characters.
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  const std::string_view text(buf);
  Text(std::u16string(text.begin(), text.end()));
}

void Trace::Text(std::u16string_view text) const {
  if (!On()) return;
  wtrace::WriteTrcTextW(s_.mode, s_.file, s_.size, text, wtrace::kText, s_.threadId);
}

void Trace::Dump(DWORD kind, std::span<const BYTE> data) const {
  if (!On()) return;
  wtrace::WriteTrcLogW(s_.mode, s_.file, s_.size, data, kind, s_.threadId);
}

}  // namespace ktr::ntc
