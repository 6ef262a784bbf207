// ktrspoold: the print spooler daemon of the system root (KTR_ROOT). One runs
// per root; it loads the registered port monitors, keeps the printers and
// their queues, and answers the spooler client functions on its socket.
//
//   ktrspoold [--cluster]
//
// --cluster tells the monitors they run on a clustered spooler (bLocal FALSE).
// It stops on SIGTERM or SIGINT, or when an administrator asks it through the
// socket; a job being sent then is sent again from its start next time.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/spooler/engine.h"
#include "platform/spooler/server.h"

int main(int argc, char** argv) {
  ktr::spooler::Engine::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cluster") == 0) {
      options.bLocal = FALSE;
    } else {
      std::fprintf(stderr, "usage: ktrspoold [--cluster]\n");
      return 2;
    }
  }
  // Only one daemon a root: the lock is released when this process ends.
  std::string lockPath = (ktr::RuntimeDir() / "spooler.lock").string();
  const ktr::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lockFd || ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "ktrspoold: a spooler already runs for %s\n", ktr::SystemRoot().c_str());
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
    std::fprintf(stderr, "ktrspoold: cannot start: error %u\n", err);
    return 1;
  }
  pid_t self = ::getpid();
  ktr::spooler::Server server(*engine, [self] { ::kill(self, SIGUSR1); });
  err = server.Start();
  if (err != 0) {
    std::fprintf(stderr, "ktrspoold: cannot listen: error %u\n", err);
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  engine->Stop();
  return 0;
}
