/*
 * Finds the folder that holds the program's state and creates it on demand. Each call to
 * SystemRoot reads the environment afresh and passes the chosen path through Ensure; the other
 * accessors append a name to its result, so they follow a changed KTR_ROOT at once.
 */
#include "platform/base/root.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>
#include <pwd.h>

namespace fs = std::filesystem;

namespace ktr {
namespace {

fs::path DefaultRoot() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return fs::path(state) / "ktr";
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home && *home) return fs::path(home) / ".local" / "state" / "ktr";
  // With no home folder known, the user id keeps users apart in the shared temporary folder.
  return fs::temp_directory_path() / ("ktr-" + std::to_string(getuid()));
}

fs::path Ensure(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

}  // namespace

fs::path SystemRoot() {
  // Read every time: tests and tools set KTR_ROOT before they start work.
  const char* env = std::getenv("KTR_ROOT");
  fs::path root = (env && *env) ? fs::path(env) : DefaultRoot();
  return Ensure(root);
}

fs::path RegistryDatabasePath() { return SystemRoot() / "registry.db"; }
fs::path RuntimeDir() { return Ensure(SystemRoot() / "run"); }
fs::path DrivesDir() { return Ensure(SystemRoot() / "drives"); }

}  // namespace ktr
