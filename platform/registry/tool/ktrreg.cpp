// ktrreg: reads, writes, deletes and exports registry keys and values.
//
//   ktrreg query  <key> [/v name | /ve | name]
//   ktrreg add    <key> [/v name | /ve] [/t type] [/d data] [/f]
//   ktrreg delete <key> [/v name | /ve | /va] [/f]
//   ktrreg export <key>
//
// A key is written with its root first: HKLM, HKCU, HKU, HKCR or the long
// names (HKEY_LOCAL_MACHINE ...), then the subkey path with "\" separators.
// Text arguments and output are UTF-8. REG_DWORD and REG_QWORD data are
// decimal or 0x-hexadecimal; REG_MULTI_SZ strings are separated by "\0";
// REG_BINARY data are hexadecimal digits (pairs may be separated by blanks or
// commas).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/byte_order.h"
#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/error_text.h"
#include "platform/base/usage.h"
#include "platform/registry/registry.h"

namespace {

// Turns a command line into registry calls and prints the results as UTF-8 text. main checks the
// command word, ParseKey splits the key into a root and a subkey path, ParseOptions reads the
// rest, and one function per command does the work. Errors found on the way are thrown as Failure
// and become one line on standard error with exit code 1. Text becomes stored bytes in EncodeData;
// DataText and ExportText do the reverse for query and export.
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

// Either name is accepted on input, but KeyPath::display prints the long one.
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKU", "HKEY_USERS", HKEY_USERS},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

struct TypeName {
  const char* name;
  DWORD type;
};

// Searched in both directions: by name for /t and by number for output.
const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD},   {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD},
};

// The casts matter because toupper is undefined for negative values, which UTF-8 bytes are where
// char is signed.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A type outside the table is still printable: 8 gives REG_TYPE_8. ParseType does not take that
// form back.
std::string TypeText(DWORD type) {
  for (auto& t : kTypes)
    if (t.type == type) return t.name;
  return "REG_TYPE_" + std::to_string(type);
}

std::optional<DWORD> ParseType(std::string_view text) {
  for (auto& t : kTypes)
    if (EqualNoCase(t.name, text)) return t.type;
  return std::nullopt;
}

// An error to be reported to the user. The code is the registry status when Check throws it, and 0
// when the tool itself refuses the input.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

std::string ErrorText(LSTATUS rc) {
  switch (static_cast<DWORD>(rc)) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_KEY_DELETED: return "key deleted";
    case ERROR_BUSY: return "registry busy";
    default: return "failed";
  }
}

// Puts the subject first, then a short reason, then the system's number and text, for example
// "HKEY_LOCAL_MACHINE\SOFTWARE\Absent: not found, error 2 (The system cannot find the file
// specified.)".
void Check(LSTATUS rc, const std::string& what) {
  if (rc != ERROR_SUCCESS)
    throw Failure(what + ": " + ErrorText(rc) + ", error " + ktr::DescribeError(static_cast<DWORD>(rc)), rc);
}

// An open key that closes itself.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // Clearing the source leaves one owner, so the handle is closed once.
  Key(Key&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }
  // For registry calls that store a new handle. It does not close a handle already held, so use it
  // on an empty Key.
  HKEY* out() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

// root points into kRoots and is null until ParseKey sets it; display needs it set.
struct KeyPath {
  const Root* root = nullptr;
  std::u16string sub;  // without outer separators

  std::string display() const {
    std::string s = root->longName;
    if (!sub.empty()) s += "\\" + ktr::WideToUtf8(sub);
    return s;
  }
};

KeyPath ParseKey(std::string_view text) {
  std::size_t sep = text.find('\\');
  // Without a backslash sep is npos, and substr then takes the whole text as the root.
  std::string_view head = text.substr(0, sep);
  KeyPath p;
  for (auto& r : kRoots)
    if (EqualNoCase(head, r.shortName) || EqualNoCase(head, r.longName)) p.root = &r;
  if (!p.root) throw Failure("unknown root key \"" + std::string(head) + "\" (use HKLM, HKCU, HKU or HKCR)");
  if (sep != std::string_view::npos) {
    // Outer separators are stripped here so that display and ExportKey can join paths with a
    // single backslash. Separators inside the path stay as typed.
    std::u16string sub = ktr::Utf8ToWide(text.substr(sep + 1));
    while (!sub.empty() && sub.back() == u'\\') sub.pop_back();
    while (!sub.empty() && sub.front() == u'\\') sub.erase(sub.begin());
    p.sub = sub;
  }
  return p;
}

