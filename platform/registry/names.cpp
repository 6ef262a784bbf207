#include "platform/registry/names.h"

#include <locale.h>
#include <wctype.h>

namespace ktr {
namespace {

locale_t CaseLocale() {
  // The C.UTF-8 locale carries the Unicode case tables whatever the process's
  // own locale is; without it only ASCII letters pair up.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char16_t NameUpper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = CaseLocale();
  if (!loc) return c;
  wint_t u = towupper_l(static_cast<wint_t>(c), loc);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

std::u16string NameUpper(std::u16string_view name) {
  std::u16string s(name);
  for (char16_t& c : s) c = NameUpper(c);
  return s;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && NameUpper(a[i]) != NameUpper(b[i])) return false;
  return true;
}

}  // namespace ktr
