// The message service's and the message client's settings as the sheet
// edits them: each value's stored value, its default and its edited value,
// read with the "Default " companions and written back when changed.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include "Mon-srv/Zt4kmenv/menv_boxes.h"
#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace zt4kmenv {

inline constexpr char kServiceKey[] = "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B0A4\\ZT4KM";
inline constexpr char kClientKey[] = "SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\C0A4\\ZT4KPMSG";
inline constexpr char kClientMarkValue[] = "Default TrcLogSize";

// In the order of reading and writing.
enum class V : size_t {
  MsgMngFileSize, PortNumber, EventLogMode, LogMode, LogFileSize, MsgReplyWaitTime, QSMode,
  ErrLogMode, ErrLogSize, TrcLogMode, TrcLogSize, MsgLogMode, MsgLogSize, Mode, ClientEnv, Count
};
inline constexpr size_t kValueCount = static_cast<size_t>(V::Count);

struct ValueDef {
  const char* name;
  bool client;        // in the client's key
  DWORD builtIn;      // the built-in default
  DWORD readDefault;  // detail codes of the boxes: reading "Default <name>", reading the value, writing it
  DWORD readValue;
  DWORD write;
};
extern const std::array<ValueDef, kValueCount> kValues;
const ValueDef& Def(V v);

struct EnvValue {
  DWORD stored = 0;
  DWORD def = 0;
  DWORD edited = 0;
};

// One call of PrvtFunc: the settings record.
struct SettingsRecord {
  std::array<EnvValue, kValueCount> values{};
  DWORD confirmedStoreSize = 0;  // the message store size last confirmed by the user
  bool clientInstalled = false;
  int waitState = 0;             // 1 stopping, 2 restarting
  std::string helpFolder;
  DWORD request = 0;
  EnvValue& operator[](V v) { return values[static_cast<size_t>(v)]; }
  const EnvValue& operator[](V v) const { return values[static_cast<size_t>(v)]; }
};
void ResetToBuiltIn(SettingsRecord& record);

// Writes one REG_DWORD value (tests put a failing one in its place).
using ValueWriter = std::function<LSTATUS(HKEY key, const char* name, DWORD value)>;
LSTATUS WriteDword(HKEY key, const char* name, DWORD value);

// The registry box with its detail code and the Win32 error.
std::string RegistryBoxText(DWORD code, DWORD error);

bool OpenClientEnvKey(SettingsRecord& record, HKEY& key, LSTATUS& rc);
// False after a box; the values not read keep their defaults.
bool ReadEnvReg(SettingsRecord& record, Boxes& boxes);
// Writes every edited value that differs from its stored value. A failed
// write shows its box, keeps the stored value and makes the result false,
// so that nothing that relies on the written settings follows.
bool WrtEnvReg(SettingsRecord& record, Boxes& boxes, const ValueWriter& writer = WriteDword);

}  // namespace zt4kmenv