Key OpenKey(const KeyPath& p, REGSAM sam) {
  Key k;
  Check(RegOpenKeyExW(p.root->key, p.sub.c_str(), 0, sam, k.out()), p.display());
  return k;
}

using ktr::bytes::FromUtf16Le;
using ktr::bytes::ToUtf16Le;

// The separator goes between pairs only: 4E 58 with "," gives 4e,58, and empty data give an empty
// string.
std::string Hex(const std::vector<BYTE>& data, const char* sep) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) s += sep;
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    s += buf;
  }
  return s;
}

// Strings of a REG_MULTI_SZ block, up to its closing empty string.
std::vector<std::u16string> MultiStrings(const std::vector<BYTE>& data) {
  // For a, NUL, b, NUL, NUL the loop takes a at 0 and b at 2, then finds a NUL at 4 right where it
  // starts and stops.
  std::u16string all = FromUtf16Le(data);
  std::vector<std::u16string> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(u'\0', pos);
    // A last string without its terminator is still returned.
    if (end == std::u16string::npos) end = all.size();
    if (end == pos) break;
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Removes every trailing NUL and keeps those inside the text. Data stored without a terminator
// pass through unchanged.
std::u16string TrimNul(std::u16string s) {
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

// The value as the query command shows it.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  // A number whose size does not fit its type leaves the switch and is shown as plain hex digits,
  // so odd data are displayed rather than refused.
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return ktr::WideToUtf8(TrimNul(FromUtf16Le(data)));
    case REG_MULTI_SZ: {
      std::string s;
      for (auto& part : MultiStrings(data)) {
        // This is a backslash and the digit 0, the same separator that EncodeData splits on.
        if (!s.empty()) s += "\\0";
        s += ktr::WideToUtf8(part);
      }
      return s;
    }
    case REG_DWORD:
      // The size check must come first, because GetLe32 needs four bytes to read.
      if (data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(ktr::bytes::GetLe32(data.data())));
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(ktr::bytes::GetLe64(data.data())));
        return buf;
      }
      break;
    default: break;
  }
  return Hex(data, "");
}

// Escapes quotes and backslashes only, so C:\KTR becomes "C:\\KTR" with its quotes. Other
// characters are copied as they are.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The value as the export command writes it.
std::string ExportText(DWORD type, const std::vector<BYTE>& data) {
  // Every type except REG_SZ carries a prefix naming its form. Data of an unlisted type, or a
  // number of the wrong size, end up as hex(type): with the type in decimal, so a three-byte
  // REG_DWORD starts with hex(4):.
  switch (type) {
    case REG_SZ: return Quote(ktr::WideToUtf8(TrimNul(FromUtf16Le(data))));
    case REG_EXPAND_SZ: return "expand:" + Quote(ktr::WideToUtf8(TrimNul(FromUtf16Le(data))));
    case REG_MULTI_SZ: {
      std::string s = "multi:";
      // A flag is needed because s already holds the prefix and so cannot show whether a string
      // came before.
      bool first = true;
      for (auto& part : MultiStrings(data)) {
        if (!first) s += ",";
        s += Quote(ktr::WideToUtf8(part));
        first = false;
      }
      return s;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(ktr::bytes::GetLe32(data.data())));
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(ktr::bytes::GetLe64(data.data())));
        return buf;
      }
      break;
    case REG_BINARY: return "hex:" + Hex(data, ",");
    default: break;
  }
  return "hex(" + std::to_string(type) + "):" + Hex(data, ",");
}

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Collects all values before returning, so callers may change the key while they go through the
// result.
std::vector<Value> Values(HKEY key) {
  DWORD count = 0, maxName = 0, maxData = 0;
  Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                         nullptr, nullptr),
        "query key");
  std::vector<Value> out;
  for (DWORD i = 0;; ++i) {
    // Another process may change the key meanwhile: grow the buffers and retry.
    std::u16string name(maxName + 1, u'\0');
    std::vector<BYTE> data(maxData);
    // On input cch counts room for the terminator; on return it is the name's length without it,
    // which is why the name is cut to cch below.
    DWORD cch = static_cast<DWORD>(name.size()), cb = static_cast<DWORD>(data.size()), type = 0;
    LSTATUS rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
      maxName = std::max<DWORD>(maxName * 2, kMaxValueNameLength);
      maxData = std::max(maxData * 2, cb);
      // Undoes the loop's increment so that the same index is read again with larger buffers. At
      // index 0 the unsigned value wraps and the increment brings it back to 0.
      --i;
      continue;
    }
    Check(rc, "enumerate values");
    name.resize(cch);
    data.resize(cb);
    out.push_back({name, type, data});
  }
  return out;
}

