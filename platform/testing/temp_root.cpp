/*
 * Moves KTR_ROOT to a temporary folder or a deeper one for an object's life, and looks up the
 * build and source folders from the environment. The two root classes restore the earlier value
 * when they end, so nested objects must end in reverse order.
 */
#include "platform/testing/temp_root.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace ktr::testing {

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "ktr-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (const char* prev = std::getenv("KTR_ROOT")) {
    hadPrevious_ = true;
    previous_ = prev;
  }
  setenv("KTR_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (hadPrevious_) setenv("KTR_ROOT", previous_.c_str(), 1);
  else unsetenv("KTR_ROOT");
  if (!std::getenv("KTR_KEEP_TEST_ROOT")) {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

DeepRoot::DeepRoot(std::size_t length) {
  const char* current = std::getenv("KTR_ROOT");
  if (!current || !*current) throw std::runtime_error("no system root to go deeper in");
  previous_ = current;
  // Each level adds 37 characters, the separator included, until the path reaches the asked
  // length.
  path_ = fs::path(previous_) / "deep";
  while (path_.string().size() < length) path_ /= "a-folder-level-of-a-deep-system-root";
  fs::create_directories(path_);
  setenv("KTR_ROOT", path_.c_str(), 1);
}

DeepRoot::~DeepRoot() { setenv("KTR_ROOT", previous_.c_str(), 1); }

fs::path BinDir() {
  if (const char* d = std::getenv("KTR_BIN_DIR"); d && *d) return d;
  return {};
}

fs::path SourceDir() {
  if (const char* d = std::getenv("KTR_SOURCE_DIR"); d && *d) return d;
#ifdef KTR_SOURCE_DIR_OF_BUILD
  return KTR_SOURCE_DIR_OF_BUILD;
#else
  return {};
#endif
}

}  // namespace ktr::testing
