// Stand-in for the overlay library yp9dovlc: records every call of
// feOvlEntry_W and answers as its settings say. It makes no overlay of its
// own: for a call that succeeds it puts the file named by the source (a file
// of the overlay source folder of the system root, named by its base name
// alone) into the cache folder under the base name, "_", the resolution in
// three digits and ".ovl", which is the overlay file name the monitor looks
// for ("FORM01" at 240 dots: "FORM01_240.ovl").
//
// Settings [yp9dovlc] in <root>/outside/yp9dovlc.ini:
//   Result   the result of a call (default 0)
//   Error    the error word it gives back, and for result 5 the last error
//            it leaves (default 0; a missing source gives result 5 with 2)
// Log line: feOvlEntry_W  source  resolution  error word  result
#include "outside/yp9dovlc/yp9dovlc.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "outside/common/standin.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"

namespace {

constexpr char kLibrary[] = "yp9dovlc";

std::u16string Text(const char16_t* s) {
  if (!s) return {};
  std::size_t n = 0;
  while (n < 1024 && s[n]) ++n;
  return std::u16string(s, n);
}

std::u16string CachePath() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ktr::ovlc::kOverlayKeyW, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char16_t buf[261] = {};
  DWORD type = 0, size = 520;
  const LSTATUS rc = RegQueryValueExW(key, u"CachePath", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::u16string(buf) : std::u16string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t feOvlEntry_W(const char16_t* source,
                                                                            std::uint32_t resolution,
                                                                            std::uint32_t* error) {
  return ktr::outside::Guarded(std::uint32_t{ktr::ovlc::kSystemError}, [&]() -> std::uint32_t {
    ktr::outside::ThrowWhenAsked(kLibrary);
    const std::u16string src = Text(source);
    std::uint32_t result = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "Result", 0));
    std::uint32_t err = static_cast<std::uint32_t>(ktr::outside::SettingInt(kLibrary, "Error", 0));
    if (result == ktr::ovlc::kDone) {
      namespace fs = std::filesystem;
      const std::size_t slash = src.find_last_of(u'\\');
      const std::u16string base = slash == std::u16string::npos ? src : src.substr(slash + 1);
      const std::u16string cache = CachePath();
      std::error_code ec;
      const fs::path from = ktr::MapWindowsPath(std::u16string_view(src));
      char res[16];
      std::snprintf(res, sizeof res, "_%03u.ovl", static_cast<unsigned>(resolution % 1000));
      if (cache.empty() || base.empty() || !fs::is_regular_file(from, ec)) {
        result = ktr::ovlc::kSystemError;
        err = ERROR_FILE_NOT_FOUND;
      } else {
        const fs::path to = ktr::MapWindowsPath(std::u16string_view(cache)) / (ktr::WideToUtf8(base) + res);
        fs::create_directories(to.parent_path(), ec);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
          result = ktr::ovlc::kSystemError;
          err = ERROR_ACCESS_DENIED;
        }
      }
    }
    if (result == ktr::ovlc::kSystemError) SetLastError(err);
    if (error) *error = err;
    ktr::outside::LogCall(kLibrary, {"feOvlEntry_W", ktr::outside::EscapeField(ktr::WideToUtf8(src)),
                                     std::to_string(resolution), std::to_string(err), std::to_string(result)});
    return result;
  });
}