std::vector<std::u16string> SubKeys(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    // Sized for the longest key name plus its terminator, so this loop needs no retry as Values
    // does.
    char16_t name[kMaxKeyNameLength + 1];
    DWORD cch = kMaxKeyNameLength + 1;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    Check(rc, "enumerate keys");
    out.emplace_back(name, cch);
  }
  return out;
}

std::string NameText(const std::u16string& name) {
  return name.empty() ? "(Default)" : ktr::WideToUtf8(name);
}

void PrintValue(std::ostream& out, const Value& v) {
  out << "    " << NameText(v.name) << "    " << TypeText(v.type) << "    " << DataText(v.type, v.data) << "\n";
}

// Options after the key: "/v name", "/ve", "/va", "/t type", "/d data", "/f".
struct Options {
  // Unset means no value was named; an empty string means the default value, as /ve gives. The
  // commands depend on that difference.
  std::optional<std::u16string> valueName;
  bool allValues = false;
  std::optional<std::string> type;
  std::optional<std::string> data;
};

// Options are read from argv[first] on, and a repeated option replaces the earlier one. With
// positionalValue, which only query sets, one bare argument serves as the value name.
Options ParseOptions(int argc, char** argv, int first, bool positionalValue) {
  Options o;
  for (int i = first; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the argument it returns, so the loop does not read it as an option. Whatever
    // follows is taken, even if it starts with a slash: /d /f stores the text /f.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw Failure(std::string(a) + " needs an argument");
      return argv[++i];
    };
    if (EqualNoCase(a, "/v") || EqualNoCase(a, "-v")) o.valueName = ktr::Utf8ToWide(next());
    else if (EqualNoCase(a, "/ve") || EqualNoCase(a, "-ve")) o.valueName = u"";
    else if (EqualNoCase(a, "/va") || EqualNoCase(a, "-va")) o.allValues = true;
    else if (EqualNoCase(a, "/t") || EqualNoCase(a, "-t")) o.type = next();
    else if (EqualNoCase(a, "/d") || EqualNoCase(a, "-d")) o.data = next();
    else if (EqualNoCase(a, "/f") || EqualNoCase(a, "-f")) continue;
    else if (positionalValue && !o.valueName) o.valueName = ktr::Utf8ToWide(a);
    else throw Failure("unexpected argument \"" + std::string(a) + "\"");
  }
  return o;
}

std::uint64_t ParseNumber(const std::string& text, std::uint64_t max) {
  if (text.empty()) throw Failure("a number is needed");
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    // Base 0 lets the prefix choose the base, so 12 and 0xC give the same value. Text without
    // digits and values beyond 64 bits both throw.
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    throw Failure("not a number: \"" + text + "\"");
  }
  // stoull stops at the first foreign character, so 12abc yields 12 with only two characters used.
  // It also accepts a minus sign and wraps the result, hence the check for a leading one.
  if (used != text.size() || text[0] == '-' || v > max) throw Failure("not a number in range: \"" + text + "\"");
  return v;
}

