/*
 * Reads whole files, cuts indented blocks out of README text, polls a condition until a deadline,
 * and counts the threads whose nice value is above the caller's. The thread count goes through the
 * same file reader, on the stat files under /proc/self/task.
 */
#include "platform/testing/helpers.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace ktr::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<std::string>> ReadmeBlocks(const std::string& readme, std::string_view heading) {
  std::istringstream in(readme);
  std::string line;
  bool inSection = false, inBlock = false;
  std::vector<std::vector<std::string>> blocks;
  while (std::getline(in, line)) {
    // The heading line itself is only matched, by its beginning, and adds nothing to a block.
    if (!inSection) {
      inSection = line.rfind(heading, 0) == 0;
      continue;
    }
    // An indented line starting with # after its blanks does not match here and stays in its
    // block.
    if (line.rfind('#', 0) == 0) break;
    if (line.rfind("    ", 0) == 0) {
      if (!inBlock) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      // An unindented or empty line closes the block: two indented lines, an empty one and a third
      // give blocks of two and one.
      inBlock = false;
    }
  }
  return blocks;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more question after the deadline counts a condition met during the last sleep, and asks
  // once even for a zero bound.
  return done();
}

namespace {
// The nice value of a thread of this process, from its stat line (the
// field 19; the command name before it may hold blanks and parentheses).
std::optional<long> NiceOf(const std::filesystem::path& task) {
  const std::string stat = ReadFile(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Counting starts at 3 because the first two fields lie before the cut.
  for (int i = 3; i <= 19 && fields >> field; ++i)
    if (i == 19) return std::strtol(field.c_str(), nullptr, 10);
  return std::nullopt;
}
}  // namespace

int ThreadsBelowCallersPriority() {
  const std::filesystem::path tasks = "/proc/self/task";
  const std::optional<long> mine = NiceOf(tasks / std::to_string(::syscall(SYS_gettid)));
  if (!mine) return -1;
  int below = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec))
    if (const std::optional<long> nice = NiceOf(task.path()); nice && *nice > *mine) ++below;
  return below;
}

}  // namespace ktr::testing
