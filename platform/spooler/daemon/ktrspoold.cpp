// ktrspoold: the print spooler daemon of the system root (KTR_ROOT). One runs
// per root; it loads the registered port monitors, keeps the printers and
// their queues, and answers the spooler client functions on its socket.
//
//   ktrspoold [--cluster]
//
// --cluster tells the monitors they run on a clustered spooler (bLocal FALSE).
// It stops on SIGTERM or SIGINT, or when an administrator asks it through the
// socket; a job being sent then is sent again from its start next time.
// `ktrprint start` runs it detached with its output in <root>/spool/ktrspoold.log;
// run by hand it stays in the foreground.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/error_text.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/base/usage.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/server.h"

namespace {

constexpr ktr::Usage kUsage(
    "ktrspoold",
    "usage: ktrspoold [--cluster]\n"
    "The print spooler of the system root ($KTR_ROOT): it loads the port monitors registered under\n"
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors, keeps the printers and their job queues in\n"
    "<root>/spool and answers ktrprint and the other programs on <root>/run/spooler.sock. One runs per\n"
    "root. Usually started with `ktrprint start` (detached, output in <root>/spool/ktrspoold.log); run\n"
    "by hand it stays in the foreground until Ctrl-C or `ktrprint stop`.\n"
    "  --cluster  tell the monitors they run on a clustered spooler\n");

// Takes the lock of the root's one daemon and writes this process's id into
// it, for `ktrprint stop` to wait on. The descriptor is never closed here:
// the lock goes when the process has ended, not before.
bool TakeDaemonLock() {
  const std::string lockPath = (ktr::RuntimeDir() / "spooler.lock").string();
  ktr::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    std::fprintf(stderr, "ktrspoold: cannot note the process id in %s\n", lockPath.c_str());
  fd.release();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ktr::spooler::Engine::Options options;
  if (kUsage.AskedForHelp(argc, argv)) return kUsage.Help();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cluster") == 0) {
      options.bLocal = FALSE;
    } else {
      return kUsage.Bad("unknown argument", argv[i]);
    }
  }
  if (!TakeDaemonLock()) {
    std::fprintf(stderr, "ktrspoold: a spooler already runs for %s (stop it with `ktrprint stop`)\n",
                 ktr::SystemRoot().c_str());
    return 1;
  }
  // The signals that end the daemon are taken by the main thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DWORD err = 0;
  auto engine = ktr::spooler::Engine::Start(options, err);
  if (!engine) {
    std::fprintf(stderr, "ktrspoold: cannot start: error %s\n", ktr::DescribeError(err).c_str());
    return 1;
  }
  pid_t self = ::getpid();
  ktr::spooler::Server server(*engine, [self] { ::kill(self, SIGUSR1); });
  err = server.Start();
  if (err != 0) {
    std::fprintf(stderr, "ktrspoold: cannot listen: error %s\n", ktr::DescribeError(err).c_str());
    return 1;
  }
  std::fprintf(stderr,
               "ktrspoold: the print spooler of %s runs as process %d: it prints the jobs of its printers through "
               "their port monitors and answers ktrprint; stop it with `ktrprint stop`%s\n",
               ktr::SystemRoot().c_str(), static_cast<int>(self), ::isatty(2) ? " or Ctrl-C" : "");
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::fprintf(stderr, "ktrspoold: stopping\n");
  server.Stop();
  engine->Stop();
  return 0;
}
