// Stand-in for the document manager's print processor library: records every
// call of DmgrEnableQuillstream and answers the setting "EnableAnswer" of
// [WN6HPPOA] in <root>/outside/WN6HPPOA.ini (default 1: records are written).
#include <string>

#include "outside/common/standin.h"
#include "outside/dmgr/dmgr.h"
#include "platform/base/codepage.h"

namespace {
constexpr char kLibrary[] = "WN6HPPOA";
}

extern "C" __attribute__((visibility("default"))) int DmgrEnableQuillstream(const char16_t* monitorName,
                                                                            DWORD enable) {
  return ktr::outside::Guarded(0, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const int result = ktr::outside::SettingInt(kLibrary, "EnableAnswer", 1);
    ktr::outside::LogCall(kLibrary, {"DmgrEnableQuillstream", monitorName ? ktr::WideToUtf8(monitorName) : "(null)",
                                     std::to_string(enable), std::to_string(result)});
    return result;
  });
}
