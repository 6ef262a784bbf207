// Stand-in for diskfree.dll of a component's setup folder: answers
// GetDiskSpaceEx with the free space its settings name and records the call.
//
// Settings [diskfree] in <root>/outside/diskfree.ini:
//   FreeSpace   the answer (default 100000; -1 is the failure answer)
//   Error       the last error a -1 answer leaves (default 21, not ready)
// Log line: "GetDiskSpaceEx  <root text>  <answer>".
// ABI: int GetDiskSpaceEx(const char* root), the root in code page 932.
#include <cstring>
#include <string>

#include "outside/common/standin.h"
#include "platform/base/codepage.h"

namespace {
constexpr char kLibrary[] = "diskfree";
}

extern "C" __attribute__((visibility("default"))) int GetDiskSpaceEx(const char* root) {
  return ktr::outside::Guarded(-1, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const int answer = ktr::outside::SettingInt(kLibrary, "FreeSpace", 100000);
    if (answer == -1) SetLastError(static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "Error", 21)));
    const std::string text = root ? ktr::AnsiToUtf8(std::string_view(root, strnlen(root, 1024))) : "-";
    ktr::outside::LogCall(kLibrary, {"GetDiskSpaceEx", ktr::outside::EscapeField(text), std::to_string(answer)});
    return answer;
  });
}
