// The texts of the Windows and Windows Sockets error numbers that the layer
// gives, as the system's tools show them to people: "1801 (The printer name
// is invalid.)" instead of a bare number.
#pragma once
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace ktr {

// The standard English text of the error number; empty for a number the
// table does not hold.
std::string_view ErrorText(DWORD error);

// "<number> (<text>)", or the bare number when the table has no text for it.
std::string DescribeError(DWORD error);

}  // namespace ktr
