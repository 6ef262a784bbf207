/*
 * Registry callbacks in one shared table forward to the Reg* functions, after three of them have
 * checked the call against process-wide fault settings. A SpoolerSide puts its root key and that
 * table into the MONITORINIT which LoadedGrMonitor::Load hands to the library's entry point. Its
 * destructor closes the root key, so it must outlive the monitor started from it. The registry
 * helpers further down bypass the table, so a set fault does not disturb a test's own setup and
 * checks.
 */
#include "tests/monitor_host.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/eventlog/eventlog.h"
#include "platform/testing/temp_root.h"

namespace ktr::grtest {
namespace {

// Guards the fault settings below. An error of 0 turns its fault off, whatever name or count
// stands beside it.
std::mutex g_faultMutex;
std::u16string g_failSubkey;
LONG g_failError = 0;
std::u16string g_failValue;
LONG g_failValueError = 0;
DWORD g_enumFailAfter = 0xFFFFFFFF;
LONG g_enumError = 0;

HKEY H(HANDLE h) { return static_cast<HKEY>(h); }

LONG CreateKey(HANDLE hcKey, LPCWSTR sub, DWORD options, REGSAM sam, PSECURITY_ATTRIBUTES, PHANDLE result,
               PDWORD disposition, HANDLE) {
  {
    std::lock_guard lock(g_faultMutex);
    // The whole relative path must match, without regard to case: a fault on "Port" leaves
    // "Port\\A" alone. The lock is released before the registry is called.
    if (g_failError && ktr::mon::EqualsNoCase(ktr::mon::TextOf(sub), g_failSubkey)) return g_failError;
  }
  HKEY key = nullptr;
  LONG r = RegCreateKeyExW(H(hcKey), sub, 0, nullptr, options, sam, nullptr, &key, disposition);
  *result = key;
  return r;
}
LONG OpenKey(HANDLE hcKey, LPCWSTR sub, REGSAM sam, PHANDLE result, HANDLE) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(H(hcKey), sub, 0, sam, &key);
  *result = key;
  return r;
}
LONG CloseKey(HANDLE hcKey, HANDLE) { return RegCloseKey(H(hcKey)); }
LONG DeleteKey(HANDLE hcKey, LPCWSTR sub, HANDLE) { return RegDeleteKeyW(H(hcKey), sub); }
LONG EnumKey(HANDLE hcKey, DWORD index, LPWSTR name, PDWORD chars, PFILETIME, HANDLE) {
  {
    std::lock_guard lock(g_faultMutex);
    // The index alone decides, whichever key is enumerated. With a count of 2, indexes 0 and 1
    // still give names and index 2 answers the error.
    if (g_enumError && index >= g_enumFailAfter) return g_enumError;
  }
  return RegEnumKeyExW(H(hcKey), index, name, chars, nullptr, nullptr, nullptr, nullptr);
}
LONG QueryInfoKey(HANDLE hcKey, PDWORD subKeys, PDWORD keyLen, PDWORD values, PDWORD valueLen, PDWORD dataLen,
                  PDWORD sd, PFILETIME, HANDLE) {
  return RegQueryInfoKeyW(H(hcKey), nullptr, nullptr, nullptr, subKeys, keyLen, nullptr, values, valueLen, dataLen,
                          sd, nullptr);
}
LONG SetValueFn(HANDLE hcKey, LPCWSTR name, DWORD type, const BYTE* data, DWORD size, HANDLE) {
  {
    std::lock_guard lock(g_faultMutex);
    // Unlike the subkey fault, this one compares the value's name with regard to case.
    if (g_failValueError && ktr::mon::TextOf(name) == g_failValue) return g_failValueError;
  }
  return RegSetValueExW(H(hcKey), name, 0, type, data, size);
}
LONG DeleteValue(HANDLE hcKey, LPCWSTR name, HANDLE) { return RegDeleteValueW(H(hcKey), name); }
LONG EnumValue(HANDLE hcKey, DWORD index, LPWSTR name, PDWORD chars, PDWORD type, PBYTE data, PDWORD size, HANDLE) {
  return RegEnumValueW(H(hcKey), index, name, chars, nullptr, type, data, size);
}
LONG QueryValue(HANDLE hcKey, LPCWSTR name, PDWORD type, PBYTE data, PDWORD size, HANDLE) {
  return RegQueryValueExW(H(hcKey), name, nullptr, type, data, size);
}

// The initializers are positional, so their order must follow the members of MONITORREG.
MONITORREG g_reg = {sizeof(MONITORREG), CreateKey,   OpenKey,  CloseKey,    DeleteKey, EnumKey,
                    QueryInfoKey,       SetValueFn,  DeleteValue, EnumValue,
                    QueryValue};

// Copies the path because a view need not end in a null. It throws rather than return a null key,
// and the caller closes what it gets.
HKEY OpenOrCreate(std::u16string_view path) {
  HKEY key = nullptr;
  std::u16string p(path);
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("registry key");
  return key;
}

}  // namespace

SpoolerSide::SpoolerSide(BOOL local, std::u16string server, std::u16string_view monitorKey)
    : server_(std::move(server)) {
  root_ = OpenOrCreate(monitorKey);
  init_.cbSize = sizeof init_;
  // A fixed non-null handle; the callbacks above ignore the spooler handle they are passed.
  init_.hSpooler = reinterpret_cast<HANDLE>(0x5);
  init_.hckRegistryRoot = root_;
  init_.pMonitorReg = &g_reg;
  init_.bLocal = local;
  // Points into server_, so the string must stay unchanged while init_ is in use. An empty name is
  // passed as null.
  init_.pszServerName = server_.empty() ? nullptr : server_.c_str();
}
SpoolerSide::~SpoolerSide() { RegCloseKey(root_); }

