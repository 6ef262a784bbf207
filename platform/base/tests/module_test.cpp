/*
 * Checks the Win32 module calls (load, look up, free) over shared libraries placed in the mapped
 * C:\Windows\System32, and the few system calls offered through a built-in kernel32. The fixture
 * prepares one good library and several that fail in different ways; the tests then compare
 * handles, addresses and last errors. Handles are counted references, so the tests pair loads with
 * frees, and a lookup by GetModuleHandle adds none. The remaining tests cover per-thread execution
 * state, the system folder calls and the description of the machine.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/root.h"
#include "platform/base/system.h"

namespace fs = std::filesystem;

namespace {

using AnswerFn = int (*)(int);

class ModuleTest : public ::testing::Test {
 protected:
  // Libraries lie on disk with the ending .so, while the tests ask for .dll, so a load has to
  // translate the ending as well as the folder. Existing copies are skipped, which lets the setup
  // run again over the same root.
  void SetUp() override {
    system32_ = ktr::DrivesDir() / "c" / "Windows" / "System32";
    fs::create_directories(system32_);
    fs::copy_file(KTR_TESTMODULE_plain_FILE, system32_ / "TESTMOD.so", fs::copy_options::skip_existing);
    fs::copy_file(KTR_TESTMODULE_UNRESOLVED_FILE, system32_ / "unresolved.so", fs::copy_options::skip_existing);
    fs::copy_file(KTR_TESTMODULE_NEEDS_FILE, system32_ / "needs.so", fs::copy_options::skip_existing);
    // A file that exists but cannot be loaded must give ERROR_BAD_EXE_FORMAT, whereas the folder
    // made next has a library's name and must count as not found.
    std::ofstream(system32_ / "Broken.so") << "this is no library\n";
    fs::create_directories(system32_ / "folder.so");
  }
  fs::path system32_;
};

// Failures are told apart by cause: no such file, a file that is no library, a symbol that cannot
// be resolved, or a missing dependency, which is reported like a missing library although the file
// itself is there.
TEST_F(ModuleTest, LoadLibraryFindsOrExplainsEachName) {
  struct Case {
    const char16_t* name;
    DWORD error;  // 0: loads
  };
  const Case cases[] = {
      {u"C:\\Windows\\System32\\TESTMOD.DLL", 0},
      {u"c:\\windows\\system32\\testmod.dll", 0},  // found without regard to case
      {u"C:/Windows/System32/TestMod", 0},          // ".dll" is implied
      {u"testmod.dll", 0},                          // a bare name: the system folder is searched
      {u"C:\\Windows\\System32\\absent.dll", ERROR_MOD_NOT_FOUND},
      {u"absent", ERROR_MOD_NOT_FOUND},
      {u"C:\\Nowhere\\testmod.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\Windows\\System32\\folder.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\Windows\\System32\\BROKEN.DLL", ERROR_BAD_EXE_FORMAT},
      {u"C:\\Windows\\System32\\unresolved.dll", ERROR_PROC_NOT_FOUND},
      {u"C:\\Windows\\System32\\needs.dll", ERROR_MOD_NOT_FOUND},  // its own dependency is missing
  };
  HMODULE first = nullptr;
  std::vector<HMODULE> loaded;  // freed at the end, so that all spellings meet one loaded library
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // Cleared so that an error left by the row before cannot pass for this one's.
    SetLastError(0);
    HMODULE h = LoadLibraryW(c.name);
    if (c.error) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(h, nullptr) << GetLastError();
    if (!first) first = h;
    EXPECT_EQ(h, first);  // every spelling reaches the one loaded library
    // Calling the function shows that the address is usable code and not merely non-null. The pair
    // 20 and 41 is fixed by the test library.
    auto answer = reinterpret_cast<AnswerFn>(GetProcAddress(h, "KtrTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "KtrTestModuleMissing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // Takes no reference, so this handle is not added to the list to free.
    EXPECT_EQ(GetModuleHandleW(c.name), h);
    loaded.push_back(h);
  }
  // Four rows expect a load. The list holds the same handle four times, one entry per reference,
  // and each is freed once.
  EXPECT_EQ(loaded.size(), 4u);
  for (HMODULE h : loaded) EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, ALibraryWithAFolderComesOnlyFromAnAbsoluteWindowsPath) {
  // The library is there, and the current folder is where each of these
  // names would find it; none of them decides where code comes from.
  const fs::path previous = fs::current_path();
  // The current folder belongs to the whole process. Set here, it would make the relative names
  // succeed if they were resolved against it, so a refusal is due to the form of the name.
  fs::current_path(system32_);
  std::string climb;
  // Adds one "..\" for each folder up to the root. For /r/s this gives "..\..\", and with the
  // POSIX path less its leading slash the name leads from the current folder to the real library.
  for (fs::path p = system32_; p != p.root_path(); p = p.parent_path()) climb += "..\\";
  const std::string posix = (system32_ / "TESTMOD.so").string();
  const std::string fromTop = climb + posix.substr(1);
  // The last name is absolute and leads to the library, but is refused for the ".." inside it.
  for (const std::string& name : {std::string(".\\TESTMOD.DLL"), std::string("..\\System32\\TESTMOD.DLL"),
                                  std::string("\\Windows\\System32\\TESTMOD.DLL"), std::string("C:TESTMOD.DLL"),
                                  std::string("\\\\server\\share\\TESTMOD.DLL"), posix, fromTop,
                                  std::string("C:\\Windows\\..\\Windows\\System32\\TESTMOD.DLL")}) {
    SCOPED_TRACE(name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_PATHNAME);
    // The search itself already yields an empty path, so no load is tried under another reading of
    // the name.
    EXPECT_EQ(ktr::FindLibrary(name), fs::path());
  }
  // Put back before the control load below, which therefore owes nothing to the current folder.
  fs::current_path(previous);
  HMODULE h = LoadLibraryA("C:\\Windows\\System32\\TESTMOD.DLL");
  EXPECT_NE(h, nullptr) << "the same library by its absolute name";
  if (h) FreeLibrary(h);
}

// Two loads under different spellings give one handle with two references. The library stays after
// the first free and goes with the second, which works out only if the GetModuleHandle calls in
// between add no reference.
TEST_F(ModuleTest, AnsiNamesAndReferenceCounting) {
  HMODULE a = LoadLibraryA("C:\\WINDOWS\\SYSTEM32\\TESTMOD.DLL");
  HMODULE b = LoadLibraryA("testmod");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(GetModuleHandleA("TESTMOD.dll"), a);
  EXPECT_TRUE(FreeLibrary(a));
  // One reference is left: the library stays.
  EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\System32\\TestMod.dll"), a);
  ASSERT_NE(GetProcAddress(a, "KtrTestModuleAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  // The last reference is gone: the library is unloaded and its handle refused.
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\System32\\TestMod.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  SetLastError(0);
  // The handle is now stale. It has to be checked against the loaded modules rather than
  // dereferenced, as its memory may be gone.
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(a, "KtrTestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, BadArgumentsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LoadLibraryW(u""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The address of a local is a valid pointer but no module, so a handle cannot be accepted just
  // for being non-null.
  int local = 0;
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&local), "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HMODULE h = LoadLibraryW(u"testmod");
  ASSERT_NE(h, nullptr);
  // Win32 passes an ordinal as a small integer in place of the name pointer. Reading address 1 as
  // a string would crash, so the value must be recognised before any comparison of names.
  EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(1))), nullptr);  // an ordinal
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(h));
  // The running program itself.
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

// No kernel32 file is put in the root here. The module is answered by name, with or without folder
// and ending, and a load with its matching free leaves it in place.
TEST(KernelModule, OffersTheKernelEntriesByName) {
  HMODULE kernel = GetModuleHandleW(u"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(GetModuleHandleA("KERNEL32"), kernel);
  EXPECT_EQ(GetModuleHandleW(u"C:\\Windows\\System32\\Kernel32.DLL"), kernel);
  EXPECT_EQ(LoadLibraryW(u"KERNEL32.DLL"), kernel);
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), kernel);  // never unloaded

  // The looked-up addresses equal those of the functions linked into this program, so both ways of
  // calling reach the same code and state.
  EXPECT_EQ(GetProcAddress(kernel, "SetThreadExecutionState"), reinterpret_cast<FARPROC>(&SetThreadExecutionState));
  EXPECT_EQ(GetProcAddress(kernel, "GetNativeSystemInfo"), reinterpret_cast<FARPROC>(&GetNativeSystemInfo));
  EXPECT_EQ(GetProcAddress(kernel, "IsWow64Process"), reinterpret_cast<FARPROC>(&IsWow64Process));
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(kernel, "setthreadexecutionstate"), nullptr);  // entry names are exact
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // A real Win32 name that this module does not offer fails like an unknown one, which lets a
  // caller test for its presence.
  EXPECT_EQ(GetProcAddress(kernel, "CreateFileW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  using IsWow64Fn = BOOL (*)(HANDLE, BOOL*);
  auto isWow64 = reinterpret_cast<IsWow64Fn>(GetProcAddress(kernel, "IsWow64Process"));
  // Starts as TRUE so that the FALSE below proves the call wrote its answer.
  BOOL wow = TRUE;
  EXPECT_TRUE(isWow64(nullptr, &wow));
  EXPECT_FALSE(wow);
  EXPECT_FALSE(isWow64(nullptr, nullptr));
}

TEST(ExecutionState, KeptPerThreadAndAnsweredWithThePreviousState) {
  using SetStateFn = EXECUTION_STATE (*)(EXECUTION_STATE);
  auto set = reinterpret_cast<SetStateFn>(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "SetThreadExecutionState"));
  ASSERT_NE(set, nullptr);
  // The answer is the state kept before the request, while lastRequest is what was asked, kept or
  // not.
  struct Step {
    EXECUTION_STATE request, answer, lastRequest;
  };
  // A request without ES_CONTINUOUS counts once and replaces nothing: the third step still answers
  // with the state from the first, not with the display request between them.
  const Step steps[] = {
      {ES_CONTINUOUS | ES_SYSTEM_REQUIRED, ES_CONTINUOUS, ES_CONTINUOUS | ES_SYSTEM_REQUIRED},
      {ES_DISPLAY_REQUIRED, ES_CONTINUOUS | ES_SYSTEM_REQUIRED, ES_DISPLAY_REQUIRED},  // once: nothing kept
      {ES_CONTINUOUS, ES_CONTINUOUS | ES_SYSTEM_REQUIRED, ES_CONTINUOUS},
      {ES_CONTINUOUS, ES_CONTINUOUS, ES_CONTINUOUS},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(set(s.request), s.answer);
    EXPECT_EQ(ktr::LastExecutionStateRequest(), s.lastRequest);
  }
  SetLastError(0);
  // An unknown flag gives 0. That cannot be mistaken for a previous state here, since the states
  // answered above all contain ES_CONTINUOUS.
  EXPECT_EQ(set(0x100), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  set(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
  EXECUTION_STATE other = 0;
  // The thread is joined before its result is read. It starts from plain ES_CONTINUOUS although
  // this thread has just asked for more, and its own request leaves this thread's state as it was.
  std::thread([&] { other = SetThreadExecutionState(ES_CONTINUOUS); }).join();
  EXPECT_EQ(other, ES_CONTINUOUS);  // another thread's request is its own
  EXPECT_EQ(set(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

TEST(SystemFolders, Win32LengthsAndTheirPlaceInTheRoot) {
  struct Case {
    UINT (*wide)(LPWSTR, UINT);
    UINT (*ansi)(LPSTR, UINT);
    std::u16string text;
  };
  const Case cases[] = {{&GetSystemDirectoryW, &GetSystemDirectoryA, u"C:\\Windows\\System32"},
                        {&GetWindowsDirectoryW, &GetWindowsDirectoryA, u"C:\\Windows"}};
  for (const Case& c : cases) {
    // The length without terminator: "C:\Windows" has 10 characters and needs a buffer of 11.
    const UINT n = static_cast<UINT>(c.text.size());
    char16_t wide[64];
    // A marker that would be overwritten by a partial copy, so the too-small call can be shown to
    // write nothing.
    std::fill(std::begin(wide), std::end(wide), u'#');
    EXPECT_EQ(c.wide(nullptr, 0), n + 1);
    EXPECT_EQ(c.wide(wide, n), n + 1);  // no room for the terminator
    EXPECT_EQ(wide[0], u'#');            // and nothing written
    // Success returns the length without the terminator, failure the size needed with it. A result
    // below the buffer size therefore means that the text was written.
    EXPECT_EQ(c.wide(wide, n + 1), n);
    EXPECT_EQ(std::u16string(wide), c.text);
    char ansi[64] = {};
    EXPECT_EQ(c.ansi(ansi, sizeof ansi), n);
    EXPECT_EQ(std::string(ansi), std::string(c.text.begin(), c.text.end()));
  }
  char16_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  // The reported folder, mapped like any Windows path, is the one where the module tests place
  // their libraries.
  EXPECT_EQ(ktr::MapWindowsPath(std::u16string_view(system)), ktr::DrivesDir() / "c" / "Windows" / "System32");
}

TEST(SystemInfo, DescribesThisMachine) {
  SYSTEM_INFO native{}, plain{};
  GetNativeSystemInfo(&native);
  GetSystemInfo(&plain);
#if defined(__x86_64__)
  EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
  // Both calls give the same architecture, in line with IsWow64Process answering FALSE: the
  // program does not run under emulation of another word size.
  EXPECT_EQ(native.wProcessorArchitecture, plain.wProcessorArchitecture);
  EXPECT_EQ(native.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_GE(native.dwNumberOfProcessors, 1u);
  EXPECT_NE(native.dwActiveProcessorMask, 0u);
}

}  // namespace
