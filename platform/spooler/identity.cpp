// Whom a spooler thread acts as, and the trace of every switch between the
// spooler's own identity and its client's. There are no security tokens on
// this system: the identity is the client's user id, kept per thread, and the
// token that RevertToPrinterSelf gives is a small record of the client the
// thread acted for.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <sys/syscall.h>

#include "platform/base/error.h"
#include "platform/base/last_error.h"
#include "platform/spooler/identity_internal.h"
#include "platform/spooler/spoolclient.h"

namespace ktr::spooler {
namespace {

thread_local ThreadIdentity t_identity;

struct Token {
  static constexpr DWORD kMagic = 0x4E4B5454;  // "TTKN"
  DWORD magic = kMagic;
  unsigned clientUid = 0;
};

std::mutex g_traceMutex;
std::vector<IdentityEvent>& TraceStore() {
  static std::vector<IdentityEvent> trace;
  return trace;
}
// The trace is for tests and is bounded so a long-running daemon does not grow.
constexpr size_t kMaxTrace = 100000;

unsigned ThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

}  // namespace

ThreadIdentity CurrentIdentity() { return t_identity; }

void RecordIdentityEvent(std::string what) {
  IdentityEvent ev;
  ev.what = std::move(what);
  ev.asSelf = !t_identity.impersonating;
  ev.clientUid = t_identity.clientUid;
  ev.threadId = ThreadId();
  std::lock_guard lock(g_traceMutex);
  // Tests of a monitor that runs inside the daemon read the trace from a file
  // named by KTR_SPOOLER_IDENTITY_LOG.
  static const char* logPath = std::getenv("KTR_SPOOLER_IDENTITY_LOG");
  if (logPath && *logPath) {
    if (std::FILE* f = std::fopen(logPath, "a")) {
      std::fprintf(f, "%s %s uid=%u thread=%u\n", ev.what.c_str(), ev.asSelf ? "self" : "client", ev.clientUid,
                   ev.threadId);
      std::fclose(f);
    }
  }
  auto& trace = TraceStore();
  if (trace.size() >= kMaxTrace) trace.erase(trace.begin(), trace.begin() + kMaxTrace / 2);
  trace.push_back(std::move(ev));
}

std::vector<IdentityEvent> IdentityTrace() {
  std::lock_guard lock(g_traceMutex);
  return TraceStore();
}

void ClearIdentityTrace() {
  std::lock_guard lock(g_traceMutex);
  TraceStore().clear();
}

ClientScope::ClientScope(unsigned clientUid) : saved_(t_identity) {
  t_identity.impersonating = true;
  t_identity.clientUid = clientUid;
}

ClientScope::~ClientScope() { t_identity = saved_; }

}  // namespace ktr::spooler

using ktr::spooler::RecordIdentityEvent;

HANDLE RevertToPrinterSelf() {
  HANDLE token = nullptr;
  if (ktr::spooler::t_identity.impersonating) {
    auto* t = new ktr::spooler::Token;
    t->clientUid = ktr::spooler::t_identity.clientUid;
    token = t;
    ktr::spooler::t_identity = {};
  }
  RecordIdentityEvent("RevertToPrinterSelf");
  return token;
}

BOOL ImpersonatePrinterClient(HANDLE hToken) {
  auto* t = static_cast<ktr::spooler::Token*>(hToken);
  if (!t || t->magic != ktr::spooler::Token::kMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    RecordIdentityEvent("ImpersonatePrinterClient");
    return FALSE;
  }
  ktr::spooler::t_identity.impersonating = true;
  ktr::spooler::t_identity.clientUid = t->clientUid;
  t->magic = 0;
  delete t;
  RecordIdentityEvent("ImpersonatePrinterClient");
  return TRUE;
}
