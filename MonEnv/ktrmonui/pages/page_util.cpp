/*
 * Shared helpers of the pages: strict number reading, text conversion, comparison without case,
 * and the editing of name lists. AddName and DeleteName change only the controls; a page later
 * collects the rows with ListedNames and stores them itself. Each list's control ids, limit and
 * messages come from its NameList, so one set of functions serves different lists.
 */
#include "MonEnv/ktrmonui/pages/page_util.h"

#include <algorithm>
#include <limits>

#include "platform/base/codepage.h"

namespace ktrmonui::pages {

// The whole text must be a number: leading blanks are skipped, so " 42" gives 42, but "42 ", "+5",
// "-" and an empty text give nothing.
std::optional<std::int64_t> ReadNumber(std::u16string_view text, bool isSigned) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (isSigned && i < text.size() && text[i] == u'-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // A minus sign allows one more, so -2147483648 can be read while 2147483648 cannot.
  const std::int64_t top = isSigned ? std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0)
                                    : std::int64_t{std::numeric_limits<std::uint32_t>::max()};
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    value = value * 10 + (text[i] - u'0');
    // Tested after each digit, so the value stays far below the 64-bit range however long the text
    // is.
    if (value > top) return std::nullopt;
  }
  return negative ? -value : value;
}

// Both bounds are included. Keep low at 0 or above: a negative value let through would wrap in the
// cast, -1 becoming 4294967295.
std::optional<DWORD> ReadNumberIn(std::u16string_view text, std::int64_t low, std::int64_t high, bool isSigned) {
  const auto v = ReadNumber(text, isSigned);
  if (!v || *v < low || *v > high) return std::nullopt;
  return static_cast<DWORD>(*v);
}

std::u16string Decimal(DWORD value) { return ktr::Utf8ToWide(std::to_string(value)); }
std::u16string U16(std::string_view utf8) { return ktr::Utf8ToWide(utf8); }
std::string Utf8(std::u16string_view text) { return ktr::WideToUtf8(text); }

std::optional<int> RefuseField(Boxes& boxes, const char* text, int control) {
  boxes.Refuse(text);
  return control;
}

namespace {
// Folds only A to Z; other letters must match exactly.
char16_t Lower(char16_t ch) { return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch; }
}  // namespace

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// "Abc" and "abc" count as equal here, so a stable sort keeps their order.
bool LessIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return Lower(x) < Lower(y); });
}

int AddName(Controls& c, Boxes& boxes, const NameList& names) {
  Control& list = c[names.list];
  const std::u16string name(c.Text(names.source));
  const char* refusal = nullptr;
  // Fullness is tested first, so a full list gives its own message even for an empty name.
  if (list.items.size() >= names.max) {
    refusal = names.full;
  } else if (name.empty()) {
    refusal = names.empty;
  } else {
    for (const std::u16string& listed : list.items)
      if (EqualIgnoringCase(listed, name)) refusal = names.duplicate;
  }
  if (refusal) {
    boxes.Refuse(refusal);
    return names.source;
  }
  list.items.push_back(name);
  c[names.source].text.clear();
  return names.source;
}

int DeleteName(Controls& c, Boxes& boxes, const NameList& names) {
  Control& list = c[names.list];
  const std::u16string name(c.Selected(names.list));
  if (!name.empty()) {
    if (boxes.AskYes(BoxIcon::Error, Format(names.confirm, Utf8(name).c_str())))
      list.items.erase(list.items.begin() + list.index);
  }
  // Done even when the user declines. After an erase the old index would mean the next row or lie
  // past the end.
  list.index = -1;
  c[names.remove].enabled = false;
  return 0;
}

// Keeps the rows' order; a missing list control gives an empty result.
std::vector<std::u16string> ListedNames(const Controls& c, const NameList& names, std::size_t maxChars) {
  std::vector<std::u16string> out;
  if (const Control* list = c.Find(names.list))
    for (const std::u16string& n : list->items) out.push_back(n.substr(0, maxChars));
  return out;
}

}  // namespace ktrmonui::pages
