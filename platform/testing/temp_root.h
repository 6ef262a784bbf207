// Test support: a private system root, and where the built programs are.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace ktr::testing {

// Makes a fresh folder, points KTR_ROOT at it for the life of the object and
// removes it afterwards. The test main holds one for every test process.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool hadPrevious_ = false;
};

// Points KTR_ROOT, for the life of the object, at a fresh folder inside the
// current root whose path is at least `length` characters long: a root
// deeper than a socket address can hold. The programs a test starts
// meanwhile inherit it.
class DeepRoot {
 public:
  explicit DeepRoot(std::size_t length = 220);
  ~DeepRoot();
  DeepRoot(const DeepRoot&) = delete;
  DeepRoot& operator=(const DeepRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
};

// The folder that holds the built programs and libraries (KTR_BIN_DIR, set by ctest).
std::filesystem::path BinDir();
// The source tree (KTR_SOURCE_DIR), for fixtures kept beside the tests.
std::filesystem::path SourceDir();

}  // namespace ktr::testing
