// Stand-in for the document manager's API library: records every call and
// answers as its settings say. It keeps no database: a select leaves the
// action value that the settings name ("Action"), or else the one the last
// update in this process gave the same select condition.
//
// Settings [WN6HRAPI] in <root>/outside/WN6HRAPI.ini:
//   OpenDB, CloseDB, Select, Update  the result of that entry (default 1)
//   Error                            the Windows error a failing call leaves (default 31)
//   Action                           the action value a select leaves (Shift-JIS)
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "outside/common/standin.h"
#include "outside/dmgr/dmgr.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/last_error.h"

namespace {

constexpr char kLibrary[] = "WN6HRAPI";
constexpr DWORD kDefaultError = 31;  // ERROR_GEN_FAILURE

std::mutex g_mutex;
int g_nextContext = 1;
std::map<const void*, int> g_contexts;              // open contexts and their number in the log
std::map<const void*, std::string> g_selected;      // the condition each context selected last
std::map<std::string, std::string> g_actions;       // the action each condition was given last

std::string Number(long long n) { return std::to_string(n); }

std::string ContextNumber(const void* context) {
  auto it = g_contexts.find(context);
  return Number(it == g_contexts.end() ? 0 : it->second);
}

// A zero-ended Shift-JIS text of at most max bytes, as UTF-8 for the log.
std::string Text(const char* text, std::size_t max = 4096) {
  if (!text) return "(null)";
  return ktr::AnsiToUtf8(std::string_view(text, strnlen(text, max)));
}

int Fail(int result) {
  SetLastError(static_cast<DWORD>(ktr::outside::SettingInt(kLibrary, "Error", kDefaultError)));
  return result;
}

// The value of "/動作=" in an update text, when it has one.
bool ActionOf(const std::string& update, std::string& action) {
  static const std::string key = ktr::Utf8ToAnsi("/動作=");
  std::size_t at = update.find(key);
  if (at == std::string::npos) return false;
  std::size_t begin = at + key.size();
  std::size_t end = update.find(' ', begin);
  action = update.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DmgrOpenDB(void* context, int reserved1, const void* openRecord,
                                                                 int reserved2) {
  return ktr::outside::Guarded(0, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    const int result = context ? ktr::outside::SettingInt(kLibrary, "OpenDB", 1) : 0;
    std::string number = "0";
    if (result == 1) {
      g_contexts[context] = g_nextContext++;
      number = ContextNumber(context);
    }
    ktr::outside::LogCall(kLibrary, {"DmgrOpenDB", number, Number(reserved1),
                                     Text(static_cast<const char*>(openRecord), ktr::dmgr::kOpenRecordSize),
                                     Number(reserved2), Number(result)});
    return result == 1 ? result : Fail(result);
  });
}

extern "C" __attribute__((visibility("default"))) int DmgrCloseDB(void* context) {
  return ktr::outside::Guarded(0, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    const int result = context ? ktr::outside::SettingInt(kLibrary, "CloseDB", 1) : 0;
    ktr::outside::LogCall(kLibrary, {"DmgrCloseDB", ContextNumber(context), Number(result)});
    g_contexts.erase(context);
    g_selected.erase(context);
    return result ? result : Fail(result);
  });
}

extern "C" __attribute__((visibility("default"))) int DmgrSelect(void* context, const char* condition) {
  return ktr::outside::Guarded(0, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    const int result = context && condition ? ktr::outside::SettingInt(kLibrary, "Select", 1) : 0;
    ktr::outside::LogCall(kLibrary, {"DmgrSelect", ContextNumber(context), Text(condition), Number(result)});
    if (!result) return Fail(result);
    std::string action = ktr::outside::SettingAnsi(kLibrary, "Action");
    if (action.empty()) {
      auto it = g_actions.find(condition);
      if (it != g_actions.end()) action = it->second;
    }
    auto* area = static_cast<char*>(context) + ktr::dmgr::kActionOffset;
    const std::size_t room = ktr::dmgr::kContextSize - ktr::dmgr::kActionOffset - 1;
    action.resize(ktr::AnsiCutLength(action, room));
    std::memcpy(area, action.c_str(), action.size() + 1);
    g_selected[context] = condition;
    return result;
  });
}

extern "C" __attribute__((visibility("default"))) int DmgrUpdate(void* context, const char* update) {
  return ktr::outside::Guarded(0, [&]() -> int {
    ktr::outside::ThrowWhenAsked(kLibrary);
    std::lock_guard lock(g_mutex);
    const int result = context && update ? ktr::outside::SettingInt(kLibrary, "Update", 1) : 0;
    ktr::outside::LogCall(kLibrary, {"DmgrUpdate", ContextNumber(context), Text(update), Number(result)});
    if (!result) return Fail(result);
    std::string action;
    auto selected = g_selected.find(context);
    if (selected != g_selected.end() && ActionOf(update, action)) g_actions[selected->second] = action;
    return result;
  });
}
