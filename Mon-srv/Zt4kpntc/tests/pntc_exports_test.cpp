// The library exports the functions of the notification API under their
// names, with C linkage, and nothing else; the three ANSI list requests are
// one function.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Mon-srv/Zt4kpntc/tests/exports.h"
#include "platform/testing/temp_root.h"

namespace ktr::ntctest {
namespace {

const std::set<std::string> kApi = {
    "KlorPntcOpenW",          "KlorPntcOpenA",           "KlorPntcClose",          "KlorPntcRecvW",
    "KlorPntcRecvA",          "KlorPntcSend",            "KlorPntcGetListInfoW",   "KlorPntcGetListInfoA",
    "KlorPntcReplyNoticeMsgW", "KlorPntcReplyNoticeMsgA", "KlorPntcGetDetailInfoW", "KlorPntcGetDetailInfoA",
    "KlorPntcGetReqListInfoW", "KlorPntcGetReqListInfoA", "KlorPntcFreeInfo"};

TEST(PntcExports, TheLibraryExportsExactlyTheNamesOfItsInterface) {
  const auto library = testing::BinDir() / "Zt4kpntc.so";
  EXPECT_EQ(ExportedNames(library), kApi);
  void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const auto& name : kApi) EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(module, "KlorPntcGetDetailInfoA"), dlsym(module, "KlorPntcGetListInfoA"));
  EXPECT_EQ(dlsym(module, "KlorPntcReplyNoticeMsgA"), dlsym(module, "KlorPntcGetListInfoA"));
  dlclose(module);
}

}  // namespace
}  // namespace ktr::ntctest