// One subkey at a time: a second call replaces the first. Name and error change under one lock, so
// a callback cannot pair a new name with an old error.
void FailCreateKey(std::u16string subkey, LONG error) {
  std::lock_guard lock(g_faultMutex);
  g_failSubkey = std::move(subkey);
  g_failError = error;
}
void FailEnumKey(DWORD afterCount, LONG error) {
  std::lock_guard lock(g_faultMutex);
  g_enumFailAfter = afterCount;
  g_enumError = error;
}
void FailSetValue(std::u16string name, LONG error) {
  std::lock_guard lock(g_faultMutex);
  g_failValue = std::move(name);
  g_failValueError = error;
}
// Each setter takes the mutex itself, so this must not hold it: std::mutex is not recursive.
void ClearFaults() {
  FailSetValue(u"", 0);
  FailCreateKey(u"", 0);
  FailEnumKey(0xFFFFFFFF, 0);
}

std::unique_ptr<LoadedGrMonitor> LoadedGrMonitor::Load(SpoolerSide& side) {
  // Loaded once per process and never closed, so the library's global state carries over between
  // monitors. If the load throws, the next call tries again.
  static void* lib = [] {
    std::string path = (ktr::testing::BinDir() / "ktrgrmon.so").string();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    return h;
  }();
  auto init = reinterpret_cast<PFN_InitializePrintMonitor2>(dlsym(lib, kInitializePrintMonitor2Name));
  if (!init) throw std::runtime_error("no InitializePrintMonitor2");
  auto m = std::unique_ptr<LoadedGrMonitor>(new LoadedGrMonitor);
  m->table_ = init(side.init(), &m->handle_);
  // The new object still has a null table here, so its destructor skips the shutdown of a monitor
  // that did not start.
  if (!m->table_) return nullptr;
  return m;
}
LoadedGrMonitor::~LoadedGrMonitor() {
  if (table_ && table_->pfnShutdown) table_->pfnShutdown(handle_);
}

std::u16string U16(std::string_view utf8) { return ktr::Utf8ToWide(utf8); }

void InstallProduct(std::u16string_view directory, std::u16string_view component) {
  SetValue(u"SOFTWARE\\Halvern\\Install\\Quillstream/NX", u"Directory", directory);
  SetValue(u"SOFTWARE\\Halvern\\KTRMNNTS\\CurrentVersion\\B004", u"ComponentPath", component);
}

// Stores the bytes as given, with no terminator added, so a test can also write text that lacks
// one.
void SetValueBytes(std::u16string_view keyPath, std::u16string_view name, DWORD type, const std::vector<BYTE>& data) {
  HKEY key = OpenOrCreate(keyPath);
  std::u16string n(name);
  RegSetValueExW(key, n.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(key);
}
void SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD number) {
  std::vector<BYTE> d(4);
  std::memcpy(d.data(), &number, 4);
  SetValueBytes(keyPath, name, REG_DWORD, d);
}
void SetValue(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text) {
  // Counts the terminating null: "C:\\KTR" has 6 characters, giving (6 + 1) * 2 = 14 bytes, the
  // last two zero.
  std::vector<BYTE> d((text.size() + 1) * 2, 0);
  std::memcpy(d.data(), text.data(), text.size() * 2);
  SetValueBytes(keyPath, name, REG_SZ, d);
}
// Shares its name with the callback above; the single argument selects this one.
void CreateKey(std::u16string_view keyPath) { RegCloseKey(OpenOrCreate(keyPath)); }
std::u16string PortKey(std::u16string_view port) {
  return std::u16string(kMonitorKey) + u"\\Port\\" + std::u16string(port);
}
std::u16string CommonKey() { return std::u16string(kMonitorKey) + u"\\Common"; }

// True only for a REG_DWORD. Data longer than 4 bytes fails the query, and value is meaningful
// only when the result is true.
bool ReadDword(std::u16string_view keyPath, std::u16string_view name, DWORD& value) {
  HKEY key = nullptr;
  std::u16string p(keyPath), n(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 4;
  LSTATUS r = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD;
}
bool ReadText(std::u16string_view keyPath, std::u16string_view name, std::u16string& text) {
  HKEY key = nullptr;
  std::u16string p(keyPath), n(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char16_t buf[600] = {};
  // Two bytes are held back so that the buffer keeps a final null. Text of more than 599
  // characters, terminator included, fails the query and leaves the caller's string untouched.
  DWORD type = 0, size = sizeof buf - 2;
  LSTATUS r = RegQueryValueExW(key, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return false;
  text = std::u16string(ktr::mon::TextOf(buf, size / 2));
  return true;
}
// A key that cannot be opened for reading, for whatever reason, counts as absent.
bool KeyExists(std::u16string_view keyPath) {
  HKEY key = nullptr;
  std::u16string p(keyPath);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::vector<MonEvent> Events() {
  ktr::eventlog::Filter f;
  f.source = u"KTR Print Monitor";
  std::vector<MonEvent> out;
  for (const auto& r : ktr::eventlog::ReadRecords(f)) out.push_back({r.EventID, r.EventType, r.Strings, r.Data});
  return out;
}
std::vector<MonEvent> EventsWithCode(WORD code) {
  std::vector<MonEvent> out;
  for (auto& e : Events())
    if ((e.id & 0xFFFF) == code) out.push_back(e);
  return out;
}

}  // namespace ktr::grtest
