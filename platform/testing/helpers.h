// What tests of every component share: reading a file whole, and a bounded
// wait for a condition that another thread or process brings about.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ktr::testing {

// The file's bytes; empty when it does not exist or cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The indented blocks (four blanks, taken off) of the README section whose
// heading line begins with `heading`, up to the next heading; each block a
// list of its lines.
std::vector<std::vector<std::string>> ReadmeBlocks(const std::string& readme, std::string_view heading);

// Polls `done` until it holds or `bound` has passed; its last answer. The
// bound only keeps a broken build from hanging the run: it is generous, and
// a test that needs the condition asserts on the result.
inline constexpr std::chrono::seconds kWaitBound{60};
// The same bound in milliseconds, for the waits of the layer that take one.
inline constexpr unsigned kWaitBoundMs = 60000;
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound);

// The threads of this process that run at a lower priority (a higher nice
// value) than the calling thread: a thread a busy machine may starve.
int ThreadsBelowCallersPriority();

}  // namespace ktr::testing