// Builds the exact bytes to store: text as UTF-16LE with its terminator, numbers in little-endian
// order. It throws on bad input and touches no registry key.
std::vector<BYTE> EncodeData(DWORD type, const std::string& text) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string w = ktr::Utf8ToWide(text);
      // The terminator is part of the stored data, so empty text still gives two bytes.
      w.push_back(u'\0');
      return ToUtf16Le(w);
    }
    case REG_MULTI_SZ: {
      std::u16string all;
      std::size_t pos = 0;
      // With one\0two the first pass ends at 3 and moves to 5, and the second ends at 8 and moves
      // to 10, past the length of 8. Empty text skips the loop and leaves just the closing NUL.
      while (pos <= text.size() && !text.empty()) {
        std::size_t end = text.find("\\0", pos);
        if (end == std::string::npos) end = text.size();
        std::u16string part = ktr::Utf8ToWide(text.substr(pos, end - pos));
        // An empty string inside the block would end the list early for readers, so empty parts
        // are dropped.
        if (!part.empty()) {
          all += part;
          all.push_back(u'\0');
        }
        pos = end + 2;
      }
      all.push_back(u'\0');
      return ToUtf16Le(all);
    }
    case REG_DWORD: {
      auto v = static_cast<DWORD>(ParseNumber(text.empty() ? "0" : text, 0xFFFFFFFFu));
      std::vector<BYTE> b(4);
      ktr::bytes::PutLe32(b.data(), v);
      return b;
    }
    case REG_QWORD: {
      std::uint64_t v = ParseNumber(text.empty() ? "0" : text, ~0ull);
      std::vector<BYTE> b(8);
      ktr::bytes::PutLe64(b.data(), v);
      return b;
    }
    // Takes REG_BINARY, REG_NONE and REG_DWORD_BIG_ENDIAN, whose bytes are given in the order they
    // are stored.
    default: {
      std::string digits;
      for (char c : text)
        if (c != ' ' && c != ',') digits += c;
      if (digits.size() % 2) throw Failure("binary data need an even number of hexadecimal digits");
      std::vector<BYTE> b;
      for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Both digits are tested before stoul, which would otherwise accept a pair like +1 or read
        // just the 4 of 4g.
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
          throw Failure("not hexadecimal: \"" + text + "\"");
        b.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
      }
      return b;
    }
  }
}

int Query(const KeyPath& path, const Options& o) {
  Key key = OpenKey(path, KEY_READ);
  if (o.valueName) {
    const std::u16string& name = *o.valueName;
    const std::string what = path.display() + " value " + NameText(name);
    std::vector<BYTE> data;
    DWORD type = 0;
    // The first pass has no buffer and learns only the size: for eight bytes cb becomes 8, the
    // buffer grows and the next pass reads the data. An empty value is finished after one pass.
    for (;;) {
      // Another process may change the value between the two calls: retry.
      DWORD cb = static_cast<DWORD>(data.size());
      LSTATUS rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &cb);
      if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA) || (rc == ERROR_SUCCESS && data.empty() && cb > 0)) {
        data.resize(cb);
        continue;
      }
      Check(rc, what);
      // The value may have shrunk since its size was asked for, so the buffer is cut to what was
      // read.
      data.resize(cb);
      break;
    }
    std::cout << path.display() << "\n";
    PrintValue(std::cout, {name, type, data});
    return 0;
  }
  std::cout << path.display() << "\n";
  for (auto& v : Values(key.get())) PrintValue(std::cout, v);
  std::cout << "\n";
  for (auto& sub : SubKeys(key.get())) std::cout << path.display() << "\\" << ktr::WideToUtf8(sub) << "\n";
  return 0;
}

int Add(const KeyPath& path, const Options& o) {
  // A root alone is accepted only when a value in it is named with /v or /ve.
  if (path.sub.empty() && !o.valueName) throw Failure("a subkey is needed");
  // Data without a name go to the default value. With neither, only the key is created, though a
  // given /t is still checked.
  const bool withValue = o.valueName || o.data;
  DWORD type = REG_SZ;
  if (o.type) {
    auto t = ParseType(*o.type);
    if (!t) throw Failure("unknown type \"" + *o.type + "\"");
    type = *t;
  }
  // The data are checked before anything is written.
  std::vector<BYTE> data = withValue ? EncodeData(type, o.data.value_or("")) : std::vector<BYTE>();
  Key key;
  DWORD disposition = 0;
  // Opens the key if it exists and creates it otherwise, so add also serves to overwrite a value.
  Check(RegCreateKeyExW(path.root->key, path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.out(), &disposition),
        path.display());
  if (withValue) {
    std::u16string name = o.valueName.value_or(u"");
    Check(RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
          path.display() + " value " + NameText(name));
  }
  return 0;
}

