// The build's configuration on a machine without Qt 6: a missing dependency
// of a deliverable stops the configure with what to install; a build without
// the desktop programs is had only by asking for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/testing/child_program.h"
#include "platform/testing/helpers.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

// A configure of the source tree into a fresh folder, with Qt 6 out of
// CMake's sight, as on a machine that lacks it.
ktr::testing::ProgramResult ConfigureWithoutQt(const fs::path& build, std::vector<std::string> options) {
  std::vector<std::string> args{"-S", ktr::testing::SourceDir().string(), "-B", build.string(), "-G", "Ninja",
                                "-DCMAKE_MAKE_PROGRAM=" KTR_MAKE_PROGRAM, "-DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON",
                                "-DKTR_BUILD_TESTS=OFF", "-DKTR_BUILD_BENCH=OFF"};
  args.insert(args.end(), options.begin(), options.end());
  return ktr::testing::RunProgram(KTR_CMAKE_COMMAND, args);
}

}  // namespace

TEST(Configure, WithoutQt6TheDesktopProgramsAreAConfigureErrorUnlessLeftOutByName) {
  const fs::path root = ktr::SystemRoot();
  ktr::testing::ProgramResult r = ConfigureWithoutQt(root / "with-desktop", {});
  EXPECT_NE(r.exitCode, 0) << r.out;
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("Qt 6 Widgets is not found: the message client Zt4kpmsg needs it"), std::string::npos) << said;
  EXPECT_NE(said.find("qt6-base-dev"), std::string::npos) << said;
  EXPECT_NE(said.find("scripts/install-deps"), std::string::npos) << said;
  EXPECT_NE(said.find("-DKTR_BUILD_DESKTOP=OFF"), std::string::npos) << said;

  r = ConfigureWithoutQt(root / "without-desktop", {"-DKTR_BUILD_DESKTOP=OFF"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("KTR_BUILD_DESKTOP is OFF: the desktop programs (the message client Zt4kpmsg) are not built"),
            std::string::npos)
      << r.out;
  const std::string ninja = ktr::testing::ReadFile(root / "without-desktop" / "build.ninja");
  EXPECT_NE(ninja.find("bin/ktrsetup"), std::string::npos);
  EXPECT_EQ(ninja.find("bin/Zt4kpmsg"), std::string::npos);
}
