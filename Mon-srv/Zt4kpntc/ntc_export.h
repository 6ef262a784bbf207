// What the exported functions of both notification libraries share: the
// barrier every export runs behind, the detail word of a failure, the
// caller's texts and their ANSI form, and a session's result.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "Mon-srv/Zt4kpntc/ntc_session.h"
#include "platform/base/barrier.h"
#include "platform/base/codepage.h"
#include "platform/base/last_error.h"

namespace ktr::ntc::exports {

inline int Fail(uint32_t* detail, int result, DWORD d) {
  *detail = d;
  return result;
}

// Runs an export: what escapes it becomes -4 with the error as detail.
template <class F>
int Export(uint32_t* detail, F&& body) noexcept {
  bool completed = false;
  const int r = Guarded(kResultResource, [&] {
    const int v = body();
    completed = true;
    return v;
  });
  if (!completed && detail) *detail = GetLastError();
  return r;
}

// A caller's terminated UTF-16 text (none for a null pointer).
inline std::u16string Text(const uint16_t* p) {
  std::u16string t;
  for (; p && *p; ++p) t.push_back(static_cast<char16_t>(*p));
  return t;
}

// UTF-16 to the ANSI code page; none when a character has no form there
// (a name that would only reach the resolver as "?").
inline std::optional<std::string> ToAnsi(const std::u16string& text) {
  if (text.empty()) return std::string();
  BOOL lost = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, &lost);
  if (n <= 0 || lost) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.c_str()), static_cast<int>(text.size()), out.data(),
                      n, nullptr, nullptr);
  return out;
}

// A session function's failure (other than an argument error) marks the
// session failed; so does a session that its threads have left.
template <class Handle>
int SessionResult(Handle& h, const Outcome& o, uint32_t* detail) {
  if (!o.ok() || h.session->broken()) h.failed = true;
  *detail = o.detail;
  return o.result;
}

}  // namespace ktr::ntc::exports
