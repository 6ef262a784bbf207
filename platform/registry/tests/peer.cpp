// The second process of the registry tests.
//   peer write-all <subkey>            writes the value table under HKLM\<subkey>
//   peer check-all <subkey>            reads it back; exit 0 when every value matches
//   peer write-many <subkey> <prefix> <count>
//                                      sets <count> values and subkeys named <prefix><n>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/codepage.h"
#include "platform/registry/registry.h"
#include "platform/registry/tests/value_table.h"

namespace {

// Sets the values in table order, which the parent test relies on when it compares its enumeration
// entry by entry. Stops at the first failure.
int WriteAll(HKEY key) {
  for (auto& v : ktr::testing::ValueTable()) {
    if (RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())) != 0) {
      std::fprintf(stderr, "set %s failed\n", ktr::WideToUtf8(v.name).c_str());
      return 1;
    }
  }
  return 0;
}

int CheckAll(HKEY key) {
  int bad = 0;
  for (auto& v : ktr::testing::ValueTable()) {
    // The 16 spare bytes let a stored value that is slightly too long be read whole and reported
    // as a difference, and keep the buffer non-empty for an empty value.
    std::vector<BYTE> data(v.data.size() + 16);
    DWORD type = 0, cb = static_cast<DWORD>(data.size());
    LSTATUS rc = RegQueryValueExW(key, v.name.c_str(), nullptr, &type, data.data(), &cb);
    data.resize(cb);
    if (rc != 0 || type != v.type || data != v.data) {
      std::fprintf(stderr, "value %s differs (rc %d, type %u, %u bytes)\n", ktr::WideToUtf8(v.name).c_str(),
                   static_cast<int>(rc), type, cb);
      // Counts and goes on, so that one run reports every value that differs.
      ++bad;
    }
  }
  return bad ? 1 : 0;
}

// Value and subkey share a name: prefix "first" and count 3 give first0, first1 and first2,
// holding 0, 1 and 2.
int WriteMany(HKEY key, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    std::u16string name = ktr::Utf8ToWide(prefix + std::to_string(i));
    DWORD v = static_cast<DWORD>(i);
    if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) != 0) return 1;
    HKEY sub = nullptr;
    if (RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != 0) return 1;
    RegCloseKey(sub);
  }
  return 0;
}

}  // namespace

// Exits with 2 for bad usage, 3 when the key cannot be made, and otherwise with the command's own
// result.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  std::u16string sub = ktr::Utf8ToWide(argv[2]);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    return 3;
  // Stays 2 for an unknown command or a write-many without exactly its three arguments.
  int rc = 2;
  if (cmd == "write-all") rc = WriteAll(key);
  else if (cmd == "check-all") rc = CheckAll(key);
  else if (cmd == "write-many" && argc == 5) rc = WriteMany(key, argv[3], std::atoi(argv[4]));
  RegCloseKey(key);
  return rc;
}
