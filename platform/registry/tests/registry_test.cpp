/*
 * Exercises the registry calls end to end: round trips, enumeration order, buffer sizes, name
 * matching, deletion, access rights, code page conversion and concurrent use. The helpers make
 * keys and gather whole enumerations, while Key closes each handle at the end of its scope. A peer
 * program acts as the second process, reporting through its exit code and error output. Several
 * tests expect keys to be newly created or to be the only ones under a parent, so they depend on
 * starting without keys left by other tests.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/registry/tests/value_table.h"

using namespace std::string_literals;

namespace {

// An open key that closes itself.
struct Key {
  // Null means that nothing is owned. Tests pass the address of this field as the out parameter of
  // the open and create calls, so it should be null at that point or the earlier handle is lost.
  HKEY h = nullptr;
  Key() = default;
  // Two copies would close the same handle twice.
  Key(const Key&) = delete;
  // The source is set to null so that only the new owner closes the handle; Create relies on this
  // when it returns its key.
  Key(Key&& o) noexcept : h(o.h) { o.h = nullptr; }
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

// Opens the key or makes it, with full access. A failure is recorded with EXPECT, because ASSERT
// cannot be used in a function that returns a value; the test then goes on with whatever handle
// the call left.
Key Create(HKEY root, std::u16string_view path, DWORD* disposition = nullptr) {
  Key k;
  // A string_view need not end in a null, which the call requires, so the path is copied into a
  // string first.
  std::u16string p(path);
  EXPECT_EQ(RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, disposition), 0);
  return k;
}

// Stores the number as little-endian bytes, so 4 becomes 04 00 00 00. The status is returned
// unchecked because some tests expect the write to be refused.
LSTATUS SetDword(HKEY key, const char16_t* name, DWORD v) {
  BYTE b[4];
  ktr::bytes::PutLe32(b, v);
  return RegSetValueExW(key, name, 0, REG_DWORD, b, 4);
}

// The terminator is part of the stored data: "0123456789" becomes 11 units, so 22 bytes.
LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text) {
  auto b = ktr::bytes::ToUtf16Le(std::u16string(text) + u'\0');
  return RegSetValueExW(key, name, 0, REG_SZ, b.data(), static_cast<DWORD>(b.size()));
}

// Asks for index 0, 1, 2 and so on until the call reports the end, so the result keeps the
// registry's own order.
std::vector<std::u16string> SubKeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Set again for each key, because the call takes the buffer's capacity here and overwrites it
    // with the length of the name, without the terminator.
    DWORD cch = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    EXPECT_EQ(rc, 0);
    // Any other error must also end the loop, since only the end-of-items status would otherwise
    // stop it.
    if (rc != 0) break;
    names.emplace_back(name, cch);
  }
  return names;
}

// Collects name, type and data in enumeration order. A value over 8192 bytes would not fit the
// buffer, and would be recorded as a failure and end the list there.
std::vector<ktr::testing::TypedValue> AllValues(HKEY key) {
  std::vector<ktr::testing::TypedValue> values;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Both sizes go in as capacities and come back as lengths, so they start afresh for each
    // value.
    DWORD cch = 256, type = 0, cb = 8192;
    std::vector<BYTE> data(cb);
    LSTATUS rc = RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &cb);
    if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    // Cuts the buffer down to the bytes returned, so that whole vectors can be compared.
    data.resize(cb);
    values.push_back({std::u16string(name, cch), type, data});
  }
  return values;
}

// Set during static initialization, before main runs, so TestProgramDir must work without anything
// that main sets up.
const std::filesystem::path kPeer = ktr::testing::TestProgramDir() / "registry_test_peer";

}  // namespace

TEST(Registry, ValuesOfEveryTypeRoundTripAcrossProcesses) {
  // This process writes, the peer reads.
  {
    // The inner scope closes the handle before the peer starts, so the peer sees what the store
    // keeps and not something tied to an open key.
    Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvern\\FromParent");
    for (auto& v : ktr::testing::ValueTable())
      ASSERT_EQ(RegSetValueExW(k.h, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())), 0);
  }
  // The peer names each differing value on its error output, which is shown if the exit code is
  // not 0.
  auto check = ktr::testing::RunProgram(kPeer, {"check-all", "SOFTWARE\\Halvern\\FromParent"});
  EXPECT_EQ(check.exitCode, 0) << check.err;

  // The peer writes, this process reads, in the order the values were set.
  auto write = ktr::testing::RunProgram(kPeer, {"write-all", "SOFTWARE\\Halvern\\FromPeer"});
  ASSERT_EQ(write.exitCode, 0) << write.err;
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvern\\FromPeer", 0, KEY_READ, &k.h), 0);
  auto expected = ktr::testing::ValueTable();
  auto got = AllValues(k.h);
  // Must stop the test on a mismatch, as the loop below indexes expected by the position in got.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(ktr::WideToUtf8(expected[i].name));
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].type, expected[i].type);
    EXPECT_EQ(got[i].data, expected[i].data);
  }
}

TEST(Registry, SubkeysEnumerateInCaseInsensitiveOrderThenEnd) {
  Key parent = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Order");
  // Each handle closes at once, while the keys stay. The names are given out of order so that
  // creation order cannot pass for sorted order.
  for (auto name : {u"beta", u"Alpha", u"_x", u"gamma", u"ALPHA2", u"a_b", u"AB", u"Zulu", u"zeta"}) Key k = Create(parent.h, name);
  // Upper-cased names in unit order: "_" (0x5F) comes after the letters.
  std::vector<std::u16string> expected{u"AB", u"Alpha", u"ALPHA2", u"a_b", u"beta", u"gamma", u"zeta", u"Zulu", u"_x"};
  // Traced in upper case: AB comes before ALPHA because B is below L, ALPHA before ALPHA2 as its
  // prefix, and A_B after both because 0x5F is above L.
  EXPECT_EQ(SubKeyNames(parent.h), expected);

  char16_t name[16];
  DWORD cch = 16;
  // Nine subkeys take indexes 0 to 8, so 9 is the first past the end. 259 is ERROR_NO_MORE_ITEMS,
  // and an index far beyond gives the same.
  EXPECT_EQ(RegEnumKeyExW(parent.h, 9, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
  EXPECT_EQ(RegEnumKeyExW(parent.h, 1000, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
}

TEST(Registry, ValuesEnumerateInFirstSetOrderThenEnd) {
  Key k = Create(HKEY_CURRENT_USER, u"Software\\Values");
  ASSERT_EQ(SetDword(k.h, u"Zeta", 1), 0);
  ASSERT_EQ(SetDword(k.h, u"alpha", 2), 0);
  ASSERT_EQ(SetDword(k.h, u"Mid", 3), 0);
  ASSERT_EQ(SetString(k.h, u"ZETA", u"again"), 0);  // keeps its place and its first spelling
  // Deleting by another spelling removes the value first set as "alpha".
  ASSERT_EQ(RegDeleteValueW(k.h, u"ALPHA"), 0);
  ASSERT_EQ(SetDword(k.h, u"Alpha", 4), 0);  // set anew after deletion: goes last

  auto values = AllValues(k.h);
  // The order goes from Zeta, alpha, Mid to Zeta, Mid after the deletion, and then Alpha is added
  // at the end.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, u"Zeta");
  EXPECT_EQ(values[0].type, REG_SZ);
  EXPECT_EQ(values[0].data, ktr::bytes::ToUtf16Le(u"again\0"s));
  EXPECT_EQ(values[1].name, u"Mid");
  EXPECT_EQ(values[2].name, u"Alpha");
  EXPECT_EQ(values[2].data, (std::vector<BYTE>{4, 0, 0, 0}));

  char16_t name[16];
  DWORD cch = 16;
  // Three values take indexes 0 to 2. The end is reported even when neither type nor data is asked
  // for.
  EXPECT_EQ(RegEnumValueW(k.h, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), 259);
}

TEST(Registry, MissingKeysAndValuesGiveFileNotFound) {
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Present");
  ASSERT_EQ(SetDword(k.h, u"There", 1), 0);
  // Shared by the open calls below; it must stay null through all of them.
  Key other;
  BYTE buf[8];
  DWORD cb = sizeof buf;
  struct Case {
    const char* what;
    LSTATUS rc;
  } cases[] = {
      {"open missing key", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent", 0, KEY_READ, &other.h)},
      {"open below missing key", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent\\Present", 0, KEY_READ, &other.h)},
      {"same path in another root", RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Present", 0, KEY_READ, &other.h)},
      {"query missing value", RegQueryValueExW(k.h, u"Absent", nullptr, nullptr, buf, &cb)},
      {"query missing default value", RegQueryValueExW(k.h, nullptr, nullptr, nullptr, buf, &cb)},
      {"delete missing value", RegDeleteValueW(k.h, u"Absent")},
      {"delete missing key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent")},
      {"delete missing tree", RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Absent")},
      {"open missing key (ANSI)", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent", 0, KEY_READ, &other.h)},
      {"query missing value (ANSI)", RegQueryValueExA(k.h, "Absent", nullptr, nullptr, buf, &cb)},
  };
  // 2 is ERROR_FILE_NOT_FOUND; keys, values and trees all share it, in the wide and ANSI forms
  // alike.
  for (auto& c : cases) EXPECT_EQ(c.rc, 2) << c.what;
  // A failed open must leave no handle behind, or Key would close something that was never opened.
  EXPECT_EQ(other.h, nullptr);
}

TEST(Registry, SmallBuffersGiveMoreDataWithTheNeededSize) {
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sizes");
  ASSERT_EQ(SetString(k.h, u"Text", u"0123456789"), 0);  // 22 bytes with the terminator
  Key sub = Create(k.h, u"LongSubkeyName");

  BYTE buf[64];
  DWORD type = 0;
  DWORD cb = 8;
  // 234 is ERROR_MORE_DATA. The call still reports the type and the full size, so a caller can
  // allocate 22 bytes and ask again.
  EXPECT_EQ(RegQueryValueExW(k.h, u"Text", nullptr, &type, buf, &cb), 234);
  EXPECT_EQ(cb, 22u);
  EXPECT_EQ(type, REG_SZ);

  cb = 0;
  // Without a data buffer the call is a question about size and succeeds, even though the size
  // passed in is 0.
  EXPECT_EQ(RegQueryValueExW(k.h, u"Text", nullptr, nullptr, nullptr, &cb), 0) << "size query";
  EXPECT_EQ(cb, 22u);

  cb = 22;
  EXPECT_EQ(RegQueryValueExW(k.h, u"Text", nullptr, nullptr, buf, &cb), 0) << "exact size";
  EXPECT_EQ(std::vector<BYTE>(buf, buf + cb), ktr::bytes::ToUtf16Le(u"0123456789\0"s));

  char16_t name[64];
  DWORD cch = 64;
  cb = 4;
  // The name fits here, so the 4-byte data buffer alone causes the error.
  EXPECT_EQ(RegEnumValueW(k.h, 0, name, &cch, nullptr, &type, buf, &cb), 234) << "enumerated data";
  EXPECT_EQ(cb, 22u);

  cch = 4;  // "Text" needs 5 with its terminator
  cb = sizeof buf;
  EXPECT_EQ(RegEnumValueW(k.h, 0, name, &cch, nullptr, &type, buf, &cb), 234) << "enumerated name";
  cch = 5;
  EXPECT_EQ(RegEnumValueW(k.h, 0, name, &cch, nullptr, &type, buf, &cb), 0);
  // The capacity must count the terminator, but the length returned does not: 5 goes in and 4
  // comes back.
  EXPECT_EQ(cch, 4u);

  cch = 14;  // "LongSubkeyName" is 14 characters
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 234);
  cch = 15;
  // The same rule holds for subkeys: 14 characters need a capacity of 15.
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name, cch), u"LongSubkeyName");

  // ANSI: the size is that of the code page 932 text.
  ASSERT_EQ(SetString(k.h, u"Japanese", u"日本語"), 0);  // 6 bytes + terminator in code page 932
  char abuf[4];
  cb = sizeof abuf;
  EXPECT_EQ(RegQueryValueExA(k.h, "Japanese", nullptr, nullptr, reinterpret_cast<BYTE*>(abuf), &cb), 234);
  // Three characters of two bytes each and a terminator make 7. The stored UTF-16 takes 8 bytes,
  // so 7 shows that the size is measured after conversion.
  EXPECT_EQ(cb, 7u);
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
  DWORD disposition = 0;
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvern\\MixedCase", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Key again = Create(HKEY_LOCAL_MACHINE, u"software\\HALVERN\\mixedcase", &disposition);
  // The handle leads to the same key, so the write through it below replaces the value instead of
  // adding a second one.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(SetDword(k.h, u"PortName", 7), 0);
  ASSERT_EQ(SetDword(again.h, u"PORTNAME", 8), 0);

  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVERN", 0, KEY_READ, &parent.h), 0);
  // Shows the spelling used at creation, not the later one. It also needs a store in which nothing
  // else was made under Halvern.
  EXPECT_EQ(SubKeyNames(parent.h), std::vector<std::u16string>{u"MixedCase"});
  auto values = AllValues(k.h);
  ASSERT_EQ(values.size(), 1u);
  // The first spelling of the name stays while the data are those of the last write.
  EXPECT_EQ(values[0].name, u"PortName");
  EXPECT_EQ(values[0].data, (std::vector<BYTE>{8, 0, 0, 0}));

  // Beyond ASCII: letters with case pair up, others stay distinct.
  struct Case {
    // The Greek pair also covers the final sigma: ς and σ both have Σ as their capital, so the
    // names match once upper-cased.
    std::u16string created, opened;
    bool same;
  } cases[] = {
      {u"Ärger", u"äRGER", true},
      {u"ＡＢＣ", u"ａｂｃ", true},  // full-width Latin
      {u"Σίσυφος", u"ΣΊΣΥΦΟΣ", true},
      {u"日本", u"日本", true},
      {u"ア", u"あ", false},  // katakana and hiragana are not case pairs
  };
  for (auto& c : cases) {
    Key created = Create(k.h, c.created);
    Key opened;
    LSTATUS rc = RegOpenKeyExW(k.h, c.opened.c_str(), 0, KEY_READ, &opened.h);
    // A pair that should not match must give 2, not found, as the second name was never created.
    EXPECT_EQ(rc, c.same ? 0 : 2) << ktr::WideToUtf8(c.opened);
  }
}

TEST(Registry, CreateMakesIntermediateKeysAndDeleteKeepsParentsOfSubkeys) {
  DWORD disposition = 0;
  {
    // One call makes all six levels; the disposition speaks of the last one.
    Key deep = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KTR Print Monitor",
                      &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  }
  Key middle;
  // This handle stays open to the end, so the later checks see the changes below Services through
  // a key opened before them.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &middle.h), 0);
  EXPECT_EQ(SubKeyNames(middle.h), std::vector<std::u16string>{u"EventLog"});

  // A key with subkeys is not deleted; its tree is.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog"), 5);
  // The last key has no subkeys, so it can go, and Application above it must remain. The refusal
  // just before, 5, is ERROR_ACCESS_DENIED.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KTR Print Monitor"),
            0);
  Key app;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                          KEY_ALL_ACCESS, &app.h),
            0);
  EXPECT_TRUE(SubKeyNames(app.h).empty());
  ASSERT_EQ(SetDword(app.h, u"Kept", 1), 0);
  // Leaves handles open at two depths, on Application and on C three levels below it, to be tried
  // after the tree is gone.
  Key x = Create(app.h, u"A\\B\\C");
  ASSERT_EQ(SetDword(x.h, u"Deep", 1), 0);

  // Open handles inside the tree do not prevent its deletion.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog"), 0);
  // Services itself stays, now without EventLog.
  EXPECT_TRUE(SubKeyNames(middle.h).empty());
  // Handles to deleted keys say so.
  EXPECT_EQ(SetDword(app.h, u"Kept", 2), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  // The key was removed along with an ancestor and not by name, yet its handle reports the
  // deletion too.
  EXPECT_EQ(SetDword(x.h, u"Deep", 2), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  // Re-created, the key is new and empty.
  Key fresh = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The value "Kept" does not come back when a key is made again at the same path.
  EXPECT_TRUE(AllValues(fresh.h).empty());
}

TEST(Registry, DeleteTreeWithoutSubkeyEmptiesTheKeyAndRootsStay) {
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Emptied");
  ASSERT_EQ(SetDword(k.h, u"V", 1), 0);
  Key a = Create(k.h, u"a\\b");
  // With no subkey named, the call clears values and subkeys of the given key but leaves the key,
  // so its handle stays usable.
  EXPECT_EQ(RegDeleteTreeW(k.h, nullptr), 0);
  EXPECT_TRUE(AllValues(k.h).empty());
  EXPECT_TRUE(SubKeyNames(k.h).empty());
  ASSERT_EQ(SetDword(k.h, u"V", 2), 0) << "the key itself stays";

  // An empty path means the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), 5);
  Key again = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Emptied");
  // The one value is V, written after the clearing, so the refused deletion of the root took
  // nothing with it.
  EXPECT_EQ(AllValues(again.h).size(), 1u);
}

TEST(Registry, AccessAndHandlesAreChecked) {
  Key created = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access");
  ASSERT_EQ(SetDword(created.h, u"V", 1), 0);
  Key ro;
  // The 64-bit view flag is accepted beside the access rights and leads to the same key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access", 0, KEY_READ | KEY_WOW64_64KEY, &ro.h), 0);
  DWORD v = 0, cb = 4;
  EXPECT_EQ(RegQueryValueExW(ro.h, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 0);
  EXPECT_EQ(v, 1u);
  // Rights belong to the handle, not the key: the handle in created wrote this value, while this
  // one was opened for reading only and gets 5.
  EXPECT_EQ(SetDword(ro.h, u"V", 2), 5);
  EXPECT_EQ(RegDeleteValueW(ro.h, u"V"), 5);
  Key sub;
  EXPECT_EQ(RegCreateKeyExW(ro.h, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub.h, nullptr), 5);

  Key wo;
  // The opposite case: a handle that may set values but not query them.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access", 0, KEY_SET_VALUE, &wo.h), 0);
  cb = 4;
  EXPECT_EQ(RegQueryValueExW(wo.h, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 5);

  // A plain handle, because the test closes it by hand and Key would close it once more.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Access", 0, KEY_READ, &closed), 0);
  EXPECT_EQ(RegCloseKey(closed), 0);
  // 6 is ERROR_INVALID_HANDLE. No key is opened between the first close and the query below, so
  // the stale handle cannot have come to stand for another key.
  EXPECT_EQ(RegCloseKey(closed), 6);
  cb = 4;
  EXPECT_EQ(RegQueryValueExW(closed, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 6);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0) << "closing a root is harmless";
}

TEST(Registry, AnsiFormsConvertCodePage932) {
  const std::string jp = ktr::WideToAnsi(u"印刷モニタ");
  // Five characters at two bytes each in code page 932.
  ASSERT_EQ(jp.size(), 10u);
  Key k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + jp).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k.h, nullptr),
            0);
  // The terminator is added as a character of the string, so that size() counts it: 11 bytes.
  std::string text = jp + '\0';
  ASSERT_EQ(RegSetValueExA(k.h, jp.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                           static_cast<DWORD>(text.size())),
            0);
  // The s suffix keeps the embedded nulls that a plain literal would lose. The list is "a", a
  // null, the 10 bytes, a null and the closing null, 14 bytes in all.
  std::string multi = "a\0"s + jp + "\0\0"s;
  ASSERT_EQ(RegSetValueExA(k.h, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           static_cast<DWORD>(multi.size())),
            0);
  // 0x81 0x40 is one valid character in code page 932, so a conversion made by mistake would
  // change the bytes and be noticed.
  BYTE bin[] = {0x81, 0x40, 0x00};  // binary data are not converted
  ASSERT_EQ(RegSetValueExA(k.h, "Bin", 0, REG_BINARY, bin, sizeof bin), 0);

  // Stored as UTF-16, as the wide forms see it.
  Key w;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\印刷モニタ", 0, KEY_READ, &w.h), 0);
  // Values come in the order they were set: the Japanese name, Multi, then Bin.
  auto values = AllValues(w.h);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, u"印刷モニタ");
  EXPECT_EQ(values[0].data, ktr::bytes::ToUtf16Le(u"印刷モニタ\0"s));
  EXPECT_EQ(values[1].data, ktr::bytes::ToUtf16Le(u"a\0印刷モニタ\0\0"s));
  EXPECT_EQ(values[2].data, std::vector<BYTE>(bin, bin + sizeof bin));

  // And back through the ANSI forms.
  char buf[64];
  DWORD cb = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k.h, jp.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), 0);
  // Compares with the bytes first passed in, terminator included, so the trip through UTF-16 must
  // lose nothing.
  EXPECT_EQ(std::string(buf, cb), text);
  char name[32];
  DWORD cch = sizeof name;
  cb = sizeof buf;
  // Index 1 is Multi, the second value set; its inner and closing nulls must survive the way back.
  ASSERT_EQ(RegEnumValueA(k.h, 1, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), 0);
  EXPECT_EQ(std::string(name, cch), "Multi");
  EXPECT_EQ(std::string(buf, cb), multi);
  cch = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(HKEY_LOCAL_MACHINE, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(name, cch), "SOFTWARE");
  DWORD maxName = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, nullptr,
                             nullptr, nullptr),
            0);
  // Counted in characters, the Japanese name and "Multi" are both 5 long; only the converted size
  // gives 10.
  EXPECT_EQ(maxName, 10u) << "bytes of the longest name in code page 932";
}

TEST(Registry, QueryInfoKeyCountsAndMeasures) {
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info");
  Key a = Create(k.h, u"Short");
  Key b = Create(k.h, u"A longer subkey");
  ASSERT_EQ(SetString(k.h, u"Name", u"0123456789"), 0);
  ASSERT_EQ(SetDword(k.h, u"The longest value name", 1), 0);
  // Starting at 99 shows that the zeros expected below were really written by the call.
  DWORD subKeys = 99, maxSub = 99, values = 99, maxName = 99, maxData = 99, cchClass = 99, maxClass = 99;
  ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, &cchClass, nullptr, &subKeys, &maxSub, &maxClass, &values, &maxName,
                             &maxData, nullptr, nullptr),
            0);
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(maxSub, 15u);
  EXPECT_EQ(values, 2u);
  // Name lengths leave out the terminator, while the data size includes it: the 22 for maxData is
  // 11 units of two bytes from "0123456789".
  EXPECT_EQ(maxName, 22u);
  EXPECT_EQ(maxData, 22u);
  EXPECT_EQ(cchClass, 0u);
  EXPECT_EQ(maxClass, 0u);

  // Opens the subkey made above, which has neither values nor subkeys.
  Key empty = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Info\\Short");
  ASSERT_EQ(RegQueryInfoKeyW(empty.h, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName,
                             &maxData, nullptr, nullptr),
            0);
  // The five results are unsigned, so a sum of 0 stands for each of them being 0.
  EXPECT_EQ(subKeys + maxSub + values + maxName + maxData, 0u);
}

TEST(Registry, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kEach = 150;
  // Both peers run while the loop below writes, so even the creation of the shared key may happen
  // in any of the three processes first.
  ktr::testing::Child first(kPeer, {"write-many", "SOFTWARE\\Busy", "first", std::to_string(kEach)});
  ktr::testing::Child second(kPeer, {"write-many", "SOFTWARE\\Busy", "second", std::to_string(kEach)});
  // This process writes into the same key meanwhile.
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy");
  for (int i = 0; i < kEach; ++i) ASSERT_EQ(SetDword(k.h, ktr::Utf8ToWide("third" + std::to_string(i)).c_str(), i), 0);
  auto r1 = first.Wait();
  auto r2 = second.Wait();
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  ASSERT_EQ(r2.exitCode, 0) << r2.err;

  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  // Only the two peers make subkeys, so 300; all three processes set values, so 450.
  EXPECT_EQ(subKeys, 2u * kEach);
  EXPECT_EQ(values, 3u * kEach);
  for (const char* prefix : {"first", "second", "third"}) {
    for (int i = 0; i < kEach; ++i) {
      // 0xFFFF is above every expected number, 0 to 149, so a value left unwritten by the query
      // cannot pass.
      DWORD v = 0xFFFF, cb = 4;
      auto name = ktr::Utf8ToWide(prefix + std::to_string(i));
      ASSERT_EQ(RegQueryValueExW(k.h, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb), 0) << prefix << i;
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

TEST(Registry, ThreadsOfOneProcessShareTheStore) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  // One slot for each thread, so no two threads write the same element and no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([t, &failures] {
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                          nullptr) != 0) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        auto name = ktr::Utf8ToWide("t" + std::to_string(t) + "-" + std::to_string(i));
        if (SetDword(k, name.c_str(), static_cast<DWORD>(i)) != 0) ++failures[t];
      }
      RegCloseKey(k);
    });
  }
  // The failure counts and the stored values may be read only after every thread has ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  Key k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Threads", 0, KEY_READ, &k.h), 0);
  // Names such as t0-0 and t3-49 differ between threads, so 4 times 50 writes must leave 200
  // values.
  EXPECT_EQ(AllValues(k.h).size(), static_cast<std::size_t>(kThreads * kEach));
}

// The store and SQLite's files beside it are the system account's alone, as
// made and as narrowed when an older store gave others more.
TEST(Registry, TheStoresFilesAreItsOwnersAlone) {
  // Keeps the read, write and execute bits only, so that special mode bits do not disturb the
  // comparison.
  auto mode = [](const std::string& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  constexpr auto kOwner = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const std::string db = ktr::RegistryDatabasePath().string();
  Key k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Private");
  // SQLite keeps -wal and -shm only while the database is in use, so the files are checked while
  // this thread still has its connection.
  ASSERT_EQ(SetDword(k.h, u"Value", 1), 0);
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(mode(file), kOwner) << file;
  }
  // A store made open to others before: a new connection (each thread has
  // its own) narrows it.
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
    // Gives each file mode 0644, readable by group and others.
    std::filesystem::permissions(file,
                                 kOwner | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
  std::thread([] {
    Key again;
    // Opening a key for reading is enough to make the thread's connection; nothing needs to be
    // written.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Private", 0, KEY_READ, &again.h), 0);
  }).join();
  for (const std::string& file : {db, db + "-wal", db + "-shm"}) EXPECT_EQ(mode(file), kOwner) << file;
}
