// How the system compares names (registry keys and values, event sources,
// ini sections and keys): without regard to case, unit by unit, each UTF-16
// unit upper-cased by its Unicode simple case mapping.
#pragma once
#include <string>
#include <string_view>

namespace ktr {

char16_t NameUpper(char16_t c);
std::u16string NameUpper(std::u16string_view name);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace ktr
