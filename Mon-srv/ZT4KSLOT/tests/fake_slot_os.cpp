// The platform's mailslots replaced by a script of write results, so that
// the write retry can meet the passing errors (8 and 121) that a real
// mailslot gives only under memory pressure, and by exceptions, so that the
// exported functions' barrier can be seen at work.
#include <deque>
#include <new>
#include <stdexcept>

#include "Mon-srv/ZT4KSLOT/slot_os.h"
#include "Mon-srv/ZT4KSLOT/tests/fake_slot_os.h"
#include "platform/base/error.h"

namespace zt4kslot {
namespace {
std::deque<DWORD> g_script;
DWORD g_endless = 0;
int g_writes = 0;
OsThrows g_throws = OsThrows::Nothing;

void MaybeThrow() {
  if (g_throws == OsThrows::OutOfMemory) throw std::bad_alloc();
  if (g_throws == OsThrows::Other) throw std::runtime_error("platform failure");
}
}  // namespace

void ScriptThrows(OsThrows what) { g_throws = what; }

void ScriptWrites(std::initializer_list<DWORD> results, DWORD afterwards) {
  g_script = results;
  g_endless = afterwards;
  g_writes = 0;
}
int WritesMade() { return g_writes; }

DWORD OsCreate(LPCSTR, DWORD, bool, HANDLE*) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}
DWORD OsOpen(LPCSTR, HANDLE*) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}
DWORD OsClose(HANDLE) {
  MaybeThrow();
  return 0;
}
DWORD OsRead(HANDLE, LPVOID, DWORD, LPDWORD, KLOR_SENDER*) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}
DWORD OsWrite(HANDLE, LPCVOID, DWORD size, LPDWORD written) {
  MaybeThrow();
  ++g_writes;
  DWORD rc = g_endless;
  if (!g_script.empty()) {
    rc = g_script.front();
    g_script.pop_front();
  }
  *written = rc == 0 ? size : 0;
  return rc;
}
DWORD OsReaderPresent(HANDLE) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}
DWORD OsGetInfo(HANDLE, LPDWORD, LPDWORD, LPDWORD, LPDWORD) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}
DWORD OsSetInfo(HANDLE, DWORD) {
  MaybeThrow();
  return ERROR_INVALID_FUNCTION_FOR_TEST;
}

}  // namespace zt4kslot
