/*
 * Moves the sheet's settings between two registry keys and a SettingsRecord, driven row by row by
 * one value table. Reading first puts the built-in defaults into the record, then lets each
 * "Default " companion and each value found override them. Writing compares edited with stored and
 * sends only the differences through a replaceable writer. Reading has to come first, because the
 * client flag it sets decides whether writing opens the client's key at all. Failures are shown in
 * a box that carries a detail code and the Win32 error.
 */
#include "Mon-srv/Zt4kmenv/menv_settings.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace zt4kmenv {

// vsnprintf returns the length it wanted, not what it wrote, so the length is capped at 2047 bytes
// and longer text is cut. A negative result gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vector<char> buf(2048);
  const int n = std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  return std::string(buf.data(), n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), buf.size() - 1));
}

// Rows must stay in the order of enum V, because Def and the record index by position. A failure
// on PortNumber shows 506 for its companion, 507 for the value and 603 for the write.
const std::array<ValueDef, kValueCount> kValues = {{
    {"MsgMngFileSize", false, 1024, 0x504, 0x505, 0x602},
    {"PortNumber", false, 9929, 0x506, 0x507, 0x603},
    {"EventLogMode", false, 1, 0x50A, 0x50B, 0x605},
    {"LogMode", false, 0xC0000001, 0x512, 0x513, 0x60A},
    {"LogFileSize", false, 1024, 0x514, 0x515, 0x60B},
    {"MsgReplyWaitTime", false, 30, 0x50C, 0x50D, 0x608},
    {"QSMode", false, 0, 0x510, 0x511, 0x609},
    {"ErrLogMode", true, 1, 0x516, 0x517, 0x60C},
    {"ErrLogSize", true, 1024, 0x518, 0x519, 0x60D},
    {"TrcLogMode", true, 0, 0x51A, 0x51B, 0x60E},
    {"TrcLogSize", true, 1024, 0x51C, 0x51D, 0x60F},
    {"MsgLogMode", true, 1, 0x51E, 0x51F, 0x610},
    {"MsgLogSize", true, 1024, 0x520, 0x521, 0x611},
    {"Mode", false, 2, 0x508, 0x509, 0x604},
    {"ClientEnv", false, 10, 0x50E, 0x50F, 0x606},
}};

const ValueDef& Def(V v) { return kValues[static_cast<size_t>(v)]; }

void ResetToBuiltIn(SettingsRecord& r) {
  for (size_t i = 0; i < kValueCount; ++i) r.values[i] = {kValues[i].builtIn, kValues[i].builtIn, kValues[i].builtIn};
  r.confirmedStoreSize = r[V::MsgMngFileSize].stored;
}

LSTATUS WriteDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::string RegistryBoxText(DWORD code, DWORD error) {
  return Format("処理中に異常が発生しました。レジストリの異常が考えられます。\n"
                "当メッセージと操作内容を記録した後、システム管理者に連絡してください。\n（詳細コード：%X-%d）",
                code, static_cast<int>(error));
}

namespace {

constexpr LSTATUS kInvalidData = 13;

// One REG_DWORD: ERROR_FILE_NOT_FOUND when absent; another type or size
// is invalid data.
LSTATUS ReadDword(HKEY key, const std::string& name, DWORD& value) {
  DWORD type = 0, size = sizeof value, v = 0;
  const LSTATUS rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  // Data longer than four bytes, such as a long string, comes back as ERROR_MORE_DATA and is
  // reported like a wrong type.
  if (rc != ERROR_SUCCESS) return rc == ERROR_MORE_DATA ? kInvalidData : rc;
  // A short string fits the buffer and reads successfully, so type and size still need checking.
  if (type != REG_DWORD || size != sizeof v) return kInvalidData;
  value = v;
  return ERROR_SUCCESS;
}

// ReadEnvRegPair: "Default <name>" replaces the built-in default, the value
// itself is the stored one.
bool ReadEnvRegPair(HKEY key, const ValueDef& def, EnvValue& slot, Boxes& boxes) {
  DWORD v = 0;
  LSTATUS rc = ReadDword(key, std::string("Default ") + def.name, v);
  if (rc == ERROR_SUCCESS) {
    slot.def = v;
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    boxes.Error(kSheetTitle, RegistryBoxText(def.readDefault, static_cast<DWORD>(rc)));
    return false;
  }
  rc = ReadDword(key, def.name, v);
  if (rc == ERROR_SUCCESS) {
    slot.stored = v;
  } else if (rc == ERROR_FILE_NOT_FOUND) {
    // slot.def may already hold the companion: "Default PortNumber" 10000 without "PortNumber"
    // gives stored 10000, not 9929.
    slot.stored = slot.def;
  } else {
    boxes.Error(kSheetTitle, RegistryBoxText(def.readValue, static_cast<DWORD>(rc)));
    return false;
  }
  // Starting equal to stored is what makes an untouched value count as unchanged when writing.
  slot.edited = slot.stored;
  return true;
}

}  // namespace

