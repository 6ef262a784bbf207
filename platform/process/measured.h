// A program started so that its own peak memory can be read at its end,
// for the benchmarks. The figure a parent gets with the child's end (the
// maximum resident size of wait4) counts the memory the child had before
// its exec, which is the parent's at the fork: a small program started by a
// large benchmark shows the benchmark's size. Here the program's peak is
// read from the program itself as it ends, before it is reaped (the end is
// watched as a debugger watches it; the program runs unchanged otherwise,
// but for the leak checker of a sanitized build, which cannot run traced).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ktr {

class MeasuredProgram {
 public:
  struct End {
    int exitCode = -1;  // its exit status, or 128 + the signal that ended it
    long peakKiB = 0;   // its own peak resident memory (0 when it could not be read)
  };

  MeasuredProgram() = default;
  // Ends a program still running (SIGKILL) and reaps it.
  ~MeasuredProgram();
  MeasuredProgram(MeasuredProgram&& other) noexcept;
  MeasuredProgram& operator=(MeasuredProgram&& other) noexcept;
  MeasuredProgram(const MeasuredProgram&) = delete;
  MeasuredProgram& operator=(const MeasuredProgram&) = delete;

  // Starts argv[0] (a path; PATH is not searched) with `argv`, standard
  // input on /dev/null and standard output and error appended to `log`.
  // Not valid when it cannot be started (the last error says why).
  static MeasuredProgram Start(const std::vector<std::string>& argv, const std::filesystem::path& log);

  bool Valid() const { return pid_ > 0; }
  pid_t Id() const { return pid_; }
  // Its peak resident memory so far (KiB), while it runs.
  long PeakKiBNow() const;
  // Its end once it has ended: at once (`block` false) or when it ends.
  std::optional<End> Poll(bool block);
  // Asks it to end (SIGTERM).
  void AskToEnd() const;

 private:
  bool Step(bool block);
  pid_t pid_ = -1;
  long peakKiB_ = 0;
  std::optional<End> end_;
};

}  // namespace ktr
