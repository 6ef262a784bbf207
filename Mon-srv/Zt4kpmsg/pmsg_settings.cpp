#include "Mon-srv/Zt4kpmsg/pmsg_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zt4kpmsg {
namespace {

LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

// A key opened for the life of the object.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LSTATUS Open(HKEY root, const char16_t* path, REGSAM sam = KEY_READ) {
    return RegOpenKeyExW(root, W(path), 0, sam, &h_);
  }
  LSTATUS Create(HKEY root, const char16_t* path) {
    return RegCreateKeyExW(root, W(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr);
  }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

LSTATUS QueryDword(HKEY key, const std::u16string& name, std::optional<DWORD>& out) {
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS s = RegQueryValueExW(key, W(name.c_str()), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  if (type == REG_DWORD && size == sizeof value) out = value;
  return ERROR_SUCCESS;
}

// A text value of at most maxBytes; none when absent, too long or not text.
LSTATUS QueryText(HKEY key, const char16_t* name, DWORD maxBytes, std::optional<std::u16string>& out,
                  bool onlySz = false) {
  std::vector<char16_t> buffer(maxBytes / 2 + 1);
  DWORD type = 0, size = maxBytes;
  const LSTATUS s = RegQueryValueExW(key, W(name), nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size);
  if (s == ERROR_FILE_NOT_FOUND || s == ERROR_MORE_DATA) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  if (type != REG_SZ && (onlySz || type != REG_EXPAND_SZ)) return ERROR_SUCCESS;
  std::u16string text(buffer.data(), size / 2);
  if (const auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  out = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS SetText(HKEY key, const std::u16string& name, const std::u16string& text) {
  return RegSetValueExW(key, W(name.c_str()), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * 2));
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\x3000'; }

char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= u'\xFF41' && c <= u'\xFF5A') return static_cast<char16_t>(c - 32);
  return c;
}

std::u16string IndexName(const char* format, std::size_t index) {
  char name[16];
  std::snprintf(name, sizeof name, format, static_cast<unsigned>(index));
  return std::u16string(name, name + std::strlen(name));
}

}  // namespace

std::u16string TrimBlanks(std::u16string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::u16string(text.substr(b, e - b));
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (Fold(a[i]) != Fold(b[i])) return Fold(a[i]) < Fold(b[i]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

LSTATUS ReadPanelReg(PanelOptions& options) {
  PanelOptions read;
  Key key;
  LSTATUS s = key.Open(HKEY_CURRENT_USER, kClientKey);
  if (s == ERROR_SUCCESS) {
    std::optional<DWORD> panel, button;
    if ((s = QueryDword(key.get(), u"QSMsgPanel", panel)) != ERROR_SUCCESS) return s;
    if ((s = QueryDword(key.get(), u"QSMsgButton", button)) != ERROR_SUCCESS) return s;
    if (panel) read.panel = *panel;
    if (button) read.button = *button;
  } else if (s != ERROR_FILE_NOT_FOUND) {
    return s;
  }
  options = read;
  return ERROR_SUCCESS;
}

LSTATUS WrtUserRegValue(const char16_t* name, DWORD type, const BYTE* data, DWORD size) {
  Key key;
  LSTATUS s = key.Create(HKEY_CURRENT_USER, kClientKey);
  if (s != ERROR_SUCCESS) return s;
  return RegSetValueExW(key.get(), W(name), 0, type, data, size);
}

LSTATUS WrtPanelReg(const PanelOptions& options) {
  LSTATUS s = WrtUserRegValue(u"QSMsgPanel", REG_DWORD, reinterpret_cast<const BYTE*>(&options.panel), 4);
  if (s != ERROR_SUCCESS) return s;
  return WrtUserRegValue(u"QSMsgButton", REG_DWORD, reinterpret_cast<const BYTE*>(&options.button), 4);
}

LSTATUS ReadServicePort(DWORD& port) {
  port = 0;
  Key key;
  LSTATUS s = key.Open(HKEY_LOCAL_MACHINE, kServiceSettingsKey);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  std::optional<DWORD> value;
  if ((s = QueryDword(key.get(), u"PortNumber", value)) != ERROR_SUCCESS) return s;
  port = value.value_or(0);
  return ERROR_SUCCESS;
}

LSTATUS ReadWebMessageServer(std::u16string& name) {
  name.clear();
  Key key;
  LSTATUS s = key.Open(HKEY_LOCAL_MACHINE, kWebClientKey);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  std::optional<std::u16string> text;
  if ((s = QueryText(key.get(), u"WebMessageServer", 512, text)) != ERROR_SUCCESS) return s;
  if (text) name = TrimBlanks(*text);
  return ERROR_SUCCESS;
}

LSTATUS ReadCurrentServerName(std::optional<std::u16string>& name) {
  name.reset();
  Key key;
  LSTATUS s = key.Open(HKEY_CURRENT_USER, kClientKey);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  std::optional<std::u16string> text;
  if ((s = QueryText(key.get(), u"CurrentMsgServer", 128, text)) != ERROR_SUCCESS) return s;
  if (text) name = TrimBlanks(*text);
  return ERROR_SUCCESS;
}

LSTATUS WriteCurrentServerName(const std::u16string& name) {
  return WrtUserRegValue(u"CurrentMsgServer", REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                         static_cast<DWORD>((name.size() + 1) * 2));
}

DWORD ReadMsgGetWaitCount() {
  Key key;
  std::optional<DWORD> value;
  if (key.Open(HKEY_LOCAL_MACHINE, kClientKey) == ERROR_SUCCESS) QueryDword(key.get(), u"MsgGetWaitCount", value);
  if (!value || *value == 0 || *value > 600) return 60;
  return *value;
}

LSTATUS ReadVersionLevel(std::u16string& text) {
  Key key;
  LSTATUS s = key.Open(HKEY_LOCAL_MACHINE, reinterpret_cast<const char16_t*>(u"SOFTWARE\\Halvern\\Install\\Quillstream/NX"));
  if (s != ERROR_SUCCESS) return s;
  std::optional<std::u16string> value;
  if ((s = QueryText(key.get(), u"VersionLevel", 64, value)) != ERROR_SUCCESS) return s;
  if (!value) return ERROR_FILE_NOT_FOUND;
  text = *value;
  return ERROR_SUCCESS;
}

std::optional<Placement> ReadPanelPlacement() {
  Key key;
  if (key.Open(HKEY_CURRENT_USER, kClientKey) != ERROR_SUCCESS) return std::nullopt;
  LONG v[4] = {};
  DWORD type = 0, size = sizeof v;
  if (RegQueryValueExW(key.get(), W(u"PanelPlacement"), nullptr, &type, reinterpret_cast<LPBYTE>(v), &size) !=
          ERROR_SUCCESS ||
      type != REG_BINARY || size != sizeof v)
    return std::nullopt;
  return Placement{v[0], v[1], v[2], v[3]};
}

LSTATUS WritePanelPlacement(const Placement& p) {
  const LONG v[4] = {p.left, p.top, p.right, p.bottom};
  return WrtUserRegValue(u"PanelPlacement", REG_BINARY, reinterpret_cast<const BYTE*>(v), sizeof v);
}

DWORD ReadClientDword(const std::u16string& name, DWORD defaultValue) {
  Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kClientKey) != ERROR_SUCCESS) return defaultValue;
  std::optional<DWORD> value;
  QueryDword(key.get(), name, value);
  if (!value) QueryDword(key.get(), u"Default " + name, value);
  return value.value_or(defaultValue);
}

LSTATUS ReadStoredServerList(const char16_t* subkey, std::vector<StoredServer>& out) {
  out.clear();
  const std::u16string path = std::u16string(kClientKey) + u"\\" + subkey;
  Key key;
  LSTATUS s = key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_QUERY_VALUE);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (s != ERROR_SUCCESS) return s;
  for (std::size_t i = 1; i <= kMaxStoredServers; ++i) {
    std::optional<std::u16string> name, address;
    if ((s = QueryText(key.get(), IndexName("Name%02u", i).c_str(), 128, name, true)) != ERROR_SUCCESS) return s;
    if (!name) continue;
    const std::u16string trimmed = TrimBlanks(*name);
    if (trimmed.empty()) continue;
    if ((s = QueryText(key.get(), IndexName("IP%02u", i).c_str(), 128, address, true)) != ERROR_SUCCESS) return s;
    StoredServer server{trimmed, std::nullopt};
    if (address) {
      std::u16string a = TrimBlanks(*address);
      if (a.size() > 63) a.resize(63);
      server.address = std::move(a);
    }
    out.push_back(std::move(server));
  }
  return ERROR_SUCCESS;
}

LSTATUS WriteStoredServerList(const char16_t* subkey, const std::vector<StoredServer>& list) {
  const std::u16string path = std::u16string(kClientKey) + u"\\" + subkey;
  Key key;
  LSTATUS s = key.Create(HKEY_CURRENT_USER, path.c_str());
  if (s != ERROR_SUCCESS) return s;
  std::size_t next = 0;
  for (std::size_t i = 1; i <= kMaxStoredServers; ++i) {
    while (next < list.size() && list[next].name.empty()) ++next;
    const std::u16string nameValue = IndexName("Name%02u", i), ipValue = IndexName("IP%02u", i);
    if (next < list.size()) {
      const StoredServer& server = list[next++];
      if ((s = SetText(key.get(), nameValue, server.name)) != ERROR_SUCCESS) return s;
      if ((s = SetText(key.get(), ipValue, server.address.value_or(u""))) != ERROR_SUCCESS) return s;
    } else {
      RegDeleteValueW(key.get(), W(nameValue.c_str()));
      RegDeleteValueW(key.get(), W(ipValue.c_str()));
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace zt4kpmsg