bool OpenClientEnvKey(SettingsRecord& record, HKEY& key, LSTATUS& rc) {
  record.clientInstalled = false;
  key = nullptr;
  rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    rc = ERROR_SUCCESS;
    return true;  // no client: nothing to read or write there
  }
  if (rc != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // Only the presence of the mark counts, not its type or data. A key without it stays open for
  // the caller to close, but the client counts as not installed.
  record.clientInstalled = RegQueryValueExA(key, kClientMarkValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
  return true;
}

bool ReadEnvReg(SettingsRecord& record, Boxes& boxes) {
  ResetToBuiltIn(record);
  HKEY service = nullptr, client = nullptr;
  // Creates the key when it is absent, so a first run reads an empty key and ends with the
  // built-in defaults.
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service, nullptr);
  if (rc != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x501, static_cast<DWORD>(rc)));
    return false;
  }
  bool ok = OpenClientEnvKey(record, client, rc);
  if (!ok) boxes.Error(kSheetTitle, RegistryBoxText(0x522, static_cast<DWORD>(rc)));
  // The first failure ends the loop; the values after it keep their built-in defaults.
  for (size_t i = 0; ok && i < kValueCount; ++i) {
    const ValueDef& def = kValues[i];
    if (def.client && !record.clientInstalled) continue;
    ok = ReadEnvRegPair(def.client ? client : service, def, record.values[i], boxes);
  }
  // Repeated after the loop because the reset confirmed the built-in size, while the registry may
  // have given another.
  record.confirmedStoreSize = record[V::MsgMngFileSize].stored;
  if (client && (rc = RegCloseKey(client)) != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x523, static_cast<DWORD>(rc)));
    ok = false;
  }
  if ((rc = RegCloseKey(service)) != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x503, static_cast<DWORD>(rc)));
    ok = false;
  }
  return ok;
}

bool WrtEnvReg(SettingsRecord& record, Boxes& boxes, const ValueWriter& writer) {
  HKEY service = nullptr, client = nullptr;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service, nullptr);
  if (rc != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x601, static_cast<DWORD>(rc)));
    return false;
  }
  bool ok = true;
  const bool installed = record.clientInstalled;
  if (installed && (rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_ALL_ACCESS, &client)) != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x612, static_cast<DWORD>(rc)));
    client = nullptr;
    ok = false;
  }
  for (size_t i = 0; i < kValueCount; ++i) {
    const ValueDef& def = kValues[i];
    EnvValue& v = record.values[i];
    if (def.client && !installed) continue;
    // A value that came from a default stays out of the registry until the user edits it.
    if (v.edited == v.stored) continue;
    HKEY key = def.client ? client : service;
    if (!key) continue;  // the client's key did not open: its box is shown
    rc = writer(key, def.name, v.edited);
    if (rc != ERROR_SUCCESS) {
      // The old value stays stored: the next apply writes it again.
      boxes.Error(kSheetTitle, RegistryBoxText(def.write, static_cast<DWORD>(rc)));
      ok = false;
      // One failed value does not hold back the others; only the result turns false.
      continue;
    }
    v.stored = v.edited;
  }
  if (client && (rc = RegCloseKey(client)) != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x613, static_cast<DWORD>(rc)));
    ok = false;
  }
  if ((rc = RegCloseKey(service)) != ERROR_SUCCESS) {
    boxes.Error(kSheetTitle, RegistryBoxText(0x607, static_cast<DWORD>(rc)));
    ok = false;
  }
  return ok;
}

}  // namespace zt4kmenv
