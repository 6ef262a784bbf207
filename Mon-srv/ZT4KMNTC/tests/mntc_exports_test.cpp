// The older library exports its functions under their names, with C
// linkage, and nothing else; the mailslot functions are built in and come
// from no other library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Mon-srv/Zt4kpntc/tests/exports.h"
#include "platform/testing/child_program.h"
#include "platform/testing/temp_root.h"

namespace ktr::ntctest {
namespace {

TEST(MntcExports, TheLibraryExportsExactlyTheNamesOfItsInterfaceAndCarriesTheMailslotFunctions) {
  const auto library = testing::BinDir() / "ZT4KMNTC.so";
  const std::set<std::string> api = {"KlorMntcOpenW",    "KlorMntcOpenA",    "KlorMntcRecvW", "KlorMntcRecvA",
                                     "KlorMntcGetInfoW", "KlorMntcGetInfoA", "KlorMntcSend",  "KlorMntcClose"};
  EXPECT_EQ(ExportedNames(library), api);
  const auto undefined = testing::RunProgram("/usr/bin/nm", {"-D", "--undefined-only", library.string()});
  ASSERT_EQ(undefined.exitCode, 0);
  EXPECT_EQ(undefined.out.find("KLOR_"), std::string::npos) << "no mailslot function is taken from elsewhere";
  EXPECT_EQ(undefined.out.find("GlobalAlloc"), std::string::npos);
  const auto needed = testing::RunProgram("/usr/bin/readelf", {"-d", library.string()});
  ASSERT_EQ(needed.exitCode, 0);
  EXPECT_EQ(needed.out.find("ZT4KSLOT"), std::string::npos);
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const auto& name : api) EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
  dlclose(module);
}

}  // namespace
}  // namespace ktr::ntctest
