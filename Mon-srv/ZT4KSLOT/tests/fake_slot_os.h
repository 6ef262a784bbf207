#pragma once
#include <initializer_list>

#include "platform/base/types.h"

namespace zt4kslot {
inline constexpr DWORD ERROR_INVALID_FUNCTION_FOR_TEST = 1;
// The next writes give `results` in order, then `afterwards` for ever.
void ScriptWrites(std::initializer_list<DWORD> results, DWORD afterwards);
int WritesMade();
// What every platform call throws from now on: nothing, std::bad_alloc or
// another exception.
enum class OsThrows { Nothing, OutOfMemory, Other };
void ScriptThrows(OsThrows what);
}  // namespace zt4kslot