// With /v, /ve or /va only values are removed and the key stays; /va wins over a named value.
// Without them the key goes with everything below it.
int Delete(const KeyPath& path, const Options& o) {
  if (o.valueName || o.allValues) {
    Key key = OpenKey(path, KEY_ALL_ACCESS);
    if (o.allValues) {
      // Values returns a complete list first, so deleting does not shift the indexes of an
      // enumeration still running.
      for (auto& v : Values(key.get())) Check(RegDeleteValueW(key.get(), v.name.c_str()), "delete value");
    } else {
      Check(RegDeleteValueW(key.get(), o.valueName->c_str()), path.display() + " value " + NameText(*o.valueName));
    }
    return 0;
  }
  // An empty path would aim the tree deletion at the root's whole contents. The check comes after
  // the value branch, so values directly in a root can still be deleted.
  if (path.sub.empty()) throw Failure("a root key cannot be deleted");
  Check(RegDeleteTreeW(path.root->key, path.sub.c_str()), path.display());
  return 0;
}

// Writes the key's own block, then each subkey's block depth first. The path serves only for the
// printed names; reading goes through the open handle.
void ExportKey(const KeyPath& path, HKEY key) {
  std::cout << "[" << path.display() << "]\n";
  for (auto& v : Values(key))
    std::cout << (v.name.empty() ? std::string("@") : Quote(ktr::WideToUtf8(v.name))) << "="
              << ExportText(v.type, v.data) << "\n";
  std::cout << "\n";
  for (auto& sub : SubKeys(key)) {
    KeyPath child{path.root, path.sub.empty() ? sub : path.sub + u"\\" + sub};
    // Each level keeps its handle open until its subtree is written, because children are opened
    // relative to it.
    Key k;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, k.out()) != ERROR_SUCCESS) continue;  // deleted meanwhile
    ExportKey(child, k.get());
  }
}

int Export(const KeyPath& path) {
  // If the starting key cannot be opened, the command fails before printing anything, whereas a
  // subkey that cannot be opened is skipped.
  Key key = OpenKey(path, KEY_READ);
  ExportKey(path, key.get());
  return 0;
}

constexpr ktr::Usage kUsage("ktrreg",
                            "usage: ktrreg query  <key> [/v name | /ve | name]\n"
                            "       ktrreg add    <key> [/v name | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_DWORD|"
                            "REG_QWORD|REG_BINARY|REG_NONE] [/d data] [/f]\n"
                            "       ktrreg delete <key> [/v name | /ve | /va] [/f]\n"
                            "       ktrreg export <key>\n"
                            "key: HKLM|HKCU|HKU|HKCR[\\subkey...]\n"
                            "The registry of the system root ($KTR_ROOT), as reg.exe reads and writes it.\n");

}  // namespace

int main(int argc, char** argv) {
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  if (argc < 2) return kUsage.Bad("a command is missing");
  std::string_view cmd = argv[1];
  // The command word is checked before the key is asked for, so an unknown command is reported as
  // such even when nothing follows it.
  if (!EqualNoCase(cmd, "query") && !EqualNoCase(cmd, "add") && !EqualNoCase(cmd, "delete") &&
      !EqualNoCase(cmd, "export"))
    return kUsage.Bad("unknown command", cmd);
  if (argc < 3) return kUsage.Bad("a key is missing after", cmd);
  try {
    KeyPath path = ParseKey(argv[2]);
    if (EqualNoCase(cmd, "query")) return Query(path, ParseOptions(argc, argv, 3, true));
    if (EqualNoCase(cmd, "add")) return Add(path, ParseOptions(argc, argv, 3, false));
    if (EqualNoCase(cmd, "delete")) return Delete(path, ParseOptions(argc, argv, 3, false));
    if (EqualNoCase(cmd, "export")) {
      // Export does not go through ParseOptions, so extra arguments are refused here.
      if (argc != 3) throw Failure("export takes only a key");
      return Export(path);
    }
    return kUsage.Bad("unknown command", cmd);
  } catch (const Failure& f) {
    std::cerr << "ktrreg: " << f.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ktrreg: " << e.what() << "\n";
    return 1;
  }
}
