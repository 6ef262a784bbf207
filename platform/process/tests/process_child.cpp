// The program the process tests start. It uses the C library only, so a test
// may copy it anywhere (into a folder with blanks in its name).
//   report <file> [args...]  writes its folder, arguments and open descriptors
//   exit <code>              ends with <code>
//   hold <file>              creates <file>, then waits until it is killed
//   print <variable>         writes "out" to standard output and the
//                            variable's value to standard error
//   touch <MiB>              fills that much memory of its own, then ends
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "hold" && argc == 3) {
    if (FILE* f = std::fopen(argv[2], "w")) std::fclose(f);
    for (;;) pause();
  }
  if (mode == "touch" && argc == 3) {
    const std::size_t bytes = static_cast<std::size_t>(std::atoi(argv[2])) << 20;
    char* volatile p = static_cast<char*>(std::malloc(bytes));
    if (!p) return 103;
    std::memset(p, 1, bytes);
    std::free(p);
    return 0;
  }
  if (mode == "print" && argc == 3) {
    const char* value = std::getenv(argv[2]);
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", value ? value : "(unset)");
    return 0;
  }
  if (mode == "report" && argc >= 3) {
    FILE* out = std::fopen(argv[2], "we");
    if (!out) return 101;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 102;
    std::fprintf(out, "cwd:%s\n", cwd);
    std::fprintf(out, "argv0:%s\n", argv[0]);
    for (int i = 3; i < argc; ++i) std::fprintf(out, "arg:%zu:%s\n", std::strlen(argv[i]), argv[i]);
    std::fprintf(out, "fds:");
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == dirfd(d) || fd == fileno(out)) continue;
        std::fprintf(out, " %d", fd);
      }
      closedir(d);
    }
    std::fprintf(out, "\n");
    std::fclose(out);
    return 0;
  }
  return 100;
}
