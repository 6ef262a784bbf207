// What the pages' rules share: reading a number from an edit as the dialog
// reads it, a refused field, and the editable name lists (the fallback
// printers of the operation management page, the exempt paper names of the
// paper change message page).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MonEnv/ktrmonui/page.h"

namespace ktrmonui::pages {

// A number as the dialog reads it from an edit: optional leading blanks, a
// minus sign when `isSigned`, decimal digits and nothing else; a value that
// does not fit 32 bits reads as no number.
std::optional<std::int64_t> ReadNumber(std::u16string_view text, bool isSigned = false);
// The number when it lies in `low` to `high`.
std::optional<DWORD> ReadNumberIn(std::u16string_view text, std::int64_t low, std::int64_t high,
                                  bool isSigned = false);

std::u16string Decimal(DWORD value);
std::u16string U16(std::string_view utf8);
std::string Utf8(std::u16string_view text);

// A refused field: the beep, the message, and the field to focus.
std::optional<int> RefuseField(Boxes& boxes, const char* text, int control);

// An editable name list: a text control (`source`), the add and delete
// buttons and the list box, at most `max` entries.
struct NameList {
  int source, list, add, remove;
  std::size_t max;
  const char* full;       // the list holds `max` names already
  const char* empty;      // no name to add
  const char* duplicate;  // the name is listed already (without regard to case)
  const char* confirm;    // "%s を削除してもよろしいですか。"
};
// Add (the source's text at the end of the list) or delete (the selected
// entry, after the question). The control to focus afterwards (0: none).
int AddName(Controls& c, Boxes& boxes, const NameList& names);
int DeleteName(Controls& c, Boxes& boxes, const NameList& names);
// The list's entries, each cut to `maxChars`.
std::vector<std::u16string> ListedNames(const Controls& c, const NameList& names, std::size_t maxChars);

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b);
// The order of a sorted list: without regard to case.
bool LessIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace ktrmonui::pages
