// A session's trace: the file, mode and size the caller gave at the opening
// and the opening thread's id, which every record carries. A session
// without a trace (log mode 0, no file, the older library) writes nothing.
#pragma once
#include <cstdarg>
#include <span>
#include <string>
#include <string_view>

#include "Mon-srv/Zt4kpntc/wtrace.h"
#include "platform/base/types.h"

namespace ktr::ntc {

struct TraceSettings {
  DWORD mode = 0;
  std::u16string file;
  DWORD size = 0;
  DWORD threadId = 0;
};

class Trace {
 public:
  Trace() = default;
  explicit Trace(TraceSettings settings) : s_(std::move(settings)) {}

  bool On() const { return s_.mode != wtrace::kLogOff && !s_.file.empty(); }
  // A text record (kind 1) made like printf.
  void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Text(std::u16string_view text) const;
  // A dump record of a mailslot message or an MSCP packet.
  void Dump(DWORD kind, std::span<const BYTE> data) const;

 private:
  TraceSettings s_;
};

}  // namespace ktr::ntc
